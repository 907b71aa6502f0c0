#pragma once

// Access to the shipped modules' files. Module directories lie in the installation's
// read-only catalogue directory and are read in trusted-read custody: every directory
// is walked component by component from "/" without following a symbolic link, its
// owner must be this user or root and nobody else may write it. Only regular files
// with a single name are accepted, and each is opened relative to its held directory.
// Every failure is a registry code; the system error behind it is dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody.hpp"
#include "platform/unique_fd.hpp"
#include "skyweave/errors.hpp"

namespace selka::skyweave {

// Bounds of one module's tree: directory levels below the module directory, and the
// files collected when a directory is entered.
inline constexpr std::size_t kMaxModuleTreeDepth = 16;
inline constexpr std::size_t kMaxModuleFiles = 10'000;
// The catalogue and each manifest are read whole, up to this size.
inline constexpr std::uint64_t kMaxRegistryFileBytes = 1'048'576;
// Files are hashed in reads of this size, so a large module file never sits in memory.
inline constexpr std::size_t kModuleFileReadBytes = 64 * 1024;

// A module file held open for reading, with the custody of its directory.
//
// Linux cannot pin a file against being overwritten, renamed or deleted the way a
// handle opened with read-only sharing does elsewhere: another process with write access
// to the directory can still do all three. What the hold gives is the checked file
// itself: the descriptor keeps reading the very inode that passed the checks, whatever
// later happens to its name, and the directory chain stays held with it. A module's
// service program is therefore protected by the sealed copy that is run, not by this
// hold.
struct HeldFile {
    DirCustody directory;
    std::string path;
    UniqueFd file; // read-only, opened without following a link and without blocking

    int fd() const noexcept { return file.get(); }
};

// The parent directory of `path` in custody `mode` (created when `create`, Private only);
// a path without a parent, and every custody failure, gives `code`.
RegistryResult<DirCustody> open_parent_directory(std::string_view path, bool create, CustodyMode mode,
                                                 std::string_view code);

// `name` appended to `directory` with one "/" between them.
std::string join_path(std::string_view directory, std::string_view name);

// The names in a held directory, "." and ".." left out, in the order the file system
// lists them. MODULE_PATH_UNAVAILABLE when it cannot be listed or holds more than
// `max_names` entries (counted while listing, so a flooded directory is never held whole).
RegistryResult<std::vector<std::string>> list_directory(const DirCustody& directory,
                                                        std::size_t max_names = SIZE_MAX);

// The last component of `path`; MODULE_PATH_INVALID when there is none (an empty path,
// a trailing "/", "." or "..") or it is not UTF-8.
RegistryResult<std::string> path_file_name(std::string_view path);

// Opens a module file: its directory in trusted-read custody, then the file itself as a
// plain file (regular, one link, owner and access as for the directory), checked again
// after the open. MODULE_PATH_UNAVAILABLE (directory or file not there or not readable),
// MODULE_FILE_NOT_REGULAR (a link, a directory, a FIFO, socket or device, a second hard
// link, a foreign owner or writable by others), MODULE_PATH_INVALID (a bad name).
RegistryResult<HeldFile> open_module_file(std::string_view path);

// Checks the catalogue directory or a module directory. A directory must hold in
// trusted-read custody (else MODULE_SYMLINK_REFUSED); anything else at the path, a
// symbolic link included, is judged by open_module_file. MODULE_PATH_UNAVAILABLE when
// nothing can be found there. Nothing stays open.
RegistryResult<void> check_module_source_path(std::string_view path);

// Adds to `files` the relative path ("payload/lf-weather.js") of every regular file below
// `directory`, `prefix` being the relative path of `directory` itself ("" for the module
// directory, at `depth` 0). MODULE_FILE_SET_MISMATCH beyond kMaxModuleTreeDepth levels or
// when more than kMaxModuleFiles files were collected on entering a directory;
// MODULE_DIRECTORY_INVALID for a directory that fails custody; MODULE_PATH_INVALID for a
// path that breaks the module path rule or differs from another only in ASCII case;
// MODULE_FILE_NOT_REGULAR for a symbolic link anywhere, and the codes of open_module_file
// for each file. Files are opened once and closed at once; their content is not read.
RegistryResult<void> collect_module_files(std::string_view directory, std::string_view prefix,
                                          std::set<std::string>& files, std::size_t depth);

// SHA-256 of the file's whole content as 64 lower-case hex digits, read from the start
// in kModuleFileReadBytes reads. MODULE_PATH_UNAVAILABLE when seeking or reading fails.
// The size is not checked: callers that bound it do so first.
RegistryResult<std::string> hash_open_file(int fd);

// As hash_open_file, handing every chunk also to `copy` as it is hashed, so the copy is
// exactly the bytes the digest was made of. A `copy` that answers false ends the read
// with MODULE_PATH_UNAVAILABLE.
RegistryResult<std::string> hash_open_file(int fd, const std::function<bool(std::string_view)>& copy);

// The whole content of a module file of at most kMaxRegistryFileBytes (the catalogue, a
// manifest): the codes of open_module_file, MODULE_FILE_TOO_LARGE when larger before or
// during the read (a file that grows is refused, never read without end),
// MODULE_PATH_UNAVAILABLE when the size cannot be had or a read fails.
RegistryResult<std::string> read_bounded_file(std::string_view path);

// Whether the open file is a program this platform runs: a 64-bit little-endian ELF
// executable or shared object for x86-64, version 1, with at least one program header
// and its program header table inside the file. MODULE_EXECUTABLE_INVALID otherwise.
RegistryResult<void> check_module_executable(int fd);

} // namespace selka::skyweave
