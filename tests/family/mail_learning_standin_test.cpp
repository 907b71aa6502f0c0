// The family learning from the stand-in Manor's mailbox and binding its plans: a paired
// device fetches the orbit, learns from it, queues mail actions on the stored previews,
// has the Manor plan them and binds each plan to its item. The family root is the hub
// client's data directory, the owner this device's id, the clock the system's.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family/family_ops.hpp"
#include "family/family_state.hpp"
#include "family/mail_binding.hpp"
#include "family/mail_learning.hpp"
#include "family/seeded_mailbox.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/mail_work.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using test::must;

// Each test starts with a paired device and a mailbox that is seeded at the Manor but not yet
// learned by the family. Most helpers return a value, so they cannot use the ASSERT macros; on a
// refusal they throw with the error code, and GoogleTest reports that as a failure of the running
// test.
class FamilyMailStandinTest : public test::StandinManorTest {
protected:
    void SetUp() override {
        StandinManorTest::SetUp();
        pair_device_and_start_clean();
        // The seed goes to the Manor alone. The family store takes it up when a test passes
        // orbit() to learned().
        manor().post("mail", {{"messages", test::seeded_family_mailbox()}});
    }

    std::string root() const { return data_dir().string(); }
    std::string owner() { return store().device_id; }

    Json orbit() { return must(get_mail_orbit(client()), "orbit"); }

    // Returns the family state carried in the answer's "data", so a test can examine the records
    // without a second read.
    Json learned(const Json& observed) {
        auto answer = learn_from_mail(root(), owner(), observed);
        if (!answer) throw std::runtime_error("learning: " + std::string(answer.error()));
        return answer->at("data");
    }

    // Turns success into "ok" and a refusal into its code, so both outcomes are compared as plain
    // text.
    std::string observe_code(const Json& observed) {
        auto checked = observe_mail_message(root(), owner(), observed);
        return checked ? "ok" : std::string(checked.error());
    }

    Json family_op(Json request) {
        // A change must name the generation it was based on, so the current one is read just
        // before. That read comes back through this method as a "get"; leaving "get" out here is
        // what ends the recursion.
        if (request.at("op") != "get") request["expected_generation"] = family_state().at("generation");
        auto answer = apply_family_op(root(), owner(), request);
        if (!answer)
            throw std::runtime_error(request.at("op").get<std::string>() + ": " +
                                     std::string(answer.error()));
        return *answer;
    }
    Json family_state() { return family_op(Json{{"op", "get"}}).at("data"); }

    // The message of the orbit with this stand-in key.
    static Json message_of(const Json& observed, std::string_view sender_prefix) {
        // The first sender that starts with the prefix wins, in mailbox order, so a prefix must be
        // distinct within the seed: "Green" finds the newsletter, "Aunt" the letter.
        for (const Json& message : observed.at("messages"))
            if (message.at("sender").get<std::string>().starts_with(sender_prefix)) return message;
        throw std::runtime_error("no such message");
    }

    // Queues the action on a preview by its account and message id and returns the new item, with
    // the approval token it has before any plan is bound.
    Json queued(std::string_view action, const Json& message, const Json& payload = Json::object()) {
        return family_op(Json{{"op", "queue"},
                              {"action", std::string(action)},
                              {"payload", payload},
                              {"account_id", message.at("source_account")},
                              {"message_id", message.at("id")}})
            .at("queued");
    }

    // The Manor's planned intent for the item.
    Json plan(const Json& item, std::string_view transport, const Json& payload = Json::object()) {
        // The Manor has its own action names, so the caller gives the transport: a JUNK item is
        // planned as "move_junk", a WRITE_EMAIL item as "reply". Planning leaves the item unbound;
        // the returned intent still has to go through queue_mail_action.
        Json reply = must(post_mail_work(client(), Json{{"op", "plan"},
                                                        {"account_id", item.at("account_id")},
                                                        {"message_id", item.at("message_id")},
                                                        {"action", std::string(transport)},
                                                        {"payload", payload}}),
                          "plan");
        return reply.at("intent");
    }

    const Json& stored_item(const Json& state, const Json& id) {
        // The reference points into `state`. A caller that passes the temporary from
        // family_state() has to copy or compare the member within the same expression.
        for (const Json& item : state.at("queue"))
            if (json_equal(item.at("id"), id)) return item;
        throw std::runtime_error("no such item");
    }
};

TEST_F(FamilyMailStandinTest, LearnsTheMailboxThenBindsAndApprovesAJunkPlan) {
    const Json observed = orbit();
    const Json data = learned(observed);
    const Json newsletter = message_of(observed, "Green");
    const std::string scope = observed.at("scope");

    ASSERT_EQ(data.at("interests").size(), 2U);
    const std::vector<std::string> topics = {"technology", "gardening"};
    for (std::size_t index = 0; index < topics.size(); ++index) {
        const Json& interest = data.at("interests").at(index);
        EXPECT_EQ(interest.at("topic"), topics[index]);
        // The id is derived from the scope and the topic, joined by a colon, so learning the same
        // topic under the same scope arrives at the same id.
        EXPECT_EQ(interest.at("id"), "interest-" + wire_sha256_hex(scope + ":" + topics[index]));
        // Both topics come from one newsletter, so both interests must cite this same single piece
        // of evidence.
        const Json evidence{{"account_id", "acct-home"},
                            {"evidence", newsletter.at("preview")},
                            {"message_id", newsletter.at("id")},
                            {"scope", scope},
                            {"sender", newsletter.at("sender")}};
        EXPECT_TRUE(json_equal(interest.at("provenance"), Json::array({evidence}))) << interest.dump();
    }
    EXPECT_EQ(data.at("projects").size(), 2U);
    EXPECT_EQ(data.at("memories").size(), 2U);
    // The letter is stored too, although neither interest cites it. An action can therefore be
    // queued on a preview that taught nothing.
    EXPECT_EQ(data.at("messages").size(), 2U);

    // The same mailbox fetched again is the one the family holds.
    EXPECT_EQ(observe_code(orbit()), "ok");

    const Json letter = message_of(observed, "Aunt");
    const Json item = queued("JUNK", letter);
    const Json intent = plan(item, "move_junk");
    auto bound = queue_mail_action(root(), owner(), item.at("id"), intent);
    ASSERT_TRUE(bound) << bound.error();
    // Binding records the intent's id on the item and keeps its "immutable" part as the plan to be
    // reviewed.
    EXPECT_EQ(bound->at("queued").at("intent_id"), intent.at("id"));
    EXPECT_TRUE(json_equal(bound->at("queued").at("review_plan"), intent.at("immutable")));

    // The owner approves with the token the store holds now.
    const Json token = stored_item(family_state(), item.at("id")).at("approval_token");
    // Binding replaces the token. The one returned when the item was queued belongs to the item
    // without a plan, which is why the approval reads the token from the store again.
    EXPECT_NE(token, item.at("approval_token"));
    family_op(Json{{"op", "approve"}, {"id", item.at("id")}, {"token", token}});
    EXPECT_EQ(stored_item(family_state(), item.at("id")).at("status"), "APPROVED_NEEDS_CONNECTOR");
}

TEST_F(FamilyMailStandinTest, AReplyPlanBindsToItsWrittenEmail) {
    learned(orbit());
    const Json letter = message_of(orbit(), "Aunt");
    const Json item = queued("WRITE_EMAIL", letter, Json{{"text", "Yes, gladly."}});
    const Json intent = plan(item, "reply", Json{{"text", "Yes, gladly."}});
    auto bound = queue_mail_action(root(), owner(), item.at("id"), intent);
    ASSERT_TRUE(bound) << bound.error();
    // The payload sent for planning held the text alone; the recipient was added by the Manor and
    // reaches the item through the bound plan.
    EXPECT_EQ(bound->at("queued").at("review_plan").at("payload").at("recipient"), "owner@home.example");

    // A plan of another text is not this item's.
    const Json other = queued("WRITE_EMAIL", letter, Json{{"text", "Yes, gladly."}});
    // Taken after queueing, so the later comparison covers just the planning and the refused
    // binding, neither of which may alter the family state.
    const std::string before = family_state().dump();
    auto refused =
        queue_mail_action(root(), owner(), other.at("id"), plan(other, "reply", Json{{"text", "No."}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FAMILY_INTENT_BINDING");
    EXPECT_EQ(family_state().dump(), before);
}

TEST_F(FamilyMailStandinTest, APreviewChangedAtTheManorFailsTheFreshnessCheck) {
    learned(orbit());
    nlohmann::json edited = test::seeded_family_mailbox();
    // One preview's text changes and the family does not learn again, so the store still holds the
    // digest of the earlier text.
    edited[1]["preview"] = "Lunch on Monday?";
    manor().post("mail", {{"messages", edited}});
    const Json changed = orbit();
    EXPECT_EQ(changed.at("scope"), family_state().at("mail_scope")); // an edit keeps the scope
    EXPECT_EQ(observe_code(changed), "FAMILY_MESSAGE_CHANGED");
}

TEST_F(FamilyMailStandinTest, ANewScopeWithdrawsTheOldLearningAndTheWaitingItem) {
    const Json first = orbit();
    const Json before = learned(first);
    const Json item = queued("JUNK", message_of(first, "Aunt"));
    const Json intent = plan(item, "move_junk");

    manor().post("mail", {{"new_scope", true}});
    const Json moved = orbit();
    // The check runs before the new learning: the store still has the first scope, and a differing
    // scope is refused as stale rather than as a changed message.
    EXPECT_EQ(observe_code(moved), "FAMILY_MAIL_STALE");
    const Json data = learned(moved);
    EXPECT_NE(moved.at("scope"), first.at("scope"));
    ASSERT_EQ(data.at("interests").size(), 2U);
    for (std::size_t index = 0; index < 2; ++index) {
        // The scope is part of the hashed id, so the same two topics return as new records under
        // new ids.
        EXPECT_NE(data.at("interests").at(index).at("id"), before.at("interests").at(index).at("id"));
        EXPECT_EQ(data.at("interests").at(index).at("provenance").at(0).at("scope"), moved.at("scope"));
    }
    // Still two and not four: the ideas learned under the first scope were withdrawn before the
    // new ones were added.
    EXPECT_EQ(data.at("projects").size(), 2U);
    EXPECT_EQ(data.at("memories").size(), 2U);
    // The item was waiting for review when the scope changed, so it stays in the queue but is
    // marked invalid.
    EXPECT_EQ(stored_item(data, item.at("id")).at("status"), "INVALID_SCOPE");

    // The plan made under the old scope binds no more.
    auto refused = queue_mail_action(root(), owner(), item.at("id"), intent);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FAMILY_INTENT_BINDING");
}

} // namespace
} // namespace selka
