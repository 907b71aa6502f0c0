// The owner's input reaches the page in the order it was made: keys typed ahead of a
// press, while the page lags behind them, land where they were typed before the press
// acts, whatever the press is. Typed and pressed through the display server (XTest) into
// the real window, with the page kept busy as on a loaded machine.
#include <X11/keysym.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "x11_input.hpp"

namespace selka {
namespace {

using json = nlohmann::json;
using test::DisplayInput;
using test::pump_until;

constexpr const char* kTyped = "Quick brown fox, typed ahead";
constexpr const char* kSecond = "alpha beta gamma";

class InputOrderWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under tests/support/with-display.sh";
        auto built = shell::Builder()
                         .invoke_handler([](shell::Invoke&) { return false; })
                         .build(test::for_test_window(shell_config_for(context_)));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        ASSERT_TRUE(open_main_window(*app_, context_, data_.path()));
        view_ = test::find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(test::wait_for_page(view_, "/index.html"));
        page("location.href = 'input-order.html'; return true;");
        ASSERT_TRUE(test::wait_for_page(view_, "/input-order.html"));

        input_ = DisplayInput::open();
        ASSERT_NE(input_, nullptr) << "the display has no XTest";
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
        ASSERT_TRUE(input_->focus(top));
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    json page(std::string_view body) { return test::page_value(view_, body); }

    // A point of the element on the screen: `dx` from its left edge (from its right edge
    // when negative), at half its height.
    std::pair<int, int> point_in(std::string_view id, int dx) {
        const json box = page("const r = document.getElementById(" + json(std::string(id)).dump() +
                              ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
        auto origin = test::view_origin(view_);
        EXPECT_TRUE(origin.has_value());
        if (!box.is_array() || !origin) return {0, 0};
        const double left = box[0].get<double>() + (dx >= 0 ? dx : box[2].get<double>() + dx);
        const double top = box[1].get<double>() + box[3].get<double>() / 2;
        return {origin->first + static_cast<int>(left), origin->second + static_cast<int>(top)};
    }

    // The gap a person leaves between the last key and a press, and between presses.
    void pause() {
        input_->sync();
        g_usleep(20'000);
    }

    void press(unsigned int button = 1) {
        input_->button(button, true);
        input_->button(button, false);
    }

    void press_at(std::pair<int, int> point, unsigned int button = 1) {
        input_->move_to(point.first, point.second);
        press(button);
    }

    // The page back to its first state: the fields as the case starts them, the focus in
    // "first", nothing saved.
    void reset_page() {
        page(std::string("for (const id of ['first', 'third']) document.getElementById(id).value = '';"
                         "document.getElementById('second').value = ") +
             json(kSecond).dump() +
             ";document.getElementById('check').checked = false;"
             "document.getElementById('provider').selectedIndex = 0;"
             "window.saved = []; window.downs = 0; window.ups = 0; document.getElementById('first').focus(); "
             "return true;");
    }

    // The page is busy for `ms` from its next task on: the input that follows queues up
    // behind it, as on a loaded machine.
    void keep_page_busy(int ms) {
        page("setTimeout(() => { const end = performance.now() + " + std::to_string(ms) +
             "; while (performance.now() < end) {} }, 0); return true;");
    }

    static constexpr std::string_view kState = R"js(
        const field = (id) => document.getElementById(id);
        const active = document.activeElement;
        return {
          first: field('first').value, second: field('second').value, third: field('third').value,
          checked: field('check').checked, provider: field('provider').value, saved: window.saved,
          downs: window.downs, ups: window.ups,
          active: active && active.id ? active.id : active ? active.tagName : null,
          selection: active && typeof active.selectionStart === 'number'
            ? [active.selectionStart, active.selectionEnd] : null,
        };)js";

    // What the page holds once `settled` says it has taken everything.
    template <typename Settled>
    json state_when(Settled settled) {
        json last;
        pump_until([&] {
            last = page(kState);
            return settled(last);
        });
        return last;
    }

    static bool menu_shown() { return test::engine_menu_shown(); }

    // The menu the case opened, closed with Escape.
    void close_menu() {
        EXPECT_TRUE(pump_until(menu_shown)) << "no menu opened";
        input_->key(XK_Escape, true);
        input_->key(XK_Escape, false);
        input_->sync();
        EXPECT_TRUE(pump_until([] { return !menu_shown(); }));
    }

    AppContext context_ = build_app_context(embedded_asset_set());
    test::TempDir data_{"selka-input-order"};
    std::optional<shell::App> app_;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<DisplayInput> input_;
};

// Each case types a text into "first" while the page is busy, then at once does what a
// person does next: what it expects is what that person sees once the page has caught up.
TEST_F(InputOrderWindow, KeysTypedBeforeAPressLandBeforeThePressActs) {
    const std::string typed = kTyped;
    const int length = static_cast<int>(typed.size());
    struct Case {
        const char* name;
        std::function<void()> next;
        json expected; // the members of the page's state the case is about
        bool menu = false;
    };
    const std::vector<Case> cases = {
        {"a press on the page's background",
         [&] { press_at(point_in("background", 8)); },
         {{"first", typed}, {"active", "BODY"}}},
        {"a press on a checkbox",
         [&] { press_at(point_in("check", 4)); },
         {{"first", typed}, {"checked", true}}},
        {"a press on a select list",
         [&] { press_at(point_in("provider", 8)); },
         {{"first", typed}, {"provider", "Gmail"}},
         true},
        {"a right press on another field",
         [&] { press_at(point_in("second", 40), 3); },
         {{"first", typed}, {"second", kSecond}},
         true},
        {"a press at the start of another field, then a key",
         [&] {
             press_at(point_in("second", 3));
             pause();
             input_->type("X");
         },
         {{"first", typed},
          {"second", std::string("X") + kSecond},
          {"active", "second"},
          {"selection", {1, 1}}}},
        {"a double press on another field's first word",
         [&] {
             input_->move_to(point_in("second", 16).first, point_in("second", 16).second);
             press();
             press();
         },
         {{"first", typed}, {"active", "second"}, {"selection", {0, 5}}, {"downs", 2}, {"ups", 2}}},
        {"a drag across another field",
         [&] {
             const auto from = point_in("second", 3);
             const auto to = point_in("second", -3);
             input_->move_to(from.first, from.second);
             input_->button(1, true);
             for (int step = 1; step <= 8; ++step)
                 input_->move_to(from.first + (to.first - from.first) * step / 8, from.second);
             input_->button(1, false);
         },
         {{"first", typed}, {"active", "second"}, {"selection", {0, 16}}}},
        {"a press at the start of the field being typed into, then a key",
         [&] {
             press_at(point_in("first", 3));
             pause();
             input_->type("X");
         },
         {{"first", "X" + typed}, {"active", "first"}, {"selection", {1, 1}}}},
        {"a shift press at the start of the field being typed into",
         [&] {
             input_->move_to(point_in("first", 3).first, point_in("first", 3).second);
             input_->key(XK_Shift_L, true);
             press();
             input_->key(XK_Shift_L, false);
         },
         {{"first", typed}, {"active", "first"}, {"selection", {0, length}}}},
        {"a press into the next field, more keys, and the form's button",
         [&] {
             press_at(point_in("third", 40));
             pause();
             input_->type("after the press");
             pause();
             press_at(point_in("save", 8));
         },
         {{"first", typed},
          {"third", "after the press"},
          {"saved", {{{"first", typed}, {"third", "after the press"}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_page();
        // The pointer rests where the case will not press.
        const auto rest = point_in("background", 200);
        input_->move_to(rest.first, rest.second);
        input_->sync();
        keep_page_busy(1500);
        ASSERT_TRUE(input_->type(typed));
        pause();
        c.next();
        input_->sync();
        const json state = state_when([&](const json& s) {
            for (const auto& [member, value] : c.expected.items())
                if (s.value(member, json()) != value) return false;
            return true;
        });
        json seen = json::object();
        for (const auto& [member, value] : c.expected.items())
            seen[member] = state.value(member, json());
        EXPECT_EQ(seen, c.expected) << state;
        if (c.menu) close_menu();
    }
}

// At rest nothing waits: with every key taken, a press acts on the text as it stands.
TEST_F(InputOrderWindow, APressAtRestActsAtOnce) {
    reset_page();
    ASSERT_TRUE(input_->type("typed at rest"));
    input_->sync();
    const json typed = state_when([](const json& s) { return s["first"] == "typed at rest"; });
    ASSERT_EQ(typed["first"], "typed at rest");
    press_at(point_in("check", 4));
    input_->sync();
    const json state = state_when([](const json& s) { return s["checked"] == true; });
    EXPECT_EQ(state["checked"], true) << state;
    EXPECT_EQ(state["first"], "typed at rest") << state;
}

} // namespace
} // namespace selka
