#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace selka {

// Decodes the scalar value whose encoding starts at `pos` and moves `pos` past it. Strict:
// overlong forms, surrogates (U+D800-U+DFFF), values above U+10FFFF, stray continuation
// bytes and sequences cut short are refused. On refusal, or when `pos` is at or past the
// end, returns nullopt and leaves `pos` unchanged.
std::optional<char32_t> utf8_decode_at(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a Unicode scalar value (not a surrogate, at most
// U+10FFFF: callers check that first).
void append_utf8(std::string& out, char32_t scalar);

// ASCII letters in lower case; every other byte, non-ASCII ones included, as it is.
char ascii_lower(char c) noexcept;
std::string ascii_lower(std::string_view text);
// An ASCII letter.
constexpr bool is_ascii_letter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An ASCII letter or digit.
constexpr bool is_ascii_letter_or_digit(char c) noexcept {
    return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// True when the whole text is well-formed UTF-8 in the sense of utf8_decode_at.
bool is_valid_utf8(std::string_view text);

// The number of Unicode scalar values (not bytes); nullopt when the text is not valid UTF-8.
std::optional<std::size_t> utf8_scalar_count(std::string_view text);

// C0 controls (U+0000-U+001F), DEL (U+007F) and C1 controls (U+0080-U+009F).
bool is_control_scalar(char32_t scalar);

// True when the text holds any control scalar. Text that is not valid UTF-8 also answers
// true: callers use this to decide whether text is clean enough to show or store, and
// bytes that cannot be decoded cannot be shown to be clean.
bool has_control_char(std::string_view text);

// The text with every occurrence of `from` (a character from U+0080 to U+00BF, written
// as the two bytes C2 80..C2 BF) replaced by the ASCII character `to`. Any other `from`
// leaves the text as it is.
std::string replace_matches(std::string_view text, char32_t from, char to);

// The text without leading and trailing White_Space characters: U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Zero-width characters such as U+200B and U+FEFF are not White_Space and are kept.
// Trimming stops at bytes that are not valid UTF-8; the result views the input.
std::string_view trim_unicode_whitespace(std::string_view text);

} // namespace selka

namespace selka {

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

} // namespace selka

namespace selka {

// The scalar that ends just before byte `pos`; nullopt at the start of the text or when
// the bytes before `pos` do not end in a well-formed scalar.
std::optional<char32_t> utf8_scalar_before(std::string_view text, std::size_t pos);

// Unicode White_Space, from ICU: the characters trim_unicode_whitespace removes.
bool is_white_space_scalar(char32_t scalar);

// Unicode Alphabetic, or a number (general categories Nd, Nl and No): what counts as a
// word character of any script.
bool is_alphanumeric_scalar(char32_t scalar);

// Full Unicode lowercasing without any language's special rules: one character may
// become several (U+0130 becomes "i" followed by U+0307) and compatibility characters
// fold to their letters (U+212A KELVIN SIGN becomes "k"). Bytes that are not valid UTF-8
// are kept as they are.
std::string unicode_full_lower(std::string_view text);

} // namespace selka
