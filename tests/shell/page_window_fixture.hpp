#pragma once

// The application's real page in the real WebKitGTK window, with the real dispatcher and
// the managed state the setup step registers, on a throwaway user whose data directory
// outlives the window: tests open the window, close it and open it again to see what
// the page kept.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "x11_input.hpp"

namespace selka::test {

class PageWindow : public ::testing::Test {
protected:
    using json = nlohmann::json;

    explicit PageWindow(std::string user_name) : user_name_(std::move(user_name)) {}

    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace(user_name_);
        user_->keep_display(display, bus);
        user_->env().set("LANGUAGE", "en_US");
        data_dir_ = user_->config_home() / "org.ormin.selka.sprig";
    }

    // The engine's helpers end before the throwaway user's folders go: its network
    // process writes the page's storage as it ends, and would make them again.
    void TearDown() override { release_app(); }

    void open_window() {
        auto built = shell::Builder()
                         .invoke_handler(dispatch_invoke)
                         .build(test::for_test_window(shell_config_for(context_)));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        before_setup_step(app_->handle().state());
        auto prepared = prepare_managed_state(app_->handle().state(), data_dir_);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(open_main_window(*app_, context_, data_dir_));
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(wait_for_document(view_)) << "the main page did not finish loading";
    }

    // Runs before the setup step registers its managed state: an object a test registers
    // here is the one the application uses, since the first registration of a type stays.
    virtual void before_setup_step(shell::StateRegistry& /*registry*/) {}

    // Everything the application held goes: its windows, their web contexts and the
    // managed state; and the engine's helper processes end, so that a window opened
    // again finds what the page stored.
    void close_window() {
        view_ = nullptr;
        EXPECT_TRUE(release_app()) << "the engine's helper processes did not end";
    }

    // Drops the application and waits until the engine's helper processes have ended;
    // false when they outlived the window deadline.
    bool release_app() {
        app_.reset();
        pump_pending();
        return wait_for_engine_helpers_to_end();
    }

    json page(std::string_view body) { return test::page_value(view_, body); }

    // A page body that sends one native command through the page's own bridge and
    // answers {answer} or {refused}.
    static std::string invoke_script(std::string_view command, const json& args) {
        return "try { return { answer: await window.__SELKA_SHELL__.invoke(" +
               json(std::string(command)).dump() + ", " + args.dump() +
               ") }; } catch (error) { return { refused: error }; }";
    }

    // On a fresh owner the core setup dialog holds the page (its own tests walk it); a
    // test of what lies beneath sets it aside and gives the held regions back, as the
    // dialog does once setup completes.
    void set_setup_aside() {
        pump_until([&] {
            return page("return Boolean(document.querySelector('#selka-core-root .scs-content button'));") ==
                   true;
        });
        page(kSetSetupAsideScript);
    }

    // Core setup carried to COMPLETE through the page, as the owner's setup flow would.
    void complete_core_setup() {
        const char* steps[] = {
            R"({"action":"check_machine"})",
            R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})",
            R"({"action":"prepare_bundled"})",
            R"({"action":"accept_disclosures","acknowledged":true})",
            R"({"action":"complete"})",
        };
        for (const char* step : steps) {
            const json reply =
                page(invoke_script("selka_core_request", json{{"request", json::parse(step)}}));
            ASSERT_TRUE(reply.contains("answer")) << step << ": " << reply;
            ASSERT_EQ(reply["answer"]["ok"], true) << step << ": " << reply;
        }
    }

    // With setup complete, the onboarding walk-through opens over the page and holds it;
    // the owner closes it for later. The dialog shows before its first read answers, so
    // its "Close setup" is awaited, not assumed.
    void close_walkthrough() {
        constexpr std::string_view kWalkthrough = R"js(
            const root = document.getElementById('selka-onboarding-root');
            const close = root ? Array.from(root.querySelectorAll('button')).find((b) => b.textContent === 'Close setup') : null;
            return {shown: Boolean(root) && !root.hidden, close: Boolean(close), held: document.getElementById('stage').inert};
        )js";
        json open =
            page_when(kWalkthrough, [](const json& w) { return w["shown"] == true && w["close"] == true; });
        ASSERT_EQ(open["close"], true) << open;
        page("Array.from(document.querySelectorAll('#selka-onboarding-root button')).find((b) => "
             "b.textContent === 'Close setup').click(); return true;");
        json closed =
            page_when(kWalkthrough, [](const json& w) { return w["shown"] == false && w["held"] == false; });
        ASSERT_EQ(closed["held"], false) << closed;
    }

    // The window resized as the owner would drag it; returns once the page has the new
    // size.
    void resize(int width, int height) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
        ASSERT_TRUE(GTK_IS_WINDOW(top));
        gtk_window_resize(GTK_WINDOW(top), width, height);
        json size = page_when("return [innerWidth, innerHeight];", [&](const json& s) {
            return s == json::array({width, height});
        });
        ASSERT_EQ(size, json::array({width, height}));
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
        return middle_of_element("document.querySelector(" + json(selector).dump() + ")");
    }

    // The same for the element a script expression names.
    json middle_of_element(const std::string& element) {
        return page("const r = (" + element +
                    ").getBoundingClientRect(); return {x: r.left + r.width / 2, y: r.top + r.height / 2};");
    }

    // The owner's hands: keys and presses made at the display server (XTest), so that
    // they reach the window as a person's do, through the toolkit's event queue, in the
    // order they were made. The window takes the keyboard focus first.
    test::DisplayInput& owner_input() {
        if (!display_input_) {
            display_input_ = test::DisplayInput::open();
            EXPECT_NE(display_input_, nullptr) << "the display has no XTest";
            EXPECT_TRUE(display_input_->focus(gtk_widget_get_toplevel(GTK_WIDGET(view_))))
                << "the window did not take the keyboard focus";
        }
        gtk_widget_grab_focus(GTK_WIDGET(view_));
        return *display_input_;
    }

    // Types `text` (printable ASCII) with the owner's keyboard; nothing waits for the
    // page to take the keys.
    void owner_type(std::string_view text) { ASSERT_TRUE(owner_input().type(text)); }

    // A press and release of the first button at (x, y) of the view, with the owner's
    // pointer.
    void owner_click_at(double x, double y) {
        test::DisplayInput& input = owner_input();
        auto origin = view_origin(view_);
        ASSERT_TRUE(origin.has_value());
        input.move_to(origin->first + static_cast<int>(x), origin->second + static_cast<int>(y));
        input.button(1, true);
        input.button(1, false);
        input.sync();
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

    // The page is busy for `ms` milliseconds from its next task on, so the keys and
    // presses that follow queue up behind it, as on a loaded machine.
    void keep_page_busy(int ms) {
        page("setTimeout(() => { const end = performance.now() + " + std::to_string(ms) +
             "; while (performance.now() < end) {} }, 0); return true;");
    }

    // The owner types `text` and presses at `point` ({x, y} of the view) as a person
    // does: the display server stamps events to the millisecond, and a press comes some
    // milliseconds after the last key, the next key some after the press.
    void owner_type_then_press(std::string_view text, const json& point) {
        owner_type(text);
        owner_input().sync();
        g_usleep(20'000);
        owner_click_at(point["x"].get<double>(), point["y"].get<double>());
        g_usleep(20'000);
    }

    // While the page is busy, the owner types `before` into the field `from` (a script
    // expression naming the element), presses into the field `to` and types `after`. Returns
    // what both fields hold once `after` has landed, and whether `to` has the focus:
    // {"from", "to", "focused"}.
    json type_press_type(const std::string& from, std::string_view before, const std::string& to,
                         std::string_view after) {
        const json box = middle_of_element(to);
        EXPECT_TRUE(box.is_object()) << box;
        if (!box.is_object()) return box;
        page("(" + from + ").focus(); return true;");
        owner_input();
        keep_page_busy(1500);
        owner_type_then_press(before, box);
        owner_type(after);
        owner_input().sync();
        return page_when("return {from: (" + from + ").value, to: (" + to +
                             ").value, focused: document.activeElement === (" + to + ")};",
                         [&](const json& f) { return f["to"] == after; });
    }

    // Polls the page until `done` holds for what `body` answers; the last answer either
    // way.
    template <typename Done>
    json page_when(std::string_view body, Done done) {
        json last;
        pump_until([&] {
            last = page(body);
            return done(last);
        });
        return last;
    }

    std::string user_name_;
    std::optional<IsolatedUser> user_;
    AppContext context_ = build_app_context(embedded_asset_set());
    std::optional<shell::App> app_;
    std::filesystem::path data_dir_;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<test::DisplayInput> display_input_;
};

} // namespace selka::test
