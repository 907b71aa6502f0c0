// Proving the shipped runtime folder against its compiled-in manifest (the start-up
// cost of the records upgrade), beside reading and SHA-256-hashing the same files once
// in the same way. Everything the proof adds to the bare hashing is custody: directory
// walks, owner checks, identities and the final re-check.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "platform/unique_fd.hpp"
#include "ratio_reporter.hpp"
#include "records/resource_manifests.hpp"
#include "records/typed_upgrade_windows.hpp"

namespace {

// Read size for the bare hashing. With full reads, a 150,000-byte file comes in as 65,536, 65,536
// and 18,928 bytes, and a final read of 0 ends its loop.
constexpr std::size_t kReadChunkBytes = 65'536;

// Both benchmarks take their folder from here, so the proof and the bare hashing work on the same
// files.
std::string runtime_folder() {
    auto directory = selka::executable_directory();
    return directory ? (*directory / selka::kRecordsRuntimeFolder).string() : std::string();
}

void BM_ProveRuntimeFolder(benchmark::State& state) {
    const std::string folder = runtime_folder();
    for (auto _ : state) {
        auto proof = selka::verify_resource_manifest(folder, selka::kRecordsRuntimeManifest);
        // SkipWithError doesn't leave the loop by itself, so the break is needed; it also keeps
        // the failed proof from being dereferenced below.
        if (!proof) {
            state.SkipWithError(proof.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(proof->files.size());
    }
}
// GetAdjustedRealTime is given in each benchmark's own unit, so both registrations must name the
// same one or the printed ratio is off by the factor between them.
BENCHMARK(BM_ProveRuntimeFolder)->Unit(benchmark::kMillisecond);

void BM_HashRuntimeFiles(benchmark::State& state) {
    const std::string folder = runtime_folder();
    auto manifest = selka::read_json(selka::kRecordsRuntimeManifest);
    if (!manifest) {
        state.SkipWithError("manifest unreadable");
        return;
    }
    // The manifest is parsed and the paths are joined before the timed loop, so the loop is left
    // with opening, reading and hashing. The keys under "files" serve as paths relative to the
    // folder; the values aren't used.
    std::vector<std::string> paths;
    for (const auto& [name, value] : manifest->at("files").items())
        paths.push_back(folder + "/" + name);
    std::array<char, kReadChunkBytes> chunk;
    for (auto _ : state) {
        for (const std::string& path : paths) {
            selka::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) {
                state.SkipWithError("open failed");
                return;
            }
            // A new digest for each file gives one hash per file, not one over the whole folder.
            selka::Sha256Stream digest;
            for (ssize_t got; (got = ::read(fd.get(), chunk.data(), chunk.size())) > 0;)
                digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
            benchmark::DoNotOptimize(selka::hex_lower(digest.finish()));
        }
    }
}
BENCHMARK(BM_HashRuntimeFiles)->Unit(benchmark::kMillisecond);

} // namespace

// Both names must match the registered functions exactly: the reporter looks the times up by name
// and prints no ratio when one is absent, as when a filter leaves it out.
int main(int argc, char** argv) {
    return selka::bench::run_with_ratio(argc, argv,
                                        {"BM_ProveRuntimeFolder", "BM_HashRuntimeFiles",
                                         "runtime folder proof / bare read+SHA-256 time ratio", 1.5});
}
