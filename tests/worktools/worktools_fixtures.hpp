#pragma once

// Fixtures of the work tools tests: real git repositories made in a throwaway home by
// the real git, stand-in programs (a git, an office application) that are small shell
// scripts logging each start, and a watch on what they started.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "support/files.hpp"

namespace selka::test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, std::string_view text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

// The system's own PATH for the real git, whatever the test put first on PATH.
inline std::string system_search_path() {
    return "/usr/local/bin:/usr/bin:/bin";
}

// Runs the real git with `args` in `dir`, author and committer fixed by `extra`
// ("NAME=value") entries; throws when it fails.
inline void run_git(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> extra = {}) {
    SpawnOptions options;
    options.program = "git";
    options.search_path = system_search_path();
    options.argv = {"git", "-C", dir.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.environment_overrides = {"GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_CONFIG_GLOBAL=/dev/null",
                                     "GIT_AUTHOR_NAME=Fixture",
                                     "GIT_AUTHOR_EMAIL=fixture@example.invalid",
                                     "GIT_COMMITTER_NAME=Fixture",
                                     "GIT_COMMITTER_EMAIL=fixture@example.invalid",
                                     "GIT_COMMITTER_DATE=@1700000000 +0000"};
    options.environment_overrides.insert(options.environment_overrides.end(), extra.begin(), extra.end());
    auto git = ChildProcess::spawn(options);
    if (!git) throw std::runtime_error("git did not start: " + git.error().message());
    if (git->wait() != ChildExit::exited(0)) throw std::runtime_error("git failed in " + dir.string());
}

// A new repository on branch "main".
inline void init_repo(const fs::path& dir) {
    fs::create_directories(dir);
    run_git(dir, {"init", "-q", "-b", "main"});
}

// One commit with the given author name, subject and author time (seconds).
inline void commit(const fs::path& dir, const std::string& author, const std::string& subject,
                   std::uint64_t time) {
    run_git(dir, {"commit", "-q", "--allow-empty", "--no-verify", "-m", subject},
            {"GIT_AUTHOR_NAME=" + author, "GIT_AUTHOR_DATE=@" + std::to_string(time) + " +0000"});
}

// A repository with `count` commits "<name> <i>" by "Author <i>", at base + i seconds.
inline void repo_with_commits(const fs::path& dir, int count, std::uint64_t base) {
    init_repo(dir);
    for (int i = 0; i < count; ++i)
        commit(dir, "Author " + std::to_string(i), dir.filename().string() + " " + std::to_string(i),
               base + static_cast<std::uint64_t>(i));
}

// `bin`/<name>: a shell script that first appends its pid (the id of its process group)
// to `bin`/<name>.starts, then runs `body` with the system's own tools on its PATH.
inline void write_stand_in(const fs::path& bin, const std::string& name, std::string_view body) {
    const std::string starts = (bin / (name + ".starts")).string();
    write_text(bin / name,
               "#!/bin/sh\necho $$ >> '" + starts + "'\nPATH=" + system_search_path() + "; export PATH\n" +
                   std::string(body) + "\n",
               0755);
}

inline std::vector<pid_t> stand_in_starts(const fs::path& bin, const std::string& name) {
    std::vector<pid_t> pids;
    std::ifstream log(bin / (name + ".starts"));
    for (long pid = 0; log >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// True once no process of the group is left.
inline bool group_gone(pid_t group) {
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// True once the process is reaped: not even a zombie of it is left.
inline bool reaped(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace selka::test
