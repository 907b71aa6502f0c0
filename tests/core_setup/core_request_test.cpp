// The request reader of `selka_core_request`: object and array forms, word objects,
// devices in either form, and everything it refuses.

#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "core_setup/core_request.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

Json parse(std::string_view text) {
    auto parsed = read_json(text, {.duplicates = DuplicateKeys::LaterWins});
    if (!parsed) throw std::runtime_error("test JSON does not parse: " + std::string(text));
    return *parsed;
}

TEST(CoreRequestReader, ReadsEachActionInItsForms) {
    struct Case {
        const char* text;
        std::size_t action; // position of the expected alternative
    } cases[] = {
        {R"({"action":"status"})", 0},
        {R"(["status"])", 0},
        {R"({"action":"check_machine"})", 1},
        {R"({"action":"refresh_machine"})", 2},
        {R"({"mode":"LOCAL_ONLY","devices":[],"action":"configure_array"})", 3},
        {R"(["configure_array",{"PLAN_REMOTE":{}},[]])", 3},
        {R"({"action":"accept_disclosures","acknowledged":false})", 4},
        {R"(["accept_disclosures",true])", 4},
        {R"({"action":"complete"})", 5},
        {R"({"action":"prepare_bundled"})", 6},
        {R"({"action":"preview_additions"})", 7},
        {R"({"action":"review_additions","acknowledged":true,"reviewed":[]})", 8},
        {R"({"action":"status","action":"complete"})", 5}, // a repeated member counts with its later value
    };
    for (const auto& c : cases) {
        auto request = read_core_request(parse(c.text));
        ASSERT_TRUE(request) << c.text << ": " << request.error().reason;
        EXPECT_EQ(request->index(), c.action) << c.text;
    }
}

TEST(CoreRequestReader, RefusesEveryOtherShape) {
    const char* cases[] = {
        R"({"action":"status","x":1})",
        R"({"action":"STATUS"})",
        R"({"action":" status"})",
        R"({})",
        R"({"action":null})",
        R"({"Action":"status"})",
        R"([])",
        R"(["status",0])",
        R"([1])",
        R"("status")",
        R"(null)",
        R"(7)",
        R"({"action":"configure_array","mode":"LOCAL_ONLY"})",
        R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":null})",
        R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":{}})",
        R"({"action":"configure_array","mode":"local_only","devices":[]})",
        R"({"action":"configure_array","mode":{"PLAN_REMOTE":0},"devices":[]})",
        R"({"action":"configure_array","mode":{},"devices":[]})",
        R"({"action":"configure_array","mode":1,"devices":[]})",
        R"({"action":"configure_array","mode":{"PLAN_REMOTE":null,"LOCAL_ONLY":null},"devices":[]})",
        R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"router","label":"r","address":"","port":1}]})",
        R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"router","label":"r"}]})",
        R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[["router","r"]]})",
        R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"hub","label":"r","address":""}]})",
        R"({"action":"configure_array","mode":"PLAN_REMOTE","devices":[{"kind":"router","label":null,"address":""}]})",
        R"({"action":"accept_disclosures","acknowledged":"true"})",
        R"({"action":"accept_disclosures","acknowledged":1})",
        R"({"action":"accept_disclosures","acknowledged":null})",
        R"({"action":"accept_disclosures"})",
        R"({"action":"review_additions","acknowledged":true})",
        R"({"action":"review_additions","acknowledged":true,"reviewed":{}})",
        R"({"action":"review_additions","acknowledged":true,"reviewed":null})",
        R"(["review_additions",true])",
        R"(["review_additions",true,[],[]])",
    };
    for (const char* text : cases)
        EXPECT_FALSE(read_core_request(parse(text))) << text;
}

TEST(CoreRequestReader, KeepsDevicesAndReviewedValuesAsGiven) {
    auto configure = read_core_request(parse(
        R"({"action":"configure_array","mode":{"PLAN_REMOTE":null},)"
        R"("devices":[["router","Upstairs","192.168.1.1"],{"address":"","label":"NAS","kind":{"machine":{}}}]})"));
    ASSERT_TRUE(configure) << configure.error().reason;
    const auto& plan = std::get<core_request::ConfigureArray>(*configure);
    EXPECT_EQ(plan.mode, ArrayMode::PlanRemote);
    ASSERT_EQ(plan.devices.size(), 2u);
    EXPECT_EQ(plan.devices[0], (Device{DeviceKind::Router, "Upstairs", "192.168.1.1"}));
    EXPECT_EQ(plan.devices[1], (Device{DeviceKind::Machine, "NAS", ""}));

    auto review = read_core_request(
        parse(R"({"action":"review_additions","acknowledged":true,"reviewed":[null,1,"x",{"a":[2]}]})"));
    ASSERT_TRUE(review) << review.error().reason;
    const auto& reviewed = std::get<core_request::ReviewAdditions>(*review).reviewed;
    ASSERT_EQ(reviewed.size(), 4u);
    EXPECT_TRUE(json_equal(reviewed[0].get(), nullptr));
    EXPECT_TRUE(json_equal(reviewed[1].get(), 1));
    EXPECT_TRUE(json_equal(reviewed[2].get(), "x"));
    EXPECT_TRUE(json_equal(reviewed[3].get(), parse(R"({"a":[2]})")));
}

} // namespace
} // namespace selka
