// Typing into the real window on a busy machine, beside the engine's floor.
//
// A person types a 32-character text at 8 ms a key (keys made at the display server with
// XTest, as in the window tests) into:
//   - the engine floor: a bare WebKitGTK window under the program's webview settings
//     showing one text field (`typing_floor`),
//   - the same floor with the particle face drawn beside the field, at the Home face's
//     size,
//   - the program's message field ("Message Selka", the conversation lane), and
//   - the program's ledger account name (Life, the family ledger's account form),
// the program running as it starts (`typing_host`: the process entry's own road), paired
// with the stand-in Manor on 127.0.0.1:7433 (the port must be free) with setup and the
// walk-through done, its page's loop running.
//
// For each text: the time from the last key sent to the field holding the whole text
// (the page's first `input` event with the whole value, seen by a listener in a script
// world of the benchmark's own), and the CPU time the page's process (every web process
// of the window) spent from the first key to that moment, per key; the window's own
// process (the UI process) beside it. At rest, and with one and two busy loops per core
// on the window's cores: each window program and everything it starts is held to two
// CPUs, the busy loops to the same two, the benchmark itself to another where there is
// one. The texts go to the four fields in turn, round after round, one window on the
// screen and focused at a time, so that the machine's moments weigh on each alike.
//
// Prints each figure with its ratio to the bare floor's under the same load, and the
// goals: text complete at most 1.3x the bare floor's, the page's CPU per key at most
// 1.5x. SELKA_TYPING_ROUNDS sets the rounds per load (5); SELKA_TYPING_LOADS the busy
// loops per CPU to measure under, as digits ("012", the default).
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_world.hpp"
#include "load_average.hpp"
#include "paired_world.hpp"
#include "platform/child_process.hpp"
#include "selka_tree_paths.hpp"

// Last: Xlib's macros (None, Status, Bool …) must not reach the project's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using namespace selka::bench;

constexpr std::string_view kText = "a quiet walk by the river at dusk";
constexpr auto kKeyGap = 8ms;
constexpr auto kHostDeadline = 120s; // a window program's start, an arm, one text
constexpr auto kShowSettle = 1500ms; // a window shown again draws and lays out as at rest
constexpr auto kArmSettle = 1000ms;  // after the field is chosen, before the first key
constexpr auto kRestSpan = 500ms;    // the end of it, where the page's CPU at rest is measured
constexpr int kDefaultRounds = 5;
constexpr double kLatencyGoal = 1.3;     // of the bare floor's, under the same load
constexpr double kCpuGoal = 1.5;         // of the bare floor's, under the same load
constexpr double kSmallestFigure = 1e-6; // no ratio over nothing

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "typing_bench: %s\n", why.c_str());
    std::exit(1);
}

std::string one_line(std::string_view script) {
    std::string line(script);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

// The text about to be typed, where the probe waits for it, and the field focused with
// its text selected, so the first key replaces it. `find` is an async function body that
// returns the field once it can be typed into.
std::string arm_script(std::string_view find) {
    return one_line(fmt::format(R"js(
      const until = async (test) => {{
        const end = performance.now() + 60000;
        while (!test()) {{
          if (performance.now() > end) throw new Error('the field did not come');
          await new Promise((resolve) => setTimeout(resolve, 50));
        }}
      }};
      const field = await (async () => {{ {0} }})();
      field.focus();
      field.select();
      await until(() => document.hasFocus() && document.activeElement === field);
      globalThis.selkaWant = {1};
      return {{tag: field.tagName, value: field.value.length}};)js",
                                find, json(std::string(kText)).dump()));
}

// How each field is found: the bare floor's one field, the realm's message field, the
// ledger's account name.
constexpr std::string_view kFloorField = R"js(return document.getElementById('field');)js";
constexpr std::string_view kMessageField = R"js(
  document.querySelector('[data-selka-destination="conversation"]').click();
  await until(() => { const f = document.getElementById('input'); return f && f.offsetParent !== null && !f.disabled; });
  return document.getElementById('input');)js";
constexpr std::string_view kAccountName = R"js(
  document.querySelector('[data-selka-destination="life"]').click();
  const pick = () => document.querySelector('#selka-family-ledger form[data-form="account"] input[type="text"]');
  await until(() => { const f = pick(); return f && f.offsetParent !== null && !f.disabled; });
  pick().scrollIntoView({block: 'center'});
  return pick();)js";

constexpr std::string_view kFieldMarkup =
    "<p><input id=\"field\" type=\"text\" size=\"48\" autocomplete=\"off\" "
    "style=\"font:16px sans-serif;padding:8px\"></p>";

// CPU time of a process so far, every thread of it, in seconds.
double process_cpu(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        std::istringstream stat(read_small_file(task.path() / "schedstat"));
        unsigned long long ns = 0;
        if (stat >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

// A window program under the benchmark's control.
class Host {
public:
    Host(std::string name, const fs::path& program, std::vector<std::string> argv, const FreshWorld& world)
        : name_(std::move(name)) {
        SpawnOptions options = spawn_options(program, std::move(argv), world);
        options.standard_input = selka::ChildStdio::pipe();
        options.standard_output = selka::ChildStdio::pipe();
        options.standard_error = selka::ChildStdio::inherit();
        auto spawned = selka::ChildProcess::spawn(options);
        if (!spawned) stop(fmt::format("{} did not start: {}", program.string(), spawned.error().message()));
        child_.emplace(std::move(*spawned));
        in_ = child_->take_stdin();
        out_ = child_->take_stdout();
        std::string ready = expect("ready ");
        window_ = std::stoul(ready.substr(6));
    }

    ~Host() {
        if (child_) {
            pid_t group = child_->pid();
            in_.reset(); // the probe ends the program's loop when its input closes
            poll_until([&] { return child_->try_wait().value_or(std::nullopt).has_value(); }, kExitDeadline);
            child_.reset();
            await_group_gone(group);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    unsigned long window() const { return window_; }

    void show(bool shown) {
        send(shown ? "show" : "hide");
        expect("ok");
    }

    void arm(std::string_view find) {
        send("arm " + arm_script(find));
        expect("armed ");
    }

    // The moment the field held the whole text, by the monotonic clock; none past the
    // deadline.
    std::optional<Clock::time_point> done() {
        auto line = read_line(kHostDeadline);
        if (!line || !line->starts_with("done ")) return std::nullopt;
        return Clock::time_point(std::chrono::nanoseconds(std::stoll(line->substr(5))));
    }

    // CPU seconds so far of the window's page (its web processes) and of the window's
    // own process.
    std::pair<double, double> cpu() const {
        double page = 0;
        for (pid_t pid : process_tree(child_->pid()))
            if (pid != child_->pid() && program_name(pid) == "WebKitWebProcess") page += process_cpu(pid);
        return {page, process_cpu(child_->pid())};
    }

private:
    void send(const std::string& line) {
        if (!selka::write_to_child(in_.get(), line + "\n")) stop(name_ + ": its input closed");
    }

    std::optional<std::string> read_line(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd wait{out_.get(), POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string expect(std::string_view start) {
        auto line = read_line(kHostDeadline);
        if (!line) stop(name_ + ": no answer");
        if (!line->starts_with(start)) stop(name_ + ": " + *line);
        return *line;
    }

    using SpawnOptions = selka::SpawnOptions;
    std::string name_;
    std::optional<selka::ChildProcess> child_;
    selka::UniqueFd in_;
    selka::UniqueFd out_;
    std::string buffer_;
    unsigned long window_ = 0;
};

// The person's keyboard: keys pressed and released at the display server.
class Keyboard {
public:
    Keyboard() : display_(XOpenDisplay(nullptr)) {
        // A window that went off the screen meanwhile refuses the focus; the arm that
        // follows waits for it.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        int event = 0, error = 0, major = 0, minor = 0;
        if (display_ == nullptr || !XTestQueryExtension(display_, &event, &error, &major, &minor))
            stop("the display has no XTest");
    }
    ~Keyboard() { XCloseDisplay(display_); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    void focus(unsigned long window) {
        XRaiseWindow(display_, window);
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    // Types the text (lower-case letters and spaces) at one key every `gap`; returns
    // when the last key had reached the server.
    Clock::time_point type(std::string_view text, Clock::duration gap) {
        const auto first = Clock::now();
        for (std::size_t i = 0; i < text.size(); ++i) {
            std::this_thread::sleep_until(first + gap * static_cast<int>(i));
            KeyCode code =
                XKeysymToKeycode(display_, static_cast<KeySym>(static_cast<unsigned char>(text[i])));
            if (code == 0) stop("no key for the text");
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
            XFlush(display_);
        }
        XSync(display_, False);
        return Clock::now();
    }

private:
    Display* display_;
};

// Busy loops, each pinned to one of the window's CPUs in turn, until dropped.
class BusyLoops {
public:
    BusyLoops(int per_cpu, const std::vector<int>& cpus) {
        for (int round = 0; round < per_cpu; ++round)
            for (int cpu : cpus) {
                pid_t pid = ::fork();
                if (pid == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    cpu_set_t set;
                    CPU_ZERO(&set);
                    CPU_SET(cpu, &set);
                    ::sched_setaffinity(0, sizeof set, &set);
                    for (;;)
                        __asm__ volatile("" ::: "memory");
                }
                if (pid > 0) pids_.push_back(pid);
            }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    return set;
}

void hold_to(const std::vector<int>& cpus) {
    if (cpus.empty()) return;
    cpu_set_t set = cpu_set_of(cpus);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) stop("cannot choose the CPUs");
}

struct Sample {
    double latency_ms;
    double page_cpu_ms_per_key;
    double ui_cpu_ms_per_key;
    double page_cpu_at_rest; // of a CPU, measured over the half second before the keys
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// What one field's texts under one load come to.
struct Figures {
    double latency_ms;
    double worst_latency_ms;
    double page_ms;
    double ui_ms;
    double rest;
};

Figures figures_of(const std::vector<Sample>& samples) {
    std::vector<double> latency, page, ui, rest;
    for (const Sample& s : samples) {
        latency.push_back(s.latency_ms);
        page.push_back(s.page_cpu_ms_per_key);
        ui.push_back(s.ui_cpu_ms_per_key);
        rest.push_back(s.page_cpu_at_rest);
    }
    return {median(latency), worst(latency), median(page), median(ui), median(rest)};
}

// A field of a window program.
struct Field {
    std::string name;
    Host* host;
    std::string_view find;
};

// One text typed into one field: its window shown and focused alone, the field chosen,
// then the keys.
std::optional<Sample> type_once(std::vector<std::unique_ptr<Host>>& hosts, const Field& field,
                                Keyboard& keyboard) {
    Host& host = *field.host;
    for (auto& other : hosts)
        if (other.get() != &host) other->show(false);
    host.show(true);
    keyboard.focus(host.window());
    std::this_thread::sleep_for(kShowSettle);
    host.arm(field.find);
    std::this_thread::sleep_for(kArmSettle - kRestSpan);
    const auto rest = host.cpu();
    std::this_thread::sleep_for(kRestSpan);
    const auto before = host.cpu();
    const auto last = keyboard.type(kText, kKeyGap);
    auto done = host.done();
    if (!done) return std::nullopt;
    const auto after = host.cpu();
    const double keys = static_cast<double>(kText.size());
    return Sample{std::chrono::duration<double, std::milli>(*done - last).count(),
                  (after.first - before.first) * 1000 / keys, (after.second - before.second) * 1000 / keys,
                  (before.first - rest.first) / std::chrono::duration<double>(kRestSpan).count()};
}

int measure() {
    const fs::path host_program = SELKA_TYPING_HOST;
    const fs::path floor_program = SELKA_TYPING_FLOOR;
    const char* rounds_text = std::getenv("SELKA_TYPING_ROUNDS");
    const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : kDefaultRounds;

    // The window's two CPUs: the last two this process may use; the benchmark itself on
    // the first of the others.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
    if (usable.size() < 2) stop("needs two CPUs");
    const std::vector<int> window_cpus(usable.end() - 2, usable.end());
    const std::vector<int> own_cpus =
        usable.size() > 2 ? std::vector<int>{usable.front()} : std::vector<int>(usable.begin(), usable.end());

    FreshWorld world("selka-typing-bench");
    auto manor = start_local_manor(world);
    prepare_paired_world(world, manor);
    FreshWorld floor_world("selka-typing-bench-floor");
    FreshWorld face_world("selka-typing-bench-face");
    const fs::path bare_page = floor_world.root() / "bare" / "index.html";
    fs::create_directories(bare_page.parent_path());
    {
        std::ofstream page(bare_page);
        page << "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Engine "
                "floor</title></head>"
                "<body style=\"margin:0;background:#050e1f\">"
             << kFieldMarkup << "</body></html>";
        if (!page.flush()) stop("the floor's page could not be written");
    }
    const std::string face_page = write_face_page(face_world.root() / "face", kFieldMarkup);

    // Every window program, and all it starts, on the window's CPUs.
    std::vector<std::unique_ptr<Host>> hosts;
    hold_to(window_cpus);
    hosts.push_back(std::make_unique<Host>(
        "engine floor", floor_program,
        std::vector<std::string>{floor_program.string(), "file://" + bare_page.string()}, floor_world));
    hosts.push_back(std::make_unique<Host>("engine floor with the face", floor_program,
                                           std::vector<std::string>{floor_program.string(), face_page},
                                           face_world));
    hosts.push_back(std::make_unique<Host>("program", host_program,
                                           std::vector<std::string>{host_program.string()}, world));
    const std::vector<Field> fields{{"engine floor, one text field", hosts[0].get(), kFloorField},
                                    {"engine floor with the face", hosts[1].get(), kFloorField},
                                    {"program: message field", hosts[2].get(), kMessageField},
                                    {"program: ledger account name", hosts[2].get(), kAccountName}};
    hold_to(own_cpus);
    Keyboard keyboard;

    std::printf("Typing %zu keys at %lld ms a key; window CPUs %d,%d; %d rounds per load\n", kText.size(),
                static_cast<long long>(kKeyGap.count()), window_cpus[0], window_cpus[1], rounds);
    std::vector<int> loads{0, 1, 2};
    if (const char* chosen = std::getenv("SELKA_TYPING_LOADS")) {
        loads.clear();
        for (const char* c = chosen; *c != '\0'; ++c)
            if (*c >= '0' && *c <= '9') loads.push_back(*c - '0');
    }
    for (int per_cpu : loads) {
        BusyLoops loops(per_cpu, window_cpus);
        std::map<std::string, std::vector<Sample>> samples;
        int failed = 0;
        for (int round = 0; round < rounds; ++round)
            for (std::size_t turn = 0; turn < fields.size(); ++turn) {
                const Field& field = fields[(turn + static_cast<std::size_t>(round)) % fields.size()];
                if (auto sample = type_once(hosts, field, keyboard))
                    samples[field.name].push_back(*sample);
                else
                    ++failed;
            }
        std::printf(
            "\n%s (load average %s)%s\n",
            per_cpu == 0
                ? "At rest"
                : fmt::format("{} busy loop{} per window CPU", per_cpu, per_cpu > 1 ? "s" : "").c_str(),
            load_average().c_str(),
            failed > 0 ? fmt::format(", {} texts never completed", failed).c_str() : "");
        std::printf("  %-32s %28s %8s %22s %8s %14s %13s\n", "", "text complete after last key", "/ floor",
                    "page CPU a key", "/ floor", "UI CPU a key", "page at rest");
        std::printf("  %-32s %14s %13s %8s %22s %8s %14s %13s\n", "", "median", "worst", "", "median", "",
                    "median", "of a CPU");
        const Figures floor = figures_of(samples[fields[0].name]);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Figures field = figures_of(samples[fields[i].name]);
            const double latency_ratio = field.latency_ms / std::max(floor.latency_ms, kSmallestFigure);
            const double page_ratio = field.page_ms / std::max(floor.page_ms, kSmallestFigure);
            std::string goals;
            if (i >= 2)
                goals = fmt::format("   goals: complete <= {}x {}, CPU <= {}x {}", kLatencyGoal,
                                    verdict(latency_ratio <= kLatencyGoal), kCpuGoal,
                                    verdict(page_ratio <= kCpuGoal));
            std::printf("  %-32s %11.1f ms %10.1f ms %8.2f %19.2f ms %8.2f %11.2f ms %11.1f %%%s\n",
                        fields[i].name.c_str(), field.latency_ms, field.worst_latency_ms, latency_ratio,
                        field.page_ms, page_ratio, field.ui_ms, field.rest * 100, goals.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main() {
    return selka::bench::run_on_a_display("typing_bench", SELKA_WITH_DISPLAY, measure);
}
