// The approval hand-off: Cairn's local approval app for a pending pairing, and the
// Quarry proposal focus in the main window's page.

#include "hub/approval_handoff.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "edition/twin_home.hpp"
#include "hub/hub_commands.hpp"
#include "hub/hub_frame.hpp"
#include "platform/child_output.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"
#include "platform/one_shot.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace selka {
namespace {

constexpr std::size_t kApprovalCodeDigits = 6;

bool is_six_digits(std::string_view code) {
    if (code.size() != kApprovalCodeDigits) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

enum class ProgramCheck { Runnable, Missing, Unsafe };

// The approval app is code this process runs on the owner's behalf: only a regular file
// that nobody but its owner (this user or root) can change qualifies.
ProgramCheck check_program(const std::filesystem::path& program) {
    struct stat info {};
    if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ProgramCheck::Missing;
    if (!is_trusted_owner(info.st_uid) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return ProgramCheck::Unsafe;
    return ProgramCheck::Runnable;
}

// A descriptor above the three standard ones, so that the child's dup2 onto 0 or 1
// always makes a fresh descriptor without close-on-exec.
tl::expected<UniqueFd, int> above_stdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return tl::make_unexpected(errno);
    return UniqueFd(moved);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

tl::expected<Pipe, int> make_pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(errno);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    auto read_moved = above_stdio(std::move(read_end));
    if (!read_moved) return tl::make_unexpected(read_moved.error());
    auto write_moved = above_stdio(std::move(write_end));
    if (!write_moved) return tl::make_unexpected(write_moved.error());
    return Pipe{std::move(*read_moved), std::move(*write_moved)};
}

// Starts the program with "--handoff", its standard input and output on pipes this
// process keeps the other ends of; standard error, environment and working directory
// are this process's. The child starts with no blocked signals and SIGPIPE at its
// default, whatever the starting thread had.
tl::expected<LaunchedChild, int> launch_approval_app(const std::filesystem::path& program) {
    auto input = make_pipe();
    if (!input) return tl::make_unexpected(input.error());
    auto output = make_pipe();
    if (!output) return tl::make_unexpected(output.error());

    posix_spawn_file_actions_t actions;
    if (int failed = posix_spawn_file_actions_init(&actions); failed != 0) return tl::make_unexpected(failed);
    posix_spawnattr_t attributes;
    if (int failed = posix_spawnattr_init(&attributes); failed != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return tl::make_unexpected(failed);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    int failed = posix_spawn_file_actions_adddup2(&actions, input->read.get(), STDIN_FILENO);
    if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, output->write.get(), STDOUT_FILENO);
    if (failed == 0) failed = posix_spawnattr_setsigmask(&attributes, &no_signals);
    if (failed == 0) failed = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (failed == 0)
        failed = posix_spawnattr_setflags(&attributes,
                                          static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t pid = -1;
    if (failed == 0) {
        std::string path = program.string();
        std::string handoff_switch(kApprovalAppSwitch);
        char* argv[] = {path.data(), handoff_switch.data(), nullptr};
        failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return tl::make_unexpected(failed);
    // Only the child holds these ends now, so its end of output and our end of its
    // input are seen as such.
    input->read.reset();
    output->write.reset();
    return LaunchedChild{pid, std::move(input->write), std::move(output->read), UniqueFd()};
}

void kill_child(pid_t pid) {
    ::kill(pid, SIGKILL);
}

void reap_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Still running, asked without waiting. A child that has ended is reaped by the asking.
enum class ChildState { Running, Ended, Unknown };

ChildState child_state(pid_t pid) {
    int status = 0;
    pid_t seen = -1;
    do {
        seen = ::waitpid(pid, &status, WNOHANG);
    } while (seen < 0 && errno == EINTR);
    if (seen == 0) return ChildState::Running;
    return seen == pid ? ChildState::Ended : ChildState::Unknown;
}

// Leaves the child to a waiter thread that reaps it when it ends, so it never lingers
// as a zombie. False when no thread could be started.
bool reap_when_it_ends(LaunchedChild child) {
    auto waiter =
        start_thread({}, [child = std::move(child)]() mutable { wait_child_and_close(std::move(child)); });
    if (!waiter) return false;
    std::move(*waiter).release();
    return true;
}

Json handoff_failure(std::string_view sentence) {
    return hub_refusal_value(sentence);
}

} // namespace

std::optional<std::string> pending_local_approval_code(const Store& store) {
    if (store.revoked || !store.credential.is_null() || !store.pairing_id) return std::nullopt;
    if (!store.manor_url || *store.manor_url != kLocalManorAddress) return std::nullopt;
    if (!store.approval_code || !is_six_digits(*store.approval_code)) return std::nullopt;
    return store.approval_code;
}

tl::expected<void, int> write_handoff_line(int fd, std::string_view line) {
    // SIGPIPE is held back on this thread for the write, so a reader that has gone
    // costs an EPIPE instead of the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending_before;
    sigemptyset(&pending_before);
    sigpending(&pending_before);
    bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

    int error = 0;
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t done = ::write(fd, line.data() + written, line.size() - written);
        if (done < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(done);
    }
    if (error == EPIPE && !was_pending) {
        // Take the signal this write raised before the mask opens again.
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) return tl::make_unexpected(error);
    return {};
}

Json open_cairn_handoff(const Store& store, const std::optional<std::filesystem::path>& executable_dir,
                        std::chrono::milliseconds ready_wait) {
    auto code = pending_local_approval_code(store);
    if (!code) return handoff_failure(kNoPendingLocalPairing);
    if (!executable_dir || executable_dir->empty()) return handoff_failure(kApprovalAppMissing);
    std::filesystem::path program = *executable_dir / std::string(kApprovalAppName);
    switch (check_program(program)) {
    case ProgramCheck::Missing:
        return handoff_failure(kApprovalAppMissing);
    case ProgramCheck::Unsafe:
        return handoff_failure(std::string(kApprovalCouldNotOpen) + os_error_text(EACCES));
    case ProgramCheck::Runnable:
        break;
    }

    auto launched = launch_approval_app(program);
    if (!launched)
        return handoff_failure(std::string(kApprovalCouldNotOpen) + os_error_text(launched.error()));
    LaunchedChild child = std::move(*launched);
    const pid_t pid = child.pid;

    Json line_value = Json::object();
    line_value["code"] = *code;
    std::string line = write_sorted_compact(line_value) + "\n";
    if (!write_handoff_line(child.stdin_pipe.get(), line)) {
        child.stdin_pipe.reset();
        // Killed, then reaped at once: a child this process gave up on never stays
        // behind as a zombie.
        kill_child(pid);
        reap_child(pid);
        return handoff_failure(kApprovalCodeRefused);
    }
    // The end of its input tells the app the whole code has come.
    child.stdin_pipe.reset();

    auto [sender, receiver] = make_one_shot<bool>();
    auto reader =
        start_thread({}, [output = std::move(child.stdout_pipe), sender = std::move(sender)]() mutable {
            send_ready_verdict(std::move(output), kApprovalReadyLine, std::move(sender));
        });
    // Without a reader no verdict can come; the wait below ends at once as closed.
    if (reader) std::move(*reader).release();

    auto verdict = receiver.receive_for(ready_wait);
    if (verdict && *verdict) {
        ChildState state = child_state(pid);
        if (state == ChildState::Running && reap_when_it_ends(std::move(child))) return hub_success_value();
        if (state == ChildState::Ended) return handoff_failure(kApprovalDidNotOpen);
    }
    kill_child(pid);
    reap_child(pid);
    return handoff_failure(kApprovalDidNotOpen);
}

std::string focus_proposal_script(std::optional<std::string_view> proposal_id) {
    Json argument = proposal_id ? Json(std::string(*proposal_id)) : Json();
    return "window.__focusProposal && window.__focusProposal(" + write_sorted_compact(argument) + ")";
}

namespace hub_commands {

CommandResult open_cairn_approval(const CommandCall& call) {
    auto manor = enter_hub_command(call, kHubWindowRefusal, SetupGate::Open);
    if (!manor) return std::move(manor.error());
    return run_hub_worker(std::move(*manor), [](ManorClient& client) {
        auto directory = executable_directory();
        return open_cairn_handoff(client.store(),
                                  directory ? std::optional<std::filesystem::path>(std::move(*directory))
                                            : std::nullopt);
    });
}

CommandResult open_quarry_approval(const CommandCall& call) {
    if (!call.from_main_window()) return hub_refusal(kApprovalSurfaceWindowRefusal);
    std::string script = focus_proposal_script(call.args.optional_text("proposalId"));
    if (!call.app().evaluate_in_window(call.window.label(), std::move(script)))
        return CommandResult::reject(Json());
    Json reply = hub_success_value();
    return CommandResult::resolve(std::move(reply));
}

} // namespace hub_commands
} // namespace selka
