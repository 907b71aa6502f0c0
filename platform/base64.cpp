/*
 * Converts bytes to base64 text and back, in the standard alphabet with padding and the URL
 * alphabet with or without it. One encoder and one body decoder serve both alphabets, which differ
 * only in the character string or lookup table passed in. Decoding first scans for foreign
 * characters, then applies the padding rules, and only then turns characters into bytes. That
 * order matters, because the last step does no alphabet check of its own. Bad text comes back as
 * an error value with a fixed message.
 */
#include "platform/base64.hpp"

#include <array>
#include <cstddef>

namespace selka {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr char kPad = '=';
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::string_view kInvalidCharacter = "invalid base64 character";
constexpr std::string_view kInvalidPadding = "invalid base64 padding";
constexpr std::string_view kInvalidLength = "invalid base64 length";
constexpr std::string_view kNonCanonicalBits = "non-canonical base64 padding bits";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet, so that decoding needs one lookup per character. In the standard table 'A'
// gives 0 and '/' gives 63, while characters outside the alphabet keep -1.
constexpr DecodeTable make_decode_table(std::string_view alphabet) {
    DecodeTable table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast matters where char is signed: a byte such as 0xE9 would otherwise become a
        // negative index.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_decode_table(kUrlAlphabet);

tl::unexpected<Base64Error> refuse(std::string_view message) {
    return tl::unexpected(Base64Error{std::string(message)});
}

std::string encode_with(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Room for the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Unpadded output may
    // use slightly less.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Writing the condition as i + 3 <= size avoids subtracting from an unsigned size, which would
    // wrap around for inputs shorter than 3 bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                    std::uint32_t{bytes[i + 2]};
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(alphabet[(group >> 6) & 0x3F]);
        out.push_back(alphabet[group & 0x3F]);
    }
    const std::size_t tail = bytes.size() - i;
    if (tail == 1) {
        // One byte fills 8 of the 12 bits in two characters, and the other 4 stay zero as the
        // decoder demands. 0x4D becomes "TQ", or "TQ==" with padding.
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        if (pad) out.append(2, kPad);
    } else if (tail == 2) {
        // Two bytes fill 16 of the 18 bits in three characters, leaving 2 zero bits. 0x4D 0x61
        // becomes "TWE", or "TWE=" with padding.
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(alphabet[(group >> 6) & 0x3F]);
        if (pad) out.push_back(kPad);
    }
    return out;
}

// Returns a view without copying, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The character must already have passed has_foreign_character. The -1 of an unknown one would
// become 0xFFFFFFFF here and set every bit of the group.
std::uint32_t sextet(const DecodeTable& table, char c) {
    return static_cast<std::uint32_t>(table[static_cast<unsigned char>(c)]);
}

// Decodes characters already known to be in the alphabet, with no padding left. A tail of
// 2 or 3 characters carries 4 or 2 bits beyond the last whole byte; those must be zero, or
// several spellings would decode to the same bytes and a signed or hashed text could be
// altered without changing its meaning.
tl::expected<std::vector<std::uint8_t>, Base64Error> decode_body(std::string_view body,
                                                                 const DecodeTable& table) {
    std::vector<std::uint8_t> out;
    // An upper estimate that avoids regrowth: each full group gives 3 bytes, and a tail adds 2 at
    // most.
    out.reserve(body.size() / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) {
        const std::uint32_t group = (sextet(table, body[i]) << 18) | (sextet(table, body[i + 1]) << 12) |
                                    (sextet(table, body[i + 2]) << 6) | sextet(table, body[i + 3]);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    const std::size_t tail = body.size() - i;
    // A single character carries 6 bits, too few for a byte. Only unpadded text gets this far with
    // such a tail, as the padding and length checks in decode_padded rule it out.
    if (tail == 1) return refuse(kInvalidLength);
    if (tail == 2) {
        const std::uint32_t group = (sextet(table, body[i]) << 18) | (sextet(table, body[i + 1]) << 12);
        // "TQ" gives 0x4D0000 and yields 0x4D. "TR" gives 0x4D1000, whose low 16 bits are not
        // zero, so it is refused.
        if ((group & 0xFFFF) != 0) return refuse(kNonCanonicalBits);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
    } else if (tail == 3) {
        const std::uint32_t group = (sextet(table, body[i]) << 18) | (sextet(table, body[i + 1]) << 12) |
                                    (sextet(table, body[i + 2]) << 6);
        // "TWE" gives 0x4D6100 and passes, while "TWF" gives 0x4D6140 and is refused for its low
        // byte.
        if ((group & 0xFF) != 0) return refuse(kNonCanonicalBits);
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    return out;
}

// Foreign characters are reported before padding and length problems, so that text
// damaged by a transport (a wrapped line, a trailing newline) says so. `=` is judged by
// the padding rules of the caller instead.
bool has_foreign_character(std::string_view text, const DecodeTable& table) {
    for (const char c : text) {
        if (c == kPad) continue;
        if (table[static_cast<unsigned char>(c)] == kNotInAlphabet) return true;
    }
    return false;
}

tl::expected<std::vector<std::uint8_t>, Base64Error> decode_padded(std::string_view text,
                                                                   const DecodeTable& table) {
    if (has_foreign_character(text, table)) return refuse(kInvalidCharacter);
    const std::size_t body_end = text.find_last_not_of(kPad) + 1; // npos + 1 == 0: all padding
    const std::size_t pad_count = text.size() - body_end;
    const std::string_view body = text.substr(0, body_end);
    // A '=' left in the body means padding in the middle, as in "TQ==TQ==". Text of nothing but
    // four '=' fails on the count instead.
    if (pad_count > 2 || body.find(kPad) != std::string_view::npos) return refuse(kInvalidPadding);
    // Together with the limit of two, this fixes the padding exactly: a tail of 2 characters needs
    // "==" and a tail of 3 needs "=". "TQ=" is 3 characters long and fails here. Empty text passes
    // and decodes to no bytes.
    if (text.size() % 4 != 0) return refuse(kInvalidLength);
    return decode_body(body, table);
}

tl::expected<std::vector<std::uint8_t>, Base64Error> decode_unpadded(std::string_view text,
                                                                     const DecodeTable& table) {
    if (has_foreign_character(text, table)) return refuse(kInvalidCharacter);
    // Padding is an error here, not something to skip, so "TQ==" is refused where "TQ" is
    // accepted.
    if (text.find(kPad) != std::string_view::npos) return refuse(kInvalidPadding);
    return decode_body(text, table);
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes, kStandardAlphabet, true);
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(as_bytes(bytes));
}

tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    return decode_padded(text, kStandardTable);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode_with(bytes, kUrlAlphabet, false);
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(as_bytes(bytes));
}

tl::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text,
                                                                      Base64Padding padding) {
    // Any value other than Required takes the unpadded path, where padding is forbidden and not
    // merely optional. Text from base64url_encode carries none, so it must be decoded that way
    // unless its length happens to be a multiple of 4.
    if (padding == Base64Padding::Required) return decode_padded(text, kUrlTable);
    return decode_unpadded(text, kUrlTable);
}

} // namespace selka
