// Module manifests: the host and scope rules, and the loader over sealed trees changed
// to meet each of its refusals, in the order its steps take them.
#include "skyweave/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_tree.hpp"
#include "platform/json_full.hpp"
#include "registry_outcome.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

namespace fs = std::filesystem;
using selka::test::outcome_of;
using test::kServiceModule;
using test::kServicePath;
using test::kUiModule;
using test::ModuleTree;

TEST(ManifestRules, TheHostRule) {
    struct Case {
        const char* name;
        std::string host;
        bool valid;
    };
    // The two long hosts differ only in their last label. 63 + 1 + 63 + 1 + 63 + 1 + 61 makes 253
    // bytes and passes; one more byte there makes 254 and fails. No label is longer than 63 bytes,
    // so the total length alone decides between them.
    const std::vector<Case> cases = {
        {"a plain host", "api.open-meteo.com", true},
        {"one label", "localhost", true},
        {"labels of digits only", "127.0.0.1", true},
        {"253 bytes",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd'),
         true},
        {"254 bytes",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(62, 'd'),
         false},
        {"an upper-case letter", "Api.example.org", false},
        {"a label starting with -", "-api.example.org", false},
        {"a label ending with -", "api-.example.org", false},
        {"two dots in a row", "api..example.org", false},
        {"a leading dot", ".example.org", false},
        {"a trailing dot", "example.org.", false},
        {"empty", "", false},
        {"an underscore", "api_x.example.org", false},
        {"a port", "example.org:443", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_network_host(c.host), c.valid) << c.name;
}

TEST(ManifestRules, TheScopeRule) {
    struct Case {
        const char* name;
        const char* scope;
        bool valid;
    };
    // The rule judges the text of the scope, so the variable's name stands here as it is.
    // $XDG_DATA_HOMEselka starts with the same bytes as the root, so a plain prefix test would let
    // it through: behind the root there has to be either the end or a slash with a component after
    // it.
    const Case cases[] = {
        {"the data home alone", "$XDG_DATA_HOME", true},
        {"a file below it", "$XDG_DATA_HOME/selka/weather-last.json", true},
        {"the data home and a slash", "$XDG_DATA_HOME/", false},
        {"a .. component", "$XDG_DATA_HOME/selka/../x", false},
        {"another root", "$HOME/selka", false},
        {"the root glued to a name", "$XDG_DATA_HOMEselka", false},
        {"an absolute path", "/etc/passwd", false},
        {"a double slash", "$XDG_DATA_HOME//x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_valid_filesystem_scope(c.scope), c.valid) << c.name;
}

TEST(ManifestRules, TheRecordRoundTripsThroughItsValue) {
    const Manifest manifest = read_manifest(test::module_template(kServiceModule, true)).value();
    EXPECT_EQ(manifest.entrypoints.service, kServicePath);
    EXPECT_EQ(read_manifest(manifest_to_value(manifest)).value(), manifest);
    // A member dropped by both the reader and the writer would go unseen in the comparison above,
    // so the number of top-level members is fixed as well.
    EXPECT_EQ(manifest_to_value(manifest).size(), 20U);
}

// The manifest's members in the reverse of their byte order, without white space: the
// same value in another layout.
std::string reversed_compact_text(const Json& value) {
    // Each member is kept as finished text, because the order has to be that of the output. Nested
    // values are dumped as they are: only the top level is turned round, so {"a":1,"b":2} becomes
    // {"b":2,"a":1}.
    std::vector<std::string> members;
    for (const auto& [name, member] : value.items())
        members.push_back(Json(name).dump() + ":" + member.dump());
    std::reverse(members.begin(), members.end());
    std::string text = "{";
    for (const std::string& member : members)
        text += (text.size() > 1 ? "," : "") + member;
    return text + "}";
}

// Turns a lower-case hex digest into its upper-case twin, the same number in a form the loader
// refuses. Only a to f move, by the 32 that separates the two cases in ASCII; digits stay, so
// "3af0" becomes "3AF0".
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    return text;
}

TEST(ModuleManifest, EachRefusalHasItsCode) {
    using Change = std::function<void(ModuleTree&, Json&)>;
    // A change gets the sealed tree and a copy of the service module's manifest, and has to write
    // back itself whatever it alters. `module` is the id loaded afterwards; only cases about
    // another id set it.
    struct Case {
        const char* name;
        Change change;
        std::string expected;
        std::string_view module = kServiceModule;
    };
    // Most changes edit the service module's manifest, which is then written as it is.
    const auto edit = [](std::function<void(Json&)> change) -> Change {
        // The inner lambda keeps its own copy of `change`, because it runs long after edit has
        // returned and its parameter is gone.
        return [change](ModuleTree& tree, Json& m) {
            change(m);
            tree.write_manifest(kServiceModule, m);
        };
    };
    const std::vector<Case> cases = {
        {"as sealed", [](ModuleTree&, Json&) {}, "ok"},
        {"a module without a service", [](ModuleTree&, Json&) {}, "ok", kUiModule},
        {"re-laid out, members reversed",
         [](ModuleTree& tree, Json& m) {
             // This has to load: it shows that neither the seal nor the catalogue entry depends on
             // the order or spacing of the manifest's bytes.
             tree.write_manifest_text(kServiceModule, reversed_compact_text(m));
         },
         "ok"},
        {"another publisher", edit([](Json& m) { m["publisher"] = "Someone Else"; }),
         "MODULE_CATALOGUE_MISMATCH"},
        {"another version", edit([](Json& m) { m["module_version"] = "1.0.1"; }),
         "MODULE_CATALOGUE_MISMATCH"},
        {"a member added", edit([](Json& m) { m["homepage"] = "https://example.org"; }), "MANIFEST_INVALID"},
        {"secrets removed", edit([](Json& m) { m.erase("secrets"); }), "MANIFEST_INVALID"},
        {"a null member", edit([](Json& m) { m["state_schema"] = nullptr; }), "MANIFEST_INVALID"},
        {"an entry point member added", edit([](Json& m) { m["entrypoints"]["main"] = ""; }),
         "MANIFEST_INVALID"},
        {"another schema", edit([](Json& m) { m["schema"] = "SELKA_MODULE_MANIFEST_V2"; }),
         "MANIFEST_INVALID"},
        {"an upper-case seal",
         edit([](Json& m) { m["module_sha256"] = upper(m["module_sha256"].get<std::string>()); }),
         "MODULE_HASH_INVALID"},
        {"an upper-case seal beside a secret", edit([](Json& m) {
             // Two rules are broken at once. The expected code is the digest's, though the secret
             // alone gives MODULE_CAPABILITY_FORBIDDEN further down, so this fixes the order: the
             // form of the seal is judged before the capabilities.
             m["module_sha256"] = upper(m["module_sha256"].get<std::string>());
             m["secrets"] = Json::array({"token"});
         }),
         "MODULE_HASH_INVALID"},
        {"an upper-case file digest", edit([](Json& m) {
             Json& digest = m["files"][std::string(kServicePath)];
             digest = upper(digest.get<std::string>());
         }),
         "MODULE_HASH_INVALID"},
        {"one secret", edit([](Json& m) { m["secrets"] = Json::array({"token"}); }),
         "MODULE_CAPABILITY_FORBIDDEN"},
        {"a Manor read", edit([](Json& m) { m["Manor_reads"] = Json::array({"threads"}); }),
         "MODULE_CAPABILITY_FORBIDDEN"},
        {"authority none in lower case", edit([](Json& m) { m["authority_effect"] = "none"; }),
         "MODULE_AUTHORITY_FORBIDDEN"},
        {"quarry access", edit([](Json& m) { m["Quarry_access"] = "READ"; }), "MODULE_AUTHORITY_FORBIDDEN"},
        {"manor.commit in mixed case", edit([](Json& m) { m["permissions"].push_back("Manor.Commit"); }),
         "MODULE_AUTHORITY_PERMISSION_FORBIDDEN"},
        {"a permission twice", edit([](Json& m) { m["permissions"].push_back(m["permissions"][0]); }),
         "MANIFEST_DUPLICATE_VALUE"},
        {"an empty surface", edit([](Json& m) { m["ui_surfaces"].push_back(""); }), "MANIFEST_INVALID"},
        {"no service and no UI", edit([](Json& m) {
             // The service path is held in two members. Both are emptied along with the UI list,
             // so that they agree and only the lack of anything to start or show is refused; the
             // next case has them disagree.
             m["service_entrypoint"] = "";
             m["entrypoints"]["service"] = "";
             m["entrypoints"]["ui"] = Json::array();
         }),
         "MODULE_ENTRYPOINT_UNDECLARED"},
        {"an empty service beside a set service_entrypoint",
         edit([](Json& m) { m["entrypoints"]["service"] = ""; }), "MODULE_ENTRYPOINT_UNDECLARED"},
        {"a UI file not among the files",
         edit([](Json& m) { m["entrypoints"]["ui"].push_back("payload/other.js"); }),
         "MODULE_ENTRYPOINT_UNDECLARED"},
        {"a files key module.json", edit([](Json& m) { m["files"]["module.json"] = std::string(64, 'a'); }),
         "MODULE_PATH_INVALID"},
        {"a service path leaving the module", edit([](Json& m) {
             // Both copies of the path change together, so that a disagreement between them is not
             // what gets refused. The path is not among the files either, yet the code is that of
             // its shape.
             m["service_entrypoint"] = "../service";
             m["entrypoints"]["service"] = "../service";
         }),
         "MODULE_PATH_INVALID"},
        {"its own id as a dependency",
         edit([](Json& m) { m["dependencies"] = Json::array({m["module_id"]}); }),
         "MODULE_DEPENDENCY_INVALID"},
        {"an upper-case dependency", edit([](Json& m) { m["dependencies"] = Json::array({"selka.Clocks"}); }),
         "MODULE_DEPENDENCY_INVALID"},
        {"an upper-case host", edit([](Json& m) { m["network_hosts"] = Json::array({"API.example.org"}); }),
         "MODULE_NETWORK_HOST_INVALID"},
        {"a scope outside the data home",
         edit([](Json& m) { m["filesystem_scope"] = Json::array({"$HOME/x"}); }),
         "MODULE_FILESYSTEM_SCOPE_INVALID"},
        {"not JSON",
         [](ModuleTree& tree, Json&) { tree.write_manifest_text(kServiceModule, "{\"schema\":"); },
         "JSON_INVALID"},
        {"a repeated member",
         [](ModuleTree& tree, Json& m) {
             // A JSON object in memory holds a name once, so the repeated member can only be made
             // in the text. Position 1 is just behind the opening brace, and the real publisher
             // still follows later.
             std::string text = m.dump();
             text.insert(1, "\"publisher\":\"x\",");
             tree.write_manifest_text(kServiceModule, text);
         },
         "JSON_INVALID"},
        {"an undeclared file",
         [](ModuleTree& tree, Json&) {
             selka::test::write_file(tree.module_dir(kServiceModule) / "payload" / "extra.js", "//\n", 0644);
         },
         "MODULE_FILE_SET_MISMATCH"},
        {"a declared file missing",
         [](ModuleTree& tree, Json&) {
             fs::remove(tree.module_dir(kServiceModule) / "payload" / "lf-app.js");
         },
         "MODULE_FILE_SET_MISMATCH"},
        {"a file changed",
         [](ModuleTree& tree, Json&) {
             // The file keeps its name, so the set of files still matches and only the content
             // gives the change away.
             selka::test::write_file(tree.module_dir(kServiceModule) / "payload" / "lf-app.js", "//x\n",
                                     0644);
         },
         "MODULE_FILE_HASH_MISMATCH"},
        {"a service that is no program",
         [](ModuleTree& tree, Json& m) {
             const fs::path service = tree.module_dir(kServiceModule) / std::string(kServicePath);
             selka::test::write_file(service, "#!/bin/sh\n", 0755);
             // The digest is brought in line with the new content and the module sealed again.
             // Otherwise the changed file would be refused by its hash, as in the case before, and
             // the check of the program would not be reached.
             m["files"][std::string(kServicePath)] = sha256_hex("#!/bin/sh\n");
             tree.reseal(kServiceModule, m);
         },
         "MODULE_EXECUTABLE_INVALID"},
        {"a file one byte over 512 MiB",
         [](ModuleTree& tree, Json& m) {
             const fs::path big = tree.module_dir(kServiceModule) / "payload" / "big.bin";
             selka::test::write_file(big, "", 0644);
             fs::resize_file(big, kMaxModuleFileBytes + 1); // sparse: nothing is written
             // Any well-formed digest serves here. It does not match the content, and the expected
             // code shows that the size is refused before the digests are compared.
             m["files"]["payload/big.bin"] = std::string(64, 'a');
             tree.reseal(kServiceModule, m);
         },
         "MODULE_FILE_TOO_LARGE"},
        {"an id outside the catalogue", [](ModuleTree&, Json&) {}, "MODULE_UNKNOWN", "selka.maps"},
    };
    for (const Case& c : cases) {
        ModuleTree tree;
        Json manifest = tree.manifest(kServiceModule);
        // The change has to come before the registry is opened, because a catalogue altered
        // afterwards is refused as CATALOGUE_CHANGED, as the next test shows. The tree is new for
        // each case, so no change carries over.
        c.change(tree, manifest);
        ModuleRegistry registry = tree.must_open();
        EXPECT_EQ(outcome_of(load_module_manifest(registry, c.module)), c.expected) << c.name;
    }
}

TEST(ModuleManifest, TheCatalogueIsReadAgainOnEveryLoad) {
    ModuleTree tree;
    ModuleRegistry registry = tree.must_open();
    ASSERT_EQ(outcome_of(load_module_manifest(registry, kServiceModule)), "ok");
    // One space behind the JSON leaves its value as it was, yet the load is refused: unlike a
    // manifest, the catalogue may not even change its layout once the registry is open.
    selka::test::write_file(tree.catalogue() / "registry.json",
                            selka::test::read_file(tree.catalogue() / "registry.json") + " ", 0644);
    EXPECT_EQ(outcome_of(load_module_manifest(registry, kServiceModule)), "CATALOGUE_CHANGED");
}

TEST(ModuleManifest, NothingStaysOpenAfterALoad) {
    ModuleTree tree;
    ModuleRegistry registry = tree.must_open();
    const auto open_descriptors = [] {
        // Listing the directory takes a descriptor of its own, which appears in its own count. It
        // does so in both calls, so the comparison is not affected.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_descriptors();
    // The results are dropped at once, and with them whatever they hold. selka.maps is outside the
    // catalogue, so an early refusal is covered too.
    for (const char* id : {"selka.weather", "selka.clocks", "selka.maps"})
        (void)load_module_manifest(registry, id);
    // A wrong digest is found only after the file has been opened and read, so this covers a
    // refusal late in the load.
    selka::test::write_file(tree.module_dir(kServiceModule) / "payload" / "lf-app.js", "//x\n", 0644);
    EXPECT_EQ(outcome_of(load_module_manifest(registry, kServiceModule)), "MODULE_FILE_HASH_MISMATCH");
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace selka::skyweave
