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
#include <set>
#include <string>
#include <vector>

#include "mail/authorized_account.hpp"
#include "mail/full_message.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_client.hpp"
#include "mail/mail_read.hpp"
#include "mail/registration_file.hpp"
#include "platform/base64.hpp"
#include "platform/json_full.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "support/processes.hpp"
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
    // Runs on a page only if the provider gave one, so a provider error passes through unbent.
    // Left empty, it changes nothing.
    std::function<void(FolderPage&)> bend_page;
    // Runs on each full message the provider gave, before the read sees it.
    std::function<void(Json&)> bend_full;
    // Counts the credential reads made through this wrapper. Tests compare it, and full_reads
    // below, to show that a request was refused before the vault or the provider was reached.
    int vault_reads = 0;
    int full_reads = 0;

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
    tl::expected<TokenResponse, RefreshFailure> refresh_access_token(const GoogleClientRegistration& r,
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
        ++vault_reads;
        return real_->read_credential(e);
    }
    tl::expected<void, std::string> delete_credential(std::string_view e) override {
        return real_->delete_credential(e);
    }
    CredentialStore credential_store() override { return real_->credential_store(); }
    tl::expected<FolderPage, std::string> list_folder_page(std::string_view t, std::string_view q,
                                                           std::string_view f,
                                                           const std::optional<std::string>& p,
                                                           const MailSourceCheck& c) override {
        auto page = real_->list_folder_page(t, q, f, p, c);
        if (page && bend_page) bend_page(*page);
        return page;
    }
    tl::expected<Json, std::string> get_full_message(std::string_view t, std::string_view id) override {
        // Counted before the call, so a fetch that fails is counted too.
        ++full_reads;
        auto message = real_->get_full_message(t, id);
        if (message && bend_full) bend_full(*message);
        return message;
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
    // Shared pointers, because the binding's lambda takes copies of them: a test can reset the
    // count or change the guard after the binding was made, and the binding sees it.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<std::function<tl::expected<void, std::string>(int)>> guard =
        std::make_shared<std::function<tl::expected<void, std::string>(int)>>();
    std::shared_ptr<const OwnerWindowBinding> binding(std::string label = "main-w1-s1") const {
        return std::make_shared<const OwnerWindowBinding>(OwnerWindowBinding{
            std::move(label), [calls = calls, guard = guard]() -> tl::expected<void, std::string> {
                // Runs are numbered from 1 and the number goes to the guard, so a test can act on
                // one chosen run. With no guard set, the check passes.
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

    // Builds two services. The first exists to get a real backend over the peer's transport; the
    // second holds that backend inside the BendingBackend and is the one under test. Calling this
    // again replaces both members, so counters, bends and caches start afresh while the saved
    // accounts stay on disk.
    void make_service(std::optional<std::string> owner_binding = std::nullopt) {
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        parts.monotonic_now = [this] { return now_; };
        auto built = new_gmail_service(folder(), owner_binding, std::move(parts));
        backend_ = std::make_shared<BendingBackend>(built->backend);
        service_ = std::make_shared<GmailService>(folder(), owner_binding, kGmailFlowLifetime, backend_);
        // The clock in parts went to the first service, so the second one needs it set again.
        // Without this line, moving now_ would not age its cursors.
        service_->monotonic_now = [this] { return now_; };
    }

    // Writes the account's files through the backend and not through the service, so to a running
    // read it looks like a change of source from outside. Returns the account id; its messages
    // carry subjects such as "Message 0".
    std::string save_account(const std::string& address, int messages, const std::string& tag = "Message") {
        return test::save_standin_account(peer_, *backend_, folder(), address,
                                          test::inbox_messages(tag, messages));
    }

    tl::expected<std::unique_ptr<MailReadContext>, std::string>
    read(const Json& request, std::shared_ptr<const OwnerWindowBinding> owner = {},
         std::string_view label = "main", bool setup = true) {
        // The label is the window the request claims to come from, and setup says whether setup is
        // complete. The defaults pass both checks, so a test changes just the one it is about.
        return handle_mail_read_request(service_, label, request, setup, std::move(owner));
    }
    std::unique_ptr<MailReadContext> read_ok(const Json& request) {
        auto context = read(request);
        // gtest evaluates the streamed text only when the check fails, so error() is not called on
        // a result that holds a value.
        EXPECT_TRUE(context) << request.dump() << ": " << context.error();
        return context ? std::move(*context) : nullptr;
    }
    // Turns a request into the one for the page after it. The field called generation carries the
    // mail scope digest, not the accounts_generation counter, and a continued read is checked
    // against both it and the cursor.
    Json next_request(const MailReadContext& context, Json request) {
        request["cursor"] = context.page->at("next_cursor");
        request["generation"] = mail_scope_digest(context);
        return request;
    }

    test::IsolatedUser user_{"selka-mail-read"};
    ProviderPeer peer_;
    // Built from user_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::string folder_ = test::prepare_mail_folder(user_, SELKA_GMAIL_SETUP_FIXTURE);
    MonotonicInstant now_ = MonotonicInstant{} + 1'000h;
    std::shared_ptr<BendingBackend> backend_;
    std::shared_ptr<GmailService> service_;
};

const Json kInbox = Json{{"action", "inbox"}};

// Many of the cases break several rules at once, and the expected code shows which check comes
// first. Moving a check in the read would therefore change an answer here even if every check were
// still made.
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
             // Everything about this request is wrong: no owner, an unknown action, another window
             // and setup incomplete. The missing owner on a bound service answers first. The
             // second make_service puts the unbound service back for the cases that follow.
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
             // The window label is wrong here as well, so the guard's own code has to win over the
             // window check.
             guarded("POSTWELL_WINDOW_HIDDEN");
             auto answer = read(kInbox, owner.binding(), "other");
             *owner.guard = nullptr;
             // The guard was cleared before returning, so later cases that use the same owner get
             // past the owner's check.
             return answer;
         },
         "POSTWELL_WINDOW_HIDDEN"},
        {"another window",
         [&] {
             // An unknown action from the wrong window: the window is refused before the request
             // is looked at.
             return read(Json{{"action", "nonsense"}}, owner.binding(), "other");
         },
         std::string(kMainWindowRequired)},
        {"a refused request",
         [&] {
             // Setup is incomplete too, and still the malformed request is what gets reported.
             return read(Json{{"action", "inbox"}, {"extra", 1}}, {}, "main", false);
         },
         std::string(kPostwellRequestHeld)},
        {"setup incomplete", [&] { return read(kInbox, {}, "main", false); },
         std::string(kPostwellSetupRequired)},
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
    // An action the provider would have to answer, yet the account is unknown. The unchanged
    // number of token requests shows that the read stopped before it tried to get access.
    EXPECT_EQ(read(Json{{"action", "folders"}, {"account_id", "gmail-unknown"}}, owner.binding()).error(),
              kAccountUnavailable);
    EXPECT_EQ(*owner.calls, 1);
    EXPECT_EQ(peer_.requests("/token").size(), tokens_before);

    // The registration not JSON, then a poisoned lock.
    {
        // The good file is moved aside and later renamed back, so what returns is the same file
        // and not a new one with equal bytes.
        const std::string path = folder() + "/" + std::string(kGoogleClientFileName);
        const std::string kept = folder() + "/kept.json";
        std::filesystem::rename(path, kept);
        // The temporary stream is closed at the end of the statement, so the broken text is on
        // disk before the read opens the file.
        std::ofstream(path) << "{\"installed\":";
        // A new file's mode depends on the umask; setting it here makes it the same in each run.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
        EXPECT_EQ(read(kInbox).error(), kMailConfigHeld);
        std::filesystem::rename(kept, path);
    }
    try {
        // The exception leaves while the guard is held, which marks the lock as failed for good.
        // It stands at the end of the test because service_ answers busy from here on.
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
        // The paging fields are checked for the inbox and the search; a folder list has no pages
        // to go on to.
        if (request["action"] != "folders") {
            EXPECT_EQ(context->page->at("has_more"), false);
            EXPECT_EQ(context->page->at("next_cursor"), nullptr);
        }
    }
}

// Each account gives at most 20 messages to a page. With 25 and 23 messages the first page holds
// 20 + 20 = 40 and the second 5 + 3 = 8, and the accounts keep their saved order within a page.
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
    // The id is the projection digest behind a prefix, and that digest is the key made from the
    // account and the provider's message id, as the lines below recompute it.
    EXPECT_EQ(message["id"], "mail-" + message["projection_sha256"].get<std::string>());
    EXPECT_EQ(message["body_sha256"], sha256_hex(message["text"].get<std::string>()));
    // Cuts the provider's message id out of the reference, which reads prefix, account id, colon,
    // message id; the + 1 steps over that colon.
    const std::string preview_id = message["source_ref"].get<std::string>().substr(
        std::string("local-gmail-preview:").size() + first.size() + 1);
    EXPECT_EQ(message["projection_sha256"], mail_message_key(first, preview_id));
    ASSERT_EQ(page->accounts.size(), 2U);
    // message_count is the number in this page, 20 of the 25, and complete stays false because
    // previews are not the whole mailbox.
    EXPECT_EQ(page->accounts[0]["coverage"],
              (Json{{"complete", false}, {"message_count", 20}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}));
    const Json& meta = *page->page;
    EXPECT_EQ(meta.size(), 12U);
    EXPECT_EQ(meta["has_more"], true);
    EXPECT_EQ(meta["page_index"], 0);
    EXPECT_EQ(meta["total_cached"], 40);
    EXPECT_EQ(meta["folder"], "INBOX");
    EXPECT_EQ(meta["cursor"], nullptr);
    // "cursor-" is 7 characters and a SHA-256 digest in hex is 64, together 71.
    EXPECT_EQ(meta["next_cursor"].get<std::string>().size(), 71U);
    {
        // The block ends the lock before the next read, which needs the state itself.
        auto state = lock_gmail_state(*service_);
        EXPECT_EQ((*state)->message_cache.size(), 40U);
        // The provider's page tokens stay in the cursor cache, nowhere in the read.
        const auto& entry = (*state)->cursor_cache.at(meta["next_cursor"].get<std::string>());
        ASSERT_EQ(entry->next_tokens.size(), 2U);
        // Puts together the texts of everything the read hands out, so that one search for each
        // token covers messages, accounts, page and request.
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
    // The second account had 23 messages and gave 20 of them before, so 3 are left.
    EXPECT_EQ(next->accounts[1]["coverage"]["message_count"], 3);
}

// With 45 messages the first two pages are full and 5 remain, so the continued page still has a
// next cursor to compare.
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
    // Reading a page does not use its cursor up: the same request gives the same messages. The
    // page after it gets a newly made cursor each time, though.
    auto repeated = read_ok(again);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->messages, continued->messages);
    EXPECT_NE(repeated->page->at("next_cursor"), continued->page->at("next_cursor"));

    struct Case {
        std::string name;
        Json request;
        std::string expected;
    };
    // Each of these requests differs from the good one in one respect, apart from the last, which
    // has both a wrong generation and an unknown cursor.
    Json other_folder = again;
    other_folder["folder"] = "ALL";
    Json wrong_generation = again;
    wrong_generation["generation"] = std::string(64, 'a');
    Json unknown = again;
    unknown["cursor"] = "cursor-" + std::string(64, 'b');
    // With both faults present the answer is kPageSourceChanged, so the generation is compared
    // before the cursor is looked up. On its own, an unknown cursor gives kCursorHeld.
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
    // An offset of 0 means the first page and passes, while 40 is refused as ambiguous.
    ASSERT_TRUE(read_ok(Json{{"action", "inbox"}, {"offset", 0}}));

    // The bound is inclusive, so one millisecond past 300 s is the first moment the step above
    // allows at which the cursor is refused.
    now_ += 1ms; // 300.001 s after the cursor was made
    EXPECT_EQ(read(again).error(), kCursorHeld);
}

TEST_F(MailRead, PagesCoverAtMostTwoAccounts) {
    const std::string first = save_account("a@example.com", 25);
    const std::string second = save_account("b@example.com", 2);
    const std::string third = save_account("c@example.com", 1);
    // With three saved accounts and none named, the read refuses instead of choosing two. Naming
    // one account makes the same request pass.
    EXPECT_EQ(read(kInbox).error(), kPageAccountSelectionRequired);
    auto one = read_ok(Json{{"action", "inbox"}, {"account_id", second}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->messages.size(), 2U);
    ASSERT_EQ(one->accounts.size(), 3U); // every saved account is summarised
    // An account left out of the read is still listed, with its own reason, so it cannot be
    // mistaken for one that was read and found empty.
    EXPECT_EQ(one->accounts[0]["coverage"]["reason"], "NOT_FETCHED_IN_THIS_READ");
    EXPECT_EQ(one->accounts[1]["coverage"]["message_count"], 2);
    EXPECT_EQ(one->accounts[2]["coverage"]["message_count"], 0);
    EXPECT_EQ(one->page->at("account_id"), second);
    EXPECT_EQ(one->page->at("has_more"), false);
    EXPECT_FALSE(first.empty() || third.empty());
}

// The first page holds 20 + 3 = 23 messages, and just the first account has more to give. On the
// next page the second account must be skipped; starting it again without a token would repeat its
// 3 messages.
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
        // The read above left its own cursor, which is removed so that the cache holds exactly the
        // made-up entries.
        cursors.clear();
        for (int n = 0; cursors.size() < kCursorCacheBound; ++n) {
            auto entry = std::make_shared<CursorCacheEntry>();
            // The entries have the current scope and the current time, so neither rule of the
            // prune removes them. What is left to make room is the bound alone.
            entry->request_scope_digest = scope;
            entry->created = now_;
            // The keys start with 63 zeros, which places them ahead of practically any real
            // digest, so the smallest key is one of these and not the cursor of the second read.
            cursors.emplace("cursor-" + std::string(63, '0') + std::to_string(n % 10) + std::to_string(n),
                            entry);
        }
    }
    // The key is copied out within the statement, while the temporary guard still holds the lock;
    // a reference into the cache would outlive it.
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
        // Only the third run writes, and the guard passes on each run, so the refusal has to come
        // from comparing the sources and not from the owner.
        if (call == 3) save_account("c@example.com", 1);
        return {};
    };
    auto answer = read(Json{{"action", "folders"}}, owner.binding());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kMailSourceChanged);
}

// Each case bends one good page of three previews. A preview that breaks a rule holds the whole
// page instead of being dropped from it; an empty next token has an error of its own.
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
        // Replaces the bend of the case before it, so no case sees the changes of another.
        backend_->bend_page = c.bend;
        auto answer = read(kInbox);
        EXPECT_EQ(answer.has_value(), c.passes) << c.name << (answer ? "" : ": " + answer.error());
        if (!c.passes && !answer) {
            EXPECT_EQ(answer.error(), c.name == "an empty next token" ? kCursorHeld : kPreviewHeld) << c.name;
        }
        if (answer && c.name == "a 600-character subject") {
            // A long subject is no reason for refusal: 600 characters are cut to 512. A line break
            // in a subject does hold the page, while in a snippet it passes.
            EXPECT_EQ((*answer)->messages[0]["subject"], std::string(512, 's'));
        }
    }
}

// One message whose Subject is far past a row's limit, in the middle of 60: its row
// keeps the Subject's first 512 characters, or, when not even a whole message's bound
// holds its headers, its page passes over it and says so; either way every other
// message is reached page by page. After a read the provider failed, the next search and
// the next inbox read answer.
TEST_F(MailRead, OneMessagePastARowsLimitsHidesNoOther) {
    struct Case {
        std::string name;
        std::size_t scalars;
        bool listed;
    };
    const Case cases[] = {
        {"a Subject of 130,000 characters is cut to the row", 130'000, true},
        {"a Subject past a whole message's bound is passed over and counted", 1'100'000, false},
    };
    // Declared outside the loop because the reads after it go on with the last case's account, the
    // one whose long message is passed over.
    std::string account;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        account = test::save_standin_account(peer_, *backend_, folder(),
                                             "owner" + std::to_string(n) + "@example.com",
                                             test::inbox_with_long_subject("Message", 60, 30, c.scalars));
        const Json inbox{{"action", "inbox"}, {"account_id", account}};
        // A multiset, so a message shown on two pages would appear twice and break the comparison,
        // just as a missing one would.
        std::multiset<std::string> subjects;
        std::uint64_t passed_over = 0;
        int pages = 0;
        for (Json request = inbox;;) {
            auto page = read_ok(request);
            ASSERT_TRUE(page);
            ++pages;
            for (const Json& message : page->messages)
                subjects.insert(message["subject"].get<std::string>());
            // The member is looked up with a default of 0, since a summary need not carry
            // passed_over. The counts are added up over the pages.
            for (const Json& summary : page->accounts)
                if (summary["account_id"] == account)
                    passed_over += summary["coverage"].value("passed_over", std::uint64_t{0});
            if (page->page->at("has_more") != true) break;
            // The next request is always made from the plain inbox request, with the cursor and
            // generation of the page just read replacing the earlier ones.
            request = next_request(*page, inbox);
        }
        std::multiset<std::string> expected;
        // Message 30 is the one with the long subject. It is left out of the expected set here and
        // added back in its cut form if the case says it is listed.
        for (int m = 0; m < 60; ++m)
            if (m != 30) expected.insert("Message " + std::to_string(m));
        // The Subject repeats one word, so its first 512 characters are a Subject of 512.
        if (c.listed) expected.insert(test::long_subject(512));
        EXPECT_EQ(subjects, expected);
        EXPECT_EQ(passed_over, c.listed ? 0U : 1U);
        // Both cases need three pages, 60 / 20. The message passed over still uses its place, so
        // the page it falls on has 19 rows and the others are not shifted.
        EXPECT_EQ(pages, 3);
    }

    const Json inbox{{"action", "inbox"}, {"account_id", account}};
    // One failure only: the fault is used up by the read that must fail, so the search and the
    // inbox read after it meet a working provider again.
    peer_.fault(Json{{"path", "/gmail/v1/users/me/messages"}, {"status", 500}, {"count", 1}});
    EXPECT_FALSE(read(inbox));
    auto found = read_ok(Json{{"action", "search"}, {"q", "Message"}, {"account_id", account}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->messages.size(), 20U);
    auto again = read_ok(inbox);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->messages.size(), 20U);
}

TEST_F(MailRead, FoldersOfferSystemLabelsThenTheTwoCategories) {
    const std::string first = save_account("a@example.com", 1);
    const std::string second = save_account("b@example.com", 1);
    // Scripts the peer's answer for the next count requests to the labels path. The count has to
    // match the number of accounts read, or an answer is left over for a later case.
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

    // Two answers, since a folder request without an account reads both accounts. The user label
    // comes first in the list and must not show up in the result.
    labels(Json::array({user, draft}), 2);
    auto context = read_ok(Json{{"action", "folders"}});
    ASSERT_TRUE(context);
    const auto draft_folder = system_label_name("DRAFT");
    ASSERT_TRUE(draft_folder);
    EXPECT_EQ(folder_ids(*context, first),
              (std::vector<std::string>{std::string(draft_folder->folder_id), "ALL", "ARCHIVE"}));
    // The id and name are those of the project's own table of system labels, not the name the
    // provider sent.
    EXPECT_EQ(context->folders[0], (Json{{"account_id", first},
                                         {"id", draft_folder->folder_id},
                                         {"name", draft_folder->display_name},
                                         {"source", "GOOGLE_SYSTEM_LABEL"},
                                         {"read_only", true}}));
    EXPECT_EQ(context->folders[2]["name"], "Archive");
    EXPECT_EQ(context->folders[1]["source"], "NATIVE_READ_CATEGORY");
    EXPECT_EQ(folder_ids(*context, second).size(), 3U);
    // Each account contributes three folders here, so index 3 is the first one of the second
    // account.
    EXPECT_EQ(context->folders[3]["account_id"], second);

    // Without a system label the two categories remain, so an account has something to open even
    // then.
    labels(Json::array({user}));
    context = read_ok(Json{{"action", "folders"}, {"account_id", second}});
    ASSERT_TRUE(context);
    EXPECT_EQ(folder_ids(*context, second), (std::vector<std::string>{"ALL", "ARCHIVE"}));
    EXPECT_TRUE(folder_ids(*context, first).empty());

    // The same label id in two accounts is fine; the first case below shows that twice within one
    // account is not.
    labels(Json::array({inbox}), 2); // once in each account
    ASSERT_TRUE(read_ok(Json{{"action", "folders"}}));

    struct Case {
        std::string name;
        Json list;
    };
    // The lists that hold the whole answer. One repeats an id, one gives a system id the type
    // user, one lacks an id, and one has a name of 129 characters.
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
    // The weak pointer watches the service without keeping it alive, and service_ is moved into
    // the command, so the count afterwards is that of the holders the command left behind.
    std::weak_ptr<GmailService> held = service_;
    auto answer = mail_read_command(kInbox, std::move(service_), true, {});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)->messages.size(), 1U);
    EXPECT_EQ(held.use_count(), 1); // only the context keeps it now
}

using test::mime_message;
using test::patterned_bytes;

// A mailbox of a single message. The INBOX label is what lets an inbox read find it; reads by
// message id do not go through that list.
Json seeded(const std::string& id, const std::string& raw) {
    return Json::array({Json{{"id", id}, {"raw", raw}, {"labelIds", {"INBOX"}}}});
}

// 3'145'728 bytes, below the 5'242'880 that FiveMebibytesAreReadAndOneByteMoreIsHeldBeforeAnyCall
// shows can still be read.
const std::string kPdf = patterned_bytes(3 * 1024 * 1024, 'p');
const std::string kDot = patterned_bytes(300, 'd');

class FullMessage : public MailRead {
protected:
    // Calls the reader directly, past the mailbox read and its request checks. The id is the
    // provider's, without the "mail-" prefix, and by default no source check is given.
    tl::expected<Json, std::string> full(const std::string& account, std::string_view id,
                                         const MailSourceCheck& check = {}) {
        return read_full_message(*service_, account, id, check);
    }
    // Copies the entries out under the lock, so a test can look at them afterwards without holding
    // the state while it starts another read.
    std::map<std::string, AttachmentCacheEntry, std::less<>> attachment_records() {
        std::map<std::string, AttachmentCacheEntry, std::less<>> records;
        auto state = lock_gmail_state(*service_);
        for (const auto& [key, entry] : (*state)->attachment_cache)
            records.emplace(key, *entry);
        return records;
    }
    void edit(const std::string& address, const std::string& id, const std::string& raw) {
        (void)peer_.control("POST", "edit-message", Json{{"address", address}, {"id", id}, {"raw", raw}});
    }
    // Lower-case hex SHA-256 of python3's own compact, key-sorted JSON of `value`.
    std::string python_digest(const Json& value) {
        // A second implementation of the sorted, compact form, so that the project's writer is not
        // checked against itself. An object with the keys b and a is hashed as if written a first,
        // with no spaces, and with non-ASCII letters as plain UTF-8.
        const auto file = user_.root() / "value.json";
        std::ofstream(file, std::ios::binary) << value.dump();
        auto ran = test::run_program_lines(
            {SELKA_PYTHON3, "-B", "-c",
             "import hashlib,json,sys\n"
             "v=json.load(open(sys.argv[1],encoding='utf-8'))\n"
             "t=json.dumps(v,sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
             "print(hashlib.sha256(t.encode('utf-8')).hexdigest())",
             file.string()});
        EXPECT_EQ(ran.wait_status, 0);
        // If the program printed nothing, the empty string differs from any digest, so the
        // comparison fails as well.
        return ran.lines.empty() ? std::string() : ran.lines.front();
    }
};

TEST_F(FullMessage, TheMessageIdIsCheckedBeforeAnythingIsTouched) {
    // 128 characters is the longest id accepted. It is seeded with a real message, so its success
    // at the end shows that the refusals are due to the ids and not to the setup.
    const std::string longest(128, 'A');
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control("POST", "accounts",
                        Json{{"address", "a@example.com"},
                             {"mailbox", {{"messages", seeded(longest, mime_message("Hi", {}))}}}});
    for (const std::string& id :
         {std::string(), std::string(129, 'A'), std::string("a.b"), std::string("a/b"), std::string("a b")}) {
        auto read = full(account, id);
        ASSERT_FALSE(read) << id;
        EXPECT_EQ(read.error(), kMessageHeld);
    }
    // Both counts are still zero after five refusals, so a bad id costs neither a credential read
    // nor a provider call.
    EXPECT_EQ(backend_->vault_reads, 0);
    EXPECT_EQ(backend_->full_reads, 0);
    auto read = full(account, longest);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["provider_message_id"], longest);
}

TEST_F(FullMessage, AProjectionIsStableAndNamesItsAttachments) {
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control(
        "POST", "accounts",
        Json{
            {"address", "a@example.com"},
            {"mailbox",
             {{"messages", seeded("m1", mime_message("Grüße aus Köln", {{"plan.pdf", "application/pdf", kPdf},
                                                                        {"", "image/png", kDot}}))}}}});
    auto first = full(account, "m1");
    ASSERT_TRUE(first) << first.error();
    auto second = full(account, "m1");
    ASSERT_TRUE(second) << second.error();
    // Two reads of an unchanged message must agree in every member, since drafts and attachment
    // requests are later matched by these revisions.
    EXPECT_TRUE(json_equal(*first, *second));

    const Json& projection = *first;
    EXPECT_EQ(projection.size(), 24U);
    // The key depends on the account and the provider's message id and not on the content, which
    // is why an edited message keeps its id.
    const std::string key = mail_message_key(account, "m1");
    EXPECT_EQ(projection["id"], "mail-" + key);
    EXPECT_EQ(projection["projection_sha256"], key);
    EXPECT_EQ(projection["account_address"], "a@example.com");
    EXPECT_EQ(projection["connected_at"], 1'700'000'000);
    EXPECT_EQ(projection["source_ref"], "local-gmail-message:" + account + ":m1");
    EXPECT_EQ(projection["subject"], "Café plans");
    EXPECT_EQ(projection["body_sha256"], sha256_hex(projection["text"].get<std::string>()));
    EXPECT_EQ(projection["message_revision"], projection["source_revision"]);
    EXPECT_EQ(projection["attachments_available"], true);
    EXPECT_EQ(projection["body_omitted_attachment_count"], 2);
    // The writer's keys come out in byte order: the first and the last member.
    const std::string written = write_sorted_compact(projection);
    // Checks the first key and the last one, whose closing brace shows that nothing follows it.
    // The revisions below rest on this order.
    EXPECT_TRUE(written.starts_with("{\"account_address\":"));
    EXPECT_NE(written.find("\"thread_id\":\"m1\"}"), std::string::npos);

    const Json& attachments = projection["attachments"];
    ASSERT_EQ(attachments.size(), 2U);
    EXPECT_EQ(attachments[0]["filename"], "plan.pdf");
    EXPECT_EQ(attachments[0]["size"], kPdf.size());
    EXPECT_EQ(attachments[0]["read_available"], true);
    // The second part has no filename and is listed under a fixed name, so the name alone does not
    // tell two such parts apart.
    EXPECT_EQ(attachments[1]["filename"], std::string(kUnnamedAttachment));
    EXPECT_EQ(attachments[1]["mime_type"], "image/png");

    // The revisions as python3's own JSON writes the same values.
    Json unrevised = projection;
    // The revision cannot be part of its own input. The message revision is taken over the
    // projection without its two revision members and without the attachments' revisions; this
    // rebuilds that input.
    unrevised.erase("source_revision");
    unrevised.erase("message_revision");
    for (Json& object : unrevised["attachments"])
        object.erase("source_revision");
    EXPECT_EQ(projection["source_revision"], python_digest(unrevised));
    // An attachment's revision hashes the message revision together with the attachment's own
    // members. So a change anywhere in the message changes the revision of each attachment, even
    // if its bytes are the same.
    EXPECT_EQ(attachments[0]["source_revision"],
              python_digest(Json::array({projection["source_revision"], unrevised["attachments"][0]})));

    const auto records = attachment_records();
    ASSERT_EQ(records.size(), 2U);
    for (const Json& object : attachments) {
        // at() throws if an attachment in the projection has no record, so the projection and the
        // cache have to name the same ids.
        const AttachmentCacheEntry& record = records.at(object["id"].get<std::string>());
        EXPECT_EQ(record.local_message_id, projection["id"]);
        EXPECT_EQ(record.provider_message_id, "m1");
        EXPECT_EQ(record.message_revision, projection["source_revision"]);
        EXPECT_EQ(record.attachment_revision, object["source_revision"]);
        // The record remembers the configuration it was made under, and that is the same digest
        // the service computes now.
        EXPECT_EQ(record.configuration_digest, *check_mail_configuration(*service_));
    }
    const AttachmentCacheEntry& inline_record = records.at(attachments[1]["id"].get<std::string>());
    // The nameless part came with its data inside the message, so it has no attachment id at the
    // provider, and the bytes are kept in the record.
    EXPECT_FALSE(inline_record.part.attachment_id);
    ASSERT_TRUE(inline_record.part.inline_data);
    // The id hashes eight values in a fixed order: account, message, part path, attachment id,
    // digest of the inline data, name, type and size. Here the attachment id is null because the
    // provider gave none, and the data's digest stands next to it.
    EXPECT_EQ(attachments[1]["id"],
              "attachment-" +
                  python_digest(Json::array({account, "m1", inline_record.part.part_path, nullptr,
                                             sha256_hex(*inline_record.part.inline_data),
                                             std::string(kUnnamedAttachment), "image/png", kDot.size()})));
}

TEST_F(FullMessage, AnEditChangesTheRevisionsButNeverTheId) {
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control(
        "POST", "accounts",
        Json{{"address", "a@example.com"},
             {"mailbox",
              {{"messages", seeded("m1", mime_message("First", {{"a.pdf", "application/pdf", kDot}}))}}}});
    auto before = full(account, "m1");
    ASSERT_TRUE(before) << before.error();
    // The same provider id now has another text and no attachment, so both the text and the list
    // of attachments change at once.
    edit("a@example.com", "m1", mime_message("Second", {}));
    auto after = full(account, "m1");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["id"], (*before)["id"]);
    EXPECT_EQ((*after)["projection_sha256"], (*before)["projection_sha256"]);
    for (const char* member : {"body_sha256", "source_revision", "message_revision"})
        EXPECT_NE((*after)[member], (*before)[member]) << member;
    // The attachment the message no longer has lost its record.
    EXPECT_EQ((*after)["attachments"], Json::array());
    // The new read also removed the record of the message's former attachment, so the old
    // attachment id no longer finds anything.
    EXPECT_TRUE(attachment_records().empty());
}

// The provider's message id and the bytes are equal in both accounts. Only the account id differs,
// and it enters both the message key and the attachment id, so the records of the two do not
// overwrite each other.
TEST_F(FullMessage, OneMessageThroughTwoAccountsHasTwoIds) {
    const std::string raw = mime_message("Shared", {{"a.pdf", "application/pdf", kDot}});
    const std::string first = save_account("a@example.com", 0);
    const std::string second = save_account("b@example.com", 0);
    for (const char* address : {"a@example.com", "b@example.com"})
        (void)peer_.control("POST", "accounts",
                            Json{{"address", address}, {"mailbox", {{"messages", seeded("same1", raw)}}}});
    auto one = full(first, "same1");
    auto two = full(second, "same1");
    ASSERT_TRUE(one && two);
    EXPECT_NE((*one)["id"], (*two)["id"]);
    EXPECT_NE((*one)["attachments"][0]["id"], (*two)["attachments"][0]["id"]);
    EXPECT_EQ(attachment_records().size(), 2U);
}

TEST_F(FullMessage, InlineDataBesideAnAttachmentIdIsHashedEvenWhenEmpty) {
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control(
        "POST", "accounts",
        Json{{"address", "a@example.com"},
             {"mailbox",
              {{"messages", seeded("m1", mime_message("x", {{"a.pdf", "application/pdf", kDot}}))}}}});
    auto plain = full(account, "m1");
    ASSERT_TRUE(plain) << plain.error();
    // Part 0 is the text and part 1 the attachment. It keeps its attachment id and gains a data
    // member of no length.
    backend_->bend_full = [](Json& message) { message["payload"]["parts"][1]["body"]["data"] = ""; };
    auto with_empty = full(account, "m1");
    ASSERT_TRUE(with_empty) << with_empty.error();
    // Only the part path and the provider's attachment id are taken from this record, and the two
    // reads have those in common.
    const AttachmentCacheEntry record = attachment_records().begin()->second;
    ASSERT_TRUE(record.part.attachment_id);
    const auto id_with = [&](Json digest) {
        return "attachment-" + sha256_hex(write_sorted_compact(Json::array(
                                   {account, "m1", record.part.part_path, *record.part.attachment_id, digest,
                                    "a.pdf", "application/pdf", kDot.size()})));
    };
    // With no data member the digest's place holds null; with one, even of no length, it holds a
    // hash. The two ids must therefore differ, and treating empty data as absent would make them
    // equal.
    EXPECT_EQ((*plain)["attachments"][0]["id"], id_with(nullptr));
    EXPECT_EQ((*with_empty)["attachments"][0]["id"], id_with(sha256_hex("")));
}

TEST_F(FullMessage, TheFullCacheLosesItsSmallestKey) {
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control(
        "POST", "accounts",
        Json{{"address", "a@example.com"},
             {"mailbox",
              {{"messages", seeded("m1", mime_message("x", {{"a.pdf", "application/pdf", kDot}}))}}}});
    {
        auto state = lock_gmail_state(*service_);
        for (std::size_t n = 0; n < kAttachmentCacheBound; ++n) {
            // The longest key takes 11 characters for the prefix, 4 digits and the terminator, 16
            // of the 32 bytes. The leading zeros make string order follow the numbers, so
            // attachment-0000 is the smallest.
            char key[32];
            std::snprintf(key, sizeof key, "attachment-0%03zu", n);
            (*state)->attachment_cache.emplace(key, std::make_shared<AttachmentCacheEntry>());
        }
    }
    auto read = full(account, "m1");
    ASSERT_TRUE(read) << read.error();
    const auto records = attachment_records();
    // The read added one record to a full cache, so exactly one had to go. The new one stays
    // wherever its digest sorts, because room is made before it is inserted.
    EXPECT_EQ(records.size(), kAttachmentCacheBound);
    EXPECT_FALSE(records.contains("attachment-0000"));
    EXPECT_TRUE(records.contains("attachment-0001"));
    EXPECT_TRUE(records.contains((*read)["attachments"][0]["id"].get<std::string>()));
}

TEST_F(FullMessage, AConfigurationChangeTheSourceCheckMissedEndsTheRead) {
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control(
        "POST", "accounts",
        Json{{"address", "a@example.com"},
             {"mailbox",
              {{"messages", seeded("m1", mime_message("x", {{"a.pdf", "application/pdf", kDot}}))}}}});
    const auto registration = std::filesystem::path(folder()) / "google-desktop-client.json";
    // Runs after the provider has answered and before the read goes on, which places the change in
    // the middle of the read.
    backend_->bend_full = [&](Json&) {
        // The same registration written again: a new file identity, the same client.
        std::ifstream in(registration, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The bytes are read in full and the input is closed before the same path is opened with
        // trunc, which empties the file.
        in.close();
        std::ofstream(registration, std::ios::binary | std::ios::trunc) << bytes;
    };
    auto read = full(account, "m1");
    ASSERT_FALSE(read);
    // full() passed no source check, so what notices the change is the read's own comparison of
    // the configuration digest. The client and the accounts are the same; the rewritten file is
    // enough.
    EXPECT_EQ(read.error(), kMailSourceChanged);
    // The message had an attachment, and no record of it may remain from a read that was refused.
    EXPECT_TRUE(attachment_records().empty());
}

TEST_F(FullMessage, ARotatedRefreshTokenIsKeptThoughTheParseFails) {
    const std::string account = save_account("a@example.com", 0);
    (void)peer_.control(
        "POST", "accounts",
        Json{{"address", "a@example.com"}, {"mailbox", {{"messages", seeded("m1", mime_message("x", {}))}}}});
    (void)peer_.control("POST", "token", Json{{"rotate", true}});
    // The vault entry is named by a fixed prefix and the account id; it is read through the
    // backend before and after the failing read.
    const std::string entry = std::string(kAccountEntryPrefix) + account;
    auto before = backend_->read_credential(entry);
    ASSERT_TRUE(before);
    // Copied into a plain vector, so the comparison at the end has the old bytes whatever happens
    // to the vault entry in between.
    const std::vector<std::uint8_t> old_record(before->view().begin(), before->view().end());
    // Without a payload the message cannot be turned into a projection. The token refresh comes
    // before the fetch, so by then the provider has already replaced the refresh token.
    backend_->bend_full = [](Json& message) { message.erase("payload"); };
    auto read = full(account, "m1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kGmailBodyUnsupported);
    auto after = backend_->read_credential(entry);
    ASSERT_TRUE(after);
    // The four-iterator form of equal also compares the lengths. Had the new token been saved only
    // after a good parse, the stored record would still be the old one.
    EXPECT_FALSE(
        std::equal(old_record.begin(), old_record.end(), after->view().begin(), after->view().end()));
}

// A text part in a charset the provider's converter has no codec for reaches the reader
// with its bytes as they came, and the reader refuses it as any charset but UTF-8 and
// ASCII: the provider hands such a message on, it does not fail.
TEST_F(FullMessage, ATextPartInAnUnknownCharsetIsRefusedByTheReader) {
    const std::string account = save_account("a@example.com", 0);
    // A whole message with its own header block, since the charset has to be one that mime_message
    // is not asked for. The empty line ends the headers.
    const std::string raw = "From: Ole <ole@example.com>\r\nSubject: Odd\r\n"
                            "Content-Type: text/plain; charset=x-unknown-8bit\r\n\r\nPlain words.\r\n";
    (void)peer_.control("POST", "accounts",
                        Json{{"address", "a@example.com"}, {"mailbox", {{"messages", seeded("m1", raw)}}}});
    auto read = full(account, "m1");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kGmailBodyUnsupported);
    // Exactly one fetch: the message arrived and was refused for its content, and the read did not
    // try again.
    EXPECT_EQ(backend_->full_reads, 1);
}

// The message reads through the mailbox read, from an inbox page.
class MessageRead : public FullMessage {
protected:
    // Prepares one message and reads the inbox page. That read matters, because a message is
    // requested by an id the service learned from a page. A failed ASSERT here returns from this
    // helper only.
    void seed_one(const std::vector<test::AttachedPart>& attached) {
        account_ = save_account("a@example.com", 0);
        (void)peer_.control(
            "POST", "accounts",
            Json{{"address", "a@example.com"},
                 {"mailbox", {{"messages", seeded("m1", mime_message("Hello there", attached))}}}});
        auto page = read_ok(kInbox);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->messages.size(), 1U);
        preview_ = page->messages[0];
        scope_ = mail_scope_digest(*page);
    }
    // "draft_save" carries the draft's subject and text and no account.
    Json message_request(std::string action, const Json& revision) const {
        // The revision is a parameter and the rest comes from the last preview and scope, so a
        // test can pass the preview's revision or the full message's and keep everything else
        // equal.
        Json request{{"action", action},
                     {"id", preview_["id"]},
                     {"generation", scope_},
                     {"source_revision", revision}};
        if (action == "draft_save") {
            request["subject"] = "Re: Hello";
            request["text"] = "Thanks";
        } else {
            request["account_id"] = account_;
        }
        return request;
    }
    // Names the message's revision and the attachment's own one, so either can be made wrong by
    // itself.
    Json attachment_request(const Json& projection, std::size_t index) const {
        const Json& object = projection["attachments"][index];
        return Json{{"action", "attachment"},
                    {"account_id", account_},
                    {"id", projection["id"]},
                    {"generation", scope_},
                    {"source_revision", projection["source_revision"]},
                    {"attachment_id", object["id"]},
                    {"attachment_revision", object["source_revision"]}};
    }
    // An unexpected success is recorded and gives an empty string, so the caller's comparison with
    // an error text fails too.
    std::string failure(const Json& request) {
        auto answer = read(request);
        EXPECT_FALSE(answer) << request.dump();
        return answer ? std::string() : answer.error();
    }

    std::string account_;
    Json preview_;
    std::string scope_;
};

// A preview has seen just part of a message, so its revision is good enough to open the message
// but not to save a reply to it. Saving needs the revision of the full message.
TEST_F(MessageRead, APreviewRevisionServesMessageButNotDraftSave) {
    seed_one({{"plan.pdf", "application/pdf", kPdf}});
    auto message = read_ok(message_request("message", preview_["source_revision"]));
    ASSERT_TRUE(message);
    ASSERT_EQ(message->messages.size(), 1U);
    const Json projection = message->messages[0];
    EXPECT_EQ(projection["id"], preview_["id"]);
    EXPECT_EQ(projection["text"], "Hello there");
    EXPECT_EQ(projection["attachments"][0]["filename"], "plan.pdf");
    // The entry now holds the full message's revision; the preview's still serves "message".
    EXPECT_TRUE(read_ok(message_request("message", preview_["source_revision"])));
    EXPECT_EQ(failure(message_request("draft_save", preview_["source_revision"])), kPageSourceChanged);
    EXPECT_TRUE(read_ok(message_request("draft_save", projection["source_revision"])));

    edit("a@example.com", "m1", mime_message("Changed", {}));
    // The revision was right a moment ago, and the service was not told of the edit. The refusal
    // therefore needs a new look at the provider's message when the draft is saved.
    EXPECT_EQ(failure(message_request("draft_save", projection["source_revision"])), kPageSourceChanged);
}

TEST_F(MessageRead, AStaleEntryOrRequestIsRefused) {
    seed_one({});
    // Starts from a request that would pass and replaces the scope; the requests after it do the
    // same with the id and the revision, and all get the same error.
    Json wrong_scope = message_request("message", preview_["source_revision"]);
    wrong_scope["generation"] = std::string(64, '0');
    EXPECT_EQ(failure(wrong_scope), kPageSourceChanged);
    Json unknown = message_request("message", preview_["source_revision"]);
    unknown["id"] = "mail-" + std::string(64, '0');
    EXPECT_EQ(failure(unknown), kPageSourceChanged);
    EXPECT_EQ(failure(message_request("message", std::string(64, '1'))), kPageSourceChanged);

    // A newer page puts the preview's revision back: the full revision no longer serves.
    auto message = read_ok(message_request("message", preview_["source_revision"]));
    ASSERT_TRUE(message);
    const Json full_revision = message->messages[0]["source_revision"];
    // Reading the page again writes the preview's entry over the one the full read had left, so
    // the client must open the message again before it can save a draft.
    ASSERT_TRUE(read_ok(kInbox));
    EXPECT_EQ(failure(message_request("draft_save", full_revision)), kPageSourceChanged);

    // An entry written before the accounts generation moved.
    {
        auto state = lock_gmail_state(*service_);
        ++(*state)->accounts_generation;
    }
    Json request = message_request("message", preview_["source_revision"]);
    // Raising the generation moved the mail scope, so the request needs the new digest to get past
    // the scope check. The inbox read that supplies it also stores a fresh entry under the new
    // generation, which is why the entry is set back by one afterwards.
    request["generation"] = mail_scope_digest(**read(kInbox));
    {
        auto state = lock_gmail_state(*service_);
        (*state)->message_cache.at(preview_["id"].get<std::string>())->generation -= 1;
    }
    // The scope and the revision are right now, so the entry's older generation is the one thing
    // left to refuse.
    EXPECT_EQ(failure(request), kPageSourceChanged);
}

TEST_F(MessageRead, AnAttachmentIsAnsweredWithItsBytes) {
    seed_one({{"plan.pdf", "application/pdf", kPdf}, {"", "image/png", kDot}});
    auto message = read_ok(message_request("message", preview_["source_revision"]));
    ASSERT_TRUE(message);
    const Json projection = message->messages[0];
    // The provider's attachment id is known from the cached record; the projection shows the local
    // id. The path is needed to count the peer's requests and to script its answer.
    const std::string attachments_path =
        "/gmail/v1/users/me/messages/m1/attachments/" +
        *attachment_records().at(projection["attachments"][0]["id"].get<std::string>()).part.attachment_id;
    auto read_pdf = read_ok(attachment_request(projection, 0));
    ASSERT_TRUE(read_pdf && read_pdf->attachment);
    const Json& answer = *read_pdf->attachment;
    EXPECT_EQ(answer["schema"], "SELKA_POSTWELL_ATTACHMENT_V1");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["source"], "LOCAL_GMAIL");
    EXPECT_EQ(answer["id"], projection["id"]);
    EXPECT_EQ(answer["generation"], scope_);
    EXPECT_EQ(answer["delivery_available"], false);
    EXPECT_EQ(answer["source_revision"], projection["source_revision"]);
    EXPECT_EQ(answer["attachment"]["source_revision"], projection["attachments"][0]["source_revision"]);
    EXPECT_EQ(answer["attachment"]["sha256"], sha256_hex(kPdf));
    // The answer uses the standard base64 alphabet, while the provider's data, as scripted below,
    // is in the URL form. The bytes have to be decoded and encoded again, not passed through.
    EXPECT_EQ(answer["attachment"]["data_base64"], base64_encode(kPdf));
    EXPECT_EQ(answer["attachment"]["size"], kPdf.size());

    EXPECT_EQ(peer_.requests(attachments_path).size(), 1U);

    // The inline part is answered without an attachment request.
    auto read_inline = read_ok(attachment_request(projection, 1));
    ASSERT_TRUE(read_inline && read_inline->attachment);
    EXPECT_EQ((*read_inline->attachment)["attachment"]["sha256"], sha256_hex(kDot));
    // Still the single request of the PDF, since the inline part's bytes were already in the
    // record.
    EXPECT_EQ(peer_.requests(attachments_path).size(), 1U);

    // The provider stating another size.
    peer_.fault(Json{{"kind", "match"},
                     {"path", attachments_path},
                     {"status", 200},
                     {"body", Json{{"size", kPdf.size() + 1}, {"data", base64url_encode(kPdf)}}.dump()}});
    // The provider sends the right bytes but states one byte more than there are, and the read
    // refuses instead of handing over data whose size is in doubt.
    EXPECT_EQ(failure(attachment_request(projection, 0)), kAttachmentSizeChanged);

    // A request that does not match the record.
    Json wrong = attachment_request(projection, 0);
    // The id is known and the revision is not; in the next request it is the other way round. Both
    // are refused with the same error.
    wrong["attachment_revision"] = std::string(64, '0');
    EXPECT_EQ(failure(wrong), kAttachmentHeld);
    wrong = attachment_request(projection, 0);
    wrong["attachment_id"] = "attachment-" + std::string(64, '0');
    EXPECT_EQ(failure(wrong), kAttachmentHeld);
}

TEST_F(MessageRead, FiveMebibytesAreReadAndOneByteMoreIsHeldBeforeAnyCall) {
    // 5 x 1'048'576 = 5'242'880, the largest attachment that is read; the second one is a single
    // byte larger.
    const std::string limit = patterned_bytes(5'242'880, 'a');
    const std::string over = patterned_bytes(5'242'881, 'b');
    seed_one(
        {{"limit.bin", "application/octet-stream", limit}, {"over.bin", "application/octet-stream", over}});
    auto message = read_ok(message_request("message", preview_["source_revision"]));
    ASSERT_TRUE(message);
    const Json projection = message->messages[0];
    EXPECT_EQ(projection["attachments"][0]["read_available"], true);
    EXPECT_EQ(projection["attachments"][1]["read_available"], false);
    // The attachment that is too large still has a record. Its request is therefore refused for
    // its size and not for an unknown id.
    EXPECT_EQ(attachment_records().size(), 2U);

    // Opening the message has already counted, so the comparison is with the count at this point
    // and not with zero.
    const int full_reads = backend_->full_reads;
    EXPECT_EQ(failure(attachment_request(projection, 1)), kAttachmentHeld);
    EXPECT_EQ(backend_->full_reads, full_reads);
    auto read_limit = read_ok(attachment_request(projection, 0));
    ASSERT_TRUE(read_limit && read_limit->attachment);
    EXPECT_EQ((*read_limit->attachment)["attachment"]["sha256"], sha256_hex(limit));
}

// The draft reads over drafts made from real projections and stored by the stores' own
// save.
class DraftRead : public MessageRead {
protected:
    void SetUp() override {
        // The base SetUp makes the service that the reads below need. The account and its two
        // messages come next, then one draft for each message in the order of the page, so
        // drafts_[0] belongs to m1 and drafts_[1] to m2.
        MessageRead::SetUp();
        account_ = save_account("a@example.com", 0);
        (void)peer_.control("POST", "accounts",
                            Json{{"address", "a@example.com"},
                                 {"mailbox",
                                  {{"messages", Json::array({Json{{"id", "m1"},
                                                                  {"raw", mime_message("First", {})},
                                                                  {"labelIds", {"INBOX"}}},
                                                             Json{{"id", "m2"},
                                                                  {"raw", mime_message("Second", {})},
                                                                  {"labelIds", {"INBOX"}}}})}}}});
        auto page = read_ok(kInbox);
        ASSERT_TRUE(page);
        scope_ = mail_scope_digest(*page);
        for (const Json& preview : page->messages) {
            // message_request reads preview_, so it has to follow the loop; after SetUp it holds
            // the last message's preview.
            preview_ = preview;
            auto message = read_ok(message_request("message", preview["source_revision"]));
            ASSERT_TRUE(message);
            // The draft is made from the full message and not from the preview, so it carries the
            // revision that a later check against the provider's message can match.
            auto draft = postwell_draft_from_message(message->messages[0], scope_, "Re: it", "Thanks");
            ASSERT_TRUE(draft) << draft.error();
            drafts_.push_back(*draft);
        }
    }
    void store(const std::vector<Json>& drafts) {
        auto context = read_ok(Json{{"action", "folders"}});
        ASSERT_TRUE(context);
        // The load comes first because the save takes the digest of the store as it was loaded. It
        // has to work even when no store exists yet.
        auto loaded = load_native_drafts(*context);
        ASSERT_TRUE(loaded) << loaded.error();
        auto saved = save_native_drafts(
            *context, Json{{"generation", std::string(64, 'a')}, {"drafts", drafts}}, loaded->digest);
        ASSERT_TRUE(saved) << saved.error();
    }
    // A store the stores' own save would refuse, written as its file.
    void store_refused(const std::vector<Json>& drafts) {
        auto context = read_ok(Json{{"action", "folders"}});
        ASSERT_TRUE(context);
        // The store is written for the same principal the service would use, made from the client
        // id, so the file is refused for its drafts and not for its owner.
        const std::string owner = postwell_principal_digest("LOCAL_GMAIL|" + context->client_id());
        auto bytes = write_postwell_draft_store(
            Json{{"generation", std::string(64, 'a')}, {"drafts", drafts}}, owner, "unwritable");
        ASSERT_TRUE(bytes);
        // The stream does not create folders, so store() must have run before and left the drafts
        // folder in place.
        const auto file = std::filesystem::path(folder()) / std::string(kNativeDraftsDirName) /
                          std::string(kPostwellStoreFileName);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << *bytes;
    }
    std::vector<std::string> listed_ids() {
        auto context = read_ok(Json{{"action", "drafts"}});
        std::vector<std::string> ids;
        // read_ok has already recorded a failure if there is no context, and the list then stays
        // empty.
        if (context)
            for (const Json& message : context->messages)
                ids.push_back(message["provider_message_id"].get<std::string>());
        return ids;
    }
    Json discard(const Json& draft) const { return Json{{"action", "draft_discard"}, {"id", draft["id"]}}; }

    std::vector<Json> drafts_;
};

TEST_F(DraftRead, NoStoreListsNothingAndDiscardsNothing) {
    auto context = read_ok(Json{{"action", "drafts"}});
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->messages.empty());
    // A discard must find its draft; with no store there is none, and the answer is the same error
    // as for a changed source.
    EXPECT_EQ(failure(discard(drafts_[0])), kPageSourceChanged);
}

TEST_F(DraftRead, DraftsOfUnchangedSourcesAreListed) {
    // The third draft names the same message as the second under a revision the provider's message
    // does not have. It may be stored, but of the three stored drafts two are listed.
    Json other_revision = drafts_[1];
    other_revision["source_revision"] = std::string(64, 'c');
    store({drafts_[0], drafts_[1], other_revision});
    {
        // Emptied so that the entries found after the read can only come from the read itself.
        auto state = lock_gmail_state(*service_);
        (*state)->message_cache.clear();
    }
    auto context = read_ok(Json{{"action", "drafts"}});
    ASSERT_TRUE(context);
    ASSERT_EQ(context->messages.size(), 2U);
    EXPECT_EQ(context->messages[0]["source_revision"], drafts_[0]["source_revision"]);
    EXPECT_EQ(context->messages[0]["text"], "First");
    {
        // Each confirmed source is named in the message cache again.
        auto state = lock_gmail_state(*service_);
        const auto& entry = (*state)->message_cache.at(drafts_[0]["id"].get<std::string>());
        EXPECT_EQ(entry->source_revision, drafts_[0]["source_revision"]);
        EXPECT_EQ(entry->message_revision, drafts_[0]["source_revision"]);
        EXPECT_EQ(entry->provider_message_id, "m1");
    }
    EXPECT_TRUE(read_ok(discard(drafts_[0])));

    // The source edited at the provider drops out, and its discard is refused.
    edit("a@example.com", "m1", mime_message("First, edited", {}));
    // Only the draft of m1 drops out. It stays in the store, but its revision no longer fits the
    // edited message, while m2 is listed as before.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"m2"});
    EXPECT_EQ(failure(discard(drafts_[0])), kPageSourceChanged);
}

TEST_F(DraftRead, DraftsOfAnotherConnectionDropOut) {
    // An account no longer saved: the same message through an id nobody has.
    Json unsaved = drafts_[0];
    unsaved["account_id"] = "gmail-0000000000000000000000000000000000000000000000000000000000000000";
    // The identity members are recomputed for the made-up account so that the draft agrees with
    // itself and passes check_postwell_draft. It then drops out because the account is not saved
    // and not because it is malformed.
    const auto identity = postwell_message_identity(unsaved["account_id"].get<std::string>(), "m1");
    unsaved["id"] = identity.id;
    unsaved["projection_sha256"] = identity.digest;
    unsaved["source_ref"] = identity.source_ref;
    ASSERT_TRUE(check_postwell_draft(unsaved));
    // The account reconnected since: another connection time.
    Json reconnected = drafts_[1];
    // The account was saved with 1'700'000'000 as its connection time, so one second more is
    // enough to make it another connection.
    reconnected["connected_at"] = 1'700'000'001;
    store({unsaved, reconnected});
    EXPECT_TRUE(listed_ids().empty());
}

TEST_F(DraftRead, AStoreThatBreaksTheRulesHoldsTheRead) {
    Json upper = drafts_[0];
    upper["recipient"] = "S@example.com";
    Json other_address = drafts_[0];
    other_address["account_address"] = "b@example.com";
    Json malformed = drafts_[0];
    malformed.erase("state");
    // The expected text is taken from the check itself, so the case asks that the read passes that
    // error on unchanged and does not depend on its wording.
    const std::string malformed_text = check_postwell_draft(malformed).error();
    const struct {
        std::string name;
        std::vector<Json> drafts;
        std::string expected;
    } cases[] = {
        // The store's own bound answers before the read's.
        {"51 drafts", std::vector<Json>(kStoredDraftsMax + 1, drafts_[0]),
         std::string(kPostwellStorageBinding)},
        {"a repeated revision", {drafts_[0], drafts_[0]}, std::string(kPostwellStoredDraftHeld)},
        {"an upper-case recipient", {upper}, std::string(kStoredDraftBinding)},
        {"another address", {other_address}, std::string(kStoredDraftBinding)},
        {"a failing draft check", {drafts_[1], malformed}, malformed_text},
    };
    // An ordinary save of no drafts comes first, because it creates the folder and the store that
    // store_refused then overwrites for each case.
    store({});
    for (const auto& c : cases) {
        store_refused(c.drafts);
        // The drafts come from real messages and differ from a good store in one rule each, and
        // one bad draft refuses the whole list: the last case has a good draft in front of the
        // malformed one.
        EXPECT_EQ(failure(Json{{"action", "drafts"}}), c.expected) << c.name;
    }
}

} // namespace
} // namespace selka
