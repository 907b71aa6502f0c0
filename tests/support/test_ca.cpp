#include "support/test_ca.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/child_process.hpp"
#include "platform/http_client.hpp"
#include "platform/http_test_routing.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"

namespace selka::test {
namespace {

// A bound, not a wait: the stand-in answers at once. On a loaded two-core run one of its
// TLS handshakes, done in Python, outlasted the 3 s connect and 10 s total bounds.
constexpr auto kControlTimeLimit = std::chrono::seconds(120);

} // namespace

void make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    SpawnOptions options;
    options.program = SELKA_PYTHON3;
    options.argv = {SELKA_PYTHON3, "-m", "standins.test_ca", "--out", dir.string()};
    // Every name becomes its own pair of arguments: two names give --name a --name b.
    for (const auto& name : names) {
        options.argv.push_back("--name");
        options.argv.push_back(name);
    }
    // PYTHONPATH is where -m looks for the module; the second variable keeps Python from writing
    // .pyc files.
    options.environment = std::vector<std::string>{
        std::string("PYTHONPATH=") + SELKA_STANDINS_DIR + "/standins", "PYTHONDONTWRITEBYTECODE=1"};
    options.standard_error = ChildStdio::inherit();
    auto child = ChildProcess::spawn(options);
    if (!child) throw std::runtime_error("test CA generator: " + child.error().message());
    auto exit = child->wait();
    // A failed wait, a non-zero exit and death by a signal all end here; details are on the
    // inherited stderr.
    if (!exit || *exit != ChildExit::exited(0)) throw std::runtime_error("test CA generator failed");
}

Json standin_control(std::uint16_t port, const std::optional<std::filesystem::path>& ca_file,
                     std::string_view method, std::string_view action, const std::optional<Json>& body) {
    // Straight to 127.0.0.1, which every served certificate names, trusting its CA.
    selka::HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(ca_file ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
                  "/__control/" + std::string(action);
    request.connect_timeout = kControlTimeLimit;
    request.total_timeout = kControlTimeLimit;
    // An absent body differs from a JSON null, which is sent as the text null.
    if (body) {
        request.body = body->dump();
        request.has_body = true;
        request.headers = {{"Content-Type", "application/json"}};
    }
    // Must follow the same choice as the URL scheme above.
    auto transport =
        ca_file ? make_routed_curl_transport({ca_file->string(), "127.0.0.1", port}) : make_curl_transport();
    auto answer = transport->send(request);
    if (!answer) throw std::runtime_error("control request: " + answer.error().message);
    if (answer->status != 200) throw std::runtime_error("control request answered " + answer->body);
    return Json::parse(answer->body);
}

} // namespace selka::test
