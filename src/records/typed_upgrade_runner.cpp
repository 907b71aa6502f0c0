// One typed upgrade action: the request checked, the edition directories and the
// resource folders proved and held, the upgrade script run in its contained process,
// and everything re-proved before its answer is believed.

#include <array>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "records/resource_manifests.hpp"
#include "records/typed_upgrade_windows.hpp"

namespace selka {
namespace {

constexpr std::array<std::string_view, 4> kActions = {"export", "import", "verify", "preflight"};
constexpr std::string_view kVerifyAction = "verify";
constexpr std::string_view kUpgradeScript = "records_upgrade.py";

// Exactly the files the local-records manifest must list.
constexpr std::array<std::string_view, 16> kLocalRecordsFiles = {
    "records_store.py",
    "catalog_witness.py",
    "records_windows.py",
    "catalog_validation.py",
    "authority_envelope.py",
    "publication_proof.py",
    "rehydrate_binding.py",
    "selka_utc_ns_v1.py",
    "records_upgrade.py",
    "records_transfer.py",
    "records_windows_writer.py",
    "records_windows_transfer.py",
    "records_windows_spool.py",
    "records_upgrade_windows.py",
    "contracts/scrub-r4/SCRUB_RECORDS_CATALOG_SNAPSHOT_V1.schema.json",
    "contracts/scrub-r4/validate_scrub_records_catalog_snapshot_v1.py",
};

// The interpreter's isolated mode, no bytecode files, no site initialisation, UTF-8 mode.
constexpr std::array<std::string_view, 5> kInterpreterFlags = {"-I", "-B", "-S", "-X", "utf8"};

tl::unexpected<std::string> refuse(std::string_view code) {
    return tl::make_unexpected(typed_error(code));
}

bool is_action(std::string_view action) {
    return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

TypedResult<void> check_local_records_manifest(std::string_view manifest_text) {
    auto manifest = read_json(manifest_text);
    if (!manifest || !manifest->is_object()) return refuse(kResourceManifestInvalid);
    const Json* files = find_member(*manifest, "files");
    if (files == nullptr || !files->is_object() || files->size() != kLocalRecordsFiles.size())
        return refuse(kResourceManifestInvalid);
    for (std::string_view name : kLocalRecordsFiles)
        if (find_member(*files, name) == nullptr) return refuse(kResourceManifestInvalid);
    return {};
}

// The directory as a path without its trailing separators; nothing when no last
// component is left.
std::optional<std::filesystem::path> edition_path(std::string_view directory) {
    while (directory.size() > 1 && directory.back() == '/')
        directory.remove_suffix(1);
    std::filesystem::path path(directory);
    if (!path.has_filename()) return std::nullopt;
    return path;
}

TypedResult<void> check_edition_paths(std::string_view tamber, std::string_view sprig) {
    auto tamber_path = edition_path(tamber);
    auto sprig_path = edition_path(sprig);
    if (!tamber_path || !sprig_path) return refuse(kChannelPathInvalid);
    if (tamber_path->filename().native() != kTamberApplicationId ||
        sprig_path->filename().native() != kSprigApplicationId)
        return refuse(kChannelPathInvalid);
    // path::compare goes component by component, so "a//b" and "a/b" are one parent.
    if (tamber_path->parent_path().compare(sprig_path->parent_path()) != 0)
        return refuse(kChannelPathInvalid);
    return {};
}

// An edition directory opened private without creating it and verified; any custody
// failure is the runner's own code.
TypedResult<DirCustody> hold_edition_directory(std::string_view directory) {
    auto held = open_custody_dir(directory, false, CustodyMode::Private);
    if (!held || !verify_custody_dir(*held)) return refuse(kChannelPathInvalid);
    return std::move(*held);
}

// Step 5: both directories are checked before any resource file is read; "verify" never
// touches the Tamber directory.
TypedResult<void> precheck_editions(std::string_view action, std::string_view tamber,
                                    std::string_view sprig) {
    DirCustody sprig_held = TRY(hold_edition_directory(sprig));
    if (action != kVerifyAction) (void)TRY(hold_edition_directory(tamber));
    return {};
}

std::vector<std::string> upgrade_arguments(const std::filesystem::path& local_records,
                                           std::string_view action, std::string_view tamber,
                                           std::string_view sprig,
                                           const std::optional<std::string>& manifest_sha256,
                                           const std::optional<UpgradeSnapshot>& snapshot) {
    std::vector<std::string> arguments(kInterpreterFlags.begin(), kInterpreterFlags.end());
    arguments.push_back((local_records / kUpgradeScript).string());
    arguments.insert(arguments.end(), {"--action", std::string(action), "--tamber-app", std::string(tamber),
                                       "--sprig-app", std::string(sprig)});
    if (manifest_sha256) arguments.insert(arguments.end(), {"--manifest-sha256", *manifest_sha256});
    if (snapshot)
        arguments.insert(arguments.end(), {"--snapshot-sha256", snapshot->sha256, "--records",
                                           std::to_string(snapshot->records)});
    return arguments;
}

} // namespace

TypedResult<Json> run_typed_upgrade(std::string_view resource_directory, std::string_view action,
                                    std::string_view tamber_directory, std::string_view sprig_directory,
                                    const std::optional<std::string>& manifest_sha256,
                                    const std::optional<UpgradeSnapshot>& snapshot,
                                    std::string_view local_records_manifest,
                                    std::string_view runtime_manifest,
                                    const UpgradeProcessOptions& process_options) {
    if (!is_action(action) || (action == kVerifyAction && !snapshot)) return refuse(kArgumentsInvalid);
    TRY(check_local_records_manifest(local_records_manifest));
    TRY(check_edition_paths(tamber_directory, sprig_directory));
    TRY(precheck_editions(action, tamber_directory, sprig_directory));

    // Absolute, because the program is started from the runtime folder: the folders
    // proved are then exactly the ones the command names.
    std::error_code absolute_failed;
    const std::filesystem::path resources = std::filesystem::absolute(resource_directory, absolute_failed);
    if (absolute_failed) return refuse(kResourceUnavailable);
    const std::filesystem::path local_records = resources / kLocalRecordsFolder;
    const std::filesystem::path runtime = resources / kRecordsRuntimeFolder;
    const ResourceCustody local_pins =
        TRY(verify_resource_manifest(local_records.string(), local_records_manifest));
    const ResourceCustody runtime_pins = TRY(verify_resource_manifest(runtime.string(), runtime_manifest));

    auto sprig_held = open_custody_dir(sprig_directory, false, CustodyMode::Private);
    if (!sprig_held) return refuse(kChannelPathInvalid);
    std::optional<DirCustody> tamber_held;
    if (action != kVerifyAction) {
        auto opened = open_custody_dir(tamber_directory, false, CustodyMode::Private);
        if (!opened) return refuse(kChannelPathInvalid);
        tamber_held = std::move(*opened);
    }

    const auto arguments = upgrade_arguments(local_records, action, tamber_directory, sprig_directory,
                                             manifest_sha256, snapshot);
    auto provisional = launch_upgrade_process((runtime / kRecordsRuntimeProgram).string(), arguments,
                                              runtime.string(), process_options);

    // What ran may have changed anything it could reach: its answer counts only when
    // everything held is still what was proved.
    TRY(recheck_resource_custody(local_pins));
    TRY(recheck_resource_custody(runtime_pins));
    if (!verify_custody_dir(*sprig_held)) return refuse(kChannelRootChanged);
    if (tamber_held && !verify_custody_dir(*tamber_held)) return refuse(kChannelRootChanged);
    return provisional;
}

TypedResult<Json> run_typed_upgrade(std::string_view resource_directory, std::string_view action,
                                    std::string_view tamber_directory, std::string_view sprig_directory,
                                    const std::optional<std::string>& manifest_sha256,
                                    const std::optional<UpgradeSnapshot>& snapshot) {
    return run_typed_upgrade(resource_directory, action, tamber_directory, sprig_directory, manifest_sha256,
                             snapshot, kLocalRecordsManifest, kRecordsRuntimeManifest);
}

} // namespace selka
