/*
 * Carries the typed records of one edition into the other as a resumable sequence of steps whose
 * position is stored in the migration receipt. An unfinished run holds both data directories,
 * binds the receipt to them and to the device, runs the preflight, then enters the export, import
 * or absent step that the saved state names. A step saves its working state before calling its
 * action and its result afterwards, so a stopped run repeats at most the step it was in. The
 * receipt passes through save_as on each change, which keeps memory and disk in agreement. A
 * receipt already marked IMPORTED or ABSENT is only verified again.
 */
#include "records/windows_records_job.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "manor_client/custody.hpp"
#include "manor_client/digests.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kBindingMember = "windows_records_binding";
constexpr std::string_view kTypedMember = "typed_records";
constexpr std::string_view kRecoveryMember = "recovery_reason";

// The other edition keeps its archive in this folder of its data directory.
constexpr std::string_view kSourceRecordsFolder = "local-records-v1";

// An exporting job moves from EXPORTING through EXPORTED and IMPORTING to IMPORTED; ABSENT is the
// other end, reached directly. NOT_STARTED is what current_state reports when no state text
// exists, and no step saves it.
constexpr std::string_view kNotStarted = "NOT_STARTED";
constexpr std::string_view kAbsent = "ABSENT";
constexpr std::string_view kExporting = "EXPORTING";
constexpr std::string_view kExported = "EXPORTED";
constexpr std::string_view kImporting = "IMPORTING";
constexpr std::string_view kImported = "IMPORTED";

// Member counts of the stored shapes: the binding; the spool state (`state` and the four
// spool members); the finished import (those and `imported`, `existing`); ABSENT.
constexpr std::size_t kBindingMembers = 4;
constexpr std::size_t kSpoolStateMembers = 5;
constexpr std::size_t kImportedStateMembers = 7;
constexpr std::size_t kAbsentStateMembers = 1;

// Every refusal decided in this code carries the same text, TWIN_TYPED_WINDOWS_JOB_INVALID; errors
// from the actions and from the save keep their own.
tl::unexpected<std::string> job_invalid() {
    return tl::make_unexpected(typed_error(kTypedJobInvalid));
}

Json text(std::string_view value) {
    return Json(std::string(value));
}

// The step the receipt records: a missing `typed_records`, or one without a text
// `state`, has not started.
std::string current_state(const Json& receipt) {
    const std::string* state = string_member(member_or_null(receipt, kTypedMember), "state");
    return state != nullptr ? *state : std::string(kNotStarted);
}

// A missing member and one that is no non-negative integer both give nothing, so callers
// dereference the result only after check_spool_result or is_finished_import has accepted the
// object.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
    const Json* value = find_member(object, name);
    return value != nullptr ? non_negative_integer(*value) : std::nullopt;
}

// `a` + `b`, or nothing when the sum does not fit.
std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
    // Unsigned addition wraps, and a wrapped sum is smaller than either operand:
    // 18446744073709551615 + 1 gives 0, which is below a.
    const std::uint64_t sum = a + b;
    if (sum < a) return std::nullopt;
    return sum;
}

// Saves `changed` as the receipt and only then takes it as the receipt in memory, so the
// caller never holds a state the disk does not.
TypedResult<void> save_as(Json& receipt, Json changed, std::string_view receipt_path,
                          const ReceiptSave& save) {
    // A failed save returns here with its own error text, before the receipt in memory is touched.
    TRY(save(receipt_path, changed));
    receipt = std::move(changed);
    return {};
}

// The receipt with `typed_records` set to `state`.
Json with_typed_records(const Json& receipt, Json state) {
    // The whole member is replaced, not merged, so nothing of an earlier state survives unless the
    // caller copied it into the new one. The stored shapes have exact member counts that depend on
    // this.
    Json changed = receipt;
    changed[std::string(kTypedMember)] = std::move(state);
    return changed;
}

// Whether the other edition's records folder holds anything: a missing folder is empty;
// one that cannot be held privately, listed or re-proved after listing is refused.
TypedResult<bool> source_records_present(std::string_view tamber_directory) {
    const std::string folder = (std::filesystem::path(tamber_directory) / kSourceRecordsFolder).string();
    auto held = open_custody_dir(folder, false, CustodyMode::Private);
    if (!held) {
        // Only a folder that does not exist counts as no records. Any other failure must stay an
        // error, because a false here leads to ABSENT, which is final: later runs would not look
        // at the folder again.
        if (held.error().category() == ErrorCategory::not_found) return false;
        return job_invalid();
    }
    bool has_entry = false;
    auto listed = for_each_directory_name(held->fd(), [&has_entry](std::string_view) {
        // One name is enough to decide, so the names themselves are not looked at.
        has_entry = true;
        return false;
    });
    if (!listed || !verify_custody_dir(*held)) return job_invalid();
    return has_entry;
}

// The inputs every step hands on to the actions.
struct JobRun {
    // These are views and a reference, none of them owning. The struct is built inside
    // run_typed_records_job and must not outlive that call's arguments.
    std::string_view resource_directory;
    std::string_view tamber_directory;
    std::string_view sprig_directory;
    std::string_view device_identity;
    std::string_view receipt_path;
    const TypedRecordsJobPeers& peers;
};

// The failed action's text kept as the reason; the job is then pending.
TypedResult<bool> keep_failure(const JobRun& run, Json& receipt, const std::string& failure) {
    // typed_records stays at EXPORTING or IMPORTING, so the next run enters the same step again.
    // The result is false and not an error, unless saving the reason itself fails.
    Json changed = receipt;
    changed[std::string(kRecoveryMember)] = failure;
    TRY(save_as(receipt, std::move(changed), run.receipt_path, run.peers.save_receipt));
    return false;
}

TypedResult<bool> absent_step(const JobRun& run, Json& receipt) {
    // The state is saved with no other member, because the verification accepts ABSENT only as an
    // object of exactly one member.
    TRY(save_as(receipt, with_typed_records(receipt, Json{{"state", text(kAbsent)}}), run.receipt_path,
                run.peers.save_receipt));
    return true;
}

TypedResult<bool> import_step(const JobRun& run, Json& receipt) {
    const Json& stored = receipt.at(std::string(kTypedMember));
    // check_spool_result ignores members it does not know, so the count rules out extras: the
    // state and the four spool members make five. Passing both tests is also what allows the reads
    // and the dereference below without further checks.
    if (!check_spool_result(stored) || stored.size() != kSpoolStateMembers) return job_invalid();
    // The three values are copied out before the save, because save_as assigns a new receipt and
    // the reference to the stored state is not valid after that.
    const std::string manifest = stored.at("manifest_sha256").get<std::string>();
    const std::string snapshot = stored.at("snapshot_sha256").get<std::string>();
    const std::uint64_t records = *unsigned_member(stored, "records");

    Json importing = stored;
    importing["state"] = text(kImporting);
    // IMPORTING is on disk before the action runs. If the run stops during the import, the next
    // one starts here again with the same spool digests, without a new export.
    TRY(save_as(receipt, with_typed_records(receipt, std::move(importing)), run.receipt_path,
                run.peers.save_receipt));

    auto imported = run.peers.import_conversations(run.resource_directory, run.tamber_directory,
                                                   run.sprig_directory, manifest);
    // A failed action leaves the job pending for a later start, while an answer that contradicts
    // the export, tested next, ends the run with an error.
    if (!imported) return keep_failure(run, receipt, imported.error());
    const auto total = checked_sum(imported->imported, imported->existing);
    // Records already held count towards the total, so a repeated import can still match. With 120
    // exported records, 120 imported and 0 existing passes, and so does 70 imported and 50
    // existing; 70 and 49 is refused.
    if (imported->snapshot_sha256 != snapshot || !total || *total != records) return job_invalid();

    // Read from the receipt again, since the earlier reference ended with the save. Adding two
    // members to the stored five gives the seven that is_finished_import expects.
    Json finished = receipt.at(std::string(kTypedMember));
    finished["state"] = text(kImported);
    finished["imported"] = imported->imported;
    finished["existing"] = imported->existing;
    Json changed = with_typed_records(receipt, std::move(finished));
    // The finished receipt is verified while it is still only a candidate. On failure IMPORTED is
    // never saved, the receipt stays at IMPORTING, and the next run imports again.
    TRY(verify_typed_records_import(run.resource_directory, run.tamber_directory, run.sprig_directory,
                                    run.device_identity, changed, run.peers));
    TRY(save_as(receipt, std::move(changed), run.receipt_path, run.peers.save_receipt));
    return true;
}

TypedResult<bool> export_step(const JobRun& run, Json& receipt) {
    // Starting an export drops whatever typed_records held before, so digests of an earlier spool
    // cannot be mistaken for those of this one.
    TRY(save_as(receipt, with_typed_records(receipt, Json{{"state", text(kExporting)}}), run.receipt_path,
                run.peers.save_receipt));
    auto spool =
        run.peers.export_conversations(run.resource_directory, run.tamber_directory, run.sprig_directory);
    if (!spool) return keep_failure(run, receipt, spool.error());
    Json exported{{"state", text(kExported)},
                  {"manifest_sha256", spool->manifest_sha256},
                  {"snapshot_sha256", spool->snapshot_sha256},
                  {"records", spool->records},
                  {"payload_bytes", spool->payload_bytes}};
    // Until this save succeeds the receipt says EXPORTING and a new run exports again; afterwards
    // it goes straight to the import.
    TRY(save_as(receipt, with_typed_records(receipt, std::move(exported)), run.receipt_path,
                run.peers.save_receipt));
    return import_step(run, receipt);
}

// The finished import's own tests, before the verify action is asked.
bool is_finished_import(const Json& typed) {
    // The seven members are the state, the four that check_spool_result tests, and the two import
    // counts tested below.
    if (!typed.is_object() || typed.size() != kImportedStateMembers || !check_spool_result(typed))
        return false;
    const auto imported = unsigned_member(typed, "imported");
    const auto existing = unsigned_member(typed, "existing");
    const auto records = unsigned_member(typed, "records");
    if (!imported || !existing || !records) return false;
    const auto total = checked_sum(*imported, *existing);
    return total && *total == *records && string_member(typed, "snapshot_sha256") != nullptr;
}

} // namespace

// The lambdas select the overloads that take no runner; an overloaded function name alone could
// not be assigned to a std::function.
TypedRecordsJobPeers shipped_typed_records_job(ReceiptSave save_receipt) {
    TypedRecordsJobPeers peers;
    peers.preflight = [](std::string_view resources, std::string_view tamber, std::string_view sprig) {
        return run_typed_records_preflight(resources, tamber, sprig);
    };
    peers.export_conversations = [](std::string_view resources, std::string_view tamber,
                                    std::string_view sprig) {
        return export_finalized_conversations(resources, tamber, sprig);
    };
    peers.import_conversations = [](std::string_view resources, std::string_view tamber,
                                    std::string_view sprig, std::string_view manifest) {
        return import_finalized_conversations(resources, tamber, sprig, manifest);
    };
    peers.verify_conversations = [](std::string_view resources, std::string_view tamber,
                                    std::string_view sprig, std::string_view snapshot,
                                    std::uint64_t records) {
        return verify_finalized_conversations(resources, tamber, sprig, snapshot, records);
    };
    peers.save_receipt = std::move(save_receipt);
    return peers;
}

// The directory is held only while its identity is read, so the value describes that moment. A
// caller that needs the directory to stay held must hold it itself, as run_typed_records_job does.
TypedResult<Json> directory_identity_value(std::string_view directory) {
    auto held = open_custody_dir(directory, false, CustodyMode::Private);
    if (!held) return job_invalid();
    auto identity = require_private_directory(*held);
    if (!identity) return job_invalid();
    return Json{{"volume", identity->volume_serial},
                {"file", identity->file_index},
                {"owner", identity->owner_sid_sha256}};
}

TypedResult<Json> build_windows_records_binding(std::string_view tamber_directory,
                                                std::string_view sprig_directory,
                                                std::string_view device_identity) {
    // An empty text also has a SHA-256 digest, so without this test a missing device identity
    // would produce a binding that looks complete.
    if (device_identity.empty()) return job_invalid();
    Json source = TRY(directory_identity_value(tamber_directory));
    Json destination = TRY(directory_identity_value(sprig_directory));
    return Json{{"type", text(kRecordsJobBindingType)},
                {"source", std::move(source)},
                {"destination", std::move(destination)},
                {"identity_sha256", wire_sha256_hex(device_identity)}};
}

TypedResult<void> bind_windows_records_job(std::string_view tamber_directory,
                                           std::string_view sprig_directory, std::string_view device_identity,
                                           Json& receipt, std::string_view receipt_path,
                                           const ReceiptSave& save_receipt) {
    if (!receipt.is_object()) return job_invalid();
    Json binding = TRY(build_windows_records_binding(tamber_directory, sprig_directory, device_identity));
    // The whole binding is compared, the source directory included, so an unfinished job cannot
    // continue against another source. An equal binding needs no save.
    if (const Json* stored = find_member(receipt, kBindingMember)) {
        if (json_equal(*stored, binding)) return {};
        return job_invalid();
    }
    // Typed state without a binding cannot be tied to these directories or this device, so it is
    // refused and not adopted.
    if (find_member(receipt, kTypedMember) != nullptr) return job_invalid();
    Json changed = receipt;
    changed[std::string(kBindingMember)] = std::move(binding);
    return save_as(receipt, std::move(changed), receipt_path, save_receipt);
}

TypedResult<bool> run_typed_records_job(std::string_view resource_directory,
                                        std::string_view tamber_directory, std::string_view sprig_directory,
                                        std::string_view device_identity, Json& receipt,
                                        std::string_view receipt_path, const TypedRecordsJobPeers& peers) {
    if (!receipt.is_object()) return job_invalid();
    const std::string state = current_state(receipt);
    // A finished job is handled before the other edition's directory is opened, so this function
    // does not itself require that directory to exist any more.
    if (state == kImported || state == kAbsent) {
        TRY(verify_typed_records_import(resource_directory, tamber_directory, sprig_directory,
                                        device_identity, receipt, peers));
        return true;
    }

    // Both data directories stay held until the job returns.
    auto tamber_held = open_custody_dir(tamber_directory, false, CustodyMode::Private);
    if (!tamber_held) return job_invalid();
    auto sprig_held = open_custody_dir(sprig_directory, false, CustodyMode::Private);
    if (!sprig_held) return job_invalid();

    // The state read above stays valid across this call, which adds at most the binding member.
    TRY(bind_windows_records_job(tamber_directory, sprig_directory, device_identity, receipt, receipt_path,
                                 peers.save_receipt));
    // A preflight failure is returned as an error and not kept as the recovery reason; the saved
    // step does not change.
    TRY(peers.preflight(resource_directory, tamber_directory, sprig_directory));

    const JobRun run{resource_directory, tamber_directory, sprig_directory,
                     device_identity,    receipt_path,     peers};
    // The source folder is examined only at the first start. Once EXPORTING is saved, a new run
    // exports without asking again whether records are present.
    if (state == kNotStarted) {
        const bool present = TRY(source_records_present(tamber_directory));
        return present ? export_step(run, receipt) : absent_step(run, receipt);
    }
    if (state == kExporting) return export_step(run, receipt);
    if (state == kExported || state == kImporting) return import_step(run, receipt);
    // A state text outside the known set is refused, not treated as a fresh start.
    return job_invalid();
}

TypedResult<void> verify_typed_records_import(std::string_view resource_directory,
                                              std::string_view tamber_directory,
                                              std::string_view sprig_directory,
                                              std::string_view device_identity, const Json& receipt,
                                              const TypedRecordsJobPeers& peers) {
    // A binding alone already counts as typed state, so a job that was bound but never finished
    // does not pass here; it fails at the state test at the end.
    if (!has_typed_records_state(receipt)) return {};
    const Json& binding = member_or_null(receipt, kBindingMember);
    if (!binding.is_object() || binding.size() != kBindingMembers) return job_invalid();
    const std::string* type = string_member(binding, "type");
    if (type == nullptr || *type != kRecordsJobBindingType) return job_invalid();
    // The source is not compared: a finished job stays valid after the other edition's
    // directory is gone or replaced.
    const Json destination = TRY(directory_identity_value(sprig_directory));
    if (!json_equal(member_or_null(binding, "destination"), destination)) return job_invalid();
    const std::string* identity = string_member(binding, "identity_sha256");
    // The device must be the one the job was bound on; an empty identity is refused before it is
    // hashed.
    if (device_identity.empty() || identity == nullptr || *identity != wire_sha256_hex(device_identity))
        return job_invalid();

    const Json& typed = member_or_null(receipt, kTypedMember);
    const std::string state = current_state(receipt);
    // With nothing imported there is nothing to ask the verify action, so the binding and the
    // exact shape decide.
    if (state == kAbsent) {
        if (typed.size() != kAbsentStateMembers) return job_invalid();
        return {};
    }
    // is_finished_import proves that the digest is a text and the count an unsigned integer, which
    // the two reads in the call below rely on.
    if (state != kImported || !is_finished_import(typed)) return job_invalid();
    return peers.verify_conversations(resource_directory, tamber_directory, sprig_directory,
                                      typed.at("snapshot_sha256").get<std::string>(),
                                      *unsigned_member(typed, "records"));
}

} // namespace selka
