#pragma once

// The family state: one JSON document holding all the owner's family records (mail
// accounts, interests, projects, the review queue, products, plugins, memories, events,
// notes for the phone, the stored mail previews) and the family mail policy. It is held
// as a generic JSON value, not as fixed records: operations read and write members by
// name, members nobody here names are carried through unchanged, and every object keeps
// its members in byte order of their names. Stored values are read only through checked
// accessors (find_member, string_member, non_negative_integer …), so no stored shape can
// make an operation throw. Values are compared with json_equal, never with ==.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "family/family_checks.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kFamilySchema = "ormin.selka.family.v1";
inline constexpr std::size_t kFamilyCollectionLimit = 2000;

// The ten collections, in the order the store checks them.
inline constexpr std::string_view kFamilyCollections[] = {
    "accounts", "interests", "projects", "queue",  "products",
    "plugins",  "memories",  "events",   "mobile", "messages",
};

// The fixed texts that name the family's owner binding and its review tokens. Both
// editions use the same bytes, so a store file and its approval tokens read the same in
// either; they never change.
inline constexpr std::string_view kFamilyBindingText = "ORMIN.SELKA/FAMILY/v1"; // 21 bytes
inline constexpr std::string_view kFamilyReviewTokenText = "SELKA_REVIEW_V1|";  // 16 bytes

// How far a mail observation may lie ahead of the clock, and how old it may be, and
// still be current.
inline constexpr std::uint64_t kObservationAheadSecs = 30;
inline constexpr std::uint64_t kObservationAgeSecs = 300;

// The family's one clock: whole seconds since the Unix epoch. Every created_at,
// reviewed_at and freshness test reads time through it; tests inject their own.
using FamilyClock = std::function<std::uint64_t()>;
FamilyClock system_family_clock();

// The state of a new installation: schema, generation 0, ten empty collections, the
// policy with its seven defaults, no mail scope and no observation time.
Json default_family_state();

// The 64 lower-case hex digits of SHA-256(binding text, 0x00, owner text): binds the
// store file to its owner and enters every approval token.
std::string family_owner_digest(std::string_view owner_text);

// The canonical JSON digest of [review-token text, owner binding, the item without its
// `approval_token`].
std::string family_approval_token(std::string_view owner_binding, const Json& item);

// True only when the policy's member is the JSON value true.
bool family_flag_on(const Json& policy, std::string_view flag);

// ---- collection operations (on a state from the store or default_family_state) ----

// Replaces the first record whose `id` equals the record's (as JSON values, a missing
// member counting as null) in place, else appends it; LIMIT when that would pass 2000
// records, the state unchanged.
FamilyResult<void> upsert_family_item(Json& state, std::string_view collection, Json record);

// Removes every record whose `id` is the text; the id must pass check_family_id, whose
// failure is returned unchanged. An id no record has is a success without change.
FamilyResult<void> remove_family_item(Json& state, std::string_view collection, const Json& id);

// The record's `id` when present and not null (it must pass the id check), else a new
// random id with the prefix.
FamilyResult<std::string> family_item_id_or_new(const Json& record, std::string_view prefix);

// A copy of the record's `provenance`, null when it has none.
Json copy_provenance(const Json& record);

// Drops the mail entries from the provenance list of every interest whose `status` is
// "USER".
void strip_user_interest_mail_provenance(Json& state);

// ---- look-ups: "equal" means a text member with the same bytes; a missing member or
// one that is not a text never matches ----

const Json* find_by_id(const Json& list, std::string_view id);
std::optional<std::size_t> position_by_id(const Json& list, std::string_view id);
const Json* find_by_id_and_account(const Json& messages, std::string_view id, std::string_view account);
// The message whose `id` and `source_account` equal the item's `message_id` and
// `account_id` as JSON values.
const Json* find_observed_message(const Json& messages, const Json& item);
bool stored_message_matches(const Json& messages, std::string_view id, std::string_view account,
                            std::string_view digest);
bool has_message_ref(const Json& entries, std::string_view message_id, std::string_view account_id);
bool array_has_text(const Json& list, std::string_view text);
// Whether the value is a JSON text with exactly these bytes.
bool is_json_text(const Json& value, std::string_view text);
// Whether some element of the list is an object whose `id` is the text; false for an
// empty list or a value that is no list.
bool collection_has_id(const Json& list, std::string_view id);
bool account_address_taken(const Json& accounts, std::string_view address, std::string_view id);
bool all_interest_ids_known(const Json& state, std::span<const std::string> ids);
// Every product id names a stored product whose `product_id` the capability catalogue
// lists, or one already in the `product_ids` of the stored project with the project's
// `id` (that way only when the project's `id` is not null).
bool project_products_valid(const Json& state, std::span<const std::string> product_ids, const Json& project);

// The actions the Manor carries out: "JUNK", "BLACKLIST", "AUTO_REPLY", "WRITE_EMAIL".
bool is_mail_action_text(std::string_view action);

// Current when the observation is at most 30 s ahead of the clock and at most 300 s old,
// and a mail scope is set.
bool mail_observation_current(const Json& state, const FamilyClock& clock);

// ---- projections of the care hand-off ----

// [{label, status}] and [{text, title}] in order, missing members as null.
Json interest_summaries(const Json& interests);
Json memory_summaries(const Json& memories);

// ---- filter rules: each removes the matching elements of one list in place ----

void retain_non_mail_items(Json& entries);                         // any message_id, account_id or scope
void retain_non_inferred(Json& records);                           // status "INFERRED"
void retain_non_mail_interest(Json& records);                      // kind "MAIL_INTEREST"
void retain_non_mail_origin(Json& records);                        // origin "MAIL_INTEREST"
void retain_family_items(Json& records, std::string_view id);      // id is the text
void retain_labeled_interests(Json& records, std::string_view id); // interest_id is the text
void retain_interest_items(Json& records, std::string_view id);    // mail-origin projects naming it
void retain_family_values(Json& values, std::string_view text);    // elements that are the text

} // namespace selka
