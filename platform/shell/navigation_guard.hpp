#pragma once

#include <string_view>

namespace selka::shell {

// The navigation guard without any GTK: what a frame of the application's webview may
// load, and which links leave for the desktop's browser.

enum class NavigationKind {
    Frame,     // a frame (the top one or a child) is about to load a URI
    NewWindow, // the page asks for a new window (a link with a target, window.open)
};

struct NavigationRequest {
    NavigationKind kind = NavigationKind::Frame;
    std::string_view uri;          // as WebKit normalised it
    std::string_view target_frame; // for a new window: the link's target
    bool link_click = false;
    bool user_gesture = false;
};

enum class NavigationVerdict {
    Allow,
    Refuse,
    OpenInBrowser, // refused here, handed to the desktop's default browser
    Download,      // not loaded: handed to the download path (downloads.hpp), which decides
};

// Frames load only pages of the app origin (and the blank documents of new frames);
// file URIs, dropped files and links, and every other scheme are refused. No new window
// is ever opened; a link the owner clicked with target "_blank" to an https address
// goes to the default browser instead. A link click in a frame to one of the page's own
// blob addresses (an anchor download of a file the page made) never loads: it becomes a
// download.
NavigationVerdict judge_navigation(const NavigationRequest& request, std::string_view app_origin);

// An https URL with a host and no user part: the only kind handed to the browser.
bool is_browser_link(std::string_view uri);

// "blob:" followed by an address of the app origin: an object the app's page made.
bool is_app_blob_uri(std::string_view uri, std::string_view app_origin);

} // namespace selka::shell
