// Connecting and disconnecting Gmail accounts through the request worker of
// `selka_gmail`: the request reading, the report, cancel, the loopback return path over
// real TCP, and the whole road with the stand-in provider and the stand-in browser as
// the throwaway user's https handler. The owner-window guard is scripted here; the real
// one is the window suite's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "mail/gmail_accounts.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_connect.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/registration_file.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using test::ProviderPeer;
using test::standin_browser;

// Bounds each wait_for call and also each single poll in send_raw, so an exchange that keeps
// delivering bytes may take longer in total.
constexpr auto kWait = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// A flow lifetime for the expiry cases: short, but long enough that a loaded machine
// starts the flow before it ends.
constexpr auto kShortFlowLifetime = std::chrono::seconds(2);
constexpr std::string_view kAddress = "owner@example.com";

// The conditions passed in mostly ask for a fresh report or probe a port, so each step goes
// through the real request handling. False means the time ran out; the condition is tried at least
// once.
template <typename Condition>
bool wait_for(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

// What the scripted owner guard answers.
struct ScriptedOwner {
    // Shared rather than plain members, because a binding already handed to a flow must see later
    // set() calls and must stay usable if it outlives this object. The mutex allows set() while
    // another thread is running the check.
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> answer = std::make_shared<std::string>(); // empty: passes

    void set(std::string_view text) const {
        std::lock_guard lock(*mutex);
        *answer = std::string(text);
    }
    // The check captures the two pointers, not this object. It reads the answer at the moment it
    // is called, so changing the script also changes the verdict of bindings made earlier.
    std::shared_ptr<const OwnerWindowBinding> binding(std::string label = "main-w1-s1") const {
        return std::make_shared<const OwnerWindowBinding>(OwnerWindowBinding{
            std::move(label), [m = mutex, a = answer]() -> tl::expected<void, std::string> {
                std::lock_guard lock(*m);
                if (a->empty()) return {};
                return tl::make_unexpected(*a);
            }});
    }
};

// A raw request to the loopback return path; the whole answer (until the peer closes).
std::string send_raw(std::uint16_t port, std::string_view request, const char* host = "127.0.0.1",
                     bool send_nothing = false) {
    // Returns "REFUSED" when the connection cannot be made, and otherwise whatever arrived,
    // possibly nothing. An empty request makes this a probe of whether the port is still open;
    // against an open port it waits for the server's answer to silence.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "REFUSED";
    // The server may answer and close before the whole request is written. MSG_NOSIGNAL keeps that
    // from ending the test program with SIGPIPE, and the send result is ignored because the answer
    // is what the tests judge.
    if (!send_nothing) (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd ready{fd.get(), POLLIN, 0};
        // The timeout is per piece of answer. When it runs out, the bytes received so far are
        // returned, so a cut-off answer shows up in the caller's comparison.
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) break;
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// Any failure to connect counts as refused, which includes a machine that has no IPv6 at all.
bool connect_refused_v6(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
}

// The real vault, with one step of another writer run right after the next write or
// remove of one target once armed: what changes behind a completion or a disconnect at
// that moment.
class HookedVault final : public CredentialVault {
public:
    tl::expected<std::optional<CredentialRecord>, std::string> read(std::string_view target) override {
        return inner->read(target);
    }
    // The armed step runs on the caller's thread after the real write and before the result is
    // returned. Whatever the caller does next therefore already meets the changed files or vault.
    // The step also runs when the write failed, and the result handed back is the real vault's.
    tl::expected<void, std::string> write(std::string_view target,
                                          std::span<const std::uint8_t> blob) override {
        auto written = inner->write(target, blob);
        fire(target);
        return written;
    }
    // Same order as in write: the entry is removed first, then the step runs, then the caller
    // learns the outcome. A disconnect can thus be disturbed exactly between its vault delete and
    // its accounts write.
    tl::expected<bool, std::string> remove(std::string_view target) override {
        auto removed = inner->remove(target);
        fire(target);
        return removed;
    }
    CredentialStore store_in_use() override { return inner->store_in_use(); }

    // Replaces whatever was armed before. The target must be the vault's own name for the record,
    // as target_of gives it, not the account entry name.
    void arm(std::string target, std::function<void(std::string_view target)> step) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
        step_ = std::move(step);
    }

    // Open to the tests so that a step can act as the other writer, reading and writing the vault
    // directly without passing through fire().
    const std::shared_ptr<CredentialVault> inner = system_credential_vault();

private:
    // The step is taken out under the lock but run after it is released. A step that used this
    // vault or armed another one would otherwise lock the same non-recursive mutex twice.
    void fire(std::string_view target) {
        std::function<void(std::string_view)> step;
        {
            std::lock_guard lock(mutex_);
            if (target != target_) return;
            // Emptying step_ makes the hook fire once. The rollback that follows a failed
            // completion touches the same target again and must not set off the other writer a
            // second time.
            step = std::exchange(step_, nullptr);
        }
        if (step) step(target);
    }

    std::mutex mutex_;
    std::string target_;
    std::function<void(std::string_view)> step_;
};

class GmailConnect : public ::testing::Test {
protected:
    // The storage check comes before a service is built over the folder. No registration is
    // installed here, because the report test starts from a folder without one; the tests that
    // need it install it first.
    void SetUp() override {
        ASSERT_TRUE(check_gmail_storage(folder()));
        make_service();
    }

    std::string folder() const { return (user_.config_home() / "org.ormin.selka.sprig" / "gmail").string(); }
    void install_registration() const {
        ASSERT_TRUE(install_google_client_registration(folder(), SELKA_GMAIL_SETUP_FIXTURE));
    }

    // The service over the stand-in; `capture` keeps the consent page's address instead
    // of opening it.
    void make_service(bool capture = true, std::chrono::nanoseconds lifetime = kGmailFlowLifetime) {
        // Replaces the fixture's service with one that has no flow yet but works on the same
        // folder and vault, so saved accounts carry over. A worker of the earlier service may
        // still hold that service and finish on its own.
        GmailServiceParts parts;
        parts.transport = peer_.transport();
        parts.vault = vault_;
        parts.flow_lifetime = lifetime;
        if (!capture) parts.open_browser = standin_browser(peer_);
        if (capture)
            parts.open_browser = [this](const std::string& url) -> tl::expected<void, std::string> {
                // Success is reported although nobody fetches the page, which leaves the flow
                // waiting until the test acts on the captured address. The lock covers an opener
                // running on another thread than the reader.
                std::lock_guard lock(url_mutex_);
                opened_url_ = url;
                return {};
            };
        service_ = new_gmail_service(folder(), std::nullopt, std::move(parts));
    }

    // Every request carries a new binding over the same scripted answer, so owner_.set() takes
    // effect from the next call on.
    tl::expected<Json, std::string> call(const Json& request, bool setup_complete = true) {
        return handle_gmail_request(service_, "main", request, setup_complete, owner_.binding());
    }
    // A failed report is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value; the caller then gets a null value.
    Json state() {
        auto report = call(Json{{"action", "state"}});
        EXPECT_TRUE(report) << report.error();
        return report ? *report : Json();
    }
    // The blanks around the name are deliberate: the connected account must later be listed as
    // "Home mail". The reply comes back while the flow is still waiting, so callers follow it with
    // flow_state().
    tl::expected<Json, std::string> connect(std::string_view address = kAddress) {
        return call(Json{
            {"action", "connect"}, {"address", address}, {"name", " Home mail "}, {"category", "PERSONAL"}});
    }
    // Call this only once a flow exists. Before the first connect the report's flow is null, and a
    // null value has no "state" to look up.
    std::string flow_state() { return state()["flow"].value("state", ""); }

    // The loopback port and state token of the captured consent page.
    std::pair<std::uint16_t, std::string> return_path() {
        std::lock_guard lock(url_mutex_);
        std::string state_token;
        std::uint16_t port = 0;
        for (const auto& [key, value] : parse_form_pairs(opened_url_.substr(opened_url_.find('?') + 1))) {
            if (key == "state") state_token = value;
            if (key == "redirect_uri")
                port = static_cast<std::uint16_t>(
                    std::stoi(value.substr(std::string("http://127.0.0.1:").size())));
        }
        return {port, state_token};
    }

    std::string get(std::uint16_t port, std::string_view query, std::string_view extra_head = "") {
        return send_raw(port, "GET /?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(port) + "\r\n" + std::string(extra_head) + "\r\n");
    }

    // Another writer's accounts file: the saved list as read now, changed by `change`.
    void rewrite_accounts(const std::function<void(std::vector<Account>&)>& change) const {
        // Loads the file together with its digest, so this write itself is accepted. A service
        // that had read the file earlier now holds an outdated digest, and its own write is
        // refused with kAccountsChanged. Called from inside a vault step, a failing ASSERT here
        // leaves only this function, not the test.
        auto loaded = load_gmail_accounts(folder(), ProviderPeer::registration());
        ASSERT_TRUE(loaded) << loaded.error();
        change(loaded->accounts.accounts);
        // Both header fields are set again because the list may have been loaded when there was no
        // accounts file yet, as in the test that adds twenty accounts during a wait.
        loaded->accounts.client_fingerprint = client_fingerprint(ProviderPeer::registration());
        loaded->accounts.schema = std::string(kAccountsSchema);
        auto bytes = encode_gmail_accounts(loaded->accounts);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(write_gmail_accounts(folder(), *bytes, loaded->digest,
                                         [] { return tl::expected<void, std::string>{}; }));
    }
    // The id is derived from registration and address in the same way as for a connected account,
    // so the entry passes as one the application saved. No vault record is made for it.
    static Account other_account(std::string_view address) {
        return Account{derive_account_id(ProviderPeer::registration(), address), std::string(address),
                       "Other", "OTHER", 1'700'000'000};
    }
    // The backend's name for an account's record. The vault stores it under a different name,
    // which target_of works out.
    std::string entry_of(std::string_view address) const {
        return std::string(kAccountEntryPrefix) + derive_account_id(ProviderPeer::registration(), address);
    }
    // The vault target that holds the account's record.
    std::string target_of(std::string_view address) const {
        // Resolved over the same folder and vault as the service uses. The hook compares plain
        // names, so a target taken from elsewhere would simply not fire.
        GmailVaultAccess access(folder(), vault_);
        auto target = credential_target_name(access, entry_of(address));
        EXPECT_TRUE(target) << target.error();
        return target ? target->name : std::string();
    }
    // Copies the bytes out, since the view belongs to the read result. A record that is missing
    // and one that cannot be read both come back as nullopt; tests that must tell them apart look
    // into the inner vault.
    std::optional<std::vector<std::uint8_t>> record_of(std::string_view address) const {
        auto read = service_->backend->read_credential(entry_of(address));
        if (!read) return std::nullopt;
        return std::vector<std::uint8_t>(read->view().begin(), read->view().end());
    }
    std::vector<std::string> saved_addresses() {
        std::vector<std::string> addresses;
        // The report is kept while its accounts are walked: a range over a member of a
        // temporary would outlive it.
        const auto report = state();
        for (const auto& account : report["accounts"])
            addresses.push_back(account["address"]);
        return addresses;
    }

    // Members are built in this order and destroyed in reverse. The throwaway user has to be in
    // place before the peer, the vault and the service are created, and must still be there while
    // they are torn down.
    test::IsolatedUser user_{"selka-gmail-connect"};
    ProviderPeer peer_;
    std::shared_ptr<HookedVault> vault_ = std::make_shared<HookedVault>();
    ScriptedOwner owner_;
    // Workers hold their own reference while they run, so a use count of 1 tells a test that no
    // worker is left.
    std::shared_ptr<GmailService> service_;
    std::mutex url_mutex_;
    std::string opened_url_;
};

TEST_F(GmailConnect, RequestsOutsideTheirShapeAreNotUnderstood) {
    // Each request breaks the expected shape in one way: an action in the wrong case, unknown, of
    // the wrong type or absent, a surplus key, a missing category or account_id, a numeric
    // flow_id, or a value that is no object. All get the same answer.
    const Json cases[] = {
        Json{{"action", "State"}},
        Json{{"action", "launch"}},
        Json{{"action", 1}},
        Json::object(),
        Json{{"action", "state"}, {"extra", "x"}},
        Json{{"action", "connect"}, {"address", "a@example.com"}, {"name", "A"}},
        Json{{"action", "cancel"}, {"flow_id", 7}},
        Json{{"action", "disconnect"}},
        Json::array({"state"}),
        Json("state"),
    };
    for (const auto& request : cases) {
        auto reply = call(request);
        ASSERT_FALSE(reply) << request.dump();
        EXPECT_EQ(reply.error(), kGmailRequestNotUnderstood) << request.dump();
    }
    // The request itself is well formed here, so only the window label can be the reason for the
    // refusal.
    auto other =
        handle_gmail_request(service_, "settings", Json{{"action", "state"}}, true, owner_.binding());
    EXPECT_EQ(other.error(), kGmailMainWindowOnly);
}

TEST_F(GmailConnect, TheOwnerCheckPassesOnlyItsCodes) {
    struct Case {
        std::string label;
        std::string answer;
        std::string expected; // empty: passes
    };
    // The label is judged as well as the answer: empty, 129 characters long, or containing a
    // control character (DEL, or U+0085 written as the two bytes c2 85) is refused even though the
    // scripted check passes. Of the answers, the known codes go through unchanged and any other
    // text is replaced by the window-changed code.
    const Case cases[] = {
        {"main-w1-s1", "", ""},
        {"", "", std::string(kPostwellOwnerWindowChanged)},
        {std::string(129, 'm'), "", std::string(kPostwellOwnerWindowChanged)},
        {"main\x7f", "", std::string(kPostwellOwnerWindowChanged)},
        {"main\xc2\x85", "", std::string(kPostwellOwnerWindowChanged)},
        {"main-w1-s1", std::string(kPostwellWindowHidden), std::string(kPostwellWindowHidden)},
        {"main-w1-s1", std::string(kPostwellNativeProfileChanged),
         std::string(kPostwellNativeProfileChanged)},
        {"main-w1-s1", "something else", std::string(kPostwellOwnerWindowChanged)},
    };
    for (const auto& c : cases) {
        owner_.set(c.answer);
        auto checked = check_gmail_owner_window(*owner_.binding(c.label));
        EXPECT_EQ(checked ? "" : checked.error(), c.expected) << c.label << " / " << c.answer;
    }
}

TEST_F(GmailConnect, TheReportSaysWhetherTheRegistrationIsUsable) {
    Json report = state();
    EXPECT_EQ(report["state"], "NOT_CONFIGURED");
    EXPECT_EQ(report["configuration_required"], true);
    EXPECT_EQ(report["message"], "Gmail app registration is not configured yet.");
    EXPECT_EQ(report["accounts"], Json::array());
    EXPECT_EQ(report["flow"], nullptr);
    EXPECT_EQ(report["schema"], "SELKA_GMAIL_LOCAL_V1");
    // The test's user has no keyring: the records go to the owner-only files.
    EXPECT_EQ(report["secure_storage"], "OWNER_ONLY_FILES");
    EXPECT_EQ(report["manor_admitted"], false);

    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the mode is set. Mode 0600 keeps the file's permissions from being the reason it is
        // held.
        std::ofstream(folder() + "/" + std::string(kGoogleClientFileName)) << "not json";
        ::chmod((folder() + "/" + std::string(kGoogleClientFileName)).c_str(), 0600);
        report = state();
        EXPECT_EQ(report["state"], "CONFIGURATION_HELD");
        // A registration that is present but unusable is held, not asked for again: only the
        // missing file sets configuration_required.
        EXPECT_EQ(report["configuration_required"], false);
        EXPECT_TRUE(report["message"].is_string());
        // Taken away so that the real registration is installed into a folder without one, not
        // over the broken file.
        std::filesystem::remove(folder() + "/" + std::string(kGoogleClientFileName));
    }
    install_registration();
    report = state();
    EXPECT_EQ(report["state"], "READY");
    EXPECT_EQ(report["message"], nullptr);
    EXPECT_EQ(report["accounts"], Json::array());
    EXPECT_EQ(report.dump(), Json::parse(report.dump()).dump()); // keys come sorted
}

TEST_F(GmailConnect, CancelTakesOnlyACancellableFlowOfThatId) {
    // The flow is placed in the service's state by hand and has no worker. Nothing but the
    // requests below can change it, which is why it stays WAITING although its deadline lies a
    // second in the past; the remaining time is reported as 0, not as a negative number.
    auto flow = std::make_shared<PendingConnectFlow>();
    flow->id = "flow-one";
    flow->address = std::string(kAddress);
    flow->state = "WAITING";
    flow->deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    (*lock_gmail_state(*service_))->pending_flow = flow;

    install_registration();
    EXPECT_EQ(state()["flow"]["expires_in_seconds"], 0); // overdue, still WAITING
    EXPECT_EQ(flow_state(), "WAITING");

    // An id that does not match gets the same answer as a flow that has ended, and the running
    // flow is left untouched.
    auto wrong = call(Json{{"action", "cancel"}, {"flow_id", "flow-two"}});
    EXPECT_EQ(wrong.error(), kGmailNoLongerWaiting);
    EXPECT_EQ(flow->state, "WAITING");

    struct Case {
        std::string owner_answer;
        std::string owner_state;
    };
    const Case owners[] = {{"", "CURRENT"},
                           {std::string(kPostwellWindowHidden), "HIDDEN"},
                           {std::string(kPostwellOwnerWindowChanged), "WITHDRAWN"}};
    for (const auto& owner : owners) {
        // A FAILED flow can still be cancelled. State and signal are put back for each round,
        // because the round before left the flow CANCELLED, and that state is no longer
        // cancellable.
        flow->state = "FAILED";
        flow->cancel_signal->store(false);
        owner_.set(owner.owner_answer);
        // An owner check that refuses does not stop a cancel. Its verdict is only passed on in
        // owner_state: hidden becomes HIDDEN and a changed window becomes WITHDRAWN, while the
        // flow is cancelled and its signal raised in all three rounds.
        auto cancelled = call(Json{{"action", "cancel"}, {"flow_id", "flow-one"}});
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(
            *cancelled,
            (Json{{"ok", true}, {"owner_state", owner.owner_state}, {"schema", "SELKA_GMAIL_CANCEL_V1"}}));
        EXPECT_EQ(flow->state, "CANCELLED");
        EXPECT_EQ(flow->message, "Account setup canceled.");
        EXPECT_TRUE(flow->cancel_signal->load());
    }
    owner_.set("");
    // In these states the flow is over, and a cancel must not rewrite how it ended.
    for (std::string final_state : {"CANCELLED", "CONNECTED", "DENIED"}) {
        flow->state = final_state;
        EXPECT_EQ(call(Json{{"action", "cancel"}, {"flow_id", "flow-one"}}).error(), kGmailNoLongerWaiting);
        EXPECT_EQ(flow->state, final_state);
    }
}

TEST_F(GmailConnect, OwnerAndSetupGatesComeBeforeTheActions) {
    install_registration();
    // The owner's code is returned as it stands, for the plain report as well as for connect, so
    // neither action gets as far as its own checks.
    owner_.set(kPostwellOwnerWindowChanged);
    EXPECT_EQ(call(Json{{"action", "state"}}).error(), kPostwellOwnerWindowChanged);
    EXPECT_EQ(connect().error(), kPostwellOwnerWindowChanged);
    owner_.set(kPostwellWindowHidden);
    EXPECT_EQ(call(Json{{"action", "state"}}).error(), kPostwellWindowHidden);
    owner_.set("");
    // All fields are valid and the owner passes, which leaves the unfinished setup as the only
    // reason to refuse. The report below is still given in that condition.
    EXPECT_EQ(call(Json{{"action", "connect"},
                        {"address", std::string(kAddress)},
                        {"name", "A"},
                        {"category", "WORK"}},
                   false)
                  .error(),
              kGmailFinishSetup);
    EXPECT_TRUE(call(Json{{"action", "state"}}, false));
}

TEST_F(GmailConnect, APoisonedLockAnswersBusy) {
    install_registration();
    try {
        // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
        // From then on the state may be half changed, so report, cancel and connect all answer
        // busy instead of using it.
        auto held = lock_gmail_state(*service_);
        throw std::runtime_error("holder ends abnormally");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(call(Json{{"action", "state"}}).error(), kGmailSetupBusy);
    EXPECT_EQ(call(Json{{"action", "cancel"}, {"flow_id", "x"}}).error(), kGmailSetupBusy);
    EXPECT_EQ(connect().error(), kGmailSetupBusy);
}

TEST_F(GmailConnect, ConnectChecksNameCategoryAndTheRunningFlow) {
    install_registration();
    // Empty, blanks only, 101 characters, a tab inside, and a category in lower case. The address
    // is valid in each case, so the shared message is about name or category.
    const std::pair<std::string, std::string> refused[] = {
        {"", "WORK"}, {"   ", "WORK"}, {std::string(101, 'n'), "WORK"}, {"a\tb", "WORK"}, {"Mail", "work"}};
    for (const auto& [name, category] : refused) {
        auto reply = call(Json{{"action", "connect"},
                               {"address", std::string(kAddress)},
                               {"name", name},
                               {"category", category}});
        EXPECT_EQ(reply.error(), "Choose an account name and category.") << name << category;
    }
    // Succeeds right after the refused attempts, which shows that none of them left a flow behind.
    // The second connect further down is refused because this one is still waiting.
    auto first = connect();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["flow"]["state"], "WAITING");
    EXPECT_EQ((*first)["flow"]["message"], std::string(kFlowWaitingMessage));
    EXPECT_GT((*first)["flow"]["expires_in_seconds"].get<int>(), 290);
    EXPECT_EQ(connect().error(), "Finish or cancel the current Gmail setup first.");
    const std::string flow_id = (*first)["flow"]["id"];
    EXPECT_EQ(flow_id.size(), 43U);
    // The consent page's return path says 127.0.0.1, never localhost.
    {
        std::lock_guard lock(url_mutex_);
        EXPECT_NE(opened_url_.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
        EXPECT_EQ(opened_url_.find("localhost"), std::string::npos);
    }
    ASSERT_TRUE(call(Json{{"action", "cancel"}, {"flow_id", flow_id}}));
    auto port = return_path().first;
    // The cancel returns before the worker has closed its socket, so the port is probed until
    // connecting fails. The state read afterwards must still be CANCELLED: the worker's ending
    // must not overwrite it.
    ASSERT_TRUE(wait_for([&] { return send_raw(port, "") == "REFUSED"; }));
    EXPECT_EQ(flow_state(), "CANCELLED");
}

TEST_F(GmailConnect, TheReturnPathRefusesEveryOtherRequest) {
    install_registration();
    ASSERT_TRUE(connect());
    const auto [port, state_token] = return_path();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string good_state = "state=" + state_token;
    const std::string refused = "HTTP/1.1 400 Bad Request\r\n";
    struct Case {
        std::string name;
        std::string request;
    };
    // A correct code and state, shared by most cases, so that each request is wrong in just the
    // one respect its name gives. The two state cases leave the code harmless and spoil the state:
    // 43 letters that do not match, and the real token without its first character.
    const std::string code = "code=4/abc&" + good_state;
    const Case cases[] = {
        {"wrong state", "GET /?code=x&state=" + std::string(43, 'A') + " HTTP/1.1\r\n" + host + "\r\n"},
        {"short state", "GET /?code=x&state=" + state_token.substr(1) + " HTTP/1.1\r\n" + host + "\r\n"},
        {"other target", "GET /cb?" + code + " HTTP/1.1\r\n" + host + "\r\n"},
        {"post", "POST /?" + code + " HTTP/1.1\r\n" + host + "\r\n"},
        {"http/1.0", "GET /?" + code + " HTTP/1.0\r\n" + host + "\r\n"},
        {"two spaces", "GET  /?" + code + " HTTP/1.1\r\n" + host + "\r\n"},
        {"localhost", "GET /?" + code + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n"},
        {"no host", "GET /?" + code + " HTTP/1.1\r\n\r\n"},
        {"two hosts", "GET /?" + code + " HTTP/1.1\r\n" + host + host + "\r\n"},
        {"transfer-encoding",
         "GET /?" + code + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
        {"content-length 1", "GET /?" + code + " HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n"},
        {"pipelined", "GET /?" + code + " HTTP/1.1\r\n" + host + "\r\nGET / HTTP/1.1\r\n\r\n"},
        {"fragment", "GET /?" + code + "#x HTTP/1.1\r\n" + host + "\r\n"},
        {"unknown key", "GET /?" + code + "&other=1 HTTP/1.1\r\n" + host + "\r\n"},
        {"repeated key", "GET /?" + code + "&code=y HTTP/1.1\r\n" + host + "\r\n"},
        {"code with error", "GET /?" + code + "&error=x HTTP/1.1\r\n" + host + "\r\n"},
        {"wrong iss", "GET /?" + code + "&iss=https%3A%2F%2Fevil.example HTTP/1.1\r\n" + host + "\r\n"},
        {"other error", "GET /?error=server_error&" + good_state + " HTTP/1.1\r\n" + host + "\r\n"},
        {"bad percent", "GET /?" + code + "&hd=%zz HTTP/1.1\r\n" + host + "\r\n"},
        {"8193 bytes", "GET /?" + code + "&hd=" + std::string(100, 'h') + " HTTP/1.1\r\n" + host +
                           "X: " + std::string(8192, 'x') + "\r\n\r\n"},
    };
    // All of these go to the same waiting flow. The twenty cases and the silent connection after
    // them make 21 refused connections, well below the 64 at which a flow is ended.
    for (const auto& c : cases) {
        const std::string answer = send_raw(port, c.request);
        // The status line is compared at the start and the fixed body at the end; the headers in
        // between are compared in full only for the decline below.
        EXPECT_TRUE(answer.starts_with(refused)) << c.name << ": " << answer;
        EXPECT_TRUE(answer.ends_with(kCallbackRefusedBody)) << c.name;
    }
    EXPECT_EQ(flow_state(), "WAITING");
    // A connection that never sends is refused after a second; the next one is served.
    EXPECT_TRUE(send_raw(port, "", "127.0.0.1", true).starts_with(refused));
    // Bound to 127.0.0.1 only.
    EXPECT_EQ(send_raw(port, "GET / HTTP/1.1\r\n\r\n", "127.0.0.2"), "REFUSED");
    EXPECT_TRUE(connect_refused_v6(port));
    // " 0 " is a Content-Length of 0; the decline ends the flow and closes the port.
    const std::string declined = send_raw(port, "GET /?error=access_denied&" + good_state + " HTTP/1.1\r\n" +
                                                    host + "Content-Length:  0 \r\n\r\n");
    // Compared byte for byte, so header order and spelling count too. The body "Google account
    // setup canceled. Return to Selka." is 47 characters, as Content-Length says; changing the
    // text means changing both.
    EXPECT_EQ(declined, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 47\r\n"
                        "Connection: close\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                        "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; "
                        "frame-ancestors 'none'\r\n\r\nGoogle account setup canceled. Return to Selka.");
    // The browser may have its answer before the flow's state has changed and the port is closed,
    // so both are waited for.
    ASSERT_TRUE(wait_for([&] { return flow_state() == "DENIED"; }));
    ASSERT_TRUE(wait_for([&] { return send_raw(port, "") == "REFUSED"; }));
}

TEST_F(GmailConnect, SixtyFourBadConnectionsEndTheFlow) {
    install_registration();
    ASSERT_TRUE(connect());
    const auto port = return_path().first;
    // These requests have neither a Host header nor a state. The first 63 are refused and leave
    // the flow waiting, which pins the limit from below.
    for (int i = 1; i <= 63; ++i)
        ASSERT_TRUE(send_raw(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400")) << i;
    EXPECT_EQ(flow_state(), "WAITING");
    // The 64th bad connection is still answered like the others; the flow fails only after that,
    // so the new state is waited for.
    EXPECT_TRUE(send_raw(port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 400"));
    ASSERT_TRUE(wait_for([&] { return flow_state() == "FAILED"; }));
    EXPECT_EQ(state()["flow"]["message"], "Account setup could not be accepted. Try connecting again.");
}

TEST_F(GmailConnect, AShortLifetimeExpiresTheFlow) {
    install_registration();
    // Built after SetUp's service to give the flow the short lifetime. The page is only captured,
    // so nothing but the deadline can end this flow.
    make_service(true, kShortFlowLifetime);
    auto started = connect();
    ASSERT_TRUE(started) << started.error();
    const auto port = return_path().first;
    ASSERT_TRUE(wait_for([&] { return flow_state() == "EXPIRED"; }));
    // Once the deadline has passed, the remaining time stays at 0.
    EXPECT_EQ(state()["flow"]["expires_in_seconds"], 0);
    ASSERT_TRUE(wait_for([&] { return send_raw(port, "") == "REFUSED"; }));
}

// The whole road: the consent page opens in the stand-in browser, which follows the
// redirect back to the return path; the code buys tokens, the account is saved.
TEST_F(GmailConnect, TheStandinBrowserConnectsAndDisconnectRemovesTheAccount) {
    install_registration();
    make_service(false);
    auto started = connect();
    ASSERT_TRUE(started) << started.error();
    // The report after << is made only when the assertion fails, and then shows the flow's message
    // along with the state it stopped in.
    ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTED"; })) << state().dump();
    Json report = state();
    ASSERT_EQ(report["accounts"].size(), 1U);
    const Json account = report["accounts"][0];
    EXPECT_EQ(account["address"], kAddress);
    // The request said " Home mail "; the name is saved without the surrounding blanks.
    EXPECT_EQ(account["name"], "Home mail");
    EXPECT_EQ(account["category"], "PERSONAL");
    EXPECT_EQ(account["state"], "CONNECTED");
    EXPECT_GT(account["connected_at"].get<std::uint64_t>(), 1'700'000'000U);
    // Counts changes to the saved accounts: 1 after the connect and 2 after the disconnect. The
    // refused disconnect in between must not add to it.
    EXPECT_EQ((*lock_gmail_state(*service_))->accounts_generation, 1U);
    const auto tokens = peer_.requests("/token");
    // One exchange for one code, and it carries the verifier that belongs to the consent page's
    // challenge.
    ASSERT_EQ(tokens.size(), 1U);
    EXPECT_NE(tokens[0].dump().find("code_verifier"), std::string::npos);
    EXPECT_TRUE(service_->backend->read_credential(std::string(kAccountEntryPrefix) +
                                                   account["id"].get<std::string>()));

    // This id has the right form but belongs to no saved account, so it is understood and then
    // answered as no longer saved.
    EXPECT_EQ(call(Json{{"action", "disconnect"}, {"account_id", "gmail-" + std::string(64, '0')}}).error(),
              kGmailNoLongerSaved);
    auto removed = call(Json{{"action", "disconnect"}, {"account_id", account["id"]}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ((*removed)["accounts"], Json::array());
    EXPECT_FALSE(service_->backend->read_credential(std::string(kAccountEntryPrefix) +
                                                    account["id"].get<std::string>()));
    EXPECT_EQ((*lock_gmail_state(*service_))->accounts_generation, 2U);
}

TEST_F(GmailConnect, AnotherSignedInAddressSavesNothing) {
    install_registration();
    make_service(false);
    // Set before the connect, because the browser starts as soon as the page is opened. The
    // provider approves, but for another address than the one entered, so the mismatch comes to
    // light only after the consent.
    peer_.control("POST", "consent", Json{{"outcome", "approve"}, {"as", "someone.else@example.com"}});
    auto started = connect();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for([&] { return flow_state() == "FAILED"; })) << state().dump();
    EXPECT_EQ(
        state()["flow"]["message"],
        "Google signed in a different account. Connect again and choose the email address you entered.");
    // No file at all, not an empty list: the completion stops before it writes any account.
    EXPECT_FALSE(std::filesystem::exists(folder() + "/accounts.json"));
}

TEST_F(GmailConnect, DisconnectOfAWaitingAddressCancelsItsFlow) {
    install_registration();
    make_service(false);
    auto started = connect();
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTED"; })) << state().dump();
    // Taken before the service is replaced. The account is in the folder and therefore known to
    // the next service as well.
    const std::string id = state()["accounts"][0]["id"];
    // A second connect of the same address waits (its opener only captures the page).
    make_service(true);
    // The new service has no flow of its own yet, and an address that is already saved may be
    // connected again, so this one starts and waits.
    ASSERT_TRUE(connect());
    const auto port = return_path().first;
    // The vault entry gone already: the disconnect still removes the account.
    ASSERT_TRUE(service_->backend->delete_credential(std::string(kAccountEntryPrefix) + id));
    auto removed = call(Json{{"action", "disconnect"}, {"account_id", id}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ((*removed)["accounts"], Json::array());
    // The waiting flow is for the address being removed. If it were left running, a later consent
    // would bring the account straight back.
    EXPECT_EQ((*removed)["flow"]["state"], "CANCELLED");
    EXPECT_EQ((*removed)["flow"]["message"], "Account setup canceled.");
    ASSERT_TRUE(wait_for([&] { return send_raw(port, "") == "REFUSED"; }));
}

TEST_F(GmailConnect, CancelDuringASlowExchangeSavesNothing) {
    install_registration();
    make_service(false);
    // Holds the token answer for three seconds, which leaves time to cancel between the code's
    // arrival and the tokens.
    peer_.fault(Json{{"path", "/token"}, {"delay_ms", 3000}});
    auto started = connect();
    ASSERT_TRUE(started) << started.error();
    const std::string flow_id = (*started)["flow"]["id"];
    ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTING"; })) << state().dump();
    // The flow says CONNECTING just before the exchange leaves: the cancel comes once the
    // stand-in holds the exchange, or it could come first and stop the exchange unsent.
    ASSERT_TRUE(wait_for([&] { return !peer_.requests("/token").empty(); }));
    auto cancelled = call(Json{{"action", "cancel"}, {"flow_id", flow_id}});
    ASSERT_TRUE(cancelled) << cancelled.error();
    // The worker holds the service until its slow exchange returns and it has stopped.
    ASSERT_TRUE(wait_for([&] { return service_.use_count() == 1; }));
    EXPECT_EQ(flow_state(), "CANCELLED");
    EXPECT_FALSE(std::filesystem::exists(folder() + "/accounts.json"));
}

TEST_F(GmailConnect, AReconnectReplacesTheAccountAndItsRecord) {
    install_registration();
    make_service(false);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTED"; })) << state().dump();
    const Json first = state()["accounts"][0];
    const std::string entry = std::string(kAccountEntryPrefix) + first["id"].get<std::string>();
    auto first_record = service_->backend->read_credential(entry);
    ASSERT_TRUE(first_record);
    // Copied now, to be compared with the record after the second connect has replaced it.
    const std::vector<std::uint8_t> first_bytes(first_record->view().begin(), first_record->view().end());
    // The address differs from the saved one only in letter case and must lead to the same account
    // id. The list therefore keeps one entry, with the new name and category.
    auto again = call(Json{{"action", "connect"},
                           {"address", "Owner@Example.com"},
                           {"name", "Work mail"},
                           {"category", "WORK"}});
    ASSERT_TRUE(again) << again.error();
    // The connect call returns with its own flow already in the state, so this CONNECTED is not
    // left over from the first round.
    ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTED"; })) << state().dump();
    const Json accounts = state()["accounts"];
    ASSERT_EQ(accounts.size(), 1U);
    EXPECT_EQ(accounts[0]["id"], first["id"]);
    EXPECT_EQ(accounts[0]["name"], "Work mail");
    EXPECT_EQ(accounts[0]["category"], "WORK");
    // Greater or equal, since both connects can fall within the same second.
    EXPECT_GE(accounts[0]["connected_at"].get<std::uint64_t>(), first["connected_at"].get<std::uint64_t>());
    auto second_record = service_->backend->read_credential(entry);
    ASSERT_TRUE(second_record);
    // The old record must not survive the reconnect: the entry name is the same, but its bytes are
    // new.
    EXPECT_NE(std::vector<std::uint8_t>(second_record->view().begin(), second_record->view().end()),
              first_bytes);
}

TEST_F(GmailConnect, TwentySavedAccountsTakeNoTwentyFirst) {
    install_registration();
    const auto registration = ProviderPeer::registration();
    // The list is written straight to disk, which spares twenty consent rounds. There is no
    // earlier file, so no previous digest is passed to the write.
    Accounts accounts{std::string(kAccountsSchema), client_fingerprint(registration), {}};
    for (int i = 0; i < 20; ++i) {
        const std::string address = "owner" + std::to_string(i) + "@example.com";
        accounts.accounts.push_back(
            Account{derive_account_id(registration, address), address, "Mail", "OTHER", 1'700'000'000});
    }
    auto bytes = encode_gmail_accounts(accounts);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(write_gmail_accounts(folder(), *bytes, std::nullopt,
                                     [] { return tl::expected<void, std::string>{}; }));
    EXPECT_EQ(connect().error(), "You can connect up to twenty Gmail accounts on this computer.");
    EXPECT_EQ(state()["flow"], nullptr);
    // owner7 is among the twenty, so connecting it replaces an entry and adds none. The limit
    // applies to new addresses only.
    auto saved = connect("owner7@example.com");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["flow"]["state"], "WAITING");
}

// The accounts file changed by another writer while the completion held the new record
// in the vault: the write is refused, and the vault entry goes back to what it was (no
// entry, or the previous record). An entry someone else changed meanwhile is left as
// found, and the flow says the records need review.
TEST_F(GmailConnect, ACompletionThatCannotSaveTheAccountsPutsTheVaultBack) {
    install_registration();
    struct Case {
        const char* name;
        bool reconnect;
        bool entry_taken;
        std::string_view message;
    };
    // One case for each state the vault entry may have to return to: none, the previous record,
    // and a record that is no longer this connect's to undo. Only the last one changes the flow's
    // message.
    const Case cases[] = {
        {"a new account", false, false, kAccountsChanged},
        {"a reconnect", true, false, kAccountsChanged},
        {"an entry another writer took", false, true, "GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // The rounds share folder and vault, so each gets an address of its own (case0, case1,
        // case2) and cannot meet a record from an earlier round.
        const std::string address = "case" + std::to_string(round++) + "@example.com";
        make_service(false);
        std::optional<std::vector<std::uint8_t>> previous;
        if (c.reconnect) {
            ASSERT_TRUE(connect(address)) << c.name;
            ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTED"; })) << c.name << state().dump();
            // Filled only for the reconnect. For a new account it stays nullopt, and the
            // comparison at the end then means that no entry may be left.
            previous = record_of(address);
            ASSERT_TRUE(previous) << c.name;
        }
        const auto before = saved_addresses();
        std::vector<std::uint8_t> foreign;
        const std::string target = target_of(address);
        // Armed after the first connect of the reconnect case, which would otherwise use up the
        // hook on its own save. The step refers to locals of this round; that holds because the
        // flow reports FAILED only after the step has run, and the test waits for it.
        vault_->arm(target, [&](std::string_view) {
            rewrite_accounts(
                [](std::vector<Account>& list) { list.push_back(other_account("other@example.com")); });
            if (!c.entry_taken) return;
            // Another writer's record under the same target, sealed as this vault seals.
            auto taken = vault_->inner->read(target);
            ASSERT_TRUE(taken && *taken);
            foreign.assign((*taken)->blob.view().begin(), (*taken)->blob.view().end());
            // Flipping one bit of the last byte gives a record of the same length that differs
            // from the one just written and can no longer be opened by the backend.
            foreign.back() ^= 1;
            ASSERT_TRUE(vault_->inner->write(target, foreign));
        });
        ASSERT_TRUE(connect(address)) << c.name;
        ASSERT_TRUE(wait_for([&] { return flow_state() == "FAILED"; })) << c.name << state().dump();
        EXPECT_EQ(state()["flow"]["message"], c.message) << c.name;

        auto expected = before;
        // The other writer's account comes last, and the list must match exactly. A new address
        // therefore must not appear, while in the reconnect case the account saved before is still
        // there.
        expected.push_back("other@example.com");
        EXPECT_EQ(saved_addresses(), expected) << c.name << ": the other writer's file stays";
        if (c.entry_taken) {
            EXPECT_FALSE(record_of(address))
                << c.name << ": a changed record does not read as this connect's";
            // Read from the inner vault as raw bytes, because the backend gives no record here.
            // This shows that the entry still exists and was neither removed nor put back to an
            // earlier one.
            auto found = vault_->inner->read(target);
            ASSERT_TRUE(found && *found) << c.name;
            EXPECT_EQ(std::vector<std::uint8_t>((*found)->blob.view().begin(), (*found)->blob.view().end()),
                      foreign)
                << c.name << ": left as found";
        } else {
            EXPECT_EQ(record_of(address), previous) << c.name << ": the vault entry as it was";
        }
        // Removes the other writer's account again, so the next round does not start with it and
        // add the same address a second time.
        rewrite_accounts([](std::vector<Account>& list) {
            std::erase_if(list, [](const Account& a) { return a.address == "other@example.com"; });
        });
    }
}

// Twenty accounts saved while the flow waited: the completion saves nothing.
TEST_F(GmailConnect, AccountsSavedWhileTheFlowWaitedTakeNoTwentyFirst) {
    install_registration();
    ASSERT_TRUE(connect());
    ASSERT_EQ(flow_state(), "WAITING");
    // Connect has already made its own check against an empty list, so only the check made at
    // completion can notice these twenty accounts.
    rewrite_accounts([](std::vector<Account>& list) {
        for (int i = 0; i < 20; ++i)
            list.push_back(other_account("owner" + std::to_string(i) + "@example.com"));
    });
    std::string url;
    {
        // The address is copied out so that the lock is not held while the browser walks the
        // consent road.
        std::lock_guard lock(url_mutex_);
        url = opened_url_;
    }
    // The page is opened by hand at this point, which guarantees that the twenty accounts are on
    // disk before a code can arrive.
    ASSERT_TRUE(standin_browser(peer_)(url));
    ASSERT_TRUE(wait_for([&] { return flow_state() == "FAILED"; })) << state().dump();
    EXPECT_EQ(state()["flow"]["message"], "Too many Gmail accounts are already connected.");
    const auto addresses = saved_addresses();
    EXPECT_EQ(addresses.size(), 20U);
    EXPECT_EQ(std::find(addresses.begin(), addresses.end(), kAddress), addresses.end());
    EXPECT_FALSE(record_of(kAddress)) << "no record was written";
}

// A code that comes back after the flow's deadline is never taken: the flow has
// expired, the return path is closed, no token is asked for and nothing is saved.
TEST_F(GmailConnect, ACodeAfterTheDeadlineSavesNothing) {
    install_registration();
    make_service(true, kShortFlowLifetime);
    auto started = connect();
    ASSERT_TRUE(started) << started.error();
    // Waiting for EXPIRED first makes the order certain: the page is opened only after the flow
    // has ended.
    ASSERT_TRUE(wait_for([&] { return flow_state() == "EXPIRED"; }));
    EXPECT_EQ(state()["flow"]["message"], "Account setup expired. Connect again when you are ready.");
    std::string url;
    {
        std::lock_guard lock(url_mutex_);
        url = opened_url_;
    }
    (void)standin_browser(peer_)(url);
    // The provider's own list of requests is the evidence: a code without a listener to take it
    // must not lead to an exchange.
    EXPECT_TRUE(peer_.requests("/token").empty());
    EXPECT_EQ(flow_state(), "EXPIRED");
    EXPECT_FALSE(std::filesystem::exists(folder() + "/accounts.json"));
    EXPECT_FALSE(record_of(kAddress));
}

// The accounts file changed between the vault delete and the accounts write: the reply
// is the write's refusal, the account stays listed without its record, and a second
// disconnect completes the removal.
TEST_F(GmailConnect, ADisconnectWhoseAccountsWriteFailsLeavesTheAccountWithoutItsRecord) {
    install_registration();
    make_service(false);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_for([&] { return flow_state() == "CONNECTED"; })) << state().dump();
    const std::string id = state()["accounts"][0]["id"];
    // Armed only now, after the connect has written its record, so the next operation on this
    // target is the remove made by the disconnect.
    vault_->arm(target_of(kAddress), [&](std::string_view) {
        // The id and the number of accounts stay the same. A new name is enough to change the
        // file's digest, and with it the outcome of the write.
        rewrite_accounts([](std::vector<Account>& list) { list[0].name = "Renamed elsewhere"; });
    });
    auto refused = call(Json{{"action", "disconnect"}, {"account_id", id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kAccountsChanged);
    EXPECT_FALSE(record_of(kAddress)) << "the record went first";
    // The account is still listed, under the other writer's name, so the refused write has not
    // replaced that change and the account can be named again for another attempt.
    const Json accounts = state()["accounts"];
    ASSERT_EQ(accounts.size(), 1U);
    EXPECT_EQ(accounts[0]["id"], id);
    EXPECT_EQ(accounts[0]["name"], "Renamed elsewhere");
    // The hook is spent and the record already gone. The disconnect accepts the missing vault
    // entry, reads the accounts file as it now stands, and its write goes through.
    auto removed = call(Json{{"action", "disconnect"}, {"account_id", id}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ((*removed)["accounts"], Json::array());
}

} // namespace
} // namespace selka
