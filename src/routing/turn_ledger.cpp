/*
 * Keeps frozen turns and spent one-time attempts in two maps of the routing state, both keyed by
 * client message id. The recording functions change memory only; a caller must follow them with
 * save_turn_file before relying on the entry after a restart, as send_turn does before it sends.
 */
#include "routing/turn_ledger.hpp"
#include "platform/json_full.hpp"

#include "manor_client/digests.hpp"

namespace selka {
namespace {

constexpr std::string_view kTurnIdPrefix = "turn-";

// Null when the key is absent. The pointer leads into the map, so it must not be kept across a
// change to the ledger.
template <typename Map>
const typename Map::mapped_type* find_entry(const Map& map, std::string_view key) {
    auto found = map.find(std::string(key));
    return found == map.end() ? nullptr : &found->second;
}

} // namespace

std::string derive_turn_id(const std::string& binding, const std::string& client_message_id) {
    // Hashing an array keeps the boundary between the parts: "ab" with "c" and "a" with "bc" give
    // different ids, which plain joining would not.
    return std::string(kTurnIdPrefix) + json_sha256_hex(Json::array({binding, client_message_id}));
}

Json turn_file_value(const RoutingState& state) {
    Json turns = Json::array();
    for (const auto& [key, turn] : state.turns)
        turns.push_back(serialize_frozen(turn));
    Json closed = Json::array();
    for (const auto& [key, attempt] : state.closed_once_attempts)
        closed.push_back(serialize_closed_once_attempt(attempt));
    return Json::object({{"binding", state.binding},
                         {"closed_once_attempts", std::move(closed)},
                         {"schema", kRoutingTurnsSchema},
                         {"turns", std::move(turns)}});
}

tl::expected<void, std::string> save_turn_file(RoutingState& state) {
    return save_store_value(state, state.turn_store_ok, kTurnFileName, turn_file_value(state),
                            kTurnStoreHold);
}

const Frozen* find_frozen_turn(const RoutingState& state, std::string_view client_message_id) {
    return find_entry(state.turns, client_message_id);
}

const ClosedOnceAttempt* find_closed_once_attempt(const RoutingState& state,
                                                  std::string_view client_message_id) {
    return find_entry(state.closed_once_attempts, client_message_id);
}

const Frozen* find_frozen_turn_by_turn_id(const RoutingState& state, std::string_view turn_id) {
    for (const auto& [key, turn] : state.turns)
        if (turn.turn_id == turn_id) return &turn;
    return nullptr;
}

void close_once_attempt(RoutingState& state, ClosedOnceAttempt attempt) {
    // The key is a copy of its own because the attempt holding the id is moved in the same call.
    std::string key = attempt.client_message_id;
    state.closed_once_attempts.insert_or_assign(std::move(key), std::move(attempt));
}

void record_frozen_turn(RoutingState& state, Frozen turn) {
    // Must run before the turn is moved away below. Afterwards the id stands among the turns only.
    state.closed_once_attempts.erase(turn.client_message_id);
    std::string key = turn.client_message_id;
    state.turns.insert_or_assign(std::move(key), std::move(turn));
}

} // namespace selka
