// The built program at rest after pairing, beside MiniBrowser, the stock WebKitGTK
// browser, showing the same page: for one minute, the Manor requests by endpoint (from
// the stand-in Manor's request log) and the CPU time of every process of each (user and
// system time from /proc/<pid>/stat, the program and every process it started).
//
// The program starts in a fresh user world whose device is already paired with the
// stand-in Manor on the local Manor's fixed address (127.0.0.1:7433, which must be free:
// run it in a network namespace of its own where other programs use that port) and
// whose core setup is complete, so it opens straight into the realm. Once the page polls
// it is left alone for 10 s, then measured for 60 s. The page's timers call for one round
// every 2.5 s: the poll (status and thread), the routing panel's read and the approval
// queue's read, each signed request after its hello, so 24 rounds make 192 requests.
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_world.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/pairing.hpp"
#include "onboarding/onboarding_command.hpp"
#include "platform/child_process.hpp"
#include "selka_tree_paths.hpp"
#include "shell/x11_probe.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

// Last: Xlib's macros (None, Status, Bool …) must not reach the project's headers.
#include <X11/Xlib.h>

#include "platform/json_full.hpp"

namespace {

using namespace std::chrono_literals;
using namespace selka::bench;
using nlohmann::json;

constexpr std::uint16_t kManorPort = 7433;
constexpr std::string_view kManorAddress = "http://127.0.0.1:7433";
constexpr auto kSettle = 10s;
constexpr auto kMinute = 60s;
constexpr auto kStartDeadline = 60s;
constexpr auto kLogReadPause = 250ms;
constexpr auto kHiddenSettle = 2s;
constexpr double kCpuTargetRatio = 2.0;      // of MiniBrowser's CPU time
constexpr double kSmallestCpuSeconds = 0.01; // one clock tick: no ratio over nothing
constexpr std::string_view kAppTitle = "Selka \u00b7 Sprig";
constexpr std::string_view kAppDataFolder = "org.ormin.selka.sprig";
// The page opens the onboarding walk-through again unless its record was completed at
// least this long before (the page's settle pause, 8 s).
constexpr auto kOnboardingSettled = 9s;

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

json control(const selka::test::StandinProcess& manor, const std::string& action,
             const std::optional<json>& body) {
    auto reply = body ? selka::test::http_post_json(manor.url("/__control/" + action), body->dump())
                      : selka::test::http_get(manor.url("/__control/" + action));
    if (!reply || reply->status != 200) stop("the stand-in Manor's control " + action + " failed");
    return json::parse(reply->body);
}

std::map<std::string, int> requests_by_endpoint(const selka::test::StandinProcess& manor) {
    std::map<std::string, int> counts;
    const json log = control(manor, "requests", std::nullopt);
    for (const json& request : log["requests"])
        ++counts[request["method"].get<std::string>() + " " + request["path"].get<std::string>()];
    return counts;
}

// The world's device paired with the stand-in through the hub client, and its core
// setup complete: what the owner's first run leaves behind.
void prepare_paired_world(const FreshWorld& world, const selka::test::StandinProcess& manor) {
    selka::test::ScopedEnv env;
    env.set("HOME", (world.root() / "home").string());
    env.set("XDG_CONFIG_HOME", world.config_home().string());
    env.set("XDG_DATA_HOME", world.data_home().string());
    const fs::path app_data = world.config_home() / kAppDataFolder;
    auto client = selka::ensure_device_identity(app_data.string());
    if (!client) stop("device identity: " + client.error().display());
    const std::string fingerprint =
        control(manor, "manor", std::nullopt).at("fingerprint").get<std::string>();
    if (!selka::start_pairing(*client, kManorAddress, "Bench desk", fingerprint))
        stop("the pairing request failed");
    control(manor, "pairings/approve", json::object());
    auto paired = selka::fetch_pairing_status(*client);
    if (!paired || *paired != selka::ManorConnState::Connected) stop("the pairing did not connect");
    selka::Core core =
        selka::test::state_in_phase(selka::Phase::Complete, {selka::test::module_record("weather")});
    if (!selka::save_core_record(selka::core_setup_in(app_data).dir, core)) stop("the core setup record");

    // The walk-through done, every phase in turn and then completed, so that the page
    // opens on the realm rather than on the walk-through.
    selka::Manor hub = selka::make_manor(std::move(*client));
    const std::pair<std::string_view, std::string_view> steps[] = {
        {"machine", "identity"}, {"selka", "meet"},  {"intelligence", "I-07A"}, {"mail", "main"},
        {"you", "about"},        {"people", "main"}, {"trust", "vault"},        {"welcome", "review"},
    };
    std::uint64_t generation = 0;
    for (const auto& [phase, sub] : steps) {
        json request{{"op", "save"},
                     {"expected_generation", generation},
                     {"phase", phase},
                     {"sub", sub},
                     {"preferences", json::object()}};
        if (!selka::run_onboarding_request_task(*hub.shared, request))
            stop("the onboarding phase " + std::string(phase));
        ++generation;
    }
    json done{{"op", "complete"},
              {"expected_generation", generation},
              {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}};
    auto completed = selka::run_onboarding_request_task(*hub.shared, done);
    if (!completed || (*completed)["data"]["completed"] != true)
        stop("the onboarding record did not complete");
    std::this_thread::sleep_for(kOnboardingSettled);
}

struct Minute {
    std::map<std::string, double> cpu;
    std::map<std::string, int> requests;
};

// Takes the window off the screen from outside (an unmap, as a window manager does when
// it minimises a window on a display without one), so that the page is hidden.
bool hide_window(std::string_view title) {
    auto window = selka::test::find_x11_window(title);
    if (!window) return false;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XUnmapWindow(display, window->id);
    XFlush(display);
    XCloseDisplay(display);
    return true;
}

Minute measure(pid_t root, const selka::test::StandinProcess* manor) {
    if (manor != nullptr) control(*manor, "reset", json::object());
    const ProcessTimes before = tree_times(root);
    std::this_thread::sleep_for(kMinute);
    const ProcessTimes after = tree_times(root);
    Minute minute{spent(before, after), {}};
    if (manor != nullptr) minute.requests = requests_by_endpoint(*manor);
    return minute;
}

void report(const Minute& minute, const char* state) {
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
    std::printf("  CPU time of the program and every process it started: %.2f s\n", total(minute.cpu));
    print_times(minute.cpu);
}

// Starts the program (or MiniBrowser), waits until it is at rest, and measures a minute;
// with its own window's title, a second minute with that window hidden.
// `ready` says when the start is over; the stand-in's log, when given, is read for the
// same minute.
template <typename Ready>
std::vector<Minute>
measure_minutes(const fs::path& program, std::vector<std::string> argv, const FreshWorld& world, Ready ready,
                const selka::test::StandinProcess* manor, std::optional<std::string_view> own_title) {
    auto spawned = selka::ChildProcess::spawn(spawn_options(program, std::move(argv), world));
    if (!spawned) stop(fmt::format("{} did not start: {}", program.string(), spawned.error().message()));
    std::optional<selka::ChildProcess> child(std::move(*spawned));
    const pid_t group = child->pid();
    if (!poll_until(ready, kStartDeadline)) {
        if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR"))
            selka::test::save_screenshot(fs::path(pictures) / "idle_bench.png");
        stop(program.filename().string() + " did not come to rest");
    }
    std::this_thread::sleep_for(kSettle);
    std::vector<Minute> minutes{measure(child->pid(), manor)};
    if (own_title) {
        // The same program with its window hidden: only what runs without drawing is left.
        if (!hide_window(*own_title)) stop("the window could not be hidden");
        std::this_thread::sleep_for(kHiddenSettle);
        minutes.push_back(measure(child->pid(), manor));
        if (auto window = selka::test::find_x11_window(*own_title)) selka::test::request_close(*window);
    }
    poll_until([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, kExitDeadline);
    child.reset();
    await_group_gone(group);
    return minutes;
}

int run() {
    const fs::path app = SELKA_APP_EXECUTABLE;
    const fs::path browser = SELKA_MINIBROWSER;
    const std::string page_url = "file://" + (fs::path(SELKA_UI_DIR) / "index.html").string();

    FreshWorld world("selka-idle-bench");
    auto started =
        selka::test::StandinProcess::start({.module = "manor",
                                            .port = kManorPort,
                                            .extra_args = {"--state", (world.root() / "manor").string()}});
    if (!started)
        stop("the stand-in Manor did not start on 127.0.0.1:7433 (is the port taken? run in a network "
             "namespace of its own, e.g. unshare -n): " +
             started.error());
    prepare_paired_world(world, *started);
    control(*started, "reset", json::object());

    // At rest once the page's loop has run a few rounds: polls reach the thread. The log
    // is read a few times a second, not in a tight loop, so that the stand-in serves the
    // program rather than the benchmark.
    auto polling = [&] {
        std::this_thread::sleep_for(kLogReadPause);
        auto counts = requests_by_endpoint(*started);
        return counts["GET /desktop/v1/selka/thread"] >= 4;
    };
    std::vector<Minute> ours = measure_minutes(app, {app.string()}, world, polling, &*started, kAppTitle);
    const char* const kStates[] = {"window shown", "window hidden"};
    for (std::size_t i = 0; i < ours.size(); ++i)
        report(ours[i], kStates[i]);
    if (browser.empty() || !fs::exists(browser)) {
        std::printf("  MiniBrowser not found: no comparison\n");
        return 0;
    }

    FreshWorld browser_world("selka-idle-bench-browser");
    auto painted = [&] { return selka::test::find_x11_window("ORMIN.SELKA").has_value(); };
    Minute theirs =
        measure_minutes(browser, {browser.string(), page_url}, browser_world, painted, nullptr, std::nullopt)
            .front();
    std::printf("MiniBrowser showing index.html, one minute after its page painted: CPU %.2f s\n",
                total(theirs.cpu));
    print_times(theirs.cpu);
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const double ratio = total(ours[i].cpu) / std::max(total(theirs.cpu), kSmallestCpuSeconds);
        std::printf("  program (%s) / MiniBrowser: %.1f   target <= %.1f: %s\n", kStates[i], ratio,
                    kCpuTargetRatio, verdict(ratio <= kCpuTargetRatio));
    }
    return 0;
}

} // namespace

int main() {
    return selka::bench::run_on_a_display("idle_bench", SELKA_WITH_DISPLAY, run);
}
