#pragma once

// Messages reach the mail area only as projections with a stable local identity derived
// from the account and the provider's message id. Here: that identity, the check every
// stored reply draft passes when read back, the draft a projection turns into, the
// outgoing flag of the list answer and the two admissions the mail read applies to
// provider pages.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kPostwellStoredDraftHeld = "POSTWELL_STORED_DRAFT_HELD";
inline constexpr std::string_view kPostwellFoldersHeld = "POSTWELL_FOLDERS_HELD";
inline constexpr std::string_view kPostwellPreviewHeld = "POSTWELL_LOCAL_GMAIL_PREVIEW_HELD";

// The identity of one provider message of one account: D is the lower-case hex SHA-256
// of "ORMIN.SELKA/LOCAL_GMAIL/message/v1|<account id>|<provider message id>"; the
// message's `id` is "mail-" + D, its `projection_sha256` is D and its `source_ref`
// "local-gmail-message:<account id>:<provider message id>".
struct PostwellMessageIdentity {
    std::string digest;
    std::string id;
    std::string source_ref;
};
PostwellMessageIdentity postwell_message_identity(std::string_view account_id,
                                                  std::string_view provider_message_id);

// Nothing when `draft` is a reply draft record (exactly its 23 members, each in its
// form, its identity matching its account and provider message), else
// "POSTWELL_STORED_DRAFT_HELD". Changes nothing.
tl::expected<void, std::string> check_postwell_draft(const Json& draft);

// The same check as the mail read applies it to a stored draft before projecting it.
tl::expected<void, std::string> project_postwell_message(const Json& draft);

// The reply draft a message projection becomes when the owner saves one: the projection
// without what belongs to reading alone, bound to the scope it was saved in, with the
// owner's subject and text, unsent and waiting for the owner's review. A result that is
// not a valid draft record (the projection carried more or less than a message has)
// gives "POSTWELL_STORED_DRAFT_HELD", so nothing malformed reaches the store.
tl::expected<Json, std::string> postwell_draft_from_message(const Json& message, std::string_view scope,
                                                            std::string_view subject, std::string_view text);

// The list answer's `outgoing_available`: the outgoing-owner binding recorded at
// start-up is 1..512 bytes without a control character.
bool postwell_outgoing_available(const std::optional<std::string>& owner_binding);

// Label admission: the label when it is a text of at most 128 bytes without a control
// character, else "POSTWELL_FOLDERS_HELD", which ends the listing.
tl::expected<std::string_view, std::string> folders_held(const Json& label);

// Preview admission: the entry's `id` when it is 1..128 ASCII letters, digits, "_" or
// "-" and not yet among `seen` (it is added), else "POSTWELL_LOCAL_GMAIL_PREVIEW_HELD",
// which ends the listing.
tl::expected<std::string_view, std::string> local_gmail_preview_held(const Json& entry,
                                                                     std::set<std::string>& seen);

// True when one entry equals `text` byte for byte.
bool str_in_list(std::string_view text, std::span<const std::string> list);

} // namespace selka
