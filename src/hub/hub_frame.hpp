#pragma once

// What every hub command shares: the main-window rule with the command's own sentence,
// the setup-complete gate of the pairing commands, and the hand-off of the work to the
// blocking pool, where it runs holding the hub session's mutex for its whole run.
//
// The window rule and the gate run before the mutex is taken, so a refusal never waits
// behind a slow exchange with the Manor.

#include <memory>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "hub/hub_replies.hpp"
#include "hub/manor_lock.hpp"
#include "hub/manor_state.hpp"
#include "platform/json.hpp"
#include "platform/unique_function.hpp"

namespace selka {

// The refusal of most hub commands for any window other than the main one.
inline constexpr std::string_view kHubWindowRefusal =
    "This command is available only in the main Selka window.";
// The only Manor the pairing commands talk to is the one on this computer.
inline constexpr std::string_view kLocalManorRequired = "TWIN_LOCAL_MANOR_REQUIRED";

// The registered hub session, for commands that reach it through the application
// handle; a fatal stop naming the type when it is not registered.
inline const Manor& manor_state(const shell::AppHandle& app) {
    return app.state().get<Manor>();
}

enum class SetupGate {
    Open,     // the command works before the owner has finished the setup flow
    Complete, // the command answers CORE_SETUP_INCOMPLETE until setup is COMPLETE
};

// The start of every hub command but the proposal-focus one, in this order: the hub
// session's managed object (the shell's rejection when it is not managed), the window
// rule ({"error": window_refusal, "ok": false}), then, where asked, the setup-complete
// gate ({"error": "CORE_SETUP_INCOMPLETE" or the gate's failure text, "ok": false}).
// The handle of the hub session's mutex, or the reply that ends the call.
tl::expected<std::shared_ptr<ManorMutex>, InvokeReply>
enter_hub_command(const CommandCall& call, std::string_view window_refusal, SetupGate gate);

// What a worker answers: the reply of its whole road, or the reply of the step that
// ended the road early (a refusal, a Manor error). Both are what the page receives.
using HubAnswer = tl::expected<Json, Json>;

// A Manor outcome as a worker's step: the value, or the Manor error's reply.
template <typename T>
tl::expected<T, Json> manor_step(tl::expected<T, ManorError> outcome) {
    if (!outcome) return tl::make_unexpected(manor_error_reply(std::move(outcome.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

// A command's work on the hub client, run with the mutex held; it answers the reply.
using HubWorker = UniqueFunction<HubAnswer(ManorClient& client)>;
// Run after the worker answered normally and the mutex is released, on the same thread.
using AfterHubWorker = UniqueFunction<void(const Json& reply)>;

// Takes the mutex, runs the worker and gives its reply. A poisoned mutex gives the local
// hold {"code": "LOCAL_STATE_POISONED", "error": ..., "ok": false} and the worker does not
// run. A worker that throws poisons the mutex (it may have left the record half-changed)
// and gives {"error": <the failed task's description>, "ok": false}.
Json run_locked_hub_worker(ManorMutex& manor, HubWorker& worker);

// Hands the worker to the blocking pool; the call resolves with its reply. `after`, when
// given, sees the reply first, once the mutex is released; it cannot change the reply.
CommandResult run_hub_worker(std::shared_ptr<ManorMutex> manor, HubWorker worker,
                             AfterHubWorker after = nullptr);

// The success shapes the workers build (the refusals are the command frame's
// `hub_refusal_value` and `hub_local_hold_value`).
Json hub_success_value(Json members); // members + {"ok": true}
Json hub_success_value();             // {"ok": true}

} // namespace selka
