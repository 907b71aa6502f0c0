// A store write is a locked replace under custody: reopen and check the directory,
// check the target, write and fsync a temporary file, rename, fsync the directory.
// This measures that against the bare write + fsync + rename (+ directory fsync) of the
// same bytes, so the checks' share beyond the fsyncs shows as a ratio.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "manor_client/custody.hpp"
#include "platform/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kStoreBytes = 4096;

// Built on the first call and shared by both benchmarks, so they write identical bytes. The text
// repeats the alphabet: index 25 is 'z' and index 26 is 'a' again.
const std::vector<std::uint8_t>& store_content() {
    static const std::vector<std::uint8_t> content = [] {
        std::vector<std::uint8_t> bytes(kStoreBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
        return bytes;
    }();
    return content;
}

// A private directory for one benchmark, removed afterwards.
class BenchDir {
public:
    BenchDir() {
        std::string pattern = (fs::temp_directory_path() / "selka-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string
        // and is copied to path_ only after the call. If this throws, the destructor does not run,
        // and no directory was made.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BenchDir() {
        // The error_code overload reports a failed removal instead of throwing, as an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_LockedCustodyReplace(benchmark::State& state) {
    BenchDir dir;
    // Opening happens once, outside the timed loop; only the lock and the replace are measured.
    auto custody =
        selka::open_custody_dir((dir.path() / "store").string(), true, selka::CustodyMode::Private);
    if (!custody) {
        state.SkipWithError(custody.error().text().c_str());
        return;
    }
    const auto& content = store_content();
    for (auto _ : state) {
        // The lock is declared inside the loop body, so it outlives the replace below and is
        // destroyed before the next iteration takes a new one.
        auto lock = selka::lock_custody_file(*custody, ".store.lock", 0ns);
        if (!lock) {
            state.SkipWithError(lock.error().text().c_str());
            break;
        }
        auto replaced = selka::replace_custody_file(*custody, "store.json", content);
        if (!replaced) {
            state.SkipWithError(replaced.error().text().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kStoreBytes));
}
BENCHMARK(BM_LockedCustodyReplace)->Unit(benchmark::kMicrosecond);

void BM_PlainWriteFsyncRename(benchmark::State& state) {
    BenchDir dir;
    const fs::path temporary = dir.path() / ".store.json.tmp";
    const fs::path target = dir.path() / "store.json";
    // Kept open across iterations, so the loop pays for syncing the directory but not for opening
    // it.
    selka::UniqueFd dir_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto& content = store_content();
    for (auto _ : state) {
        // O_EXCL refuses an existing temporary file. Each successful iteration renames it away,
        // which lets the next one create it again.
        selka::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // The order matters: the content is synced before the rename gives it the final name, and
        // the directory is synced last so that the rename itself reaches the disk. The chain stops
        // at the first failure, and a short write counts as one.
        if (!fd ||
            ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
            ::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0 ||
            ::fsync(dir_fd.get()) != 0) {
            state.SkipWithError("plain write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kStoreBytes));
}
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // The first two strings must match the registered function names. With a ratio of 1.3, a plain
    // write of 1,000 microseconds corresponds to a locked replace of 1,300.
    return selka::bench::run_with_ratio(argc, argv,
                                        {"BM_LockedCustodyReplace", "BM_PlainWriteFsyncRename",
                                         "locked custody replace / plain write+fsync+rename time ratio",
                                         1.3});
}
