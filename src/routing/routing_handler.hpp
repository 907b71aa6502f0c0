#pragma once

// The worker of every routing command: refuses an owner choice that a later one has
// overtaken, checks that the stores on disk still stand, runs the command, and turns
// the outcome into what the page receives. Only here do internal failure details
// become public codes and owner sentences.

#include <cstdint>
#include <optional>
#include <string_view>

#include "manor_client/identity.hpp"
#include "platform/json.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_input.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

// Runs under the hub session's lock and the routing state's lock, after the thread
// guard and the store reload. `generation` is the value the command bridge took for an
// owner choice (consent set, consent revoke, session end).
RoutingOutcome handle_routing_command(std::string_view command, RoutingState& state, ManorClient& manor,
                                      const Json& input, std::optional<std::uint64_t> generation);

// The failure detail as the page is told it, by the command and the exchanges it made.
RoutingError map_routing_failure(std::string_view command, std::string_view detail,
                                 const RoutingExchangeLog& log);

// {expected_model_id, observed_model_id} when the terminal receipt shows the answer came
// from another model than the route named.
std::optional<JsonBox> check_model_route(const Json& terminal_receipt);

} // namespace selka
