#include "platform/secret_text.hpp"

#include <algorithm>
#include <string>

#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 12> kCredentialKeys = {
    "token",       "apikey",      "secret",       "api_key",       "password",      "credential",
    "private_key", "credentials", "access_token", "refresh_token", "authorization", "password_confirm",
};

// A marker glued to a word ("risk-", "task_", "2sk-") is part of that word, not the
// start of a credential. Bytes that do not decode are no word character, so they cannot
// hide a marker.
bool starts_a_word(std::string_view text, std::size_t pos) {
    if (pos == 0) return true;
    const auto before = utf8_scalar_before(text, pos);
    if (!before) return true;
    return *before != U'_' && !is_alphanumeric_scalar(*before);
}

} // namespace

bool refuse_token_like_text(std::string_view text) {
    if (text.empty()) return false;
    // Only ASCII letters are lowered, so byte positions in the copy are those of the text.
    // Markers are at most 11 bytes, so each search is linear in the text.
    const std::string lowered = ascii_lower(text);
    const std::string_view copy = lowered;
    for (const std::string_view marker : kTokenMarkers) {
        std::size_t pos = copy.find(marker);
        while (pos != std::string_view::npos) {
            if (starts_a_word(copy, pos)) return true;
            pos = copy.find(marker, pos + marker.size());
        }
    }
    return false;
}

bool is_credential_key(std::string_view name) {
    const std::string lowered = unicode_full_lower(trim_unicode_whitespace(name));
    return std::find(kCredentialKeys.begin(), kCredentialKeys.end(), lowered) != kCredentialKeys.end();
}

} // namespace selka
