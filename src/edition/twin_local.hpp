#pragma once

// What the edition migration offers the shell: owner-only edition directories, and the
// pin that binds both editions to one local Manor.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace selka {

inline constexpr std::string_view kAuthorityPinFile = "manor-authority-v1.json";
inline constexpr std::string_view kAuthorityPinSchema = "SELKA_TWIN_LOCAL_AUTHORITY_PIN_V1";

// "TWIN_ABSOLUTE_PATH_REQUIRED" unless the path is absolute with no ".." component
// ("." is allowed). Looks at the text only.
tl::expected<void, std::string> require_absolute_path(std::string_view path);

// Opens (creating what is missing) the directory in owner-only custody:
// "TWIN_ABSOLUTE_PATH_REQUIRED", "TWIN_MIGRATION_UNSAFE", "TWIN_PRIVATE_DIRECTORY_REQUIRED".
tl::expected<void, std::string> open_twin_private_dir(std::string_view path);

// Records the local Manor binding in the shared directory on first use and refuses any
// later binding that differs: "TWIN_MIGRATION_UNSAFE", "TWIN_AUTHORITY_LOCK_FAILED",
// "TWIN_AUTHORITY_PIN_UNSAFE", "TWIN_AUTHORITY_PIN_INVALID",
// "TWIN_AUTHORITY_PIN_ENCODING_FAILED", "TWIN_AUTHORITY_PIN_SAVE_FAILED",
// "TWIN_SHARED_AUTHORITY_MISMATCH".
tl::expected<void, std::string> pin_twin_manor_authority(std::string_view shared_dir, std::string_view url,
                                                         std::string_view manor_id,
                                                         std::string_view fingerprint);

} // namespace selka
