#pragma once

// The seven routing commands' one road from the page: the main-window rule, the input
// check and, for the owner's choices, the routing generation, all before any lock; then
// one task on the blocking pool that holds the hub session and the routing state for
// the whole command. Every refusal reaches the page as one routing error record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "hub/manor_state.hpp"
#include "platform/unique_function.hpp"
#include "routing/routing_input.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

// Taken by the bridge and owned by the task from then on.
struct RoutingTaskRequest {
    std::optional<std::uint64_t> generation;
    JsonBox input;
    std::shared_ptr<ManorMutex> manor;
    std::shared_ptr<PoisonableMutex<RoutingState>> state;
    std::string command;
};

inline constexpr std::string_view kRoutingThreadRefusal =
    "The selected conversation could not be verified. Your draft stays here.";
inline constexpr std::string_view kRoutingTaskFailed =
    "Routing state could not be verified. Your draft stays here.";

// The window rule, the input check and the generation, then the task on the blocking pool.
CommandResult run_routing_command(std::string_view command, std::string_view window_label, const Json& input,
                                  const Manor& manor, const RoutingStores& stores);

// Both locks (hub session first), the thread guard, the store reload for the current
// pairing, then the handler.
RoutingOutcome routing_task_body(RoutingTaskRequest request);

// Runs a routing task; one that throws has left the locks it held poisoned and answers
// INTERNAL "Routing state could not be verified. Your draft stays here.".
RoutingOutcome run_routing_task_guarded(UniqueFunction<RoutingOutcome()> task);

// The page's answer: the reply resolved, the error rejected.
CommandResult routing_outcome_result(const RoutingOutcome& outcome);

namespace routing_commands {

// One body for the seven commands; the name decides the rest.
CommandResult routing_command(const CommandCall& call);

} // namespace routing_commands

} // namespace selka
