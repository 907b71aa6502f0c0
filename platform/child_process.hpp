#pragma once

// The one owner of every child process this application starts. A child is started
// with an explicit program, argument vector and environment, and with exactly the
// descriptors its starter lists: everything else this process has open stays out of
// it. It leads a process group of its own, so that it and whatever it starts can be
// signalled together, and its starter holds it as a `ChildProcess` that kills that
// whole group and reaps the child when it goes, unless the child was reaped, released
// or handed to a reaper first.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

namespace selka {

// What one of the child's standard descriptors (0, 1 or 2) is.
struct ChildStdio {
    enum class Kind {
        Null,    // /dev/null, open for reading and writing
        Pipe,    // a new pipe; the starter keeps the other end (take_stdin() ...)
        Inherit, // this process's descriptor of the same number, or closed when it is
        Borrow,  // `fd`, which stays the starter's
    };
    Kind kind = Kind::Null;
    int fd = -1;

    static ChildStdio null() { return {Kind::Null, -1}; }
    static ChildStdio pipe() { return {Kind::Pipe, -1}; }
    static ChildStdio inherit() { return {Kind::Inherit, -1}; }
    static ChildStdio borrow(int starter_fd) { return {Kind::Borrow, starter_fd}; }
};

// A descriptor beyond the standard three: the starter's `starter_fd` (which stays the
// starter's) appears in the child as `child_fd`.
struct InheritedFd {
    int child_fd = -1;
    int starter_fd = -1;
};

// How to start a child. A struct, so that each new kind of containment is one more
// member with a default that keeps today's starters as they are.
struct SpawnOptions {
    // Run exactly as given: no search of PATH.
    std::filesystem::path program;
    // The whole argument vector, argv[0] included; it may not be empty.
    std::vector<std::string> argv;
    // "NAME=value" entries; none gives the child this process's environment.
    std::optional<std::vector<std::string>> environment;
    // Nothing is inherited by default: a child that needs this process's standard error
    // says so.
    ChildStdio standard_input = ChildStdio::null();
    ChildStdio standard_output = ChildStdio::null();
    ChildStdio standard_error = ChildStdio::null();
    // Further descriptors, each above 2 and named once.
    std::vector<InheritedFd> inherited_fds;
    // Where the child starts; none keeps this process's working directory.
    std::optional<std::filesystem::path> working_directory;
    // An open program to run in place of `program` (which then only names it, for
    // messages): what runs is exactly the bytes behind this descriptor, whatever the
    // name leads to by then. It stays the starter's.
    int executable_fd = -1;
    // A child that must end with its owner and take everything it starts with it: see
    // `ContainmentRoad`. Started from the one spawner thread, in a session of its own,
    // killed by the kernel when this process dies, unable to gain privileges, held by a
    // pidfd.
    bool contained = false;
    // A PATH value to find a bare `program` name (one without "/") on, as a shell would;
    // none runs `program` exactly as given. Only absolute entries are searched: an empty
    // or relative entry would let the working directory decide what runs.
    std::optional<std::string> search_path;
    // "NAME=value" entries laid over the environment (the given one or this process's):
    // each replaces every entry of the same name.
    std::vector<std::string> environment_overrides;
    // Uncontained children: SIGKILL from the kernel when the starting thread ends (the
    // kernel ties the signal to the thread that forked, so the starter keeps the child on
    // that thread until it ends, as a runner that waits for it does), and a start refused
    // when the starter has already gone by the time the signal is armed.
    bool die_with_starter = false;
    // Uncontained children: a session of its own rather than only a group, so no terminal
    // of this process reaches it.
    bool own_session = false;
    // Uncontained children: one process and no more. No new privileges, and a seccomp
    // filter (built before the fork, installed last before the exec) that fails fork,
    // vfork and every clone without CLONE_THREAD with EPERM, clone3 (whose flags it cannot
    // read) with ENOSYS, and kills the child on any other system-call ABI. Unlike
    // RLIMIT_NPROC it holds for root. ENOTSUP where no filter is known for the machine.
    bool one_process = false;
};

// How a contained child keeps what it starts from outliving it, probed once per process.
enum class ContainmentRoad {
    // A new PID namespace (as root): the child is its first process, so its end kills
    // everything it started, also what left its session.
    PidNamespace,
    // The same inside a new user namespace that maps the owner's ids to themselves, for
    // an owner without the right to make a PID namespace alone.
    UserPidNamespace,
    // The kernel allows neither: the child's session and group are what stop kills; a
    // descendant that starts a session of its own escapes.
    ProcessGroup,
};

ContainmentRoad containment_road();

// Where a bare program name is found on `search_path` (a PATH value): the first absolute
// entry holding a regular file of that name that this process may execute. A name with
// "/" is returned as it is. ENOENT when no entry holds it, EACCES when one holds it but
// it may not be run.
tl::expected<std::filesystem::path, int> find_program(const std::string& name, std::string_view search_path);

// The PATH a bare program name is looked for on: this process's, or the system's default
// search path when it has none, as a shell would.
std::string program_search_path();

// The child could not be started: refused options (EINVAL, a bad borrowed descriptor's
// EBADF), a failed pipe or fork, or the program's exec (ENOENT, EACCES ...). A child
// that was forked but could not exec has been reaped by then.
struct SpawnError {
    int error_number = 0;
    std::string message() const; // "No such file or directory (os error 2)"
};

// How a reaped child ended.
struct ChildExit {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0; // the exit code, or the number of the signal that ended it

    static ChildExit exited(int code) { return {Kind::Exited, code}; }
    static ChildExit killed_by(int signal) { return {Kind::Signaled, signal}; }
    static ChildExit from_wait_status(int status);
    bool operator==(const ChildExit&) const = default;
};

// Writes all of `bytes` to a pipe into a child's input, retrying interrupted and partial
// writes. SIGPIPE is held back on the calling thread for the write and a SIGPIPE the
// write raised is taken before the mask opens again, so a reader that has gone is
// EPIPE, never the end of this process nor a signal left pending.
tl::expected<void, int> write_to_child(int fd, std::string_view bytes);

// As write_to_child on a non-blocking `fd`, waiting for room with poll, until `cancel_fd`
// (an eventfd or a pipe's read end) becomes readable: then ECANCELED, so a writer stuck
// on a child that never reads can be freed from another thread.
tl::expected<void, int> write_to_child(int fd, std::string_view bytes, int cancel_fd);

class ChildProcess {
public:
    // Starts the child and returns once it runs the program, or with the reason it
    // could not. In the child: its own process group, no blocked signals, SIGPIPE at its
    // default (other ignored signals stay ignored), no handler of this process, and
    // only the listed descriptors; the working directory is the given one or this
    // process's. A contained child is started on the spawner thread (see SpawnOptions).
    // The pipe ends the starter keeps are close-on-exec.
    static tl::expected<ChildProcess, SpawnError> spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    // Kills and reaps the child this object held, like the destructor, before taking
    // the other's.
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Unless the child was reaped, released or handed to a reaper: kills its whole
    // process group (a grandchild holding a pipe included) with SIGKILL and reaps it,
    // so no zombie and no member of the group stays behind. Then closes the pipe ends
    // not taken.
    ~ChildProcess();

    // Also the id of its process group (and of its session when contained).
    pid_t pid() const noexcept { return pid_; }

    // A contained child's pidfd; -1 for others.
    int pidfd() const noexcept { return pidfd_.get(); }

    // True while the child runs, looked at without reaping it: not ended, still owned,
    // and still leading its group (and its session when contained), so a recycled id can
    // never pass for it.
    bool is_alive() const noexcept;

    // What dropping does, without dropping: kills the group and the child and waits for
    // it without a time limit. Does nothing for a child already reaped or given up.
    void kill_and_wait() noexcept { kill_and_reap(); }

    // The starter's ends of the pipes asked for; empty when none was asked for or it was
    // taken already.
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }

    // Closes the starter's end of the child's input (if still held), so a child reading
    // it sees its end.
    void close_stdin() noexcept { stdin_.reset(); }

    // Waits without a time limit for the child to end, reaps it and tells how it ended;
    // a child reaped before answers the same again. ECHILD when the child can no longer
    // be waited for by this process (released, or reaped by someone else): it is then
    // no longer this object's to signal, since its id may name another process.
    tl::expected<ChildExit, int> wait();

    // As wait(), without waiting: none while the child runs.
    tl::expected<std::optional<ChildExit>, int> try_wait();

    // How the child ended, or none while it runs, asked through its pidfd (every child
    // has one where the kernel gives it) without reaping it: its id stays its own, so its
    // group can still be killed safely before kill_and_wait() reaps it.
    tl::expected<std::optional<ChildExit>, int> peek_exit() const;

    // Sends `signal` to every process of the child's group. ESRCH once the child was
    // reaped: its group id could name another group by then.
    tl::expected<void, int> kill_group(int signal);

    // Gives the child up unreaped: this object neither signals nor reaps it any more, and
    // the returned id is the caller's to reap. Pipe ends not taken stay with this object.
    pid_t release() noexcept;

    // For a child that should run on after its starter is done with it: a detached
    // thread of its own closes the child's input, waits for its end, reaps it and closes
    // the pipe ends not taken, so it never lingers as a zombie. Nobody kills it. When no
    // thread could be started the child is killed and reaped at once, as if dropped, and
    // the refusal returned.
    tl::expected<void, ThreadStartError> detach_and_reap() &&;

private:
    friend struct ChildProcessAccess;
    explicit ChildProcess(pid_t pid, UniqueFd pidfd = {}) noexcept;
    void kill_and_reap() noexcept;
    tl::expected<std::optional<ChildExit>, int> reap(int options);

    pid_t pid_ = -1;
    // True while the child is this object's to signal and reap.
    bool owned_ = false;
    // The child leads a session (contained, or started with own_session).
    bool leads_session_ = false;
    std::optional<ChildExit> exit_;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Waits for the child's end until `deadline`, looking every `interval` (its pidfd wakes
// the wait as soon as it ends), without reaping it. Nothing when its end cannot be
// asked for or it outlives the deadline.
std::optional<ChildExit> await_exit_until(const ChildProcess& child,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds interval);

} // namespace selka
