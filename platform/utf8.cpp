/*
 * Strict UTF-8 decoding and encoding, with text checks, trimming, replacement and ASCII lowering
 * built around it. The forward scans go through utf8_decode_at, which classifies the lead byte,
 * checks the bytes after it and advances the caller's position only on success, so each scan
 * decides for itself what a refusal means: stop, report, or step over a byte. Backward reads find
 * a candidate start and then run the same decoder, so both directions accept the same sequences.
 * No state is kept between calls.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace selka {
namespace {

constexpr std::size_t kMaxSequenceLength = 4;

std::uint8_t byte_at(std::string_view text, std::size_t pos) {
    return static_cast<std::uint8_t>(text[pos]);
}

bool is_continuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// The sequence length a lead byte announces and the range its first continuation byte must
// fall in; narrowing that range is what refuses overlongs (E0, F0), surrogates (ED) and
// values beyond U+10FFFF (F4). Zero length: not a lead byte (C0, C1, F5-FF, continuations).
struct LeadByte {
    std::size_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

// The order of the tests matters: E0 and ED must be caught before the general three-byte case, and
// F0 before the general four-byte one, or their narrower ranges would be lost. For E0 the lowest
// second byte, A0, gives 0x20 << 6 = U+0800, the first scalar that needs three bytes.
constexpr LeadByte classify_lead(std::uint8_t lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead < 0xC2) return {0, 0, 0};
    if (lead < 0xE0) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead < 0xF0) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead < 0xF4) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The start of the last scalar in `text` when it ends in a well-formed one.
std::optional<std::size_t> last_scalar_start(std::string_view text, char32_t& scalar) {
    if (text.empty()) return std::nullopt;
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, so a long run of them costs no more than
    // one sequence's length.
    while (start > 0 && text.size() - start < kMaxSequenceLength && is_continuation(byte_at(text, start))) {
        --start;
    }
    std::size_t pos = start;
    const auto decoded = utf8_decode_at(text, pos);
    // The decoded scalar must reach the end exactly. For "a" followed by a lone 80, the walk stops
    // at "a", which decodes but ends one byte short, so the text is refused.
    if (!decoded || pos != text.size()) return std::nullopt;
    scalar = *decoded;
    return start;
}

} // namespace

std::optional<char32_t> utf8_decode_at(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const std::uint8_t lead = byte_at(text, pos);
    const LeadByte kind = classify_lead(lead);
    // The subtraction cannot wrap, because `pos` is already known to be below the size.
    if (kind.length == 0 || text.size() - pos < kind.length) return std::nullopt;
    if (kind.length == 1) {
        ++pos;
        return char32_t{lead};
    }

    const std::uint8_t second = byte_at(text, pos + 1);
    if (second < kind.second_min || second > kind.second_max) return std::nullopt;
    // Payload bits of the lead byte: 5, 4 or 3 for sequences of 2, 3 or 4 bytes.
    char32_t scalar = lead & (0x7Fu >> kind.length);
    // Starts at the second byte again to collect its payload. E2 82 AC goes from 0x2 to 0x82 and
    // then to 0x20AC, six bits at a time.
    for (std::size_t i = 1; i < kind.length; ++i) {
        const std::uint8_t next = byte_at(text, pos + i);
        if (!is_continuation(next)) return std::nullopt;
        scalar = (scalar << 6) | (next & 0x3Fu);
    }
    pos += kind.length;
    return scalar;
}

// The branches follow the payload each length can hold: 7, 11, 16 and 21 bits. U+00E9 takes the
// second: 0xC0 | 3 is C3, and 0x80 | 0x29 is A9.
void append_utf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text) {
    return utf8_scalar_count(text).has_value();
}

std::optional<std::size_t> utf8_scalar_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!utf8_decode_at(text, pos)) return std::nullopt;
        ++count;
    }
    return count;
}

bool is_control_scalar(char32_t scalar) {
    return scalar <= 0x1F || scalar == 0x7F || (scalar >= 0x80 && scalar <= 0x9F);
}

bool has_control_char(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Whole scalars are tested, not bytes: 85 is a control as C2 85 but an ordinary part of
        // other characters, such as C3 85.
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar || is_control_scalar(*scalar)) return true;
    }
    return false;
}

std::string replace_matches(std::string_view text, char32_t from, char to) {
    constexpr char32_t kFirst = 0x80;
    constexpr char32_t kLast = 0xBF;
    constexpr char kLead = '\xC2';
    // A `to` of 0x80 or above would put a lone non-ASCII byte in the output and break its
    // encoding.
    if (from < kFirst || from > kLast || static_cast<unsigned char>(to) >= 0x80) return std::string(text);
    // In this range the second byte equals the scalar's own value: U+00A0 is C2 A0.
    const char trail = static_cast<char>(from);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A C2 byte always leads a two-byte sequence, so the pair cannot straddle two
        // characters of well-formed text.
        if (text[i] == kLead && i + 1 < text.size() && text[i + 1] == trail) {
            out.push_back(to);
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Decodes through a copy, so `begin` stays in front of the first character that is not
        // white space.
        std::size_t next = begin;
        const auto scalar = utf8_decode_at(text, next);
        if (!scalar || !is_white_space_scalar(*scalar)) break;
        begin = next;
    }
    text.remove_prefix(begin);

    char32_t scalar = 0;
    while (const auto start = last_scalar_start(text, scalar)) {
        if (!is_white_space_scalar(scalar)) break;
        text = text.substr(0, *start);
    }
    return text;
}

} // namespace selka

namespace selka {

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        if (utf8_decode_at(text, pos)) {
            out.append(text.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves on by one byte only, so a valid character after a broken sequence survives: E2
            // 82 41 becomes two U+FFFD and "A".
            pos = start + 1;
        }
    }
    return out;
}

char ascii_lower(char c) noexcept {
    // Independent of the locale; bytes from 0x80 up fall outside the range whether char is signed
    // or not.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::optional<char32_t> utf8_scalar_before(std::string_view text, std::size_t pos) {
    if (pos > text.size()) return std::nullopt;
    char32_t scalar = 0;
    // The cut at `pos` hides later bytes, so a position inside a multi-byte character yields
    // nullopt.
    if (!last_scalar_start(text.substr(0, pos), scalar)) return std::nullopt;
    return scalar;
}

} // namespace selka
