#include "skyweave/module_files.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/file_info.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

// Module files are installation resources: this user's or root's, read-only to others.
constexpr CustodyMode kModuleCustody = CustodyMode::TrustedRead;

// What the custody check of a name says, in the registry's terms: anything the layer
// refuses at the name (a link, a directory, a FIFO, a second hard link, a foreign owner
// or a grant of write) is not a plain module file; a name the layer cannot take is a bad
// path; everything else, absence included, leaves the file unavailable.
RegistryResult<void> require_plain_file_at(const DirCustody& directory, std::string_view name) {
    auto exists = custody_file_exists(directory, name);
    if (!exists) {
        if (exists.error().is(kCustodyRefused)) return registry_failure(kModuleFileNotRegular);
        if (exists.error().is(kCustodyPath)) return registry_failure(kModulePathInvalid);
        return registry_failure(kModulePathUnavailable);
    }
    if (!*exists) return registry_failure(kModulePathUnavailable);
    return {};
}

// The opened file itself, not just its name, must be a plain file that passes the
// owner and access check: the name could have been swapped between check and open.
RegistryResult<FileInformation> require_plain_open_file(int fd) {
    auto info = read_file_information(fd);
    if (!info || !info->is_plain_file() || !check_owner_acl(fd, kModuleCustody))
        return registry_failure(kModuleFileNotRegular);
    return *info;
}

// Nothing pins a name to a file here, so after the checks the name must still lead to
// the file that is held.
RegistryResult<void> require_name_leads_to(const DirCustody& directory, std::string_view name,
                                           const FileInformation& held) {
    auto named = read_name_information(directory.fd(), name);
    if (!named || !named->same_file(held)) return registry_failure(kModuleFileNotRegular);
    return {};
}

// One walk of a module tree: the set being filled, and each collected path folded to
// lower case, so that two names differing only in case are found without comparing
// every pair.
struct ModuleTreeWalk {
    std::set<std::string>& files;
    std::map<std::string, std::string> folded; // lower-cased path → the path collected
};

// Two files whose names differ only in ASCII case would be one file where names are
// compared without case, so a module may never hold both.
RegistryResult<void> add_module_file(ModuleTreeWalk& walk, const std::string& relative) {
    auto [at, inserted] = walk.folded.emplace(ascii_lower(relative), relative);
    if (!inserted && at->second != relative) return registry_failure(kModulePathInvalid);
    walk.files.insert(relative);
    return {};
}

RegistryResult<void> walk_module_directory(ModuleTreeWalk& walk, std::string_view directory,
                                           std::string_view prefix, std::size_t depth) {
    if (depth > kMaxModuleTreeDepth || walk.files.size() > kMaxModuleFiles)
        return registry_failure(kModuleFileSetMismatch);
    auto custody = open_custody_dir(directory, false, kModuleCustody);
    if (!custody) return registry_failure(kModuleDirectoryInvalid);
    const auto names = TRY(list_directory(*custody));
    for (const std::string& name : names) {
        if (!is_valid_utf8(name)) return registry_failure(kModulePathInvalid);
        const std::string relative = prefix.empty() ? name : join_path(prefix, name);
        if (!is_valid_module_path(relative)) return registry_failure(kModulePathInvalid);
        auto info = read_name_information(custody->fd(), name);
        if (!info) return registry_failure(kModulePathUnavailable);
        if (info->is_symlink()) return registry_failure(kModuleFileNotRegular);
        const std::string child = join_path(directory, name);
        if (info->is_directory()) {
            TRY(walk_module_directory(walk, child, relative, depth + 1));
            continue;
        }
        // Opened for its checks alone (FIFOs, sockets and devices are refused without
        // blocking) and closed at once.
        TRY(open_module_file(child));
        TRY(add_module_file(walk, relative));
    }
    if (!verify_custody_dir(*custody)) return registry_failure(kModuleDirectoryInvalid);
    return {};
}

} // namespace

std::string join_path(std::string_view directory, std::string_view name) {
    std::string joined(directory);
    if (!joined.ends_with('/')) joined.push_back('/');
    joined.append(name);
    return joined;
}

RegistryResult<std::vector<std::string>> list_directory(const DirCustody& directory, std::size_t max_names) {
    std::vector<std::string> names;
    bool too_many = false;
    auto listed = for_each_directory_name(directory.fd(), [&](std::string_view name) {
        // Bounded while listing, so a directory flooded with entries costs no memory.
        too_many = names.size() == max_names;
        if (!too_many) names.emplace_back(name);
        return !too_many;
    });
    if (!listed || too_many) return registry_failure(kModulePathUnavailable);
    return names;
}

RegistryResult<DirCustody> open_parent_directory(std::string_view path, bool create, CustodyMode mode,
                                                 std::string_view code) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return registry_failure(code);
    // "/name" has "/" as its parent, which custody refuses like any other bad path.
    const std::string_view parent = path.substr(0, slash == 0 ? 1 : slash);
    auto custody = open_custody_dir(parent, create, mode);
    if (!custody) return registry_failure(code);
    return std::move(*custody);
}

RegistryResult<std::string> path_file_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return registry_failure(kModulePathInvalid);
    return std::string(name);
}

RegistryResult<HeldFile> open_module_file(std::string_view path) {
    DirCustody directory = TRY(open_parent_directory(path, false, kModuleCustody, kModulePathUnavailable));
    const std::string name = TRY(path_file_name(path));
    TRY(require_plain_file_at(directory, name));
    auto file = open_path_no_follow(directory.fd(), name, O_RDONLY);
    if (!file) return registry_failure(kModulePathUnavailable);
    const FileInformation held = TRY(require_plain_open_file(file->get()));
    if (!verify_custody_dir(directory)) return registry_failure(kModulePathUnavailable);
    TRY(require_plain_file_at(directory, name));
    TRY(require_name_leads_to(directory, name, held));
    return HeldFile{std::move(directory), std::string(path), std::move(*file)};
}

RegistryResult<void> check_module_source_path(std::string_view path) {
    auto info = read_name_information(AT_FDCWD, path);
    if (!info) return registry_failure(kModulePathUnavailable);
    if (!info->is_directory()) {
        // A file, or a link wherever it points: the file rules decide, and a link never
        // passes them.
        TRY(open_module_file(path));
        return {};
    }
    auto custody = open_custody_dir(path, false, kModuleCustody);
    if (!custody || !verify_custody_dir(*custody)) return registry_failure(kModuleSymlinkRefused);
    return {};
}

RegistryResult<void> collect_module_files(std::string_view directory, std::string_view prefix,
                                          std::set<std::string>& files, std::size_t depth) {
    ModuleTreeWalk walk{files, {}};
    for (const std::string& path : files)
        walk.folded.emplace(ascii_lower(path), path);
    return walk_module_directory(walk, directory, prefix, depth);
}

} // namespace selka::skyweave
