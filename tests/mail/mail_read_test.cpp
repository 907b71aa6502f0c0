// The mailbox read against the stand-in provider: the checks in their order, the pages
// of previews with their cursors on a clock the test moves, the source checked between
// accounts, the preview checks through a backend that bends the real one's pages, and
// the folder list. Accounts are saved with the project's own accounts and vault writers
// and refresh tokens the stand-in issued.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/authorized_account.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_client.hpp"
#include "mail/mail_read.hpp"
#include "mail/registration_file.hpp"
#include "postwell/postwell_request.hpp"
#include "provider_peer.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::ProviderPeer;

constexpr std::string_view kLabelsPath = "/gmail/v1/users/me/labels";

// The real backend with its folder pages bent by the test.
class BendingBackend final : public GmailBackend {
public:
    explicit BendingBackend(std::shared_ptr<GmailBackend> real) : real_(std::move(real)) {}
    std::function<void(FolderPage&)> bend_page;

    tl::expected<void, std::string> check_keyring_entry(std::string_view e, const GmailCheck& c) override {
        return real_->check_keyring_entry(e, c);
    }
    tl::expected<void, std::string> open_authorization(const std::string& url) override {
        return real_->open_authorization(url);
    }
    tl::expected<TokenResponse, std::string> exchange_code(const GoogleClientRegistration& r,
                                                           std::string_view c, std::string_view v,
                                                           std::string_view u) override {
        return real_->exchange_code(r, c, v, u);
    }
    tl::expected<TokenResponse, std::string> refresh_access_token(const GoogleClientRegistration& r,
                                                                  std::string_view t) override {
        return real_->refresh_access_token(r, t);
    }
    tl::expected<std::string, std::string> fetch_profile(std::string_view t) override {
        return real_->fetch_profile(t);
    }
    tl::expected<void, std::string> write_credential(std::string_view e,
                                                     std::span<const std::uint8_t> s) override {
        return real_->write_credential(e, s);
    }
    tl::expected<SecureBytes, std::string> read_credential(std::string_view e) override {
        return real_->read_credential(e);
    }
    tl::expected<void, std::string> delete_credential(std::string_view e) override {
        return real_->delete_credential(e);
    }
    tl::expected<FolderPage, std::string> list_folder_page(std::string_view t, std::string_view q,
                                                           std::string_view f,
                                                           const std::optional<std::string>& p,
                                                           const MailSourceCheck& c) override {
        auto page = real_->list_folder_page(t, q, f, p, c);
        if (page && bend_page) bend_page(*page);
        return page;
    }
    tl::expected<Json, std::string> get_full_message(std::string_view t, std::string_view id) override {
        return real_->get_full_message(t, id);
    }
    tl::expected<Json, std::string> list_labels(std::string_view t, const MailSourceCheck& c) override {
        return real_->list_labels(t, c);
    }
    tl::expected<Json, std::string> get_attachment(std::string_view t, std::string_view m, std::string_view a,
                                                   const MailSourceCheck& c) override {
        return real_->get_attachment(t, m, a, c);
    }
    tl::expected<Json, std::string> send_message(std::string_view t, std::string_view r,
                                                 const std::optional<std::string>& id) override {
        return real_->send_message(t, r, id);
    }

private:
    std::shared_ptr<GmailBackend> real_;
};

// An owner record as the mail command makes it, with a guard the test scripts.
struct Owner {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<std::function<tl::expected<void, std::string>(int)>> guard =
        std::make_shared<std::function<tl::expected<void, std::string>(int)>>();
    std::shared_ptr<const OwnerWindowBinding> binding(std::string label = "main-w1-s1") const {
        return std::make_shared<const OwnerWindowBinding>(OwnerWindowBinding{
            std::move(label), [calls = calls, guard = guard]() -> tl::expected<void, std::string> {
                const int call = ++*calls;
                if (*guard) return (*guard)(call);
                return {};
            }});
    }
};

class MailRead : public ::testing::Test {
protected:
    void SetUp() override { make_service(); }

    const std::string& folder() const { return folder_; }

    void make_service(std::optional<std::string> owner_binding = std::nullopt) {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        parts.monotonic_now = [this] { return now_; };
        auto built = new_gmail_service(folder(), owner_binding, std::move(parts));
        backend_ = std::make_shared<BendingBackend>(built->backend);
        service_ = std::make_shared<GmailService>(folder(), owner_binding, kGmailFlowLifetime, backend_);
        service_->monotonic_now = [this] { return now_; };
    }

    std::string save_account(const std::string& address, int messages, const std::string& tag = "Message") {
        return test::save_standin_account(peer_, *backend_, folder(), address,
                                          test::inbox_messages(tag, messages));
    }

    tl::expected<std::unique_ptr<MailReadContext>, std::string>
    read(const Json& request, std::shared_ptr<const OwnerWindowBinding> owner = {},
         std::string_view label = "main", bool setup = true) {
        return handle_mail_read_request(service_, label, request, setup, std::move(owner));
    }
    std::unique_ptr<MailReadContext> read_ok(const Json& request) {
        auto context = read(request);
        EXPECT_TRUE(context) << request.dump() << ": " << context.error();
        return context ? std::move(*context) : nullptr;
    }
    Json next_request(const MailReadContext& context, Json request) {
        request["cursor"] = context.page->at("next_cursor");
        request["generation"] = mail_scope_digest(context);
        return request;
    }

    test::IsolatedUser user_{"selka-mail-read"};
    ProviderPeer peer_;
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    MonotonicInstant now_ = MonotonicInstant{} + 1'000h;
    std::shared_ptr<BendingBackend> backend_;
    std::shared_ptr<GmailService> service_;
};

const Json kInbox = Json{{"action", "inbox"}};

TEST_F(MailRead, ChecksRunInTheirOrder) {
    const std::string id = save_account("owner@example.com", 1);
    Owner owner;
    struct Case {
        std::string name;
        std::function<tl::expected<std::unique_ptr<MailReadContext>, std::string>()> run;
        std::string expected;
    };
    const auto guarded = [&](std::string code) {
        *owner.guard = [code](int) -> tl::expected<void, std::string> { return tl::make_unexpected(code); };
    };
    const Case cases[] = {
        {"a bound service needs a token",
         [&] {
             make_service("binding");
             auto answer = read(Json{{"action", "nonsense"}}, {}, "other", false);
             make_service();
             return answer;
         },
         std::string(kNativeOwnerAuthorityRequired)},
        {"empty token", [&] { return read(kInbox, owner.binding("")); }, std::string(kOwnerWindowTokenHeld)},
        {"129-byte token", [&] { return read(kInbox, owner.binding(std::string(129, 'm'))); },
         std::string(kOwnerWindowTokenHeld)},
        {"token with a line feed", [&] { return read(kInbox, owner.binding("main\n")); },
         std::string(kOwnerWindowTokenHeld)},
        {"the guard's code",
         [&] {
             guarded("POSTWELL_WINDOW_HIDDEN");
             auto answer = read(kInbox, owner.binding(), "other");
             *owner.guard = nullptr;
             return answer;
         },
         "POSTWELL_WINDOW_HIDDEN"},
        {"another window",
         [&] {
             return read(Json{{"action", "nonsense"}}, owner.binding(), "other");
         },
         std::string(kMainWindowRequired)},
        {"a refused request",
         [&] {
             return read(Json{{"action", "inbox"}, {"extra", 1}}, {}, "main", false);
         },
         std::string(kPostwellRequestHeld)},
        {"setup incomplete", [&] { return read(kInbox, {}, "main", false); },
         std::string(kPostwellSetupRequired)},
        {"a read not served yet",
         [&] {
             return read(Json{{"action", "drafts"}});
         },
         std::string(kMailActionUnavailable)},
        {"an unknown account",
         [&] {
             return read(Json{{"action", "inbox"}, {"account_id", "gmail-unknown"}});
         },
         std::string(kAccountUnavailable)},
    };
    for (const auto& c : cases) {
        auto answer = c.run();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.expected) << c.name;
    }

    // An unknown account: no provider request, and no source check (the guard ran once).
    const auto tokens_before = peer_.requests("/token").size();
    *owner.calls = 0;
    EXPECT_EQ(read(Json{{"action", "folders"}, {"account_id", "gmail-unknown"}}, owner.binding()).error(),
              kAccountUnavailable);
    EXPECT_EQ(*owner.calls, 1);
    EXPECT_EQ(peer_.requests("/token").size(), tokens_before);

    // The registration not JSON, then a poisoned lock.
    {
        const std::string path = folder() + "/" + std::string(kGoogleClientFileName);
        const std::string kept = folder() + "/kept.json";
        std::filesystem::rename(path, kept);
        std::ofstream(path) << "{\"installed\":";
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
        EXPECT_EQ(read(kInbox).error(), kMailConfigHeld);
        std::filesystem::rename(kept, path);
    }
    try {
        auto guard = lock_gmail_state(*service_);
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read(kInbox).error(), kGmailSetupBusy);
    EXPECT_FALSE(id.empty());
}

TEST_F(MailRead, NoSavedAccountReadsNothing) {
    for (const Json& request :
         {kInbox, Json{{"action", "folders"}}, Json{{"action", "search"}, {"q", "x"}}}) {
        auto context = read_ok(request);
        ASSERT_TRUE(context);
        EXPECT_TRUE(context->accounts.empty());
        EXPECT_TRUE(context->messages.empty());
        EXPECT_TRUE(context->folders.empty());
        if (request["action"] != "folders") {
            EXPECT_EQ(context->page->at("has_more"), false);
            EXPECT_EQ(context->page->at("next_cursor"), nullptr);
        }
    }
}

TEST_F(MailRead, TwoAccountsArePagedWithACursor) {
    const std::string first = save_account("first@example.com", 25, "First");
    const std::string second = save_account("second@example.com", 23, "Second");
    auto page = read_ok(kInbox);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 40U);
    EXPECT_EQ(page->messages[0]["account_id"], first);
    EXPECT_EQ(page->messages[20]["account_id"], second);
    const Json& message = page->messages[0];
    EXPECT_EQ(message.size(), 15U);
    EXPECT_EQ(message["subject"], "First 0");
    EXPECT_EQ(message["content_kind"], "GMAIL_PREVIEW_SNIPPET");
    EXPECT_EQ(message["id"], "mail-" + message["projection_sha256"].get<std::string>());
    EXPECT_EQ(message["body_sha256"], sha256_hex(message["text"].get<std::string>()));
    const std::string preview_id = message["source_ref"].get<std::string>().substr(
        std::string("local-gmail-preview:").size() + first.size() + 1);
    EXPECT_EQ(message["projection_sha256"], mail_message_key(first, preview_id));
    ASSERT_EQ(page->accounts.size(), 2U);
    EXPECT_EQ(page->accounts[0]["coverage"],
              (Json{{"complete", false}, {"message_count", 20}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}));
    const Json& meta = *page->page;
    EXPECT_EQ(meta.size(), 12U);
    EXPECT_EQ(meta["has_more"], true);
    EXPECT_EQ(meta["page_index"], 0);
    EXPECT_EQ(meta["total_cached"], 40);
    EXPECT_EQ(meta["folder"], "INBOX");
    EXPECT_EQ(meta["cursor"], nullptr);
    EXPECT_EQ(meta["next_cursor"].get<std::string>().size(), 71U);
    {
        auto state = lock_gmail_state(*service_);
        EXPECT_EQ((*state)->message_cache.size(), 40U);
        // The provider's page tokens stay in the cursor cache, nowhere in the read.
        const auto& entry = (*state)->cursor_cache.at(meta["next_cursor"].get<std::string>());
        ASSERT_EQ(entry->next_tokens.size(), 2U);
        const std::string seen = Json(page->messages).dump() + Json(page->accounts).dump() +
                                 page->page->dump() + page->request.dump();
        for (const auto& [account, token] : entry->next_tokens)
            EXPECT_EQ(seen.find(token), std::string::npos);
    }

    const Json again = next_request(*page, kInbox);
    auto next = read_ok(again);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->messages.size(), 8U);
    EXPECT_EQ(next->page->at("page_index"), 1);
    EXPECT_EQ(next->page->at("has_more"), false);
    EXPECT_EQ(next->page->at("cursor"), again["cursor"]);
    EXPECT_EQ(next->accounts[1]["coverage"]["message_count"], 3);
}

TEST_F(MailRead, ACursorHoldsOnlyForItsRequestForThreeHundredSeconds) {
    save_account("first@example.com", 45);
    auto page = read_ok(kInbox);
    ASSERT_TRUE(page);
    const Json again = next_request(*page, kInbox);

    now_ += 300s; // exactly 300 s still passes: the same pages again, and a new cursor
    auto continued = read_ok(again);
    ASSERT_TRUE(continued);
    EXPECT_EQ(continued->messages.size(), 20U);
    EXPECT_EQ(continued->page->at("has_more"), true);
    EXPECT_EQ(continued->page->at("page_index"), 1);
    auto repeated = read_ok(again);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->messages, continued->messages);
    EXPECT_NE(repeated->page->at("next_cursor"), continued->page->at("next_cursor"));

    struct Case {
        std::string name;
        Json request;
        std::string expected;
    };
    Json other_folder = again;
    other_folder["folder"] = "ALL";
    Json wrong_generation = again;
    wrong_generation["generation"] = std::string(64, 'a');
    Json unknown = again;
    unknown["cursor"] = "cursor-" + std::string(64, 'b');
    Json unknown_wrong_generation = wrong_generation;
    unknown_wrong_generation["cursor"] = unknown["cursor"];
    const Case cases[] = {
        {"another folder", other_folder, std::string(kCursorHeld)},
        {"a search",
         Json{{"action", "search"},
              {"q", "x"},
              {"cursor", again["cursor"]},
              {"generation", again["generation"]}},
         std::string(kCursorHeld)},
        {"another generation", wrong_generation, std::string(kPageSourceChanged)},
        {"unknown cursor", unknown, std::string(kCursorHeld)},
        {"generation before the lookup", unknown_wrong_generation, std::string(kPageSourceChanged)},
        {"offset 40", Json{{"action", "inbox"}, {"offset", 40}}, std::string(kCursorOffsetAmbiguous)},
        // The request gate refuses a cursor beside any offset before the page checks.
        {"cursor with offset null",
         Json{{"action", "inbox"},
              {"cursor", again["cursor"]},
              {"generation", again["generation"]},
              {"offset", nullptr}},
         std::string(kPostwellRequestHeld)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.request).error(), c.expected) << c.name;
    ASSERT_TRUE(read_ok(Json{{"action", "inbox"}, {"offset", 0}}));

    now_ += 1ms; // 300.001 s after the cursor was made
    EXPECT_EQ(read(again).error(), kCursorHeld);
}

TEST_F(MailRead, PagesCoverAtMostTwoAccounts) {
    const std::string first = save_account("a@example.com", 25);
    const std::string second = save_account("b@example.com", 2);
    const std::string third = save_account("c@example.com", 1);
    EXPECT_EQ(read(kInbox).error(), kPageAccountSelectionRequired);
    auto one = read_ok(Json{{"action", "inbox"}, {"account_id", second}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->messages.size(), 2U);
    ASSERT_EQ(one->accounts.size(), 3U); // every saved account is summarised
    EXPECT_EQ(one->accounts[0]["coverage"]["reason"], "NOT_FETCHED_IN_THIS_READ");
    EXPECT_EQ(one->accounts[1]["coverage"]["message_count"], 2);
    EXPECT_EQ(one->accounts[2]["coverage"]["message_count"], 0);
    EXPECT_EQ(one->page->at("account_id"), second);
    EXPECT_EQ(one->page->at("has_more"), false);
    EXPECT_FALSE(first.empty() || third.empty());
}

TEST_F(MailRead, AContinuedPageSkipsAnAccountWithoutToken) {
    save_account("a@example.com", 25);
    save_account("b@example.com", 3);
    auto page = read_ok(kInbox);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->messages.size(), 23U);
    auto next = read_ok(next_request(*page, kInbox));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->messages.size(), 5U);
    EXPECT_EQ(next->accounts[1]["coverage"]["reason"], "NOT_FETCHED_IN_THIS_READ");
}

TEST_F(MailRead, TheFullCursorCacheLosesItsSmallestKey) {
    save_account("a@example.com", 25);
    auto first = read_ok(kInbox);
    ASSERT_TRUE(first);
    const std::string scope = request_scope_digest(*first);
    {
        auto state = lock_gmail_state(*service_);
        auto& cursors = (*state)->cursor_cache;
        cursors.clear();
        for (int n = 0; cursors.size() < kCursorCacheBound; ++n) {
            auto entry = std::make_shared<CursorCacheEntry>();
            entry->request_scope_digest = scope;
            entry->created = now_;
            cursors.emplace("cursor-" + std::string(63, '0') + std::to_string(n % 10) + std::to_string(n),
                            entry);
        }
    }
    const std::string smallest = (*lock_gmail_state(*service_))->cursor_cache.begin()->first;
    auto second = read_ok(kInbox);
    ASSERT_TRUE(second);
    auto state = lock_gmail_state(*service_);
    EXPECT_EQ((*state)->cursor_cache.size(), kCursorCacheBound);
    EXPECT_FALSE((*state)->cursor_cache.contains(smallest));
    EXPECT_TRUE((*state)->cursor_cache.contains(second->page->at("next_cursor").get<std::string>()));
}

TEST_F(MailRead, AChangeBetweenAccountsEndsTheRead) {
    save_account("a@example.com", 2);
    save_account("b@example.com", 2);
    Owner owner;
    // The guard rewrites the accounts file on its third run: the read's next source
    // check sees another accounts file.
    *owner.guard = [&](int call) -> tl::expected<void, std::string> {
        if (call == 3) save_account("c@example.com", 1);
        return {};
    };
    auto answer = read(Json{{"action", "folders"}}, owner.binding());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kMailSourceChanged);
}

TEST_F(MailRead, PreviewsThatBreakTheRulesHoldThePage) {
    save_account("a@example.com", 3);
    struct Case {
        std::string name;
        std::function<void(FolderPage&)> bend;
        bool passes;
    };
    const Case cases[] = {
        {"a 129-byte id", [](FolderPage& p) { p.previews[0].id = std::string(129, 'a'); }, false},
        {"an id with a dot", [](FolderPage& p) { p.previews[0].id = "a.b"; }, false},
        {"an id twice", [](FolderPage& p) { p.previews[1].id = p.previews[0].id; }, false},
        {"41 previews", [](FolderPage& p) { p.previews.resize(41, p.previews[0]); }, false},
        {"a subject with a line break", [](FolderPage& p) { p.previews[0].subject = "a\nb"; }, false},
        {"an empty next token", [](FolderPage& p) { p.next_page_token = ""; }, false},
        {"a snippet with line breaks", [](FolderPage& p) { p.previews[0].snippet = "a\r\n\tb"; }, true},
        {"a 600-character subject", [](FolderPage& p) { p.previews[0].subject = std::string(600, 's'); },
         true},
    };
    for (const auto& c : cases) {
        backend_->bend_page = c.bend;
        auto answer = read(kInbox);
        EXPECT_EQ(answer.has_value(), c.passes) << c.name << (answer ? "" : ": " + answer.error());
        if (!c.passes && !answer) {
            EXPECT_EQ(answer.error(), c.name == "an empty next token" ? kCursorHeld : kPreviewHeld) << c.name;
        }
        if (answer && c.name == "a 600-character subject") {
            EXPECT_EQ((*answer)->messages[0]["subject"], std::string(512, 's'));
        }
    }
}

TEST_F(MailRead, FoldersOfferSystemLabelsThenTheTwoCategories) {
    const std::string first = save_account("a@example.com", 1);
    const std::string second = save_account("b@example.com", 1);
    const auto labels = [&](const Json& list, int count = 1) {
        peer_.fault(Json{{"kind", "match"},
                         {"path", std::string(kLabelsPath)},
                         {"status", 200},
                         {"body", Json{{"labels", list}}.dump()},
                         {"count", count}});
    };
    const auto folder_ids = [](const MailReadContext& context, const std::string& account) {
        std::vector<std::string> ids;
        for (const Json& folder : context.folders)
            if (folder["account_id"] == account) ids.push_back(folder["id"]);
        return ids;
    };
    const Json user = {{"id", "Label_1"}, {"type", "user"}, {"name", "Trips"}};
    const Json inbox = {{"id", "INBOX"}, {"type", "system"}, {"name", "INBOX"}};
    const Json draft = {{"id", "DRAFT"}, {"type", "system"}, {"name", "DRAFT"}};

    labels(Json::array({user, draft}), 2);
    auto context = read_ok(Json{{"action", "folders"}});
    ASSERT_TRUE(context);
    const auto draft_folder = system_label_name("DRAFT");
    ASSERT_TRUE(draft_folder);
    EXPECT_EQ(folder_ids(*context, first),
              (std::vector<std::string>{std::string(draft_folder->folder_id), "ALL", "ARCHIVE"}));
    EXPECT_EQ(context->folders[0], (Json{{"account_id", first},
                                         {"id", draft_folder->folder_id},
                                         {"name", draft_folder->display_name},
                                         {"source", "GOOGLE_SYSTEM_LABEL"},
                                         {"read_only", true}}));
    EXPECT_EQ(context->folders[2]["name"], "Archive");
    EXPECT_EQ(context->folders[1]["source"], "NATIVE_READ_CATEGORY");
    EXPECT_EQ(folder_ids(*context, second).size(), 3U);
    EXPECT_EQ(context->folders[3]["account_id"], second);

    labels(Json::array({user}));
    context = read_ok(Json{{"action", "folders"}, {"account_id", second}});
    ASSERT_TRUE(context);
    EXPECT_EQ(folder_ids(*context, second), (std::vector<std::string>{"ALL", "ARCHIVE"}));
    EXPECT_TRUE(folder_ids(*context, first).empty());

    labels(Json::array({inbox}), 2); // once in each account
    ASSERT_TRUE(read_ok(Json{{"action", "folders"}}));

    struct Case {
        std::string name;
        Json list;
    };
    const Case held[] = {
        {"INBOX twice", Json::array({inbox, inbox})},
        {"a system label of type user",
         Json::array({Json{{"id", "INBOX"}, {"type", "user"}, {"name", "x"}}})},
        {"a label without an id", Json::array({Json{{"type", "user"}, {"name", "x"}}})},
        {"a long name",
         Json::array({Json{{"id", "INBOX"}, {"type", "system"}, {"name", std::string(129, 'n')}}})},
    };
    for (const auto& c : held) {
        labels(c.list);
        EXPECT_EQ(read(Json{{"action", "folders"}, {"account_id", first}}).error(), kFoldersHeld) << c.name;
    }
    // The stand-in's own answer: its system labels, its user labels left out.
    context = read_ok(Json{{"action", "folders"}, {"account_id", first}});
    ASSERT_TRUE(context);
    EXPECT_EQ(folder_ids(*context, first).back(), "ARCHIVE");
    EXPECT_GT(folder_ids(*context, first).size(), 2U);
}

TEST_F(MailRead, TheCommandLetsTheServiceGo) {
    save_account("a@example.com", 1);
    std::weak_ptr<GmailService> held = service_;
    auto answer = mail_read_command(kInbox, std::move(service_), true, {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)->messages.size(), 1U);
    EXPECT_EQ(held.use_count(), 1); // only the context keeps it now
}

} // namespace
} // namespace selka
