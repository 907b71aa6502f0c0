// The built program on a virtual display, as the owner starts it: the main window
// appears with its title, size and place, and closing it as a window manager does ends
// the program with exit code 0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/identity.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"

extern char** environ;

namespace selka {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kDeadline = 60s;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

// Polls until `done` holds or the deadline passes; false at the deadline.
template <typename Done>
bool poll_until(Done done, std::chrono::steady_clock::duration limit = kDeadline) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

using test::read_file;

// The program under test, with its own HOME and XDG folders and its output in files.
class RunningProgram {
public:
    // `name` tells the output files of programs started in one world apart.
    // `name` tells the output files of programs started in one world apart; `more_env`
    // entries ("NAME=value") replace the test's own.
    explicit RunningProgram(const std::filesystem::path& world, std::string name = "",
                            std::vector<std::string> more_env = {})
        : world_(world), name_(std::move(name)) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view variable(*entry);
            if (variable.starts_with("HOME=") || variable.starts_with("XDG_CONFIG_HOME=") ||
                variable.starts_with("XDG_DATA_HOME="))
                continue;
            if (std::any_of(more_env.begin(), more_env.end(), [&](const std::string& more) {
                    return variable.starts_with(more.substr(0, more.find('=') + 1));
                }))
                continue;
            env.emplace_back(variable);
        }
        env.push_back("HOME=" + (world / "home").string());
        env.push_back("XDG_CONFIG_HOME=" + (world / "config").string());
        env.push_back("XDG_DATA_HOME=" + (world / "data").string());
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = SELKA_EXECUTABLE;
        std::vector<char*> argv{program.data(), nullptr};
        std::string out = (world / (name_ + "stdout")).string();
        std::string err = (world / (name_ + "stderr")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~RunningProgram() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }

    // The exit code once the program has ended, polled without blocking.
    std::optional<int> exit_code() {
        if (exit_code_ || pid_ <= 0) return exit_code_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
    }

    std::string out() const { return read_file(world_ / (name_ + "stdout")); }
    std::string err() const { return read_file(world_ / (name_ + "stderr")); }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path world_;
    std::string name_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// The main window once the program shows it; nothing when the program ended first or the
// deadline passed.
std::optional<test::X11Window> await_main_window(RunningProgram& program) {
    std::optional<test::X11Window> window;
    poll_until([&] {
        window = test::find_x11_window("Selka \u00b7 Sprig");
        return window.has_value() || program.exit_code().has_value();
    });
    return window;
}

TEST(RealWindow, TheProgramOpensTheMainWindowAndEndsWithZeroWhenItIsClosed) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-display.sh";
    test::TempDir world("selka-real-window");
    for (const char* sub : {"home", "config", "data"})
        std::filesystem::create_directory(world.path() / sub);
    RunningProgram program(world.path());
    ASSERT_TRUE(program.started());

    std::optional<test::X11Window> window = await_main_window(program);
    ASSERT_TRUE(window) << "the program ended: " << program.exit_code().value_or(-1) << "\n" << program.err();
    EXPECT_EQ(window->width, 1200);
    EXPECT_EQ(window->height, 680);
    EXPECT_EQ(window->x, (kScreenWidth - 1200) / 2) << "centred";
    EXPECT_EQ(window->y, (kScreenHeight - 680) / 2) << "centred";

    // The webview keeps its stores in the application data directory, owner-only.
    std::filesystem::path stores = world.path() / "config" / "org.ormin.selka.sprig" / "webkitgtk";
    ASSERT_TRUE(poll_until([&] { return std::filesystem::is_directory(stores); }));
    struct stat info {};
    ASSERT_EQ(::stat(stores.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);

    // The setup step made the edition's working directories owner-only, and the identity.
    fs::path local = world.path() / "data";
    for (const char* dir : {"state/ormin-selka/sprig", "cache/ormin-selka/sprig",
                            "state/ormin-selka/sprig/logs", "state/ormin-selka/sprig/route-receipts",
                            "state/ormin-selka/sprig/experiments", "ormin-selka/shared"}) {
        struct stat made {};
        ASSERT_EQ(::stat((local / dir).c_str(), &made), 0) << dir;
        EXPECT_EQ(made.st_mode & 07777, 0700U) << dir;
    }
    EXPECT_TRUE(fs::is_regular_file(stores.parent_path() / "device.json"));

    // A picture for whoever wants to look: SELKA_SCREENSHOT_DIR names where it goes.
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        std::this_thread::sleep_for(2s); // only so that the picture shows the painted page
        EXPECT_TRUE(test::save_screenshot(std::filesystem::path(pictures) / "selka-main-window.png"));
    }

    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(poll_until([&] { return program.exit_code().has_value(); }));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(program.out(), "");
    // What the web engine wrote of the page's storage is owner-only like every store.
    int written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(stores)) {
        struct stat file {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &file), 0) << entry.path();
        if (S_ISREG(file.st_mode)) ++written;
        EXPECT_EQ(file.st_mode & 077, 0U)
            << entry.path() << " has mode " << std::oct << (file.st_mode & 0777);
    }
    EXPECT_GT(written, 0) << "the engine wrote nothing under " << stores;
    // The toolkit may warn about the virtual display; the program itself writes nothing.
    std::string err = program.err();
    EXPECT_EQ(err.find("ORMIN.SELKA"), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to setup app"), std::string::npos) << err;
}

// A stored binding to a Manor other than the local one ends start-up before any window.
TEST(RealWindow, AStoredNonLocalManorStopsStartUpWithTheBindingsCode) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-display.sh";
    std::string display = std::getenv("DISPLAY");
    test::IsolatedUser user("selka-real-window");
    user.env().set("DISPLAY", display); // the program needs the display the user lacks
    fs::path data_dir = user.config_home() / "org.ormin.selka.sprig";
    {
        auto client = ensure_device_identity(data_dir.string());
        ASSERT_TRUE(client) << client.error().display();
        client->store().manor_url = "https://manor.example.org";
        client->store().manor_id = "manor-1";
        client->store().manor_pubkey_b64 = "a2V5";
        ASSERT_TRUE(save_device_store(*client));
    }
    RunningProgram program(user.root());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(poll_until([&] { return program.exit_code().has_value(); })) << program.err();
    EXPECT_EQ(program.exit_code(), 101);
    EXPECT_NE(program.err().find("Failed to setup app: error encountered during setup hook: "
                                 "TWIN_LOCAL_MANOR_REQUIRED"),
              std::string::npos)
        << program.err();
    EXPECT_FALSE(test::find_x11_window("Selka \u00b7 Sprig")) << "no window was opened";
}

// With the Tamber edition's data directory beside ours the program starts as usual and
// leaves the migration held for the native records binding, the Tamber files untouched.
TEST(RealWindow, StartsNormallyBesideATamberDataDirectoryAndLeavesTheMigrationHeld) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-display.sh";
    std::string display = std::getenv("DISPLAY");
    test::IsolatedUser user("selka-real-window");
    user.env().set("DISPLAY", display);
    const fs::path tamber = user.config_home() / "org.ormin.selka.tamber";
    ASSERT_EQ(::mkdir(tamber.c_str(), 0700), 0);
    {
        std::ofstream notes(tamber / "notes.txt");
        notes << "the owner's notes";
    }
    RunningProgram program(user.root());
    ASSERT_TRUE(program.started());
    std::optional<test::X11Window> window = await_main_window(program);
    ASSERT_TRUE(window) << "the program ended: " << program.exit_code().value_or(-1) << "\n" << program.err();

    const fs::path data_dir = user.config_home() / "org.ormin.selka.sprig";
    EXPECT_EQ(
        read_file(data_dir / "migrated-from-tamber.json"),
        "{\"files\":0,\"from\":\"org.ormin.selka.tamber\",\"phases\":[],\"rebind\":{},"
        "\"recovery_reason\":\"WINDOWS_ARCHIVE_ROOT_REQUIRES_NATIVE_BINDING\",\"schema\":"
        "\"SELKA_CHANNEL_MIGRATION_V2\",\"status\":\"RECOVERY_REQUIRED\",\"to\":\"org.ormin.selka.sprig\"}");
    EXPECT_FALSE(fs::exists(data_dir / "notes.txt")) << "nothing was copied";
    EXPECT_EQ(read_file(tamber / "notes.txt"), "the owner's notes");

    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(poll_until([&] { return program.exit_code().has_value(); }));
    EXPECT_EQ(program.exit_code(), 0);
}

// A second start of the program for the same owner hands over to the first: the first's
// window comes back on the screen, the second ends with 0 and one line saying so, before
// it opened any store; one window, one process on the owner's stores.
TEST(RealWindow, ASecondStartHandsOverToTheFirstAndEndsWithZero) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-display.sh";
    test::TempDir world("selka-real-window");
    for (const char* sub : {"home", "config", "data"})
        std::filesystem::create_directory(world.path() / sub);
    RunningProgram first(world.path());
    ASSERT_TRUE(first.started());
    std::optional<test::X11Window> window = await_main_window(first);
    ASSERT_TRUE(window) << "the program ended: " << first.exit_code().value_or(-1) << "\n" << first.err();
    const fs::path data_dir = world.path() / "config" / "org.ormin.selka.sprig";
    ASSERT_TRUE(poll_until([&] { return fs::exists(data_dir / "device.json"); }));

    // The owner put the window away.
    ASSERT_TRUE(test::withdraw_window(*window));
    ASSERT_TRUE(poll_until([] { return !test::find_x11_window("Selka \u00b7 Sprig"); }));

    RunningProgram second(world.path(), "second-");
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(poll_until([&] { return second.exit_code().has_value(); })) << second.err();
    EXPECT_EQ(second.exit_code(), 0) << second.err();
    EXPECT_EQ(second.err(), "ORMIN.SELKA is already running: its window was brought to the front\n");
    EXPECT_EQ(second.out(), "");
    ASSERT_TRUE(poll_until([] { return test::find_x11_window("Selka \u00b7 Sprig").has_value(); }))
        << "the first window did not come back";
    EXPECT_FALSE(first.exit_code().has_value()) << "the first program ended";

    ASSERT_TRUE(test::request_close(*test::find_x11_window("Selka \u00b7 Sprig")));
    ASSERT_TRUE(poll_until([&] { return first.exit_code().has_value(); }));
    EXPECT_EQ(first.exit_code(), 0);
}

// Where no session bus answers, the lock in the data directory keeps a second start
// out: it ends with 0 and says the program is already running, and the first goes on.
TEST(RealWindow, WithoutASessionBusTheDataDirectorysLockKeepsASecondStartOut) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-display.sh";
    test::TempDir world("selka-real-window");
    for (const char* sub : {"home", "config", "data"})
        std::filesystem::create_directory(world.path() / sub);
    const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                             (world.path() / "no-bus").string()};
    RunningProgram first(world.path(), "", no_bus);
    ASSERT_TRUE(first.started());
    std::optional<test::X11Window> window = await_main_window(first);
    ASSERT_TRUE(window) << "the program ended: " << first.exit_code().value_or(-1) << "\n" << first.err();

    RunningProgram second(world.path(), "second-", no_bus);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(poll_until([&] { return second.exit_code().has_value(); })) << second.err();
    EXPECT_EQ(second.exit_code(), 0) << second.err();
    EXPECT_NE(second.err().find("ORMIN.SELKA is already running\n"), std::string::npos) << second.err();
    EXPECT_FALSE(first.exit_code().has_value()) << "the first program ended";

    ASSERT_TRUE(test::request_close(*window));
    ASSERT_TRUE(poll_until([&] { return first.exit_code().has_value(); }));
    EXPECT_EQ(first.exit_code(), 0);
}

} // namespace
} // namespace selka
