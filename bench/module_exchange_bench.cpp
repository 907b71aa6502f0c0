// One request and reply with a module service: the exchange (a contained child, the
// writer thread, the wait until the service has read the request before its line feed
// goes, the reply read by poll and FIONREAD with liveness looks in between) against a
// plain write and blocking read to an uncontained child over two pipes, with the same
// line-echoing program and a 1 KiB line. A reply read that slept on the 2 ms liveness
// timer instead of waking for data would show as a ratio of 50 or more.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/module_files.hpp"
#include "skyweave/module_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// The payload's canonical text is a 1,022-character JSON string with its two quotes.
constexpr std::size_t kPayloadCharacters = 1'022;
constexpr auto kExchangeLimit = 2000ms;

void BM_ContainedServiceExchange(benchmark::State& state) {
    selka::test::TempDir module("selka-exchange-bench");
    const auto program = module.path() / "service";
    std::filesystem::copy_file(SELKA_ECHO_PROBE, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto held = selka::skyweave::open_module_file(program.string());
    auto digest = selka::skyweave::hash_open_file(held->fd());
    selka::skyweave::ServiceLaunch launch;
    launch.program = program.string();
    launch.environment = {{"PROBE_MODE", "line-echo"}};
    auto record = selka::skyweave::spawn_module_service(launch, std::move(*held), *digest, 1);
    if (!record) {
        state.SkipWithError("the service could not be started");
        return;
    }
    const selka::Json payload = std::string(kPayloadCharacters, 'x');
    // The first answer waits for the program to load; only answering is measured.
    if (!selka::skyweave::exchange_module_message(*record, payload, kExchangeLimit)) {
        state.SkipWithError("the service did not answer");
        return;
    }
    for (auto _ : state) {
        auto reply = selka::skyweave::exchange_module_message(*record, payload, kExchangeLimit);
        if (!reply) {
            state.SkipWithError(reply.error().code.c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ContainedServiceExchange)->UseRealTime();

// One line to the child and its whole echo back, with a blocking read.
bool echo_once(int input, int output, const std::string& line, std::string& reply) {
    if (!selka::write_to_child(input, line)) return false;
    reply.clear();
    char buffer[4096];
    while (reply.empty() || reply.back() != '\n') {
        const ssize_t got = ::read(output, buffer, sizeof buffer);
        if (got <= 0) return false;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

void BM_PlainPipeEcho(benchmark::State& state) {
    selka::SpawnOptions options;
    options.program = SELKA_ECHO_PROBE;
    options.argv = {"probe", "line-echo"};
    options.environment = std::vector<std::string>{};
    options.standard_input = selka::ChildStdio::pipe();
    options.standard_output = selka::ChildStdio::pipe();
    auto child = selka::ChildProcess::spawn(options);
    if (!child) {
        state.SkipWithError("the child could not be started");
        return;
    }
    selka::UniqueFd input = child->take_stdin();
    selka::UniqueFd output = child->take_stdout();
    const std::string line = "\"" + std::string(kPayloadCharacters, 'x') + "\"\n";
    std::string reply;
    // The first answer waits for the program to load; only answering is measured.
    if (!echo_once(input.get(), output.get(), line, reply)) {
        state.SkipWithError("the child did not answer");
        return;
    }
    for (auto _ : state) {
        if (!echo_once(input.get(), output.get(), line, reply)) {
            state.SkipWithError("the child did not answer");
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_PlainPipeEcho)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return selka::bench::run_with_ratio(argc, argv,
                                        {"BM_ContainedServiceExchange", "BM_PlainPipeEcho",
                                         "contained exchange / plain pipe echo time ratio", 5.0});
}
