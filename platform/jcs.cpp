/*
 * Turns a JSON tree into canonical text by a recursive walk that appends to a single output
 * string. write_jcs starts the walk at depth 0; each container passes depth + 1 to its children,
 * and the first error travels straight back up, where the partial text is dropped. Strings are
 * checked and escaped on the way. Numbers take either an exact integer path or a double path that
 * lays out the shortest digits as ECMAScript does. Object members are re-sorted only when their
 * names need it.
 */
#include "platform/jcs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/json_full.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// 2^53 - 1: every integer up to it has exactly one double, so its decimal text is the
// same whether a reader holds it as an integer or as a double.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;
// 2^53 itself is still exact as a double; above it ECMAScript rounds before writing.
constexpr std::uint64_t kMaxExactInteger = kMaxSafeInteger + 1;

// Ranks a byte for UTF-16 order: lead bytes of U+E000..U+FFFF (0xEE, 0xEF) move above
// the lead bytes of U+10000 and up (0xF0..0xF4), whose surrogates (0xD800..) are lower.
int utf16_rank(unsigned char byte) noexcept {
    // 0xEE becomes 0x10E and 0xEF becomes 0x10F, both above 0xF4 and outside the byte range, so no
    // two bytes share a rank.
    return (byte == 0xEE || byte == 0xEF) ? byte + 0x20 : byte;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass for
// control characters.
bool needs_escape(char c) noexcept {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
}

// Expects text already checked as UTF-8, since bytes from 0x80 up are copied through unchanged.
// Each pass takes one plain run and at most one byte to escape, so the loop always shortens the
// text.
void append_escaped_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        // Runs of bytes that stand for themselves go out in one piece.
        std::size_t run = 0;
        while (run < text.size() && !needs_escape(text[run]))
            ++run;
        out.append(text.substr(0, run));
        text.remove_prefix(run);
        if (text.empty()) break;
        const char c = text.front();
        text.remove_prefix(1);
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default: // the other controls
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    out.push_back('"');
}

std::string unsigned_text(std::uint64_t value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec; // 24 characters hold every 64-bit value
    return std::string(buffer.data(), end);
}

// Keeps references to the options and the output, so both must outlive the writer. After an error
// the output still holds whatever was appended before it.
class JcsWriter {
public:
    JcsWriter(const JcsOptions& options, std::string& out) : options_(options), out_(out) {}

    // Only arrays and objects look at depth, so a scalar inside a container at the limit is still
    // written. `top` is true for the outermost value alone, which confines the omitted member to
    // that object.
    tl::expected<void, JcsError> write(const Json& value, std::size_t depth, bool top) {
        switch (value.type()) {
        case Json::value_t::null:
            out_ += "null";
            return {};
        case Json::value_t::boolean:
            out_ += value.get<bool>() ? "true" : "false";
            return {};
        case Json::value_t::string:
            return write_string(value.get_ref<const std::string&>());
        case Json::value_t::number_unsigned:
            return write_integer(false, value.get<std::uint64_t>());
        case Json::value_t::number_integer: {
            const auto signed_value = value.get<std::int64_t>();
            const bool negative = signed_value < 0;
            // The magnitude of INT64_MIN does not fit the signed type; go through unsigned.
            const std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(signed_value) + 1
                                                     : static_cast<std::uint64_t>(signed_value);
            return write_integer(negative, magnitude);
        }
        case Json::value_t::number_float:
            return write_double(value.get<double>());
        case Json::value_t::array:
            return write_array(value, depth);
        case Json::value_t::object:
            return write_object(value, depth, top);
        // Neither kind has a JSON form, and JcsError has no separate code for them.
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
        }
        return tl::make_unexpected(JcsError::UnsupportedNumber);
    }

private:
    // Serves both values and member names. Empty text counts as plain and becomes a bare pair of
    // quotes; broken UTF-8 is refused rather than replaced.
    tl::expected<void, JcsError> write_string(std::string_view text) {
        // Most names and values are plain ASCII: valid as they are and written as they are.
        const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
            return needs_escape(c) || static_cast<unsigned char>(c) >= 0x80;
        });
        if (plain) {
            out_.push_back('"');
            out_.append(text);
            out_.push_back('"');
            return {};
        }
        if (!is_valid_utf8(text)) return tl::make_unexpected(JcsError::InvalidString);
        append_escaped_string(out_, text);
        return {};
    }

    // Up to 2^53 the digits are written exactly. Beyond that the value is rounded to a double
    // first: 9007199254740993 comes out as 9007199254740992. The safe-integer check runs before
    // this, so under that option no rounded integer is ever written.
    tl::expected<void, JcsError> write_integer(bool negative, std::uint64_t magnitude) {
        if (options_.safe_integers_only && magnitude > kMaxSafeInteger)
            return tl::make_unexpected(JcsError::UnsupportedNumber);
        if (magnitude > kMaxExactInteger) {
            // What a reader that holds every number as a double would see and write.
            const double approximate = static_cast<double>(magnitude);
            return write_double(negative ? -approximate : approximate);
        }
        if (negative && magnitude != 0) out_.push_back('-');
        out_ += unsigned_text(magnitude);
        return {};
    }

    tl::expected<void, JcsError> write_double(double value) {
        // The option refuses every value stored as a double, even a whole one such as 1.0, which
        // is otherwise written as "1".
        if (options_.safe_integers_only) return tl::make_unexpected(JcsError::UnsupportedNumber);
        auto text = ecmascript_number_text(value);
        if (!text) return tl::make_unexpected(JcsError::UnsupportedNumber);
        out_ += *text;
        return {};
    }

    // Called before the opening bracket is written and before any child is visited, which also
    // bounds the recursion. With max_depth 0 a top-level array passes, but an array inside it is
    // refused.
    tl::expected<void, JcsError> enter(std::size_t depth) const {
        if (depth > options_.max_depth) return tl::make_unexpected(JcsError::TooDeep);
        return {};
    }

    tl::expected<void, JcsError> write_array(const Json& array, std::size_t depth) {
        if (auto deep = enter(depth); !deep) return deep;
        out_.push_back('[');
        bool first = true;
        for (const auto& element : array) {
            if (!first) out_.push_back(',');
            first = false;
            if (auto written = write(element, depth + 1, false); !written) return written;
        }
        out_.push_back(']');
        return {};
    }

    tl::expected<void, JcsError> write_object(const Json& object, std::size_t depth, bool top) {
        if (auto deep = enter(depth); !deep) return deep;
        // Objects hold their members in UTF-8 byte order, which is already UTF-16 order
        // unless some name has a character above U+FFFF; only then are they sorted anew.
        bool has_supplementary = false;
        for (auto it = object.begin(); it != object.end() && !has_supplementary; ++it)
            for (char c : it.key())
                has_supplementary = has_supplementary || static_cast<unsigned char>(c) >= 0xF0;
        out_.push_back('{');
        bool first = true;
        auto write_member = [&](const std::string& name, const Json& value) -> tl::expected<void, JcsError> {
            // Returning before `first` is touched keeps the commas right: leaving "a" out of
            // {"a":1,"b":2} gives {"b":2}, with no leading comma.
            if (top && options_.omit_top_level_member && name == *options_.omit_top_level_member) return {};
            if (!first) out_.push_back(',');
            first = false;
            if (auto written = write_string(name); !written) return written;
            out_.push_back(':');
            return write(value, depth + 1, false);
        };
        if (!has_supplementary) {
            for (auto it = object.begin(); it != object.end(); ++it)
                if (auto written = write_member(it.key(), it.value()); !written) return written;
        } else {
            using Member = std::pair<const std::string*, const Json*>;
            // Sorts pointers into the object instead of copying names and values; they stay valid
            // because the object is not changed during the walk.
            std::vector<Member> members;
            members.reserve(object.size());
            for (auto it = object.begin(); it != object.end(); ++it)
                members.emplace_back(&it.key(), &it.value());
            std::sort(members.begin(), members.end(),
                      [](const Member& a, const Member& b) { return utf16_order_less(*a.first, *b.first); });
            for (const auto& [name, value] : members)
                if (auto written = write_member(*name, *value); !written) return written;
        }
        out_.push_back('}');
        return {};
    }

    const JcsOptions& options_;
    std::string& out_;
};

} // namespace

// The first differing byte decides. U+FFFD (EF BF BD) precedes U+1F600 (F0 9F 98 80) in byte
// order, but the ranks 0x10F and 0xF0 reverse that, matching the UTF-16 units FFFD and D83D.
bool utf16_order_less(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return utf16_rank(x) < utf16_rank(y);
    }
    return a.size() < b.size();
}

std::optional<std::string> ecmascript_number_text(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    if (value == 0) return "0"; // -0 included
    std::string out;
    // The sign is written here and removed from the value, so the digit handling below sees
    // positive numbers only.
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    // The shortest digits that read back to the same double, nearest to it when several
    // qualify: the digits ECMAScript's algorithm picks.
    std::array<char, 32> buffer{};
    auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (ec != std::errc()) return std::nullopt;
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e_pos = scientific.find('e');
    std::string digits;
    // Dropping the point leaves the bare significant digits: 123.5 is formatted as "1.235e+02" and
    // yields "1235" with exponent 2.
    for (char c : scientific.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e_pos + 1);
    // from_chars accepts a minus sign but not a plus, so the plus has to go first.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    // value = 0.d1d2...dk x 10^n in ECMAScript's terms.
    const int k = static_cast<int>(digits.size());
    // n is the place of the decimal point counted from the start of the digits; for 123.5, k is 4
    // and n is 3.
    const int n = exponent + 1;
    // Whole numbers below 1e21, padded with zeros: 1500 has digits "15" and n = 4, so two zeros
    // follow.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Everything else takes an exponent of n - 1, always signed and never zero-padded: 1e21
        // has n = 22 and gives "1e+21", while 1.5e-7 has n = -6 and gives "1.5e-7".
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out += unsigned_text(static_cast<std::uint64_t>(n - 1 < 0 ? -(n - 1) : n - 1));
    }
    return out;
}

tl::expected<std::string, JcsError> write_jcs(const Json& value, const JcsOptions& options) {
    std::string out;
    // Saves regrowth for short texts; longer ones still grow as needed.
    out.reserve(1024);
    JcsWriter writer(options, out);
    if (auto written = writer.write(value, 0, true); !written) return tl::make_unexpected(written.error());
    return out;
}

} // namespace selka
