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

// Connections kept for a run of requests: requests naming the same share reuse one
// another's connections (and TLS sessions) until the last holder drops it. Requests
// without a share open their own connection and close it when done.
class HttpConnectionShare;
std::shared_ptr<HttpConnectionShare> make_http_connection_share();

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
    // When not zero, a transfer that moves less than a byte a second for this long ends
    // as a failure: the read and write limits of peers that must not stall.
    std::chrono::seconds low_speed_time{0};
    // Reserves the reply buffer for the whole bound before the first byte, so a secret
    // reply never leaves an outgrown copy behind for the caller to miss when it wipes.
    bool reserve_body = false;
    // A reply whose status arrived but whose body broke off (the connection closed
    // early, a stall) comes back as a response with `body_broken` rather than as a
    // failure, for callers that tell the two apart.
    bool report_broken_body = false;
    std::shared_ptr<HttpConnectionShare> connection_share;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    bool body_over_bound = false; // more than max_body_bytes came: body holds nothing
    bool body_broken = false;     // report_broken_body: the body broke off; body holds nothing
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
