// Thousands of kills of a sending process: the send crash probe prepares and confirms
// against the stand-in provider and is SIGKILLed at each step of the send in turn, while
// the stand-in holds its send, or at a random instant; after each kill a new probe
// re-confirms everything tried and the journal and the stand-in's record of sent mail
// are checked (tests/outgoing/send_crash_kit.hpp). A fresh mail folder is taken every
// few hundred kills, well before the journal's 1,024 records. Any violation fails the
// run. SELKA_KILL_BENCH_RUNS sets the number of kills (default 2,000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "outgoing/send_crash_kit.hpp"
#include "selka_tree_paths.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace selka;

constexpr int kDefaultRuns = 2'000;
// Two records a run: a fresh folder long before the journal holds 1,024.
constexpr int kRunsPerWorld = 100;
constexpr int kLatestKillMicros = 400'000;

int runs_wanted() {
    const char* text = std::getenv("SELKA_KILL_BENCH_RUNS");
    const int runs = text != nullptr ? std::atoi(text) : kDefaultRuns;
    return runs > 0 ? runs : kDefaultRuns;
}

} // namespace

int main() {
    const int runs = runs_wanted();
    test::ProviderPeer peer;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> kind(0, static_cast<int>(test::kSendCrashSteps.size()) + 1);
    std::uniform_int_distribution<int> instant(0, kLatestKillMicros);
    std::size_t violations = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int first = 0; first < runs; first += kRunsPerWorld) {
        peer.reset();
        test::IsolatedUser user{"selka-outgoing-kill-bench"};
        test::SendCrashWorld world(peer, test::prepare_mail_folder(user, SELKA_GMAIL_SETUP_FIXTURE),
                                   SELKA_OUTGOING_SEND_PROBE);
        for (int run = first; run < std::min(runs, first + kRunsPerWorld); ++run) {
            const int chosen = kind(random);
            const std::string label = "kill " + std::to_string(run);
            if (chosen < static_cast<int>(test::kSendCrashSteps.size()))
                world.run_once(label, std::string(test::kSendCrashSteps[static_cast<std::size_t>(chosen)]),
                               false, std::nullopt, random);
            else if (chosen == static_cast<int>(test::kSendCrashSteps.size()))
                world.run_once(label, "", true, std::nullopt, random);
            else
                world.run_once(label, "", false, std::chrono::microseconds(instant(random)), random);
        }
        world.check_all("world of kill " + std::to_string(first));
        for (const std::string& violation : world.violations())
            std::fprintf(stderr, "violation: %s\n", violation.c_str());
        violations += world.violations().size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("outgoing_kill_bench: %d kills in %.1f s (%.1f ms a kill), %zu violations\n", runs, seconds,
                1000.0 * seconds / runs, violations);
    return violations == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
