// The family's whole Manor road against the stand-in on the local Manor's own address,
// 127.0.0.1:7433, through the real dispatcher: learn, a junk move approved with the
// item's token and proved by its receipt, the policy committed, a second planned item
// cancelled on both sides; the Manor's own record shows one move and the new policy.
#include <string>

#include "family/family_command_fixture.hpp"

namespace selka {
namespace {

constexpr std::uint16_t kLocalManorPort = 7433;

class FamilyLocalManorTest : public test::FamilyCommandTest {
protected:
    std::uint16_t manor_port() const override { return kLocalManorPort; }
};

TEST_F(FamilyLocalManorTest, LearnsJunksCommitsThePolicyAndCancelsOnBothSides) {
    ASSERT_EQ(manor().base_url(), "http://127.0.0.1:7433");
    learn();
    const Json junk = queue("JUNK", "Deals").at("queued");
    const Json other = queue("JUNK", "Aunt").at("queued");
    ASSERT_TRUE(other.at("intent_id").is_string());

    const Json approved = ok(approve_request(junk.at("id")));
    const Json done = item(junk.at("id"));
    EXPECT_EQ(done.at("status"), "COMPLETED_QUARRY");
    EXPECT_EQ(done.at("receipt").at("body").at("plan_hash"), junk.at("intent_id"));
    EXPECT_TRUE(json_equal(approved.at("data"), stored()));

    const Json policy = ok(with_generation(Json{{"op", "policy_put"},
                                                {"policy",
                                                 {{"auto_reply", false},
                                                  {"auto_junk", true},
                                                  {"auto_memory", false},
                                                  {"calendar_sync", false},
                                                  {"mobile_sync", false},
                                                  {"blacklist", Json::array({"deals@shop.example"})},
                                                  {"reply_template", ""}}}}));
    ASSERT_EQ(policy.at("policy_sync").at("status"), "MANOR_COMMITTED") << policy.at("policy_sync");

    ok(with_generation(Json{{"op", "cancel"}, {"id", other.at("id")}}));
    EXPECT_EQ(item(other.at("id")).at("status"), "CANCELLED");

    const Json desk = mail_desk();
    ASSERT_EQ(desk.at("executed").size(), 1U);
    EXPECT_EQ(desk.at("executed").at(0).at("intent_id"), junk.at("intent_id"));
    EXPECT_EQ(desk.at("intents").at(other.at("intent_id").get<std::string>()).at("state"), "CANCELLED");
    EXPECT_EQ(desk.at("policy").at("blacklist"), Json::array({"deals@shop.example"}));
    EXPECT_TRUE(
        json_equal(policy.at("policy_sync").at("evidence").at("data").at("policy"), desk.at("policy")));
}

} // namespace
} // namespace selka
