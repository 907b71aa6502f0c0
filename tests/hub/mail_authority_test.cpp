// The owner's mail-authority requests against the stand-in Manor's mail desk: a guard
// moved by a transport hook at a chosen request stops the work request unsent, one
// moved after it was sent does not, and an unchanged guard sends what post_mail_work
// sends.
#include "hub/mail_authority.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "manor_client/mail_work.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;
using test::must;
using test::outcome_text;
using test::target_of;

// The form outcome_text gives a failure: its kind, a colon, then the code or message.
constexpr std::string_view kChanged = "REFUSED: MAIL_AUTHORITY_CHANGED";

// Each test starts paired, with sample mail loaded, a guard that holds and an empty recorder. The
// tests break the guard by moving a counter, then count requests to see how far the call got.
class MailAuthorityTest : public test::StandinManorTest {
protected:
    void SetUp() override {
        StandinManorTest::SetUp();
        pair_device_and_start_clean();
        manor().post("mail", {{"sample", true}});
        // Each half of the guard pairs an expected value with a shared counter, and the guard
        // holds while both counters still show those values. The fixture keeps the same counters,
        // so a change made through routing_ or family_ is seen by the guard.
        guard_.routing = {7, routing_};
        guard_.family = {3, family_};
        routing_->store(7);
        family_->store(3);
        // Drops the requests of pairing and setup, so that counts in the tests start at zero.
        recorder().clear();
    }

    // Plans moving the first message to junk: the intent's id.
    std::string plan() {
        json message = manor().get("mail").at("mailbox").at(0);
        Json request = {{"op", "plan"},
                        {"account_id", message.at("account_id").get<std::string>()},
                        {"message_id", message.at("id").get<std::string>()},
                        {"action", "move_junk"},
                        {"payload", Json::object()}};
        // Planning goes through the unguarded call, so it works whatever the counters show. The
        // recorder is cleared afterwards, which lets tests count from the request under test.
        Json planned = must(post_mail_work(client(), request), "plan");
        recorder().clear();
        return planned["intent"]["id"];
    }

    static Json approve(const std::string& id) {
        // The intent's id serves as its plan hash too. The nonce is new on each call, so two
        // approvals of one intent are different requests.
        return {{"op", "approve"},
                {"intent_id", id},
                {"plan_hash", id},
                {"nonce", random_prefixed_id("native-mail-review")}};
    }

    // Advances the family gate when the request numbered `at` (from 0) has been answered.
    void advance_after_request(std::size_t at) {
        // The count is held by shared pointer so that it survives copies of the hook and can
        // change inside a lambda that is not mutable. It keeps rising after the match, so the gate
        // moves once only: with `at` 2, the third answer moves it and the fourth does not.
        auto seen = std::make_shared<std::size_t>(0);
        recorder().set_rewrite([this, at, seen](const HttpRequest&, test::HttpOutcome&) {
            if ((*seen)++ == at) family_->fetch_add(1);
        });
    }

    // The sent requests' targets with their challenges cut off.
    std::vector<std::string> shapes() const {
        std::vector<std::string> out;
        for (const HttpRequest& request : recorder_->requests()) {
            std::string target = target_of(request, base_url());
            // The challenge differs from request to request and would spoil a comparison. A target
            // without a query is kept whole, since find then gives npos.
            out.push_back(target.substr(0, target.find('?')) + " " + request.body);
        }
        return out;
    }

    // Counted at the Manor, so it shows what arrived and not just what the client recorded.
    std::size_t work_requests() const { return manor_->requests("/desktop/v1/mail/work").size(); }

    SharedCounter routing_ = new_shared_counter();
    SharedCounter family_ = new_shared_counter();
    AuthorityGuard guard_;
};

TEST_F(MailAuthorityTest, FullJobUnderAnUnchangedGuard) {
    std::string id = plan();
    Json approved = must(post_signed_mail_authority(client(), approve(id), guard_), "approve");
    EXPECT_EQ(approved["intent"]["state"], "APPROVED");
    Json done =
        must(post_signed_mail_authority(client(), Json{{"op", "dispatch"}, {"intent_id", id}}, guard_),
             "dispatch");
    EXPECT_EQ(done["intent"]["state"], "COMPLETED");
    EXPECT_EQ(manor().get("mail").at("executed").size(), 1u);

    // The policy's current revision is read first because policy_put names the revision it expects
    // to replace.
    Json status = must(post_mail_work(client(), Json{{"op", "status"}}), "status");
    Json put = {{"op", "policy_put"},
                {"rules", {{"junk", {{"auto", true}}}}},
                {"expected_revision", status["data"]["policy"]["revision"]},
                {"nonce", random_prefixed_id("native-policy-review")}};
    Json policy = must(post_signed_mail_authority(client(), put, guard_), "policy_put");
    EXPECT_TRUE(json_equal(policy["data"]["policy"], put["rules"]));

    // Cancelling needs a new intent, as the first one is already COMPLETED.
    std::string other = plan();
    Json cancelled = must(
        post_signed_mail_authority(client(), Json{{"op", "cancel"}, {"intent_id", other}}, guard_), "cancel");
    EXPECT_EQ(cancelled["intent"]["state"], "CANCELLED");
}

TEST_F(MailAuthorityTest, UnchangedGuardSendsWhatPostMailWorkSends) {
    std::string id = plan();
    must(post_signed_mail_authority(client(), approve(id), guard_), "approve");
    Json dispatch = {{"op", "dispatch"}, {"intent_id", id}};
    // Dispatches once before the comparison, so that the plain and the guarded request both meet
    // an intent that has already been dispatched. Otherwise the first would do the work and the
    // second would find it done.
    must(post_mail_work(client(), dispatch), "dispatch");
    recorder().clear();
    Json plain = must(post_mail_work(client(), dispatch), "plain");
    std::vector<std::string> plain_shapes = shapes();
    recorder().clear();
    Json guarded = must(post_signed_mail_authority(client(), dispatch, guard_), "guarded");
    EXPECT_EQ(shapes(), plain_shapes);
    // The four are a hello, the orbit, the work request's hello and the work request itself.
    ASSERT_EQ(plain_shapes.size(), 4u);
    EXPECT_TRUE(json_equal(plain["intent"], guarded["intent"]));
}

TEST_F(MailAuthorityTest, StaleAtEntrySendsNothingEvenForARefusedRequest) {
    std::string id = plan();
    // Two of the three requests are invalid, yet the answer is the changed guard each time, so the
    // guard is checked before the request is. Each pass moves one counter alone, routing to 8 and
    // then family to 4, and puts it back.
    for (Json request : {approve(id), Json{{"op", "Plan"}}, Json::array()}) {
        routing_->fetch_add(1);
        EXPECT_EQ(outcome_text(post_signed_mail_authority(client(), request, guard_)), kChanged);
        routing_->store(7);
        family_->store(4);
        EXPECT_EQ(outcome_text(post_signed_mail_authority(client(), request, guard_)), kChanged);
        family_->store(3);
    }
    EXPECT_EQ(recorder().count(), 0u);
    // The same invalid request under a holding guard meets the gate.
    EXPECT_EQ(outcome_text(post_signed_mail_authority(client(), Json{{"op", "Plan"}}, guard_)),
              "REFUSED: MAIL_OPERATION_INVALID");
}

TEST_F(MailAuthorityTest, AdvanceBeforeTheWorkRequestLeavesItUnsent) {
    struct Row {
        std::string name;
        std::size_t at; // the request after which the counter moves: 0 hello, 1 orbit, 2 work hello
        std::size_t sent;
    };
    // A move during the first hello does not stop the orbit, so two requests go out in both of the
    // first two rows. The guard is looked at after the orbit and again after the work hello, which
    // is why the last row sends three and still not the work request.
    const std::vector<Row> rows = {
        {"during the orbit's hello", 0, 2},
        {"during the orbit", 1, 2},
        {"during the work request's hello", 2, 3},
    };
    std::string id = plan();
    // The plan was itself a work request, so the rows compare against this count and not against
    // zero.
    const std::size_t planned = work_requests();
    for (const Row& row : rows) {
        recorder().clear();
        // The row before left the gate at 4; without this the call would stop at entry and send
        // nothing.
        family_->store(3);
        advance_after_request(row.at);
        EXPECT_EQ(outcome_text(post_signed_mail_authority(client(), approve(id), guard_)), kChanged)
            << row.name;
        EXPECT_EQ(recorder().count(), row.sent) << row.name;
        EXPECT_EQ(work_requests(), planned) << row.name;
        recorder().set_rewrite({});
    }
    // Three approvals were tried, and the intent is still as planned.
    EXPECT_EQ(manor().get("mail").at("intents").at(id).at("state"), "PLANNED");
}

TEST_F(MailAuthorityTest, AdvanceAfterTheWorkRequestWasSentKeepsTheReply) {
    std::string id = plan();
    // Request 3 is the work request. Once it is sent the Manor may have acted on it, so its reply
    // is returned although the guard no longer holds.
    advance_after_request(3);
    Json approved = must(post_signed_mail_authority(client(), approve(id), guard_), "approve");
    EXPECT_EQ(approved["intent"]["state"], "APPROVED");
    EXPECT_EQ(family_->load(), 4u);
    EXPECT_EQ(recorder().count(), 4u);
    // The next request under the old guard stops at once.
    recorder().clear();
    // The guard still expects 3 while the gate stands at 4, so this stops at entry.
    EXPECT_EQ(outcome_text(
                  post_signed_mail_authority(client(), Json{{"op", "dispatch"}, {"intent_id", id}}, guard_)),
              kChanged);
    EXPECT_EQ(recorder().count(), 0u);
}

// While the guard holds, refusals by the Manor and failures of the client keep their own codes and
// are not reported as a changed authority.
TEST_F(MailAuthorityTest, ErrorsOfTheRequestPassThrough) {
    manor().post("mail", {{"availability", "UNAVAILABLE"}});
    EXPECT_EQ(outcome_text(
                  post_signed_mail_authority(client(), Json{{"op", "dispatch"}, {"intent_id", "x"}}, guard_)),
              "REFUSED: MAIL_UNAVAILABLE");
    store().manor_pubkey_b64.reset();
    EXPECT_EQ(outcome_text(
                  post_signed_mail_authority(client(), Json{{"op", "dispatch"}, {"intent_id", "x"}}, guard_)),
              "FAKE_MANOR: Manor pin required");
    // A guard that was never filled in does not hold, so forgetting to set one refuses the request
    // instead of letting it through.
    AuthorityGuard unset;
    EXPECT_FALSE(unset.holds());
}

} // namespace
} // namespace selka
