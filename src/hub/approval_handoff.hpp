#pragma once

// Handing the owner over to the approval applications: Cairn's local approval app, a
// program beside this executable that shows a pending pairing's code, and the Quarry
// proposal focus in the main window's page.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kApprovalAppName = "manor-approval";
inline constexpr std::string_view kApprovalAppSwitch = "--handoff";
inline constexpr std::string_view kApprovalReadyLine = "READY\n";
inline constexpr std::chrono::milliseconds kApprovalReadyWait{4000};

inline constexpr std::string_view kNoPendingLocalPairing =
    "This approval window opens only for a pending pairing with the local Cairn Manor.";
inline constexpr std::string_view kApprovalAppMissing =
    "Cairn's local approval app is not installed on this device.";
inline constexpr std::string_view kApprovalCouldNotOpen = "Cairn approval could not open: ";
inline constexpr std::string_view kApprovalCodeRefused = "Cairn approval did not accept the pending code.";
inline constexpr std::string_view kApprovalDidNotOpen =
    "Cairn approval did not open. Check that the Manor approval app is available on this desktop.";

// The pending local pairing's approval code, when the record holds one: not revoked, no
// credential, a pairing id, the local Manor address byte for byte, six ASCII digits.
std::optional<std::string> pending_local_approval_code(const Store& store);

// Starts "manor-approval" from `executable_dir` with "--handoff", writes
// {"code":"<code>"} and a line feed to its standard input, closes it, and waits up to
// `ready_wait` for its first output line to be "READY\n" while it still runs: {"ok": true}.
// Every other outcome is {"error": <sentence>, "ok": false}, and a started child that did
// not announce itself is killed with its process group and reaped before the answer. A
// child that announced itself runs on; a reaper of its own reaps it when it ends.
//
// The program runs only when it is a regular file (links followed) owned by this user or
// root that neither its group nor others may write: anything else beside the executable
// could be swapped for other code. `executable_dir` is none when the executable's
// directory is unknown.
Json open_cairn_handoff(const Store& store, const std::optional<std::filesystem::path>& executable_dir,
                        std::chrono::milliseconds ready_wait = kApprovalReadyWait);

// Writes the whole line to the app's input (`write_to_child`): a reader that has gone is
// the error EPIPE, never a SIGPIPE for the process.
tl::expected<void, int> write_handoff_line(int fd, std::string_view line);

} // namespace selka
