/*
 * Keeps the migration's JSON receipt and judges whether one may be relied on. The caller owns the
 * receipt object; the writing functions change it in memory, encode it whole and replace the file.
 * Completion writes the marker before the receipt, and the final status depends on whether the
 * marker was written. The checking functions read the members back by exact text and treat a
 * missing or mistyped one as a plain no.
 */
#include "onboarding/migration_receipt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "edition/twin_home.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "records/typed_upgrade_windows.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 4> kAllPhases = {kPhaseBound, kPhaseRecords, kPhaseState,
                                                        kPhaseArchive};
constexpr std::array<std::string_view, 3> kRebindKeys = {"family", "onboarding", "profile"};
// Any other text for a store means that its rebind is not settled, and the receipt then does not
// pass as finished.
constexpr std::array<std::string_view, 3> kSettledRebinds = {"imported", "present", "absent"};

tl::unexpected<std::string> code(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool text_is(const Json& object, std::string_view key, std::string_view expected) {
    const std::string* text = string_member(object, key);
    return text != nullptr && *text == expected;
}

MigrationResult<std::string> encode_receipt(const Json& receipt) {
    try {
        // Strict: a receipt with broken text must fail here rather than be saved with
        // replacement characters that no later comparison would match.
        return receipt.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        // Encoding comes before the file writer is called, so a receipt that fails here leaves the
        // file on disk as it was.
        return code(kMigrationReceiptCode);
    }
}

// The span borrows the memory of `text`, so callers keep the string in a named local until the
// write has returned.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void tell(const MigrationStepObserver& observe, std::string_view step) {
    if (observe) observe(step);
}

// Each of the four phases exactly once, in any order.
bool holds_every_phase_once(const Json& phases) {
    // Four items with each phase counted once leave no room for an unknown or repeated one. For
    // example, ["bound", "bound", "state", "archive"] has the right size but fails because "bound"
    // occurs twice.
    if (!phases.is_array() || phases.size() != kAllPhases.size()) return false;
    for (std::string_view phase : kAllPhases) {
        const auto equal = [phase](const Json& item) {
            return item.is_string() && item.get_ref<const std::string&>() == phase;
        };
        if (std::count_if(phases.begin(), phases.end(), equal) != 1) return false;
    }
    return true;
}

// Exactly the three bound stores, each settled.
bool holds_settled_rebinds(const Json& rebind) {
    // The size test rules out extra members, since the loop looks only at the three expected keys.
    if (!rebind.is_object() || rebind.size() != kRebindKeys.size()) return false;
    for (std::string_view key : kRebindKeys) {
        const std::string* result = string_member(rebind, key);
        if (result == nullptr || !contains(kSettledRebinds, *result)) return false;
    }
    return true;
}

// What the migration writes into a receipt it completed; the typed records job's check
// is only meaningful over a migration that really finished.
bool is_finished_migration(const Json& receipt) {
    // "status" is not part of this check; is_complete_migration_receipt reads it separately. A
    // "files" count of zero is accepted.
    const Json& phases = member_or_null(receipt, "phases");
    const Json& rebind = member_or_null(receipt, "rebind");
    return phases.is_array() && rebind.is_object() && text_is(receipt, "schema", kReceiptSchema) &&
           text_is(receipt, "from", kTamberAppIdentifier) && text_is(receipt, "to", kAppIdentifier) &&
           non_negative_integer(member_or_null(receipt, "files")).has_value() &&
           holds_every_phase_once(phases) && holds_settled_rebinds(rebind);
}

} // namespace

MigrationResult<void> save_migration_receipt(std::string_view receipt_path, const Json& receipt) {
    const std::string text = TRY(encode_receipt(receipt));
    return write_migration_file(receipt_path, bytes_of(text));
}

MigrationResult<void> record_migration_phase(std::string_view receipt_path, Json& receipt,
                                             std::string_view phase) {
    // The phase is added in memory before the save, so after a failed write the object is ahead of
    // the file. A phase that is already present is not repeated, but the receipt is still saved,
    // along with any other changes the caller made.
    if (!has_migration_phase(receipt, phase)) receipt["phases"].push_back(std::string(phase));
    return save_migration_receipt(receipt_path, receipt);
}

bool has_migration_phase(const Json& receipt, std::string_view phase) {
    const Json& phases = member_or_null(receipt, "phases");
    if (!phases.is_array()) return false;
    return std::any_of(phases.begin(), phases.end(), [phase](const Json& item) {
        return item.is_string() && item.get_ref<const std::string&>() == phase;
    });
}

bool is_complete_migration_receipt(const Json& value) {
    return text_is(value, "schema", kReceiptSchema) && text_is(value, "status", kStatusComplete);
}

// Returns a copy, so the result does not depend on `parsed` staying alive.
std::optional<Json> read_migration_receipt_status(const tl::expected<Json, JsonError>& parsed) {
    if (!parsed || !is_complete_migration_receipt(*parsed)) return std::nullopt;
    return *parsed;
}

MigrationResult<void> complete_migration_receipt(std::string_view receipt_path, std::string_view marker_path,
                                                 Json& receipt, const MigrationStepObserver& observe) {
    receipt["status"] = std::string(kStatusComplete);
    receipt["completion_pending"] = false;
    // The text is encoded once the final status is set, so the marker says COMPLETE and not
    // pending. If encoding fails, neither file is written.
    const std::string text = TRY(encode_receipt(receipt));
    if (write_migration_file(marker_path, bytes_of(text))) {
        tell(observe, "marker");
    } else {
        // Without its marker the receipt must not say COMPLETE: a later corrupt receipt
        // could then not be restored. The next start finishes the completion.
        receipt["status"] = std::string(kStatusInProgress);
        receipt["completion_pending"] = true;
    }
    // Encodes the receipt again, because the branch above may have changed its status. When the
    // marker was written, the receipt gets the same content.
    TRY(save_migration_receipt(receipt_path, receipt));
    tell(observe, "receipt");
    // Success means that the receipt was saved, not that it is COMPLETE. A caller that needs to
    // know reads the status in `receipt`.
    return {};
}

MigrationResult<void> check_typed_completion(const TypedRecordsVerify& verify, std::string_view resource_dir,
                                             std::string_view tamber_dir, std::string_view data_dir,
                                             std::string_view device_id, const Json& receipt) {
    // `verify` is called only for a receipt that has typed records state and has passed the
    // finished check.
    if (!has_typed_records_state(receipt)) return {};
    if (!is_finished_migration(receipt)) return code(kTypedCompletionResultsInvalid);
    return verify(resource_dir, tamber_dir, data_dir, device_id, receipt);
}

} // namespace selka
