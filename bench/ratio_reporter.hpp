#pragma once

// A benchmark program that compares two benchmarks prints the usual table, then the
// first one's time as a ratio of the second's and, where there is one, the target the
// ratio must stay within and whether it does.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace selka::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string numerator, std::string denominator, std::string label,
                  std::optional<double> target = std::nullopt)
        : numerator_(std::move(numerator)), denominator_(std::move(denominator)), label_(std::move(label)),
          target_(target) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto top = times_.find(numerator_);
        auto bottom = times_.find(denominator_);
        if (top == times_.end() || bottom == times_.end() || bottom->second <= 0) return;
        const double ratio = top->second / bottom->second;
        GetOutputStream() << label_ << ": " << ratio;
        if (target_)
            GetOutputStream() << " (target at most " << *target_ << ": "
                              << (ratio <= *target_ ? "met" : "NOT MET") << ")";
        GetOutputStream() << "\n";
    }

private:
    std::string numerator_;
    std::string denominator_;
    std::string label_;
    std::optional<double> target_;
    std::map<std::string, double> times_;
};

// Runs every registered benchmark with the ratio reporter; the body of a main().
inline int run_with_ratio(int argc, char** argv, RatioReporter reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace selka::bench
