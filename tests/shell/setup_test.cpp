// The setup step without a window: the edition directories, the device identity and
// every managed object, registered in order, on a throwaway user's folders.
#include "shell/command_table.hpp"
#include "shell/setup.hpp"

#include "command/dispatcher.hpp"
#include "dispatch_fixture.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "hub/manor_state.hpp"
#include "mail/gmail_context.hpp"
#include "mail/provider_transport.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/identity.hpp"
#include "platform/json_full.hpp"
#include "postwell/postwell_session.hpp"
#include "records/local_records_store.hpp"
#include "routing/routing_stores.hpp"
#include "shell/owner_bindings.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Only composes the path and creates nothing, so a test can prepare the folder's contents or mode
// before the setup step sees it.
fs::path app_data_dir(const test::IsolatedUser& user) {
    return user.config_home() / "org.ormin.selka.sprig";
}

// A path that cannot be read yields 0, so a missing directory fails a comparison with 0700 instead
// of needing its own check. The mask keeps the setuid, setgid and sticky bits, so an extra one of
// those fails too.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Gives the stored identity a Manor binding, as a finished pairing would.
void store_manor_binding(const fs::path& data_dir, std::optional<std::string> url,
                         std::optional<std::string> id, std::optional<std::string> key) {
    // Creates the identity ahead of the setup step, which then reads this saved one back. An
    // absent argument leaves its field without a value, which the setup step treats differently
    // from an empty string.
    auto client = ensure_device_identity(data_dir.string());
    ASSERT_TRUE(client) << client.error().display();
    client->store().manor_url = std::move(url);
    client->store().manor_id = std::move(id);
    client->store().manor_pubkey_b64 = std::move(key);
    ASSERT_TRUE(save_device_store(*client));
}

TEST(PrepareManagedState, FirstStartMakesTheDirectoriesTheIdentityAndEveryObject) {
    test::IsolatedUser user;
    // A value inherited from the machine running the test would redirect the records store, and
    // the comparison with records_dir below would fail.
    user.env().unset("SELKA_LOCAL_RECORDS_STORE");
    shell::StateRegistry registry;
    auto prepared = prepare_managed_state(registry, app_data_dir(user));
    ASSERT_TRUE(prepared) << prepared.error();

    const TwinLocal* home = registry.try_get<TwinLocal>();
    ASSERT_NE(home, nullptr);
    for (const std::string* dir : {&home->state_dir, &home->cache_dir, &home->logs_dir,
                                   &home->route_receipts_dir, &home->experiments_dir, &home->shared_dir})
        EXPECT_EQ(mode_of(*dir), 0700u) << *dir;
    EXPECT_TRUE(fs::exists(app_data_dir(user) / "device.json"));
    EXPECT_EQ(mode_of(app_data_dir(user) / "gmail"), 0700u) << "the mail folder passed its check";

    const Manor* manor = registry.try_get<Manor>();
    ASSERT_NE(manor, nullptr);
    // The lock lasts only for this statement; the id is copied out so that it can be compared with
    // the other objects further down.
    std::string device_id = (*manor->shared->lock())->store().device_id;
    EXPECT_TRUE(device_id.starts_with("dev-"));

    const auto* recovered = registry.try_get<RecoveredMailLocal>();
    ASSERT_NE(recovered, nullptr);
    EXPECT_EQ(recovered->app_data_dir, app_data_dir(user).string());
    EXPECT_EQ(recovered->device_id, device_id) << "the saved identity read back";

    ASSERT_NE(registry.try_get<CoreSetup>(), nullptr);
    EXPECT_EQ(registry.get<CoreSetup>().dir, (app_data_dir(user) / "core").string());
    EXPECT_EQ(registry.get<LocalRecordsStore>().location->store_dir, home->records_dir);
    // Only the tail is compared, because the leading folders depend on where the test program
    // runs.
    EXPECT_TRUE(
        registry.get<LocalRecordsStore>().location->script_path.ends_with("/local-records/records_store.py"));
    ASSERT_NE(registry.try_get<Modules>(), nullptr);
    {
        // The inner block releases this lock as soon as the module host has been looked at.
        auto slot = registry.get<Modules>().shared->lock();
        ASSERT_TRUE(slot);
        // This test program's folder ships no module catalogue: the failure is kept as the
        // text every module command answers, and start-up goes on.
        ASSERT_FALSE((*slot)->host);
        EXPECT_FALSE((*slot)->host.error().empty());
    }

    const auto& routing = registry.get<RoutingStores>();
    auto state = routing.state->lock();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->store_dir, home->route_receipts_dir);
    // With no Manor stored, the second element is null, so the digest covers [device_id, null].
    // Once a binding is stored its id takes that place, and the routing binding changes with it.
    EXPECT_EQ((*state)->binding, json_sha256_hex(Json::array({device_id, nullptr})));
    EXPECT_EQ(routing.generation, (*state)->generation_counter)
        << "the second handle is the state's own counter";

    EXPECT_EQ(registry.get<FamilyGate>().counter->load(), 0u);
    EXPECT_EQ(registry.get<MailWindowEpoch>().counter->load(), 0u);
    const auto& gmail = registry.get<GmailContext>();
    // The service is either a working object or a sentence saying why there is none. The
    // alternative is asserted first because std::get throws on the wrong one.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<GmailService>>(gmail.service));
    const auto& service = std::get<std::shared_ptr<GmailService>>(gmail.service);
    // The owner string ends in the device id, so it stays the same across starts only as long as
    // the stored identity does.
    EXPECT_EQ(service->owner_binding, "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|" + device_id);
    auto postwell = registry.get<PostwellSession>().session->lock();
    ASSERT_TRUE(postwell);
    EXPECT_EQ((*postwell)->generation, 0u);

    // A second start finds the same identity.
    shell::StateRegistry again;
    // The new registry shares nothing with the first but the user's folders, so an equal id must
    // have come from disk.
    ASSERT_TRUE(prepare_managed_state(again, app_data_dir(user)));
    EXPECT_EQ((*again.get<Manor>().shared->lock())->store().device_id, device_id);
}

// Tests that stand in for the mail provider register their transport before the setup
// step; the step registers the production transport only when none is there.
TEST(PrepareManagedState, KeepsAMailProviderTransportRegisteredFirst) {
    // The first half covers the default: with nothing registered beforehand, the step supplies a
    // transport of its own.
    test::IsolatedUser user;
    shell::StateRegistry bare;
    ASSERT_TRUE(prepare_managed_state(bare, app_data_dir(user)));
    ASSERT_NE(bare.try_get<MailProviderTransport>(), nullptr);
    EXPECT_NE(bare.get<MailProviderTransport>().transport, nullptr);

    shell::StateRegistry routed;
    // Any transport would serve, since the test sends nothing through it. The check below compares
    // handles, so even an equivalent replacement made by the step would be noticed.
    auto standing_in = make_curl_transport();
    routed.manage(MailProviderTransport{standing_in});
    ASSERT_TRUE(prepare_managed_state(routed, app_data_dir(user)));
    EXPECT_EQ(routed.get<MailProviderTransport>().transport, standing_in);
}

// A relative value is ignored without an error: start-up succeeds in all three rows and only the
// resulting directory differs.
TEST(PrepareManagedState, TakesTheRecordsStoreFromTheEnvironmentOnlyWhenAbsolute) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool used;
    };
    const Case cases[] = {
        {"unset", std::nullopt, false},
        {"relative", "records/elsewhere", false},
        {"absolute", "/srv/records", true},
    };
    for (const auto& c : cases) {
        // Each row gets its own user, so neither folders nor the variable carry over from the row
        // before.
        test::IsolatedUser user;
        if (c.value)
            user.env().set("SELKA_LOCAL_RECORDS_STORE", *c.value);
        else
            user.env().unset("SELKA_LOCAL_RECORDS_STORE");
        shell::StateRegistry registry;
        ASSERT_TRUE(prepare_managed_state(registry, app_data_dir(user))) << c.name;
        // For "/srv/records" the expected directory is that very text; for "records/elsewhere" and
        // for no value it is the records_dir the same run registered.
        std::string expected = c.used ? *c.value : registry.get<TwinLocal>().records_dir;
        EXPECT_EQ(registry.get<LocalRecordsStore>().location->store_dir, expected) << c.name;
    }
}

// The binding is checked only when both id and key are present. That is why a foreign address with
// either one missing still starts, while the same address with both is refused.
TEST(PrepareManagedState, AcceptsAStoredManorBindingOnlyForTheLocalManor) {
    const std::string key = "MCowBQYDK2VwAyEAzPXmWl3Y3L8Jc0kq6vY1c1Xo1XrGzY6m3cQ3sY5mXgU=";
    struct Case {
        const char* name;
        std::optional<std::string> url;
        std::optional<std::string> id;
        std::optional<std::string> key;
        const char* expected; // nullptr: start-up goes on
    };
    // An empty id counts as present and is refused with its own code, unlike a missing id, which
    // skips the check.
    const Case cases[] = {
        {"the local Manor", "http://127.0.0.1:7433", "manor-1", key, nullptr},
        {"another Manor", "https://manor.example.org", "manor-1", key, "TWIN_LOCAL_MANOR_REQUIRED"},
        {"an empty id", "http://127.0.0.1:7433", "", key, "TWIN_MANOR_IDENTITY_REQUIRED"},
        {"no id: the binding is skipped", "https://manor.example.org", std::nullopt, key, nullptr},
        {"no key: the binding is skipped", "https://manor.example.org", "manor-1", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        test::IsolatedUser user;
        store_manor_binding(app_data_dir(user), c.url, c.id, c.key);
        shell::StateRegistry registry;
        auto prepared = prepare_managed_state(registry, app_data_dir(user));
        if (c.expected == nullptr) {
            ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
            EXPECT_NE(registry.try_get<TwinLocal>(), nullptr) << c.name;
        } else {
            ASSERT_FALSE(prepared) << c.name;
            EXPECT_EQ(prepared.error(), c.expected) << c.name;
            // These two lines fix the order of registration: Modules comes before the binding
            // check and RoutingStores after it. A failed step does not roll back what is already
            // registered, so a caller may find a partly filled registry.
            EXPECT_EQ(registry.try_get<RoutingStores>(), nullptr) << c.name << ": nothing after the binding";
            EXPECT_NE(registry.try_get<Modules>(), nullptr) << c.name << ": what came before stays";
        }
    }
}

// Counterpart of the null case in the first test: the digest now covers [device_id, "manor-7"].
// The address and the key take no part in it.
TEST(PrepareManagedState, TheRoutingBindingNamesTheStoredManorId) {
    test::IsolatedUser user;
    store_manor_binding(app_data_dir(user), "http://127.0.0.1:7433", "manor-7", "a2V5");
    shell::StateRegistry registry;
    ASSERT_TRUE(prepare_managed_state(registry, app_data_dir(user)));
    auto client = registry.get<Manor>().shared->lock();
    ASSERT_TRUE(client);
    std::string expected = json_sha256_hex(Json::array({(*client)->store().device_id, "manor-7"}));
    // The same value is reached three ways: computed here by hand, returned by the function, and
    // kept in the registered routing state.
    EXPECT_EQ(build_routing_owner_binding(**client), expected);
    EXPECT_EQ((*registry.get<RoutingStores>().state->lock())->binding, expected);
    EXPECT_TRUE(fs::exists(registry.get<TwinLocal>().shared_dir + "/manor-authority-v1.json")) << "pinned";
}

TEST(PrepareManagedState, StopsAtAStateDirectoryThatIsNotPrivateBeforeTheIdentity) {
    test::IsolatedUser user;
    fs::path state_dir = user.data_home() / "state" / "ormin-selka" / "sprig";
    // The directory exists before the first start, and its mode is then set explicitly because the
    // umask would shape what creation gives. Mode 0750 lets the group in, which is enough for the
    // step to refuse it.
    fs::create_directories(state_dir);
    ::chmod(state_dir.c_str(), 0750);
    shell::StateRegistry registry;
    auto prepared = prepare_managed_state(registry, app_data_dir(user));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "TWIN_MIGRATION_UNSAFE");
    // The absent file shows that the step stopped early and did not merely report the error at the
    // end.
    EXPECT_FALSE(fs::exists(app_data_dir(user) / "device.json"))
        << "the identity comes after the directories";
    EXPECT_EQ(registry.try_get<RecoveredMailLocal>(), nullptr);
}

TEST(PrepareManagedState, AMailFolderThatFailsItsCheckIsKeptAsTheSentence) {
    test::IsolatedUser user;
    // The parent is given 0700 and only the mail folder 0755, so the outcome can be traced to the
    // mail folder alone.
    fs::create_directories(app_data_dir(user) / "gmail");
    ::chmod(app_data_dir(user).c_str(), 0700);
    ::chmod((app_data_dir(user) / "gmail").c_str(), 0755);
    shell::StateRegistry registry;
    auto prepared = prepare_managed_state(registry, app_data_dir(user));
    // Unlike an open state directory, an open mail folder does not end start-up; only the mail
    // service is replaced by a sentence.
    ASSERT_TRUE(prepared) << prepared.error();
    const auto& gmail = registry.get<GmailContext>();
    ASSERT_TRUE(std::holds_alternative<std::string>(gmail.service));
    EXPECT_EQ(std::get<std::string>(gmail.service),
              "Windows Gmail storage needs review. Existing connections are preserved.");
    EXPECT_NE(registry.try_get<TwinLocal>(), nullptr) << "start-up went on";
}

// The setup command reaches the state start-up registered; its event goes to every
// window after the answer.
TEST(CoreRequestCommand, AnswersTheMainWindowFromTheRegisteredSetupState) {
    test::IsolatedUser user;
    // A detached handle carries a state registry without a window. The setup step fills that
    // registry, and the probes below pass the same handle, so the command finds the objects
    // registered here.
    shell::AppHandle app = shell::AppHandle::detached();
    ASSERT_TRUE(prepare_managed_state(app.state(), app_data_dir(user)));
    Json args = Json::object({{"request", Json::object({{"action", "status"}})}});

    // The second argument is the label of the calling window. Both probes send identical
    // arguments, so the label alone explains the different answers.
    test::CallProbe from_main("selka_core_request", "main", args, app);
    ASSERT_TRUE(dispatch_invoke(from_main.invoke()));
    auto answer = from_main.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->resolved);
    Json value = test::parse_json(answer->json);
    EXPECT_EQ(value["ok"], true) << answer->json;
    // A new user has no earlier setup progress, so the status request reports the first phase.
    EXPECT_EQ(value["core"]["phase"], "WELCOME") << answer->json;

    test::CallProbe from_other("selka_core_request", "approval", args, app);
    // The dispatcher still returns true for the refused window: the command was handled, and the
    // refusal travels in its answer.
    ASSERT_TRUE(dispatch_invoke(from_other.invoke()));
    auto refused = from_other.answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->json, R"({"error":"CORE_OWNER_WINDOW_REQUIRED","ok":false})");
}

// Calls the resolver directly, without a registry. The argument is the fallback, returned
// unchanged when the variable holds a relative path; an absolute value takes its place.
TEST(RecordsStoreLocation, IgnoresARelativeEnvironmentValue) {
    test::ScopedEnv env;
    env.set("SELKA_LOCAL_RECORDS_STORE", "relative/dir");
    EXPECT_EQ(resolve_records_store_script("/default"), "/default");
    env.set("SELKA_LOCAL_RECORDS_STORE", "/absolute/dir");
    EXPECT_EQ(resolve_records_store_script("/default"), "/absolute/dir");
}

// Finding nothing to install is a success with its own result, so a caller can tell it from a real
// error. A relative first path is refused with a code that names the path as the cause.
TEST(ClientRegistrationInstall, NothingShippedIsNoFailure) {
    test::IsolatedUser user;
    auto outcome = install_google_client_registration(
        user.root().string(), (user.root() / "gmail" / "google-desktop-client.json").string());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, RegistrationInstall::NotShipped);
    auto relative = install_google_client_registration("gmail", "/x/gmail/google-desktop-client.json");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "GMAIL_BUNDLE_REFUSED:path");
}

} // namespace
} // namespace selka
