#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

// Why a decode was refused. The message is for logs and diagnostics; it never carries
// the refused text, which may be a secret.
struct Base64Error {
    std::string message;
};

// Whether the URL-safe decoder expects `=` padding. Tokens and signatures exchanged
// with peers are unpadded; some stored forms keep the padding.
enum class Base64Padding { None, Required };

// Standard alphabet (A-Z a-z 0-9 + /) with `=` padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Accepts only the one canonical spelling of each byte string: standard alphabet, length
// a multiple of 4, one or two `=` exactly where needed, and zero unused bits in the last
// character. Whitespace is refused like any other foreign character. Empty text decodes
// to no bytes.
tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// URL-safe alphabet, canonical form only. With `None` any `=` is refused and the length
// may be anything but 1 modulo 4; with `Required` the padding rules of base64_decode apply.
tl::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text,
                                                                      Base64Padding padding);

} // namespace selka
