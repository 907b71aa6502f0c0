#include "platform/child_process.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/try.hpp"

extern char** environ;

namespace selka {
namespace {

// Names the reaper threads in `top -H` and debuggers.
constexpr std::string_view kReaperThreadName = "child-reaper";
// What a child that could not run its program ends with; its starter learns the real
// reason from the report pipe, never from this code.
constexpr int kStartFailedExit = 127;
// Names the one thread that starts contained children: the kernel's parent-death signal
// follows the thread that forked, so it must live as long as this process.
constexpr std::string_view kSpawnerThreadName = "child-spawner";
// The byte that lets a contained child go on to its program once its starter is done
// setting it up (and, by arriving at all, shows the starter is still there).
constexpr char kGoByte = 'g';
// waitid's id type for a pidfd (Linux 5.4), spelled out for C libraries that lack it.
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

tl::unexpected<SpawnError> spawn_refused(int error_number) {
    return tl::make_unexpected(SpawnError{error_number});
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

tl::expected<Pipe, int> make_pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A close-on-exec copy of the starter's `fd` numbered above `highest_target`.
tl::expected<UniqueFd, int> copy_above(int fd, int highest_target) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, highest_target + 1);
    if (copy < 0) return tl::make_unexpected(errno);
    return UniqueFd(copy);
}

// `fd` itself when it is numbered above `highest_target`, else a copy that is.
tl::expected<UniqueFd, int> move_above(UniqueFd fd, int highest_target) {
    if (fd.get() > highest_target) return fd;
    return copy_above(fd.get(), highest_target);
}

// One descriptor of the child. Every source is close-on-exec and numbered above every
// target, so the dup2 onto its target always makes a fresh descriptor without
// close-on-exec and never overwrites a source still to be moved.
struct ChildFd {
    int target = -1;
    UniqueFd source;
};

// The starter's ends of the pipes asked for.
struct StarterEnds {
    UniqueFd stdin_end;
    UniqueFd stdout_end;
    UniqueFd stderr_end;
};

// The name of an environment entry "NAME=value"; the whole entry when it has no "=".
std::string_view entry_name(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

tl::expected<void, int> check_options(const SpawnOptions& options) {
    if (options.program.empty() || options.argv.empty()) return tl::make_unexpected(EINVAL);
    if (options.one_process && options.contained) return tl::make_unexpected(EINVAL);
    for (const std::string& entry : options.environment_overrides)
        if (entry.find('=') == std::string::npos || entry_name(entry).empty())
            return tl::make_unexpected(EINVAL);
    for (std::size_t i = 0; i < options.inherited_fds.size(); ++i) {
        int child_fd = options.inherited_fds[i].child_fd;
        if (child_fd <= STDERR_FILENO) return tl::make_unexpected(EINVAL);
        for (std::size_t j = 0; j < i; ++j)
            if (options.inherited_fds[j].child_fd == child_fd) return tl::make_unexpected(EINVAL);
    }
    return {};
}

int highest_target(const SpawnOptions& options) {
    int highest = STDERR_FILENO;
    for (const InheritedFd& fd : options.inherited_fds)
        highest = std::max(highest, fd.child_fd);
    return highest;
}

// The child's side of one standard descriptor; a pipe's other end goes to `starter_end`.
tl::expected<void, int> add_stdio(const ChildStdio& stdio, int target, int highest, std::vector<ChildFd>& fds,
                                  UniqueFd& starter_end) {
    switch (stdio.kind) {
    case ChildStdio::Kind::Null: {
        UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null) return tl::make_unexpected(errno);
        fds.push_back({target, TRY(move_above(std::move(null), highest))});
        return {};
    }
    case ChildStdio::Kind::Pipe: {
        Pipe pipe = TRY(make_pipe());
        const bool child_reads = target == STDIN_FILENO;
        starter_end = std::move(child_reads ? pipe.write : pipe.read);
        fds.push_back({target, TRY(move_above(std::move(child_reads ? pipe.read : pipe.write), highest))});
        return {};
    }
    case ChildStdio::Kind::Inherit: {
        auto copy = copy_above(target, highest);
        // Inherited as it is: a descriptor this process has closed stays closed.
        if (!copy && copy.error() == EBADF) return {};
        fds.push_back({target, TRY(std::move(copy))});
        return {};
    }
    case ChildStdio::Kind::Borrow:
        fds.push_back({target, TRY(copy_above(stdio.fd, highest))});
        return {};
    }
    return tl::make_unexpected(EINVAL);
}

tl::expected<std::vector<ChildFd>, int> child_descriptors(const SpawnOptions& options, int highest,
                                                          StarterEnds& ends) {
    std::vector<ChildFd> fds;
    TRY(add_stdio(options.standard_input, STDIN_FILENO, highest, fds, ends.stdin_end));
    TRY(add_stdio(options.standard_output, STDOUT_FILENO, highest, fds, ends.stdout_end));
    TRY(add_stdio(options.standard_error, STDERR_FILENO, highest, fds, ends.stderr_end));
    for (const InheritedFd& fd : options.inherited_fds)
        fds.push_back({fd.child_fd, TRY(copy_above(fd.starter_fd, highest))});
    return fds;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Everything the child does between fork and exec, prepared by the starter: the forked
// copy of a threaded process may only make async-signal-safe calls, so nothing there
// may allocate, lock or throw.
// The one-process rule as a seccomp program (see SpawnOptions::one_process). Only the
// machines whose system-call numbers are written here have one.
std::optional<std::vector<sock_filter>> one_process_filter() {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
    constexpr std::uint32_t kX32Bit = 0x40000000U; // x32 calls share this ABI's arch value
    constexpr auto kArchOffset = static_cast<std::uint32_t>(offsetof(seccomp_data, arch));
    constexpr auto kNrOffset = static_cast<std::uint32_t>(offsetof(seccomp_data, nr));
    // The low half of clone's flags (x86_64 is little-endian): CLONE_THREAD lies there.
    constexpr auto kFlagsOffset = static_cast<std::uint32_t>(offsetof(seccomp_data, args));
    constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
    constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
    constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    constexpr std::uint32_t kUnknown = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    auto load = [](std::uint32_t offset) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); };
    auto ret = [](std::uint32_t action) { return sock_filter BPF_STMT(BPF_RET | BPF_K, action); };
    auto jump = [](std::uint16_t op, std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
        return sock_filter BPF_JUMP(BPF_JMP | op | BPF_K, value, yes, no);
    };
    return std::vector<sock_filter>{
        load(kArchOffset),                                              // 0
        jump(BPF_JEQ, kArch, 1, 0),                                     // 1
        ret(kKill),                                                     // 2
        load(kNrOffset),                                                // 3
        jump(BPF_JGE, kX32Bit, 0, 1),                                   // 4
        ret(kKill),                                                     // 5
        jump(BPF_JEQ, SYS_fork, 6, 0),                                  // 6 -> 13
        jump(BPF_JEQ, SYS_vfork, 5, 0),                                 // 7 -> 13
        jump(BPF_JEQ, SYS_clone3, 5, 0),                                // 8 -> 14
        jump(BPF_JEQ, SYS_clone, 0, 5),                                 // 9 -> 15 otherwise
        load(kFlagsOffset),                                             // 10
        jump(BPF_JSET, static_cast<std::uint32_t>(CLONE_THREAD), 0, 1), // 11 thread -> 12
        ret(kAllow),                                                    // 12
        ret(kRefuse),                                                   // 13
        ret(kUnknown),                                                  // 14
        ret(kAllow),                                                    // 15
    };
#else
    return std::nullopt;
#endif
}

struct ChildPlan {
    std::string program;
    std::vector<char*> argv;
    std::optional<std::vector<char*>> environment; // none: this process's
    // The entries `environment` points into when overrides made a new environment; a
    // vector keeps its strings in place when the plan moves.
    std::vector<std::string> environment_storage;
    std::vector<ChildFd> fds;
    int highest_target = STDERR_FILENO;
    // The exec closes the write end (close-on-exec, above every target), which tells the
    // starter the program runs; before that it carries the errno of a failed step.
    UniqueFd report_read;
    UniqueFd report_write;
    const char* working_directory = nullptr;
    int executable_fd = -1; // a copy above every target, close-on-exec
    UniqueFd executable_copy;
    // Contained children only: the child's end of the go pipe, and the parent it must
    // still have once the death signal is armed (0 on a namespace road, where the parent
    // is outside the child's view and the go pipe alone tells).
    bool contained = false;
    UniqueFd go_read;
    pid_t expected_parent = 0;
    // Uncontained children only.
    bool own_session = false;
    bool die_with_starter = false;
    // The one-process rule's program, built here since the child may not allocate.
    std::vector<sock_filter> filter;

    char* const* envp() const noexcept { return environment ? environment->data() : environ; }
    bool is_target(int fd) const noexcept {
        return std::any_of(fds.begin(), fds.end(), [fd](const ChildFd& c) { return c.target == fd; });
    }
};

// The base environment (the given one or this process's) without the names the
// overrides set, then the overrides in their order.
std::vector<std::string> overlaid_environment(const SpawnOptions& options) {
    std::vector<std::string> entries;
    if (options.environment) {
        entries = *options.environment;
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry)
            entries.emplace_back(*entry);
    }
    for (const std::string& entry : options.environment_overrides) {
        const std::string_view name = entry_name(entry);
        std::erase_if(entries, [name](const std::string& held) { return entry_name(held) == name; });
        entries.push_back(entry);
    }
    return entries;
}

tl::expected<std::string, int> resolve_program(const SpawnOptions& options) {
    if (!options.search_path) return options.program.string();
    return TRY(find_program(options.program.string(), *options.search_path)).string();
}

tl::expected<ChildPlan, int> plan_child(const SpawnOptions& options, StarterEnds& ends) {
    TRY(check_options(options));
    ChildPlan plan;
    // Found before anything is opened, so a program that is not there costs nothing.
    plan.program = TRY(resolve_program(options));
    plan.argv = c_strings(options.argv);
    if (!options.environment_overrides.empty()) {
        plan.environment_storage = overlaid_environment(options);
        plan.environment = c_strings(plan.environment_storage);
    } else if (options.environment) {
        plan.environment = c_strings(*options.environment);
    }
    plan.highest_target = highest_target(options);
    plan.fds = TRY(child_descriptors(options, plan.highest_target, ends));
    Pipe report = TRY(make_pipe());
    plan.report_read = std::move(report.read);
    plan.report_write = TRY(move_above(std::move(report.write), plan.highest_target));
    if (options.working_directory) plan.working_directory = options.working_directory->c_str();
    if (options.executable_fd >= 0) {
        plan.executable_copy = TRY(copy_above(options.executable_fd, plan.highest_target));
        plan.executable_fd = plan.executable_copy.get();
    }
    plan.contained = options.contained;
    plan.own_session = options.own_session;
    plan.die_with_starter = options.die_with_starter;
    if (plan.die_with_starter) plan.expected_parent = ::getpid();
    if (options.one_process) {
        auto filter = one_process_filter();
        if (!filter) return tl::make_unexpected(ENOTSUP);
        plan.filter = std::move(*filter);
    }
    return plan;
}

// Handlers of this process would run in the child if a signal came between unblocking
// and exec; a default disposition cannot. SIGPIPE goes back to its default even when
// ignored here, so a child writing to a reader that has gone ends as it would on its own.
void reset_signal_dispositions() noexcept {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                             (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || signal == SIGPIPE) (void)::sigaction(signal, &defaults, nullptr);
    }
}

// Closes every descriptor but the targets and the plan's own (report pipe, go pipe,
// program), which are close-on-exec and go with the exec. close_range is the only way
// to reach descriptors this process does not know it has (a library's, one opened
// without close-on-exec by another thread).
int close_unlisted(const ChildPlan& plan) noexcept {
    for (int fd = 0; fd <= plan.highest_target; ++fd) {
        if (plan.is_target(fd)) continue;
        auto one = static_cast<unsigned>(fd);
        if (::close_range(one, one, 0) != 0) return errno;
    }
    std::array<int, 3> kept = {plan.report_write.get(), plan.go_read.get(), plan.executable_fd};
    std::sort(kept.begin(), kept.end());
    auto next = static_cast<unsigned>(plan.highest_target + 1);
    for (int fd : kept) {
        if (fd < 0) continue;
        const auto keep = static_cast<unsigned>(fd);
        if (keep > next && ::close_range(next, keep - 1, 0) != 0) return errno;
        next = keep + 1;
    }
    if (::close_range(next, UINT_MAX, 0) != 0) return errno;
    return 0;
}

// Contained children only, before anything else: a session (and so a group) of their
// own, the kernel's kill when the spawner thread (and with it this process) dies, and no
// way to gain privileges through the program it runs. The death signal is armed after
// the fork, so the parent may already have gone: on a process-group road the parent
// must still be the expected one; on every road the go byte must still come.
int contain_child(const ChildPlan& plan) noexcept {
    if (::setsid() < 0) return errno;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
    if (plan.expected_parent != 0 && ::getppid() != plan.expected_parent) ::_exit(kStartFailedExit);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    return 0;
}

// Waits for the starter's go byte; an end of the pipe instead means it is gone.
void await_go(const ChildPlan& plan) noexcept {
    char go = 0;
    ssize_t got = -1;
    do {
        got = ::read(plan.go_read.get(), &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || go != kGoByte) ::_exit(kStartFailedExit);
}

// An uncontained child's group or session, and the death signal when asked for; as for
// a contained child, a starter gone before the signal was armed ends the child here.
int separate_child(const ChildPlan& plan) noexcept {
    if (plan.own_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) return errno;
    if (!plan.die_with_starter) return 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
    if (::getppid() != plan.expected_parent) ::_exit(kStartFailedExit);
    return 0;
}

// The errno of the failed step, or 0 when the program may be run.
int prepare_child(const ChildPlan& plan) noexcept {
    if (int failed = plan.contained ? contain_child(plan) : separate_child(plan); failed != 0) return failed;
    reset_signal_dispositions();
    for (const ChildFd& fd : plan.fds)
        if (::dup2(fd.source.get(), fd.target) < 0) return errno;
    if (int failed = close_unlisted(plan); failed != 0) return failed;
    if (plan.working_directory && ::chdir(plan.working_directory) != 0) return errno;
    if (plan.contained) await_go(plan);
    return 0;
}

void exec_program(const ChildPlan& plan) noexcept {
    if (plan.executable_fd < 0) {
        ::execve(plan.program.c_str(), plan.argv.data(), plan.envp());
        return;
    }
    // The descriptor itself, not a name: what the starter checked is what runs.
    ::syscall(SYS_execveat, plan.executable_fd, "", plan.argv.data(), plan.envp(), AT_EMPTY_PATH);
}

// Last before the exec, so nothing of the child's own setting up is refused.
int install_filter(const ChildPlan& plan) noexcept {
    if (plan.filter.empty()) return 0;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    sock_fprog program{static_cast<unsigned short>(plan.filter.size()),
                       const_cast<sock_filter*>(plan.filter.data())};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
    return 0;
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
    int failed = prepare_child(plan);
    if (failed == 0) {
        sigset_t no_signals;
        sigemptyset(&no_signals);
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        failed = install_filter(plan);
        if (failed == 0) {
            exec_program(plan);
            failed = errno;
        }
    }
    ssize_t written = -1;
    do {
        written = ::write(plan.report_write.get(), &failed, sizeof failed);
    } while (written < 0 && errno == EINTR);
    ::_exit(kStartFailedExit);
}

// Nothing (the end of the report pipe) once the child runs the program; otherwise the
// errno it reported.
tl::expected<void, SpawnError> await_exec(int report_fd) {
    int reported = 0;
    ssize_t got = -1;
    do {
        got = ::read(report_fd, &reported, sizeof reported);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return {};
    if (got == static_cast<ssize_t>(sizeof reported)) return spawn_refused(reported);
    return spawn_refused(got < 0 ? errno : EIO);
}

// Every signal stays blocked on this thread from the fork until the child has put its
// dispositions back to their defaults, so no handler of this process ever runs there.
tl::expected<pid_t, int> fork_child(const ChildPlan& plan) {
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return tl::make_unexpected(fork_error);
    return pid;
}

// clone(2) with a null stack: a fork whose flags choose the namespaces, and which hands
// back a pidfd taken at the same instant, so the id can never name another process.
pid_t clone_child(unsigned long flags, int* pidfd) noexcept {
    return static_cast<pid_t>(
        ::syscall(SYS_clone, flags | CLONE_PIDFD | SIGCHLD, nullptr, pidfd, nullptr, 0));
}

unsigned long namespace_flags(ContainmentRoad road) noexcept {
    switch (road) {
    case ContainmentRoad::PidNamespace:
        return CLONE_NEWPID;
    case ContainmentRoad::UserPidNamespace:
        return CLONE_NEWUSER | CLONE_NEWPID;
    case ContainmentRoad::ProcessGroup:
        return 0;
    }
    return 0;
}

// Whether the kernel lets this process start a child with `flags`: one child that ends at
// once, reaped here.
bool clone_allowed(unsigned long flags) noexcept {
    int pidfd = -1;
    const pid_t pid = clone_child(flags, &pidfd);
    if (pid == 0) ::_exit(0);
    if (pid < 0) return false;
    UniqueFd owned(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

ContainmentRoad probe_containment_road() noexcept {
    // Root may make the PID namespace alone; anyone else needs a user namespace around
    // it, and a root without the capability (a container) may still be allowed that.
    if (clone_allowed(namespace_flags(ContainmentRoad::PidNamespace))) return ContainmentRoad::PidNamespace;
    if (clone_allowed(namespace_flags(ContainmentRoad::UserPidNamespace)))
        return ContainmentRoad::UserPidNamespace;
    return ContainmentRoad::ProcessGroup;
}

// Writes `text` to a /proc file of the child; the file must take it whole.
tl::expected<void, int> write_proc_file(pid_t pid, std::string_view name, const std::string& text) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) return tl::make_unexpected(errno);
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0) return tl::make_unexpected(errno);
    if (static_cast<std::size_t>(written) != text.size()) return tl::make_unexpected(EIO);
    return {};
}

// The owner's ids, mapped to themselves and never to 0, so the child is nobody more
// inside its namespace than outside; setgroups is denied first, as the kernel requires
// of an unprivileged map and so that no group can be dropped to get past a deny rule.
tl::expected<void, int> map_owner_ids(pid_t pid) {
    TRY(write_proc_file(pid, "setgroups", "deny"));
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    TRY(write_proc_file(pid, "uid_map", uid + " " + uid + " 1\n"));
    TRY(write_proc_file(pid, "gid_map", gid + " " + gid + " 1\n"));
    return {};
}

// The contained child's start, run on the spawner thread.
tl::expected<ChildProcess, SpawnError> spawn_contained(ChildPlan& plan, StarterEnds& ends,
                                                       ContainmentRoad road);

// The long-lived thread that forks every contained child. A blocking-pool thread that
// forked would end when idle and take its children with it (the death signal fires when
// the forking thread ends, not the process), so contained children are started here and
// only here; the thread is never joined and ends with the process.
class Spawner {
public:
    using Result = tl::expected<ChildProcess, SpawnError>;

    static Spawner& instance() {
        static Spawner* spawner = new Spawner(); // never destroyed: its thread outlives exit
        return *spawner;
    }

    Result run(ChildPlan& plan, StarterEnds& ends) {
        Job job{&plan, &ends, {}};
        auto result = job.result.get_future();
        {
            std::lock_guard lock(mutex_);
            if (!started_) {
                auto thread = start_thread({std::string(kSpawnerThreadName)}, [this] { serve(); });
                if (!thread) return spawn_refused(thread.error().error_number);
                std::move(*thread).release();
                started_ = true;
            }
            jobs_.push_back(&job);
        }
        changed_.notify_one();
        return result.get();
    }

    ContainmentRoad road() {
        std::lock_guard lock(mutex_);
        if (!road_) road_ = probe_containment_road();
        return *road_;
    }

private:
    struct Job {
        ChildPlan* plan;
        StarterEnds* ends;
        std::promise<Result> result;
    };

    void serve() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !jobs_.empty(); });
                job = jobs_.front();
                jobs_.pop_front();
            }
            job->result.set_value(spawn_contained(*job->plan, *job->ends, road()));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
    bool started_ = false;
    std::optional<ContainmentRoad> road_;
};

} // namespace

// The starter's side of ChildProcess for the spawner thread, which builds its owners.
struct ChildProcessAccess {
    static ChildProcess adopt(pid_t pid, UniqueFd pidfd) {
        ChildProcess child(pid, std::move(pidfd));
        child.leads_session_ = true;
        return child;
    }
    static void hand_over(ChildProcess& child, StarterEnds& ends) {
        child.stdin_ = std::move(ends.stdin_end);
        child.stdout_ = std::move(ends.stdout_end);
        child.stderr_ = std::move(ends.stderr_end);
    }
};

namespace {

tl::expected<ChildProcess, SpawnError> spawn_contained(ChildPlan& plan, StarterEnds& ends,
                                                       ContainmentRoad road) {
    auto go = make_pipe();
    if (!go) return spawn_refused(go.error());
    auto go_read = move_above(std::move(go->read), plan.highest_target);
    if (!go_read) return spawn_refused(go_read.error());
    plan.go_read = std::move(*go_read);
    plan.expected_parent = road == ContainmentRoad::ProcessGroup ? ::getpid() : 0;

    sigset_t all_signals;
    sigfillset(&all_signals);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    int pidfd = -1;
    const pid_t pid = clone_child(namespace_flags(road), &pidfd);
    if (pid == 0) run_child(plan);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return spawn_refused(clone_error);
    // From here on a failure kills and reaps the child as it leaves.
    ChildProcess child = ChildProcessAccess::adopt(pid, UniqueFd(pidfd));
    plan.fds.clear();
    plan.report_write.reset();
    plan.go_read.reset();
    if (road == ContainmentRoad::UserPidNamespace) {
        if (auto mapped = map_owner_ids(pid); !mapped) return spawn_refused(mapped.error());
    }
    // A child that failed a step before the go byte (its working directory, say) has
    // closed its end already when this thread was held up after the fork: its report
    // below says why, and the write must not raise SIGPIPE, which would end the process.
    if (auto went = write_to_child(go->write.get(), std::string_view(&kGoByte, 1));
        !went && went.error() != EPIPE)
        return spawn_refused(went.error());
    go->write.reset();
    if (auto started = await_exec(plan.report_read.get()); !started)
        return tl::make_unexpected(started.error());
    ChildProcessAccess::hand_over(child, ends);
    return child;
}

} // namespace

std::string SpawnError::message() const {
    return os_error_text(error_number);
}

ChildExit ChildExit::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

tl::expected<void, int> write_to_child(int fd, std::string_view bytes) {
    return write_to_child(fd, bytes, -1);
}

tl::expected<void, int> write_to_child(int fd, std::string_view bytes, int cancel_fd) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A SIGPIPE pending before the write is somebody else's and stays pending.
    sigset_t pending_before;
    sigemptyset(&pending_before);
    sigpending(&pending_before);
    const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);

    int error = 0;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (done >= 0) {
            written += static_cast<std::size_t>(done);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            error = errno;
            break;
        }
        // A full pipe: wait for room or for the cancel, never spin.
        pollfd waits[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            error = errno;
            break;
        }
        if ((waits[1].revents & POLLIN) != 0) {
            error = ECANCELED;
            break;
        }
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

ContainmentRoad containment_road() {
    return Spawner::instance().road();
}

tl::expected<std::filesystem::path, int> find_program(const std::string& name, std::string_view search_path) {
    if (name.empty()) return tl::make_unexpected(ENOENT);
    if (name.find('/') != std::string::npos) return std::filesystem::path(name);
    int refused = ENOENT;
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const std::string_view entry = search_path.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || entry.front() != '/') continue;
        std::string candidate(entry);
        if (candidate.back() != '/') candidate.push_back('/');
        candidate += name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) {
            refused = EACCES;
            continue;
        }
        return std::filesystem::path(std::move(candidate));
    }
    return tl::make_unexpected(refused);
}

std::string program_search_path() {
    if (const char* path = std::getenv("PATH"); path != nullptr) return path;
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (fallback.empty()) return {};
    ::confstr(_CS_PATH, fallback.data(), fallback.size());
    fallback.pop_back(); // the terminating NUL confstr wrote
    return fallback;
}

std::optional<ChildExit> await_exit_until(const ChildProcess& child,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        auto ended = child.peek_exit();
        if (!ended) return std::nullopt;
        if (*ended) return **ended;
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        const auto wait = std::min<Clock::duration>(interval, deadline - now);
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        if (child.pidfd() >= 0) {
            pollfd exited{child.pidfd(), POLLIN, 0};
            (void)::poll(&exited, 1, static_cast<int>(wait_ms.count()));
        } else {
            std::this_thread::sleep_for(wait_ms);
        }
    }
}

tl::expected<ChildProcess, SpawnError> ChildProcess::spawn(const SpawnOptions& options) {
    StarterEnds ends;
    auto plan = plan_child(options, ends);
    if (!plan) return spawn_refused(plan.error());
    if (options.contained) return Spawner::instance().run(*plan, ends);
    auto pid = fork_child(*plan);
    if (!pid) return spawn_refused(pid.error());
    // From here on a failure kills and reaps the child as it leaves. The child is not
    // reaped yet, so its id cannot name anyone else while its pidfd is taken; a kernel
    // without pidfds leaves the owner on the id alone.
    ChildProcess child(*pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0))));
    child.leads_session_ = options.own_session;
    // Only the child holds its ends now, so its end of output and of the report pipe
    // are seen as such here.
    plan->fds.clear();
    plan->report_write.reset();
    if (auto started = await_exec(plan->report_read.get()); !started)
        return tl::make_unexpected(started.error());
    ChildProcessAccess::hand_over(child, ends);
    return child;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd) noexcept
    : pid_(pid), owned_(true), pidfd_(std::move(pidfd)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), owned_(std::exchange(other.owned_, false)),
      leads_session_(other.leads_session_), exit_(other.exit_), pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        owned_ = std::exchange(other.owned_, false);
        leads_session_ = other.leads_session_;
        exit_ = other.exit_;
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill_and_reap();
}

void ChildProcess::kill_and_reap() noexcept {
    if (!owned_) return;
    // While the child is unreaped its id cannot be reused, so neither signal can reach a
    // stranger. The group takes the grandchildren with it; the child itself is signalled
    // by its id too in case it left the group.
    (void)::kill(-pid_, SIGKILL);
    if (pidfd_)
        (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    else
        (void)::kill(pid_, SIGKILL);
    (void)reap(0);
}

bool ChildProcess::is_alive() const noexcept {
    if (!owned_ || exit_) return false;
    siginfo_t info{};
    const int waited =
        pidfd_ ? ::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT)
               : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited != 0 || info.si_pid != 0) return false;
    if (::getpgid(pid_) != pid_) return false;
    return !leads_session_ || ::getsid(pid_) == pid_;
}

tl::expected<std::optional<ChildExit>, int> ChildProcess::peek_exit() const {
    if (exit_) return exit_;
    if (!owned_) return tl::make_unexpected(ECHILD);
    siginfo_t info{};
    int waited = -1;
    do {
        waited = pidfd_ ? ::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &info,
                                   WEXITED | WNOHANG | WNOWAIT)
                        : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    if (waited != 0) return tl::make_unexpected(errno);
    if (info.si_pid == 0) return std::optional<ChildExit>();
    if (info.si_code == CLD_EXITED) return ChildExit::exited(info.si_status);
    return ChildExit::killed_by(info.si_status);
}

tl::expected<std::optional<ChildExit>, int> ChildProcess::reap(int options) {
    if (exit_) return exit_;
    if (!owned_) return tl::make_unexpected(ECHILD);
    int status = 0;
    pid_t seen = -1;
    do {
        seen = ::waitpid(pid_, &status, options);
    } while (seen < 0 && errno == EINTR);
    if (seen == 0) return std::optional<ChildExit>();
    if (seen < 0) {
        const int error = errno;
        if (error == ECHILD) owned_ = false;
        return tl::make_unexpected(error);
    }
    owned_ = false;
    exit_ = ChildExit::from_wait_status(status);
    return exit_;
}

tl::expected<ChildExit, int> ChildProcess::wait() {
    auto ended = TRY(reap(0));
    if (!ended) return tl::make_unexpected(ECHILD); // a blocking wait answers only an end
    return *ended;
}

tl::expected<std::optional<ChildExit>, int> ChildProcess::try_wait() {
    return reap(WNOHANG);
}

tl::expected<void, int> ChildProcess::kill_group(int signal) {
    if (!owned_) return tl::make_unexpected(ESRCH);
    if (::kill(-pid_, signal) != 0) return tl::make_unexpected(errno);
    return {};
}

pid_t ChildProcess::release() noexcept {
    owned_ = false;
    return pid_;
}

tl::expected<void, ThreadStartError> ChildProcess::detach_and_reap() && {
    auto reaper = start_thread({std::string(kReaperThreadName)}, [child = std::move(*this)]() mutable {
        child.close_stdin();
        (void)child.wait();
    });
    if (!reaper) return tl::make_unexpected(reaper.error());
    std::move(*reaper).release();
    return {};
}

} // namespace selka
