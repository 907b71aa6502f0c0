#include "forecast_peer.hpp"

#include <stdexcept>

#include "platform/child_process.hpp"
#include "platform/http_test_routing.hpp"
#include "platform/json_full.hpp"

namespace selka::test {
namespace {

void make_dir(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
}

} // namespace

ForecastPeer::ForecastPeer(PeerTls tls) : certs_("selka-forecast-ca"), tls_(tls) {
    const std::string host(kForecastHost);
    make_dir(certs_.path() / "trusted");
    const bool other_name = tls == PeerTls::OtherName;
    // For OtherName the CA is the trusted one but the certificate leaves out the forecast host, so
    // only the name check can fail.
    make_test_ca(certs_.path() / "trusted", {other_name ? "other.example" : host, "127.0.0.1"});
    served_ = certs_.path() / "trusted";
    // OtherCa is the reverse: the names are right, but ca_file() still points at the first CA,
    // which did not sign this certificate.
    if (tls == PeerTls::OtherCa) {
        served_ = certs_.path() / "other";
        make_dir(served_);
        make_test_ca(served_, {host, "127.0.0.1"});
    }
    const auto& served = served_;
    StandinOptions options{.module = "forecast"};
    if (tls != PeerTls::Plain)
        options.extra_args = {"--tls-cert", (served / "server.pem").string(), "--tls-key",
                              (served / "server.key").string()};
    auto started = StandinProcess::start(options);
    if (!started) throw std::runtime_error("forecast stand-in: " + started.error());
    process_.emplace(std::move(*started));
}

std::shared_ptr<HttpTransport> ForecastPeer::transport() const {
    return make_routed_curl_transport({ca_file(), std::string(kForecastHost), port()});
}

Json ForecastPeer::control(std::string_view method, std::string_view action,
                           const std::optional<Json>& body) const {
    std::optional<std::filesystem::path> ca;
    // A plain peer is given no certificate, so the CA stays unset.
    if (tls_ != PeerTls::Plain) ca = served_ / "ca.pem";
    return standin_control(port(), ca, method, action, body);
}

std::vector<Json> ForecastPeer::requests() const {
    auto log = control("GET", "requests?path=/v1/forecast");
    return log["requests"].get<std::vector<Json>>();
}

std::string ForecastPeer::fetch_forecast_body() const {
    selka::HttpRequest request;
    request.method = "GET";
    request.url = "https://" + std::string(kForecastHost) + "/v1/forecast";
    // A transport error and any status but 200 both throw, so an error page's length is not
    // mistaken for a forecast's.
    auto answer = transport()->send(request);
    if (!answer || answer->status != 200) throw std::runtime_error("forecast fetch failed");
    return answer->body;
}

} // namespace selka::test
