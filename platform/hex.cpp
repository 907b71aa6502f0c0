/*
 * Converts bytes to hexadecimal text and back, and checks text for a fixed lower-case form.
 * parse_hex undoes hex_lower, but it also accepts upper-case digits, so text that is parsed and
 * written again may change case.
 */
#include "platform/hex.hpp"

namespace selka {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";

} // namespace

std::optional<std::uint8_t> hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The byte 0xAF splits into 10 and 15, giving "af".
        out.push_back(kLowerDigits[b >> 4]);
        out.push_back(kLowerDigits[b & 0x0f]);
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    // Empty text passes and yields an empty vector, not nullopt. The even length also keeps text[i
    // + 1] in range.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto hi = hex_digit_value(text[i]);
        auto lo = hex_digit_value(text[i + 1]);
        if (!hi || !lo) return std::nullopt;
        // "3f" gives 3 << 4 | 15 = 63.
        out.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
    }
    return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace selka
