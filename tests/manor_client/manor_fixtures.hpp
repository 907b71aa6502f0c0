#pragma once

// Fixtures for the tests of the hub client against the stand-in Manor: a transport that
// wraps the client's real one to keep every request that went out (and, when a test
// asks, to change what came back), the stand-in Manor with its control API, and a fresh
// device identity in a throwaway user's world.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "manor_client/conn_state.hpp"
#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/http_client.hpp"
#include "platform/json_full.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

namespace selka::test {

using HttpOutcome = tl::expected<selka::HttpResponse, selka::HttpFailure>;

// The one seam the tests use: every request the client sends passes through here on its
// way to the real transport, so a test can count requests (none may go out before a
// local refusal), read exactly what was sent, or turn a real reply into one the stand-in
// cannot produce (a body past the client's bound).
class RecordingTransport final : public selka::HttpTransport {
public:
    using Rewrite = std::function<void(const selka::HttpRequest&, HttpOutcome&)>;

    // `inner` null: nothing is sent, every request fails as a transport failure.
    explicit RecordingTransport(std::shared_ptr<selka::HttpTransport> inner) : inner_(std::move(inner)) {}

    HttpOutcome send(const selka::HttpRequest& request) override {
        requests_.push_back(request);
        HttpOutcome outcome =
            inner_ ? inner_->send(request)
                   : HttpOutcome(tl::make_unexpected(selka::HttpFailure{"no peer in this test"}));
        if (rewrite_) rewrite_(request, outcome);
        return outcome;
    }

    const std::vector<selka::HttpRequest>& requests() const { return requests_; }
    std::size_t count() const { return requests_.size(); }
    void set_rewrite(Rewrite rewrite) { rewrite_ = std::move(rewrite); }
    void clear() { requests_.clear(); }

private:
    std::shared_ptr<selka::HttpTransport> inner_;
    std::vector<selka::HttpRequest> requests_;
    Rewrite rewrite_;
};

// The header value the request carries, or nullopt.
inline std::optional<std::string> header_of(const selka::HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return std::nullopt;
}

// Turns the real reply to any request whose URL contains `url_part` into one whose body
// passed the client's bound, as a Manor sending an endless body would.
inline RecordingTransport::Rewrite over_bound_when(std::string url_part) {
    return [url_part = std::move(url_part)](const selka::HttpRequest& request, HttpOutcome& outcome) {
        if (!outcome || request.url.find(url_part) == std::string::npos) return;
        outcome->body.clear();
        outcome->body_over_bound = true;
    };
}

// The path and query of a request URL sent to the stand-in ("/desktop/v1/hello?...").
inline std::string target_of(const selka::HttpRequest& request, std::string_view base_url) {
    if (!request.url.starts_with(base_url)) return request.url;
    return request.url.substr(base_url.size());
}

// "success", or the error as the page would show it.
template <typename T>
std::string outcome_text(const tl::expected<T, ManorError>& outcome) {
    return outcome ? std::string("success") : outcome.error().display();
}

template <typename T>
T must(tl::expected<T, ManorError> outcome, std::string_view what) {
    if (!outcome) throw std::runtime_error(std::string(what) + ": " + outcome.error().display());
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// The stand-in Manor on an ephemeral port, its identity kept in `state_dir`.
class ManorStandin {
public:
    // `port` 0: an ephemeral port; 7433 is the local Manor's own (tests holding "manor7433").
    static ManorStandin start(const std::filesystem::path& state_dir, std::uint16_t port = 0) {
        auto started = StandinProcess::start(
            {.module = "manor", .port = port, .extra_args = {"--state", state_dir.string()}});
        if (!started) throw std::runtime_error("the stand-in Manor did not start: " + started.error());
        return ManorStandin(std::move(*started));
    }

    std::string base_url() const { return process_.base_url(); }
    StandinProcess& process() { return process_; }

    nlohmann::json get(std::string_view action) const {
        return checked(http_get(process_.url("/__control/" + std::string(action))), action);
    }

    nlohmann::json post(std::string_view action,
                        const nlohmann::json& body = nlohmann::json::object()) const {
        return checked(http_post_json(process_.url("/__control/" + std::string(action)), body.dump()),
                       action);
    }

    void fault(const nlohmann::json& fault) const { post("fault", fault); }

    nlohmann::json identity() const { return get("manor"); }
    std::string fingerprint() const { return identity().at("fingerprint").get<std::string>(); }

    // The request log, optionally only the requests to one path (without its query).
    nlohmann::json requests(std::string_view path = {}) const {
        std::string action = "requests";
        if (!path.empty()) action += "?path=" + std::string(path);
        return get(action).at("requests");
    }

    void approve_latest() const { post("pairings/approve"); }
    void refuse_latest() const { post("pairings/refuse"); }

private:
    explicit ManorStandin(StandinProcess process) : process_(std::move(process)) {}

    static nlohmann::json checked(const tl::expected<HttpResponse, std::string>& reply,
                                  std::string_view action) {
        if (!reply) throw std::runtime_error("control " + std::string(action) + ": " + reply.error());
        if (reply->status != 200)
            throw std::runtime_error("control " + std::string(action) + ": " + std::to_string(reply->status) +
                                     " " + reply->body);
        return nlohmann::json::parse(reply->body);
    }

    StandinProcess process_;
};

inline constexpr std::string_view kDataDirName = "org.ormin.selka.sprig";
inline constexpr std::string_view kStatusPath = "/desktop/v1/manor/status";
inline constexpr std::string_view kHelloPath = "/desktop/v1/hello";
inline constexpr std::string_view kPairPath = "/desktop/v1/session/pair";
// SHA-256 of no bytes: what a request without a body signs.
inline constexpr std::string_view kEmptyBodyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A fresh device identity (sealed under a throwaway user) beside a running stand-in
// Manor with a state of its own; the client's transport is wrapped by the recorder.
class StandinManorTest : public ::testing::Test {
protected:
    void SetUp() override {
        manor_.emplace(ManorStandin::start(user_.root() / "manor"));
        auto client = ensure_device_identity(data_dir().string());
        ASSERT_TRUE(client.has_value()) << client.error().display();
        client_.emplace(std::move(*client));
        recorder_ = std::make_shared<RecordingTransport>(make_curl_transport());
        client_->set_transport(recorder_);
    }

    ManorClient& client() { return *client_; }
    Store& store() { return client_->store(); }
    ManorStandin& manor() { return *manor_; }
    RecordingTransport& recorder() { return *recorder_; }
    std::string base_url() const { return manor_->base_url(); }
    std::filesystem::path data_dir() const { return user_.config_home() / kDataDirName; }
    std::filesystem::path device_file() const { return data_dir() / kDeviceFileName; }

    // The record as the sealed file holds it now.
    Store saved_store() const {
        auto payload = read_private_store(device_file().string());
        if (!payload) throw std::runtime_error("reading the device record: " + payload.error().text());
        auto parsed = deserialize_store(
            std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
        if (!parsed) throw std::runtime_error("parsing the device record: " + parsed.error());
        return std::move(*parsed);
    }

    // The sealed file's bytes: sealing draws a fresh nonce, so any save changes them.
    std::string device_file_bytes() const {
        auto payload = std::filesystem::file_size(device_file());
        std::string bytes(payload, '\0');
        std::FILE* file = std::fopen(device_file().c_str(), "rb");
        if (file == nullptr) throw std::runtime_error("open " + device_file().string());
        std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        bytes.resize(read);
        return bytes;
    }

    // Pairing up to the pending state: hello, confirmed fingerprint, pairing request.
    nlohmann::json start_pending_pairing() {
        auto reply =
            must(start_pairing(client(), base_url(), "Test desk", manor().fingerprint()), "start_pairing");
        return nlohmann::json::parse(write_sorted_compact(reply));
    }

    // The whole pairing: pending, approved through the control API, credential kept.
    void pair_device() {
        start_pending_pairing();
        manor().approve_latest();
        auto state = must(fetch_pairing_status(client()), "fetch_pairing_status");
        if (state != ManorConnState::Connected) throw std::runtime_error("pairing did not connect");
    }

    // Paired, with the Manor's request log and the recorder emptied: what a test looks
    // at starts after the pairing.
    void pair_device_and_start_clean() {
        pair_device();
        manor().post("reset");
        recorder().clear();
    }

    IsolatedUser user_;
    std::optional<ManorStandin> manor_;
    std::optional<ManorClient> client_;
    std::shared_ptr<RecordingTransport> recorder_;
};

} // namespace selka::test
