/*
 * Converts between RFC 3339 text and seconds since the Unix epoch, using integer calendar
 * arithmetic of its own. Formatting splits the instant into a day count and a second of the day,
 * then turns the day count into a civil date. Parsing has two stages: read_fields checks the
 * grammar with a Reader and fills the fields, then parse_rfc3339 checks ranges and the calendar
 * and computes the instant. The month has to be checked before days_in_month sees it, because it
 * indexes a table.
 */
#include "platform/rfc3339.hpp"

#include <chrono>
#include <cstddef>

namespace selka {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kSecondsPerHour = 3'600;
constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::size_t kNanosecondDigits = 9;

// Days from 1970-01-01 to the given proleptic Gregorian date. Own arithmetic rather than
// timegm/gmtime: those depend on the C library's range and shared state, and this runs on
// any thread for any year.
constexpr std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, so that a leap day falls at the very end of a year. January
    // and February therefore belong to the year before: 1970-01-01 is handled as part of 1969.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to get the floor: year
    // -1 gives -400 / 400 = -1, not era 0. Without this year_of_era would go negative.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400; // [0, 399]
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives
    // 155 / 5 = 31, May 308 / 5 = 61.
    const std::int64_t day_of_year =
        (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1; // [0, 365]
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // A 400-year era has 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01: 4 * 146097 + 135080 - 719468 = 0.
    return era * 146'097 + day_of_era - 719'468;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

constexpr CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;
    // The same floor for negative day counts: -1 becomes -146097 / 146097 = -1.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097; // [0, 146096]
    // Takes out the leap days before dividing by 365. The last term matters on the era's final
    // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365; // [0, 399]
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Inverts the month formula of days_from_civil: day 30 gives 152 / 153 = 0, still March, and
    // day 31 gives 157 / 153 = 1, April.
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153; // March = 0
    const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February go back to the civil year that follows their March-based one.
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), static_cast<int>(month), static_cast<int>(day)};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 &&
              civil_from_days(-1).day == 31);

constexpr bool is_leap_year(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must already be 1 to 12, since it indexes the table unchecked.
constexpr int days_in_month(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

// Pads but never cuts, so year 10000 takes five digits. The value must not be negative: its minus
// sign would be counted as a digit.
void append_padded(std::string& out, std::int64_t value, std::size_t width) {
    const std::string digits = std::to_string(value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

// Reads the fixed-width grammar left to right; every read consumes only on success.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }

    // Exactly `count` ASCII digits. Locale-aware classification is avoided on purpose:
    // only the bytes '0'-'9' are digits here.
    bool digits(std::size_t count, int& value) {
        // pos_ never passes the end of the text, so this unsigned subtraction cannot wrap.
        if (text_.size() - pos_ < count) return false;
        int result = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return false;
            result = result * 10 + (c - '0');
        }
        pos_ += count;
        value = result;
        return true;
    }

    // One or more digits, as written.
    std::string_view digit_run() {
        // Gives an empty view when no digit stands here, which read_fields refuses. The view
        // points into the parsed text.
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    bool literal(char expected) {
        if (pos_ == text_.size() || text_[pos_] != expected) return false;
        ++pos_;
        return true;
    }

    bool one_of(std::string_view choices, char& found) {
        if (pos_ == text_.size() || choices.find(text_[pos_]) == std::string_view::npos) return false;
        found = text_[pos_++];
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

tl::unexpected<Rfc3339Error> refuse(std::string_view message) {
    return tl::unexpected(Rfc3339Error{std::string(message)});
}

// Reads the fraction as if padded on the right to nine digits: "25" becomes 250000000. The largest
// result, 999999999, fits in 32 bits.
std::uint32_t nanoseconds_of(std::string_view fraction) {
    std::uint32_t nanos = 0;
    for (std::size_t i = 0; i < kNanosecondDigits; ++i) {
        const std::uint32_t digit = i < fraction.size() ? static_cast<std::uint32_t>(fraction[i] - '0') : 0;
        nanos = nanos * 10 + digit;
    }
    return nanos;
}

// The numeric offset as written, before its range is checked.
struct WrittenOffset {
    // Kept apart from the hours because "-00:30" has hour 0, which cannot carry a sign.
    bool negative = false;
    int hours = 0;
    int minutes = 0;
};

// The grammar alone; ranges and the calendar are checked afterwards.
bool read_fields(std::string_view text, const Rfc3339Options& options, Rfc3339Time& time,
                 WrittenOffset& offset) {
    Reader in(text);
    char separator = 0;
    const std::string_view separators = options.allow_space_separator ? "Tt " : "Tt";
    // The || chain stops at the first mismatch, so `time` may be partly filled on failure;
    // parse_rfc3339 then discards it.
    if (!in.digits(4, time.year) || !in.literal('-') || !in.digits(2, time.month) || !in.literal('-') ||
        !in.digits(2, time.day) || !in.one_of(separators, separator) || !in.digits(2, time.hour) ||
        !in.literal(':') || !in.digits(2, time.minute) || !in.literal(':') || !in.digits(2, time.second)) {
        return false;
    }
    if (in.literal('.')) {
        const std::string_view fraction = in.digit_run();
        if (fraction.empty()) return false;
        time.fraction = std::string(fraction);
        time.nanoseconds = nanoseconds_of(fraction);
    }
    char zone = 0;
    if (!in.one_of("Zz+-", zone)) return false;
    if (zone == 'Z' || zone == 'z') {
        // `offset` keeps its zeros here, so the later arithmetic needs no special case for `Z`.
        time.utc_z = true;
        return in.at_end();
    }
    offset.negative = zone == '-';
    return in.digits(2, offset.hours) && in.literal(':') && in.digits(2, offset.minutes) && in.at_end();
}

} // namespace

std::string format_rfc3339_utc(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / kSecondsPerDay;
    std::int64_t second_of_day = unix_seconds % kSecondsPerDay;
    // Division truncates toward zero, so instants before the epoch need a borrow: -1 gives day 0
    // and second -1, corrected to day -1 and second 86399, which is 23:59:59.
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);

    std::string out;
    out.reserve(20);
    // The sign is written separately so that the padding counts digits alone: year -1 becomes
    // "-0001".
    if (date.year < 0) {
        out.push_back('-');
        append_padded(out, -date.year, 4);
    } else {
        append_padded(out, date.year, 4);
    }
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    out.push_back('T');
    append_padded(out, second_of_day / kSecondsPerHour, 2);
    out.push_back(':');
    append_padded(out, second_of_day % kSecondsPerHour / kSecondsPerMinute, 2);
    out.push_back(':');
    append_padded(out, second_of_day % kSecondsPerMinute, 2);
    out.push_back('Z');
    return out;
}

bool is_gregorian_date(int year, int month, int day) {
    // The month is tested first, so days_in_month is not reached with an index outside its table.
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::string format_rfc3339_utc_now() {
    // floor, unlike duration_cast, also rounds down for a clock set before 1970.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return format_rfc3339_utc(static_cast<std::int64_t>(now.time_since_epoch().count()));
}

tl::expected<Rfc3339Time, Rfc3339Error> parse_rfc3339(std::string_view text, Rfc3339Options options) {
    Rfc3339Time time;
    WrittenOffset offset;
    if (!read_fields(text, options, time, offset)) return refuse("malformed RFC 3339 date-time");
    if (time.month < 1 || time.month > 12) return refuse("month out of range");
    // Separates a day no month has from one this month lacks: 32 is out of range, while February
    // 30 passes here and fails on the next check.
    if (time.day < 1 || time.day > 31) return refuse("day out of range");
    if (time.day > days_in_month(time.year, time.month)) return refuse("day does not exist in that month");
    if (time.hour > 23) return refuse("hour out of range");
    if (time.minute > 59) return refuse("minute out of range");
    const int max_second = options.allow_leap_second ? 60 : 59;
    if (time.second > max_second) return refuse("second out of range");
    if (offset.hours > 23) return refuse("offset hour out of range");
    if (offset.minutes > 59) return refuse("offset minute out of range");
    const int offset_magnitude = offset.hours * 60 + offset.minutes;
    time.offset_minutes = offset.negative ? -offset_magnitude : offset_magnitude;

    // Local wall-clock time minus the offset. The fraction lies in [0, 1) and is added
    // after whole seconds, so dropping it is exactly rounding the instant down.
    const std::int64_t local_seconds = days_from_civil(time.year, time.month, time.day) * kSecondsPerDay +
                                       time.hour * kSecondsPerHour + time.minute * kSecondsPerMinute +
                                       time.second;
    // A zone east of UTC is ahead of it, so its offset is subtracted: 1970-01-01T01:00:00+01:00
    // gives 3600 - 60 * 60 = 0.
    time.unix_seconds = local_seconds - std::int64_t{time.offset_minutes} * kSecondsPerMinute;
    return time;
}

} // namespace selka
