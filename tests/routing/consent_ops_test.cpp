// The owner's Forever and This thread consents as the page reaches them: through the real
// command table and dispatcher, with the device paired to a stand-in Manor (a real
// process on an ephemeral loopback port) whose exchange log gives the requests in order,
// and the routing store files read from disk at every step. Where a state exists only
// while a request is out, the stand-in holds its reply back until the test has looked.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_world.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/pairing.hpp"
#include "paired_routing.hpp"
#include "platform/json_full.hpp"
#include "routing/consent_ops.hpp"
#include "routing/consent_records.hpp"
#include "routing/routing_dispatch.hpp"
#include "routing/routing_handler.hpp"
#include "routing/routing_stores.hpp"
#include "routing_fixtures.hpp"
#include "shell/owner_bindings.hpp"
#include "shell/routing_commands.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::must;

constexpr std::string_view kSetConsent = "RC_SET_CONSENT_V1";
constexpr std::string_view kRevokeConsent = "RC_REVOKE_CONSENT_V1";
constexpr std::string_view kGetState = "RC_GET_STATE_V1";
// Compared word for word with the message of an answer, so a rewording in the product has to be
// made here as well.
constexpr std::string_view kConsentSentence = "Consent state could not be verified. No new turn was sent.";
constexpr std::string_view kAdapterSentence =
    "The Manor routing adapter is unavailable or returned an invalid response. Your draft stays here.";
const json kStandinRoute = {{"brain", "QIM"},
                            {"provider", "stand-in"},
                            {"model_id", "stand-in-model"},
                            {"route_generation", "gen-1"}};
// Differs from kStandinRoute in route_generation alone, so the tests that use it show that a new
// generation by itself makes a different route.
const json kOtherRoute = {{"brain", "QIM"},
                          {"provider", "stand-in"},
                          {"model_id", "stand-in-model"},
                          {"route_generation", "gen-2"}};
// A routing state as the Manor reports it, live and leased, on another route.
const json kManorStateOnOtherRoute = {{"active_route", kOtherRoute},
                                      {"lease",
                                       {{"state", "ACTIVE"},
                                        {"lease_id", "lease-stand-in"},
                                        {"started_at_utc", nullptr},
                                        {"deadline_at_utc", nullptr}}},
                                      {"target_brain", "QIM"},
                                      {"target_available", true},
                                      {"guard_state", "LIVE"},
                                      {"flash_state", "OFF"},
                                      {"hands_state", "CLOSED"},
                                      {"model_id_verified", true}};

using Reply = test::RoutingReplyValue;

// What the child of a forked test reports on its pipe.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    // The loop ends at end of file or on a read error. End of file comes only when each copy of
    // the write end is closed, so the parent has to close its own first or this blocks for good.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// The members used here without a declaration, such as world_, stores_, store_dir_, binding_ and
// journal_id_, are inherited. This class adds the consent inputs, the reply scripting and the
// readers of the store files.
class ConsentTest : public test::PairedRoutingTest {
protected:
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so manor_ may still be empty
    // here and is tested first.
    void TearDown() override {
        // A held reply must not outlive the test that held it.
        if (manor_) manor().post("routing/release");
    }

    // A call handed to the dispatcher without waiting for its answer.
    std::unique_ptr<test::CallProbe> start(std::string command, const json& input) {
        // The dispatcher gets the choice wrapped as {"input": ...}. The caller owns the probe and
        // has to keep it until finish has taken the answer.
        auto probe = std::make_unique<test::CallProbe>(
            std::move(command), "main", test::parse_json(json({{"input", input}}).dump()), world_.app());
        // Throws because the ASSERT macros need a function that returns void, and this one returns
        // the probe.
        if (!dispatch_invoke(probe->invoke())) throw std::runtime_error("the dispatcher refused the call");
        return probe;
    }
    // Turns the probe's answer into the same Reply that call gives, so held and plain calls are
    // checked alike. A rejected call still returns normally, with resolved false and the error
    // object as its value; only a missing answer throws.
    static Reply finish(test::CallProbe& probe) {
        auto answer = probe.answer();
        if (!answer) throw std::runtime_error("the call was never answered");
        return Reply{answer->resolved, json::parse(answer->json)};
    }

    // Starts over from what is on disk, as a restart would, on the same counter.
    void restart_stores() {
        // The load replaces the whole state, so the counter is taken out first and put back after
        // it. Setting applied_generation to the counter's present value makes the loaded stores
        // count as current: with the counter at 7, the state is at 7 and the next choice runs
        // under 8.
        with_state([&](RoutingState& state) {
            SharedCounter counter = state.generation_counter;
            state = load_routing_stores(store_dir_.string(), binding_, true);
            state.generation_counter = counter;
            state.applied_generation = counter->load();
        });
    }
    // No store files and nothing in memory.
    void clear_stores() {
        // Removing a file that does not exist is no error, so this also works before the first
        // grant. The files have to go before restart_stores, which reads them again.
        for (std::string_view name : {kOwnerFileName, kThreadFileName, kTurnFileName})
            std::filesystem::remove(store_dir_ / std::string(name));
        restart_stores();
    }

    // The dispatcher's own answer, under both locks as the routing task takes them: the
    // failure detail ("resolved" when it answered), and with `with_code` the public code
    // after a "|". An owner choice runs under a generation of its own, as the bridge gives.
    std::string dispatch_detail(std::string_view command, const json& input, bool with_code = false) {
        // The Manor lock is taken before the state lock. An empty guard means that an earlier
        // holder failed, and the helper throws instead of testing on a state left halfway.
        auto manor_guard = world_.manor().lock();
        auto state_guard = stores_.state->lock();
        if (!manor_guard || !state_guard) throw std::runtime_error("a lock is poisoned");
        RoutingState& state = **state_guard;
        // fetch_add returns the old value, so the added 1 gives this choice the number the counter
        // now holds: from 4 it takes 5 and leaves the counter at 5.
        state.pending_generation = stores_.generation->fetch_add(1) + 1;
        RoutingExchangeLog log(**manor_guard);
        auto outcome = dispatch_routing_request(command, log, test::parse_json(input.dump()), state);
        // Cleared while the state lock is still held, so the next user of the state does not find
        // the generation of a finished choice.
        state.pending_generation.reset();
        std::string detail = outcome ? std::string("resolved") : outcome.error();
        // The public code is worked out from the detail and the exchange log together, so this has
        // to run while the log and its Manor guard are alive. The result reads as detail, bar,
        // code.
        if (with_code && !outcome) detail += "|" + map_routing_failure(command, outcome.error(), log).code;
        return detail;
    }

    // Scripts the next replies in order: {} is the Manor's own reply.
    void script(const std::vector<json>& replies) {
        // One post for each reply keeps the queue in list order. A script of {} and then a changed
        // reply leaves the state read alone and alters only the set that follows it.
        for (const json& one : replies)
            manor().post("routing/replies", one);
    }

    // Waits until the stand-in holds the reply to the request of this kind, lets `look`
    // read the client's side while it is out, then releases it.
    void while_held(std::string_view kind, const std::function<void()>& look) {
        // The count shows that a reply is being held now, and the schema of the last exchange
        // shows which one. The test for an empty log comes before back(), which needs an element.
        const bool held = test::poll_until([&] {
            const json routing = manor().get("routing");
            return routing.at("held_replies") == 1 && !routing.at("exchanges").empty() &&
                   routing.at("exchanges").back()["request"]["schema"] == kind;
        });
        // A failed ASSERT returns from this helper only, not from the test, and the reply then
        // stays held until TearDown releases it.
        ASSERT_TRUE(held) << "no held reply to " << kind;
        // An ASSERT that fails inside look leaves only the lambda, so the release below still
        // follows and the waiting call can end.
        look();
        manor().post("routing/release");
    }

    // Reads the file anew on each call, so a check sees what is on disk at that moment and not
    // what the client has in memory.
    std::optional<json> store_file(std::string_view name) {
        const std::filesystem::path path = store_dir_ / std::string(name);
        if (!std::filesystem::exists(path)) return std::nullopt;
        return json::parse(test::read_file(path));
    }
    // A missing file becomes JSON null, which a test can compare with nullptr and which statuses
    // turns into an empty list.
    json owner_file() { return store_file(kOwnerFileName).value_or(json(nullptr)); }
    json thread_file() { return store_file(kThreadFileName).value_or(json(nullptr)); }

    // The statuses of the grants in a store file, in file order.
    static std::vector<std::string> statuses(const json& file) {
        std::vector<std::string> found;
        // A file that does not exist and a file without grants both give an empty list. Tests that
        // care about the difference look at the file itself.
        if (!file.is_object()) return found;
        // A thread grant keeps its status inside "proof", beside its thread_id, while an owner
        // grant is the proof itself.
        for (const json& grant : file.at("grants"))
            found.push_back(grant.contains("proof") ? grant["proof"]["status"] : grant["status"]);
        return found;
    }

    json forever(const json& route = kStandinRoute) {
        return {{"choice", "FOREVER"}, {"expected_route", route}};
    }
    // The thread is named by journal_id_, the same id from which the tests derive the session
    // generation they expect on the wire.
    json this_thread(const json& route = kStandinRoute) {
        return {{"choice", "THIS_THREAD"}, {"expected_route", route}, {"thread_id", journal_id_}};
    }
    // A revocation names its target under "scope", where a set uses "choice".
    json revoke_forever(const json& route = kStandinRoute) {
        return {{"scope", "FOREVER"}, {"expected_route", route}};
    }
    json revoke_thread(const json& route = kStandinRoute) {
        return {{"scope", "THIS_THREAD"}, {"expected_route", route}, {"thread_id", journal_id_}};
    }

    // A consent and its revocation, for the tests that take each back.
    struct Revocable {
        std::string_view name;
        json grant;
        json revoke;
        // The store file in which this consent's status is looked up: the owner file for Forever,
        // the thread file for This thread.
        std::string_view store;
    };
    std::vector<Revocable> revocable_consents() {
        return {{"Forever", forever(), revoke_forever(), kOwnerFileName},
                {"This thread", this_thread(), revoke_thread(), kThreadFileName}};
    }
    // Empty stores, then the consent granted through the dispatcher; the Manor's log fresh.
    void granted_alone(const json& grant) {
        // The first reset keeps an earlier row's route and log away from the grant. The second
        // drops the grant's own requests, so that exchange 0 is the first one the test itself
        // causes.
        clear_stores();
        manor().post("reset");
        reply("selka_routing_consent_set", grant);
        manor().post("reset");
    }
};

// The two rows share their stores: the second makes the same choice over the ACTIVE grant the
// first one left. The owner generation goes from 1 to 2, yet the file still holds a single grant,
// under a new record id.
TEST_F(ConsentTest, ForeverIsPendingOnDiskWhileTheManorAnswersAndOneActiveGrantAfter) {
    struct Case {
        std::string_view name;
        std::uint64_t owner_generation;
    };
    const Case cases[] = {{"first grant", 1}, {"the same route again", 2}};
    // Starts as JSON null, so the comparison with the previous id means something only from the
    // second row on.
    json previous_id;
    for (const Case& c : cases) {
        manor().post("reset");
        // The count of 2 holds both replies of the choice, that of the state read and that of the
        // set.
        script({{{"hold", true}, {"count", 2}}});
        auto probe = start("selka_routing_consent_set", forever());
        // Nothing is looked at here, but the state read has to be released or the set would never
        // be sent.
        while_held(kGetState, [] {});
        while_held(kSetConsent, [&] {
            // The grant is already on disk while the set is unanswered, so a process that dies at
            // this point leaves a trace of what it asked.
            const json owner = owner_file();
            ASSERT_EQ(statuses(owner), std::vector<std::string>{"PENDING"}) << c.name << ": " << owner.dump();
            EXPECT_EQ(owner["generation"], c.owner_generation) << c.name;
            EXPECT_EQ(owner["grants"][0]["context"]["route"], kStandinRoute) << c.name;
        });
        Reply answer = finish(*probe);
        ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
        EXPECT_EQ(answer.value["status"], "OK") << c.name;
        EXPECT_EQ(answer.value["value"]["current_consent"], "FOREVER") << c.name;
        EXPECT_EQ(answer.value["value"]["consent_hold"], false) << c.name;
        EXPECT_EQ(request_kinds(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}))
            << c.name;

        const json owner = owner_file();
        ASSERT_EQ(statuses(owner), std::vector<std::string>{"ACTIVE"}) << c.name << ": " << owner.dump();
        const json& context = owner["grants"][0]["context"];
        EXPECT_EQ(context["owner_store_generation"], c.owner_generation) << c.name;
        EXPECT_EQ(context["scope"], "FOREVER") << c.name;
        // Exchange 0 is the state read, so the set is at index 1. The record id and digest it
        // carries have to be those of the stored grant, since they tie the Manor's receipt to that
        // record.
        const json request = exchanges()[1]["request"];
        EXPECT_EQ(request["consent_record_id"], context["consent_record_id"]) << c.name;
        EXPECT_EQ(request["consent_record_sha256"], context["consent_record_sha256"]) << c.name;
        EXPECT_EQ(request["scope"], "FOREVER") << c.name;
        // A Forever grant belongs to no thread, so the session generation is sent as an explicit
        // null.
        EXPECT_EQ(request["session_generation"], nullptr) << c.name;
        EXPECT_NE(context["consent_record_id"], previous_id) << c.name << ": a new record replaces the old";
        previous_id = context["consent_record_id"];
        // Checks the third copy: the state in memory has to agree with the file just read.
        with_state([&](RoutingState& state) { EXPECT_TRUE(stores_match_disk(state)) << c.name; });
    }
}

// One story told over the same stores, with each step starting from what the one before left. The
// stores must not be cleared between steps, as the narrowing needs the ACTIVE Forever grant and
// the last revocation needs the thread grant.
TEST_F(ConsentTest, ForeverNarrowedToThisThreadAndRevokedShowsEveryStateOnDisk) {
    // Forever: PENDING while the Manor is asked, ACTIVE once it acknowledged.
    script({json::object(), {{"hold", true}}});
    auto granted = start("selka_routing_consent_set", forever());
    while_held(kSetConsent, [&] { EXPECT_EQ(statuses(owner_file()), std::vector<std::string>{"PENDING"}); });
    ASSERT_TRUE(finish(*granted).resolved);
    EXPECT_EQ(statuses(owner_file()), std::vector<std::string>{"ACTIVE"});

    // This thread: the Forever grant is revoked first in the same choice (REVOKE_PENDING,
    // then REVOKED), then the thread grant is PENDING and at last ACTIVE.
    manor().post("reset");
    // Three replies for three requests: the revocation is held, the state read gets the Manor's
    // own reply and the set is held.
    script({{{"hold", true}}, json::object(), {{"hold", true}}});
    auto narrowed = start("selka_routing_consent_set", this_thread());
    while_held(kRevokeConsent, [&] {
        EXPECT_EQ(statuses(owner_file()), std::vector<std::string>{"REVOKE_PENDING"});
        // No thread file yet: the new grant is not written before the old one's revocation has
        // been acknowledged.
        EXPECT_EQ(thread_file(), nullptr);
    });
    while_held(kSetConsent, [&] {
        // Both files are read during the same request, which shows that Forever is already REVOKED
        // before the thread grant can become ACTIVE. At no point looked at are both in force.
        EXPECT_EQ(statuses(owner_file()), std::vector<std::string>{"REVOKED"});
        EXPECT_EQ(statuses(thread_file()), std::vector<std::string>{"PENDING"});
    });
    Reply narrowed_answer = finish(*narrowed);
    ASSERT_TRUE(narrowed_answer.resolved) << narrowed_answer.value.dump();
    EXPECT_EQ(narrowed_answer.value["value"]["current_consent"], "THIS_THREAD");
    // The revocation goes out even before the state read, whereas a set with nothing to revoke
    // opens with RC_GET_STATE_V1.
    EXPECT_EQ(request_kinds(),
              (std::vector<std::string>{"RC_REVOKE_CONSENT_V1", "RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}));
    EXPECT_EQ(exchanges()[0]["request"]["revoked_scope"], "FOREVER");
    // The page says THIS_THREAD, and the Manor is told THIS_SESSION. The translation applies to
    // sets and revocations alike.
    EXPECT_EQ(exchanges()[2]["request"]["scope"], "THIS_SESSION");
    const json threads = thread_file();
    ASSERT_EQ(statuses(threads), std::vector<std::string>{"ACTIVE"}) << threads.dump();
    EXPECT_EQ(threads["grants"][0]["thread_id"], journal_id_);
    // The session generation is a function of the device binding and the journal id, so the test
    // computes it again and needs no stored value.
    EXPECT_EQ(threads["grants"][0]["proof"]["context"]["session_generation"],
              derive_thread_binding(binding_, journal_id_));

    // Revoking This thread: REVOKE_PENDING while asked, REVOKED once acknowledged.
    manor().post("reset");
    script({{{"hold", true}}});
    auto revoked = start("selka_routing_consent_revoke", revoke_thread());
    while_held(kRevokeConsent,
               [&] { EXPECT_EQ(statuses(thread_file()), std::vector<std::string>{"REVOKE_PENDING"}); });
    Reply revoked_answer = finish(*revoked);
    ASSERT_TRUE(revoked_answer.resolved) << revoked_answer.value.dump();
    EXPECT_EQ(revoked_answer.value["value"]["current_consent"], "NONE");
    EXPECT_EQ(revoked_answer.value["value"]["consent_hold"], false);
    EXPECT_EQ(statuses(thread_file()), std::vector<std::string>{"REVOKED"});
    EXPECT_EQ(exchanges()[0]["request"]["revoked_scope"], "THIS_SESSION");
}

// Each row lets the Manor answer the set, but with one member that does not match the choice. The
// client can then tell neither that the grant took effect nor that it did not, so it keeps the
// PENDING record and reports the outcome as ambiguous.
TEST_F(ConsentTest, AnAcknowledgementOfAnotherChoiceLeavesThePendingGrantAndAnAmbiguousOutcome) {
    // The set was sent and answered, so the outcome is ambiguous, and no retry is allowed because
    // a second set could meet a grant already in force.
    const json ack_missing = {{"code", "CONSENT_ACK_MISSING"},
                              {"message", kConsentSentence},
                              {"outcome_ambiguous", true},
                              {"retry_allowed", false}};
    // The routing schema knows no THIS_THREAD receipt scope: the reply check refuses the
    // reply before any acknowledgement is looked for, which is just as unsettled.
    const json reply_invalid = {{"code", "MANOR_RESPONSE_INVALID"},
                                {"message", "Manor routing could not be verified. Your draft stays here."},
                                {"outcome_ambiguous", true},
                                {"retry_allowed", false}};
    struct Case {
        std::string_view name;
        json input;
        json fault; // the script of the set's reply
        std::string_view store;
        json expected;
    };
    // The rows alter either members of the receipt, under receipt_members, or members of the whole
    // reply, under set. The digest of 64 letters has the length of a SHA-256 in hex, so it is
    // refused for its value and not for its form.
    const Case cases[] = {
        {"another consent record id",
         forever(),
         {{"receipt_members", {{"consent_record_id", "consent-other"}}}},
         kOwnerFileName,
         ack_missing},
        {"another record digest",
         forever(),
         {{"receipt_members", {{"consent_record_sha256", std::string(64, 'a')}}}},
         kOwnerFileName,
         ack_missing},
        {"THIS_THREAD where THIS_SESSION is meant",
         this_thread(),
         {{"receipt_members", {{"scope", "THIS_THREAD"}}}},
         kThreadFileName,
         reply_invalid},
        {"FOREVER where THIS_SESSION is meant",
         this_thread(),
         {{"receipt_members", {{"scope", "FOREVER"}}}},
         kThreadFileName,
         ack_missing},
        {"another route in the Manor state",
         forever(),
         {{"set", {{"manor_state", kManorStateOnOtherRoute}}}},
         kOwnerFileName,
         ack_missing},
        {"another route in the Manor state for a thread",
         this_thread(),
         {{"set", {{"manor_state", kManorStateOnOtherRoute}}}},
         kThreadFileName,
         ack_missing},
        {"no grant receipt",
         forever(),
         {{"set", {{"receipts", json::array()}}}},
         kOwnerFileName,
         ack_missing},
    };
    for (const Case& c : cases) {
        // Each row ends with a PENDING grant on disk, which would hold or change the next row if
        // it stayed.
        clear_stores();
        manor().post("reset");
        // The first reply is left to the Manor, so the state read succeeds and the altered reply
        // meets the set.
        script({json::object(), c.fault});
        Reply answer = call("selka_routing_consent_set", c.input);
        EXPECT_FALSE(answer.resolved) << c.name;
        EXPECT_EQ(answer.value, c.expected) << c.name;
        EXPECT_EQ(request_kinds(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}))
            << c.name;
        EXPECT_EQ(statuses(store_file(c.store).value_or(json(nullptr))), std::vector<std::string>{"PENDING"})
            << c.name;
        // A later state read has to show the unsettled grant as well, with GRANT_PENDING as the
        // reason, so that the page can offer to revoke it.
        json read = reply("selka_routing_state_get", json::object());
        EXPECT_EQ(read["value"]["consent_hold"], true) << c.name;
        EXPECT_EQ(read["value"]["pending_revocation"]["reason"], "GRANT_PENDING") << c.name;
    }
}

// A refusal lets the client withdraw its own PENDING grant only if it proves that nothing
// happened: BLOCKED, ROUTE_STALE, nothing sent, no receipts and the Manor on another route. The
// rows break one condition at a time and expect the grant to stay PENDING. Two more rows move the
// route before the set is sent.
TEST_F(ConsentTest, OnlyACleanRouteRefusalOverADurableSnapshotRevokesTheGrantAndOffersTheRetry) {
    // The reply that meets all the conditions. The variants below are copies with one member
    // changed, so a row that fails points to the condition it changed.
    const json refusal = {{"schema", "RC_RESPONSE_V1"},
                          {"status", "BLOCKED"},
                          {"manor_state", kManorStateOnOtherRoute},
                          {"receipts", json::array()},
                          {"failure",
                           {{"code", "ROUTE_STALE"},
                            {"cloud_bytes_sent", false},
                            {"provider_code", nullptr},
                            {"safe_detail", "The model route changed."}}}};
    struct Case {
        std::string_view name;
        json input;
        json set_reply; // the reply to the set; null: the route moves first
        std::string_view store;
        std::vector<std::string> grants; // on disk after the choice
        // Whether the choice leaves a reconcile_hold in the state, which marks the hold as one
        // that choosing again can settle.
        bool reconcile_raised;
        bool retry_offered;            // by the state read that follows
        std::string_view earlier = {}; // the status of an owner grant of another route, planted first
    };
    json failed_open = refusal;
    failed_open["status"] = "FAILED_OPEN";
    json other_code = refusal;
    other_code["failure"]["code"] = "CONSENT_INVALID";
    // Says that the route is stale while naming the very route the set asked for. The reply
    // contradicts itself, so it proves nothing about the grant.
    json same_route = refusal;
    same_route["manor_state"]["active_route"] = kStandinRoute;
    json held = refusal;
    held["status"] = "HELD";
    // In the last two rows the state read itself shows the new route, and only the planted grant
    // differs. With a REVOKED one the stores are settled, so the reconcile hold is raised and the
    // retry offered. With a PENDING one they are not, and neither happens.
    const Case cases[] = {
        {"clean refusal", forever(), refusal, kOwnerFileName, {"REVOKED"}, true, true},
        {"clean refusal of a thread", this_thread(), refusal, kThreadFileName, {"REVOKED"}, true, true},
        {"failed open, not blocked", forever(), failed_open, kOwnerFileName, {"PENDING"}, false, false},
        {"refused for another reason", forever(), other_code, kOwnerFileName, {"PENDING"}, false, false},
        {"the refusal names the same route",
         forever(),
         same_route,
         kOwnerFileName,
         {"PENDING"},
         false,
         false},
        {"held, not blocked", forever(), held, kOwnerFileName, {"PENDING"}, false, false},
        {"the route moved before the set",
         forever(),
         nullptr,
         kOwnerFileName,
         {},
         true,
         true,
         kStatusRevoked},
        {"the route moved while another grant waits",
         forever(),
         nullptr,
         kOwnerFileName,
         {},
         false,
         false,
         kStatusPending},
    };
    for (const Case& c : cases) {
        clear_stores();
        if (!c.earlier.empty()) {
            // The file is written behind the client's back, so the stores have to be loaded again
            // before memory knows the planted grant.
            test::plant(
                store_dir_, kOwnerFileName,
                serialize_owner_file(test::owner_file(binding_, {test::forever_proof(binding_, c.earlier)})));
            restart_stores();
        }
        // Taken after the planting, so the later comparison shows that the choice itself wrote
        // nothing.
        const std::optional<json> before = store_file(c.store);
        manor().post("reset");
        if (c.set_reply.is_null())
            manor().post("routing/state", {{"active_route", kOtherRoute}});
        else
            script({json::object(), {{"reply", c.set_reply}}});
        Reply answer = call("selka_routing_consent_set", c.input);
        // A route found to have moved by the state read rejects the call, and no set goes out. A
        // refusal given by the Manor to a set is a proper answer, so the call resolves and carries
        // the status and failure code on.
        if (c.set_reply.is_null()) {
            EXPECT_FALSE(answer.resolved) << c.name;
            EXPECT_EQ(answer.value["code"], "ROUTE_STALE") << c.name;
            EXPECT_EQ(request_kinds(), std::vector<std::string>{"RC_GET_STATE_V1"}) << c.name;
            EXPECT_EQ(store_file(c.store), before) << c.name << ": the store file is untouched";
        } else {
            ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.value.dump();
            EXPECT_EQ(answer.value["status"], c.set_reply["status"]) << c.name;
            EXPECT_EQ(answer.value["failure_code"], c.set_reply["failure"]["code"]) << c.name;
            EXPECT_EQ(statuses(store_file(c.store).value_or(json(nullptr))), c.grants) << c.name;
        }
        EXPECT_EQ(with_state([](RoutingState& s) { return s.reconcile_hold.has_value(); }),
                  c.reconcile_raised)
            << c.name;
        manor().post("reset");
        if (!c.set_reply.is_null()) manor().post("routing/state", {{"active_route", kOtherRoute}});
        json read = reply("selka_routing_state_get", json::object());
        EXPECT_EQ(read["value"]["consent_retry_available"], c.retry_offered) << c.name;
        // Consent is held in each row, whether or not a retry is offered: a withdrawn grant still
        // needs a new choice, and a PENDING one still needs an answer.
        EXPECT_EQ(read["value"]["consent_hold"], true) << c.name;
    }
}

TEST_F(ConsentTest, AnUnacknowledgedRevocationHoldsEverySetUntilARepeatedOneIsAcknowledged) {
    // The revocation is first answered without its receipt.
    for (const Revocable& c : revocable_consents()) {
        granted_alone(c.grant);
        // The reply keeps its status and loses only its receipt, so this shows that the status
        // alone does not count as an acknowledgement.
        script({{{"set", {{"receipts", json::array()}}}}});
        Reply unacknowledged = call("selka_routing_consent_revoke", c.revoke);
        EXPECT_FALSE(unacknowledged.resolved) << c.name;
        EXPECT_EQ(unacknowledged.value["code"], "REVOKE_ACK_MISSING") << c.name;
        EXPECT_EQ(unacknowledged.value["outcome_ambiguous"], true) << c.name;
        EXPECT_EQ(request_kinds(), std::vector<std::string>{"RC_REVOKE_CONSENT_V1"}) << c.name;
        EXPECT_EQ(statuses(store_file(c.store).value_or(json(nullptr))),
                  std::vector<std::string>{"REVOKE_PENDING"})
            << c.name;

        manor().post("reset");
        // Both choices are tried whichever consent is being revoked, as the hold covers the owner
        // and not a single scope.
        for (const json& later : {forever(), this_thread()}) {
            Reply refused = call("selka_routing_consent_set", later);
            EXPECT_FALSE(refused.resolved) << c.name << ": " << later.dump();
            EXPECT_EQ(refused.value["code"], "CONSENT_HOLD") << c.name << ": " << later.dump();
            // The page sees only the general CONSENT_HOLD. Asking the dispatcher directly gives
            // the detail behind it, which tells this hold from the others that share the code.
            EXPECT_EQ(dispatch_detail("selka_routing_consent_set", later), kRevokeReconciliationRequired)
                << c.name << ": " << later.dump();
        }
        // Not even a state read went out, so the hold is decided from the local stores before the
        // Manor is contacted.
        EXPECT_EQ(exchanges(), json::array()) << c.name << ": the held sets asked nothing";
        json held = reply("selka_routing_state_get", json::object());
        EXPECT_EQ(held["value"]["pending_revocation"]["reason"], "REVOKE_PENDING") << c.name;

        manor().post("reset");
        // The same input works from REVOKE_PENDING as it did from ACTIVE, which is what lets the
        // owner get out of the hold.
        json repeated = reply("selka_routing_consent_revoke", c.revoke);
        EXPECT_EQ(repeated["status"], "OK") << c.name;
        EXPECT_EQ(repeated["value"]["consent_hold"], false) << c.name;
        EXPECT_EQ(statuses(store_file(c.store).value_or(json(nullptr))), std::vector<std::string>{"REVOKED"})
            << c.name;
        // Shows that the hold is truly gone: a new grant goes through over the REVOKED record.
        json again = reply("selka_routing_consent_set", forever());
        EXPECT_EQ(again["value"]["current_consent"], "FOREVER") << c.name;
    }
}

TEST_F(ConsentTest, RevocationsNameWhatTheStoreHolds) {
    struct Case {
        std::string_view name;
        json before; // a consent set first; null: none
        json revoke;
        // Runs right after the revocation, while the log and the files still show its effects.
        std::function<void(const Reply&)> check;
    };
    // The checks capture the fixture by reference, so they read the exchanges and files of the
    // moment they run, not of the moment the table is built.
    const Case cases[] = {
        {"a thread revocation names the grant's own route", this_thread(), revoke_thread(kOtherRoute),
         [&](const Reply& answer) {
             EXPECT_TRUE(answer.resolved) << answer.value.dump();
             const json request = exchanges().at(0)["request"];
             // The input said kOtherRoute, yet the request carries the route of the stored grant.
             // A thread consent can therefore still be taken back after the page has moved to
             // another route.
             EXPECT_EQ(request["route"], kStandinRoute);
             EXPECT_EQ(request["revoked_scope"], "THIS_SESSION");
             EXPECT_EQ(request["consent_record_id"],
                       thread_file()["grants"][0]["proof"]["context"]["consent_record_id"]);
             EXPECT_EQ(statuses(thread_file()), std::vector<std::string>{"REVOKED"});
         }},
        {"a thread without a grant", json({{"choice", "ONCE"}, {"expected_route", kStandinRoute}}),
         revoke_thread(),
         [&](const Reply& answer) {
             EXPECT_FALSE(answer.resolved);
             EXPECT_EQ(answer.value["code"], "INVALID_INPUT");
             // Repeats the revocation through the dispatcher to see the exact detail behind
             // INVALID_INPUT. With no thread grant to name there is nothing to send.
             EXPECT_EQ(dispatch_detail("selka_routing_consent_revoke", revoke_thread()), kRevokeThreadNone);
             EXPECT_EQ(exchanges(), json::array()) << "nothing was asked";
             // The ONCE choice made first had set the override, so its absence here is the work of
             // the refused revocation.
             EXPECT_FALSE(with_state([](RoutingState& s) { return s.turn_override.has_value(); }))
                 << "the next-send override is cleared all the same";
         }},
        {"Forever for a route without a grant", nullptr, revoke_forever(),
         [&](const Reply& answer) {
             EXPECT_TRUE(answer.resolved) << answer.value.dump();
             const json owner = owner_file();
             // A Forever revocation needs no earlier grant: it writes a REVOKED record for the
             // route and sends that record's id. The denial is thereby on disk even where nothing
             // had been allowed.
             ASSERT_EQ(statuses(owner), std::vector<std::string>{"REVOKED"}) << owner.dump();
             const json& context = owner["grants"][0]["context"];
             // The stores were emptied, so the present generation is 0. A first grant would have
             // moved it to 1; a revocation takes the number as it stands.
             EXPECT_EQ(context["owner_store_generation"], 0) << "the present generation, not advanced";
             EXPECT_EQ(owner["generation"], 0);
             EXPECT_EQ(exchanges().at(0)["request"]["consent_record_id"], context["consent_record_id"]);
             EXPECT_EQ(context["route"], kStandinRoute);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_stores();
        manor().post("reset");
        if (!c.before.is_null()) reply("selka_routing_consent_set", c.before);
        // Drops the requests of the earlier set, so that exchange 0 in the checks is the
        // revocation.
        manor().post("reset");
        c.check(call("selka_routing_consent_revoke", c.revoke));
    }
}

// Narrowing is two steps in one choice, and the second depends on the first. If the Manor holds
// the revocation, its answer becomes the answer of the whole choice and no thread grant is
// written, since Forever may still be in force.
TEST_F(ConsentTest, ThisThreadOverAnActiveForeverRevokesItFirstAndStopsWhenTheRevocationIsNotOk) {
    // Only the members that differ from the Manor's own revocation reply, laid over it through
    // "set".
    json held_revocation = {{"status", "HELD"},
                            {"receipts", json::array()},
                            {"failure",
                             {{"code", "MANOR_HOLD"},
                              {"cloud_bytes_sent", false},
                              {"provider_code", nullptr},
                              {"safe_detail", "Routing is held."}}}};
    struct Case {
        std::string_view name;
        json revocation_script; // null: the Manor's own reply
        std::vector<std::string> kinds;
        std::string status;
        std::vector<std::string> owner_grants;
        std::vector<std::string> thread_grants;
    };
    const Case cases[] = {
        {"revocation acknowledged",
         nullptr,
         {"RC_REVOKE_CONSENT_V1", "RC_GET_STATE_V1", "RC_SET_CONSENT_V1"},
         "OK",
         {"REVOKED"},
         {"ACTIVE"}},
        {"revocation held",
         {{"set", held_revocation}},
         {"RC_REVOKE_CONSENT_V1"},
         "HELD",
         {"REVOKE_PENDING"},
         {}},
    };
    for (const Case& c : cases) {
        granted_alone(forever());
        // The script covers just the first request, the revocation. Later requests, if they come,
        // get the Manor's own replies.
        if (!c.revocation_script.is_null()) script({c.revocation_script});
        json narrowed = reply("selka_routing_consent_set", this_thread());
        EXPECT_EQ(narrowed["status"], c.status) << c.name;
        EXPECT_EQ(request_kinds(), c.kinds) << c.name;
        EXPECT_EQ(statuses(owner_file()), c.owner_grants) << c.name;
        EXPECT_EQ(statuses(thread_file()), c.thread_grants) << c.name;
        // A held revocation leaves one exchange, so the lookups at index 2 below are valid only
        // for the row with all three.
        if (c.kinds.size() < 3) continue;
        const json revocation = exchanges()[0]["request"];
        const json set = exchanges()[2]["request"];
        EXPECT_EQ(revocation["revoked_scope"], "FOREVER") << c.name;
        EXPECT_EQ(revocation["route"], kStandinRoute) << c.name;
        EXPECT_EQ(set["scope"], "THIS_SESSION") << c.name;
        // The reverse of a Forever set: a thread grant carries a session generation and sends null
        // for the owner store's.
        EXPECT_EQ(set["owner_store_generation"], nullptr) << c.name;
        EXPECT_EQ(set["session_generation"], derive_thread_binding(binding_, journal_id_)) << c.name;
        EXPECT_EQ(thread_file()["grants"][0]["proof"]["context"]["session_generation"],
                  set["session_generation"])
            << c.name;
    }
}

// The Manor does acknowledge the first set here, but by then the owner has chosen again. The late
// acknowledgement must not make the older choice ACTIVE, so its record stays PENDING.
TEST_F(ConsentTest, ASetOvertakenWhileTheManorAnswersIsNeverRecordedActive) {
    struct Case {
        std::string_view name;
        json input;
        std::string_view store;
    };
    const Case cases[] = {
        {"Forever", forever(), kOwnerFileName},
        {"This thread", this_thread(), kThreadFileName},
    };
    for (const Case& c : cases) {
        clear_stores();
        manor().post("reset");
        script({json::object(), {{"hold", true}}});
        auto first = start("selka_routing_consent_set", c.input);
        std::unique_ptr<test::CallProbe> second;
        while_held(kSetConsent, [&] {
            // The first set is already out, so its generation is in this number. If it is 5, the
            // first choice runs under 5 and the second takes 6.
            const std::uint64_t before = stores_.generation->load();
            second = start("selka_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}});
            // The held reply may go only after the second choice has taken its number. Released
            // sooner, the first could finish while still the latest choice and rightly become
            // ACTIVE.
            ASSERT_TRUE(test::poll_until([&] { return stores_.generation->load() == before + 1; })) << c.name;
        });
        Reply overtaken = finish(*first);
        EXPECT_FALSE(overtaken.resolved) << c.name;
        // Not ambiguous: the client itself stopped the choice because a newer one exists.
        EXPECT_EQ(overtaken.value, json({{"code", "CONSENT_HOLD"},
                                         {"message", kConsentSentence},
                                         {"outcome_ambiguous", false},
                                         {"retry_allowed", false}}))
            << c.name;
        Reply last = finish(*second);
        EXPECT_TRUE(last.resolved) << c.name << ": " << last.value.dump();
        EXPECT_EQ(statuses(store_file(c.store).value_or(json(nullptr))), std::vector<std::string>{"PENDING"})
            << c.name;
        // LOCAL_PRIVATE succeeds but does not settle the PENDING grant left behind, so its own
        // answer still shows the hold.
        EXPECT_EQ(last.value["value"]["consent_hold"], true) << c.name;
    }
}

TEST_F(ConsentTest, AnExhaustedOwnerGenerationRefusesEveryForeverChoice) {
    // The largest value the counter can hold. One more would wrap to 0 and make a new grant look
    // older than the ones before it.
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    Proof active = build_consent_proof(test::state_for(binding_), kStandinRoute, kScopeForever, true, kLast);
    // The status is set by hand, as no Manor is asked for this grant.
    active.status = kStatusActive;
    struct Case {
        std::string_view name;
        std::vector<Proof> grants;
    };
    // The second row shows that an existing grant of the same route does not help: choosing again
    // needs a new generation too.
    const Case cases[] = {{"no grant yet", {}}, {"an active grant of the route", {active}}};
    for (const Case& c : cases) {
        clear_stores();
        test::plant(store_dir_, kOwnerFileName,
                    serialize_owner_file(test::owner_file(binding_, c.grants, kLast)));
        restart_stores();
        // Kept as raw text, so even a rewrite with the same meaning would be noticed.
        const std::string before = test::read_file(store_dir_ / std::string(kOwnerFileName));
        // The second attempt shows that the first refusal changed nothing that would let a
        // repeated choice through.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            manor().post("reset");
            Reply refused = call("selka_routing_consent_set", forever());
            EXPECT_FALSE(refused.resolved) << c.name << " #" << attempt;
            EXPECT_EQ(refused.value, json({{"code", "OWNER_STORE_UNAVAILABLE"},
                                           {"message", kAdapterSentence},
                                           {"outcome_ambiguous", false},
                                           {"retry_allowed", false}}))
                << c.name << " #" << attempt;
            // The state read comes before the generation is taken, so one request is logged, but
            // no set follows.
            EXPECT_EQ(request_kinds(), std::vector<std::string>{"RC_GET_STATE_V1"})
                << c.name << " #" << attempt;
            EXPECT_EQ(test::read_file(store_dir_ / std::string(kOwnerFileName)), before) << c.name;
        }
        // The number in memory has not wrapped or moved either, so a later save cannot write a
        // smaller one.
        EXPECT_EQ(with_state([](RoutingState& s) { return s.owner.generation; }), kLast) << c.name;
    }
}

// Taking a consent back matters more than recording it, so the request goes out although
// REVOKE_PENDING cannot be written. The failure is reported only after the Manor has acknowledged,
// and the child's answer comes back over a pipe.
TEST_F(ConsentTest, ARevocationTheDiskRefusesIsStillSentAndFailsLoudlyOnceAcknowledged) {
    // Far below any store file, so that every write of the child fails (CI runs as root,
    // where permissions would not stop it).
    constexpr rlim_t kSmallFileLimit = 64;
    for (const Revocable& c : revocable_consents()) {
        granted_alone(c.grant);
        const std::filesystem::path file = store_dir_ / std::string(c.store);
        const std::string before = test::read_file(file);

        test::Pipe report = test::make_pipe();
        // The child starts with a copy of the granted stores and the pairing. Its file limit and
        // its changes in memory end with it, so the parent can go on to the next row.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << c.name;
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // Past this limit a write raises SIGXFSZ, which would kill the child by default. With
            // the signal ignored the write fails with an error that the store code can handle. The
            // limit applies to files and not to pipes, so the report below still gets out.
            const struct rlimit limit { kSmallFileLimit, kSmallFileLimit };
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const std::string line = dispatch_detail("selka_routing_consent_revoke", c.revoke, true);
            // A short write counts as a failure and shows in the exit status. The child leaves
            // through _exit, so it runs neither the fixture's teardown nor the remaining tests.
            const bool written =
                ::write(report.write.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::_exit(written ? 0 : 1);
        }
        // The parent's copy of the write end has to be closed before read_all, which otherwise
        // never sees the end of the report.
        report.write.reset();
        const std::string line = read_all(report.read.get());
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;

        EXPECT_TRUE(line.starts_with("CONSENT_STORE_HOLD:LOCAL: ")) << c.name << ": " << line;
        // Only the two ends of the detail are checked, as the part between them is not fixed here.
        // The suffix spans the bar that dispatch_detail puts in, so it covers the end of the
        // detail and the public code at once.
        EXPECT_TRUE(line.ends_with(":REVOCATION_NOT_DURABLE:REVOCATION_DENIAL_FALLBACK_UNAVAILABLE"
                                   "|OWNER_STORE_UNAVAILABLE"))
            << c.name << ": " << line;
        EXPECT_EQ(request_kinds(), std::vector<std::string>{"RC_REVOKE_CONSENT_V1"})
            << c.name << ": it was sent";
        // The Manor's side is complete: it gave the receipt, so the failure in the report is
        // purely a local one.
        EXPECT_EQ(exchanges()[0]["reply"]["receipts"][0]["receipt_type"], "ROUTE_CONSENT_REVOKED_V1")
            << c.name;
        EXPECT_EQ(test::read_file(file), before) << c.name << ": the file holds what it held";
    }
}

// Kills a process between writing its PENDING grant and hearing the answer, then starts over from
// the files. The owner can leave the hold either way, by revoking the grant or by choosing it
// again.
TEST_F(ConsentTest, APendingGrantLeftByAKilledProcessShowsAfterRestartAndIsSettledByTheNextChoice) {
    struct Case {
        std::string_view name;
        std::string command;
        json input;
        std::vector<std::string> settled;
    };
    const Case cases[] = {
        {"revoking it", "selka_routing_consent_revoke", revoke_forever(), {"REVOKED"}},
        {"choosing again", "selka_routing_consent_set", forever(), {"ACTIVE"}},
    };
    // Looked up once before the forks, because the child needs the shared Manor state to build its
    // request.
    Manor* manor_state = world_.app().state().try_get<Manor>();
    ASSERT_NE(manor_state, nullptr);
    for (const Case& c : cases) {
        clear_stores();
        manor().post("reset");
        script({json::object(), {{"hold", true}}});
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0) << c.name;
        // Only the thread that calls fork lives on in the child, so the task body is called
        // directly and does not rely on the bridge's threads.
        if (pid == 0) {
            // The whole routing task, as the bridge runs it, in a process about to die.
            RoutingTaskRequest request{stores_.generation->fetch_add(1) + 1,
                                       JsonBox(test::parse_json(forever().dump())), manor_state->shared,
                                       stores_.state, std::string(kRoutingConsentSet)};
            (void)routing_task_body(std::move(request));
            ::_exit(0);
        }
        // while_held would release the reply after looking. Here it has to stay out until the
        // child is dead, so the count is polled directly.
        bool held = test::poll_until([&] {
            const json routing = manor().get("routing");
            return routing.at("held_replies") == 1;
        });
        EXPECT_TRUE(held) << c.name;
        EXPECT_EQ(statuses(owner_file()), std::vector<std::string>{"PENDING"}) << c.name;
        // SIGKILL cannot be caught, so no handler or destructor tidies the file, and it stays as
        // it was while the request was out.
        ASSERT_EQ(::kill(pid, SIGKILL), 0) << c.name;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid) << c.name;
        // Released only after waitpid, when nobody is left to receive the reply and turn the grant
        // ACTIVE.
        manor().post("routing/release");

        // The child wrote to the shared directory but to its own copy of the memory. The parent
        // learns of the grant only by loading the files.
        restart_stores();
        json shown = reply("selka_routing_state_get", json::object());
        // The scope and route are rebuilt from the stored grant alone, which gives the page what
        // it needs to name the grant in a revocation.
        EXPECT_EQ(
            shown["value"]["pending_revocation"],
            json({{"scope", "FOREVER"}, {"expected_route", kStandinRoute}, {"reason", "GRANT_PENDING"}}))
            << c.name;
        EXPECT_EQ(shown["value"]["consent_hold"], true) << c.name;
        // The unsettled grant must not be shown as FOREVER, because no acknowledgement was ever
        // recorded.
        EXPECT_EQ(shown["value"]["current_consent"], "CONSENT_HOLD") << c.name;

        json settled = reply(c.command, c.input);
        EXPECT_EQ(settled["status"], "OK") << c.name;
        EXPECT_EQ(settled["value"]["consent_hold"], false) << c.name;
        // A single status in both rows: the next choice settles or replaces the PENDING record and
        // leaves no second grant beside it.
        EXPECT_EQ(statuses(owner_file()), c.settled) << c.name;
    }
}

// A throwaway store directory and the state loaded from it.
struct PlantedStore {
    test::TempDir temp;
    // Built from temp, so temp has to be declared first. Members are initialized in the order of
    // declaration, and the directory is removed only after dir is gone.
    std::filesystem::path dir = temp.path() / "route-receipts";
    PlantedStore() { test::make_dir(dir); }
    RoutingState load() const { return load_routing_stores(dir.string(), test::binding_a(), true); }
};

// A snapshot is durable only if nothing is waiting, the choice is still the latest and memory
// equals the files. Each row starts from an empty store that meets all of this and changes one
// thing.
TEST(DurabilitySnapshot, IsDurableOnlyWhenTheSettledStoresEqualTheDisk) {
    struct Case {
        std::string_view name;
        std::function<void(RoutingState&)> change;
        bool expected;
    };
    // The generation rows turn on the size of the step. From a counter at 7, fetch_add(1) + 1
    // gives the choice 8 and leaves the counter at 8, so it is current. With fetch_add(2) the
    // choice is also 8, but the counter stands at 9, so another choice has come since.
    const Case cases[] = {
        {"settled and on disk", [](RoutingState&) {}, true},
        {"held", [](RoutingState& s) { s.store_hold = true; }, false},
        {"held by a reconciliation of the applied generation",
         [](RoutingState& s) {
             s.store_hold = true;
             // A hold raised by a reconciliation does not count against the snapshot as long as it
             // names the generation the stores are at.
             s.reconcile_hold = ReconcileHold{s.applied_generation, 0};
         },
         true},
        {"held by a reconciliation of another generation",
         [](RoutingState& s) {
             s.store_hold = true;
             // One generation off is enough for the exception not to apply, and store_hold then
             // counts as it does alone.
             s.reconcile_hold = ReconcileHold{s.applied_generation + 1, 1};
         },
         false},
        {"the choice's generation overtaken",
         [](RoutingState& s) { s.pending_generation = s.generation_counter->fetch_add(2) + 1; }, false},
        {"the choice's generation current",
         [](RoutingState& s) { s.pending_generation = s.generation_counter->fetch_add(1) + 1; }, true},
        {"a grant waiting for the Manor",
         [](RoutingState& s) {
             // The grant is saved too, so memory and disk agree and the PENDING status is the only
             // reason left for the refusal. The last row adds a grant without saving it and tests
             // the disagreement alone.
             s.owner.grants.push_back(test::forever_proof(s.binding, kStatusPending));
             (void)save_owner_file(s);
         },
         false},
        {"memory ahead of the disk",
         [](RoutingState& s) { s.owner.grants.push_back(test::forever_proof(s.binding)); }, false},
    };
    for (const Case& c : cases) {
        // A new directory for each row, because one of the changes writes to the disk.
        PlantedStore store;
        RoutingState state = store.load();
        c.change(state);
        EXPECT_EQ(take_durability_snapshot(state), c.expected) << c.name;
    }
}

// Puts the conditions behind the withdrawal of a PENDING grant to the predicate one by one,
// without a Manor. Both the reply and the stores have to qualify, so a row may change either.
TEST(CleanRouteRefusal, HoldsOnlyForABlockedStaleReplyThatSentNothingWhileTheStoresEqualTheDisk) {
    const Json refused_route = test::route("g1");
    // Meets all the conditions for a refusal of g1: it is blocked as stale, sent nothing, has no
    // receipts and no turn result, and the Manor is on g2.
    const Json clean =
        test::parse_json(json({{"status", "BLOCKED"},
                               {"failure", {{"code", "ROUTE_STALE"}, {"cloud_bytes_sent", false}}},
                               {"receipts", json::array()},
                               {"turn_result", nullptr},
                               {"manor_state", {{"active_route", test::route("g2")}}}})
                             .dump());
    struct Case {
        std::string_view name;
        std::function<void(Json&, RoutingState&)> change;
        bool expected;
    };
    // Absence is judged by member. A missing turn_result counts like null, but a missing receipts
    // list does not count as an empty one. cloud_bytes_sent has to be the boolean false, so null
    // and the word "false" both fail. In the last row the reply is clean, and the unsaved grant in
    // memory alone makes the result false.
    const Case cases[] = {
        {"clean", [](Json&, RoutingState&) {}, true},
        {"without a turn result", [](Json& r, RoutingState&) { r.erase("turn_result"); }, true},
        {"held", [](Json& r, RoutingState&) { r["status"] = "HELD"; }, false},
        {"another failure", [](Json& r, RoutingState&) { r["failure"]["code"] = "CONSENT_INVALID"; }, false},
        {"bytes maybe sent", [](Json& r, RoutingState&) { r["failure"]["cloud_bytes_sent"] = nullptr; },
         false},
        {"bytes sent as a word", [](Json& r, RoutingState&) { r["failure"]["cloud_bytes_sent"] = "false"; },
         false},
        {"a receipt", [](Json& r, RoutingState&) { r["receipts"].push_back(Json::object()); }, false},
        {"no receipt list", [](Json& r, RoutingState&) { r.erase("receipts"); }, false},
        {"a turn result", [](Json& r, RoutingState&) { r["turn_result"] = Json::object(); }, false},
        {"the Manor on the refused route",
         [&](Json& r, RoutingState&) { r["manor_state"]["active_route"] = refused_route; }, false},
        {"memory ahead of the disk",
         [](Json&, RoutingState& s) { s.owner.grants.push_back(test::forever_proof(s.binding)); }, false},
    };
    for (const Case& c : cases) {
        PlantedStore store;
        RoutingState state = store.load();
        // A copy for each row, so that a member erased or changed in one does not carry over to
        // the next.
        Json reply = clean;
        c.change(reply, state);
        EXPECT_EQ(is_clean_route_refusal(state, reply, refused_route), c.expected) << c.name;
    }
}

} // namespace
} // namespace selka
