/*
 * Sends requests through curl_exchange with a tuning callback that swaps the trusted certificates
 * and redirects the configured hosts to a loopback port. send() applies the optional host refusal
 * first, then builds the redirect list, then starts the exchange, which runs the callback on the
 * prepared handle. The routing is set at construction and only read afterwards.
 */
#include "platform/http_test_routing.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "platform/http_client_detail.hpp"
#include "platform/url.hpp"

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
        if (routing_.only_routed_hosts && !is_routed(request.url))
            return tl::make_unexpected(HttpFailure{"refused request address: the host is not routed"});
        // CONNECT_TO rather than RESOLVE: the port changes too, and the name the
        // certificate is checked against stays the request's own.
        std::unique_ptr<curl_slist, SlistDeleter> connect_to;
        for (const std::string& host : hosts()) {
            std::string mapping =
                host + ":" + std::to_string(kHttpsPort) + ":127.0.0.1:" + std::to_string(routing_.port);
            curl_slist* grown = curl_slist_append(connect_to.get(), mapping.c_str());
            // A failed append leaves the old list intact, still owned by connect_to. After a
            // successful one, grown includes the old nodes, so ownership is released first;
            // reset() would otherwise free them.
            if (grown == nullptr) return tl::make_unexpected(HttpFailure{"out of memory"});
            (void)connect_to.release();
            connect_to.reset(grown);
        }
        // libcurl keeps the list pointer without copying the list, so connect_to has to outlive
        // the transfer. Clearing CAPATH stops a default certificate directory from adding to
        // ca_file.
        detail::CurlTuning tuning = [&](void* easy) {
            CURL* h = static_cast<CURL*>(easy);
            return curl_easy_setopt(h, CURLOPT_CAINFO, routing_.ca_file.c_str()) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
        };
        return detail::curl_exchange(request, &tuning);
    }

private:
    std::vector<std::string> hosts() const {
        std::vector<std::string> all{routing_.host};
        all.insert(all.end(), routing_.more_hosts.begin(), routing_.more_hosts.end());
        return all;
    }

    // Matches the parsed host by exact string comparison. An unparsable address, a scheme other
    // than https or a port given by the parser counts as not routed.
    bool is_routed(std::string_view url) const {
        auto parsed = parse_url(url);
        if (!parsed || parsed->scheme != "https" || parsed->port) return false;
        const auto all = hosts();
        return std::find(all.begin(), all.end(), parsed->host) != all.end();
    }

    HttpTestRouting routing_;
};

} // namespace

std::shared_ptr<HttpTransport> make_routed_curl_transport(HttpTestRouting routing) {
    return std::make_shared<RoutedCurlTransport>(std::move(routing));
}

} // namespace selka
