#pragma once

// The stand-in forecast server for the weather service's tests: a test CA made at test
// time, the stand-in serving HTTPS with a certificate from it, and a transport that
// reaches the forecast host at the stand-in while checking that certificate.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json_full.hpp"

#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace selka::test {

inline constexpr std::string_view kForecastHost = SELKA_FORECAST_HOST;

class ForecastPeer {
public:
    // Throws when the stand-in cannot start.
    explicit ForecastPeer(PeerTls tls = PeerTls::Trusted);

    std::uint16_t port() const { return process_->port(); }
    // The CA file clients trust (the trusted CA, whatever the peer presents).
    std::string ca_file() const { return (certs_.path() / "trusted" / "ca.pem").string(); }
    // The libcurl transport routed to this peer, trusting ca_file().
    std::shared_ptr<HttpTransport> transport() const;

    // A control request (POST with a JSON body, or GET without); throws on failure.
    Json control(std::string_view method, std::string_view action,
                 const std::optional<Json>& body = {}) const;
    // The log of forecast requests since the last reset.
    std::vector<Json> requests() const;
    // Scripts a fault of the shared base.
    void fault(const Json& fault) const { (void)control("POST", "fault", fault); }
    void shape(const Json& shape) const { (void)control("POST", "forecast", shape); }
    void reset() const { (void)control("POST", "reset", Json::object()); }
    // A forecast fetched as the service would, for the length of its body.
    std::string fetch_forecast_body() const;

private:
    TempDir certs_;
    PeerTls tls_;
    std::filesystem::path served_; // the folder of the certificate the peer presents
    std::optional<StandinProcess> process_;
};

} // namespace selka::test
