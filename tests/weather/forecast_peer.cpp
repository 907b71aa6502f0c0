#include "forecast_peer.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"
#include "platform/http_test_routing.hpp"
#include "support/http.hpp"

namespace selka::test {
namespace {

constexpr auto kControlTimeLimit = std::chrono::seconds(10);

void make_dir(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
}

} // namespace

void make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    SpawnOptions options;
    options.program = SELKA_PYTHON3;
    options.argv = {SELKA_PYTHON3, "-m", "standins.test_ca", "--out", dir.string()};
    for (const auto& name : names) {
        options.argv.push_back("--name");
        options.argv.push_back(name);
    }
    options.environment = std::vector<std::string>{
        std::string("PYTHONPATH=") + SELKA_STANDINS_DIR + "/standins", "PYTHONDONTWRITEBYTECODE=1"};
    options.standard_error = ChildStdio::inherit();
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("test CA generator: " + child.error().message());
    auto exit = child->wait();
    if (!exit || *exit != ChildExit::exited(0)) throw std::runtime_error("test CA generator failed");
}

ForecastPeer::ForecastPeer(PeerTls tls) : certs_("selka-forecast-ca"), tls_(tls) {
    const std::string host(kForecastHost);
    make_dir(certs_.path() / "trusted");
    const bool other_name = tls == PeerTls::OtherName;
    make_test_ca(certs_.path() / "trusted", {other_name ? "other.example" : host, "127.0.0.1"});
    served_ = certs_.path() / "trusted";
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
    const std::string path = "/__control/" + std::string(action);
    std::string reply;
    long status = 0;
    if (tls_ == PeerTls::Plain) {
        test::HttpRequest request{.method = std::string(method), .url = process_->url(path)};
        if (body) {
            request.body = body->dump();
            request.headers = {"Content-Type: application/json"};
        }
        auto answer = test::http_request(request);
        if (!answer) throw std::runtime_error("control request: " + answer.error());
        reply = answer->body;
        status = answer->status;
    } else {
        // Straight to 127.0.0.1, which every served certificate names, trusting its CA.
        selka::HttpRequest request;
        request.method = std::string(method);
        request.url = "https://127.0.0.1:" + std::to_string(port()) + path;
        request.total_timeout = kControlTimeLimit;
        if (body) {
            request.body = body->dump();
            request.has_body = true;
            request.headers = {{"Content-Type", "application/json"}};
        }
        auto control_transport =
            make_routed_curl_transport({(served_ / "ca.pem").string(), std::string(kForecastHost), port()});
        auto answer = control_transport->send(request);
        if (!answer) throw std::runtime_error("control request: " + answer.error().message);
        reply = answer->body;
        status = answer->status;
    }
    if (status != 200) throw std::runtime_error("control request answered " + reply);
    return Json::parse(reply);
}

std::vector<Json> ForecastPeer::requests() const {
    auto log = control("GET", "requests?path=/v1/forecast");
    return log["requests"].get<std::vector<Json>>();
}

std::string ForecastPeer::fetch_forecast_body() const {
    selka::HttpRequest request;
    request.method = "GET";
    request.url = "https://" + std::string(kForecastHost) + "/v1/forecast";
    auto answer = transport()->send(request);
    if (!answer || answer->status != 200) throw std::runtime_error("forecast fetch failed");
    return answer->body;
}

} // namespace selka::test
