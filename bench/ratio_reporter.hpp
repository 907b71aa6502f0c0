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

// One comparison: the numerator's time over the denominator's, and its target.
struct Ratio {
    std::string numerator;
    std::string denominator;
    std::string label;
    std::optional<double> target = std::nullopt;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::string numerator, std::string denominator, std::string label,
                  std::optional<double> target = std::nullopt)
        : ratios_{Ratio{std::move(numerator), std::move(denominator), std::move(label), target}} {}
    // Several comparisons of one run, printed in the order given.
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const Ratio& wanted : ratios_)
            print(wanted);
    }

private:
    void print(const Ratio& wanted) {
        auto top = times_.find(wanted.numerator);
        auto bottom = times_.find(wanted.denominator);
        if (top == times_.end() || bottom == times_.end() || bottom->second <= 0) return;
        const double ratio = top->second / bottom->second;
        GetOutputStream() << wanted.label << ": " << ratio;
        if (wanted.target)
            GetOutputStream() << " (target at most " << *wanted.target << ": "
                              << (ratio <= *wanted.target ? "met" : "NOT MET") << ")";
        GetOutputStream() << "\n";
    }

    std::vector<Ratio> ratios_;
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
