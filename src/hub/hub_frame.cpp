/*
 * Takes a hub command from its entry checks to its reply. The entry step hands back a shared
 * handle to the mutex or a finished refusal, and the handle then moves with the worker into a
 * blocking-pool job. There the worker's value, its early reply or an exception becomes one Json,
 * which the optional follow-up reads once the lock is gone.
 */
#include "hub/hub_frame.hpp"
#include "platform/json_full.hpp"

#include "command/runtime.hpp"
#include "core_setup/core_setup.hpp"
#include "platform/try.hpp"

namespace selka {

// `ok` is written last, so a member of that name in `members` is overwritten.
Json hub_success_value(Json members) {
    members["ok"] = true;
    return members;
}

Json hub_success_value() {
    return hub_success_value(Json::object());
}

tl::expected<std::shared_ptr<ManorMutex>, InvokeReply>
enter_hub_command(const CommandCall& call, std::string_view window_refusal, SetupGate gate) {
    Manor* manor = TRY(managed_state<Manor>(call));
    if (!call.from_main_window()) return tl::make_unexpected(hub_refusal(window_refusal));
    if (gate == SetupGate::Complete) {
        CoreSetup* core = TRY(managed_state<CoreSetup>(call));
        auto complete = is_core_setup_complete(*core);
        // Two layers: an empty result means the check itself failed, a false one that setup is
        // unfinished. Testing only the outer layer would let an unfinished setup through.
        if (!complete) return tl::make_unexpected(hub_refusal(complete.error()));
        if (!*complete) return tl::make_unexpected(hub_refusal(kCoreSetupIncomplete));
    }
    // Copies the shared_ptr, so the queued job keeps the mutex alive by itself.
    return manor->shared;
}

Json run_locked_hub_worker(ManorMutex& manor, HubWorker& worker) {
    try {
        // The guard lives inside the try: when the worker throws, the guard goes while
        // the exception unwinds, which poisons the mutex for every later command.
        auto guard = local_state_poisoned_error(manor);
        if (!guard) return hub_local_hold_value(guard.error().code, guard.error().message);
        HubAnswer answer = worker(**guard);
        return answer ? std::move(*answer) : std::move(answer.error());
    } catch (...) {
        return hub_refusal_value(kFailedTaskDescription);
    }
}

CommandResult run_hub_worker(std::shared_ptr<ManorMutex> manor, HubWorker worker, AfterHubWorker after) {
    return run_blocking([manor = std::move(manor), worker = std::move(worker),
                         after = std::move(after)]() mutable -> CommandResult {
        Json reply = run_locked_hub_worker(*manor, worker);
        if (after) {
            try {
                after(reply);
            } catch (...) {
                // What follows the answer (bringing a window forward) never changes it.
            }
        }
        return CommandResult::resolve(std::move(reply));
    });
}

} // namespace selka
