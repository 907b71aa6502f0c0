#include "records/typed_upgrade_windows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/file_info.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

// A path relative to the folder, one plain name per component.
using Components = std::vector<std::string>;

// The content is hashed in pieces of this size, through the held descriptor.
constexpr std::size_t kReadChunkBytes = 65'536;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

tl::unexpected<std::string> refuse(std::string_view code) {
    return tl::make_unexpected(typed_error(code));
}

// Splits a manifest name as a path parser does: repeated separators and "." parts after
// the first vanish, so "a//b" and "a/./b" both name a/b and are caught as the same
// file. nullopt when the name has a root, a "\" or ":", a NUL (which would cut the
// name short at the system call), a ".." part or a leading "." part, or no part at all.
std::optional<Components> manifest_name_parts(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return std::nullopt;
    Components parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, slash - start);
        const bool first = start == 0;
        start = slash + 1;
        if (part.empty()) continue;
        if (part == ".") {
            if (first) return std::nullopt;
            continue;
        }
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

std::string join_under(std::string_view root, const Components& parts, std::size_t count) {
    std::string joined(root);
    while (joined.size() > 1 && joined.ends_with('/'))
        joined.pop_back();
    for (std::size_t i = 0; i < count; ++i) {
        if (!joined.ends_with('/')) joined.push_back('/');
        joined.append(parts[i]);
    }
    return joined;
}

// One member of `files` after the name pass.
struct ListedFile {
    Components parts;
    const Json* value = nullptr;
};

struct ManifestSets {
    std::vector<ListedFile> files;      // in ascending order of member name
    std::set<Components> file_set;      // compared component by component
    std::set<Components> directory_set; // the folder itself (no components) first
};

// Steps 1 to 3: the manifest's shape and the name pass. Nothing on disk is touched.
TypedResult<ManifestSets> read_manifest(const Json& manifest) {
    if (!manifest.is_object()) return refuse(kResourceManifestInvalid);
    const auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return refuse(kResourceManifestInvalid);
    const auto complete = manifest.find("complete");
    if (complete == manifest.end() || !complete->is_boolean() || !complete->get<bool>())
        return refuse(kResourceManifestInvalid);
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_object() || files->empty() || files->size() > kManifestMaxFiles)
        return refuse(kResourceManifestInvalid);

    ManifestSets sets;
    sets.directory_set.insert(Components{});
    std::uint64_t total = 0;
    // The members come in ascending byte order of their names.
    for (const auto& [name, value] : files->items()) {
        auto parts = manifest_name_parts(name);
        if (!parts) return refuse(kResourceManifestInvalid);
        if (!value.is_object()) return refuse(kResourceManifestInvalid);
        const auto bytes = value.find("bytes");
        if (bytes == value.end() || !bytes->is_number_unsigned() ||
            bytes->get<std::uint64_t>() > kManifestMaxFileBytes)
            return refuse(kResourceManifestInvalid);
        // Each size is at most 32 MiB and there are at most 2,048, so the sum cannot wrap.
        total += bytes->get<std::uint64_t>();
        if (total > kManifestMaxTotalBytes) return refuse(kResourceManifestInvalid);
        if (!sets.file_set.insert(*parts).second) return refuse(kResourceManifestInvalid);
        for (std::size_t depth = 1; depth < parts->size(); ++depth)
            sets.directory_set.insert(Components(parts->begin(), parts->begin() + static_cast<long>(depth)));
        sets.files.push_back(ListedFile{std::move(*parts), &value});
    }
    return sets;
}

// Step 5c: every entry of one directory must be implied by the manifest, and none may be
// a symbolic link.
TypedResult<void> check_directory_entries(const DirCustody& directory, const Components& where,
                                          const ManifestSets& sets) {
    std::optional<std::string_view> failure;
    Components entry_path = where;
    entry_path.emplace_back();
    auto listed = for_each_directory_name(directory.fd(), [&](std::string_view name) {
        auto info = read_name_information(directory.fd(), name);
        if (!info) {
            failure = kResourceUnavailable;
            return false;
        }
        entry_path.back().assign(name);
        const bool implied = info->is_directory() ? sets.directory_set.contains(entry_path)
                                                  : sets.file_set.contains(entry_path);
        if (info->is_symlink() || !implied) {
            failure = kResourceExtraEntry;
            return false;
        }
        return true;
    });
    if (!listed) return refuse(kResourceUnavailable);
    if (failure) return refuse(*failure);
    return {};
}

// Steps 6h and 6i: at most `bytes` + 1 bytes through the open file from its start, so an
// oversized file costs no more than its listed size. The digest and the count read.
TypedResult<std::pair<std::string, std::uint64_t>> hash_prefix(int fd, std::uint64_t bytes) {
    std::array<char, kReadChunkBytes> chunk;
    Sha256Stream digest;
    const std::uint64_t limit = bytes + 1;
    std::uint64_t done = 0;
    while (done < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - done));
        const ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return refuse(kResourceUnavailable);
        }
        if (got == 0) break;
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        done += static_cast<std::uint64_t>(got);
    }
    return std::pair{hex_lower(digest.finish()), done};
}

// Step 6b: the parent of a listed file, opened afresh in custody for the file pass. Files
// come in name order, so the files of one directory mostly follow each other and share
// one opening: each file's proof still verifies it after reading (step 6l).
TypedResult<const DirCustody*> file_parent(std::string_view root, const ListedFile& listed,
                                           std::optional<std::pair<Components, DirCustody>>& opened) {
    const Components parent_parts(listed.parts.begin(), listed.parts.end() - 1);
    if (!opened || opened->first != parent_parts) {
        opened.reset();
        auto parent = open_custody_dir(join_under(root, parent_parts, parent_parts.size()), false,
                                       CustodyMode::TrustedRead);
        if (!parent) return refuse(kResourceCustodyInvalid);
        opened.emplace(parent_parts, std::move(*parent));
    }
    return &opened->second;
}

// Step 6c to 6l for one listed file: opened through its parent's descriptor, checked,
// hashed and kept open.
TypedResult<ResourceFile> prove_file(std::string_view root, const ListedFile& listed,
                                     const DirCustody* parent, bool next_shares_parent) {
    const Components& parts = listed.parts;
    const std::string& leaf = parts.back();
    auto exists = custody_file_exists(*parent, leaf);
    if (!exists) return refuse(kResourceCustodyInvalid);
    if (!*exists) return refuse(kResourceUnavailable);

    auto handle = open_path_no_follow(parent->fd(), leaf, O_RDONLY | O_NONBLOCK);
    if (!handle) return refuse(kResourceCustodyInvalid);
    auto info = read_file_information(handle->get());
    if (!info) return refuse(kResourceUnavailable);
    if (!info->is_regular()) return refuse(kResourceCustodyInvalid);
    // The name was judged before it was opened; the file held is judged too, so a file
    // swapped in between cannot pass on the other's owner and mode.
    if (!check_owner_acl(handle->get(), CustodyMode::TrustedRead)) return refuse(kResourceCustodyInvalid);
    const FileIdentity identity = TRY(read_file_identity(handle->get()));
    if (identity.links != 1) return refuse(kResourceCustodyInvalid);

    const std::uint64_t bytes = listed.value->at("bytes").get<std::uint64_t>();
    auto [sha256, read] = TRY(hash_prefix(handle->get(), bytes));
    if (info->size != bytes || read != bytes) return refuse(kResourceBytesChanged);
    const auto listed_sha256 = listed.value->find("sha256");
    if (listed_sha256 == listed.value->end() || !listed_sha256->is_string() ||
        listed_sha256->get_ref<const std::string&>() != sha256)
        return refuse(kResourceBytesChanged);
    // When the next file shares this parent, its existence check verifies the same custody
    // first thing, with the same outcome; the last file of a directory verifies it here.
    if (!next_shares_parent && !verify_custody_dir(*parent)) return refuse(kResourceCustodyInvalid);
    return ResourceFile{join_under(root, parts, parts.size()), std::move(sha256), std::move(*handle), bytes,
                        identity};
}

// Step 2 of the re-check for one held file.
TypedResult<void> recheck_file(const ResourceFile& file) {
    auto held = read_file_information(file.handle.get());
    if (!held) return refuse(kResourceUnavailable);
    auto fresh = open_path_no_follow(AT_FDCWD, file.path, O_RDONLY | O_NONBLOCK);
    // A symbolic link now at the path: the path names something else.
    if (!fresh && fresh.error() == ELOOP) return refuse(kResourceBytesChanged);
    if (!fresh) return refuse(kResourceUnavailable);
    const FileIdentity held_identity = TRY(read_file_identity(file.handle.get()));
    const FileIdentity fresh_identity = TRY(read_file_identity(fresh->get()));
    if (held_identity.links != fresh_identity.links || held_identity.volume != fresh_identity.volume ||
        held_identity.file_index != fresh_identity.file_index || held_identity.size != fresh_identity.size ||
        held->size != file.bytes)
        return refuse(kResourceBytesChanged);
    // Written in place (or truncated, re-moded, re-linked) since it was hashed.
    if (held_identity.changed_ns != file.identity.changed_ns) return refuse(kResourceBytesChanged);
    auto fresh_info = read_file_information(fresh->get());
    if (!fresh_info) return refuse(kResourceUnavailable);
    if (fresh_info->is_symlink()) return refuse(kResourceBytesChanged);
    const FileIdentity again = TRY(read_file_identity(file.handle.get()));
    if (again.links != 1) return refuse(kResourceBytesChanged);
    return {};
}

} // namespace

std::string typed_error(std::string_view code) {
    std::string text(kTypedErrorPrefix);
    text.append(code);
    return text;
}

TypedResult<FileIdentity> read_file_identity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(kResourceUnavailable);
    return FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_nlink), static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNanosecondsPerSecond +
                            st.st_ctim.tv_nsec};
}

TypedResult<ResourceCustody> verify_resource_manifest(std::string_view folder,
                                                      std::string_view manifest_text) {
    auto manifest = read_json(manifest_text);
    if (!manifest) return refuse(kResourceManifestInvalid);
    const ManifestSets sets = TRY(read_manifest(*manifest));

    ResourceCustody custody;
    custody.root.assign(folder);
    // Directory pass, the folder first: each directory held, and every entry in it
    // implied by the manifest.
    std::map<Components, std::size_t> held_directory;
    for (const Components& directory : sets.directory_set) {
        auto opened = open_custody_dir(join_under(folder, directory, directory.size()), false,
                                       CustodyMode::TrustedRead);
        if (!opened) return refuse(kResourceCustodyInvalid);
        TRY(check_directory_entries(*opened, directory, sets));
        held_directory.emplace(directory, custody.directories.size());
        custody.directories.push_back(std::move(*opened));
    }
    // File pass. The custody opened for the file pass is let go at its end; a parent's
    // entry shares the directory pass's descriptors, which the re-check proves still lead
    // to the same directory, so a folder of many files holds one descriptor chain per
    // directory rather than one per file.
    std::optional<std::pair<Components, DirCustody>> opened_parent;
    for (std::size_t i = 0; i < sets.files.size(); ++i) {
        const ListedFile& listed = sets.files[i];
        const DirCustody* parent = TRY(file_parent(folder, listed, opened_parent));
        const Components parent_parts(listed.parts.begin(), listed.parts.end() - 1);
        const bool next_shares_parent =
            i + 1 < sets.files.size() && sets.files[i + 1].parts.size() == listed.parts.size() &&
            std::equal(parent_parts.begin(), parent_parts.end(), sets.files[i + 1].parts.begin());
        custody.files.push_back(TRY(prove_file(folder, listed, parent, next_shares_parent)));
        custody.directories.push_back(custody.directories[held_directory.at(parent_parts)]);
    }
    TRY(recheck_resource_custody(custody));
    return custody;
}

TypedResult<void> recheck_resource_custody(const ResourceCustody& custody) {
    // A parent's entry shares its directory's descriptors: one verification serves both.
    std::set<const DirChain*> verified;
    for (const DirCustody& directory : custody.directories) {
        if (!verified.insert(directory.handles.get()).second) continue;
        if (!verify_custody_dir(directory)) return refuse(kResourceCustodyInvalid);
    }
    for (const ResourceFile& file : custody.files)
        TRY(recheck_file(file));
    return {};
}

} // namespace selka
