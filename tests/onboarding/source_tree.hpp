#pragma once

// The other edition's tree as the migration must leave it: every entry below a root
// with its inode, mode, size, modification and change times. Any write, replace,
// rename, chmod, chown or removal shows as a difference; a read does not.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace selka::test {

struct TreeEntry {
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Relative path ("." for the root itself) to entry; links are recorded, not followed.
// A missing root is an empty tree.
using TreeSnapshot = std::map<std::string, TreeEntry>;

inline TreeEntry tree_entry_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
    return {st.st_ino,          st.st_mode,        st.st_size,        st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

inline TreeSnapshot snapshot_tree(const std::filesystem::path& root) {
    TreeSnapshot tree;
    std::error_code missing;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, missing))) return tree;
    tree["."] = tree_entry_of(root);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root))) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        tree[std::filesystem::relative(entry.path(), root).string()] = tree_entry_of(entry.path());
    return tree;
}

// The entries that differ, appeared or went between two snapshots, one per line; empty
// when the trees are the same.
inline std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::string changes;
    for (const auto& [name, entry] : before) {
        auto found = after.find(name);
        if (found == after.end())
            changes += "gone: " + name + "\n";
        else if (!(found->second == entry))
            changes += "changed: " + name + "\n";
    }
    for (const auto& [name, entry] : after)
        if (!before.contains(name)) changes += "new: " + name + "\n";
    return changes;
}

} // namespace selka::test
