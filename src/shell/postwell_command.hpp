#pragma once

#include "command/command.hpp"

// The main window's mail command: the window rule, then one of two roads. Read requests
// are read on the blocking pool, then (still there) the owner-window guard, the clock,
// the session lock and the mailbox bridge make the answer. Outgoing requests ("outgoing_"
// actions) go to the outgoing hand-off.
namespace selka::postwell_command {

inline constexpr std::string_view kPostwellMainWindowRequired = "POSTWELL_MAIN_WINDOW_REQUIRED";
inline constexpr std::string_view kPostwellSetupRequired = "POSTWELL_SETUP_REQUIRED";
inline constexpr std::string_view kPostwellLocalGmailUnavailable = "POSTWELL_LOCAL_GMAIL_UNAVAILABLE";
inline constexpr std::string_view kPostwellOutgoingNativeUnavailable = "POSTWELL_OUTGOING_NATIVE_UNAVAILABLE";
inline constexpr std::string_view kOutgoingActionPrefix = "outgoing_";

// An object whose `action` is a text of at least 9 bytes beginning "outgoing_".
bool is_outgoing_request(const Json& request);

CommandResult selka_postwell(const CommandCall& call);

// Where the outgoing road ends: outgoing mail is not wired into this build yet, so it
// answers POSTWELL_OUTGOING_NATIVE_UNAVAILABLE and changes nothing.
CommandResult hand_off_outgoing(const CommandCall& call, const Json& request);

} // namespace selka::postwell_command
