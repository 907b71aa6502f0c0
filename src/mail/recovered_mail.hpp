#pragma once

// Recovered mail: the native side of the recovered-mail reader. This build serves no
// recovered mail; it checks the request's shape and the caller's standing in a fixed
// order, and every answer is a view object carrying a code and its sentence. The order
// of the checks and the codes are the reader's contract and do not change when a
// native side that serves recovered mail arrives.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core_setup/core_setup.hpp"
#include "platform/json.hpp"
#include "platform/shell/invoke.hpp"

namespace selka {

inline constexpr std::string_view kRecoveredMailSchema = "SELKA_RECOVERED_MAIL_VIEW_V1";
inline constexpr std::string_view kRecoveredRequestRefused = "RECOVERED_REQUEST_REFUSED";
inline constexpr std::string_view kRecoveredCustodyHeld = "RECOVERED_CUSTODY_HELD";
inline constexpr std::string_view kRecoveredSetupIncomplete = "CORE_SETUP_INCOMPLETE";
inline constexpr std::string_view kRecoveredPlatformHeld = "RECOVERED_PLATFORM_HELD";
// The rejection when the blocking work does not complete.
inline constexpr std::string_view kRecoveredNativeUnavailable = "RECOVERED_NATIVE_UNAVAILABLE";

// The longest request, as compact JSON, that is read at all.
inline constexpr std::size_t kRecoveredRequestBound = 4096;

// True when `request` has exactly the shape of one of the three actions (list, read,
// export); the size bound is the caller's first step.
bool recovered_mail_request_valid(const Json& request);

// {code, message, ok: false, schema} for one of the four codes.
Json recovered_mail_error_message(std::string_view code);

// What one call captured when it started: the calling window, the device id of the
// saved identity as read at start-up ("" when none), the setup state, and the epoch
// counter of the main window with the value it held then.
struct RecoveredMailCall {
    shell::WindowRef window;
    std::string device_id;
    CoreSetup core;
    std::shared_ptr<const std::atomic<std::uint64_t>> epoch_cell;
    std::uint64_t epoch = 0;
};

// The checks in order, the first failing one deciding the code; writes nothing and
// changes no state. The visibility question waits at most the shell's query bound.
Json handle_recovered_mail_request(const RecoveredMailCall& call, const Json& request);

} // namespace selka
