#include <memory>
#include <string>

#include "platform/json_full.hpp"
#include "platform/shell/app_core.hpp"
#include "platform/shell/navigation_guard.hpp"
#include "platform/shell/script_api_events.hpp"

namespace selka::shell::detail {
namespace {

NavigationRequest describe(WebKitNavigationAction* action, NavigationKind kind) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const char* frame = webkit_navigation_action_get_frame_name(action);
    return NavigationRequest{kind, uri != nullptr ? uri : "", frame != nullptr ? frame : "",
                             webkit_navigation_action_get_navigation_type(action) ==
                                 WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
                             webkit_navigation_action_is_user_gesture(action) != FALSE};
}

// A link on its way to the desktop's browser, and the window whose page hears if it
// cannot go.
struct OutsideLaunch {
    std::weak_ptr<AppCore> core;
    std::string window_label;
    std::string uri;
};

void launch_finished(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<OutsideLaunch> launch(static_cast<OutsideLaunch*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error) != FALSE) return;
    g_clear_error(&error);
    auto core = launch->core.lock();
    if (!core) return;
    Json payload = Json::object();
    payload["uri"] = launch->uri;
    core->emit_to_window(launch->window_label, kLinkNotOpenedEvent, payload);
}

} // namespace

void AppCore::open_outside(const std::string& window_label, const std::string& uri) {
    if (config.open_in_browser) {
        config.open_in_browser(uri);
        return;
    }
    // The URI goes to the desktop as one argument; no shell ever sees it. Launched
    // without waiting, since finding the browser may ask the session bus; the answer
    // comes back on the loop.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launch_finished,
                                            new OutsideLaunch{weak_from_this(), window_label, uri});
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE; // what a frame may show: the engine's rule
    auto* window = static_cast<WindowRecord*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationKind kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                                : NavigationKind::Frame;
    NavigationRequest request = describe(action, kind);
    switch (judge_navigation(request, window->core->origins.app)) {
    case NavigationVerdict::Allow:
        webkit_policy_decision_use(decision);
        break;
    case NavigationVerdict::OpenInBrowser: {
        webkit_policy_decision_ignore(decision);
        window->core->open_outside(window->label, std::string(request.uri));
        break;
    }
    case NavigationVerdict::Download:
        // Only the download window's page saves files; the download path checks again.
        if (!window->core->config.download_window.empty() &&
            window->label == window->core->config.download_window)
            webkit_policy_decision_download(decision);
        else
            webkit_policy_decision_ignore(decision);
        break;
    case NavigationVerdict::Refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
}

GtkWidget* refuse_new_webview(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // No page opens a window of its own; the links the owner may follow out of the
    // application were handled by the policy decision before this point.
    return nullptr;
}

} // namespace selka::shell::detail
