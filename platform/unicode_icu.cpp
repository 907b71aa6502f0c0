// The Unicode properties and case mappings of platform/utf8.hpp that need Unicode's own
// tables. They come from ICU, so they follow the Unicode version the system ships and no
// table is kept by hand here.

#include "platform/utf8.hpp"

#include <limits>
#include <stdexcept>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

namespace selka {

bool is_white_space_scalar(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphanumeric_scalar(char32_t scalar) {
    const auto code_point = static_cast<UChar32>(scalar);
    if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(code_point)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

std::string unicode_full_lower(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("text too long for Unicode case mapping");
    }
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no Turkish dotless i, no Lithuanian dot rules, whatever the
    // process's locale says.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    // Only running out of memory fails a mapping of a text of bounded length; handing the
    // text back unlowered could let a name slip past a comparison, so the task fails.
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return out;
}

} // namespace selka
