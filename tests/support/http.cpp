/*
 * Sends one HTTP request per call with libcurl and gives back either a response or a text saying
 * why there is none. http_get and http_post_json fill in a request and pass it to http_request,
 * which checks the URL before it touches the network, sets up a fresh handle and runs the transfer
 * to its end. Handles, lists and strings from curl sit in unique_ptrs, so early returns release
 * them.
 */
#include "support/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace selka::test {
namespace {

constexpr long kConnectWaitMs = 5'000;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Parsed rather than prefix-matched, so "http://127.0.0.1:80@elsewhere/" is refused.
bool is_loopback_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    // curl hands out an allocated copy, which is freed here. A missing part reads as empty, which
    // is how a URL without a user passes the check below.
    auto component = [&](CURLUPart which) {
        char* raw = nullptr;
        if (curl_url_get(parsed.get(), which, &raw, 0) != CURLUE_OK) return std::string();
        std::unique_ptr<char, CurlStringDeleter> owned(raw);
        return std::string(owned.get());
    };
    // The port is not compared, so a peer may listen on any. The host must be the address itself;
    // "localhost" is refused.
    return component(CURLUPART_SCHEME) == "http" && component(CURLUPART_HOST) == "127.0.0.1" &&
           component(CURLUPART_USER).empty();
}

// curl may call this many times for one body. Returning anything but the full byte count would
// make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

tl::expected<HttpResponse, std::string> http_request(const HttpRequest& request) {
    if (!is_loopback_url(request.url)) {
        return tl::unexpected("refusing a non-loopback URL in a test: " + request.url);
    }
    init_curl_once();
    CurlHandle curl(curl_easy_init());
    if (!curl) return tl::unexpected(std::string("curl_easy_init failed"));

    HeaderList headers;
    for (const auto& header : request.headers) {
        // Kept apart from headers because a failed append returns null and leaves the old list to
        // be freed.
        curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
        if (grown == nullptr) return tl::unexpected(std::string("curl_slist_append failed"));
        if (!headers) headers.reset(grown); // appending keeps the head of a non-empty list
    }

    HttpResponse response;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    // Matches all hosts, so proxy settings in the environment have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectWaitMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        // curl keeps the pointer without copying, so request.body must stay unchanged until the
        // transfer ends. The explicit size lets a body hold NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // Setting the fields turns the request into a POST, so another method, such as PUT or a
        // GET with a body, has its name put back here.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        return tl::unexpected(request.method + " " + request.url + ": " + curl_easy_strerror(code));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    const char* content_type = nullptr;
    curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    // The text belongs to the handle, so it is copied before the handle goes; it is null when the
    // reply had no such header.
    if (content_type != nullptr) response.content_type = content_type;
    return response;
}

tl::expected<HttpResponse, std::string> http_get(const std::string& url) {
    return http_request({.method = "GET", .url = url});
}

tl::expected<HttpResponse, std::string> http_post_json(const std::string& url, std::string_view body) {
    return http_request({.method = "POST",
                         .url = url,
                         .body = std::string(body),
                         .headers = {"Content-Type: application/json"}});
}

} // namespace selka::test
