/*
 * Decides which texts are acceptable as module ids, versions, paths, digests and permissions. The
 * functions keep no state and look only at their arguments: the predicates answer yes or no, while
 * the check functions return a registry code that tells the caller which rule failed. Ids,
 * versions and paths are all cut up by split, which keeps empty runs so that doubled or trailing
 * separators show up as empty pieces.
 */
#include "skyweave/value_rules.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "manor_client/digests.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace selka::skyweave {
namespace {

using namespace std::string_view_literals;

// The platform's own name as a first segment marks a first-party module; what follows
// it is judged as if it stood alone.
constexpr std::string_view kFirstPartySegment = "selka";
// These words are refused in any judged segment, but only as a whole segment: "manor" is refused
// and "manor-tools" is not.
constexpr std::array kReservedSegments = {"selka"sv,  "manor"sv,     "olvir"sv,    "quarry"sv,
                                          "signer"sv, "admission"sv, "quembrath"sv};
constexpr std::array kReservedFirstSegments = {"identity"sv, "memory"sv, "self"sv, "core"sv};
// Entries must be lower case, because has_forbidden_permission lowers its input before comparing.
constexpr std::array kForbiddenPermissions = {"sign"sv,          "approve"sv,        "execute"sv,
                                              "admit"sv,         "selka.identity"sv, "manor.commit"sv,
                                              "quarry.submit"sv, "signer.use"sv,     "admission.write"sv};
constexpr std::size_t kVersionNumbers = 3;

bool is_lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return is_lower_letter(c) || (c >= 'A' && c <= 'Z');
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// The runs of `text` between `separator`s, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // There is always at least one run: "" gives one empty run and "1..2" gives "1", "" and "2".
    // Callers may therefore use front() without a test.
    std::vector<std::string_view> runs;
    for (;;) {
        const std::size_t at = text.find(separator);
        runs.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return runs;
        text.remove_prefix(at + 1);
    }
}

} // namespace

bool is_valid_module_id(std::string_view text) {
    // The empty test comes first because front() on an empty view is undefined.
    if (text.empty() || text.size() > kMaxModuleIdBytes || !is_lower_letter(text.front())) return false;
    const bool allowed_bytes = std::all_of(text.begin(), text.end(), [](char c) {
        return is_lower_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
    });
    if (!allowed_bytes) return false;
    // A first letter, no ".." and no final dot together mean that no segment below is empty.
    if (text.find("..") != std::string_view::npos || text.ends_with('.')) return false;

    auto segments = split(text, '.');
    std::span<const std::string_view> remaining(segments);
    // "selka.notes" is judged as "notes". "selka" alone is refused because nothing would be left,
    // and "selka.selka" because the second segment is reserved.
    if (remaining.front() == kFirstPartySegment) {
        if (remaining.size() == 1) return false;
        remaining = remaining.subspan(1);
    }
    const bool reserved = std::any_of(remaining.begin(), remaining.end(), [](std::string_view segment) {
        return is_one_of(segment, kReservedSegments);
    });
    // The second list applies only to the first remaining segment, so "core.notes" and
    // "selka.core" are refused while "notes.core" passes.
    return !reserved && !is_one_of(remaining.front(), kReservedFirstSegments);
}

// Exactly three decimal numbers without leading zeros: "1.0.10" passes, "1.2" and "1.02.0" do not.
// The length of a number has no limit here, so code that converts one must expect overflow.
bool is_valid_module_version(std::string_view text) {
    const auto numbers = split(text, '.');
    if (numbers.size() != kVersionNumbers) return false;
    return std::all_of(numbers.begin(), numbers.end(), [](std::string_view number) {
        if (number.empty() || (number.size() > 1 && number.front() == '0')) return false;
        return std::all_of(number.begin(), number.end(), is_digit);
    });
}

bool is_valid_module_path(std::string_view text) {
    if (text.empty() || text.size() > kMaxModulePathBytes || text.front() == '/') return false;
    if (text.find('\\') != std::string_view::npos) return false;
    for (std::string_view component : split(text, '/')) {
        // Empty components cover "ui//main" and a trailing slash as in "ui/". Only components that
        // are exactly "." or ".." are refused, so "..a" passes.
        if (component.empty() || component == "." || component == "..") return false;
        const bool allowed = std::all_of(component.begin(), component.end(), [](char c) {
            return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
        });
        if (!allowed) return false;
    }
    return true;
}

bool is_digest_text(std::string_view text) {
    return is_lower_hex(text, kDigestHexDigits);
}

bool is_bounded_text(std::string_view text) {
    // The limit counts bytes, so text with multi-byte characters reaches it with fewer characters.
    return !text.empty() && text.size() <= kMaxBoundedTextBytes && !has_control_char(text);
}

RegistryResult<void> check_string_list(std::span<const std::string> list) {
    // Duplicates are sought through the whole list before any element is judged, so two empty
    // strings are reported as kManifestDuplicateValue and not as kManifestInvalid.
    std::set<std::string_view> seen;
    for (const std::string& element : list) {
        if (!seen.insert(element).second) return registry_failure(kManifestDuplicateValue);
    }
    for (const std::string& element : list) {
        if (!is_bounded_text(element)) return registry_failure(kManifestInvalid);
    }
    return {};
}

bool has_forbidden_permission(std::span<const std::string> permissions) {
    // Letter case does not matter but the whole word must match: "Sign" is forbidden, "sign.read"
    // is not.
    return std::any_of(permissions.begin(), permissions.end(), [](const std::string& permission) {
        return is_one_of(ascii_lower(permission), kForbiddenPermissions);
    });
}

RegistryResult<void> check_permission_binding(std::span<const std::string> declared,
                                              std::span<const std::string> bound) {
    const std::set<std::string_view> declared_set(declared.begin(), declared.end());
    const std::set<std::string_view> bound_set(bound.begin(), bound.end());
    // Order is irrelevant, but a repeat in `bound` is refused: three entries a, b, b make a set of
    // two, and the sizes differ. A repeat in `declared` is not noticed here.
    if (bound_set.size() != bound.size() || bound_set != declared_set)
        return registry_failure(kPermissionBindingRequired);
    return {};
}

std::string sha256_hex(std::string_view bytes) {
    return wire_sha256_hex(bytes);
}

} // namespace selka::skyweave
