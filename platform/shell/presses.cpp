#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_full.hpp"
#include "platform/shell/app_core.hpp"
#include "platform/shell/navigation_guard.hpp"
#include "platform/shell/script_api_events.hpp"
#include "platform/shell/window_menu.hpp"

// The window's side of the owner's presses that are not the page's: the right-press
// menu (window_menu.hpp decides what it shows), the mouse's back and forward buttons,
// the middle and right buttons away from a text field, and the keys of a text field's
// undo and redo.
namespace selka::shell::detail {
namespace {

// The engine's own translations, so that the window's one item of its own reads like
// the engine's items beside it.
constexpr const char* kEngineTextDomain = "WebKitGTK-4.1";
constexpr const char* kOpenLinkLabel = "_Open Link";
constexpr const char* kOpenLinkAction = "selka-open-link";

// X's buttons 8 and 9: the mouse's back and forward. The window has no history to go
// through, so they do nothing, and never reach the page (where a press takes the focus).
constexpr guint kBackButton = 8;
constexpr guint kForwardButton = 9;

// The middle button pastes the primary selection into the text field under it (the
// desktop's habit, which the engine keeps), and the right button opens the menu of the
// field under it. Anywhere else their press would only move the focus out of the field
// being typed into (and the keys that follow would scroll the page), so it is cancelled
// there before the engine acts on it; the right-press menu still comes (its own event).
// Decided in the page, on the element actually pressed, in a world the page's scripts
// cannot see; the window's listener is the first of the capture phase.
constexpr const char* kPressWorld = "selka-window-presses";
// Since such a press leaves the focus in the field, the engine would then paste the
// selection into that field, not under the pointer: the paste of a middle press held
// away from a field is cancelled too, until the button comes up (or a key, or the window
// losing the focus, ends the press, so that no later paste is ever held back).
constexpr std::string_view kAsidePressScript = R"js((() => {
  let middleAway = false;
  const release = () => { middleAway = false; };
  window.addEventListener('mousedown', (event) => {
    if (!event.isTrusted || (event.button !== 1 && event.button !== 2)) return;
    const target = event.target;
    if (target && typeof target.matches === 'function' && target.matches(':read-write')) return;
    event.preventDefault();
    if (event.button === 1) middleAway = true;
  }, true);
  window.addEventListener('paste', (event) => {
    if (!middleAway) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
  window.addEventListener('mouseup', (event) => {
    if (event.button !== 1 || !middleAway) return;
    event.preventDefault();
    setTimeout(release, 0);
  }, true);
  window.addEventListener('keydown', release, true);
  window.addEventListener('blur', release, true);
})();)js";

// A drag of selected text moves exactly what was selected when it began. The engine
// sends the web process the pointer moves it holds in its own queue one by one, each
// once the page has taken the one before; the move that starts a drag is answered
// after the toolkit's drag took the pointer, and a move still queued behind it (the
// page lags: a busy page, a loaded machine) then reaches the page as a move of the
// still-pressed button over the text: a selection drag, which widens the dragged
// selection by words towards the pointer. The drop then deletes the widened selection
// from the source ("one two three four", "two" dragged out, left "one" behind) while
// the target gets only the words the drag carries. So from the drag's start until its
// end the selection of the field (or of the document, for editable content) the drag
// came from is held at what the drag carries: any change of it is put back at once,
// before the drop can act on it. The caret of the drop is the engine's own and is left
// alone; nothing of the text is touched, so the move stays one step of the page's undo
// history in each field.
// A drop the target field cannot take whole (its maxlength, counted as the engine counts
// it, in grapheme clusters) is refused before the engine acts on it: the engine would
// keep what fits, cut the rest, and still delete the whole of what was dragged from its
// source, so the words cut would be lost from both. Refused, the drop moves nothing and
// both fields stay as they were. A move within one field never grows it.
constexpr std::string_view kDragScript = R"js((() => {
  let held = null;
  const textControl = (node) => node instanceof HTMLTextAreaElement || node instanceof HTMLInputElement;
  window.addEventListener('dragstart', (event) => {
    held = null;
    if (!event.isTrusted) return;
    const source = event.target;
    if (textControl(source)) {
      if (source.selectionStart === null || source.selectionStart === source.selectionEnd) return;
      held = { field: source, start: source.selectionStart, end: source.selectionEnd,
               direction: source.selectionDirection };
      return;
    }
    const selection = document.getSelection();
    if (selection && selection.rangeCount === 1 && !selection.isCollapsed)
      held = { range: selection.getRangeAt(0).cloneRange() };
  }, true);
  const end = () => { held = null; };
  window.addEventListener('dragend', end, true);
  window.addEventListener('blur', end, true);
  const putBack = () => {
    if (held === null) return;
    if (held.field) {
      const field = held.field;
      if (field.selectionStart !== held.start || field.selectionEnd !== held.end)
        field.setSelectionRange(held.start, held.end, held.direction);
      return;
    }
    const selection = document.getSelection();
    const range = selection && selection.rangeCount === 1 ? selection.getRangeAt(0) : null;
    if (range && range.compareBoundaryPoints(Range.START_TO_START, held.range) === 0 &&
        range.compareBoundaryPoints(Range.END_TO_END, held.range) === 0) return;
    selection.removeAllRanges();
    selection.addRange(held.range);
  };
  const clusters = (text) => typeof Intl === 'object' && typeof Intl.Segmenter === 'function'
    ? [...new Intl.Segmenter().segment(text)].length : Array.from(text).length;
  const takesWhole = (event) => {
    const field = event.target;
    if (!textControl(field) || field.maxLength < 0 || (held !== null && held.field === field)) return true;
    const carried = event.dataTransfer ? event.dataTransfer.getData('text/plain') : '';
    const text = field instanceof HTMLInputElement ? carried.replace(/[\r\n]/g, '') : carried;
    return clusters(field.value) + clusters(text) <= field.maxLength;
  };
  window.addEventListener('select', putBack, true);
  document.addEventListener('selectionchange', putBack, true);
  window.addEventListener('drop', (event) => {
    putBack();
    if (event.isTrusted && !takesWhole(event)) event.preventDefault();
  }, true);
})();)js";

MenuItemKind kind_of(WebKitContextMenuItem* item) {
    if (webkit_context_menu_item_is_separator(item)) return MenuItemKind::Separator;
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return MenuItemKind::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return MenuItemKind::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return MenuItemKind::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        return MenuItemKind::PasteAsPlainText;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        return MenuItemKind::Delete;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return MenuItemKind::SelectAll;
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        return MenuItemKind::InsertEmoji;
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        return MenuItemKind::InsertUnicode;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        return MenuItemKind::SpellingGuess;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        return MenuItemKind::NoGuessesFound;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        return MenuItemKind::IgnoreSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        return MenuItemKind::IgnoreGrammar;
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        return MenuItemKind::LearnSpelling;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return MenuItemKind::CopyLinkAddress;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
        return MenuItemKind::OpenLink;
    default:
        return MenuItemKind::Other;
    }
}

MenuPlace place_of(WebKitHitTestResult* hit) {
    MenuPlace place;
    place.editable = webkit_hit_test_result_context_is_editable(hit) != FALSE;
    place.selection = webkit_hit_test_result_context_is_selection(hit) != FALSE;
    if (webkit_hit_test_result_context_is_link(hit) != FALSE) {
        const char* uri = webkit_hit_test_result_get_link_uri(hit);
        place.link_leaves_app = uri != nullptr && is_browser_link(uri);
    }
    return place;
}

// Who the window's "Open Link" item opens the link for.
struct LinkOpener {
    std::weak_ptr<AppCore> core;
    std::string window_label;
};

void release_link_opener(gpointer data, GClosure*) {
    std::unique_ptr<LinkOpener> owned(static_cast<LinkOpener*>(data));
}

void on_open_link(GSimpleAction*, GVariant* parameter, gpointer data) {
    auto* opener = static_cast<LinkOpener*>(data);
    auto core = opener->core.lock();
    if (!core || parameter == nullptr) return;
    std::string uri = g_variant_get_string(parameter, nullptr);
    // The hit test's address, checked again: only what a click on the link would open.
    if (is_browser_link(uri)) core->open_outside(opener->window_label, uri);
}

// The window's item that opens a link the way the page's own links open: in the
// desktop's browser, never in the window.
WebKitContextMenuItem* open_link_item(WindowRecord& window, const char* uri) {
    auto action =
        GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(kOpenLinkAction, G_VARIANT_TYPE_STRING));
    g_signal_connect_data(action.get(), "activate", G_CALLBACK(on_open_link),
                          new LinkOpener{window.core->weak_from_this(), window.label}, release_link_opener,
                          GConnectFlags{});
    return webkit_context_menu_item_new_from_gaction(
        G_ACTION(action.get()), g_dgettext(kEngineTextDomain, kOpenLinkLabel), g_variant_new_string(uri));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                         gpointer data) {
    auto* window = static_cast<WindowRecord*>(data);
    // Whatever the answer, a release of the press that came before the question never
    // reaches the page: the input order stops waiting for it.
    right_press_answered(*window, event);
    std::vector<GObjectPtr<WebKitContextMenuItem>> engine_items;
    std::vector<MenuItemKind> kinds;
    std::vector<int> engine_actions;
    for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
        engine_items.push_back(GObjectPtr<WebKitContextMenuItem>::retain(item));
        kinds.push_back(kind_of(item));
        engine_actions.push_back(static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
    }
    const MenuPlace place = place_of(hit);
    const std::vector<std::size_t> shown = shown_menu_items(kinds, place);

    webkit_context_menu_remove_all(menu);
    std::vector<std::string> shown_names;
    for (std::size_t index : shown) {
        shown_names.emplace_back(menu_item_name(kinds[index]));
        if (kinds[index] == MenuItemKind::OpenLink) {
            // The engine's own item would load the link into the window, where the guard
            // refuses it: the window's item opens it outside instead.
            webkit_context_menu_append(menu,
                                       open_link_item(*window, webkit_hit_test_result_get_link_uri(hit)));
            continue;
        }
        webkit_context_menu_append(menu, engine_items[index].get());
    }
    if (window->core->config.window_menu_seen)
        window->core->config.window_menu_seen(engine_actions, shown_names);
    // Nothing fits the place: no menu at all.
    return shown.empty() ? TRUE : FALSE;
}

gboolean on_side_button(GtkWidget*, GdkEventButton* button, gpointer) {
    return button->button == kBackButton || button->button == kForwardButton ? TRUE : FALSE;
}

// Undo and redo of the text fields. The engine keeps every edit of the page's fields
// (typing, a paste, a cut, a drag, a menu item) on the page's undo history, but on this
// toolkit binds no key to it: the window does, as the desktop's text fields do, Ctrl+Z
// and Ctrl+Shift+Z. Only for a key the page left unhandled (the engine hands such a key
// back to the toolkit after the page had it), so a page that makes its own use of the
// key keeps it; and only while the caret is in editable text (where the engine would
// paste), so a key pressed elsewhere never changes a field out of sight.
std::optional<const char*> edit_history_command(const GdkEventKey* key) {
    const guint modifiers = key->state & gtk_accelerator_get_default_mod_mask();
    if (gdk_keyval_to_lower(key->keyval) != GDK_KEY_z) return std::nullopt;
    if (modifiers == GDK_CONTROL_MASK) return WEBKIT_EDITING_COMMAND_UNDO;
    if (modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) return WEBKIT_EDITING_COMMAND_REDO;
    return std::nullopt;
}

// Runs after the engine's own handler, which takes every key the display gives for the
// page and passes on only its second pass of one the page left: so this sees only those
// (and the engine has ended that pass: a handler before it that took the key would leave
// the engine waiting to pass on the owner's next key, which would then never reach the
// page).
gboolean on_key_left_by_page(GtkWidget* widget, GdkEventKey* key, gpointer) {
    const auto command = edit_history_command(key);
    if (!command) return FALSE;
    auto* view = WEBKIT_WEB_VIEW(widget);
    WebKitEditorState* editor = webkit_web_view_get_editor_state(view);
    if (editor == nullptr || !webkit_editor_state_is_paste_available(editor)) return FALSE;
    const bool undo = std::string_view(*command) == WEBKIT_EDITING_COMMAND_UNDO;
    const bool available =
        undo ? webkit_editor_state_is_undo_available(editor) : webkit_editor_state_is_redo_available(editor);
    if (available) webkit_web_view_execute_editing_command(view, *command);
    return TRUE;
}

} // namespace

void prepare_window_presses(WebKitUserContentManager* content) {
    for (std::string_view source : {kAsidePressScript, kDragScript}) {
        GRefPtr<WebKitUserScript, webkit_user_script_unref> script(webkit_user_script_new_for_world(
            source.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            kPressWorld, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }
}

void handle_window_presses(WindowRecord& window) {
    // Before the input gate's own handlers: a press the window swallows never counts as
    // handed to the page, which will never report it.
    g_signal_connect(window.view, "button-press-event", G_CALLBACK(on_side_button), &window);
    g_signal_connect(window.view, "button-release-event", G_CALLBACK(on_side_button), &window);
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), &window);
    g_signal_connect_after(window.view, "key-press-event", G_CALLBACK(on_key_left_by_page), &window);
}

} // namespace selka::shell::detail
