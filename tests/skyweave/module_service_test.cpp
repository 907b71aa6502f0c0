// Module services as real contained children (the containment probe, copied into a
// private module directory): the environment block, what runs, stop and liveness, and
// the exchange against services that answer, stay silent, die, lie, flood or never read.
#include "skyweave/module_service.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "registry_outcome.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/module_files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave {
namespace {

using namespace std::chrono_literals;
using test::outcome_of;
using test::poll_until;
using test::process_dead;
using test::TempDir;

// The limit of an exchange whose outcome is the timeout itself: the silent cases wait it
// out, so it is kept short.
constexpr auto kExchangeLimit = 2000ms;
// The limit of an exchange the service ends by answering, exiting or flooding: it is
// waited out only when the service never does. A sanitized service on a loaded machine
// can take more than kExchangeLimit just to start and read its request.
constexpr std::chrono::milliseconds kAnswerLimit = test::kProcessSettleWait;

// A module directory holding a private copy of the probe as its service program.
class ServiceModule {
public:
    ServiceModule() {
        program_ = dir_.path() / "service";
        std::filesystem::copy_file(SELKA_CONTAINMENT_PROBE, program_);
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
        auto held = open_module_file(program_.string());
        digest_ = hash_open_file(held->fd()).value();
    }

    std::string digest() const { return digest_; }
    const std::filesystem::path& program() const { return program_; }
    const std::filesystem::path& directory() const { return dir_.path(); }

    // The service contract gives no arguments, so the probe takes its mode from its
    // environment.
    RegistryResult<ServiceRecord> spawn(const std::string& mode, std::string digest = {},
                                        std::vector<ServiceVariable> more = {}) const {
        ServiceLaunch launch;
        launch.program = program_.string();
        launch.environment = {{"PROBE_MODE", mode}};
        launch.environment.insert(launch.environment.end(), more.begin(), more.end());
        launch.working_directory = dir_.path().string();
        auto held = open_module_file(program_.string());
        if (!held) return tl::make_unexpected(held.error());
        return spawn_module_service(launch, std::move(*held), digest.empty() ? digest_ : digest, 7);
    }

private:
    TempDir dir_{"selka-service"};
    std::filesystem::path program_;
    std::string digest_;
};

TEST(ModuleService, TheEnvironmentBlockKeepsTheRules) {
    struct Case {
        const char* name;
        std::vector<ServiceVariable> variables;
        std::string expected; // entries joined by "|", or the refusal's code
    };
    const std::vector<Case> cases = {
        {"the four in block order",
         {{"SystemRoot", "/"},
          {"XDG_DATA_HOME", "/s"},
          {"SELKA_MODULE_ID", "m"},
          {"SELKA_MODULE_AUTHORITY", "NONE"}},
         "SELKA_MODULE_AUTHORITY=NONE|SELKA_MODULE_ID=m|SystemRoot=/|XDG_DATA_HOME=/s"},
        {"case-folded and stable", {{"b", "1"}, {"A", "2"}, {"B", "3"}, {"a_", "4"}}, "A=2|a_=4|b=1|B=3"},
        {"a prefix first", {{"AB", "1"}, {"A", "2"}}, "A=2|AB=1"},
        {"an empty value", {{"A", ""}}, "A="},
        {"an empty name", {{"", "1"}}, "MODULE_SERVICE_SPAWN_FAILED"},
        {"a name with =", {{"A=B", "1"}}, "MODULE_SERVICE_SPAWN_FAILED"},
        {"a name beyond ASCII", {{"\xc3\xa9", "1"}}, "MODULE_SERVICE_SPAWN_FAILED"},
        {"a value with NUL", {{"A", std::string("x\0y", 3)}}, "MODULE_SERVICE_SPAWN_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = service_environment_block(c.variables);
        std::string seen;
        if (block) {
            for (const std::string& entry : *block)
                seen += (seen.empty() ? "" : "|") + entry;
        } else {
            seen = block.error().code;
        }
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(ModuleService, TheLaunchNamesTheFourVariablesAndTheSystemRoot) {
    const ServiceLaunch launch =
        describe_module_service("/m/clocks/service", "/r/modules/clocks", "clocks", "/m/clocks").value();
    const std::vector<std::string> expected = {"SELKA_MODULE_AUTHORITY=NONE", "SELKA_MODULE_ID=clocks",
                                               "SystemRoot=/", "XDG_DATA_HOME=/r/modules/clocks"};
    EXPECT_EQ(service_environment_block(launch.environment).value(), expected);
    EXPECT_EQ(launch.working_directory, std::optional<std::string>("/m/clocks"));
}

TEST(ModuleService, WhatRunsIsWhatWasHashed) {
    ServiceModule module;
    struct Case {
        const char* name;
        std::string digest;
        const char* expected;
    };
    const Case cases[] = {
        {"the digest of the file", module.digest(), "ok"},
        {"another digest", std::string(64, '0'), "MODULE_FILE_HASH_MISMATCH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = module.spawn("silent", c.digest);
        EXPECT_EQ(outcome_of(record), c.expected);
        if (!record) continue;
        // The child runs the sealed copy, not the file by its name.
        const auto exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(record->process.pid()) + "/exe");
        EXPECT_NE(exe, module.program());
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(record->process.pid()) + "/cwd"),
                  module.directory());
    }

    // Not a program: a text file with the right digest is still refused.
    TempDir dir("selka-service");
    const auto text = dir.path() / "service";
    std::ofstream(text) << "#!/bin/sh\nexit 0\n";
    auto held = open_module_file(text.string()).value();
    const std::string digest = hash_open_file(held.fd()).value();
    ServiceLaunch launch;
    launch.program = text.string();
    EXPECT_EQ(outcome_of(spawn_module_service(launch, std::move(held), digest, 1)),
              "MODULE_EXECUTABLE_INVALID");
}

TEST(ModuleService, StopEndsTheServiceOnceAndLivenessFollows) {
    ServiceModule module;
    ServiceRecord record = module.spawn("echo").value();
    EXPECT_TRUE(service_is_alive(record));
    EXPECT_EQ(record.instance, 7U);
    const pid_t pid = record.process.pid();
    stop_module_service(record);
    EXPECT_TRUE(record.stopped);
    EXPECT_FALSE(service_is_alive(record));
    EXPECT_TRUE(process_dead(pid));
    stop_module_service(record); // a second stop does nothing

    ServiceRecord killed = module.spawn("echo").value();
    ASSERT_EQ(::kill(killed.process.pid(), SIGKILL), 0);
    EXPECT_TRUE(poll_until([&] { return !service_is_alive(killed); }));
}

TEST(ModuleExchange, EachServiceBehaviourHasItsOutcome) {
    ServiceModule module;
    struct Case {
        const char* name;
        const char* mode;
        nlohmann::json payload;
        std::string expected;          // the reply's canonical text, or the code
        int exchanges = 1;             // the last one's outcome counts
        std::string reply_bytes = "3"; // the "sized" reply's line length
    };
    const std::vector<Case> cases = {
        {"echo", "line-echo", nlohmann::json{{"b", 1}, {"a", "x"}}, R"({"a":"x","b":1})"},
        {"silence", "silent", nlohmann::json::object(), "MODULE_SERVICE_TIMEOUT"},
        {"exit", "exit", nlohmann::json::object(), "MODULE_SERVICE_CRASHED"},
        {"two lines", "two-lines", nlohmann::json::object(), "MODULE_REPLY_INVALID"},
        {"a duplicate key", "duplicate", nlohmann::json::object(), "MODULE_REPLY_INVALID"},
        {"a flooder", "flood", nlohmann::json::object(), "MODULE_REPLY_TOO_LARGE"},
        {"the largest reply", "sized", nlohmann::json::object(), "\"" + std::string(65'533, 'x') + "\"", 1,
         "65536"},
        {"a reply one byte too large", "sized", nlohmann::json::object(), "MODULE_REPLY_TOO_LARGE", 1,
         "65537"},
        {"a request too large", "line-echo", nlohmann::json(std::string(65'534, 'x')),
         "MODULE_REQUEST_TOO_LARGE"},
        {"the largest request", "line-echo", nlohmann::json(std::string(65'533, 'x')),
         "\"" + std::string(65'533, 'x') + "\""},
        // The first line fits in the pipe; the second blocks the writer until stop.
        {"a deaf service sent the largest request", "deaf", nlohmann::json(std::string(65'533, 'x')),
         "MODULE_SERVICE_TIMEOUT", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRecord record = module.spawn(c.mode, {}, {{"PROBE_REPLY_BYTES", c.reply_bytes}}).value();
        const auto limit = c.expected == "MODULE_SERVICE_TIMEOUT" ? kExchangeLimit : kAnswerLimit;
        auto reply = exchange_module_message(record, c.payload, limit);
        for (int i = 1; i < c.exchanges; ++i)
            reply = exchange_module_message(record, c.payload, limit);
        EXPECT_EQ(reply ? canonical_json_text(*reply).value() : reply.error().code, c.expected);
        const pid_t pid = record.process.pid();
        // Stop frees a writer blocked on a service that never reads, and ends a flooder.
        stop_module_service(record);
        EXPECT_TRUE(process_dead(pid));
        EXPECT_EQ(outcome_of(exchange_module_message(record, c.payload, kExchangeLimit)),
                  "MODULE_SERVICE_CRASHED");
    }
}

// A line the service writes after its reply must never answer the next request: the
// exchange finds it waiting before the request goes out and refuses the service.
TEST(ModuleExchange, ALineAfterTheReplyNeverAnswersTheNextRequest) {
    ServiceModule module;
    ServiceRecord record = module.spawn("module").value();
    const auto first =
        exchange_module_message(record, nlohmann::json{{"fake", "late"}, {"n", 1}}, kAnswerLimit);
    ASSERT_TRUE(first);
    EXPECT_EQ(canonical_json_text(*first).value(), R"({"fake":"late","n":1})");

    ASSERT_EQ(::kill(record.process.pid(), SIGUSR1), 0);
    const auto late_line_waits = [&] {
        int waiting = 0;
        return ::ioctl(record.stdout_read.get(), FIONREAD, &waiting) == 0 && waiting > 0;
    };
    ASSERT_TRUE(poll_until(late_line_waits));
    EXPECT_EQ(outcome_of(exchange_module_message(record, nlohmann::json{{"n", 2}}, kAnswerLimit)),
              "MODULE_REPLY_INVALID");
    stop_module_service(record);
}

} // namespace
} // namespace selka::skyweave
