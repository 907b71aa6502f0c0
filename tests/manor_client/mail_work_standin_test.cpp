// Mail work against the stand-in Manor's mail desk on an ephemeral port, with a device
// paired through the library: the orbit, the requests as they go on the wire, whole
// jobs carried out once, and every way the desk can be made to answer wrongly.
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "manor_client/mail_work.hpp"
#include "manor_fixtures.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "support/processes.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::header_of;
using test::must;
using test::outcome_text;
using test::target_of;

// The orbit and work prefixes end exactly at the equals sign because they serve twice: tests match
// a recorded target against them with starts_with, and challenge_of cuts them off to leave the
// bare challenge.
constexpr std::string_view kOrbitTarget = "/desktop/v1/mail/orbit?challenge=";
constexpr std::string_view kWorkTarget = "/desktop/v1/mail/work?challenge=";
// The two paths carry no query, since the challenge differs from request to request while faults
// and the Manor's own request log are looked up by path alone.
constexpr std::string_view kWorkPath = "/desktop/v1/mail/work";
constexpr std::string_view kOrbitPath = "/desktop/v1/mail/orbit";

class MailWorkStandinTest : public test::StandinManorTest {
protected:
    // The order matters: the base set-up comes first, then the pairing, then the sample mailbox.
    // The recorder is cleared last, so the request counts and indexes in the tests start from
    // zero.
    void SetUp() override {
        StandinManorTest::SetUp();
        pair_device_and_start_clean();
        manor().post("mail", {{"sample", true}});
        recorder().clear();
    }

    json mail() const { return manor_->get("mail"); }

    // The first message of the mailbox as the Manor lists it.
    json first_message() const { return mail().at("mailbox").at(0); }

    // The ids come from whatever message is first at the time of the call. Build the request after
    // setting up the mailbox and before any job that moves that message, because the returned
    // object does not follow later changes.
    Json plan_request(std::string_view action = "move_junk", const Json& payload = Json::object()) {
        json message = first_message();
        return Json{{"op", "plan"},
                    {"account_id", message.at("account_id").get<std::string>()},
                    {"message_id", message.at("id").get<std::string>()},
                    {"action", action},
                    {"payload", payload}};
    }

    // Plan, approve and dispatch: the completed intent's reply.
    Json carry_out(const Json& plan) {
        // Each step feeds the next: the plan's reply gives the intent id, the approval names that
        // id both as intent and as plan hash, and the dispatch needs nothing else. Any failing
        // step is reported through must under its own label.
        Json planned = must(post_mail_work(client(), plan), "plan");
        std::string id = planned["intent"]["id"];
        Json approve = {{"op", "approve"},
                        {"intent_id", id},
                        {"plan_hash", id},
                        {"nonce", random_prefixed_id("native-mail-review")}};
        Json approved = must(post_mail_work(client(), approve), "approve");
        // This is EXPECT and not ASSERT because gtest's fatal assertions return without a value
        // and so do not compile in a function that returns Json.
        EXPECT_EQ(approved["intent"]["state"], "APPROVED");
        return must(post_mail_work(client(), Json{{"op", "dispatch"}, {"intent_id", id}}), "dispatch");
    }

    // The result keeps the recorder's order, so targets()[i] belongs to requests()[i]; tests use
    // the same index for both.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const HttpRequest& request : recorder_->requests())
            out.push_back(target_of(request, base_url()));
        return out;
    }
};

// The prefix is cut by length and not compared, so the caller checks starts_with first. A target
// shorter than the prefix makes substr throw std::out_of_range.
std::string challenge_of(std::string_view target, std::string_view prefix) {
    return std::string(target.substr(prefix.size()));
}

TEST_F(MailWorkStandinTest, OrbitReadyListsTheMailboxUnderItsScope) {
    Json orbit = must(get_mail_orbit(client()), "orbit");
    EXPECT_EQ(orbit["availability"], "READY");
    EXPECT_EQ(orbit["scope"], mail().at("scope").get<std::string>());
    EXPECT_EQ(orbit["messages"].size(), 3u);
    EXPECT_EQ(orbit["device_id"], store().device_id);
    // A hello goes before the signed request, so one orbit makes two entries and the orbit is at
    // index 1. The count is asserted fatally because the lines below index into the list.
    ASSERT_EQ(recorder().count(), 2u);
    EXPECT_TRUE(targets()[1].starts_with(kOrbitTarget));
    EXPECT_FALSE(recorder().requests()[1].has_body);
}

// Fetching an unavailable orbit is a success for get_mail_orbit, while post_mail_work, which
// fetches an orbit of its own first, turns the same answer into a refusal.
TEST_F(MailWorkStandinTest, UnavailableOrbitIsReturnedAndNoWorkRequestFollows) {
    manor().post("mail", {{"availability", "UNAVAILABLE"}});
    Json orbit = must(get_mail_orbit(client()), "orbit");
    EXPECT_EQ(orbit["availability"], "UNAVAILABLE");
    EXPECT_FALSE(orbit.contains("scope"));
    // Without this the hello and orbit of the first call would be counted too, giving four entries
    // below where two are expected.
    recorder().clear();
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "status"}})), "REFUSED: MAIL_UNAVAILABLE");
    ASSERT_EQ(recorder().count(), 2u); // hello and orbit only
    EXPECT_TRUE(targets()[1].starts_with(kOrbitTarget));
}

TEST_F(MailWorkStandinTest, WorkRequestGoesAsItsSortedCompactTextUnderItsOwnChallenge) {
    Json request = Json::object();
    request["op"] = "policy_put";
    // The keys are out of order and one value holds a non-ASCII letter and a slash, so the body
    // comparison below also covers key order and the escaping of such characters.
    request["rules"] = {{"junk", {{"auto", true}}}, {"b", 1}, {"a", "é/"}};
    request["nonce"] = random_prefixed_id("native-policy-review");
    // A policy_put must name the revision it replaces, so the current one is read first. This
    // happens before the recorder is cleared, which keeps the status call out of the four requests
    // examined below.
    Json status = must(post_mail_work(client(), Json{{"op", "status"}}), "status");
    request["expected_revision"] = status["data"]["policy"]["revision"];
    recorder().clear();
    Json reply = must(post_mail_work(client(), request), "policy_put");
    EXPECT_TRUE(json_equal(reply["data"]["policy"], request["rules"]));

    auto sent = targets();
    // One work call is two signed requests, each behind its own hello: hello, orbit, hello, work.
    // The work request is therefore entry 3, and the indexes below rely on this count.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(sent[0].starts_with("/desktop/v1/hello?"));
    EXPECT_TRUE(sent[1].starts_with(kOrbitTarget));
    EXPECT_TRUE(sent[2].starts_with("/desktop/v1/hello?"));
    ASSERT_TRUE(sent[3].starts_with(kWorkTarget));
    std::string orbit_challenge = challenge_of(sent[1], kOrbitTarget);
    std::string work_challenge = challenge_of(sent[3], kWorkTarget);
    EXPECT_TRUE(is_lower_hex(orbit_challenge, 32));
    EXPECT_TRUE(is_lower_hex(work_challenge, 32));
    // Each signed request draws a new challenge; the work request does not reuse the one its orbit
    // was fetched with.
    EXPECT_NE(orbit_challenge, work_challenge);

    const HttpRequest& work = recorder().requests()[3];
    // The expected body is produced by the writer itself, so this shows that the client sends
    // exactly that text, byte for byte; the digest in the signature is taken over the same text.
    std::string text = write_sorted_compact(request);
    EXPECT_EQ(work.body, text);
    EXPECT_EQ(work.body.find(' '), std::string::npos);
    EXPECT_EQ(header_of(work, "Content-Type"), "application/json");
    // The signature covers method, target, timestamp and body digest joined by bars, as in
    // POST|/desktop/v1/mail/work?challenge=...|timestamp|digest. The target includes its query, so
    // the challenge is signed as well.
    std::string signed_text =
        "POST|" + std::string(sent[3]) + "|" + *header_of(work, "X-Ormin-Ts") + "|" + wire_sha256_hex(text);
    auto signature = base64_decode(*header_of(work, "X-Ormin-Sig"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ed25519_verify(client().signing_key().public_key(), as_bytes(signed_text), *signature));

    // A stale revision is the Manor's refusal.
    EXPECT_TRUE(outcome_text(post_mail_work(client(), request)).starts_with("REFUSED: 409 "));
}

// The missing pin is noticed only once there is a reply to verify, which is why the Manor's log
// shows one orbit request although the call fails.
TEST_F(MailWorkStandinTest, WithoutAPinTheRequestIsSentThenRefused) {
    store().manor_pubkey_b64.reset();
    EXPECT_EQ(outcome_text(get_mail_orbit(client())), "FAKE_MANOR: Manor pin required");
    EXPECT_EQ(manor().requests(kOrbitPath).size(), 1u);
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "status"}})),
              "FAKE_MANOR: Manor pin required");
    EXPECT_EQ(manor().requests(kWorkPath).size(), 0u); // the orbit already failed
}

// A status request may not carry an intent_id. The request's fields are checked before any
// traffic, so not even a hello is recorded.
TEST_F(MailWorkStandinTest, GateRefusalSendsNothing) {
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "status"}, {"intent_id", "x"}})),
              "REFUSED: MAIL_REQUEST_FIELD_INVALID");
    EXPECT_EQ(recorder().count(), 0u);
}

// The mailbox is altered from the recorder's hook while post_mail_work is between its own orbit
// and its plan request. The caller sees one call, yet the two halves of it meet different
// mailboxes.
TEST_F(MailWorkStandinTest, MessageChangedBetweenOrbitAndPlanIsRefused) {
    json edited = mail().at("mailbox");
    // The listing cannot be posted back as it is: account_id becomes account, the id is left out,
    // and a key is added for each message below.
    json messages = json::array();
    for (const auto& entry : edited)
        messages.push_back({{"account", entry["account_id"]},
                            {"sender", entry["sender"]},
                            {"recipient", entry["recipient"]},
                            {"subject", entry["subject"]},
                            {"preview", entry["preview"]},
                            {"list_unsubscribe", entry["list_unsubscribe"]}});
    // Keys as the sample gave them, so that ids stay.
    const std::vector<std::string> keys = {"weekly-garden", "deals", "digest"};
    // Keys are matched to messages by position, so the list must have the same length and order as
    // the sample mailbox, which holds three messages.
    for (std::size_t i = 0; i < keys.size(); ++i)
        messages[i]["key"] = keys[i];

    struct Change {
        std::string name;
        json messages;
    };
    json with_edit = messages;
    with_edit[0]["preview"] = "Tomatoes, at last, and beans";
    // The edit touches the first message, which is the one planned. The addition leaves that
    // message alone, so the second case shows that a change elsewhere in the mailbox is refused as
    // well.
    json with_added = messages;
    with_added.push_back(
        {{"account", "acct-home"}, {"key", "new"}, {"sender", "a@b.example"}, {"subject", "Hi"}});
    for (const Change& change : {Change{"edited", with_edit}, Change{"added", with_added}}) {
        // Each round starts from the unchanged mailbox, since the round before left its own change
        // behind. The plan is built only after this.
        manor().post("mail", {{"messages", messages}});
        Json plan = plan_request();
        std::string scope_before = mail().at("scope");
        recorder().set_rewrite([&](const HttpRequest& request, test::HttpOutcome&) {
            if (request.url.find("/mail/orbit") != std::string::npos)
                manor().post("mail", {{"messages", change.messages}});
        });
        EXPECT_EQ(outcome_text(post_mail_work(client(), plan)), "REFUSED: MAIL_FRESH_SOURCE_CHANGED")
            << change.name;
        // The hook holds the loop's change by reference and would fire on every later orbit, so it
        // is removed before the round ends.
        recorder().set_rewrite({});
        EXPECT_EQ(mail().at("scope"), scope_before) << change.name; // the same accounts, the same scope
    }
}

// Two moments are covered: the scope moving inside a single plan call, and the scope moving
// between a finished plan and its approval.
TEST_F(MailWorkStandinTest, ScopeMovedBetweenOrbitAndPlanIsRefused) {
    Json plan = plan_request();
    recorder().set_rewrite([&](const HttpRequest& request, test::HttpOutcome&) {
        if (request.url.find("/mail/orbit") != std::string::npos) manor().post("mail", {{"new_scope", true}});
    });
    EXPECT_EQ(outcome_text(post_mail_work(client(), plan)), "REFUSED: MAIL_PLAN_BINDING_INVALID");
    // With the hook gone the scope stays still during a call. The plan names only account,
    // message, action and payload, so the same request can be sent again under the new scope.
    recorder().set_rewrite({});
    // Planned under one scope, the intent is not approved under the next.
    Json planned = must(post_mail_work(client(), plan), "plan");
    std::string id = planned["intent"]["id"];
    // The approval fetches a fresh orbit and so works under the new scope, while the intent still
    // belongs to the old one.
    manor().post("mail", {{"new_scope", true}});
    EXPECT_EQ(
        outcome_text(post_mail_work(client(), Json{{"op", "approve"},
                                                   {"intent_id", id},
                                                   {"plan_hash", id},
                                                   {"nonce", random_prefixed_id("native-mail-review")}})),
        "REFUSED: MAIL_WORK_REFUSED");
}

TEST_F(MailWorkStandinTest, MoveToJunkIsCarriedOutOnceWithVerifiedReceipts) {
    json message = first_message();
    Json done = carry_out(plan_request());
    EXPECT_EQ(done["intent"]["state"], "COMPLETED");
    EXPECT_EQ(done["intent"]["receipt"]["body"]["execution_receipt"]["body"]["result"],
              Json({{"moved", true}}));
    json state = mail();
    // The count is checked fatally before the first entry is read. All checks in this group use
    // one snapshot of the desk, so they describe the same moment.
    ASSERT_EQ(state.at("executed").size(), 1u);
    EXPECT_EQ(state.at("executed")[0].at("action"), "move_junk");
    EXPECT_EQ(state.at("executed")[0].at("message_id"), message.at("id"));
    EXPECT_EQ(state.at("mailbox").size(), 2u); // moved out of the inbox
    EXPECT_EQ(state.at("intents").at(done["intent"]["id"].get<std::string>()).at("state"), "COMPLETED");

    // Asked again, the Manor answers the same completion and does not act twice.
    std::string id = done["intent"]["id"];
    Json again =
        must(post_mail_work(client(), Json{{"op", "dispatch"}, {"intent_id", id}}), "dispatch again");
    EXPECT_EQ(again["intent"]["state"], "COMPLETED");
    EXPECT_EQ(mail().at("executed").size(), 1u);

    // The same reply with one receipt member changed (and soundly signed again) is refused.
    manor().fault(
        {{"kind", "mail_tamper"},
         {"path", kWorkPath},
         {"set", {{"/intent/receipt/body/execution_receipt/body/plan_hash", std::string(64, 'a')}}}});
    // The Manor answers this repeated dispatch with the stored completion; the fault then makes
    // the receipt name a plan of 64 letters a. A good signature does not help, because the client
    // also compares the receipt with the plan.
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "dispatch"}, {"intent_id", id}})),
              "REFUSED: MAIL_EXECUTION_BINDING_INVALID");
    EXPECT_EQ(mail().at("executed").size(), 1u);
}

TEST_F(MailWorkStandinTest, ReplyIsDeliveredOnceToTheMessagesRecipient) {
    json message = first_message();
    Json done = carry_out(plan_request("reply", Json{{"text", "Thank you, no more please."}}));
    EXPECT_EQ(done["intent"]["state"], "COMPLETED");
    // The request gave only the text. The recipient in the immutable payload is filled in from the
    // message, and this checks that it is the right one.
    EXPECT_EQ(done["intent"]["immutable"]["payload"]["recipient"],
              message.at("recipient").get<std::string>());
    json executed = mail().at("executed");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].at("action"), "reply");
    EXPECT_EQ(executed[0].at("payload").at("text"), "Thank you, no more please.");
    // A reply leaves its message in the mailbox, so all three remain, unlike move_junk, which
    // leaves two.
    EXPECT_EQ(mail().at("mailbox").size(), 3u);
}

// Cancelling is done straight from the planned state, without an approval. The later dispatch gets
// a refusal, and the empty list of executed jobs shows that nothing was done behind it.
TEST_F(MailWorkStandinTest, CancelledIntentIsNotCarriedOut) {
    Json planned = must(post_mail_work(client(), plan_request()), "plan");
    std::string id = planned["intent"]["id"];
    Json cancelled = must(post_mail_work(client(), Json{{"op", "cancel"}, {"intent_id", id}}), "cancel");
    EXPECT_EQ(cancelled["intent"]["state"], "CANCELLED");
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "dispatch"}, {"intent_id", id}})),
              "REFUSED: MAIL_WORK_REFUSED");
    EXPECT_EQ(mail().at("executed").size(), 0u);
}

// One approved intent is dispatched four times, with a scripted reply set before each of the first
// three. The order matters: the first two must leave the job undone, so that the dropped reply is
// the one whose job is carried out.
TEST_F(MailWorkStandinTest, ScriptedRepliesOfTheDesk) {
    Json planned = must(post_mail_work(client(), plan_request()), "plan");
    std::string id = planned["intent"]["id"];
    must(post_mail_work(client(), Json{{"op", "approve"},
                                       {"intent_id", id},
                                       {"plan_hash", id},
                                       {"nonce", random_prefixed_id("native-mail-review")}}),
         "approve");
    Json dispatch = {{"op", "dispatch"}, {"intent_id", id}};

    // A dispatch still APPROVED passes: only a completion carries receipts.
    manor().post("mail/replies", {{"dispatch_state", "APPROVED"}, {"last_code", "EXECUTOR_BUSY"}});
    Json waiting = must(post_mail_work(client(), dispatch), "dispatch still approved");
    EXPECT_EQ(waiting["intent"]["state"], "APPROVED");
    EXPECT_EQ(waiting["intent"]["last_code"], "EXECUTOR_BUSY");

    manor().post("mail/replies", {{"ok", false}});
    EXPECT_EQ(outcome_text(post_mail_work(client(), dispatch)), "REFUSED: MAIL_WORK_REFUSED");
    EXPECT_EQ(mail().at("executed").size(), 0u);

    // Dropped after the Manor acted: the client cannot tell, the Manor acted once.
    manor().post("mail/replies", {{"drop_after_handling", true}});
    auto dropped = post_mail_work(client(), dispatch);
    // The error below may be read only when the call has failed, so this stops the test if a reply
    // arrived after all.
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ManorError::Kind::ManorOffline);
    EXPECT_EQ(mail().at("executed").size(), 1u);
    // Repeating the same dispatch is how the client learns what became of the job: it gets the
    // completion, and the count of executed jobs stays at one.
    EXPECT_EQ(must(post_mail_work(client(), dispatch), "after the drop")["intent"]["state"], "COMPLETED");
    EXPECT_EQ(mail().at("executed").size(), 1u);
}

TEST_F(MailWorkStandinTest, HeldDispatchIsCarriedOutBeforeItsReplyArrives) {
    Json planned = must(post_mail_work(client(), plan_request()), "plan");
    std::string id = planned["intent"]["id"];
    must(post_mail_work(client(), Json{{"op", "approve"},
                                       {"intent_id", id},
                                       {"plan_hash", id},
                                       {"nonce", random_prefixed_id("native-mail-review")}}),
         "approve");
    manor().post("mail/replies", {{"hold", true}});
    std::optional<tl::expected<Json, ManorError>> outcome;
    // The call blocks until its reply is released, so it runs on a second thread while this one
    // watches the desk and releases it.
    std::thread worker([&] {
        outcome = post_mail_work(client(), Json{{"op", "dispatch"}, {"intent_id", id}});
    });
    bool held = test::poll_until([&] { return mail().at("held_replies") == 1; });
    // A fatal assertion here would return with the thread still joinable, and destroying such a
    // std::thread ends the whole process. The failure is only noted, so that the release and the
    // join still happen.
    EXPECT_TRUE(held);
    EXPECT_EQ(mail().at("executed").size(), 1u);
    // The release must come before the join, because the worker is waiting for the very reply
    // being held.
    manor().post("mail/release");
    worker.join();
    // The worker's result is read only after the join, so it needs no lock. It has two layers: the
    // optional says that the call returned, and the expected inside it says whether it succeeded.
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error().display();
    EXPECT_EQ((**outcome)["intent"]["state"], "COMPLETED");
}

// A fixture plan passes planning and approval like any other and is stopped only at dispatch,
// where its receipt is refused and no job is recorded.
TEST_F(MailWorkStandinTest, FixturePlanNeverCompletesHere) {
    manor().post("mail/replies", {{"fixture_plan", true}});
    Json planned = must(post_mail_work(client(), plan_request()), "plan");
    EXPECT_EQ(planned["intent"]["immutable"]["fixture_mode"], true);
    std::string id = planned["intent"]["id"];
    must(post_mail_work(client(), Json{{"op", "approve"},
                                       {"intent_id", id},
                                       {"plan_hash", id},
                                       {"nonce", random_prefixed_id("native-mail-review")}}),
         "approve");
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "dispatch"}, {"intent_id", id}})),
              "REFUSED: MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION");
    EXPECT_EQ(mail().at("executed").size(), 0u);
}

// An offset of 30.5 seconds passes and one of 90 seconds the other way does not. The test fixes no
// exact limit, only that it lies beyond the first and short of the second in its own direction.
TEST_F(MailWorkStandinTest, MailClockOffsetWithinAndBeyondTheWindow) {
    manor().post("mail", {{"offset_seconds", 30.5}});
    EXPECT_EQ(outcome_text(get_mail_orbit(client())), "success");
    manor().post("mail", {{"offset_seconds", -90}});
    EXPECT_EQ(outcome_text(get_mail_orbit(client())), "REFUSED: MAIL_SCOPE_OR_FRESHNESS_INVALID");
}

// A job is completed first so that each repeated dispatch returns an intent with approval and
// receipts, which gives every row something to alter.
TEST_F(MailWorkStandinTest, EveryTamperedReplyIsRefusedWithItsCode) {
    Json done = carry_out(plan_request());
    std::string id = done["intent"]["id"];
    Json dispatch = {{"op", "dispatch"}, {"intent_id", id}};
    // These are JSON pointers into the reply. The execution receipt sits inside the completion
    // receipt's body, so its path is built on the outer one.
    const std::string receipt = "/intent/receipt/body";
    const std::string execution = receipt + "/execution_receipt/body";
    // A row's fault lacks its kind and path, which the loops add, and its expected code lacks the
    // REFUSED prefix.
    struct Row {
        std::string name;
        json fault;
        std::string expected;
    };
    // Without a sign member the altered reply is signed again soundly, so the check on content
    // must catch it; stale keeps the old signature and other uses a different key. The first two
    // rows show the order of checks: ok false alone gives MAIL_WORK_REFUSED, but with a stale
    // attestation the signature's complaint comes first.
    const std::vector<Row> rows = {
        {"ok false", {{"set", {{"/ok", false}}}}, "MAIL_WORK_REFUSED"},
        {"ok false, attestation stale",
         {{"set", {{"/ok", false}}}, {"sign", "stale"}},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"attested by the other key", {{"set", {{"/note", 1}}}, {"sign", "other"}}, "MAIL_SIGNATURE_INVALID"},
        {"attestation missing", {{"omit", {"/manor_attestation"}}}, "MAIL_ATTESTATION_REQUIRED"},
        {"attestation digest of other bytes",
         {{"set", {{"/manor_attestation/body_sha256", std::string(64, '0')}}}},
         "MAIL_ATTESTATION_DIGEST_INVALID"},
        {"observed as text", {{"set", {{"/observed_at", "now"}}}}, "MAIL_FRESHNESS_REQUIRED"},
        {"another device",
         {{"set", {{"/device_id", "dev-0000000000000000"}}}},
         "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
        {"another challenge",
         {{"set", {{"/challenge", std::string(32, 'f')}}}},
         "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
        {"intent of another plan",
         {{"set", {{"/intent/immutable/owner_hash", std::string(64, 'b')}}}},
         "MAIL_PLAN_BINDING_INVALID"},
        {"intent missing", {{"omit", {"/intent"}}}, "MAIL_INTENT_REQUIRED"},
        {"approval changed, left stale",
         {{"set", {{"/intent/approval/body/approval_id", "x"}}}, {"sign", "stale"}},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"approval in another scope",
         {{"set", {{"/intent/approval/body/scope", std::string(64, 'c')}}}},
         "MAIL_APPROVAL_BINDING_INVALID"},
        {"approval by the other key",
         {{"set", {{"/intent/approval/body/note", 1}}}, {"sign", "other"}},
         "MAIL_SIGNATURE_INVALID"},
        {"receipt of another owner",
         {{"set", {{receipt + "/owner_hash", std::string(64, 'd')}}}},
         "MAIL_COMPLETION_BINDING_INVALID"},
        {"receipt of another approval",
         {{"set", {{receipt + "/approval_id", "approval-0"}}}},
         "MAIL_COMPLETION_BINDING_INVALID"},
        {"receipt left stale",
         {{"set", {{receipt + "/account_id", "acct-work"}}}, {"sign", "stale"}},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"executor key missing", {{"omit", {execution + "/executor_key"}}}, "MAIL_EXECUTOR_PROOF_REQUIRED"},
        {"execution failed",
         {{"set", {{execution + "/status", "FAILED"}}}},
         "MAIL_EXECUTION_BINDING_INVALID"},
        {"execution result",
         {{"set", {{execution + "/result", {{"moved", false}}}}}},
         "MAIL_EXECUTION_RESULT_INVALID"},
        {"execution by the other key",
         {{"set", {{execution + "/status", "SUCCEEDED"}}}, {"sign", "other"}},
         "MAIL_SIGNATURE_INVALID"},
        {"execution left stale",
         {{"set", {{execution + "/status", "FAILED"}}}, {"sign", "stale"}},
         "MAIL_SIGNED_BODY_CHANGED"},
    };
    for (const Row& row : rows) {
        json fault = row.fault;
        fault["kind"] = "mail_tamper";
        fault["path"] = kWorkPath;
        manor().fault(fault);
        EXPECT_EQ(outcome_text(post_mail_work(client(), dispatch)), "REFUSED: " + row.expected) << row.name;
        // A fault is used up by the request it matches, so an empty list proves that this row's
        // change was really delivered. One left over would otherwise spoil the next row.
        EXPECT_TRUE(manor().get("faults").at("faults").empty()) << row.name << ": the fault was not used";
    }
    const std::vector<Row> orbit_rows = {
        {"orbit of another schema",
         {{"set", {{"/schema", "ormin.selka.mail-orbit.v0"}}}},
         "MAIL_SCHEMA_INVALID"},
        {"message of no account", {{"set", {{"/messages/0/account_id", ""}}}}, "MAIL_ACCOUNT_INVALID"},
        {"message bound to another account",
         {{"set", {{"/messages/0/provenance/source_account", "x"}}}},
         "MAIL_ACCOUNT_BINDING_INVALID"},
        {"scope short", {{"set", {{"/scope", "abc"}}}}, "MAIL_SCOPE_INVALID"},
    };
    // These rows alter the orbit's reply, so a plain get_mail_orbit is enough to reach the checks
    // and no dispatch is sent.
    for (const Row& row : orbit_rows) {
        json fault = row.fault;
        fault["kind"] = "mail_tamper";
        fault["path"] = kOrbitPath;
        manor().fault(fault);
        EXPECT_EQ(outcome_text(get_mail_orbit(client())), "REFUSED: " + row.expected) << row.name;
    }
    // After all the repeated dispatches above, refused or not, the job from the start of the test
    // is still the only one carried out.
    EXPECT_EQ(mail().at("executed").size(), 1u);
}

TEST_F(MailWorkStandinTest, CheckpointIsConsultedAfterTheHelloAndBeforeTheSend) {
    // The number says which consultation fails. The counter is raised before it is compared and so
    // starts at 1, which means that 0 never matches and stands for the run where both pass.
    for (int failing_call : {1, 2, 0}) {
        recorder().clear();
        int calls = 0;
        RequestCheckpoint checkpoint = [&]() -> tl::expected<void, ManorError> {
            if (++calls == failing_call) return tl::make_unexpected(ManorError::refused("STOP"));
            return {};
        };
        // This goes below post_mail_work, so no orbit is fetched and a full run is just two
        // requests: the hello and the work request.
        auto reply = send_signed_request(client(), "POST", "/mail/work?challenge=" + new_mail_challenge(),
                                         Json{{"op", "status"}}, checkpoint);
        if (failing_call == 0) {
            EXPECT_EQ(calls, 2);
            EXPECT_EQ(recorder().count(), 2u);
            EXPECT_TRUE(reply) << reply.error().display();
        } else {
            EXPECT_EQ(outcome_text(reply), "REFUSED: STOP") << failing_call;
            EXPECT_EQ(calls, failing_call);
            // Whether the first or the second consultation fails, the hello has already gone out
            // and the work request has not.
            ASSERT_EQ(recorder().count(), 1u) << failing_call; // the hello only
        }
    }
}

// The verdict comes from a fault on the work path, so the orbit before it still succeeds. It must
// reach both the store in memory and the saved one, so that it outlives the running client.
TEST_F(MailWorkStandinTest, RevokedVerdictPersists) {
    manor().fault({{"kind", "unauthorized"}, {"path", kWorkPath}, {"code", "REVOKED"}});
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "status"}})), "REVOKED");
    EXPECT_TRUE(store().revoked);
    EXPECT_TRUE(saved_store().revoked);
    // The count is taken after the revoked call; if it is unchanged at the end, the later calls
    // were answered from the store without even a hello.
    const std::size_t sent = recorder().count();
    EXPECT_EQ(outcome_text(post_mail_work(client(), Json{{"op", "status"}})), "REVOKED");
    EXPECT_EQ(outcome_text(get_mail_orbit(client())), "REVOKED");
    EXPECT_EQ(recorder().count(), sent);
}

} // namespace
} // namespace selka
