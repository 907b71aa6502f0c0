#pragma once

// Fixtures of the records tests: archives written by the fixture writer in the shipped
// script's own schema, and stand-in python3 programs placed first on PATH, each one
// shell script that behaves as one kind of records-store child.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/child_output.hpp"
#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace selka::test {

// "recc1-" and 64 copies of `digit`.
inline std::string conversation_id_of(char digit) {
    return "recc1-" + std::string(64, digit);
}

// Writes `description` (see tests/standins/records_fixture.py) as the archive in
// `directory`; throws when the writer fails.
inline void write_records_archive(const std::filesystem::path& directory, const Json& description) {
    SpawnOptions options;
    options.program = SELKA_PYTHON3;
    options.argv = {"python3", "-B", SELKA_RECORDS_FIXTURE, directory.string()};
    options.standard_input = ChildStdio::pipe();
    options.standard_error = ChildStdio::inherit();
    ChildProcess writer = ChildProcess::spawn(options).value();
    {
        UniqueFd input = writer.take_stdin();
        if (!write_to_child(input.get(), description.dump()))
            throw std::runtime_error("fixture writer input");
    }
    if (writer.wait() != ChildExit::exited(0)) throw std::runtime_error("fixture writer failed");
}

inline void write_text_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

// `bin`/python3: a shell script that first appends its pid (the id of its process
// group) as a line to `bin`/starts, then runs `body`.
inline void write_fake_python(const std::filesystem::path& bin, std::string_view body) {
    std::filesystem::create_directories(bin);
    const std::string starts = (bin / "starts").string();
    write_text_file(bin / "python3", "#!/bin/sh\necho $$ >> '" + starts + "'\n" + std::string(body) + "\n",
                    0755);
}

// The pids the stand-in logged, one per start.
inline std::vector<pid_t> fake_python_starts(const std::filesystem::path& bin) {
    std::vector<pid_t> pids;
    std::ifstream log(bin / "starts");
    for (long pid = 0; log >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// True while some process's command line names `text` (a fake program's folder, say).
inline bool any_process_runs(const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// True once no process of the group is left (the one reaped zombie of a killed member
// may linger for a moment, so callers poll).
inline bool group_gone(pid_t group) {
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

// Every entry of an archive directory with its size, change time and content, to show
// that reading it changed nothing and created nothing.
inline std::map<std::string, std::string> archive_state(const std::filesystem::path& directory) {
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0)
            throw std::runtime_error("lstat " + entry.path().string());
        state[entry.path().filename().string()] = std::to_string(info.st_mode) + " " +
                                                  std::to_string(info.st_mtim.tv_sec) + "." +
                                                  std::to_string(info.st_mtim.tv_nsec) + " " +
                                                  (S_ISREG(info.st_mode) ? read_file(entry.path()) : "");
    }
    return state;
}

} // namespace selka::test
