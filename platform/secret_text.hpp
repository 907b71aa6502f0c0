#pragma once

// Tests that keep credentials out of what the application stores from the owner's own
// files and forms. Both answer only whether the text must be refused, never what was
// found, so a caller cannot echo a secret by reporting it.

#include <array>
#include <string_view>

namespace selka {

// The beginnings of credentials that the application refuses wherever they start a word:
// six prefixes of API tokens issued by well-known outside services (an AI provider's
// secret keys, another AI provider's keys, a source-code host's personal and OAuth
// tokens, a chat platform's bot and user tokens), the bearer scheme of an HTTP
// authorization header with its space, and the opening of an armoured key or
// certificate block. Lower case: they are looked for in a copy whose ASCII letters are
// lowered.
inline constexpr std::array<std::string_view, 8> kTokenMarkers = {
    "sk-", "gsk_", "ghp_", "gho_", "xoxb-", "xoxp-", "bearer ", "-----begin ",
};

// True when a token marker occurs at the start of the text or right after a character
// that is not a word character (a Unicode letter or number, or "_"). Case does not
// matter for ASCII letters. The empty text passes.
bool refuse_token_like_text(std::string_view text);

// True when the name, without surrounding white space and fully lowercased, is exactly
// one of the names under which documents keep credentials ("password", "api_key",
// "refresh_token", ...).
bool is_credential_key(std::string_view name);

} // namespace selka
