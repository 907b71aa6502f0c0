#pragma once

// How the routing stores meet the file system: what is at a store name, whether a
// directory or a store path may be trusted, the one way a store file is read, and the
// renames that set a file of another pairing aside and bring it back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace selka {

// A store file is never larger than this; a bigger one is damage, not a store.
inline constexpr std::uint64_t kStoreFileBound = 64ull * 1024 * 1024;

enum class StoreEntry {
    Absent,       // nothing at the name
    Present,      // something at the name (a link counts, even a dangling one)
    Unexaminable, // the name could not be examined: a fault, never absence
};

// What is at the path, examined without following a link at its last component.
StoreEntry examine_store_entry(const std::filesystem::path& path);

// The path's attributes, read without following a link, say directory.
bool is_plain_directory(const std::filesystem::path& path);

// Something at the path that is neither a directory nor a link, in a plain directory.
bool is_safe_store_path(const std::filesystem::path& path);

// The whole content of the store file `name` in `dir`, opened without following a link
// at either and without blocking: a regular file of this user that neither group nor
// others may write, of at most kStoreFileBound bytes. Anything else is refused with a
// reason (for tests; callers report their own hold).
tl::expected<std::string, std::string> read_store_file(const std::filesystem::path& dir,
                                                       std::string_view name);

// Renames `from` to `to` in one directory only when nothing is at `to`. False when the
// name was taken or the rename failed; nothing is replaced either way.
bool rename_store_file_no_replace(const std::filesystem::path& dir, std::string_view from,
                                  std::string_view to);

} // namespace selka
