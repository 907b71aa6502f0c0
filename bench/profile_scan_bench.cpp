// A refresh of a folder source of 4,096 entries (16 folders, 256 small CSV tables and
// 3,823 files of other kinds) beside a plain recursive readdir and read of the same
// tree. Every entry of the refresh is opened through the selected-source custody checks
// and its identity taken before and after it is used; that is the price of reading the
// owner's files safely, and it must stay far inside the refresh's 10-second limit.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/json_full.hpp"
#include "ratio_reporter.hpp"
#include "support/temp_dir.hpp"

#include "platform/unique_fd.hpp"
#include "profile/refresh_context.hpp"
#include "profile/source_scan.hpp"
#include "profile/source_selection.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 16;
constexpr int kTablesPerFolder = 16;
constexpr int kOtherFiles =
    4'095 - kFolders - kFolders * kTablesPerFolder; // the chosen folder is the 4,096th
constexpr double kTargetRatio = 50.0;

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "profile_scan_bench: %s\n", why.c_str());
    std::exit(1);
}

void write_small(const fs::path& path, const std::string& content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        stop("cannot write " + path.string());
}

struct Tree {
    test::TempDir temp{"selka-bench"};
    fs::path root = temp.path() / "Family Notes";

    Tree() {
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all);
        int others = kOtherFiles;
        for (int folder = 0; folder < kFolders; ++folder) {
            const fs::path dir = root / ("folder-" + std::to_string(folder));
            fs::create_directory(dir);
            fs::permissions(dir, fs::perms::owner_all);
            for (int table = 0; table < kTablesPerFolder; ++table)
                write_small(dir / ("table-" + std::to_string(table) + ".csv"),
                            "topic,label\nchess,Board games\nastronomy,Stars " + std::to_string(table) +
                                "\n");
            const int here = folder + 1 < kFolders ? kOtherFiles / kFolders + 1 : others;
            for (int other = 0; other < here && others > 0; ++other, --others)
                write_small(dir / ("photo-" + std::to_string(other) + ".png"), "\x89PNG small");
        }
    }
};

Tree& tree() {
    static Tree made;
    return made;
}

void BM_ProfileRefresh(benchmark::State& state) {
    const auto selected = select_profile_source(tree().root.string());
    if (!selected) stop("selection refused: " + std::string(selected.error()));
    for (auto _ : state) {
        Json source = *selected;
        RefreshContext context = new_refresh_context();
        const auto refreshed = refresh_profile_source(source, context);
        if (!refreshed) stop("refresh failed: " + std::string(refreshed.error()));
        if (context.files_read != kFolders * kTablesPerFolder || !context.limits.empty() ||
            context.entries_seen != 4'096)
            stop("refresh did not read the whole tree: " + refresh_summary(context).dump());
        benchmark::DoNotOptimize(context.records_read);
    }
}
BENCHMARK(BM_ProfileRefresh)->Unit(benchmark::kMillisecond);

// Reads every file below `dir`: what any walk of the tree must at least do.
std::size_t plain_walk(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) stop("cannot list " + dir.string());
    std::size_t bytes = 0;
    char buffer[4'096];
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path child = dir / entry->d_name;
        if (entry->d_type == DT_DIR) {
            bytes += plain_walk(child);
            continue;
        }
        UniqueFd fd(::open(child.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) stop("cannot open " + child.string());
        for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
            bytes += static_cast<std::size_t>(got);
    }
    return bytes;
}

void BM_PlainWalk(benchmark::State& state) {
    const fs::path root = tree().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_walk(root));
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace selka

int main(int argc, char** argv) {
    return selka::bench::run_with_ratio(
        argc, argv,
        selka::bench::RatioReporter("BM_ProfileRefresh", "BM_PlainWalk",
                                    "profile refresh / plain walk of the same 4,096 entries",
                                    selka::kTargetRatio));
}
