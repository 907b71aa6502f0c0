// The contained upgrade process, run on a probe program that shows one behaviour per
// case, and the runner of one action on temporary copies of the shipped folders with a
// probe upgrade script under the shipped interpreter.
#include "records/typed_upgrade_windows.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "records/resource_manifests.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "upgrade_fixtures.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short enough for a test, long enough for any probe that does answer.
constexpr std::chrono::milliseconds kShortDeadline{300};
// A deadline the interpreter surely starts and runs a few lines within, even on a loaded
// machine, before the probe script then waits for it.
constexpr std::chrono::milliseconds kInterpreterStartAllowance{10'000};

// Turns a success or a failure into one string, so a table can hold either the compact JSON or the
// typed error in a single expected column.
std::string outcome(const TypedResult<Json>& result) {
    return result ? result->dump() : result.error();
}

// True once no process of the group `pgid` is left.
bool group_gone(pid_t pgid) {
    // Signal 0 delivers nothing and only asks whether the target exists; a negative pid addresses
    // the whole group, and ESRCH means no member is left. Polled, because killed members take a
    // moment to vanish. pgid must be positive: 0 would ask about the caller's own group and -1
    // about process 1.
    return test::poll_until([pgid] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; });
}

// stol throws on an empty or non-numeric file, so a half-written pid fails the test and is not
// taken for a process.
pid_t pid_in(const fs::path& file) {
    return static_cast<pid_t>(std::stol(test::read_file(file)));
}

struct ProbeRun {
    TypedResult<Json> result;
    pid_t pgid = -1; // -1 when the probe never ran
};

// Puts the pid file's path in as the second argument, right after the mode: {"exact", "8192"}
// becomes {"exact", ".../probe.pid", "8192"}. The list must hold at least the mode, or the insert
// position would lie past its end.
ProbeRun run_probe(const test::TempDir& dir, std::vector<std::string> arguments,
                   const UpgradeProcessOptions& options = {}) {
    const fs::path pid_file = dir.path() / "probe.pid";
    // Table tests use one directory for several runs. A file left by the run before would make a
    // probe that never started look as if it had.
    fs::remove(pid_file);
    arguments.insert(arguments.begin() + 1, pid_file.string());
    ProbeRun run{launch_upgrade_process(SELKA_UPGRADE_PROBE, arguments, dir.path().string(), options)};
    // The probe's own pid serves as its group id, which relies on the launched process leading its
    // group.
    if (fs::exists(pid_file)) run.pgid = pid_in(pid_file);
    return run;
}

TEST(UpgradeProcess, JudgesOutputAndExit) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::chrono::milliseconds deadline;
        std::string expected;
    };
    // The two quotes count towards the bound: at 8192 bytes this is 8190 letters between them.
    // dump() gives the same text back, so the row shows that an answer of exactly the limit
    // arrives whole.
    const std::string exact = "\"" + std::string(kUpgradeOutputLimitBytes - 2, 'a') + "\"";
    // Each failing row isolates one cause. 8193 bytes with exit 0 is refused for its size alone,
    // and a valid answer with exit 1 for its exit code alone. The endless writer must be stopped
    // by the byte bound and not by time; only the hanging probe gets the short deadline, as the
    // only one expected to time out.
    const Case cases[] = {
        {"exactly the bound", {"exact", "8192"}, kUpgradeRunDeadline, exact},
        {"one byte over, exit 0", {"exact", "8193"}, kUpgradeRunDeadline, typed_error(kMetadataLimit)},
        {"endless output", {"endless"}, kUpgradeRunDeadline, typed_error(kMetadataLimit)},
        {"never exits", {"hang"}, kShortDeadline, typed_error(kTimeout)},
        {"valid answer, exit 1", {"refuse"}, kUpgradeRunDeadline, typed_error(kComponentRefused)},
        {"silent, exit 0", {"silent"}, kUpgradeRunDeadline, typed_error(kMetadataInvalid)},
        {"standard error only", {"stderr-only"}, kUpgradeRunDeadline, typed_error(kMetadataInvalid)},
        {"standard input at its end", {"stdin"}, kUpgradeRunDeadline, R"({"read":0})"},
    };
    test::TempDir dir("upgrade-process");
    for (const Case& c : cases) {
        UpgradeProcessOptions options;
        options.deadline = c.deadline;
        const ProbeRun run = run_probe(dir, c.arguments, options);
        EXPECT_EQ(outcome(run.result), c.expected) << c.name;
        // Fatal, because group_gone needs a positive id; -1 here means that the probe left no pid
        // file.
        ASSERT_GT(run.pgid, 0) << c.name;
        EXPECT_TRUE(group_gone(run.pgid)) << c.name;
    }
}

// Whole arrays are compared, so an extra variable or an inherited descriptor fails the test just
// as a missing one does.
TEST(UpgradeProcess, SeesOnlyItsEnvironmentAndThreeDescriptors) {
    test::TempDir dir("upgrade-process");
    const ProbeRun run = run_probe(dir, {"environment"});
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->at("environment"), Json::array({"LC_ALL=C.UTF-8", "TZ=UTC"}));
    EXPECT_EQ(run.result->at("fds"), Json::array({0, 1, 2}));
}

// The probe tries every way of starting a process itself and reports the error number of each, so
// a single run covers the whole table.
TEST(UpgradeProcess, StartsNoOtherProcess) {
    test::TempDir dir("upgrade-process");
    const ProbeRun run = run_probe(dir, {"spawn"});
    ASSERT_TRUE(run.result) << run.result.error();
    struct Case {
        std::string way;
        int expected;
    };
    // clone3 differs on purpose: ENOSYS is what a kernel without that call answers, and a C
    // library then falls back to clone, which is refused with EPERM.
    const Case cases[] = {
        {"fork", EPERM}, {"vfork", EPERM}, {"clone", EPERM}, {"clone3", ENOSYS}, {"posix_spawn", EPERM},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run.result->at(c.way), c.expected) << c.way << " as uid " << ::geteuid();
    EXPECT_TRUE(group_gone(run.pgid));
}

TEST(UpgradeProcess, PassesArgumentsUnchangedAndChecksThem) {
    struct Case {
        std::string name;
        std::vector<std::string> arguments; // after the mode
        std::string expected;               // "" for the arguments back
    };
    // Text that a shell or a command-line parser might alter must come back unchanged. The NUL row
    // gives its length, 3, as the string would otherwise end after "a"; an argv entry would be cut
    // off at the same place. The bytes ff and fe occur nowhere in UTF-8. Both of these rows must
    // be refused.
    const Case cases[] = {
        {"trailing backslash", {"C:\\dir\\"}, ""},
        {"quotes and spaces", {"a \"b\" c", "'d'"}, ""},
        {"newlines", {"one\ntwo\n"}, ""},
        {"empty", {""}, ""},
        {"NUL inside", {std::string("a\0b", 3)}, typed_error(kChannelPathInvalid)},
        {"not UTF-8", {"\xff\xfe"}, typed_error(kChannelPathInvalid)},
    };
    test::TempDir dir("upgrade-process");
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"arguments"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProbeRun run = run_probe(dir, arguments);
        // The probe reports the arguments after the mode and the pid path, so the row's own list,
        // written as a JSON array, is the expected answer.
        const std::string expected = c.expected.empty() ? Json(c.arguments).dump() : c.expected;
        EXPECT_EQ(outcome(run.result), expected) << c.name;
        if (!c.expected.empty()) {
            // No pid file means that the bad argument was refused before the probe could run.
            EXPECT_EQ(run.pgid, -1) << c.name << ": started";
        }
    }
}

TEST(UpgradeProcess, ExecFailureStartsNothing) {
    test::TempDir dir("upgrade-process");
    struct Case {
        std::string name;
        std::string program;
        std::string working_directory;
    };
    const Case cases[] = {
        {"no such program", (dir.path() / "missing").string(), dir.path().string()},
        {"not a program", (dir.path() / "plain").string(), dir.path().string()},
        {"no such working directory", SELKA_UPGRADE_PROBE, (dir.path() / "missing").string()},
    };
    // Written after the table, which holds only its path. A stream creates the file without
    // execute permission, so it exists but cannot be executed, unlike the missing program in the
    // first row.
    std::ofstream(dir.path() / "plain") << "text";
    for (const Case& c : cases) {
        // Calls the launcher directly because program and working directory vary. The pid path
        // still takes the second place, so a probe that did run would leave the file checked
        // below.
        auto result =
            launch_upgrade_process(c.program, {"silent", (dir.path() / "pid").string()}, c.working_directory);
        EXPECT_EQ(outcome(result), typed_error(kProcessFailed)) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "pid")) << c.name;
    }
}

// The grandchild keeps the write end of the output pipe open, so end of file cannot come while it
// lives. The test still demands the probe's answer and not a timeout, and afterwards that the
// grandchild is dead.
TEST(UpgradeProcess, GroupKillEndsAGrandchildHoldingThePipe) {
    test::TempDir dir("upgrade-process");
    UpgradeProcessOptions options;
    options.one_process = false; // so that the probe can start the grandchild
    options.deadline = kShortDeadline;
    const ProbeRun run = run_probe(dir, {"grandchild"}, options);
    ASSERT_TRUE(run.result) << run.result.error();
    const auto grandchild = run.result->at("grandchild").get<pid_t>();
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(group_gone(run.pgid));
    // Checked by its own pid as well, since a grandchild that had moved to another group would not
    // show in the group check.
    EXPECT_TRUE(test::poll_until([grandchild] { return test::process_dead(grandchild); }));
}

// ---- the runner ----

using test::Editions;
using test::ResourceCopy;

// The probe script: leaves its pid in the Sprig directory, then does what `body` says.
std::string probe_script(std::string_view body) {
    // The pid is written and the file closed before body runs, so it is there even when body never
    // returns. The path is taken from the argument after --sprig-app. body is placed at top level,
    // may use json, os, sys and sprig, and brings its own line ends.
    return "import json, os, sys\n"
           "sprig = sys.argv[sys.argv.index('--sprig-app') + 1]\n"
           "with open(os.path.join(sprig, 'probe.pid'), 'w') as f: f.write(str(os.getpid()))\n" +
           std::string(body);
}

const std::string kAnswerArguments = probe_script("print(json.dumps({'argv': sys.argv}))\n");

TypedResult<Json> run(const ResourceCopy& resources, std::string_view action, std::string_view tamber,
                      std::string_view sprig, std::optional<UpgradeSnapshot> snapshot = {},
                      UpgradeProcessOptions options = {}) {
    return resources.run(action, tamber, sprig, std::nullopt, snapshot, options);
}

// Each row has one defect: "verify " carries a snapshot, so only the trailing space is wrong, and
// the last row lacks nothing but the snapshot.
TEST(TypedUpgradeRunner, RefusesBadRequestsBeforeTouchingAnything) {
    struct Case {
        std::string name;
        std::string action;
        bool snapshot;
    };
    const Case cases[] = {
        {"capitalised", "Export", false},
        {"upper case", "EXPORT", false},
        {"trailing space", "verify ", true},
        {"verify without snapshot", "verify", false},
    };
    for (const Case& c : cases) {
        // Nothing of this exists: a refusal before any file is opened cannot notice.
        const std::optional<UpgradeSnapshot> snapshot =
            c.snapshot ? std::optional(UpgradeSnapshot{"00", 1}) : std::nullopt;
        // The last two arguments are not JSON either. If they were parsed, or a path opened,
        // before the action and snapshot are checked, another error could take the place of
        // kArgumentsInvalid.
        auto result = run_typed_upgrade("/nonexistent", c.action, "/nonexistent/org.ormin.selka.tamber",
                                        "/nonexistent/org.ormin.selka.sprig", std::nullopt, snapshot,
                                        "not json", "not json");
        EXPECT_EQ(outcome(result), typed_error(kArgumentsInvalid)) << c.name;
    }
}

TEST(TypedUpgradeRunner, ChecksTheEditionDirectories) {
    const ResourceCopy resources(kAnswerArguments);
    struct Case {
        std::string name;
        std::function<void(const Editions&)> arrange;
        std::string action;
        std::function<std::string(const Editions&)> tamber;
        std::function<std::string(const Editions&)> sprig;
        bool runs;
    };
    auto as_is = [](const fs::path& path) { return path.string(); };
    // verify accepts a Tamber directory that is missing or has mode 0755, while export refuses the
    // 0755 one. Both actions need the two directories under their own names and side by side in
    // one parent.
    const Case cases[] = {
        {"export", [](const Editions&) {}, "export", [&](const Editions& e) { return as_is(e.tamber); },
         [&](const Editions& e) { return as_is(e.sprig); }, true},
        {"trailing separator ignored", [](const Editions&) {}, "export",
         [&](const Editions& e) { return as_is(e.tamber) + "/"; },
         [&](const Editions& e) { return as_is(e.sprig) + "/"; }, true},
        {"verify with Tamber missing", [](const Editions& e) { fs::remove(e.tamber); }, "verify",
         [&](const Editions& e) { return as_is(e.tamber); },
         [&](const Editions& e) { return as_is(e.sprig); }, true},
        {"verify with Tamber not private",
         [](const Editions& e) { fs::permissions(e.tamber, fs::perms(0755)); }, "verify",
         [&](const Editions& e) { return as_is(e.tamber); },
         [&](const Editions& e) { return as_is(e.sprig); }, true},
        {"export with Tamber not private",
         [](const Editions& e) { fs::permissions(e.tamber, fs::perms(0755)); }, "export",
         [&](const Editions& e) { return as_is(e.tamber); },
         [&](const Editions& e) { return as_is(e.sprig); }, false},
        {"names swapped", [](const Editions&) {}, "export", [&](const Editions& e) { return as_is(e.sprig); },
         [&](const Editions& e) { return as_is(e.tamber); }, false},
        {"different parents",
         [](const Editions& e) {
             fs::create_directories(e.root.path() / "other" / kSprigApplicationId);
             // Mode 0700 and the right folder name leave the different parent as the only ground
             // for refusal; a newly created directory would otherwise get its mode from the umask.
             fs::permissions(e.root.path() / "other" / kSprigApplicationId, fs::perms(0700));
         },
         "verify", [&](const Editions& e) { return as_is(e.tamber); },
         [&](const Editions& e) { return as_is(e.root.path() / "other" / kSprigApplicationId); }, false},
    };
    for (const Case& c : cases) {
        // New for each row, because arrange may remove a directory or change its mode.
        const Editions editions;
        c.arrange(editions);
        auto result = run(resources, c.action, c.tamber(editions), c.sprig(editions),
                          UpgradeSnapshot{std::string(64, 'a'), 3});
        if (!c.runs) {
            EXPECT_EQ(outcome(result), typed_error(kChannelPathInvalid)) << c.name;
            EXPECT_FALSE(fs::exists(editions.sprig / "probe.pid")) << c.name << ": started";
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error();
        const Json argv = result->at("argv");
        EXPECT_EQ(argv.at(0), (resources.local_records() / "records_upgrade.py").string()) << c.name;
        EXPECT_EQ(argv.at(2), c.action) << c.name;
        // The path arrives as the caller wrote it: in the trailing separator row argv[6] still
        // ends in "/". The separator is ignored by the check, not stripped from the argument.
        EXPECT_EQ(argv.at(6), c.sprig(editions)) << c.name;
    }
}

TEST(TypedUpgradeRunner, RefusesAndFailsOnChangedResourcesAndDirectories) {
    struct Case {
        std::string name;
        std::string script_body;
        std::function<void(const ResourceCopy&)> arrange;
        std::chrono::milliseconds deadline;
        std::string expected;
        bool starts;
    };
    // The first row is refused before the script starts. In the second the script prints a valid
    // {} but has appended to a resource file, so its answer is discarded, which takes a check
    // after the run. In the third both a timeout and a replaced directory apply, and the changed
    // directory is the one reported; that script never ends, so the row lasts its full ten
    // seconds.
    const Case cases[] = {
        {"bytecode cache folder", "print('{}')\n",
         [](const ResourceCopy& r) { fs::create_directory(r.local_records() / "__pycache__"); },
         kUpgradeRunDeadline, typed_error(kResourceExtraEntry), false},
        {"script rewrites a resource file",
         "open(os.path.join(os.path.dirname(sys.argv[0]), 'records_transfer.py'), 'a').write('#')\n"
         "print('{}')\n",
         [](const ResourceCopy&) {}, kUpgradeRunDeadline, typed_error(kResourceBytesChanged), true},
        {"timeout with the Sprig directory replaced",
         "os.rename(sprig, sprig + '.old')\nos.mkdir(sprig, 0o700)\nimport time\nwhile True: "
         "time.sleep(60)\n",
         [](const ResourceCopy&) {}, kInterpreterStartAllowance, typed_error(kChannelRootChanged), true},
    };
    for (const Case& c : cases) {
        // A copy per row, since one row adds a folder to it and another changes a file in it.
        const ResourceCopy resources(probe_script(c.script_body));
        c.arrange(resources);
        const Editions editions;
        UpgradeProcessOptions options;
        options.deadline = c.deadline;
        auto result = run(resources, "export", editions.tamber.string(), editions.sprig.string(),
                          std::nullopt, options);
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        // The third script renames the directory after its pid was written there, so the file
        // moves along to the ".old" name and the new directory has none.
        const fs::path pid_file = fs::exists(editions.sprig.string() + ".old")
                                      ? fs::path(editions.sprig.string() + ".old") / "probe.pid"
                                      : editions.sprig / "probe.pid";
        EXPECT_EQ(fs::exists(pid_file), c.starts) << c.name;
        // Tests the file again because a missing one was already reported above, and pid_in would
        // throw on it.
        if (c.starts && fs::exists(pid_file)) {
            EXPECT_TRUE(group_gone(pid_in(pid_file))) << c.name;
        }
    }
}

TEST(TypedUpgradeRunner, RunsAProbeScriptUnderTheShippedInterpreter) {
    // The body tries to fork under the real interpreter and reports the error number. Were the
    // fork to succeed, the child would leave through os._exit without printing, so the output
    // would still be one JSON object, with 'started' in place of a number.
    const ResourceCopy resources(probe_script("try:\n"
                                              "    pid = os.fork()\n"
                                              "    if pid == 0: os._exit(0)\n"
                                              "    fork = 'started'\n"
                                              "except OSError as e:\n"
                                              "    fork = e.errno\n"
                                              "print(json.dumps({'fork': fork, 'action': sys.argv[2]}))\n"));
    const Editions editions;
    auto result = run(resources, "preflight", editions.tamber.string(), editions.sprig.string());
    ASSERT_TRUE(result) << result.error();
    // Equality of the whole object also shows that the action reached the script as argv[2].
    EXPECT_EQ(*result, Json({{"action", "preflight"}, {"fork", EPERM}}));
    EXPECT_TRUE(group_gone(pid_in(editions.sprig / "probe.pid")));
}

} // namespace
} // namespace selka
