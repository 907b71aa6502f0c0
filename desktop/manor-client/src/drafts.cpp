/*
 * Stores the client's unsent drafts as a JSON array in one file of the data directory, and single
 * unsent texts in files the caller names. Each change opens the directory, takes the drafts lock,
 * reads the whole list, edits it in memory and writes the whole list back, so changes by two
 * processes follow one another. The two functions that only read the list take no lock. Failures
 * come back as ManorError values, except from load_local_drafts, which turns them into an empty
 * list.
 */
#include "manor_client/drafts.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "manor_client/custody.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

constexpr auto kDraftsLockWait = 2s;
// Eight random bytes become an id of 16 hex digits.
constexpr std::size_t kDraftIdBytes = 8;

std::string drafts_path(std::string_view data_dir) {
    return std::string(data_dir) + "/" + std::string(kDraftsFileName);
}

// The data directory in custody with ".drafts.lock" taken; the lock is held while the
// value lives, and every step of the change works in the one opened directory.
struct LockedDrafts {
    // Declared before the lock because members are destroyed in reverse order: the lock goes
    // first, while the directory it was taken in is still held.
    DirCustody dir;
    CustodyLock lock;
};

// Takes the directory by value, so migrate_legacy_drafts passes in a copy and its caller keeps its
// own.
tl::expected<LockedDrafts, ManorError> lock_drafts(DirCustody dir) {
    CustodyLock lock = TRY(local_step(lock_custody_file(dir, kDraftsLockName, kDraftsLockWait)));
    return LockedDrafts{std::move(dir), std::move(lock)};
}

tl::expected<LockedDrafts, ManorError> open_and_lock(std::string_view data_dir) {
    DirCustody dir = TRY(local_step(open_custody_dir(data_dir, false, CustodyMode::Private)));
    return lock_drafts(std::move(dir));
}

tl::expected<Json, ManorError> parse_drafts(std::string_view text) {
    // A repeated member does not fail the list: of two "text" members in one draft, the later is
    // kept.
    auto parsed = read_json(text, {.duplicates = DuplicateKeys::LaterWins});
    if (!parsed)
        return tl::make_unexpected(ManorError::local("invalid drafts.json: " + parsed.error().message));
    if (!parsed->is_array())
        return tl::make_unexpected(ManorError::local("invalid drafts.json: expected an array of drafts"));
    return std::move(*parsed);
}

// The list read, or nullopt when the file is missing (either at the path check or, having
// vanished since, at the read).
tl::expected<std::optional<Json>, ManorError> drafts_if_present(CustodyResult<SecureBytes> payload) {
    if (!payload) {
        if (payload.error().category() == ErrorCategory::not_found) return std::nullopt;
        return tl::make_unexpected(local_error(payload.error()));
    }
    return parse_drafts(as_text(payload->view()));
}

tl::expected<Json, ManorError> read_drafts_in(const DirCustody& dir) {
    auto drafts = TRY(drafts_if_present(read_private_store(dir, kDraftsFileName)));
    // A missing file counts as an empty list, so the first draft can be queued before any file
    // exists.
    return drafts ? std::move(*drafts) : Json::array();
}

tl::expected<void, ManorError> write_drafts(const DirCustody& dir, const Json& drafts) {
    std::string text = write_pretty(drafts);
    return write_private_store(dir, kDraftsFileName, as_bytes(text));
}

std::string new_draft_id() {
    std::array<std::uint8_t, kDraftIdBytes> bytes{};
    fill_random(bytes);
    return hex_lower(bytes);
}

bool has_string_member(const Json& entry, const char* key) {
    return string_member(entry, key) != nullptr;
}

} // namespace

tl::expected<Json, ManorError> read_drafts_file(std::string_view data_dir) {
    // Reads by path and without the lock; a missing file gives an empty array, and any other
    // failure is reported to the caller.
    auto drafts = TRY(drafts_if_present(read_private_store(drafts_path(data_dir))));
    return drafts ? std::move(*drafts) : Json::array();
}

// Every failure, from a directory that cannot be opened to malformed JSON, gives an empty array,
// so an empty result does not prove that no drafts are stored. Code that writes the list back must
// use read_drafts_in instead, or a failed read would end in the stored drafts being overwritten.
Json load_local_drafts(std::string_view data_dir) {
    auto dir = open_custody_dir(data_dir, false, CustodyMode::Private);
    if (!dir) return Json::array();
    auto payload = read_private_store(*dir, kDraftsFileName);
    if (!payload) return Json::array();
    auto drafts = parse_drafts(as_text(payload->view()));
    return drafts ? std::move(*drafts) : Json::array();
}

tl::expected<void, ManorError> queue_outbox_draft(std::string_view data_dir, std::string_view text) {
    LockedDrafts held = TRY(open_and_lock(data_dir));
    Json drafts = TRY(read_drafts_in(held.dir));
    auto saved_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    drafts.push_back(Json{{"client_msg_id", new_draft_id()},
                          {"saved_at", saved_at},
                          {"state", kDraftStateLocal},
                          {"text", std::string(text)}});
    return write_drafts(held.dir, drafts);
}

// Returns false, without writing, when no entry has the id. Entries without a string id are passed
// over and stay in the list.
tl::expected<bool, ManorError> delete_outbox_draft(std::string_view data_dir, std::string_view draft_id) {
    LockedDrafts held = TRY(open_and_lock(data_dir));
    Json drafts = TRY(read_drafts_in(held.dir));
    for (auto it = drafts.begin(); it != drafts.end(); ++it) {
        if (!has_string_member(*it, "client_msg_id") ||
            (*it)["client_msg_id"].get_ref<const std::string&>() != draft_id)
            continue;
        // Erasing invalidates the iterator, so the loop has to be left here; only the first entry
        // with this id is removed.
        drafts.erase(it);
        TRY(write_drafts(held.dir, drafts));
        return true;
    }
    return false;
}

tl::expected<void, ManorError> migrate_legacy_drafts(std::string_view data_dir) {
    DirCustody dir = TRY(local_step(open_custody_dir(data_dir, false, CustodyMode::Private)));
    return migrate_legacy_drafts(dir);
}

tl::expected<void, ManorError> migrate_legacy_drafts(const DirCustody& data_dir) {
    LockedDrafts held = TRY(lock_drafts(data_dir));
    auto drafts = TRY(drafts_if_present(read_private_store(held.dir, kDraftsFileName)));
    if (!drafts) return {};
    bool changed = false;
    for (Json& entry : *drafts) {
        // Checked for every entry, also for those that already have an id. The refusal comes
        // before any write, so the file stays as it was even when earlier entries were converted
        // in memory.
        if (!has_string_member(entry, "text"))
            return tl::make_unexpected(ManorError::local("legacy draft missing text"));
        if (has_string_member(entry, "client_msg_id")) continue;
        entry["client_msg_id"] = new_draft_id();
        entry["state"] = kDraftStateLegacy;
        changed = true;
    }
    // Once every entry has an id, later runs end here and do not rewrite the file.
    if (!changed) return {};
    return write_drafts(held.dir, *drafts);
}

tl::expected<void, ManorError> keep_unsent_text(std::string_view data_dir, std::string_view text,
                                                std::string_view file_name) {
    // Counts bytes, and comes before the lock and any file access, so a refused text leaves the
    // stored one in place.
    if (text.size() > kUnsentTextBound)
        return tl::make_unexpected(ManorError::local("unsent text exceeds 1 MiB"));
    LockedDrafts held = TRY(open_and_lock(data_dir));
    // Every writer of the file holds ".drafts.lock", so under it every temporary of the
    // file is a killed writer's, even one whose process id a running process was given
    // since; each may hold words the owner cleared.
    if (text.empty()) {
        TRY(local_step(remove_custody_file(held.dir, file_name, TempFilesOf::AnyWriter)));
        return {};
    }
    remove_abandoned_temp_files(held.dir, [file_name](std::string_view name, const FileInformation&) {
        return is_writers_temp_name(name, file_name);
    });
    std::string payload = write_sorted_compact(Json{{"text", std::string(text)}});
    return write_private_store(held.dir, file_name, as_bytes(payload));
}

tl::expected<std::string, ManorError> read_unsent_text(std::string_view data_dir,
                                                       std::string_view file_name) {
    LockedDrafts held = TRY(open_and_lock(data_dir));
    auto payload = read_private_store(held.dir, file_name);
    if (!payload) {
        // keep_unsent_text removes the file for an empty text, so a missing file reads back as
        // that empty text.
        if (payload.error().category() == ErrorCategory::not_found) return std::string();
        return tl::make_unexpected(local_error(payload.error()));
    }
    const std::string invalid = "invalid " + std::string(file_name) + ": ";
    auto parsed = read_json(as_text(payload->view()));
    if (!parsed) return tl::make_unexpected(ManorError::local(invalid + parsed.error().message));
    const std::string* text = parsed->is_object() ? string_member(*parsed, "text") : nullptr;
    if (text == nullptr) return tl::make_unexpected(ManorError::local(invalid + "expected a text"));
    // Measures the decoded text, as keep_unsent_text does; JSON escapes can make the file itself
    // longer than the bound.
    if (text->size() > kUnsentTextBound)
        return tl::make_unexpected(ManorError::local(invalid + "text exceeds 1 MiB"));
    return *text;
}

} // namespace selka
