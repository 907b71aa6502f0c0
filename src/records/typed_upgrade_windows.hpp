#pragma once

// The shipped resources of the typed records upgrade: before anything runs from them,
// each folder is proved to hold exactly what its compiled-in manifest says, and held so
// until the run is over.
//
// Linux has no share modes, so a proved file cannot be kept from writers the way a
// handle without write sharing keeps it. Instead every proved file stays open, and the
// re-check compares the held descriptor with a fresh no-follow open of its path and with
// the identity taken when it was hashed: another file at the path, another size, another
// link count or a changed change time (the file was written in place after it was
// hashed) all fail, so the content never needs hashing twice.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "manor_client/custody.hpp"
#include "platform/json.hpp"
#include "platform/unique_fd.hpp"

namespace selka {

// Where the two folders lie below the resource directory (the executable's directory),
// and the runtime's program inside its folder.
inline constexpr std::string_view kLocalRecordsFolder = "local-records";
inline constexpr std::string_view kRecordsRuntimeFolder = "records-runtime/linux";
inline constexpr std::string_view kRecordsRuntimeProgram = "python3";

// Every failure of the typed upgrade is this prefix followed by its code, and nothing
// else (no path, no system error number).
inline constexpr std::string_view kTypedErrorPrefix = "TWIN_TYPED_";
inline constexpr std::string_view kResourceManifestInvalid = "RESOURCE_MANIFEST_INVALID";
inline constexpr std::string_view kResourceExtraEntry = "RESOURCE_EXTRA_ENTRY";
inline constexpr std::string_view kResourceBytesChanged = "RESOURCE_BYTES_CHANGED";
inline constexpr std::string_view kResourceCustodyInvalid = "RESOURCE_CUSTODY_INVALID";
inline constexpr std::string_view kResourceUnavailable = "RESOURCE_UNAVAILABLE";

// What a manifest may describe: the work of a proof is bounded by it.
inline constexpr std::size_t kManifestMaxFiles = 2'048;
inline constexpr std::uint64_t kManifestMaxFileBytes = 33'554'432;   // 32 MiB
inline constexpr std::uint64_t kManifestMaxTotalBytes = 134'217'728; // 128 MiB

// A value, or the error text "TWIN_TYPED_<code>".
template <typename T>
using TypedResult = tl::expected<T, std::string>;

// "TWIN_TYPED_" followed by `code`.
std::string typed_error(std::string_view code);

// What makes an open file the file it was: the same inode on the same device with the
// same link count and size, and the same change time (any write, truncation, chmod or
// link change moves it).
struct FileIdentity {
    std::uint64_t file_index = 0; // st_ino
    std::uint64_t volume = 0;     // st_dev
    std::uint64_t links = 0;      // st_nlink
    std::uint64_t size = 0;       // st_size
    std::int64_t changed_ns = 0;  // st_ctim, nanoseconds since the epoch
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One proved file, held open for reading (no-follow, non-blocking, close-on-exec).
struct ResourceFile {
    std::string path;        // the folder joined with the manifest name
    std::string sha256;      // of the content read, 64 lower-case hex digits
    UniqueFd handle;         // the open file the content was read through
    std::uint64_t bytes = 0; // the manifest's size
    FileIdentity identity;   // taken before the content was read
};

// A proved folder. Dropping it closes every file and releases every directory.
struct ResourceCustody {
    std::string root;
    // Every directory the manifest implies (the folder first), then the parent of every
    // file in the order proved; a parent's entry shares the descriptors of that
    // directory's own entry.
    std::vector<DirCustody> directories;
    std::vector<ResourceFile> files;
};

// Proves `folder` against `manifest_text`: a valid manifest; no entry on disk it does not
// imply, and no symbolic link; every directory and file owned by this user or root and
// writable by nobody else; every file a regular file with one link, of the listed size
// and SHA-256. The proof holds what it proved; a failure releases everything it opened.
TypedResult<ResourceCustody> verify_resource_manifest(std::string_view folder,
                                                      std::string_view manifest_text);

// Proves a held folder is still what was proved: every directory still verifies in
// custody, and every path still names its held file, unchanged since it was hashed.
TypedResult<void> recheck_resource_custody(const ResourceCustody& custody);

// The identity of an open file; RESOURCE_UNAVAILABLE when it cannot be read.
TypedResult<FileIdentity> read_file_identity(int fd);

// The upgrade process: one process, a fixed environment, the three standard descriptors
// only, its output bounded in bytes and in time, and gone when the call returns.
inline constexpr std::string_view kProcessContainmentFailed = "PROCESS_CONTAINMENT_FAILED";
inline constexpr std::string_view kProcessFailed = "PROCESS_FAILED";
inline constexpr std::string_view kChannelPathInvalid = "CHANNEL_PATH_INVALID";
inline constexpr std::string_view kChannelRootChanged = "CHANNEL_ROOT_CHANGED";
inline constexpr std::string_view kArgumentsInvalid = "ARGUMENTS_INVALID";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kMetadataLimit = "METADATA_LIMIT";
inline constexpr std::string_view kMetadataInvalid = "METADATA_INVALID";
inline constexpr std::string_view kComponentRefused = "COMPONENT_REFUSED";

inline constexpr std::size_t kUpgradeOutputLimitBytes = 8'192;
inline constexpr std::chrono::milliseconds kUpgradeRunDeadline{120'000};
// The collector's pause while the process works and nothing is waiting.
inline constexpr std::chrono::milliseconds kUpgradePollPause{5};
// How long the killed group's leader is waited for before it is reaped regardless.
inline constexpr std::chrono::milliseconds kUpgradeReapWait{5'000};

// The whole environment the upgrade process sees.
inline constexpr std::array<std::string_view, 2> kUpgradeEnvironment = {"LC_ALL=C.UTF-8", "TZ=UTC"};

struct UpgradeProcessOptions {
    // Counted from the moment the process runs its program.
    std::chrono::milliseconds deadline = kUpgradeRunDeadline;
    // The one-process rule; only tests switch it off, to watch what the group kill does to
    // a process the child started.
    bool one_process = true;
};

// Starts `program` with `arguments` (argv[0] is the program path) in `working_directory`
// and returns the one JSON value it printed on its standard output when it exited with 0.
// Standard input and error are /dev/null; the process leads its own group, dies with this
// thread and may start no other process. Whatever happens, its group is killed and it is
// reaped before the call returns.
TypedResult<Json> launch_upgrade_process(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& working_directory,
                                         const UpgradeProcessOptions& options = {});

class ChildProcess;

// Collects the output of `child` from the non-blocking `output` into `collected`, up to
// one byte over the bound, until the child has ended or `deadline` passed.
TypedResult<Json> collect_upgrade_output(int output, std::string& collected, const ChildProcess& child,
                                         std::chrono::steady_clock::time_point deadline);

// Arguments reach exec as they are: only the check remains that each is valid UTF-8
// without a NUL (else CHANNEL_PATH_INVALID).
TypedResult<std::string> quote_command_argument(std::string_view argument);
// The program path and the arguments, each checked, in order; the first failure.
TypedResult<std::vector<std::string>> collect_wide_arguments(std::string_view program,
                                                             const std::vector<std::string>& arguments);

// The two editions' application identifiers: the last component of their data
// directories.
inline constexpr std::string_view kTamberApplicationId = "org.ormin.selka.tamber";
inline constexpr std::string_view kSprigApplicationId = "org.ormin.selka.sprig";

// The snapshot digest and record count the "verify" action needs.
struct UpgradeSnapshot {
    std::string sha256;
    std::uint64_t records = 0;
};

// One upgrade action ("export", "import", "verify", "preflight") over the two edition
// data directories, run from the resource folders below `resource_directory` once they
// are proved against the compiled-in manifests, and re-proved after the run.
TypedResult<Json> run_typed_upgrade(std::string_view resource_directory, std::string_view action,
                                    std::string_view tamber_directory, std::string_view sprig_directory,
                                    const std::optional<std::string>& manifest_sha256,
                                    const std::optional<UpgradeSnapshot>& snapshot);

// The same against the given manifest texts, so that folders built elsewhere can be run.
TypedResult<Json> run_typed_upgrade(std::string_view resource_directory, std::string_view action,
                                    std::string_view tamber_directory, std::string_view sprig_directory,
                                    const std::optional<std::string>& manifest_sha256,
                                    const std::optional<UpgradeSnapshot>& snapshot,
                                    std::string_view local_records_manifest,
                                    std::string_view runtime_manifest,
                                    const UpgradeProcessOptions& process_options = {});

// ---- the typed answers of the upgrade's actions ----

inline constexpr std::uint64_t kTypedRecordsMax = 10'000;
inline constexpr std::uint64_t kTypedPayloadBytesMax = 67'108'864; // 64 MiB

inline constexpr std::string_view kSpoolResultType = "SELKA_FINALIZED_CONVERSATIONS_SPOOL_RESULT_V1";
inline constexpr std::string_view kImportResultType = "SELKA_FINALIZED_CONVERSATIONS_IMPORT_RESULT_V1";
inline constexpr std::string_view kVerifyResultType = "SELKA_FINALIZED_CONVERSATIONS_VERIFY_RESULT_V1";
inline constexpr std::string_view kUpgradeStatusType = "SELKA_TYPED_RECORDS_UPGRADE_STATUS_V1";
inline constexpr std::string_view kUpgradeReadyCode = "READY";

// What an export wrote: its spool's digests, how many records and how many bytes of
// conversation text it carries.
struct SpoolResult {
    std::string manifest_sha256;
    std::string snapshot_sha256;
    std::uint64_t records = 0;       // at most kTypedRecordsMax
    std::uint64_t payload_bytes = 0; // at most kTypedPayloadBytesMax
};

// What an import merged: records new to this edition and records it already held.
struct ImportResult {
    std::string snapshot_sha256;
    std::uint64_t imported = 0;
    std::uint64_t existing = 0; // imported + existing at most kTypedRecordsMax
};

// One run of an action with `run_typed_upgrade`'s inputs. The wrappers below take it so
// that they can be driven by any runner; the overloads without it use the shipped one.
using TypedUpgradeRun = std::function<TypedResult<Json>(
    std::string_view resource_directory, std::string_view action, std::string_view tamber_directory,
    std::string_view sprig_directory, const std::optional<std::string>& manifest_sha256,
    const std::optional<UpgradeSnapshot>& snapshot)>;

// Each wrapper runs its action once and accepts only exactly the record that action must
// answer: every member, nothing more, each value within its bounds; anything else is
// METADATA_INVALID, also after a clean run. The runner's own failures pass unchanged.
// Inputs the caller gives are checked before anything runs.
TypedResult<void> run_typed_records_preflight(std::string_view resource_directory,
                                              std::string_view tamber_directory,
                                              std::string_view sprig_directory, const TypedUpgradeRun& run);
TypedResult<SpoolResult> export_finalized_conversations(std::string_view resource_directory,
                                                        std::string_view tamber_directory,
                                                        std::string_view sprig_directory,
                                                        const TypedUpgradeRun& run);
TypedResult<ImportResult> import_finalized_conversations(std::string_view resource_directory,
                                                         std::string_view tamber_directory,
                                                         std::string_view sprig_directory,
                                                         std::string_view manifest_sha256,
                                                         const TypedUpgradeRun& run);
TypedResult<void> verify_finalized_conversations(std::string_view resource_directory,
                                                 std::string_view tamber_directory,
                                                 std::string_view sprig_directory,
                                                 std::string_view snapshot_sha256, std::uint64_t records,
                                                 const TypedUpgradeRun& run);

// The same through the shipped resources and their compiled-in manifests.
TypedResult<void> run_typed_records_preflight(std::string_view resource_directory,
                                              std::string_view tamber_directory,
                                              std::string_view sprig_directory);
TypedResult<SpoolResult> export_finalized_conversations(std::string_view resource_directory,
                                                        std::string_view tamber_directory,
                                                        std::string_view sprig_directory);
TypedResult<ImportResult> import_finalized_conversations(std::string_view resource_directory,
                                                         std::string_view tamber_directory,
                                                         std::string_view sprig_directory,
                                                         std::string_view manifest_sha256);
TypedResult<void> verify_finalized_conversations(std::string_view resource_directory,
                                                 std::string_view tamber_directory,
                                                 std::string_view sprig_directory,
                                                 std::string_view snapshot_sha256, std::uint64_t records);

// True when `manifest_sha256` and `snapshot_sha256` are digest texts, `records` an
// unsigned integer of at most kTypedRecordsMax and `payload_bytes` one of at most
// kTypedPayloadBytesMax; other members are not looked at.
bool check_spool_result(const Json& object);

// True when the migration receipt has a `windows_records_binding` or a `typed_records`
// member, whatever their values.
bool has_typed_records_state(const Json& receipt);

// The text when the value is 64 characters of "0"-"9" and "a"-"f"; METADATA_INVALID
// otherwise.
TypedResult<std::string> read_sha256_field(const Json& value);

} // namespace selka
