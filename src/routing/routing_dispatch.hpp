#pragma once

// One routing command carried out under both locks, after its input and store checks:
// one branch per command. The answer is a JSON value (the Manor's reply or a record
// made here) or a failure detail that only the command handler words for the owner.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

inline constexpr std::string_view kTargetAlreadyActive = "TARGET_ALREADY_ACTIVE";

tl::expected<Json, std::string> dispatch_routing_request(std::string_view command, RoutingExchangeLog& log,
                                                         const Json& input, RoutingState& state);

} // namespace selka
