/*
 * Turns one navigation request into a verdict through pure string and flag tests, with no state
 * kept between calls. New-window requests are settled first and can never yield Allow or Download;
 * frame loads then fall through the accepted cases to a final refusal.
 */
#include "platform/shell/navigation_guard.hpp"

#include "platform/shell/ipc_request.hpp"
#include "platform/url.hpp"

namespace selka::shell {
namespace {

constexpr std::string_view kBlankDocument = "about:blank";
constexpr std::string_view kSourceDocument = "about:srcdoc";
constexpr std::string_view kBlobScheme = "blob:";

} // namespace

bool is_browser_link(std::string_view uri) {
    auto url = parse_url(uri);
    return url && url->scheme == "https" && !url->host.empty() && url->username.empty() &&
           url->password.empty();
}

bool is_app_blob_uri(std::string_view uri, std::string_view app_origin) {
    // The prefix test must run first: substr throws when its start lies past the end, as with a
    // three-character uri.
    return uri.starts_with(kBlobScheme) && is_app_page_uri(uri.substr(kBlobScheme.size()), app_origin);
}

NavigationVerdict judge_navigation(const NavigationRequest& request, std::string_view app_origin) {
    if (request.kind == NavigationKind::NewWindow) {
        // Only what the owner clicked: a page cannot send the browser anywhere by itself.
        bool owner_link = request.link_click && request.user_gesture && request.target_frame == "_blank";
        return owner_link && is_browser_link(request.uri) ? NavigationVerdict::OpenInBrowser
                                                          : NavigationVerdict::Refuse;
    }
    if (is_app_page_uri(request.uri, app_origin)) return NavigationVerdict::Allow;
    // Whole-string match, so "about:blank#x" is refused.
    if (request.uri == kBlankDocument || request.uri == kSourceDocument) return NavigationVerdict::Allow;
    // Without link_click, a blob load falls through to Refuse; user_gesture is not consulted here.
    if (request.link_click && is_app_blob_uri(request.uri, app_origin)) return NavigationVerdict::Download;
    return NavigationVerdict::Refuse;
}

} // namespace selka::shell
