#pragma once

// The owner-window guard of every mail operation of the main window: is the work still
// served to the same main window, of the same session, on the same device identity,
// with core setup still complete? The mail reads, the mail accounts and outgoing mail
// each build one when a call starts and run it before anything leaves or is written.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "hub/manor_state.hpp"
#include "platform/shell/invoke.hpp"
#include "postwell/postwell_session.hpp"

namespace selka {

inline constexpr std::string_view kPostwellOwnerWindowChanged = "POSTWELL_OWNER_WINDOW_CHANGED";
inline constexpr std::string_view kPostwellWindowHidden = "POSTWELL_WINDOW_HIDDEN";
inline constexpr std::string_view kPostwellNativeProfileUnavailable = "POSTWELL_NATIVE_PROFILE_UNAVAILABLE";
inline constexpr std::string_view kPostwellNativeProfileChanged = "POSTWELL_NATIVE_PROFILE_CHANGED";

// "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|<channel>|<device id>": changes only when
// the device identity changes. The one-argument form is this edition's channel.
std::string mail_owner_binding(std::string_view channel, std::string_view device_id);
std::string mail_owner_binding(std::string_view device_id);

// What a guard holds, taken when its call began.
struct PostwellOwnerCheck {
    shell::WindowRef window;
    SharedCounter epoch_cell;
    std::shared_ptr<const std::atomic<std::uint64_t>> generation_cell;
    std::shared_ptr<ManorMutex> manor;
    CoreSetup core;
    std::string channel;
    // The outgoing-owner binding the mail service recorded at start-up, if any.
    std::optional<std::string> owner_binding;
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
};

// Nothing while the call may go on, else the first failing check's code, in this order:
// the window's label is "main", the epoch has not moved, core setup is complete (a gate
// failure counts as not), the session's generation has not moved: else
// POSTWELL_OWNER_WINDOW_CHANGED; the window is shown (POSTWELL_WINDOW_HIDDEN; a failed
// query POSTWELL_OWNER_WINDOW_CHANGED); under the hub session's mutex
// (POSTWELL_NATIVE_PROFILE_UNAVAILABLE when poisoned) the saved identity is still the
// running one and gives the recorded binding (POSTWELL_NATIVE_PROFILE_CHANGED). Takes no
// other lock and changes nothing; any number of runs from any thread.
tl::expected<void, std::string> check_postwell_owner_window(const PostwellOwnerCheck& check);

using OwnerWindowCheck = std::function<tl::expected<void, std::string>()>;

// One call's tie to the main window as it was when the call began: the label
// "main-w<epoch>-s<generation>" and the guard, shared by the call and all its work.
struct OwnerWindowBinding {
    std::string label;
    OwnerWindowCheck check;
};

// What the builder reads through the application's managed state.
struct OwnerWindowStates {
    const PostwellSession& session;
    const MailWindowEpoch& epoch;
    const Manor& manor;
    const CoreSetup& core;
};

// Builds the binding of a call from `window` now: the session's generation and its cell
// under the session's mutex (POSTWELL_SESSION_UNAVAILABLE when poisoned), then the
// epoch's value.
tl::expected<std::shared_ptr<const OwnerWindowBinding>, std::string>
bind_postwell_owner_window(const shell::WindowRef& window, const OwnerWindowStates& states,
                           std::optional<std::string> owner_binding);

// The binding from a generation and its cell the caller already took under the
// session's mutex (so the call and its guard name the same generation); the epoch's
// value is read now. Does not fail.
std::shared_ptr<const OwnerWindowBinding>
bind_owner_window_at(const shell::WindowRef& window, const OwnerWindowStates& states,
                     std::optional<std::string> owner_binding, std::uint64_t generation,
                     std::shared_ptr<const std::atomic<std::uint64_t>> generation_cell);

// The same for a command call from the window: the session, epoch, hub and setup states
// are the call's managed ones (a missing one is the shell's rejection).
tl::expected<std::shared_ptr<const OwnerWindowBinding>, InvokeReply>
bind_call_owner_window(const CommandCall& call, std::optional<std::string> owner_binding);

} // namespace selka
