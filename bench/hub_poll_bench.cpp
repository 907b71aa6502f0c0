// What one `poll` costs the page when the Manor has 1,000 new events for it: the whole
// command through the dispatcher (two signed requests, each after its hello, against the
// stand-in Manor on loopback), split into the time spent waiting on the Manor (every
// exchange on the wire, the stand-in's own work included) and the client's share
// (signing, reading the replies, stamping the events, building and writing the reply).
// The client's part is also measured alone on the captured thread reply, without any
// exchange.
//
// The thread holds exactly 1,000 events and every call polls from 0, so each call gets
// the same 1,000 new events without the stand-in's thread growing between calls.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "command/dispatcher.hpp"
#include "hub/journal_thread.hpp"
#include "hub/manor_state.hpp"
#include "hub/session_commands.hpp"
#include "manor_client/pairing.hpp"
#include "platform/http_client.hpp"
#include "platform/json_full.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

namespace selka {
namespace {

constexpr int kNewEvents = 1000;

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "hub_poll_bench: %s\n", why.c_str());
    std::exit(1);
}

// The real transport, timed: every exchange's wall time counts as waiting on the Manor.
class TimedTransport final : public HttpTransport {
public:
    explicit TimedTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}

    tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override {
        const auto start = std::chrono::steady_clock::now();
        auto outcome = inner_->send(request);
        const auto waited = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mutex_);
        waited_ += waited;
        if (outcome && request.url.find("/selka/thread?") != std::string::npos)
            last_thread_body_ = outcome->body;
        return outcome;
    }

    std::chrono::steady_clock::duration take_waited() {
        std::lock_guard lock(mutex_);
        return std::exchange(waited_, {});
    }
    std::string last_thread_body() {
        std::lock_guard lock(mutex_);
        return last_thread_body_;
    }

private:
    std::shared_ptr<HttpTransport> inner_;
    std::mutex mutex_;
    std::chrono::steady_clock::duration waited_{};
    std::string last_thread_body_;
};

// A device paired with a stand-in Manor whose thread holds the events, registered as the
// hub session of a detached application.
struct PairedWorld {
    test::IsolatedUser user{"selka-bench"};
    std::optional<test::StandinProcess> manor;
    std::shared_ptr<TimedTransport> transport;
    shell::AppHandle app = shell::AppHandle::detached();

    nlohmann::json control(const std::string& action, const std::optional<nlohmann::json>& body) {
        auto reply = body ? test::http_post_json(manor->url("/__control/" + action), body->dump())
                          : test::http_get(manor->url("/__control/" + action));
        if (!reply || reply->status != 200) stop("control " + action + " failed");
        return nlohmann::json::parse(reply->body);
    }

    PairedWorld() {
        auto started = test::StandinProcess::start(
            {.module = "manor", .extra_args = {"--state", (user.root() / "manor").string()}});
        if (!started) stop("the stand-in Manor did not start: " + started.error());
        manor.emplace(std::move(*started));
        auto client = ensure_device_identity((user.config_home() / "org.ormin.selka.sprig").string());
        if (!client) stop("device identity: " + client.error().display());
        transport = std::make_shared<TimedTransport>(make_curl_transport());
        client->set_transport(transport);
        const std::string fingerprint = control("manor", std::nullopt).at("fingerprint").get<std::string>();
        if (!start_pairing(*client, manor->base_url(), "Bench desk", fingerprint)) stop("pairing request");
        control("pairings/approve", nlohmann::json::object());
        auto state = fetch_pairing_status(*client);
        if (!state || *state != ManorConnState::Connected) stop("pairing did not connect");

        nlohmann::json events = nlohmann::json::array();
        for (int i = 0; i < kNewEvents; ++i)
            events.push_back(
                {{"type", i % 2 == 0 ? "user.message.committed" : "selka.response.committed"},
                 {"event_id", "evt-" + std::to_string(100000 + i)},
                 {"text", "A message of the conversation thread, about as long as a short reply is."}});
        control("thread/events", nlohmann::json{{"events", events}});
        app.state().manage(make_manor(std::move(*client)));
    }
};

PairedWorld& world() {
    static PairedWorld* paired = new PairedWorld(); // lives until the process ends
    return *paired;
}

std::string poll_once(PairedWorld& paired) {
    test::CallProbe probe("poll", "main", test::parse_json(R"({"since":0})"), paired.app);
    if (!dispatch_invoke(probe.invoke())) stop("poll is not a command");
    auto answer = probe.answer();
    if (!answer || !answer->resolved) stop("poll gave no answer");
    return std::move(answer->json);
}

void BM_PollWith1000NewEventsEndToEnd(benchmark::State& state) {
    PairedWorld& paired = world();
    {
        auto first = read_json(poll_once(paired)).value();
        if (first["events"].size() != kNewEvents || first["head"].get<std::uint64_t>() != kNewEvents)
            stop("the poll did not deliver the 1,000 events");
    }
    paired.transport->take_waited();
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(poll_once(paired));
        total += std::chrono::steady_clock::now() - start;
    }
    const double total_ms = std::chrono::duration<double, std::milli>(total).count();
    const double waited_ms =
        std::chrono::duration<double, std::milli>(paired.transport->take_waited()).count();
    const double iterations = static_cast<double>(state.iterations());
    state.counters["manor_wait_ms"] = waited_ms / iterations;
    state.counters["client_ms"] = (total_ms - waited_ms) / iterations;
    state.counters["client_share_pct"] = 100.0 * (total_ms - waited_ms) / total_ms;
    state.SetItemsProcessed(state.iterations() * kNewEvents);
}
BENCHMARK(BM_PollWith1000NewEventsEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The client's work on one thread reply of 1,000 events without any exchange: read the
// reply text, stamp the events, take the head, write the page's reply.
void BM_PollClientWorkOn1000Events(benchmark::State& state) {
    PairedWorld& paired = world();
    poll_once(paired);
    const std::string body = paired.transport->last_thread_body();
    const std::string journal_id = "manor-journal-" + std::string(64, '0');
    for (auto _ : state) {
        Json thread = read_json(body).value();
        Json events = std::move(thread["events"]);
        stamp_thread_events(events, journal_id);
        std::uint64_t head = non_negative_integer(thread["head"]).value_or(0);
        for (const Json& event : events)
            if (auto seq = non_negative_integer(member_or_null(event, "stream_seq")); seq && *seq > head)
                head = *seq;
        Json reply = Json::object();
        reply["events"] = std::move(events);
        reply["head"] = head;
        benchmark::DoNotOptimize(write_sorted_compact(reply));
    }
    state.counters["reply_bytes"] = static_cast<double>(body.size());
    state.SetItemsProcessed(state.iterations() * kNewEvents);
}
BENCHMARK(BM_PollClientWorkOn1000Events)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace selka

BENCHMARK_MAIN();
