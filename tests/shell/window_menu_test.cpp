// The window's right-press menu without GTK: which of the engine's items it shows for
// the place pressed.
#include "platform/shell/window_menu.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selka::shell {
namespace {

using enum MenuItemKind;

// The names of the shown items, so that a failure reads as the menu would.
std::vector<std::string> shown_names(const std::vector<MenuItemKind>& engine, MenuPlace place) {
    std::vector<std::string> names;
    // The function under test returns positions in the engine's list, not items, so each one is
    // looked up again to get its name.
    for (std::size_t index : shown_menu_items(engine, place))
        names.emplace_back(menu_item_name(engine[index]));
    return names;
}

// Each row gives an engine menu, a place and the names expected to remain. Separators stay only
// between two shown items: in the text field, dropping the Other item leaves one separator between
// insert-emoji and insert-unicode, not a loose one at the end.
TEST(WindowMenu, ShowsOnlyWhatFitsThePlace) {
    // The menus the engine builds, in its order (navigation and page items are Other).
    const std::vector<MenuItemKind> page = {Other, Other, Other, Other}; // back, forward, stop, reload
    const std::vector<MenuItemKind> field = {Cut,       Copy,      Paste,        Delete,
                                             Separator, SelectAll, Separator,    InsertEmoji,
                                             Separator, Other,     InsertUnicode};
    // The closing Separator and Other test the tail: with Other left out, the separator before it
    // has nothing to divide and goes too, so the menu ends at paste.
    const std::vector<MenuItemKind> spelling = {SpellingGuess, SpellingGuess, Separator, IgnoreSpelling,
                                                LearnSpelling, Separator,     Cut,       Copy,
                                                Paste,         Separator,     Other};
    const std::vector<MenuItemKind> selected = {Copy, Separator, Other, Other};
    const std::vector<MenuItemKind> link = {OpenLink, Other, Other, CopyLinkAddress};
    // Two groups apply at once. The separator between the link items and Copy stays, while the one
    // after Copy goes because only Other items follow it.
    const std::vector<MenuItemKind> link_and_selection = {
        OpenLink, Other, Other, CopyLinkAddress, Separator, Copy, Separator, Other, Other};
    // Leaving out the Other items leaves a lone separator, which must not count as a menu, so the
    // result is empty.
    const std::vector<MenuItemKind> image = {Other, Other, Other, Other, Separator, Other};
    const std::vector<MenuItemKind> no_guesses = {NoGuessesFound, Separator, IgnoreGrammar, Separator,
                                                  PasteAsPlainText};
    const MenuPlace background{};
    const MenuPlace editable{.editable = true};
    const MenuPlace selection{.selection = true};
    const MenuPlace outside_link{.link_leaves_app = true};
    // Equal to the background place, since a link that stays inside the application sets no flag;
    // its open and copy-address items are therefore hidden.
    const MenuPlace app_link{};
    struct Case {
        const char* name;
        // A reference to the lists above. In the empty-menu row it binds to a temporary made from
        // the braces, which lives as long as the array.
        const std::vector<MenuItemKind>& engine;
        MenuPlace place;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"the page's background: no menu", page, background, {}},
        {"a text field: its editing items, the input methods left out",
         field,
         editable,
         {"cut", "copy", "paste", "delete", "separator", "select-all", "separator", "insert-emoji",
          "separator", "insert-unicode"}},
        {"a text field with a misspelt word",
         spelling,
         editable,
         {"spelling-guess", "spelling-guess", "separator", "ignore-spelling", "learn-spelling", "separator",
          "cut", "copy", "paste"}},
        {"no guesses",
         no_guesses,
         editable,
         {"no-guesses-found", "separator", "ignore-grammar", "separator", "paste-as-plain-text"}},
        {"editing items away from a field", field, background, {}},
        {"selected text: copy alone", selected, selection, {"copy"}},
        {"a link that leaves the application", link, outside_link, {"open-link", "copy-link-address"}},
        {"a link inside the application", link, app_link, {}},
        {"selected text in a link",
         link_and_selection,
         MenuPlace{.selection = true, .link_leaves_app = true},
         {"open-link", "copy-link-address", "separator", "copy"}},
        {"an image", image, background, {}},
        {"an empty menu", {}, editable, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown_names(c.engine, c.place), c.shown) << c.name;
}

// Positions refer to the engine's full list, so they skip numbers where items are left out. Here
// the separator at 1 goes because nothing is shown before it, and of the neighbours at 4 and 5 the
// first is kept, giving 2, 4, 6. Names alone could not tell which of the two separators was
// chosen.
TEST(WindowMenu, ShowsTheEngineItemsByPosition) {
    const std::vector<MenuItemKind> engine = {Other, Separator, Copy, Other, Separator, Separator, SelectAll};
    EXPECT_EQ(shown_menu_items(engine, MenuPlace{.editable = true}), (std::vector<std::size_t>{2, 4, 6}));
}

} // namespace
} // namespace selka::shell
