#pragma once

// The onboarding record's one owner-only file, "onboarding-v1/preferences.json" in the
// application data directory, wrapped in an envelope that binds it to this
// installation's device identity and carries a checksum over the record. A save names
// what the load read and is refused when the file changed meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody.hpp"
#include "onboarding/onboarding_rules.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kOnboardingDirName = "onboarding-v1";
inline constexpr std::string_view kOnboardingLockName = ".onboarding.lock";
inline constexpr std::string_view kPreferencesFileName = "preferences.json";
inline constexpr std::string_view kOnboardingStoreSchema = "ormin.selka.onboarding-store.v1";
inline constexpr std::size_t kOnboardingStoreBound = 2'097'152;
inline constexpr std::chrono::milliseconds kOnboardingLockWait{1'000};

inline constexpr OnboardingCode kOnbUnsafeRoot = "UNSAFE_ROOT";
inline constexpr OnboardingCode kOnbStoreBusy = "STORE_BUSY";
inline constexpr OnboardingCode kOnbStoreLimit = "STORE_LIMIT";
inline constexpr OnboardingCode kOnbUnsafeFile = "UNSAFE_FILE";
inline constexpr OnboardingCode kOnbStoreCorrupt = "STORE_CORRUPT";
inline constexpr OnboardingCode kOnbStoreBindingInvalid = "STORE_BINDING_INVALID";
inline constexpr OnboardingCode kOnbFileChanged = "FILE_CHANGED";
inline constexpr OnboardingCode kOnbReplaceFailed = "REPLACE_FAILED";

// The store directory and its held lock file; dropping it releases the lock.
struct OnboardingStoreLock {
    DirCustody dir;
    CustodyLock lock;
};

// What the store file was when read: its SHA-256 in hex, or nothing for "no file".
using StoreSnapshot = std::optional<std::string>;

struct LoadedOnboarding {
    JsonBox state;
    StoreSnapshot snapshot;
};

// The machine id of a device: the digest of ["ormin.selka.onboarding.machine.v1", id].
std::string onboarding_machine_id(std::string_view device_id);
// The digest of ["ormin.selka.onboarding.storage.v1", machine id, data].
std::string onboarding_store_checksum(std::string_view machine_id, const Json& data);

// Opens the application data directory (never created here) and "onboarding-v1" in it
// (created owner-only) and takes the lock, waiting up to a second. UNSAFE_ROOT, STORE_BUSY.
OnboardingResult<OnboardingStoreLock> lock_onboarding_root(std::string_view app_data_dir);

// The file's bytes, or nothing when there is none. STORE_LIMIT, UNSAFE_FILE.
OnboardingResult<std::optional<std::vector<std::uint8_t>>>
read_preferences_file(const OnboardingStoreLock& guard);

// The stored record brought up to date and checked (the default record when there is no
// file) with what was read. Nothing is written.
OnboardingResult<LoadedOnboarding> load_onboarding_state(const OnboardingStoreLock& guard,
                                                         std::string_view machine_id,
                                                         const OnboardingClock& now = system_clock_ms);

// STORE_CORRUPT, OBJECT_REQUIRED, UNKNOWN_OR_MISSING_FIELD, STORE_BINDING_INVALID and the
// codes of the upgrade and the state test.
OnboardingResult<Json> read_onboarding_store(std::string_view machine_id, std::string_view bytes,
                                             const OnboardingClock& now = system_clock_ms);

// The envelope as compact text. STORE_LIMIT past the bound.
OnboardingResult<std::string> encode_onboarding_store(std::string_view machine_id, const Json& state);

// Replaces the file with the state when it is still what `snapshot` says was read:
// FILE_CHANGED (nothing written), REPLACE_FAILED (the previous file stays), and the codes
// of encoding and reading.
OnboardingResult<void> replace_preferences_file(const OnboardingStoreLock& guard, std::string_view machine_id,
                                                const Json& state, const StoreSnapshot& snapshot);

// The bytes of a store file of another installation, bound to this one: the record is
// checked under the source's machine id, brought up to date and bound to the target's.
// Touches no file. STORE_LIMIT (the input or the result past the bound), and the codes
// of reading.
OnboardingResult<std::string> rebind_onboarding_store(std::string_view bytes,
                                                      std::string_view source_device_id,
                                                      std::string_view target_device_id,
                                                      const OnboardingClock& now = system_clock_ms);

} // namespace selka
