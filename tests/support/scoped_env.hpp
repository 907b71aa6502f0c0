#pragma once

// Environment changes that are undone when the test ends, and a throwaway user for the
// stores that find their folders through HOME and the XDG variables.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace selka::test {

// Sets and unsets variables, restoring every one it touched (in reverse order) when it
// goes, so one test's world never leaks into the next.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        const char* current = std::getenv(name.c_str());
        saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A bus address where nobody listens: every Secret Service call answers "unavailable".
inline constexpr const char* kUnreachableSessionBus = "unix:path=/nonexistent/selka-test-bus";

// A fresh user's world: HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a new owner-only
// temporary directory, a session bus nobody answers on and no display (which would let
// the bus library start a session of its own). Stores therefore keep their keys in
// owner-only files inside the temporary tree, and no real keyring or desktop session is
// reached. Everything is restored, then removed, when the value goes.
class IsolatedUser {
public:
    explicit IsolatedUser(std::string_view prefix = "selka-user") : IsolatedUser(TempDir(prefix)) {}
    // The same under `root` (memory_temp_root(), say) instead of the usual root.
    IsolatedUser(std::string_view prefix, const std::filesystem::path& root)
        : IsolatedUser(TempDir(prefix, root)) {}

    explicit IsolatedUser(TempDir dir) : dir_(std::move(dir)) {
        for (const char* sub : {"home", "data", "config"})
            make_private_dir(dir_.path() / sub);
        env_.set("HOME", home().string());
        env_.set("XDG_DATA_HOME", data_home().string());
        env_.set("XDG_CONFIG_HOME", config_home().string());
        env_.set("DBUS_SESSION_BUS_ADDRESS", kUnreachableSessionBus);
        env_.unset("DISPLAY");
        env_.unset("WAYLAND_DISPLAY");
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path data_home() const { return dir_.path() / "data"; }
    std::filesystem::path config_home() const { return dir_.path() / "config"; }
    // For window tests: the throwaway user keeps the virtual display and its private
    // bus (`bus` read before this user was made, which points the bus nowhere).
    void keep_display(const char* display, const char* bus) {
        env_.set("DISPLAY", display);
        if (bus != nullptr) env_.set("DBUS_SESSION_BUS_ADDRESS", bus);
    }
    // For tests that change more of the world (another XDG_DATA_HOME, say); restored
    // with the rest.
    ScopedEnv& env() { return env_; }

    static void make_private_dir(const std::filesystem::path& path) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "mkdir " + path.string());
    }

private:
    TempDir dir_; // declared first: removed only after the environment is restored
    ScopedEnv env_;
};

} // namespace selka::test
