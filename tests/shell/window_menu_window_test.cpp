// The window is an application, not a browser: its right-press menu offers only what
// fits the place pressed and never an item that reloads or leaves the page, the mouse's
// side buttons and the middle button away from a text field leave the keyboard where
// it is, and a link the desktop cannot open is told to the page. Pressed and typed
// through the display server (XTest) into the real window.
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "x11_input.hpp"

namespace selka {
namespace {

using json = nlohmann::json;
using test::DisplayInput;
using test::pump_until;

// The items the engine offers in a text field, as the window names them.
const std::vector<std::string> kEditingItems = {"cut",
                                                "copy",
                                                "paste",
                                                "delete",
                                                "select-all",
                                                "separator",
                                                "insert-emoji",
                                                "insert-unicode",
                                                "spelling-guess",
                                                "no-guesses-found",
                                                "ignore-spelling",
                                                "ignore-grammar",
                                                "learn-spelling",
                                                "paste-as-plain-text"};

struct SeenMenu {
    std::vector<int> engine;
    std::vector<std::string> shown;
};

class WindowMenuWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under tests/support/with-display.sh";
        // A desktop that knows no browser: nothing opens an https link, as on a machine
        // without one (and the test never starts a browser that the machine may have).
        test::use_desktop_without_browser(env_, desktop_.path());
        env_.set("LANGUAGE", "en_US");
        shell::ShellConfig config = test::for_test_window(shell_config_for(context_));
        config.window_menu_seen = [this](const std::vector<int>& engine,
                                         const std::vector<std::string>& shown) {
            menus_.push_back({engine, shown});
        };
        auto built = shell::Builder().invoke_handler([](shell::Invoke&) { return false; }).build(config);
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        ASSERT_TRUE(open_main_window(*app_, context_, data_.path()));
        view_ = test::find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(test::wait_for_page(view_, "/index.html"));
        page("location.href = 'window-menu.html'; return true;");
        ASSERT_TRUE(test::wait_for_page(view_, "/window-menu.html"));
        ASSERT_TRUE(pump_until([&] {
            return page("const f = document.getElementById('frame').contentDocument;"
                        "return !!f && !!f.getElementById('inner');") == true;
        }));
        document_ = page("return window.documentId;");

        input_ = DisplayInput::open();
        ASSERT_NE(input_, nullptr) << "the display has no XTest";
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
        ASSERT_TRUE(input_->focus(top));
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    json page(std::string_view body) { return test::page_value(view_, body); }

    // A point `dx` from the left edge of the element (in the frame when `in_frame`), at
    // half its height, on the screen.
    std::pair<int, int> point_in(std::string_view id, int dx, bool in_frame = false) {
        const std::string element = in_frame
                                        ? "document.getElementById('frame').contentDocument.getElementById("
                                        : "document.getElementById(";
        const json box = page(
            "const r = " + element + json(std::string(id)).dump() + ").getBoundingClientRect(); const f = " +
            (in_frame ? "document.getElementById('frame').getBoundingClientRect()" : "{left: 0, top: 0}") +
            "; return [r.left + f.left + (" + (in_frame ? "1" : "0") + "), r.top + f.top + (" +
            (in_frame ? "1" : "0") + "), r.width, r.height];");
        auto origin = test::view_origin(view_);
        EXPECT_TRUE(origin.has_value());
        if (!box.is_array() || !origin) return {0, 0};
        return {origin->first + static_cast<int>(box[0].get<double>() + dx),
                origin->second + static_cast<int>(box[1].get<double>() + box[3].get<double>() / 2)};
    }

    void press_at(std::pair<int, int> point, unsigned int button) {
        input_->move_to(point.first, point.second);
        input_->button(button, true);
        input_->button(button, false);
        input_->sync();
    }

    void tap(unsigned long keysym) {
        input_->key(keysym, true);
        input_->key(keysym, false);
    }

    static bool menu_shown() { return test::engine_menu_shown(); }

    // A right press at the point, and the menu the window made of the engine's.
    SeenMenu right_press(std::pair<int, int> point) {
        const std::size_t before = menus_.size();
        press_at(point, 3);
        EXPECT_TRUE(pump_until([&] { return menus_.size() > before; })) << "the engine built no menu";
        return menus_.size() > before ? menus_.back() : SeenMenu{};
    }

    void close_menu() {
        EXPECT_TRUE(pump_until(menu_shown)) << "no menu opened";
        tap(XK_Escape);
        input_->sync();
        EXPECT_TRUE(pump_until([] { return !menu_shown(); }));
    }

    // "first" empty and focused, and `text` typed into it through the display.
    void type_into_first(std::string_view text) {
        page("const f = document.getElementById('first'); f.value = ''; f.focus(); window.presses = [];"
             "return true;");
        ASSERT_TRUE(input_->type(text));
        input_->sync();
        ASSERT_TRUE(
            pump_until([&] { return page("return document.getElementById('first').value;") == text; }));
    }

    static constexpr std::string_view kState = R"js(
        const active = document.activeElement;
        return {
          document: window.documentId, path: location.pathname,
          first: document.getElementById('first').value, second: document.getElementById('second').value,
          active: active && active.id ? active.id : active ? active.tagName : null,
        };)js";

    // What the page holds once it holds `expected`'s members, or after the deadline.
    json state_when(const json& expected) {
        json last;
        pump_until(
            [&] {
                last = page(kState);
                for (const auto& [member, value] : expected.items())
                    if (last.value(member, json()) != value) return false;
                return true;
            },
            std::chrono::seconds(10));
        return last;
    }

    AppContext context_ = build_app_context(embedded_asset_set());
    test::TempDir data_{"selka-window-menu"};
    test::TempDir desktop_{"selka-window-desktop"};
    test::ScopedEnv env_;
    std::optional<shell::App> app_;
    WebKitWebView* view_ = nullptr;
    json document_;
    std::unique_ptr<DisplayInput> input_;
    std::vector<SeenMenu> menus_;
};

bool has_navigation(const std::vector<int>& actions) {
    for (int action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                       WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
        if (std::find(actions.begin(), actions.end(), action) != actions.end()) return true;
    return false;
}

TEST_F(WindowMenuWindow, ARightPressOffersOnlyWhatFitsThePlace) {
    struct Case {
        const char* name;
        std::pair<int, int> point;
        std::vector<std::string> expected; // empty: no menu at all
    };
    const Case cases[] = {
        {"the page's background", point_in("background", 8), {}},
        {"a button", point_in("act", 8), {}},
        {"a text field",
         point_in("first", 40),
         {"paste", "delete", "separator", "select-all", "separator", "insert-emoji", "separator",
          "insert-unicode"}},
        {"a text field in a frame",
         point_in("inner", 40, true),
         {"paste", "delete", "separator", "select-all", "separator", "insert-emoji", "separator",
          "insert-unicode"}},
        {"a link that leaves the application", point_in("outside", 4), {"open-link", "copy-link-address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeenMenu menu = right_press(c.point);
        if (c.expected.empty()) {
            EXPECT_TRUE(menu.shown.empty()) << ::testing::PrintToString(menu.shown);
            // The engine offered the page's items there; none of them showed.
            EXPECT_TRUE(has_navigation(menu.engine));
            pump_until(menu_shown, std::chrono::milliseconds(500));
            EXPECT_FALSE(menu_shown());
        } else {
            for (const std::string& item : menu.shown)
                EXPECT_TRUE(std::find(kEditingItems.begin(), kEditingItems.end(), item) !=
                                kEditingItems.end() ||
                            item == "open-link" || item == "copy-link-address")
                    << item;
            for (const std::string& item : c.expected)
                EXPECT_TRUE(std::find(menu.shown.begin(), menu.shown.end(), item) != menu.shown.end())
                    << item << " missing from " << ::testing::PrintToString(menu.shown) << ", the engine's "
                    << ::testing::PrintToString(menu.engine);
            close_menu();
        }
    }
}

// Under load a right press meant for a field lands beside it, and the keys that would
// have chosen in the field's menu go on: they must not reload the page.
TEST_F(WindowMenuWindow, ARightPressBesideAFieldThenKeysLeavesThePageAsItWas) {
    type_into_first("typed before");
    const auto before = page(kState);
    right_press(point_in("background", 8));
    for (unsigned long key : {XK_Down, XK_Down, XK_Return})
        tap(key);
    input_->sync();
    ASSERT_TRUE(input_->type(" and after"));
    input_->sync();
    const json state = state_when({{"first", "typed before and after"}});
    EXPECT_EQ(state["document"], document_) << "the page was loaded again";
    EXPECT_EQ(state["path"], before["path"]);
    EXPECT_EQ(state["first"], "typed before and after") << state;
}

TEST_F(WindowMenuWindow, SideAndMiddleButtonsLeaveTheKeyboardInTheField) {
    struct Case {
        const char* name;
        unsigned int button;
        const char* where;
    };
    const Case cases[] = {
        {"back over the background", 8, "background"},
        {"forward over the background", 9, "background"},
        {"back over a button", 8, "act"},
        {"middle over the background", 2, "background"},
        {"middle over a button", 2, "act"},
    };
    // A selection to paste: away from a field the middle button pastes it nowhere, not
    // even into the field that kept the focus.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "primary words", -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type_into_first("abc");
        press_at(point_in(c.where, 8), c.button);
        ASSERT_TRUE(input_->type("def"));
        input_->sync();
        const json state = state_when({{"first", "abcdef"}, {"active", "first"}});
        EXPECT_EQ(state["first"], "abcdef") << state;
        EXPECT_EQ(state["active"], "first") << state;
        EXPECT_EQ(state["document"], document_) << "the page was loaded again";
        EXPECT_EQ(state["path"], "/window-menu.html");
    }
}

// A press the window answers without a menu, or swallows, holds nothing: the keys
// typed right after it land as soon as after a right press whose menu opened and was
// closed. (A quick right press used to leave its release unreported by the page, and
// every key after it waited out the input order's whole stall bound.)
TEST_F(WindowMenuWindow, KeysAfterAPressTheWindowAnswersLandAsSoonAsAfterAMenu) {
    // How long "def" takes to land in "first" after it is typed, the press made before.
    const auto keys_after = [&](const std::function<void()>& press) {
        type_into_first("abc");
        press();
        const auto typed = std::chrono::steady_clock::now();
        EXPECT_TRUE(input_->type("def"));
        input_->sync();
        const json state = state_when({{"first", "abcdef"}});
        EXPECT_EQ(state["first"], "abcdef") << state;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     typed);
    };
    const auto with_menu = keys_after([&] {
        press_at(point_in("first", 40), 3);
        close_menu();
    });
    struct Case {
        const char* name;
        unsigned int button;
        const char* where;
    };
    const Case cases[] = {
        {"a right press on the background", 3, "background"},
        {"a right press on a button", 3, "act"},
        {"a middle press on the background", 2, "background"},
        {"the back button", 8, "background"},
        {"the forward button", 9, "background"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto after = keys_after([&] { press_at(point_in(c.where, 8), c.button); });
        // The same keys into the same field: as quick as after the menu, give or take
        // what a busy machine adds to one run.
        EXPECT_LT(after, with_menu * 4 + std::chrono::milliseconds(500))
            << after.count() << " ms against " << with_menu.count() << " ms after a menu";
    }
}

// The desktop's habit stays: the middle button over a text field pastes the selection.
TEST_F(WindowMenuWindow, TheMiddleButtonPastesTheSelectionIntoAField) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "primary words", -1);
    type_into_first("abc");
    press_at(point_in("second", 40), 2);
    const json state = state_when({{"second", "primary words"}});
    EXPECT_EQ(state["second"], "primary words") << state;
}

// Keys a browser binds to its history or to reloading do nothing to the page.
TEST_F(WindowMenuWindow, BrowserKeysLeaveThePage) {
    page("document.activeElement.blur(); return true;");
    struct Chord {
        const char* name;
        std::vector<unsigned long> keys; // held in order, released in reverse
    };
    const Chord chords[] = {
        {"Alt+Left", {XK_Alt_L, XK_Left}}, {"Alt+Right", {XK_Alt_L, XK_Right}},
        {"Backspace", {XK_BackSpace}},     {"F5", {XK_F5}},
        {"Ctrl+R", {XK_Control_L, XK_r}},  {"Ctrl+Shift+R", {XK_Control_L, XK_Shift_L, XK_r}},
        {"the Back key", {XF86XK_Back}},   {"the Reload key", {XF86XK_Reload}},
    };
    for (const Chord& chord : chords) {
        SCOPED_TRACE(chord.name);
        for (unsigned long key : chord.keys)
            ASSERT_TRUE(input_->key(key, true)) << "the display has no key for it";
        for (auto key = chord.keys.rbegin(); key != chord.keys.rend(); ++key)
            input_->key(*key, false);
        input_->sync();
        // Whatever the key did, it had time to start.
        pump_until([] { return false; }, std::chrono::milliseconds(700));
        const json state = page(kState);
        EXPECT_EQ(state["document"], document_) << state;
        EXPECT_EQ(state["path"], "/window-menu.html") << state;
    }
}

// A link that leaves the application goes to the desktop; when the desktop has nothing
// to open it with, the page hears it, with the address.
TEST_F(WindowMenuWindow, ALinkTheDesktopCannotOpenIsToldToThePage) {
    const json expected = json::array({{{"uri", "https://example.org/outside"}}});
    press_at(point_in("outside", 4), 1);
    ASSERT_TRUE(pump_until([&] { return page("return window.linksNotOpened;") == expected; }))
        << page("return window.linksNotOpened;");
    // The window's own menu item opens it the same way.
    right_press(point_in("outside", 4));
    ASSERT_TRUE(pump_until(menu_shown));
    tap(XK_Down);
    tap(XK_Return);
    input_->sync();
    const json twice = json::array({expected[0], expected[0]});
    EXPECT_TRUE(pump_until([&] { return page("return window.linksNotOpened;") == twice; }))
        << page("return window.linksNotOpened;");
    EXPECT_EQ(page(kState)["document"], document_);
}

} // namespace
} // namespace selka
