/*
 * Carries a routing command to its handler and brings back one reply or one error record. What
 * needs no lock is settled before the work is queued; the rest happens in a single task, so the
 * thread check, the reload and the handler all see the same pairing and the same routing state. An
 * owner's choice is numbered before it is queued, so its number does not depend on when the task
 * gets the locks.
 */
#include "shell/routing_commands.hpp"

#include <atomic>
#include <utility>

#include "hub/journal_thread.hpp"
#include "hub/manor_lock.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "routing/routing_handler.hpp"
#include "shell/owner_bindings.hpp"

namespace selka {
namespace {

constexpr std::string_view kWindowCode = "OWNER_WINDOW_REQUIRED";
constexpr std::string_view kWindowRefusal = "Routing controls are available only in the main Selka window.";
constexpr std::string_view kInternalCode = "INTERNAL";

// The owner's choices: each accepted one moves the routing generation, so that every
// earlier choice still waiting for the locks is overtaken.
bool advances_generation(std::string_view command) {
    return command == kSessionEnd || command == kRoutingConsentSet || command == kRoutingConsentRevoke;
}

} // namespace

CommandResult routing_outcome_result(const RoutingOutcome& outcome) {
    if (!outcome) return InvokeReply::reject(serialize_routing_error(outcome.error()));
    return CommandResult::resolve(routing_reply_to_value(*outcome));
}

CommandResult run_routing_command(std::string_view command, std::string_view window_label, const Json& input,
                                  const Manor& manor, const RoutingStores& stores) {
    if (window_label != kMainWindowLabel)
        return routing_outcome_result(
            tl::make_unexpected(RoutingError{std::string(kWindowCode), std::string(kWindowRefusal)}));
    if (auto checked = read_routing_input(command, input); !checked)
        return routing_outcome_result(tl::make_unexpected(std::move(checked).error()));

    // The request holds shared pointers to both mutexes, so the queued task does not depend on the
    // caller's references.
    RoutingTaskRequest request{std::nullopt, JsonBox(input), manor.shared, stores.state,
                               std::string(command)};
    // A command refused above has not moved the counter. fetch_add returns the old value, hence
    // the + 1: with the counter at 6 it becomes 7 and the request carries 7. Other commands carry
    // no generation.
    if (advances_generation(command))
        request.generation = stores.generation->fetch_add(1, std::memory_order_seq_cst) + 1;
    return run_blocking([request = std::move(request)]() mutable -> CommandResult {
        return routing_outcome_result(
            run_routing_task_guarded([&request] { return routing_task_body(std::move(request)); }));
    });
}

RoutingOutcome routing_task_body(RoutingTaskRequest request) {
    // Code that needs both locks must take them in this order, or two tasks could each hold one
    // and wait for the other.
    auto manor = TRY(local_state_poisoned_error(*request.manor));
    auto state = TRY(local_state_poisoned_error(*request.state));
    ManorClient& client = *manor;
    Json& input = request.input.get();
    // A failed check ends the command before the stores are reloaded; the reply keeps the check's
    // code but uses the fixed refusal text.
    if (auto bound = bind_current_thread_id(request.command, input, client.store()); !bound)
        return tl::make_unexpected(
            RoutingError{std::string(bound.error()), std::string(kRoutingThreadRefusal)});
    // The binding is computed under the hub lock, so it matches the pairing the handler is about
    // to work with.
    reload_routing_stores(*state, build_routing_owner_binding(client));
    return handle_routing_command(request.command, *state, client, input, request.generation);
}

RoutingOutcome run_routing_task_guarded(UniqueFunction<RoutingOutcome()> task) {
    try {
        return task();
    } catch (...) {
        // The guards of the task were released while unwinding, which poisoned them.
        return tl::make_unexpected(RoutingError{std::string(kInternalCode), std::string(kRoutingTaskFailed)});
    }
}

namespace routing_commands {

CommandResult routing_command(const CommandCall& call) {
    Manor* manor = TRY_REPLY(managed_state<Manor>(call));
    RoutingStores* stores = TRY_REPLY(managed_state<RoutingStores>(call));
    return run_routing_command(call.name, call.window.label(), call.args.value("input"), *manor, *stores);
}

} // namespace routing_commands

} // namespace selka
