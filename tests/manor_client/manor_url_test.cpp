#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/identity.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/signed_requests.hpp"
#include "manor_fixtures.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json_full.hpp"
#include "support/raw_listener.hpp"

namespace selka {
namespace {

using test::outcome_text;

constexpr std::string_view kInsecure =
    "REFUSED: ROUTE_CLOSED_INSECURE_TRANSPORT: remote Manor requires HTTPS";
constexpr std::string_view kInvalid = "REFUSED: ROUTE_CLOSED_INVALID_MANOR_URL";
constexpr std::string_view kAccepted = "success";

// A client with no peer at all: its transport records each request and fails it, so
// every test here shows what would have gone out without anything leaving the process.
struct PeerlessClient {
    test::IsolatedUser user;
    std::shared_ptr<test::RecordingTransport> recorder = std::make_shared<test::RecordingTransport>(nullptr);
    ManorClient client;

    explicit PeerlessClient(Store store)
        : client((user.data_home() / "never-written").string(), std::move(store), key(), recorder) {}

    static Ed25519KeyPair key() {
        auto pair = Ed25519KeyPair::from_seed(std::vector<std::uint8_t>(kEd25519SeedBytes, 0x5a));
        if (!pair) throw std::runtime_error("a 32-byte seed must make a key pair");
        return std::move(*pair);
    }
};

Store record_with_url(std::optional<std::string> manor_url) {
    Store store;
    store.device_id = "dev-0123456789abcdef";
    store.device_secret_b64 = "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=";
    store.manor_url = std::move(manor_url);
    return store;
}

TEST(CheckManorUrl, ReadsTheUrlAsTheUrlStandardDoesThenAllowsHttpsOrLoopbackHttp) {
    struct Case {
        const char* url;
        std::string_view expected;
    };
    const Case cases[] = {
        // https: any host and port; no path but "/".
        {"https://manor.example", kAccepted},
        {"https://manor.example/", kAccepted},
        {"https://manor.example:8443/", kAccepted},
        {"HTTPS://Manor.Example/", kAccepted},
        {"https://203.0.113.5/", kAccepted},
        {"https://[2001:db8::1]:443/", kAccepted},
        {"https://manor.example/a/..", kAccepted}, // dot segments resolve to "/"
        {"https://manor.example/%2e", kAccepted},  // so does an encoded single dot
        {"https://@manor.example/", kAccepted},    // an "@" with nothing before it names no user
        {"https:@127.0.0.2:7434", kAccepted},      // the same without slashes: sent as https://127.0.0.2:7434
        {"https:5", kAccepted},                    // the IPv4 address 0.0.0.5
        {"https:host", kAccepted},
        {"  https://manor.example/\n", kAccepted}, // surrounding blanks and controls are stripped
        {"https://manor.example/desktop", kInvalid},
        {"https://manor.example/desktop/", kInvalid},
        {"https://manor.example//", kInvalid},
        {"https://manor.example/%2F", kInvalid},
        {"https://manor.example?", kInvalid},
        {"https://manor.example/?", kInvalid},
        {"https://manor.example/?x=1", kInvalid},
        {"https://manor.example/#", kInvalid},
        {"https://owner@manor.example/", kInvalid},
        {"https://:secret@manor.example/", kInvalid},
        {"https://owner:secret@manor.example/", kInvalid},
        {"https://", kInvalid},
        {"https:///", kInvalid},
        {"https://manor example/", kInvalid},
        {"manor.example", kInvalid},
        {"", kInvalid},
        // http: the host, as the URL standard writes it, must be 127.0.0.1.
        {"http://127.0.0.1", kAccepted},
        {"http://127.0.0.1/", kAccepted},
        {"http://127.0.0.1:7433/", kAccepted},
        {"http://127.0.0.1:1", kAccepted},
        {"http://127.0.0.1:65535/", kAccepted},
        {"http://127.0.0.1:80/", kAccepted},
        {"http://127.0.0.1:/", kAccepted},
        {"HTTP://127.0.0.1/", kAccepted},
        {"http://127.1:7433/", kAccepted},
        {"http://0x7f.0.0.1/", kAccepted},
        {"http://0177.0.0.1/", kAccepted},
        {"http://127.000.000.001/", kAccepted},
        {"http://2130706433/", kAccepted},
        {"http://0x7F000001/", kAccepted},
        {"http://127.0.0.1./", kAccepted},
        {"http://%31%32%37.0.0.1/", kAccepted},
        {"http://127.0.0.1:74\t33/", kAccepted}, // tabs and line breaks are removed anywhere
        {"http:127.0.0.1:7433", kAccepted},
        {"http:\\\\127.0.0.1\\", kAccepted},
        {"http://127.0.0.1:7433/desktop", kInvalid},
        {"http://127.0.0.1:7433/?", kInvalid},
        {"http://owner@127.0.0.1/", kInvalid},
        {"http://127.0.0.1:65536/", kInvalid},
        {"http://127.0.0.1:74x/", kInvalid},
        {"http://127.0.0.256/", kInvalid},
        {"http://1.2.3.4.5/", kInvalid},
        {"http://localhost/", kInsecure},
        {"http://localhost:7433/", kInsecure},
        {"http://LOCALHOST/", kInsecure},
        {"http://[::1]/", kInsecure},
        {"http://[::1]:7433/", kInsecure},
        {"http://[0:0:0:0:0:0:0:1]/", kInsecure},
        {"http://[::ffff:127.0.0.1]/", kInsecure},
        {"http://127.0.0.2/", kInsecure},
        {"http://0.0.0.0/", kInsecure},
        {"http://127.0.0.1.nip.io/", kInsecure},
        {"http://manor.example/", kInsecure},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_text(check_manor_url(c.url)), c.expected) << "\"" << c.url << "\"";
}

// The URL rule (no user name, no query or fragment, the path "/") holds for every URL;
// only a URL that passes it is then refused for its scheme.
TEST(CheckManorUrl, RefusesOtherSchemesAsInsecureOnlyOnceTheUrlRulePasses) {
    struct Case {
        const char* url;
        std::string_view expected;
    };
    const Case cases[] = {
        {"ws://127.0.0.1/", kInsecure},
        {"ftp://manor.example/", kInsecure},
        {"file:///", kInsecure},
        {"ftp://owner@manor.example/", kInvalid},
        {"wss://manor.example/?", kInvalid},
        {"mailto:owner@manor.example", kInvalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_text(check_manor_url(c.url)), c.expected) << "\"" << c.url << "\"";
}

// Whatever spelling of an https address the check accepts, the hello goes to the host
// and port it names over TLS: never in the clear, never with a login made of its text.
TEST(VerifyManorHello, SendsEveryAcceptedHttpsAddressOnlyOverTls) {
    test::RawListener listener("127.0.0.2");
    const std::string port = std::to_string(listener.port());
    const std::string texts[] = {
        "https://127.0.0.2:" + port + "/", "https:127.0.0.2:" + port,  "https:@127.0.0.2:" + port,
        "https:\\\\127.0.0.2:" + port,     "HTTPS:2130706434:" + port, "https://@127.0.0.2:" + port + "//..",
    };
    for (const auto& text : texts) {
        ASSERT_EQ(outcome_text(check_manor_url(text)), kAccepted) << text;
        test::IsolatedUser user;
        auto recorder = std::make_shared<test::RecordingTransport>(make_curl_transport());
        ManorClient client((user.data_home() / "never-written").string(), record_with_url(std::nullopt),
                           PeerlessClient::key(), recorder);
        auto before = listener.openings().size();
        auto hello = verify_manor_hello(client, text);
        ASSERT_FALSE(hello) << text;
        EXPECT_EQ(hello.error().kind(), ManorError::Kind::ManorOffline) << text;
        ASSERT_EQ(recorder->count(), 1u) << text;
        EXPECT_TRUE(
            recorder->requests()[0].url.starts_with("https://127.0.0.2:" + port + "/desktop/v1/hello?"))
            << recorder->requests()[0].url;
        auto openings = listener.openings();
        ASSERT_EQ(openings.size(), before + 1) << text;
        EXPECT_TRUE(test::is_tls_handshake(openings.back())) << text << " sent: " << openings.back();
    }
}

TEST(ManorRequestUrl, AppendsTheApiPathToTheStoredBaseWithoutItsTrailingSlash) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        const char* path;
        std::string expected; // the URL, or the error's display text
    };
    const Case cases[] = {
        {"no path", "https://manor.example", "/manor/status",
         "https://manor.example/desktop/v1/manor/status"},
        {"one slash", "https://manor.example/", "/manor/status",
         "https://manor.example/desktop/v1/manor/status"},
        {"the serialised host and port", "HTTPS://Manor.Example:443", "/manor/status",
         "https://manor.example/desktop/v1/manor/status"},
        {"no slashes", "https:5", "/manor/status", "https://0.0.0.5/desktop/v1/manor/status"},
        {"an empty user part", "https:@127.0.0.2:7434", "/manor/status",
         "https://127.0.0.2:7434/desktop/v1/manor/status"},
        {"a query", "http://127.0.0.1:7433", "/selka/thread?since=5",
         "http://127.0.0.1:7433/desktop/v1/selka/thread?since=5"},
        // Three slashes make the path "///", which the address rule refuses before any
        // slash is removed.
        {"three slashes", "https://manor.example///", "/manor/status", std::string(kInvalid)},
        {"no stored address", std::nullopt, "/manor/status", "LOCAL: no Manor address"},
        {"a stored address to localhost", "http://localhost:7433/", "/manor/status", std::string(kInsecure)},
    };
    for (const auto& c : cases) {
        PeerlessClient peerless(record_with_url(c.stored));
        auto url = manor_request_url(peerless.client, c.path);
        EXPECT_EQ(url ? *url : url.error().display(), c.expected) << c.name;
    }
}

TEST(FetchPairingStatus, SendsOnlyPairingIdsFromTheSafeSet) {
    const std::string base = "http://127.0.0.1:7433";
    struct Case {
        const char* name;
        std::string id;
        bool safe;
    };
    const Case cases[] = {
        {"letters, digits and . _ : -", "pair-0123_abc.XYZ:9", true},
        {"one byte", "p", true},
        {"256 bytes", std::string(256, 'a'), true},
        {"the empty id", "", false},
        {"257 bytes", std::string(257, 'a'), false},
        {"a slash", "pair/1", false},
        {"a parent segment", "../hello", false},
        {"a lone dot segment", ".", false},
        {"a lone parent segment", "..", false},
        {"dots inside an id", "a..b", true},
        {"a query", "pair?x=1", false},
        {"a fragment", "pair#x", false},
        {"a percent sign", "pair%2F1", false},
        {"a blank", "pair 1", false},
        {"a line feed", "pair\n", false},
        {"a backslash", "pair\\1", false},
        {"a NUL", std::string("pair\0x", 6), false},
        {"non-ASCII", "pairé", false},
    };
    for (const auto& c : cases) {
        Store store = record_with_url(base);
        store.pairing_id = c.id;
        store.approval_code = "123456";
        PeerlessClient peerless(store);
        auto state = fetch_pairing_status(peerless.client);
        if (c.safe) {
            // It went out (and failed, there being no peer), under the id as given.
            ASSERT_EQ(peerless.recorder->count(), 1u) << c.name;
            EXPECT_EQ(peerless.recorder->requests()[0].url, base + "/desktop/v1/session/pair/" + c.id)
                << c.name;
            ASSERT_FALSE(state.has_value()) << c.name;
            EXPECT_EQ(state.error().kind(), ManorError::Kind::ManorOffline) << c.name;
        } else {
            EXPECT_EQ(outcome_text(state), "PROTOCOL: unsafe pairing id") << c.name;
            EXPECT_EQ(peerless.recorder->count(), 0u) << c.name;
            EXPECT_EQ(peerless.client.store().pairing_id, c.id) << c.name;
        }
    }
}

} // namespace
} // namespace selka
