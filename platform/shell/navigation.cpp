#include <string>

#include "platform/shell/app_core.hpp"
#include "platform/shell/navigation_guard.hpp"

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

} // namespace

void open_in_default_browser(const std::string& uri) {
    // The URI goes to the desktop as one argument; no shell ever sees it.
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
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
        std::string uri(request.uri);
        if (window->core->config.open_in_browser)
            window->core->config.open_in_browser(uri);
        else
            open_in_default_browser(uri);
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
