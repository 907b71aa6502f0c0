/*
 * Checks how stored outgoing records become the JSON handed to callers, and how lists of such
 * values are narrowed by a request. Each record is built through the real MIME builder, and a test
 * then changes its delivery fields in place to reach other outcomes. The first three tests go from
 * a record to a receipt, status or summary and from there to JSON. The last one uses hand-written
 * JSON instead, so it can mix value types and leave keys out.
 */
#include "outgoing/record_views.hpp"

#include <gtest/gtest.h>

#include "outgoing/outgoing_mime.hpp"
#include "outgoing_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka::outgoing {
namespace {

// Only a REPLY gets a context; a COMPOSE passes an empty optional. The account and draft must be
// ones build_outgoing_mime accepts, because its result is dereferenced at once.
Record record_of(Kind kind) {
    const AccountData account = test::sample_account();
    std::optional<ContextData> context;
    DraftInput draft = test::compose_draft({"bob@example.com"}, "Hello", "Hi Bob\r\n");
    if (kind == Kind::REPLY) {
        context = test::sample_context(account);
        draft = {Kind::REPLY, {"ann@example.org"}, {}, {}, "Re: Plan", "Agreed.", {}};
    }
    Record record;
    record.owner = std::string(64, 'c');
    record.frozen = *build_outgoing_mime(account, context, draft, {}, kPrepareAttachmentLimits,
                                         test::kOperationId, 1'800'000'000);
    record.session = std::string(32, '1');
    record.nonce = std::string(32, '2');
    record.window = "w";
    // The reply summary test expects exactly this number back, so change both together.
    record.expires_at = 1'800'000'300;
    return record;
}

TEST(OutgoingRecordViews, ReceiptsFollowTheOutcome) {
    Record record = record_of(Kind::COMPOSE);
    // Comparing the whole object also catches a key that is added or dropped, which the single-key
    // checks further down would miss.
    EXPECT_EQ(delivery_receipt_to_value(receipt_from_record(record, true)),
              Json::parse(R"({"operation_id":"0123456789abcdef0123456789abcdef","state":"PREPARED",
                  "provider_message_id":null,"provider_thread_id":null,"reason":null,"durable":true})"));
    record.state = DeliveryState::SENT;
    record.provider_message_id = "m1";
    record.provider_thread_id = "t1";
    const Json sent = delivery_receipt_to_value(receipt_from_record(record, true));
    EXPECT_EQ(sent["provider_message_id"], "m1");
    EXPECT_EQ(sent["reason"], nullptr);
    record.state = DeliveryState::UNKNOWN;
    record.reason = UnknownReason::PERSISTENCE_UNCERTAIN;
    // Durability is not part of the record: it is the second argument and passes straight through,
    // while state and reason are read from the record.
    const Json uncertain = delivery_receipt_to_value(receipt_from_record(record, false));
    EXPECT_EQ(uncertain["state"], "UNKNOWN");
    EXPECT_EQ(uncertain["reason"], "PERSISTENCE_UNCERTAIN");
    EXPECT_EQ(uncertain["durable"], false);
}

TEST(OutgoingRecordViews, OperationViewsFilterByAccount) {
    const std::vector<OperationStatus> statuses = {
        operation_status_from_record(record_of(Kind::COMPOSE), true),
        operation_status_from_record(record_of(Kind::REPLY), false)};
    // A request without account_id filters nothing, and the input order is kept, so index 1 is the
    // REPLY.
    const Json all = operation_views_of_list(statuses, Json::object());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]["kind"], "REPLY");
    EXPECT_EQ(all[1]["durable"], false);
    EXPECT_EQ(all[0]["retry_available"], false);
    EXPECT_EQ(all[0]["account_id"], "acct-7");
    EXPECT_FALSE(all[0].contains("account_generation"));
    EXPECT_EQ(operation_views_of_list(statuses, Json{{"account_id", "acct-7"}}).size(), 2u);
    EXPECT_EQ(operation_views_of_list(statuses, Json{{"account_id", "other"}}).size(), 0u);
    // A number where the ids are text matches nothing and is not an error.
    EXPECT_EQ(operation_views_of_list(statuses, Json{{"account_id", 7}}).size(), 0u);
}

TEST(OutgoingRecordViews, SummariesCarryTheSourceOfAReply) {
    const Json compose = outgoing_summary_to_value(draft_summary_from_record(record_of(Kind::COMPOSE)));
    EXPECT_EQ(compose["source"], nullptr);
    EXPECT_EQ(compose["requires_fresh_review"], true);
    // The generation is joined in because it is 64 repeated letters.
    EXPECT_EQ(compose["account"], Json::parse(R"({"id":"acct-7","address":"owner@example.com",
        "connected_at":1700000000,"generation":")" +
                                              std::string(64, 'a') + "\"}"));
    const Json reply = outgoing_summary_to_value(draft_summary_from_record(record_of(Kind::REPLY)));
    EXPECT_EQ(reply["source"]["provider_message_id"], "msg-provider-1");
    EXPECT_EQ(reply["source"]["thread_id"], "thread-1");
    EXPECT_FALSE(reply["source"].contains("body"));
    EXPECT_EQ(reply["authored"]["subject"], "Re: Plan");
    EXPECT_EQ(reply["expires_at"], 1'800'000'300);
}

TEST(OutgoingRecordViews, SelectionRulesCompareJsonValues) {
    // Text id with an account, number id without one, neither key, and a null id with a number as
    // account.
    const std::vector<Json> values = {Json{{"draft_id", "7"}, {"account_id", "a"}}, Json{{"draft_id", 7}},
                                      Json{{"x", 1}}, Json{{"draft_id", nullptr}, {"account_id", 7}}};
    struct Case {
        const char* label;
        Json request;
        std::optional<Json> first;
    };
    // A request without draft_id picks the first value that lacks the key too, here values[2].
    // Text "7" and number 7 stay distinct.
    const std::vector<Case> by_id = {
        {"number 7", Json{{"draft_id", 7}}, values[1]},
        {"text 7", Json{{"draft_id", "7"}}, values[0]},
        {"no draft id", Json::object(), values[2]},
        {"no match", Json{{"draft_id", "8"}}, std::nullopt},
    };
    for (const Case& c : by_id) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(value_by_draft_id(values, c.request), c.first);
    }
    EXPECT_EQ(values_of_account(values, Json::object()).size(), 4u);
    // Null differs from an absent key here: it selects the two values without an account,
    // values[1] and values[2], while the empty request above returns all four.
    EXPECT_EQ(values_of_account(values, Json{{"account_id", nullptr}}).size(), 2u);
    EXPECT_EQ(values_of_account(values, Json{{"account_id", "a"}}), std::vector<Json>{values[0]});
    EXPECT_EQ(values_of_account(values, Json{{"account_id", 7}}), std::vector<Json>{values[3]});
    // The number's type counts as well as its amount: 7.0 does not match the integer 7.
    EXPECT_EQ(values_of_account(values, Json{{"account_id", 7.0}}).size(), 0u);
}

} // namespace
} // namespace selka::outgoing
