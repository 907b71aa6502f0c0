// The hand-off to Cairn's local approval app, with small shell scripts standing in for
// the app beside a test "executable directory": what it is given, which announcements
// count, and that every child it starts is either running on its own or gone (killed and
// reaped) when the answer comes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hub/approval_handoff.hpp"
#include "hub_world.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Short, so that the silent app's case ends soon; the app under test never depends on it.
constexpr auto kTestReadyWait = 500ms;

std::string failure(std::string_view sentence) {
    return json{{"ok", false}, {"error", sentence}}.dump();
}

using test::read_file;

Store pending_store() {
    Store store;
    store.device_id = "dev-0123456789abcdef";
    store.manor_url = "http://127.0.0.1:7433";
    store.manor_id = "manor-1";
    store.pairing_id = "pair-1";
    store.approval_code = "042917";
    return store;
}

// True when this process has no child at all, neither running nor a zombie.
bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

template <typename Condition>
bool poll_until(Condition done, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ApprovalHandoff : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(no_children_left()); }

    std::filesystem::path app() const { return dir_.path() / "manor-approval"; }
    std::filesystem::path beside(std::string_view suffix) const {
        return dir_.path() / ("manor-approval" + std::string(suffix));
    }

    // The app as a shell script that first notes its pid, its arguments and that it ran.
    void install(std::string_view body, mode_t mode = 0700) {
        std::ofstream(app(), std::ios::binary | std::ios::trunc)
            << "#!/bin/sh\necho $$ > \"$0.pid\"\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
            << body << "\n";
        ASSERT_EQ(::chmod(app().c_str(), mode), 0);
    }

    std::string hand_off(const Store& store = pending_store()) {
        return write_sorted_compact(open_cairn_handoff(store, dir_.path(), kTestReadyWait));
    }

    bool ran() const { return std::filesystem::exists(beside(".args")); }

    test::TempDir dir_{"selka-approval"};
};

TEST_F(ApprovalHandoff, AnAppThatAnnouncesItselfKeepsRunningWithTheCodeAndIsReapedWhenItEnds) {
    install("cat > \"$0.received\"\nprintf 'READY\\n'\nexec sleep 600");
    EXPECT_EQ(hand_off(), R"({"ok":true})");
    EXPECT_EQ(read_file(beside(".args")), "--handoff\n");
    // All of its input, ended: cat stopped at the end of it.
    EXPECT_EQ(read_file(beside(".received")), "{\"code\":\"042917\"}\n");
    const pid_t pid = std::stoi(read_file(beside(".pid")));
    EXPECT_FALSE(process_gone(pid));

    // It ends on its own later; nobody in the test reaps it, yet it does not linger.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(poll_until([&] { return process_gone(pid); }));
    EXPECT_TRUE(no_children_left());
}

TEST_F(ApprovalHandoff, AnythingButExactlyReadyAndALineFeedIsKilledAndReaped) {
    // A line that is not the announcement ends the wait at once, so those cases can wait
    // long: a loaded machine may take a while just to start the shell, and the app must
    // have run before the hand-off gives up.
    constexpr auto kLongWait = 30000ms;
    const std::vector<std::string> bodies = {
        "printf 'READY\\r\\n'\nexec sleep 600", // a carriage return before the line feed
        "printf ' READY\\n'\nexec sleep 600",   // a leading blank
        "printf 'READY \\n'\nexec sleep 600",   // a trailing blank
        "printf 'ready\\n'\nexec sleep 600",    // another case
        "exec sleep 600 >&-",                   // output closed at once
        "printf 'READ'\nexit 0",                // ended before a whole line
    };
    // An app that ends at once may be gone before the code is written to it: that write's
    // refusal is as much a failure as the missing announcement.
    const std::string ends = "printf 'READ'\nexit 0";
    const std::set<std::string> either = {failure(kApprovalCodeRefused), failure(kApprovalDidNotOpen)};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        install(body);
        const std::string answer =
            write_sorted_compact(open_cairn_handoff(pending_store(), dir_.path(), kLongWait));
        if (body == ends) {
            EXPECT_EQ(either.count(answer), 1u) << answer;
        } else {
            EXPECT_EQ(answer, failure(kApprovalDidNotOpen));
        }
        EXPECT_TRUE(ran());
        EXPECT_TRUE(no_children_left());
        std::filesystem::remove(beside(".args"));
    }
}

// Only the wait's end stops an app that says nothing whole. The wait starts short; it
// doubles only when the app had not yet reached its silence (a loaded machine was still
// starting the shell), so the silence tried is always the app's own.
TEST_F(ApprovalHandoff, AnAppThatNeverSaysAWholeLineIsKilledWhenTheWaitEnds) {
    constexpr auto kFirstWait = 250ms;
    constexpr auto kLastWait = 16000ms;
    const std::vector<std::string> bodies = {
        "printf 'READY'\n: > \"$0.silent\"\nexec sleep 600", // no line feed yet
        ": > \"$0.silent\"\nexec sleep 600",                 // silence from the start
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        install(body);
        bool silent = false;
        for (auto wait = std::chrono::milliseconds(kFirstWait); !silent && wait <= kLastWait; wait *= 2) {
            SCOPED_TRACE(wait.count());
            const std::string answer =
                write_sorted_compact(open_cairn_handoff(pending_store(), dir_.path(), wait));
            EXPECT_EQ(answer, failure(kApprovalDidNotOpen));
            EXPECT_TRUE(no_children_left());
            silent = std::filesystem::exists(beside(".silent"));
            std::filesystem::remove(beside(".args"));
        }
        EXPECT_TRUE(silent) << "the app never reached its silence before the wait ended";
        std::filesystem::remove(beside(".silent"));
    }
}

// The write of the code may or may not meet the app's end first; either way it is a
// failure and the app is gone.
TEST_F(ApprovalHandoff, AnAppThatEndsWithoutReadingIsAFailureAndLeavesNothing) {
    install("exec 0<&-\nexit 0");
    const std::set<std::string> either = {failure(kApprovalCodeRefused), failure(kApprovalDidNotOpen)};
    EXPECT_EQ(either.count(hand_off()), 1u);
    EXPECT_TRUE(no_children_left());
}

TEST_F(ApprovalHandoff, OnlyARegularFileOfItsOwnerThatOthersCannotChangeIsRun) {
    const std::string permission_denied =
        failure(std::string(kApprovalCouldNotOpen) + "Permission denied (os error 13)");
    struct Row {
        std::string what;
        mode_t mode;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"group-writable", 0770, permission_denied},
        {"writable by others", 0702, permission_denied},
        {"not executable", 0600, permission_denied},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        install("printf 'READY\\n'\nexec sleep 600", row.mode);
        EXPECT_EQ(hand_off(), row.expected);
        EXPECT_FALSE(ran());
        EXPECT_TRUE(no_children_left());
    }
    if (::geteuid() == 0) {
        // Owned by somebody who is neither this user nor root.
        install("printf 'READY\\n'\nexec sleep 600");
        ASSERT_EQ(::chown(app().c_str(), 65534, 65534), 0);
        EXPECT_EQ(hand_off(), permission_denied);
        EXPECT_FALSE(ran());
    }
}

TEST_F(ApprovalHandoff, NoRegularFileBesideTheExecutableIsNotInstalled) {
    EXPECT_EQ(hand_off(), failure(kApprovalAppMissing)); // nothing there
    std::filesystem::create_symlink(dir_.path() / "elsewhere", app());
    EXPECT_EQ(hand_off(), failure(kApprovalAppMissing)); // a link to nothing
    std::filesystem::remove(app());
    std::filesystem::create_directory(app());
    EXPECT_EQ(hand_off(), failure(kApprovalAppMissing)); // a directory of that name
    EXPECT_EQ(write_sorted_compact(open_cairn_handoff(pending_store(), std::nullopt, kTestReadyWait)),
              failure(kApprovalAppMissing)); // the executable's directory is unknown
}

TEST_F(ApprovalHandoff, ALinkToARunnableAppIsFollowed) {
    test::TempDir elsewhere("selka-approval-target");
    std::ofstream(elsewhere.path() / "real", std::ios::binary)
        << "#!/bin/sh\necho $$ > \"$0.pid\"\nprintf 'READY\\n'\nexec sleep 600\n";
    ASSERT_EQ(::chmod((elsewhere.path() / "real").c_str(), 0700), 0);
    std::filesystem::create_symlink(elsewhere.path() / "real", app());
    EXPECT_EQ(hand_off(), R"({"ok":true})");
    // Ended by the test; the hand-off's own waiter reaps it.
    const pid_t pid = std::stoi(read_file(beside(".pid")));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(poll_until([&] { return process_gone(pid); }));
}

TEST_F(ApprovalHandoff, WithoutAPendingLocalPairingNothingIsStarted) {
    install("printf 'READY\\n'\nexec sleep 600");
    struct Row {
        std::string what;
        void (*change)(Store&);
    };
    const std::vector<Row> rows = {
        {"paired", [](Store& s) { s.credential = Json::object(); }},
        {"revoked", [](Store& s) { s.revoked = true; }},
        {"no pairing id", [](Store& s) { s.pairing_id.reset(); }},
        {"no Manor address", [](Store& s) { s.manor_url.reset(); }},
        {"a trailing slash", [](Store& s) { s.manor_url = "http://127.0.0.1:7433/"; }},
        {"another port", [](Store& s) { s.manor_url = "http://127.0.0.1:7434"; }},
        {"no code", [](Store& s) { s.approval_code.reset(); }},
        {"five digits", [](Store& s) { s.approval_code = "12345"; }},
        {"seven digits", [](Store& s) { s.approval_code = "1234567"; }},
        {"a letter", [](Store& s) { s.approval_code = "12a456"; }},
        {"non-ASCII digits",
         [](Store& s) {
             s.approval_code = "12\xD9\xA3"
                               "45";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Store store = pending_store();
        row.change(store);
        EXPECT_EQ(hand_off(store), failure(kNoPendingLocalPairing));
        EXPECT_FALSE(ran());
    }
}

TEST(ApprovalHandoffLine, AReaderThatHasGoneIsAnErrorNotASignal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto written = write_handoff_line(fds[1], "{\"code\":\"123456\"}\n");
    ::close(fds[1]);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), EPIPE);
    // Still here, and no SIGPIPE left pending for a later unblock.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Through the command: the hub session's record decides, and nothing is started for a
// device that is not pairing.
TEST(ApprovalHandoffCommand, ADeviceThatIsNotPairingGetsTheSentence) {
    test::HubWorld world;
    EXPECT_EQ(world.call("open_cairn_approval").json, failure(kNoPendingLocalPairing));
}

} // namespace
} // namespace selka
