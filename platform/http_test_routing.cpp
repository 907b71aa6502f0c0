#include "platform/http_test_routing.hpp"

#include <string>
#include <utility>

#include <curl/curl.h>

#include "platform/http_client_detail.hpp"

namespace selka {
namespace {

constexpr unsigned kHttpsPort = 443;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class RoutedCurlTransport final : public HttpTransport {
public:
    explicit RoutedCurlTransport(HttpTestRouting routing) : routing_(std::move(routing)) {}

    tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override {
        // CONNECT_TO rather than RESOLVE: the port changes too, and the name the
        // certificate is checked against stays the request's own.
        std::string mapping =
            routing_.host + ":" + std::to_string(kHttpsPort) + ":127.0.0.1:" + std::to_string(routing_.port);
        std::unique_ptr<curl_slist, SlistDeleter> connect_to(curl_slist_append(nullptr, mapping.c_str()));
        if (!connect_to) return tl::make_unexpected(HttpFailure{"out of memory"});
        detail::CurlTuning tuning = [&](void* easy) {
            CURL* h = static_cast<CURL*>(easy);
            return curl_easy_setopt(h, CURLOPT_CAINFO, routing_.ca_file.c_str()) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
        };
        return detail::curl_exchange(request, &tuning);
    }

private:
    HttpTestRouting routing_;
};

} // namespace

std::shared_ptr<HttpTransport> make_routed_curl_transport(HttpTestRouting routing) {
    return std::make_shared<RoutedCurlTransport>(std::move(routing));
}

} // namespace selka
