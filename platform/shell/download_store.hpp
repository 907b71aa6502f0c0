#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// Where a file the page hands to the owner's downloads ends up, without any GTK: the
// name it takes beside the files already there, and the move that puts it in place.
namespace selka::shell {

// How many numbered names are tried before a save gives up.
inline constexpr unsigned kMostNumberedDownloadNames = 999;

// The name for the n-th try (from 1): the name itself, then "name (2).ext",
// "name (3).ext" …, the number before the extension (the part from the last "." that
// does not begin the name).
std::string numbered_file_name(std::string_view name, unsigned number);

// The owner's download directory: the desktop's configured one when given (absolute),
// else "Downloads" in the home directory.
std::filesystem::path owner_download_directory(const char* configured, const std::filesystem::path& home);

// Moves the finished file into `directory` under `name` or the first free numbered name,
// readable by the owner only (0600), flushed together with the directory, never
// replacing a file. Gives the name it took, or the reason it could not.
tl::expected<std::string, std::string> place_download(const std::filesystem::path& finished,
                                                      const std::filesystem::path& directory,
                                                      std::string_view name);

} // namespace selka::shell
