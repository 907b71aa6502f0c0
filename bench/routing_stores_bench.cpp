// The routing handler re-reads the stores before every command, and the consent
// operations compare them with the disk. Over a ledger of 20,000 frozen turns this
// measures both beside one plain read_json of the turn file, the least any check of
// that file must do: the scratch check (a load that renames nothing, then the owner and
// thread file checks) and stores_match_disk.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_dir.hpp"

#include "manor_client/digests.hpp"
#include "routing/consent_records.hpp"
#include "routing/routing_stores.hpp"
#include "routing/store_files.hpp"
#include "routing/turn_ledger.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr int kLedgerTurns = 20'000;
// Limit for both ratios, itself included: if read_json takes 30 ms, a check of up to 90 ms is
// reported as met.
constexpr double kTargetRatio = 3.0;

// Ends the whole process, so after a failure no ratio is printed. std::exit still destroys
// finished statics, among them a fully built LedgerWorld.
[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "routing_stores_bench: %s\n", why.c_str());
    std::exit(1);
}

// The grants and the frozen turns are all built for this one route.
Json route() {
    return Json::object(
        {{"brain", "QIM"}, {"provider", "local"}, {"model_id", "qim-7"}, {"route_generation", "g1"}});
}

// A store directory with one standing grant, one thread grant and the ledger.
struct LedgerWorld {
    // Must stay declared before dir, whose initialiser calls temp.path(); members are initialised
    // in declaration order.
    test::TempDir temp{"selka-bench"};
    fs::path dir = temp.path() / "route-receipts";
    std::string binding = json_sha256_hex(Json::array({"dev-bench", "manor-bench"}));
    RoutingState state;

    LedgerWorld() {
        fs::create_directory(dir);
        state = load_routing_stores(dir.string(), binding, true);
        Proof standing = build_consent_proof(state, route(), kScopeForever, true, 1);
        standing.status = kStatusActive;
        state.owner.grants.push_back(standing);
        Proof thread = build_thread_consent_proof(binding, route(), "thread-bench");
        thread.status = kStatusActive;
        state.threads.grants.push_back(ThreadGrant{"thread-bench", thread});
        // Each turn gets its own message id, "message-0" to "message-19999", and a turn id derived
        // from it and the binding, so the ledger holds distinct turns in one thread.
        for (int i = 0; i < kLedgerTurns; ++i) {
            Frozen turn;
            turn.client_message_id = "message-" + std::to_string(i);
            turn.turn_id = derive_turn_id(binding, turn.client_message_id);
            turn.thread_id = "thread-bench";
            turn.payload_sha256 = wire_sha256_hex(turn.client_message_id);
            turn.context = build_consent_proof(state, route(), kScopeOnce, false, 0).context;
            turn.expected_lease_id = JsonBox(Json("lease-bench"));
            record_frozen_turn(state, std::move(turn));
        }
        // The state built in memory has to be on disk before anything is timed, since the checks
        // below compare the two. The first save that fails stops the program.
        if (!save_owner_file(state) || !save_thread_file(state) || !save_turn_file(state))
            stop("cannot save");
        // Loads the saved files back once in the mode the scratch benchmark uses, so a ledger that
        // would be held is caught here and not during a measurement.
        if (load_routing_stores(dir.string(), binding, true, StoreLoad::Scratch).store_hold) stop("held");
    }
};

// Built on the first call and shared by all three benchmarks. The library may call a benchmark
// function several times while it settles the iteration count, and the static keeps those calls
// from building and saving 20,000 turns again. Callers fetch it before their loop, which leaves
// the building out of the timings.
LedgerWorld& world() {
    static LedgerWorld built;
    return built;
}

// The denominator of both ratios. Reading the file, parsing it and freeing the text and the value
// all fall inside the timed loop, just as the scratch check pays for destroying its loaded state.
void BM_ReadJsonOfTurnFile(benchmark::State& s) {
    LedgerWorld& w = world();
    for (auto _ : s) {
        auto text = read_store_file(w.dir, kTurnFileName);
        if (!text) stop(text.error());
        auto value = read_json(*text);
        if (!value) stop("read_json");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ReadJsonOfTurnFile)->Unit(benchmark::kMillisecond);

void BM_ScratchStoreCheck(benchmark::State& s) {
    LedgerWorld& w = world();
    for (auto _ : s) {
        RoutingState scratch = load_routing_stores(w.dir.string(), w.binding, true, StoreLoad::Scratch);
        // The owner and thread files are checked against the long-lived state, not the scratch
        // one. The && stops at the first failure, so a timed iteration that passes has done all
        // the checks.
        bool sound = read_owner_file(w.state) && read_thread_file(w.state) && !scratch.store_hold;
        if (!sound) stop("the scratch check failed");
        benchmark::DoNotOptimize(scratch);
    }
}
BENCHMARK(BM_ScratchStoreCheck)->Unit(benchmark::kMillisecond);

void BM_StoresMatchDisk(benchmark::State& s) {
    LedgerWorld& w = world();
    for (auto _ : s) {
        if (!stores_match_disk(w.state)) stop("the stores differ from the disk");
    }
}
// All three benchmarks share one unit, because the reporter divides the times as they are
// reported.
BENCHMARK(BM_StoresMatchDisk)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace selka

int main(int argc, char** argv) {
    using selka::bench::Ratio;
    // Both comparisons divide by the same read_json time, so they can be read against each other.
    // The reporter is named outright because its constructor from a vector is explicit.
    return selka::bench::run_with_ratio(argc, argv,
                                        selka::bench::RatioReporter(std::vector<Ratio>{
                                            {"BM_ScratchStoreCheck", "BM_ReadJsonOfTurnFile",
                                             "scratch store check / read_json", selka::kTargetRatio},
                                            {"BM_StoresMatchDisk", "BM_ReadJsonOfTurnFile",
                                             "stores_match_disk / read_json", selka::kTargetRatio},
                                        }));
}
