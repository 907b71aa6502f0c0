// What the owner types stays the owner's, in the real WebKitGTK window on the paired
// page, with keys and presses made at the display server as a person's are: a word
// dragged out of a field moves alone and the rest of the field stays; Ctrl+Z takes back
// typing, a paste and a selection typed over, and Ctrl+Shift+Z puts them back, in the
// composer and in a ledger field.
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"
#include "shell_fixture.hpp"

namespace selka {
namespace {

using nlohmann::json;

constexpr const char* kComposer = "document.getElementById('input')";
constexpr const char* kSearch = "document.getElementById('thread-search')";

// The ledger's field whose label reads `label`, in the account form.
std::string ledger_field(std::string_view label) {
    return "(() => { const form = document.querySelector('#selka-family-ledger form[data-form=\"account\"]');"
           " const caption = [...form.querySelectorAll('label')].find((l) => l.textContent === " +
           json(std::string(label)).dump() + "); return document.getElementById(caption.htmlFor); })()";
}

// Where the text of a one-line field shows the characters [from, to): the middle of
// them, in the view's coordinates, measured with the field's own font.
std::string text_point_script(const std::string& field, int from, int to) {
    return "const field = " + field +
           "; const style = getComputedStyle(field);"
           " const context = document.createElement('canvas').getContext('2d'); context.font = style.font;"
           " const width = (n) => context.measureText(field.value.slice(0, n)).width;"
           " const box = field.getBoundingClientRect();"
           " const left = box.left + field.clientLeft + parseFloat(style.paddingLeft) - field.scrollLeft;"
           " const size = parseFloat(style.fontSize);"
           " const line = style.lineHeight === 'normal' ? size * 1.2 : parseFloat(style.lineHeight);"
           " const top = box.top + field.clientTop + parseFloat(style.paddingTop) - field.scrollTop;"
           " return {x: left + (width(" +
           std::to_string(from) + ") + width(" + std::to_string(to) + ")) / 2, y: top + line / 2};";
}

// The window goes on with its events for `span` of the display's time, as it does while
// a person holds a button or lets the double-press time pass.
void linger(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    test::pump_until([&] { return std::chrono::steady_clock::now() >= end; });
}

// The toolkit's double-press time: presses further apart are single presses.
std::chrono::milliseconds double_press_time() {
    gint ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
    return std::chrono::milliseconds(ms);
}

class TypedTextWindow : public test::HubPageWindow {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HubPageWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(enter_paired_hub());
        // The drag's own events, as the page sees them.
        page("window.dragSeen = []; for (const type of ['dragstart', 'drop', 'dragend'])"
             " document.addEventListener(type, () => window.dragSeen.push(type), true); return true;");
        // The conversation, where the composer is.
        click("context-selka");
        const json shown = page_when("return document.getElementById('input').getClientRects().length > 0;",
                                     [](const json& s) { return s == true; });
        ASSERT_EQ(shown, true) << "the composer did not show";
    }

    // The point of the view on the screen.
    std::pair<int, int> on_screen(const json& point) {
        auto origin = test::view_origin(view_);
        EXPECT_TRUE(origin.has_value());
        if (!origin || !point.is_object()) return {0, 0};
        return {origin->first + static_cast<int>(point["x"].get<double>()),
                origin->second + static_cast<int>(point["y"].get<double>())};
    }

    // The field empty and holding the keyboard, with the caret in it, from a real press.
    void press_into(const std::string& field) {
        page("const field = " + field + "; field.scrollIntoView({block: 'center'}); return true;");
        const json middle = middle_of_element(field);
        ASSERT_TRUE(middle.is_object()) << field;
        owner_click_at(middle["x"].get<double>(), middle["y"].get<double>());
        const json focused = page_when("return document.activeElement === (" + field + ");",
                                       [](const json& f) { return f == true; });
        ASSERT_EQ(focused, true) << field;
    }

    // A key with Control held (and Shift when `shifted`).
    void control_key(unsigned long keysym, bool shifted = false) {
        test::DisplayInput& input = owner_input();
        input.key(XK_Control_L, true);
        if (shifted) input.key(XK_Shift_L, true);
        input.key(keysym, true);
        input.key(keysym, false);
        if (shifted) input.key(XK_Shift_L, false);
        input.key(XK_Control_L, false);
        input.sync();
    }

    // What the field holds once it holds `expected` (or the last value seen).
    json value_when(const std::string& field, const std::string& expected) {
        return page_when("return (" + field + ").value;", [&](const json& v) { return v == expected; });
    }

    // The owner double-presses the word at [from, to) of `from_field` and drags it onto
    // the middle of `to_field`, or onto the text of `to_field` just past its character
    // `drop_at` when one is given.
    void drag_word(const std::string& from_field, int from, int to, const std::string& to_field,
                   std::optional<int> drop_at = std::nullopt) {
        test::DisplayInput& input = owner_input();
        page("(" + to_field + ").scrollIntoView({block: 'nearest'}); return true;");
        const auto word = on_screen(page(text_point_script(from_field, from, to)));
        input.move_to(word.first, word.second);
        for (int press = 0; press < 2; ++press) {
            input.button(1, true);
            input.button(1, false);
        }
        input.sync();
        const json selected = page_when(
            "const f = " + from_field + "; return [f.selectionStart, f.selectionEnd];", [&](const json& s) {
                return s == json::array({from, to});
            });
        ASSERT_EQ(selected, json::array({from, to})) << "the double press did not select the word";
        page("window.dragSeen = []; return true;");
        // A person's pause before pressing the selection again: a drag, not a triple press.
        linger(double_press_time() * 2);

        input.button(1, true);
        input.sync();
        // Past the engine's drag threshold, then on until the drag has begun.
        for (int step = 1; step <= 6; ++step) {
            input.move_to(word.first + step * 3, word.second + step);
            input.sync();
            test::pump_pending();
        }
        const json began = page_when("return window.dragSeen;", [](const json& s) {
            return s.is_array() && !s.empty() && s[0] == "dragstart";
        });
        ASSERT_EQ(began, json::array({"dragstart"})) << "no drag began";
        const auto target = on_screen(drop_at ? page(text_point_script(to_field, *drop_at, *drop_at))
                                              : middle_of_element(to_field));
        const int x0 = word.first + 18;
        const int y0 = word.second + 6;
        for (int step = 1; step <= 12; ++step) {
            input.move_to(x0 + (target.first - x0) * step / 12, y0 + (target.second - y0) * step / 12);
            input.sync();
            // The drop target answers each move across the display before the next.
            linger(std::chrono::milliseconds(30));
        }
        linger(std::chrono::milliseconds(200));
        input.button(1, false);
        input.sync();
        const json ended = page_when("return window.dragSeen;", [](const json& s) {
            return s.is_array() && !s.empty() && s.back() == "dragend";
        });
        ASSERT_EQ(ended, json::array({"dragstart", "drop", "dragend"}));
    }

    void open_ledger() {
        page("document.querySelector('[data-selka-destination=\"life\"]').click(); return true;");
        const json mounted =
            page_when("const host = document.getElementById('selka-family-ledger'); return Boolean(host &&"
                      " host.querySelector('form[data-form=\"account\"]') && host.getAttribute('aria-busy') "
                      "=== 'false');",
                      [](const json& m) { return m == true; });
        ASSERT_EQ(mounted, true) << "the ledger did not show its account form";
    }
};

// Dragged words move alone: the source keeps every other word, the target gets the word,
// also when the pointer moves on quickly after the drag began (the moves the page has not
// yet taken queue up behind the one that started it).
TEST_F(TypedTextWindow, ADraggedWordMovesAloneAndTheRestOfItsFieldStays) {
    struct Case {
        const char* name;
        std::function<void()> show;
        std::string from;
        std::string to;
    };
    const std::vector<Case> cases = {
        {"from the composer to the side bar's search",
         [this] {
             // Ctrl+K shows the side bar's search.
             control_key(XK_k);
             const json shown = page_when("return document.activeElement === " + std::string(kSearch) + ";",
                                          [](const json& s) { return s == true; });
             ASSERT_EQ(shown, true) << "Ctrl+K did not reach the search";
         },
         kComposer, kSearch},
        {"from the ledger's Account name to its Email address",
         [this] { ASSERT_NO_FATAL_FAILURE(open_ledger()); }, ledger_field("Account name"),
         ledger_field("Email address")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.show());
        ASSERT_NO_FATAL_FAILURE(press_into(c.from));
        owner_type("one two three four");
        ASSERT_EQ(value_when(c.from, "one two three four"), "one two three four");
        ASSERT_NO_FATAL_FAILURE(drag_word(c.from, 4, 7, c.to));
        EXPECT_EQ(value_when(c.to, "two"), "two");
        EXPECT_EQ(value_when(c.from, "one three four"), "one three four");
    }
}

// A word dropped into a field too short to take it whole is refused there and stays in
// its source; one that fits moves as any other. The side bar's clock form: the zone
// field to the two-letter country code.
TEST_F(TypedTextWindow, ADropTheTargetFieldCannotTakeWholeTakesNothingFromTheSource) {
    const std::string zone = "document.querySelector('#selka-profile-clocks .slp-clock-edit "
                             "input[name=\"zone\"]')";
    const std::string code = "document.querySelector('#selka-profile-clocks .slp-clock-edit "
                             "input[name=\"country\"]')";
    struct Case {
        const char* typed;
        int from;
        int to;
        std::string zone_after; // the zone's words, where its spaces are the engine's to choose
        std::string code_after;
    };
    const std::vector<Case> cases = {
        {"Europe/Paris extra", 13, 18, "Europe/Paris extra", ""},
        {"Europe/Paris FR", 13, 15, "Europe/Paris", "FR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        page("document.querySelector('#selka-profile-clocks .slp-clock-edit').open = true; (" + code +
             ").value = ''; return true;");
        ASSERT_NO_FATAL_FAILURE(press_into(zone));
        control_key(XK_a);
        owner_type(c.typed);
        ASSERT_EQ(value_when(zone, c.typed), c.typed);
        ASSERT_NO_FATAL_FAILURE(drag_word(zone, c.from, c.to, code));
        EXPECT_EQ(value_when(code, c.code_after), c.code_after);
        EXPECT_EQ(page_when("return (" + zone + ").value.trim();",
                            [&](const json& v) { return v == c.zone_after; }),
                  c.zone_after);
    }
}

// The editing keys in the side bar's "Search conversations" act on the field: the focus
// stays there, the view stays, and the next letters land in it.
TEST_F(TypedTextWindow, EditingKeysInTheSideBarSearchActOnTheField) {
    constexpr std::string_view kState =
        "const f = document.getElementById('thread-search'); return {focused: document.activeElement === f,"
        " value: f.value, caret: [f.selectionStart, f.selectionEnd],"
        " today: !document.getElementById('selka-today-board').hidden, keysUp: window.keysUp};";
    struct Case {
        const char* name;
        unsigned long keysym;
        bool control;
        const char* key;               // the key's name in the page
        std::string value;             // the field's words after the key
        std::optional<json> selection; // and where its caret is, when the key decides it
    };
    const std::vector<Case> cases = {
        {"Home", XK_Home, false, "Home", "abc def", json::array({0, 0})},
        {"End", XK_End, false, "End", "abc def", json::array({7, 7})},
        {"Left", XK_Left, false, "ArrowLeft", "abc def", json::array({6, 6})},
        {"Right", XK_Right, false, "ArrowRight", "abc def", json::array({7, 7})},
        {"Up", XK_Up, false, "ArrowUp", "abc def", std::nullopt},
        {"Down", XK_Down, false, "ArrowDown", "abc def", std::nullopt},
        {"Page Up", XK_Page_Up, false, "PageUp", "abc def", std::nullopt},
        {"Page Down", XK_Page_Down, false, "PageDown", "abc def", std::nullopt},
        {"Ctrl+A", XK_a, true, "a", "abc def", json::array({0, 7})},
        {"Ctrl+Backspace", XK_BackSpace, true, "Backspace", "abc ", json::array({4, 4})},
    };
    // Each key's release, as the page sees it: a key that changes nothing is over once
    // the page has seen it released.
    page("window.keysUp = []; document.addEventListener('keyup', (e) => window.keysUp.push(e.key), true);"
         " return true;");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control_key(XK_k);
        const json shown = page_when("return document.activeElement === " + std::string(kSearch) + ";",
                                     [](const json& s) { return s == true; });
        ASSERT_EQ(shown, true) << "Ctrl+K did not reach the search";
        page("const f = " + std::string(kSearch) +
             "; f.value = 'abc def'; f.setSelectionRange(7, 7); window.keysUp = []; return true;");
        const json before = page(std::string(kState));
        if (c.control) {
            control_key(c.keysym);
        } else {
            ASSERT_TRUE(owner_input().key(c.keysym, true));
            ASSERT_TRUE(owner_input().key(c.keysym, false));
            owner_input().sync();
        }
        const json after = page_when(std::string(kState), [&](const json& s) {
            const json& up = s["keysUp"];
            return up.is_array() && std::find(up.begin(), up.end(), c.key) != up.end() &&
                   s["value"] == c.value && (!c.selection || s["caret"] == *c.selection);
        });
        EXPECT_EQ(after["focused"], true) << after;
        EXPECT_EQ(after["value"], c.value) << after;
        if (c.selection) {
            EXPECT_EQ(after["caret"], *c.selection) << after;
        }
        EXPECT_EQ(after["today"], before["today"]) << "the key switched the view";
        // The next letter lands in the field.
        owner_type("x");
        const json typed = page_when("return document.activeElement === " + std::string(kSearch) + " && (" +
                                         std::string(kSearch) + ").value.includes('x');",
                                     [](const json& t) { return t == true; });
        EXPECT_EQ(typed, true) << "the next letter went elsewhere";
    }
}

// A word dragged within its field moves there: once, and nothing else of the field goes.
TEST_F(TypedTextWindow, AWordDraggedWithinItsFieldMovesThere) {
    ASSERT_NO_FATAL_FAILURE(press_into(kComposer));
    owner_type("one two three four");
    ASSERT_EQ(value_when(kComposer, "one two three four"), "one two three four");
    // "two" onto the end, just past "four".
    ASSERT_NO_FATAL_FAILURE(drag_word(kComposer, 4, 7, kComposer, 18));
    // Where the spaces go is the engine's to choose; the words and their order are not.
    const json words = page_when("return (" + std::string(kComposer) + ").value.replace(/\\s+/g, '');",
                                 [](const json& v) { return v == "onethreefourtwo"; });
    EXPECT_EQ(words, "onethreefourtwo");
}

// Ctrl+Z takes back each kind of edit and Ctrl+Shift+Z puts it back, field by field.
TEST_F(TypedTextWindow, UndoAndRedoTakeBackTypingAPasteAndASelectionTypedOver) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    struct Edit {
        const char* name;
        std::function<void()> make;
        std::string before; // what the field holds before the edit
        std::string after;  // and after it
    };
    const std::vector<Edit> edits = {
        {"typing", [this] { owner_type("first words"); }, "", "first words"},
        {"a paste",
         [&] {
             gtk_clipboard_set_text(clipboard, " and a paste", -1);
             gtk_clipboard_store(clipboard);
             control_key(XK_v);
         },
         "first words", "first words and a paste"},
        {"Ctrl+A then a letter",
         [this] {
             control_key(XK_a);
             owner_type("x");
         },
         "first words and a paste", "x"},
    };
    for (const std::string& field : {std::string(kComposer), ledger_field("Account name")}) {
        SCOPED_TRACE(field);
        if (field != kComposer) {
            ASSERT_NO_FATAL_FAILURE(open_ledger());
        }
        ASSERT_NO_FATAL_FAILURE(press_into(field));
        for (const Edit& edit : edits) {
            SCOPED_TRACE(edit.name);
            edit.make();
            ASSERT_EQ(value_when(field, edit.after), edit.after);
            control_key(XK_z);
            EXPECT_EQ(value_when(field, edit.before), edit.before) << "Ctrl+Z";
            control_key(XK_z, true);
            EXPECT_EQ(value_when(field, edit.after), edit.after) << "Ctrl+Shift+Z";
        }
    }
}

} // namespace
} // namespace selka
