#pragma once

// A small registry for the registry tests: a catalogue directory with two modules and an
// empty place for the registry root, both in one temporary directory, and receipts built
// from the few members a caller fills.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "skyweave/registry.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kWeatherSeal(64, 'a');
inline const std::string kClocksSeal(64, 'c');

// Registry work in tests waits this long for the lock, not the real five seconds.
inline constexpr std::chrono::nanoseconds kTestLockWait = 50ms;

// registry.json as shipped: indented, keys sorted, a final line feed.
inline std::string catalogue_text(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string text = "{\n  \"modules\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        text += i == 0 ? "\n" : ",\n";
        text += "    {\n      \"module_id\": \"" + rows[i].first + "\",\n      \"module_sha256\": \"" +
                std::string(64, static_cast<char>('a' + i * 2)) + "\",\n      \"module_version\": \"" +
                rows[i].second + "\"\n    }";
    }
    text += rows.empty() ? "],\n" : "\n  ],\n";
    return text + "  \"schema\": \"SELKA_MODULE_CATALOGUE_V1\"\n}\n";
}

inline std::string shipped_catalogue() {
    return catalogue_text({{"selka.weather", "1.2.1"}, {"selka.clocks", "1.0.0"}});
}

// The registry over `catalogue` with its root at `root`, waiting kTestLockWait for the lock.
inline RegistryResult<ModuleRegistry> open_test_registry(const fs::path& catalogue, const fs::path& root) {
    return open_module_registry(catalogue.string(), root.string(), kTestLockWait);
}

// As open_test_registry, for tests that cannot go on without it.
inline ModuleRegistry must_open_registry(const fs::path& catalogue, const fs::path& root) {
    auto registry = open_test_registry(catalogue, root);
    if (!registry) throw std::runtime_error("open_module_registry: " + registry.error().code);
    return std::move(*registry);
}

struct RegistryPlace {
    selka::test::TempDir temp{"skyweave-registry"};
    fs::path catalogue = temp.path() / "catalogue";
    fs::path root = temp.path() / "data" / "skyweave";

    RegistryPlace() {
        selka::test::make_dir(catalogue);
        selka::test::write_file(catalogue / "registry.json", shipped_catalogue());
    }

    RegistryResult<ModuleRegistry> open() const { return open_test_registry(catalogue, root); }

    ModuleRegistry must_open() const { return must_open_registry(catalogue, root); }

    // One registry operation's frame: the lock, then the load.
    RegistryResult<ReceiptJournal> load(const ModuleRegistry& registry) const {
        auto lock = lock_registry(root.string(), kTestLockWait);
        if (!lock) return tl::make_unexpected(lock.error());
        return load_registry(registry);
    }
};

// A receipt with the members the caller of an append fills; the rest stay empty.
inline Receipt step(std::string module_id, std::string event, std::string state, std::string health,
                    std::uint64_t instance = 1, std::vector<std::string> permissions = {},
                    bool removed = false) {
    Receipt r;
    r.module_id = std::move(module_id);
    r.module_version = r.module_id == "selka.clocks" ? "1.0.0" : "1.2.1";
    r.module_sha256 = r.module_id == "selka.clocks" ? kClocksSeal : kWeatherSeal;
    r.instance = instance;
    r.event = std::move(event);
    r.state = std::move(state);
    r.permissions = std::move(permissions);
    r.health = std::move(health);
    r.removed = removed;
    r.timestamp_ns = "1700000000000000000"; // an append sets its own
    return r;
}

inline Receipt install(std::string module_id, std::uint64_t instance = 1) {
    return step(std::move(module_id), "INSTALL", "VERIFIED", "VERIFIED", instance);
}

// The lines of the journal, without their line feeds.
inline std::vector<std::string> journal_lines(const fs::path& root) {
    std::vector<std::string> lines;
    const std::string text = selka::test::read_file(root / "receipts.jsonl");
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// For a holder child: keeps what it took until the child ends. False when it took nothing.
template <typename T>
bool keep_for_life(RegistryResult<T> taken) {
    static std::optional<T> kept;
    if (!taken) return false;
    kept.emplace(std::move(*taken));
    return true;
}

// Runs `take` in a forked child that keeps what it took until the returned holder goes:
// another process holding a lock. The parent must hold no lock of its own when it
// starts one, since the child shares its open files.
class HolderProcess {
public:
    explicit HolderProcess(const std::function<bool()>& take) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            selka::test::fail_errno("pipe2");
        pid_ = ::fork();
        if (pid_ < 0) selka::test::fail_errno("fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char verdict = take() ? 'R' : 'F';
            if (::write(ready[1], &verdict, 1) != 1) ::_exit(3);
            char byte = 0;
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = UniqueFd(release[1]);
        char verdict = 0;
        taken_ = ::read(ready[0], &verdict, 1) == 1 && verdict == 'R';
        ::close(ready[0]);
    }
    ~HolderProcess() { stop(); }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    bool taken() const { return taken_; }

    // Lets the child go and reaps it: what it held is free afterwards.
    void stop() {
        if (pid_ <= 0) return;
        release_.reset();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    UniqueFd release_;
    bool taken_ = false;
};

} // namespace selka::skyweave::test
