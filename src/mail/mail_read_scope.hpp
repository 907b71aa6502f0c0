#pragma once

// What a mailbox read was made from, and the proof that it still holds. A read loads the
// registration and the saved accounts under the service lock, then works without it; the
// two scope digests name its sources (the mail scope: client, accounts file, accounts
// generation; the request scope: that plus the registration file's identity and bytes),
// the source check reloads and compares them, and the hand-over gives the bridge a read
// at most once. Also the read caches' entries and their prunes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_message.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "platform/json_full.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/owner_window.hpp"

namespace selka {

inline constexpr std::string_view kMailSourceChanged = "POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED";
inline constexpr std::string_view kMailSnapshotUsed = "POSTWELL_LOCAL_GMAIL_SNAPSHOT_USED";
inline constexpr std::string_view kMailRequestChanged = "POSTWELL_LOCAL_GMAIL_REQUEST_CHANGED";
inline constexpr std::string_view kMailScopePrefix = "ORMIN.SELKA/LOCAL_GMAIL/scope/v1|";

inline constexpr std::size_t kCursorCacheBound = 128;
inline constexpr std::size_t kAttachmentCacheBound = 256;
inline constexpr std::chrono::seconds kCursorLifetime{300};
inline constexpr std::chrono::seconds kStagedBlobLifetime{300};

// One mailbox read, built under the service lock once the configuration is loaded. It is
// also the reply draft stores' view of the read: their folder, owner and source check.
struct MailReadContext final : PostwellReadSource {
    std::vector<Json> folders;
    GmailFileSnapshot registration;
    std::string client_fingerprint;
    std::vector<Json> accounts;
    std::vector<Json> messages;
    // The caller's owner-window token (the binding's label) and check; none: no token.
    std::shared_ptr<const OwnerWindowBinding> owner;
    std::optional<std::string> accounts_digest;
    Json request;
    std::optional<Json> page;
    std::optional<Json> attachment;
    std::shared_ptr<GmailService> service;
    std::uint64_t generation = 0;
    std::uint64_t read_time = 0;
    std::atomic<bool> handed_over{false};
    // The registration's client id (not a secret): the draft store's owner principal.
    std::string registration_client_id;

    tl::expected<MailReadScope, std::string> check_mail_request_scope(const Json& asked) override;
    std::string client_id() const override;
    std::string mail_dir() const override;
    std::optional<std::string> owner_binding() const override;
    tl::expected<void, std::string> check_mail_source_current() const override;
    tl::expected<void, std::string> check_mail_storage_dir(std::string_view folder) const override;
};

// What the bridge gets of a finished read.
struct MailReadHandover {
    std::string mail_scope_digest;
    std::vector<Json> accounts;
    std::vector<Json> messages;
    std::vector<Json> folders;
    std::optional<Json> page;
    std::optional<Json> attachment;
    std::uint64_t read_time = 0;
};

// The read caches' entries.
struct MessageCacheEntry {
    std::string account_id;
    std::string provider_message_id;
    std::string source_revision;
    std::string message_revision;
    std::uint64_t generation = 0;
};

struct CursorCacheEntry {
    std::string request_scope_digest;
    MonotonicInstant created;
    Json request_key;
    std::map<std::string, std::string, std::less<>> next_tokens; // account id -> provider page token
    std::uint64_t page_index = 0;
};

struct AttachmentCacheEntry {
    std::string account_id;
    std::string local_message_id;
    std::string provider_message_id;
    std::string message_revision;
    std::string attachment_revision;
    std::string configuration_digest;
    AttachmentPart part;
    std::uint64_t generation = 0;
};

// The texts behind the digests, from their parts, so the configuration check forms the
// same ones.
std::string mail_scope_text(std::string_view client_fingerprint,
                            const std::optional<std::string>& accounts_digest, std::uint64_t generation);
std::string source_snapshot_text(const SelectedSourceSnapshot& identity);
std::string request_scope_text(std::string_view mail_scope_digest, const GmailFileSnapshot& registration);

std::string mail_scope_digest(const MailReadContext& context);
// The same digest from loaded values: the outgoing account binding's generation.
std::string mail_scope_digest(std::string_view client_fingerprint,
                              const std::optional<std::string>& accounts_digest, std::uint64_t generation);
std::string request_scope_digest(const MailReadContext& context);
// The same digest from loaded values: the configuration check's.
std::string request_scope_digest(std::string_view client_fingerprint,
                                 const std::optional<std::string>& accounts_digest, std::uint64_t generation,
                                 const GmailFileSnapshot& registration);

// The owner-authority callback's failure text, when it has one.
std::optional<std::string> run_owner_authority_check(const OwnerWindowBinding& owner);

// The registration file is still the one read and the service's registration, accounts
// file and generation still those of the context. Takes the service lock itself: never
// call it while holding it.
tl::expected<void, std::string> check_mail_source_current(const MailReadContext& context);

// The read's hand-over: once per context, for the request it was made for, with its
// source still current.
tl::expected<MailReadHandover, std::string> check_mail_request_scope(MailReadContext& context,
                                                                     const Json& request);

// Prunes of the read caches, each under the service lock, one pass in key order.
using CursorCache = std::map<std::string, std::shared_ptr<CursorCacheEntry>, std::less<>>;
using MessageCache = std::map<std::string, std::shared_ptr<MessageCacheEntry>, std::less<>>;
using AttachmentCache = std::map<std::string, std::shared_ptr<AttachmentCacheEntry>, std::less<>>;
void prune_stale_scope_entries(CursorCache& cursors, const MailReadContext& context, MonotonicInstant now);
void prune_entries_with_key(MessageCache& messages, std::string_view account_id);
void prune_entries_with_id(AttachmentCache& attachments, const Json& message);

// Drops every entry `kStagedBlobLifetime` old or older (whole seconds), for any map whose
// entries carry their creation instant (`created_of(entry)`).
template <typename Map, typename CreatedOf>
void prune_expired_entries(Map& entries, MonotonicInstant now, CreatedOf created_of) {
    for (auto it = entries.begin(); it != entries.end();) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - created_of(it->second));
        it = age >= kStagedBlobLifetime ? entries.erase(it) : std::next(it);
    }
}

// Inserts under `key` after removing the smallest keys while the map holds `bound` or
// more entries.
template <typename Map, typename Value>
void insert_bounded(Map& entries, std::string key, Value value, std::size_t bound) {
    while (!entries.empty() && entries.size() >= bound)
        entries.erase(entries.begin());
    entries.insert_or_assign(std::move(key), std::move(value));
}

} // namespace selka
