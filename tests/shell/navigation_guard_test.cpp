// The navigation guard's rules without GTK.
#include "platform/shell/navigation_guard.hpp"

#include <gtest/gtest.h>

namespace selka::shell {
namespace {

constexpr std::string_view kApp = "selka://localhost";

struct Case {
    const char* name;
    NavigationRequest request;
    NavigationVerdict verdict;
};

TEST(NavigationGuard, FramesStayOnTheAppOrigin) {
    using enum NavigationVerdict;
    const NavigationKind frame = NavigationKind::Frame;
    const Case cases[] = {
        {"an app page", {frame, "selka://localhost/index.html", "", false, false}, Allow},
        {"another app page by a link", {frame, "selka://localhost/second.html", "", true, true}, Allow},
        {"a new frame's blank document", {frame, "about:blank", "", false, false}, Allow},
        {"a source document", {frame, "about:srcdoc", "", false, false}, Allow},
        {"https", {frame, "https://example.org/", "", false, false}, Refuse},
        {"https clicked by the owner", {frame, "https://example.org/", "", true, true}, Refuse},
        {"http", {frame, "http://127.0.0.1:7433/", "", false, false}, Refuse},
        {"a dropped file", {frame, "file:///home/owner/notes.txt", "", false, false}, Refuse},
        {"a data document", {frame, "data:text/html,<p>x</p>", "", false, false}, Refuse},
        {"the command bridge", {frame, "ipc://localhost/app_state", "", false, false}, Refuse},
        {"a lookalike host", {frame, "selka://localhost.example/", "", false, false}, Refuse},
        {"a port", {frame, "selka://localhost:1/", "", false, false}, Refuse},
        {"javascript", {frame, "javascript:alert(1)", "", false, false}, Refuse},
        {"blob", {frame, "blob:selka://localhost/1234", "", false, false}, Refuse},
        {"a link to an app blob", {frame, "blob:selka://localhost/1234", "", true, false}, Download},
        {"a link to another origin's blob", {frame, "blob:https://example.org/1234", "", true, true}, Refuse},
        {"a link to a lookalike blob", {frame, "blob:selka://localhost.example/1", "", true, true}, Refuse},
        {"a link to a blob without a path", {frame, "blob:selka://localhost", "", true, true}, Refuse},
        {"an empty address", {frame, "", "", false, false}, Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_navigation(c.request, kApp), c.verdict) << c.name;
}

TEST(NavigationGuard, NoWindowOpensAndOnlyOwnerHttpsBlankLinksGoToTheBrowser) {
    using enum NavigationVerdict;
    const NavigationKind window = NavigationKind::NewWindow;
    const Case cases[] = {
        {"an owner's https _blank link",
         {window, "https://example.org/docs", "_blank", true, true},
         OpenInBrowser},
        {"no gesture", {window, "https://example.org/docs", "_blank", true, false}, Refuse},
        {"not a link (window.open)", {window, "https://example.org/docs", "_blank", false, true}, Refuse},
        {"another target", {window, "https://example.org/docs", "elsewhere", true, true}, Refuse},
        {"http", {window, "http://example.org/docs", "_blank", true, true}, Refuse},
        {"credentials in the address",
         {window, "https://user:secret@example.org/", "_blank", true, true},
         Refuse},
        {"a file", {window, "file:///etc/passwd", "_blank", true, true}, Refuse},
        {"an app page in a new window",
         {window, "selka://localhost/index.html", "_blank", true, true},
         Refuse},
        {"mailto", {window, "mailto:owner@example.org", "_blank", true, true}, Refuse},
        {"an https address without a host", {window, "https://", "_blank", true, true}, Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_navigation(c.request, kApp), c.verdict) << c.name;
}

} // namespace
} // namespace selka::shell
