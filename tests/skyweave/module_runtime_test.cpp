// Starting modules from a sealed tree: the service as the registry starts it (its
// environment, descriptors, directories and program as /proc shows them), restarts,
// refused programs, liveness, and the end of every service with the registry.
#include "skyweave/module_runtime.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_tree.hpp"
#include "platform/json_full.hpp"
#include "registry_outcome.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/canonical_json.hpp"
#include "support/processes.hpp"

namespace selka::skyweave {
namespace {

namespace fs = std::filesystem;
using selka::test::outcome_of;
using selka::test::poll_until;
using selka::test::process_dead;
using test::kServiceModule;
using test::kServicePath;
using test::kUiModule;
using test::ModuleTree;

// Every exchange here is answered; the limit is waited out only when the service never
// answers. A sanitized service on a loaded machine can take seconds just to start.
constexpr std::chrono::milliseconds kExchangeLimit = selka::test::kProcessSettleWait;

std::string proc(pid_t pid, const std::string& entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Splits the NUL-separated block into its entries and keeps their order, so a comparison also
// checks the order the service was given. A block "A=1\0B=2\0" gives "A=1" and "B=2": after the
// last NUL, start equals the block's size and the loop ends without adding an empty entry.
std::vector<std::string> environment_of(pid_t pid) {
    const std::string block = selka::test::read_file(proc(pid, "environ"));
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < block.size();) {
        const std::size_t end = block.find('\0', start);
        entries.push_back(block.substr(start, end - start));
        // A last entry without a NUL makes find return npos. The substr above then takes the rest
        // of the block, and start must jump to the end here, because npos + 1 wraps to 0 and the
        // loop would begin again.
        start = end == std::string::npos ? block.size() : end + 1;
    }
    return entries;
}

// Another program in place of the service's file, as a new file renamed over it.
void replace_program(const fs::path& program) {
    const fs::path fresh = program.string() + ".new";
    // The test binary itself is a real executable with other bytes than the sealed program, so a
    // refusal comes from the digest and not from the file being no program.
    fs::copy_file("/proc/self/exe", fresh);
    fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The rename swaps only the directory entry. Whoever already holds the old file open keeps its
    // old bytes, which an overwrite in place would change.
    fs::rename(fresh, program);
}

// Throws when the service is not in running_services, so call it only after a start that
// succeeded. Tests that need the pid after a restart, a release or a move take it beforehand.
pid_t service_pid(const ModuleRegistry& registry) {
    return registry.running_services.at(std::string(kServiceModule)).process.pid();
}

// Gives either the reply's canonical text or the refusal's code, so a single string comparison
// covers both and a failed exchange shows its code in the test output.
std::string echo(ModuleRegistry& registry, const Json& payload) {
    auto reply = exchange_module_message(registry.running_services.at(std::string(kServiceModule)), payload,
                                         kExchangeLimit);
    return reply ? canonical_json_text(*reply).value() : reply.error().code;
}

// The order of the members matters: the registry opens the tree, and both manifests load through
// the registry. Destruction runs backwards, so the registry ends before the temporary directory is
// removed. Both manifests are loaded while the tree is still intact, so a file changed later is
// met by the start and not by the load.
struct Started {
    ModuleTree tree;
    ModuleRegistry registry = tree.must_open();
    Manifest service = load_module_manifest(registry, kServiceModule).value();
    Manifest ui_only = load_module_manifest(registry, kUiModule).value();
};

TEST(ModuleRuntime, TheServiceGetsOnlyWhatTheRegistryGivesIt) {
    Started s;
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 4)), "ok");
    const pid_t pid = service_pid(s.registry);
    const fs::path state = s.tree.root() / "modules" / std::string(kServiceModule);
    const std::vector<std::string> expected = {"SELKA_MODULE_AUTHORITY=NONE", "SELKA_MODULE_ID=selka.weather",
                                               "SystemRoot=/", "XDG_DATA_HOME=" + state.string()};
    // The whole list is compared, so a variable inherited from the test process, such as PATH,
    // fails the test just as a missing one does.
    EXPECT_EQ(environment_of(pid), expected);

    // One answered line first: the program has finished starting up (a sanitized
    // runtime opens files of its own for a moment while it does).
    EXPECT_EQ(echo(s.registry, Json{{"n", 0}}), R"({"n":0})");
    // The names are listed from the child's own fd directory, so descriptors of the test process
    // do not appear. The set must match exactly: a descriptor leaked across the start would show
    // up as "3" or higher.
    std::set<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc(pid, "fd")))
        descriptors.insert(entry.path().filename().string());
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(fs::read_symlink(proc(pid, "fd/0")).string().starts_with("pipe:"));
    EXPECT_TRUE(fs::read_symlink(proc(pid, "fd/1")).string().starts_with("pipe:"));
    EXPECT_EQ(fs::read_symlink(proc(pid, "fd/2")), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc(pid, "cwd")), s.tree.module_dir(kServiceModule));

    struct stat info {};
    ASSERT_EQ(::stat(state.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the directory
    // must have exactly owner read, write and search and no special bit.
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    EXPECT_EQ(s.registry.running_services.at(std::string(kServiceModule)).instance, 4U);
    EXPECT_TRUE(s.registry.held_leases.contains(std::string(kServiceModule)));
    EXPECT_TRUE(check_service_alive(s.registry, kServiceModule));
    EXPECT_EQ(echo(s.registry, Json{{"action", "state"}}), R"({"action":"state"})");
}

TEST(ModuleRuntime, AUiOnlyModuleIsStartedWithoutAProcess) {
    Started s;
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kUiModule, s.ui_only, 3)), "ok");
    // A UI-only module has no process to record, so its instance number is held in
    // running_ui_only, and neither a service record nor a state directory comes with it.
    EXPECT_EQ(s.registry.running_ui_only.at(std::string(kUiModule)), 3U);
    EXPECT_TRUE(s.registry.running_services.empty());
    EXPECT_TRUE(check_service_alive(s.registry, kUiModule));
    EXPECT_FALSE(fs::exists(s.tree.root() / "modules" / std::string(kUiModule)));

    // Alive only while its lease verifies: a lease file replaced under it excludes nobody.
    const fs::path lease = s.tree.root() / "leases" / (std::string(kUiModule) + ".owner");
    // Removing the file first makes the write create a new one under the same name. Writing
    // straight over the old one could leave the same inode in place, and the lease would still
    // verify.
    fs::remove(lease);
    selka::test::write_file(lease, "", 0600);
    EXPECT_FALSE(check_service_alive(s.registry, kUiModule));

    // The release has to clear both the running entry and the lease even though the lease no
    // longer verifies.
    release_module_runtime(s.registry, kUiModule);
    EXPECT_FALSE(s.registry.running_ui_only.contains(std::string(kUiModule)));
    EXPECT_FALSE(s.registry.held_leases.contains(std::string(kUiModule)));
    EXPECT_FALSE(check_service_alive(s.registry, kUiModule));
}

TEST(ModuleRuntime, ARestartStopsTheOldServiceFirst) {
    Started s;
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 1)), "ok");
    // Taken before the second start, which puts a new record under the same module id; the old pid
    // could not be read from the registry afterwards.
    const pid_t first = service_pid(s.registry);
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 2)), "ok");
    EXPECT_TRUE(process_dead(first));
    EXPECT_NE(service_pid(s.registry), first);
    EXPECT_EQ(s.registry.running_services.at(std::string(kServiceModule)).instance, 2U);
    EXPECT_EQ(s.registry.running_services.size(), 1U);
    EXPECT_TRUE(check_service_alive(s.registry, kServiceModule));
}

TEST(ModuleRuntime, ARefusedStartLeavesNothingRunningAndNoLease) {
    struct Case {
        const char* name;
        bool started_before; // a restart whose new start is refused
        // Runs after Started has loaded the manifest and, for a restart, after the first start, so
        // the refusal comes from the second step and not from setting up.
        std::function<void(Started&)> change;
        const char* expected;
    };
    const fs::path program_key(kServicePath);
    const std::vector<Case> cases = {
        {"another program in the file", false,
         [&](Started& s) { replace_program(s.tree.module_dir(kServiceModule) / program_key); },
         "MODULE_FILE_HASH_MISMATCH"},
        {"another program in the file, at a restart", true,
         [&](Started& s) { replace_program(s.tree.module_dir(kServiceModule) / program_key); },
         "MODULE_FILE_HASH_MISMATCH"},
        {"the program gone", false,
         [&](Started& s) { fs::remove(s.tree.module_dir(kServiceModule) / program_key); },
         "MODULE_PATH_UNAVAILABLE"},
        {"the program a link", false,
         [&](Started& s) {
             // The link leads to the untouched program, so its bytes still match the digest. Only
             // a check of the file's kind can refuse it.
             const fs::path program = s.tree.module_dir(kServiceModule) / program_key;
             fs::rename(program, program.string() + ".real");
             fs::create_symlink(program.string() + ".real", program);
         },
         "MODULE_FILE_NOT_REGULAR"},
        {"the state place taken by a file", false,
         [](Started& s) {
             selka::test::write_file(s.tree.root() / "modules" / std::string(kServiceModule), "", 0600);
         },
         "STATE_PATH_INVALID"},
    };
    for (const Case& c : cases) {
        // A fresh tree and registry for each case, so the damage done by one cannot decide the
        // outcome of the next.
        Started s;
        std::optional<pid_t> before;
        if (c.started_before) {
            ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 1)), "ok")
                << c.name;
            before = service_pid(s.registry);
        }
        c.change(s);
        EXPECT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 2)), c.expected)
            << c.name;
        // For the restart case this also means there is no falling back: instance 1 runs, the file
        // is replaced, the start of instance 2 is refused, and instance 1 is gone as well.
        EXPECT_TRUE(s.registry.running_services.empty()) << c.name;
        EXPECT_FALSE(s.registry.held_leases.contains(std::string(kServiceModule))) << c.name;
        if (before) {
            EXPECT_TRUE(process_dead(*before)) << c.name;
        }
        // The lease is free again: another holder gets it.
        EXPECT_EQ(outcome_of(acquire_module_lease(s.registry, kServiceModule)), "ok") << c.name;
    }
}

TEST(ModuleRuntime, WhatRunsStaysTheCopyThatWasHashed) {
    Started s;
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 1)), "ok");
    const pid_t pid = service_pid(s.registry);
    // Read before the file is replaced, so the comparison below shows that the running process
    // still has the same executable.
    const fs::path exe = fs::read_symlink(proc(pid, "exe"));
    replace_program(s.tree.module_dir(kServiceModule) / std::string(kServicePath));
    EXPECT_EQ(fs::read_symlink(proc(pid, "exe")), exe);
    EXPECT_TRUE(check_service_alive(s.registry, kServiceModule));
    EXPECT_EQ(echo(s.registry, Json{{"n", 1}}), R"({"n":1})");
    // Loading reads the files on disk again and so meets the replacement, while the service that
    // is already running goes on answering from its own copy.
    EXPECT_EQ(outcome_of(load_module_manifest(s.registry, kServiceModule)), "MODULE_FILE_HASH_MISMATCH");
}

TEST(ModuleRuntime, AServiceKilledFromOutsideIsNotAlive) {
    Started s;
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 1)), "ok");
    ASSERT_EQ(::kill(service_pid(s.registry), SIGKILL), 0);
    // Polled because kill returns once the signal is sent, which can be before the process has
    // ended.
    EXPECT_TRUE(poll_until([&] { return !check_service_alive(s.registry, kServiceModule); }));
    // The lease stays held until the registry releases the module.
    EXPECT_TRUE(s.registry.held_leases.contains(std::string(kServiceModule)));
    release_module_runtime(s.registry, kServiceModule);
    EXPECT_TRUE(s.registry.running_services.empty());
    EXPECT_FALSE(s.registry.held_leases.contains(std::string(kServiceModule)));
}

TEST(ModuleRuntime, DroppingTheRegistryEndsEveryService) {
    Started s;
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kServiceModule, s.service, 1)), "ok");
    ASSERT_EQ(outcome_of(start_module_service(s.registry, kUiModule, s.ui_only, 1)), "ok");
    // Read before the move, since the record leaves s.registry together with the service.
    const pid_t pid = service_pid(s.registry);
    { ModuleRegistry dropped = std::move(s.registry); }
    EXPECT_TRUE(process_dead(pid));
    // Both leases were released with it.
    ModuleRegistry again = s.tree.must_open();
    // The moved-from s.registry still exists here, so these succeed only if the leases went with
    // the dropped registry and were not left behind in the old one.
    EXPECT_EQ(outcome_of(acquire_module_lease(again, kServiceModule)), "ok");
    EXPECT_EQ(outcome_of(acquire_module_lease(again, kUiModule)), "ok");
}

TEST(ModuleRuntime, TheTestCatalogueRunsTheWeatherService) {
    selka::test::TempDir data("skyweave-runtime");
    // Uses the catalogue named by the build instead of a ModuleTree, whose service is the probe.
    // The data directory is declared first, so it outlives the registry that keeps its root there.
    ModuleRegistry registry = test::must_open_registry(SELKA_TEST_MODULE_CATALOGUE, data.path() / "skyweave");
    const Manifest weather = load_module_manifest(registry, "selka.weather").value();
    ASSERT_EQ(outcome_of(load_module_manifest(registry, "selka.clocks")), "ok");
    ASSERT_EQ(outcome_of(start_module_service(registry, "selka.weather", weather, 1)), "ok");
    auto answer = exchange_module_message(registry.running_services.at("selka.weather"),
                                          Json{{"action", "state"}}, kExchangeLimit);
    ASSERT_TRUE(answer) << answer.error().code;
    // The request has neither "status" nor "enabled", so a service that merely echoed its input
    // could not pass.
    EXPECT_EQ(answer->at("status"), "off");
    EXPECT_EQ(answer->at("enabled"), false);
}

} // namespace
} // namespace selka::skyweave
