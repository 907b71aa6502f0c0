// The approval queue's derivation without a Manor: which events are approval events,
// which creation events make a proposal record, what closes one, and why a proposal that
// failed any check is never offered.
#include "hub/proposal_queue.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;

// Goes through the project's own reader, so the code under test gets its own Json type, not the
// nlohmann json these tests build events with.
Json parse(std::string_view text) {
    return read_json(text).value();
}

// Crosses between the two JSON types by way of text. The spelling of numbers has to survive this
// trip: 1 is dumped as "1" and 1.0 as "1.0", which the duplicate test below relies on to tell two
// payloads apart.
Json to_value(const json& value) {
    return parse(value.dump());
}

// Digests computed over texts written out by hand, not by the client's own writer.
constexpr std::string_view kPayloadText =
    R"({"authority_class":"PLANNING_ONLY","executable":false,"route":"r"})";
// Used twice, inside the plan and as the event's own origin, because the routing-consent check
// compares the two.
constexpr std::string_view kOriginText = R"({"kind":"test"})";
// The members stand in sorted order without spaces, the form the digest is taken over. Moving a
// member or adding a space here would change plan_digest() and close even the well-formed event.
std::string plan_text() {
    return R"({"origin":)" + std::string(kOriginText) + R"(,"payload":)" + std::string(kPayloadText) +
           R"(,"schema":"ormin.selka.rc-proposal-plan.v1"})";
}
// One value feeds both plan_sha256 and the tail of the proposal id, so a valid routing event names
// its plan twice.
std::string plan_digest() {
    return wire_sha256_hex(plan_text());
}

// A well-formed routing-consent creation event.
json routing_event() {
    return {{"type", "quarry.proposal.created"},
            {"schema", "ormin.selka.rc-proposal.v1"},
            {"proposal_id", "prop-rc-" + plan_digest()},
            {"payload", json::parse(kPayloadText)},
            {"payload_sha256", wire_sha256_hex(kPayloadText)},
            {"plan", json::parse(plan_text())},
            {"plan_sha256", plan_digest()},
            {"origin", json::parse(kOriginText)},
            {"status", "PLANNING_ONLY"},
            {"authority_effect", "NONE"},
            {"execution", "NOT_EXECUTED"},
            {"approval_required", true},
            {"approval_authority", "NONE"},
            {"execution_authority", "NONE"},
            {"continuation", "HOLD_ROUTING_CONTINUATION_UNAVAILABLE"},
            {"at", 12.5},
            {"seq", 4}};
}

// Without a schema, plan or status, such an event takes the plain form unless its id or payload
// points to routing consent. The fixed default payload makes two calls with the same id exact
// duplicates.
json created(std::string_view id, json payload = {{"action", "archive"}}) {
    return {{"type", "quarry.proposal.created"}, {"proposal_id", id}, {"payload", std::move(payload)}};
}

json closing(std::string_view id, std::string_view type = "quarry.proposal.refused") {
    return {{"type", type}, {"proposal_id", id}};
}

// The ids of the open records.
std::vector<std::string> open_ids(const json& events) {
    // The whole list is judged in one call, so an event can affect a proposal created earlier or
    // later in it.
    Json records = build_proposal_record(to_value(events));
    std::vector<std::string> ids;
    for (const Json& record : records)
        ids.push_back(record.at("proposal_id").get<std::string>());
    return ids;
}

using Ids = std::vector<std::string>;

TEST(RetainApprovalEvents, KeepsQuarryAndRouteConsentEventsInOrderAndNothingElse) {
    // The "quarry." match is a case-sensitive prefix that includes the dot: "quarry." stays, while
    // "quarry" and "Quarry.proposal.created" go. "desktop.route.consent" must match whole, so its
    // ".v2" goes too. Elements without a string type, or that are not objects, are skipped without
    // an error.
    Json events = parse(R"([
        {"type":"quarry.proposal.created","n":1}, {"type":"user.message.committed","n":2},
        {"type":"desktop.route.consent","n":3}, {"type":"quarry.anything","n":4},
        {"type":"Quarry.proposal.created","n":5}, {"type":"quarry","n":6},
        {"type":"desktop.route.consent.v2","n":7}, {"type":7,"n":8}, {"n":9}, "quarry.x", null,
        {"type":"quarry.","n":10}])");
    EXPECT_EQ(write_sorted_compact(retain_approval_events(events)),
              R"([{"n":1,"type":"quarry.proposal.created"},{"n":3,"type":"desktop.route.consent"},)"
              R"({"n":4,"type":"quarry.anything"},{"n":10,"type":"quarry."}])");
    // An object in place of the event array gives an empty list, not a failure.
    EXPECT_EQ(write_sorted_compact(retain_approval_events(parse(R"({"events":[]})"))), "[]");
}

TEST(ProposalRecord, ThePlainFormHoldsTheIdThePayloadAndItsDigestOnly) {
    // Members in another order and extra members on the event: the record is the same.
    Json events = parse(
        R"([{"type":"quarry.proposal.created","seq":3,"proposal_id":"prop-1",)"
        R"("payload_sha256":"forged","at":1.5,"payload":{"z":[2,1],"action":"archive","a":{"y":1,"b":0}}}])");
    Json records = build_proposal_record(events);
    ASSERT_EQ(records.size(), 1u);
    // Keys are sorted at every depth, but the array keeps its order, so [2,1] stays [2,1]. The
    // expected digest is taken over this text, which shows that the event's own "forged" digest is
    // ignored in the plain form.
    const std::string sorted_payload = R"({"a":{"b":0,"y":1},"action":"archive","z":[2,1]})";
    EXPECT_EQ(write_sorted_compact(records[0]), R"({"payload":)" + sorted_payload + R"(,"payload_sha256":")" +
                                                    wire_sha256_hex(sorted_payload) +
                                                    R"(","proposal_id":"prop-1"})");
}

TEST(ProposalRecord, TheRoutingConsentFormCopiesItsFourteenCheckedMembers) {
    Json records = build_proposal_record(to_value(json::array({routing_event()})));
    ASSERT_EQ(records.size(), 1u);
    // The event has seventeen members; without type, at and seq, the fourteen that belong in the
    // record remain, values unchanged.
    json expected = routing_event();
    expected.erase("type");
    expected.erase("at");
    expected.erase("seq");
    EXPECT_EQ(records[0].size(), 14u);
    EXPECT_EQ(write_sorted_compact(records[0]), write_sorted_compact(to_value(expected)));
}

TEST(ProposalRecord, ARoutingConsentEventFailingAnyCheckClosesItsProposal) {
    struct Row {
        const char* what;
        std::function<void(json&)> change;
    };
    // Each row changes or removes one thing in an otherwise valid event. In the first, the plan's
    // route changes while plan_sha256 keeps the old digest, so the two no longer agree.
    const std::vector<Row> rows = {
        {"plan digests to another value", [](json& e) { e["plan"]["payload"]["route"] = "other"; }},
        {"plan digest of another plan", [](json& e) { e["plan_sha256"] = std::string(64, 'a'); }},
        {"id not prop-rc- + plan digest",
         [](json& e) { e["proposal_id"] = "prop-rc-" + std::string(64, 'a'); }},
        {"payload digest wrong", [](json& e) { e["payload_sha256"] = std::string(64, '0'); }},
        {"payload executable", [](json& e) { e["payload"]["executable"] = true; }},
        {"wrong schema", [](json& e) { e["schema"] = "ormin.selka.rc-proposal.v2"; }},
        {"plan schema wrong", [](json& e) { e["plan"]["schema"] = "x"; }},
        {"origin differs from the plan's",
         [](json& e) {
             // The plan still holds the old origin and its digest still fits, so the mismatch
             // shows only when the two origins are compared.
             e["origin"] = {{"kind", "other"}};
         }},
        {"status not planning-only", [](json& e) { e["status"] = "READY"; }},
        {"authority effect", [](json& e) { e["authority_effect"] = "GRANT"; }},
        {"execution", [](json& e) { e["execution"] = "EXECUTED"; }},
        {"approval not required", [](json& e) { e["approval_required"] = false; }},
        {"approval required as text", [](json& e) { e["approval_required"] = "true"; }},
        {"approval authority", [](json& e) { e["approval_authority"] = "OWNER"; }},
        {"execution authority", [](json& e) { e["execution_authority"] = "OWNER"; }},
        {"continuation", [](json& e) { e["continuation"] = "CONTINUE"; }},
        {"continuation missing", [](json& e) { e.erase("continuation"); }},
        {"origin missing", [](json& e) { e.erase("origin"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        json event = routing_event();
        row.change(event);
        EXPECT_EQ(open_ids(json::array({event})), Ids{});
        // A well-formed creation of the same id after it does not reopen the proposal.
        json same_id = routing_event();
        // One row changes the id itself; copying it keeps both events on the same proposal in that
        // row too.
        same_id["proposal_id"] = event["proposal_id"];
        EXPECT_EQ(open_ids(json::array({event, same_id})), Ids{});
    }
}

TEST(ProposalRecord, APlanningOnlyEventWithoutAPlanIsJudgedAsRoutingConsentAndClosed) {
    json event = created("prop-9");
    // One marker is enough to demand the full routing checks: this status, the payload's authority
    // class, a schema member or the "prop-rc-" prefix. Each event here carries one marker and
    // fails the rest.
    event["status"] = "PLANNING_ONLY";
    EXPECT_EQ(open_ids(json::array({event})), Ids{});
    json planning_payload = created("prop-10", {{"authority_class", "PLANNING_ONLY"}});
    json null_schema = created("prop-11");
    // A schema that is present but null still counts as a marker; it is not treated as absent.
    null_schema["schema"] = nullptr;
    EXPECT_EQ(open_ids(json::array({planning_payload, null_schema, created("prop-rc-x")})), Ids{});
    // Shorter than "prop-rc-": plain when nothing else points elsewhere.
    EXPECT_EQ(open_ids(json::array({created("prop-r")})), Ids{"prop-r"});
}

TEST(ProposalRecord, ClosingDoesNotDependOnOrderAndAClosedIdNeverReopens) {
    const char* closing_types[] = {"quarry.proposal.refused", "quarry.proposal.superseded",
                                   "quarry.proposal.execution_failed", "quarry.decision.committed",
                                   "quarry.receipt.committed"};
    for (const char* type : closing_types) {
        SCOPED_TRACE(type);
        // The closing event comes before the creation and still wins, while p-2 stays open because
        // closing reaches only the id it names.
        EXPECT_EQ(open_ids(json::array({closing("p-1", type), created("p-1"), created("p-2")})), Ids{"p-2"});
        EXPECT_EQ(open_ids(json::array({created("p-1"), closing("p-1", type), created("p-1")})), Ids{});
    }
    // Types that begin with "quarry." but are not among the six change nothing.
    EXPECT_EQ(open_ids(json::array({created("p-1"), closing("p-1", "quarry.proposal.viewed"),
                                    closing("p-1", "desktop.route.consent")})),
              Ids{"p-1"});
}

TEST(ProposalRecord, IdenticalDuplicatesGiveOneProposalAndDifferingOnesNone) {
    // The repeated p-1 keeps its first place, ahead of p-2.
    EXPECT_EQ(open_ids(json::array({created("p-1"), created("p-2"), created("p-1")})), (Ids{"p-1", "p-2"}));
    // Neither version of p-1 is offered once two creations disagree; the first does not win.
    EXPECT_EQ(open_ids(json::array({created("p-1"), created("p-2"), created("p-1", {{"action", "other"}})})),
              Ids{"p-2"});
    // 1 and 1.0 are different payloads.
    EXPECT_EQ(open_ids(json::array({created("p-1", {{"n", 1}}), created("p-1", {{"n", 1.0}})})), Ids{});
}

TEST(ProposalRecord, AMissingOrNonObjectPayloadClosesAndABadIdOrTypeIsIgnored) {
    // The valid creation of p-1 that follows cannot repair this one: a missing payload closes the
    // id for good.
    json no_payload = {{"type", "quarry.proposal.created"}, {"proposal_id", "p-1"}};
    json text_payload = created("p-2", "archive");
    EXPECT_EQ(
        open_ids(json::array({no_payload, created("p-1"), text_payload, created("p-2"), created("p-3")})),
        Ids{"p-3"});
    // An empty or numeric id neither creates nor closes; nor does a non-string type.
    json numeric_close = {{"type", "quarry.proposal.refused"}, {"proposal_id", 4}};
    // Names p-4, which must still come out open, since a type that is not a string has no effect.
    json untyped_close = {{"type", 4}, {"proposal_id", "p-4"}};
    EXPECT_EQ(open_ids(json::array({numeric_close, untyped_close, created(""), created("p-4"),
                                    closing("", "quarry.proposal.refused")})),
              Ids{"p-4"});
    EXPECT_EQ(write_sorted_compact(build_proposal_record(parse(R"([null,3,"x",{}])"))), "[]");
}

TEST(DedupeProposalRecords, DropsClosedIdsByExactBytesAndKeepsListOrder) {
    // Builds a new list for each call. The order b, a, B is deliberately unsorted, so sorting by
    // id would show in the results.
    auto entries = [] {
        return std::vector<std::pair<std::string, Json>>{
            {"b", parse(R"({"n":1})")}, {"a", parse(R"({"n":2})")}, {"B", parse(R"({"n":3})")}};
    };
    EXPECT_EQ(write_sorted_compact(dedupe_proposal_records(entries(), {})), R"([{"n":1},{"n":2},{"n":3}])");
    // Closing "b" leaves "B" in place, and "c", which matches no entry, changes nothing.
    EXPECT_EQ(write_sorted_compact(dedupe_proposal_records(entries(), {"b", "c"})), R"([{"n":2},{"n":3}])");
    // Neither a trailing space nor another case matches "a": ids are not trimmed or folded before
    // comparison.
    EXPECT_EQ(write_sorted_compact(dedupe_proposal_records(entries(), {"a ", "A"})),
              R"([{"n":1},{"n":2},{"n":3}])");
}

} // namespace
} // namespace selka
