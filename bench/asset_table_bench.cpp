// Serving from the embedded asset table decompresses the entry on every request. This
// measures that per-request cost for the page and for the largest script, next to
// reading the same bytes uncompressed from a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "context/asset_table.hpp"
#include "platform/unique_fd.hpp"
#include "selka_tree_paths.hpp"

namespace {

namespace fs = std::filesystem;

// Opening, reading and closing happen on each call, so a caller that times this function times all
// three. A file that cannot be opened gives an empty string, and a read that returns zero or an
// error ends the loop with the bytes gathered so far.
std::string read_whole_file(const fs::path& path) {
    selka::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (!fd) return bytes;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void get_from_table(benchmark::State& state, std::string key) {
    // Obtained before the loop, so the timed part is only the lookup and whatever get does to
    // produce the bytes.
    const selka::AssetSet assets = selka::embedded_asset_set();
    std::size_t size = 0;
    for (auto _ : state) {
        auto asset = assets.get(key);
        if (!asset) {
            // SkipWithError does not leave the loop by itself; the break is needed so that the
            // missing asset is not dereferenced below.
            state.SkipWithError("entry missing from the table");
            break;
        }
        size = asset->bytes.size();
        benchmark::DoNotOptimize(asset->bytes.data());
    }
    // The size comes from the last iteration and stands for all of them, as the entry is the same
    // each time: 1,000 iterations over 2,048 bytes report 2,048,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void read_from_file(benchmark::State& state, fs::path path) {
    std::size_t size = 0;
    for (auto _ : state) {
        std::string bytes = read_whole_file(path);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

// The largest ".js" or ".mjs" file of the UI folder, as its table key and path.
std::optional<std::pair<std::string, fs::path>> largest_script() {
    std::optional<std::pair<std::string, fs::path>> best;
    std::uintmax_t best_size = 0;
    for (const auto& entry : fs::recursive_directory_iterator(SELKA_UI_DIR)) {
        auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".js" && extension != ".mjs")) continue;
        // Testing `best` first lets an empty file become the first candidate, since its size of 0
        // would otherwise fail against the initial best_size of 0. Of two files of equal size, the
        // one met first stays.
        if (best && entry.file_size() <= best_size) continue;
        best_size = entry.file_size();
        // Keys are the path below the UI folder with a leading slash and forward slashes:
        // js/app.js in that folder becomes "/js/app.js".
        std::string key = "/";
        key.append(entry.path().lexically_relative(SELKA_UI_DIR).generic_string());
        best.emplace(std::move(key), entry.path());
    }
    return best;
}

// One label yields two benchmarks, so "index.html" appears as "get/index.html" and
// "file/index.html". The key and the path must name the same content for the pair to be
// comparable.
void register_pair(std::string_view label, const std::string& key, const fs::path& path) {
    std::string get_name = fmt::format("get/{}", label);
    std::string file_name = fmt::format("file/{}", label);
    benchmark::RegisterBenchmark(get_name.c_str(), get_from_table, key)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(file_name.c_str(), read_from_file, path)->Unit(benchmark::kMicrosecond);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken its own flags out of argv, so anything left besides the program
    // name is an unknown argument.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_pair("index.html", "/index.html", fs::path(SELKA_UI_DIR) / "index.html");
    if (auto script = largest_script())
        register_pair(fmt::format("largest-script{}", script->first), script->first, script->second);
    else
        std::fprintf(stderr, "asset_table_bench: ui/ holds no script yet; only the page is measured\n");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
