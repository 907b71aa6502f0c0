#pragma once

// What the window benchmarks share: a fresh user world for each program they start, the
// process tree of a started program read from /proc, and waits that poll a condition.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace selka::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kExitDeadline{30};
inline constexpr std::chrono::milliseconds kPollPause{2};

// Runs `done` until it holds or `limit` passes; false at the deadline.
template <typename Done>
bool poll_until(Done done, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollPause);
    }
    return true;
}

// A user who has never run anything: HOME and every XDG folder inside one temporary
// directory, so that no cache, identity or engine store of another run is found.
class FreshWorld {
public:
    explicit FreshWorld(std::string_view prefix) : root_(prefix) {
        for (const char* sub : {"home", "config", "data", "cache", "state", "runtime"})
            fs::create_directory(root_.path() / sub);
        fs::permissions(root_.path() / "runtime", fs::perms::owner_all);
    }

    const fs::path& root() const { return root_.path(); }
    fs::path config_home() const { return root_.path() / "config"; }
    fs::path data_home() const { return root_.path() / "data"; }

    std::vector<std::string> environment() const {
        constexpr std::array<std::string_view, 6> kReplaced{
            "HOME=",           "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
            "XDG_CACHE_HOME=", "XDG_STATE_HOME=",  "XDG_RUNTIME_DIR="};
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view variable(*entry);
            if (std::none_of(kReplaced.begin(), kReplaced.end(),
                             [&](std::string_view name) { return variable.starts_with(name); }))
                env.emplace_back(variable);
        }
        const fs::path& root = root_.path();
        env.push_back("HOME=" + (root / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        env.push_back("XDG_DATA_HOME=" + (root / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        env.push_back("XDG_STATE_HOME=" + (root / "state").string());
        env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
        return env;
    }

private:
    selka::test::TempDir root_;
};

inline std::string read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The parent of a process, from /proc/<pid>/stat (after the command name, which may
// hold spaces and parentheses itself).
inline std::optional<pid_t> parent_of(pid_t pid) {
    std::string stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

// The process and everything it started, however deep.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        pid_t pid = 0;
        std::string name = entry.path().filename().string();
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size()) continue;
        if (auto parent = parent_of(pid)) children.emplace(*parent, pid);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it)
            tree.push_back(it->second);
    }
    return tree;
}

inline std::string program_name(pid_t pid) {
    std::string command = read_small_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::string first = command.substr(0, command.find('\0'));
    return fs::path(first).filename().string();
}

inline selka::SpawnOptions spawn_options(const fs::path& program, std::vector<std::string> argv,
                                         const FreshWorld& world) {
    selka::SpawnOptions options;
    options.program = program;
    options.argv = std::move(argv);
    options.environment = world.environment();
    return options;
}

// Waits until no process of the child's group is left, so that the next start does not
// share the machine with this one's engine processes.
inline bool await_group_gone(pid_t group) {
    return poll_until([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, kExitDeadline);
}

inline const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

// Runs `run` on $DISPLAY; without one, the program runs itself again on a virtual
// display of its own (`with_display`, tests/support/with-display.sh). A step of `run`
// that throws ends the program with its reason and status 1.
inline int run_on_a_display(const char* name, const char* with_display, int (*run)()) {
    constexpr const char* kWrappedMark = "SELKA_BENCH_ON_VIRTUAL_DISPLAY";
    if (std::getenv("DISPLAY") != nullptr) {
        try {
            return run();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", name, error.what());
            return 1;
        }
    }
    if (std::getenv(kWrappedMark) != nullptr) {
        std::fprintf(stderr, "%s: no display\n", name);
        return 1;
    }
    ::setenv(kWrappedMark, "1", 1);
    std::string self = fs::canonical("/proc/self/exe").string();
    ::execl("/bin/sh", "sh", with_display, self.c_str(), static_cast<char*>(nullptr));
    std::fprintf(stderr, "%s: cannot start the virtual display: %s\n", name, std::strerror(errno));
    return 1;
}

} // namespace selka::bench
