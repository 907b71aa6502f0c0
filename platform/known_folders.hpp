#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace selka {

struct KnownFolderError {
    std::string message;
};

// The folder that roams with the user's settings: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config when HOME is absolute. Nothing is created or
// checked on disk.
tl::expected<std::filesystem::path, KnownFolderError> roaming_app_data_folder();

// The folder for this machine's own data: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share when HOME is absolute. Nothing is created or checked on disk.
tl::expected<std::filesystem::path, KnownFolderError> local_app_data_folder();

// The directory that holds the running executable (the program's resources sit beside
// it), read from /proc/self/exe so that the working directory plays no part.
tl::expected<std::filesystem::path, KnownFolderError> executable_directory();

} // namespace selka
