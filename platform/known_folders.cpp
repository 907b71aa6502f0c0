/*
 * Finds per-user folders from environment variables and the program's own folder from a /proc
 * link. The two per-user lookups share one helper that yields a path or nothing, so an unusable
 * first variable falls through to HOME, and an error is returned only when both fail.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"

namespace selka {
namespace {

// An environment value that names an absolute path, or nothing. Relative values are
// ignored as the XDG rules say: they would make the folder depend on the working
// directory.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
    const char* value = std::getenv(name);
    // The null test must come first. An empty value holds only its terminator, so it fails the '/'
    // test and counts as unset.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace

tl::expected<std::filesystem::path, KnownFolderError> roaming_app_data_folder() {
    if (auto config = absolute_from_environment("XDG_CONFIG_HOME")) return *config;
    if (auto home = absolute_from_environment("HOME")) return *home / ".config";
    return tl::make_unexpected(
        KnownFolderError{"unknown path: neither XDG_CONFIG_HOME nor HOME names an absolute directory"});
}

tl::expected<std::filesystem::path, KnownFolderError> local_app_data_folder() {
    if (auto data = absolute_from_environment("XDG_DATA_HOME")) return *data;
    if (auto home = absolute_from_environment("HOME")) return *home / ".local" / "share";
    return tl::make_unexpected(
        KnownFolderError{"unknown path: neither XDG_DATA_HOME nor HOME names an absolute directory"});
}

tl::expected<std::filesystem::path, KnownFolderError> executable_directory() {
    std::error_code error;
    // The error_code overload reports a failed read through `error` instead of throwing, so it
    // becomes a KnownFolderError below.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return tl::make_unexpected(KnownFolderError{"resource dir: " + os_error_text(error.value())});
    if (!executable.is_absolute() || !executable.has_parent_path())
        return tl::make_unexpected(KnownFolderError{"resource dir: the executable has no directory"});
    // A link to /opt/app/tool yields /opt/app.
    return executable.parent_path();
}

} // namespace selka
