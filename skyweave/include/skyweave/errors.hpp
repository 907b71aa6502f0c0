#pragma once

// The one error of the module registry: a bare upper-case code. It carries no sentence,
// position or cause, so that what the page shows never depends on which inner step
// (a reader message, a system error) happened to fail first.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace selka::skyweave {

struct RegistryError {
    std::string code; // "JSON_INVALID", "MODULE_PATH_INVALID" ...

    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

template <typename T>
using RegistryResult = tl::expected<T, RegistryError>;

// The failure of a registry step, for `return registry_failure(kJsonInvalid);`.
inline tl::unexpected<RegistryError> registry_failure(std::string_view code) {
    return tl::make_unexpected(RegistryError{std::string(code)});
}

// The text the host shows for a registry failure: the code alone, nothing before or
// after it.
std::string format_module_error(const RegistryError& error);

// Codes of the value rules, the JSON reader and writer, and module file access.
inline constexpr std::string_view kJsonInvalid = "JSON_INVALID";
inline constexpr std::string_view kManifestDuplicateValue = "MANIFEST_DUPLICATE_VALUE";
inline constexpr std::string_view kManifestInvalid = "MANIFEST_INVALID";
inline constexpr std::string_view kPermissionBindingRequired = "PERMISSION_BINDING_REQUIRED";
inline constexpr std::string_view kModulePathUnavailable = "MODULE_PATH_UNAVAILABLE";
inline constexpr std::string_view kModuleFileTooLarge = "MODULE_FILE_TOO_LARGE";
inline constexpr std::string_view kModuleFileNotRegular = "MODULE_FILE_NOT_REGULAR";
inline constexpr std::string_view kModulePathInvalid = "MODULE_PATH_INVALID";
inline constexpr std::string_view kModuleSymlinkRefused = "MODULE_SYMLINK_REFUSED";
inline constexpr std::string_view kModuleFileSetMismatch = "MODULE_FILE_SET_MISMATCH";
inline constexpr std::string_view kModuleDirectoryInvalid = "MODULE_DIRECTORY_INVALID";
inline constexpr std::string_view kModuleExecutableInvalid = "MODULE_EXECUTABLE_INVALID";
inline constexpr std::string_view kModuleFileHashMismatch = "MODULE_FILE_HASH_MISMATCH";
inline constexpr std::string_view kModuleServiceSpawnFailed = "MODULE_SERVICE_SPAWN_FAILED";
inline constexpr std::string_view kModuleServiceCrashed = "MODULE_SERVICE_CRASHED";
inline constexpr std::string_view kModuleServiceTimeout = "MODULE_SERVICE_TIMEOUT";
inline constexpr std::string_view kModuleRequestTooLarge = "MODULE_REQUEST_TOO_LARGE";
inline constexpr std::string_view kModuleReplyTooLarge = "MODULE_REPLY_TOO_LARGE";
inline constexpr std::string_view kModuleReplyInvalid = "MODULE_REPLY_INVALID";

} // namespace selka::skyweave
