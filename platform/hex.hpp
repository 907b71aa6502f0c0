#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selka {

// The value of one hexadecimal digit of either case; nothing for any other character.
std::optional<std::uint8_t> hex_digit_value(char c);

// Lower-case hexadecimal, two digits per byte, upper digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Reads hexadecimal digits of either case; nullopt on an odd length or any other character.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// True when `text` is exactly `digits` characters of lower-case hexadecimal.
bool is_lower_hex(std::string_view text, std::size_t digits);

} // namespace selka
