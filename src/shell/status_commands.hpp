#pragma once

// The shell's own status commands: where the device stands toward its Manor, the owner
// stop of the local assistant, and the owner's display name for the greeting.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "hub/manor_state.hpp"
#include "platform/json.hpp"

namespace selka {
namespace status_commands {

// What this device knows locally about its hub connection, the channel profile and the
// local drafts; no network request. Resolves with the reply (which has no `ok` key), or
// with the LOCAL_STATE_POISONED hold when the hub session's mutex is poisoned.
CommandResult app_state(const CommandCall& call);

// The owner stop of the local assistant: there is no stop route on this platform, so
// the main window hears why and nothing is stopped.
CommandResult ormin_kill(const CommandCall& call);

// Whether the owner stop can be offered: never on this platform, whichever webview
// asks. Synchronous, on the event loop's thread; reads and changes nothing.
CommandResult ormin_kill_ready(const CommandCall& call);

// {"display_name": <name>} from the owner profile, or {"display_name": null} when there
// is no valid name; every failure to find, read or check it is silent.
CommandResult selka_owner_display_name(const CommandCall& call);

} // namespace status_commands

// The blocking work of `app_state`: takes the hub session's mutex and builds the reply
// under it, or gives the hold object when the mutex is poisoned (it stays poisoned).
Json build_app_state(const std::shared_ptr<ManorMutex>& manor);

// The `app_state` reply for the locked hub session. The connection state comes from the
// record alone, and the drafts are read from disk, so the caller holds the lock.
Json describe_manor_connection(const ManorClient& client);

// The blocking work of `ormin_kill`: the reason the stop cannot run here. Stops nothing.
std::string refuse_local_stop();

// The owner's display name from "<data home>/selka/owner-profile.json", checked by
// `validate_display_name`; nothing when there is no data home, no readable regular file
// of at most 4,096 bytes, no strict JSON object with a string `display_name`, or the
// name breaks a rule.
std::optional<std::string> read_owner_display_name();

// An owned copy of the name when it is 1 to 64 Unicode scalar values, carries no white
// space at either end, no control character (U+0000-U+001F, U+007F-U+009F) and neither
// "<" nor ">"; nothing otherwise. A name that breaks a rule is never shortened or cleaned.
std::optional<std::string> validate_display_name(std::string_view text);

} // namespace selka
