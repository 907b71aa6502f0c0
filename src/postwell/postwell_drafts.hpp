#pragma once

// The owner's reply drafts on this computer: one store file bound to the owner's
// principal, in an owner-only folder of the mail folder, beside the legacy principal
// file and the folder's lock file. Every load and update holds the lock from opening the
// folder until it returns; every write names the version (digest) it read and goes
// through the guarded private commit, bracketed by the caller's source check, so a store
// is never written for a changed mail source and never torn.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"
#include "manor_client/private_commit.hpp"
#include "platform/json.hpp"

namespace selka {

// The folder's files.
inline constexpr std::string_view kPostwellStoreFileName = "postwell-drafts-v1.json";
inline constexpr std::string_view kLegacyPrincipalFileName = ".legacy-principal-v1";
inline constexpr std::string_view kPostwellLockName = ".postwell.lock";
inline constexpr std::chrono::milliseconds kPostwellLockWait{500};
// Both files are read up to this many bytes, and no larger store is ever written.
inline constexpr std::uint64_t kPostwellStoreFileBound = 4'194'304;
inline constexpr std::size_t kPostwellStoreMaxDrafts = 50;
inline constexpr std::string_view kPostwellDraftStoreSchema = "SELKA_POSTWELL_DRAFT_STORE_V1";

// The store's codes; the failure value is the code text alone.
inline constexpr std::string_view kPostwellStorageCustody = "POSTWELL_STORAGE_CUSTODY";
inline constexpr std::string_view kPostwellStorageBusy = "POSTWELL_STORAGE_BUSY";
inline constexpr std::string_view kPostwellStorageCorrupt = "POSTWELL_STORAGE_CORRUPT";
inline constexpr std::string_view kPostwellStorageBinding = "POSTWELL_STORAGE_BINDING";
inline constexpr std::string_view kPostwellStorageChanged = "POSTWELL_STORAGE_CHANGED";

// A code of the store or the source check's own text, unchanged.
template <typename T>
using PostwellStoreResult = tl::expected<T, std::string>;

// The caller's check that the mail source is still the one read: nothing to go on, or
// its own failure text, which every operation here returns unchanged.
using PostwellSourceCheck = std::function<tl::expected<void, std::string>()>;

// An open, locked store folder. Dropping it releases ".postwell.lock" (the file stays).
struct PostwellStoreHandle {
    DirCustody dir;
    CustodyLock lock;
};

// One folder file at one moment: absent, or present with its identity.
using PostwellFileState = std::optional<PrivateFileIdentity>;

// The bytes of both folder files as read under the lock (each may be absent). A write is
// allowed only while both still hold exactly these bytes.
struct PostwellSnapshot {
    std::optional<std::string> store;
    std::optional<std::string> legacy;
};

struct PostwellFileStates {
    PostwellFileState store;
    PostwellFileState legacy;
};

// A loaded store: its value and the digest of its bytes, or neither when there is no
// store file yet (an empty store).
struct LoadedPostwellDrafts {
    std::optional<JsonBox> value;
    std::optional<std::string> digest;
};

// The store's version: lower-case hex SHA-256 of its bytes exactly as read or written.
std::string postwell_store_digest(std::string_view bytes);

// Opens the folder (Private, never created), takes ".postwell.lock" within 0.5 s and
// verifies the folder again. POSTWELL_STORAGE_BUSY when the lock is not obtained in
// time, POSTWELL_STORAGE_CUSTODY for everything else.
PostwellStoreResult<PostwellStoreHandle> open_postwell_store(std::string_view folder);

// The whole file of at most 4 MiB, nothing when absent; POSTWELL_STORAGE_CUSTODY for
// every failure, a larger file included.
PostwellStoreResult<std::optional<std::string>> read_postwell_store_file(const PostwellStoreHandle& store,
                                                                         std::string_view name);

// The owner-bound check: JSON (else POSTWELL_STORAGE_CORRUPT) carrying the schema, the
// expected owner, a `generation` text of 64 bytes and at most 50 drafts (else
// POSTWELL_STORAGE_BINDING). Other members and the drafts themselves are not looked at.
PostwellStoreResult<Json> parse_postwell_draft_store(std::string_view bytes, std::string_view owner);

// The strict check: JSON (else `not_json_code`), exactly the four members, the schema,
// `owner` and `generation` of 64 hex digits, at most 50 drafts each passing the stored
// draft check (else POSTWELL_STORED_DRAFT_HELD).
PostwellStoreResult<Json> check_draft_store_strict(std::string_view bytes, std::string_view not_json_code);

// Both folder files as they are now.
PostwellStoreResult<PostwellSnapshot> read_postwell_snapshot(const PostwellStoreHandle& store);

// The text of a new store: the members of `value` (an object, else
// POSTWELL_STORAGE_BINDING) with the fixed schema and `owner` over any members of those
// names, compact in byte order; `failure` when it cannot be written.
PostwellStoreResult<std::string> write_postwell_draft_store(const Json& value, std::string_view owner,
                                                            std::string_view failure);

// The owner-bound load, under the lock.
PostwellStoreResult<LoadedPostwellDrafts> load_postwell_drafts(std::string_view folder,
                                                               std::string_view owner);

// The owner-bound update: writes `value` with the fixed schema and `owner` as the new
// store, provided the store file still has `expected_digest` (none: there is no store
// file) and, when a legacy principal file exists, it approves both the old and the new
// content. A failure after the rename may leave the new bytes in place.
PostwellStoreResult<void> update_postwell_drafts(std::string_view folder, std::string_view owner,
                                                 const Json& value,
                                                 const std::optional<std::string>& expected_digest,
                                                 const PostwellSourceCheck& source_check);

PostwellStoreResult<PostwellFileState> postwell_file_state(const PostwellStoreHandle& store,
                                                           std::string_view name);
PostwellStoreResult<PostwellFileStates> postwell_file_states(const PostwellStoreHandle& store);

// Both files hold exactly the expected bytes (absent where none): POSTWELL_STORAGE_CHANGED
// otherwise; the folder verified before and after.
PostwellStoreResult<void> check_postwell_store_contents(const PostwellStoreHandle& store,
                                                        const PostwellSnapshot& expected);

// The contents check, then both files' identities as recorded.
PostwellStoreResult<void> check_postwell_store_unchanged(const PostwellStoreHandle& store,
                                                         const PostwellSnapshot& expected,
                                                         const PostwellFileStates& states);

// The unchanged check, the source check and the unchanged check again, with the states
// recorded now: how read-only paths end.
PostwellStoreResult<void> confirm_postwell_store_unchanged(const PostwellStoreHandle& store,
                                                           const PostwellSnapshot& expected,
                                                           const PostwellSourceCheck& source_check);

// Writes one folder file through the guarded private commit while both files still hold
// `expected`; the guard re-proves that (and asks the source check) before every rename,
// and after it the source check runs once more and the files are proven to be the new
// ones. A failure after the rename may leave the new bytes in place.
PostwellStoreResult<void> commit_postwell_store_file(const PostwellStoreHandle& store, std::string_view name,
                                                     std::string_view bytes, const PostwellSnapshot& expected,
                                                     const PostwellSourceCheck& source_check);

} // namespace selka
