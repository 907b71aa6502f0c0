// The URL parser's serialisation. Any URL it parses serialises to a fixed point: the
// text parses again and serialises to itself. For a Manor address that passes the
// check, the serialised text is what the transport is handed, so libcurl reading it
// either refuses it or goes to the same scheme, host and port, with no credentials.

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "manor_client/signed_requests.hpp"
#include "platform/url.hpp"

namespace {

using selka::fuzz::printable;

struct CurlUrlFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

// One component of the URL as libcurl reads it, or the code it answers instead.
struct CurlComponent {
    CURLUcode code = CURLUE_OK;
    std::string text;
};

CurlComponent curl_component(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    CurlComponent result;
    result.code = curl_url_get(handle, which, &raw, flags);
    std::unique_ptr<char, CurlFree> owned(raw);
    if (result.code == CURLUE_OK && raw) result.text = raw;
    return result;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::array<unsigned char, 16>> ipv6_bytes(std::string_view bracketed) {
    if (bracketed.size() < 2 || bracketed.front() != '[' || bracketed.back() != ']') return std::nullopt;
    std::string inside(bracketed.substr(1, bracketed.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, inside.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool same_host(std::string_view ours, std::string_view curls) {
    if (ours.starts_with('[')) {
        auto a = ipv6_bytes(ours), b = ipv6_bytes(curls);
        return a && b && *a == *b;
    }
    return lowered(ours) == lowered(curls);
}

void check_fixed_point(std::string_view input, const selka::ParsedUrl& url) {
    const std::string text = selka::serialize_url(url);
    const std::string about =
        fmt::format("input \"{}\" serialises as \"{}\"", printable(input), printable(text));
    auto again = selka::parse_url(text);
    FUZZ_CHECK(again.has_value(), about + (again ? "" : ", which does not parse: " + again.error().message));
    const std::string text_again = selka::serialize_url(*again);
    FUZZ_CHECK(text_again == text, about + ", then as \"" + printable(text_again) + "\"");
}

// What libcurl makes of the text the transport is given must be the address we checked.
void check_manor_address(std::string_view input, const selka::ParsedUrl& url) {
    const std::string text = selka::serialize_url(url);
    const std::string about =
        fmt::format("Manor address \"{}\" serialises as \"{}\"", printable(input), printable(text));
    FUZZ_CHECK(selka::check_manor_url(text).has_value(), about + ", which the Manor check refuses");
    // libcurl takes a C string: a NUL would cut the URL short where we cannot see it.
    FUZZ_CHECK(text.find('\0') == std::string::npos, about);

    CurlUrl handle(curl_url());
    FUZZ_CHECK(handle != nullptr, "curl_url() failed");
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return;

    auto scheme = curl_component(handle.get(), CURLUPART_SCHEME);
    FUZZ_CHECK(scheme.code == CURLUE_OK && lowered(scheme.text) == url.scheme,
               about + ", libcurl reads scheme \"" + printable(scheme.text) + "\"");
    auto host = curl_component(handle.get(), CURLUPART_HOST);
    FUZZ_CHECK(host.code == CURLUE_OK && same_host(url.host, host.text),
               about + ", libcurl reads host \"" + printable(host.text) + "\"");
    auto port = curl_component(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const unsigned expected_port = url.port.value_or(url.scheme == "https" ? 443u : 80u);
    FUZZ_CHECK(port.code == CURLUE_OK && port.text == std::to_string(expected_port),
               about +
                   fmt::format(", libcurl reads port \"{}\" for {}", printable(port.text), expected_port));
    auto user = curl_component(handle.get(), CURLUPART_USER);
    FUZZ_CHECK(user.code == CURLUE_NO_USER, about + ", libcurl reads user \"" + printable(user.text) + "\"");
    auto password = curl_component(handle.get(), CURLUPART_PASSWORD);
    FUZZ_CHECK(password.code == CURLUE_NO_PASSWORD,
               about + ", libcurl reads password \"" + printable(password.text) + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto url = selka::parse_url(input);
    if (!url) {
        FUZZ_CHECK(!selka::check_manor_url(input),
                   fmt::format("Manor address \"{}\" is accepted but does not parse", printable(input)));
        return 0;
    }
    check_fixed_point(input, *url);
    if (selka::check_manor_url(input)) check_manor_address(input, *url);
    return 0;
}
