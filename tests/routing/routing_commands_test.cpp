// The seven routing commands as the page reaches them: through the real command table
// and dispatcher, with the device paired to a stand-in Manor (a real process on an
// ephemeral loopback port) and the routing stores in a throwaway directory. Replies are
// compared whole where the record is fixed, and the routing generation is read from the
// stores' own counter.

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_world.hpp"
#include "hub/manor_lock.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/pairing.hpp"
#include "paired_routing.hpp"
#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "routing/turn_ledger.hpp"
#include "routing_fixtures.hpp"
#include "shell/owner_bindings.hpp"
#include "shell/routing_commands.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::must;

// Whole records are compared against these sentences, so a changed word in the commands' messages
// fails the tests that use them.
constexpr std::string_view kConsentSentence = "Consent state could not be verified. No new turn was sent.";
constexpr std::string_view kThreadSentence =
    "The selected conversation could not be verified. Your draft stays here.";
// What the Manor answers while it holds routing: HELD, with its reason.
const json kHeldReply = {{"set",
                          {{"status", "HELD"},
                           {"failure",
                            {{"code", "MANOR_HOLD"},
                             {"cloud_bytes_sent", false},
                             {"provider_code", nullptr},
                             {"safe_detail", "Routing is held."}}}}}};
const json kStandinRoute = {{"brain", "QIM"},
                            {"provider", "stand-in"},
                            {"model_id", "stand-in-model"},
                            {"route_generation", "gen-1"}};

using Reply = test::RoutingReplyValue;

class RoutingCommandTest : public test::PairedRoutingTest {
protected:
    json once_input(const json& route) { return {{"choice", "ONCE"}, {"expected_route", route}}; }
};

// The cases share one world and run in order. The standing consent set by one is revoked by the
// next, so that the later send has no consent to rely on and is answered CONSENT_HOLD. Moving a
// case can therefore change the outcome of those after it.
TEST_F(RoutingCommandTest, TheBridgeRefusesBeforeReadingAndMovesTheGenerationOnlyForOwnerChoices) {
    struct Case {
        std::string_view name;
        std::string command;
        std::string label;
        // Holding the whole argument object, not just the input, lets a case leave "input" out
        // altogether. The first case sends an array, which is invalid too, under a wrong window
        // label; its code shows that the window is checked before the input.
        json args;                 // the call's whole argument object
        std::string expected_code; // empty: resolves
        std::uint64_t advance;
    };
    const json route = kStandinRoute;
    const Case cases[] = {
        {"window before input",
         "selka_routing_consent_set",
         "mainx",
         {{"input", json::array()}},
         "OWNER_WINDOW_REQUIRED",
         0},
        {"refused input",
         "selka_routing_consent_set",
         "main",
         {{"input", {{"choice", "once"}}}},
         "INVALID_INPUT",
         0},
        {"missing input", "selka_routing_state_get", "main", json::object(), "INVALID_INPUT", 0},
        {"local private",
         "selka_routing_consent_set",
         "main",
         {{"input", {{"choice", "LOCAL_PRIVATE"}}}},
         "",
         1},
        {"standing set",
         "selka_routing_consent_set",
         "main",
         {{"input", {{"choice", "FOREVER"}, {"expected_route", route}}}},
         "",
         1},
        {"standing revoke",
         "selka_routing_consent_revoke",
         "main",
         {{"input", {{"scope", "FOREVER"}, {"expected_route", route}}}},
         "",
         1},
        {"session end", "selka_session_end", "main", {{"input", {{"reason", "END_SESSION"}}}}, "", 1},
        {"send without consent",
         "selka_turn_send",
         "main",
         {{"input", {{"thread_id", journal_id_}, {"client_message_id", "m"}, {"payload", "p"}}}},
         "CONSENT_HOLD",
         0},
        {"rotate", "selka_brain_rotate", "main", {{"input", {{"target_brain", "SONNET_5_5"}}}}, "", 0},
        {"status of an unknown turn",
         "selka_turn_status_get",
         "main",
         {{"input", {{"turn_id", "turn-x"}}}},
         "UNKNOWN_TURN_ID",
         0},
        {"state", "selka_routing_state_get", "main", {{"input", json::object()}}, "", 0},
    };
    for (const Case& c : cases) {
        // The counter is read anew for each case and compared as a difference, so what earlier
        // cases added does not matter.
        const std::uint64_t before = counter();
        test::Answer answer = world_.call(c.command, c.args, c.label);
        const json value = json::parse(answer.json);
        EXPECT_EQ(answer.resolved, c.expected_code.empty()) << c.name << ": " << answer.json;
        if (!c.expected_code.empty()) {
            EXPECT_EQ(value["code"], c.expected_code) << c.name;
            // A refusal carries exactly four members: code, message, outcome_ambiguous and
            // retry_allowed.
            EXPECT_EQ(value.size(), 4U) << c.name;
        }
        // A choice refused for its window or its input adds 0, so both checks come before the
        // generation moves. Accepted consent changes and session ends add 1, while the send, the
        // rotation and the two reads add 0.
        EXPECT_EQ(counter() - before, c.advance) << c.name;
    }
    // Compared as raw text, which also pins the order of the members and the absence of spaces;
    // the parsed comparisons elsewhere would not notice either.
    EXPECT_EQ(world_.call("selka_routing_state_get", json::object()).json,
              R"({"code":"INVALID_INPUT","message":"Routing input must be an object.",)"
              R"("outcome_ambiguous":false,"retry_allowed":false})");
}

// A read that names no thread is answered for the current one, while an id other than the
// journal's is refused instead of being silently replaced.
TEST_F(RoutingCommandTest, TheStateReadIsBoundToTheCurrentThread) {
    struct Case {
        std::string_view name;
        json input;
        std::string expected_code; // empty: resolves
    };
    const Case cases[] = {
        {"no thread", json::object(), ""},
        {"the current thread", {{"thread_id", journal_id_}}, ""},
        {"another thread", {{"thread_id", "manor-journal-other"}}, "THREAD_NOT_CURRENT"},
    };
    for (const Case& c : cases) {
        Reply answer = call("selka_routing_state_get", c.input);
        EXPECT_EQ(answer.resolved, c.expected_code.empty()) << c.name << ": " << answer.value.dump();
        if (!c.expected_code.empty()) {
            EXPECT_EQ(answer.value, json({{"code", c.expected_code},
                                          {"message", kThreadSentence},
                                          {"outcome_ambiguous", false},
                                          {"retry_allowed", false}}))
                << c.name;
            // A refusal has no status, receipts or view, so the checks below do not apply to it.
            continue;
        }
        EXPECT_EQ(answer.value["status"], "OK") << c.name;
        EXPECT_EQ(answer.value["retry_allowed"], true) << c.name;
        EXPECT_EQ(answer.value["local_receipts"], json::array()) << c.name;
        EXPECT_EQ(answer.value["manor_state"]["active_route"], kStandinRoute) << c.name;
        // The reference points into answer, which lives until the end of this iteration.
        const json& view = answer.value["value"];
        EXPECT_EQ(view["thread_id"], journal_id_) << c.name;
        EXPECT_EQ(view["current_consent"], "NONE") << c.name;
        EXPECT_EQ(view["consent_hold"], false) << c.name;
        EXPECT_EQ(view["cloud_choices_enabled"], true) << c.name;
        EXPECT_EQ(view["manor_available"], true) << c.name;
        EXPECT_EQ(view["next_send_override"], "NONE") << c.name;
        EXPECT_EQ(view["turn_bindings"], json::array()) << c.name;
        // What the page sees as session_generation is the state's session_id. The state lock is
        // taken here after the call has answered, so the two do not wait on each other.
        EXPECT_EQ(view["session_generation"], with_state([](RoutingState& s) { return s.session_id; }))
            << c.name;
    }
}

// The two commands treat the same outage differently. The state read still resolves, with a HELD
// view built from local state, while the status query is rejected.
TEST_F(RoutingCommandTest, AnUnreachableManorHoldsTheStateReadAndRefusesTheStatusQuery) {
    // The turn is recorded and written to its file under the lock, before the Manor goes away, and
    // a copy is returned so that its ids can be used once the lock is released. A failed save
    // throws, which ends the test early.
    const Frozen turn = with_state([&](RoutingState& state) {
        Frozen frozen = test::frozen_turn(state.binding, "msg-1", journal_id_);
        record_frozen_turn(state, frozen);
        if (auto saved = save_turn_file(state); !saved) throw std::runtime_error(saved.error());
        return frozen;
    });
    manor_.reset();

    Reply state = call("selka_routing_state_get", json::object());
    ASSERT_TRUE(state.resolved) << state.value.dump();
    EXPECT_EQ(state.value["status"], "HELD");
    EXPECT_EQ(state.value["retry_allowed"], true);
    EXPECT_EQ(state.value["failure_code"], "MANOR_UNAVAILABLE");
    EXPECT_EQ(
        state.value["safe_detail"],
        "Manor is unavailable. Cloud sending is held; native turn IDs remain available for status checks.");
    EXPECT_EQ(state.value["manor_state"], nullptr);
    EXPECT_EQ(state.value["manor_receipts"], json::array());
    EXPECT_EQ(state.value["value"]["consent_hold"], true);
    EXPECT_EQ(state.value["value"]["current_consent"], "CONSENT_HOLD");
    EXPECT_EQ(state.value["value"]["cloud_choices_enabled"], false);
    // The binding of the frozen turn is still listed with no Manor to ask, so it comes from the
    // local stores. This is what lets the page keep the turn's id for a later status check.
    EXPECT_EQ(state.value["value"]["turn_bindings"], json::array({{{"client_message_id", "msg-1"},
                                                                   {"payload_sha256", turn.payload_sha256},
                                                                   {"thread_id", journal_id_},
                                                                   {"turn_id", turn.turn_id}}}));

    // The turn is known locally, yet its status has to come from the Manor. The refusal therefore
    // allows a retry, unlike the one for an unknown id, and reports no ambiguous outcome.
    Reply status = call("selka_turn_status_get", {{"turn_id", turn.turn_id}});
    EXPECT_FALSE(status.resolved);
    EXPECT_EQ(status.value, json({{"code", "MANOR_UNAVAILABLE"},
                                  {"message", "Manor routing could not be verified. Your draft stays here."},
                                  {"outcome_ambiguous", false},
                                  {"retry_allowed", true}}));
}

// A rotation first reads the Manor's state and sends the rotate request only if that read permits
// it. The expected request kinds show where each case stops.
TEST_F(RoutingCommandTest, RotationChecksTheActiveBrainAndCarriesTheLease) {
    struct Case {
        std::string_view name;
        json lease; // the Manor's lease patch; null: its own
        bool state_held;
        std::string target;
        std::string expected_code; // empty: resolves
        std::vector<std::string> kinds;
    };
    const Case cases[] = {
        {"to the active brain", nullptr, false, "QIM", "TARGET_ALREADY_ACTIVE", {"RC_GET_STATE_V1"}},
        {"to the other brain", nullptr, false, "SONNET_5_5", "", {"RC_GET_STATE_V1", "RC_ROTATE_BRAIN_V1"}},
        {"without a lease id",
         {{"lease_id", nullptr}},
         false,
         "SONNET_5_5",
         "",
         {"RC_GET_STATE_V1", "RC_ROTATE_BRAIN_V1"}},
        {"lease held in an OK reply",
         {{"state", "HOLD"}},
         false,
         "SONNET_5_5",
         "CONSENT_HOLD",
         {"RC_GET_STATE_V1"}},
        {"state reply HELD", nullptr, true, "SONNET_5_5", "", {"RC_GET_STATE_V1"}},
    };
    for (const Case& c : cases) {
        // Resetting first gives each case a log of its own, so request_kinds() lists one
        // rotation's requests and exchanges()[1] means the second request of this case.
        manor().post("reset");
        if (!c.lease.is_null()) manor().post("routing/state", {{"lease", c.lease}});
        if (c.state_held) manor().post("routing/replies", kHeldReply);
        Reply answer = call("selka_brain_rotate", {{"target_brain", c.target}});
        // Checked before the outcome, for refusals as well: rotating to the active brain must stop
        // after the state read, without a rotate request going out.
        EXPECT_EQ(request_kinds(), c.kinds) << c.name;
        if (!c.expected_code.empty()) {
            EXPECT_FALSE(answer.resolved) << c.name;
            EXPECT_EQ(answer.value["code"], c.expected_code) << c.name;
            continue;
        }
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        // One request in a case that resolves means the held state reply ended the rotation.
        if (c.kinds.size() == 1) {
            // The guard's hold answers the Manor's held state reply itself.
            EXPECT_EQ(answer.value["status"], "HELD") << c.name;
            EXPECT_EQ(answer.value["failure_code"], "MANOR_HOLD") << c.name;
            EXPECT_EQ(answer.value["value"]["cloud_choices_enabled"], false) << c.name;
            continue;
        }
        // Index 0 is the state read and index 1 the rotate request. The cases that sent a single
        // request have already left the loop.
        const json rotation = exchanges()[1]["request"];
        EXPECT_EQ(rotation["target_brain"], "SONNET_5_5") << c.name;
        EXPECT_EQ(rotation["expected_active_brain"], "QIM") << c.name;
        EXPECT_EQ(rotation["expected_lease_id"], c.lease.is_null() ? json("lease-stand-in") : json(nullptr))
            << c.name;
        // "rotate-" is 7 characters and 48 more follow it, 55 in total. The id differs from call
        // to call, so its form is checked and not its value.
        const std::string rotate_id = rotation["rotate_request_id"];
        EXPECT_TRUE(rotate_id.starts_with("rotate-") && rotate_id.size() == 7 + 48)
            << c.name << ": " << rotate_id;
        EXPECT_EQ(answer.value["status"], "OK") << c.name;
        EXPECT_EQ(answer.value["local_receipts"], json::array()) << c.name;
        // A rotation that went through is not offered for retry, whereas the OK state read in the
        // thread test above is.
        EXPECT_EQ(answer.value["retry_allowed"], false) << c.name;
        ASSERT_EQ(answer.value["manor_receipts"].size(), 1U) << c.name;
        EXPECT_EQ(answer.value["manor_receipts"][0]["receipt_type"], "OWNER_ROTATE_REQUESTED_V1") << c.name;
    }
}

// One sequence in which each step starts from the hold or override left by the one before, so the
// steps cannot be reordered or run alone.
TEST_F(RoutingCommandTest, TheOwnerArmsLocalPrivateAndOnceClearsAndEndsTheSession) {
    // A session end the Manor holds keeps turns and consent changes held.
    const std::string first_session = with_state([](RoutingState& s) { return s.session_id; });
    // Queued for the next routing request, which is the session end below.
    manor().post("routing/replies", kHeldReply);
    json ended = reply("selka_session_end", {{"reason", "END_SESSION"}});
    EXPECT_EQ(ended["status"], "HELD");
    EXPECT_EQ(ended["value"]["consent_hold"], true);
    EXPECT_EQ(ended["value"]["cloud_choices_enabled"], false);
    EXPECT_EQ(ended["manor_receipts"][0]["receipt_type"], "SELKA_STOP_OBSERVED_V1");
    // The Manor is told the session that is ending, not its successor. first_session had to be
    // read before the call, since the state already holds a new id by the time the reply arrives.
    EXPECT_EQ(exchanges()[0]["request"]["session_generation"], first_session);
    EXPECT_EQ(exchanges()[0]["request"]["reason"], "END_SESSION");
    EXPECT_TRUE(with_state([](RoutingState& s) { return s.store_hold; }));
    // The session is replaced even though the Manor held the request; the hold stays up beside the
    // new session.
    EXPECT_NE(with_state([](RoutingState& s) { return s.session_id; }), first_session);

    // Local / private is armed while held, and asks nothing of the Manor.
    manor().post("reset");
    // The receipt is a local one with authority_effect NONE. Arming this choice sets the override
    // but leaves consent_hold true, so it is no way round the hold.
    json local = reply("selka_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}});
    EXPECT_EQ(local["status"], "OK");
    EXPECT_EQ(local["local_receipts"], json::array({{{"authority_effect", "NONE"},
                                                     {"cloud_bytes_sent", false},
                                                     {"schema", "VIREO_LOCAL_PRIVATE_V1"}}}));
    EXPECT_EQ(local["manor_receipts"], json::array());
    EXPECT_EQ(local["value"]["next_send_override"], "LOCAL_PRIVATE");
    EXPECT_EQ(local["value"]["consent_hold"], true);
    // The reset above emptied the log, so an empty list here proves that this one choice sent
    // nothing.
    EXPECT_EQ(exchanges(), json::array());

    // Once for the reviewed route lowers the hold once the stores are settled.
    json once = reply("selka_routing_consent_set", once_input(kStandinRoute));
    EXPECT_EQ(once["status"], "OK");
    EXPECT_EQ(once["local_receipts"], json::array({{{"authority_effect", "NONE"},
                                                    {"route", kStandinRoute},
                                                    {"schema", "VIREO_ONCE_ARMED_V1"}}}));
    EXPECT_EQ(once["value"]["next_send_override"], "ONCE");
    EXPECT_EQ(once["value"]["consent_hold"], false);
    EXPECT_EQ(once["manor_state"]["active_route"], kStandinRoute);
    // The reply's view and the state itself are both checked, since a view that reported the hold
    // lifted while store_hold stayed true would mislead the page.
    EXPECT_FALSE(with_state([](RoutingState& s) { return s.store_hold; }));
    // Arming ONCE costs a single state read, needed to compare the reviewed route with the active
    // one. No consent request goes to the Manor.
    EXPECT_EQ(request_kinds(), std::vector<std::string>{"RC_GET_STATE_V1"});

    // Clearing asks nothing and leaves nothing armed.
    manor().post("reset");
    // With clear_override the ONCE choice needs no expected_route, and it drops whatever override
    // is armed.
    json cleared = reply("selka_routing_consent_set", {{"choice", "ONCE"}, {"clear_override", true}});
    EXPECT_EQ(cleared["status"], "OK");
    EXPECT_EQ(cleared["local_receipts"], json::array({{{"authority_effect", "NONE"},
                                                       {"cloud_bytes_sent", false},
                                                       {"schema", "VIREO_OVERRIDE_CLEARED_V1"}}}));
    EXPECT_EQ(cleared["value"]["next_send_override"], "NONE");
    EXPECT_EQ(exchanges(), json::array());

    // A session end the Manor confirms lifts the hold it raised.
    json confirmed = reply("selka_session_end", {{"reason", "END_SESSION"}});
    EXPECT_EQ(confirmed["status"], "OK");
    EXPECT_EQ(confirmed["value"]["consent_hold"], false);
    EXPECT_FALSE(with_state([](RoutingState& s) { return s.store_hold; }));
}

// The brain is the same as the active route's, but provider, model and generation differ, so a
// matching brain alone does not make a reviewed route current.
TEST_F(RoutingCommandTest, OnceForAnotherRouteIsStaleAndLeavesNothingArmed) {
    const json other = {{"brain", "QIM"}, {"provider", "p"}, {"model_id", "m"}, {"route_generation", "g9"}};
    Reply answer = call("selka_routing_consent_set", once_input(other));
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value["code"], "ROUTE_STALE");
    EXPECT_FALSE(with_state([](RoutingState& s) { return s.turn_override.has_value(); }));
}

// Each owner choice moves the generation when it is accepted, before it gets the locks. A choice
// that later finds a newer generation gives up, so a slow earlier click cannot undo a later one.
TEST_F(RoutingCommandTest, OfOwnerChoicesWaitingForTheLocksOnlyTheLastAcceptedGoesOn) {
    struct Case {
        std::string_view name;
        std::string first_command;
        json first_input;
    };
    const Case cases[] = {
        {"two consent sets", "selka_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}},
        {"a session end, then a consent set", "selka_session_end", {{"reason", "END_SESSION"}}},
    };
    for (const Case& c : cases) {
        manor().post("reset");
        const std::string session = with_state([](RoutingState& s) { return s.session_id; });
        // Declared outside the locked scope because the answers are read after the lock is
        // released, when both commands can run on.
        std::optional<test::CallProbe> first, second;
        {
            // Holding the hub session keeps both commands waiting after they are accepted, which
            // makes the overlap certain instead of a matter of timing.
            auto held = world_.manor().lock();
            ASSERT_TRUE(held) << c.name;
            const std::uint64_t base = counter();
            first.emplace(c.first_command, "main", test::parse_json(json({{"input", c.first_input}}).dump()),
                          world_.app());
            ASSERT_TRUE(dispatch_invoke(first->invoke())) << c.name;
            // Waits until the first choice has moved the counter from base to base + 1 before the
            // second is dispatched. Without this wait the two could be accepted in either order.
            // The counter is atomic and read without the state lock, so it can be watched while
            // the commands are stuck.
            while (counter() != base + 1)
                std::this_thread::yield();
            second.emplace("selka_routing_consent_set", "main",
                           test::parse_json(R"({"input":{"choice":"LOCAL_PRIVATE"}})"), world_.app());
            ASSERT_TRUE(dispatch_invoke(second->invoke())) << c.name;
            // The lock may go only once the second choice has been counted as well; released
            // earlier, the first could finish before it was overtaken.
            while (counter() != base + 2)
                std::this_thread::yield();
        }
        auto overtaken = first->answer();
        auto last = second->answer();
        ASSERT_TRUE(overtaken && last) << c.name;
        EXPECT_FALSE(overtaken->resolved) << c.name;
        // The overtaken choice is rejected as a definite refusal, with no ambiguity and no retry,
        // since the newer choice now speaks for the owner.
        EXPECT_EQ(json::parse(overtaken->json), json({{"code", "CONSENT_HOLD"},
                                                      {"message", kConsentSentence},
                                                      {"outcome_ambiguous", false},
                                                      {"retry_allowed", false}}))
            << c.name;
        EXPECT_TRUE(last->resolved) << c.name << ": " << last->json;
        EXPECT_EQ(exchanges(), json::array()) << c.name << ": the overtaken choice asked nothing";
        // In the second case this shows that the overtaken session end did not replace the session
        // before it gave up.
        EXPECT_EQ(with_state([](RoutingState& s) { return s.session_id; }), session) << c.name;
    }
}

// A refused choice can still leave a mark. Its input was well formed, so it got past the bridge,
// and the thread guard then stopped it; until another choice goes through, reads report consent as
// held.
TEST_F(RoutingCommandTest, AChoiceRefusedBeforeItClaimsItsGenerationHoldsUntilTheNextChoice) {
    struct Case {
        std::string_view name;
        json refused_input;
        std::string refused_code;
        json way_out;
    };
    const Case cases[] = {
        {"thread guard",
         {{"choice", "FOREVER"}, {"expected_route", kStandinRoute}, {"thread_id", "manor-journal-x"}},
         "THREAD_NOT_CURRENT",
         {{"choice", "ONCE"}, {"clear_override", true}}},
    };
    for (const Case& c : cases) {
        Reply refused = call("selka_routing_consent_set", c.refused_input);
        EXPECT_FALSE(refused.resolved) << c.name;
        EXPECT_EQ(refused.value["code"], c.refused_code) << c.name;
        // The read itself resolves normally and does not lift the hold, so the page cannot clear
        // it by refreshing.
        json held = reply("selka_routing_state_get", json::object());
        EXPECT_EQ(held["value"]["consent_hold"], true) << c.name;
        EXPECT_EQ(held["value"]["current_consent"], "CONSENT_HOLD") << c.name;
        EXPECT_EQ(held["value"]["cloud_choices_enabled"], false) << c.name;
        // Clearing the override needs neither a route nor a grant, so it serves as the next choice
        // that releases the hold.
        reply("selka_routing_consent_set", c.way_out);
        json free = reply("selka_routing_state_get", json::object());
        EXPECT_EQ(free["value"]["consent_hold"], false) << c.name;
        EXPECT_EQ(free["value"]["cloud_choices_enabled"], true) << c.name;
    }
}

// A lease reported STOPPED ends the session through an ordinary state read: a new session id, no
// armed override and no thread consent, with no command from the owner.
TEST_F(RoutingCommandTest, AStoppedLeaseEndsTheSessionOnceAndThreadConsents) {
    // The grant is saved as well as added, so memory and disk agree beforehand and the disk check
    // at the end concerns the revocation.
    with_state([&](RoutingState& state) {
        state.threads.grants.push_back(test::thread_grant(state.binding, journal_id_));
        if (auto saved = save_thread_file(state); !saved) throw std::runtime_error(saved.error());
    });
    reply("selka_routing_consent_set", once_input(kStandinRoute));
    // Read after ONCE is armed and before the lease is stopped, so that a difference later on
    // comes from the state read.
    const std::string session = with_state([](RoutingState& s) { return s.session_id; });
    manor().post("routing/state", {{"lease", {{"state", "STOPPED"}}}});

    json stopped = reply("selka_routing_state_get", json::object());
    // The Manor answered properly, so the status is OK and not HELD; the stop shows in the
    // disabled cloud choices instead.
    EXPECT_EQ(stopped["status"], "OK");
    EXPECT_NE(stopped["value"]["session_generation"], session);
    EXPECT_EQ(stopped["value"]["next_send_override"], "NONE");
    EXPECT_EQ(stopped["value"]["thread_consent"], "NONE");
    EXPECT_EQ(stopped["value"]["cloud_choices_enabled"], false);
    with_state([](RoutingState& state) {
        // The grant stays in the list with a revoked status and is not erased; at() would throw if
        // it were gone.
        EXPECT_EQ(state.threads.grants.at(0).proof.status, kStatusRevoked);
        EXPECT_TRUE(stores_match_disk(state)) << "the revocation is on disk";
    });
}

// Both conditions are needed. The second case fails the Manor's answer alone and the third the
// disk comparison alone, and either is enough to keep the retry unavailable.
TEST_F(RoutingCommandTest, OnlyAnOkReadWithStoresMatchingDiskConfirmsTheReconcileHold) {
    struct Case {
        std::string_view name;
        bool manor_holds;
        bool memory_differs;
        bool expected_retry;
    };
    const Case cases[] = {
        {"confirmed", false, false, true},
        {"read answered HELD", true, false, false},
        {"memory differs from disk", false, true, false},
    };
    for (const Case& c : cases) {
        manor().post("reset");
        if (c.manor_holds) manor().post("routing/replies", kHeldReply);
        // The holds are put in place by hand, under the lock. Clearing and saving the turns first
        // makes memory equal to disk, whatever the previous case left behind.
        with_state([&](RoutingState& state) {
            state.turns.clear();
            (void)save_turn_file(state);
            state.store_hold = true;
            state.reconcile_hold = ReconcileHold{state.applied_generation, 0};
            // Recorded without a save, so memory holds a turn that the file lacks.
            if (c.memory_differs) record_frozen_turn(state, test::frozen_turn(state.binding, "unsaved"));
        });
        json read = reply("selka_routing_state_get", json::object());
        // The view's consent_retry_available and the state's reconcile_hold must agree: both are
        // present after a confirming read, and both absent otherwise.
        EXPECT_EQ(read["value"]["consent_retry_available"], c.expected_retry) << c.name;
        EXPECT_EQ(with_state([](RoutingState& s) { return s.reconcile_hold.has_value(); }), c.expected_retry)
            << c.name;
    }
}

// The routing state belongs to one pairing. Changing the Manor's id in the client's store changes
// the binding, and the next routing command notices it, even a plain status query.
TEST_F(RoutingCommandTest, ANewPairingReplacesTheStateOnce) {
    const std::string session = with_state([](RoutingState& s) { return s.session_id; });
    const std::uint64_t before = counter();
    {
        auto guard = world_.manor().lock();
        ASSERT_TRUE(guard);
        (*guard)->store().manor_id = "manor-elsewhere";
    }
    struct Case {
        std::string_view name;
        std::uint64_t advance;
        bool same_session;
    };
    // The second case repeats the call against the state that the first one replaced. It catches a
    // binding that is compared but not stored, which would give a new session on each call.
    const Case cases[] = {{"new binding", 1, false}, {"same binding again", 0, true}};
    std::string last = session;
    for (const Case& c : cases) {
        const std::uint64_t start = counter();
        Reply answer = call("selka_turn_status_get", {{"turn_id", "turn-x"}});
        // The code is the same both times, so the replacement shows only in the counter and the
        // session id.
        EXPECT_EQ(answer.value["code"], "UNKNOWN_TURN_ID") << c.name;
        EXPECT_EQ(counter() - start, c.advance) << c.name;
        const std::string now = with_state([](RoutingState& s) { return s.session_id; });
        // Compared with the session after the previous case, not with the original, because the
        // first case has already replaced that one.
        EXPECT_EQ(now == last, c.same_session) << c.name;
        last = now;
    }
    EXPECT_EQ(counter(), before + 1);
}

// A task that throws while it holds both locks may have left the state half changed. Both locks
// are then poisoned, and later commands refuse to work on what is behind them.
TEST_F(RoutingCommandTest, AFailedTaskPoisonsBothLocksForRoutingAndHubCommands) {
    // The two results stay in scope until the throw unwinds them, and leaving by an exception is
    // what poisons the locks. The guard around the task turns the exception into an INTERNAL
    // outcome, so it does not reach the test.
    RoutingOutcome failed = run_routing_task_guarded([this]() -> RoutingOutcome {
        auto manor = local_state_poisoned_error(world_.manor());
        auto state = local_state_poisoned_error(*stores_.state);
        throw std::runtime_error("a routing task failed half-way");
    });
    // Fatal on purpose: reading error() below needs an outcome that failed.
    ASSERT_FALSE(failed);
    EXPECT_EQ(serialize_routing_error(failed.error()),
              test::parse_json(
                  R"({"code":"INTERNAL","message":"Routing state could not be verified. Your draft stays )"
                  R"(here.","outcome_ambiguous":false,"retry_allowed":false})"));
    EXPECT_TRUE(world_.manor().is_poisoned());
    EXPECT_TRUE(stores_.state->is_poisoned());
    // Commands that come later get a different code from the task that failed:
    // LOCAL_STATE_POISONED here, INTERNAL there.
    const std::string poisoned =
        R"({"code":"LOCAL_STATE_POISONED","message":"Native routing state is held. )"
        R"(Your draft stays here.","outcome_ambiguous":false,"retry_allowed":false})";
    for (std::string_view command : {"selka_routing_state_get", "selka_turn_status_get"}) {
        json input = command == "selka_turn_status_get" ? json{{"turn_id", "t"}} : json::object();
        EXPECT_EQ(world_.call(std::string(command), {{"input", input}}).json, poisoned) << command;
    }
    // A command outside routing shares the hub session, so it is refused too, with the hub's own
    // answer instead of the routing record.
    EXPECT_EQ(world_.call("manor_brain").json, test::kPoisonedHold);
}

// Here just the routing state is poisoned. The command has to give back the hub session when it
// refuses, or every later command that needs it would be blocked.
TEST_F(RoutingCommandTest, APoisonedRoutingStateReleasesTheHubSession) {
    try {
        // Unwinding destroys the guard while the exception is in flight, which poisons the lock;
        // the exception itself is of no interest and is swallowed.
        auto guard = stores_.state->lock();
        throw std::runtime_error("a holder failed half-way");
    } catch (const std::runtime_error&) {
    }
    Reply answer = call("selka_routing_state_get", json::object());
    EXPECT_EQ(answer.value["code"], "LOCAL_STATE_POISONED");
    // try_lock returns at once, so a session that was still held fails the test instead of hanging
    // it. It also shows that the hub's lock was not poisoned along with the state's.
    EXPECT_TRUE(world_.manor().try_lock().has_value()) << "the hub session was released";
    // The refusal came before any request to the Manor.
    EXPECT_EQ(exchanges(), json::array());
}

} // namespace
} // namespace selka
