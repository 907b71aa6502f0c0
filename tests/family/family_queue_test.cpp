// The review queue through apply_family_op: queueing binds a mail action to the current
// observation, a stored message and the policy under a token computed last; approval
// re-checks each of those and lands local actions with the item's id; retry hands back a
// held job without saving. Every refusal leaves the store as it was.
#include "family/family_queue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family/family_ops_fixture.hpp"
#include "family/family_state.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using test::FamilyOpsTest;
using test::kFamilyOpsOwner;
using test::kFamilyTestNow;

// Drives queueing, approval and retry through the fixture and checks the answer, the refusal code
// or the stored bytes. An item queued by change() carries the id and token that approve() sends
// back, so a test captures it before approving. Where no request produces the wanted condition, a
// test edits the state and plants it again; if the item itself is edited, its token has to be
// computed anew. The order of steps matters within a test, because an approval can change the
// policy on which other queued items rest.
constexpr std::string_view kScope = "scope-7f3a";

Json message(std::string_view id, std::string_view account, std::string_view recipient) {
    return Json{{"id", std::string(id)},
                {"source_account", std::string(account)},
                {"recipient", std::string(recipient)},
                {"sender", "Shop <news@shop.example>"},
                {"preview", "Sale"},
                {"digest", wire_sha256_hex(std::string(id) + "|" + std::string(recipient))}};
}

// A store observed `age` seconds before the tests' now (after it, when negative), with
// three messages of mailbox "acct-1" and one of "acct-2".
Json observed_state(std::int64_t age = 10) {
    Json state = default_family_state();
    state["mail_scope"] = std::string(kScope);
    // The subtraction is done in signed arithmetic so that a negative age moves the time forward:
    // -31 gives now + 31. The result is stored unsigned.
    state["mail_observed_at"] = static_cast<std::uint64_t>(static_cast<std::int64_t>(kFamilyTestNow) - age);
    // This is m2's recipient, while m3's recipient is not listed. The blacklist tests rely on that
    // difference.
    state["policy"]["blacklist"] = Json::array({"known@spam.example"});
    // The order matters to tests that edit or erase messages[0] and mean m1.
    state["messages"] = Json::array(
        {message("m1", "acct-1", "news@shop.example"), message("m2", "acct-1", "known@spam.example"),
         message("m3", "acct-1", "deals@shop.example"), message("m4", "acct-2", "other@shop.example")});
    return state;
}

// The account defaults to "acct-1", so asking for m4 without naming an account pairs a stored
// message with the wrong mailbox.
Json queue_mail(std::string_view action, std::string_view message_id, std::string_view account = "acct-1") {
    Json payload = Json::object();
    // Only these two actions get a text here. The others go out with an empty payload, since a
    // text sent with JUNK is refused as an unknown field.
    if (action == "AUTO_REPLY" || action == "WRITE_EMAIL") payload["text"] = "Thank you";
    return Json{{"op", "queue"},
                {"action", std::string(action)},
                {"payload", payload},
                {"account_id", std::string(account)},
                {"message_id", std::string(message_id)}};
}

// The token comes from the item passed in, not from the store. An item captured earlier therefore
// sends the token it had then, which is how the tests present an outdated one.
Json approve(const Json& item) {
    return Json{{"op", "approve"}, {"id", item.at("id")}, {"token", item.at("approval_token")}};
}

// Returns a reference into data, so data has to outlive its use. An unknown id throws, which fails
// the test at once instead of letting it go on with nothing to check.
const Json& item_in(const Json& data, const Json& id) {
    for (const Json& item : data.at("queue"))
        if (json_equal(item.at("id"), id)) return item;
    throw std::runtime_error("no such item");
}

TEST_F(FamilyOpsTest, QueueBindsAMailActionAndSealsItLast) {
    plant(observed_state());
    const Json answer = change(queue_mail("JUNK", "m1"));
    const Json& queued = answer.at("queued");
    const std::string id = queued.at("id").get<std::string>();
    EXPECT_TRUE(id.starts_with("family-work-")) << id;
    // The prefix "family-work-" is 12 characters long, and 48 more follow it.
    EXPECT_EQ(id.size(), 12U + 48U);
    // The comparison takes in the whole item, so an extra or absent member fails as well as a
    // wrong value. The policy digest can be taken from a fresh observed_state() because queueing
    // leaves the policy alone.
    Json expected{{"account_id", "acct-1"},
                  {"action", "JUNK"},
                  {"created_at", kFamilyTestNow},
                  {"id", id},
                  {"mail_scope", std::string(kScope)},
                  {"message_digest", message("m1", "acct-1", "news@shop.example").at("digest")},
                  {"message_id", "m1"},
                  {"payload", Json::object()},
                  {"policy_digest", json_sha256_hex(observed_state().at("policy"))},
                  {"recipient", "news@shop.example"},
                  {"status", "AWAITING_REVIEW"}};
    // The token is computed over the other members, so it can be added only once they are all in
    // place. Adding a member after this line would leave the token covering a different item.
    expected["approval_token"] = family_approval_token(family_owner_digest(kFamilyOpsOwner), expected);
    EXPECT_TRUE(json_equal(queued, expected)) << queued.dump();
    EXPECT_TRUE(json_equal(item_in(answer.at("data"), id), expected));
}

TEST_F(FamilyOpsTest, QueueRefusals) {
    // Each row departs from an acceptable request or state in one respect, so the code can be
    // traced to that cause. The 41-character action is refused as invalid text and not as an
    // unknown action, which pins the length check ahead of the look-up of the name. The calendar
    // row ends an hour before it starts and carries no account or message, as it is no mail
    // action.
    const std::vector<std::tuple<std::string, Json, Json, std::string>> cases = {
        {"observed 301 s ago", observed_state(301), queue_mail("JUNK", "m1"), "FAMILY_MAIL_STALE"},
        {"observed 31 s ahead", observed_state(-31), queue_mail("JUNK", "m1"), "FAMILY_MAIL_STALE"},
        {"no scope",
         [] {
             // Only the scope is taken away; the observation is still 10 seconds old. The refusal
             // therefore comes from the scope alone, and it applies to BLACKLIST although that
             // action completes locally.
             Json s = observed_state();
             s["mail_scope"] = nullptr;
             return s;
         }(),
         queue_mail("BLACKLIST", "m1"), "FAMILY_MAIL_STALE"},
        {"message of another mailbox", observed_state(), queue_mail("JUNK", "m4"), "FAMILY_MESSAGE_BINDING"},
        {"message not stored", observed_state(), queue_mail("WRITE_EMAIL", "m9"), "FAMILY_MESSAGE_BINDING"},
        {"empty message id", observed_state(), queue_mail("JUNK", ""), "FAMILY_ID_REQUIRED"},
        {"unknown action", observed_state(), queue_mail("SHRED", "m1"), "FAMILY_ACTION"},
        {"lower-case action", observed_state(), queue_mail("junk", "m1"), "FAMILY_ACTION"},
        {"action too long", observed_state(), queue_mail(std::string(41, 'J'), "m1"), "FAMILY_INVALID_TEXT"},
        {"payload member outside the action's", observed_state(),
         [] {
             // JUNK takes an empty payload, so even a harmless text member is one too many.
             Json r = queue_mail("JUNK", "m1");
             r["payload"]["text"] = "x";
             return r;
         }(),
         "FAMILY_UNKNOWN_FIELD"},
        {"event ending before it starts", observed_state(),
         Json{{"op", "queue"},
              {"action", "CALENDAR_EVENT"},
              {"payload", Json{{"title", "T"},
                               {"notes", ""},
                               {"start", "2026-03-02T10:00:00Z"},
                               {"end", "2026-03-02T09:00:00Z"}}}},
         "FAMILY_DATE_RANGE"},
    };
    for (const auto& [name, state, request, expected] : cases) {
        // Planting anew for each row keeps one case from affecting the next.
        plant(state);
        // The bytes are read after planting, so the comparison covers the request alone. Comparing
        // bytes instead of parsed values also shows a rewrite that would leave the JSON equal.
        const std::string before = stored_bytes();
        EXPECT_EQ(change_code(request), expected) << name;
        EXPECT_EQ(stored_bytes(), before) << name;
    }
}

TEST_F(FamilyOpsTest, AnObservation300SecondsOldIsStillCurrent) {
    // This is the last accepted age; QueueRefusals shows 301 being refused. The clock stands still
    // between queueing and approval, so the same limit is met twice.
    plant(observed_state(300));
    const Json item = change(queue_mail("JUNK", "m1")).at("queued");
    const Json approved = change(approve(item)).at("data");
    // Approving JUNK does not complete it. The item waits in this status, whereas a BLACKLIST item
    // goes straight to COMPLETED_LOCAL.
    EXPECT_EQ(item_in(approved, item.at("id")).at("status"), "APPROVED_NEEDS_CONNECTOR");
    EXPECT_TRUE(json_equal(item_in(approved, item.at("id")).at("reviewed_at"), kFamilyTestNow));
}

TEST_F(FamilyOpsTest, ASecondApproveIsRefusedAndChangesNothing) {
    plant(observed_state());
    const Json item = change(queue_mail("AUTO_REPLY", "m1")).at("queued");
    // This approval moves the item out of AWAITING_REVIEW, so sending the same id and token again
    // is refused because of the item's state.
    change(approve(item));
    const std::string before = stored_bytes();
    EXPECT_EQ(change_code(approve(item)), "FAMILY_JOB_STATE");
    EXPECT_EQ(stored_bytes(), before);
    // An id that is not in the queue has its own code, distinct from that of an item already
    // decided.
    EXPECT_EQ(change_code(Json{{"op", "approve"}, {"id", "family-work-none"}, {"token", "x"}}), "FAMILY_JOB");
    EXPECT_EQ(stored_bytes(), before);
}

// The Manor's plan binding changes the item and its token (done here by hand, as the
// binding would): the token the owner was shown before no longer approves it.
TEST_F(FamilyOpsTest, ATokenFromBeforeTheItemChangedIsRefused) {
    plant(observed_state());
    const Json item = change(queue_mail("JUNK", "m1")).at("queued");
    // The edits below work on a local copy and reach the store only through plant().
    Json state_now = state();
    Json& stored = state_now["queue"][0];
    stored["intent_id"] = "intent-1";
    stored["plan_hash"] = nullptr;
    // Computed after both new members are set, because the token covers them. The old token still
    // in the item does no harm, as family_approval_token leaves that member out.
    stored["approval_token"] = family_approval_token(family_owner_digest(kFamilyOpsOwner), stored);
    // Kept so that approve() can later send the new token, while item still holds the old one.
    const Json rebound = stored;
    plant(state_now);

    const std::string before = stored_bytes();
    EXPECT_EQ(change_code(approve(item)), "FAMILY_REVIEW_CHANGED");
    EXPECT_EQ(change_code(Json{{"op", "approve"}, {"id", item.at("id")}}), "FAMILY_REVIEW_CHANGED")
        << "a missing token never matches";
    EXPECT_EQ(stored_bytes(), before);
    // The refused attempts did not use the item up: with the current token it is approved as
    // usual.
    const Json approved = change(approve(rebound)).at("data");
    EXPECT_EQ(item_in(approved, item.at("id")).at("status"), "APPROVED_NEEDS_CONNECTOR");
}

TEST_F(FamilyOpsTest, ApprovalRechecksTheGroundsOfAMailItem) {
    struct Case {
        std::string name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*alter)(Json& state);
        std::string code;
    };
    // The alterations leave the queued item and its token as they were, so the refusal comes from
    // comparing the item with the present state. A message that is gone and one that has changed
    // give different codes. A changed recipient is caught even with the digest untouched, and
    // switching on auto_junk is enough to change the policy digest.
    const std::vector<Case> cases = {
        {"the observation aged", [](Json& s) { s["mail_observed_at"] = kFamilyTestNow - 301; },
         "FAMILY_MAIL_STALE"},
        {"another scope", [](Json& s) { s["mail_scope"] = "scope-other"; }, "FAMILY_MAIL_STALE"},
        {"the message went", [](Json& s) { s["messages"].erase(0); }, "FAMILY_MESSAGE_BINDING"},
        {"the message changed", [](Json& s) { s["messages"][0]["digest"] = std::string(64, '0'); },
         "FAMILY_MESSAGE_CHANGED"},
        {"the recipient changed", [](Json& s) { s["messages"][0]["recipient"] = "else@shop.example"; },
         "FAMILY_MESSAGE_CHANGED"},
        {"the policy changed", [](Json& s) { s["policy"]["auto_junk"] = true; }, "FAMILY_POLICY_CHANGED"},
    };
    for (const Case& c : cases) {
        // Queueing happens under good conditions first; the state is altered only afterwards, so
        // the request under test is the approval.
        plant(observed_state());
        const Json item = change(queue_mail("JUNK", "m1")).at("queued");
        Json altered = state();
        c.alter(altered);
        plant(altered);
        const std::string before = stored_bytes();
        EXPECT_EQ(change_code(approve(item)), c.code) << c.name;
        EXPECT_EQ(stored_bytes(), before) << c.name;
    }
}

TEST_F(FamilyOpsTest, BlacklistApprovalAddsANewRecipientOnce) {
    plant(observed_state());
    // All four items are queued before any approval, so they carry the same policy digest. That
    // makes the order below significant: known and junk have to be approved before fresh, whose
    // approval changes the policy.
    const Json known = change(queue_mail("BLACKLIST", "m2")).at("queued");
    const Json fresh = change(queue_mail("BLACKLIST", "m3")).at("queued");
    const Json junk = change(queue_mail("JUNK", "m1")).at("queued");
    const Json reply = change(queue_mail("AUTO_REPLY", "m1")).at("queued");

    // A policy_put of the same seven values keeps the digest, so items stay approvable.
    change(Json{{"op", "policy_put"}, {"policy", state().at("policy")}});

    // The address is already listed, so the item completes without a second entry. The blacklist
    // keeps its one address and the policy its digest, which is why junk can still be approved
    // next.
    Json data = change(approve(known)).at("data");
    EXPECT_TRUE(json_equal(data.at("policy").at("blacklist"), Json::array({"known@spam.example"})));
    EXPECT_EQ(item_in(data, known.at("id")).at("status"), "COMPLETED_LOCAL");
    data = change(approve(junk)).at("data");
    EXPECT_EQ(item_in(data, junk.at("id")).at("status"), "APPROVED_NEEDS_CONNECTOR");

    // Here the list grows from one address to two, with the new one at the end.
    data = change(approve(fresh)).at("data");
    EXPECT_TRUE(json_equal(data.at("policy").at("blacklist"),
                           Json::array({"known@spam.example", "deals@shop.example"})));
    EXPECT_EQ(item_in(data, fresh.at("id")).at("status"), "COMPLETED_LOCAL");
    // The policy moved under the reply queued before it.
    EXPECT_EQ(change_code(approve(reply)), "FAMILY_POLICY_CHANGED");
}

TEST_F(FamilyOpsTest, BlacklistApprovalNeedsAListToAddTo) {
    plant(observed_state());
    change(queue_mail("BLACKLIST", "m3"));
    Json broken = state();
    // The list becomes a text equal to m3's recipient, so treating it as if it already contained
    // the address would be wrong too.
    broken["policy"]["blacklist"] = "deals@shop.example";
    Json item_rebound = broken["queue"][0];
    // The digest has to match the altered policy, or the approval would be refused as
    // FAMILY_POLICY_CHANGED. It is set before the token because the token covers it.
    item_rebound["policy_digest"] = json_sha256_hex(broken["policy"]);
    item_rebound["approval_token"] =
        family_approval_token(family_owner_digest(kFamilyOpsOwner), item_rebound);
    broken["queue"][0] = item_rebound;
    plant(broken);
    EXPECT_EQ(change_code(approve(item_rebound)), "FAMILY_POLICY");
}

TEST_F(FamilyOpsTest, LocalActionsLandWithTheItemsId) {
    // No observation at all: only mail actions need one.
    const Json event_payload{{"title", "Dentist, Anna"},
                             {"notes", "Bring the card"},
                             {"start", "2026-03-02T09:00:00Z"},
                             {"end", "2026-03-02T09:30:00Z"}};
    // The last value in each row names the collection that should receive the record.
    const std::vector<std::tuple<std::string, Json, std::string>> actions = {
        {"CALENDAR_EVENT", event_payload, "events"},
        {"FILE_MEMORY", Json{{"title", "Bike lock"}, {"text", "Code 4711"}}, "memories"},
        {"MOBILE_SYNC", Json{{"note", "Milk"}}, "mobile"},
    };
    for (const auto& [action, payload, collection] : actions) {
        const Json item =
            change(Json{{"op", "queue"}, {"action", action}, {"payload", payload}}).at("queued");
        // An item that is not a mail action carries no observation binding.
        EXPECT_FALSE(item.contains("mail_scope")) << action;
        // Moving the clock between queueing and approval tells the two times apart: the record's
        // created_at has to be the approval time, now + 60, and not the time of queueing. The
        // clock is set back afterwards so that the next row starts from the same time.
        set_now(kFamilyTestNow + 60);
        const Json data = change(approve(item)).at("data");
        set_now(kFamilyTestNow);
        // The landed record is the payload plus id and created_at, and nothing else.
        Json landed = payload;
        landed["id"] = item.at("id");
        landed["created_at"] = kFamilyTestNow + 60;
        EXPECT_TRUE(json_equal(data.at(collection).back(), landed)) << action << data.at(collection).dump();
        const Json& stored = item_in(data, item.at("id"));
        EXPECT_EQ(stored.at("status"), "COMPLETED_LOCAL");
        EXPECT_TRUE(json_equal(stored.at("payload"), payload)) << "the item keeps its payload";
        EXPECT_TRUE(json_equal(stored.at("reviewed_at"), kFamilyTestNow + 60));
    }
}

TEST_F(FamilyOpsTest, RetryHandsBackAHeldJobWithoutSaving) {
    Json state = default_family_state();
    auto held = [](std::string id, Json retry_available, Json intent, std::string status) {
        return Json{{"id", std::move(id)},
                    {"action", "JUNK"},
                    {"status", std::move(status)},
                    {"retry_available", std::move(retry_available)},
                    {"intent_id", std::move(intent)}};
    };
    // Only q-ready meets the three conditions: retry_available is the boolean true, intent_id is
    // not empty and the status is APPROVED_NEEDS_CONNECTOR. Each other job breaks exactly one; in
    // q-flag-text the flag is the text "true", which does not count.
    state["queue"] = Json::array({held("q-ready", true, "intent-1", "APPROVED_NEEDS_CONNECTOR"),
                                  held("q-flag-off", false, "intent-2", "APPROVED_NEEDS_CONNECTOR"),
                                  held("q-flag-text", "true", "intent-3", "APPROVED_NEEDS_CONNECTOR"),
                                  held("q-no-intent", true, "", "APPROVED_NEEDS_CONNECTOR"),
                                  held("q-done", true, "intent-5", "COMPLETED_QUARRY")});
    plant(state);
    const std::string before = stored_bytes();
    // A retry takes no token, so adding one is refused even for q-ready.
    const std::vector<std::pair<Json, std::string>> refusals = {
        {Json{{"op", "retry"}, {"id", "q-ready"}, {"token", "t"}}, "FAMILY_UNKNOWN_FIELD"},
        {Json{{"op", "retry"}, {"id", "q-none"}}, "FAMILY_JOB"},
        {Json{{"op", "retry"}, {"id", "q-flag-off"}}, "FAMILY_RETRY_HELD"},
        {Json{{"op", "retry"}, {"id", "q-flag-text"}}, "FAMILY_RETRY_HELD"},
        {Json{{"op", "retry"}, {"id", "q-no-intent"}}, "FAMILY_RETRY_HELD"},
        {Json{{"op", "retry"}, {"id", "q-done"}}, "FAMILY_RETRY_HELD"},
    };
    for (const auto& [request, expected] : refusals)
        EXPECT_EQ(change_code(request), expected) << request.dump();
    const Json answer = change(Json{{"op", "retry"}, {"id", "q-ready"}});
    // The job comes back exactly as stored, with no status or time changed.
    EXPECT_TRUE(json_equal(answer.at("retry"), state["queue"][0]));
    // The default state holds generation 0 but the planted store already reads 1, so 1 here means
    // that the retry added nothing.
    EXPECT_TRUE(json_equal(answer.at("data").at("generation"), 1));
    EXPECT_EQ(generation(), 1U) << "no generation step";
    EXPECT_EQ(stored_bytes(), before);
}

} // namespace
} // namespace selka
