/*
 * Loads and replaces an owner's JSON draft store in a locked folder, refusing a write when what it
 * was based on has moved. A load returns the parsed value with the digest of the same bytes, and
 * an update must bring that digest back. The update takes a snapshot of both folder files, builds
 * and checks the new text, asks the legacy principal if there is one, and hands everything to the
 * commit. The commit compares bytes and file identities around the source check, both before and
 * after the replacement. Functions that take a PostwellStoreHandle do not lock; they rely on the
 * hold the handle carries.
 */
#include "postwell/postwell_drafts.hpp"

#include <memory>

#include "manor_client/digests.hpp"
#include "platform/bytes.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "postwell/legacy_principal.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

constexpr std::size_t kDigestDigits = 64;
constexpr std::string_view kCommitTempPrefix = ".tmp-";
constexpr std::size_t kCommitTempHexDigits = 32;

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

bool is_text(const Json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_hex_digest(const Json* value) {
    return value != nullptr && is_prefixed_hex_member(*value, "", kDigestDigits);
}

// An empty list passes and so does one of exactly 50 drafts; 51 fail.
bool is_draft_list(const Json* value) {
    return value != nullptr && value->is_array() && value->size() <= kPostwellStoreMaxDrafts;
}

// Opens the folder and takes its lock; the folder is verified by the caller where its
// step asks for it.
PostwellStoreResult<PostwellStoreHandle> lock_postwell_folder(std::string_view folder) {
    auto dir = open_custody_dir(folder, false, CustodyMode::Private);
    if (!dir) return fail(kPostwellStorageCustody);
    auto lock = lock_custody_file(*dir, kPostwellLockName, kPostwellLockWait);
    // Only a lock that stayed taken is reported as busy, so a caller can tell a wait that ran out
    // from a folder or lock file that failed its checks.
    if (!lock) return fail(lock.error().is(kCustodyBusy) ? kPostwellStorageBusy : kPostwellStorageCustody);
    // Members are destroyed in reverse order, so the lock is released before the folder custody it
    // was taken in.
    return PostwellStoreHandle{std::move(*dir), std::move(*lock)};
}

PostwellStoreResult<void> verify_folder(const PostwellStoreHandle& store) {
    if (!verify_custody_dir(store.dir)) return fail(kPostwellStorageCustody);
    return {};
}

PostwellStoreResult<void> expect_file_bytes(const PostwellStoreHandle& store, std::string_view name,
                                            const std::optional<std::string>& expected) {
    auto found = TRY(read_postwell_store_file(store, name));
    // Comparing the optionals also covers absence: a file that appeared or vanished differs from
    // the expectation just as changed bytes do.
    if (found != expected) return fail(kPostwellStorageChanged);
    return {};
}

// Every writer of the folder holds its lock through its whole commit, so a commit's
// temporary file found while the lock is held was left by a writer that died.
void remove_dead_commit_temps(const PostwellStoreHandle& store) {
    remove_abandoned_temp_files(store.dir, [](std::string_view name, const FileInformation&) {
        // The prefix test must come first, because `substr` throws when its start lies beyond the
        // end of a shorter name.
        return name.starts_with(kCommitTempPrefix) &&
               is_lower_hex(name.substr(kCommitTempPrefix.size()), kCommitTempHexDigits);
    });
}

} // namespace

std::string postwell_store_digest(std::string_view bytes) {
    return wire_sha256_hex(bytes);
}

PostwellStoreResult<PostwellStoreHandle> open_postwell_store(std::string_view folder) {
    // The folder is verified after the lock is held, so a change made while waiting for the lock
    // is looked for too.
    auto store = TRY(lock_postwell_folder(folder));
    TRY(verify_folder(store));
    return store;
}

PostwellStoreResult<std::optional<std::string>> read_postwell_store_file(const PostwellStoreHandle& store,
                                                                         std::string_view name) {
    auto bytes = read_custody_file(store.dir, name, kPostwellStoreFileBound);
    if (!bytes) return fail(kPostwellStorageCustody);
    // Absence is a success with no value, kept apart from an empty file, which yields an empty
    // string and then fails as JSON.
    if (!*bytes) return std::optional<std::string>();
    // The length is passed explicitly, so NUL bytes inside the file are kept and the digest covers
    // every byte read.
    return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>((*bytes)->data()),
                                      (*bytes)->size());
}

PostwellStoreResult<Json> parse_postwell_draft_store(std::string_view bytes, std::string_view owner) {
    // The strict reader refuses a repeated member name, so no second `owner` can hide
    // behind the one checked here.
    auto value = read_json(bytes);
    if (!value) return fail(kPostwellStorageCorrupt);
    const Json& store = *value;
    if (!is_text(find_member(store, "schema"), kPostwellDraftStoreSchema) ||
        !is_text(find_member(store, "owner"), owner) || !is_draft_list(find_member(store, "drafts")))
        return fail(kPostwellStorageBinding);
    const std::string* generation = string_member(store, "generation");
    // Only the length is tested here: a generation of 64 letters "z" passes this check but not the
    // strict one, which wants hex digits.
    if (generation == nullptr || generation->size() != kDigestDigits) return fail(kPostwellStorageBinding);
    return std::move(*value);
}

PostwellStoreResult<Json> check_draft_store_strict(std::string_view bytes, std::string_view not_json_code) {
    auto value = read_json(bytes);
    if (!value) return fail(not_json_code);
    const Json& store = *value;
    // Four members in total plus the four names found below leave no room for another one; a fifth
    // makes the size 5 and the store is held.
    const bool formed = store.is_object() && store.size() == 4 &&
                        is_text(find_member(store, "schema"), kPostwellDraftStoreSchema) &&
                        is_hex_digest(find_member(store, "owner")) &&
                        is_hex_digest(find_member(store, "generation")) &&
                        is_draft_list(find_member(store, "drafts"));
    if (!formed) return fail(kPostwellStoredDraftHeld);
    // Indexing a const object needs the member to exist, which `formed` has just proved. The first
    // draft that fails ends the check with its own error.
    for (const Json& draft : store["drafts"])
        TRY(check_postwell_draft(draft));
    return std::move(*value);
}

PostwellStoreResult<PostwellSnapshot> read_postwell_snapshot(const PostwellStoreHandle& store) {
    PostwellSnapshot snapshot;
    snapshot.store = TRY(read_postwell_store_file(store, kPostwellStoreFileName));
    snapshot.legacy = TRY(read_postwell_store_file(store, kLegacyPrincipalFileName));
    return snapshot;
}

PostwellStoreResult<std::string> write_postwell_draft_store(const Json& value, std::string_view owner,
                                                            std::string_view failure) {
    // Indexed assignment would turn a JSON null into an object, so anything but an object is
    // refused before the copy is changed.
    if (!value.is_object()) return fail(kPostwellStorageBinding);
    try {
        Json store = value;
        // The fixed members are assigned after the copy, so a `schema` or `owner` supplied in
        // `value` cannot survive into the written text.
        store["schema"] = kPostwellDraftStoreSchema;
        store["owner"] = owner;
        return write_sorted_compact(store);
    } catch (const nlohmann::json::exception&) {
        return fail(failure);
    }
}

PostwellStoreResult<LoadedPostwellDrafts> load_postwell_drafts(std::string_view folder,
                                                               std::string_view owner) {
    // `store` lives until the return, so the lock covers the read, the parse and the digest.
    auto store = TRY(lock_postwell_folder(folder));
    auto bytes = TRY(read_postwell_store_file(store, kPostwellStoreFileName));
    if (!bytes) return LoadedPostwellDrafts{};
    Json value = TRY(parse_postwell_draft_store(*bytes, owner));
    // The digest is taken from the bytes as read, not from the parsed value, since an update
    // hashes the file's bytes again to compare versions.
    return LoadedPostwellDrafts{JsonBox(std::move(value)), postwell_store_digest(*bytes)};
}

PostwellStoreResult<void> update_postwell_drafts(std::string_view folder, std::string_view owner,
                                                 const Json& value,
                                                 const std::optional<std::string>& expected_digest,
                                                 const PostwellSourceCheck& source_check) {
    // Asked before the folder is opened, so a changed mail source is answered with its own text
    // and without waiting for the lock.
    TRY(source_check());
    auto store = TRY(open_postwell_store(folder));
    // This one snapshot serves the version test, the legacy test and the commit, which refuses if
    // either file no longer matches it.
    const PostwellSnapshot snapshot = TRY(read_postwell_snapshot(store));

    if (!snapshot.store) {
        if (expected_digest) return fail(kPostwellStorageChanged);
    } else {
        // An empty `expected_digest` also differs from any digest, so a caller that found no store
        // cannot overwrite one made since. Likewise, if the caller loaded version A and another
        // writer saved B, the hash of B does not equal A and the update stops.
        if (expected_digest != postwell_store_digest(*snapshot.store)) return fail(kPostwellStorageChanged);
        // The store being replaced must itself belong to `owner`; a matching digest alone does not
        // permit overwriting another principal's drafts.
        TRY(parse_postwell_draft_store(*snapshot.store, owner));
    }

    const std::string next = TRY(write_postwell_draft_store(value, owner, kPostwellStorageCustody));
    // The new text goes through the same check a later load applies. A value with 51 drafts or a
    // short generation is therefore refused now, before it replaces a store that loads.
    TRY(parse_postwell_draft_store(next, owner));
    // The limit equals the read bound: 4,194,304 bytes may be written, while one byte more would
    // produce a file that the next read refuses.
    if (next.size() > kPostwellStoreFileBound) return fail(kPostwellStorageCustody);

    if (snapshot.legacy) {
        // A legacy principal file keeps its say: only content it approves may be
        // replaced, and only by content it approves.
        const Json principal = TRY(parse_legacy_principal(*snapshot.legacy));
        if (!is_text(find_member(principal, "store_owner"), owner)) return fail(kPostwellLegacyOwnerHeld);
        // The new content needs approval in every case. The old content is tested only when there
        // was a store, so a first write needs one approval and a replacement needs two.
        if (!legacy_approves(principal, postwell_store_digest(next)) ||
            (expected_digest && !legacy_approves(principal, *expected_digest)))
            return fail(kPostwellStorageChanged);
    }
    return commit_postwell_store_file(store, kPostwellStoreFileName, next, snapshot, source_check);
}

PostwellStoreResult<PostwellFileState> postwell_file_state(const PostwellStoreHandle& store,
                                                           std::string_view name) {
    auto exists = custody_file_exists(store.dir, name);
    if (!exists) return fail(kPostwellStorageCustody);
    // Absence is settled before the file is opened, so a file that exists but fails the
    // private-file check is an error and is not mistaken for a missing one.
    if (!*exists) return PostwellFileState{};
    auto identity = open_checked_private_file(store.dir, name);
    if (!identity) return fail(kPostwellStorageCustody);
    return PostwellFileState{*identity};
}

PostwellStoreResult<PostwellFileStates> postwell_file_states(const PostwellStoreHandle& store) {
    PostwellFileStates states;
    states.store = TRY(postwell_file_state(store, kPostwellStoreFileName));
    states.legacy = TRY(postwell_file_state(store, kLegacyPrincipalFileName));
    return states;
}

PostwellStoreResult<void> check_postwell_store_contents(const PostwellStoreHandle& store,
                                                        const PostwellSnapshot& expected) {
    TRY(verify_folder(store));
    TRY(expect_file_bytes(store, kPostwellStoreFileName, expected.store));
    TRY(expect_file_bytes(store, kLegacyPrincipalFileName, expected.legacy));
    return verify_folder(store);
}

PostwellStoreResult<void> check_postwell_store_unchanged(const PostwellStoreHandle& store,
                                                         const PostwellSnapshot& expected,
                                                         const PostwellFileStates& states) {
    TRY(check_postwell_store_contents(store, expected));
    // Identities are compared as well as bytes, which catches a file swapped for another one with
    // identical content.
    const PostwellFileStates now = TRY(postwell_file_states(store));
    if (now.store != states.store || now.legacy != states.legacy) return fail(kPostwellStorageChanged);
    return verify_folder(store);
}

PostwellStoreResult<void> confirm_postwell_store_unchanged(const PostwellStoreHandle& store,
                                                           const PostwellSnapshot& expected,
                                                           const PostwellSourceCheck& source_check) {
    // The identities are recorded once and used for both checks, so a swap between the two checks
    // shows up as a change.
    const PostwellFileStates states = TRY(postwell_file_states(store));
    TRY(check_postwell_store_unchanged(store, expected, states));
    TRY(source_check());
    // The source check runs caller code and takes time, so the files are proved again after it.
    return check_postwell_store_unchanged(store, expected, states);
}

PostwellStoreResult<void> commit_postwell_store_file(const PostwellStoreHandle& store, std::string_view name,
                                                     std::string_view bytes, const PostwellSnapshot& expected,
                                                     const PostwellSourceCheck& source_check) {
    TRY(check_postwell_store_contents(store, expected));
    // Recorded after the contents matched, these identities are the baseline for the guard and for
    // the file that is not being written.
    const PostwellFileStates states = TRY(postwell_file_states(store));

    // The guarded step: what it refuses is what the commit answers, never the commit's
    // own custody text.
    auto refusal = std::make_shared<std::optional<std::string>>();
    const OwnerGuard guarded_step = [&store, &expected, &states, &source_check,
                                     refusal]() -> tl::expected<void, std::string> {
        // The inner lambda gives the early returns somewhere to land, so that any refusal passes
        // through the line that records it.
        auto checked = [&]() -> PostwellStoreResult<void> {
            TRY(check_postwell_store_unchanged(store, expected, states));
            TRY(source_check());
            return check_postwell_store_unchanged(store, expected, states);
        }();
        if (!checked) *refusal = checked.error();
        return checked;
    };
    // Runs before this call starts its own commit, so the sweep cannot remove the temporary file
    // that commit will use.
    remove_dead_commit_temps(store);
    auto committed = commit_private_store_file(store.dir, name, as_bytes(bytes), guarded_step);
    // Tested before `committed`, because a refused guard also makes the commit fail and its text
    // would otherwise be lost behind the custody code.
    if (*refusal) return fail(**refusal);
    if (!committed) return fail(kPostwellStorageCustody);
    TRY(verify_folder(store));

    // From here the written file is expected to be the new one.
    PostwellSnapshot written = expected;
    PostwellFileStates written_states = states;
    // Replacing the file gives it a new identity, so the old record for `name` no longer applies
    // and is taken afresh.
    const PostwellFileState now = TRY(postwell_file_state(store, name));
    // Any name other than the store's is recorded as the legacy file, so callers must pass one of
    // the folder's two file names.
    if (name == kPostwellStoreFileName) {
        written.store = std::string(bytes);
        written_states.store = now;
    } else {
        written.legacy = std::string(bytes);
        written_states.legacy = now;
    }
    TRY(source_check());
    // Compares the written file with its new bytes and identity, and the other file with its
    // values from before the commit, which proves that the write left it alone.
    return check_postwell_store_unchanged(store, written, written_states);
}

} // namespace selka
