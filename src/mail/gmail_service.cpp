/*
 * Binds the GmailBackend interface to the credential vault, the Google client, the REST client and
 * a browser opener, and builds the service on top of it. The backend only forwards: credential
 * calls go to the vault helpers, sign-in and profile calls to the client, and mailbox calls to the
 * REST client. new_gmail_service creates the backend first, then the service that holds it, then
 * sets the clock if one was given. lock_gmail_state is the step by which callers reach the
 * service's shared state.
 */
#include "mail/gmail_service.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

class SystemGmailBackend final : public GmailBackend {
public:
    // An empty vault or browser opener in parts is replaced by the system's own. The transport is
    // copied into client_ and then moved into rest_, so both use the same one. Parts is taken by
    // value, so these moves touch only the constructor's copy.
    SystemGmailBackend(std::string gmail_folder, GmailServiceParts parts)
        : vault_(std::move(gmail_folder), parts.vault ? parts.vault : system_credential_vault()),
          client_(parts.transport, parts.limits),
          rest_(std::move(parts.transport), parts.limits, parts.send_limits),
          open_browser_(parts.open_browser ? std::move(parts.open_browser)
                                           : BrowserOpener(open_browser_url)) {}

    tl::expected<void, std::string> check_keyring_entry(std::string_view entry,
                                                        const GmailCheck& check) override {
        // The selka:: prefix is needed: inside the class the member of the same name hides the
        // free function, and an unqualified call would not find it.
        return selka::check_keyring_entry(vault_, entry, check);
    }
    tl::expected<void, std::string> open_authorization(const std::string& url) override {
        return open_authorization_in_browser(url, open_browser_);
    }
    tl::expected<TokenResponse, std::string> exchange_code(const GoogleClientRegistration& registration,
                                                           std::string_view code, std::string_view verifier,
                                                           std::string_view redirect_uri) override {
        return client_.exchange_code(registration, code, verifier, redirect_uri);
    }
    tl::expected<TokenResponse, RefreshFailure>
    refresh_access_token(const GoogleClientRegistration& registration,
                         std::string_view refresh_token) override {
        // The failure here is a RefreshFailure, where the other calls that can fail return a plain
        // text.
        return client_.refresh_access_token(registration, refresh_token);
    }
    tl::expected<std::string, std::string> fetch_profile(std::string_view access_token) override {
        return client_.fetch_profile(access_token);
    }
    tl::expected<void, std::string> write_credential(std::string_view entry,
                                                     std::span<const std::uint8_t> secret) override {
        return write_gmail_credential(vault_, entry, secret);
    }
    tl::expected<SecureBytes, std::string> read_credential(std::string_view entry) override {
        return read_gmail_credential(vault_, entry);
    }
    tl::expected<void, std::string> delete_credential(std::string_view entry) override {
        return delete_gmail_credential(vault_, entry);
    }
    // Asked of the vault on each call; the backend keeps no copy of the answer.
    CredentialStore credential_store() override { return vault_.vault->store_in_use(); }
    tl::expected<FolderPage, std::string> list_folder_page(std::string_view access_token,
                                                           std::string_view search_text,
                                                           std::string_view folder,
                                                           const std::optional<std::string>& page_token,
                                                           const MailSourceCheck& source_check) override {
        // The check runs on the calling thread within this call, up to 42 times for a full page:
        // twice around the list request and twice for each of 20 messages. A lock held by the
        // caller stays held through all of it, requests included.
        return rest_.list_folder_page(access_token, search_text, folder, page_token, source_check);
    }
    tl::expected<Json, std::string> get_full_message(std::string_view access_token,
                                                     std::string_view message_id) override {
        // Takes no source check, so a caller whose source may change has to test it around the
        // call. The same goes for send_message.
        return rest_.get_full_message(access_token, message_id);
    }
    tl::expected<Json, std::string> list_labels(std::string_view access_token,
                                                const MailSourceCheck& source_check) override {
        return rest_.list_labels(access_token, source_check);
    }
    tl::expected<Json, std::string> get_attachment(std::string_view access_token, std::string_view message_id,
                                                   std::string_view attachment_id,
                                                   const MailSourceCheck& source_check) override {
        return rest_.get_attachment(access_token, message_id, attachment_id, source_check);
    }
    tl::expected<Json, std::string> send_message(std::string_view access_token, std::string_view raw_message,
                                                 const std::optional<std::string>& thread_id) override {
        return rest_.send_message(access_token, raw_message, thread_id);
    }

private:
    // Members are initialised in this order, whatever the constructor's list says. client_ must
    // stay before rest_, because rest_ moves the transport away and client_ would otherwise copy
    // an empty one.
    GmailVaultAccess vault_;
    GoogleClient client_;
    GmailRestClient rest_;
    BrowserOpener open_browser_;
};

} // namespace

std::shared_ptr<GmailService> new_gmail_service(std::string gmail_folder,
                                                std::optional<std::string> owner_binding,
                                                GmailServiceParts parts) {
    // The lifetime and the clock are taken out before parts is moved into the backend; read
    // afterwards, the clock could be empty.
    const auto lifetime = parts.flow_lifetime;
    MonotonicClock clock = std::move(parts.monotonic_now);
    // The folder is copied here and moved only into the service on the next step. Moving it here
    // would leave the service without its folder path.
    auto backend = std::make_shared<SystemGmailBackend>(gmail_folder, std::move(parts));
    auto service = std::make_shared<GmailService>(std::move(gmail_folder), std::move(owner_binding), lifetime,
                                                  std::move(backend));
    // An empty clock leaves the service's monotonic_now as constructed. The clock is set before
    // the service is returned, so no caller sees it change.
    if (clock) service->monotonic_now = std::move(clock);
    return service;
}

// The guard returned holds the lock until it is destroyed, so keep it for as long as the state is
// used and never longer than the service lives. A lock that cannot be had is reported as
// kGmailSetupBusy.
tl::expected<PoisonableMutex<GmailState>::Guard, std::string> lock_gmail_state(GmailService& service) {
    auto guard = service.state.lock();
    if (!guard) return tl::make_unexpected(std::string(kGmailSetupBusy));
    // Moves the guard out of the local result, so the lock passes to the caller without being
    // released in between.
    return std::move(*guard);
}

} // namespace selka
