/*
 * Picks the owner's download directory and moves a finished download into it under a free name.
 * place_download settles the file through a descriptor, then tries the names numbered_file_name
 * gives, letting the rename itself report a taken one. Failures come back as text.
 */
#include "platform/shell/download_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace selka::shell {
namespace {

constexpr mode_t kOwnerOnlyFile = 0600;
constexpr std::string_view kDefaultDownloadFolder = "Downloads";

// Callers pass errno as an argument, so it is read before formatting or closing a descriptor can
// change it.
tl::expected<std::string, std::string> fail(std::string_view what, int error) {
    return tl::make_unexpected(fmt::format("{}: {}", what, os_error_text(error)));
}

} // namespace

std::string numbered_file_name(std::string_view name, unsigned number) {
    if (number <= 1) return std::string(name);
    std::size_t dot = name.rfind('.');
    // With number 2, "a.tar.gz" becomes "a.tar (2).gz", while ".profile" becomes ".profile (2)".
    if (dot == std::string_view::npos || dot == 0) dot = name.size();
    return fmt::format("{} ({}){}", name.substr(0, dot), number, name.substr(dot));
}

std::filesystem::path owner_download_directory(const char* configured, const std::filesystem::path& home) {
    // A null or relative setting falls through to the home directory.
    if (configured != nullptr && std::filesystem::path(configured).is_absolute()) return configured;
    return home / kDefaultDownloadFolder;
}

tl::expected<std::string, std::string> place_download(const std::filesystem::path& finished,
                                                      const std::filesystem::path& directory,
                                                      std::string_view name) {
    UniqueFd file(::open(finished.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return fail("cannot open the finished download", errno);
    // Mode and contents are settled before the rename, so the file already has both when its final
    // name appears.
    if (::fchmod(file.get(), kOwnerOnlyFile) != 0) return fail("cannot restrict the download", errno);
    if (::fsync(file.get()) != 0) return fail("cannot flush the download", errno);
    UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail("cannot open the download directory", errno);
    for (unsigned number = 1; number <= kMostNumberedDownloadNames; ++number) {
        std::string candidate = numbered_file_name(name, number);
        // Check and move are one step, so a file another program creates meanwhile is not
        // overwritten; EEXIST leads to the next number.
        if (::renameat2(AT_FDCWD, finished.c_str(), folder.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
            // The new name is directory data, which flushing the file does not cover.
            if (::fsync(folder.get()) != 0) return fail("cannot flush the download directory", errno);
            return candidate;
        }
        if (errno != EEXIST) return fail("cannot place the download", errno);
    }
    return tl::make_unexpected(std::string("no free name for the download"));
}

} // namespace selka::shell
