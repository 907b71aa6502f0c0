// The window as the owner meets it: the built program started in a fresh user world,
// timed from exec to the first paint of its main page, and its memory at rest, beside
// the engine's floor and MiniBrowser.
//
// The floor (`engine_floor`, built beside this benchmark) is what any program on this
// engine costs here: a bare GTK window with one webview under the same settings as the
// program's window, showing a one-line page. The program's first paint and memory are
// stated as ratios of the floor's, measured in the same run, so that a busy machine
// weighs on both sides alike. MiniBrowser, the stock WebKitGTK browser, shows the
// program's own page, as a second reference.
//
// First paint: the window is found on the X screen (mapped, with its title) and its
// pixels are read back until the page shows there: most of the sampled pixels dark, as
// the page is, but neither black, as a window is before anything draws in it, nor the
// window's own background, which is all the window shows until the page paints
// (MiniBrowser's view is white until then). Nothing in the program is asked or
// switched on for this: the screen is what the owner sees.
//
// Memory: the proportional set size (PSS, /proc/<pid>/smaps_rollup) of the program and
// of every process it started (the engine's web and network processes), summed, 10 s
// after the first paint, so that start-up's transient allocations have settled. PSS
// shares each library page among the processes mapping it, so the sum counts the
// engine's code once, as the machine pays for it.
//
// Each round makes a fresh world (HOME and every XDG folder inside a temporary
// directory): a first start, which creates the device identity, then a second start on
// that world; then the floor twice in a world of its own (its second start is the one
// compared, as it finds the engine's stores of the first), then MiniBrowser in a world
// of its own. Times are the median of the rounds; the screen is polled every few
// milliseconds, which bounds their resolution. The machine's load average is printed
// with the figures: on a shared machine they move with it.
// MiniBrowser's window keeps its own default size (1024x768 with its tool bar), a little
// smaller than the program's 1200x680 view: its page's backing store is the smaller one,
// which leans the comparison, if anything, MiniBrowser's way.
//
// Needs a display; without one it runs itself again on a virtual display of its own
// (tests/support/with-display.sh).
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "bench_world.hpp"
#include "load_average.hpp"
#include "platform/child_process.hpp"
#include "selka_tree_paths.hpp"
#include "shell/x11_probe.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace selka::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using Rgb = std::array<int, 3>;

constexpr int kRounds = 5;
constexpr int kMemoryRounds = 3; // each holds the windows 10 s
constexpr auto kRestAfterPaint = 10s;
constexpr auto kPaintDeadline = 60s;
constexpr double kBrowserMemoryTarget = 0.75; // of MiniBrowser's total PSS
constexpr double kFloorMemoryTarget = 1.2;    // of the engine floor's total PSS
constexpr double kFloorPaintTarget = 1.15;    // of the floor's first paint, second start

// The program's window carries the application's name, the floor's its own;
// MiniBrowser's carries the page's title.
constexpr std::string_view kAppTitle = "Selka \u00b7 Sprig";
constexpr std::string_view kFloorTitle = "Engine floor";
constexpr std::string_view kPageTitle = "ORMIN.SELKA";
// The window's own background (the program's and the floor's), all that shows in the
// window before its page paints.
constexpr Rgb kWindowBackground{7, 11, 22};
// A mapped window before anything has drawn in it.
constexpr Rgb kUndrawn{0, 0, 0};
constexpr int kColourTolerance = 1;
// The page is dark everywhere but for its text and a few lights: a pixel of it has no
// channel above this.
constexpr int kDarkChannel = 0x50;
// Most of the window, so that a stray pixel of some other picture does not count.
constexpr double kPaintedShare = 0.5;
constexpr int kSampledRows = 5;

bool near(const Rgb& a, const Rgb& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > kColourTolerance) return false;
    return true;
}

bool page_pixel(const Rgb& pixel) {
    return std::all_of(pixel.begin(), pixel.end(), [](int channel) { return channel <= kDarkChannel; }) &&
           !near(pixel, kWindowBackground) && !near(pixel, kUndrawn);
}

// Whether the page covers most of the window on the screen. A few rows across the
// window are read rather than all of it: a whole window takes tens of milliseconds to
// read back, a row well under one, and the first paint of a page fills the whole view
// at once.
bool page_painted(const selka::test::X11Window& window) {
    std::size_t painted = 0;
    std::size_t sampled = 0;
    for (int row = 1; row <= kSampledRows; ++row) {
        int y = window.y + window.height * row / (kSampledRows + 1);
        auto shot = selka::test::capture_screen(window.x, y, window.width, 1);
        if (!shot) return false;
        for (int x = 0; x < shot->width; ++x, ++sampled)
            if (page_pixel(shot->rgb_at(x, 0))) ++painted;
    }
    return sampled > 0 && static_cast<double>(painted) >= kPaintedShare * static_cast<double>(sampled);
}

struct StartTimes {
    double mapped_ms = 0;  // the window is on the screen
    double painted_ms = 0; // the page's background shows in it
};

// Polls the screen from the moment of exec until the window titled `title` shows the
// page; nothing when the deadline passes or the program ends first.
std::optional<StartTimes> await_first_paint(selka::ChildProcess& child, Clock::time_point exec,
                                            std::string_view title) {
    std::optional<selka::test::X11Window> window;
    std::optional<StartTimes> times;
    StartTimes seen;
    bool ended = false;
    poll_until(
        [&] {
            if (auto exited = child.try_wait(); !exited || *exited) {
                ended = true;
                return true;
            }
            if (!window) {
                window = selka::test::find_x11_window(title);
                if (!window) return false;
                seen.mapped_ms = Millis(Clock::now() - exec).count();
            }
            if (!page_painted(*window)) return false;
            seen.painted_ms = Millis(Clock::now() - exec).count();
            times = seen;
            return true;
        },
        kPaintDeadline);
    if (ended) return std::nullopt;
    return times;
}

struct ProcessMemory {
    pid_t pid = 0;
    std::string name;
    std::uint64_t pss_kib = 0;
};

std::optional<std::uint64_t> pss_kib(pid_t pid) {
    // A line "Pss:   12345 kB" after the header line of the whole range.
    std::istringstream rollup(read_small_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
    for (std::string line; std::getline(rollup, line);) {
        if (!line.starts_with("Pss:")) continue;
        std::istringstream fields(line.substr(4));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib;
    }
    return std::nullopt;
}

std::vector<ProcessMemory> tree_memory(pid_t root) {
    std::vector<ProcessMemory> memory;
    for (pid_t pid : process_tree(root))
        if (auto pss = pss_kib(pid)) memory.push_back({pid, program_name(pid), *pss});
    return memory;
}

std::uint64_t total_kib(const std::vector<ProcessMemory>& memory) {
    std::uint64_t total = 0;
    for (const auto& process : memory)
        total += process.pss_kib;
    return total;
}

struct Start {
    StartTimes times;
    std::vector<ProcessMemory> memory; // empty unless asked for
};

tl::expected<Start, std::string> run_once(const fs::path& program, std::vector<std::string> argv,
                                          const FreshWorld& world, std::string_view title,
                                          bool measure_memory, bool close_as_owner) {
    auto options = spawn_options(program, std::move(argv), world);
    auto exec = Clock::now();
    auto spawned = selka::ChildProcess::spawn(options);
    if (!spawned)
        return tl::make_unexpected(
            fmt::format("{} did not start: {}", program.string(), spawned.error().message()));
    std::optional<selka::ChildProcess> child(std::move(*spawned));
    pid_t group = child->pid();
    auto times = await_first_paint(*child, exec, title);
    if (!times)
        return tl::make_unexpected(fmt::format("{} did not paint its page", program.filename().string()));
    Start start{*times, {}};
    if (measure_memory) {
        std::this_thread::sleep_for(kRestAfterPaint);
        start.memory = tree_memory(child->pid());
    }
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR"))
        selka::test::save_screenshot(fs::path(pictures) / fmt::format("{}.png", program.filename().string()));
    // The program closes as it does for the owner, so that its second start finds what
    // the first one saved; MiniBrowser is simply ended.
    if (close_as_owner) {
        if (auto window = selka::test::find_x11_window(title)) selka::test::request_close(*window);
        poll_until([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, kExitDeadline);
    }
    child.reset(); // kills whatever of its group is left, and reaps it
    await_group_gone(group);
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double mib(std::uint64_t kib) {
    return static_cast<double>(kib) / 1024.0;
}

// The run whose total is the median of the runs', with its processes.
const std::vector<ProcessMemory>& median_memory(std::vector<std::vector<ProcessMemory>>& runs) {
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return total_kib(a) < total_kib(b); });
    return runs[runs.size() / 2];
}

void print_processes(const std::vector<ProcessMemory>& memory) {
    std::map<std::string, std::pair<int, std::uint64_t>> by_name;
    for (const auto& process : memory) {
        auto& [count, kib] = by_name[process.name];
        ++count;
        kib += process.pss_kib;
    }
    for (const auto& [name, counted] : by_name)
        std::printf("      %-48s %2d x %9.1f\n", name.c_str(), counted.first, mib(counted.second));
}

void print_time(std::string_view name, double ms) {
    std::printf("  %-58s %9.1f\n", std::string(name).c_str(), ms);
}

void print_ratio(std::string_view name, double ratio, double target) {
    std::printf("  %-58s %9.2f   target <= %.2f: %s\n", std::string(name).c_str(), ratio, target,
                verdict(ratio <= target));
}

double ratio_of(std::uint64_t top, std::uint64_t bottom) {
    return static_cast<double>(top) / static_cast<double>(bottom);
}

int run() {
    const fs::path app = SELKA_APP_EXECUTABLE;
    const fs::path floor = SELKA_ENGINE_FLOOR;
    const fs::path browser = SELKA_MINIBROWSER;
    // MiniBrowser reads the page from the source folder the program's asset table is
    // built from, byte for byte: the same document, sheets, fonts and pictures, through
    // the same engine. A file:// URL needs no server process of its own that would count
    // against neither side, and the page's missing later scripts fail alike in both.
    const std::string page_url = "file://" + (fs::path(SELKA_UI_DIR) / "index.html").string();
    const bool with_browser = !browser.empty() && fs::exists(browser);
    const std::string load_before = load_average();

    std::vector<double> first_paint, second_paint, first_mapped, second_mapped, floor_paint, browser_paint;
    std::vector<std::vector<ProcessMemory>> app_memory, floor_memory, browser_memory;
    auto fail = [](const std::string& failure) {
        std::fprintf(stderr, "window_bench: %s\n", failure.c_str());
        return 1;
    };
    for (int round = 0; round < kRounds; ++round) {
        bool memory = round < kMemoryRounds;
        FreshWorld world("selka-window-bench");
        auto first = run_once(app, {app.string()}, world, kAppTitle, false, true);
        if (!first) return fail(first.error());
        first_paint.push_back(first->times.painted_ms);
        first_mapped.push_back(first->times.mapped_ms);
        auto second = run_once(app, {app.string()}, world, kAppTitle, memory, true);
        if (!second) return fail(second.error());
        second_paint.push_back(second->times.painted_ms);
        second_mapped.push_back(second->times.mapped_ms);
        if (memory) app_memory.push_back(std::move(second->memory));

        FreshWorld floor_world("selka-window-bench-floor");
        if (auto floor_first = run_once(floor, {floor.string()}, floor_world, kFloorTitle, false, true);
            !floor_first)
            return fail(floor_first.error());
        auto floor_second = run_once(floor, {floor.string()}, floor_world, kFloorTitle, memory, true);
        if (!floor_second) return fail(floor_second.error());
        floor_paint.push_back(floor_second->times.painted_ms);
        if (memory) floor_memory.push_back(std::move(floor_second->memory));

        if (!with_browser) continue;
        FreshWorld browser_world("selka-window-bench-browser");
        auto shown =
            run_once(browser, {browser.string(), page_url}, browser_world, kPageTitle, memory, false);
        if (!shown) return fail(shown.error());
        browser_paint.push_back(shown->times.painted_ms);
        if (memory) browser_memory.push_back(std::move(shown->memory));
    }

    std::printf("Main window start on WebKitGTK %u.%u.%u, median of %d fresh worlds, ms after exec "
                "(load average %s before, %s after):\n",
                webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), kRounds,
                load_before.c_str(), load_average().c_str());
    print_time("window mapped, first start (identity created)", median(first_mapped));
    print_time("page painted, first start (identity created)", median(first_paint));
    print_time("window mapped, second start", median(second_mapped));
    const double second = median(second_paint);
    const double floor_second = median(floor_paint);
    print_time("page painted, second start", second);
    print_time("engine floor, page painted, second start", floor_second);
    if (with_browser) print_time("MiniBrowser, page painted (for reference)", median(browser_paint));
    print_ratio("page painted, second start / the floor's", second / floor_second, kFloorPaintTarget);
    if (with_browser)
        std::printf("  %-58s %9.2f\n", "page painted, second start / MiniBrowser's",
                    second / median(browser_paint));

    std::printf(
        "Memory at rest %lld s after the first paint, PSS of the process and every process it started, "
        "median of %d, MiB:\n",
        static_cast<long long>(kRestAfterPaint.count()), kMemoryRounds);
    const auto& ours = median_memory(app_memory);
    print_time("ormin-selka-sprig, second start", mib(total_kib(ours)));
    print_processes(ours);
    const auto& bare = median_memory(floor_memory);
    print_time("engine floor, second start", mib(total_kib(bare)));
    print_processes(bare);
    if (with_browser) {
        const auto& theirs = median_memory(browser_memory);
        print_time("MiniBrowser, the same page", mib(total_kib(theirs)));
        print_processes(theirs);
        print_ratio("total PSS / MiniBrowser's", ratio_of(total_kib(ours), total_kib(theirs)),
                    kBrowserMemoryTarget);
    } else {
        std::printf("  MiniBrowser not found: no comparison with it\n");
    }
    print_ratio("total PSS / the floor's", ratio_of(total_kib(ours), total_kib(bare)), kFloorMemoryTarget);
    return 0;
}

} // namespace

int main() {
    return selka::bench::run_on_a_display("window_bench", SELKA_WITH_DISPLAY, run);
}
