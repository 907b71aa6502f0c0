#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace selka::shell {

// The window's right-press menu without any GTK: of the items the engine offers for the
// place pressed, which the window shows. The window is an application, not a browser:
// it offers what fits the place (editing in a text field, copy on a selection, the
// address of a link that leaves the application) and never the engine's page items
// (back, forward, stop, reload, new windows, downloads, inspect), which would throw
// away what the owner typed or lead nowhere.

// What an item of the engine's menu does, as far as the window tells items apart.
enum class MenuItemKind {
    Separator,
    Cut,
    Copy,
    Paste,
    PasteAsPlainText,
    Delete,
    SelectAll,
    InsertEmoji,
    InsertUnicode, // the submenu of Unicode control characters
    SpellingGuess,
    NoGuessesFound,
    IgnoreSpelling,
    IgnoreGrammar,
    LearnSpelling,
    CopyLinkAddress,
    OpenLink, // shown as the window's own item, which opens the link as a click does
    Other,    // everything else the engine offers
};

// Where the press landed, from the engine's hit test.
struct MenuPlace {
    bool editable = false;        // a text field or other editable content
    bool selection = false;       // on selected text
    bool link_leaves_app = false; // on a link the window hands to the desktop's browser
};

// The positions of the engine's items the window shows, in the engine's order, with a
// separator only between two shown groups. Empty: no menu at all.
std::vector<std::size_t> shown_menu_items(std::span<const MenuItemKind> engine_items, MenuPlace place);

// A short name of the kind, for logs and tests ("copy", "open-link" …).
std::string_view menu_item_name(MenuItemKind kind);

} // namespace selka::shell
