#pragma once

// Two variants of one page's work timed against each other in the real WebKitGTK window.
// The page's clock is coarsened to whole milliseconds there, so each call is timed here:
// a sample is one script call running a few units of one variant, less the median of an
// empty call's round trip (timed alongside), divided by the units per call. The variants
// take turns sample by sample, in alternating order, so that the engine's collector and
// compiler, and the machine, weigh on both alike. Each variant then reports its median
// as the time of its one iteration, and the p90 beside it, so that the shared ratio
// reporter compares medians.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "window_page.hpp"

namespace selka::bench {

// One variant: the name its page script knows it by, its benchmark's name, and its
// times in milliseconds (whole calls, then per unit).
struct PageVariant {
    const char* name;
    const char* benchmark;
    std::vector<double> raw;
    std::vector<double> units;
};

inline void report_page_variant(benchmark::State& state, const PageVariant* variant) {
    const double median = percentile(variant->units, 0.5);
    for (auto _ : state)
        state.SetIterationTime(median / 1000.0);
    state.counters["p90_ms"] = percentile(variant->units, 0.9);
    state.counters["samples"] = static_cast<double>(variant->units.size());
}

struct Sampling {
    int units_per_call;
    int warm_up;
    int samples;
};

// Takes the samples of every variant; `script(variant, units)` gives the body of a call
// running that many units (nullptr and 0: the empty call). The median round trip in ms,
// or a negative value when a call failed (said on the standard error stream).
inline double sample_in_turns(WebKitWebView* view, std::vector<PageVariant>& variants,
                              const Sampling& sampling,
                              const std::function<std::string(const PageVariant*, int)>& script,
                              const char* program) {
    std::vector<double> round_trips;
    auto timed_call = [&](const std::string& body, std::vector<double>* out, bool keep) {
        auto start = std::chrono::steady_clock::now();
        ScriptResult result = run_in_page(view, body);
        double took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!result.error.empty()) {
            std::fprintf(stderr, "%s: %s\n", program, result.error.c_str());
            return false;
        }
        if (keep) out->push_back(took);
        return true;
    };
    const std::string empty_call = script(nullptr, 0);
    for (int sample = 0; sample < sampling.warm_up + sampling.samples; ++sample) {
        const bool keep = sample >= sampling.warm_up;
        if (!timed_call(empty_call, &round_trips, keep)) return -1;
        for (std::size_t turn = 0; turn < variants.size(); ++turn) {
            PageVariant& variant = variants[(static_cast<std::size_t>(sample) + turn) % variants.size()];
            if (!timed_call(script(&variant, sampling.units_per_call), &variant.raw, keep)) return -1;
        }
    }
    const double round_trip = percentile(round_trips, 0.5);
    for (PageVariant& variant : variants)
        for (double call : variant.raw)
            variant.units.push_back((call - round_trip) / sampling.units_per_call);
    return round_trip;
}

// Registers one benchmark a variant, each reporting its median.
inline void register_page_variants(const std::vector<PageVariant>& variants) {
    for (const PageVariant& variant : variants)
        benchmark::RegisterBenchmark(variant.benchmark, report_page_variant, &variant)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

} // namespace selka::bench
