// The decision and routing-consent posts against the stand-in Manor, which seals its
// receipts with its own RFC 8785 code: a reply that verifies here was canonicalised the
// same way by two independent writers.

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/decisions.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/routing_receipts.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "routing_wire/receipt_kit.hpp"

namespace selka {
namespace {

using test::fresh_request;
using test::outcome_text;

constexpr std::string_view kRoutingPath = "/desktop/v1/routing-consent";

// What the Manor received or answered, as our value model holds it.
Json ours(const nlohmann::json& value) {
    return *read_json(value.dump());
}
// The way back from ours(): the sorted compact text is parsed into a plain nlohmann value, which a
// test can then edit and hand to the Manor as a script.
nlohmann::json theirs(const Json& value) {
    return nlohmann::json::parse(write_sorted_compact(value));
}

// Builds a send whose members agree with each other. A null expected_lease says that no lease is
// held yet, so the Manor opens one; a string names the lease the turn runs within.
Json fresh_send(test::ConsentScope scope, const Json& expected_lease) {
    Json request = fresh_request("RC_SEND_TURN_V1");
    request["turn_id"] = random_prefixed_id("turn");
    request["payload"] = "What is on my calendar today?";
    // The digest covers the bare bytes of the text, without JSON quotes. It has to match the
    // payload above, or the request fails its check before it is sent.
    request["payload_sha256"] = wire_sha256_hex("What is on my calendar today?");
    request["decision_context"] = test::kit_decision_context(scope);
    request["expected_lease_id"] = expected_lease;
    return request;
}

class ManorPostsTest : public test::StandinManorTest {
protected:
    // The base fixture has to be up before the device can pair with it. Pairing makes traffic of
    // its own, and the tests that expect a recorder count of 0 rely on starting clean after it.
    void SetUp() override {
        test::StandinManorTest::SetUp();
        pair_device_and_start_clean();
    }

    // Fetched from the Manor on each call, so a test sees the exchanges up to that moment, the
    // newest at the back.
    nlohmann::json exchanges() { return manor().get("routing").at("exchanges"); }

    // Tells the Manor how to alter or replace a reply; it has to be called before the post whose
    // reply it is meant to shape.
    void script(const nlohmann::json& reply_script) { manor().post("routing/replies", reply_script); }

    // A proposal the Manor raised, as the proposal queue hands it over.
    Json raised_proposal(const nlohmann::json& payload) {
        // The Manor assigns the proposal_id, so a decision on it names a proposal the Manor really
        // holds and can compare the payload digest against.
        const nlohmann::json event = manor().post("proposals", {{"payload", payload}}).at("event");
        return ours({{"proposal_id", event.at("proposal_id")}, {"payload", payload}});
    }

    // Collects the body of every recorded POST, whatever its path. A size of 1 therefore also
    // shows that no other POST went out beside the decision.
    nlohmann::json decision_bodies() {
        nlohmann::json bodies = nlohmann::json::array();
        for (const auto& entry : manor().requests())
            if (entry.at("method") == "POST")
                bodies.push_back(nlohmann::json::parse(entry.at("body").get<std::string>()));
        return bodies;
    }
};

TEST_F(ManorPostsTest, TurnSendComesBackWithAReceiptChainBothSidesHashAlike) {
    struct Case {
        const char* name;
        test::ConsentScope scope;
        Json expected_lease;
        std::size_t receipts;
    };
    // Opening a lease adds one receipt to the chain: 6 with a null lease, 5 when the turn runs
    // within "lease-2b".
    const Case cases[] = {
        {"once, opening a lease", test::ConsentScope::Once, Json(), 6},
        {"this session, within a lease", test::ConsentScope::ThisSession, Json("lease-2b"), 5},
        {"forever, within a lease", test::ConsentScope::Forever, Json("lease-2b"), 5},
    };
    for (const auto& c : cases) {
        const Json request = fresh_send(c.scope, c.expected_lease);
        auto reply = post_routing_consent(client(), request);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();

        EXPECT_EQ((*reply)["status"], "TERMINAL") << c.name;
        EXPECT_EQ((*reply)["request_id"], request["request_id"]) << c.name;
        // Has to be an ASSERT: back() on the next line is undefined on an empty array.
        ASSERT_EQ((*reply)["receipts"].size(), c.receipts) << c.name;
        const Json& terminal = (*reply)["receipts"].back();
        EXPECT_EQ(terminal["receipt_type"], "ROUTE_TURN_TERMINAL_V1") << c.name;
        EXPECT_EQ(terminal["terminal_class"], "ANSWER") << c.name;
        // True only for the first case, where expected_lease is null and the turn itself brings
        // the lease into being.
        EXPECT_EQ(terminal["lease_changed"], c.expected_lease.is_null()) << c.name;
        EXPECT_TRUE(verify_response_receipts(request, *reply)) << c.name;

        // The Manor saw exactly the envelope we checked, and its seals are ours.
        const nlohmann::json seen = exchanges().back();
        EXPECT_TRUE(json_equal(ours(seen.at("request")), request)) << c.name;
        // Recomputes each seal with our own canonical form. The whole receipt is passed in, seal
        // included, so the two can only agree if receipt_jcs_sha256 leaves the receipt_sha256
        // member out of what it hashes.
        for (const auto& receipt : (*reply)["receipts"])
            EXPECT_EQ(receipt_jcs_sha256(receipt), receipt.at("receipt_sha256").get<std::string>()) << c.name;
    }
}

TEST_F(ManorPostsTest, EveryOtherRequestComesBackVerified) {
    const Json send = fresh_send(test::ConsentScope::Forever, Json("lease-2b"));
    // Sent first so that the Manor has a turn on record for the status query in the loop to ask
    // about.
    ASSERT_TRUE(post_routing_consent(client(), send).has_value());
    for (auto name : test::kOtherRequestNames) {
        Json request = fresh_request(name);
        // A status query is tied to its turn by turn_id and payload digest, so both are copied
        // from the send above; a fresh request could not know them.
        if (name == "RC_TURN_STATUS_V1") {
            request["turn_id"] = send["turn_id"];
            request["payload_sha256"] = send["payload_sha256"];
        }
        auto reply = post_routing_consent(client(), request);
        ASSERT_TRUE(reply.has_value()) << name << ": " << reply.error().display();
        // A status query repeats what the turn's send was answered.
        EXPECT_EQ((*reply)["status"], name == "RC_TURN_STATUS_V1" ? "TERMINAL" : "OK") << name;
        if (name == "RC_TURN_STATUS_V1") {
            // The send was made within "lease-2b", so its chain has 5 receipts and not the 6 of a
            // send that opens a lease.
            EXPECT_EQ((*reply)["receipts"].size(), 5u) << "the receipts of the turn sent before";
        }
    }
}

TEST_F(ManorPostsTest, RequestThatFailsItsCheckIsNeverSent) {
    struct Case {
        const char* name;
        Json request;
        std::string expected;
    };
    // The digest of the same text with one newline added: well formed as a digest, but for other
    // bytes than the payload, so only recomputing it can tell.
    Json wrong_digest = fresh_send(test::ConsentScope::Forever, Json());
    wrong_digest["payload_sha256"] = wire_sha256_hex("What is on my calendar today?\n");
    Json reply_as_request = fresh_request("RC_GET_STATE_V1");
    reply_as_request["schema"] = "RC_RESPONSE_V1";
    Json extra = fresh_request("RC_GET_STATE_V1");
    extra["note"] = "x";
    const Case cases[] = {
        {"payload digest of other bytes", wrong_digest, "PROTOCOL: PAYLOAD_DIGEST_MISMATCH"},
        {"reply envelope posted as a request", reply_as_request, "PROTOCOL: RC_UNKNOWN_REQUEST"},
        {"extra member", extra, "PROTOCOL: RC_SCHEMA_MISMATCH:RC_GET_STATE_V1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(post_routing_consent(client(), c.request)), c.expected) << c.name;
        // The cases share one recorder that is not cleared between them, so a single request sent
        // by an earlier case would show in the later ones too.
        EXPECT_EQ(recorder().count(), 0u) << c.name << ": nothing may go out, not even the hello";
    }
}

TEST_F(ManorPostsTest, ReplyThatFailsItsCheckIsNotReturned) {
    // Request and reply are built as a matching pair, so each edit below is the one thing wrong
    // with its reply.
    auto kit = test::send_turn_exchange(test::SendOutcome::Answer);
    // The Manor reseals what it is given without a seal: a chain fault it signs itself.
    nlohmann::json unsealed_chain_fault = theirs(kit.reply);
    for (auto& receipt : unsealed_chain_fault.at("receipts"))
        receipt.erase("receipt_sha256");
    // With the old seals erased, the Manor seals this changed value afresh. The hashes then hold,
    // and only the comparison between receipts of the chain can find the fault.
    unsealed_chain_fault["receipts"][3]["provider_request_bytes"] = 4096;
    nlohmann::json stale_seal = theirs(kit.reply);
    // The opposite fault: the seal stays in place while a sealed member changes, so the recomputed
    // hash no longer matches it.
    stale_seal["receipts"][2]["occurred_at_utc"] = "2026-03-01T09:31:00Z";

    struct Case {
        const char* name;
        nlohmann::json script;
        std::string expected;
    };
    // "set" overwrites members of the reply the Manor would give, "omit" drops them, and "reply"
    // puts a whole prepared reply in its place.
    const Case cases[] = {
        {"another request's id",
         {{"set", {{"request_id", "req-" + std::string(48, 'f')}}}},
         "PROTOCOL: RC_ACK_REQUEST_MISMATCH"},
        {"failed open without failure",
         {{"set", {{"status", "FAILED_OPEN"}}}},
         "PROTOCOL: RC_FAILURE_MISSING"},
        {"not a reply envelope", {{"omit", {"manor_state"}}}, "PROTOCOL: RC_SCHEMA_MISMATCH:RC_RESPONSE_V1"},
        {"chain fault the Manor sealed",
         {{"reply", unsealed_chain_fault}},
         "PROTOCOL: RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes"},
        {"receipt changed after its seal", {{"reply", stale_seal}}, "PROTOCOL: RC_RECEIPT_HASH_MISMATCH"},
    };
    for (const auto& c : cases) {
        script(c.script);
        // A prepared reply answers kit.request and carries its ids. Sent against a fresh request,
        // it would not match that request, and the receipt fault under test might not be the one
        // reported.
        const Json request =
            c.script.contains("reply") ? kit.request : fresh_send(test::ConsentScope::Forever, Json());
        EXPECT_EQ(outcome_text(post_routing_consent(client(), request)), c.expected) << c.name;
    }
    // Shows that the errors above come from checking the replies: a request stopped by its own
    // check would not have been counted here.
    EXPECT_EQ(exchanges().size(), std::size(cases)) << "each request reached the Manor";
}

TEST_F(ManorPostsTest, TransportFailuresPassThroughUnchanged) {
    // The fault is tied to the routing path, so other requests the client may make, such as its
    // hello, are not hit by it.
    manor().fault(
        {{"kind", "http_error"}, {"status", 503}, {"body", "down for a moment"}, {"path", kRoutingPath}});
    EXPECT_EQ(outcome_text(post_routing_consent(client(), fresh_request("RC_GET_STATE_V1"))),
              "REFUSED: 503 down for a moment");
    // Revoked only after the 503 has been checked, since from here on the device's requests are
    // turned away.
    manor().post("devices/revoke");
    EXPECT_EQ(outcome_text(post_routing_consent(client(), fresh_request("RC_GET_STATE_V1"))), "REVOKED");
}

TEST_F(ManorPostsTest, DecisionBodyHoldsExactlyItsMembers) {
    const nlohmann::json payload = {{"action", "archive the thread"}, {"items", {1, 2}}};
    struct Case {
        const char* name;
        bool approve;
        std::optional<std::string> token;
        nlohmann::json proposal_members;
        nlohmann::json expected_body; // beside payload_sha256
        std::string expected_state;
    };
    // papa_note is sent in every case: a missing, null or non-text note such as 5 becomes "". The
    // token differs: without one, turn_route_token is left out of the body altogether.
    const Case cases[] = {
        {"refusal with a note",
         false,
         std::nullopt,
         {{"papa_note", "not now"}},
         {{"decision", "refuse"}, {"papa_note", "not now"}, {"surface", "right-pane"}},
         "REFUSED"},
        {"refusal with a note that is no text",
         false,
         std::nullopt,
         {{"papa_note", 5}},
         {{"decision", "refuse"}, {"papa_note", ""}, {"surface", "right-pane"}},
         "REFUSED"},
        {"approval without a note",
         true,
         std::nullopt,
         nlohmann::json::object(),
         {{"decision", "approve"}, {"papa_note", ""}, {"surface", "right-pane"}},
         "APPROVED"},
        {"refusal with a turn route token",
         false,
         "token-1",
         {{"papa_note", nullptr}},
         {{"decision", "refuse"},
          {"papa_note", ""},
          {"surface", "right-pane"},
          {"turn_route_token", "token-1"}},
         "REFUSED"},
    };
    for (const auto& c : cases) {
        // Clears what earlier cases recorded, so that the body count of 1 below speaks for this
        // case alone.
        manor().post("reset");
        Json proposal = raised_proposal(payload);
        for (const auto& [name, value] : c.proposal_members.items())
            proposal[name] = ours(value);
        auto reply = post_quarry_decision(client(), proposal, c.approve, c.token);
        ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
        EXPECT_EQ((*reply)["state"], c.expected_state) << c.name;

        nlohmann::json expected = c.expected_body;
        expected["payload_sha256"] = payload_sha256_hex(ours(payload));
        const nlohmann::json bodies = decision_bodies();
        ASSERT_EQ(bodies.size(), 1u) << c.name;
        // Compares whole objects, so a member too many in the body fails just as a missing one
        // does.
        EXPECT_EQ(bodies[0], expected) << c.name;
        const std::string path =
            "/desktop/v1/quarry/proposals/" + proposal["proposal_id"].get<std::string>() + "/decision";
        EXPECT_EQ(manor().requests(path).size(), 1u) << c.name;
    }
    EXPECT_TRUE(manor().get("proposals").at("open").empty()) << "every decided proposal is closed";
}

TEST_F(ManorPostsTest, ProposalWithoutPayloadIsPostedWithTheDigestOfNull) {
    Json proposal = raised_proposal({{"action", "x"}});
    // Erased after the proposal was raised, so the Manor still knows the id and gets as far as
    // comparing digests.
    proposal.erase("payload");
    // The Manor refuses a digest that is not its proposal's; what counts is the body.
    EXPECT_EQ(outcome_text(decide_quarry_proposal(client(), proposal, false)),
              R"(REFUSED: 409 {"error":"PAYLOAD_MISMATCH"})");
    const nlohmann::json bodies = decision_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    // A missing payload is hashed as JSON null, that is, as the four bytes of its text.
    EXPECT_EQ(bodies[0].at("payload_sha256"), wire_sha256_hex("null"));
    // Four members: decision, papa_note, surface and payload_sha256, with no token among them.
    EXPECT_EQ(bodies[0].size(), 4u);
}

// The id comes from the page: nothing the page writes there may aim a device-signed
// request at another path.
TEST_F(ManorPostsTest, RefusesProposalIdsOutsideTheSafeSetBeforeAnyTraffic) {
    const std::string unsafe = "REFUSED: " + std::string(kUnsafeProposalId);
    struct Case {
        const char* name;
        Json proposal;
        std::string expected;
    };
    // Two kinds of failure: an id that is missing or not a string is a PROTOCOL error, while a
    // string that is empty, too long, a dot segment or holds a character outside the set is
    // REFUSED. The dots need their own rule, because a dot within a longer id is allowed, as the
    // widest id below shows.
    const Case cases[] = {
        {"no proposal_id", Json{{"payload", 1}}, "PROTOCOL: no proposal_id"},
        {"proposal_id not a string", Json{{"proposal_id", 7}}, "PROTOCOL: no proposal_id"},
        {"proposal that is not an object", Json("prop-1"), "PROTOCOL: no proposal_id"},
        {"slash", Json{{"proposal_id", "prop/../../manor/status"}}, unsafe},
        {"query", Json{{"proposal_id", "prop?x=1"}}, unsafe},
        {"empty", Json{{"proposal_id", ""}}, unsafe},
        {"dot segment", Json{{"proposal_id", ".."}}, unsafe},
        {"single dot", Json{{"proposal_id", "."}}, unsafe},
        {"percent escape", Json{{"proposal_id", "prop%2F1"}}, unsafe},
        {"non-ASCII letter", Json{{"proposal_id", "prop-\u00e9"}}, unsafe},
        {"257 bytes", Json{{"proposal_id", std::string(257, 'a')}}, unsafe},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_text(decide_quarry_proposal(client(), c.proposal, false)), c.expected) << c.name;
        EXPECT_EQ(recorder().count(), 0u) << c.name << ": nothing may go out";
    }
    // The widest safe id still goes out.
    Json widest = raised_proposal({{"action", "x"}});
    // 8 bytes and 248 more make 256, one below the refused 257, and the first 8 hold each kind of
    // allowed character. The Manor never raised this id, so its 404 proves that the request
    // reached it.
    widest["proposal_id"] = "A-z.0_9:" + std::string(248, 'q');
    EXPECT_EQ(outcome_text(decide_quarry_proposal(client(), widest, false)),
              R"(REFUSED: 404 {"error":"UNKNOWN_PROPOSAL"})");
    // The recorded path holds the id as it stands, so the colon and the other allowed signs go out
    // without escaping.
    EXPECT_EQ(manor()
                  .requests("/desktop/v1/quarry/proposals/" + widest["proposal_id"].get<std::string>() +
                            "/decision")
                  .size(),
              1u);
}

TEST_F(ManorPostsTest, DecisionContextNeedsTheExactCapability) {
    struct Case {
        const char* name;
        nlohmann::json patch;
        std::string expected;
    };
    const std::string refused = "REFUSED: " + std::string(kDecisionContextUnsupported);
    // The match is on the whole text: neither the bare name nor a neighbouring version will do,
    // and a value that is no text is refused and not treated as a malformed status.
    const Case cases[] = {
        {"the capability", {{"desktop_decision_context", "right-pane.v1"}}, "success"},
        {"another version", {{"desktop_decision_context", "right-pane.v2"}}, refused},
        {"without version", {{"desktop_decision_context", "right-pane"}}, refused},
        {"not a text", {{"desktop_decision_context", 1}}, refused},
        {"absent", {{"desktop_decision_context", nullptr}}, refused},
    };
    for (const auto& c : cases) {
        // Puts the status back before each patch, so no case inherits the capability set by the
        // one before.
        manor().post("status", {{"reset", true}});
        manor().post("status", {{"patch", c.patch}});
        EXPECT_EQ(outcome_text(require_decision_context_support(client())), c.expected) << c.name;
    }
}

TEST(PayloadDigest, IgnoresTheOrderMembersArrivedIn) {
    // Members differ in order at both levels, while the array keeps its order, since there order
    // is part of the value.
    const Json a = *read_json(R"({"b":{"y":1,"x":[true,null]},"a":"z"})");
    const Json b = *read_json(R"({"a":"z","b":{"x":[true,null],"y":1}})");
    EXPECT_EQ(payload_sha256_hex(a), payload_sha256_hex(b));
    EXPECT_EQ(payload_sha256_hex(a), json_sha256_hex(a));
    EXPECT_EQ(payload_sha256_hex(Json()), wire_sha256_hex("null"));
    // Integer and floating-point numbers keep separate digests. RFC 8785 would write both as 7, so
    // the payload digest is not interchangeable with the form used for receipt seals.
    EXPECT_NE(payload_sha256_hex(Json(7)), payload_sha256_hex(Json(7.0)));
}

} // namespace
} // namespace selka
