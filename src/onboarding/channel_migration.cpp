#include "onboarding/channel_migration.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "edition/twin_local.hpp"
#include "manor_client/custody.hpp"
#include "onboarding/migration_preflight.hpp"
#include "onboarding/onboarding_store.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "profile/profile_store.hpp"
#include "records/typed_upgrade_windows.hpp"
#include "records/windows_records_job.hpp"

namespace selka {
namespace {

// The bound stores are read under the limit of the stores themselves.
constexpr std::uint64_t kBoundStoreLimit = 4'194'304;
constexpr std::string_view kCorruptCopyInfix = ".corrupt-";
constexpr std::string_view kDeviceFile = "device.json";
constexpr std::string_view kJournalAndReceiptUnavailable = "JOURNAL_AND_RECEIPT_UNAVAILABLE";
// The relative names of the owner's files saved aside before they were overwritten, and
// of the other edition's files passed over because their names cannot be held here,
// over every run: each list grows, never forgets.
constexpr std::string_view kQuarantinedMember = "quarantined";
constexpr std::string_view kSkippedMember = "skipped";
// The owner's files this edition must leave as they are for now, each with the name of
// the copy in the way and the reason ({"name", "copy", "reason"}): the files the last run
// could not bring over. A phase or store that holds one stays unfinished, so every start
// looks again, and the migration completes once nothing is held.
constexpr std::string_view kHeldMember = "held";

// What became of one bound store in one run. The first three are settled for good.
constexpr std::string_view kRebindImported = "imported";
constexpr std::string_view kRebindAbsent = "absent";
constexpr std::string_view kRebindPresent = "present";
constexpr std::string_view kRebindUnsafeSource = "unsafe_source";
constexpr std::string_view kRebindOwnershipUnverified = "ownership_unverified";
constexpr std::string_view kRebindBindingRefused = "binding_refused";
constexpr std::string_view kRebindWriteFailed = "write_failed";
constexpr std::string_view kRebindQuarantineFailed = "quarantine_failed";

// The members a marker must share with the receipt it completed.
constexpr std::array<std::string_view, 8> kMarkerMembers = {
    "schema", "from", "to", "files", "phases", "rebind", kTypedRecordsMember, kRecordsBindingMember};

// Names the corrupt-receipt copies of this process apart within one second.
std::atomic<std::uint64_t> corrupt_copy_counter{0};

tl::unexpected<std::string> code(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

template <typename Code>
MigrationResult<std::string> as_migration_result(tl::expected<std::string, Code> result) {
    if (!result) return code(result.error());
    return std::move(*result);
}

std::string_view text_of(const MigrationBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view status_of(const Json& receipt) {
    const std::string* status = string_member(receipt, "status");
    return status != nullptr ? std::string_view(*status) : std::string_view();
}

bool completion_pending(const Json& receipt) {
    const Json& pending = member_or_null(receipt, "completion_pending");
    return pending.is_boolean() && pending.get<bool>();
}

std::uint64_t files_of(const Json& receipt) {
    return non_negative_integer(member_or_null(receipt, "files")).value_or(0);
}

std::optional<Json> parse_bytes(const MigrationBytes& bytes) {
    auto parsed = read_json(text_of(bytes));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The texts of a receipt's list member, in their order; anything else in it is dropped.
std::vector<std::string> texts_of(const Json& receipt, std::string_view key) {
    std::vector<std::string> texts;
    const Json& list = member_or_null(receipt, key);
    if (!list.is_array()) return texts;
    for (const Json& item : list)
        if (item.is_string()) texts.push_back(item.get<std::string>());
    return texts;
}

void add_once(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

bool same_member(const Json& a, const Json& b, std::string_view key) {
    const Json* left = find_member(a, key);
    const Json* right = find_member(b, key);
    if (left == nullptr || right == nullptr) return left == right;
    return json_equal(*left, *right);
}

// The bound stores in the order they are processed, with their owners' checks.
struct BoundStore {
    std::string_view key;
    std::string_view relative_path;
    FamilyStoreCheck check;
};

std::vector<BoundStore> bound_stores(const MigrationPeers& peers) {
    return {
        {"family", "family.json", peers.check_family_store_for_migration},
        {"onboarding", "onboarding-v1/preferences.json",
         [](std::string_view bytes, std::string_view source, std::string_view target) {
             return as_migration_result(rebind_onboarding_store(bytes, source, target));
         }},
        {"profile", "local-profile-v1/profile.json",
         [](std::string_view bytes, std::string_view source, std::string_view target) {
             return as_migration_result(check_profile_store_for_migration(bytes, source, target));
         }},
    };
}

bool is_settled(std::string_view result) {
    return result == kRebindImported || result == kRebindAbsent || result == kRebindPresent;
}

// The other edition's device id from its sealed device store, when it can be read. The
// unsealed record holds that device's secret: the parsed copy is wiped before it goes.
std::optional<std::string> read_source_device_id(std::string_view source_dir) {
    auto payload = read_source_device_store(migration_join(source_dir, kDeviceFile));
    if (!payload || !*payload) return std::nullopt;
    const auto& bytes = **payload;
    auto parsed = read_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) return std::nullopt;
    std::optional<std::string> device_id;
    if (const std::string* text = string_member(*parsed, "device_id")) device_id = *text;
    if (parsed->is_object())
        for (auto& member : parsed->items())
            if (member.value().is_string()) secure_zero(member.value().get_ref<std::string&>());
    return device_id;
}

// One run of the migration: its inputs, its derived paths and its working values.
class MigrationRun {
public:
    MigrationRun(std::string_view data_dir, const TwinLocal& home, std::string_view device_id,
                 std::string_view resource_dir, const ChannelMigrationSeams& seams)
        : data_dir_(data_dir), home_(home), device_id_(device_id), resource_dir_(resource_dir),
          seams_(seams) {}

    MigrationResult<std::uint64_t> run() {
        // Held for the whole run: another process of this edition waits, and the held
        // custody proves at each use that the directory is still the one opened.
        auto data = open_custody_dir(data_dir_, false, CustodyMode::Private);
        if (!data) return code(kMigrationUnsafe);
        auto lock = lock_custody_file(*data, kMigrationLockName, kMigrationLockWait);
        if (!lock) return code(kMigrationBusy);

        auto parent = migration_parent(data_dir_);
        if (!parent) return code(kMigrationPathCode);
        source_dir_ = migration_join(*parent, kTamberAppIdentifier);
        receipt_path_ = migration_join(data_dir_, kReceiptFileName);
        marker_path_ = migration_join(data_dir_, kMarkerFileName);

        const bool usable = TRY(load_receipt());
        if (!usable) {
            auto recovered = TRY(recover_corrupt_receipt());
            if (recovered) return *recovered;
        }
        return dispatch_on_status();
    }

private:
    // The receipt as stored: true when it is usable (or there is none), false when it
    // is corrupt.
    MigrationResult<bool> load_receipt() {
        const MigrationPathKind kind = inspect_migration_path(receipt_path_);
        if (kind.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
        if (kind.state == MigrationPathState::Absent) return true;
        auto bytes = read_migration_file(receipt_path_, kMigrationFileLimit);
        if (!bytes || !*bytes) return false;
        auto parsed = parse_bytes(**bytes);
        if (!parsed || !text_is_schema(*parsed)) return false;
        receipt_ = std::move(*parsed);
        return true;
    }

    static bool text_is_schema(const Json& value) {
        const std::string* schema = string_member(value, "schema");
        return schema != nullptr && *schema == kReceiptSchema;
    }

    // A corrupt receipt is never repaired in place: it is copied aside first, then
    // replaced by the marker's complete receipt, a hold, or a fresh start. The file count
    // when the run ends here, or nothing to go on with the fresh receipt.
    MigrationResult<std::optional<std::uint64_t>> recover_corrupt_receipt() {
        const MigrationPathKind kind = inspect_migration_path(receipt_path_);
        if (kind.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
        if (kind.state == MigrationPathState::Absent || kind.is_directory)
            return code(kMigrationJournalUnsafe);

        const std::string copy_name = fmt::format("{}{}{}-{}", kReceiptFileName, kCorruptCopyInfix,
                                                  now_seconds(), corrupt_copy_counter.fetch_add(1));
        const std::string copy_path = migration_join(data_dir_, copy_name);
        if (!copy_migration_file(receipt_path_, copy_path)) return code(kMigrationJournalUnsafe);
        tell("corrupt-copy");

        std::optional<Json> marker;
        if (auto bytes = read_required_migration_file(marker_path_))
            marker = read_migration_receipt_status(read_json(text_of(*bytes)));
        if (marker) {
            TRY(check_completion(*marker));
            (*marker)["recovered_corrupt"] = true;
            TRY(save(*marker));
            return files_of(*marker);
        }

        if (TRY(has_existing_edition_data(data_dir_, home_, copy_path))) {
            // Nothing is migrated now or later: what is here may already be the owner's.
            Json held = receipt_head();
            held["status"] = std::string(kStatusRecoveryRequired);
            held["files"] = 0;
            held["recovered_corrupt"] = true;
            held["recovery_reason"] = std::string(kJournalAndReceiptUnavailable);
            TRY(save(held));
            return 0;
        }
        receipt_ = base_receipt();
        receipt_["status"] = std::string(kStatusInProgress);
        receipt_["recovered_corrupt"] = true;
        TRY(save(receipt_));
        return std::nullopt;
    }

    MigrationResult<std::uint64_t> dispatch_on_status() {
        const std::string_view status = status_of(receipt_);
        if (status == kStatusRecoveryRequired) {
            // Only a hold for the typed import that the job has not begun is lifted, and
            // only once the preflight passes; every other hold is for the owner.
            const std::string* reason = string_member(receipt_, "recovery_reason");
            const bool retry = reason != nullptr && *reason == kTypedStoreImportRequired &&
                               !has_typed_records_state(receipt_);
            if (!retry) return 0;
        } else if (status == kStatusComplete || completion_pending(receipt_)) {
            TRY(finish_completion());
            return 0;
        }
        return migrate();
    }

    // A completed migration is only checked again, and a completion whose marker could
    // not be written is finished.
    MigrationResult<void> finish_completion() {
        TRY(check_completion(receipt_));
        auto stored = TRY(read_migration_file(marker_path_, kMigrationFileLimit));
        std::optional<Json> marker = stored ? parse_bytes(*stored) : std::nullopt;
        if (marker && (has_typed_records_state(receipt_) || has_typed_records_state(*marker))) {
            TRY(check_completion(*marker));
            bool agrees = status_of(*marker) == kStatusComplete;
            for (std::string_view key : kMarkerMembers)
                agrees = agrees && same_member(*marker, receipt_, key);
            if (!agrees) return code(kTypedCompletionReceiptConflict);
        }
        std::optional<Json> complete;
        if (auto again = read_required_migration_file(marker_path_))
            complete = read_migration_receipt_status(read_json(text_of(*again)));
        if (complete && status_of(receipt_) == kStatusComplete) return {};
        return complete_migration_receipt(receipt_path_, marker_path_, receipt_, seams_.observe);
    }

    MigrationResult<std::uint64_t> migrate() {
        // The other edition's directory stays held while the run lasts.
        std::optional<DirCustody> source_hold;
        if (auto source = open_custody_dir(source_dir_, false, CustodyMode::Private))
            source_hold = std::move(*source);
        else if (source.error().category() != ErrorCategory::not_found)
            return code(kMigrationUnsafe);
        DirCustody state_hold = TRY(open_migration_dir(home_.state_dir));

        const std::optional<std::string> reason = TRY(preflight_migration_source(data_dir_, home_));
        if (reason) {
            if (!receipt_.is_object()) receipt_ = base_receipt();
            receipt_["status"] = std::string(kStatusRecoveryRequired);
            receipt_["recovery_reason"] = *reason;
            TRY(save(receipt_));
            return 0;
        }
        if (status_of(receipt_) == kStatusRecoveryRequired) {
            receipt_["status"] = std::string(kStatusInProgress);
            receipt_.erase("recovery_reason");
            TRY(save(receipt_));
        }

        if (receipt_.is_null()) {
            // A first run: this edition's own stores mean it was set up on its own.
            if (!TRY(edition_stores_absent(data_dir_))) return 0;
            const MigrationPathKind source = classify_migration_path(source_dir_);
            if (source.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
            if (source.state == MigrationPathState::Absent) return 0;
            TRY(open_twin_private_dir(data_dir_));
            receipt_ = base_receipt();
            receipt_["status"] = std::string(kStatusInProgress);
            TRY(save(receipt_));
        }
        return resume();
    }

    MigrationResult<std::uint64_t> resume() {
        if (!migration_parent(source_dir_)) return code(kMigrationPathCode);
        files_ = files_of(receipt_);

        const MigrationPathKind source = inspect_migration_path(source_dir_);
        if (source.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
        if (source.state == MigrationPathState::Absent) {
            // The other edition's data went away: what was brought over stays, and the
            // migration ends here, with nothing left waiting to be brought over.
            receipt_.erase(std::string(kHeldMember));
            if (has_typed_records_state(receipt_)) {
                TRY(check_completion(receipt_));
            } else {
                receipt_["files"] = files_;
                receipt_["source_removed"] = true;
                receipt_["at"] = now_seconds();
            }
            TRY(complete_migration_receipt(receipt_path_, marker_path_, receipt_, seams_.observe));
            return files_;
        }

        for (const std::string* dir : {&data_dir_, &home_.state_dir, &home_.records_dir})
            TRY(open_twin_private_dir(*dir));
        const MigrationPeers& peers = seams_.peers;
        TRY(peers.run_typed_records_preflight(resource_dir_, source_dir_, data_dir_));
        TRY(peers.bind_windows_records_job(source_dir_, data_dir_, device_id_, receipt_, receipt_path_));
        source_device_id_ = read_source_device_id(source_dir_);
        if (!member_or_null(receipt_, "rebind").is_object()) receipt_["rebind"] = Json::object();
        if (!member_or_null(receipt_, "phases").is_array()) receipt_["phases"] = Json::array();
        quarantined_ = texts_of(receipt_, kQuarantinedMember);
        skipped_ = texts_of(receipt_, kSkippedMember);

        TRY(run_bound_phase());
        if (!has_migration_phase(receipt_, kPhaseRecords)) TRY(run_records_phase());
        if (!has_migration_phase(receipt_, kPhaseState)) TRY(run_state_phase());
        if (!has_migration_phase(receipt_, kPhaseArchive)) TRY(run_archive_phase());

        receipt_["files"] = files_;
        receipt_["at"] = now_seconds();
        note_lists();
        if (failed_) {
            TRY(save(receipt_));
            return files_;
        }
        TRY(complete_migration_receipt(receipt_path_, marker_path_, receipt_, seams_.observe));
        return files_;
    }

    // Runs at every resume; stores settled by an earlier run are passed over. A store's
    // problem is recorded for it and retried at the next start, never fatal.
    MigrationResult<void> run_bound_phase() {
        bool store_failed = false;
        for (const BoundStore& store : bound_stores(seams_.peers)) {
            const std::string* earlier = string_member(receipt_["rebind"], store.key);
            if (earlier != nullptr && is_settled(*earlier)) continue;
            const std::string_view result = TRY(bind_store(store));
            receipt_["rebind"][std::string(store.key)] = std::string(result);
            if (!is_settled(result)) store_failed = true;
        }
        if (store_failed) failed_ = true;
        receipt_["files"] = files_;
        note_lists();
        if (store_failed) return save(receipt_);
        return record_phase(kPhaseBound);
    }

    // What became of one store; only an unsafe destination stops the run.
    MigrationResult<std::string_view> bind_store(const BoundStore& store) {
        const std::string source = migration_join(source_dir_, store.relative_path);
        const std::string target = migration_join(data_dir_, store.relative_path);
        auto read = read_migration_file(source, kBoundStoreLimit);
        if (!read) return kRebindUnsafeSource;
        if (!*read) return kRebindAbsent;
        if (!source_device_id_) return kRebindOwnershipUnverified;
        auto bound = store.check(text_of(**read), *source_device_id_, device_id_);
        if (!bound) return kRebindBindingRefused;
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(bound->data()), bound->size());

        const MigrationPathKind existing = inspect_migration_path(target);
        if (existing.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
        if (existing.state == MigrationPathState::Present && !migration_file_matches(target, bytes)) {
            if (!migration_parent(target)) return kRebindQuarantineFailed;
            auto saved = quarantine_store_collision(target, quarantined_, store.relative_path, copy_hooks());
            if (!saved && saved.error() == kMigrationForensicCollision)
                hold(store.relative_path, quarantine_copy_name_of(target).value_or(""), saved.error());
            if (!saved) return kRebindQuarantineFailed;
        }
        auto target_dir = migration_parent(target);
        if (!target_dir || !open_twin_private_dir(*target_dir) || !write_migration_file(target, bytes))
            return kRebindWriteFailed;
        ++files_;
        tell(fmt::format("store:{}", store.key));
        return kRebindImported;
    }

    MigrationResult<void> run_records_phase() {
        const std::size_t held_before = held_.size();
        auto copied = copy_migration_entry(source_dir_, data_dir_, migration_source_skip_names(),
                                           quarantined_, {}, copy_hooks());
        return end_copy_phase(kPhaseRecords, copied, held_.size() > held_before);
    }

    MigrationResult<void> run_state_phase() {
        auto state_parent = migration_parent(home_.state_dir);
        if (!state_parent) return record_phase(kPhaseState);
        const std::string source_state = migration_join(*state_parent, kTamberChannelWord);
        const MigrationPathKind kind = inspect_migration_path(source_state);
        if (kind.state == MigrationPathState::Unsafe) return code(kMigrationUnsafe);
        if (kind.state == MigrationPathState::Absent) return record_phase(kPhaseState);
        const std::array<std::string_view, 1> skip = {kStateLogsName};
        const std::size_t held_before = held_.size();
        auto copied = copy_migration_entry(source_state, home_.state_dir, skip, quarantined_,
                                           kStateAllowedEmptyDirs, copy_hooks());
        return end_copy_phase(kPhaseState, copied, held_.size() > held_before);
    }

    // A copy that failed is dropped and the phase runs again at the next start; the
    // files it wrote stay and are not counted twice then. A copy that had to hold a file
    // is not finished either: the next start looks at that file again.
    MigrationResult<void> end_copy_phase(std::string_view phase, const MigrationResult<std::uint64_t>& copied,
                                         bool held_any) {
        if (copied) files_ += *copied;
        receipt_["files"] = files_;
        // A phase recorded does not run again, so what it passed over is stored with it.
        note_lists();
        if (copied && !held_any) return record_phase(phase);
        failed_ = true;
        return save(receipt_);
    }

    MigrationResult<void> run_archive_phase() {
        TRY(other_edition_records_dir(home_.records_dir));
        const bool done = TRY(seams_.peers.run_typed_records_job(resource_dir_, source_dir_, data_dir_,
                                                                 device_id_, receipt_, receipt_path_));
        if (done) {
            const Json& typed = member_or_null(receipt_, kTypedRecordsMember);
            if (auto imported = non_negative_integer(member_or_null(typed, "imported"))) {
                if (*imported > std::numeric_limits<std::uint64_t>::max() - files_)
                    return code(kTypedMetadataInvalid);
                files_ += *imported;
            }
        }
        receipt_["files"] = files_;
        if (done) return record_phase(kPhaseArchive);
        failed_ = true;
        return save(receipt_);
    }

    // The lists into the receipt, when they name anything. What this run holds replaces
    // what an earlier run held: a file no longer held is gone from the list.
    void note_lists() {
        if (!quarantined_.empty()) receipt_[std::string(kQuarantinedMember)] = quarantined_;
        if (!skipped_.empty()) receipt_[std::string(kSkippedMember)] = skipped_;
        if (!held_.empty()) {
            receipt_[std::string(kHeldMember)] = held_;
        } else {
            receipt_.erase(std::string(kHeldMember));
        }
    }

    // A file left as it is, told once per run.
    void hold(std::string_view name, std::string_view copy_name, std::string_view reason) {
        const std::string listed = utf8_lossy(name);
        for (const Json& entry : held_)
            if (entry["name"] == listed) return;
        Json entry{{"name", listed}, {"reason", std::string(reason)}};
        if (!copy_name.empty()) entry["copy"] = utf8_lossy(copy_name);
        held_.push_back(std::move(entry));
    }

    // A name saved aside is in the stored receipt before the file it names is
    // overwritten, so no kill can lose it.
    MigrationCopyHooks copy_hooks() {
        MigrationCopyHooks hooks;
        hooks.observe = seams_.observe;
        hooks.record_quarantined = [this] {
            receipt_["files"] = files_;
            note_lists();
            return save(receipt_);
        };
        hooks.skipped = [this](std::string_view name) { add_once(skipped_, utf8_lossy(name)); };
        hooks.held = [this](std::string_view name, std::string_view copy_name, std::string_view reason) {
            hold(name, copy_name, reason);
        };
        return hooks;
    }

    MigrationResult<void> check_completion(const Json& receipt) const {
        return check_typed_completion(seams_.peers.verify_typed_records_import, resource_dir_, source_dir_,
                                      data_dir_, device_id_, receipt);
    }

    MigrationResult<void> record_phase(std::string_view phase) {
        TRY(record_migration_phase(receipt_path_, receipt_, phase));
        tell(fmt::format("phase:{}", phase));
        return {};
    }

    MigrationResult<void> save(const Json& receipt) {
        TRY(save_migration_receipt(receipt_path_, receipt));
        tell("receipt");
        return {};
    }

    // What every receipt names: its schema and the two editions.
    static Json receipt_head() {
        return Json{{"schema", std::string(kReceiptSchema)},
                    {"from", std::string(kTamberAppIdentifier)},
                    {"to", std::string(kAppIdentifier)}};
    }

    static Json base_receipt() {
        Json receipt = receipt_head();
        receipt["files"] = 0;
        receipt["phases"] = Json::array();
        receipt["rebind"] = Json::object();
        return receipt;
    }

    std::uint64_t now_seconds() const {
        const auto since_epoch = seams_.clock().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    }

    void tell(std::string_view step) const {
        if (seams_.observe) seams_.observe(step);
    }

    const std::string data_dir_;
    const TwinLocal& home_;
    const std::string device_id_;
    const std::string resource_dir_;
    const ChannelMigrationSeams& seams_;

    std::string source_dir_;
    std::string receipt_path_;
    std::string marker_path_;
    Json receipt_; // null until a receipt is loaded or made
    std::optional<std::string> source_device_id_;
    std::uint64_t files_ = 0;
    std::vector<std::string> quarantined_;
    std::vector<std::string> skipped_;
    Json held_ = Json::array(); // this run's, in the order met
    bool failed_ = false;
};

} // namespace

ChannelMigrationSeams default_channel_migration_seams() {
    ChannelMigrationSeams seams;
    seams.peers.check_family_store_for_migration = [](std::string_view, std::string_view, std::string_view) {
        return MigrationResult<std::string>(code(kFamilyUnavailable));
    };
    seams.peers.run_typed_records_preflight = [](std::string_view resource_dir, std::string_view tamber_dir,
                                                 std::string_view data_dir) {
        return run_typed_records_preflight(resource_dir, tamber_dir, data_dir);
    };
    seams.peers.bind_windows_records_job = [](std::string_view tamber_dir, std::string_view data_dir,
                                              std::string_view device_id, Json& receipt,
                                              std::string_view receipt_path) {
        return bind_windows_records_job(tamber_dir, data_dir, device_id, receipt, receipt_path,
                                        save_migration_receipt);
    };
    seams.peers.run_typed_records_job = [](std::string_view resource_dir, std::string_view tamber_dir,
                                           std::string_view data_dir, std::string_view device_id,
                                           Json& receipt, std::string_view receipt_path) {
        return run_typed_records_job(resource_dir, tamber_dir, data_dir, device_id, receipt, receipt_path,
                                     shipped_typed_records_job(save_migration_receipt));
    };
    seams.peers.verify_typed_records_import = [](std::string_view resource_dir, std::string_view tamber_dir,
                                                 std::string_view data_dir, std::string_view device_id,
                                                 const Json& receipt) {
        return verify_typed_records_import(resource_dir, tamber_dir, data_dir, device_id, receipt,
                                           shipped_typed_records_job(save_migration_receipt));
    };
    seams.clock = [] { return std::chrono::system_clock::now(); };
    return seams;
}

tl::expected<std::uint64_t, std::string> run_channel_migration(bool enabled, std::string_view app_data_dir,
                                                               const TwinLocal& home,
                                                               std::string_view device_id,
                                                               std::string_view resource_dir) {
    if (!enabled) return 0;
    return run_channel_migration(app_data_dir, home, device_id, resource_dir,
                                 default_channel_migration_seams());
}

tl::expected<std::uint64_t, std::string>
run_channel_migration(std::string_view app_data_dir, const TwinLocal& home, std::string_view device_id,
                      std::string_view resource_dir, const ChannelMigrationSeams& seams) {
    return MigrationRun(app_data_dir, home, device_id, resource_dir, seams).run();
}

} // namespace selka
