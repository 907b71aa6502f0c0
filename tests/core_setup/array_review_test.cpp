// The plan check and the review of the module host's shipped modules against the
// reviewed list.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/array_review.hpp"
#include "core_setup_fixtures.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

ArrayPlan remote_plan(std::vector<Device> devices) {
    return ArrayPlan{ArrayMode::PlanRemote, std::move(devices)};
}
// The default address is acceptable, so a case about labels has just its label to fail on.
Device router(std::string label, std::string address = "10.0.0.1") {
    return Device{DeviceKind::Router, std::move(label), std::move(address)};
}

std::vector<JsonBox> boxed(const std::vector<Json>& records) {
    return {records.begin(), records.end()};
}

// Ids keep the order of the records, so comparing the result checks order as well as content.
std::vector<std::string> ids_of(const std::vector<JsonBox>& records) {
    std::vector<std::string> ids;
    for (const JsonBox& record : records)
        ids.push_back(record.get()["module_id"].get<std::string>());
    return ids;
}

// Limits are tested on both sides: 32 devices, 80 label bytes and 255 address bytes pass, and one
// more of each fails. A local-only plan may hold no device, even a valid one. U+0085 is a control
// character stored as the two bytes C2 85, so a check that looked just for bytes below 0x20 would
// let it through.
TEST(ArrayPlanCheck, LimitsDevicesLabelsAndAddresses) {
    struct Case {
        const char* name;
        ArrayPlan plan;
        bool acceptable;
    } cases[] = {
        {"local only with no device", ArrayPlan{ArrayMode::LocalOnly, {}}, true},
        {"local only with a device", ArrayPlan{ArrayMode::LocalOnly, {router("r")}}, false},
        {"remote with no device", remote_plan({}), true},
        {"32 devices", remote_plan(std::vector<Device>(32, router("r"))), true},
        {"33 devices", remote_plan(std::vector<Device>(33, router("r"))), false},
        {"label of 80 bytes", remote_plan({router(std::string(80, 'l'))}), true},
        {"label of 81 bytes", remote_plan({router(std::string(81, 'l'))}), false},
        {"label of spaces", remote_plan({router("   ")}), false},
        {"label with a tab", remote_plan({router("a\tb")}), false},
        {"label with a line feed", remote_plan({router("a\n")}), false},
        {"label with a space inside", remote_plan({router("living room")}), true},
        {"empty address", remote_plan({router("r", "")}), true},
        {"address of 255 bytes", remote_plan({router("r", std::string(255, 'a'))}), true},
        {"address of 256 bytes", remote_plan({router("r", std::string(256, 'a'))}), false},
        {"address holding U+0085", remote_plan({router("r", "host\xc2\x85")}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_array_plan(c.plan), c.acceptable) << c.name;
}

TEST(ShippedModuleReview, RefusesHostListsThatAreNotSound) {
    // Each change works on a fresh pair of sound records, so a case breaks one rule and leaves the
    // rest intact.
    auto with = [](auto change) {
        std::vector<Json> list{test::module_record("weather"), test::module_record("clocks")};
        change(list);
        return list;
    };
    // The ids m0 to m32 are distinct, so the list can fail for its length but not for a repeated
    // id.
    std::vector<Json> thirty_three;
    for (int i = 0; i < 33; ++i)
        thirty_three.push_back(test::module_record("m" + std::to_string(i)));
    struct Case {
        const char* name;
        std::vector<Json> host;
    } cases[] = {
        {"no record", {}},
        {"33 records", thirty_three},
        {"two records of one id", with([](auto& l) { l[1]["module_id"] = "weather"; })},
        {"an eighth key", with([](auto& l) { l[0]["signed"] = true; })},
        {"no display name", with([](auto& l) { l[0].erase("display_name"); })},
        {"a permission listed twice", with([](auto& l) {
             l[0]["permissions"] = Json::array({"net", "net"});
         })},
        {"two permissions that are not text", with([](auto& l) {
             // The two numbers differ, so the rule against listing a permission twice cannot be
             // what refuses them.
             l[0]["permissions"] = Json::array({1, 2});
         })},
        {"a display name of 257 bytes", with([](auto& l) { l[0]["display_name"] = std::string(257, 'd'); })},
        {"a module version of 129 bytes",
         with([](auto& l) { l[0]["module_version"] = std::string(129, 'v'); })},
        {"a record that is not verified", with([](auto& l) { l[0]["verified"] = false; })},
        {"a record that is not an object", with([](auto& l) { l[0] = "weather"; })},
    };
    Core complete = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
    for (const auto& c : cases) {
        auto review = verify_bundled_modules(complete, boxed(c.host));
        // Every kind of unsound list gives the same error code. The assertion comes first because
        // there is no error to read when a review succeeds.
        ASSERT_FALSE(review) << c.name;
        EXPECT_EQ(review.error(), kCoreBundleVerificationRequired) << c.name;
    }
}

TEST(ShippedModuleReview, AcceptsNamesAndVersionsAtTheirCaps) {
    Json record = test::module_record("weather");
    // 256 and 128 bytes are the accepted side of the 257 and 129 refused above. The record also
    // differs from the reviewed one, which the review reports as an addition and does not treat as
    // an error.
    record["display_name"] = std::string(256, 'd');
    record["module_version"] = std::string(128, 'v');
    Core complete = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
    EXPECT_TRUE(verify_bundled_modules(complete, boxed({record})));
}

// A host record that differs from its reviewed one in any tested way is an addition; its id is
// also a permission change when the permission list differs or the module was not reviewed.
// Weather going from 1.0.0 to 1.1.0 with the same permissions is therefore an addition alone,
// while the new module maps appears in both lists.
TEST(ShippedModuleReview, SplitsAdditionsFromPermissionChanges) {
    Json weather = test::module_record("weather", "1.0.0", Json::array({"network", "location"}));
    Json clocks = test::module_record("clocks", "1.0.0", Json::array());
    Core complete = test::state_in_phase(Phase::Complete, {weather, clocks});

    Json weather_update = test::module_record("weather", "1.1.0", Json::array({"network", "location"}));
    weather_update["module_sha256"] = std::string(64, 'b');
    // Despite the name, this record gains a permission: the reviewed clocks has none and this one
    // has "time".
    Json clocks_reordered = clocks;
    clocks_reordered["permissions"] = Json::array({"time"});
    Json maps = test::module_record("maps");
    // Same version and same two permissions, but swapped. The list is compared in order, so this
    // counts as a permission change.
    Json weather_reordered = test::module_record("weather", "1.0.0", Json::array({"location", "network"}));

    struct Case {
        const char* name;
        std::vector<Json> host;
        std::vector<std::string> additions;
        std::vector<std::string> permission_changes;
    } cases[] = {
        {"the reviewed list unchanged", {weather, clocks}, {}, {}},
        {"a new version and digest with the same permissions", {weather_update, clocks}, {"weather"}, {}},
        {"a module not reviewed at all", {weather, clocks, maps}, {"maps"}, {"maps"}},
        {"permissions added", {weather, clocks_reordered}, {"clocks"}, {"clocks"}},
        {"permissions in another order", {weather_reordered, clocks}, {"weather"}, {"weather"}},
    };
    for (const auto& c : cases) {
        auto review = verify_bundled_modules(complete, boxed(c.host));
        ASSERT_TRUE(review) << c.name;
        // The modules of a review are the whole host list, not just the additions.
        EXPECT_EQ(ids_of(review->modules).size(), c.host.size()) << c.name;
        EXPECT_EQ(ids_of(review->additions), c.additions) << c.name;
        EXPECT_EQ(review->permission_changes, c.permission_changes) << c.name;
    }
}

// With nothing reviewed there is nothing to match. A reviewed weather under version 0.9 still
// matches, in line with the case above where a new version alone leaves the permission changes
// empty.
TEST(ShippedModuleReview, NoReviewedRecordMatchesNothing) {
    EXPECT_TRUE(matches_no_module_entry({}, test::module_record("weather")));
    EXPECT_FALSE(matches_no_module_entry(boxed({test::module_record("weather", "0.9")}),
                                         test::module_record("weather")));
}

} // namespace
} // namespace selka
