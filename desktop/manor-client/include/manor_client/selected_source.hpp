#pragma once

// Files the owner chose (profile sources, files of the mail folder): not our own, so
// they may sit under installation-owned directories and be readable by others, but
// they must belong to this user, be writable by nobody else, and lie on a local file
// system. Linux has no cloud placeholders; what stands in for "would be fetched from
// elsewhere when read" is a network or FUSE file system (NFS, CIFS/SMB, FUSE, 9p), and
// a file there is refused with CUSTODY_SOURCE_NOT_LOCAL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manor_client/custody.hpp"

namespace selka {

inline constexpr std::string_view kSourceNotLocal = "CUSTODY_SOURCE_NOT_LOCAL";
inline constexpr std::string_view kSourceIsDirectory = "selected source is a directory";
inline constexpr std::string_view kSourceTooLarge = "selected source exceeds size limit";
inline constexpr std::string_view kSourceSizeMismatch =
    "selected source read did not match the snapshotted size";

// An owner-chosen file (or directory) held open for reading.
struct SelectedSource {
    DirCustody dir; // the parent, opened in SourceParent mode
    UniqueFd file;  // opened for reading
    bool is_directory = false;
};

// The identity of a source at one moment.
struct SelectedSourceSnapshot {
    std::string owner_sid_sha256;
    std::uint64_t file_index = 0;
    std::uint64_t size = 0;
    std::int64_t last_write_time = 0; // nanoseconds since the epoch
    std::uint64_t volume_serial = 0;
    bool is_directory = false;
};

// True when every field of the two snapshots is equal.
bool same_file_identity(const SelectedSourceSnapshot& a, const SelectedSourceSnapshot& b);

// The locality rule: CUSTODY_SOURCE_NOT_LOCAL (would_block) when `fd` lies on a
// network or FUSE file system.
CustodyResult<void> check_source_locality(int fd);

// Opens an absolute path: parent chain in SourceParent mode, then the file twice (a
// probe without read access, then the reader), each time refusing links, non-disk
// objects, extra hard links, foreign owners, writers other than the owner, and
// non-local file systems; the two opens must reach the same file.
CustodyResult<SelectedSource> open_selected_source(std::string_view path);

CustodyResult<SelectedSourceSnapshot> snapshot_selected_source(const SelectedSource& source);

// Reads the whole source from its start, at most `bound` bytes, bracketed by two
// snapshots that must agree; nothing partial is ever returned.
CustodyResult<std::vector<std::uint8_t>> read_selected_source(const SelectedSource& source,
                                                              std::uint64_t bound);

} // namespace selka
