#include "manor_client/errors.hpp"

#include "manor_client/custody.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// The longest UTF-8 sequence, in bytes.
constexpr std::size_t kLongestUtf8Sequence = 4;
// U+2026 HORIZONTAL ELLIPSIS: the text went on past this point.
constexpr std::string_view kCutMark = "\xE2\x80\xA6";

bool is_continuation_byte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

std::string bound_manor_text(std::string_view text) {
    // Only the start is decoded: every character that could reach the cut begins within
    // the first bound + 1 bytes (each byte read yields at least one byte of text), and one
    // beginning there ends within a longest sequence of it, so the text up to the cut is
    // the same as if the whole body had been decoded.
    std::string bounded = utf8_lossy(text.substr(0, kManorTextInErrorBound + kLongestUtf8Sequence));
    if (bounded.size() <= kManorTextInErrorBound) return bounded;
    // The lossy text is valid UTF-8, so backing off the continuation bytes lands on the
    // first byte of the character that straddles the cut, or on the cut itself.
    std::size_t cut = kManorTextInErrorBound;
    while (cut > 0 && is_continuation_byte(bounded[cut]))
        --cut;
    bounded.resize(cut);
    bounded += kCutMark;
    return bounded;
}

std::string_view manor_error_word(ManorError::Kind kind) noexcept {
    switch (kind) {
    case ManorError::Kind::ManorOffline:
        return "MANOR_OFFLINE";
    case ManorError::Kind::FakeManor:
        return "FAKE_MANOR";
    case ManorError::Kind::Revoked:
        return "REVOKED";
    case ManorError::Kind::RepairRequired:
        return "REPAIR_REQUIRED";
    case ManorError::Kind::Refused:
        return "REFUSED";
    case ManorError::Kind::Protocol:
        return "PROTOCOL";
    case ManorError::Kind::Local:
        return "LOCAL";
    }
    return "LOCAL";
}

std::string ManorError::display() const {
    std::string out(manor_error_word(kind_));
    if (kind_ == Kind::Revoked) return out;
    out += ": ";
    out += text_;
    return out;
}

ManorError local_error(const CustodyError& error) {
    return ManorError::local(error.text());
}

} // namespace selka
