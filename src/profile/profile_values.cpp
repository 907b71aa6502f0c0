#include "profile/profile_values.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/json_full.hpp"
#include "platform/rfc3339.hpp"
#include "platform/secret_text.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kCalendarDateBytes = 10;
constexpr std::size_t kUtcDateTimeBytes = 20;
constexpr std::size_t kMostAmountIntegerDigits = 15;
constexpr std::size_t kMostAmountFractionDigits = 2;

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// The number written by the digits at [pos, pos + count); the caller checked them.
int digits_value(std::string_view text, std::size_t pos, std::size_t count) {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

// Digits at [pos, pos + count) whose number is at most `most`.
bool digits_at_most(std::string_view text, std::size_t pos, std::size_t count, int most) {
    return all_digits(text.substr(pos, count)) && digits_value(text, pos, count) <= most;
}

bool is_zone_name_char(char c) {
    return is_ascii_digit(c) || is_ascii_upper(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
           c == '/' || c == '_';
}

bool keeps_zone_name_rules(std::string_view name) {
    return is_zone_file_name(name) && (name == "UTC" || name.find('/') != std::string_view::npos);
}

bool is_regular_file_below(const std::string& root, std::string_view name) {
    std::string path = root;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode);
}

} // namespace

std::optional<std::string> clean_profile_text(const Json& value, std::size_t max_chars) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    const auto chars = utf8_scalar_count(text);
    if (!chars || *chars > max_chars) return std::nullopt;
    if (has_control_char(text) || refuse_token_like_text(text)) return std::nullopt;
    return std::string(trim_unicode_whitespace(text));
}

std::optional<std::string> clean_required_text(const Json& value, std::size_t max_chars) {
    auto text = clean_profile_text(value, max_chars);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

bool is_calendar_date(std::string_view text) {
    if (text.size() != kCalendarDateBytes || text[4] != '-' || text[7] != '-') return false;
    if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
        return false;
    }
    const int year = digits_value(text, 0, 4);
    return year >= 1 && is_gregorian_date(year, digits_value(text, 5, 2), digits_value(text, 8, 2));
}

bool is_date_or_utc_datetime(std::string_view text) {
    if (is_calendar_date(text)) return true;
    if (text.size() != kUtcDateTimeBytes || !is_calendar_date(text.substr(0, kCalendarDateBytes)))
        return false;
    return text[10] == 'T' && digits_at_most(text, 11, 2, 23) && text[13] == ':' &&
           digits_at_most(text, 14, 2, 59) && text[16] == ':' && digits_at_most(text, 17, 2, 59) &&
           text[19] == 'Z';
}

tl::expected<std::optional<std::string>, AmountRefused> normalize_amount(const Json* member) {
    if (member == nullptr || member->is_null()) return std::nullopt;
    std::string text;
    if (member->is_number()) {
        text = write_sorted_compact(*member);
    } else if (member->is_string()) {
        text = member->get<std::string>();
    } else {
        return tl::make_unexpected(AmountRefused{});
    }
    if (text.empty()) return std::nullopt;

    const std::size_t dot = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, dot);
    if (whole.empty() || whole.size() > kMostAmountIntegerDigits || !all_digits(whole)) {
        return tl::make_unexpected(AmountRefused{});
    }
    if (dot != std::string::npos) {
        const std::string_view fraction = std::string_view(text).substr(dot + 1);
        if (fraction.empty() || fraction.size() > kMostAmountFractionDigits || !all_digits(fraction)) {
            return tl::make_unexpected(AmountRefused{});
        }
    }
    return text;
}

std::optional<std::string> normalize_country_code(const Json* member) {
    if (member == nullptr || member->is_null()) return std::string();
    auto code = clean_profile_text(*member, 2);
    if (!code) return std::nullopt;
    if (code->empty()) return code;
    if (code->size() != 2 || !is_ascii_upper((*code)[0]) || !is_ascii_upper((*code)[1])) return std::nullopt;
    return code;
}

// The name is checked before it reaches a path, so nothing in it can climb out of the
// database's root.
bool is_zone_file_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), is_zone_name_char);
}

std::optional<std::string> is_known_timezone(const Json& value, const ZoneRules& zones) {
    auto name = clean_required_text(value, kMostZoneNameChars);
    if (!name || !keeps_zone_name_rules(*name)) return std::nullopt;
    if (zones.require_database_entry && !is_regular_file_below(zones.root, *name)) return std::nullopt;
    return name;
}

} // namespace selka
