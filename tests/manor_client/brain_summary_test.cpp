/*
 * Checks that summarize_brain_status reduces a status document to a fixed set of members, with
 * null wherever a value is missing or of the wrong kind. Small helpers build the status text and
 * the expected summary around the same fixed brain values, so a lease case states only what goes
 * in and what is kept. Both texts are parsed and the results compared as JSON values, which makes
 * member order in the literals irrelevant.
 */
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "manor_client/pairing.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

// Throws on bad JSON because a helper that returns a value cannot use ASSERT. A typo in a case
// then fails the test with the parser's message.
Json json_of(std::string_view text) {
    auto parsed = read_json(text);
    if (!parsed) throw std::runtime_error("bad JSON in a test: " + parsed.error().message);
    return std::move(*parsed);
}

// The summary keeps all five members even when no brain can be read, and lease is then null
// itself, not an object of nulls.
constexpr std::string_view kAllNull =
    R"({"active":null,"effort":null,"fallback":null,"lease":null,"model":null})";

// The brain texts of every lease case below, so each case names only its lease.
std::string brain_with_lease(std::string_view lease) {
    // The lease is pasted in as raw JSON, so a text value must bring its own quotes. The closing
    // braces end the brain and then the status.
    return R"({"brain":{"active":"primary","effort":"medium","fallback":"secondary","model":"m1","lease":)" +
           std::string(lease) + "}}";
}

std::string summary_with_lease(std::string_view lease) {
    return R"({"active":"primary","effort":"medium","fallback":"secondary","lease":)" + std::string(lease) +
           R"(,"model":"m1"})";
}

// A lease summary with every member null but the one a case is about.
std::string lease_summary(std::string_view member, std::string_view value) {
    std::string out = "{";
    // A member name that matches none of these gives an object of five nulls, which is how the
    // empty lease case calls it. With "flips" and "0", only flips is 0 and the other four are
    // null.
    for (std::string_view name : {"active", "age_days", "expires_at", "flips", "since"}) {
        // A length above 1 means a member already follows the opening brace, so a comma is due.
        if (out.size() > 1) out += ",";
        out += "\"" + std::string(name) + "\":" + std::string(name == member ? value : "null");
    }
    return out + "}";
}

TEST(SummarizeBrainStatus, KeepsOnlyValuesOfTheExpectedKind) {
    struct Case {
        std::string name;
        std::string status;
        std::string expected;
    };
    // Puts the given value in the status and the kept value in the expected summary. For flips,
    // given 1.5 and kept null, the lease stays an object whose members are all null.
    auto lease_member = [](std::string name, std::string_view member, std::string_view given,
                           std::string_view kept) {
        return Case{std::move(name),
                    brain_with_lease("{\"" + std::string(member) + "\":" + std::string(given) + "}"),
                    summary_with_lease(lease_summary(member, kept))};
    };
    // age_days may be any non-negative number, fractions included. flips, since and expires_at
    // must be non-negative integers by JSON kind, so 2.0 and 2e0 are dropped although they equal
    // 2. The largest since, 18446744073709551615, is 2^64 - 1 and fits only an unsigned 64-bit
    // integer. A lease of the wrong kind becomes null, whereas an empty one becomes an object of
    // nulls.
    const Case cases[] = {
        {"no brain", R"({"manor_id":"m"})", std::string(kAllNull)},
        {"a status that is an array", R"([{"brain":{"active":"a"}}])", std::string(kAllNull)},
        {"a status that is null", "null", std::string(kAllNull)},
        {"a brain that is a text", R"({"brain":"primary"})", std::string(kAllNull)},
        {"a brain that is null", R"({"brain":null})", std::string(kAllNull)},
        {"a full brain",
         R"({"brain":{"active":"primary","model":"m1","effort":"medium","fallback":"secondary","extra":1,)"
         R"("lease":{"active":"primary","since":1700000000,"expires_at":1702592000,"age_days":3.25,"flips":2,"x":0}}})",
         R"({"active":"primary","effort":"medium","fallback":"secondary","model":"m1",)"
         R"("lease":{"active":"primary","age_days":3.25,"expires_at":1702592000,"flips":2,"since":1700000000}})"},
        {"a lease that is an array", brain_with_lease("[1,2]"), summary_with_lease("null")},
        {"a lease that is a text", brain_with_lease(R"("2024-01-01")"), summary_with_lease("null")},
        {"an empty lease", brain_with_lease("{}"), summary_with_lease(lease_summary("", ""))},
        {"brain texts of other kinds", R"({"brain":{"active":1,"model":["m"],"effort":{},"fallback":true}})",
         std::string(kAllNull)},
        lease_member("age_days 0", "age_days", "0", "0"),
        lease_member("age_days 2.5", "age_days", "2.5", "2.5"),
        lease_member("age_days 5.0 stays a non-integer", "age_days", "5.0", "5.0"),
        lease_member("age_days 1e2", "age_days", "1e2", "1e2"),
        lease_member("age_days -1", "age_days", "-1", "null"),
        lease_member("age_days -0.5", "age_days", "-0.5", "null"),
        lease_member("age_days as text", "age_days", R"("3")", "null"),
        lease_member("flips 0", "flips", "0", "0"),
        lease_member("flips -1", "flips", "-1", "null"),
        lease_member("flips 1.5", "flips", "1.5", "null"),
        lease_member("flips 2.0", "flips", "2.0", "null"),
        lease_member("flips 2e0", "flips", "2e0", "null"),
        lease_member("flips as text", "flips", R"("2")", "null"),
        lease_member("since at the top of the range", "since", "18446744073709551615",
                     "18446744073709551615"),
        lease_member("since as a time text", "since", R"("2024-01-01T00:00:00Z")", "null"),
        lease_member("since negative", "since", "-5", "null"),
        lease_member("expires_at", "expires_at", "1702592000", "1702592000"),
        lease_member("expires_at as a fraction", "expires_at", "1702592000.5", "null"),
        lease_member("lease active", "active", R"("secondary")", R"("secondary")"),
        lease_member("lease active a number", "active", "1", "null"),
    };
    for (const auto& c : cases) {
        const Json summary = summarize_brain_status(json_of(c.status));
        // Number kinds count: 2.5 must stay 2.5 and 0 must stay the integer 0.
        EXPECT_TRUE(json_equal(summary, json_of(c.expected)))
            << c.name << ": got " << write_sorted_compact(summary) << ", expected " << c.expected;
    }
}

} // namespace
} // namespace selka
