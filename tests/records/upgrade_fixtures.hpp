#pragma once

// Fixtures of the typed upgrade tests: copies of the folders laid beside the test program
// with another upgrade script in them, and the two editions' data directories side by side.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "records/resource_manifests.hpp"
#include "records/typed_upgrade_windows.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace selka::test {

// The folders the build laid beside this test program.
inline std::filesystem::path build_resources() {
    auto directory = executable_directory();
    if (!directory) throw std::runtime_error("no executable directory");
    return *directory;
}

// A resource directory with a copy of the shipped runtime and of the local-records
// folder whose upgrade script is `script`, with the manifests that describe them.
struct ResourceCopy {
    TempDir dir{"upgrade-resources"};
    std::string local_manifest;
    std::string runtime_manifest{kRecordsRuntimeManifest};

    std::filesystem::path local_records() const { return dir.path() / kLocalRecordsFolder; }

    explicit ResourceCopy(std::string_view script) {
        namespace fs = std::filesystem;
        const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
        fs::create_directories(dir.path() / kRecordsRuntimeFolder);
        fs::copy(build_resources() / kRecordsRuntimeFolder, dir.path() / kRecordsRuntimeFolder, options);
        fs::copy(build_resources() / kLocalRecordsFolder, local_records(), options);
        const fs::path upgrade = local_records() / "records_upgrade.py";
        fs::remove(upgrade);
        std::ofstream(upgrade, std::ios::binary) << script;
        fs::permissions(upgrade, fs::perms(0644));
        Json manifest = json_of(kLocalRecordsManifest);
        manifest["files"]["records_upgrade.py"] = {{"bytes", script.size()},
                                                   {"sha256", hex_lower(sha256(script))}};
        local_manifest = manifest.dump();
    }

    // Runs an action on this copy, as `run_typed_upgrade` does on the shipped folders.
    TypedResult<Json> run(std::string_view action, std::string_view tamber, std::string_view sprig,
                          const std::optional<std::string>& manifest_sha256,
                          const std::optional<UpgradeSnapshot>& snapshot,
                          const UpgradeProcessOptions& options = {}) const {
        return run_typed_upgrade(dir.path().string(), action, tamber, sprig, manifest_sha256, snapshot,
                                 local_manifest, runtime_manifest, options);
    }
};

// Two private edition directories side by side.
struct Editions {
    TempDir root{"upgrade-editions"};
    std::filesystem::path tamber = root.path() / kTamberApplicationId;
    std::filesystem::path sprig = root.path() / kSprigApplicationId;
    Editions() {
        namespace fs = std::filesystem;
        fs::create_directory(tamber);
        fs::create_directory(sprig);
        fs::permissions(tamber, fs::perms(0700));
        fs::permissions(sprig, fs::perms(0700));
    }
};

} // namespace selka::test
