// The language layer (ui/selka-i18n.js) in the real WebKitGTK window: what it adds to a
// page that rewrites 1,000 text nodes of UI lines at a time. The page (bench/i18n_pages)
// holds two frames of the same lines, one with the layer and a Spanish pack of 2,500
// entries and three rules, one without. A batch writes every node (half of them pack
// entries, alternating between two wordings so that each write is a change), lets the
// microtask checkpoint run the layer's observer and forces layout. Median and p90 of the
// batch time per frame, and their medians' ratio against its target.
//
// The page's clock is coarsened to whole milliseconds in WebKitGTK, a tenth of a batch
// or more, so the batches are timed here: one sample is one script call running ten
// batches in one frame, less the median of an empty call's round trip (timed alongside),
// divided by ten. Ten keeps the round trip's jitter small beside a sample while a sample
// still follows the engine's pauses closely enough for a p90 to mean something. The
// frames take turns sample by sample, in alternating order, so that the engine's
// collector and compiler, and the machine, weigh on both alike.
//
// The samples are all taken before Google Benchmark runs; each variant then reports its
// median as the time of its one iteration, and the p90 beside it, so that the shared
// ratio reporter compares medians.
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "page_variants.hpp"
#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "selka_tree_paths.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "window_page.hpp"

namespace {

using namespace selka::bench;

// The layer may at most double what the page's own writes and layout cost.
constexpr double kLayerRatioTarget = 2.0;

using namespace std::chrono_literals;

constexpr int kBatchesPerSample = 10;
constexpr int kSamples = 200;
constexpr int kWarmUpSamples = 20;
constexpr int kPhaseBatches = 200;
constexpr int kPhaseChunk = 10;

int run(int argc, char** argv) {
    ScratchDirectory scratch("selka-i18n-bench");
    if (scratch.path().empty()) {
        std::perror("i18n_bench: cannot make a data directory");
        return 1;
    }

    selka::AppContext context = selka::build_app_context(selka::embedded_asset_set());
    selka::shell::ShellConfig config = selka::shell_config_for(context);
    // The command bridge as the application has it, though the page calls no command.
    auto app = selka::shell::Builder().invoke_handler(selka::dispatch_invoke).build(std::move(config));
    if (!app) {
        std::fprintf(stderr, "i18n_bench: %s\n", app.error().message.c_str());
        return 1;
    }
    if (auto opened = selka::open_main_window(*app, context, scratch.path()); !opened) {
        std::fprintf(stderr, "i18n_bench: %s\n", opened.error().c_str());
        return 1;
    }
    WebKitWebView* view = main_webview();
    bool loaded =
        view != nullptr && pump_until([&] {
            return !webkit_web_view_is_loading(view) &&
                   run_in_page(view, "return window.selkaI18nBench?.ready() === true;").json == "true";
        });
    if (!loaded) {
        std::fprintf(stderr, "i18n_bench: the benchmark page did not load\n");
        return 1;
    }
    ScriptResult setup = run_in_page(view, "return await window.selkaI18nBench.setup();");
    if (!setup.error.empty()) {
        std::fprintf(stderr, "i18n_bench: setting up the page: %s\n", setup.error.c_str());
        return 1;
    }
    const auto shape = nlohmann::json::parse(setup.json);
    if (shape.value("language", "") != "es" || shape.value("entries", 0) != 2500) {
        std::fprintf(stderr, "i18n_bench: the layer did not take the pack: %s\n", setup.json.c_str());
        return 1;
    }

    std::vector<PageVariant> variants{
        {"layered", "with_layer", {}, {}},
        {"plain", "without_layer", {}, {}},
    };
    const double round_trip = sample_in_turns(
        view, variants, {kBatchesPerSample, kWarmUpSamples, kSamples},
        [](const PageVariant* variant, int batches) {
            return fmt::format("return await window.selkaI18nBench.run('{}', {});",
                               variant != nullptr ? variant->name : "plain", batches);
        },
        "i18n_bench");
    if (round_trip < 0) return 1;

    // A layered frame that does not show Spanish measured nothing worth a ratio.
    ScriptResult check = run_in_page(view, "return window.selkaI18nBench.check();");
    const auto wrong = nlohmann::json::parse(check.error.empty() ? check.json : "{}");
    if (wrong.value("layered", -1) != 0 || wrong.value("plain", -1) != 0) {
        std::fprintf(stderr, "i18n_bench: the frames do not show the expected lines (wrong per frame: %s)\n",
                     check.error.empty() ? check.json.c_str() : check.error.c_str());
        return 1;
    }

    std::printf(
        "Language layer in the WebKitGTK %u.%u.%u window: %d text nodes rewritten per batch, pack of %d "
        "entries and %d rules (\"%s\")\n",
        webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
        shape.value("lines", 0), shape.value("entries", 0), shape.value("rules", 0),
        shape.value("language", "").c_str());
    std::printf(
        "  %d samples of %d batches per frame after %d; script round trip %.3f ms (median, taken off "
        "each sample); the page's clock steps by %.3g ms\n",
        kSamples, kBatchesPerSample, kWarmUpSamples, round_trip,
        std::strtod(run_in_page(view, "return window.selkaI18nBench.clockStep();").json.c_str(), nullptr));
    std::printf("  below, Time is the median batch time and p90_ms its 90th percentile\n");
    std::printf("  where a batch's time goes by the page's clock, mean of %d batches, ms:\n", kPhaseBatches);
    std::printf("    %-14s %8s %11s %8s\n", "", "writes", "checkpoint", "layout");
    for (const PageVariant& variant : variants) {
        double writes = 0, checkpoint = 0, layout = 0;
        for (int chunk = 0; chunk < kPhaseBatches / kPhaseChunk; ++chunk) {
            ScriptResult phases =
                run_in_page(view, fmt::format("return await window.selkaI18nBench.phases('{}', {});",
                                              variant.name, kPhaseChunk));
            if (!phases.error.empty()) {
                std::fprintf(stderr, "i18n_bench: %s\n", phases.error.c_str());
                return 1;
            }
            const auto means = nlohmann::json::parse(phases.json);
            writes += means.value("writes", 0.0);
            checkpoint += means.value("checkpoint", 0.0);
            layout += means.value("layout", 0.0);
        }
        const double chunks = kPhaseBatches / kPhaseChunk;
        std::printf("    %-14s %8.3f %11.3f %8.3f\n", variant.benchmark, writes / chunks, checkpoint / chunks,
                    layout / chunks);
    }
    std::fflush(stdout);

    register_page_variants(variants);
    return selka::bench::run_with_ratio(argc, argv,
                                        {"with_layer", "without_layer",
                                         "with layer / without layer, median batch time ratio",
                                         kLayerRatioTarget});
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr)
        return selka::bench::rerun_on_virtual_display("i18n_bench", argc, argv, SELKA_WITH_DISPLAY);
    return run(argc, argv);
}
