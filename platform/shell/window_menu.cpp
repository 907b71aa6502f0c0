/*
 * Reduces a context menu to the positions worth showing by testing each item's kind against the
 * flags of the place pressed. The filter walks the list once, in order, and handles separators
 * itself, so only real items reach the test. A separate switch turns a kind into a fixed text.
 * Nothing is stored between calls.
 */
#include "platform/shell/window_menu.hpp"

namespace selka::shell {
namespace {

// There is no default label, so a compiler can warn when a new enumerator is left out. A value
// outside the enumeration falls to the final return and is hidden.
bool fits(MenuItemKind kind, MenuPlace place) {
    switch (kind) {
    case MenuItemKind::Cut:
    case MenuItemKind::Paste:
    case MenuItemKind::PasteAsPlainText:
    case MenuItemKind::Delete:
    case MenuItemKind::SelectAll:
    case MenuItemKind::InsertEmoji:
    case MenuItemKind::InsertUnicode:
    case MenuItemKind::SpellingGuess:
    case MenuItemKind::NoGuessesFound:
    case MenuItemKind::IgnoreSpelling:
    case MenuItemKind::IgnoreGrammar:
    case MenuItemKind::LearnSpelling:
        return place.editable;
    case MenuItemKind::Copy:
        // Copying changes nothing, so selected read-only text is enough here, unlike for the
        // editing items above.
        return place.editable || place.selection;
    case MenuItemKind::CopyLinkAddress:
    case MenuItemKind::OpenLink:
        return place.link_leaves_app;
    case MenuItemKind::Separator:
    case MenuItemKind::Other:
        return false;
    }
    return false;
}

} // namespace

std::vector<std::size_t> shown_menu_items(std::span<const MenuItemKind> engine_items, MenuPlace place) {
    std::vector<std::size_t> shown;
    // A separator is kept only once an item follows it, and only after a shown item.
    bool separator_waiting = false;
    for (std::size_t index = 0; index < engine_items.size(); ++index) {
        const MenuItemKind kind = engine_items[index];
        if (kind == MenuItemKind::Separator) {
            // For Separator, Cut, Separator, Other, Separator, Copy in an editable field the
            // result is 1, 2, 5: position 0 has nothing before it, and position 4 finds the
            // separator at 2 still waiting.
            if (!shown.empty() && !separator_waiting) {
                separator_waiting = true;
                shown.push_back(index);
            }
            continue;
        }
        if (!fits(kind, place)) continue;
        separator_waiting = false;
        shown.push_back(index);
    }
    // While the flag is set, the last entry is that separator, so removing one entry is enough and
    // the vector cannot be empty.
    if (separator_waiting) shown.pop_back();
    return shown;
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view menu_item_name(MenuItemKind kind) {
    switch (kind) {
    case MenuItemKind::Separator:
        return "separator";
    case MenuItemKind::Cut:
        return "cut";
    case MenuItemKind::Copy:
        return "copy";
    case MenuItemKind::Paste:
        return "paste";
    case MenuItemKind::PasteAsPlainText:
        return "paste-as-plain-text";
    case MenuItemKind::Delete:
        return "delete";
    case MenuItemKind::SelectAll:
        return "select-all";
    case MenuItemKind::InsertEmoji:
        return "insert-emoji";
    case MenuItemKind::InsertUnicode:
        return "insert-unicode";
    case MenuItemKind::SpellingGuess:
        return "spelling-guess";
    case MenuItemKind::NoGuessesFound:
        return "no-guesses-found";
    case MenuItemKind::IgnoreSpelling:
        return "ignore-spelling";
    case MenuItemKind::IgnoreGrammar:
        return "ignore-grammar";
    case MenuItemKind::LearnSpelling:
        return "learn-spelling";
    case MenuItemKind::CopyLinkAddress:
        return "copy-link-address";
    case MenuItemKind::OpenLink:
        return "open-link";
    case MenuItemKind::Other:
        return "other";
    }
    return "other";
}

} // namespace selka::shell
