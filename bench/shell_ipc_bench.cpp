// The command bridge's round trip in the real WebKitGTK window: a page script invokes
// trivial native commands through the real dispatcher (the synchronous ormin_kill_ready
// and an asynchronous command that answers from a worker) and fetches an asset of the
// same size as the first one's reply from the app scheme. Median and p99 of 2,000 calls
// each.
//
// The roads are timed interleaved: every round calls each road once, starting at a
// different road each time, so that whatever else the machine does at a moment weighs on
// all of them alike. Timed one road after another, the pool-to-fetch ratio read anywhere
// from 0.8 to 1.7 between runs on a shared machine: the two were measured seconds apart.
// The ratio is also given for each of a few blocks of rounds, so its spread shows.
//
// The page's own clock is coarsened to whole milliseconds, too coarse for these times,
// so each call is timed here: the benchmark asks the page to run one call and waits for
// its answer. That adds the engine's script round trip to every sample, which is timed
// alone too (the "script only" row) so that it can be told apart.
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "load_average.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "window_page.hpp"

namespace {

using namespace selka::bench;

// What a command answered from the worker pool may cost: under a millisecond, and
// within a tenth more than fetching an asset of the reply's size over the app's own
// scheme.
constexpr double kPoolMedianTargetMs = 1.0;
constexpr double kPoolToFetchTarget = 1.1;

using namespace std::chrono_literals;
using selka::Json;

constexpr int kCalls = 2000;
constexpr int kWarmUp = 200;
constexpr int kRatioBlocks = 5; // kCalls / kRatioBlocks rounds each

int run() {
    // The engine's network process may still write the page's storage after the run:
    // the scratch directory lies where the virtual display's wrapper cleans up.
    ScratchDirectory scratch("selka-shell-bench");
    if (scratch.path().empty()) {
        std::perror("shell_ipc_bench: cannot make a data directory");
        return 1;
    }
    const std::filesystem::path& data_directory = scratch.path();

    selka::AppContext context = selka::build_app_context(selka::embedded_asset_set());
    selka::shell::ShellConfig config = selka::shell_config_for(context);
    // The application's policy keeps fetch() to the command bridge; the benchmark page
    // also fetches from its own origin, the asset it compares with.
    config.serve_asset = [serve = config.serve_asset](std::string_view path) {
        auto asset = serve(path);
        if (asset && asset->content_security_policy) {
            std::string& policy = *asset->content_security_policy;
            auto at = policy.find("connect-src ");
            if (at != std::string::npos) policy.insert(at + 12, "'self' ");
        }
        return asset;
    };
    auto app = selka::shell::Builder().invoke_handler(selka::dispatch_invoke).build(std::move(config));
    if (!app) {
        std::fprintf(stderr, "shell_ipc_bench: %s\n", app.error().message.c_str());
        return 1;
    }
    if (auto opened = selka::open_main_window(*app, context, data_directory); !opened) {
        std::fprintf(stderr, "shell_ipc_bench: %s\n", opened.error().c_str());
        return 1;
    }
    WebKitWebView* view = main_webview();
    bool loaded =
        view != nullptr && pump_until([&] {
            return !webkit_web_view_is_loading(view) &&
                   run_in_page(view, "return typeof window.selkaBench === 'object';").json == "true";
        });
    if (!loaded) {
        std::fprintf(stderr, "shell_ipc_bench: the benchmark page did not load\n");
        return 1;
    }
    const std::pair<const char*, const char*> roads[] = {
        {"none", "script only (no call): the engine's own round trip"},
        {"ipc_sync", "invoke ormin_kill_ready (synchronous, reply \"false\")"},
        {"ipc_async", "invoke selka_owner_display_name (worker pool)"},
        {"fetch", "fetch /reply-size.txt from selka:// (the same 5 bytes)"},
    };
    std::printf(
        "Command bridge round trip in the WebKitGTK %u.%u.%u window, %d interleaved calls each after %d, ms "
        "(load average %s):\n",
        webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), kCalls, kWarmUp,
        load_average().c_str());
    std::printf("  %-60s %8s %8s\n", "", "median", "p99");
    constexpr std::size_t kRoads = std::size(roads);
    std::vector<std::string> scripts;
    for (const auto& [road, name] : roads)
        scripts.push_back(fmt::format("return await window.selkaBench.road('{}');", road));
    std::vector<std::vector<double>> times(kRoads);
    for (int round = 0; round < kWarmUp + kCalls; ++round) {
        for (std::size_t step = 0; step < kRoads; ++step) {
            const std::size_t at = (static_cast<std::size_t>(round) + step) % kRoads;
            auto start = std::chrono::steady_clock::now();
            ScriptResult result = run_in_page(view, scripts[at]);
            auto took =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (!result.error.empty()) {
                std::fprintf(stderr, "shell_ipc_bench: %s: %s\n", roads[at].first, result.error.c_str());
                return 1;
            }
            if (round >= kWarmUp) times[at].push_back(took);
        }
    }
    std::map<std::string, std::size_t> index;
    for (std::size_t at = 0; at < kRoads; ++at) {
        index[roads[at].first] = at;
        std::printf("  %-60s %8.3f %8.3f\n", roads[at].second, percentile(times[at], 0.5),
                    percentile(times[at], 0.99));
    }
    const std::vector<double>& pool_times = times[index["ipc_async"]];
    const std::vector<double>& fetch_times = times[index["fetch"]];
    const double pool = percentile(pool_times, 0.5);
    const double ratio = pool / percentile(fetch_times, 0.5);
    std::string block_ratios;
    constexpr std::size_t kBlock = kCalls / kRatioBlocks;
    for (std::size_t block = 0; block < kRatioBlocks; ++block) {
        auto slice = [&](const std::vector<double>& all) {
            auto first = all.begin() + static_cast<std::ptrdiff_t>(block * kBlock);
            return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(kBlock));
        };
        block_ratios += fmt::format("{}{:.3f}", block == 0 ? "" : ", ",
                                    percentile(slice(pool_times), 0.5) / percentile(slice(fetch_times), 0.5));
    }
    std::printf("  worker-pool command median: %.3f ms (target under %.1f ms: %s)\n", pool,
                kPoolMedianTargetMs, pool < kPoolMedianTargetMs ? "met" : "NOT MET");
    std::printf("  worker-pool command / asset fetch median ratio: %.3f (target at most %.1f: %s)\n", ratio,
                kPoolToFetchTarget, ratio <= kPoolToFetchTarget ? "met" : "NOT MET");
    std::printf("  the same ratio in %d blocks of %zu rounds: %s\n", kRatioBlocks, kBlock,
                block_ratios.c_str());
    std::printf(
        "  reply bodies: invoke %s, fetch %s\n",
        run_in_page(view, "return JSON.stringify(await window.selkaBench.road('ipc_sync'));").json.c_str(),
        run_in_page(view, "return await window.selkaBench.road('fetch');").json.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr)
        return selka::bench::rerun_on_virtual_display("shell_ipc_bench", argc, argv, SELKA_WITH_DISPLAY);
    return run();
}
