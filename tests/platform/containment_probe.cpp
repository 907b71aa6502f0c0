// A child for the containment and service tests: each mode is one behaviour a contained
// service may show (answer, stay silent, flood, fork, never read ...). Pids it reports
// are read from /proc/self, which names them as the test (outside any namespace the
// probe lives in) sees them.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/json_full.hpp"

extern char** environ;

namespace {

// The pid of the calling process as the test sees it.
std::string outer_pid() {
    char target[64] = {};
    const ssize_t got = ::readlink("/proc/self", target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<std::size_t>(got)) : std::string("?");
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done <= 0) std::_Exit(3);
        bytes.remove_prefix(static_cast<std::size_t>(done));
    }
}

// One line from standard input, without its line feed; exits at the input's end.
std::string read_line() {
    std::string line;
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got <= 0) std::_Exit(0);
        if (byte == '\n') return line;
        line.push_back(byte);
    }
}

// The pause between two parts of a line written in pieces.
constexpr useconds_t kPartPauseMicroseconds = 20'000;

[[noreturn]] void sleep_for_ever() {
    for (;;)
        ::pause();
}

// Forks a grandchild that sleeps for ever (in a session of its own with `leave`), and
// gives back the grandchild's pid.
std::string fork_sleeper(bool leave) {
    int report[2];
    if (::pipe(report) != 0) std::_Exit(4);
    const pid_t pid = ::fork();
    if (pid < 0) std::_Exit(4);
    if (pid == 0) {
        if (leave) ::setsid();
        const std::string mine = outer_pid() + "\n";
        write_all(report[1], mine);
        sleep_for_ever();
    }
    ::close(report[1]);
    std::string grandchild;
    char byte = 0;
    while (::read(report[0], &byte, 1) == 1 && byte != '\n')
        grandchild.push_back(byte);
    ::close(report[0]);
    return grandchild;
}

// Writes `reply`, then waits for SIGUSR1 and writes each of `late` in turn, a short
// pause between two. SIGUSR1 is blocked before the reply leaves, so the signal waits for
// sigwait whenever it comes; a signal a namespace's first process does not catch would
// be dropped.
void reply_then_late_on_signal(std::string_view reply, std::initializer_list<std::string_view> late) {
    sigset_t signal_set;
    ::sigemptyset(&signal_set);
    ::sigaddset(&signal_set, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &signal_set, nullptr);
    write_all(STDOUT_FILENO, reply);
    int signal = 0;
    ::sigwait(&signal_set, &signal);
    bool first = true;
    for (std::string_view part : late) {
        if (!first) ::usleep(kPartPauseMicroseconds);
        first = false;
        write_all(STDOUT_FILENO, part);
    }
}

// Set by "late-next": the next request's answer is followed by a late line.
bool late_after_next_answer = false;

using ProbeClock = std::chrono::steady_clock;

void busy_for(std::chrono::microseconds span) {
    const auto end = ProbeClock::now() + span;
    while (ProbeClock::now() < end) {
        // Work: the service runs and reads nothing meanwhile.
    }
}

// The rest of the probe's life as a single-threaded service that works between its
// reads: each read of its input (whatever it holds) is followed by `work_us` of work,
// and a stray line {"n":"late"} falls due `late_us` after the first read (the start of
// the next request), written at the top of the loop once due and followed by `gap_us`
// of work before the next read. Each line is echoed with "stray_to_read_us": how long
// before the read that completed it the stray line was written, or null when it was not
// yet.
[[noreturn]] void serve_as_worker(const nlohmann::json& payload, const std::string& line) {
    const auto micros = [&](const char* name) { return std::chrono::microseconds(payload.value(name, 0L)); };
    const auto work = micros("work_us");
    const auto gap = micros("gap_us");
    write_all(STDOUT_FILENO, line + "\n");
    std::optional<ProbeClock::time_point> due;
    std::optional<ProbeClock::time_point> stray_at;
    std::string pending;
    char buffer[4096];
    for (;;) {
        if (due && !stray_at) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - ProbeClock::now());
            if (left.count() <= 0) {
                write_all(STDOUT_FILENO, "{\"n\":\"late\"}\n");
                stray_at = ProbeClock::now();
                busy_for(gap);
                continue;
            }
            const timespec limit{static_cast<time_t>(left.count() / 1'000'000'000),
                                 static_cast<long>(left.count() % 1'000'000'000)};
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::ppoll(&input, 1, &limit, nullptr) <= 0) continue;
        }
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) std::_Exit(0);
        const auto read_at = ProbeClock::now();
        if (!due) due = read_at + micros("late_us");
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            auto reply = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            reply["stray_to_read_us"] =
                stray_at
                    ? nlohmann::json(
                          std::chrono::duration_cast<std::chrono::microseconds>(read_at - *stray_at).count())
                    : nlohmann::json(nullptr);
            write_all(STDOUT_FILENO, reply.dump() + "\n");
        }
        busy_for(work);
    }
}

// As a module's service the probe is started with no arguments and only its four
// variables, so each request's payload says how to answer: a payload object's "fake"
// member names the behaviour, and anything else is echoed back as it came.
//   "silent" no answer         "exit" ends without answering   "twice" two lines at once
//   "duplicate" a repeated key "fork" a sleeping grandchild, answering {"child", "pid"}
//   "sized" a JSON string whose line, LF included, is `bytes` long
//   "late" echoes, then writes {"n":"late"} once it is sent SIGUSR1 (a line after its reply)
//   "late-split" as "late", the late line in two writes
//   "late-after" echoes, then writes {"n":"late"} `delay_ms` later (100 by default)
//   "late-next" echoes; the next request is echoed and then followed as by "late"
//   "split" echoes in two writes, a pause between
//   "worker" echoes, then serves as a service that works between its reads (above)
void answer_module_request(const std::string& line) {
    const auto payload = nlohmann::json::parse(line, nullptr, false);
    const auto fake = payload.is_object() ? payload.find("fake") : payload.end();
    const std::string behaviour = fake != payload.end() && fake->is_string() ? fake->get<std::string>() : "";
    if (std::exchange(late_after_next_answer, false))
        return reply_then_late_on_signal(line + "\n", {"{\"n\":\"late\"}\n"});
    if (behaviour == "silent") return;
    if (behaviour == "worker") serve_as_worker(payload, line);
    if (behaviour == "exit") std::_Exit(0);
    if (behaviour == "twice") return write_all(STDOUT_FILENO, "{\"a\":1}\n{\"b\":2}\n");
    if (behaviour == "duplicate") return write_all(STDOUT_FILENO, "{\"a\":1,\"a\":2}\n");
    if (behaviour == "fork") {
        const std::string grandchild = fork_sleeper(false);
        return write_all(STDOUT_FILENO, "{\"child\":" + grandchild + ",\"pid\":" + outer_pid() + "}\n");
    }
    if (behaviour == "late") return reply_then_late_on_signal(line + "\n", {"{\"n\":\"late\"}\n"});
    if (behaviour == "late-split") return reply_then_late_on_signal(line + "\n", {"{\"n\":\"la", "te\"}\n"});
    if (behaviour == "late-after") {
        write_all(STDOUT_FILENO, line + "\n");
        ::usleep(static_cast<useconds_t>(payload.value("delay_ms", 100U) * 1'000U));
        return write_all(STDOUT_FILENO, "{\"n\":\"late\"}\n");
    }
    if (behaviour == "late-next") {
        late_after_next_answer = true;
        return write_all(STDOUT_FILENO, line + "\n");
    }
    if (behaviour == "split") {
        const std::size_t half = line.size() / 2;
        write_all(STDOUT_FILENO, std::string_view(line).substr(0, half));
        ::usleep(kPartPauseMicroseconds);
        return write_all(STDOUT_FILENO, line.substr(half) + "\n");
    }
    if (behaviour == "sized") {
        const std::uint64_t bytes = payload.value("bytes", std::uint64_t{3});
        return write_all(STDOUT_FILENO, "\"" + std::string(bytes < 3 ? 0 : bytes - 3, 'x') + "\"\n");
    }
    write_all(STDOUT_FILENO, line + "\n");
}

// The fake application: starts a contained probe that forks, reports both pids and waits
// to be killed.
int fake_application() {
    selka::SpawnOptions options;
    options.program = "/proc/self/exe";
    options.argv = {"probe", "fork"};
    options.environment = std::vector<std::string>{};
    options.standard_input = selka::ChildStdio::pipe();
    options.standard_output = selka::ChildStdio::pipe();
    options.contained = true;
    auto child = selka::ChildProcess::spawn(options);
    if (!child) return 5;
    selka::UniqueFd output = child->take_stdout();
    std::string line;
    char byte = 0;
    while (::read(output.get(), &byte, 1) == 1 && byte != '\n')
        line.push_back(byte);
    write_all(STDOUT_FILENO, line + "\n");
    sleep_for_ever();
}

} // namespace

int main(int argc, char** argv) {
    // A module service gets no arguments: it is told its mode by its environment.
    const char* from_environment = std::getenv("PROBE_MODE");
    // Started by the registry as a module's service it is told nothing but its module:
    // each request's payload then says how to answer.
    const char* as_module = std::getenv("SELKA_MODULE_ID") != nullptr ? "module" : "";
    const std::string_view mode = argc > 1 ? argv[1] : from_environment ? from_environment : as_module;
    if (mode == "env") {
        // The environment, one entry a line, then the end mark; then waits for its input's end.
        for (char** entry = environ; *entry != nullptr; ++entry)
            write_all(STDOUT_FILENO, std::string(*entry) + "\n");
        write_all(STDERR_FILENO, "this must vanish\n");
        write_all(STDOUT_FILENO, "END\n");
        read_line();
        sleep_for_ever();
    }
    if (mode == "echo") { // gives back what it reads as it comes, so a line comes back whole
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return 0;
            write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(got)));
        }
    }
    if (mode == "line-echo") { // gives back each line once it has the whole of it
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return 0;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                write_all(STDOUT_FILENO, std::string_view(pending).substr(0, end + 1));
                pending.erase(0, end + 1);
            }
        }
    }
    if (mode == "two-lines" || mode == "duplicate") {
        read_line();
        write_all(STDOUT_FILENO, mode == "two-lines" ? "{\"a\":1}\n{\"b\":2}\n" : "{\"a\":1,\"a\":2}\n");
        sleep_for_ever();
    }
    if (mode == "sized") { // one JSON string whose line, LF included, is PROBE_REPLY_BYTES long
        const char* size = std::getenv("PROBE_REPLY_BYTES");
        const std::size_t bytes = size ? std::strtoul(size, nullptr, 10) : 3;
        read_line();
        write_all(STDOUT_FILENO, "\"" + std::string(bytes - 3, 'x') + "\"\n");
        sleep_for_ever();
    }
    if (mode == "silent") {
        for (;;)
            read_line();
    }
    if (mode == "exit") {
        read_line();
        return 0;
    }
    if (mode == "flood") {
        read_line();
        const std::string chunk(4096, 'x');
        for (;;)
            write_all(STDOUT_FILENO, chunk);
    }
    if (mode == "deaf") sleep_for_ever();
    if (mode == "module") {
        for (;;)
            answer_module_request(read_line());
    }
    if (mode == "fork" || mode == "fork-setsid") {
        write_all(STDOUT_FILENO, outer_pid() + " " + fork_sleeper(mode == "fork-setsid") + "\n");
        read_line();
        sleep_for_ever();
    }
    if (mode == "app") return fake_application();
    return 2;
}
