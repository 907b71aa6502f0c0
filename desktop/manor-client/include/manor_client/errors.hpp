#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace selka {

class CustodyError;

// The one error of every hub-client operation. The kinds keep this order; callers
// map them to the connection state they report to the page.
class ManorError {
public:
    enum class Kind {
        ManorOffline,   // the Manor was not reachable
        FakeManor,      // the Manor failed to prove its identity, or is not the pinned one
        Revoked,        // the Manor has revoked this device
        RepairRequired, // the Manor no longer accepts this device's credential
        Refused,        // the Manor or a local rule refused the request
        Protocol,       // the reply broke the protocol
        Local,          // a failure on this computer: a file, a lock, a local store
    };

    static ManorError manor_offline(std::string text) { return {Kind::ManorOffline, std::move(text)}; }
    static ManorError fake_manor(std::string text) { return {Kind::FakeManor, std::move(text)}; }
    static ManorError revoked() { return {Kind::Revoked, {}}; }
    static ManorError repair_required(std::string text) { return {Kind::RepairRequired, std::move(text)}; }
    static ManorError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    static ManorError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static ManorError local(std::string text) { return {Kind::Local, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }

    // "WORD: text", or the bare word for REVOKED (which carries nothing).
    std::string display() const;

    friend bool operator==(const ManorError&, const ManorError&) = default;

private:
    ManorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The most of the Manor's own text (an error body, a refusal code, a reader's complaint
// quoting the reply) that an error carries. Enough to say what went wrong; an error
// travels to the page whole, so a Manor answering megabytes must not send them there.
inline constexpr std::size_t kManorTextInErrorBound = 1024;

// The Manor's text as an error carries it: read as lossy UTF-8, then at most
// kManorTextInErrorBound bytes of that, ending before any character that would not fit
// whole, followed by "…" when anything was cut. Valid UTF-8 within the bound comes
// back unchanged.
std::string bound_manor_text(std::string_view text);

// The upper-case word of a kind: "MANOR_OFFLINE", "REVOKED", "LOCAL" ...
std::string_view manor_error_word(ManorError::Kind kind) noexcept;

// A custody failure as every store of the hub client reports it: LOCAL, carrying the
// custody error's text (its code, or the system's wording and number).
ManorError local_error(const CustodyError& error);

// The value of a custody step, or its failure as `local_error`, so that a function
// answering ManorError takes custody steps with TRY.
template <typename T>
tl::expected<T, ManorError> local_step(tl::expected<T, CustodyError>&& result) {
    if (!result) return tl::make_unexpected(local_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

} // namespace selka
