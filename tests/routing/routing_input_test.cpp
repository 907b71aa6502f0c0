// The form of every routing command's input, the reply's JSON form, and how failure
// details become the page's error records (code, sentence and the two flags).

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "manor_client/identity.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/routing_handler.hpp"
#include "routing/routing_input.hpp"

namespace selka {
namespace {

// The sentences are spelled out here instead of being taken from the application, so a change of
// wording there fails these tests.
constexpr std::string_view kNotObject = "Routing input must be an object.";
constexpr std::string_view kForeign = "Routing input contains fields this command does not accept.";
// One sentence covers an identifier that is missing, null, empty or longer than 256 characters.
constexpr std::string_view kBadId = "A required routing identifier is missing or invalid.";
constexpr std::string_view kReview = "Review the current model route before choosing consent.";
constexpr std::string_view kStable = "THIS_THREAD requires a stable thread id.";
constexpr std::string_view kClear = "Clear applies only to a turn override.";
// Doubles as the general sentence: in the mapping table it also goes with codes that have nothing
// to do with the adapter, such as TARGET_ALREADY_ACTIVE and INTERNAL.
constexpr std::string_view kAdapter =
    "The Manor routing adapter is unavailable or returned an invalid response. Your draft stays here.";
constexpr std::string_view kConsentSentence = "Consent state could not be verified. No new turn was sent.";
constexpr std::string_view kUnconfirmed =
    "Delivery is unconfirmed. Check this turn's status before sending again.";
// Goes with a failed exchange in the log, whatever its code, unless the detail already says that
// the turn's outcome is unknown.
constexpr std::string_view kNotVerified = "Manor routing could not be verified. Your draft stays here.";

// A valid route has these four text members and no others. The table breaks it with an extra key,
// a missing generation and an unknown brain, and each gives INVALID_ROUTE.
constexpr std::string_view kRoute =
    R"({"brain":"QIM","provider":"local","model_id":"qim-7","route_generation":"g1"})";

// The library throws on malformed text, so a typing error in a case's input ends the test instead
// of passing as a refusal.
Json parse(std::string_view text) {
    return nlohmann::json::parse(text);
}

// Joins code and sentence in the same form as refused, so one comparison checks both. The two
// flags of the error are left out here.
std::string verdict(const tl::expected<void, RoutingError>& result) {
    return result ? std::string("pass") : result.error().code + " " + result.error().message;
}

std::string refused(std::string_view code, std::string_view message) {
    return std::string(code) + " " + std::string(message);
}

// 256 characters of two bytes each: within the limit by code points, not by bytes.
std::string wide_id(std::size_t characters) {
    std::string text;
    for (std::size_t i = 0; i < characters; ++i)
        text += "é";
    return text;
}

// Where an input has more than one fault, the expected text names the one that is judged first. A
// foreign key beside an empty payload, for instance, must be reported as the foreign key.
TEST(ReadRoutingInput, JudgesTheFormOfEachCommandInOrder) {
    // Made a std::string because the inputs are joined with +, which a string_view does not offer
    // beside a literal.
    const std::string route(kRoute);
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string input;
        std::string expected;
    };
    // Exactly at the limit. The refused case puts one more t after it inside the literal, which
    // makes 257.
    const std::string long_id(256, 't');
    // Several rows pin rules that are easy to miss. A payload of one blank passes, as it is not
    // trimmed. An absent thread_id passes for the state query, a null one does not. LOCAL_PRIVATE
    // treats a null route like an absent one but refuses {}. ONCE needs a route unless it clears
    // the override. For FOREVER the mere presence of clear_override is refused, even when false,
    // and before the missing route is noticed. The thread id "current" is refused for THIS_THREAD
    // and accepted for FOREVER.
    const Case cases[] = {
        {"send: array", kTurnSend, "[]", refused("INVALID_INPUT", kNotObject)},
        {"send: null", kTurnSend, "null", refused("INVALID_INPUT", kNotObject)},
        {"send: foreign key before empty payload", kTurnSend,
         R"({"thread_id":"t","client_message_id":"m","payload":"","x":1})",
         refused("INVALID_INPUT", kForeign)},
        {"send: 256 characters", kTurnSend,
         R"({"thread_id":")" + long_id + R"(","client_message_id":"m","payload":"p"})", "pass"},
        {"send: 257 characters", kTurnSend,
         R"({"thread_id":")" + long_id + R"(t","client_message_id":"m","payload":"p"})",
         refused("INVALID_INPUT", kBadId)},
        {"send: 256 wide characters", kTurnSend,
         R"({"thread_id":")" + wide_id(256) + R"(","client_message_id":"m","payload":"p"})", "pass"},
        {"send: one blank", kTurnSend, R"({"thread_id":"t","client_message_id":"m","payload":" "})", "pass"},
        {"send: empty payload", kTurnSend, R"({"thread_id":"t","client_message_id":"m","payload":""})",
         refused("INVALID_INPUT", "A turn needs a nonempty text payload.")},
        {"send: number payload", kTurnSend, R"({"thread_id":"t","client_message_id":"m","payload":7})",
         refused("INVALID_INPUT", "A turn needs a nonempty text payload.")},
        {"send: empty message id", kTurnSend, R"({"thread_id":"t","client_message_id":"","payload":"p"})",
         refused("INVALID_INPUT", kBadId)},
        {"status: turn id", kTurnStatusGet, R"({"turn_id":"turn-1"})", "pass"},
        {"status: none", kTurnStatusGet, R"({})", refused("INVALID_INPUT", kBadId)},
        {"state: empty", kRoutingStateGet, R"({})", "pass"},
        {"state: null thread", kRoutingStateGet, R"({"thread_id":null})", refused("INVALID_INPUT", kBadId)},
        {"rotate: qim", kBrainRotate, R"({"target_brain":"QIM"})", "pass"},
        {"rotate: lower case", kBrainRotate, R"({"target_brain":"qim"})",
         refused("INVALID_INPUT", "Unknown target brain.")},
        {"end: exact", kSessionEnd, R"({"reason":"END_SESSION"})", "pass"},
        {"end: lower case", kSessionEnd, R"({"reason":"end_session"})",
         refused("UI_MAY_ONLY_REQUEST_END_SESSION", "The app may request End session only.")},
        {"end: no reason", kSessionEnd, R"({})",
         refused("UI_MAY_ONLY_REQUEST_END_SESSION", "The app may request End session only.")},
        {"set: lower-case once", kRoutingConsentSet, R"({"choice":"once"})",
         refused("INVALID_INPUT", "Unknown consent choice.")},
        {"set: number choice", kRoutingConsentSet, R"({"choice":1})",
         refused("INVALID_INPUT", "Choose a consent scope.")},
        {"set: local private alone", kRoutingConsentSet, R"({"choice":"LOCAL_PRIVATE"})", "pass"},
        {"set: local private null route", kRoutingConsentSet,
         R"({"choice":"LOCAL_PRIVATE","expected_route":null})", "pass"},
        {"set: local private bad route", kRoutingConsentSet,
         R"({"choice":"LOCAL_PRIVATE","expected_route":{}})", refused("INVALID_ROUTE", kReview)},
        {"set: once without route", kRoutingConsentSet, R"({"choice":"ONCE"})",
         refused("INVALID_ROUTE", kReview)},
        {"set: once clearing", kRoutingConsentSet, R"({"choice":"ONCE","clear_override":true})", "pass"},
        {"set: once with route", kRoutingConsentSet, R"({"choice":"ONCE","expected_route":)" + route + "}",
         "pass"},
        {"set: forever clear false", kRoutingConsentSet, R"({"choice":"FOREVER","clear_override":false})",
         refused("INVALID_INPUT", kClear)},
        {"set: forever clear true", kRoutingConsentSet,
         R"({"choice":"FOREVER","clear_override":true,"expected_route":)" + route + "}",
         refused("INVALID_INPUT", kClear)},
        {"set: this thread current", kRoutingConsentSet,
         R"({"choice":"THIS_THREAD","thread_id":"current","expected_route":)" + route + "}",
         refused("INVALID_INPUT", kStable)},
        {"set: this thread without thread", kRoutingConsentSet,
         R"({"choice":"THIS_THREAD","expected_route":)" + route + "}", refused("INVALID_INPUT", kBadId)},
        {"set: forever current thread", kRoutingConsentSet,
         R"({"choice":"FOREVER","thread_id":"current","expected_route":)" + route + "}", "pass"},
        {"set: route extra key", kRoutingConsentSet,
         R"({"choice":"FOREVER","expected_route":{"brain":"QIM","provider":"p","model_id":"m","route_generation":"g","x":1}})",
         refused("INVALID_ROUTE", kReview)},
        {"set: route without generation", kRoutingConsentSet,
         R"({"choice":"FOREVER","expected_route":{"brain":"QIM","provider":"p","model_id":"m"}})",
         refused("INVALID_ROUTE", kReview)},
        {"set: route other brain", kRoutingConsentSet,
         R"({"choice":"FOREVER","expected_route":{"brain":"GPT","provider":"p","model_id":"m","route_generation":"g"}})",
         refused("INVALID_ROUTE", kReview)},
        {"revoke: this session", kRoutingConsentRevoke, R"({"scope":"THIS_SESSION"})",
         refused("INVALID_INPUT", "Revocation requires a standing consent scope.")},
        {"revoke: forever without route", kRoutingConsentRevoke, R"({"scope":"FOREVER"})",
         refused("INVALID_ROUTE", kReview)},
        {"revoke: thread current", kRoutingConsentRevoke,
         R"({"scope":"THIS_THREAD","thread_id":"current","expected_route":)" + route + "}",
         refused("INVALID_INPUT", kStable)},
        {"revoke: forever", kRoutingConsentRevoke, R"({"scope":"FOREVER","expected_route":)" + route + "}",
         "pass"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdict(read_routing_input(c.command, parse(c.input))), c.expected) << c.name;
    }
}

// Sets two members and leaves the rest at their defaults, so the expected text also fixes how
// unset ones are written: null for single values, [] for the receipt lists, false for the flag.
TEST(RoutingReplyValue, WritesEightMembersWithNullsAndArrays) {
    RoutingReply reply;
    reply.status = "OK";
    // The keys are given out of order on purpose: the result has "a" before "b", so sorting must
    // reach into nested objects too.
    reply.value = JsonBox(parse(R"({"b":1,"a":2})"));
    EXPECT_EQ(write_sorted_compact(routing_reply_to_value(reply)),
              R"({"failure_code":null,"local_receipts":[],"manor_receipts":[],"manor_state":null,)"
              R"("retry_allowed":false,"safe_detail":null,"status":"OK","value":{"a":2,"b":1}})");
    // The last two initializers are retry_allowed and outcome_ambiguous, in that order. Giving
    // them different values makes an exchange of the two visible in the text.
    EXPECT_EQ(write_sorted_compact(serialize_routing_error(RoutingError{"C", "M", true, false})),
              R"({"code":"C","message":"M","outcome_ambiguous":false,"retry_allowed":true})");
}

// Exists because a RoutingExchangeLog is built around a client. The mapping test fills the log by
// hand and makes no exchange, so the directory in the path need not exist.
ManorClient offline_client() {
    Store store;
    store.device_id = "dev-0000000000000000";
    auto key = Ed25519KeyPair::from_seed(std::array<std::uint8_t, 32>{});
    return ManorClient("/nonexistent/selka-routing-test", std::move(store), std::move(*key), nullptr);
}

// The mapping draws on three things: the command, the detail text and what the log says about the
// exchange. Each row gives all three and expects a code, a sentence and two flags. Sentence and
// code are not tied together: CONSENT_HOLD appears with three different sentences, chosen by the
// detail, and OWNER_STORE_UNAVAILABLE with two. A row whose expected error lists two members
// expects both flags to be false.
TEST(RoutingFailureMapping, TurnsDetailsIntoCodesSentencesAndFlags) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view detail;
        std::optional<std::string> failure_code; // a failed exchange in the log
        // Has an effect only beside a failure_code; the loop leaves the log's own field unset
        // otherwise.
        bool failure_mutating = false;
        // Reaches the log in every row. The two CONSENT_ACK_MISMATCH rows differ in this alone:
        // with true the outcome is ambiguous, with false it is not.
        bool mutating_sent = false;
        RoutingError expected;
    };
    // Order and matching matter here. "ROUTE_STALE:ONCE_ATTEMPT_CLOSED" must give
    // TURN_ATTEMPT_CLOSED, so the closed attempt wins over the stale route. The two
    // unknown-outcome markers count even in the middle of a detail, after "X:" or "X ".
    // TURN_OUTCOME_AMBIGUOUS wins over a failure code in the log. When the Manor is unreachable, a
    // query may be retried and is not ambiguous, while a mutating rotation is the reverse. A bad
    // receipt on a query sets neither flag. A detail that fits no rule ends as INTERNAL.
    const Case cases[] = {
        {"once closed",
         kTurnSend,
         "ONCE_ATTEMPT_CLOSED",
         {},
         false,
         false,
         {"TURN_ATTEMPT_CLOSED",
          "This Once attempt is closed. Save a new draft and choose consent before sending it."}},
        {"stale once closed",
         kTurnSend,
         "ROUTE_STALE:ONCE_ATTEMPT_CLOSED",
         {},
         false,
         false,
         {"TURN_ATTEMPT_CLOSED",
          "This Once attempt is closed. Save a new draft and choose consent before sending it."}},
        {"invalidated",
         kTurnSend,
         "ONCE_INVALIDATED_ROUTE_CHANGED",
         {},
         false,
         false,
         {"TURN_ATTEMPT_CLOSED",
          "This Once attempt is closed. Save a new draft and choose consent before sending it."}},
        {"stale",
         kRoutingConsentSet,
         "ROUTE_STALE",
         {},
         false,
         false,
         {"ROUTE_STALE", "The model route changed. Review it again. Your draft stays here."}},
        {"unknown turn",
         kTurnStatusGet,
         "UNKNOWN_NATIVE_TURN",
         {},
         false,
         false,
         {"UNKNOWN_TURN_ID", std::string(kAdapter)}},
        {"target active",
         kBrainRotate,
         "TARGET_ALREADY_ACTIVE",
         {},
         false,
         false,
         {"TARGET_ALREADY_ACTIVE", std::string(kAdapter)}},
        {"ack after send",
         kRoutingConsentSet,
         "CONSENT_ACK_MISMATCH",
         {},
         false,
         true,
         {"CONSENT_ACK_MISSING", std::string(kConsentSentence), false, true}},
        {"ack before send",
         kRoutingConsentSet,
         "CONSENT_ACK_MISMATCH",
         {},
         false,
         false,
         {"CONSENT_ACK_MISSING", std::string(kConsentSentence)}},
        {"revoke ack",
         kRoutingConsentRevoke,
         "REVOKE_ACK_MISSING",
         {},
         false,
         true,
         {"REVOKE_ACK_MISSING", std::string(kAdapter), false, true}},
        {"store hold",
         kTurnSend,
         "TURN_STORE_HOLD:LOCAL: disk full",
         {},
         false,
         false,
         {"OWNER_STORE_UNAVAILABLE", std::string(kConsentSentence)}},
        {"generation exhausted",
         kRoutingConsentSet,
         "GENERATION_EXHAUSTED",
         {},
         false,
         false,
         {"OWNER_STORE_UNAVAILABLE", std::string(kAdapter)}},
        {"status ambiguous",
         kTurnStatusGet,
         "TURN_STATUS_AMBIGUOUS:RC_RECEIPT_ORDER",
         {},
         false,
         false,
         {"RECEIPT_INVALID", std::string(kUnconfirmed)}},
        {"newer choice",
         kSessionEnd,
         "CONSENT_HOLD: newer owner choice is in effect",
         {},
         false,
         false,
         {"CONSENT_HOLD", std::string(kConsentSentence)}},
        {"consent required",
         kTurnSend,
         "CONSENT_REQUIRED",
         {},
         false,
         false,
         {"CONSENT_HOLD", "Choose where this turn may go. Nothing was sent."}},
        {"routing hold",
         kBrainRotate,
         "MANOR_ROUTING_HOLD",
         {},
         false,
         false,
         {"CONSENT_HOLD", std::string(kAdapter)}},
        {"id reuse",
         kTurnSend,
         "TURN_ID_REUSE_MISMATCH",
         {},
         false,
         false,
         {"INVALID_INPUT", std::string(kAdapter)}},
        {"bad revoke",
         kRoutingConsentRevoke,
         "RC_BAD_REVOKE_THREAD_NONE",
         {},
         false,
         false,
         {"INVALID_INPUT", std::string(kAdapter)}},
        {"anything else",
         kRoutingConsentSet,
         "ROUTING_STEP_UNAVAILABLE:FOREVER",
         {},
         false,
         false,
         {"INTERNAL", std::string(kAdapter)}},
        {"outcome ambiguous",
         kTurnSend,
         "TURN_OUTCOME_AMBIGUOUS:",
         {},
         false,
         false,
         {"SEND_OUTCOME_UNKNOWN", std::string(kUnconfirmed), false, true}},
        {"outcome ambiguous beside a failed exchange",
         kTurnSend,
         "TURN_OUTCOME_AMBIGUOUS:x; y",
         "MANOR_UNAVAILABLE",
         true,
         true,
         {"SEND_OUTCOME_UNKNOWN", std::string(kUnconfirmed), false, true}},
        {"dispatch unknown inside",
         kTurnStatusGet,
         "X:TURN_DISPATCH_OUTCOME_UNKNOWN",
         {},
         false,
         false,
         {"SEND_OUTCOME_UNKNOWN", std::string(kUnconfirmed), false, true}},
        {"lease unknown inside",
         kTurnStatusGet,
         "X TURN_LEASE_PRECONDITION_UNKNOWN",
         {},
         false,
         false,
         {"SEND_OUTCOME_UNKNOWN", std::string(kUnconfirmed), false, true}},
        {"status query unreachable",
         kTurnStatusGet,
         "MANOR_OFFLINE: refused",
         "MANOR_UNAVAILABLE",
         false,
         false,
         {"MANOR_UNAVAILABLE", std::string(kNotVerified), true, false}},
        {"rotation unreachable",
         kBrainRotate,
         "MANOR_OFFLINE: refused",
         "MANOR_UNAVAILABLE",
         true,
         true,
         {"MANOR_UNAVAILABLE", std::string(kNotVerified), false, true}},
        {"state query bad receipt",
         kRoutingStateGet,
         "PROTOCOL: RC_RECEIPT_ORDER",
         "RECEIPT_INVALID",
         false,
         false,
         {"RECEIPT_INVALID", std::string(kNotVerified)}},
    };
    // One client serves all rows, since nothing in the loop changes it; it is declared outside so
    // that it outlives the logs built on it.
    ManorClient client = offline_client();
    for (const Case& c : cases) {
        // A new log per row keeps the failure fields of one row from leaking into the next.
        RoutingExchangeLog log(client);
        log.mutating_sent = c.mutating_sent;
        // The two failure fields are set together or not at all, the same pairing the exchange
        // tests expect of a real exchange.
        if (c.failure_code) {
            log.failure_code = c.failure_code;
            log.failure_mutating = c.failure_mutating;
        }
        const RoutingError error = map_routing_failure(c.command, c.detail, log);
        // Four separate checks that do not stop the test, so a wrong row reports each member that
        // differs, under its name.
        EXPECT_EQ(error.code, c.expected.code) << c.name;
        EXPECT_EQ(error.message, c.expected.message) << c.name;
        EXPECT_EQ(error.retry_allowed, c.expected.retry_allowed) << c.name;
        EXPECT_EQ(error.outcome_ambiguous, c.expected.outcome_ambiguous) << c.name;
    }
}

// The check compares the model in the receipt's route with the one the provider was observed to
// use. It reports nothing when either side is missing or null, so a lack of information does not
// count as a mismatch.
TEST(CheckModelRoute, NamesAMismatchOnlyBetweenTwoDifferentTexts) {
    struct Case {
        std::string_view name;
        std::string_view receipt;
        std::string_view expected; // "none" for no mismatch
    };
    // With "m" in the route and "n" observed, the result carries both under expected_model_id and
    // observed_model_id; the other three rows give no result.
    const Case cases[] = {
        {"same model", R"({"route":{"model_id":"m"},"provider_observed_model_id":"m"})", "none"},
        {"other model", R"({"route":{"model_id":"m"},"provider_observed_model_id":"n"})",
         R"({"expected_model_id":"m","observed_model_id":"n"})"},
        {"observed null", R"({"route":{"model_id":"m"},"provider_observed_model_id":null})", "none"},
        {"no route", R"({"provider_observed_model_id":"n"})", "none"},
    };
    for (const Case& c : cases) {
        auto mismatch = check_model_route(parse(c.receipt));
        // The mismatch is opened only when there is one; "none" stands in otherwise, so each row
        // can be compared as text.
        EXPECT_EQ(mismatch ? write_sorted_compact(mismatch->get()) : std::string("none"), c.expected)
            << c.name;
    }
}

} // namespace
} // namespace selka
