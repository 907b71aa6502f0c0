// Digesting a JSON value means writing its sorted compact text first; this measures
// what that writing costs next to hashing the same bytes directly.
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr std::size_t kDocumentBytes = 1 << 20;

const selka::Json& document() {
    // Built once, on the first call, and then shared, so both benchmarks digest the same document
    // and building it stays outside their timed loops.
    static const selka::Json doc = [] {
        selka::Json records = selka::Json::array();
        std::size_t approx = 0;
        // Records are added until their estimated text reaches 1 MiB, so the last one may
        // overshoot. At 200 bytes each, counting the comma, that takes 5,243 records.
        for (int i = 0; approx < kDocumentBytes; ++i) {
            selka::Json record = {
                {"turn_id", "turn-" + std::to_string(i)},
                {"sequence", i},
                {"score", i * 0.25},
                {"held", i % 3 == 0},
                {"note", "a routed conversation turn with some ordinary text \u00e9"},
                {"labels", {"inbox", "family", "later"}},
            };
            // Measured before the move on the next line, which gives the record's content away.
            approx += record.dump().size() + 1;
            records.push_back(std::move(record));
        }
        return selka::Json{{"schema", "BENCH_V1"}, {"records", std::move(records)}};
    }();
    return doc;
}

void BM_JsonSha256Hex(benchmark::State& state) {
    const auto& doc = document();
    for (auto _ : state)
        benchmark::DoNotOptimize(selka::json_sha256_hex(doc));
    // The text is written once more after timing has ended, only for its length, so both
    // benchmarks report throughput over the same byte count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(selka::write_sorted_compact(doc).size()));
}
BENCHMARK(BM_JsonSha256Hex)->Unit(benchmark::kMillisecond);

void BM_WireSha256Hex(benchmark::State& state) {
    // Writing the text before the loop leaves only the hashing to be timed.
    const std::string text = selka::write_sorted_compact(document());
    for (auto _ : state)
        benchmark::DoNotOptimize(selka::wire_sha256_hex(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WireSha256Hex)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return selka::bench::run_with_ratio(
        argc, argv,
        {"BM_JsonSha256Hex", "BM_WireSha256Hex", "json_sha256_hex / wire_sha256_hex time ratio", 5.0});
}
