// The built program at rest after pairing, beside the engine's floor (`engine_floor`, a
// bare WebKitGTK window under the program's webview settings) showing the particle face
// alone at the size the Home face has in the program's window: for one minute shown and
// one minute hidden each, the Manor requests by endpoint (from the stand-in Manor's
// request log) and the CPU time of every process of each (user and system time from
// /proc/<pid>/stat, the program and every process it started).
//
// The program starts in a fresh user world whose device is already paired with the
// stand-in Manor on the local Manor's fixed address (127.0.0.1:7433, which must be free:
// run it in a network namespace of its own where other programs use that port) and
// whose core setup is complete, so it opens straight into the realm. Once the page polls
// it is left alone for 10 s, then measured for 60 s. The page's timers call for one round
// every 2.5 s: the poll (status and thread), the routing panel's read and the approval
// queue's read, each signed request after its hello, so 24 rounds make 192 requests.
//
// The machine is shared, and its load moves by more from one minute to the next than the
// gap being measured, so both run at once and take turns: the shown minute is four
// quarters of each, one window on the screen at a time, given the input focus from
// outside as a window manager gives it to the window the owner clicked (both faces then
// draw at the same cap, 30 frames a second, the cap while the window is in use) while
// the other is hidden; the hidden minute is the same minute for both, both windows off
// the screen.
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_world.hpp"
#include "paired_world.hpp"
#include "platform/child_process.hpp"
#include "selka_tree_paths.hpp"
#include "shell/x11_probe.hpp"
#include "support/http.hpp"
#include "support/standin_process.hpp"

// Last: Xlib's macros (None, Status, Bool …) must not reach the project's headers.
#include <X11/Xlib.h>

#include "platform/json_full.hpp"

namespace {

using namespace std::chrono_literals;
using namespace selka::bench;
using nlohmann::json;

constexpr auto kSettle = 10s;
constexpr auto kMinute = 60s;
constexpr int kTurns = 4; // the shown minute's quarters, each program's in turn
constexpr auto kStartDeadline = 60s;
constexpr auto kLogReadPause = 250ms;
constexpr auto kTurnSettle = 2s;              // for a window to stop or start drawing after a change
constexpr double kShownTargetRatio = 1.3;     // of the floor's CPU time, both shown
constexpr double kHiddenTargetRatio = 1.5;    // of the floor's CPU time, both hidden
constexpr double kHiddenCeilingSeconds = 1.0; // the program's CPU a minute, hidden
constexpr double kSmallestCpuSeconds = 0.01;  // one clock tick: no ratio over nothing
constexpr std::string_view kAppTitle = "Selka \u00b7 Sprig";
constexpr std::string_view kFloorTitle = "Engine floor";

// One round of the page's loop every 2.5 s: 24 a minute, each asking these.
constexpr int kRoundsPerMinute = 24;
const std::map<std::string, int> kRound{{"GET /desktop/v1/hello", 4},
                                        {"GET /desktop/v1/manor/status", 1},
                                        {"GET /desktop/v1/selka/thread", 2},
                                        {"POST /desktop/v1/routing-consent", 1}};

[[noreturn]] void stop(const std::string& why) {
    std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
    std::exit(1);
}

// CPU time of one process so far, in seconds (utime + stime, fields 14 and 15).
std::optional<double> cpu_seconds(pid_t pid) {
    std::string stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; index <= 15 && rest >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ProcessTimes {
    std::map<pid_t, std::pair<std::string, double>> by_pid;
};

ProcessTimes tree_times(pid_t root) {
    ProcessTimes times;
    for (pid_t pid : process_tree(root))
        if (auto seconds = cpu_seconds(pid)) times.by_pid[pid] = {program_name(pid), *seconds};
    return times;
}

// CPU seconds spent between two readings, by program name (a process that started
// meanwhile counts from zero).
std::map<std::string, double> spent(const ProcessTimes& before, const ProcessTimes& after) {
    std::map<std::string, double> by_name;
    for (const auto& [pid, entry] : after.by_pid) {
        auto earlier = before.by_pid.find(pid);
        double start = earlier == before.by_pid.end() ? 0.0 : earlier->second.second;
        by_name[entry.first] += entry.second - start;
    }
    return by_name;
}

double total(const std::map<std::string, double>& by_name) {
    double sum = 0;
    for (const auto& [name, seconds] : by_name)
        sum += seconds;
    return sum;
}

void print_times(const std::map<std::string, double>& by_name) {
    for (const auto& [name, seconds] : by_name)
        std::printf("      %-48s %8.2f s\n", name.c_str(), seconds);
}

std::map<std::string, int> requests_by_endpoint(const selka::test::StandinProcess& manor) {
    std::map<std::string, int> counts;
    const json log = control(manor, "requests", std::nullopt);
    for (const json& request : log["requests"])
        ++counts[request["method"].get<std::string>() + " " + request["path"].get<std::string>()];
    return counts;
}

struct Minute {
    std::map<std::string, double> cpu;
    std::map<std::string, int> requests;
};

// The window from outside, as a window manager handles it: given the input focus (the
// owner clicked it), or taken off the screen (an unmap, as when it is minimised on a
// display without a window manager), so that the page is hidden.
template <typename Act>
bool on_window(const selka::test::X11Window& window, Act act) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    act(display, static_cast<Window>(window.id));
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

bool focus_window(const selka::test::X11Window& window) {
    return on_window(window, [](Display* display, Window id) {
        XRaiseWindow(display, id);
        XSetInputFocus(display, id, RevertToParent, CurrentTime);
    });
}

bool hide_window(const selka::test::X11Window& window) {
    return on_window(window, [](Display* display, Window id) { XUnmapWindow(display, id); });
}

bool show_window(const selka::test::X11Window& window) {
    return on_window(window, [](Display* display, Window id) { XMapWindow(display, id); });
}

// What one program spent over a span: the CPU time of its processes and, with the
// stand-in given, the requests the stand-in logged meanwhile.
struct Span {
    pid_t root;
    ProcessTimes before;
};

Span begin(pid_t root, const selka::test::StandinProcess* manor) {
    if (manor != nullptr) control(*manor, "reset", json::object());
    return {root, tree_times(root)};
}

void end(const Span& span, const selka::test::StandinProcess* manor, Minute& into) {
    for (const auto& [name, seconds] : spent(span.before, tree_times(span.root)))
        into.cpu[name] += seconds;
    if (manor != nullptr)
        for (const auto& [endpoint, count] : requests_by_endpoint(*manor))
            into.requests[endpoint] += count;
}

void report_requests(const Minute& minute, const char* state) {
    std::printf("One minute at rest after pairing, %s (the program in the realm):\n", state);
    std::printf("  Manor requests by endpoint          measured   the page's timers\n");
    int measured_total = 0;
    int expected_total = 0;
    std::map<std::string, int> endpoints = minute.requests;
    for (const auto& [name, per_round] : kRound)
        endpoints.emplace(name, 0);
    for (const auto& [name, count] : endpoints) {
        auto round = kRound.find(name);
        const int expected = round == kRound.end() ? 0 : round->second * kRoundsPerMinute;
        measured_total += count;
        expected_total += expected;
        std::printf("    %-34s %8d %10d\n", name.c_str(), count, expected);
    }
    std::printf("    %-34s %8d %10d   target <= timers: %s\n", "all", measured_total, expected_total,
                verdict(measured_total <= expected_total));
}

void report_cpu(const char* who, const Minute& minute) {
    std::printf("  %s: CPU %.2f s\n", who, total(minute.cpu));
    print_times(minute.cpu);
}

struct AtRest {
    Minute shown;
    Minute hidden;
};

// A started program at rest: its process and its window.
struct Resting {
    std::optional<selka::ChildProcess> child;
    pid_t group = 0;
    selka::test::X11Window window;
};

// Starts the program (or the floor) and waits until it is at rest: `ready` says when the
// start is over, and its window is on the screen.
template <typename Ready>
Resting start_resting(const fs::path& program, std::vector<std::string> argv, const FreshWorld& world,
                      Ready ready, std::string_view title) {
    auto spawned = selka::ChildProcess::spawn(spawn_options(program, std::move(argv), world));
    if (!spawned) stop(fmt::format("{} did not start: {}", program.string(), spawned.error().message()));
    Resting resting;
    resting.child.emplace(std::move(*spawned));
    resting.group = resting.child->pid();
    std::optional<selka::test::X11Window> window;
    if (!poll_until([&] { return ready() && (window = selka::test::find_x11_window(title)).has_value(); },
                    kStartDeadline)) {
        if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR"))
            selka::test::save_screenshot(fs::path(pictures) / "idle_bench.png");
        stop(program.filename().string() + " did not come to rest");
    }
    resting.window = *window;
    return resting;
}

void close_resting(Resting& resting) {
    show_window(resting.window);
    std::this_thread::sleep_for(kTurnSettle);
    selka::test::request_close(resting.window);
    poll_until([&] { return resting.child->try_wait().value_or(std::nullopt).has_value(); }, kExitDeadline);
    resting.child.reset();
    await_group_gone(resting.group);
}

// The shown minute in turns, one window on the screen and focused at a time, then the
// hidden minute for both at once.
std::pair<AtRest, AtRest> measure_at_rest(Resting& ours, Resting& theirs,
                                          const selka::test::StandinProcess& manor) {
    std::pair<AtRest, AtRest> rest;
    const auto quarter = kMinute / kTurns;
    for (int turn = 0; turn < kTurns; ++turn) {
        for (auto [own, other, into, log] :
             {std::tuple{&ours, &theirs, &rest.first.shown, &manor},
              std::tuple{&theirs, &ours, &rest.second.shown,
                         static_cast<const selka::test::StandinProcess*>(nullptr)}}) {
            if (!hide_window(other->window) || !show_window(own->window))
                stop("the windows could not take their turn");
            std::this_thread::sleep_for(kTurnSettle);
            if (!focus_window(own->window)) stop("the window could not be given the focus");
            std::this_thread::sleep_for(kTurnSettle);
            const Span span = begin(own->child->pid(), log);
            std::this_thread::sleep_for(quarter);
            end(span, log, *into);
        }
    }
    // Both off the screen: only what runs without drawing is left.
    if (!hide_window(ours.window) || !hide_window(theirs.window)) stop("the windows could not be hidden");
    std::this_thread::sleep_for(kTurnSettle);
    const Span our_span = begin(ours.child->pid(), &manor);
    const Span their_span = begin(theirs.child->pid(), nullptr);
    std::this_thread::sleep_for(kMinute);
    end(our_span, &manor, rest.first.hidden);
    end(their_span, nullptr, rest.second.hidden);
    return rest;
}

double ratio(const Minute& ours, const Minute& floor) {
    return total(ours.cpu) / std::max(total(floor.cpu), kSmallestCpuSeconds);
}

int measure() {
    const fs::path app = SELKA_APP_EXECUTABLE;
    const fs::path floor = SELKA_ENGINE_FLOOR;

    FreshWorld world("selka-idle-bench");
    auto started = start_local_manor(world);
    prepare_paired_world(world, started);
    control(started, "reset", json::object());

    // At rest once the page's loop has run a few rounds: polls reach the thread. The log
    // is read a few times a second, not in a tight loop, so that the stand-in serves the
    // program rather than the benchmark.
    auto polling = [&] {
        std::this_thread::sleep_for(kLogReadPause);
        auto counts = requests_by_endpoint(started);
        return counts["GET /desktop/v1/selka/thread"] >= 4;
    };
    Resting program = start_resting(app, {app.string()}, world, polling, kAppTitle);
    FreshWorld floor_world("selka-idle-bench-floor");
    const std::string face_page = write_face_page(floor_world.root() / "face-floor", "");
    Resting bare = start_resting(
        floor, {floor.string(), face_page}, floor_world, [] { return true; }, kFloorTitle);
    std::this_thread::sleep_for(kSettle);
    const auto [ours, theirs] = measure_at_rest(program, bare, started);
    close_resting(program);
    close_resting(bare);
    report_requests(ours.shown, "window shown");
    report_requests(ours.hidden, "window hidden");

    std::printf("CPU time a minute at rest, every process of each; the floor shows the particle face alone "
                "(a %d px host, the Home face's):\n",
                kFaceHost);
    report_cpu("program, window shown", ours.shown);
    report_cpu("engine floor, window shown", theirs.shown);
    report_cpu("program, window hidden", ours.hidden);
    report_cpu("engine floor, window hidden", theirs.hidden);
    const double shown = ratio(ours.shown, theirs.shown);
    const double hidden = ratio(ours.hidden, theirs.hidden);
    std::printf("  program / floor, shown:  %.2f   target <= %.1f: %s\n", shown, kShownTargetRatio,
                verdict(shown <= kShownTargetRatio));
    std::printf("  program / floor, hidden: %.2f   target <= %.1f: %s\n", hidden, kHiddenTargetRatio,
                verdict(hidden <= kHiddenTargetRatio));
    std::printf("  program hidden: %.2f s a minute   target < %.1f s: %s\n", total(ours.hidden.cpu),
                kHiddenCeilingSeconds, verdict(total(ours.hidden.cpu) < kHiddenCeilingSeconds));
    return 0;
}

} // namespace

int main() {
    return selka::bench::run_on_a_display("idle_bench", SELKA_WITH_DISPLAY, measure);
}
