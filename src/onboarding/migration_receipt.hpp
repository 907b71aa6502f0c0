#pragma once

// The edition migration's receipt on disk: the durable record of the migration, which
// the typed records job also keeps its own members in. Beside it the completion marker
// holds a copy of the receipt as it was completed; the marker is always written before
// the receipt says COMPLETE, so a receipt that says so can be trusted to have one.

#include <functional>
#include <optional>
#include <string_view>

#include "onboarding/migration_files.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kMigrationReceiptCode = "TWIN_MIGRATION_RECEIPT";
inline constexpr std::string_view kTypedCompletionResultsInvalid = "TWIN_TYPED_COMPLETION_RESULTS_INVALID";

inline constexpr std::string_view kReceiptSchema = "SELKA_CHANNEL_MIGRATION_V2";
inline constexpr std::string_view kReceiptFileName = "migrated-from-tamber.json";
inline constexpr std::string_view kMarkerFileName = "migrated-from-tamber.done";

inline constexpr std::string_view kStatusInProgress = "IN_PROGRESS";
inline constexpr std::string_view kStatusComplete = "COMPLETE";
inline constexpr std::string_view kStatusRecoveryRequired = "RECOVERY_REQUIRED";

// The phases in the order the migration runs them.
inline constexpr std::string_view kPhaseBound = "bound";
inline constexpr std::string_view kPhaseRecords = "records";
inline constexpr std::string_view kPhaseState = "state";
inline constexpr std::string_view kPhaseArchive = "archive";

// The typed records job's two members of the receipt.
inline constexpr std::string_view kTypedRecordsMember = "typed_records";
inline constexpr std::string_view kRecordsBindingMember = "windows_records_binding";

// Writes the whole receipt as compact JSON (members in byte order of their names) by
// atomic replacement in its owner-only directory. A value that cannot be encoded (text
// that is not UTF-8) is kMigrationReceiptCode; the file writer's codes pass through.
MigrationResult<void> save_migration_receipt(std::string_view receipt_path, const Json& receipt);

// Appends `phase` to the receipt's "phases" unless it is already there, then saves the
// receipt. "phases" must already be an array.
MigrationResult<void> record_migration_phase(std::string_view receipt_path, Json& receipt,
                                             std::string_view phase);

// Whether "phases" is an array holding the text `phase`.
bool has_migration_phase(const Json& receipt, std::string_view phase);

// Whether the value is a receipt of this schema whose status is COMPLETE.
bool is_complete_migration_receipt(const Json& value);

// The parsed value when it is a complete receipt; nothing for anything else, a failed
// parse included.
std::optional<Json> read_migration_receipt_status(const tl::expected<Json, JsonError>& parsed);

// Completes the receipt: the marker is written first, then the receipt saved as
// COMPLETE. When the marker cannot be written the receipt is saved IN_PROGRESS with
// "completion_pending", so the next start finishes the job; that write's own code is
// not reported. `observe` hears "marker" and then "receipt".
MigrationResult<void> complete_migration_receipt(std::string_view receipt_path, std::string_view marker_path,
                                                 Json& receipt, const MigrationStepObserver& observe = {});

// The typed records job's check of a finished import, as the job defines it.
using TypedRecordsVerify = std::function<MigrationResult<void>(
    std::string_view resource_dir, std::string_view tamber_dir, std::string_view data_dir,
    std::string_view device_id, const Json& receipt)>;

// Before a completed migration (or its marker) is trusted: a receipt without typed
// records state passes; one with it must be finished in every member the migration
// writes (kTypedCompletionResultsInvalid otherwise) and pass the job's own `verify`.
MigrationResult<void> check_typed_completion(const TypedRecordsVerify& verify, std::string_view resource_dir,
                                             std::string_view tamber_dir, std::string_view data_dir,
                                             std::string_view device_id, const Json& receipt);

} // namespace selka
