#pragma once

// The turn ledger: every turn this client committed to send, frozen under its client
// message id so that a repeated send never becomes a second turn, and every attempt
// that spent a one-time consent, so that such a consent serves one attempt only, also
// across restarts.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

// "turn-" and the digest of [binding, client message id]: the same message gives the
// same turn on this device and Manor, another one after either changes.
std::string derive_turn_id(const std::string& binding, const std::string& client_message_id);

// The ledger's file form as written and as compared: the entries in key order.
Json turn_file_value(const RoutingState& state);

// Writes the ledger over its file. "TURN_STORE_HOLD" when the store may not be written,
// "TURN_STORE_HOLD:LOCAL: …" when the write failed; both raise the hold.
tl::expected<void, std::string> save_turn_file(RoutingState& state);

const Frozen* find_frozen_turn(const RoutingState& state, std::string_view client_message_id);
const ClosedOnceAttempt* find_closed_once_attempt(const RoutingState& state,
                                                  std::string_view client_message_id);
// The first frozen turn, in client message id order, with that turn id.
const Frozen* find_frozen_turn_by_turn_id(const RoutingState& state, std::string_view turn_id);

void close_once_attempt(RoutingState& state, ClosedOnceAttempt attempt);
// The turn leaves the closed attempts (if it was there) and is frozen.
void record_frozen_turn(RoutingState& state, Frozen turn);

} // namespace selka
