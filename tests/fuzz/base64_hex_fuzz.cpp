// The byte codecs both ways. Any bytes survive an encode and decode. The decoders are
// canonical: any text one of them accepts is exactly the text its encoder writes for
// the decoded bytes, so no two texts ever stand for the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "platform/base64.hpp"
#include "platform/hex.hpp"

namespace {

using selka::Base64Padding;
using selka::fuzz::printable;

// Built from the iterator range, so zero bytes are kept and the result compares byte for byte with
// the raw input.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// URL-safe text with the `=` padding that the Required decoder expects.
std::string base64url_padded(std::span<const std::uint8_t> bytes) {
    std::string text = selka::base64url_encode(bytes);
    // One byte encodes to two characters and gains "==", two bytes to three and gain "="; empty
    // text is already a multiple of four and stays empty.
    while (text.size() % 4 != 0)
        text.push_back('=');
    return text;
}

bool is_hex_digit(char c, bool lower_only) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'f') return true;
    return !lower_only && c >= 'A' && c <= 'F';
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// `input` must view the same bytes as `bytes`, since each decoded result is compared with it.
void check_bytes_round_trip(std::span<const std::uint8_t> bytes, std::string_view input) {
    const std::string about = fmt::format("bytes \"{}\"", printable(input));

    auto standard = selka::base64_decode(selka::base64_encode(bytes));
    FUZZ_CHECK(standard && as_text(*standard) == input, about + " through base64");
    auto url = selka::base64url_decode(selka::base64url_encode(bytes), Base64Padding::None);
    FUZZ_CHECK(url && as_text(*url) == input, about + " through unpadded base64url");
    auto padded = selka::base64url_decode(base64url_padded(bytes), Base64Padding::Required);
    FUZZ_CHECK(padded && as_text(*padded) == input, about + " through padded base64url");

    const std::string hex = selka::hex_lower(bytes);
    // Two digits per byte, so three bytes must give exactly six lower-case digits.
    FUZZ_CHECK(selka::is_lower_hex(hex, 2 * bytes.size()), about + " as hex \"" + hex + "\"");
    auto parsed = selka::parse_hex(hex);
    FUZZ_CHECK(parsed && as_text(*parsed) == input, about + " through hex");
}

void check_text_is_canonical(std::string_view text) {
    const std::string about = fmt::format("text \"{}\"", printable(text));

    // A refusal is no failure here; only accepted text is held to the rule. "QR==" carries the
    // bits of "A" plus a stray low bit, and "A" encodes as "QQ==", so accepting it would break the
    // check.
    if (auto bytes = selka::base64_decode(text))
        FUZZ_CHECK(selka::base64_encode(*bytes) == text,
                   about + " decodes as base64 but is not its encoding");
    if (auto bytes = selka::base64url_decode(text, Base64Padding::None))
        FUZZ_CHECK(selka::base64url_encode(*bytes) == text,
                   about + " decodes as unpadded base64url but is not its encoding");
    if (auto bytes = selka::base64url_decode(text, Base64Padding::Required))
        FUZZ_CHECK(base64url_padded(*bytes) == text,
                   about + " decodes as padded base64url but is not its encoding");

    // Hexadecimal of either case is read; only lower case is the written form.
    bool even_and_hex = text.size() % 2 == 0;
    // Parity is left out of this flag because is_lower_hex is told the length: "abc" leaves it
    // true while `even_and_hex` is false. Empty text leaves both true.
    bool lower_hex = true;
    for (char c : text) {
        even_and_hex = even_and_hex && is_hex_digit(c, false);
        lower_hex = lower_hex && is_hex_digit(c, true);
    }
    auto parsed = selka::parse_hex(text);
    // Compared both ways, so refusing good text fails just as accepting bad text does.
    FUZZ_CHECK(parsed.has_value() == even_and_hex, about + " is misjudged as hexadecimal");
    // "AB" is read as one byte and written back as "ab", hence the lowered comparison.
    if (parsed) FUZZ_CHECK(selka::hex_lower(*parsed) == lowered(text), about + " reads as other bytes");
    FUZZ_CHECK(selka::is_lower_hex(text, text.size()) == lower_hex,
               about + " is misjudged as lower-case hex");
    // The guard keeps size() - 1 from wrapping round on empty text.
    if (!text.empty()) FUZZ_CHECK(!selka::is_lower_hex(text, text.size() - 1), about + " has a wrong length");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // Both views share the fuzzer's buffer, which lets the round trip compare against the original
    // input without a copy.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_bytes_round_trip(bytes, text);
    check_text_is_canonical(text);
    return 0;
}
