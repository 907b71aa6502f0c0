#pragma once

// The only way the mail area reaches the reply drafts: from the result of the current
// mail read, find the draft folder in the mail folder, derive the principal that owns
// the store from the client registration the read used, choose the owner-bound paths or
// (when the mail service recorded an outgoing-owner binding) the legacy-principal paths,
// and bracket every store access with the mail-source check, so drafts are never read
// or written for a mail source that changed while the request ran.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postwell/postwell_drafts.hpp"

namespace selka {

inline constexpr std::string_view kNativeDraftsDirName = "postwell-native-drafts";

// What a finished mail read hands to the answer, once.
struct MailReadScope {
    std::string digest;             // the read's scope digest (64 lower-case hex digits)
    std::vector<JsonBox> inventory; // the accounts as read, answered as they are
    std::vector<JsonBox> items;     // message projections, each with a text `id`
    std::vector<JsonBox> folders;   // folder entries, answered as they are
    std::optional<JsonBox> provider_pagination;
    std::uint64_t observed_at = 0; // seconds since 1970, when the read took its snapshot
    std::optional<JsonBox> answer; // a finished answer the reading side composed itself
};

// What the bridge and the drafts need of one mail read; the mail read's context
// implements it.
class PostwellReadSource {
public:
    virtual ~PostwellReadSource() = default;
    // The read's hand-over: marks it used (a second call fails), requires the request it
    // was made for to equal `request`, checks the source, gives the read's scope.
    virtual tl::expected<MailReadScope, std::string> check_mail_request_scope(const Json& request) = 0;
    // The client id of the desktop client registration the read loaded.
    virtual std::string client_id() const = 0;
    // The mail service's folder ("gmail" in the application data directory).
    virtual std::string mail_dir() const = 0;
    // The outgoing-owner binding the mail service recorded at start-up, if any.
    virtual std::optional<std::string> owner_binding() const = 0;
    // Is the mail source still the one read? Nothing, or the failure text to answer.
    virtual tl::expected<void, std::string> check_mail_source_current() const = 0;
    // The mail storage check of a folder (owner-only, never created, re-verified):
    // nothing, or its failure text.
    virtual tl::expected<void, std::string> check_mail_storage_dir(std::string_view folder) const = 0;
};

// Lower-case hex SHA-256 of "ORMIN.SELKA/postwell/v1", one NUL byte, then `text`.
std::string postwell_principal_digest(std::string_view text);

struct NativeDraftsLocation {
    std::string folder;
    std::string owner; // the principal that owns the store
};

// The draft folder (created owner-only when missing) and the owner principal.
PostwellStoreResult<NativeDraftsLocation> open_native_drafts(const PostwellReadSource& source);

// The store and its digest (neither when there is no store yet). With a binding, the
// store is read a second time under the legacy principal (each read under its own hold
// of the lock): the two must agree, and drafts the binding does not approve answer
// POSTWELL_LEGACY_IMPORT_REQUIRED.
PostwellStoreResult<LoadedPostwellDrafts> load_native_drafts(const PostwellReadSource& source);

// Writes `value` ({generation, drafts}) as the new store over the version the caller
// loaded (`expected_digest`, none when it found no store).
PostwellStoreResult<void> save_native_drafts(const PostwellReadSource& source, const Json& value,
                                             const std::optional<std::string>& expected_digest);

} // namespace selka
