#pragma once

// The migration of the other edition's data into this one, run once at every start
// before the managed state exists. It copies in four phases ("bound", "records",
// "state", "archive") under a receipt that survives interruption: a later start resumes
// where one stopped, a finished migration is never repeated, and nothing of the other
// edition is ever written, moved or removed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "edition/twin_home.hpp"
#include "onboarding/migration_files.hpp"
#include "onboarding/migration_receipt.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kMigrationBusy = "TWIN_MIGRATION_BUSY";
inline constexpr std::string_view kMigrationJournalUnsafe = "TWIN_MIGRATION_JOURNAL_UNSAFE";
inline constexpr std::string_view kTypedCompletionReceiptConflict = "TWIN_TYPED_COMPLETION_RECEIPT_CONFLICT";
inline constexpr std::string_view kTypedMetadataInvalid = "TWIN_TYPED_METADATA_INVALID";
inline constexpr std::string_view kMigrationLockName = ".channel-migration.lock";
inline constexpr std::chrono::seconds kMigrationLockWait{2};

// What the peers answer while their own subsystems are not part of this build.
inline constexpr std::string_view kFamilyUnavailable = "FAMILY_UNAVAILABLE";
inline constexpr std::string_view kTypedResourceUnavailable = "TWIN_TYPED_RESOURCE_UNAVAILABLE";

// The other edition's "family.json" (at most 4 MiB) re-bound from its device to this
// one, or "FAMILY_" and a code. Touches no file.
using FamilyStoreCheck = std::function<MigrationResult<std::string>(
    std::string_view bytes, std::string_view source_device_id, std::string_view target_device_id)>;

// The typed records job: the upgrade's preflight; the job's binding, stored in the
// receipt (changed in place, saved through save_migration_receipt); the job itself,
// done (true) or still pending (false). Failures are "TWIN_TYPED_" texts or the codes of
// a receipt save.
using TypedRecordsPreflight = std::function<MigrationResult<void>(
    std::string_view resource_dir, std::string_view tamber_dir, std::string_view data_dir)>;
using TypedRecordsBind = std::function<MigrationResult<void>(
    std::string_view tamber_dir, std::string_view data_dir, std::string_view device_id, Json& receipt,
    std::string_view receipt_path)>;
using TypedRecordsJob = std::function<MigrationResult<bool>(
    std::string_view resource_dir, std::string_view tamber_dir, std::string_view data_dir,
    std::string_view device_id, Json& receipt, std::string_view receipt_path)>;

// The other subsystems the migration reaches, with the signatures of their own functions.
struct MigrationPeers {
    FamilyStoreCheck check_family_store_for_migration;
    TypedRecordsPreflight run_typed_records_preflight;
    TypedRecordsBind bind_windows_records_job;
    TypedRecordsJob run_typed_records_job;
    TypedRecordsVerify verify_typed_records_import;
};

using MigrationClock = std::function<std::chrono::system_clock::time_point()>;

// Everything outside the file system that a run depends on.
struct ChannelMigrationSeams {
    MigrationPeers peers;
    MigrationClock clock;
    // Hears each step boundary: "receipt", "marker", "store:<key>", "copied:<name>",
    // "quarantined:<copy name>", "corrupt-copy", "phase:<name>".
    MigrationStepObserver observe;
};

// The peers, clock and observer of start-up: the typed records job over the shipped
// resources, saving through save_migration_receipt. Onboarding does not know the family
// store, so here its check answers as it does when unavailable, kFamilyUnavailable
// (recorded as "binding_refused" and retried at the next start); the composition root
// puts the family store's own check in its place (`start_up_migration_seams`).
ChannelMigrationSeams default_channel_migration_seams();

// The number of files migrated, or the failure text that stops start-up. With
// `enabled` false it succeeds at once and touches nothing.
tl::expected<std::uint64_t, std::string> run_channel_migration(bool enabled, std::string_view app_data_dir,
                                                               const TwinLocal& home,
                                                               std::string_view device_id,
                                                               std::string_view resource_dir);

// The same run with the given seams. Of `home` it uses the state directory and the
// records directory; the plain copy of the records runs only when the records directory
// is the data directory's "local-records-v1".
tl::expected<std::uint64_t, std::string>
run_channel_migration(std::string_view app_data_dir, const TwinLocal& home, std::string_view device_id,
                      std::string_view resource_dir, const ChannelMigrationSeams& seams);

} // namespace selka
