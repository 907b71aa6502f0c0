#pragma once

// The application's own page in the real window, with its dispatcher and the managed
// state the setup step registers, and the owner's pairing with the stand-in Manor on
// 127.0.0.1:7433 done from the page: what the window tests of the hub's page model share.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "page_window_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

namespace selka::test {

// One step of Selka's reading of the brief, as the Manor commits it into the thread.
inline nlohmann::json read_the_brief(const std::string& thread, int seq, const std::string& status) {
    using nlohmann::json;
    const bool ended = status == "SUCCEEDED" || status == "FAILED";
    json record = {{"schema", "SELKA_WORK_EVENT_V1"},
                   {"event_id", "ev-" + std::to_string(seq)},
                   {"conversation_id", thread},
                   {"turn_id", "turn-1"},
                   {"event_seq", seq},
                   {"operation_id", "op-1"},
                   {"parent_operation_id", nullptr},
                   {"actor", {{"kind", "AGENT"}, {"id", "selka"}, {"display_name", "Selka"}}},
                   {"source", "SELKA"},
                   {"verb", "READ"},
                   {"status", status},
                   {"target_host", nullptr},
                   {"target_resource", "brief.md"},
                   {"started_at", "2026-01-01T09:00:00Z"},
                   {"emitted_at", ended ? "2026-01-01T09:00:05Z" : "2026-01-01T09:00:01Z"},
                   {"finished_at", ended ? json("2026-01-01T09:00:05Z") : json(nullptr)},
                   {"duration_ms", ended ? 5000 : 1000},
                   {"summary", "Read the brief"},
                   {"privacy_scope", "OWNER_VISIBLE"}};
    if (status == "SUCCEEDED") record["metrics"] = {{"files_read", 1}};
    return {{"type", "selka.work_event.committed"}, {"work_event", record}};
}

class HubPageWindow : public PageWindow {
protected:
    HubPageWindow() : PageWindow("selka-hub-page") {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(open_window());
        ASSERT_EQ(page("return typeof window.OrminSelkaUI;"), "object") << "ui-model.js did not load";
    }

    void click(std::string_view id) {
        page("document.getElementById(" + json(std::string(id)).dump() + ").click(); return true;");
    }

    // The page's own call: the reply it resolves with, or {"rejected": value}.
    json invoke(const std::string& command, const json& args = json::object()) {
        return page("try { return await window.__SELKA_SHELL__.invoke(" + json(command).dump() + ", " +
                    args.dump() + "); } catch (e) { return {rejected: e}; }");
    }

    json control(const std::string& action, const json& body) {
        auto reply = test::http_post_json(manor_->url("/__control/" + action), body.dump());
        EXPECT_TRUE(reply && reply->status == 200) << action << ": " << (reply ? reply->body : reply.error());
        return reply ? json::parse(reply->body) : json();
    }

    // The owner finishes setup and pairs this device from the page; the stand-in
    // approves.
    void pair_from_the_page() {
        auto started = test::StandinProcess::start(
            {.module = "manor", .port = 7433, .extra_args = {"--state", (user_->root() / "manor").string()}});
        ASSERT_TRUE(started) << started.error();
        manor_.emplace(std::move(*started));
        Core core = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
        auto saved = save_core_record(app_->handle().state().get<CoreSetup>().dir, core);
        ASSERT_TRUE(saved) << saved.error();

        json asked = invoke("ask_manor", {{"url", "http://127.0.0.1:7433"}});
        ASSERT_EQ(asked["ok"], true) << asked;
        json paired =
            invoke("pair", {{"url", "http://127.0.0.1:7433"}, {"fingerprint", asked["fingerprint"]}});
        ASSERT_EQ(paired["ok"], true) << paired;
        control("pairings/approve", json::object());
        ASSERT_EQ(invoke("poll_pairing"), (json{{"ok", true}, {"conn", "Connected"}}));
    }

    // The page starts again on the paired device and enters the realm: the connection
    // line reads "Manor ready".
    void reopen_paired() {
        page("window.beforeReload = true; return true;");
        webkit_web_view_reload(view_);
        ASSERT_TRUE(pump_until([&] {
            auto fresh =
                run_in_page(view_, "return !window.beforeReload && document.readyState === 'complete';",
                            std::chrono::seconds(5));
            return fresh && fresh->is_boolean() && fresh->get<bool>();
        }));
        json label;
        pump_until([&] {
            label = page("return document.getElementById('conn').textContent;");
            return label == "Manor ready";
        });
        ASSERT_EQ(label, "Manor ready");
    }

    // What the hub tests start from: the device paired from the page, the page opened
    // again in the realm, the walk-through closed. `before_reopen` changes the stand-in
    // the page will meet.
    void enter_paired_hub(const std::function<void()>& before_reopen = {}) {
        ASSERT_NO_FATAL_FAILURE(pair_from_the_page());
        if (before_reopen) before_reopen();
        ASSERT_NO_FATAL_FAILURE(reopen_paired());
        ASSERT_NO_FATAL_FAILURE(close_walkthrough());
    }

    std::optional<test::StandinProcess> manor_;
};

} // namespace selka::test
