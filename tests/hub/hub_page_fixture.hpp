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

    // A press and release of the first pointer button at the middle of the element, as
    // the display server delivers them: the page sees a trusted click with a count.
    void real_click(const std::string& selector) {
        json box = middle_of(selector);
        ASSERT_TRUE(box.is_object()) << selector;
        ASSERT_NO_FATAL_FAILURE(real_click_at(box["x"].get<double>(), box["y"].get<double>()));
    }

    // The middle of the element in the view's coordinates: {x, y}.
    json middle_of(const std::string& selector) {
        return page("const r = document.querySelector(" + json(selector).dump() +
                    ").getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2};");
    }

    // Key presses and releases for each character of `text`, as the display server
    // delivers them to the focused view; nothing waits for the page to take them.
    void real_type(std::string_view text) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
        GdkWindow* window = gtk_widget_get_window(top);
        ASSERT_NE(window, nullptr);
        GdkDisplay* display = gdk_window_get_display(window);
        GdkKeymap* keymap = gdk_keymap_get_for_display(display);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        for (char ch : text) {
            const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(ch)));
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count) && count > 0) << ch;
            const guint16 code = static_cast<guint16>(keys[0].keycode);
            const guint level = static_cast<guint>(keys[0].level);
            g_free(keys);
            for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
                GdkEvent* event = gdk_event_new(type);
                event->key.window = GDK_WINDOW(g_object_ref(window));
                event->key.send_event = FALSE;
                event->key.time = GDK_CURRENT_TIME;
                event->key.keyval = keyval;
                event->key.hardware_keycode = code;
                event->key.state = level == 1 ? GDK_SHIFT_MASK : 0;
                event->key.string = g_strndup(&ch, 1);
                event->key.length = 1;
                gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
                gtk_main_do_event(event);
                gdk_event_free(event);
            }
        }
    }

    // A press and release of the first pointer button at (x, y) of the view.
    void real_click_at(double x, double y) {
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view_));
        ASSERT_NE(window, nullptr);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.send_event = FALSE;
            event->button.time = GDK_CURRENT_TIME;
            event->button.x = x;
            event->button.y = y;
            event->button.button = 1;
            event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
            gdk_event_set_device(event, gdk_seat_get_pointer(seat));
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
    }

    std::optional<test::StandinProcess> manor_;
};

} // namespace selka::test
