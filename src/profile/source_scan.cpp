#include "profile/source_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "manor_client/digests.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/secret_text.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "profile/source_parsers.hpp"
#include "profile/source_selection.hpp"

namespace selka {
namespace {

tl::unexpected<ProfileCode> changed() {
    return tl::make_unexpected(kSourceChanged);
}

bool time_is_up(const RefreshContext& context, const RefreshClock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - context.start) >=
           kRefreshTimeLimit;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

ProfileResult<SelectedSourceSnapshot> snapshot_or_changed(const SelectedSource& source) {
    auto snapshot = snapshot_selected_source(source);
    if (!snapshot) return tl::make_unexpected(source_changed_error(snapshot.error()));
    return std::move(*snapshot);
}

// A second snapshot that must show the entry exactly as the first one did.
ProfileResult<void> require_unchanged(const SelectedSource& source, const SelectedSourceSnapshot& before) {
    const SelectedSourceSnapshot after = TRY(snapshot_or_changed(source));
    if (!same_file_identity(before, after)) return changed();
    return {};
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The names in the folder held by `fd`, in listing order, at most 4,096 of them. Listed
// through a duplicate of the held descriptor: the path is never resolved again, so what
// is listed is the folder whose identity was taken.
ProfileResult<std::vector<std::string>> list_held_folder(int fd, RefreshContext& context) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return changed();
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return changed();
    }
    ::rewinddir(dir.get()); // the duplicate shares the held descriptor's position
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            // A listing that breaks off loses the entries after it; they count as skipped
            // once, as the one entry that could not be read.
            if (errno != 0) ++context.skipped;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() >= kMostRefreshEntries) {
            note_scan_limit(context, kEntryLimit);
            break;
        }
        names.emplace_back(name);
    }
    return names;
}

bool is_same_folder(int a, int b) {
    auto first = read_file_information(a);
    auto second = read_file_information(b);
    return first && second && first->same_file(*second);
}

ProfileResult<void> scan_folder(const SelectedSource& entry, std::string_view path, std::string_view root,
                                std::uint64_t depth, Json& source, RefreshContext& context,
                                const ScanSeams& seams) {
    std::vector<std::string> names = TRY(list_held_folder(entry.file.get(), context));
    std::sort(names.begin(), names.end()); // std::string orders by unsigned bytes
    for (const std::string& name : names) {
        if (note_walk_limit(context, seams.clock)) break;
        const std::string_view tested = is_valid_utf8(name) ? std::string_view(name) : std::string_view();
        if (is_private_name(tested) || refuse_token_like_text(tested)) {
            ++context.skipped;
            continue;
        }
        const std::string child_path = std::string(path) + "/" + name;
        auto child = open_selected_source(child_path);
        if (!child) {
            ++context.skipped;
            continue;
        }
        // The child was reached by its path: its folder must be the one held and listed,
        // or the folder was swapped between the listing and this open.
        if (!is_same_folder(child->dir.fd(), entry.file.get())) return changed();
        const SelectedSourceSnapshot before = TRY(snapshot_or_changed(*child));
        TRY(scan_source_entry(*child, child_path, root, depth + 1, source, context, seams));
        TRY(require_unchanged(*child, before));
    }
    return {};
}

// The file's reference within its source: its name when it is the chosen item, else its
// path below the chosen folder, components joined by "/" (no name can hold one, so the
// reference names one file only).
ProfileResult<std::string> reference_base(std::string_view path, std::string_view root) {
    if (path == root) return utf8_lossy(source_file_name(path));
    if (!path.starts_with(root) || path.size() <= root.size() + 1 || path[root.size()] != '/')
        return changed();
    return utf8_lossy(path.substr(root.size() + 1));
}

ProfileResult<void> scan_file(const SelectedSource& entry, const SelectedSourceSnapshot& first,
                              std::string_view path, std::string_view root, Json& source,
                              RefreshContext& context) {
    const auto format = source_file_format(path);
    if (!format) {
        ++context.skipped;
        return {};
    }
    if (context.files_read >= kMostFilesPerRefresh) {
        note_scan_limit(context, kFileLimit);
        return {};
    }
    if (first.size > kMostSourceFileBytes) {
        if (path == root) return changed(); // the chosen file grew past what selection allowed
        ++context.skipped;
        return {};
    }
    if (saturating_add(context.bytes_read, first.size) > kMostBytesPerRefresh) {
        note_scan_limit(context, kByteLimit);
        return {};
    }
    auto bytes = read_selected_source(entry, kMostSourceFileBytes);
    if (!bytes) return tl::make_unexpected(source_changed_error(bytes.error()));
    ++context.files_read;
    context.bytes_read += bytes->size();

    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_readable_source_text(text, *format)) {
        ++context.skipped;
        return {};
    }
    const std::string base = TRY(reference_base(path, root));
    // A reference the stored profile could not keep (control characters, token-like
    // text made of a name that was not UTF-8) would make the whole refresh unstorable.
    if (base.size() > kMostRecordRefBaseBytes || has_control_char(base) || refuse_token_like_text(base)) {
        ++context.skipped;
        return {};
    }
    const std::string digest = wire_sha256_hex(text);
    auto parsed = parse_profile_source(context, ProfileSourceFile{text, *format, source, digest, base});
    if (!parsed) {
        ++context.skipped;
        return {};
    }
    // The working copy is the context plus this file's facts, counts and limits.
    context = std::move(parsed->context);
    source["observations"].push_back(Json{{"sha256", digest},
                                          {"record_ref", base},
                                          {"parser", parsed->parser},
                                          {"observed_at", context.observed_at}});
    return {};
}

} // namespace

bool note_walk_limit(RefreshContext& context, const RefreshClock& clock) {
    if (context.entries_seen >= kMostRefreshEntries) {
        note_scan_limit(context, kEntryLimit);
    } else if (context.files_read >= kMostFilesPerRefresh) {
        note_scan_limit(context, kFileLimit);
    } else if (time_is_up(context, clock)) {
        note_scan_limit(context, kTimeLimit);
    } else {
        return false;
    }
    return true;
}

ProfileCode source_changed_error(const CustodyError&) {
    return kSourceChanged;
}

ProfileResult<void> scan_source_entry(const SelectedSource& entry, std::string_view path,
                                      std::string_view root, std::uint64_t depth, Json& source,
                                      RefreshContext& context, const ScanSeams& seams) {
    if (time_is_up(context, seams.clock)) {
        note_scan_limit(context, kTimeLimit);
        return {};
    }
    if (++context.entries_seen > kMostRefreshEntries) {
        note_scan_limit(context, kEntryLimit);
        return {};
    }
    if (depth > kMostScanDepth) {
        note_scan_limit(context, kDepthLimit);
        return {};
    }
    const SelectedSourceSnapshot first = TRY(snapshot_or_changed(entry));
    if (seams.between_snapshots) seams.between_snapshots(path);
    if (!first.is_directory) return scan_file(entry, first, path, root, source, context);
    TRY(scan_folder(entry, path, root, depth, source, context, seams));
    return require_unchanged(entry, first);
}

ProfileResult<void> refresh_profile_source(Json& source, RefreshContext& context, const ScanSeams& seams) {
    const std::string* path = string_member(source, "path");
    if (path == nullptr) return changed();
    auto opened = refuse_private_path(*path);
    if (!opened) return changed();
    const SelectedSourceSnapshot first = TRY(snapshot_or_changed(*opened));
    if (!json_equal(source_binding_identity(first), member_or_null(source, "binding"))) return changed();
    TRY(scan_source_entry(*opened, *path, *path, 0, source, context, seams));
    return require_unchanged(*opened, first);
}

Json refresh_summary(const RefreshContext& context) {
    const bool partial = context.skipped != 0 || !context.limits.empty();
    return Json{{"status", partial ? "PARTIAL" : "READY"},
                {"observed_at", context.observed_at},
                {"files_read", context.files_read},
                {"bytes_read", context.bytes_read},
                {"records_read", context.records_read},
                {"skipped", context.skipped},
                {"limits", context.limits}};
}

} // namespace selka
