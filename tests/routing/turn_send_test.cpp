// The turn send as the page reaches it: `selka_turn_send` through the real command table
// and dispatcher, the device paired with the stand-in Manor on an ephemeral loopback port,
// consents seeded through the routing stores' own writers. Every test ends by asking the
// stand-in's per-turn send counts whether any turn was ever sent twice.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hub/manor_lock.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/routing_receipts.hpp"
#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "routing/consent_records.hpp"
#include "routing/routing_exchange.hpp"
#include "routing/turn_ledger.hpp"
#include "routing/turn_send.hpp"
#include "routing/turn_status.hpp"
#include "routing_fixtures.hpp"
#include "shell/command_table.hpp"
#include "support/processes.hpp"
#include "turn_send_fixture.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::kStandinRoute;
using test::payload_of;

// `expect_error` compares these sentences as whole strings, so any change to the wording the page
// is shown has to be repeated here. This one goes with two codes: `CONSENT_HOLD`, and
// `OWNER_STORE_UNAVAILABLE` when the ledger cannot be written.
constexpr std::string_view kConsentSentence = "Consent state could not be verified. No new turn was sent.";
// Expected with `INVALID_INPUT`, when a message id comes back with another payload or thread, even
// though the sentence itself speaks of the adapter.
constexpr std::string_view kAdapterSentence =
    "The Manor routing adapter is unavailable or returned an invalid response. Your draft stays here.";
constexpr std::string_view kOnceSentence =
    "This Once attempt is closed. Save a new draft and choose consent before sending it.";
// The one sentence here that is expected with `outcome_ambiguous` true; the others belong to
// refusals where it is certain that nothing went out.
constexpr std::string_view kUnconfirmedSentence =
    "Delivery is unconfirmed. Check this turn's status before sending again.";
// Differs from `kStandinRoute` in everything but the brain, so a grant for one must not cover the
// other.
const json kOtherRoute = {{"brain", "QIM"}, {"provider", "p"}, {"model_id", "m"}, {"route_generation", "g9"}};

// The defaults describe a rejected call with a null value, which matches no expected error; a call
// that never answered therefore fails its check.
struct Reply {
    bool resolved = false;
    json value;
};

// Each test gets a new fixture, hence a newly paired device with no turn ledger. Within one test
// the ledger keeps growing, which is why looping cases number their message ids: an id used before
// would be a repeat and not a new send.
class TurnSendTest : public ::testing::Test {
protected:
    void TearDown() override {
        paired_.fold_sends();
        EXPECT_EQ(paired_.turns_sent_twice(), std::vector<std::string>{}) << "a turn was sent twice";
    }

    test::ManorStandin& manor() { return paired_.manor(); }
    const std::string& journal() const { return paired_.journal_id(); }
    // The id depends on the binding and the message id alone, not on the thread or the payload.
    // The same message id on another thread therefore names the same turn.
    std::string turn_id_of(std::string_view client_message_id) const {
        return derive_turn_id(paired_.binding(), std::string(client_message_id));
    }

    Reply call(std::string command, const json& input) {
        test::Answer answer = paired_.world().call(std::move(command), {{"input", input}});
        return Reply{answer.resolved, json::parse(answer.json)};
    }
    // Without a payload the text follows from the message id, so sending an id twice is a faithful
    // repeat. Pass a payload only to act out an id reused for other text.
    Reply send(std::string_view client_message_id, std::optional<std::string> payload = std::nullopt) {
        return call("selka_turn_send", {{"thread_id", journal()},
                                        {"client_message_id", client_message_id},
                                        {"payload", payload.value_or(payload_of(client_message_id))}});
    }
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
    // checks.
    void arm(const json& choice) {
        Reply armed = call("selka_routing_consent_set", choice);
        ASSERT_TRUE(armed.resolved) << armed.value.dump();
    }
    void arm_once() { arm({{"choice", "ONCE"}, {"expected_route", kStandinRoute}}); }

    // The lock is held until `fn` returns, so `fn` must not call `with_state` again. The plain
    // `auto` return type copies a result that `fn` hands back by reference, so no reference into
    // the state outlives the lock.
    template <typename Fn>
    auto with_state(Fn fn) {
        auto guard = paired_.stores().state->lock();
        if (!guard) throw std::runtime_error("the routing state is poisoned");
        return fn(**guard);
    }
    // Adds to the grants already there and saves the owner file, so a child process loading the
    // same directory finds the grant too.
    void grant_forever(const json& route = kStandinRoute) {
        with_state([&](RoutingState& state) { test::TurnSendWorld::grant_forever(state, route); });
    }
    void grant_thread() {
        with_state(
            [&](RoutingState& state) { test::TurnSendWorld::grant_thread(state, kStandinRoute, journal()); });
    }
    // The owner choices are settled again: the generation caught up and no hold left.
    void settle() {
        with_state([](RoutingState& state) {
            // Some cases raise the counter alone, which leaves it ahead of `applied_generation`
            // and holds every later send. Grants, the ledger and `reconcile_hold` stay as they
            // are; a test that sets the latter clears it itself.
            state.applied_generation = state.generation_counter->load();
            state.store_hold = false;
            state.local_private_override = false;
            state.turn_override.reset();
        });
    }

    // Reads the file and not the state in memory, because only what is on disk survives a killed
    // process. A missing ledger counts as not frozen.
    bool frozen_on_disk(std::string_view client_message_id) {
        const json ledger = paired_.ledger();
        if (ledger.is_null()) return false;
        for (const json& turn : ledger["turns"])
            if (turn["client_message_id"] == client_message_id) return true;
        return false;
    }
    // A closed Once attempt is kept in a list apart from the frozen turns: a frozen id is asked
    // about later, a closed one is refused.
    bool closed_on_disk(std::string_view client_message_id) {
        const json ledger = paired_.ledger();
        if (ledger.is_null()) return false;
        for (const json& attempt : ledger["closed_once_attempts"])
            if (attempt["client_message_id"] == client_message_id) return true;
        return false;
    }

    test::TurnSendWorld paired_;
};

void expect_error(const Reply& answer, std::string_view code, std::string_view message, bool ambiguous,
                  std::string_view name) {
    EXPECT_FALSE(answer.resolved) << name << ": " << answer.value.dump();
    // The whole object is compared, so a missing or an extra field fails as well. `retry_allowed`
    // is false for every error expected here, whether or not the outcome is ambiguous.
    EXPECT_EQ(answer.value, json({{"code", code},
                                  {"message", message},
                                  {"outcome_ambiguous", ambiguous},
                                  {"retry_allowed", false}}))
        << name;
}

// Seeds one mix of consents per case, sends a new message and follows the winning consent through
// the request, the page's answer and the ledger. A Once beats both grants, and a FOREVER grant
// beats one for the thread.
TEST_F(TurnSendTest, AnAnsweredSendCarriesTheConsentThatWinsAndItsProof) {
    struct Case {
        std::string_view name;
        bool forever;
        bool thread;
        bool once;
        bool lease_without_id;
        std::string_view scope;
        std::size_t receipts;
    };
    // The flags are forever, thread, once and lease without id. In the third row both grants exist
    // and FOREVER must win; in the fourth a Once is armed on top of both. A null lease id makes
    // the answer carry six receipts instead of five.
    const Case cases[] = {
        {"forever", true, false, false, false, "FOREVER", 5},
        {"this thread", false, true, false, false, "THIS_SESSION", 5},
        {"forever over this thread", true, true, false, false, "FOREVER", 5},
        {"once over both", true, true, true, false, "ONCE", 5},
        {"a lease without an id", true, false, false, true, "FOREVER", 6},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string message = "answered-" + std::to_string(round++);
        // Clears memory and files alike. Were the first case's FOREVER grant left, the second case
        // would send under it and not under its thread grant.
        with_state([](RoutingState& state) {
            state.owner.grants.clear();
            state.threads.grants.clear();
            (void)save_owner_file(state);
            (void)save_thread_file(state);
        });
        if (c.forever) grant_forever();
        if (c.thread) grant_thread();
        if (c.once) arm_once();
        // Comes after arming, so that an exchange made by the arming does not show up among the
        // send's own. The lease script below has to follow the reset for the same reason of order:
        // it must still be in force when the send asks for the state.
        paired_.reset_manor();
        if (c.lease_without_id) manor().post("routing/state", {{"lease", {{"lease_id", nullptr}}}});

        Reply answer = send(message);
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        // The send first asks for the Manor's state and then sends once. An accepted reply needs
        // no status question after it.
        EXPECT_EQ(paired_.request_kinds(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SEND_TURN_V1"}))
            << c.name;
        const json request = paired_.requests_of("RC_SEND_TURN_V1").at(0);
        // A reference into `request`, which therefore has to outlive it.
        const json& context = request["decision_context"];
        EXPECT_EQ(context["scope"], c.scope) << c.name;
        EXPECT_EQ(context["route"], kStandinRoute) << c.name;
        // The grants were cleared above, so index 0 is the grant this case seeded. The request
        // must carry that grant's context unchanged, not one built anew for the send.
        with_state([&](RoutingState& state) {
            if (c.scope == "FOREVER") {
                EXPECT_EQ(context, state.owner.grants.at(0).context.get()) << c.name;
            }
            if (c.scope == "THIS_SESSION") {
                EXPECT_EQ(context, state.threads.grants.at(0).proof.context.get()) << c.name;
                EXPECT_EQ(context["session_generation"], derive_thread_binding(state.binding, journal()))
                    << c.name;
            }
            // A Once leaves no grant to compare with, so its context is checked against the
            // binding instead, and the override must be gone after a single send.
            if (c.scope == "ONCE") {
                EXPECT_EQ(context["source"], "TURN_OVERRIDE") << c.name;
                EXPECT_TRUE(check_consent_proof(context, state.binding)) << c.name;
                EXPECT_FALSE(state.turn_override.has_value()) << c.name << ": the Once was spent";
            }
        });
        EXPECT_EQ(request["payload"], payload_of(message)) << c.name;
        EXPECT_EQ(request["payload_sha256"], wire_sha256_hex(payload_of(message))) << c.name;
        EXPECT_EQ(request["expected_route"], kStandinRoute) << c.name;
        // A lease without an id has to travel as an explicit null. Both branches are wrapped in
        // `json` because the conditional needs one common type.
        EXPECT_EQ(request["expected_lease_id"], c.lease_without_id ? json(nullptr) : json("lease-stand-in"))
            << c.name;

        const json& reply = answer.value;
        EXPECT_EQ(reply["status"], "TERMINAL") << c.name;
        EXPECT_EQ(reply["retry_allowed"], false) << c.name;
        EXPECT_EQ(reply["local_receipts"], json::array()) << c.name;
        // Asserted before the loop below, which would pass without checking a thing if the list
        // were empty.
        ASSERT_EQ(reply["manor_receipts"].size(), c.receipts) << c.name;
        for (const json& receipt : reply["manor_receipts"])
            EXPECT_TRUE(verify_receipt_hash(receipt)) << c.name << ": " << receipt.dump();
        const json& value = reply["value"];
        EXPECT_EQ(value["turn_id"], turn_id_of(message)) << c.name;
        EXPECT_EQ(value["client_message_id"], message) << c.name;
        EXPECT_EQ(value["thread_id"], journal()) << c.name;
        EXPECT_EQ(value["payload_sha256"], wire_sha256_hex(payload_of(message))) << c.name;
        EXPECT_EQ(value["turn_result"]["turn_id"], turn_id_of(message)) << c.name;
        EXPECT_EQ(value["draft_retained"], false) << c.name;
        EXPECT_EQ(value["model_route_mismatch"], nullptr) << c.name;

        // The ledger holds the turn as it was sent, the payload itself nowhere.
        const json ledger = paired_.ledger();
        // `round` was already raised for this case and clearing the grants leaves the ledger
        // alone, so the first case expects one turn and the fifth expects five.
        ASSERT_EQ(ledger["turns"].size(), static_cast<std::size_t>(round)) << c.name;
        // Stays null if no turn matches; the comparisons below then fail instead of passing
        // unnoticed.
        json frozen;
        for (const json& turn : ledger["turns"])
            if (turn["client_message_id"] == message) frozen = turn;
        EXPECT_EQ(frozen["turn_id"], turn_id_of(message)) << c.name;
        EXPECT_EQ(frozen["context"], context) << c.name;
        // `frozen` is not const, so `[]` on a missing key would insert null, and that equals the
        // expected value in the case without a lease id. This check tells a stored null from an
        // absent field.
        ASSERT_TRUE(frozen.contains("expected_lease_id")) << c.name;
        EXPECT_EQ(frozen["expected_lease_id"], request["expected_lease_id"]) << c.name;
        // Searches the raw bytes, so the text would be found under any key. A payload such as
        // "Hello from answered-0" holds no character that JSON escapes, so it would appear there
        // literally.
        EXPECT_EQ(test::read_file(paired_.ledger_file()).find(payload_of(message)), std::string::npos)
            << c.name;
    }
}

// LOCAL_PRIVATE is armed once, before the loop, and has to outlast every case. The FOREVER grant
// shows that it wins over a consent that would otherwise let the turn go.
TEST_F(TurnSendTest, LocalPrivateKeepsTheDraftHereAndStaysArmed) {
    struct Case {
        std::string_view name;
        std::string message;
        std::function<void(RoutingState&)> prepare;
    };
    const Case cases[] = {
        {"a new message", "local-new", [](RoutingState&) {}},
        {"a frozen message", "local-frozen",
         [](RoutingState& state) {
             // A frozen id normally leads to a status question. With LOCAL_PRIVATE armed even that
             // question must not leave the device.
             record_frozen_turn(state, test::frozen_turn(state.binding, "local-frozen"));
             (void)save_turn_file(state);
         }},
        {"while the stores are held", "local-held", [](RoutingState& state) { state.store_hold = true; }},
    };
    grant_forever();
    arm({{"choice", "LOCAL_PRIVATE"}});
    for (const Case& c : cases) {
        with_state(c.prepare);
        paired_.reset_manor();
        // Taken after `prepare`, since the frozen case writes the ledger itself.
        const auto files = paired_.store_bytes();
        const std::size_t requests = manor().requests(test::kRoutingConsentPath).size();

        Reply answer = send(c.message);
        // Keeping the draft here is an answer, not an error: the call resolves, with the status
        // BLOCKED.
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        const json& reply = answer.value;
        EXPECT_EQ(reply["status"], "BLOCKED") << c.name;
        EXPECT_EQ(reply["failure_code"], "LOCAL_PRIVATE") << c.name;
        EXPECT_EQ(reply["safe_detail"], "This draft stays on this device and was not sent.") << c.name;
        EXPECT_EQ(reply["local_receipts"], json::array({{{"authority_effect", "NONE"},
                                                         {"cloud_bytes_sent", false},
                                                         {"draft_retained", true},
                                                         {"schema", "VIREO_LOCAL_PRIVATE_V1"}}}))
            << c.name;
        EXPECT_EQ(reply["manor_receipts"], json::array()) << c.name;
        EXPECT_EQ(reply["value"]["draft_retained"], true) << c.name;
        EXPECT_EQ(reply["value"]["cloud_bytes_sent"], false) << c.name;
        EXPECT_EQ(reply["value"]["cloud_choices_enabled"], false) << c.name;
        EXPECT_EQ(reply["value"]["next_send_override"], "LOCAL_PRIVATE") << c.name;
        EXPECT_EQ(manor().requests(test::kRoutingConsentPath).size(), requests) << c.name << ": no traffic";
        EXPECT_EQ(paired_.store_bytes(), files) << c.name << ": no file changed";
        // The answer above says the override is still armed; this confirms it in the state that
        // the next send will read.
        EXPECT_TRUE(with_state([](RoutingState& s) { return s.local_private_override; })) << c.name;
        // Lifts the hold alone. `settle` would disarm LOCAL_PRIVATE as well, and a case added
        // after this one would then really send.
        with_state([](RoutingState& state) { state.store_hold = false; });
    }
}

// One real send, then the same id and text again under three conditions. Each repeat may only ask
// for the status, even while the stores are held or with a new Once armed.
TEST_F(TurnSendTest, ARepeatedSendIsOnlyAStatusQuestion) {
    struct Case {
        std::string_view name;
        std::function<void()> prepare;
        bool once_spent;
    };
    grant_forever();
    Reply first = send("repeat-1");
    ASSERT_TRUE(first.resolved) << first.value.dump();
    const Case cases[] = {
        {"plain repeat", [] {}, false},
        {"while the stores are held",
         [this] { with_state([](RoutingState& state) { state.store_hold = true; }); }, false},
        {"with Once armed", [this] { arm_once(); }, true},
    };
    for (const Case& c : cases) {
        // Runs before the reset and the snapshot, so neither the arming's exchanges nor its effect
        // on the files is put down to the repeat.
        c.prepare();
        paired_.reset_manor();
        const auto files = paired_.store_bytes();
        Reply answer = send("repeat-1");
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        EXPECT_EQ(answer.value["status"], "TERMINAL") << c.name;
        EXPECT_EQ(answer.value["value"]["turn_id"], turn_id_of("repeat-1")) << c.name;
        EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{"RC_TURN_STATUS_V1"}) << c.name;
        // Holds for the armed Once too: the repeat uses it up in memory, but records no closed
        // attempt, since the turn is already frozen.
        EXPECT_EQ(paired_.store_bytes(), files) << c.name << ": the ledger is not written";
        EXPECT_FALSE(with_state([](RoutingState& s) { return s.turn_override.has_value(); })) << c.name;
        if (c.once_spent) {
            EXPECT_EQ(answer.value["value"]["next_send_override"], "NONE") << c.name;
        }
        // Without this the hold of the second case would still be there for the third.
        settle();
    }
    paired_.fold_sends();
    EXPECT_EQ(paired_.sends_of(turn_id_of("repeat-1")), 1);
}

// Seeds the ledger with an id, then sends that id with one thing changed. The refusal has to come
// before any request and leave the record as it was, for frozen turns and closed Once attempts
// alike.
TEST_F(TurnSendTest, AMessageIdReusedForAnotherPayloadOrThreadIsRefused) {
    struct Case {
        std::string_view name;
        bool frozen; // else only a closed Once attempt
        std::string_view ledger_thread;
        std::optional<std::string> payload;
    };
    const Case cases[] = {
        {"frozen, another payload", true, "", "another text"},
        {"frozen, another thread", true, "manor-journal-other", std::nullopt},
        {"closed, another payload", false, "", "another text"},
        {"closed, another thread", false, "manor-journal-other", std::nullopt},
    };
    // A valid consent is in place, so a refusal cannot be put down to a lack of one.
    grant_forever();
    int round = 0;
    for (const Case& c : cases) {
        const std::string message = "reuse-" + std::to_string(round++);
        with_state([&](RoutingState& state) {
            // An empty `ledger_thread` stands for the thread that `send` uses. Seeding the record
            // directly is what lets it name another thread.
            const std::string thread = c.ledger_thread.empty() ? journal() : std::string(c.ledger_thread);
            if (c.frozen) {
                Frozen turn = test::frozen_turn(state.binding, message, thread);
                // Gives the record the hash of the text the id stands for. With another thread the
                // payload then matches, and with another payload the thread does, so exactly one
                // thing differs in each case.
                turn.payload_sha256 = wire_sha256_hex(payload_of(message));
                record_frozen_turn(state, turn);
            } else {
                close_once_attempt(state, {message, thread, wire_sha256_hex(payload_of(message))});
            }
            (void)save_turn_file(state);
        });
        paired_.reset_manor();
        const auto files = paired_.store_bytes();
        expect_error(send(message, c.payload), "INVALID_INPUT", kAdapterSentence, false, c.name);
        EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(paired_.store_bytes(), files) << c.name;
    }
}

// A Once allows a single attempt, even one that fails. The failed send must close the attempt on
// disk, so that sending the id again is refused instead of being taken for a new turn.
TEST_F(TurnSendTest, ASpentOnceIsClosedOnDiskAndItsRetryRefused) {
    struct Case {
        std::string_view name;
        std::function<void()> after_arming;
        std::string_view code;
        std::string_view message;
        std::vector<std::string> kinds;
    };
    const Case cases[] = {
        {"the route moved",
         [this] {
             manor().post("routing/state", {{"active_route", kOtherRoute}});
         },
         "TURN_ATTEMPT_CLOSED",
         kOnceSentence,
         {"RC_GET_STATE_V1"}},
        {"the stores are held",
         [this] { with_state([](RoutingState& state) { state.store_hold = true; }); },
         "CONSENT_HOLD",
         kConsentSentence,
         {}},
    };
    int round = 0;
    for (const Case& c : cases) {
        const std::string message = "once-" + std::to_string(round++);
        arm_once();
        paired_.reset_manor();
        // Has to follow both steps above: the Once is armed for the old route with the stores
        // free, and the changed state is set after the reset.
        c.after_arming();
        expect_error(send(message), c.code, c.message, false, c.name);
        EXPECT_EQ(paired_.request_kinds(), c.kinds) << c.name;
        // Closed and not frozen: the turn was never about to leave, so there is no status to ask
        // for.
        EXPECT_TRUE(closed_on_disk(message)) << c.name;
        EXPECT_FALSE(frozen_on_disk(message)) << c.name;

        // The hold is lifted and no new Once is armed. What refuses the retry is the closed
        // attempt in the ledger, and it does so before any request.
        paired_.reset_manor();
        settle();
        expect_error(send(message), "TURN_ATTEMPT_CLOSED", kOnceSentence, false,
                     std::string(c.name) + " retry");
        EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(TurnSendTest, WithoutConsentForTheActiveRouteNothingIsRecorded) {
    // A consent exists, but for another route; it must not be stretched to the route the Manor
    // reports.
    grant_forever(kOtherRoute);
    expect_error(send("no-consent"), "CONSENT_HOLD", "Choose where this turn may go. Nothing was sent.",
                 false, "no consent");
    // The active route is known only from the Manor, so this one question goes out before the
    // missing consent can be noticed.
    EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{"RC_GET_STATE_V1"});
    // Null means that the file was never created, which is stricter than an empty ledger. It can
    // be expected because the fixture starts without one.
    EXPECT_TRUE(paired_.ledger().is_null());
    EXPECT_TRUE(
        with_state([](RoutingState& s) { return s.turns.empty() && s.closed_once_attempts.empty(); }));
}

// Lets an owner choice arrive at three moments: before the send begins, while it waits for the
// Manor's state, and between freezing the turn and sending it. The request must not leave in any
// of them; only the last leaves a frozen turn behind.
TEST_F(TurnSendTest, AnOwnerChoiceAcceptedBeforeTheRequestLeavesStopsTheSend) {
    struct Case {
        std::string_view name;
        std::function<Reply(const std::string&)> send_while_choosing;
        bool frozen;
        std::vector<std::string> kinds;
    };
    const Case cases[] = {
        {"before the route guard",
         [this](const std::string& message) {
             // Raises the counter without applying anything, which is how a choice that is
             // accepted but not yet carried out looks to the send.
             with_state([](RoutingState& state) { state.generation_counter->fetch_add(1); });
             return send(message);
         },
         false,
         {}},
        {"while the Manor holds its state reply",
         [this](const std::string& message) {
             // The send's first request is the state query, so that is the reply being held.
             manor().post("routing/replies", {{"hold", true}});
             // `call` would wait for the answer. A probe leaves the send pending, so the choice
             // can be dispatched meanwhile.
             test::CallProbe sending("selka_turn_send", "main",
                                     test::parse_json(json({{"input",
                                                             {{"thread_id", journal()},
                                                              {"client_message_id", message},
                                                              {"payload", payload_of(message)}}}})
                                                          .dump()),
                                     paired_.world().app());
             EXPECT_TRUE(dispatch_invoke(sending.invoke()));
             // Makes sure the state query has reached the Manor before the choice is made;
             // otherwise this could turn into the first case.
             EXPECT_TRUE(test::poll_until([&] { return manor().get("routing").at("held_replies") == 1; }));
             // Read from the atomic counter and not through `with_state`, since the pending send
             // may be holding the state's lock.
             const std::uint64_t before = paired_.stores().generation->load();
             test::CallProbe choosing("selka_routing_consent_set", "main",
                                      test::parse_json(R"({"input":{"choice":"LOCAL_PRIVATE"}})"),
                                      paired_.world().app());
             EXPECT_TRUE(dispatch_invoke(choosing.invoke()));
             // The choice must raise the counter while the reply is still held: from 3 to 4, say.
             // Released earlier, the send could get past its checks with the old generation.
             EXPECT_TRUE(test::poll_until([&] { return paired_.stores().generation->load() == before + 1; }));
             manor().post("routing/release");
             // Collected only after the release, because the send cannot finish while its state
             // reply is held back.
             auto answer = sending.answer();
             EXPECT_TRUE(choosing.answer().has_value());
             return answer ? Reply{answer->resolved, json::parse(answer->json)} : Reply{};
         },
         false,
         {"RC_GET_STATE_V1"}},
        {"after the turn is frozen",
         [this](const std::string& message) {
             // Calls `send_turn` directly, as the dispatcher offers no way to step in between
             // freezing and sending. The locks are therefore taken here, and both guards must live
             // until the call returns, since the log and `state` refer to what they guard.
             auto hub = local_state_poisoned_error(paired_.world().manor());
             auto routing = local_state_poisoned_error(*paired_.stores().state);
             if (!hub || !routing) throw std::runtime_error("a lock is poisoned");
             RoutingExchangeLog log(**hub);
             const json input = {
                 {"thread_id", journal()}, {"client_message_id", message}, {"payload", payload_of(message)}};
             RoutingState& state = **routing;
             // The callback runs once the turn is on disk and before the request goes out. Raising
             // the counter there must still stop the send.
             auto sent = send_turn(state, log, input, [&state] { state.generation_counter->fetch_add(1); });
             // The error is the bare string from `send_turn`, not the object the page receives;
             // the loop below tells the two apart by that. If the turn did go out, "sent" fails
             // the comparison.
             return Reply{false, sent ? json("sent") : json(sent.error())};
         },
         true,
         {"RC_GET_STATE_V1"}},
    };
    // The thread's consent: it stays the turn's consent while the standing scope is held
    // by the choice in flight, so the send reaches the fences themselves.
    grant_forever();
    grant_thread();
    int round = 0;
    for (const Case& c : cases) {
        const std::string message = "fence-" + std::to_string(round++);
        paired_.reset_manor();
        Reply answer = c.send_while_choosing(message);
        if (answer.value.is_string()) {
            EXPECT_EQ(answer.value, "CONSENT_HOLD: newer owner choice is in effect") << c.name;
        } else {
            expect_error(answer, "CONSENT_HOLD", kConsentSentence, false, c.name);
        }
        EXPECT_EQ(paired_.request_kinds(), c.kinds) << c.name;
        EXPECT_EQ(frozen_on_disk(message), c.frozen) << c.name;
        // Brings the counter level again and disarms the LOCAL_PRIVATE chosen in the second case,
        // which would otherwise answer the next case's send with BLOCKED.
        settle();
        if (!c.frozen) continue;
        // Frozen but never sent: from now on only its status is asked, and the Manor
        // never saw it.
        paired_.reset_manor();
        // With the hold gone, the ledger alone decides. The Manor does not know the turn, yet the
        // answer stays ambiguous and does not invite a new send.
        expect_error(send(message), "SEND_OUTCOME_UNKNOWN", kUnconfirmedSentence, true,
                     std::string(c.name) + " resend");
        EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{"RC_TURN_STATUS_V1"}) << c.name;
    }
}

// Once the request may have left, the send settles a missing or unusable reply with one status
// question. If that fails too, the page is told the outcome is unknown, and later sends of the id
// only ask again.
TEST_F(TurnSendTest, AnUnsettledOutcomeIsAskedAboutNeverSentAgain) {
    // Faults are used up in order, one per request. This harmless delay takes the state query's
    // turn, so that the drops fall on the requests after it.
    const json kReachable = {{"path", test::kRoutingConsentPath}, {"delay_ms", 1}};
    const json kDropped = {{"path", test::kRoutingConsentPath}, {"drop", true}};
    struct Case {
        std::string_view name;
        std::vector<json> scripts; // routing/replies, in order
        std::vector<json> faults;  // the shared faults, in order
        std::string_view code;     // empty: resolves with `status`
        std::string_view status;
        std::vector<std::string> kinds;
        bool reply_reached_turn_check; // the wire accepted the send's reply
    };
    // The empty script leaves the state reply as it is, so the second one applies to the send. In
    // the last case three faults meet three requests, but `kinds` names only the state query,
    // because dropped requests are not among the exchanges.
    const Case cases[] = {
        {"reply dropped after the Manor handled the send",
         {json::object(), {{"drop_after_handling", true}}},
         {},
         "",
         "TERMINAL",
         {"RC_GET_STATE_V1", "RC_SEND_TURN_V1", "RC_TURN_STATUS_V1"},
         false},
        {"reply refused by the turn check, then an accepted status",
         {json::object(), {{"set", {{"turn_result", {{"turn_id", "turn-other"}}}}}}},
         {},
         "",
         "TERMINAL",
         {"RC_GET_STATE_V1", "RC_SEND_TURN_V1", "RC_TURN_STATUS_V1"},
         true},
        {"send and status unreachable",
         {},
         {kReachable, kDropped, kDropped},
         "SEND_OUTCOME_UNKNOWN",
         "",
         {"RC_GET_STATE_V1"},
         false},
    };
    grant_forever();
    int round = 0;
    for (const Case& c : cases) {
        const std::string message = "unsettled-" + std::to_string(round++);
        paired_.reset_manor();
        for (const json& script : c.scripts)
            manor().post("routing/replies", script);
        for (const json& fault : c.faults)
            manor().fault(fault);
        Reply answer = send(message);
        EXPECT_EQ(paired_.request_kinds(), c.kinds) << c.name;
        EXPECT_TRUE(frozen_on_disk(message)) << c.name;
        if (c.reply_reached_turn_check) {
            // Index 0 is the state query and index 1 the send. The altered reply must pass the
            // wire check, or the test would show a refusal by that check and not by the turn
            // check.
            const json exchange = manor().get("routing").at("exchanges").at(1);
            EXPECT_TRUE(check_routing_reply(exchange["request"], exchange["reply"])) << c.name;
        }
        if (!c.code.empty()) {
            expect_error(answer, c.code, kUnconfirmedSentence, true, c.name);
            // The next send of it is a status question only.
            paired_.reset_manor();
            // Now the status question gets through, but the Manor never took the send, so it
            // cannot settle the outcome either.
            expect_error(send(message), c.code, kUnconfirmedSentence, true, std::string(c.name) + " again");
            EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{"RC_TURN_STATUS_V1"}) << c.name;
            continue;
        }
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        EXPECT_EQ(answer.value["status"], c.status) << c.name;
        // The status reply is the result, not the send's.
        EXPECT_EQ(answer.value["value"]["turn_result"]["turn_id"], turn_id_of(message)) << c.name;
        // As many receipts as an ordinary answered send carries: the way round through the status
        // question loses none.
        EXPECT_EQ(answer.value["manor_receipts"].size(), 5U) << c.name;
    }
}

// Whatever the Manor decided, a well-formed reply settles the turn: the call resolves and no
// status question follows. Failures reach the page as a status and a failure code, not as a
// rejected call.
TEST_F(TurnSendTest, EachOutcomeOfTheManorReachesThePage) {
    struct Case {
        std::string_view outcome;
        std::string_view status;
        std::string_view failure_code; // empty: none
        // A `json` and not a bool because there are three answers: true, false, and null where
        // neither is claimed. A refusal by the provider gives true, a timeout before dispatch
        // false, an unknown outcome null.
        json cloud_bytes_sent;
        json observed_model;
        bool dispatch_outcome_unknown;
    };
    const Case cases[] = {
        {"held", "HELD", "MANOR_HOLD", false, nullptr, false},
        {"blocked", "BLOCKED", "CONSENT_INVALID", false, nullptr, false},
        {"refused", "FAILED_OPEN", "PROVIDER_REFUSED", true, "stand-in-model", false},
        {"timeout_before_dispatch", "FAILED_OPEN", "PROVIDER_TIMEOUT", false, nullptr, false},
        {"session_exhausted", "FAILED_OPEN", "PROVIDER_SESSION_EXHAUSTED", true, "stand-in-model", false},
        {"answered_by_another_model", "TERMINAL", "", nullptr, "stand-in-other-model", false},
        // The Manor's own receipts say it does not know whether the provider got the
        // turn: a settled answer that says so, not a doubt of this client's.
        {"outcome_unknown", "FAILED_OPEN", "DISPATCH_OUTCOME_UNKNOWN", nullptr, nullptr, true},
    };
    grant_forever();
    for (const Case& c : cases) {
        const std::string message = "outcome-" + std::string(c.outcome);
        paired_.reset_manor();
        // Takes the state query's place in the queue, so that the outcome below is applied to the
        // send.
        manor().post("routing/replies", json::object());
        manor().post("routing/replies", {{"outcome", c.outcome}});
        Reply answer = send(message);
        // Holds even for "held" and "blocked": the turn is frozen before the request leaves, when
        // its outcome is not yet known.
        EXPECT_TRUE(frozen_on_disk(message)) << c.outcome;
        ASSERT_TRUE(answer.resolved) << c.outcome << ": " << answer.value.dump();
        EXPECT_EQ(paired_.request_kinds(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SEND_TURN_V1"}))
            << c.outcome;
        const json& reply = answer.value;
        EXPECT_EQ(reply["status"], c.status) << c.outcome;
        EXPECT_EQ(reply["failure_code"], c.failure_code.empty() ? json(nullptr) : json(c.failure_code))
            << c.outcome;
        EXPECT_EQ(reply["value"]["cloud_bytes_sent"], c.cloud_bytes_sent) << c.outcome;
        EXPECT_EQ(reply["value"]["provider_observed_model_id"], c.observed_model) << c.outcome;
        EXPECT_EQ(reply["value"]["turn_id"], turn_id_of(message)) << c.outcome;
        EXPECT_EQ(reply["value"]["draft_retained"], false) << c.outcome;
        EXPECT_EQ(reply["value"]["dispatch_outcome_unknown"], c.dispatch_outcome_unknown) << c.outcome;
        if (c.status != "TERMINAL") {
            EXPECT_EQ(reply["value"]["cloud_choices_enabled"], false) << c.outcome;
        }
        // Expected only where the observed model differs from the one in `kStandinRoute`.
        // "refused" also reports a model, but the same one, so its mismatch stays null.
        const json mismatch = c.outcome == "answered_by_another_model"
                                  ? json({{"expected_model_id", "stand-in-model"},
                                          {"observed_model_id", "stand-in-other-model"}})
                                  : json(nullptr);
        EXPECT_EQ(reply["value"]["model_route_mismatch"], mismatch) << c.outcome;
    }
}

// The ledger must be on disk before the turn leaves. If it cannot be written, the send stops with
// an error that is not ambiguous, as the Manor has seen no more than the state query.
TEST_F(TurnSendTest, ALedgerThatCannotBeWrittenStopsTheSendBeforeAnythingLeaves) {
    // Large enough for the files the child only reads, too small for a ledger holding
    // one frozen turn.
    constexpr unsigned long long kSmallFileLimit = 256;
    // Saved to the owner file, which is where the child, a process of its own, gets its consent
    // from.
    grant_forever();
    const auto files = paired_.store_bytes();
    // The file size limit applies to a whole process, so it is set in a child and the test can go
    // on writing its own files.
    test::TurnSendChild child(paired_, {"full-disk"}, kSmallFileLimit);
    // The child exits with 0 even if its send was rejected; a failure here means that it did not
    // get as far as an answer.
    ASSERT_TRUE(child.finish());
    ASSERT_EQ(child.answers().count("full-disk"), 1U);
    const auto& answer = child.answers().at("full-disk");
    expect_error(Reply{answer.resolved, answer.value}, "OWNER_STORE_UNAVAILABLE", kConsentSentence, false,
                 "full disk");
    EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{"RC_GET_STATE_V1"});
    // Compares every file in the directory, so a ledger written in part or a leftover temporary
    // file would fail this too.
    EXPECT_EQ(paired_.store_bytes(), files) << "the files keep their content";
}

// All three sends are refused alike while the stores are held. The difference lies in what
// remains: `reconcile_hold` survives only if the send found neither an armed Once nor a newer
// generation.
TEST_F(TurnSendTest, AHeldSendKeepsTheReconcileHoldOnlyWhenNothingMovedTheConsent) {
    struct Case {
        std::string_view name;
        std::function<void()> prepare;
        bool kept;
    };
    const Case cases[] = {
        {"held by the stores only", [] {}, true},
        {"a Once was armed", [this] { arm_once(); }, false},
        {"the generation was overtaken",
         [this] { with_state([](RoutingState& state) { state.generation_counter->fetch_add(1); }); }, false},
    };
    grant_forever();
    int round = 0;
    for (const Case& c : cases) {
        const std::string message = "reconcile-" + std::to_string(round++);
        // Comes before the hold is set, so the Once is armed while the stores are still free.
        c.prepare();
        // The last Manor state comes from a real read, and the stores equal the disk.
        Reply read = call("selka_routing_state_get", json::object());
        ASSERT_TRUE(read.resolved) << c.name;
        const ReconcileHold hold = with_state([](RoutingState& state) {
            state.store_hold = true;
            // Tied to the generation applied at this moment. In the third case the counter was
            // raised beforehand, and the hold must not outlast that.
            state.reconcile_hold = ReconcileHold{state.applied_generation, 1};
            return *state.reconcile_hold;
        });
        paired_.reset_manor();
        // The page sees the same error in every case, so the difference can only be read from the
        // state below.
        expect_error(send(message), "CONSENT_HOLD", kConsentSentence, false, c.name);
        EXPECT_EQ(paired_.request_kinds(), std::vector<std::string>{}) << c.name;
        with_state([&](RoutingState& state) {
            ASSERT_EQ(state.reconcile_hold.has_value(), c.kept) << c.name;
            if (c.kept) {
                EXPECT_EQ(state.reconcile_hold->generation, hold.generation) << c.name;
                EXPECT_EQ(state.reconcile_hold->kind, hold.kind) << c.name;
            }
            // `settle` leaves this field alone, so it is cleared here before the next case.
            state.reconcile_hold.reset();
        });
        settle();
    }
}

} // namespace
} // namespace selka
