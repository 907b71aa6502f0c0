// A conversation turn from the real main window under a virtual display: with the
// application's page, the managed state the real setup step registers and the stand-in
// Manor on the local Manor's own address, the page pairs through
// __SELKA_SHELL__.invoke, grants Forever for the Manor's active route, sends a turn and
// finds its binding in the routing state.

#include <string>

#include <gtest/gtest.h>

#include "hub/hub_page_fixture.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/routing_receipts.hpp"
#include "platform/json_full.hpp"
#include "support/http.hpp"

namespace selka {
namespace {

using nlohmann::json;

class TurnSendWindow : public test::HubPageWindow {
protected:
    json manor_get(const std::string& action) {
        auto reply = test::http_get(manor_->url("/__control/" + action));
        EXPECT_TRUE(reply && reply->status == 200) << action;
        return reply ? json::parse(reply->body) : json();
    }
};

TEST_F(TurnSendWindow, ThePagePairsGrantsForeverAndSendsATurnTheManorAnswersOnce) {
    ASSERT_NO_FATAL_FAILURE(pair_from_the_page());

    // The routing state names the Manor's active route and the current thread.
    const json state = invoke("selka_routing_state_get", {{"input", json::object()}});
    ASSERT_EQ(state["status"], "OK") << state;
    const json route = state["manor_state"]["active_route"];
    const std::string thread = state["value"]["thread_id"];
    EXPECT_EQ(thread, manor_get("manor")["journal_thread_id"]);

    const json granted =
        invoke("selka_routing_consent_set", {{"input", {{"choice", "FOREVER"}, {"expected_route", route}}}});
    ASSERT_FALSE(granted.contains("rejected")) << granted;
    EXPECT_EQ(granted["value"]["current_consent"], "FOREVER") << granted;

    const std::string payload = "What is on the schedule today?";
    const json sent =
        invoke("selka_turn_send",
               {{"input",
                 {{"thread_id", thread}, {"client_message_id", "window-message-1"}, {"payload", payload}}}});
    ASSERT_EQ(sent["status"], "TERMINAL") << sent;
    ASSERT_EQ(sent["manor_receipts"].size(), 5U) << sent;
    for (const json& receipt : sent["manor_receipts"])
        EXPECT_TRUE(verify_receipt_hash(receipt)) << receipt.dump();
    const json binding = {{"client_message_id", "window-message-1"},
                          {"payload_sha256", wire_sha256_hex(payload)},
                          {"thread_id", thread},
                          {"turn_id", sent["value"]["turn_id"]}};
    for (const char* member : {"client_message_id", "payload_sha256", "thread_id"})
        EXPECT_EQ(sent["value"][member], binding[member]) << member;
    EXPECT_EQ(sent["value"]["turn_result"]["turn_id"], binding["turn_id"]);

    const json after = invoke("selka_routing_state_get", {{"input", json::object()}});
    EXPECT_EQ(after["value"]["turn_bindings"], json::array({binding})) << after;
    EXPECT_EQ(manor_get("routing")["sends_per_turn"], (json{{binding["turn_id"].get<std::string>(), 1}}));
}

} // namespace
} // namespace selka
