/*
 * Checks the rules that a module's texts must satisfy: ids, versions, paths, digests, bounded
 * texts, string lists and permissions, and the SHA-256 helper besides. Every test is a table of
 * rows run through one loop, and a failing check prints the row's name and lets the remaining rows
 * run. The list and binding rules go through outcome_of and are compared as "ok" or an error code;
 * the yes-or-no rules are compared as bool. The tests share no state, so a new boundary is pinned
 * by adding a row to its table.
 */
#include "skyweave/value_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_outcome.hpp"
namespace selka::skyweave {
namespace {

using test::outcome_of;
using Texts = std::vector<std::string>;

// One leading "selka." is set aside before the first segment is judged: "selka.tools.core" leaves
// "tools" in front and passes, while "selka.core" leaves "core" and fails. Core, memory, identity,
// self and selka are refused in that first place, yet "tools.memory" passes. Words such as manor,
// olvir and quarry are refused in later segments too, but as whole segments, so "manorial" passes.
TEST(ValueRules, ModuleIds) {
    struct Case {
        const char* name;
        // A std::string because the length rows are built at run time: "a" plus 127 bytes makes
        // 128, the longest id accepted, and one byte more is refused.
        std::string id;
        bool valid;
    };
    // The closing rows fix the alphabet: lower-case ASCII letters, digits, dash and underscore,
    // with a letter at the start and no empty segment around a dot.
    const Case cases[] = {
        {"first-party module", "selka.weather", true},
        {"bare name", "weather", true},
        {"digits, dash and underscore", "w3-a_b.x9", true},
        {"bare selka", "selka", false},
        {"selka twice", "selka.selka", false},
        {"core as a later segment", "selka.tools.core", true},
        {"core as the first remaining segment", "selka.core", false},
        {"bare core", "core", false},
        {"memory first", "memory.x", false},
        {"identity first", "identity", false},
        {"self first", "self.tools", false},
        {"memory as a later segment", "tools.memory", true},
        {"reserved word later", "weather.manor", false},
        {"each reserved word", "x.olvir", false},
        {"quarry", "selka.quarry", false},
        {"signer", "tools.signer", false},
        {"admission", "admission", false},
        {"quembrath", "a.quembrath.b", false},
        {"reserved word as a prefix only", "manorial", true},
        {"128 bytes", "a" + std::string(127, 'b'), true},
        {"129 bytes", "a" + std::string(128, 'b'), false},
        {"empty", "", false},
        {"two dots in a row", "selka..weather", false},
        {"trailing dot", "weather.", false},
        {"leading dot", ".weather", false},
        {"starts with a digit", "1weather", false},
        {"starts with a dash", "-weather", false},
        {"upper-case letter", "selka.Weather", false},
        {"space", "selka.we ather", false},
        {"slash", "selka/weather", false},
        {"non-ASCII letter", "selka.w\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_module_id(c.id), c.valid) << c.name;
    }
}

// A version is exactly three decimal numbers joined by dots, without sign, suffix or leading zero.
// A lone 0 is a number, so "0.0.0" passes while "1.02.0" fails on its second number.
TEST(ValueRules, ModuleVersions) {
    struct Case {
        const char* name;
        const char* version;
        bool valid;
    };
    const Case cases[] = {
        {"three numbers", "1.2.1", true},  {"zeros", "1.0.0", true},
        {"zero alone", "0.0.0", true},     {"long numbers", "10.200.3000", true},
        {"leading zero", "1.02.0", false}, {"leading zero first", "01.2.1", false},
        {"two numbers", "1.2", false},     {"four numbers", "1.2.1.0", false},
        {"empty number", "1..1", false},   {"trailing dot", "1.2.", false},
        {"letter", "1.2.1a", false},       {"sign", "+1.2.1", false},
        {"suffix", "1.2.1-beta", false},   {"empty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_module_version(c.version), c.valid) << c.name;
    }
}

// A path is relative, and its components are non-empty. Dots are fine inside a component, but a
// component may not be "." or "..", so "a.b/c..d" passes and "payload/../a.js" fails.
TEST(ValueRules, ModulePaths) {
    struct Case {
        const char* name;
        std::string path;
        bool valid;
    };
    // The length limit counts the slash: 255 + 1 + 256 is 512 bytes and passes, 256 + 1 + 256 is
    // 513 and fails.
    const Case cases[] = {
        {"two components", "payload/lf-weather.js", true},
        {"upper case", "payload/lf-gaz-postal-AU.js", true},
        {"one component", "module.json", true},
        {"dots inside names", "a.b/c..d", true},
        {"512 bytes", std::string(255, 'a') + "/" + std::string(256, 'b'), true},
        {"513 bytes", std::string(256, 'a') + "/" + std::string(256, 'b'), false},
        {"empty", "", false},
        {"leading slash", "/payload/a.js", false},
        {"double slash", "payload//a.js", false},
        {"trailing slash", "payload/", false},
        {"dot component", "payload/./a.js", false},
        {"dot-dot component", "payload/../a.js", false},
        {"backslash", "payload\\a.js", false},
        {"space", "pay load/a.js", false},
        {"tilde", "~a.js", false},
        {"colon", "a:b.js", false},
        {"non-ASCII", "caf\xC3\xA9.js", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_module_path(c.path), c.valid) << c.name;
    }
}

// Both rules run over the same rows to show where they part. A digest is exactly 64 lower-case hex
// digits; a bounded text is 1 to 256 bytes of valid UTF-8 without control characters.
TEST(ValueRules, DigestsAndBoundedTexts) {
    const std::string digest(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        bool digest;
        bool bounded;
    };
    // In the second row substr(1) leaves 63 digits and "A" restores the length, so the letter's
    // case is the sole reason to refuse it. The bytes C2 85 are valid UTF-8 for U+0085, so that
    // row fails as a control character, while a lone E9 is an unfinished sequence and fails as
    // UTF-8.
    const Case cases[] = {
        {"64 lower-case hex digits", "0123456789abcdef" + std::string(48, 'f'), true, true},
        {"one upper-case digit", "A" + digest.substr(1), false, true},
        {"63 digits", digest.substr(1), false, true},
        {"65 digits", digest + "a", false, true},
        {"256 bytes", std::string(256, 'x'), false, true},
        {"257 bytes", std::string(257, 'x'), false, false},
        {"empty", "", false, false},
        {"tab", "a\tb", false, false},
        {"DEL", "a\x7F", false, false},
        {"C1 control", "a\xC2\x85", false, false},
        {"non-ASCII letter", "caf\xC3\xA9", false, true},
        {"not UTF-8", "caf\xE9", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_digest_text(c.text), c.digest) << c.name;
        EXPECT_EQ(is_bounded_text(c.text), c.bounded) << c.name;
    }
}

// Duplicates are reported ahead of bad elements, wherever they stand: {"a\tb", "x", "x"} gives the
// duplicate code although its first element is already invalid, and two empty texts count as a
// duplicate before they count as empty. An empty list is fine.
TEST(ValueRules, StringLists) {
    struct Case {
        const char* name;
        Texts list;
        const char* expected;
    };
    const Case cases[] = {
        {"empty list", {}, "ok"},
        {"distinct texts", {"HOME", "TODAY"}, "ok"},
        {"empty text twice", {"", ""}, "MANIFEST_DUPLICATE_VALUE"},
        {"empty text once", {"HOME", ""}, "MANIFEST_INVALID"},
        {"tab", {"HO\tME"}, "MANIFEST_INVALID"},
        {"duplicate found before a bad element", {"a\tb", "x", "x"}, "MANIFEST_DUPLICATE_VALUE"},
        {"256 bytes", {std::string(256, 'x')}, "ok"},
        {"257 bytes", {std::string(257, 'x')}, "MANIFEST_INVALID"},
        {"case differs", {"home", "HOME"}, "ok"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of(check_string_list(c.list)), c.expected) << c.name;
    }
}

// Names are compared whole and without regard to case: "Execute" is forbidden, "executed" is not.
// Likewise "Signer.Use" is forbidden while plain "signer" is not. One forbidden name is enough to
// condemn the list.
TEST(ValueRules, ForbiddenPermissions) {
    struct Case {
        const char* name;
        Texts permissions;
        bool forbidden;
    };
    const Case cases[] = {
        {"none", {}, false},
        {"ordinary", {"Quarry_access", "network"}, false},
        {"execute with a capital", {"network", "Execute"}, true},
        {"longer name beginning with execute", {"executed"}, false},
        {"signer alone", {"signer"}, false},
        {"sign with a capital", {"Sign"}, true},
        {"manor.commit in upper case", {"MANOR.COMMIT"}, true},
        {"approve", {"approve"}, true},
        {"admit", {"admit"}, true},
        {"selka.identity", {"selka.identity"}, true},
        {"quarry.submit", {"quarry.submit"}, true},
        {"signer.use", {"Signer.Use"}, true},
        {"admission.write", {"admission.write"}, true},
        {"with a space", {"sign "}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_forbidden_permission(c.permissions), c.forbidden) << c.name;
    }
}

// The bound list must hold the declared permissions once each, in whatever order. Comparing as
// sets would not do: {"a", "b", "a"} has the same members as {"a", "b"} and must still be refused.
// Case counts here, unlike in the forbidden names.
TEST(ValueRules, PermissionBinding) {
    struct Case {
        const char* name;
        Texts declared;
        Texts bound;
        const char* expected;
    };
    const Case cases[] = {
        {"same order", {"a", "b"}, {"a", "b"}, "ok"},
        {"reordered", {"a", "b", "c"}, {"c", "a", "b"}, "ok"},
        {"both empty", {}, {}, "ok"},
        {"repeated", {"a", "b"}, {"a", "b", "a"}, "PERMISSION_BINDING_REQUIRED"},
        {"short", {"a", "b"}, {"a"}, "PERMISSION_BINDING_REQUIRED"},
        {"extra", {"a"}, {"a", "b"}, "PERMISSION_BINDING_REQUIRED"},
        {"case differs", {"a"}, {"A"}, "PERMISSION_BINDING_REQUIRED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_of(check_permission_binding(c.declared, c.bound)), c.expected) << c.name;
    }
}

TEST(ValueRules, Sha256Hex) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* digest;
    };
    // The NUL row needs the (count, character) constructor: a "\0" literal would convert to an
    // empty string and expect the wrong digest.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"NUL byte", std::string(1, '\0'),
         "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.bytes), c.digest) << c.name;
    }
}

} // namespace
} // namespace selka::skyweave
