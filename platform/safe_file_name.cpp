/*
 * Decides whether a name suits a saved file on other machines' file systems too. is_safe_file_name
 * checks encoding and length first, then characters and edges, and finally asks
 * is_reserved_device_name, which compares a folded form of the part before the first dot.
 */
#include "platform/safe_file_name.hpp"

#include <array>
#include <string>

#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kForbiddenCharacters = "\\/:*?\"<>|";

bool is_invisible_format(char32_t c) {
    return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// The part before the first ".", without trailing spaces, in upper case with the
// superscript digits written as plain ones.
std::string device_stem(std::string_view name) {
    // Without a dot, find gives npos and the whole name is the stem. "con .txt" ends up as "CON".
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string folded(stem);
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Must come before the length test in is_reserved_device_name: a superscript digit takes two
    // bytes in UTF-8, so "COM¹" has four bytes only once folded.
    folded = replace_matches(folded, U'\u00B9', '1');
    folded = replace_matches(folded, U'\u00B2', '2');
    return replace_matches(folded, U'\u00B3', '3');
}

} // namespace

bool is_reserved_device_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kReserved = {"CON",    "PRN",    "AUX",    "NUL",
                                                                  "CLOCK$", "CONIN$", "CONOUT$"};
    const std::string stem = device_stem(name);
    for (std::string_view reserved : kReserved)
        if (stem == reserved) return true;
    // The size test comes first, so stem[3] exists; "COM10" has five characters and is not
    // reserved.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

bool is_safe_file_name(std::string_view name) {
    const auto scalars = utf8_scalar_count(name);
    // Refusing the empty name here is what allows name.back() below.
    if (!scalars || *scalars == 0 || *scalars > kMostSafeFileNameScalars) return false;
    if (has_control_char(name)) return false;
    if (name.find_first_of(kForbiddenCharacters) != std::string_view::npos) return false;
    if (trim_unicode_whitespace(name).size() != name.size() || name.back() == '.') return false;
    for (std::size_t pos = 0; pos < name.size();) {
        const auto c = utf8_decode_at(name, pos);
        if (!c || is_invisible_format(*c)) return false;
    }
    return !is_reserved_device_name(name);
}

} // namespace selka
