#include "support/standin_process.hpp"
#include "selka_tree_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <utility>

extern char** environ;

namespace selka::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStopWait = std::chrono::milliseconds(5'000);
constexpr std::size_t kPortLineBound = 256;
// Only used where the kernel offers no pidfd to wait on.
constexpr int kExitPollIntervalMs = 5;

std::string errno_message(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

tl::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(errno_message("pipe2", errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Dots are refused too, so the name stays a single module directly under `standins`: "a.b" and the
// empty name both fail.
bool is_module_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Rounds up, so that 0.4 ms left gives 1 and not 0; rounding down would make the polling loops
// spin through the last part of a millisecond.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// The strings execve needs, built before fork: the child may only make
// async-signal-safe calls, and allocating is not one.
struct ExecPlan {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;

    // Call this once, after the last change to args and env: argv and envp point into their
    // strings, and a later insertion could move them. Moving the whole plan is fine, because a
    // moved vector keeps its elements where they are, but a copy would still point into the
    // original.
    void seal() {
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
};

ExecPlan plan_exec(const StandinOptions& options) {
    ExecPlan plan;
    plan.args = {
        SELKA_PYTHON3,        "-m", "standins." + options.module, "--port", std::to_string(options.port),
        "--exit-on-stdin-eof"};
    plan.args.insert(plan.args.end(), options.extra_args.begin(), options.extra_args.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // Inherited values are dropped because both variables are added below, and a second entry
        // would leave it to the reader of the environment which one counts.
        if (text.starts_with("PYTHONPATH=") || text.starts_with("PYTHONDONTWRITEBYTECODE=")) continue;
        plan.env.emplace_back(text);
    }
    plan.env.push_back(std::string("PYTHONPATH=") + SELKA_STANDINS_DIR + "/standins");
    // The stand-ins run from the source tree, which must stay free of __pycache__.
    plan.env.emplace_back("PYTHONDONTWRITEBYTECODE=1");
    plan.seal();
    return plan;
}

// Makes `fd` the child's `target` descriptor, surviving exec. When the pipe already
// landed on the target number (the test process had it closed), dup2 would be a
// no-op that leaves close-on-exec set.
void install_fd(int fd, int target) {
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);
    } else {
        ::dup2(fd, target);
    }
}

[[noreturn]] void exec_child(const ExecPlan& plan, pid_t parent, int stdin_fd, int stdout_fd) {
    // A stand-in must never outlive the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died between fork and prctl: the death signal is then not delivered for
    // a death already past, but the child has a new parent, so its parent id no longer matches the
    // one taken before the fork.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // dup2 gives a copy without close-on-exec, so the two pipe ends outlast execve while the
    // originals do not.
    install_fd(stdin_fd, STDIN_FILENO);
    install_fd(stdout_fd, STDOUT_FILENO);
    ::close_range(3, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    ::_exit(127);
}

// Accepts just "PORT " and a decimal number from 1 to 65535, with an optional carriage return at
// the end. "PORT 8080" gives 8080; "PORT 80x" fails because from_chars stops before the x, short
// of the end.
tl::expected<std::uint16_t, std::string> parse_port_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kPrefix = "PORT ";
    if (!line.starts_with(kPrefix)) return tl::unexpected("unexpected first line: " + std::string(line));
    line.remove_prefix(kPrefix.size());
    unsigned value = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end != line.data() + line.size() || value == 0 || value > 65535) {
        return tl::unexpected("unexpected port: " + std::string(line));
    }
    return static_cast<std::uint16_t>(value);
}

tl::expected<std::uint16_t, std::string> read_port_line(int fd, Clock::time_point deadline,
                                                        std::chrono::milliseconds wait) {
    std::string received;
    while (true) {
        // Searched before the limits below, so a full line that came with the last read counts
        // even if the deadline has passed since.
        auto newline = received.find('\n');
        if (newline != std::string::npos) {
            return parse_port_line(std::string_view(received).substr(0, newline));
        }
        // A limit on reading, not on the exact line length: with 256 bytes and no newline, one
        // more chunk of up to 128 is still read.
        if (received.size() > kPortLineBound)
            return tl::unexpected(std::string("no PORT line in its first output"));
        if (Clock::now() >= deadline) {
            return tl::unexpected("did not report its port within " + std::to_string(wait.count()) + " ms");
        }
        pollfd readable{fd, POLLIN, 0};
        int ready = ::poll(&readable, 1, remaining_ms(deadline));
        if (ready < 0 && errno != EINTR) return tl::unexpected(errno_message("poll", errno));
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (ready <= 0) continue;
        char chunk[128];
        ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno != EINTR) return tl::unexpected(errno_message("read", errno));
        if (count == 0) return tl::unexpected(std::string("closed its stdout before reporting its port"));
        if (count > 0) received.append(chunk, static_cast<std::size_t>(count));
    }
}

// True once `pid` has exited; it is left unreaped (a zombie) so its process group id
// cannot be reused while the caller still signals the group.
bool wait_until_exited(pid_t pid, Clock::time_point deadline) noexcept {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (true) {
        // Zeroed because waitid with WNOHANG also returns 0 when nothing has exited; only a
        // matching si_pid tells the two apart. WNOWAIT is what leaves the zombie in place.
        siginfo_t info{};
        int result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (result == 0 && info.si_pid == pid) return true;
        if (result != 0 && errno != EINTR) return true; // not our child any more: nothing to wait for
        // Comes after the check, so a deadline already reached still makes this one look at the
        // process.
        if (Clock::now() >= deadline) return false;
        if (pidfd) {
            pollfd exited{pidfd.get(), POLLIN, 0}; // a pidfd turns readable when the process exits
            ::poll(&exited, 1, remaining_ms(deadline));
        } else {
            ::poll(nullptr, 0, std::min(kExitPollIntervalMs, remaining_ms(deadline)));
        }
    }
}

} // namespace

std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "ended with wait status " + std::to_string(wait_status);
}

tl::expected<StandinProcess, std::string> StandinProcess::start(StandinOptions options) {
    if (!is_module_name(options.module)) {
        return tl::unexpected("not a stand-in module name: '" + options.module + "'");
    }
    const std::string name = "standins." + options.module;
    // Built before the fork, since the child must not allocate.
    ExecPlan plan = plan_exec(options);
    auto stdin_pipe = make_pipe();
    if (!stdin_pipe) return tl::unexpected(name + ": " + stdin_pipe.error());
    auto stdout_pipe = make_pipe();
    if (!stdout_pipe) return tl::unexpected(name + ": " + stdout_pipe.error());

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return tl::unexpected(name + ": " + errno_message("fork", errno));
    if (pid == 0) exec_child(plan, parent, stdin_pipe->read.get(), stdout_pipe->write.get());

    // Set on both sides of the fork so that signalling the group cannot race the child.
    ::setpgid(pid, pid);
    // From here on every return path stops and reaps the child through this object.
    StandinProcess process(pid, std::move(stdin_pipe->write));
    stdin_pipe->read.reset();
    stdout_pipe->write.reset();

    const auto deadline = Clock::now() + options.startup_wait;
    auto port = read_port_line(stdout_pipe->read.get(), deadline, options.startup_wait);
    if (!port) {
        int status = process.stop();
        return tl::unexpected(name + ": " + port.error() + "; the stand-in " + describe_wait_status(status));
    }
    if (options.port != 0 && *port != options.port) {
        process.stop();
        return tl::unexpected(name + ": asked for port " + std::to_string(options.port) + ", got " +
                              std::to_string(*port));
    }
    process.port_ = *port;
    // The stand-in writes nothing after its PORT line, so its stdout can close here.
    return process;
}

StandinProcess::StandinProcess(pid_t pid, UniqueFd stdin_pipe)
    : pid_(pid), running_(true), stdin_(std::move(stdin_pipe)) {}

StandinProcess::~StandinProcess() {
    stop();
}

// The source is left not running and with pid -1, so its destructor signals nothing and its
// wait_for_exit() returns nullopt.
StandinProcess::StandinProcess(StandinProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), running_(std::exchange(other.running_, false)),
      wait_status_(other.wait_status_), stdin_(std::move(other.stdin_)),
      port_(std::exchange(other.port_, 0)) {}

StandinProcess& StandinProcess::operator=(StandinProcess&& other) noexcept {
    if (this != &other) {
        // Ends the child held so far; overwriting pid_ first would lose the only handle for
        // stopping and reaping it.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        running_ = std::exchange(other.running_, false);
        wait_status_ = other.wait_status_;
        stdin_ = std::move(other.stdin_);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

std::string StandinProcess::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string StandinProcess::url(std::string_view path) const {
    return base_url() + std::string(path);
}

void StandinProcess::close_stdin() {
    stdin_.reset();
}

// nullopt means either that the time ran out, with the child still running, or that this object
// was moved from. After an exit the stored status is returned, on repeated calls too.
std::optional<int> StandinProcess::wait_for_exit(std::chrono::milliseconds wait) {
    if (pid_ < 0) return std::nullopt;
    if (running_) {
        if (!wait_until_exited(pid_, Clock::now() + wait)) return std::nullopt;
        reap_after_exit();
    }
    return wait_status_;
}

int StandinProcess::stop() noexcept {
    if (!running_) return wait_status_;
    auto signal_group = [this](int signal) {
        // Falls back to the process alone when the group cannot be signalled.
        if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
    };
    signal_group(SIGTERM);
    stdin_.reset();
    // No second wait is needed after SIGKILL, since the waitpid in reap_after_exit() blocks until
    // the child is gone.
    if (!wait_until_exited(pid_, Clock::now() + kStopWait)) signal_group(SIGKILL);
    reap_after_exit();
    return wait_status_;
}

// Call it only once the child has exited or is to be killed, because the SIGKILL goes to the whole
// group, the leader included.
void StandinProcess::reap_after_exit() noexcept {
    // Whatever the stand-in left running in its group goes with it. The group id is
    // still reserved by the unreaped leader, so this cannot reach a stranger.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    wait_status_ = status;
    // Makes later stop() calls return the stored status without signalling an id that may by now
    // belong to another process.
    running_ = false;
    stdin_.reset();
}

} // namespace selka::test
