// The onboarding command through the real dispatcher, on the managed state the setup
// step makes for a throwaway user.
#include "onboarding/onboarding_command.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/identity.hpp"
#include "onboarding/onboarding_request.hpp"
#include "onboarding/onboarding_store.hpp"
#include "owner_command_fixture.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits with the file type masked off. A failed stat gives 0, so a missing
// file fails a comparison with 0600 or 0700 instead of passing unnoticed.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

using Reply = test::CommandReply;

// The application as start-up prepares it, for one throwaway user.
class OnboardingCommand : public ::testing::Test {
protected:
    // Runs before each test. A fatal failure here makes GoogleTest skip the test body, so no test
    // goes on with a half-prepared state.
    void SetUp() override {
        auto prepared = prepare_managed_state(app_.state(), app_dir());
        ASSERT_TRUE(prepared) << prepared.error();
    }

    fs::path app_dir() const { return user_.config_home() / "org.ormin.selka.sprig"; }
    fs::path store_file() const { return app_dir() / "onboarding-v1" / "preferences.json"; }
    // An absent file is nullopt and an empty one is an empty string, so comparing two results also
    // notices a file that appeared or vanished.
    std::optional<std::string> stored() const {
        if (!fs::exists(store_file())) return std::nullopt;
        return test::read_file(store_file());
    }
    // The id is copied into the returned string before the temporary lock result is destroyed at
    // the end of the statement.
    std::string device_id() { return (*app_.state().get<Manor>().shared->lock())->store().device_id; }

    // The label names the calling window. "main" is accepted, while another label is refused
    // before the request is looked at.
    Reply call(const Json& request, std::string label = "main") {
        return call_in(app_, request, std::move(label));
    }
    // Takes the application as an argument, so a test can ask a second instance or one with
    // another device id over the same directory.
    static Reply call_in(shell::AppHandle app, const Json& request, std::string label = "main") {
        return test::call_request_command("selka_onboarding", std::move(app), request, std::move(label));
    }

    // The answer's generation after a `get`.
    std::uint64_t generation() {
        return call(Json{{"op", "get"}}).value["data"]["generation"].get<std::uint64_t>();
    }

    // Builds a save request without sending it. The expected generation must equal the stored one,
    // which is 0 while nothing has been saved.
    Json save(std::uint64_t expected, std::string_view phase, std::string_view sub,
              Json preferences = Json::object()) {
        return Json{{"op", "save"},
                    {"expected_generation", expected},
                    {"phase", phase},
                    {"sub", sub},
                    {"preferences", std::move(preferences)}};
    }

    // Declared before app_, so it is constructed first and destroyed last; the application handle
    // does not outlive its throwaway user.
    test::IsolatedUser user_;
    shell::AppHandle app_ = shell::AppHandle::detached();
};

// Eight saves raise the generation from 0 to 8, completion is asked for at 8, and a second
// application then has to read the same record from disk.
TEST_F(OnboardingCommand, WalksThroughEveryPhaseAndCompletes) {
    Reply first = call(Json{{"op", "get"}});
    ASSERT_TRUE(first.resolved) << first.value;
    EXPECT_EQ(first.value["data"]["generation"], 0);
    EXPECT_EQ(first.value["connection_status"], "NOT_CONNECTED");
    EXPECT_EQ(first.value["authority"], "NOT_GRANTED");
    EXPECT_EQ(first.value["protection"], "UNVERIFIED");
    EXPECT_EQ(first.value["protection_gate"], "HOLD");
    EXPECT_EQ(first.value["completion_scope"], "LOCAL_PREFERENCES_ONLY");
    EXPECT_EQ(first.value["ok"], true);
    EXPECT_FALSE(stored()) << "a get writes nothing";
    const std::string machine_id = first.value["machine_id"];
    EXPECT_EQ(machine_id, onboarding_machine_id(device_id()));

    // The walk ends on welcome and review, because completion is refused from another screen such
    // as "you" and "about".
    const std::pair<std::string_view, std::string_view> steps[] = {
        {"machine", "identity"}, {"selka", "meet"},  {"intelligence", "I-07A"}, {"mail", "main"},
        {"you", "about"},        {"people", "main"}, {"trust", "vault"},        {"welcome", "review"},
    };
    std::uint64_t expected = 0;
    for (const auto& [phase, sub] : steps) {
        // Most steps send an empty object. That must not wipe what is stored: the name given at
        // "you" is still there after the three later saves.
        Json preferences = Json::object();
        if (phase == "you") preferences = Json{{"user_name", "Ana Lima"}, {"location", "Lisbon"}};
        if (phase == "mail")
            preferences = Json{
                {"mail",
                 Json::array({Json{{"id", "m1"}, {"address", "ana@example.org"}, {"kind", "PERSONAL"}}})}};
        Reply saved = call(save(expected, phase, sub, preferences));
        ASSERT_TRUE(saved.resolved) << phase << ": " << saved.value;
        // The increment comes first, so a save that expected 0 must answer 1, and that 1 is what
        // the next round sends.
        EXPECT_EQ(saved.value["data"]["generation"], ++expected) << phase;
        EXPECT_EQ(saved.value["data"]["phase"], phase);
    }
    Reply done = call(Json{{"op", "complete"},
                           {"expected_generation", expected},
                           {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}});
    ASSERT_TRUE(done.resolved) << done.value;
    EXPECT_EQ(done.value["data"]["completed"], true);
    EXPECT_GT(done.value["data"]["completed_at_ms"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(mode_of(store_file()), 0600u);
    EXPECT_EQ(mode_of(store_file().parent_path()), 0700u);

    // A later start: the identity and the record are read from disk afresh.
    shell::AppHandle later = shell::AppHandle::detached();
    // Prepares a separate application over the same directory, so nothing held in memory by the
    // first one can supply the answers.
    ASSERT_TRUE(prepare_managed_state(later.state(), app_dir()));
    Reply again = call_in(later, Json{{"op", "get"}});
    ASSERT_TRUE(again.resolved);
    EXPECT_EQ(again.value["machine_id"], machine_id);
    // The data includes completed_at_ms, so the completion time has to survive the reload as well.
    EXPECT_TRUE(json_equal(again.value["data"], done.value["data"]));
    EXPECT_EQ(again.value["data"]["preferences"]["user_name"], "Ana Lima");
}

struct RequestCase {
    std::string name;
    Json request;
    std::string rejection;
};

TEST_F(OnboardingCommand, RefusesRequestsLeavingTheFileAsItWas) {
    // Puts the record at generation 1 on "you" and "about". The cases below send 1 to get past the
    // generation check, and 0 to be stale. The stored NOT_NOW is in force when the age case is
    // refused.
    ASSERT_TRUE(call(save(0, "you", "about", Json{{"human_intro", "NOT_NOW"}})).resolved);
    const auto before = stored();
    ASSERT_TRUE(before);
    // Two entries have a blank rejection that the loop fills in. "vault" is a real screen,
    // accepted under "trust", so its refusal concerns the pair and not the name.
    const RequestCase cases[] = {
        {"array", Json::array(), "ONBOARDING_OP_REQUIRED"},
        {"text", "get", "ONBOARDING_OP_REQUIRED"},
        {"null", nullptr, "ONBOARDING_OP_REQUIRED"},
        {"numeric op", Json{{"op", 5}}, "ONBOARDING_OP_REQUIRED"},
        {"unknown op", Json{{"op", "delete"}}, "ONBOARDING_OP_INVALID"},
        {"get with a member more", Json{{"op", "get"}, {"extra", 1}}, "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
        {"save without preferences",
         Json{{"op", "save"}, {"expected_generation", 1}, {"phase", "you"}, {"sub", "main"}},
         "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
        {"generation as text", save(0, "you", "main"), ""},
        {"generation 0.0", save(0, "you", "main"), ""},
        {"stale generation", save(0, "you", "main"), "ONBOARDING_STALE_GENERATION"},
        {"unknown screen", save(1, "you", "vault"), "ONBOARDING_INVALID_PHASE_SCREEN"},
        {"unknown preference", save(1, "you", "main", Json{{"nickname", "x"}}),
         "ONBOARDING_UNKNOWN_OR_MISSING_FIELD"},
        {"preferences not an object", save(1, "you", "main", Json::array()), "ONBOARDING_OBJECT_REQUIRED"},
        {"age without permission", save(1, "you", "main", Json{{"user_age", 30}}),
         "ONBOARDING_HUMAN_INTRODUCTION_PERMISSION_REQUIRED"},
        {"credential as a name", save(1, "you", "main", Json{{"user_name", "Bearer abc"}}),
         "ONBOARDING_CREDENTIAL_NOT_ALLOWED"},
        {"acknowledgement in lower case",
         Json{{"op", "complete"}, {"expected_generation", 1}, {"acknowledgement", "local_preferences_only"}},
         "ONBOARDING_ACKNOWLEDGEMENT_REQUIRED"},
        {"complete before the review",
         Json{{"op", "complete"}, {"expected_generation", 1}, {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}},
         "ONBOARDING_REVIEW_REQUIRED"},
    };
    // Copied by value, since the two unfinished cases are completed inside the loop and the array
    // is const.
    for (RequestCase c : cases) {
        if (c.name == "generation as text") {
            // The stored generation is 1, yet the text "1" counts as stale: the value has to be a
            // number.
            c.request["expected_generation"] = "1";
            c.rejection = "ONBOARDING_STALE_GENERATION";
        }
        if (c.name == "generation 0.0") {
            // Sends 1.0, which equals the stored generation in value but is a floating-point
            // number, and is refused as stale too.
            c.request["expected_generation"] = 1.0;
            c.rejection = "ONBOARDING_STALE_GENERATION";
        }
        Reply reply = call(c.request);
        EXPECT_FALSE(reply.resolved) << c.name;
        EXPECT_EQ(reply.value, c.rejection) << c.name;
        EXPECT_EQ(stored(), before) << c.name << ": the file is left byte for byte";
    }
}

TEST_F(OnboardingCommand, BoundsTheRequestText) {
    Json request = save(0, "you", "main", Json{{"location", ""}});
    // With an empty location the compact request is 94 characters long. Each added 'a' needs no
    // escaping and takes one byte, so bound minus 94 letters hit the bound exactly.
    const std::size_t base = write_sorted_compact(request).size();
    request["preferences"]["location"] = std::string(kOnboardingRequestBound - base, 'a');
    ASSERT_EQ(write_sorted_compact(request).size(), kOnboardingRequestBound);
    // The error is about the text and not the size, which shows that the size check let the
    // request through and the overlong location was refused later.
    EXPECT_EQ(call(request).value, "ONBOARDING_INVALID_TEXT") << "at the bound the request is read";
    request["preferences"]["location"] = std::string(kOnboardingRequestBound - base + 1, 'a');
    EXPECT_EQ(call(request).value, "ONBOARDING_REQUEST_LIMIT");
    EXPECT_FALSE(stored());
}

TEST_F(OnboardingCommand, CompletesOnceAndRaisesTheGenerationToItsLimit) {
    // The first save may go straight to the review screen; the earlier phases need not have been
    // visited.
    ASSERT_TRUE(call(save(0, "welcome", "review")).resolved);
    const Json complete = {
        {"op", "complete"}, {"expected_generation", 1}, {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}};
    Reply first = call(complete);
    ASSERT_TRUE(first.resolved) << first.value;
    const auto after_first = stored();
    Json again = complete;
    // Completing raised the generation from 1 to 2, so the repeat has to name 2. It succeeds
    // without writing, while the old request with 1 is stale.
    again["expected_generation"] = 2;
    Reply second = call(again);
    ASSERT_TRUE(second.resolved);
    EXPECT_TRUE(json_equal(second.value["data"], first.value["data"]))
        << "the completed record is answered as it is";
    EXPECT_EQ(stored(), after_first);
    EXPECT_EQ(call(complete).value, "ONBOARDING_STALE_GENERATION");

    // A record near the highest generation, written as the store writes it.
    {
        // The guard lives to the end of this block and must be gone before the next command, which
        // needs the same lock.
        auto guard = lock_onboarding_root(app_dir().string());
        ASSERT_TRUE(guard);
        // Starts from the default state, so the completed record is replaced by an open one that
        // can be saved again.
        Json state = default_onboarding_state();
        state["generation"] = kOnboardingMostGeneration - 1;
        ASSERT_TRUE(replace_preferences_file(*guard, onboarding_machine_id(device_id()), state,
                                             wire_sha256_hex(*stored())));
    }
    // The last save that fits: it expects the limit minus one and lands exactly on the limit.
    Reply raised = call(save(kOnboardingMostGeneration - 1, "you", "main"));
    ASSERT_TRUE(raised.resolved) << raised.value;
    EXPECT_EQ(raised.value["data"]["generation"], kOnboardingMostGeneration);
    const auto at_limit = stored();
    // The expected generation matches here, so the refusal comes from having no next number; the
    // counter must not wrap or stay the same.
    EXPECT_EQ(call(save(kOnboardingMostGeneration, "you", "main")).value, "ONBOARDING_GENERATION_LIMIT");
    EXPECT_EQ(stored(), at_limit);
}

using test::app_with_device_id;

TEST_F(OnboardingCommand, RefusesABrokenIdentityBeforeTouchingAFile) {
    // One id is a character too long, one is empty and one contains a control character.
    for (const std::string& id : {std::string(257, 'd'), std::string(), std::string("dev-\t1")}) {
        Reply reply = call_in(app_with_device_id(app_dir(), id), Json{{"op", "get"}});
        EXPECT_EQ(reply.value, "ONBOARDING_IDENTITY_INVALID") << id.size();
        EXPECT_FALSE(fs::exists(app_dir() / "onboarding-v1")) << id.size();
    }
    // 256 characters is the longest accepted id. This runs last because a successful get creates
    // the onboarding folder, whose absence the loop checks.
    EXPECT_EQ(call_in(app_with_device_id(app_dir(), std::string(256, 'd')), Json{{"op", "get"}}).resolved,
              true);
}

TEST_F(OnboardingCommand, MachineIdFollowsTheDeviceIdentity) {
    const Json first = call(Json{{"op", "get"}}).value["machine_id"];
    EXPECT_EQ(call(Json{{"op", "get"}}).value["machine_id"], first);
    // Same directory, different device id. The earlier gets stored no preferences, so no record of
    // the first device is in the way.
    Reply other = call_in(app_with_device_id(app_dir(), "dev-00000000000000ff"), Json{{"op", "get"}});
    ASSERT_TRUE(other.resolved);
    EXPECT_NE(other.value["machine_id"], first);
}

// A poisoned session is answered with a sentence for the owner instead of an ONBOARDING code, and
// before the command creates its folder.
TEST_F(OnboardingCommand, HoldsWhileTheHubSessionIsPoisoned) {
    test::poison_manor(app_);
    Reply reply = call(Json{{"op", "get"}});
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value, "Native routing state is held. Your draft stays here.");
    EXPECT_FALSE(fs::exists(app_dir() / "onboarding-v1")) << "the request was not run";
}

TEST_F(OnboardingCommand, AnswersBusyWhileAnotherProcessHoldsTheLock) {
    ASSERT_TRUE(call(Json{{"op", "get"}}).resolved); // makes the folder and the lock file
    {
        // The lock is held until the end of this block. The call after it has to succeed, so a
        // busy answer leaves nothing behind that blocks later requests.
        test::LockHeldElsewhere holder(app_dir() / "onboarding-v1" / ".onboarding.lock");
        EXPECT_EQ(call(Json{{"op", "get"}}).value, "ONBOARDING_STORE_BUSY");
    }
    EXPECT_TRUE(call(Json{{"op", "get"}}).resolved);
}

TEST_F(OnboardingCommand, RefusesAnotherWindowBeforeReadingTheRequest) {
    // An empty array from "main" would give ONBOARDING_OP_REQUIRED. Getting the window error
    // instead shows that the label is checked first.
    Reply reply = call(Json::array(), "approval");
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value, "ONBOARDING_OWNER_WINDOW_REQUIRED");
    EXPECT_FALSE(fs::exists(app_dir() / "onboarding-v1"));
}

} // namespace
} // namespace selka
