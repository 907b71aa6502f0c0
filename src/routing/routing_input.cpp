/*
 * Judges the form of a routing command's input and turns replies and refusals into the JSON the
 * page receives. read_routing_input picks the rules by command name; each set checks the keys
 * first, which also proves that the input is an object, and then the values, so later member
 * lookups can rely on that shape. TRY returns the first refusal at once, so the order of the
 * checks decides which message the page sees. No state is kept or changed here.
 */
#include "routing/routing_input.hpp"

#include <algorithm>
#include <array>

#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "routing/routing_stores.hpp"

namespace selka {
namespace {

constexpr std::string_view kNotObject = "Routing input must be an object.";
constexpr std::string_view kForeignKey = "Routing input contains fields this command does not accept.";
constexpr std::string_view kBadIdentifier = "A required routing identifier is missing or invalid.";
constexpr std::string_view kEmptyPayload = "A turn needs a nonempty text payload.";
constexpr std::string_view kUnknownBrain = "Unknown target brain.";
constexpr std::string_view kEndSessionOnlyCode = "UI_MAY_ONLY_REQUEST_END_SESSION";
constexpr std::string_view kEndSessionOnly = "The app may request End session only.";
constexpr std::string_view kChooseScope = "Choose a consent scope.";
constexpr std::string_view kUnknownChoice = "Unknown consent choice.";
constexpr std::string_view kStableThread = "THIS_THREAD requires a stable thread id.";
constexpr std::string_view kClearOnlyOverride = "Clear applies only to a turn override.";
constexpr std::string_view kReviewRoute = "Review the current model route before choosing consent.";
constexpr std::string_view kRevokeScope = "Revocation requires a standing consent scope.";

// The page's name for "no thread chosen yet": never a thread a consent can belong to.
constexpr std::string_view kCurrentThreadWord = "current";

// These lists only say which keys may appear. Whether a key must appear is decided by the value
// checks, so a new key needs an entry here and, if it is required, a check in the command's
// reader.
constexpr std::array<std::string_view, 3> kTurnSendKeys{"thread_id", "client_message_id", "payload"};
constexpr std::array<std::string_view, 1> kTurnStatusKeys{"turn_id"};
constexpr std::array<std::string_view, 1> kStateGetKeys{"thread_id"};
constexpr std::array<std::string_view, 1> kRotateKeys{"target_brain"};
constexpr std::array<std::string_view, 1> kSessionEndKeys{"reason"};
constexpr std::array<std::string_view, 4> kConsentSetKeys{"choice", "expected_route", "clear_override",
                                                          "thread_id"};
constexpr std::array<std::string_view, 3> kConsentRevokeKeys{"scope", "expected_route", "thread_id"};

using Check = tl::expected<void, RoutingError>;

tl::unexpected<RoutingError> refuse(std::string_view message) {
    return tl::make_unexpected(invalid_input_error(message));
}

// A missing member arrives as null, which is not a string, so it fails here like an unknown word.
// The match is exact: "once" does not match "ONCE".
bool is_one_of(const Json& value, std::initializer_list<std::string_view> words) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Only absence is excused. {"thread_id": null} contains the key, so it goes through the full check
// and is refused, while {} passes.
Check optional_identifier(const Json& input, std::string_view key) {
    if (input.contains(key)) return require_routing_identifier(input, key);
    return {};
}

// THIS_THREAD names a stable thread: an identifier, and never the page's placeholder.
Check stable_thread(const Json& input) {
    // The identifier check must come first: it proves that the member exists and is a string,
    // which the const lookup and get_ref below both need.
    TRY(require_routing_identifier(input, "thread_id"));
    if (input["thread_id"].get_ref<const std::string&>() == kCurrentThreadWord) return refuse(kStableThread);
    return {};
}

Check read_turn_send(const Json& input) {
    TRY(check_routing_input_keys(input, kTurnSendKeys));
    TRY(require_routing_identifier(input, "thread_id"));
    TRY(require_routing_identifier(input, "client_message_id"));
    // Only a zero-length text is refused; a payload of one space passes. No upper length is
    // checked here.
    const Json& payload = member_or_null(input, "payload");
    if (!payload.is_string() || payload.get_ref<const std::string&>().empty()) return refuse(kEmptyPayload);
    return {};
}

// The need for a route varies by choice: FOREVER, THIS_THREAD and a plain ONCE go to the route
// check, while LOCAL_PRIVATE and a ONCE being cleared may leave it out. So {"choice": "ONCE",
// "clear_override": true} passes without a route, but {"choice": "ONCE"} has its missing route
// checked as null.
Check read_consent_set(const Json& input) {
    TRY(check_routing_input_keys(input, kConsentSetKeys));
    TRY(optional_identifier(input, "thread_id"));
    const Json& choice = member_or_null(input, "choice");
    // A choice that is missing or not a text asks for a scope; a text outside the four words gets
    // the separate message below.
    if (!choice.is_string()) return refuse(kChooseScope);
    if (!is_one_of(choice, {"ONCE", "FOREVER", "THIS_THREAD", "LOCAL_PRIVATE"}))
        return refuse(kUnknownChoice);
    // For the other choices thread_id may be left out, and even "current" passes; here it becomes
    // required and must name a real thread.
    if (choice == "THIS_THREAD") TRY(stable_thread(input));
    const bool turn_override = is_one_of(choice, {"ONCE", "LOCAL_PRIVATE"});
    bool clearing = false;
    if (input.contains("clear_override")) {
        // Only the JSON value true is accepted: false, null or "true" is refused even for ONCE. A
        // page that does not want to clear must leave the key out.
        if (input["clear_override"] != Json(true) || !turn_override) return refuse(kClearOnlyOverride);
        clearing = true;
    }
    if (choice == "LOCAL_PRIVATE" || clearing) {
        // A route that is sent is still validated, so a malformed one is refused even where none
        // was needed.
        if (member_or_null(input, "expected_route").is_null()) return {};
        return check_expected_route(input);
    }
    return check_expected_route(input);
}

Check read_consent_revoke(const Json& input) {
    TRY(check_routing_input_keys(input, kConsentRevokeKeys));
    TRY(optional_identifier(input, "thread_id"));
    const Json& scope = member_or_null(input, "scope");
    // ONCE and LOCAL_PRIVATE are turn overrides and no standing scopes, so they are refused here;
    // their input form for clearing is clear_override in read_consent_set.
    if (!is_one_of(scope, {"FOREVER", "THIS_THREAD"})) return refuse(kRevokeScope);
    if (scope == "THIS_THREAD") TRY(stable_thread(input));
    return check_expected_route(input);
}

} // namespace

// Only code and message are given; the other members of RoutingError keep their defaults.
RoutingError invalid_input_error(std::string_view message) {
    return RoutingError{std::string(kInvalidInputCode), std::string(message)};
}

// An empty object passes, since required members are left to the value checks. The refusal does
// not say which key was foreign.
Check check_routing_input_keys(const Json& input, std::span<const std::string_view> allowed) {
    if (!input.is_object()) return refuse(kNotObject);
    for (const auto& [key, value] : input.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return refuse(kForeignKey);
    }
    return {};
}

Check require_routing_identifier(const Json& input, std::string_view key) {
    const Json& value = member_or_null(input, key);
    // The type test must stay on the left: get_ref throws when the value is not a string.
    if (!value.is_string() || !is_routing_id(value.get_ref<const std::string&>()))
        return refuse(kBadIdentifier);
    return {};
}

Check check_expected_route(const Json& input) {
    // Answers INVALID_ROUTE where the other form checks mostly answer INVALID_INPUT. Whether the
    // route is also the active one is a matter for check_manor_route_guard.
    if (!validate_against_schema("route", member_or_null(input, "expected_route")))
        return tl::make_unexpected(RoutingError{std::string(kInvalidRouteCode), std::string(kReviewRoute)});
    return {};
}

Check read_routing_input(std::string_view command, const Json& input) {
    if (command == kTurnSend) return read_turn_send(input);
    if (command == kTurnStatusGet) {
        TRY(check_routing_input_keys(input, kTurnStatusKeys));
        return require_routing_identifier(input, "turn_id");
    }
    if (command == kRoutingStateGet) {
        TRY(check_routing_input_keys(input, kStateGetKeys));
        return optional_identifier(input, "thread_id");
    }
    if (command == kBrainRotate) {
        TRY(check_routing_input_keys(input, kRotateKeys));
        if (!is_one_of(member_or_null(input, "target_brain"), {"QIM", "SONNET_5_5"}))
            return refuse(kUnknownBrain);
        return {};
    }
    if (command == kSessionEnd) {
        TRY(check_routing_input_keys(input, kSessionEndKeys));
        // Only a missing or different reason gets the End session code; a foreign key has already
        // been refused as INVALID_INPUT above.
        if (!is_one_of(member_or_null(input, "reason"), {"END_SESSION"}))
            return tl::make_unexpected(
                RoutingError{std::string(kEndSessionOnlyCode), std::string(kEndSessionOnly)});
        return {};
    }
    if (command == kRoutingConsentSet) return read_consent_set(input);
    if (command == kRoutingConsentRevoke) return read_consent_revoke(input);
    // Each command passes its own name; any other name has no input it could accept.
    return refuse(kNotObject);
}

Json serialize_routing_error(const RoutingError& error) {
    return Json{{"code", error.code},
                {"message", error.message},
                {"outcome_ambiguous", error.outcome_ambiguous},
                {"retry_allowed", error.retry_allowed}};
}

Json routing_reply_to_value(const RoutingReply& reply) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    auto list = [](const std::vector<JsonBox>& items) {
        Json array = Json::array();
        for (const JsonBox& item : items)
            array.push_back(item.get());
        return array;
    };
    // An absent text becomes null, while a present but empty one stays "", so the page can tell
    // the two apart.
    auto text = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"failure_code", text(reply.failure_code)},
                {"local_receipts", list(reply.local_receipts)},
                {"manor_receipts", list(reply.manor_receipts)},
                {"manor_state", reply.manor_state.get()},
                {"retry_allowed", reply.retry_allowed},
                {"safe_detail", text(reply.safe_detail)},
                {"status", reply.status},
                {"value", reply.value.get()}};
}

} // namespace selka
