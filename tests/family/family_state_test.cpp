// The family state record: its default, the owner binding and approval token, the
// collection operations, look-ups, filters, projections and the mail observation's
// freshness on an injected clock.
#include "family/family_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

// Exercises the functions that work on the family state as plain JSON, without a store. Tests
// start from default_family_state() or a small hand-made list, apply one function and compare the
// result with exact values. Functions that can refuse return an error code, and after a refusal
// the state is compared with a copy taken before. Where time matters, the clock is passed in, so
// the limits can be tested to the second.
Json record(std::string id, std::string extra = "") {
    return Json{{"id", std::move(id)}, {"extra", std::move(extra)}};
}

// A state whose `collection` holds `count` records "r0", "r1", ….
Json state_with(std::string_view collection, std::size_t count) {
    Json state = default_family_state();
    // Ids match positions, so "r5" is at index 5.
    for (std::size_t i = 0; i < count; ++i)
        state[std::string(collection)].push_back(record("r" + std::to_string(i)));
    return state;
}

TEST(FamilyState, DefaultStateIsWrittenInItsFixedForm) {
    // The text is compared whole, with its members in name order and no spaces, so a new member or
    // a changed default fails here. Among the policy flags only auto_memory starts as true.
    EXPECT_EQ(write_sorted_compact(default_family_state()),
              "{\"accounts\":[],\"events\":[],\"generation\":0,\"interests\":[],\"mail_observed_at\":null,"
              "\"mail_scope\":null,\"memories\":[],\"messages\":[],\"mobile\":[],\"plugins\":[],"
              "\"policy\":{\"auto_junk\":false,\"auto_memory\":true,\"auto_reply\":false,\"blacklist\":[],"
              "\"calendar_sync\":false,\"mobile_sync\":false,\"reply_template\":\"\"},\"products\":[],"
              "\"projects\":[],\"queue\":[],\"schema\":\"ormin.selka.family.v1\"}");
}

TEST(FamilyState, OwnerBindingAndApprovalTokenUseTheFixedTexts) {
    // Both texts enter hashes, so a change to either would alter the digests or tokens made from
    // it. The second length counts the closing bar.
    EXPECT_EQ(kFamilyBindingText.size(), 21U);
    EXPECT_EQ(kFamilyReviewTokenText.size(), 16U);
    const std::string binding = family_owner_digest("dev-0123456789abcdef");
    // The zero byte is added as a string of its own, because a literal containing one would be cut
    // short there on conversion. The hashed input is 21 + 1 + 20 = 42 bytes.
    EXPECT_EQ(binding, wire_sha256_hex(std::string("ORMIN.SELKA/FAMILY/v1") + std::string(1, '\0') +
                                       "dev-0123456789abcdef"));
    EXPECT_NE(binding, family_owner_digest("dev-0123456789abcdee"));

    const Json item = {{"id", "family-work-1"}, {"action", "JUNK"}, {"payload", Json::object()}};
    Json signed_item = item;
    // An item that already has a token must give the same result as one without. That lets a
    // stored item be checked, or given a new token, without first removing the old one.
    signed_item["approval_token"] = "old token";
    const std::string token = family_approval_token(binding, item);
    EXPECT_EQ(token, json_sha256_hex(Json::array({"SELKA_REVIEW_V1|", binding, item})));
    EXPECT_EQ(family_approval_token(binding, signed_item), token) << "the token leaves itself out";
    // The owner's digest is part of the hashed array, so the same item has a different token under
    // another owner.
    EXPECT_NE(family_approval_token(family_owner_digest("dev-other"), item), token);
}

TEST(FamilyState, PolicyFlagsAreOnOnlyForTrue) {
    struct Case {
        std::string name;
        Json value;
        bool on;
    };
    const Case cases[] = {
        {"true", true, true}, {"false", false, false},  {"the text true", "true", false},
        {"one", 1, false},    {"null", nullptr, false},
    };
    for (const Case& c : cases) {
        // The default policy has this flag on, so a row that expects false shows that its own
        // value turned it off.
        Json policy = default_family_state()["policy"];
        policy["auto_memory"] = c.value;
        EXPECT_EQ(family_flag_on(policy, "auto_memory"), c.on) << c.name;
    }
    EXPECT_FALSE(family_flag_on(Json::object(), "auto_memory")) << "missing";
    EXPECT_TRUE(family_flag_on(default_family_state()["policy"], "auto_memory")) << "the default";
}

TEST(FamilyState, UpsertReplacesInPlaceOrAppendsWithinTheLimit) {
    // The collection starts exactly at its limit. Replacing r5 still succeeds because the size
    // does not grow, whereas a new id would need one more place.
    Json full = state_with("memories", kFamilyCollectionLimit);
    ASSERT_TRUE(upsert_family_item(full, "memories", record("r5", "new")));
    EXPECT_EQ(full["memories"][5]["extra"], "new");
    EXPECT_EQ(full["memories"].size(), kFamilyCollectionLimit);

    const Json before = full;
    auto refused = upsert_family_item(full, "memories", record("r-new"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FAMILY_LIMIT");
    EXPECT_TRUE(json_equal(full, before)) << "a refused upsert changes nothing";

    Json small = state_with("events", 2);
    // Below the limit an unknown id is appended, so r9 becomes the third record, at index 2.
    ASSERT_TRUE(upsert_family_item(small, "events", record("r9")));
    EXPECT_EQ(small["events"].size(), 3U);
    EXPECT_EQ(small["events"][2]["id"], "r9");
}

TEST(FamilyState, UpsertMatchesIdsAsJsonValues) {
    Json state = default_family_state();
    // The integer 7 stands before 7.0, so a numeric comparison would stop at index 0 instead of
    // reaching index 2. The record without an id is there for the upsert with a null id.
    state["plugins"] = Json::array(
        {Json{{"id", 7}, {"n", "seven"}}, Json{{"n", "no id"}}, Json{{"id", 7.0}, {"n", "seven point oh"}},
         Json{{"id", "dup"}, {"n", "first"}}, Json{{"id", "dup"}, {"n", "second"}}});
    ASSERT_TRUE(upsert_family_item(state, "plugins", Json{{"id", 7.0}, {"n", "replaced"}}));
    EXPECT_EQ(state["plugins"][2]["n"], "replaced") << "7.0 is not 7";
    ASSERT_TRUE(upsert_family_item(state, "plugins", Json{{"id", nullptr}, {"n", "null id"}}));
    EXPECT_EQ(state["plugins"][1]["n"], "null id") << "a missing id counts as null";
    ASSERT_TRUE(upsert_family_item(state, "plugins", Json{{"id", "dup"}, {"n", "replaced"}}));
    EXPECT_EQ(state["plugins"][3]["n"], "replaced");
    EXPECT_EQ(state["plugins"][4]["n"], "second") << "only the first duplicate is replaced";
    // Each of the three upserts found a record to replace, so nothing was appended.
    EXPECT_EQ(state["plugins"].size(), 5U);
}

TEST(FamilyState, RemoveDropsEveryRecordWithTheIdAndChecksTheId) {
    Json state = default_family_state();
    // The duplicates are not adjacent, so stopping after the first match would leave one behind.
    // The record with the numeric id has to survive and keep its place.
    state["products"] =
        Json::array({record("a"), record("dup"), record("b"), record("dup"), Json{{"id", 5}}});
    ASSERT_TRUE(remove_family_item(state, "products", "dup"));
    EXPECT_EQ(state["products"], Json::array({record("a"), record("b"), Json{{"id", 5}}}));

    const Json before = state;
    ASSERT_TRUE(remove_family_item(state, "products", "absent"));
    EXPECT_TRUE(json_equal(state, before)) << "an absent id is a success without change";

    struct Case {
        std::string name;
        Json id;
        std::string code;
    };
    // The id is checked before it is looked for: the number 5 is refused although a record with
    // that id exists. These are errors, unlike an absent but well-formed id.
    const Case refusals[] = {
        {"empty", "", "FAMILY_ID_REQUIRED"},
        {"a number", 5, "FAMILY_STRING_REQUIRED"},
        {"a TAB", "a\tb", "FAMILY_INVALID_TEXT"},
        {"a credential", "sk-proj-12345", "FAMILY_CREDENTIAL_NOT_ALLOWED"},
    };
    for (const Case& c : refusals) {
        auto removed = remove_family_item(state, "products", c.id);
        ASSERT_FALSE(removed) << c.name;
        EXPECT_EQ(removed.error(), c.code) << c.name;
        EXPECT_TRUE(json_equal(state, before)) << c.name;
    }
}

TEST(FamilyState, ItemIdsAreTheOwnersOrNewRandomOnes) {
    EXPECT_EQ(family_item_id_or_new(Json{{"id", "mine"}}, "account").value(), "mine");
    // A null or absent id asks for a new one, while an empty text or a number is refused and not
    // replaced silently.
    const std::string fresh = family_item_id_or_new(Json{{"id", nullptr}}, "project").value();
    EXPECT_TRUE(fresh.starts_with("project-")) << fresh;
    // After the kind and its hyphen come 48 characters, as in the ids of queued items.
    EXPECT_EQ(fresh.size(), std::string("project-").size() + 48);
    EXPECT_TRUE(family_item_id_or_new(Json::object(), "interest").value().starts_with("interest-"));
    EXPECT_EQ(family_item_id_or_new(Json{{"id", ""}}, "account").error(), "FAMILY_ID_REQUIRED");
    EXPECT_EQ(family_item_id_or_new(Json{{"id", 3}}, "account").error(), "FAMILY_STRING_REQUIRED");

    EXPECT_EQ(copy_provenance(Json{{"provenance", Json::array({1})}}), Json::array({1}));
    // Absent provenance becomes null, not an empty list.
    EXPECT_TRUE(copy_provenance(Json::object()).is_null());
}

TEST(FamilyState, StrippingMailProvenanceTouchesOnlyOwnerInterests) {
    // An entry counts as coming from mail if it has a message_id, account_id or scope member,
    // whatever the value: a null scope and a numeric account_id are both enough. Only the entry
    // with evidence alone is the owner's.
    const Json mail_entry = {{"message_id", "m1"}, {"account_id", "a1"}, {"sender", "s"}};
    const Json scoped_entry = {{"scope", nullptr}, {"evidence", "e"}};
    const Json account_entry = {{"account_id", 5}};
    const Json own_entry = {{"evidence", "typed by the owner"}};
    Json state = default_family_state();
    state["interests"] = Json::array({
        Json{{"id", "i1"},
             {"status", "USER"},
             {"provenance", {mail_entry, own_entry, scoped_entry, account_entry}}},
        Json{{"id", "i2"}, {"status", "INFERRED"}, {"provenance", {mail_entry}}},
        Json{{"id", "i3"}, {"status", "USER"}, {"provenance", "not a list"}},
    });
    strip_user_interest_mail_provenance(state);
    EXPECT_EQ(state["interests"][0]["provenance"], Json::array({own_entry}));
    // The inferred interest keeps its mail entry because the status is not USER.
    EXPECT_EQ(state["interests"][1]["provenance"], Json::array({mail_entry}));
    // Provenance that is not a list is left as it is.
    EXPECT_EQ(state["interests"][2]["provenance"], "not a list");
}

TEST(FamilyState, LookupsCompareTextsByteForByte) {
    const Json messages = Json::array({
        Json{{"id", "m1"}, {"source_account", "a1"}, {"digest", "d1"}},
        Json{{"id", "m2"}, {"source_account", "a2"}, {"digest", "d2"}},
        Json{{"id", 3}, {"source_account", "a3"}},
    });
    // The look-ups return a pointer into the list passed in, not a copy, so it is good only while
    // that list stays in place and unchanged.
    EXPECT_EQ(find_by_id(messages, "m2"), &messages[1]);
    EXPECT_EQ(find_by_id(messages, "M2"), nullptr);
    // The stored id is the number 3, and a text look-up does not convert it.
    EXPECT_EQ(find_by_id(messages, "3"), nullptr);
    EXPECT_EQ(position_by_id(messages, "m2"), 1U);
    EXPECT_FALSE(position_by_id(messages, "m9"));
    EXPECT_EQ(find_by_id_and_account(messages, "m1", "a1"), &messages[0]);
    EXPECT_EQ(find_by_id_and_account(messages, "m1", "a2"), nullptr);
    // This look-up takes its ids from a JSON item and compares them as JSON values, so the number
    // 3 is found here but 3.0 is not.
    EXPECT_EQ(find_observed_message(messages, Json{{"message_id", 3}, {"account_id", "a3"}}), &messages[2]);
    EXPECT_EQ(find_observed_message(messages, Json{{"message_id", 3.0}, {"account_id", "a3"}}), nullptr);
    // Without an account_id the message id alone does not identify a message.
    EXPECT_EQ(find_observed_message(messages, Json{{"message_id", "m1"}}), nullptr);
    EXPECT_TRUE(stored_message_matches(messages, "m2", "a2", "d2"));
    // The id and account are right; the wrong digest alone makes it fail.
    EXPECT_FALSE(stored_message_matches(messages, "m2", "a2", "d1"));

    const Json entries = Json::array({Json{{"message_id", "m1"}, {"account_id", "a1"}}});
    EXPECT_TRUE(has_message_ref(entries, "m1", "a1"));
    EXPECT_FALSE(has_message_ref(entries, "m1", "a2"));
    EXPECT_TRUE(array_has_text(Json::array({1, "x"}), "x"));
    EXPECT_FALSE(array_has_text(Json::array({1, "X"}), "x"));

    const Json accounts = Json::array({Json{{"id", "acc1"}, {"address", "ada@example.org"}}});
    // The last argument is the account being saved. Its own address does not count as taken, so
    // acc1 can be saved again unchanged while acc2 is stopped.
    EXPECT_TRUE(account_address_taken(accounts, "ada@example.org", "acc2"));
    EXPECT_FALSE(account_address_taken(accounts, "ada@example.org", "acc1"));
    EXPECT_FALSE(account_address_taken(accounts, "Ada@example.org", "acc2"));

    Json state = default_family_state();
    state["interests"] = Json::array({record("i1"), record("i2")});
    // A repeated id is accepted as long as it is known, and an empty list has nothing unknown in
    // it.
    const std::vector<std::string> known = {"i1", "i2", "i1"};
    const std::vector<std::string> unknown = {"i1", "i3"};
    EXPECT_TRUE(all_interest_ids_known(state, known));
    EXPECT_FALSE(all_interest_ids_known(state, unknown));
    EXPECT_TRUE(all_interest_ids_known(state, {}));
}

TEST(FamilyState, ProjectProductsNeedTheCatalogueOrTheStoredProjectsOwnList) {
    Json state = default_family_state();
    // Neither product is accepted on its own merits: p1 names a product_id outside the catalogue
    // and p2 has none. That leaves the stored project's own list as the only ground on which p1
    // can pass.
    state["products"] = Json::array({Json{{"id", "p1"}, {"product_id", "uncatalogued"}}, Json{{"id", "p2"}}});
    state["projects"] = Json::array({Json{{"id", "proj"}, {"product_ids", {"p1"}}}});
    const std::vector<std::string> p1 = {"p1"};
    const std::vector<std::string> p2 = {"p2"};
    const std::vector<std::string> p9 = {"p9"};
    EXPECT_TRUE(project_products_valid(state, {}, Json{{"id", nullptr}}));
    EXPECT_TRUE(project_products_valid(state, p1, Json{{"id", "proj"}})) << "already listed";
    EXPECT_FALSE(project_products_valid(state, p1, Json{{"id", "other"}}));
    // A null id means there is no stored project whose list could vouch for p1.
    EXPECT_FALSE(project_products_valid(state, p1, Json{{"id", nullptr}}));
    EXPECT_FALSE(project_products_valid(state, p2, Json{{"id", "proj"}}));
    // p9 is neither a stored product nor listed by the project.
    EXPECT_FALSE(project_products_valid(state, p9, Json{{"id", "proj"}})) << "no such product";
}

TEST(FamilyState, MailObservationIsCurrentWithin30SecondsAheadAnd300Behind) {
    constexpr std::uint64_t now = 1'700'000'000;
    // The lambda can read now without capturing it because now is a compile-time constant.
    const FamilyClock clock = [] { return now; };
    struct Case {
        std::string name;
        Json observed_at;
        Json scope;
        bool current;
    };
    // Each limit is tested on both sides: 30 passes and 31 fails ahead, 300 passes and 301 fails
    // behind. A time that reads as 0 lies 1,700,000,000 seconds back and is therefore stale. The
    // fractional row has the same numeric value as now, so only its type makes it fail.
    const Case cases[] = {
        {"now", now, "scope", true},
        {"30 s ahead", now + 30, "scope", true},
        {"31 s ahead", now + 31, "scope", false},
        {"300 s behind", now - 300, "scope", true},
        {"301 s behind", now - 301, "scope", false},
        {"no scope", now, nullptr, false},
        {"an empty scope text is a scope", now, "", true},
        {"no time reads as 0", nullptr, "scope", false},
        {"a negative time reads as 0", -5, "scope", false},
        {"a fractional time reads as 0", 1'700'000'000.0, "scope", false},
        {"the largest time", std::numeric_limits<std::uint64_t>::max(), "scope", false},
    };
    for (const Case& c : cases) {
        Json state = default_family_state();
        state["mail_observed_at"] = c.observed_at;
        state["mail_scope"] = c.scope;
        EXPECT_EQ(mail_observation_current(state, clock), c.current) << c.name;
    }
    Json missing_scope = default_family_state();
    // An absent scope has to act like a null one, even with a perfectly current time.
    missing_scope.erase("mail_scope");
    missing_scope["mail_observed_at"] = now;
    EXPECT_FALSE(mail_observation_current(missing_scope, clock));

    // The observation time stays null here. It reads as 0 and the clock gives 0 too, so the
    // difference is 0 and within the limits.
    Json at_zero = default_family_state();
    at_zero["mail_scope"] = "scope";
    EXPECT_TRUE(mail_observation_current(at_zero, [] { return std::uint64_t{0}; }))
        << "a clock before the epoch reads 0, as does a missing time";
}

TEST(FamilyState, ProjectionsCopyExactlyTheirTwoMembers) {
    // The second interest has no label, which comes out as null and not as an absent member. The
    // topic is dropped.
    const Json interests = Json::array(
        {Json{{"label", "Birds"}, {"status", "USER"}, {"topic", "birds"}}, Json{{"status", "INFERRED"}}});
    EXPECT_EQ(interest_summaries(interests), Json::array({Json{{"label", "Birds"}, {"status", "USER"}},
                                                          Json{{"label", nullptr}, {"status", "INFERRED"}}}));
    const Json memories = Json::array({Json{{"title", "T"}, {"text", "x"}, {"id", "m"}}});
    EXPECT_EQ(memory_summaries(memories), Json::array({Json{{"text", "x"}, {"title", "T"}}}));
}

TEST(FamilyState, FilterRulesRemoveTheirMatchesAndKeepTheOrder) {
    struct Case {
        std::string name;
        // The rule edits the list in place. Functions with a second argument are wrapped in a
        // lambda that supplies it.
        std::function<void(Json&)> rule;
        Json list;
        Json kept;
    };
    // The lists mix matches with near misses. A record without a status is kept by the
    // non-inferred rule. An interest item goes only if it has the mail origin and also names i1,
    // so the second record stays for want of an origin and the third because it names i2. The
    // number 1 among the values is kept, being no text.
    const Case cases[] = {
        {"non-inferred", retain_non_inferred,
         Json::array(
             {Json{{"id", 1}, {"status", "USER"}}, Json{{"id", 2}, {"status", "INFERRED"}}, Json{{"id", 3}}}),
         Json::array({Json{{"id", 1}, {"status", "USER"}}, Json{{"id", 3}}})},
        {"non-mail interest", retain_non_mail_interest,
         Json::array({Json{{"kind", "MAIL_INTEREST"}}, Json{{"kind", "OTHER"}}}),
         Json::array({Json{{"kind", "OTHER"}}})},
        {"non-mail origin", retain_non_mail_origin,
         Json::array({Json{{"origin", "MAIL_INTEREST"}}, Json{{"origin", 1}}}),
         Json::array({Json{{"origin", 1}}})},
        {"labelled interests", [](Json& l) { retain_labeled_interests(l, "i1"); },
         Json::array({Json{{"interest_id", "i1"}}, Json{{"interest_id", "i2"}}}),
         Json::array({Json{{"interest_id", "i2"}}})},
        {"interest items: mail-origin projects naming it", [](Json& l) { retain_interest_items(l, "i1"); },
         Json::array({Json{{"origin", "MAIL_INTEREST"}, {"interest_ids", {"i0", "i1"}}},
                      Json{{"interest_ids", {"i1"}}},
                      Json{{"origin", "MAIL_INTEREST"}, {"interest_ids", {"i2"}}}}),
         Json::array(
             {Json{{"interest_ids", {"i1"}}}, Json{{"origin", "MAIL_INTEREST"}, {"interest_ids", {"i2"}}}})},
        {"values: both occurrences of a twice-listed id", [](Json& l) { retain_family_values(l, "i1"); },
         Json::array({"i1", "i2", "i1", 1}), Json::array({"i2", 1})},
        {"family items", [](Json& l) { retain_family_items(l, "x"); },
         Json::array({Json{{"id", "x"}}, Json{{"id", "y"}}, Json{{"id", "x"}}}),
         Json::array({Json{{"id", "y"}}})},
    };
    for (const Case& c : cases) {
        // The rule needs a list it can change, and the table is const.
        Json list = c.list;
        c.rule(list);
        EXPECT_EQ(list, c.kept) << c.name;
    }
}

} // namespace
} // namespace selka
