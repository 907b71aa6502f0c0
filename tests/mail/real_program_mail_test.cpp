// The built program end to end against the stand-in mail provider at the provider's own
// host names over real TLS. A copy of the program with the stand-in client's registration
// beside it runs in a network namespace of its own (the test's) and a mount namespace of
// its own, where a hosts file sends the provider's names to 127.0.0.1 and the system's CA
// bundle holds only the stand-in's test CA; the stand-in listens on port 443, and the
// stand-in browser is the throwaway user's https handler, approving at the stand-in and
// following the redirect to the program's loopback. The page is driven from outside
// through the engine's remote inspector: connect, read, reply, review and send, each
// checked at the provider (`GET /__control/sent`) and on the page; then a program killed
// after a prepare or during the send's pre-send check, started again, sends its recovered
// draft exactly once.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail/google_provider.hpp"
#include "mail_page_window.hpp"
#include "platform/base64.hpp"
#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "provider_peer.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/remote_page.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace selka {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kSystemHosts = "/etc/hosts";
constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::uint16_t kProviderPort = 443;
constexpr auto kPageWait = 90s;

// The test's network namespace is not the first process's; where that one cannot be
// read, a namespace holding nothing but its loopback is taken for the test's own.
bool in_own_network() {
    std::error_code unreadable;
    const fs::path first = fs::read_symlink("/proc/1/ns/net", unreadable);
    if (!unreadable) return fs::read_symlink("/proc/self/ns/net") != first;
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool loopback_only = true;
    for (int n = 0; std::getline(devices, line); ++n) {
        if (n < 2) continue; // the table's two heading lines
        ++interfaces;
        const auto name = line.substr(line.find_first_not_of(' '));
        loopback_only = loopback_only && name.starts_with("lo:");
    }
    return interfaces > 0 && loopback_only;
}

// Why the world this test needs cannot be made here, or nothing when it can: a network
// namespace of its own (so port 443 and the names are the test's alone), a mount
// namespace for the program, and the system files to lay the test's over.
std::optional<std::string> missing_world() {
    if (!in_own_network()) return "the test runs in the machine's own network namespace (no namespaces here)";
    for (std::string_view file : {kSystemHosts, kSystemBundle})
        if (!fs::is_regular_file(file)) return std::string(file) + " is not a file here";
    SpawnOptions probe;
    probe.program = "/usr/bin/unshare";
    probe.argv = {"/usr/bin/unshare", "--mount", "true"};
    auto child = ChildProcess::spawn(probe);
    if (!child || child->wait() != tl::expected<ChildExit, int>(ChildExit::exited(0)))
        return "no mount namespace can be made here";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kProviderPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (!bound) return "port 443 cannot be bound here";
    return std::nullopt;
}

// A free port on the loopback of the test's namespace, for the inspector.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

std::string message_id(int n) {
    return "<t" + std::to_string(n) + "@example.com>";
}

// A plain message as the stand-in seeds it; `internal_date` orders the list (newest first).
json seeded(const std::string& id, const std::string& raw, int internal_date,
            const std::optional<std::string>& thread = std::nullopt) {
    json entry{{"id", id}, {"raw", raw}, {"labelIds", {"INBOX"}}, {"internalDate", internal_date}};
    if (thread) entry["threadId"] = *thread;
    return entry;
}

// The mailbox: a message to reply to, one whose headers are folded with a TAB, one with an
// empty body, and a thread of 62 messages whose last carries the 61 ids before it.
json mailbox() {
    json messages = json::array();
    for (int n = 1; n <= 62; ++n) {
        std::string raw =
            std::string(n == 62 ? "From: Last <last@example.com>\r\n" : "From: Sender <s@example.com>\r\n") +
            "To: owner@example.com\r\nSubject: Long thread\r\n"
            "Date: Mon, 14 Dec 2026 08:00:00 +0000\r\nMessage-ID: " +
            message_id(n) + "\r\n";
        if (n > 1) {
            raw += "In-Reply-To: " + message_id(n - 1) + "\r\nReferences:";
            for (int earlier = 1; earlier < n; ++earlier)
                raw += (earlier == 1 ? " " : "\r\n ") + message_id(earlier);
            raw += "\r\n";
        }
        raw += "Content-Type: text/plain; charset=utf-8\r\n\r\nMessage " + std::to_string(n) + "\r\n";
        messages.push_back(seeded("t" + std::to_string(n), raw, 1'000 + n, "thread-long"));
    }
    messages.push_back(seeded(
        "m-plans", test::mime_message("Are you coming on Saturday?", {}, "Plans for Saturday"), 5'000));
    messages.push_back(
        seeded("m-tab",
               "From: Folded\r\n\tSender <tab@example.com>\r\nTo: owner@example.com\r\n"
               "Subject: Folded\r\n\twith a tab\r\nDate: Tue, 15 Dec 2026\r\n\t09:00:00 +0000\r\n"
               "Message-ID: <tab@example.com>\r\nMIME-Version: 1.0\r\n"
               "Content-Type: text/plain;\r\n\tcharset=utf-8\r\n\r\nRead across the fold.\r\n",
               6'000));
    messages.push_back(seeded("m-empty",
                              "From: Quiet <quiet@example.com>\r\nTo: owner@example.com\r\n"
                              "Subject: Nothing inside\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
                              "Message-ID: <empty@example.com>\r\nContent-Type: text/plain\r\n\r\n",
                              7'000));
    return messages;
}

// A header's value in a sent message, unfolded; empty when it is not there.
std::string header(const std::string& raw, const std::string& name) {
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    const std::string mark = name + ": ";
    std::size_t at = head.rfind("\r\n" + mark);
    if (at == std::string::npos) {
        if (!head.starts_with(mark)) return {};
        at = 0;
    } else {
        at += 2;
    }
    std::string value;
    for (std::size_t pos = at + mark.size(); pos < head.size(); ++pos) {
        if (head.compare(pos, 2, "\r\n") == 0) {
            if (pos + 2 < head.size() && (head[pos + 2] == ' ' || head[pos + 2] == '\t')) {
                ++pos;
                continue;
            }
            break;
        }
        value += head[pos];
    }
    return value;
}

// The text a single-part sent message carries (its body travels in base64).
std::string body_text(const std::string& raw) {
    std::string encoded = raw.substr(raw.find("\r\n\r\n") + 4);
    std::erase(encoded, '\r');
    std::erase(encoded, '\n');
    auto bytes = base64_decode(encoded);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(not base64)");
}

// What the mail area and its outgoing editor show.
constexpr std::string_view kShown = R"js(
    const mail = document.querySelector('.selka-postwell');
    if (!mail) return {mounted: false};
    const text = (root, selector) => { const found = root ? root.querySelector(selector) : null; return found ? found.textContent : null; };
    const view = document.querySelector('.postwell-outgoing');
    const to = view ? view.querySelector('.postwell-outgoing-to') : null;
    const named = (name) => view ? Array.from(view.querySelectorAll('button')).find((b) => b.textContent === name) || null : null;
    return {
        mounted: true, busy: mail.getAttribute('aria-busy'),
        notice: text(mail, '.postwell-notice'), alert: text(mail, '.postwell-alert'),
        rows: Array.from(mail.querySelectorAll('.postwell-list .postwell-row'), (row) =>
            [row.querySelector('.postwell-sender')?.textContent ?? '', row.querySelector('.postwell-title')?.textContent ?? '']),
        subject: text(mail, '.postwell-subject-line'), body: text(mail, '.postwell-body'),
        open: Boolean(view), outgoingBusy: view ? view.getAttribute('aria-busy') : null,
        outgoingAlert: text(view, '.postwell-outgoing-alert'),
        review: text(view, '.postwell-outgoing-review h4'),
        send: named('Send this message') ? named('Send this message').disabled : null,
        keep: named('Keep draft') ? named('Keep draft').disabled : null,
        outcome: text(view, '.postwell-outgoing-result'),
        to: to ? to.value : null, locked: to ? to.readOnly : null,
        states: view ? Array.from(view.querySelectorAll('.postwell-outgoing-operations li[data-state]'), (li) => li.dataset.state) : [],
        saved: view ? Array.from(view.querySelectorAll('.postwell-outgoing-drafts .postwell-title'), (t) => t.textContent) : [],
        history: Boolean(view && view.querySelector('.postwell-outgoing-history')),
    };
)js";

constexpr std::string_view kPanel = R"js(
    const panel = document.querySelector('.postwell-connect');
    if (!panel) return {mounted: false};
    return {
      mounted: true, busy: panel.getAttribute('aria-busy'),
      status: panel.querySelector('.postwell-connect-status').textContent,
      accounts: [...panel.querySelectorAll('.postwell-connection')].map((item) => [
        item.querySelector('.postwell-connection-address').textContent,
        item.querySelector('.postwell-connection-meta').textContent]),
      form: panel.querySelector('fieldset').disabled,
      text: panel.textContent,
    };
)js";

class RealProgramMail : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        if (auto missing = missing_world())
            GTEST_SKIP() << "the program's own world cannot be made: " << *missing;
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-real-program-mail");
        user_->keep_display(display, bus);
        user_->env().set("LANGUAGE", "en_US");
        peer_.emplace(test::PeerTls::Trusted, kProviderPort);
        (void)peer_->control("POST", "accounts",
                             json{{"address", "owner@example.com"}, {"mailbox", {{"messages", mailbox()}}}});

        // The program's copy, with the registration where the program looks for it.
        const fs::path program_dir = user_->root() / "program";
        fs::create_directories(program_dir / "gmail");
        fs::permissions(program_dir, fs::perms(0755));
        fs::permissions(program_dir / "gmail", fs::perms(0755));
        program_ = program_dir / fs::path(SELKA_EXECUTABLE).filename();
        std::error_code linked;
        fs::create_hard_link(SELKA_EXECUTABLE, program_, linked);
        if (linked) fs::copy_file(SELKA_EXECUTABLE, program_);
        write_file(program_dir / "gmail" / "google-desktop-client.json",
                   test::read_file(SELKA_GMAIL_SETUP_FIXTURE), fs::perms(0644));

        // The names of every host the program speaks to lead here; the bundle trusts the
        // stand-in's CA alone.
        std::string hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1";
        for (std::string_view name : google::kProviderHosts)
            hosts += " " + std::string(name);
        hosts += " " + std::string(google::kCertificateHost) + "\n";
        hosts_ = user_->root() / "hosts";
        write_file(hosts_, hosts, fs::perms(0644));
        bundle_ = user_->root() / "ca-certificates.crt";
        write_file(bundle_, test::read_file(peer_->ca_file()), fs::perms(0644));
        test::install_standin_browser(*user_, kProviderPort, std::string(kSystemBundle));

        // Core setup completed by an earlier run.
        data_dir_ = user_->config_home() / "org.ormin.selka.sprig";
        ASSERT_NO_FATAL_FAILURE(test::prepare_data_dir(data_dir_, true));
    }

    void TearDown() override { stop(); }

    // Starts the program in a mount namespace of its own with the test's hosts file and CA
    // bundle over the system's, and reaches its page; the onboarding walk-through that
    // opens over a completed setup is closed.
    void start() {
        const std::uint16_t inspector = free_port();
        ++runs_;
        const fs::path out = user_->root() / ("program-" + std::to_string(runs_) + ".log");
        log_ = UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        SpawnOptions options;
        options.program = "/usr/bin/unshare";
        options.argv = {"/usr/bin/unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "/bin/sh",
                        "-c",
                        "mount --bind \"$1\" \"$2\" && mount --bind \"$3\" \"$4\" && exec \"$5\"",
                        "sh",
                        hosts_.string(),
                        std::string(kSystemHosts),
                        bundle_.string(),
                        std::string(kSystemBundle),
                        program_.string()};
        // The throwaway user's data folders hide the machine's handlers, and with them
        // the machine's settings schemas, which the toolkit needs; those are named alone.
        options.environment_overrides = {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" +
                                             std::to_string(inspector),
                                         "GSETTINGS_SCHEMA_DIR=/usr/share/glib-2.0/schemas"};
        options.standard_output = ChildStdio::borrow(log_.get());
        options.standard_error = ChildStdio::borrow(log_.get());
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << child.error().message();
        program_run_.emplace(std::move(*child));
        // The page is awaited while the program lives.
        const auto deadline = std::chrono::steady_clock::now() + kPageWait;
        auto page = test::RemotePage::connect(inspector, 1s);
        while (!page && std::chrono::steady_clock::now() < deadline) {
            auto ended = program_run_->peek_exit();
            ASSERT_FALSE(ended && *ended) << "the program ended before its page showed:\n" << program_log();
            page = test::RemotePage::connect(inspector, 1s);
        }
        ASSERT_TRUE(page) << page.error() << "\n" << program_log();
        page_.emplace(std::move(*page));

        constexpr std::string_view kWalkthrough = R"js(
            const root = document.getElementById('selka-onboarding-root');
            const close = root ? Array.from(root.querySelectorAll('button')).find((b) => b.textContent === 'Close setup') : null;
            if (close && !root.hidden) { close.click(); return 'closing'; }
            const stage = document.getElementById('stage');
            return !stage || stage.inert ? 'held' : 'open';
        )js";
        // The dialog shows before its first read answers: its button is awaited.
        ASSERT_EQ(page_when(kWalkthrough, [](const json& s) { return s == "closing"; }), "closing");
        ASSERT_EQ(page_when(kWalkthrough, [](const json& s) { return s == "open"; }), "open");
    }

    // Kills the program (and the engine's helpers of its group) as a power cut would.
    void kill_program() {
        if (!program_run_) return;
        (void)program_run_->kill_group(SIGKILL);
        (void)program_run_->wait();
        program_run_.reset();
        page_.reset();
    }

    void stop() { kill_program(); }

    std::string program_log() const {
        return test::read_file(user_->root() / ("program-" + std::to_string(runs_) + ".log"));
    }

    json page(std::string_view body) {
        if (!page_) return json();
        auto value = page_->run(body);
        EXPECT_TRUE(value) << value.error();
        return value ? *value : json();
    }

    // Polls the page until `done` holds for what `body` answers; the last answer either way.
    json page_when(std::string_view body, const std::function<bool(const json&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPageWait;
        json last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = page(body);
            if (done(last)) return last;
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    json shown_when(const std::function<bool(const json&)>& done) {
        return page_when(
            kShown, [&](const json& v) { return v["mounted"] == true && v["busy"] == "false" && done(v); });
    }

    json outgoing_when(const std::function<bool(const json&)>& done) {
        return page_when(kShown, [&](const json& v) {
            return v["open"] == true && v["outgoingBusy"] == "false" &&
                   (done(v) || v["outgoingAlert"].is_string());
        });
    }

    // Presses the first enabled button named `name` under `where`; polls until one can be
    // pressed.
    void press(std::string_view where, std::string_view name) {
        const json pressed = page_when(
            "const found = Array.from(document.querySelectorAll(" + json(std::string(where)).dump() +
                ")).find((b) => b.textContent === " + json(std::string(name)).dump() +
                " && !b.matches(':disabled')); if (!found) return false; "
                "found.click(); return true;",
            [](const json& p) { return p == true; });
        ASSERT_EQ(pressed, true) << name << ": " << page(kShown);
    }

    // Opens the listed message whose row reads `sender` and `subject`.
    void open_row(const std::string& sender, const std::string& subject) {
        const json clicked =
            page_when("const row = Array.from(document.querySelectorAll('.selka-postwell .postwell-list "
                      ".postwell-row')).find((r) => "
                      "r.querySelector('.postwell-sender')?.textContent === " +
                          json(sender).dump() + " && r.querySelector('.postwell-title')?.textContent === " +
                          json(subject).dump() + "); if (!row) return false; row.click(); return true;",
                      [](const json& c) { return c == true; });
        ASSERT_EQ(clicked, true) << sender << " / " << subject << ": " << page(kShown);
    }

    // A field of the outgoing editor typed as the owner types: its value and its input event.
    void type(std::string_view field, const std::string& value) {
        page("const node = document.querySelector('.postwell-outgoing-" + std::string(field) +
             "'); node.value = " + json(value).dump() +
             "; node.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    }

    // The mail area as the owner opens it without Manor pairing.
    void open_mail() {
        const json pressed = page_when("const open = document.getElementById('btn-open-local-mail');"
                                       "if (!open || open.disabled) return false; open.click(); return true;",
                                       [](const json& p) { return p == true; });
        ASSERT_EQ(pressed, true) << "the mail area without Manor pairing";
    }

    // Connects owner@example.com from the account panel once its first state read has
    // settled (the form is redrawn until then); returns once the account is listed.
    void connect() {
        json panel = page_when(kPanel, [](const json& p) {
            return p["mounted"] == true && p["form"] == false && p["busy"] == "false";
        });
        ASSERT_EQ(panel["status"], "Account connections are managed on this computer.")
            << panel << program_log();
        // Typed as the owner types, then pressed; until the panel takes the press (it shows
        // itself busy at once), which a redraw of the form can still refuse.
        const json taken = page_when(
            "const panel = document.querySelector('.postwell-connect');"
            "const type = (selector, text) => { const field = panel.querySelector(selector); field.focus();"
            "  field.value = text; field.dispatchEvent(new Event('input', {bubbles: true})); };"
            "type('input[type=\"email\"]', 'owner@example.com'); type('input[type=\"text\"]', 'Home');"
            "const button = [...panel.querySelectorAll('button')].find((b) => b.textContent === 'Connect "
            "Gmail');"
            "if (!button || button.matches(':disabled')) return false;"
            "button.click(); return panel.getAttribute('aria-busy') === 'true';",
            [](const json& t) { return t == true; });
        ASSERT_EQ(taken, true) << page(kPanel);
        panel = page_when(kPanel,
                          [](const json& p) { return p["accounts"].size() == 1 && p["busy"] == "false"; });
        ASSERT_EQ(panel["accounts"].size(), 1U)
            << panel << peer_->control("GET", "browser-reports") << program_log();
    }

    // Reviews what the editor holds and sends it; the outcome shown.
    json review_and_send() {
        press(".postwell-outgoing button", "Review message");
        json view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
        EXPECT_EQ(view["send"], false) << view;
        page("document.querySelector('.postwell-outgoing-send').click(); return true;");
        return outgoing_when([](const json& v) { return v["outcome"].is_string(); });
    }

    // Started again, the outgoing history open once it shows `operations` rows.
    json restart_into_history(std::size_t operations) {
        kill_program();
        start();
        open_mail();
        shown_when([](const json& v) { return v["rows"].size() >= 4; });
        press(".selka-postwell button", "Outgoing history");
        return outgoing_when(
            [&](const json& v) { return v["history"] == true && v["states"].size() == operations; });
    }

    // After a kill left one prepared operation titled `title`: the program started
    // again offers it in Saved drafts; "Edit and review", Review and Send put exactly one
    // copy at the provider, the draft leaves Saved drafts, the earlier operation reads
    // abandoned beside the sent one, and another start offers nothing and sends nothing.
    // The one message sent.
    json send_recovered_once(const std::string& title) {
        json view = restart_into_history(1);
        if (HasFatalFailure()) return json();
        EXPECT_EQ(view["saved"], json::array({title})) << view;
        EXPECT_EQ(view["states"], json::array({"PREPARED"})) << view;
        page("document.querySelector('.postwell-outgoing-drafts .postwell-row').click(); return true;");
        page_when("return Boolean(document.querySelector('.postwell-outgoing-saved'));",
                  [](const json& shown) { return shown == true; });
        press(".postwell-outgoing button", "Edit and review");
        outgoing_when([](const json& v) { return v["keep"] == false; });
        view = review_and_send();
        EXPECT_EQ(view["outcome"], "Sent.") << view << program_log();
        const json messages = sent();
        EXPECT_EQ(messages.size(), 1U) << messages;

        press(".postwell-outgoing button", "Outgoing history");
        view = outgoing_when([](const json& v) { return v["history"] == true && v["states"].size() == 2; });
        EXPECT_EQ(view["saved"], json::array()) << view;
        json states = view["states"];
        std::sort(states.begin(), states.end());
        EXPECT_EQ(states, json::array({"ABANDONED", "SENT"})) << view;

        view = restart_into_history(2);
        EXPECT_EQ(view["saved"], json::array()) << view;
        EXPECT_EQ(sent().size(), 1U) << "exactly one copy at the provider";
        return messages.empty() ? json() : messages[0];
    }

    json sent() { return peer_->control("GET", "sent")["sent"]; }

    std::optional<test::IsolatedUser> user_;
    std::optional<test::ProviderPeer> peer_;
    fs::path program_;
    fs::path hosts_;
    fs::path bundle_;
    fs::path data_dir_;
    int runs_ = 0;
    UniqueFd log_;
    std::optional<ChildProcess> program_run_;
    std::optional<test::RemotePage> page_;
};

TEST_F(RealProgramMail, ConnectsReadsRepliesAndSendsOnceAtTheProvidersNames) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_mail());

    // Connect: the program opens the consent page in the handler for https, which approves
    // at the stand-in and comes back to the program's loopback.
    ASSERT_NO_FATAL_FAILURE(connect());
    const json panel = page(kPanel);
    ASSERT_EQ(panel["accounts"], json::array({json::array({"owner@example.com", "personal · Connected"})}))
        << panel << peer_->control("GET", "browser-reports") << program_log();
    const json reports = peer_->control("GET", "browser-reports")["reports"];
    ASSERT_EQ(reports.size(), 1U) << reports;
    EXPECT_EQ(
        reports[0]["url"].get<std::string>().rfind(std::string(google::kAuthorizationEndpoint) + "?", 0), 0U)
        << reports;
    EXPECT_EQ(reports[0]["status"], 302) << reports;
    EXPECT_EQ(reports[0]["followed"]["status"], 200) << reports;

    // Read: a message folded with a TAB and one with an empty body open.
    json view = shown_when([](const json& v) { return v["rows"].size() >= 4; });
    ASSERT_GE(view["rows"].size(), 4U) << view;
    // The provider's first page, the twenty newest, in the provider's order: newest first.
    json newest = json::array({json::array({"Quiet <quiet@example.com>", "Nothing inside"}),
                               json::array({"Folded Sender <tab@example.com>", "Folded with a tab"}),
                               json::array({"Sender <s@example.com>", "Plans for Saturday"}),
                               json::array({"Last <last@example.com>", "Long thread"})});
    while (newest.size() < 20)
        newest.push_back(json::array({"Sender <s@example.com>", "Long thread"}));
    EXPECT_EQ(view["rows"], newest) << view;
    struct Opened {
        const char* sender;
        const char* subject;
        const char* body;
    };
    for (const Opened& c :
         {Opened{"Folded Sender <tab@example.com>", "Folded with a tab", "Read across the fold.\r\n"},
          Opened{"Quiet <quiet@example.com>", "Nothing inside", ""}}) {
        ASSERT_NO_FATAL_FAILURE(open_row(c.sender, c.subject));
        view = shown_when([&](const json& v) { return v["subject"] == c.subject || v["alert"].is_string(); });
        EXPECT_EQ(view["alert"], nullptr) << c.subject << ": " << view;
        EXPECT_EQ(view["notice"], "Full message text loaded.") << c.subject << ": " << view;
        EXPECT_EQ(view["body"], c.body) << c.subject << ": " << view;
    }

    // Reply, review, send: exactly one message at the provider, as typed and threaded.
    ASSERT_NO_FATAL_FAILURE(open_row("Sender <s@example.com>", "Plans for Saturday"));
    shown_when([](const json& v) { return v["subject"] == "Plans for Saturday"; });
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "Write a reply"));
    view = outgoing_when([](const json& v) { return v["locked"] == true; });
    EXPECT_EQ(view["to"], "s@example.com") << view;
    type("body", "Yes, see you on Saturday.");
    view = review_and_send();
    ASSERT_EQ(view["outcome"], "Sent.") << view << program_log();
    json messages = sent();
    ASSERT_EQ(messages.size(), 1U) << messages;
    std::string raw = messages[0]["raw"];
    EXPECT_EQ(messages[0]["address"], "owner@example.com") << messages;
    EXPECT_EQ(header(raw, "To"), "s@example.com") << raw;
    EXPECT_EQ(header(raw, "Subject"),
              "=?UTF-8?B?" + base64_encode(std::string("Re: Plans for Saturday")) + "?=")
        << raw;
    EXPECT_EQ(header(raw, "In-Reply-To"), "<m1@example.com>") << raw;
    EXPECT_EQ(header(raw, "References"), "<m1@example.com>") << raw;
    EXPECT_EQ(body_text(raw), "Yes, see you on Saturday.") << raw;

    // The reply to the 62nd message of its thread leaves once, its chain trimmed to the
    // first id and the latest ones, then the source's own.
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Discard editor and start new message"));
    ASSERT_NO_FATAL_FAILURE(open_row("Last <last@example.com>", "Long thread"));
    shown_when([](const json& v) { return v["body"] == "Message 62\r\n"; });
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "Write a reply"));
    view = outgoing_when([](const json& v) { return v["locked"] == true && v["to"] == "last@example.com"; });
    ASSERT_EQ(view["to"], "last@example.com") << view;
    type("body", "The end of a long thread.");
    view = review_and_send();
    ASSERT_EQ(view["outcome"], "Sent.") << view << program_log();
    messages = sent();
    ASSERT_EQ(messages.size(), 2U) << messages;
    raw = messages[1]["raw"];
    std::string chain = message_id(1);
    for (int n = 13; n <= 62; ++n)
        chain += " " + message_id(n);
    EXPECT_EQ(header(raw, "In-Reply-To"), message_id(62)) << raw;
    EXPECT_EQ(header(raw, "References"), chain) << raw;
    EXPECT_EQ(messages[1]["threadId"], "thread-long") << messages;
    EXPECT_EQ(body_text(raw), "The end of a long thread.") << raw;
}

// A program killed while a send it was asked for has not yet left: after a review
// prepared a new message, or while the send's pre-send check re-reads the message a
// reply answers. Started again, it offers the draft in Saved drafts; sent through
// "Edit and review" it leaves once, leaves Saved drafts, and the next start offers
// nothing more to send.
TEST_F(RealProgramMail, ADraftLeftByAKillAfterItsReviewIsSentOnceAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_mail());
    ASSERT_NO_FATAL_FAILURE(connect());
    shown_when([](const json& v) { return v["rows"].size() >= 4; });

    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "New message"));
    json view = outgoing_when([](const json& v) { return v["keep"] == false; });
    type("to", "friend@example.com");
    type("subject", "Minutes");
    type("body", "The minutes of Tuesday.");
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;
    kill_program();

    const json sent_once = send_recovered_once("Minutes");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(header(sent_once["raw"], "To"), "friend@example.com") << sent_once;
    EXPECT_EQ(body_text(sent_once["raw"]), "The minutes of Tuesday.") << sent_once;
}

TEST_F(RealProgramMail, AReplyLeftByAKillDuringThePreSendCheckIsSentOnceAfterTheRestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_mail());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(open_row("Sender <s@example.com>", "Plans for Saturday"));
    shown_when([](const json& v) { return v["subject"] == "Plans for Saturday"; });
    ASSERT_NO_FATAL_FAILURE(press(".selka-postwell button", "Write a reply"));
    json view = outgoing_when([](const json& v) { return v["locked"] == true; });
    type("body", "Saturday suits me.");
    ASSERT_NO_FATAL_FAILURE(press(".postwell-outgoing button", "Review message"));
    view = outgoing_when([](const json& v) { return v["review"] == "Review this exact message"; });
    ASSERT_EQ(view["send"], false) << view;

    // The pre-send check reads the source message again; the stand-in holds that read
    // while the program is killed.
    const std::string source = "/gmail/v1/users/me/messages/m-plans";
    const std::size_t seen = peer_->requests(source).size();
    peer_->fault(json{{"path", source}, {"delay_ms", 30'000}, {"count", 1}});
    page("document.querySelector('.postwell-outgoing-send').click(); return true;");
    const auto deadline = std::chrono::steady_clock::now() + kPageWait;
    while (peer_->requests(source).size() == seen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(peer_->requests(source).size(), seen) << "the send did not re-read its source";
    kill_program();
    ASSERT_EQ(sent().size(), 0U);

    const json sent_once = send_recovered_once("Re: Plans for Saturday");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(header(sent_once["raw"], "To"), "s@example.com") << sent_once;
    EXPECT_EQ(header(sent_once["raw"], "In-Reply-To"), "<m1@example.com>") << sent_once;
    EXPECT_EQ(body_text(sent_once["raw"]), "Saturday suits me.") << sent_once;
}

} // namespace
} // namespace selka
