#pragma once

// The typed records job: the part of the edition migration that carries the finalized
// conversations from the other edition into this one. It binds itself to both data
// directories and to this device, drives the upgrade's actions in a fixed order and
// records each step in the migration receipt before and after it runs, so a run that
// stops anywhere resumes at the saved step. It never touches a record itself.
//
// The job keeps its state in the receipt's `windows_records_binding`, `typed_records`
// and `recovery_reason` members; the rest of the receipt is the migration's.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "records/typed_upgrade_windows.hpp"

namespace selka {

inline constexpr std::string_view kTypedJobInvalid = "WINDOWS_JOB_INVALID";
inline constexpr std::string_view kRecordsJobBindingType = "SELKA_WINDOWS_RECORDS_JOB_BINDING_V1";

// Writes the whole receipt at its path; nothing, or the save's own error text, which the
// job hands on unchanged. Production passes the migration's receipt save.
using ReceiptSave =
    std::function<tl::expected<void, std::string>(std::string_view receipt_path, const Json& receipt)>;

// What the job reaches outside itself: the upgrade's four actions (in production the
// typed wrappers over the shipped resources) and the receipt's save.
struct TypedRecordsJobPeers {
    std::function<TypedResult<void>(std::string_view resource_directory, std::string_view tamber_directory,
                                    std::string_view sprig_directory)>
        preflight;
    std::function<TypedResult<SpoolResult>(std::string_view resource_directory,
                                           std::string_view tamber_directory,
                                           std::string_view sprig_directory)>
        export_conversations;
    std::function<TypedResult<ImportResult>(
        std::string_view resource_directory, std::string_view tamber_directory,
        std::string_view sprig_directory, std::string_view manifest_sha256)>
        import_conversations;
    std::function<TypedResult<void>(std::string_view resource_directory, std::string_view tamber_directory,
                                    std::string_view sprig_directory, std::string_view snapshot_sha256,
                                    std::uint64_t records)>
        verify_conversations;
    ReceiptSave save_receipt;
};

// The shipped actions with the given receipt save.
TypedRecordsJobPeers shipped_typed_records_job(ReceiptSave save_receipt);

// {`volume`, `file`, `owner`}: the device and inode of the directory opened in private
// custody (never created) and the digest of this user; WINDOWS_JOB_INVALID when it
// cannot be opened so or is no private directory.
TypedResult<Json> directory_identity_value(std::string_view directory);

// {`type`, `source`, `destination`, `identity_sha256`} for the two data directories and
// the device identity text (SHA-256 of its bytes).
TypedResult<Json> build_windows_records_binding(std::string_view tamber_directory,
                                                std::string_view sprig_directory,
                                                std::string_view device_identity);

// Binds the receipt to the directories and the device: an existing binding must be the
// same; a receipt without one and without typed state gets it and is saved; typed state
// without a binding is refused. The receipt in memory changes only once it is saved.
TypedResult<void> bind_windows_records_job(std::string_view tamber_directory,
                                           std::string_view sprig_directory, std::string_view device_identity,
                                           Json& receipt, std::string_view receipt_path,
                                           const ReceiptSave& save_receipt);

// Runs the job from the state saved in the receipt: true when it is finished (IMPORTED
// or ABSENT, and verified), false when an export or import failed and the job must run
// again at a later start (the reason kept in `recovery_reason`), or an error text. The
// receipt in memory always equals the receipt as last saved.
TypedResult<bool> run_typed_records_job(std::string_view resource_directory,
                                        std::string_view tamber_directory, std::string_view sprig_directory,
                                        std::string_view device_identity, Json& receipt,
                                        std::string_view receipt_path, const TypedRecordsJobPeers& peers);

// Checks a finished job against this edition's data directory, this device and a fresh
// run of the verify action. A receipt without typed state passes at once.
TypedResult<void> verify_typed_records_import(std::string_view resource_directory,
                                              std::string_view tamber_directory,
                                              std::string_view sprig_directory,
                                              std::string_view device_identity, const Json& receipt,
                                              const TypedRecordsJobPeers& peers);

} // namespace selka
