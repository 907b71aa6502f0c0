#pragma once

// The local profile's one owner-only file, "local-profile-v1/profile.json" in the
// application data directory: an envelope that binds the state to this installation's
// device identity and carries a digest over both, so that a file copied from another
// installation or edited outside the program is refused rather than loaded. A save names
// what the load read and is refused when the file changed meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody.hpp"
#include "platform/json.hpp"
#include "profile/profile_state.hpp"

namespace selka {

inline constexpr std::string_view kProfileStoreDirName = "local-profile-v1";
inline constexpr std::string_view kProfileLockName = ".profile.lock";
inline constexpr std::string_view kProfileFileName = "profile.json";
inline constexpr std::string_view kProfileStoreSchema = "ormin.selka.local-profile-store.v1";
inline constexpr std::size_t kProfileStoreBound = 4'194'304; // 4 MiB
inline constexpr std::chrono::milliseconds kProfileLockWait{1'000};

inline constexpr ProfileCode kProfileUnsafeRoot = "UNSAFE_ROOT";
inline constexpr ProfileCode kProfileStoreBusy = "STORE_BUSY";
inline constexpr ProfileCode kProfileStoreLimit = "STORE_LIMIT";
inline constexpr ProfileCode kProfileUnsafeFile = "UNSAFE_FILE";
inline constexpr ProfileCode kProfileStoreCorrupt = "STORE_CORRUPT";
inline constexpr ProfileCode kProfileStoreBindingInvalid = "STORE_BINDING_INVALID";
inline constexpr ProfileCode kProfileEncodeFailed = "ENCODE_FAILED";
inline constexpr ProfileCode kProfileFileChanged = "FILE_CHANGED";
inline constexpr ProfileCode kProfileReplaceFailed = "REPLACE_FAILED";

// The store directory and its held lock file; dropping it releases the lock.
struct ProfileStore {
    DirCustody dir;
    CustodyLock lock;
};

// The state a load found, with the SHA-256 (hex) of the file it was read from, or no
// digest when there was no file and the state is the initial one.
struct LoadedProfile {
    JsonBox state;
    std::optional<std::string> file_sha256;
};

// The owner digest of a device: the digest of ["ormin.selka.local-profile.owner.v1", id].
std::string profile_owner_digest(std::string_view device_id);

// The digest of ["ormin.selka.local-profile.storage.v1", machine id, state].
std::string profile_storage_record(std::string_view machine_id, const Json& state);

// Opens the application data directory (never created here) and "local-profile-v1" in it
// (created owner-only) and takes the lock, waiting up to a second. UNSAFE_ROOT, STORE_BUSY.
ProfileResult<ProfileStore> open_profile_store(std::string_view app_data_dir);

// The file's bytes, or nothing when there is none. STORE_LIMIT, UNSAFE_FILE.
ProfileResult<std::optional<std::vector<std::uint8_t>>> read_profile_file(const ProfileStore& store);

// The stored state, checked, with the digest of the bytes read; the initial state
// without a digest when there is no file. Nothing is written.
ProfileResult<LoadedProfile> load_profile_state(const ProfileStore& store, std::string_view machine_id);

// Replaces the file with the state when it is still what the load saw (`file_sha256`):
// ENCODE_FAILED, STORE_LIMIT, UNSAFE_FILE, FILE_CHANGED (nothing written),
// REPLACE_FAILED (the previous file stays).
ProfileResult<void> save_profile_state(const ProfileStore& store, std::string_view machine_id,
                                       const Json& state, const std::optional<std::string>& file_sha256);

// The bytes of another installation's "profile.json" bound to this one: checked under
// the source device's owner digest and re-bound to the target's. Touches no file.
// STORE_LIMIT (the input or the result past the bound), and the codes of a load.
ProfileResult<std::string> check_profile_store_for_migration(std::string_view bytes,
                                                             std::string_view source_device_id,
                                                             std::string_view target_device_id);

} // namespace selka
