// The step that proves a saved account before each use, against the stand-in provider
// with accounts connected through the real connect (the stand-in browser walks the
// consent page): the unknown account, the address check, the five source checks and
// the lock, changes made while the operation runs, renewed refresh tokens, the
// provider's refusals, and the report's "SAVED" and "CONNECTED" across a restart.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail/authorized_account.hpp"
#include "mail/gmail_accounts.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_service.hpp"
#include "mail/google_client.hpp"
#include "mail/registration_file.hpp"
#include "manor_client/credential_vault.hpp"
#include "platform/json_full.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using test::ProviderPeer;

constexpr std::string_view kOwner = "owner@example.com";
constexpr std::string_view kOther = "second@example.com";
constexpr std::string_view kLabelsPath = "/gmail/v1/users/me/labels";

// The vault the service uses, with its reads counted and its writes failing on demand.
class ScriptedVault final : public CredentialVault {
public:
    tl::expected<std::optional<CredentialRecord>, std::string> read(std::string_view target) override {
        ++reads;
        return inner_->read(target);
    }
    tl::expected<void, std::string> write(std::string_view target,
                                          std::span<const std::uint8_t> blob) override {
        if (fail_writes) return tl::make_unexpected(std::string("vault write refused"));
        return inner_->write(target, blob);
    }
    tl::expected<bool, std::string> remove(std::string_view target) override {
        return inner_->remove(target);
    }
    CredentialStore store_in_use() override { return inner_->store_in_use(); }

    std::atomic<int> reads{0};
    std::atomic<bool> fail_writes{false};

private:
    std::shared_ptr<CredentialVault> inner_ = system_credential_vault();
};

// A source check that counts its runs, fails at a chosen one, and asks another thread
// whether the service lock is free at that moment (the step must never hold it there).
struct CountingCheck {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> under_lock = std::make_shared<std::atomic<int>>(0);
    int fail_at = 0; // 0: never fails

    MailSourceCheck check(const std::shared_ptr<GmailService>& service) const {
        return [calls = calls, under_lock = under_lock, fail_at = fail_at,
                service]() -> std::optional<std::string> {
            const int call = ++*calls;
            bool free = false;
            std::thread([&] { free = service->state.try_lock().has_value(); }).join();
            if (!free) ++*under_lock;
            if (call == fail_at) return "CHECK_FAILED_AT_" + std::to_string(call);
            return std::nullopt;
        };
    }
};

class AuthorizedAccount : public ::testing::Test {
protected:
    void SetUp() override { make_service(); }

    const std::string& folder() const { return folder_; }
    std::string entry(const std::string& id) const { return std::string(kAccountEntryPrefix) + id; }

    // A service built anew on the same folder, as after a restart.
    void make_service() {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        parts.vault = vault_;
        parts.open_browser = test::standin_browser(peer_);
        service_ = new_gmail_service(folder(), std::nullopt, std::move(parts));
    }

    tl::expected<Json, std::string> call(const Json& request) {
        auto owner = std::make_shared<const OwnerWindowBinding>(
            OwnerWindowBinding{"main-w1-s1", []() -> tl::expected<void, std::string> { return {}; }});
        return handle_gmail_request(service_, "main", request, true, owner);
    }
    Json report() {
        auto answer = call(Json{{"action", "state"}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : Json();
    }
    // Connects through the stand-in browser and gives the account's id.
    std::string connect(std::string_view address) {
        auto started = call(
            Json{{"action", "connect"}, {"address", address}, {"name", "Mail"}, {"category", "PERSONAL"}});
        EXPECT_TRUE(started) << started.error();
        EXPECT_TRUE(test::poll_until([&] { return report()["flow"].value("state", "") == "CONNECTED"; }))
            << report().dump();
        const Json accounts = report()["accounts"];
        for (const auto& account : accounts)
            if (account["address"] == address) return account["id"].get<std::string>();
        ADD_FAILURE() << "not saved: " << address;
        return {};
    }
    tl::expected<void, std::string> disconnect(const std::string& id) {
        auto answer = call(Json{{"action", "disconnect"}, {"account_id", id}});
        if (!answer) return tl::make_unexpected(answer.error());
        return {};
    }
    std::string state_of(const std::string& id) {
        const Json accounts = report()["accounts"];
        for (const auto& account : accounts)
            if (account["id"] == id) return account["state"];
        return "ABSENT";
    }
    std::vector<std::uint8_t> record_of(const std::string& id) {
        auto record = service_->backend->read_credential(entry(id));
        return record ? record->copy_out() : std::vector<std::uint8_t>{};
    }
    void rotate_refresh_tokens() const { (void)peer_.control("POST", "token", Json{{"rotate", true}}); }
    void write_registration(std::string_view client_id) const {
        const std::string path = folder() + "/" + std::string(kGoogleClientFileName);
        const std::string temp = path + ".new";
        std::ofstream(temp) << Json{{"installed",
                                     {{"client_id", client_id},
                                      {"client_secret", std::string(test::kStandinClientSecret)},
                                      {"redirect_uris", {"http://localhost"}}}}}
                                   .dump();
        std::filesystem::permissions(temp, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
        std::filesystem::rename(temp, path);
    }

    tl::expected<AuthorizedResult<std::monostate>, std::string> run_check(
        const std::string& id, const MailSourceCheck& check = {}, std::function<void()> during = [] {}) {
        return with_authorized_account<std::monostate>(
            *service_, id, check, [&](std::string_view) -> tl::expected<std::monostate, std::string> {
                during();
                return std::monostate{};
            });
    }
    std::set<std::string, std::less<>> connected_ids() {
        return (*lock_gmail_state(*service_))->connected_account_ids;
    }

    test::IsolatedUser user_{"selka-authorized-account"};
    ProviderPeer peer_;
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    std::shared_ptr<ScriptedVault> vault_ = std::make_shared<ScriptedVault>();
    std::shared_ptr<GmailService> service_;
};

TEST_F(AuthorizedAccount, AnUnknownAccountIsRefusedBeforeAnyReadOrRequest) {
    const std::string id = connect(kOwner);
    const auto tokens_before = peer_.requests("/token").size();
    const int reads_before = vault_->reads;
    CountingCheck counted;
    bool ran = false;
    auto answer = run_check("gmail-" + std::string(64, '0'), counted.check(service_), [&] { ran = true; });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kConnectAccountFirst);
    EXPECT_EQ(vault_->reads, reads_before);
    EXPECT_EQ(peer_.requests("/token").size(), tokens_before);
    EXPECT_TRUE(peer_.requests("/gmail/v1/users/me/profile").size() == 1U); // the connect's own
    EXPECT_EQ(*counted.calls, 0);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(id.empty());
}

TEST_F(AuthorizedAccount, TheProfileMustNameTheSavedAddress) {
    const std::string id = connect(kOwner);
    struct Case {
        std::string profile_address;
        std::string expected; // empty: passes
    };
    const Case cases[] = {
        {"Owner@Example.COM", ""},
        {"  owner@example.com ", ""},
        {"someone.else@example.com", std::string(kSavedConnectionOtherAccount)},
        {"not an address", std::string(kEnterValidGmailAddress)},
    };
    for (const auto& c : cases) {
        (void)peer_.control("POST", "profile", Json{{"set", {{"emailAddress", c.profile_address}}}});
        bool ran = false;
        auto answer = run_check(id, {}, [&] { ran = true; });
        EXPECT_EQ(answer ? "" : answer.error(), c.expected) << c.profile_address;
        EXPECT_EQ(ran, c.expected.empty()) << c.profile_address;
        if (answer) {
            EXPECT_EQ(answer->account.address, kOwner);
        }
    }
}

TEST_F(AuthorizedAccount, TheSourceCheckRunsFiveTimesNeverUnderTheLock) {
    const std::string id = connect(kOwner);
    rotate_refresh_tokens();
    for (int fail_at = 1; fail_at <= 5; ++fail_at) {
        make_service(); // nothing connected yet in this run of the application
        const auto record_before = record_of(id);
        CountingCheck counted;
        counted.fail_at = fail_at;
        bool ran = false;
        auto answer = run_check(id, counted.check(service_), [&] { ran = true; });
        ASSERT_FALSE(answer) << fail_at;
        EXPECT_EQ(answer.error(), "CHECK_FAILED_AT_" + std::to_string(fail_at));
        EXPECT_EQ(*counted.calls, fail_at);
        EXPECT_EQ(*counted.under_lock, 0);
        EXPECT_EQ(ran, fail_at == 5);
        EXPECT_TRUE(connected_ids().empty()) << fail_at;
        EXPECT_EQ(record_of(id), record_before) << fail_at; // a renewed token is dropped
        EXPECT_EQ(state_of(id), "SAVED");
        // The dropped renewal retired the saved token at the provider: connect again.
        if (fail_at >= 3) {
            EXPECT_EQ(connect(kOwner), id);
        }
    }
    CountingCheck counted;
    auto answer = run_check(id, counted.check(service_));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*counted.calls, 5);
    EXPECT_EQ(*counted.under_lock, 0);
    EXPECT_EQ(answer->account.id, id);
    EXPECT_EQ(answer->account.address, kOwner);
}

// After a restart the account is only saved; a use of the step shows it connected.
TEST_F(AuthorizedAccount, TheLabelsUseConnectsASavedAccountAfterARestart) {
    const std::string id = connect(kOwner);
    EXPECT_EQ(state_of(id), "CONNECTED");
    make_service();
    EXPECT_EQ(state_of(id), "SAVED");
    CountingCheck counted;
    auto labels = with_authorized_account(*service_, id, counted.check(service_),
                                          list_labels_with_token(*service_, counted.check(service_)));
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_EQ(labels->account.id, id);
    EXPECT_EQ(peer_.requests(kLabelsPath).size(), 1U);
    EXPECT_GE(*counted.calls, 5);
    EXPECT_EQ(*counted.under_lock, 0);
    EXPECT_EQ(state_of(id), "CONNECTED");

    // The token use hands out a copy of the fresh token: the stand-in's labels read with
    // it are the ones the labels use answered.
    auto token = with_authorized_account(*service_, id, {}, copy_access_token());
    ASSERT_TRUE(token) << token.error();
    EXPECT_TRUE(token->result.token.starts_with("ya29.stand-in-"));
    auto direct = service_->backend->list_labels(token->result.token, {});
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(labels->result.dump(), direct->dump());
    EXPECT_FALSE(labels->result["labels"].empty());
}

TEST_F(AuthorizedAccount, ChangesWhileTheOperationRunsAreFound) {
    const std::string id = connect(kOwner);
    const std::string other = connect(kOther);
    struct Case {
        std::string name;
        std::function<void()> during;
        std::string expected; // empty: passes
    };
    const Case cases[] = {
        {"registration rewritten, same client", [&] { write_registration(test::kStandinClientId); }, ""},
        {"another account disconnected", [&] { ASSERT_TRUE(disconnect(other)); },
         std::string(kGmailConnectionChanged)},
        {"registration names another client",
         [&] { write_registration("5555555555-another.apps.googleusercontent.com"); },
         std::string(kGmailConnectionChanged)},
    };
    for (const auto& c : cases) {
        make_service();
        auto answer = run_check(id, {}, c.during);
        EXPECT_EQ(answer ? "" : answer.error(), c.expected) << c.name;
        EXPECT_EQ(connected_ids().contains(id), c.expected.empty()) << c.name;
    }
}

TEST_F(AuthorizedAccount, ARenewedRefreshTokenIsStoredAfterTheFinalCheck) {
    const std::string id = connect(kOwner);
    rotate_refresh_tokens();
    const auto first = record_of(id);
    ASSERT_TRUE(run_check(id));
    const auto renewed = record_of(id);
    EXPECT_NE(renewed, first);
    ASSERT_TRUE(run_check(id)) << "the stored token is the live one";

    // Its write failing fails the step, although the operation succeeded.
    make_service();
    vault_->fail_writes = true;
    bool ran = false;
    auto refused = run_check(id, {}, [&] { ran = true; });
    vault_->fail_writes = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kGmailStorageNeedsReview);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(connected_ids().empty());
}

TEST_F(AuthorizedAccount, ARenewalSurvivesAnotherAccountsChangeButNeverThisOnes) {
    const std::string id = connect(kOwner);
    const std::string other = connect(kOther);
    rotate_refresh_tokens();

    // Only the generation moved: the step fails, the renewed token is kept.
    const auto before = record_of(id);
    auto moved = run_check(id, {}, [&] { ASSERT_TRUE(disconnect(other)); });
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), kGmailConnectionChanged);
    EXPECT_NE(record_of(id), before);
    ASSERT_TRUE(run_check(id)) << "the kept token is the live one";

    // Disconnected and connected again meanwhile: the newer record stays.
    std::vector<std::uint8_t> reconnected;
    auto again = run_check(id, {}, [&] {
        ASSERT_TRUE(disconnect(id));
        ASSERT_EQ(connect(kOwner), id);
        reconnected = record_of(id);
    });
    EXPECT_EQ(again.error(), kGmailConnectionChanged);
    ASSERT_FALSE(reconnected.empty());
    EXPECT_EQ(record_of(id), reconnected);

    // Disconnected meanwhile: the deleted entry does not come back.
    auto gone = run_check(id, {}, [&] { ASSERT_TRUE(disconnect(id)); });
    EXPECT_EQ(gone.error(), kGmailConnectionChanged);
    EXPECT_FALSE(service_->backend->read_credential(entry(id)));
    EXPECT_EQ(state_of(id), "ABSENT");
}

TEST_F(AuthorizedAccount, TheProvidersRefusalsPassThroughUnchanged) {
    const std::string id = connect(kOwner);
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string_view expected;
        std::string state_after; // what the report then says of the account
    };
    // Only a refused grant ends "CONNECTED": a failure on the way, or a refusal of the
    // access token the grant gave, says nothing about the grant.
    const Case cases[] = {
        {"token endpoint 500",
         [&] {
             peer_.fault(Json{{"path", "/token"}, {"status", 500}, {"count", 1}});
         },
         kGoogleAccessCheckConnection, "CONNECTED"},
        {"token endpoint drops the connection",
         [&] {
             peer_.fault(Json{{"path", "/token"}, {"drop", true}, {"count", 1}});
         },
         kGoogleAccessCheckConnection, "CONNECTED"},
        {"profile 401",
         [&] {
             peer_.fault(Json{{"path", "/gmail/v1/users/me/profile"}, {"status", 401}, {"count", 1}});
         },
         kGoogleAccessCheckConnection, "CONNECTED"},
        {"refresh token revoked",
         [&] {
             (void)peer_.control("POST", "revoke", Json{{"address", std::string(kOwner)}});
         },
         kGoogleAccessCheckConnection, "SAVED"},
    };
    EXPECT_EQ(state_of(id), "CONNECTED");
    for (const auto& c : cases) {
        c.arrange();
        CountingCheck counted;
        bool ran = false;
        auto answer = run_check(id, counted.check(service_), [&] { ran = true; });
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
        EXPECT_FALSE(ran) << c.name;
        EXPECT_EQ(state_of(id), c.state_after) << c.name;
    }
    // The withdrawn grant stays refused: the account stays saved, not connected, and a
    // new connect proves it again.
    EXPECT_EQ(run_check(id).error(), kGoogleAccessCheckConnection);
    EXPECT_EQ(state_of(id), "SAVED");
    EXPECT_EQ(connect(kOwner), id);
    EXPECT_EQ(state_of(id), "CONNECTED");
    ASSERT_TRUE(run_check(id));
    // No vault entry at all: the vault's own text.
    ASSERT_TRUE(service_->backend->delete_credential(entry(id)));
    EXPECT_EQ(run_check(id).error(), kGmailStorageNeedsReview);
}

} // namespace
} // namespace selka
