#include "mail/authorized_account.hpp"

#include <algorithm>

#include "mail/gmail_address.hpp"
#include "mail/gmail_credentials.hpp"
#include "mail/google_registration.hpp"
#include "mail/mail_read_scope.hpp"
#include "mail/registration_file.hpp"
#include "platform/crypto.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

tl::unexpected<std::string> fail(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

tl::expected<void, std::string> run_source_check(const MailSourceCheck& source_check) {
    if (!source_check) return {};
    if (auto failure = source_check()) return tl::make_unexpected(std::move(*failure));
    return {};
}

// A secret text the step holds, overwritten whatever way the step ends.
struct HeldSecret {
    std::string text;
    HeldSecret() = default;
    HeldSecret(const HeldSecret&) = delete;
    HeldSecret& operator=(const HeldSecret&) = delete;
    ~HeldSecret() { wipe_text_storage(text); }
};

// What the first hold of the lock found.
struct SavedAccountMark {
    GoogleClientRegistration registration;
    Account account;
    std::uint64_t generation = 0;
};

// Stages 1 to 5: under the lock, the registration, the accounts file and the account,
// and the generation the final check compares with.
tl::expected<SavedAccountMark, std::string> mark_saved_account(GmailService& service,
                                                               std::string_view account_id) {
    auto state = TRY(lock_gmail_state(service));
    auto registration = TRY(load_gmail_registration(service.gmail_folder));
    auto loaded = TRY(load_gmail_accounts(service.gmail_folder, registration));
    const Account* account = find_saved_account(loaded.accounts.accounts, account_id);
    if (account == nullptr) return fail(kConnectAccountFirst);
    return SavedAccountMark{std::move(registration), *account, state->accounts_generation};
}

// The configuration still is the one marked: same client, account still saved. A load
// failure answers its own text.
tl::expected<bool, std::string> still_saved_for_client(GmailService& service, const SavedAccountMark& mark) {
    auto current = TRY(load_gmail_registration(service.gmail_folder));
    if (client_fingerprint(current) != client_fingerprint(mark.registration)) return false;
    auto loaded = TRY(load_gmail_accounts(service.gmail_folder, mark.registration));
    return account_id_present(loaded.accounts.accounts, mark.account.id);
}

tl::expected<void, std::string> store_renewed_record(GmailService& service, const SavedAccountMark& mark,
                                                     std::string_view entry, std::string_view renewed) {
    auto record = TRY(
        encode_refresh_record(mark.registration.client_id, mark.account.id, mark.account.address, renewed));
    return service.backend->write_credential(entry, record.view());
}

// Only the generation moved (another account's connect or disconnect), while this
// account is still saved for the same client and its vault entry still holds the record
// the step read: a provider that rotates refresh tokens has already retired that record,
// so the renewed one is kept rather than leaving the account with a dead token. Anything
// else moved and the renewed token is dropped: the entry is someone else's to write now.
tl::expected<void, std::string> keep_renewed_record_across_generation(GmailService& service,
                                                                      const SavedAccountMark& mark,
                                                                      std::string_view entry,
                                                                      const SecureBytes& record_read,
                                                                      std::string_view renewed) {
    auto saved = still_saved_for_client(service, mark);
    if (!saved || !*saved) return {};
    auto current = service.backend->read_credential(entry);
    if (!current || !equal_in_constant_time(current->view(), record_read.view())) return {};
    return store_renewed_record(service, mark, entry, renewed);
}

// The provider refused the account's grant: the account is no longer proven connected
// in this run, so the state report stops calling it connected. A connect or disconnect
// since the mark (the generation moved) has made the set someone else's to change.
void forget_refused_account(GmailService& service, const SavedAccountMark& mark) {
    auto state = lock_gmail_state(service);
    if (!state || (*state)->accounts_generation != mark.generation) return;
    (*state)->connected_account_ids.erase(mark.account.id);
}

} // namespace

const Account* find_saved_account(const std::vector<Account>& accounts, std::string_view account_id) {
    auto found = std::find_if(accounts.begin(), accounts.end(),
                              [&](const Account& account) { return account.id == account_id; });
    return found == accounts.end() ? nullptr : &*found;
}

bool account_id_present(const std::vector<Account>& accounts, std::string_view account_id) {
    return find_saved_account(accounts, account_id) != nullptr;
}

tl::expected<Account, std::string>
run_authorized_account(GmailService& service, std::string_view account_id,
                       const MailSourceCheck& source_check,
                       const std::function<tl::expected<void, std::string>(std::string_view)>& operation) {
    SavedAccountMark mark = TRY(mark_saved_account(service, account_id));
    TRY(run_source_check(source_check));

    const std::string entry = std::string(kAccountEntryPrefix) + mark.account.id;
    SecureBytes record_read = TRY(service.backend->read_credential(entry));
    HeldSecret refresh_token;
    refresh_token.text =
        TRY(decode_refresh_record(record_read.view(), mark.registration.client_id, mark.account));
    TRY(run_source_check(source_check));

    auto refreshed = service.backend->refresh_access_token(mark.registration, refresh_token.text);
    if (!refreshed) {
        if (refreshed.error().grant_refused) forget_refused_account(service, mark);
        return tl::make_unexpected(std::move(refreshed.error().text));
    }
    TokenResponse tokens = std::move(*refreshed);
    TRY(run_source_check(source_check));

    const std::string profile = TRY(service.backend->fetch_profile(tokens.access_token));
    const std::string address = TRY(normalize_gmail_address(profile));
    // The saved address is compared as stored: it was normalised when it was saved.
    if (address != mark.account.address) return fail(kSavedConnectionOtherAccount);
    TRY(run_source_check(source_check));

    TRY(operation(tokens.access_token));
    TRY(run_source_check(source_check));

    auto state = TRY(lock_gmail_state(service));
    if (state->accounts_generation != mark.generation) {
        if (tokens.refresh_token)
            TRY(keep_renewed_record_across_generation(service, mark, entry, record_read,
                                                      *tokens.refresh_token));
        return fail(kGmailConnectionChanged);
    }
    if (!TRY(still_saved_for_client(service, mark))) return fail(kGmailConnectionChanged);
    if (tokens.refresh_token) TRY(store_renewed_record(service, mark, entry, *tokens.refresh_token));
    state->connected_account_ids.insert(mark.account.id);
    return std::move(mark.account);
}

AuthorizedOperation<FolderPage> list_folder_page_with_token(GmailService& service, std::string search_text,
                                                            std::string folder,
                                                            std::optional<std::string> page_token,
                                                            MailSourceCheck source_check) {
    return [&service, search_text = std::move(search_text), folder = std::move(folder),
            page_token = std::move(page_token),
            source_check = std::move(source_check)](std::string_view access_token) {
        return service.backend->list_folder_page(access_token, search_text, folder, page_token, source_check);
    };
}

AuthorizedOperation<Json> list_labels_with_token(GmailService& service, MailSourceCheck source_check) {
    return [&service, source_check = std::move(source_check)](std::string_view access_token) {
        return service.backend->list_labels(access_token, source_check);
    };
}

AuthorizedOperation<Json> fetch_attachment_with_token(GmailService& service, std::string message_id,
                                                      std::string attachment_id,
                                                      MailSourceCheck source_check) {
    return [&service, message_id = std::move(message_id), attachment_id = std::move(attachment_id),
            source_check = std::move(source_check)](std::string_view access_token) {
        return service.backend->get_attachment(access_token, message_id, attachment_id, source_check);
    };
}

AccessTokenCopy::AccessTokenCopy(std::string_view text) : token(text) {}
AccessTokenCopy::AccessTokenCopy(AccessTokenCopy&& other) noexcept : token(std::move(other.token)) {}
AccessTokenCopy& AccessTokenCopy::operator=(AccessTokenCopy&& other) noexcept {
    if (this != &other) {
        wipe_text_storage(token);
        token = std::move(other.token);
    }
    return *this;
}
AccessTokenCopy::~AccessTokenCopy() {
    wipe_text_storage(token);
}

AuthorizedOperation<AccessTokenCopy> copy_access_token() {
    return [](std::string_view access_token) -> tl::expected<AccessTokenCopy, std::string> {
        return AccessTokenCopy(access_token);
    };
}

AuthorizedOperation<std::monostate> no_operation() {
    return [](std::string_view) -> tl::expected<std::monostate, std::string> { return std::monostate{}; };
}

tl::expected<LoadedMailConfiguration, std::string> read_mail_configuration(const GmailService& service) {
    const std::string path = service.gmail_folder + "/" + std::string(kGoogleClientFileName);
    GmailFileSnapshot snapshot = TRY(read_gmail_file_snapshot(path, kRegistrationFileLimit));
    auto parsed = read_json({reinterpret_cast<const char*>(snapshot.bytes.data()), snapshot.bytes.size()});
    if (!parsed) return fail(kMailConfigHeld);
    // The parser consumes the value and wipes its copies of the secret.
    auto registration = TRY(parse_google_client_registration(std::move(*parsed)));
    auto accounts = TRY(load_gmail_accounts(service.gmail_folder, registration));
    return LoadedMailConfiguration{std::move(snapshot), std::move(registration), std::move(accounts)};
}

tl::expected<std::string, std::string> check_mail_configuration(GmailService& service) {
    auto state = TRY(lock_gmail_state(service));
    const auto loaded = TRY(read_mail_configuration(service));
    return request_scope_digest(client_fingerprint(loaded.registration), loaded.accounts.digest,
                                state->accounts_generation, loaded.registration_file);
}

} // namespace selka
