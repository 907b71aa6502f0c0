// A stand-in for the upgrade process: its first argument chooses one behaviour the
// contained process may show. Built without sanitizers, whose leak checker starts a
// tracer by a clone the one-process rule refuses. Its second argument names a file it
// writes its pid into first, so a test can look for its group after the call.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include <linux/sched.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
}

void print(const nlohmann::json& value) {
    write_all(STDOUT_FILENO, value.dump());
}

[[noreturn]] void hang() {
    for (;;)
        ::pause();
}

// 0 when a new process was started (it ends at once), else the errno of the refusal.
int started(pid_t pid) {
    if (pid == 0) ::_exit(0);
    if (pid < 0) return errno;
    ::waitpid(pid, nullptr, 0);
    return 0;
}

nlohmann::json try_spawning() {
    nlohmann::json results = nlohmann::json::object();
    results["fork"] = started(static_cast<pid_t>(::syscall(SYS_fork)));
    results["vfork"] = started(static_cast<pid_t>(::syscall(SYS_vfork)));
    results["clone"] =
        started(static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0)));
    clone_args args{};
    args.exit_signal = SIGCHLD;
    results["clone3"] = started(static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args)));
    pid_t spawned = -1;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    const int refused = ::posix_spawn(&spawned, program, nullptr, nullptr, argv, environ);
    if (refused == 0) ::waitpid(spawned, nullptr, 0);
    results["posix_spawn"] = refused;
    return results;
}

nlohmann::json environment_and_descriptors() {
    nlohmann::json variables = nlohmann::json::array();
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.push_back(*entry);
    nlohmann::json fds = nlohmann::json::array();
    DIR* listing = ::opendir("/proc/self/fd");
    const int own = listing != nullptr ? ::dirfd(listing) : -1;
    while (listing != nullptr) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    if (listing != nullptr) ::closedir(listing);
    return {{"environment", variables}, {"fds", fds}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    const std::string_view mode = argv[1];
    if (FILE* pid_file = std::fopen(argv[2], "w"); pid_file != nullptr) {
        std::fprintf(pid_file, "%d", static_cast<int>(::getpid()));
        std::fclose(pid_file);
    }
    if (mode == "exact") { // a JSON string of exactly argv[3] bytes
        const std::size_t bytes = std::stoul(argv[3]);
        write_all(STDOUT_FILENO, "\"" + std::string(bytes - 2, 'a') + "\"");
        return 0;
    }
    if (mode == "endless") {
        const std::string chunk(4096, ' ');
        for (;;)
            write_all(STDOUT_FILENO, chunk);
    }
    if (mode == "hang") hang();
    if (mode == "refuse") {
        print({{"ok", true}});
        return 1;
    }
    if (mode == "silent") return 0;
    if (mode == "stderr-only") {
        write_all(STDERR_FILENO, R"({"ok":true})");
        return 0;
    }
    if (mode == "stdin") {
        char byte = 0;
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        print({{"read", got}});
        return 0;
    }
    if (mode == "environment") {
        print(environment_and_descriptors());
        return 0;
    }
    if (mode == "spawn") {
        print(try_spawning());
        return 0;
    }
    if (mode == "arguments") {
        nlohmann::json rest = nlohmann::json::array();
        for (int i = 3; i < argc; ++i)
            rest.push_back(argv[i]);
        print(rest);
        return 0;
    }
    if (mode == "grandchild") { // a grandchild keeps the output pipe and sleeps
        const pid_t pid = ::fork();
        if (pid == 0) hang();
        print({{"grandchild", pid}});
        return 0;
    }
    return 64;
}
