/*
 * Keeps a JSON record beside the draft store that ties the store's owner and content digests to a
 * binding text. Load, update and import open alike: check the source, open the store, take one
 * snapshot of both files, then judge the store and record from that snapshot. The load reports
 * whether the content is approved, the update refuses to replace unapproved drafts, and the import
 * writes a new approval. Writes come after the checks and carry the snapshot, so the commit can
 * tell what the files are expected to hold. The update must commit the record before the store.
 */
#include "postwell/legacy_principal.hpp"

#include <algorithm>
#include <vector>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

constexpr std::size_t kDigestDigits = 64;
// Two entries are enough for both writers: the update lists the old and new content, the import
// the expected and the extra one.
constexpr std::size_t kMaxApprovals = 2;

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

bool is_hex_digest(const Json& value) {
    return is_prefixed_hex_member(value, "", kDigestDigits);
}

// A null pointer counts as a mismatch, so the result of find_member can be passed straight in. The
// type test must precede get_ref, which throws on a value of another type.
bool is_text(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A missing, non-array or empty "drafts" counts as holding none. The update and the import demand
// approval only of a store that has something to lose.
bool holds_drafts(const Json& store) {
    const Json* drafts = find_member(store, "drafts");
    return drafts != nullptr && drafts->is_array() && !drafts->empty();
}

// An owner that string_member does not find becomes an empty text instead of an error here. It
// then fails later, against the 64-digit owner of the record or in the import's digest test.
std::string text_of(const Json& value, std::string_view member) {
    const std::string* text = string_member(value, member);
    return text != nullptr ? *text : std::string();
}

// Builds the record from values its callers have already judged; neither the number nor the form
// of the digests is tested here. A JSON library exception becomes the failure code of the caller,
// because the update and the import report it differently.
PostwellStoreResult<std::string> write_legacy_principal(std::string_view binding,
                                                        std::string_view store_owner,
                                                        const std::vector<std::string>& approved,
                                                        std::string_view failure) {
    try {
        const Json principal = {{"schema", kLegacyPrincipalSchema},
                                {"principal", legacy_principal_digest(binding)},
                                {"store_owner", store_owner},
                                {"approved_sha256", approved}};
        return write_sorted_compact(principal);
    } catch (const nlohmann::json::exception&) {
        return fail(failure);
    }
}

// The store (strictly read) and its digest, or neither.
struct StrictStore {
    std::optional<Json> value;
    std::optional<std::string> digest;
};

PostwellStoreResult<StrictStore> strict_store(const std::optional<std::string>& bytes,
                                              std::string_view not_json_code) {
    // A store that does not exist is a normal state, not a failure: both fields stay empty.
    // Otherwise both are set, so callers may test either one.
    if (!bytes) return StrictStore{};
    Json value = TRY(check_draft_store_strict(*bytes, not_json_code));
    // The digest covers the bytes as read, not the parsed value, so it is the same one that
    // check_expected_version compares.
    return StrictStore{std::move(value), postwell_store_digest(*bytes)};
}

// The store file holds what the caller read: absent when it read none, else exactly the
// content of `expected`.
PostwellStoreResult<void> check_expected_version(const std::optional<std::string>& store_bytes,
                                                 const std::optional<std::string>& expected) {
    if (!store_bytes) {
        if (expected) return fail(kPostwellStorageChanged);
        return {};
    }
    // An empty optional is unequal to any text, so a store that appeared after the caller saw none
    // is refused here too.
    if (expected != postwell_store_digest(*store_bytes)) return fail(kPostwellStorageChanged);
    return {};
}

} // namespace

std::string legacy_principal_digest(std::string_view binding) {
    // The schema text doubles as the hash tag, so changing it would stop every existing record
    // from matching its binding.
    return tagged_sha256_hex(kLegacyPrincipalSchema, binding);
}

PostwellStoreResult<Json> parse_legacy_principal(std::string_view bytes) {
    auto value = read_json(bytes);
    if (!value) return fail(kPostwellLegacyOwnerHeld);
    const Json& principal = *value;
    const Json* approved = find_member(principal, "approved_sha256");
    const Json* digest = find_member(principal, "principal");
    const Json* owner = find_member(principal, "store_owner");
    // Four members in total, with all four names found, leaves no room for an unknown one. The
    // null tests must stand before the dereferences. An approval list of one or two digests
    // passes, an empty list or one of three does not, and a repeated digest is not refused.
    const bool formed = principal.is_object() && principal.size() == 4 &&
                        is_text(find_member(principal, "schema"), kLegacyPrincipalSchema) &&
                        digest != nullptr && is_hex_digest(*digest) && owner != nullptr &&
                        is_hex_digest(*owner) && approved != nullptr && approved->is_array() &&
                        !approved->empty() && approved->size() <= kMaxApprovals &&
                        std::all_of(approved->begin(), approved->end(), is_hex_digest);
    if (!formed) return fail(kPostwellLegacyOwnerHeld);
    return std::move(*value);
}

// Compares the exact text, so a digest in another letter case is not found.
bool legacy_approves(const Json& principal, std::string_view digest) {
    const Json* approved = find_member(principal, "approved_sha256");
    return approved != nullptr && approved->is_array() &&
           std::any_of(approved->begin(), approved->end(), [digest](const Json& entry) {
               return entry.is_string() && entry.get_ref<const std::string&>() == digest;
           });
}

// A record that names another binding or owner is a failure, while a digest it does not list is
// only the answer false. The import depends on the difference: a foreign record stops it, an
// unlisted digest leads on to its allow_drafts test. With a record listing A and B, digest A gives
// true, C gives false, and no digest gives true.
PostwellStoreResult<bool> check_legacy_principal(const std::optional<std::string>& bytes,
                                                 std::string_view binding,
                                                 const std::optional<std::string>& store_owner,
                                                 const std::optional<std::string>& digest) {
    if (!bytes) return false;
    const Json principal = TRY(parse_legacy_principal(*bytes));
    if (!is_text(find_member(principal, "principal"), legacy_principal_digest(binding)))
        return fail(kPostwellLegacyOwnerHeld);
    if (store_owner && !is_text(find_member(principal, "store_owner"), *store_owner))
        return fail(kPostwellLegacyOwnerHeld);
    return !digest || legacy_approves(principal, *digest);
}

PostwellStoreResult<LegacyLoadedDrafts>
load_postwell_drafts_with_legacy_principal(std::string_view folder, std::string_view binding,
                                           const PostwellSourceCheck& source_check) {
    TRY(source_check());
    auto store = TRY(open_postwell_store(folder));
    const PostwellSnapshot snapshot = TRY(read_postwell_snapshot(store));

    StrictStore current = TRY(strict_store(snapshot.store, kPostwellStorageCustody));
    std::optional<std::string> owner;
    // The owner comes from the store itself, so the record has to name the owner that the store
    // names.
    if (current.value) owner = text_of(*current.value, "owner");
    // The store's owner is not compared with the caller's principal here: this load
    // answers only what the legacy binding approves.
    const bool approved = TRY(check_legacy_principal(snapshot.legacy, binding, owner, current.digest));
    // Confirmed after the judgement and before anything is returned, so the approval is not
    // reported for files that changed meanwhile.
    TRY(confirm_postwell_store_unchanged(store, snapshot, source_check));

    LegacyLoadedDrafts loaded;
    if (current.value) loaded.value = JsonBox(std::move(*current.value));
    loaded.digest = std::move(current.digest);
    loaded.approved = approved;
    return loaded;
}

PostwellStoreResult<void> update_postwell_drafts_with_legacy_principal(
    std::string_view folder, std::string_view owner, const Json& value,
    const std::optional<std::string>& expected_digest, std::string_view binding,
    const PostwellSourceCheck& source_check) {
    TRY(source_check());
    auto store = TRY(open_postwell_store(folder));
    const PostwellSnapshot snapshot = TRY(read_postwell_snapshot(store));

    if (binding.empty() || binding.size() > kLegacyBindingMaxBytes || has_control_char(binding))
        return fail(kPostwellLegacyOwnerHeld);

    // Compared before the strict read, so a store replaced by other content is reported as changed
    // even if it is also malformed.
    TRY(check_expected_version(snapshot.store, expected_digest));
    const StrictStore old = TRY(strict_store(snapshot.store, kPostwellStoredDraftHeld));
    // Only an existing store can contradict the owner; a first write takes the owner as given.
    if (old.value && !is_text(find_member(*old.value, "owner"), owner)) return fail(kPostwellStorageBinding);

    const bool old_has_drafts = old.value && holds_drafts(*old.value);
    // Without a record the update may go on only if there is no store or it holds no drafts. With
    // a record, the binding and owner must match even when no drafts are at stake, but an unlisted
    // digest matters only when there are drafts to overwrite.
    if (!snapshot.legacy) {
        if (old_has_drafts) return fail(kPostwellLegacyImportRequired);
    } else {
        const Json principal = TRY(parse_legacy_principal(*snapshot.legacy));
        if (!is_text(find_member(principal, "principal"), legacy_principal_digest(binding)) ||
            !is_text(find_member(principal, "store_owner"), owner))
            return fail(kPostwellLegacyOwnerHeld);
        if (old.digest && !legacy_approves(principal, *old.digest) && old_has_drafts)
            return fail(kPostwellLegacyImportRequired);
    }

    // The new store is serialised, bounded and read back through the strict check before either
    // file is touched, so content that this check refuses is not committed.
    const std::string next = TRY(write_postwell_draft_store(value, owner, kPostwellStorageCorrupt));
    if (next.size() > kPostwellStoreFileBound) return fail(kPostwellStorageCustody);
    TRY(check_draft_store_strict(next, kPostwellStoredDraftHeld));

    const std::string next_digest = postwell_store_digest(next);
    // Old content A and new content B give [A, B]; no old store gives [B]; rewriting the same
    // content gives [A] alone. The list therefore has one or two entries, as the parser requires.
    std::vector<std::string> approved;
    if (old.digest) approved.push_back(*old.digest);
    if (!old.digest || *old.digest != next_digest) approved.push_back(next_digest);
    const std::string principal =
        TRY(write_legacy_principal(binding, owner, approved, kPostwellLegacyOwnerHeld));

    TRY(commit_postwell_store_file(store, kLegacyPrincipalFileName, principal, snapshot, source_check));
    // The record now holds the new text, no longer what was read. The second commit needs that
    // text as its expected state, together with the store as first read.
    const PostwellSnapshot approved_snapshot{snapshot.store, principal};
    return commit_postwell_store_file(store, kPostwellStoreFileName, next, approved_snapshot, source_check);
}

PostwellStoreResult<void> import_legacy_postwell_drafts(std::string_view folder, std::string_view binding,
                                                        const LegacyImport& import,
                                                        const PostwellSourceCheck& source_check) {
    TRY(source_check());
    auto store = TRY(open_postwell_store(folder));
    const PostwellSnapshot snapshot = TRY(read_postwell_snapshot(store));

    TRY(check_expected_version(snapshot.store, import.expected_digest));
    const StrictStore current = TRY(strict_store(snapshot.store, kPostwellStorageCustody));
    if (current.value && import.expected_owner &&
        !is_text(find_member(*current.value, "owner"), *import.expected_owner))
        return fail(kPostwellLegacyOwnerHeld);

    // An existing store's own owner is used; the caller's is needed only when there is no store.
    const std::optional<std::string> owner =
        current.value ? std::optional<std::string>(text_of(*current.value, "owner")) : import.expected_owner;
    if (!owner || !is_hex_digest(Json(*owner))) return fail(kPostwellLegacyOwnerHeld);

    // The expected digest can stand for the current one, because check_expected_version has just
    // proved them equal or both absent.
    const bool approved =
        TRY(check_legacy_principal(snapshot.legacy, binding, owner, import.expected_digest));
    // Nothing is left to record, but the answer still depends on both files being unchanged. An
    // extra digest makes the import rewrite the record even when the current content is approved.
    if (approved && !import.extra_digest)
        return confirm_postwell_store_unchanged(store, snapshot, source_check);
    // Drafts without approval are taken over only on the caller's explicit word.
    if (!approved && !import.allow_drafts && current.value && holds_drafts(*current.value))
        return fail(kPostwellLegacyImportRequired);

    // The list replaces the recorded one instead of extending it. With [A, B] recorded, the store
    // at B and C as the extra digest, the result is [B, C] and A is no longer approved. An extra
    // digest equal to the expected one is listed once.
    std::vector<std::string> listed;
    if (import.expected_digest) listed.push_back(*import.expected_digest);
    if (import.extra_digest && std::find(listed.begin(), listed.end(), *import.extra_digest) == listed.end())
        listed.push_back(*import.extra_digest);
    // The list is empty when there is neither a store nor an extra digest. The form is tested
    // because these texts come from the caller and parse_legacy_principal would refuse a record
    // holding a malformed one.
    if (listed.empty() || !std::all_of(listed.begin(), listed.end(),
                                       [](const std::string& digest) { return is_hex_digest(Json(digest)); }))
        return fail(kPostwellStorageCustody);

    const std::string principal =
        TRY(write_legacy_principal(binding, *owner, listed, kPostwellStorageCustody));
    return commit_postwell_store_file(store, kLegacyPrincipalFileName, principal, snapshot, source_check);
}

} // namespace selka
