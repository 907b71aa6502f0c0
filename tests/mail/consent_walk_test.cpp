// The whole consent road in a throwaway user: the application's address builder and
// opener hand the consent page to the desktop's https handler, which is the stand-in
// browser (no real browser starts); it fetches the page from the stand-in provider and
// follows the one redirect to the application's loopback return path, where a raw
// listener takes the code. The code then buys tokens, names the account, refreshes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "mail/authorization_request.hpp"
#include "mail/google_client.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using test::install_standin_browser;
using test::kHandlerId;
using test::ProviderPeer;

// This limit applies to each wait_for call on its own, not to the whole test. A step that stalls
// becomes a failed assertion after 30 seconds instead of a hang.
constexpr auto kWalkWait = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr std::string_view kAddress = "owner@example.com";

// One loopback connection's request line, answered with a short page: what the
// application's return path would see.
class ReturnPathListener {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. The thread starts last, once port_ is known and the socket listens. A failed
    // socket call shows up as a failed bind, and all three failures throw before a thread exists.
    ReturnPathListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_.get(), 4) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("return path listener");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The join must finish before the members go, since serve() uses them through this. While no
    // client has connected, poll's 20 ms timeout is what lets the loop notice stop_.
    ~ReturnPathListener() {
        stop_ = true;
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    // Gives a copy taken under the lock. It is empty until serve() has handled a connection, so
    // the test polls for a non-empty line.
    std::string request_line() const {
        std::lock_guard lock(mutex_);
        return line_;
    }

private:
    // Answers one connection and returns; poll timeouts and failed accepts only go round again.
    // The request may arrive in several pieces, so reading goes on until the blank line that ends
    // the head, or until the client closes or a read fails.
    void serve() {
        while (!stop_) {
            pollfd ready{fd_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            constexpr std::string_view kAnswer =
                "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone";
            (void)!::write(client.get(), kAnswer.data(), kAnswer.size());
            // The line is published after the answer is written, so whoever sees it knows the
            // reply has already been attempted. Without any CRLF in the request, find gives npos
            // and the whole text is kept.
            std::lock_guard lock(mutex_);
            line_ = request.substr(0, request.find("\r\n"));
            return;
        }
    }

    UniqueFd fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string line_;
    std::thread thread_;
};

// The id string belongs to the handler object, so it is copied before the reference is dropped. A
// handler without an id reads the same as no handler: an empty string.
std::string default_https_handler() {
    GAppInfo* handler = g_app_info_get_default_for_uri_scheme("https");
    if (handler == nullptr) return "";
    std::string id = g_app_info_get_id(handler) ? g_app_info_get_id(handler) : "";
    g_object_unref(handler);
    return id;
}

// The condition is tested again after every sleep and before the clock is looked at, so one that
// turns true during the last sleep still counts.
template <typename Condition>
bool wait_for(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWalkWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

TEST(ConsentWalk, BrowserReachesTheReturnPathAndTheCodeBuysTokens) {
    test::IsolatedUser user("selka-consent-walk");
    ProviderPeer peer;
    install_standin_browser(user, peer);
    // This has to hold before any address is opened: if another program were the default for
    // https, the test ends here instead of starting it.
    ASSERT_EQ(default_https_handler(), kHandlerId);

    ReturnPathListener listener;
    // Two independent tokens: the state travels with the page and must come back unchanged in the
    // redirect, while the verifier stays here until the exchange.
    const std::string state = new_random_token().value();
    const std::string verifier = new_random_token().value();
    const auto registration = ProviderPeer::registration();
    const std::string url =
        build_authorization_url(registration.client_id, listener.port(), state, verifier, kAddress).value();
    ASSERT_TRUE(open_authorization_in_browser(url));

    // The opener's success says only that the page was handed over. The fetch and the redirect
    // happen afterwards, so the request line is what shows that the walk arrived.
    ASSERT_TRUE(wait_for([&] { return !listener.request_line().empty(); }));
    const std::string line = listener.request_line();
    ASSERT_TRUE(line.starts_with("GET /?code=")) << line;
    ASSERT_TRUE(line.ends_with(" HTTP/1.1")) << line;
    std::string code;
    std::string returned_state;
    // Cuts the query out of the request line: "GET /?" is 6 characters and " HTTP/1.1" is 9. For
    // "GET /?code=a&state=b HTTP/1.1", 29 long, that is substr(6, 14), or "code=a&state=b". The
    // two assertions above keep the subtraction from going below zero.
    for (const auto& [name, value] : parse_form_pairs(line.substr(6, line.size() - 6 - 9))) {
        if (name == "code") code = value;
        if (name == "state") returned_state = value;
    }
    EXPECT_EQ(returned_state, state);
    ASSERT_FALSE(code.empty());
    // A separate wait, because the report contains the status of the followed redirect and so can
    // be finished only after the listener has answered.
    ASSERT_TRUE(wait_for([&] { return !peer.control("GET", "browser-reports")["reports"].empty(); }));
    const Json report = peer.control("GET", "browser-reports")["reports"][0];
    EXPECT_EQ(report["url"], url);
    // 302 is the provider's redirect; the 200 under "followed" is this test's own listener
    // answering.
    EXPECT_EQ(report["status"], 302);
    EXPECT_EQ(report["followed"]["status"], 200);

    GoogleClient client(peer.transport());
    // Built from the same port as the consent page's address, since OAuth wants the exchange to
    // name the redirect the code was issued for.
    const std::string redirect = loopback_redirect_uri(listener.port());
    auto tokens = client.exchange_code(registration, code, verifier, redirect);
    ASSERT_TRUE(tokens) << tokens.error();
    ASSERT_TRUE(tokens->refresh_token);
    EXPECT_EQ(client.fetch_profile(tokens->access_token), std::string(kAddress));
    auto refreshed = client.refresh_access_token(registration, *tokens->refresh_token);
    ASSERT_TRUE(refreshed) << refreshed.error().text;
    EXPECT_NE(refreshed->access_token, tokens->access_token);
    EXPECT_EQ(client.fetch_profile(refreshed->access_token), std::string(kAddress));

    // The same walk with another verifier than the challenge's is refused.
    const std::string other_code = peer.control("POST", "code",
                                                Json{{"client_id", registration.client_id},
                                                     {"redirect_uri", redirect},
                                                     {"code_verifier", verifier},
                                                     {"address", std::string(kAddress)}})["code"];
    // Client, redirect and address match the new code, leaving the fresh random verifier as the
    // one difference. The first code is already spent and could be refused for that alone.
    EXPECT_EQ(client.exchange_code(registration, other_code, new_random_token().value(), redirect).error(),
              kGoogleAccessCheckConnection);
}

TEST(ConsentWalk, NoHandlerMeansTheSetupCouldNotBeOpened) {
    test::IsolatedUser user("selka-consent-nohandler");
    const auto system_dirs = user.root() / "system";
    test::IsolatedUser::make_private_dir(system_dirs);
    // Both search paths now name an empty directory, so GIO finds no system-wide desktop entries
    // or defaults, and the throwaway user has no handler installed.
    user.env().set("XDG_DATA_DIRS", system_dirs.string());
    user.env().set("XDG_CONFIG_DIRS", system_dirs.string());
    ASSERT_EQ(default_https_handler(), "");
    // The test starts no listener on 8123; the address only has to be well formed. 43 characters
    // is the shortest verifier PKCE allows.
    const std::string url =
        build_authorization_url(test::kStandinClientId, 8123, "state", std::string(43, 'v'), kAddress)
            .value();
    EXPECT_EQ(open_authorization_in_browser(url).error(), kSetupCouldNotBeOpened);
}

// The routed transport lives in a library only tests and test builds link: the shipped
// program holds none of it, while this test program (which routes) does.
TEST(MailProviderTransport, TheShippedProgramHoldsNoRoutingCode) {
    constexpr std::string_view kRoutedMarker = "RoutedCurlTransport";
    const std::string shipped = test::read_file(SELKA_APP_BINARY);
    const std::string self = test::read_file(std::filesystem::read_symlink("/proc/self/exe"));
    // A search in an empty file finds nothing, which would let the two absence checks below pass
    // without having looked at a program.
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(shipped.find(kRoutedMarker), std::string::npos);
    EXPECT_EQ(shipped.find("the host is not routed"), std::string::npos);
    EXPECT_NE(self.find(kRoutedMarker), std::string::npos);
    EXPECT_NE(self.find("the host is not routed"), std::string::npos);
}

} // namespace
} // namespace selka
