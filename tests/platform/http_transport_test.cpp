// The curl transport sends only what our own URL parser read: the address as typed
// never reaches libcurl, which would guess a scheme for a text without "//" and could
// send an https address in the clear, or a user part as a login.
#include "platform/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/raw_listener.hpp"

namespace selka {
namespace {

using test::is_tls_handshake;
using test::RawListener;

HttpRequest get(std::string url) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.connect_timeout = std::chrono::milliseconds(2000);
    request.total_timeout = std::chrono::milliseconds(5000);
    return request;
}

// Every spelling of an https address reaches the listener only as a TLS handshake.
TEST(CurlTransport, SendsHttpsAddressesOnlyOverTls) {
    RawListener listener("127.0.0.2");
    const std::string port = std::to_string(listener.port());
    const std::string texts[] = {
        "https://127.0.0.2:" + port + "/",   "https:127.0.0.2:" + port,     "https:@127.0.0.2:" + port,
        "https:/@127.0.0.2:" + port + "/x",  "HTTPS:\\\\127.0.0.2:" + port, "https:2130706434:" + port,
        " https:0x7f.0.0.2:" + port + "/\n",
    };
    auto transport = make_curl_transport();
    for (const auto& text : texts) {
        auto before = listener.openings().size();
        auto outcome = transport->send(get(text));
        EXPECT_FALSE(outcome) << text; // the listener speaks no TLS
        auto openings = listener.openings();
        ASSERT_EQ(openings.size(), before + 1) << text;
        EXPECT_TRUE(is_tls_handshake(openings.back())) << text << " sent: " << openings.back();
    }
}

// An address with a user or password, a fragment, a scheme other than http(s) or
// no parse at all is refused before any connection is made.
TEST(CurlTransport, RefusesAddressesWithCredentialsOrNoPlaceBeforeConnecting) {
    RawListener listener("127.0.0.1");
    const std::string at = fmt::format("127.0.0.1:{}", listener.port());
    const std::string texts[] = {
        "http://owner:secret@" + at + "/",
        "http://owner@" + at + "/",
        "http://:secret@" + at + "/",
        "https://owner:secret@" + at + "/",
        "http://" + at + "/#fragment",
        "ftp://" + at + "/",
        "gopher://" + at + "/",
        at,
        "http://[::1%25lo]:" + std::to_string(listener.port()) + "/",
        "http://" + at + "/a b",
        "http://" + at + std::string("/a\0b", 4), // a NUL would end the C string early
        "",
    };
    auto transport = make_curl_transport();
    for (const auto& text : texts) {
        auto outcome = transport->send(get(text));
        ASSERT_FALSE(outcome) << text;
        EXPECT_EQ(outcome.error().message.find("secret"), std::string::npos) << outcome.error().message;
    }
    EXPECT_TRUE(listener.openings().empty());
}

// A request marked https-only never opens a cleartext connection, whatever the address.
TEST(CurlTransport, HttpsOnlyRequestsRefuseCleartextAddressesBeforeConnecting) {
    RawListener listener("127.0.0.1");
    const std::string port = std::to_string(listener.port());
    const std::string texts[] = {"http://127.0.0.1:" + port + "/", "http:127.0.0.1:" + port,
                                 "HTTP://127.1:" + port};
    auto transport = make_curl_transport();
    for (const auto& text : texts) {
        HttpRequest request = get(text);
        request.https_only = true;
        request.no_proxy = true;
        EXPECT_FALSE(transport->send(request)) << text;
    }
    EXPECT_TRUE(listener.openings().empty());
}

// A cleartext address goes out as the request our parser wrote, to the host it read.
TEST(CurlTransport, SendsLoopbackHttpToTheParsedHost) {
    RawListener listener("127.0.0.1");
    const std::string port = std::to_string(listener.port());
    const std::string texts[] = {"http:127.0.0.1:" + port, "http://127.1:" + port + "/a/../b"};
    auto transport = make_curl_transport();
    for (const auto& text : texts) {
        (void)transport->send(get(text));
        auto openings = listener.openings();
        ASSERT_FALSE(openings.empty()) << text;
        EXPECT_TRUE(openings.back().starts_with("GET /")) << text << " sent: " << openings.back();
    }
}

} // namespace
} // namespace selka
