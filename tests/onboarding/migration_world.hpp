#pragma once

// Both editions' directories side by side under one throwaway user, as the edition
// migration finds them: this edition's data directory with its identity, and a full
// Tamber tree (its sealed device store, the three bound stores bound to that device, plain
// files at the top, a state directory with files, logs and empty subdirectories). The
// records directory is this data directory's "local-records-v1", so the plain copy runs.
// With scripted peers in place of the family store and the typed records job.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edition/twin_home.hpp"
#include "manor_client/custody_fixtures.hpp"
#include "manor_client/identity.hpp"
#include "onboarding/channel_migration.hpp"
#include "onboarding/onboarding_store.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_store.hpp"

namespace selka::test {

namespace fs = std::filesystem;

// The files the phases bring over, with their bytes.
inline const std::vector<std::pair<std::string, std::string>> kTamberTopFiles = {
    {"notes.txt", "the owner's notes\n"},
    {"settings.json", "{\"theme\":\"dusk\"}"},
    {"collide.txt", "the Tamber side of a collision"},
};
inline const std::vector<std::pair<std::string, std::string>> kTamberStateFiles = {
    {"ui-state.json", "{\"pane\":\"left\"}"},
    {"window.json", "{\"w\":1200}"},
};
inline constexpr std::string_view kCollisionName = "collide.txt";
inline constexpr std::string_view kCollisionOwnBytes = "this side's own collide.txt";
// What the scripted typed records job reports as imported.
inline constexpr std::uint64_t kScriptedImported = 2;
// Bound stores + top files + state files + the typed import: the most `files` may say.
inline constexpr std::uint64_t kFilesBroughtOver = 3 + 3 + 2 + kScriptedImported;

// The paths of one world below `root`, which holds "config" (roaming) and "data" (local).
struct MigrationWorld {
    fs::path root;

    fs::path data_dir() const { return root / "config" / std::string(kAppIdentifier); }
    fs::path source_dir() const { return root / "config" / std::string(kTamberAppIdentifier); }
    fs::path state_dir() const { return root / "data" / "state" / "ormin-selka" / "sprig"; }
    fs::path source_state_dir() const { return root / "data" / "state" / "ormin-selka" / "tamber"; }
    fs::path receipt() const { return data_dir() / std::string(kReceiptFileName); }
    fs::path marker() const { return data_dir() / std::string(kMarkerFileName); }

    // The edition directories; `copy_road` puts the records directory inside the data
    // directory, otherwise it lies under the local folder as at start-up.
    TwinLocal home(bool copy_road = true) const {
        TwinLocal home;
        home.app_data_dir = data_dir().string();
        home.state_dir = state_dir().string();
        home.cache_dir = (root / "data" / "cache" / "ormin-selka" / "sprig").string();
        home.logs_dir = (state_dir() / "logs").string();
        home.route_receipts_dir = (state_dir() / "route-receipts").string();
        home.experiments_dir = (state_dir() / "experiments").string();
        home.shared_dir = (root / "data" / "ormin-selka" / "shared").string();
        home.records_dir = copy_road
                               ? (data_dir() / "local-records-v1").string()
                               : (root / "data" / std::string(kAppIdentifier) / "local-records-v1").string();
        return home;
    }
};

inline std::string make_identity(const fs::path& data_dir) {
    auto client = ensure_device_identity(data_dir.string());
    if (!client) throw std::runtime_error("identity: " + client.error().display());
    return client->store().device_id;
}

// The scripted family store: a small record owned by one device.
inline std::string family_store_of(std::string_view owner) {
    return Json{{"owner", std::string(owner)}, {"people", {"Ada", "Bo"}}, {"schema", "test.family.v1"}}
        .dump();
}

// The scripted family check: a record owned by the source device, re-owned by this one.
inline MigrationResult<std::string> scripted_family_check(std::string_view bytes, std::string_view source,
                                                          std::string_view target) {
    auto record = read_json(bytes);
    if (!record || !record->is_object()) return tl::make_unexpected(std::string("FAMILY_CORRUPT"));
    const std::string* owner = string_member(*record, "owner");
    if (owner == nullptr || *owner != source)
        return tl::make_unexpected(std::string("FAMILY_OWNER_OR_SCHEMA"));
    (*record)["owner"] = std::string(target);
    return record->dump();
}

inline void write_onboarding_store(const fs::path& data_dir, std::string_view device_id) {
    auto text = encode_onboarding_store(onboarding_machine_id(device_id), default_onboarding_state());
    if (!text) throw std::runtime_error("onboarding store");
    make_dir(data_dir / std::string(kOnboardingDirName));
    write_file(data_dir / std::string(kOnboardingDirName) / std::string(kPreferencesFileName), *text);
}

inline void write_profile_store(const fs::path& data_dir, std::string_view device_id) {
    auto store = open_profile_store(data_dir.string());
    if (!store) throw std::runtime_error("profile store");
    if (!save_profile_state(*store, profile_owner_digest(device_id), initial_profile_state(), std::nullopt))
        throw std::runtime_error("profile save");
}

// This edition's data directory with its identity; its device id.
inline std::string plant_this_edition(const MigrationWorld& world) {
    return make_identity(world.data_dir());
}

// The full Tamber tree; its device id.
inline std::string plant_tamber(const MigrationWorld& world) {
    const fs::path source = world.source_dir();
    const std::string device = make_identity(source);
    write_file(source / "family.json", family_store_of(device));
    write_onboarding_store(source, device);
    write_profile_store(source, device);
    for (const auto& [name, bytes] : kTamberTopFiles)
        write_file(source / name, bytes);
    make_dir(source / "local-records-v1");
    write_file(source / "local-records-v1" / "records.sqlite", "records of the typed import");

    fs::create_directories(world.source_state_dir().parent_path());
    make_dir(world.source_state_dir());
    for (const auto& [name, bytes] : kTamberStateFiles)
        write_file(world.source_state_dir() / name, bytes);
    make_dir(world.source_state_dir() / "logs");
    write_file(world.source_state_dir() / "logs" / "old.log", "log lines");
    make_dir(world.source_state_dir() / "route-receipts");
    make_dir(world.source_state_dir() / "experiments");
    return device;
}

// The typed records job as a script: binds once, then walks the receipt through its
// states, saving it at each, and reports kScriptedImported records imported.
struct ScriptedTypedJob {
    MigrationStepObserver observe;
    std::optional<std::string> preflight_failure;
    bool export_pending = false; // the export "fails": the job stays pending

    static Json binding_for(std::string_view device_id) {
        return Json{{"device", std::string(device_id)}, {"type", "TEST_RECORDS_BINDING"}};
    }

    MigrationResult<void> save(Json& receipt, std::string_view path, std::string_view state) const {
        if (auto saved = save_migration_receipt(path, receipt); !saved) return saved;
        if (observe) observe("typed:" + std::string(state));
        return {};
    }

    MigrationResult<void> step(Json& receipt, std::string_view path, std::string_view state) const {
        receipt[std::string(kTypedRecordsMember)]["state"] = std::string(state);
        return save(receipt, path, state);
    }

    void install(MigrationPeers& peers) const {
        const ScriptedTypedJob job = *this;
        peers.run_typed_records_preflight = [job](std::string_view, std::string_view,
                                                  std::string_view) -> MigrationResult<void> {
            if (job.preflight_failure) return tl::make_unexpected(*job.preflight_failure);
            return {};
        };
        peers.bind_windows_records_job = [job](std::string_view, std::string_view, std::string_view device,
                                               Json& receipt,
                                               std::string_view path) -> MigrationResult<void> {
            const Json binding = binding_for(device);
            if (const Json* stored = find_member(receipt, kRecordsBindingMember)) {
                if (json_equal(*stored, binding)) return {};
                return tl::make_unexpected(std::string("TWIN_TYPED_WINDOWS_JOB_INVALID"));
            }
            if (find_member(receipt, kTypedRecordsMember) != nullptr)
                return tl::make_unexpected(std::string("TWIN_TYPED_WINDOWS_JOB_INVALID"));
            receipt[std::string(kRecordsBindingMember)] = binding;
            return job.save(receipt, path, "bound");
        };
        peers.run_typed_records_job = [job](std::string_view, std::string_view, std::string_view,
                                            std::string_view, Json& receipt,
                                            std::string_view path) -> MigrationResult<bool> {
            const std::string* state = string_member(member_or_null(receipt, kTypedRecordsMember), "state");
            if (state != nullptr && *state == "IMPORTED") return true;
            if (auto saved = job.step(receipt, path, "EXPORTING"); !saved)
                return tl::make_unexpected(saved.error());
            if (job.export_pending) return false;
            Json& typed = receipt[std::string(kTypedRecordsMember)];
            typed["records"] = kScriptedImported;
            if (auto saved = job.step(receipt, path, "EXPORTED"); !saved)
                return tl::make_unexpected(saved.error());
            if (auto saved = job.step(receipt, path, "IMPORTING"); !saved)
                return tl::make_unexpected(saved.error());
            typed["imported"] = kScriptedImported;
            typed["existing"] = 0;
            if (auto saved = job.step(receipt, path, "IMPORTED"); !saved)
                return tl::make_unexpected(saved.error());
            return true;
        };
        peers.verify_typed_records_import = [](std::string_view, std::string_view, std::string_view,
                                               std::string_view device,
                                               const Json& receipt) -> MigrationResult<void> {
            const Json& typed = member_or_null(receipt, kTypedRecordsMember);
            const std::string* state = string_member(typed, "state");
            const bool bound =
                json_equal(member_or_null(receipt, kRecordsBindingMember), binding_for(device));
            if (bound && state != nullptr && *state == "IMPORTED") return {};
            return tl::make_unexpected(std::string("TWIN_TYPED_WINDOWS_JOB_INVALID"));
        };
    }
};

// Scripted peers throughout, a fixed clock and the given observer.
inline ChannelMigrationSeams scripted_seams(std::int64_t clock_seconds, MigrationStepObserver observe = {}) {
    ChannelMigrationSeams seams = default_channel_migration_seams();
    seams.peers.check_family_store_for_migration = scripted_family_check;
    ScriptedTypedJob job;
    job.observe = observe;
    job.install(seams.peers);
    seams.clock = [clock_seconds] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(clock_seconds));
    };
    seams.observe = std::move(observe);
    return seams;
}

} // namespace selka::test
