#pragma once

// One HTTP exchange at a time, through an injectable transport: production code uses
// the libcurl transport; tests may wrap it to count or fault requests. No redirect is
// ever followed, certificate and host checks are always on for https, and a reply body
// is read only up to the caller's bound.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

struct HttpRequest {
    std::string method; // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent in this order
    std::string body;                                         // sent only when has_body
    bool has_body = false;
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds total_timeout{10000};
    std::uint64_t max_body_bytes = 16 * 1024 * 1024;
    // Refuses an http address before connecting and lets libcurl speak https alone.
    bool https_only = false;
    // Goes straight to the host, whatever proxy the environment names.
    bool no_proxy = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    bool body_over_bound = false; // more than max_body_bytes came: body holds nothing
};

// The exchange did not produce a reply: resolution, connection, TLS, time-out, or a
// broken reply. `message` is the transport's own description.
struct HttpFailure {
    std::string message;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) = 0;
};

// The libcurl transport. Loopback addresses never go through a proxy.
std::shared_ptr<HttpTransport> make_curl_transport();

} // namespace selka
