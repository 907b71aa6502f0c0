// The local profile command through the real dispatcher, on the managed state the setup
// step makes for a throwaway user, with real sources on disk.
#include "profile/profile_command.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "owner_command_fixture.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_request.hpp"
#include "profile/profile_store.hpp"
#include "shell/setup.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Set for the child process that reads the profile back: where it writes its answer.
constexpr const char* kChildAnswerVariable = "SELKA_TEST_PROFILE_ANSWER";
constexpr std::string_view kAcknowledgement = "READ_SELECTED_LOCAL_PROFILE_SOURCES";
constexpr std::uint64_t kMostGeneration = 9'007'199'254'740'991;

using Reply = test::CommandReply;

Reply call_in(shell::AppHandle app, const Json& request, std::string label = "main") {
    return test::call_request_command("selka_local_profile", std::move(app), request, std::move(label));
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// True when some source in some answer carries its identity binding.
bool shows_a_binding(const Json& answer) {
    const Json* data = find_member(answer, "data");
    if (data == nullptr) return false;
    for (const Json& source : member_or_null(*data, "sources"))
        if (source.contains("binding")) return true;
    return false;
}

Json op(std::string_view name, std::uint64_t generation) {
    return Json{{"op", name}, {"expected_generation", generation}};
}
Json allow(std::uint64_t generation, std::string_view acknowledgement = kAcknowledgement) {
    Json request = op("allow", generation);
    request["acknowledgement"] = acknowledgement;
    return request;
}
Json select_source(std::uint64_t generation, const fs::path& path) {
    Json request = op("select_source", generation);
    request["path"] = path.string();
    return request;
}
Json remove_source(std::uint64_t generation, Json id) {
    Json request = op("remove_source", generation);
    request["id"] = std::move(id);
    return request;
}

class LocalProfileCommand : public ::testing::Test {
protected:
    void SetUp() override {
        auto prepared = prepare_managed_state(app_.state(), app_dir());
        ASSERT_TRUE(prepared) << prepared.error();
    }

    fs::path app_dir() const { return user_.config_home() / "org.ormin.selka.sprig"; }
    fs::path store_dir() const { return app_dir() / "local-profile-v1"; }
    fs::path store_file() const { return store_dir() / "profile.json"; }
    std::optional<std::string> stored() const {
        if (!fs::exists(store_file())) return std::nullopt;
        return test::read_file(store_file());
    }
    std::string device_id() { return (*app_.state().get<Manor>().shared->lock())->store().device_id; }
    std::string client_data_dir() { return (*app_.state().get<Manor>().shared->lock())->data_dir(); }

    Reply call(const Json& request, std::string label = "main") {
        Reply reply = call_in(app_, request, std::move(label));
        EXPECT_FALSE(shows_a_binding(reply.value)) << request << " answered a source's binding";
        return reply;
    }
    Json get() { return call(Json{{"op", "get"}}).value["data"]; }
    std::uint64_t generation() { return get()["generation"].get<std::uint64_t>(); }

    // A folder holding a notes file, a calendar export and a table.
    fs::path notes_folder() const {
        const fs::path folder = user_.home() / "notes";
        write_text(folder / "notes.md", "My name: Robin\n");
        write_text(
            folder / "calendar.ics",
            "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Dentist\nDTSTART:20240501\nEND:VEVENT\nEND:VCALENDAR\n");
        write_text(folder / "people.csv", "topic\nchess\n");
        return folder;
    }

    // Writes a state as the store writes it, over whatever is there.
    void store_state(const Json& state) {
        auto store = open_profile_store(client_data_dir());
        ASSERT_TRUE(store);
        const auto current = stored();
        std::optional<std::string> digest;
        if (current) digest = wire_sha256_hex(*current);
        ASSERT_TRUE(save_profile_state(*store, profile_owner_digest(device_id()), state, digest));
    }

    test::IsolatedUser user_;
    shell::AppHandle app_ = shell::AppHandle::detached();
};

TEST_F(LocalProfileCommand, BuildsTheProfileFromChosenSourcesAndReadsItBack) {
    const fs::path folder = notes_folder();
    ASSERT_TRUE(call(allow(0)).resolved);
    Reply chosen = call(select_source(1, folder));
    ASSERT_TRUE(chosen.resolved) << chosen.value;
    Reply refreshed = call(op("refresh", 2));
    ASSERT_TRUE(refreshed.resolved) << refreshed.value;
    EXPECT_EQ(refreshed.value["authority"], "LOCAL_READ_ONLY");
    EXPECT_EQ(refreshed.value["connection_status"], "LOCAL_ONLY");
    EXPECT_EQ(refreshed.value["ok"], true);

    const Json data = get();
    EXPECT_EQ(data["generation"], 3);
    EXPECT_EQ(data["last_refresh"]["status"], "READY") << data["last_refresh"];
    EXPECT_EQ(data["last_refresh"]["files_read"], 3);
    const Json& profile = data["profile"];
    ASSERT_TRUE(profile["name"].is_object()) << profile;
    EXPECT_EQ(profile["name"]["value"], "Robin") << profile["name"];
    EXPECT_EQ(profile["events"].size(), 1u) << profile;
    EXPECT_EQ(profile["interests"].size(), 1u) << profile;
    const std::string source_id = data["sources"][0]["id"];
    for (const Json* fact : {&profile["name"], &profile["events"][0], &profile["interests"][0]}) {
        ASSERT_EQ((*fact)["provenance"].size(), 1u) << *fact;
        EXPECT_EQ((*fact)["provenance"][0]["source_id"], source_id) << *fact;
    }
    EXPECT_EQ(data["sources"][0]["observations"].size(), 3u);
    EXPECT_NE(stored()->find("\"binding\""), std::string::npos) << "the store keeps the binding";

    // Another process on the same HOME reads the same profile.
    const fs::path answer_file = user_.root() / "child-answer.json";
    const std::string command = std::string(kChildAnswerVariable) + "='" + answer_file.string() + "' '" +
                                fs::read_symlink("/proc/self/exe").string() +
                                "' --gtest_filter=LocalProfileChild.AnswersTheStoredProfile >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Json child = test::parse_json(test::read_file(answer_file));
    EXPECT_TRUE(json_equal(child, data)) << child;
}

// Run only as the child process of the test above.
TEST(LocalProfileChild, AnswersTheStoredProfile) {
    const char* answer_file = std::getenv(kChildAnswerVariable);
    if (answer_file == nullptr) GTEST_SKIP() << "run by BuildsTheProfileFromChosenSourcesAndReadsItBack";
    const auto config_home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config_home, nullptr);
    shell::AppHandle app = shell::AppHandle::detached();
    ASSERT_TRUE(prepare_managed_state(app.state(), fs::path(config_home) / "org.ormin.selka.sprig"));
    Reply reply = call_in(app, Json{{"op", "get"}});
    ASSERT_TRUE(reply.resolved) << reply.value;
    std::ofstream(answer_file) << write_sorted_compact(reply.value["data"]);
}

TEST_F(LocalProfileCommand, RefusesAStoreCopiedFromAnotherHome) {
    const fs::path folder = notes_folder();
    ASSERT_TRUE(call(allow(0)).resolved);
    ASSERT_TRUE(call(select_source(1, folder)).resolved);

    // Another user's installation, with its own device identity, and its own store.
    test::IsolatedUser other;
    shell::AppHandle other_app = shell::AppHandle::detached();
    const fs::path other_dir = other.config_home() / "org.ormin.selka.sprig";
    ASSERT_TRUE(prepare_managed_state(other_app.state(), other_dir));
    ASSERT_TRUE(call_in(other_app, allow(0)).resolved);
    const std::string foreign = test::read_file(other_dir / "local-profile-v1" / "profile.json");

    std::ofstream(store_file(), std::ios::binary | std::ios::trunc) << foreign;
    for (const Json& request : {Json{{"op", "get"}}, op("deny", 1), op("refresh", 1)}) {
        Reply reply = call(request);
        EXPECT_FALSE(reply.resolved) << request;
        EXPECT_EQ(reply.value, "LOCAL_PROFILE_STORE_BINDING_INVALID") << request;
        EXPECT_EQ(stored(), foreign) << request << ": the foreign file is left untouched";
    }
}

struct Step {
    std::string name;
    std::function<Json(const Json& data)> request; // built from the state the last step left
    std::string rejection;                         // empty: resolves
    std::function<void(const Json& data)> check = [](const Json&) {};
};

void expect_facts_forgotten(const std::string& name, const Json& data) {
    EXPECT_TRUE(json_equal(data["profile"], empty_profile())) << name;
    EXPECT_TRUE(data["last_refresh"].is_null()) << name;
    for (const Json& source : data["sources"])
        EXPECT_TRUE(source["observations"].empty()) << name;
}

TEST_F(LocalProfileCommand, MovesThroughPermissionsAndSources) {
    const fs::path folder = notes_folder();
    const auto generation_of = [](const Json& data) { return data["generation"].get<std::uint64_t>(); };
    const std::vector<Step> steps = {
        {"fresh get",
         [](const Json&) {
             return Json{{"op", "get"}};
         },
         "",
         [&](const Json& data) {
             EXPECT_EQ(data["generation"], 0);
             EXPECT_EQ(data["permission"], "UNSET");
             EXPECT_TRUE(json_equal(data, initial_profile_state()));
             EXPECT_TRUE(fs::exists(store_dir() / ".profile.lock"));
             EXPECT_FALSE(fs::exists(store_file())) << "a get writes nothing";
         }},
        {"refresh before allow", [](const Json&) { return op("refresh", 0); },
         "LOCAL_PROFILE_PERMISSION_REQUIRED"},
        {"select before allow", [&](const Json&) { return select_source(0, folder); },
         "LOCAL_PROFILE_PERMISSION_REQUIRED"},
        {"deny at first", [](const Json&) { return op("deny", 0); }, "",
         [](const Json& data) {
             EXPECT_EQ(data["generation"], 1);
             EXPECT_EQ(data["permission"], "DENY");
         }},
        {"allow", [&](const Json& data) { return allow(generation_of(data)); }, "",
         [](const Json& data) { EXPECT_EQ(data["permission"], "ALLOW"); }},
        {"select", [&](const Json& data) { return select_source(generation_of(data), folder); }, "",
         [](const Json& data) {
             ASSERT_EQ(data["sources"].size(), 1u);
             EXPECT_EQ(data["sources"][0]["enabled"], true);
             EXPECT_EQ(data["sources"][0]["kind"], "directory");
         }},
        {"select the same folder again",
         [&](const Json& data) { return select_source(generation_of(data), folder); }, "",
         [](const Json& data) {
             EXPECT_EQ(data["generation"], 4);
             EXPECT_EQ(data["sources"].size(), 1u);
         }},
        {"refresh", [&](const Json& data) { return op("refresh", generation_of(data)); }, "",
         [](const Json& data) { EXPECT_TRUE(data["profile"]["name"].is_object()); }},
        {"deny keeps the sources, disabled",
         [&](const Json& data) { return op("deny", generation_of(data)); }, "",
         [](const Json& data) {
             expect_facts_forgotten("deny", data);
             ASSERT_EQ(data["sources"].size(), 1u);
             EXPECT_EQ(data["sources"][0]["enabled"], false);
         }},
        {"allow enables the sources again", [&](const Json& data) { return allow(generation_of(data)); }, "",
         [](const Json& data) { EXPECT_EQ(data["sources"][0]["enabled"], true); }},
        {"refresh again", [&](const Json& data) { return op("refresh", generation_of(data)); }, ""},
        {"remove an unknown source",
         [&](const Json& data) { return remove_source(generation_of(data), std::string(64, 'a')); },
         "LOCAL_PROFILE_SOURCE_REQUIRED"},
        {"remove a source named by a number",
         [&](const Json& data) { return remove_source(generation_of(data), 5); },
         "LOCAL_PROFILE_SOURCE_REQUIRED"},
        {"remove the source",
         [&](const Json& data) { return remove_source(generation_of(data), data["sources"][0]["id"]); }, "",
         [](const Json& data) {
             expect_facts_forgotten("remove", data);
             EXPECT_TRUE(data["sources"].empty());
             EXPECT_EQ(data["permission"], "ALLOW");
         }},
        {"select once more", [&](const Json& data) { return select_source(generation_of(data), folder); },
         ""},
        {"forget", [&](const Json& data) { return op("forget", generation_of(data)); }, "",
         [](const Json& data) {
             expect_facts_forgotten("forget", data);
             EXPECT_EQ(data["permission"], "DENY");
             EXPECT_TRUE(data["sources"].empty());
         }},
        {"allow after forget", [&](const Json& data) { return allow(generation_of(data)); }, "",
         [](const Json& data) { EXPECT_TRUE(data["sources"].empty()); }},
        {"refresh with no source", [&](const Json& data) { return op("refresh", generation_of(data)); }, "",
         [](const Json& data) {
             EXPECT_TRUE(
                 json_equal(data["last_refresh"], Json{{"status", "READY"},
                                                       {"observed_at", data["last_refresh"]["observed_at"]},
                                                       {"files_read", 0},
                                                       {"bytes_read", 0},
                                                       {"records_read", 0},
                                                       {"skipped", 0},
                                                       {"limits", Json::array()}}))
                 << data["last_refresh"];
             EXPECT_TRUE(json_equal(data["profile"], empty_profile()));
         }},
    };
    Json data = get();
    for (const Step& step : steps) {
        const auto before = stored();
        const std::uint64_t generation_before = generation_of(data);
        const Json request = step.request(data);
        Reply reply = call(request);
        if (!step.rejection.empty()) {
            EXPECT_FALSE(reply.resolved) << step.name << ": " << reply.value;
            EXPECT_EQ(reply.value, step.rejection) << step.name;
            EXPECT_EQ(stored(), before) << step.name << ": the file is left byte for byte";
            continue;
        }
        ASSERT_TRUE(reply.resolved) << step.name << ": " << reply.value;
        data = reply.value["data"];
        if (request["op"] != "get") {
            EXPECT_EQ(generation_of(data), generation_before + 1) << step.name;
        }
        SCOPED_TRACE(step.name);
        step.check(data);
        EXPECT_TRUE(json_equal(get(), data)) << step.name << ": the answer is what was stored";
    }
}

struct RefusalCase {
    std::string name;
    Json request;
    std::string rejection;
};

TEST_F(LocalProfileCommand, RefusesRequestsLeavingTheFileAsItWas) {
    ASSERT_TRUE(call(allow(0)).resolved);
    const auto before = stored();
    ASSERT_TRUE(before);
    const RefusalCase cases[] = {
        {"array", Json::array(), "LOCAL_PROFILE_OP_REQUIRED"},
        {"text", "get", "LOCAL_PROFILE_OP_REQUIRED"},
        {"null", nullptr, "LOCAL_PROFILE_OP_REQUIRED"},
        {"numeric op", Json{{"op", 5}}, "LOCAL_PROFILE_OP_REQUIRED"},
        {"unknown op", Json{{"op", "delete"}}, "LOCAL_PROFILE_OP_INVALID"},
        {"get with a member more", Json{{"op", "get"}, {"extra", 1}},
         "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
        {"deny without a generation", Json{{"op", "deny"}}, "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
        {"allow without acknowledgement", op("allow", 1), "LOCAL_PROFILE_UNKNOWN_OR_MISSING_FIELD"},
        {"generation as text", Json{{"op", "deny"}, {"expected_generation", "1"}},
         "LOCAL_PROFILE_STALE_GENERATION"},
        {"generation 1.0", Json{{"op", "deny"}, {"expected_generation", 1.0}},
         "LOCAL_PROFILE_STALE_GENERATION"},
        {"generation -1", Json{{"op", "deny"}, {"expected_generation", -1}},
         "LOCAL_PROFILE_STALE_GENERATION"},
        {"stale generation", op("deny", 0), "LOCAL_PROFILE_STALE_GENERATION"},
        {"lower-case acknowledgement, stale", allow(0, "read_selected_local_profile_sources"),
         "LOCAL_PROFILE_STALE_GENERATION"},
        {"lower-case acknowledgement", allow(1, "read_selected_local_profile_sources"),
         "LOCAL_PROFILE_ACKNOWLEDGEMENT_REQUIRED"},
        {"acknowledgement as a number",
         Json{{"op", "allow"}, {"expected_generation", 1}, {"acknowledgement", 1}},
         "LOCAL_PROFILE_ACKNOWLEDGEMENT_REQUIRED"},
        {"relative path", select_source(1, "notes"), "LOCAL_PROFILE_PATH_INVALID"},
        {"empty path", select_source(1, ""), "LOCAL_PROFILE_PATH_INVALID"},
        {"path with a control character", select_source(1, "/tmp/a\tb"), "LOCAL_PROFILE_PATH_INVALID"},
        {"path that names nothing", select_source(1, user_.home() / "absent"),
         "LOCAL_PROFILE_SOURCE_NOT_FOUND"},
        {"a private folder", select_source(1, user_.home() / ".ssh"), "LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED"},
        {"remove an unknown source", remove_source(1, std::string(64, 'b')), "LOCAL_PROFILE_SOURCE_REQUIRED"},
    };
    for (const RefusalCase& c : cases) {
        Reply reply = call(c.request);
        EXPECT_FALSE(reply.resolved) << c.name;
        EXPECT_EQ(reply.value, c.rejection) << c.name;
        EXPECT_EQ(stored(), before) << c.name << ": the file is left byte for byte";
    }
}

TEST_F(LocalProfileCommand, BoundsTheRequestText) {
    Json request = remove_source(0, "");
    const std::size_t base = write_sorted_compact(request).size();
    const struct {
        std::string name;
        std::size_t size;
        std::string rejection;
    } cases[] = {
        {"at the bound", kProfileRequestBound, "LOCAL_PROFILE_SOURCE_REQUIRED"},
        {"one byte past", kProfileRequestBound + 1, "LOCAL_PROFILE_REQUEST_LIMIT"},
    };
    for (const auto& c : cases) {
        request["id"] = std::string(c.size - base, 'a');
        ASSERT_EQ(write_sorted_compact(request).size(), c.size) << c.name;
        EXPECT_EQ(call(request).value, c.rejection) << c.name;
    }
    EXPECT_FALSE(stored());
}

TEST_F(LocalProfileCommand, RefusesEveryChangeAtTheHighestGeneration) {
    Json state = initial_profile_state();
    state["generation"] = kMostGeneration - 1;
    store_state(state);
    Reply raised = call(op("deny", kMostGeneration - 1));
    ASSERT_TRUE(raised.resolved) << raised.value;
    EXPECT_EQ(raised.value["data"]["generation"], kMostGeneration);
    const auto at_limit = stored();
    const RefusalCase cases[] = {
        {"deny", op("deny", kMostGeneration), "LOCAL_PROFILE_GENERATION_LIMIT"},
        {"forget", op("forget", kMostGeneration), "LOCAL_PROFILE_GENERATION_LIMIT"},
        {"allow", allow(kMostGeneration), "LOCAL_PROFILE_GENERATION_LIMIT"},
        {"allow, its own test first", allow(kMostGeneration, "no"), "LOCAL_PROFILE_ACKNOWLEDGEMENT_REQUIRED"},
        {"refresh, its own test first", op("refresh", kMostGeneration), "LOCAL_PROFILE_PERMISSION_REQUIRED"},
        {"remove, its own test first", remove_source(kMostGeneration, std::string(64, 'c')),
         "LOCAL_PROFILE_SOURCE_REQUIRED"},
    };
    for (const RefusalCase& c : cases) {
        EXPECT_EQ(call(c.request).value, c.rejection) << c.name;
        EXPECT_EQ(stored(), at_limit) << c.name;
    }
    EXPECT_TRUE(call(Json{{"op", "get"}}).resolved);
}

TEST_F(LocalProfileCommand, RefusesABrokenIdentityBeforeTouchingAFile) {
    const struct {
        std::string name;
        std::string device_id;
    } cases[] = {{"257 bytes", std::string(257, 'd')}, {"empty", ""}, {"a tab", "dev-\t1"}};
    for (const auto& c : cases) {
        Reply reply = call_in(test::app_with_device_id(app_dir(), c.device_id), op("deny", 0));
        EXPECT_EQ(reply.value, "LOCAL_PROFILE_IDENTITY_INVALID") << c.name;
        EXPECT_FALSE(fs::exists(store_dir())) << c.name;
    }
    EXPECT_TRUE(
        call_in(test::app_with_device_id(app_dir(), std::string(256, 'd')), Json{{"op", "get"}}).resolved);
}

TEST_F(LocalProfileCommand, HoldsWhileTheHubSessionIsPoisoned) {
    test::poison_manor(app_);
    Reply reply = call_in(app_, Json{{"op", "get"}});
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value, "Native routing state is held. Your draft stays here.");
    EXPECT_FALSE(fs::exists(store_dir())) << "the request was not run";
}

TEST_F(LocalProfileCommand, RefusesAnotherWindowBeforeReadingTheRequest) {
    Reply reply = call(Json::array(), "approval");
    EXPECT_FALSE(reply.resolved);
    EXPECT_EQ(reply.value, "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED");
    EXPECT_FALSE(fs::exists(store_dir()));
}

TEST_F(LocalProfileCommand, AnswersBusyWhileAnotherProcessHoldsTheLock) {
    ASSERT_TRUE(call(Json{{"op", "get"}}).resolved); // makes the folder and the lock file
    {
        test::LockHeldElsewhere holder(store_dir() / ".profile.lock");
        EXPECT_EQ(call(Json{{"op", "get"}}).value, "LOCAL_PROFILE_STORE_BUSY");
    }
    EXPECT_TRUE(call(Json{{"op", "get"}}).resolved);
}

TEST_F(LocalProfileCommand, GuardsTheRevocationEpoch) {
    auto epoch = acquire_profile_epoch(client_data_dir(), device_id());
    ASSERT_TRUE(epoch);
    **(*epoch)->lock() = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(call(op("deny", 0)).value, "LOCAL_PROFILE_EPOCH_LIMIT");
    EXPECT_TRUE(call(Json{{"op", "get"}}).resolved) << "a get does not raise the epoch";
    try {
        auto cell = (*epoch)->lock();
        ASSERT_TRUE(cell);
        throw std::runtime_error("a holder stopped half-way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call(Json{{"op", "get"}}).value, "LOCAL_PROFILE_LOCK");
    EXPECT_FALSE(stored());
}

// A refresh run beside the dispatcher, on the same store, with the test's own hooks.
class Gate {
public:
    void open() { opened_.set_value(); }
    void wait() { opened_future_.wait(); }

private:
    std::promise<void> opened_;
    std::shared_future<void> opened_future_ = opened_.get_future().share();
};

struct RevocationCase {
    std::string name;
    int sources;              // files chosen, each its own source
    std::string_view revoker; // the operation sent while the refresh is paused
};

TEST_F(LocalProfileCommand, ARevokingRequestStopsARunningRefresh) {
    const RevocationCase cases[] = {
        {"deny before the second source", 2, "deny"},
        {"forget before the save", 1, "forget"},
        {"remove_source before the second source", 2, "remove_source"},
    };
    for (const RevocationCase& c : cases) {
        const fs::path folder = user_.home() / c.name;
        std::uint64_t generation = this->generation();
        if (get()["permission"] != "ALLOW") {
            ASSERT_TRUE(call(allow(generation++)).resolved) << c.name;
        }
        Json data;
        for (int i = 0; i < c.sources; ++i) {
            const fs::path file = folder / ("part-" + std::to_string(i) + ".md");
            write_text(file, "My name: Robin\n");
            Reply chosen = call(select_source(generation++, file));
            ASSERT_TRUE(chosen.resolved) << c.name << ": " << chosen.value;
            data = chosen.value["data"];
        }
        const std::string first_path = data["sources"][data["sources"].size() - c.sources]["path"];
        const auto before = stored();

        Gate paused;
        Gate resume;
        LocalProfileSeams seams;
        seams.scan.between_snapshots = [&](std::string_view path) {
            if (path != first_path) return;
            paused.open();
            resume.wait();
        };
        std::future<ProfileResult<Json>> refresh =
            std::async(std::launch::async, [&, generation, data_dir = client_data_dir(), id = device_id()] {
                return handle_local_profile_request(data_dir, id, op("refresh", generation), seams);
            });
        paused.wait();
        Json revoking = op(c.revoker, generation);
        if (c.revoker == "remove_source") revoking["id"] = data["sources"][0]["id"];
        Reply revoked = call(revoking);
        EXPECT_FALSE(revoked.resolved) << c.name;
        EXPECT_EQ(revoked.value, "LOCAL_PROFILE_STORE_BUSY") << c.name << ": the refresh holds the store";
        resume.open();
        const auto result = refresh.get();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), "PERMISSION_REVOKED") << c.name;
        EXPECT_EQ(stored(), before) << c.name << ": nothing was saved";
        // The owner's request can be sent again and goes through now.
        EXPECT_TRUE(call(revoking).resolved) << c.name;
    }
}

TEST_F(LocalProfileCommand, ADenyAfterTheLastCheckDoesNotStopTheSave) {
    ASSERT_TRUE(call(allow(0)).resolved);
    ASSERT_TRUE(call(select_source(1, notes_folder())).resolved);
    std::future<Reply> deny;
    LocalProfileSeams seams;
    seams.before_save = [&] {
        // Based on the state the refresh is about to save: it can only go through after it.
        deny = std::async(std::launch::async, [app = app_] { return call_in(app, op("deny", 3)); });
    };
    auto refreshed = handle_local_profile_request(client_data_dir(), device_id(), op("refresh", 2), seams);
    ASSERT_TRUE(refreshed) << refreshed.error();
    ASSERT_TRUE(deny.valid());
    Reply denied = deny.get();
    EXPECT_TRUE(denied.resolved) << denied.value;
    const Json data = get();
    EXPECT_EQ(data["generation"], 4);
    EXPECT_EQ(data["permission"], "DENY");
    EXPECT_EQ(refreshed->at("data")["last_refresh"]["status"], "READY");
}

} // namespace
} // namespace selka
