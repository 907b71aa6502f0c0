#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace selka::test {

// Small libcurl helpers for tests that drive a peer on 127.0.0.1 (its routes or its
// /__control/ endpoint). They refuse any other host and never use a proxy.
struct HttpResponse {
    int status = 0;
    std::string content_type;
    std::string body;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body{};                 // sent when non-empty or the method is not GET/HEAD
    std::vector<std::string> headers{}; // "Name: value"
    std::chrono::milliseconds timeout{30'000};
};

// The error is curl's description of a transport failure (refused, reset, no reply);
// any HTTP status, 4xx and 5xx included, is a response.
tl::expected<HttpResponse, std::string> http_request(const HttpRequest& request);
tl::expected<HttpResponse, std::string> http_get(const std::string& url);
tl::expected<HttpResponse, std::string> http_post_json(const std::string& url, std::string_view body);

} // namespace selka::test
