/*
 * Ties a finished mail read to the source it came from and releases its result once. The client
 * fingerprint, accounts digest and generation are hashed into a mail scope, and that hash plus the
 * registration file's snapshot into a request scope, so any change to these values shows up as a
 * different digest. The hand-over first marks the context used, then compares the request, then
 * rechecks owner, registration file and saved accounts, and only then copies the result out. The
 * pruning helpers drop cached cursors by request scope and age, messages by account and
 * attachments by message.
 */
#include "mail/mail_read_scope.hpp"

#include "mail/gmail_address.hpp"
#include "mail/google_registration.hpp"
#include "mail/registration_file.hpp"
#include "platform/json.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

// Runs the owner check when the read carries an owner-window token.
tl::expected<void, std::string> check_owner(const MailReadContext& context) {
    if (!context.owner) return {};
    if (auto failure = run_owner_authority_check(*context.owner))
        return tl::make_unexpected(std::move(*failure));
    return {};
}

// The locked part of the source check: reload, compare, and let the loaded data go.
tl::expected<void, std::string> compare_with_service(const MailReadContext& context) {
    GmailService& service = *context.service;
    // The guard lives until the function returns, so both loads and the generation are read under
    // one hold of the lock. Released earlier, the three compared values could come from different
    // states.
    auto guard = lock_gmail_state(service);
    if (!guard) return tl::make_unexpected(guard.error());
    auto registration = load_gmail_registration(service.gmail_folder);
    if (!registration) return tl::make_unexpected(registration.error());
    auto loaded = load_gmail_accounts(service.gmail_folder, *registration);
    if (!loaded) return tl::make_unexpected(loaded.error());
    // The loaded registration wipes its secret when it goes out of scope.
    const bool same = client_fingerprint(*registration) == context.client_fingerprint &&
                      loaded->digest == context.accounts_digest &&
                      (*guard)->accounts_generation == context.generation;
    if (!same) return tl::make_unexpected(std::string(kMailSourceChanged));
    return {};
}

} // namespace

// The text is hashed, so a changed separator or quote changes the resulting digests. Fingerprint
// "ab", digest "cd" and generation 7 give the prefix followed by ab|Some("cd")|7; without a digest
// the middle part is None, unquoted, which keeps it apart from a digest.
std::string mail_scope_text(std::string_view client_fingerprint,
                            const std::optional<std::string>& accounts_digest, std::uint64_t generation) {
    std::string text(kMailScopePrefix);
    text.append(client_fingerprint).append("|");
    if (accounts_digest)
        text.append("Some(\"").append(*accounts_digest).append("\")");
    else
        text.append("None");
    text.append("|").append(std::to_string(generation));
    return text;
}

std::string source_snapshot_text(const SelectedSourceSnapshot& identity) {
    return "SourceSnapshot { volume_serial: " + std::to_string(identity.volume_serial) +
           ", file_index: " + std::to_string(identity.file_index) +
           ", size: " + std::to_string(identity.size) +
           ", last_write: " + std::to_string(identity.last_write_time) +
           ", is_directory: " + (identity.is_directory ? "true" : "false") + ", owner_sid_sha256: \"" +
           identity.owner_sid_sha256 + "\" }";
}

std::string request_scope_text(std::string_view mail_scope_digest, const GmailFileSnapshot& registration) {
    std::string text(mail_scope_digest);
    text.append("|").append(source_snapshot_text(registration.identity));
    text.append("|").append(registration.folder_identity).append("|[");
    // Each digest element is written as a decimal number: 10, 0, 255 end the text as [10, 0, 255].
    for (std::size_t i = 0; i < registration.digest.size(); ++i) {
        if (i > 0) text.append(", ");
        text.append(std::to_string(registration.digest[i]));
    }
    text.append("]");
    return text;
}

std::string mail_scope_digest(const MailReadContext& context) {
    return mail_scope_digest(context.client_fingerprint, context.accounts_digest, context.generation);
}

std::string mail_scope_digest(std::string_view client_fingerprint,
                              const std::optional<std::string>& accounts_digest, std::uint64_t generation) {
    return sha256_hex(mail_scope_text(client_fingerprint, accounts_digest, generation));
}

std::string request_scope_digest(const MailReadContext& context) {
    return request_scope_digest(context.client_fingerprint, context.accounts_digest, context.generation,
                                context.registration);
}

std::string request_scope_digest(std::string_view client_fingerprint,
                                 const std::optional<std::string>& accounts_digest, std::uint64_t generation,
                                 const GmailFileSnapshot& registration) {
    // The mail scope goes in as its hash, not its text. A new registration snapshot therefore
    // changes the request scope while the mail scope stays the same.
    const std::string mail_scope = mail_scope_digest(client_fingerprint, accounts_digest, generation);
    return sha256_hex(request_scope_text(mail_scope, registration));
}

// The result is the failure itself, so an empty optional means the check passed. A binding without
// a check callback also counts as passed.
std::optional<std::string> run_owner_authority_check(const OwnerWindowBinding& owner) {
    if (!owner.check) return std::nullopt;
    auto outcome = owner.check();
    if (!outcome) return std::move(outcome.error());
    return std::nullopt;
}

// The owner is checked first, so a refusal ends the call before any file is read, and again last,
// because standing can change during the file reads and the wait for the lock. The lock taken in
// compare_with_service is already released by then, so the owner callback does not run under it.
tl::expected<void, std::string> check_mail_source_current(const MailReadContext& context) {
    TRY(check_owner(context));
    TRY(verify_gmail_file_snapshot(context.registration));
    TRY(compare_with_service(context));
    return check_owner(context);
}

tl::expected<MailReadHandover, std::string> check_mail_request_scope(MailReadContext& context,
                                                                     const Json& request) {
    // The exchange tests and sets the flag in one step, so of two calls on one context only the
    // first gets past it. It comes before the other checks, so a call that then fails on the
    // request or the source has used up the context too.
    if (context.handed_over.exchange(true)) return tl::make_unexpected(std::string(kMailSnapshotUsed));
    if (!json_equal(request, context.request)) return tl::make_unexpected(std::string(kMailRequestChanged));
    TRY(check_mail_source_current(context));
    return MailReadHandover{.mail_scope_digest = mail_scope_digest(context),
                            .accounts = context.accounts,
                            .messages = context.messages,
                            .folders = context.folders,
                            .page = context.page,
                            .attachment = context.attachment,
                            .read_time = context.read_time};
}

void prune_stale_scope_entries(CursorCache& cursors, const MailReadContext& context, MonotonicInstant now) {
    const std::string scope = request_scope_digest(context);
    for (auto it = cursors.begin(); it != cursors.end();) {
        const CursorCacheEntry& entry = *it->second;
        // The comparison is strict: an entry exactly kCursorLifetime old is kept if its scope
        // still matches.
        const bool stale = entry.request_scope_digest != scope || now - entry.created > kCursorLifetime;
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns. The
        // entry reference is not used after this point.
        it = stale ? cursors.erase(it) : std::next(it);
    }
}

void prune_entries_with_key(MessageCache& messages, std::string_view account_id) {
    // The match is on the account id stored in each value, not on the map key, so the whole cache
    // is walked.
    std::erase_if(messages, [&](const auto& item) { return item.second->account_id == account_id; });
}

namespace {

std::vector<JsonBox> boxed(const std::vector<Json>& values) {
    return {values.begin(), values.end()};
}

std::optional<JsonBox> boxed(const std::optional<Json>& value) {
    return value ? std::optional<JsonBox>(*value) : std::nullopt;
}

} // namespace

// The bridge's view of the hand-over: a finished answer the read composed itself (an
// attachment) is handed on as it is.
tl::expected<MailReadScope, std::string> MailReadContext::check_mail_request_scope(const Json& asked) {
    // The qualifier is needed because inside this member the plain name finds the member itself,
    // not the free function.
    MailReadHandover handed = TRY(selka::check_mail_request_scope(*this, asked));
    return MailReadScope{.digest = std::move(handed.mail_scope_digest),
                         .inventory = boxed(handed.accounts),
                         .items = boxed(handed.messages),
                         .folders = boxed(handed.folders),
                         .provider_pagination = boxed(handed.page),
                         .observed_at = handed.read_time,
                         .answer = boxed(handed.attachment)};
}

std::string MailReadContext::client_id() const {
    return registration_client_id;
}

// The folder, like the owner binding below, is read from the service at the time of the call,
// while the client id comes from the context.
std::string MailReadContext::mail_dir() const {
    return service->gmail_folder;
}

std::optional<std::string> MailReadContext::owner_binding() const {
    return service->owner_binding;
}

tl::expected<void, std::string> MailReadContext::check_mail_source_current() const {
    return selka::check_mail_source_current(*this);
}

tl::expected<void, std::string> MailReadContext::check_mail_storage_dir(std::string_view folder) const {
    return open_gmail_storage_dir(folder);
}

void prune_entries_with_id(AttachmentCache& attachments, const Json& message) {
    // The object test comes before the member lookup. A message that yields no id string leaves
    // the cache untouched.
    const std::string* id = message.is_object() ? string_member(message, "id") : nullptr;
    if (id == nullptr) return;
    std::erase_if(attachments, [&](const auto& item) { return item.second->local_message_id == *id; });
}

} // namespace selka
