// apply_family_op on temporary stores: the frame (request keys, op names, the generation
// test after the reads), the record edits and removals with their codes, the interest
// cascade, the policy, the empty capability catalogue, and records whose members are
// of unexpected kinds. Every refusal leaves "family.json" byte for byte as it was.
#include "family/family_ops.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "family/family_ops_fixture.hpp"
#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "platform/json_full.hpp"
#include "support/lock_holder.hpp"

namespace selka {
namespace {

using test::FamilyOpsTest;

Json account(std::string_view address, std::string_view category = "WORK") {
    return Json{{"name", "Home mail"},
                {"provider", "Gmail"},
                {"address", std::string(address)},
                {"category", std::string(category)}};
}

Json interest_record(std::string_view id, std::string_view topic, std::string_view status = "USER") {
    return Json{{"id", std::string(id)},
                {"topic", std::string(topic)},
                {"label", std::string(topic) + " label"},
                {"status", std::string(status)},
                {"provenance", Json::array()}};
}

struct RefusalCase {
    std::string name;
    Json request; // sent as it is: the case sets expected_generation itself
    std::string code;
};

// A store at generation 3 holding one account; each refusal keeps its bytes.
TEST_F(FamilyOpsTest, FrameRefusalsComeInOrderAndChangeNothing) {
    Json state = default_family_state();
    state["generation"] = 2;
    state["accounts"] = Json::array({Json{{"id", "a1"}, {"address", "kim@example.org"}}});
    plant(state);
    ASSERT_EQ(generation(), 3U);

    const std::vector<RefusalCase> cases = {
        {"not an object", Json::array({"get"}), "FAMILY_OBJECT_REQUIRED"},
        {"a string request", Json("get"), "FAMILY_OBJECT_REQUIRED"},
        {"a key outside the list", Json{{"op", "get"}, {"extra", 1}}, "FAMILY_UNKNOWN_FIELD"},
        {"op missing", Json{{"expected_generation", 3}}, "FAMILY_OP"},
        {"op not a text, wrong generation", Json{{"op", 5}, {"expected_generation", 9}}, "FAMILY_OP"},
        {"GET with a wrong generation", Json{{"op", "GET"}, {"expected_generation", 9}},
         "FAMILY_STALE_GENERATION"},
        {"GET with the right generation", Json{{"op", "GET"}, {"expected_generation", 3}}, "FAMILY_OP"},
        {"an unknown op name", Json{{"op", "account_delete"}, {"expected_generation", 3}}, "FAMILY_OP"},
        {"generation missing", Json{{"op", "account_put"}, {"account", account("a@b.c")}},
         "FAMILY_STALE_GENERATION"},
        {"generation as text",
         Json{{"op", "account_put"}, {"account", account("a@b.c")}, {"expected_generation", "3"}},
         "FAMILY_STALE_GENERATION"},
        {"generation with a fraction",
         Json{{"op", "account_put"}, {"account", account("a@b.c")}, {"expected_generation", 3.0}},
         "FAMILY_STALE_GENERATION"},
        {"generation negative",
         Json{{"op", "account_put"}, {"account", account("a@b.c")}, {"expected_generation", -3}},
         "FAMILY_STALE_GENERATION"},
        {"generation of the past",
         Json{{"op", "account_put"}, {"account", account("a@b.c")}, {"expected_generation", 2}},
         "FAMILY_STALE_GENERATION"},
        {"a nested key outside its list",
         Json{{"op", "account_put"},
              {"account", Json{{"address", "a@b.c"}, {"colour", "red"}}},
              {"expected_generation", 3}},
         "FAMILY_UNKNOWN_FIELD"},
        {"a nested object missing", Json{{"op", "account_put"}, {"expected_generation", 3}},
         "FAMILY_OBJECT_REQUIRED"},
        {"a nested object that is a list",
         Json{{"op", "interest_put"}, {"interest", Json::array()}, {"expected_generation", 3}},
         "FAMILY_OBJECT_REQUIRED"},
        {"a lower-case category",
         Json{{"op", "account_put"}, {"account", account("a@b.c", "work")}, {"expected_generation", 3}},
         "FAMILY_CATEGORY"},
        {"a category missing",
         Json{{"op", "account_put"}, {"account", Json{{"address", "a@b.c"}}}, {"expected_generation", 3}},
         "FAMILY_STRING_REQUIRED"},
        {"an address without at sign",
         Json{{"op", "account_put"}, {"account", account("kim.example.org")}, {"expected_generation", 3}},
         "FAMILY_INVALID_EMAIL"},
        {"another account's address",
         Json{{"op", "account_put"}, {"account", account("kim@example.org")}, {"expected_generation", 3}},
         "FAMILY_DUPLICATE_ACCOUNT"},
        {"an empty id", Json{{"op", "account_remove"}, {"id", ""}, {"expected_generation", 3}},
         "FAMILY_ID_REQUIRED"},
        {"a lower-case project status",
         Json{{"op", "project_put"},
              {"project", Json{{"title", "Roof"},
                               {"status", "active"},
                               {"interest_ids", Json::array()},
                               {"product_ids", Json::array()},
                               {"next_step", ""}}},
              {"expected_generation", 3}},
         "FAMILY_PROJECT_STATUS"},
        {"a project naming an unknown interest",
         Json{{"op", "project_put"},
              {"project", Json{{"title", "Roof"},
                               {"status", "IDEA"},
                               {"interest_ids", Json::array({"i9"})},
                               {"product_ids", Json::array()},
                               {"next_step", ""}}},
              {"expected_generation", 3}},
         "FAMILY_UNKNOWN_INTEREST"},
        {"project interest ids not a list",
         Json{{"op", "project_put"},
              {"project", Json{{"title", "Roof"},
                               {"status", "IDEA"},
                               {"interest_ids", "i9"},
                               {"product_ids", Json::array()},
                               {"next_step", ""}}},
              {"expected_generation", 3}},
         "FAMILY_ARRAY_REQUIRED"},
        {"a pasted key as account name",
         Json{{"op", "account_put"},
              {"account",
               Json{{"address", "n@b.c"}, {"category", "OTHER"}, {"name", "sk-ant-123"}, {"provider", ""}}},
              {"expected_generation", 3}},
         "FAMILY_CREDENTIAL_NOT_ALLOWED"},
    };
    const std::string before = stored_bytes();
    for (const RefusalCase& c : cases) {
        EXPECT_EQ(code(c.request), c.code) << c.name;
        EXPECT_EQ(stored_bytes(), before) << c.name;
    }
    EXPECT_EQ(generation(), 3U);
}

// The store's lock held by another process: every op, reads included, gives up with
// LOCK after its wait and writes nothing; once the lock is free the next op goes ahead,
// so nothing of the refused op was left holding it.
TEST_F(FamilyOpsTest, ALockHeldElsewhereRefusesEveryOp) {
    plant(default_family_state());
    const std::string before = stored_bytes();
    {
        test::LockHeldElsewhere holder(root() / ".family.lock");
        EXPECT_EQ(code(Json{{"op", "get"}}), "FAMILY_LOCK");
        EXPECT_EQ(code(Json{{"op", "account_remove"}, {"id", "a1"}, {"expected_generation", 1}}),
                  "FAMILY_LOCK");
    }
    EXPECT_EQ(stored_bytes(), before);
    EXPECT_EQ(change_code(Json{{"op", "account_remove"}, {"id", "a1"}}), "ok");
}

TEST_F(FamilyOpsTest, ReadsIgnoreTheGenerationAndSaveNothing) {
    EXPECT_EQ(stored_bytes(), "<no file>");
    for (const Json& request :
         {Json{{"op", "get"}, {"expected_generation", 999}}, Json{{"op", "get"}, {"account", "ignored here"}},
          Json{{"op", "calendar_export"}}, Json{{"op", "mobile_export"}, {"expected_generation", "x"}}}) {
        auto answer = apply(request);
        ASSERT_TRUE(answer) << answer.error() << " for " << request.dump();
        EXPECT_TRUE(json_equal(answer->at("ok"), true));
        EXPECT_TRUE(json_equal(answer->at("data"), default_family_state())) << request.dump();
    }
    EXPECT_EQ(stored_bytes(), "<no file>") << "a read writes nothing";
}

TEST_F(FamilyOpsTest, AccountPutRaisesTheGenerationAndKeepsAddressesApart) {
    const Json first = change(Json{{"op", "account_put"}, {"account", account("Kim@example.org")}});
    EXPECT_TRUE(json_equal(first.at("data").at("generation"), 1));
    const Json& stored = first.at("data").at("accounts").at(0);
    EXPECT_EQ(stored.at("id").get<std::string>().substr(0, 8), "account-");
    EXPECT_EQ(stored.at("id").get<std::string>().size(), 8U + 48U);
    EXPECT_TRUE(json_equal(stored, Json{{"address", "Kim@example.org"},
                                        {"category", "WORK"},
                                        {"id", stored.at("id")},
                                        {"name", "Home mail"},
                                        {"provider", "Gmail"},
                                        {"status", "CONFIGURATION_ONLY"}}));

    // The old generation no longer passes; the answer's does.
    EXPECT_EQ(code(Json{{"op", "account_put"}, {"account", account("x@y.z")}, {"expected_generation", 0}}),
              "FAMILY_STALE_GENERATION");
    EXPECT_EQ(change_code(Json{{"op", "account_put"}, {"account", account("Kim@example.org", "OTHER")}}),
              "FAMILY_DUPLICATE_ACCOUNT");
    // Letter case makes another address.
    change(Json{{"op", "account_put"}, {"account", account("kim@example.org", "PERSONAL")}});
    // The stored account's own id with its address updates it in place.
    Json same = account("Kim@example.org", "PRIVATE");
    same["id"] = stored.at("id");
    const Json updated = change(Json{{"op", "account_put"}, {"account", same}});
    const Json& accounts = updated.at("data").at("accounts");
    ASSERT_EQ(accounts.size(), 2U);
    EXPECT_EQ(accounts.at(0).at("category"), "PRIVATE");
    EXPECT_EQ(accounts.at(1).at("address"), "kim@example.org");
    EXPECT_TRUE(json_equal(updated.at("data").at("generation"), 3));
}

TEST_F(FamilyOpsTest, AFullCollectionTakesReplacementsButNoNewEntry) {
    Json state = default_family_state();
    for (std::size_t i = 0; i < kFamilyCollectionLimit; ++i)
        state["interests"].push_back(interest_record("i" + std::to_string(i), "topic"));
    plant(state);
    const std::string before = stored_bytes();
    EXPECT_EQ(
        change_code(Json{{"op", "interest_put"}, {"interest", Json{{"topic", "New"}, {"label", "New"}}}}),
        "FAMILY_LIMIT");
    EXPECT_EQ(stored_bytes(), before);
    const Json replaced = change(
        Json{{"op", "interest_put"}, {"interest", Json{{"id", "i5"}, {"topic", "Bees"}, {"label", "Bees"}}}});
    EXPECT_EQ(replaced.at("data").at("interests").size(), kFamilyCollectionLimit);
    EXPECT_EQ(replaced.at("data").at("interests").at(5).at("topic"), "Bees");
}

TEST_F(FamilyOpsTest, InterestPutKeepsTheStoredProvenance) {
    Json state = default_family_state();
    Json learned = interest_record("i1", "garden", "INFERRED");
    learned["provenance"] = Json::array({Json{{"message_id", "m1"}, {"account_id", "a1"}}});
    learned["kind"] = "whatever";
    state["interests"].push_back(learned);
    plant(state);
    const Json answer =
        change(Json{{"op", "interest_put"},
                    {"interest", Json{{"id", "i1"}, {"topic", "Garden"}, {"label", "My garden"}}}});
    EXPECT_TRUE(
        json_equal(answer.at("data").at("interests").at(0), Json{{"id", "i1"},
                                                                 {"label", "My garden"},
                                                                 {"provenance", learned["provenance"]},
                                                                 {"status", "USER"},
                                                                 {"topic", "Garden"}}));
    const Json fresh =
        change(Json{{"op", "interest_put"}, {"interest", Json{{"topic", "Bees"}, {"label", "Bees"}}}});
    EXPECT_TRUE(json_equal(fresh.at("data").at("interests").at(1).at("provenance"), Json::array()));
}

TEST_F(FamilyOpsTest, RemovalsOfUnknownIdsStillSave) {
    for (const char* op : {"account_remove", "project_remove", "interest_remove"}) {
        const std::uint64_t before = generation();
        const Json answer = change(Json{{"op", op}, {"id", "nobody"}});
        EXPECT_TRUE(json_equal(answer.at("data").at("generation"), before + 1)) << op;
    }
    EXPECT_FALSE(state().contains("suppressed_topics")) << "no topic of an unknown id";
}

TEST_F(FamilyOpsTest, InterestRemovalCascades) {
    Json state = default_family_state();
    state["interests"] = Json::array({interest_record("i1", "garden", "INFERRED"),
                                      interest_record("i2", "garden"), interest_record("i3", "bees")});
    state["memories"] = Json::array({Json{{"id", "m1"}, {"interest_id", "i1"}, {"title", "Seeds"}},
                                     Json{{"id", "m2"}, {"interest_id", "i3"}, {"title", "Hive"}},
                                     Json{{"id", "m3"}, {"interest_id", "i9"}, {"title", "Orphan"}}});
    state["projects"] = Json::array({
        Json{{"id", "p1"}, {"origin", "MAIL_INTEREST"}, {"interest_ids", Json::array({"i1"})}},
        Json{{"id", "p2"}, {"interest_ids", Json::array({"i1", "i3", "i1"})}},
        Json{{"id", "p3"}, {"origin", "MAIL_INTEREST"}, {"interest_ids", Json::array({"i3"})}},
        Json{{"id", "p4"}, {"interest_ids", "not a list"}},
        Json{{"id", "p5"}, {"origin", "MAIL_INTEREST"}, {"interest_ids", Json::array({"i9"})}},
    });
    plant(state);

    Json after = change(Json{{"op", "interest_remove"}, {"id", "i1"}}).at("data");
    EXPECT_TRUE(json_equal(after.at("suppressed_topics"), Json::array({"garden"})));
    EXPECT_EQ(after.at("interests").size(), 2U);
    EXPECT_EQ(after.at("memories").size(), 2U) << "the memory tied to i1 goes";
    ASSERT_EQ(after.at("projects").size(), 4U) << "the learned project of i1 goes";
    EXPECT_TRUE(json_equal(after.at("projects").at(0).at("interest_ids"), Json::array({"i3"})))
        << "the owner's project stays, without the id, both times";
    EXPECT_TRUE(json_equal(after.at("projects").at(2).at("interest_ids"), "not a list"));

    // The same topic again is recorded once.
    after = change(Json{{"op", "interest_remove"}, {"id", "i2"}}).at("data");
    EXPECT_TRUE(json_equal(after.at("suppressed_topics"), Json::array({"garden"})));

    // An id no interest has adds no topic, yet its memories and learned projects go.
    after = change(Json{{"op", "interest_remove"}, {"id", "i9"}}).at("data");
    EXPECT_TRUE(json_equal(after.at("suppressed_topics"), Json::array({"garden"})));
    EXPECT_EQ(after.at("memories").size(), 1U);
    EXPECT_EQ(after.at("projects").size(), 3U);
}

TEST_F(FamilyOpsTest, SuppressedTopicsThatAreNoListStartAfresh) {
    Json state = default_family_state();
    state["interests"] = Json::array({interest_record("i1", "chess")});
    state["suppressed_topics"] = Json{{"odd", true}};
    plant(state);
    const Json after = change(Json{{"op", "interest_remove"}, {"id", "i1"}}).at("data");
    EXPECT_TRUE(json_equal(after.at("suppressed_topics"), Json::array({"chess"})));
}

TEST_F(FamilyOpsTest, PolicyPutChecksAndReplacesTheWholePolicy) {
    const Json good{{"auto_reply", true},
                    {"auto_junk", false},
                    {"auto_memory", false},
                    {"calendar_sync", true},
                    {"mobile_sync", false},
                    {"reply_template", "Away\tuntil Monday\n"},
                    {"blacklist", Json::array({"spam@x.org", "spam@x.org", "Spam@x.org"})}};
    Json without_flag = good;
    without_flag.erase("auto_memory");
    Json text_flag = good;
    text_flag["mobile_sync"] = "false";
    Json too_many = good;
    too_many["blacklist"] = Json::array();
    for (int i = 0; i < 1001; ++i)
        too_many["blacklist"].push_back("a" + std::to_string(i) + "@x.org");
    Json not_address = good;
    not_address["blacklist"] = Json::array({"ok@x.org", "not an address"});
    Json long_template = good;
    long_template["reply_template"] = std::string(16'385, 'r');

    const std::vector<std::pair<Json, std::string>> refusals = {
        {without_flag, "FAMILY_POLICY"},
        {text_flag, "FAMILY_POLICY"},
        {too_many, "FAMILY_LIMIT"},
        {not_address, "FAMILY_INVALID_EMAIL"},
        {long_template, "FAMILY_INVALID_TEXT"},
    };
    Json state = default_family_state();
    state["policy"]["legacy_member"] = "dropped by the next policy_put";
    plant(state);
    const std::string before = stored_bytes();
    for (const auto& [policy, expected] : refusals) {
        EXPECT_EQ(change_code(Json{{"op", "policy_put"}, {"policy", policy}}), expected)
            << policy.dump().substr(0, 200);
        EXPECT_EQ(stored_bytes(), before);
    }
    const Json saved = change(Json{{"op", "policy_put"}, {"policy", good}});
    EXPECT_TRUE(json_equal(saved.at("data").at("policy"), good))
        << "exactly the seven members, duplicates kept";
}

TEST_F(FamilyOpsTest, TheEmptyCatalogueOffersNoProductOrPlugin) {
    Json state = default_family_state();
    state["plugins"] = Json::array({Json{{"id", "plug.weather"}, {"status", "SAVED"}}});
    plant(state);
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"op", "product_record"},
              {"product", Json{{"product_id", "cap.any"}, {"title", "T"}, {"notes", ""}}}},
         "FAMILY_PRODUCT_UNKNOWN"},
        {Json{{"op", "product_record"}, {"product", Json{{"product_id", ""}}}}, "FAMILY_ID_REQUIRED"},
        {Json{{"op", "plugin_put"}, {"plugin", Json{{"id", "plug.weather"}, {"status", "SAVED"}}}},
         "FAMILY_PRODUCT_UNKNOWN"},
        {Json{{"op", "plugin_put"}, {"plugin", Json{{"id", "plug.other"}, {"status", "DISABLED"}}}},
         "FAMILY_PRODUCT_UNKNOWN"},
        {Json{{"op", "plugin_put"}, {"plugin", Json{{"id", "plug.weather"}, {"status", "disabled"}}}},
         "FAMILY_PLUGIN_STATUS"},
        {Json{{"op", "plugin_put"}, {"plugin", Json{{"id", "plug.weather"}}}}, "FAMILY_PLUGIN_STATUS"},
    };
    const std::string before = stored_bytes();
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(change_code(request), expected) << request.dump();
        EXPECT_EQ(stored_bytes(), before);
    }
    const Json saved =
        change(Json{{"op", "plugin_put"}, {"plugin", Json{{"id", "plug.weather"}, {"status", "DISABLED"}}}});
    EXPECT_TRUE(json_equal(saved.at("data").at("plugins"),
                           Json::array({Json{{"id", "plug.weather"}, {"status", "DISABLED"}}})));
}

TEST_F(FamilyOpsTest, AProjectKeepsALinkedProductButGainsNone) {
    Json state = default_family_state();
    state["interests"] = Json::array({interest_record("i1", "roof")});
    state["products"] = Json::array({Json{{"id", "prod-1"}, {"product_id", "cap.gone"}},
                                     Json{{"id", "prod-2"}, {"product_id", "cap.gone"}}});
    state["projects"] = Json::array({Json{
        {"id", "proj-1"}, {"title", "Roof"}, {"product_ids", Json::array({"prod-1"})}, {"origin", "X"}}});
    plant(state);
    auto project = [](Json id, Json product_ids) {
        Json p{{"title", "Roof repair"},
               {"status", "ACTIVE"},
               {"interest_ids", Json::array({"i1"})},
               {"product_ids", std::move(product_ids)},
               {"next_step", "Call the roofer\nthen wait"}};
        if (!id.is_null()) p["id"] = std::move(id);
        return p;
    };
    const std::string before = stored_bytes();
    EXPECT_EQ(change_code(Json{{"op", "project_put"},
                               {"project", project("proj-1", Json::array({"prod-1", "prod-2"}))}}),
              "FAMILY_UNKNOWN_PRODUCT");
    EXPECT_EQ(
        change_code(Json{{"op", "project_put"}, {"project", project(nullptr, Json::array({"prod-1"}))}}),
        "FAMILY_UNKNOWN_PRODUCT");
    EXPECT_EQ(
        change_code(Json{{"op", "project_put"}, {"project", project("proj-1", Json::array({"prod-9"}))}}),
        "FAMILY_UNKNOWN_PRODUCT");
    EXPECT_EQ(stored_bytes(), before);
    const Json saved =
        change(Json{{"op", "project_put"}, {"project", project("proj-1", Json::array({"prod-1"}))}});
    EXPECT_TRUE(
        json_equal(saved.at("data").at("projects").at(0), Json{{"id", "proj-1"},
                                                               {"interest_ids", Json::array({"i1"})},
                                                               {"next_step", "Call the roofer\nthen wait"},
                                                               {"product_ids", Json::array({"prod-1"})},
                                                               {"status", "ACTIVE"},
                                                               {"title", "Roof repair"}}))
        << "the put replaces the whole entry: its origin is gone";
}

// Stored records whose members are of unexpected kinds are data: the ops read past them
// or refuse with a code, never throw, and the family mutex stays usable.
TEST_F(FamilyOpsTest, MistypedStoredMembersAreData) {
    Json planted = default_family_state();
    planted["accounts"] =
        Json::array({Json{{"id", Json::array({1})}, {"address", 5}}, Json{{"address", "kim@x.org"}}});
    planted["interests"] =
        Json::array({Json{{"id", "i1"}, {"topic", Json{{"deep", 1}}}, {"provenance", Json::array()}},
                     Json{{"id", 7}, {"provenance", Json::array()}}});
    planted["memories"] = Json::array({Json{{"interest_id", 3}}, Json{{"title", 1.5}}});
    planted["projects"] = Json::array({Json{{"origin", 4}, {"interest_ids", Json{{"i1", true}}}},
                                       Json{{"id", "p1"}, {"product_ids", "prod"}}});
    planted["products"] = Json::array({Json{{"id", "prod"}, {"product_id", Json::array()}}});
    planted["plugins"] = Json::array({Json{{"id", nullptr}}});
    planted["events"] = Json::array({Json{{"id", 12}, {"title", false}, {"start", 3}, {"created_at", -4}}});
    planted["mobile"] = Json::array({Json{{"note", Json::array()}}});
    planted["queue"] = Json::array(
        {Json{{"id", "q1"}, {"status", "AWAITING_REVIEW"}, {"approval_token", 5}, {"action", Json::array()}},
         Json{{"id", "q2"},
              {"status", "AWAITING_REVIEW"},
              {"approval_token", "t"},
              {"action", "FILE_MEMORY"},
              {"payload", "not an object"}},
         Json{{"id", "q3"}, {"status", "AWAITING_REVIEW"}, {"approval_token", "t"}, {"action", "SHRED"}}});
    planted["policy"] = Json{{"blacklist", "none"}, {"auto_memory", "yes"}};
    planted["suppressed_topics"] = 12;
    planted["mail_scope"] = Json::array();
    planted["mail_observed_at"] = "soon";
    plant(planted);

    EXPECT_EQ(change_code(Json{{"op", "account_put"}, {"account", account("kim@x.org")}}),
              "FAMILY_DUPLICATE_ACCOUNT");
    change(Json{{"op", "account_put"}, {"account", account("lee@x.org")}});
    change(Json{{"op", "interest_remove"}, {"id", "i1"}});
    EXPECT_TRUE(json_equal(state().at("suppressed_topics"), Json::array({Json{{"deep", 1}}})));
    EXPECT_EQ(change_code(Json{{"op", "project_put"},
                               {"project", Json{{"id", "p1"},
                                                {"title", "T"},
                                                {"status", "IDEA"},
                                                {"interest_ids", Json::array()},
                                                {"product_ids", Json::array({"prod"})},
                                                {"next_step", ""}}}}),
              "FAMILY_UNKNOWN_PRODUCT");
    EXPECT_EQ(
        change_code(Json{{"op", "plugin_put"}, {"plugin", Json{{"id", "plug"}, {"status", "DISABLED"}}}}),
        "FAMILY_PRODUCT_UNKNOWN");
    EXPECT_EQ(change_code(Json{{"op", "approve"}, {"id", "q1"}, {"token", 5}}), "FAMILY_ACTION");
    EXPECT_EQ(change_code(Json{{"op", "approve"}, {"id", "q2"}, {"token", "t"}}), "FAMILY_OBJECT_REQUIRED");
    EXPECT_EQ(change_code(Json{{"op", "approve"}, {"id", "q3"}, {"token", "t"}}), "FAMILY_ACTION");
    EXPECT_EQ(change_code(Json{{"op", "queue"},
                               {"action", "BLACKLIST"},
                               {"payload", Json::object()},
                               {"account_id", "a"},
                               {"message_id", "m"}}),
              "FAMILY_MAIL_STALE");
    const Json calendar = ok(Json{{"op", "calendar_export"}}).at("calendar");
    EXPECT_NE(calendar.at("content").get<std::string>().find(
                  "UID:@selka.local\r\nDTSTAMP:19700101T000000Z\r\nDTSTART:\r\nDTEND:\r\nSUMMARY:\r\n"),
              std::string::npos)
        << calendar.at("content");
    const Json mobile = ok(Json{{"op", "mobile_export"}}).at("mobile");
    EXPECT_EQ(mobile.at("integrity_sha256").get<std::string>().size(), 64U);
    EXPECT_FALSE(family_mutex().is_poisoned());
}

} // namespace
} // namespace selka
