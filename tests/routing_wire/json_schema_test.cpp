/*
 * Checks a JSON Schema evaluator for a fixed subset of keywords, then the two embedded routing
 * schemas that are read with it. The evaluator tests hand small schemas to check_schema_node,
 * mostly through accepts, while the routing tests go through validate_against_schema, which picks
 * a definition by name and puts that name in its mismatch error. Tables drive most of the cases.
 * Routing values start from the receipt kit's valid requests, contexts and receipts, and with and
 * without make altered copies, so one base can serve several rows.
 */
#include "manor_client/json_schema.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"
#include "routing_wire/receipt_kit.hpp"

namespace selka {
namespace {

// Throws on malformed JSON, so a typo in a table fails the test instead of passing as a value the
// schema refused. Reading through read_json also keeps 5 and 5.0 apart as different kinds of
// number, which several rows depend on.
Json parse(std::string_view text) {
    auto value = read_json(text);
    if (!value) throw std::invalid_argument(std::string(text));
    return *value;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// A schema on its own, in a registry that holds only the document it sits in.
bool accepts(std::string_view schema_text, const Json& value) {
    SchemaRegistry registry;
    Json schema = parse(schema_text);
    // The registry stays empty. The schema goes in twice, as the document and as the node to
    // check, so "#/$defs/..." resolves inside it, while a reference to another document finds
    // nothing and is refused.
    return check_schema_node(registry, schema, schema, value, 0);
}

// Two records told apart by their member "t"; the first also needs "x".
constexpr const char* kTaggedOneOf =
    R"({"oneOf":[{"properties":{"t":{"const":"a"}},"required":["x"]},{"properties":{"t":{"const":"b"}}}]})";

struct NodeCase {
    const char* name;
    const char* schema;
    // JSON text, not a bare string: the string a is written "\"a\"", and an unquoted a would make
    // parse throw.
    const char* value;
    bool accepted;
};

// The rows fix how odd schemas are read, and the answers do not all lean the same way. A malformed
// type or required, an empty anyOf and an unknown pattern or format refuse, whereas an enum that
// is no array, a minLength of 2.0 and an additionalProperties schema are ignored and so accept.
// Moving a keyword from one group to the other changes which values pass.
TEST(SchemaEvaluator, AppliesEachKeywordOfTheSubset) {
    // In the kTaggedOneOf rows, {"t":"a"} fails the first alternative for want of "x" and the
    // second because "a" is not "b", so nothing matches. An empty object also fails the first, but
    // the second has no "t" to compare and accepts, which leaves exactly one match. The pointer
    // #/$defs/a~1b/0 reads ~1 as a slash, so it takes member "a/b" and then element 0.
    const NodeCase cases[] = {
        {"integer accepts a whole integer", R"({"type":"integer"})", "5", true},
        {"integer refuses 5.0, which was read as a non-integer", R"({"type":"integer"})", "5.0", false},
        {"number accepts both kinds", R"({"type":"number"})", "5.0", true},
        {"unknown type name matches nothing", R"({"type":"decimal"})", "5", false},
        {"type that is neither string nor array rejects", R"({"type":7})", "5", false},
        {"empty type list rejects", R"({"type":[]})", "null", false},
        {"type list skips non-strings", R"({"type":[1,"null"]})", "null", true},
        {"minimum 1 refuses 0", R"({"minimum":1})", "0", false},
        {"minimum 1 accepts 1", R"({"minimum":1})", "1", true},
        {"minimum 1 accepts 1.5", R"({"minimum":1})", "1.5", true},
        {"const null refuses false", R"({"const":null})", "false", false},
        {"const null accepts null", R"({"const":null})", "null", true},
        {"const keeps 1 and 1.0 apart", R"({"const":1})", "1.0", false},
        {"enum of [] rejects everything", R"({"enum":[]})", "null", false},
        {"enum that is not an array is ignored", R"({"enum":"a"})", "\"b\"", true},
        {"anyOf of [] rejects everything", R"({"anyOf":[]})", "1", false},
        {"oneOf of [] rejects everything", R"({"oneOf":[]})", "1", false},
        {"allOf of [] accepts", R"({"allOf":[]})", "1", true},
        {"oneOf with two matches rejects", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1", false},
        {"oneOf with one match accepts", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "-1", true},
        {"oneOf tagged alike matches twice",
         R"({"oneOf":[{"properties":{"t":{"const":"a"}}},{"properties":{"t":{"const":"a"}}}]})",
         R"({"t":"a"})", false},
        {"oneOf picks the alternative its tag names", kTaggedOneOf, R"({"t":"b"})", true},
        {"oneOf alternative named by its tag may still refuse", kTaggedOneOf, R"({"t":"a"})", false},
        {"oneOf without the tag member weighs every alternative", kTaggedOneOf, "{}", true},
        {"then binds when if accepts", R"({"if":{"const":1},"then":{"type":"string"}})", "1", false},
        {"nothing follows when if rejects", R"({"if":{"const":1},"then":{"type":"string"},"else":false})",
         "2", true},
        {"a non-object schema accepts, even false", "false", "1", true},
        {"pattern other than the two known ones rejects every string", R"({"pattern":"^a$"})", "\"a\"",
         false},
        {"unknown pattern still accepts a non-string", R"({"pattern":"^a$"})", "1", true},
        {"format uri rejects every string", R"({"format":"uri"})", "\"https://example.org/\"", false},
        {"required holding the number 1 rejects every object", R"({"required":[1]})", "{}", false},
        {"required names a missing member", R"({"required":["a"]})", R"({"b":1})", false},
        {"additionalProperties false closes the object",
         R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", false},
        {"additionalProperties false without properties does nothing", R"({"additionalProperties":false})",
         R"({"b":2})", true},
        {"additionalProperties as a schema is ignored",
         R"({"properties":{"a":{}},"additionalProperties":{"type":"string"}})", R"({"b":2})", true},
        {"items binds every element", R"({"items":{"type":"integer"}})", "[1,2,\"3\"]", false},
        {"only string keywords let null through", R"({"minLength":3,"pattern":"^a$","format":"date-time"})",
         "null", true},
        {"minLength counts characters, not bytes", R"({"minLength":2,"maxLength":2})", "\"\u00e9\u00e9\"",
         true},
        {"minLength that is not a non-negative integer is ignored", R"({"minLength":2.0})", "\"a\"", true},
        {"$ref governs alone beside type",
         R"({"$defs":{"s":{"type":"string"}},"$ref":"#/$defs/s","type":"integer"})", "\"x\"", true},
        {"$ref without # rejects", R"({"$ref":"other"})", "1", false},
        {"$ref to a document the registry lacks rejects", R"({"$ref":"urn:nowhere#/a"})", "1", false},
        {"$ref pointer that leads nowhere rejects", R"({"$ref":"#/$defs/missing"})", "1", false},
        {"$ref pointer escapes and array indices",
         R"({"$defs":{"a/b":[{"type":"string"}]},"$ref":"#/$defs/a~1b/0"})", "\"x\"", true},
        {"$ref pointer refuses a leading zero index",
         R"({"$defs":{"a":[{"type":"string"}]},"$ref":"#/$defs/a/00"})", "\"x\"", false},
    };
    // The schema is parsed inside accepts and the value here, so a malformed text in either column
    // throws and ends the table at that row.
    for (const auto& c : cases)
        EXPECT_EQ(accepts(c.schema, parse(c.value)), c.accepted) << c.name;
}

// Strings pass only under pattern texts the evaluator knows; the keyword table shows ^a$ refusing
// even "a". A schema that gains a new pattern therefore needs support in the evaluator before its
// strings can match.
TEST(SchemaEvaluator, RecognisesTheTwoPatternsByFixedBytes) {
    const std::string sha = R"({"pattern":"^[0-9a-f]{64}$"})";
    // The doubled backslashes survive the raw string and are undone by the JSON reader, so the
    // evaluator sees \d and \. in the pattern.
    const std::string utc = R"({"pattern":"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?Z$"})";
    struct Case {
        // Refers to sha or utc above, so those strings must outlive the table.
        const std::string& schema;
        std::string text;
        bool accepted;
    };
    const std::string digits(64, 'a');
    // The fraction is optional, but once the point is there it needs one to nine digits: ".1Z" and
    // nine digits pass, ".Z" and ten digits fail. Digests need exactly 64 lower-case hex digits,
    // hence the rows of 63 and 65.
    const Case cases[] = {
        {sha, digits, true},
        {sha, repeat("0123456789abcdef", 4), true},
        {sha, std::string(64, 'A'), false},
        {sha, std::string(63, 'a'), false},
        {sha, std::string(65, 'a'), false},
        {utc, "2026-03-01T09:30:05Z", true},
        {utc, "2026-03-01T09:30:05.1Z", true},
        {utc, "2026-03-01T09:30:05.123456789Z", true},
        {utc, "2026-03-01T09:30:05.Z", false},
        {utc, "2026-03-01T09:30:05.1234567890Z", false},
        {utc, "2026-03-01T09:30:05+00:00", false},
        {utc, "2026-03-01t09:30:05Z", false},
        {utc, "2026-03-01T09:30:05z", false},
        {utc, "2026-13-45T99:99:99Z", true}, // the pattern checks shape; the format checks the calendar
    };
    // The text becomes a JSON string directly, without parse, so these rows need no inner quotes.
    for (const auto& c : cases)
        EXPECT_EQ(accepts(c.schema, Json(c.text)), c.accepted) << c.text;
}

// The format is looser in spelling and stricter in meaning than the pattern above. It takes
// lower-case t and z, a space, an offset and ten fraction digits, which the pattern refuses, yet
// it turns down 30 February and hour 24, whose shape fits the pattern. A time without Z or an
// offset fails both.
TEST(SchemaEvaluator, ChecksDateTimeFormatAsRfc3339) {
    const std::string schema = R"({"format":"date-time"})";
    struct Case {
        const char* text;
        bool accepted;
    };
    // 2016-12-31T23:59:60Z is a real leap second, so second 60 cannot simply be ruled out of
    // range.
    const Case cases[] = {
        {"2026-03-01T09:30:05Z", true},
        {"2026-03-01T09:30:05+02:00", true},
        {"2026-03-01t09:30:05z", true},
        {"2026-03-01 09:30:05Z", true},
        {"2026-03-01T09:30:05.1234567890Z", true},
        {"2016-12-31T23:59:60Z", true},
        {"2026-02-30T09:30:05Z", false},
        {"2026-03-01T24:00:00Z", false},
        {"2026-03-01T09:30:05", false},
        {"2026-03-01", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepts(schema, Json(c.text)), c.accepted) << c.text;
}

TEST(SchemaEvaluator, RejectsReferenceChainsDeeperThanTheLimit) {
    // Definition i refers to i+1; the last one accepts everything.
    auto chain = [](int length) {
        Json defs = Json::object();
        for (int i = 0; i < length; ++i)
            defs["d" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
        // Because the end of the chain is an empty schema, a refusal can come only from the number
        // of references followed.
        defs["d" + std::to_string(length)] = Json::object();
        // The root's own reference counts too: chain(2) runs from the root through d0 and d1 to
        // d2, which is three references, so chain(n) follows n + 1.
        return Json{{"$defs", defs}, {"$ref", "#/$defs/d0"}};
    };
    SchemaRegistry registry;
    // One less than the limit here gives exactly kMaxSchemaDepth references, which must still
    // pass; one more definition crosses the limit.
    const Json within = chain(static_cast<int>(kMaxSchemaDepth) - 1);
    const Json beyond = chain(static_cast<int>(kMaxSchemaDepth));
    EXPECT_TRUE(check_schema_node(registry, within, within, Json(1), 0));
    EXPECT_FALSE(check_schema_node(registry, beyond, beyond, Json(1), 0));
}

// Nesting counts against the same limit as references, so a schema cannot escape it by using allOf
// instead of $ref.
TEST(SchemaEvaluator, RejectsSubschemasNestedDeeperThanTheLimit) {
    auto nested = [](unsigned levels) {
        Json schema = {{"type", "integer"}};
        // Wraps from the inside out: two rounds give an allOf holding an allOf holding the integer
        // schema. The walk starts at 0, so the integer node ends up at depth levels.
        for (unsigned i = 0; i < levels; ++i)
            schema = {{"allOf", Json::array({schema})}};
        return schema;
    };
    SchemaRegistry registry;
    // The limit is inclusive: a node at depth kMaxSchemaDepth is still checked and one a level
    // deeper is refused. The value 1 satisfies the innermost type, so depth alone separates the
    // two schemas.
    const Json within = nested(kMaxSchemaDepth);
    const Json beyond = nested(kMaxSchemaDepth + 1);
    EXPECT_TRUE(check_schema_node(registry, within, within, Json(1), 0));
    EXPECT_FALSE(check_schema_node(registry, beyond, beyond, Json(1), 0));
}

// The walk goes from start to t in urn:other and on to "#/$defs/s". Both documents define s, as a
// string in urn:other and as an integer in start, so resolving "#" in the wrong one would flip
// both results.
TEST(SchemaEvaluator, FollowsReferencesIntoAnotherDocumentByItsId) {
    SchemaRegistry registry;
    // Must hold before going on: with the document missing, the reference would be refused and the
    // last check would pass for the wrong reason.
    ASSERT_TRUE(
        registry.add_text(R"({"$id":"urn:other","$defs":{"s":{"type":"string"},"t":{"$ref":"#/$defs/s"}}})"));
    // Inside the other document "#" means that document, not the one the walk began in.
    const Json start = parse(R"({"$defs":{"s":{"type":"integer"}},"$ref":"urn:other#/$defs/t"})");
    EXPECT_TRUE(check_schema_node(registry, start, start, Json("x"), 0));
    EXPECT_FALSE(check_schema_node(registry, start, start, Json(1), 0));
}

// A numeric $id and a broken text are both turned down by the return value, not by an exception.
// The lookup of "1" shows that the number was not turned into a text key either.
TEST(SchemaRegistry, RefusesATextWithoutStringId) {
    SchemaRegistry registry;
    EXPECT_FALSE(registry.add_text(R"({"$id":1})"));
    EXPECT_FALSE(registry.add_text("{"));
    EXPECT_EQ(registry.find("1"), nullptr);
}

// The embedded documents, as the routing wire uses them.

TEST(RoutingSchemas, HoldBothDocumentsUnderTheirIds) {
    const SchemaRegistry& registry = routing_schema_registry();
    const Json* adapter = registry.find(kRoutingAdapterSchemaId);
    const Json* send = registry.find(kRouteSendReceiptsSchemaId);
    // Both lookups give null for an unknown id, so the test has to stop here before the pointers
    // are used below.
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(kRoutingAdapterSchemaId.size(), 56u);
    EXPECT_EQ(kRouteSendReceiptsSchemaId.size(), 40u);
    EXPECT_EQ(adapter->at("title"), "SELKA_VIREO_MANOR_ROUTING_CONSENT_ADAPTER_V1_2");
    EXPECT_EQ(send->at("title"), "SELKA_ROUTE_SEND_RECEIPTS_V1_2");
    // These counts pin the embedded documents. Adding or dropping a definition or an alternative
    // means changing the matching number here as well.
    EXPECT_EQ(adapter->at("$defs").size(), 34u);
    EXPECT_EQ(send->at("$defs").size(), 9u);
    EXPECT_EQ(adapter->at("oneOf").size(), 9u);
    EXPECT_EQ(send->at("oneOf").size(), 4u);
    EXPECT_EQ(adapter->at("$defs").at("receipt").at("oneOf").size(), 15u);
}

// Compares addresses, so it proves that the threads share one registry object and not merely equal
// copies.
TEST(RoutingSchemas, BuildOnceForConcurrentFirstUsers) {
    // Sized before the threads start and never resized, so the reference each thread holds to its
    // own slot stays valid and no two threads write the same element.
    std::vector<const SchemaRegistry*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&slot] { slot = &routing_schema_registry(); });
    // Joining first makes the slots written by the threads visible to the reads below; a
    // std::thread destroyed while still joinable would also end the process.
    for (auto& thread : threads)
        thread.join();
    for (const auto* registry : seen)
        EXPECT_EQ(registry, seen.front());
}

// An id holds 1 to 256 characters: the empty one and 257 are refused, and 256 two-byte characters
// pass because length is not counted in bytes. An unknown definition name gives the same error
// code as a value that does not fit.
TEST(RoutingSchemas, NameTheDefinitionInEveryMismatch) {
    EXPECT_EQ(validate_against_schema("id", Json("")).error(), "RC_SCHEMA_MISMATCH:id");
    EXPECT_EQ(validate_against_schema("id", Json(std::string(257, 'a'))).error(), "RC_SCHEMA_MISMATCH:id");
    EXPECT_TRUE(validate_against_schema("id", Json(std::string(256, 'a'))));
    EXPECT_TRUE(validate_against_schema("id", Json(repeat("\u00e9", 256)))); // 512 bytes
    EXPECT_EQ(validate_against_schema("noSuchDefinition", Json(1)).error(),
              "RC_SCHEMA_MISMATCH:noSuchDefinition");
    EXPECT_EQ(validate_against_schema("brain", Json("qim")).error(), "RC_SCHEMA_MISMATCH:brain");
    EXPECT_EQ(validate_against_schema("RC_RESPONSE_V1", Json::object()).error(),
              "RC_SCHEMA_MISMATCH:RC_RESPONSE_V1");
}

// Both documents must be present whichever one defines "id", and the error names the absent one.
// The code is RC_SCHEMA_UNRESOLVED, which lets a caller tell a broken setup from a value that does
// not fit.
TEST(RoutingSchemas, NameTheMissingDocument) {
    SchemaRegistry without_send;
    ASSERT_TRUE(without_send.add_text(routing_adapter_schema_text()));
    SchemaRegistry without_adapter;
    ASSERT_TRUE(without_adapter.add_text(route_send_receipts_schema_text()));
    EXPECT_EQ(validate_against_schema(without_send, "id", Json("a")).error(), "RC_SCHEMA_UNRESOLVED:send");
    EXPECT_EQ(validate_against_schema(without_adapter, "id", Json("a")).error(),
              "RC_SCHEMA_UNRESOLVED:adapter");
}

TEST(RoutingSchemas, AcceptEveryRequestAndReplyTheKitMakes) {
    // The request name doubles as the name of its schema definition, while the replies share
    // RC_RESPONSE_V1.
    for (auto name : test::kOtherRequestNames) {
        auto exchange = test::request_exchange(name);
        EXPECT_TRUE(validate_against_schema(name, exchange.request)) << name;
        EXPECT_TRUE(validate_against_schema("RC_RESPONSE_V1", exchange.reply)) << name;
    }
    // Sends are crossed with the three consent scopes, since both the outcome and the scope can
    // change which receipts and members an exchange carries.
    for (auto outcome : test::kAllSendOutcomes) {
        for (auto scope :
             {test::ConsentScope::Once, test::ConsentScope::ThisSession, test::ConsentScope::Forever}) {
            auto exchange = test::send_turn_exchange(outcome, {.scope = scope});
            EXPECT_TRUE(validate_against_schema("RC_SEND_TURN_V1", exchange.request))
                << test::outcome_name(outcome);
            EXPECT_TRUE(validate_against_schema("RC_RESPONSE_V1", exchange.reply))
                << test::outcome_name(outcome);
        }
    }
}

// One definition, one value that differs from a valid one in a single place.
struct DefinitionCase {
    const char* name;
    const char* definition;
    // A built value, unlike the JSON text in NodeCase, so rows can be made from the kit's values.
    Json value;
    bool accepted;
};

// Compares acceptance alone, not the error text, so a refused row cannot show which rule refused
// it. That is why a row should stray from a valid value in one place, or stand beside an accepted
// row that isolates the rule.
void expect_cases(const std::vector<DefinitionCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(validate_against_schema(c.definition, c.value).has_value(), c.accepted) << c.name;
}

// The value with these top-level members set (null included) or replaced.
Json with(Json value, const Json& members) {
    // Works on the by-value copy, so the shared base stays as it was. A nested object is replaced
    // whole, not merged.
    for (const auto& [name, member] : members.items())
        value[name] = member;
    return value;
}

Json without(Json value, std::string_view name) {
    // Erasing a name that is absent does nothing, so a misspelt name would quietly leave the value
    // valid. A removed member is not the same as a null one: the schemas may demand that a member
    // be present and still allow null.
    value.erase(std::string(name));
    return value;
}

// Consent scope decides which generation may be set. FOREVER goes with an owner store generation,
// THIS_SESSION with a session generation, and ONCE with neither; the rows check the forbidden
// member as well as the needed one.
TEST(RoutingSchemas, HoldTheRequestRules) {
    const Json set_consent = test::valid_request("RC_SET_CONSENT_V1");
    // Changes the scope alone, so the null session generation and the store generation of the
    // FOREVER request stay behind. Adding a session id is still not enough; the request passes
    // only once the store generation is null too.
    const Json this_session = with(set_consent, {{"scope", "THIS_SESSION"}});
    const Json send = test::valid_request("RC_SEND_TURN_V1");
    // The member is removed here, whereas the base carries it as null and passes, so the row shows
    // that presence itself is required.
    const Json missing_generation = without(set_consent, "session_generation");
    const Json context_once = test::kit_decision_context(test::ConsentScope::Once);
    // Unlike a set-consent request, a ONCE context may leave both generations out or give them as
    // null.
    const Json once_without_generations =
        without(without(context_once, "session_generation"), "owner_store_generation");
    const Json this_session_without_generation =
        without(test::kit_decision_context(test::ConsentScope::ThisSession), "session_generation");
    // The same extra member that RC_GET_STATE_V1 refuses passes under requestBase, so closing a
    // request is left to the concrete definitions.
    Json base_with_extra = test::valid_request("RC_GET_STATE_V1");
    base_with_extra["schema"] = "ANYTHING";
    base_with_extra["extra"] = 1;

    expect_cases({
        {"head alone is a complete state request", "RC_GET_STATE_V1", test::valid_request("RC_GET_STATE_V1"),
         true},
        {"an extra member closes a request", "RC_GET_STATE_V1",
         with(test::valid_request("RC_GET_STATE_V1"), {{"extra", 1}}), false},
        {"requestBase is open and takes any schema text", "requestBase", base_with_extra, true},
        {"set consent forever carries a null session generation", "RC_SET_CONSENT_V1", set_consent, true},
        {"set consent must carry both generations", "RC_SET_CONSENT_V1", missing_generation, false},
        {"this-session consent needs a session id", "RC_SET_CONSENT_V1", this_session, false},
        {"this-session consent with an id and no store generation", "RC_SET_CONSENT_V1",
         with(this_session, {{"session_generation", "session-5d"}, {"owner_store_generation", nullptr}}),
         true},
        {"this-session consent refuses a store generation", "RC_SET_CONSENT_V1",
         with(this_session, {{"session_generation", "session-5d"}}), false},
        {"forever consent refuses a negative store generation", "RC_SET_CONSENT_V1",
         with(set_consent, {{"owner_store_generation", -1}}), false},
        {"once context may leave out both generations", "decisionContext", once_without_generations, true},
        {"once context may give them as null", "decisionContext", context_once, true},
        {"once context refuses a session generation", "decisionContext",
         with(context_once, {{"session_generation", "session-5d"}}), false},
        {"once context must come from a turn override", "decisionContext",
         with(context_once, {{"source", "OWNER_STORE"}}), false},
        {"this-session context must name its session", "decisionContext", this_session_without_generation,
         false},
        {"context version is the integer 1", "decisionContext",
         with(test::kit_decision_context(test::ConsentScope::Forever), {{"version", 2}}), false},
        {"a send's payload has no length bound", "RC_SEND_TURN_V1", with(send, {{"payload", ""}}), true},
        {"a send's digest is lower-case", "RC_SEND_TURN_V1",
         with(send, {{"payload_sha256", std::string(64, 'A')}}), false},
        {"a route's brain is upper-case", "route", with(test::kit_route(), {{"brain", "qim"}}), false},
        {"sent_at_utc may carry an offset", "RC_GET_STATE_V1",
         with(test::valid_request("RC_GET_STATE_V1"), {{"sent_at_utc", "2026-03-01T10:30:04+01:00"}}), true},
        {"end session names a known reason", "RC_END_SESSION_V1",
         with(test::valid_request("RC_END_SESSION_V1"), {{"reason", "LOGOUT"}}), false},
    });
}

// The replies, failures and receipts tie members to each other: the failure code limits
// cloud_bytes_sent, and the terminal class decides whether a dispatch must be named.
TEST(RoutingSchemas, HoldTheReplyAndReceiptRules) {
    auto answer = test::send_turn_exchange(test::SendOutcome::Answer);
    const Json reply = answer.reply;
    const Json terminal = answer.receipt("ROUTE_TURN_TERMINAL_V1");
    const Json grant = answer.receipt("ROUTE_CONSENT_GRANTED_V1");
    // The scope becomes ONCE and then turn_id is removed; the unaltered grant passes in the next
    // row, so the turn is needed for ONCE and not for FOREVER.
    const Json once_grant_without_turn = without(with(grant, {{"scope", "ONCE"}}), "turn_id");
    // Edited in a copy because with would replace the whole of manor_state, and the refusal could
    // then come from its lost members instead of from flash_state.
    Json flash_on = reply;
    flash_on["manor_state"]["flash_state"] = "ON";
    // cloud_bytes_sent has three states, with null for not known. STOPPED takes false but not
    // null, and DISPATCH_OUTCOME_UNKNOWN takes null but not false.
    const Json failure = {{"code", "STOPPED"}, {"cloud_bytes_sent", false}};

    // Offset times show that two rules apply within one receipt definition: +00:00 is refused on
    // the terminal receipt and accepted on the grant. In the last row 9007199254740992 is 2^53,
    // one past the top of the range in which a double holds each integer exactly, so a schema
    // match alone does not keep journal_seq inside that range.
    expect_cases({
        {"a reply may leave out failure and turn_result", "RC_RESPONSE_V1", without(reply, "turn_result"),
         true},
        {"a reply's failure may be null", "RC_RESPONSE_V1", with(reply, {{"failure", nullptr}}), true},
        {"a reply's turn_result is an object or null", "RC_RESPONSE_V1",
         with(reply, {{"turn_result", "text"}}), false},
        {"a reply's receipts may be empty", "RC_RESPONSE_V1", with(reply, {{"receipts", Json::array()}}),
         true},
        {"flash state is always OFF", "RC_RESPONSE_V1", flash_on, false},
        {"a stopped failure carries a boolean", "failure", failure, true},
        {"a stopped failure may not leave bytes unknown", "failure",
         with(failure, {{"cloud_bytes_sent", nullptr}}), false},
        {"a commit failure sent bytes",
         "failure",
         {{"code", "REPLY_COMMIT_FAILED"}, {"cloud_bytes_sent", false}},
         false},
        {"an unknown outcome does not know whether bytes left",
         "failure",
         {{"code", "DISPATCH_OUTCOME_UNKNOWN"}, {"cloud_bytes_sent", false}},
         false},
        {"an unknown outcome with bytes unknown",
         "failure",
         {{"code", "DISPATCH_OUTCOME_UNKNOWN"}, {"cloud_bytes_sent", nullptr}},
         true},
        {"a once grant without turn is no receipt", "receipt", once_grant_without_turn, false},
        {"a forever grant without turn is a receipt", "receipt", grant, true},
        {"a send receipt's time ends in Z", "receipt",
         with(terminal, {{"occurred_at_utc", "2026-03-01T09:30:05+00:00"}}), false},
        {"a send receipt's time has at most nine fraction digits", "receipt",
         with(terminal, {{"occurred_at_utc", "2026-03-01T09:30:05.1234567890Z"}}), false},
        {"an adapter receipt's time may carry an offset", "receipt",
         with(grant, {{"occurred_at_utc", "2026-03-01T09:30:05+00:00"}}), true},
        {"an extra member closes a receipt", "receipt", with(grant, {{"note", "x"}}), false},
        {"an answer names its dispatch", "receipt", with(terminal, {{"dispatch_receipt_id", nullptr}}),
         false},
        {"a refusal names its dispatch", "receipt",
         with(terminal,
              {{"terminal_class", "REFUSED"}, {"reply_committed", false}, {"dispatch_receipt_id", nullptr}}),
         false},
        {"a timeout may name no dispatch", "receipt",
         with(terminal, {{"terminal_class", "TIMEOUT"},
                         {"reply_committed", false},
                         {"dispatch_receipt_id", nullptr},
                         {"provider_response_sha256", nullptr},
                         {"provider_observed_model_id", nullptr}}),
         true},
        {"a changed lease names its receipt", "receipt", with(terminal, {{"lease_changed", true}}), false},
        {"journal_seq at 2^53 still matches the schema", "receipt",
         with(terminal, {{"journal_seq", 9007199254740992ULL}}), true},
    });
}

} // namespace
} // namespace selka
