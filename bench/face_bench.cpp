// The particle face (ui/selka-home-face.js) in the real WebKitGTK window: one frame of a
// 480 px face in its working state (6,000 drifting, twinkling atoms, the core glow, the
// work paths and the rim) beside a baseline frame in the same page and run: 6,000 dots,
// each in a colour of its own, drawn with `arc` and `fill` at fixed places on a canvas of
// the same side. The page (bench/face_pages) holds both canvases; the face script is
// copied from ui/ at build time, so the benchmark weighs the face the application ships.
//
// The calls are timed natively, ten frames a call, the two variants taking turns
// (bench/page_variants.hpp); each reports its median frame time, and the ratio of the
// medians is set against its target.
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The face may cost at most half again what the plain dots cost.
constexpr double kFaceRatioTarget = 1.5;

constexpr int kFramesPerSample = 10;
constexpr int kSamples = 150;
constexpr int kWarmUpSamples = 20;
constexpr int kFaceSide = 480;

int run(int argc, char** argv) {
    ScratchDirectory scratch("selka-face-bench");
    if (scratch.path().empty()) {
        std::perror("face_bench: cannot make a data directory");
        return 1;
    }
    selka::AppContext context = selka::build_app_context(selka::embedded_asset_set());
    auto app = selka::shell::Builder()
                   .invoke_handler(selka::dispatch_invoke)
                   .build(selka::shell_config_for(context));
    if (!app) {
        std::fprintf(stderr, "face_bench: %s\n", app.error().message.c_str());
        return 1;
    }
    if (auto opened = selka::open_main_window(*app, context, scratch.path()); !opened) {
        std::fprintf(stderr, "face_bench: %s\n", opened.error().c_str());
        return 1;
    }
    WebKitWebView* view = main_webview();
    bool loaded =
        view != nullptr && pump_until([&] {
            return !webkit_web_view_is_loading(view) &&
                   run_in_page(view, "return window.selkaFaceBench?.ready() === true;").json == "true";
        });
    if (!loaded) {
        std::fprintf(stderr, "face_bench: the benchmark page did not load\n");
        return 1;
    }
    ScriptResult setup = run_in_page(view, "return window.selkaFaceBench.setup();");
    const auto shape = nlohmann::json::parse(setup.error.empty() ? setup.json : "{}");
    if (shape.value("side", 0) != kFaceSide || shape.value("baseline", 0) != kFaceSide ||
        shape.value("state", "") != "working") {
        std::fprintf(stderr, "face_bench: the page is not a %d px working face: %s\n", kFaceSide,
                     setup.error.empty() ? setup.json.c_str() : setup.error.c_str());
        return 1;
    }

    std::vector<PageVariant> variants{{"face", "face_frame", {}, {}}, {"baseline", "baseline_dots", {}, {}}};
    const double round_trip = sample_in_turns(
        view, variants, {kFramesPerSample, kWarmUpSamples, kSamples},
        [](const PageVariant* variant, int frames) {
            return fmt::format("return window.selkaFaceBench.run('{}', {});",
                               variant != nullptr ? variant->name : "none", frames);
        },
        "face_bench");
    if (round_trip < 0) return 1;

    // A face that stopped drawing in motion measured nothing worth a ratio.
    const auto stats =
        nlohmann::json::parse(run_in_page(view, "return window.selkaFaceBench.faceStats();").json);
    if (stats.value("state", "") != "working" || stats.value("rim", "") != "on" ||
        stats.value("reduced", true)) {
        std::fprintf(stderr, "face_bench: the face did not draw its working frames: %s\n",
                     stats.dump().c_str());
        return 1;
    }

    std::printf(
        "Particle face in the WebKitGTK %u.%u.%u window: one working frame of a %d px face (6,000 atoms, "
        "%d drawn frames) against 6,000 plain dots on a canvas of the same side\n",
        webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), kFaceSide,
        stats.value("drawn", 0));
    std::printf(
        "  %d samples of %d frames per variant after %d; script round trip %.3f ms (median, taken off "
        "each sample)\n",
        kSamples, kFramesPerSample, kWarmUpSamples, round_trip);
    std::printf("  below, Time is the median frame time and p90_ms its 90th percentile\n");
    std::fflush(stdout);

    register_page_variants(variants);
    return selka::bench::run_with_ratio(
        argc, argv,
        {"face_frame", "baseline_dots", "face / baseline, median frame time ratio", kFaceRatioTarget});
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr)
        return selka::bench::rerun_on_virtual_display("face_bench", argc, argv, SELKA_WITH_DISPLAY);
    return run(argc, argv);
}
