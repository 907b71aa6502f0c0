#include "manor_client/errors.hpp"

#include "manor_client/custody.hpp"

namespace selka {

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
