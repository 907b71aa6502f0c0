#include "provider_peer.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "mail/gmail_address.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/google_client.hpp"
#include "mail/google_provider.hpp"
#include "mail/registration_file.hpp"
#include "platform/base64.hpp"
#include "platform/http_test_routing.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"
#include "provider_routing.hpp"
#include "selka_tree_paths.hpp"

namespace selka::test {
namespace {

std::vector<std::string> provider_names(bool other_name) {
    if (other_name) return {"other.example", "127.0.0.1"};
    std::vector<std::string> names(google::kProviderHosts.begin(), google::kProviderHosts.end());
    names.emplace_back("127.0.0.1");
    return names;
}

} // namespace

// The trusted CA is made in every mode because ca_file() points into its folder. The members are
// destroyed in reverse order, so process_ goes before certs_, the folder its certificate files
// live in.
ProviderPeer::ProviderPeer(PeerTls tls, std::uint16_t port) : certs_("selka-mailprovider-ca"), tls_(tls) {
    std::filesystem::create_directories(certs_.path() / "trusted");
    make_test_ca(certs_.path() / "trusted", provider_names(tls == PeerTls::OtherName));
    served_ = certs_.path() / "trusted";
    // The second CA signs for the provider's real names, so the issuer is the only thing a client
    // can object to in this mode.
    if (tls == PeerTls::OtherCa) {
        served_ = certs_.path() / "other";
        std::filesystem::create_directories(served_);
        make_test_ca(served_, provider_names(false));
    }
    StandinOptions options{.module = "mailprovider", .port = port};
    if (tls != PeerTls::Plain)
        options.extra_args = {"--tls-cert", (served_ / "server.pem").string(), "--tls-key",
                              (served_ / "server.key").string()};
    auto started = StandinProcess::start(options);
    if (!started) throw std::runtime_error("mail provider stand-in: " + started.error());
    process_.emplace(std::move(*started));
    // Has to come last: reset() goes through control(), which reads the port from process_.
    reset();
}

// Trusts ca_file() whatever the peer presents; with OtherCa the served certificate comes from a
// different CA, which is how a test gets a failing handshake.
std::shared_ptr<HttpTransport> ProviderPeer::transport() const {
    return make_routed_curl_transport(provider_routing(port(), ca_file()));
}

MailProviderTransport ProviderPeer::managed_transport() const {
    return MailProviderTransport{transport()};
}

GoogleClientRegistration ProviderPeer::registration() {
    return GoogleClientRegistration(std::string(kStandinClientId), std::string(kStandinClientSecret));
}

// Uses served_ rather than ca_file(): under OtherCa the two differ, and the constructor's own
// reset() would be refused with the trusted CA. A plain peer gets no CA at all.
Json ProviderPeer::control(std::string_view method, std::string_view action,
                           const std::optional<Json>& body) const {
    std::optional<std::filesystem::path> ca;
    if (tls_ != PeerTls::Plain) ca = served_ / "ca.pem";
    return standin_control(port(), ca, method, action, body);
}

// Reads the log afresh on each call, so a caller can compare sizes to see a new request arrive, as
// the pre-send check test does.
std::vector<Json> ProviderPeer::requests(std::string_view path) const {
    auto log = control("GET", "requests?path=" + std::string(path));
    return log["requests"].get<std::vector<Json>>();
}

// The client is registered again after the wipe, in that order, so codes can still be issued and
// exchanged when a test resets midway.
void ProviderPeer::reset() const {
    (void)control("POST", "reset", Json::object());
    (void)control("POST", "clients",
                  Json{{"client_id", std::string(kStandinClientId)},
                       {"client_secret", std::string(kStandinClientSecret)}});
}

namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

// The C linkage makes this the C library's own variable even though it is declared inside a
// namespace.
extern "C" char** environ;

// Port and CA path are captured by value, so the opener holds no reference to the peer.
BrowserOpener standin_browser(const ProviderPeer& peer) {
    return [port = std::to_string(peer.port()),
            ca = peer.ca_file()](const std::string& url) -> tl::expected<void, std::string> {
        const std::string python = SELKA_PYTHON3;
        std::vector<std::string> args = {python, "-m", "standins.browser", "--port", port, "--ca", ca, url};
        // These pointers lead into the strings of args, so args must be complete before the loop
        // and stay unchanged until the spawn returns.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        // The child is given environ, so both variables must be set before the spawn.
        ScopedEnv env;
        env.set("PYTHONPATH", std::string(SELKA_STANDINS_DIR) + "/standins");
        env.set("PYTHONDONTWRITEBYTECODE", "1");
        pid_t child = 0;
        if (::posix_spawn(&child, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            return tl::make_unexpected(std::string("no browser"));
        // Reaped in the background: the browser waits for the return path's answer.
        std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
        return {};
    };
}

// Subjects and bodies carry the index from 0, so count 2 with tag "Hi" gives "Hi 0" and "Hi 1"; a
// count of 0 gives an empty array.
Json inbox_messages(const std::string& tag, int count) {
    Json messages = Json::array();
    for (int n = 0; n < count; ++n)
        messages.push_back(Json{{"raw", "From: Sender <s@example.com>\r\nTo: owner@example.com\r\nSubject: " +
                                            tag + " " + std::to_string(n) +
                                            "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                                            "Content-Type: text/plain\r\n\r\nBody " +
                                            std::to_string(n) + "\r\n"},
                                {"labelIds", {"INBOX"}}});
    return messages;
}

std::string long_subject(std::size_t scalars) {
    const std::u32string word = U"Zürich-Bericht ";
    std::string subject;
    // Counts characters, not bytes. The word has 15, so 17 gives "Zürich-Bericht Zü": 17
    // characters but 19 bytes, as each ü takes two.
    for (std::size_t n = 0; n < scalars; ++n)
        append_utf8(subject, word[n % word.size()]);
    return subject;
}

Json inbox_with_long_subject(const std::string& tag, int count, int at, std::size_t scalars) {
    Json messages = inbox_messages(tag, count);
    std::string folded;
    // Going byte by byte is sound because no byte of a multi-byte UTF-8 character equals a space.
    // The space is kept after the line break, so unfolding restores the subject.
    for (const char c : long_subject(scalars))
        folded += c == ' ' ? std::string("\r\n ") : std::string(1, c);
    // `at` must lie between 0 and count - 1. Only the raw text is replaced; the entry keeps its
    // INBOX label.
    messages[static_cast<std::size_t>(at)]["raw"] =
        "From: Sender <s@example.com>\r\nTo: owner@example.com\r\nSubject: " + folded +
        "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "The long one\r\n";
    return messages;
}

std::string patterned_bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    // As 31 is odd, each run of 256 bytes holds every byte value once, zero and line breaks
    // included. With seed 'a' (97) the bytes start 97, 128, 159, and index 6 wraps from 283 to 27.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xff);
    return bytes;
}

// The Message-ID is the same for every message built here, and the reply tests expect it in
// In-Reply-To. The text goes in unencoded, so it must not contain a line starting with "--b1".
std::string mime_message(const std::string& text, const std::vector<AttachedPart>& attached,
                         const std::string& subject) {
    std::string raw =
        "From: Sender <s@example.com>\r\nTo: owner@example.com\r\nSubject: " + subject +
        "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m1@example.com>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
        text + "\r\n";
    for (const AttachedPart& part : attached) {
        raw += "--b1\r\nContent-Type: " + part.mime_type + "\r\nContent-Transfer-Encoding: base64\r\n";
        if (!part.filename.empty())
            raw += "Content-Disposition: attachment; filename=\"" + part.filename + "\"\r\n";
        raw += "\r\n" + base64_encode(part.bytes) + "\r\n";
    }
    return raw + "--b1--\r\n";
}

std::string save_standin_account(const ProviderPeer& peer, GmailBackend& backend, const std::string& folder,
                                 const std::string& address, const Json& messages) {
    // The code is requested and then exchanged with this same verifier and redirect, since the
    // exchange has to match what the code was issued for.
    constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    constexpr std::string_view kRedirect = "http://127.0.0.1:8123/";
    (void)peer.control("POST", "accounts", Json{{"address", address}, {"mailbox", {{"messages", messages}}}});
    const std::string code = peer.control("POST", "code",
                                          Json{{"client_id", std::string(kStandinClientId)},
                                               {"redirect_uri", std::string(kRedirect)},
                                               {"code_verifier", std::string(kVerifier)},
                                               {"address", address}})["code"]
                                 .get<std::string>();
    const auto registration = ProviderPeer::registration();
    auto tokens = GoogleClient(peer.transport()).exchange_code(registration, code, kVerifier, kRedirect);
    if (!tokens || !tokens->refresh_token) throw std::runtime_error("the stand-in issued no refresh token");
    const Account account{derive_account_id(registration, address), address, "Mail", "PERSONAL",
                          1'700'000'000};
    auto record =
        encode_refresh_record(registration.client_id, account.id, account.address, *tokens->refresh_token);
    if (!record) throw std::runtime_error(record.error());
    // The credential is stored before the account is listed, so a failure here throws while the
    // accounts file is still untouched.
    if (auto written =
            backend.write_credential(std::string(kAccountEntryPrefix) + account.id, record->view());
        !written)
        throw std::runtime_error(written.error());
    // Existing accounts are loaded and the new one is appended, so repeated calls with different
    // addresses build up a list. The digest of what was loaded goes along to the writer.
    auto loaded = load_gmail_accounts(folder, registration);
    if (!loaded) throw std::runtime_error(loaded.error());
    Accounts accounts = loaded->accounts;
    accounts.schema = std::string(kAccountsSchema);
    accounts.client_fingerprint = client_fingerprint(registration);
    accounts.accounts.push_back(account);
    auto saved = write_gmail_accounts(folder, encode_gmail_accounts(accounts).value(), loaded->digest,
                                      [] { return tl::expected<void, std::string>{}; });
    if (!saved) throw std::runtime_error(saved.error());
    return account.id;
}

// The folder is checked before the registration is installed into it, and it sits under the same
// config directory that the real-program test prepares as its data directory.
std::string prepare_mail_folder(const IsolatedUser& user, const std::string& registration_file) {
    const std::string folder = (user.config_home() / "org.ormin.selka.sprig" / "gmail").string();
    if (auto checked = check_gmail_storage(folder); !checked) throw std::runtime_error(checked.error());
    if (auto installed = install_google_client_registration(folder, registration_file); !installed)
        throw std::runtime_error(installed.error());
    return folder;
}

void install_standin_browser(IsolatedUser& user, const ProviderPeer& peer) {
    install_standin_browser(user, peer.port(), peer.ca_file());
}

void install_standin_browser(IsolatedUser& user, std::uint16_t port, const std::string& ca_file) {
    const auto system_dirs = user.root() / "system";
    test::IsolatedUser::make_private_dir(system_dirs);
    // Only the throwaway user's folders count: no handler of the machine is seen.
    user.env().set("XDG_DATA_DIRS", system_dirs.string());
    // Both search paths lead to a folder to which nothing is added here, leaving the handler and
    // defaults written below as the ones to find.
    user.env().set("XDG_CONFIG_DIRS", system_dirs.string());
    // The file name must equal kHandlerId, as mimeapps.list refers to the handler by it. The
    // variables are set through env in the Exec line because the desktop launches this command
    // itself, and it puts the page's address in place of %u.
    write_text(user.data_home() / "applications" / std::string(kHandlerId),
               "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
               "MimeType=x-scheme-handler/https;\n"
               "Exec=/usr/bin/env PYTHONPATH=" +
                   std::string(SELKA_STANDINS_DIR) +
                   "/standins PYTHONDONTWRITEBYTECODE=1 " SELKA_PYTHON3 " -m standins.browser --port " +
                   std::to_string(port) + " --ca " + ca_file + " %u\n");
    write_text(user.config_home() / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=" + std::string(kHandlerId) + "\n");
}

} // namespace selka::test
