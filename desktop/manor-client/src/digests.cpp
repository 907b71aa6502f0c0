/*
 * Computes SHA-256 digests as lowercase hex, makes random ids and replaces JSON files atomically.
 * The file write ties these together: a random id names a temporary file beside the target, which
 * is filled, synced and renamed over it. Errors come back as local ManorError values carrying the
 * system's error text.
 */
#include "manor_client/digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace selka {
namespace {

// Hex doubles this, so an id is its prefix, a dash and 48 digits: 13 + 1 + 48 = 62 characters for
// the temporary name.
constexpr std::size_t kRandomIdBytes = 24;
constexpr std::string_view kTempPrefix = "routing-write";

ManorError local_os_error(int error_number) {
    return ManorError::local(os_error_text(error_number));
}

tl::expected<void, ManorError> write_all(int fd, std::string_view text) {
    // write may accept only part of the text: if it takes 4 of 10 bytes, the loop goes on with the
    // other 6. An interrupted call is retried, and a result of zero is an error because retrying
    // it could loop forever.
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(local_os_error(errno));
        }
        if (written == 0) return tl::make_unexpected(ManorError::local("failed to write whole buffer"));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

tl::expected<void, ManorError> fsync_directory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return tl::make_unexpected(local_os_error(errno));
    if (::fsync(fd.get()) != 0) return tl::make_unexpected(local_os_error(errno));
    return {};
}

// Steps after the temporary file exists; on failure the caller removes the temporary.
tl::expected<void, ManorError> fill_and_publish(int fd, const std::filesystem::path& temp,
                                                const std::filesystem::path& target,
                                                const std::filesystem::path& dir, const Json& value) {
    // The data is synced before the rename so that, after a crash, the target name does not lead
    // to content that never reached the disk.
    if (auto written = write_all(fd, write_sorted_compact(value)); !written) return written;
    if (::fsync(fd) != 0) return tl::make_unexpected(local_os_error(errno));
    if (::rename(temp.c_str(), target.c_str()) != 0) return tl::make_unexpected(local_os_error(errno));
    // Makes the rename itself durable. If this fails, the caller gets an error although the target
    // already holds the new content.
    return fsync_directory(dir);
}

} // namespace

std::string wire_sha256_hex(std::string_view bytes) {
    auto digest = sha256(bytes);
    return hex_lower(digest);
}

std::string wire_sha256_hex(std::span<const std::uint8_t> bytes) {
    auto digest = sha256(bytes);
    return hex_lower(digest);
}

std::string tagged_sha256_hex(std::string_view tag, std::string_view text) {
    std::string bytes(tag);
    // The zero byte marks where the tag ends; without it, tag "ab" with text "c" would hash the
    // same as "a" with "bc". This relies on tags containing no zero byte.
    bytes.push_back('\0');
    bytes.append(text);
    return wire_sha256_hex(bytes);
}

std::string json_sha256_hex(const Json& value) {
    // Streamed: the text is digested chunk by chunk as it is written, never held whole.
    Sha256Stream stream;
    write_sorted_compact_to(value, [&stream](std::string_view chunk) { stream.update(chunk); });
    return hex_lower(stream.finish());
}

std::string random_prefixed_id(std::string_view prefix) {
    std::array<std::uint8_t, kRandomIdBytes> bytes{};
    fill_random(bytes);
    std::string id(prefix);
    id += '-';
    id += hex_lower(bytes);
    return id;
}

tl::expected<void, ManorError> write_json_file_atomic(const std::filesystem::path& target,
                                                      const Json& value) {
    // A bare name would put the temporary file in whatever the working directory
    // happens to be; a root has no file to replace. Both fail before touching anything.
    std::filesystem::path dir = target.parent_path();
    if (dir.empty() || !target.has_filename())
        return tl::make_unexpected(ManorError::local("missing owner directory"));

    // Sharing the target's directory keeps the rename within one filesystem, which rename
    // requires.
    std::filesystem::path temp = dir / random_prefixed_id(kTempPrefix);
    // O_EXCL makes a name collision an error instead of overwriting a file. The owner-only mode
    // carries over to the target, whatever mode the replaced file had.
    UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) return tl::make_unexpected(local_os_error(errno));

    auto published = fill_and_publish(fd.get(), temp, target, dir, value);
    if (!published) ::unlink(temp.c_str()); // gone already when the rename went through
    return published;
}

} // namespace selka
