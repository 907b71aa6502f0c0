// The one lookup rule over the Manor's receipts and the stores' grants: first match in
// order, types and words as exact texts, other members as JSON values with a missing
// member counting as null.
#include <functional>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing_fixtures.hpp"

namespace selka {
namespace {

using test::binding_a;

// A parse failure is reported with the text itself and a null Json comes back, so the test runs on
// to its other expectations instead of dereferencing an empty result.
Json read(std::string_view text) {
    auto value = read_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// Each case hands its own receipt list to a lookup with the scope, route and record already bound,
// so what varies is mostly the receipt. The helper lambdas capture by reference and are called
// within this body, where the records and the route are still alive.
TEST(ReceiptLookups, FollowOneRule) {
    const Json record = test::forever_proof(binding_a()).context.get();
    const Json thread_record = test::thread_grant(binding_a(), "t-1").proof.context.get();
    const Json route = test::route();
    // The id and digest are copied from the record passed in, while the scope is free. That lets a
    // case get one of them wrong: granted(thread_record, "FOREVER") has the scope of a standing
    // consent but names the thread's record.
    auto granted = [&](const Json& of, std::string_view scope) {
        return Json{{"receipt_type", kConsentGrantedReceipt},
                    {"scope", scope},
                    {"route", route},
                    {"consent_record_id", of["consent_record_id"]},
                    {"consent_record_sha256", of["consent_record_sha256"]}};
    };
    // A revocation names its scope under "revoked_scope", not "scope", and is built without a
    // digest.
    auto revoked = [&](const Json& of, std::string_view scope) {
        return Json{{"receipt_type", kConsentRevokedReceipt},
                    {"revoked_scope", scope},
                    {"route", route},
                    {"consent_record_id", of["consent_record_id"]}};
    };
    auto standing_ack = [&](const Json& receipts) {
        return consent_grant_acknowledged(receipts, "FOREVER", route, record);
    };
    // A thread consent is looked up under the scope word THIS_SESSION. The THIS_THREAD case below
    // pins that the other word is not accepted in its place.
    auto thread_ack = [&](const Json& receipts) {
        return consent_grant_acknowledged(receipts, "THIS_SESSION", route, thread_record);
    };
    auto standing_revoke_ack = [&](const Json& receipts) {
        return consent_revocation_acknowledged(receipts, "FOREVER", route, record);
    };

    struct Case {
        const char* name;
        Json receipts;
        std::function<bool(const Json&)> lookup;
        bool expected;
    };
    Json reordered_route = granted(record, "FOREVER");
    // Writes the route's members in a different order. The expected match shows that routes are
    // compared as JSON values and not as serialized text.
    reordered_route["route"] =
        read(R"({"route_generation":"g1","provider":"local","model_id":"qim-7","brain":"QIM"})");
    Json other_digest = revoked(record, "FOREVER");
    // Adds a digest where revoked() writes none. The revocation must still be found, since that
    // lookup goes by scope, route and id.
    other_digest["consent_record_sha256"] = std::string(64, '0');
    Json numeric_type = granted(record, "FOREVER");
    // A number where a text belongs must simply fail to match; a lookup that threw on it would
    // fail the whole test.
    numeric_type["receipt_type"] = 1;
    Json missing_id = granted(record, "FOREVER");
    missing_id.erase("consent_record_id");
    Json record_without_id = record;
    // With the id gone from both the receipt and the record, null meets null and the lookup
    // matches. Against the full record the same receipt compares null with a real id and does not.
    record_without_id.erase("consent_record_id");
    Json fractional_id = revoked(record, "FOREVER");
    // A plain == on nlohmann numbers calls 1.0 and 1 equal, so this pair fails if the lookup falls
    // back to it for ids.
    fractional_id["consent_record_id"] = 1.0;
    Json integer_record = record;
    integer_record["consent_record_id"] = 1;

    const Case cases[] = {
        {"a FOREVER grant acknowledges a standing consent", Json::array({granted(record, "FOREVER")}),
         standing_ack, true},
        {"a THIS_SESSION grant does not acknowledge a standing consent",
         Json::array({granted(record, "THIS_SESSION")}), standing_ack, false},
        {"a FOREVER grant does not acknowledge a thread consent",
         Json::array({granted(thread_record, "FOREVER")}), thread_ack, false},
        {"a THIS_SESSION grant acknowledges a thread consent",
         Json::array({granted(thread_record, "THIS_SESSION")}), thread_ack, true},
        {"a THIS_THREAD grant is no thread acknowledgement",
         Json::array({granted(thread_record, "THIS_THREAD")}), thread_ack, false},
        {"the route's members in another order", Json::array({reordered_route}), standing_ack, true},
        {"a grant of another record", Json::array({granted(thread_record, "FOREVER")}), standing_ack, false},
        {"a type that is not a text never matches", Json::array({numeric_type}), standing_ack, false},
        {"a revocation of another scope", Json::array({revoked(record, "THIS_SESSION")}), standing_revoke_ack,
         false},
        {"a revocation is matched without its digest", Json::array({other_digest}), standing_revoke_ack,
         true},
        {"a missing id on both sides matches", Json::array({missing_id}),
         [&](const Json& r) { return consent_grant_acknowledged(r, "FOREVER", route, record_without_id); },
         true},
        {"a missing id on one side does not", Json::array({missing_id}), standing_ack, false},
        {"ids compare by kind: 1.0 is not 1", Json::array({fractional_id}),
         [&](const Json& r) { return consent_revocation_acknowledged(r, "FOREVER", route, integer_record); },
         false},
        {"an empty list", Json::array(), standing_ack, false},
        {"a list that is not an array", Json::object(), standing_ack, false},
        {"the match may follow other receipts",
         Json::array({revoked(record, "FOREVER"), granted(thread_record, "THIS_SESSION"),
                      granted(record, "FOREVER")}),
         standing_ack, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.lookup(c.receipts), c.expected) << c.name;
}

// Two receipts share the wanted type, and the earlier one must win: r-1 is returned, not r-2,
// while receipts_of_type returns both. r-0 has another type and stands first, so taking the head
// of the list would also fail.
TEST(ReceiptLookups, TakeTheFirstMatchInOrder) {
    const Json receipts = Json::array({{{"receipt_type", kDispatchReceipt}, {"receipt_id", "r-0"}},
                                       {{"receipt_type", kTurnTerminalReceipt}, {"receipt_id", "r-1"}},
                                       {{"receipt_type", kTurnTerminalReceipt}, {"receipt_id", "r-2"}}});
    const Json* found = find_receipt(receipts, kTurnTerminalReceipt);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["receipt_id"], "r-1");
    EXPECT_EQ(receipts_of_type(receipts, kTurnTerminalReceipt).size(), 2u);
    EXPECT_EQ(find_receipt(receipts, kSendBlockedReceipt), nullptr);
}

// Both lookups run on each case, because a grant can be unsettled without being active: PENDING
// and REVOKE_PENDING count as unsettled, and ACTIVE does not.
TEST(GrantLookups, FindActiveAndUnsettledGrantsByExactStatus) {
    Proof lower = test::forever_proof(binding_a());
    lower.status = "active";
    const Proof active = test::forever_proof(binding_a());
    struct Case {
        const char* name;
        std::vector<Proof> owner;
        std::vector<ThreadGrant> threads;
        bool active;
        bool unsettled;
    };
    const Case cases[] = {
        {"nothing", {}, {}, false, false},
        {"\"active\" in lower case is not active", {lower}, {}, false, false},
        {"an ACTIVE grant", {lower, active}, {}, true, false},
        {"a PENDING owner grant", {test::forever_proof(binding_a(), kStatusPending)}, {}, false, true},
        {"a REVOKE_PENDING thread grant",
         {},
         {test::thread_grant(binding_a(), "t-1", kStatusRevokePending)},
         false,
         true},
        {"an ACTIVE grant of another route",
         {test::forever_proof(binding_a(), kStatusActive, "g2")},
         {},
         false,
         false},
    };
    for (const auto& c : cases) {
        const Proof* found = find_active_owner_grant(c.owner, test::route());
        EXPECT_EQ(found != nullptr, c.active) << c.name;
        if (found != nullptr) {
            // Comparing addresses proves that the result points into the caller's vector and is no
            // copy. Index 1 fits the one case that finds a grant, {lower, active}, where the
            // lower-case entry at index 0 is skipped; a new case with its match elsewhere needs
            // another index.
            EXPECT_EQ(found, &c.owner[1]) << c.name << ": the first ACTIVE one";
        }
        // The unsettled check takes both lists and no route, so a thread grant alone is enough to
        // raise it.
        EXPECT_EQ(has_unsettled_grant(c.owner, c.threads), c.unsettled) << c.name;
    }
}

} // namespace
} // namespace selka
