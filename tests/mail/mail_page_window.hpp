#pragma once

// The real page in the real window with the stand-in mail provider behind it: the
// stand-in client's registration in the mail folder, the stand-in browser as the
// throwaway user's https handler and the routed provider transport registered before the
// setup step. `Page` is the window fixture beneath (the plain page, or the page paired
// with the stand-in Manor).

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "mail/registration_file.hpp"
#include "platform/json_full.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "shell/setup.hpp"

namespace selka::test {

// The data directory laid out as a start leaves it, with core setup completed by an
// earlier run when `setup_complete`.
inline void prepare_data_dir(const std::filesystem::path& data_dir, bool setup_complete) {
    shell::AppHandle app = shell::AppHandle::detached();
    ASSERT_TRUE(prepare_managed_state(app.state(), data_dir));
    if (setup_complete) {
        auto saved = save_core_record(app.state().get<CoreSetup>().dir,
                                      state_in_phase(Phase::Complete, {module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
    }
}

template <class Page>
class MailPageWindow : public Page {
protected:
    using json = nlohmann::json;
    using Page::Page;

    // Before the window opens: the data directory laid out, core setup completed by an
    // earlier run when `setup_complete`, the mail folder's registration and the browser.
    void prepare_mail(bool setup_complete) {
        ASSERT_NO_FATAL_FAILURE(prepare_data_dir(this->data_dir_, setup_complete));
        ASSERT_TRUE(install_google_client_registration((this->data_dir_ / "gmail").string(),
                                                       SELKA_GMAIL_SETUP_FIXTURE));
        install_standin_browser(*this->user_, peer_);
    }

    void before_setup_step(shell::StateRegistry& registry) override {
        registry.manage(peer_.managed_transport());
    }

    json gmail(const json& request) {
        return this->page(Page::invoke_script("selka_gmail", json{{"request", request}}));
    }

    // The mail command as a page script calls it.
    json postwell(const json& request) {
        return this->page(Page::invoke_script("selka_postwell", json{{"request", request}}));
    }

    // An account connected through `selka_gmail` and the stand-in browser, polled until
    // it reads "CONNECTED".
    void connect_from_the_page(const std::string& address) {
        const json connect{
            {"action", "connect"}, {"address", address}, {"name", "Home"}, {"category", "PERSONAL"}};
        const json started = gmail(connect);
        ASSERT_TRUE(started.contains("answer")) << started;
        const std::string poll = Page::invoke_script("selka_gmail", json{{"request", {{"action", "state"}}}});
        json connected = this->page_when(poll, [](const json& r) {
            return r.contains("answer") && r["answer"]["accounts"].size() == 1 &&
                   r["answer"]["accounts"][0]["state"] == "CONNECTED";
        });
        ASSERT_EQ(connected["answer"]["accounts"][0]["state"], "CONNECTED") << connected;
    }

    // A field of the outgoing editor (`to`, `subject`, `body` …) typed as the owner types:
    // its value and its input event.
    void type(std::string_view field, const std::string& value) {
        this->page("const node = document.querySelector('.postwell-outgoing-" + std::string(field) +
                   "'); node.value = " + json(value).dump() +
                   "; node.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    }

    ProviderPeer peer_;
};

} // namespace selka::test
