#pragma once

#include "command/command.hpp"

// The main window's mail command: the window rule, then one of two roads. Read requests
// are read on the blocking pool, then (still there) the owner-window guard, the clock,
// the session lock and the mailbox bridge make the answer. Outgoing requests ("outgoing_"
// actions) go to outgoing mail's dispatcher on the blocking pool.
namespace selka::postwell_command {

inline constexpr std::string_view kPostwellMainWindowRequired = "POSTWELL_MAIN_WINDOW_REQUIRED";
inline constexpr std::string_view kPostwellSetupRequired = "POSTWELL_SETUP_REQUIRED";
inline constexpr std::string_view kPostwellLocalGmailUnavailable = "POSTWELL_LOCAL_GMAIL_UNAVAILABLE";
inline constexpr std::string_view kPostwellOutgoingNativeUnavailable = "POSTWELL_OUTGOING_NATIVE_UNAVAILABLE";
inline constexpr std::string_view kOutgoingActionPrefix = "outgoing_";

// An object whose `action` is a text of at least 9 bytes beginning "outgoing_".
bool is_outgoing_request(const Json& request);

CommandResult selka_postwell(const CommandCall& call);

// The outgoing road: the delivery request's member check, the start-up failure text, the
// call's window binding and guard, then the outgoing dispatcher on the blocking pool,
// whose answer (a value, or a failure text) is the reply unchanged. A task that could
// not be joined answers POSTWELL_OUTGOING_NATIVE_UNAVAILABLE. No setup check here: the
// guard the dispatcher runs makes its own.
CommandResult hand_off_outgoing(const CommandCall& call, const Json& request);

} // namespace selka::postwell_command
