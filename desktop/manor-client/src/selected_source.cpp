/*
 * Opens a chosen path as a file or directory handle, and reads a file whole while checking that it
 * stays the same object. Opening goes from the held parent directory to a probe handle, then to a
 * reading handle that must name the same object. Snapshots repeat the checks on the open handles
 * instead of resolving the path again. Reading takes one snapshot before and one after the bytes,
 * and returns them only if both agree. A failed check ends the operation with an error value and
 * no partial data.
 */
#include "manor_client/selected_source.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_info.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

// File systems whose content lives elsewhere and is fetched on access.
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;
constexpr long kFuseMagic = 0x65735546;
constexpr long kV9fsMagic = 0x01021997;

CustodyError refused() {
    return CustodyError::refusal(ErrorCategory::permission_denied, std::string(kCustodyRefused));
}

CustodyError path_refused() {
    return CustodyError::refusal(ErrorCategory::invalid_input, std::string(kCustodyPath));
}

CustodyResult<FileInformation> information_of(int fd) {
    auto info = read_file_information(fd);
    if (!info) return tl::make_unexpected(CustodyError::os(info.error()));
    return *info;
}

// A source must be a file or a directory on a disk: pipes, sockets and devices are not.
// Files must have exactly one name; directories always have several here.
CustodyResult<FileInformation> checked_disk_object(int fd) {
    // Works on the handle, so the answer describes the object already open, whatever its name
    // points to by now. The link test also turns away a file deleted after opening, since its
    // count has dropped to 0.
    FileInformation info = TRY(information_of(fd));
    if (!info.is_regular() && !info.is_directory()) return tl::make_unexpected(refused());
    if (info.is_regular() && info.links != 1) return tl::make_unexpected(refused());
    return info;
}

// Locality comes first, so a file on a listed remote file system is reported as not local before
// its access rights are examined.
CustodyResult<void> check_source_object(int fd) {
    TRY(check_source_locality(fd));
    return check_owner_acl(fd, CustodyMode::OwnerRead);
}

CustodyResult<UniqueFd> open_source(int dir_fd, std::string_view name, int flags) {
    // Only a link at the name becomes a refusal. Other failures keep their errno, so a missing
    // file can still be told from a forbidden one.
    auto fd = open_path_no_follow(dir_fd, name, flags);
    if (fd) return std::move(*fd);
    if (fd.error() == ELOOP) return tl::make_unexpected(refused()); // a link at the chosen name
    return tl::make_unexpected(CustodyError::os(fd.error()));
}

} // namespace

// Compares more than identity: size and write time take part, so the same inode rewritten between
// two snapshots compares as different.
bool same_file_identity(const SelectedSourceSnapshot& a, const SelectedSourceSnapshot& b) {
    return a.volume_serial == b.volume_serial && a.file_index == b.file_index && a.size == b.size &&
           a.last_write_time == b.last_write_time && a.is_directory == b.is_directory &&
           a.owner_sid_sha256 == b.owner_sid_sha256;
}

CustodyResult<void> check_source_locality(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return tl::make_unexpected(CustodyError::os(errno));
    // This is a list of exclusions: a file system type not named here counts as local, so a new
    // remote type needs its own case.
    switch (static_cast<long>(fs.f_type)) {
    case kNfsMagic:
    case kSmbMagic:
    case kCifsMagic:
    case kSmb2Magic:
    case kFuseMagic:
    case kV9fsMagic:
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::would_block, std::string(kSourceNotLocal)));
    default:
        return {};
    }
}

CustodyResult<SelectedSource> open_selected_source(std::string_view path) {
    TRY(check_custody_path(path));
    std::filesystem::path full(path);
    std::string parent = full.parent_path().string();
    std::string name = full.filename().string();
    // The path must split into a directory and a name. "notes.txt" has no parent and "/home/me/"
    // has no file name, so neither gets past this point.
    if (parent.empty() || name.empty()) return tl::make_unexpected(path_refused());
    DirCustody dir = TRY(open_custody_dir(parent, false, CustodyMode::SourceParent));

    // The probe holds no read access; only once it has passed is the file opened to read.
    UniqueFd probe = TRY(open_source(dir.fd(), name, O_PATH));
    FileInformation probed = TRY(checked_disk_object(probe.get()));
    TRY(check_source_object(probe.get()));

    UniqueFd reader = TRY(open_source(dir.fd(), name, O_RDONLY));
    FileInformation read_info = TRY(checked_disk_object(reader.get()));
    // The name is looked up twice, and another object may have taken it in between. Without this
    // comparison the checks on the probe would say nothing about the reader.
    if (!read_info.same_file(probed)) return tl::make_unexpected(refused());
    TRY(check_source_object(reader.get()));
    bool is_directory = read_info.is_directory();
    // The directory handle moves into the result along with the reader, because later snapshots
    // verify both.
    return SelectedSource{std::move(dir), std::move(reader), is_directory};
}

CustodyResult<SelectedSourceSnapshot> snapshot_selected_source(const SelectedSource& source) {
    TRY(verify_custody_dir(source.dir));
    FileInformation info = TRY(checked_disk_object(source.file.get()));
    if (info.is_directory() != source.is_directory) return tl::make_unexpected(refused());
    TRY(check_source_object(source.file.get()));
    // The values are given by position, so their order must follow the fields of
    // SelectedSourceSnapshot.
    return SelectedSourceSnapshot{
        current_user_sid_sha256(), info.inode, info.size, info.mtime_ns, info.device, info.is_directory()};
}

CustodyResult<std::vector<std::uint8_t>> read_selected_source(const SelectedSource& source,
                                                              std::uint64_t bound) {
    SelectedSourceSnapshot first = TRY(snapshot_selected_source(source));
    if (first.is_directory)
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::invalid_input, std::string(kSourceIsDirectory)));
    if (first.size > bound)
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::invalid_data, std::string(kSourceTooLarge)));

    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[64 * 1024];
    auto offset = static_cast<off_t>(0);
    // The loop may take one byte more than the bound, so growth shows up without reading on
    // endlessly. With a bound of 100 and a file grown from 100 to 150 bytes, it stops at 101 and
    // the size check below refuses it.
    while (bytes.size() < bound + 1) {
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, bound + 1 - bytes.size()));
        // pread takes its own offset and leaves the handle's position alone, so a second call on
        // the same source starts at byte 0 again.
        ssize_t got = ::pread(source.file.get(), buffer, want, offset);
        if (got < 0) {
            // Nothing was read, and neither offset nor bytes has moved, so the same range is
            // simply asked for again.
            if (errno == EINTR) continue;
            return tl::make_unexpected(CustodyError::io(errno));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
        offset += got;
    }
    if (bytes.size() != first.size)
        return tl::make_unexpected(
            CustodyError::refusal(ErrorCategory::invalid_data, std::string(kSourceSizeMismatch)));
    // A rewrite that kept the length passes the size check, but a changed write time is caught
    // here.
    SelectedSourceSnapshot second = TRY(snapshot_selected_source(source));
    if (!same_file_identity(first, second)) return tl::make_unexpected(refused());
    return bytes;
}

} // namespace selka
