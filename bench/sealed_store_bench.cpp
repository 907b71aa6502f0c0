// Saving a draft is a locked read-modify-write of a sealed store: open the data
// directory in custody, take the drafts lock, read and unseal the list, add the draft,
// seal it, and replace the file. This measures that against a bare custody replace of
// the same sealed bytes, so what the store adds to the replace shows as a ratio: the
// directory opened once per save, the sealing key read once per process.
//
// Both run in a throwaway user world (its own HOME and data folder, a session bus
// nobody answers), so the sealing key is the owner-only key file there and the real
// keyring is never reached. Before every timed step the drafts file is put back to the
// same list, so every save reads and writes the same amount.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "support/scoped_env.hpp"

#include "manor_client/custody.hpp"
#include "manor_client/drafts.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// About 4 KiB sealed, like the custody benchmark's store.
constexpr int kSeededDrafts = 24;
constexpr std::string_view kDraftText =
    "A few lines the owner wrote and kept for later, as drafts usually are.";

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "sealed_store_bench: %s\n", why.c_str());
    std::exit(1);
}

std::vector<std::uint8_t> read_whole(const fs::path& file) {
    std::error_code failed;
    auto size = fs::file_size(file, failed);
    if (failed) stop("cannot size " + file.string());
    std::vector<std::uint8_t> bytes(size);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) stop("cannot open " + file.string());
    auto got = std::fread(bytes.data(), 1, bytes.size(), in);
    std::fclose(in);
    if (got != bytes.size()) stop("short read of " + file.string());
    return bytes;
}

// A data directory holding a drafts list of kSeededDrafts entries, and the sealed bytes
// of that list (`seeded`) and of the list one save later (`saved`).
struct DraftsWorld {
    test::IsolatedUser user{"selka-bench"};
    fs::path data_dir = user.root() / "app";
    DirCustody custody;
    std::vector<std::uint8_t> seeded;
    std::vector<std::uint8_t> saved;

    DraftsWorld() {
        test::IsolatedUser::make_private_dir(data_dir);
        auto opened = open_custody_dir(data_dir.string(), false, CustodyMode::Private);
        if (!opened) stop("open_custody_dir: " + opened.error().text());
        custody = std::move(*opened);
        for (int i = 0; i < kSeededDrafts; ++i)
            save();
        seeded = read_whole(data_dir / kDraftsFileName);
        save();
        saved = read_whole(data_dir / kDraftsFileName);
        restore();
    }

    void save() {
        if (auto queued = queue_outbox_draft(data_dir.string(), kDraftText); !queued)
            stop("queue_outbox_draft: " + queued.error().display());
    }

    // Puts the seeded list back, untimed, before every measured step.
    void restore() {
        if (auto replaced = replace_custody_file(custody, kDraftsFileName, seeded); !replaced)
            stop("restoring the drafts file: " + replaced.error().text());
    }
};

void BM_DraftsSave(benchmark::State& state) {
    DraftsWorld world;
    for (auto _ : state) {
        world.save();
        state.PauseTiming();
        world.restore();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(world.saved.size()));
}
BENCHMARK(BM_DraftsSave)->Unit(benchmark::kMicrosecond);

void BM_CustodyReplaceOfTheSealedBytes(benchmark::State& state) {
    DraftsWorld world;
    for (auto _ : state) {
        if (auto replaced = replace_custody_file(world.custody, kDraftsFileName, world.saved); !replaced)
            stop("replace_custody_file: " + replaced.error().text());
        state.PauseTiming();
        world.restore();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(world.saved.size()));
}
BENCHMARK(BM_CustodyReplaceOfTheSealedBytes)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace selka

int main(int argc, char** argv) {
    return selka::bench::run_with_ratio(argc, argv,
                                        {"BM_DraftsSave", "BM_CustodyReplaceOfTheSealedBytes",
                                         "drafts save / custody replace of the same sealed bytes time ratio",
                                         1.5});
}
