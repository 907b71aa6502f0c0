#pragma once

// The stand-in mail provider for the mail tests: a test CA made at test time naming
// every provider host and 127.0.0.1, the stand-in serving HTTPS with it, and a
// transport that sends every provider host to the stand-in while checking that
// certificate (any other host is refused before a socket is opened).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/authorization_request.hpp"
#include "mail/gmail_service.hpp"
#include "mail/google_registration.hpp"
#include "mail/provider_transport.hpp"
#include "platform/http_client.hpp"
#include "platform/json_full.hpp"

#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace selka::test {

inline constexpr std::string_view kStandinClientId = "1234567890-standin.apps.googleusercontent.com";
inline constexpr std::string_view kStandinClientSecret = "GOCSPX-standin-secret";

class ProviderPeer {
public:
    // Registers the stand-in client (kStandinClientId with kStandinClientSecret).
    // Throws when the stand-in cannot start. `port` 0 lets the stand-in pick one; 443
    // serves it where the provider's names lead, for a program that resolves them.
    explicit ProviderPeer(PeerTls tls = PeerTls::Trusted, std::uint16_t port = 0);

    std::uint16_t port() const { return process_->port(); }
    // The CA file clients trust (the trusted CA, whatever the peer presents).
    std::string ca_file() const { return (certs_.path() / "trusted" / "ca.pem").string(); }
    // The libcurl transport routed to this peer for every provider host.
    std::shared_ptr<HttpTransport> transport() const;
    // The same transport as the managed state the setup step keeps when a test
    // registered it first (a window test's before_setup_step).
    MailProviderTransport managed_transport() const;
    // The registration of the stand-in client.
    static GoogleClientRegistration registration();

    Json control(std::string_view method, std::string_view action,
                 const std::optional<Json>& body = {}) const;
    // The log of requests to `path` since the last reset.
    std::vector<Json> requests(std::string_view path) const;
    void fault(const Json& fault) const { (void)control("POST", "fault", fault); }
    void reset() const;

private:
    TempDir certs_;
    std::filesystem::path served_; // the folder of the certificate the peer presents
    PeerTls tls_;
    std::optional<StandinProcess> process_;
};

inline constexpr std::string_view kHandlerId = "selka-standin-browser.desktop";

// The stand-in browser run as the desktop would run it, one process per page. (GIO reads
// the handler folders once per process, so the desktop's own road is walked once, by
// ConsentWalk.)
BrowserOpener standin_browser(const ProviderPeer& peer);

// The throwaway user's mail folder, checked, with `registration_file` installed as the
// client registration; its path. Throws when either step fails.
std::string prepare_mail_folder(const IsolatedUser& user, const std::string& registration_file);

// `count` plain messages in the inbox, subjects "<tag> 0", "<tag> 1" …, for a seeded
// stand-in mailbox.
Json inbox_messages(const std::string& tag, int count);

// A Subject of `scalars` characters: words with a non-ASCII letter, so a cut lands
// between characters of more than one byte too.
std::string long_subject(std::size_t scalars);
// `inbox_messages(tag, count)` with the message at `at` given the Subject
// `long_subject(scalars)`, folded at every space as a mail library folds a long header.
Json inbox_with_long_subject(const std::string& tag, int count, int at, std::size_t scalars);

// A part of a seeded message: a named attachment, or (no filename) a part the provider
// keeps inline when it is small.
struct AttachedPart {
    std::string filename;
    std::string mime_type;
    std::string bytes;
};
// `size` bytes of a fixed pattern that `seed` shifts.
std::string patterned_bytes(std::size_t size, char seed);
// A multipart message: a UTF-8 plain text, then each part in base64.
std::string mime_message(const std::string& text, const std::vector<AttachedPart>& attached,
                         const std::string& subject = "=?utf-8?q?Caf=C3=A9_plans?=");

// Seeds the stand-in's mailbox for `address` with `messages`, takes a refresh token the
// stand-in issues for it, and saves the account as a connect would: its refresh record
// through `backend`'s vault, its line through the accounts writer. Gives the account id.
std::string save_standin_account(const ProviderPeer& peer, GmailBackend& backend, const std::string& folder,
                                 const std::string& address, const Json& messages);

// Makes the stand-in browser the throwaway user's only https handler.
void install_standin_browser(IsolatedUser& user, const ProviderPeer& peer);
// The same, the browser reaching the stand-in on `port` and checking its certificate
// against `ca_file` (the system bundle, for a program whose world holds the test CA there).
void install_standin_browser(IsolatedUser& user, std::uint16_t port, const std::string& ca_file);

} // namespace selka::test
