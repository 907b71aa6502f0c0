// Binding the Manor's plan to a queued mail action: one sound plan, shaped as the Manor
// makes it, changed one way per row; the bound item keeps its place and its neighbours,
// and its stored token recomputes. Every refusal leaves "family.json" as it was.
#include "family/mail_binding.hpp"

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family/family_ops_fixture.hpp"
#include "family/family_state.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using test::kFamilyOpsOwner;
using test::kFamilyTestNow;

// Queues a mail action, makes a plan for the queued item, alters the plan and offers both to
// queue_mail_action, then checks the answer and the stored file. observed_state supplies the
// messages, queue_request the request, and plan_of copies the item's values into a plan that
// sealed gives its ids. An alteration after sealing no longer matches those ids, so a row that
// tests another rule has to seal the plan again.
constexpr std::string_view kScope = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

Json stored_message(std::string_view id, std::string_view recipient) {
    return Json{{"id", std::string(id)},
                {"source_account", "acct-1"},
                {"recipient", std::string(recipient)},
                {"sender", "Shop <news@shop.example>"},
                {"preview", "Sale"},
                {"digest", wire_sha256_hex(std::string(id))}};
}

Json observed_state() {
    Json state = default_family_state();
    // The queued item carries this scope as mail_scope, and plan_of copies it from there into the
    // plan.
    state["mail_scope"] = std::string(kScope);
    state["mail_observed_at"] = kFamilyTestNow;
    // The two recipients differ, so a plan for m1 can be given an address that is known to the
    // state and still wrong.
    state["messages"] =
        Json::array({stored_message("m1", "news@shop.example"), stored_message("m2", "deals@shop.example")});
    return state;
}

Json queue_request(std::string_view action, std::string_view message_id, std::string_view text) {
    Json payload = Json::object();
    // Only the two actions that write a mail carry a text; for the others the payload stays an
    // empty object.
    if (action == "AUTO_REPLY" || action == "WRITE_EMAIL") payload["text"] = std::string(text);
    return Json{{"op", "queue"},
                {"action", std::string(action)},
                {"payload", payload},
                {"account_id", "acct-1"},
                {"message_id", std::string(message_id)}};
}

// The intent the Manor answers for a plan: its ids are the digest of the plan.
Json sealed(Json intent) {
    // Only the immutable part is digested, so a change to the state beside it leaves the ids
    // valid, while a change inside it needs a new seal.
    const std::string id = json_sha256_hex(intent.at("immutable"));
    intent["id"] = id;
    intent["plan_hash"] = id;
    intent["intent_hash"] = id;
    return intent;
}

// A sound plan of the item, as the Manor shapes it.
Json plan_of(const Json& item, std::string_view transport) {
    Json payload = Json::object();
    // A reply repeats the item's recipient and text, which the binding compares exactly; any other
    // transport gets an empty payload.
    if (transport == "reply")
        payload = Json{{"recipient", item.at("recipient")}, {"text", item.at("payload").at("text")}};
    // Account, message and scope come from the item and the device from the test's owner, so
    // altering one of them must break the binding.
    Json immutable{{"account_id", item.at("account_id")},
                   {"account_revision", 3},
                   {"action", std::string(transport)},
                   {"device_id", std::string(kFamilyOpsOwner)},
                   {"fixture_mode", false},
                   {"message_id", item.at("message_id")},
                   {"message_revision", std::string(64, '1')},
                   {"owner_hash", std::string(64, '2')},
                   {"payload", payload},
                   {"scope", item.at("mail_scope")},
                   {"source", Json{{"mailbox", "INBOX"}, {"source_account", "acct-1"}}}};
    return sealed(Json{{"immutable", immutable}, {"state", "PLANNED"}});
}

class MailBindingTest : public test::FamilyOpsTest {
protected:
    // The item id is taken as Json and not as text, so that tests can also pass a number, null or
    // a list.
    FamilyResult<Json> bind(const Json& item_id, const Json& intent) {
        return queue_mail_action(root().string(), kFamilyOpsOwner, item_id, intent, options());
    }
};

TEST_F(MailBindingTest, ThePlanOfTheItemBindsAndEverythingElseIsRefused) {
    using Change = std::function<void(Json & intent)>;
    // Sets one member of the plan, adding it when absent. By default the plan is sealed again, so
    // the refusal is due to the member and not to a stale digest; passing false keeps the old ids
    // to test the digest itself. The lambda copies its values because it outlives this call.
    auto immutable_set = [](std::string pointer, Json value, bool reseal = true) -> Change {
        return [=](Json& intent) {
            intent["immutable"][Json::json_pointer(pointer)] = value;
            if (reseal) intent = sealed(intent);
        };
    };
    // The last two members have defaults, so most rows end at the expected code.
    struct Case {
        std::string name;
        std::string action;    // of the item
        std::string transport; // of the plan
        Change change;
        std::string expected;
        std::string item_status = "AWAITING_REVIEW";
        std::string text = "Thank you";
    };
    const Change none = [](Json&) {};
    // The row "JUNK against a reply plan" starts from a move_junk plan and alters its action,
    // because plan_of would look for a text that a JUNK item's payload lacks. Rows that alter the
    // intent outside the plan need no new seal.
    const std::vector<Case> cases = {
        {"a sound move_junk plan", "JUNK", "move_junk", none, "ok"},
        {"a JUNK item whatever the payload", "JUNK", "move_junk",
         immutable_set("/payload", Json{{"text", "anything"}, {"recipient", 7}}), "ok"},
        {"AUTO_REPLY with a reply plan", "AUTO_REPLY", "reply", none, "ok"},
        {"WRITE_EMAIL with a reply plan", "WRITE_EMAIL", "reply", none, "ok"},
        {"intent APPROVED", "JUNK", "move_junk", [](Json& i) { i["state"] = "APPROVED"; },
         "FAMILY_INTENT_BINDING"},
        {"intent without a state", "JUNK", "move_junk", [](Json& i) { i.erase("state"); },
         "FAMILY_INTENT_BINDING"},
        {"upper-case id", "JUNK", "move_junk",
         [](Json& i) {
             std::string id = i["id"];
             for (char& c : id)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             // Id and plan_hash are changed alike, so they still agree with each other and the
             // letter case is what gets refused.
             i["id"] = id;
             i["plan_hash"] = id;
         },
         "FAMILY_INTENT_BINDING"},
        {"plan_hash one digit off", "JUNK", "move_junk",
         [](Json& i) {
             std::string hash = i["plan_hash"];
             // Picks another valid hex digit: a final 0 becomes 1, anything else becomes 0. The
             // hash keeps its form and is wrong only in value.
             hash.back() = hash.back() == '0' ? '1' : '0';
             i["plan_hash"] = hash;
         },
         "FAMILY_INTENT_BINDING"},
        {"plan_hash missing", "JUNK", "move_junk", [](Json& i) { i.erase("plan_hash"); },
         "FAMILY_INTENT_BINDING"},
        {"a member added to the plan, id kept", "JUNK", "move_junk", immutable_set("/rule_id", "r1", false),
         "FAMILY_INTENT_BINDING"},
        {"plan missing", "JUNK", "move_junk", [](Json& i) { i.erase("immutable"); }, "FAMILY_INTENT_BINDING"},
        {"intent null", "JUNK", "move_junk", [](Json& i) { i = nullptr; }, "FAMILY_INTENT_BINDING"},
        {"another account", "JUNK", "move_junk", immutable_set("/account_id", "acct-2"),
         "FAMILY_INTENT_BINDING"},
        {"another message", "JUNK", "move_junk", immutable_set("/message_id", "m2"), "FAMILY_INTENT_BINDING"},
        {"another scope", "JUNK", "move_junk", immutable_set("/scope", std::string(64, 'a')),
         "FAMILY_INTENT_BINDING"},
        {"scope missing", "JUNK", "move_junk",
         [](Json& i) {
             i["immutable"].erase("scope");
             // Sealed again, so the missing scope is the only thing wrong.
             i = sealed(i);
         },
         "FAMILY_INTENT_BINDING"},
        {"another device", "JUNK", "move_junk", immutable_set("/device_id", "dev-0000000000000000"),
         "FAMILY_INTENT_BINDING"},
        {"WRITE_EMAIL against a move_junk plan", "WRITE_EMAIL", "move_junk", none, "FAMILY_INTENT_BINDING"},
        {"JUNK against a reply plan", "JUNK", "move_junk", immutable_set("/action", "reply"),
         "FAMILY_INTENT_BINDING"},
        {"BLACKLIST, even with a passing plan", "BLACKLIST", "move_junk", none, "FAMILY_ACTION"},
        {"a trailing space in the text", "WRITE_EMAIL", "reply", immutable_set("/payload/text", "Thank you "),
         "FAMILY_INTENT_BINDING"},
        {"no recipient", "AUTO_REPLY", "reply",
         [](Json& i) {
             i["immutable"]["payload"].erase("recipient");
             i = sealed(i);
         },
         "FAMILY_INTENT_BINDING"},
        {"another recipient", "WRITE_EMAIL", "reply",
         immutable_set("/payload/recipient", "deals@shop.example"), "FAMILY_INTENT_BINDING"},
        {"item cancelled meanwhile", "JUNK", "move_junk", none, "FAMILY_INTENT_BINDING", "CANCELLED"},
        {"item out of scope", "WRITE_EMAIL", "reply", none, "FAMILY_INTENT_BINDING", "INVALID_SCOPE"},
    };
    for (const Case& c : cases) {
        // Starts each row from a fresh state, so no queue items carry over.
        plant(observed_state());
        // Puts a neighbour in front of the item under test, and the later WRITE_EMAIL puts one
        // behind it. The item therefore sits at index 1, where a shifted or overwritten place
        // would show.
        change(queue_request("JUNK", "m2", ""));
        const Json item = change(queue_request(c.action, "m1", c.text)).at("queued");
        change(queue_request("WRITE_EMAIL", "m2", "Later"));
        if (c.item_status != "AWAITING_REVIEW") {
            // The status is changed in the stored file after the item was queued, while the plan
            // is still made from the item as first answered. The stored status therefore has to
            // decide.
            Json changed = state();
            changed["queue"][1]["status"] = c.item_status;
            plant(changed);
        }
        // Taken after the last preparation, so that later differences come from the binding alone.
        const Json before_state = state();
        const std::string before = stored_bytes();
        Json intent = plan_of(item, c.transport);
        c.change(intent);
        auto bound = bind(item.at("id"), intent);
        if (c.expected != "ok") {
            EXPECT_EQ(bound ? "ok" : std::string(bound.error()), c.expected) << c.name;
            // Comparing the bytes also rules out a save that changed nothing but the generation.
            EXPECT_EQ(stored_bytes(), before) << c.name;
            continue;
        }
        ASSERT_TRUE(bound) << c.name << ": " << bound.error();
        const Json& data = bound->at("data");
        const Json& queued = bound->at("queued");
        ASSERT_EQ(data.at("queue").size(), 3U) << c.name;
        // The item in the answer and the one in the queue must be the same, still at index 1.
        EXPECT_TRUE(json_equal(data.at("queue").at(1), queued)) << c.name;
        EXPECT_TRUE(json_equal(data.at("queue").at(0), before_state.at("queue").at(0))) << c.name;
        EXPECT_TRUE(json_equal(data.at("queue").at(2), before_state.at("queue").at(2))) << c.name;
        EXPECT_EQ(queued.at("intent_id"), intent.at("id")) << c.name;
        EXPECT_EQ(queued.at("plan_hash"), intent.at("plan_hash")) << c.name;
        EXPECT_TRUE(json_equal(queued.at("review_plan"), intent.at("immutable"))) << c.name;
        // The token covers the item's content. Once the plan is added it has to match the bound
        // item and can no longer equal the token given at queueing.
        EXPECT_EQ(queued.at("approval_token"),
                  family_approval_token(family_owner_digest(kFamilyOpsOwner), queued))
            << c.name;
        EXPECT_NE(queued.at("approval_token"), item.at("approval_token")) << c.name;
        // Every member the queue request wrote stays.
        Json unplanned = queued;
        // These four members are set by the binding. With them removed, what is left must equal
        // the queued item without its old token.
        for (const char* member : {"intent_id", "plan_hash", "review_plan", "approval_token"})
            unplanned.erase(member);
        Json queued_item = item;
        queued_item.erase("approval_token");
        EXPECT_TRUE(json_equal(unplanned, queued_item)) << c.name;
        // A binding is a single save, so the generation rises by exactly one.
        EXPECT_EQ(data.at("generation"), before_state.at("generation").get<std::uint64_t>() + 1) << c.name;
        EXPECT_TRUE(json_equal(state(), data)) << c.name;
    }
}

TEST_F(MailBindingTest, TheFirstItemWithTheIdIsBound) {
    plant(observed_state());
    const Json item = change(queue_request("JUNK", "m1", "")).at("queued");
    Json twice = state();
    // Makes two entries with the same id, at index 0 and 1, so the choice between them is visible.
    twice["queue"].push_back(twice["queue"][0]);
    plant(twice);
    auto bound = bind(item.at("id"), plan_of(item, "move_junk"));
    ASSERT_TRUE(bound) << bound.error();
    const Json& queue = bound->at("data").at("queue");
    EXPECT_TRUE(queue.at(0).contains("intent_id"));
    EXPECT_FALSE(queue.at(1).contains("intent_id"));

    // A planned item still in review takes a new plan; the token follows.
    Json other = plan_of(item, "move_junk");
    // A JUNK item accepts any payload, so this changes the plan's digest without making the plan
    // unfit for the item.
    other["immutable"]["payload"] = Json{{"note", "second"}};
    // The new digest becomes the new intent id, by which the second plan can be told from the
    // first.
    other = sealed(other);
    auto rebound = bind(item.at("id"), other);
    ASSERT_TRUE(rebound) << rebound.error();
    EXPECT_EQ(rebound->at("queued").at("intent_id"), other.at("id"));
    // The first answer still holds the token from the first plan, so the two can be compared.
    EXPECT_NE(rebound->at("queued").at("approval_token"), queue.at(0).at("approval_token"));
}

TEST_F(MailBindingTest, AnUnknownItemIsNoJob) {
    plant(observed_state());
    const Json item = change(queue_request("JUNK", "m1", "")).at("queued");
    const std::string before = stored_bytes();
    // An unknown text, a number, null and a list that holds the right id: none of them equals a
    // stored id, and each must give the same code. The plan is sound every time, so only the id is
    // at fault.
    for (const Json& id : {Json("family-work-none"), Json(7), Json(), Json(Json::array({item.at("id")}))}) {
        auto bound = bind(id, plan_of(item, "move_junk"));
        ASSERT_FALSE(bound) << id.dump();
        EXPECT_EQ(bound.error(), "FAMILY_JOB") << id.dump();
    }
    // One comparison after the loop covers all four calls, since a save in any of them would have
    // raised the generation.
    EXPECT_EQ(stored_bytes(), before);
}

} // namespace
} // namespace selka
