#pragma once

// The one mail service every mail operation shares: the folder and fixed settings of the
// mail area, the backend (the only road to the vault, the browser and the provider), an
// outgoing-mail slot, and behind one lock the state that changes while the application
// runs. The saved accounts, the registration and the refresh records live on disk and in
// the vault, never here; nothing of the service is written anywhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "mail/authorization_request.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/gmail_rest.hpp"
#include "mail/google_client.hpp"
#include "platform/http_client.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

// Defined by the operations that fill them: the connect flow and the read caches.
struct PendingConnectFlow;
struct MessageCacheEntry;
struct CursorCacheEntry;
struct AttachmentCacheEntry;

inline constexpr std::chrono::seconds kGmailFlowLifetime{300};

// The read caches' clock: monotonic, replaced by tests to age entries without waiting.
using MonotonicInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicInstant()>;
inline constexpr std::string_view kGmailSetupBusy = "Gmail setup is busy. Try again.";

// The operations of the mail area that leave the process. One implementation; each
// answers its result or a failure text. Later operations add their own members.
class GmailBackend {
public:
    virtual ~GmailBackend() = default;
    virtual tl::expected<void, std::string> check_keyring_entry(std::string_view entry,
                                                                const GmailCheck& check) = 0;
    virtual tl::expected<void, std::string> open_authorization(const std::string& url) = 0;
    virtual tl::expected<TokenResponse, std::string>
    exchange_code(const GoogleClientRegistration& registration, std::string_view code,
                  std::string_view verifier, std::string_view redirect_uri) = 0;
    virtual tl::expected<TokenResponse, RefreshFailure>
    refresh_access_token(const GoogleClientRegistration& registration, std::string_view refresh_token) = 0;
    virtual tl::expected<std::string, std::string> fetch_profile(std::string_view access_token) = 0;
    virtual tl::expected<void, std::string> write_credential(std::string_view entry,
                                                             std::span<const std::uint8_t> secret) = 0;
    virtual tl::expected<SecureBytes, std::string> read_credential(std::string_view entry) = 0;
    virtual tl::expected<void, std::string> delete_credential(std::string_view entry) = 0;
    // Where the vault keeps a refresh record written now.
    virtual CredentialStore credential_store() = 0;
    virtual tl::expected<FolderPage, std::string>
    list_folder_page(std::string_view access_token, std::string_view search_text, std::string_view folder,
                     const std::optional<std::string>& page_token, const MailSourceCheck& source_check) = 0;
    virtual tl::expected<Json, std::string> get_full_message(std::string_view access_token,
                                                             std::string_view message_id) = 0;
    virtual tl::expected<Json, std::string> list_labels(std::string_view access_token,
                                                        const MailSourceCheck& source_check) = 0;
    virtual tl::expected<Json, std::string> get_attachment(std::string_view access_token,
                                                           std::string_view message_id,
                                                           std::string_view attachment_id,
                                                           const MailSourceCheck& source_check) = 0;
    virtual tl::expected<Json, std::string> send_message(std::string_view access_token,
                                                         std::string_view raw_message,
                                                         const std::optional<std::string>& thread_id) = 0;
};

// The state the service lock guards.
struct GmailState {
    std::shared_ptr<PendingConnectFlow> pending_flow; // none, or the one flow
    std::map<std::string, std::shared_ptr<MessageCacheEntry>, std::less<>> message_cache;
    std::map<std::string, std::shared_ptr<CursorCacheEntry>, std::less<>> cursor_cache;
    std::map<std::string, std::shared_ptr<AttachmentCacheEntry>, std::less<>> attachment_cache;
    std::uint64_t accounts_generation = 0;
    std::set<std::string, std::less<>> connected_account_ids;
};

struct GmailService {
    GmailService(std::string folder, std::optional<std::string> binding, std::chrono::nanoseconds lifetime,
                 std::shared_ptr<GmailBackend> gmail_backend)
        : gmail_folder(std::move(folder)), owner_binding(std::move(binding)), flow_lifetime(lifetime),
          backend(std::move(gmail_backend)) {}

    const std::string gmail_folder;
    const std::optional<std::string> owner_binding;
    const std::chrono::nanoseconds flow_lifetime;
    const std::shared_ptr<GmailBackend> backend;
    // Outgoing mail's own record (its journal cell and delivery lock) behind a mutex of
    // its own: created empty, and never read or changed by the mail accounts or reads.
    PoisonableMutex<std::shared_ptr<void>> outgoing_mail;
    PoisonableMutex<GmailState> state;
    MonotonicClock monotonic_now = std::chrono::steady_clock::now;
};

// What start-up hands the backend, and what tests replace.
struct GmailServiceParts {
    std::shared_ptr<HttpTransport> transport; // the registered provider transport
    std::shared_ptr<CredentialVault> vault;   // system_credential_vault() when empty
    BrowserOpener open_browser;               // the desktop's browser when empty
    std::chrono::nanoseconds flow_lifetime = kGmailFlowLifetime;
    GoogleRequestLimits limits;
    GmailSendLimits send_limits;
    MonotonicClock monotonic_now; // the steady clock when empty
};

std::shared_ptr<GmailService> new_gmail_service(std::string gmail_folder,
                                                std::optional<std::string> owner_binding,
                                                GmailServiceParts parts = {});

// The locked state, or kGmailSetupBusy once a holder ended by an exception (for good).
tl::expected<PoisonableMutex<GmailState>::Guard, std::string> lock_gmail_state(GmailService& service);

} // namespace selka
