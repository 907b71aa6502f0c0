// Connecting and disconnecting a Gmail account from the real page in the real WebKitGTK
// window: core setup completed, the stand-in client's registration in the mail folder,
// the stand-in browser as the throwaway user's https handler and the routed provider
// transport registered before the setup step. The page connects, polls the state until
// the account reads "CONNECTED", then disconnects it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "mail/registration_file.hpp"
#include "page_window_fixture.hpp"
#include "provider_peer.hpp"
#include "shell/setup.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using json = nlohmann::json;

constexpr std::string_view kWalkthrough = R"js(
    const root = document.getElementById('selka-onboarding-root');
    return {shown: Boolean(root) && !root.hidden, held: document.getElementById('stage').inert};
)js";

class GmailWindow : public test::PageWindow {
protected:
    GmailWindow() : PageWindow("selka-gmail-window") {}

    void SetUp() override {
        PageWindow::SetUp();
        shell::AppHandle app = shell::AppHandle::detached();
        ASSERT_TRUE(prepare_managed_state(app.state(), data_dir_));
        auto saved =
            save_core_record(app.state().get<CoreSetup>().dir,
                             test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_TRUE(
            install_google_client_registration((data_dir_ / "gmail").string(), SELKA_GMAIL_SETUP_FIXTURE));
        test::install_standin_browser(*user_, peer_);
        ASSERT_NO_FATAL_FAILURE(open_window());
        json open = page_when(kWalkthrough, [](const json& w) { return w["shown"] == true; });
        ASSERT_EQ(open["shown"], true) << open;
        page("Array.from(document.querySelectorAll('#selka-onboarding-root button')).find((b) => "
             "b.textContent === 'Close setup').click(); return true;");
        page_when(kWalkthrough, [](const json& w) { return w["shown"] == false && w["held"] == false; });
    }

    void before_setup_step(shell::StateRegistry& registry) override {
        registry.manage(peer_.managed_transport());
    }

    json gmail(const json& request) {
        json reply = page(invoke_script("selka_gmail", json{{"request", request}}));
        return reply;
    }

    test::ProviderPeer peer_;
};

TEST_F(GmailWindow, ThePageConnectsAnAccountAndDisconnectsIt) {
    json started = gmail(json{
        {"action", "connect"}, {"address", "owner@example.com"}, {"name", "Home"}, {"category", "PERSONAL"}});
    ASSERT_TRUE(started.contains("answer")) << started;
    EXPECT_EQ(started["answer"]["flow"]["state"], "WAITING") << started;

    const std::string poll = invoke_script("selka_gmail", json{{"request", {{"action", "state"}}}});
    json connected = page_when(poll, [](const json& r) {
        return r.contains("answer") && r["answer"]["accounts"].size() == 1 &&
               r["answer"]["accounts"][0]["state"] == "CONNECTED";
    });
    ASSERT_EQ(connected["answer"]["accounts"][0]["state"], "CONNECTED") << connected;
    EXPECT_EQ(connected["answer"]["flow"]["state"], "CONNECTED") << connected;

    json removed =
        gmail(json{{"action", "disconnect"}, {"account_id", connected["answer"]["accounts"][0]["id"]}});
    ASSERT_TRUE(removed.contains("answer")) << removed;
    EXPECT_EQ(removed["answer"]["accounts"], json::array()) << removed;
}

// A hidden main window: the state is held with its code, while a cancel still cancels
// and says the window was hidden; shown again, the state reads the cancelled flow.
TEST_F(GmailWindow, AHiddenWindowHoldsTheStateButNotTheCancel) {
    peer_.control("POST", "consent", json{{"redirect", false}}); // the browser never comes back
    json started = gmail(json{
        {"action", "connect"}, {"address", "owner@example.com"}, {"name", "Home"}, {"category", "PERSONAL"}});
    ASSERT_TRUE(started.contains("answer")) << started;
    const std::string flow_id = started["answer"]["flow"]["id"];

    GtkWidget* window = GTK_WIDGET(test::find_window("main"));
    gtk_widget_hide(window);
    test::pump_pending();
    EXPECT_EQ(gmail(json{{"action", "state"}}), (json{{"refused", "POSTWELL_WINDOW_HIDDEN"}}));
    json cancelled = gmail(json{{"action", "cancel"}, {"flow_id", flow_id}});
    EXPECT_EQ(cancelled["answer"]["owner_state"], "HIDDEN") << cancelled;

    gtk_widget_show(window);
    test::pump_pending();
    json after = gmail(json{{"action", "state"}});
    EXPECT_EQ(after["answer"]["flow"]["state"], "CANCELLED") << after;
    EXPECT_EQ(after["answer"]["flow"]["message"], "Account setup canceled.") << after;
}

} // namespace
} // namespace selka
