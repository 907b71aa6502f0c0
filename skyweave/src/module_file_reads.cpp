#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/file_info.hpp"
#include "platform/hex.hpp"
#include "platform/try.hpp"
#include "skyweave/module_files.hpp"

namespace selka::skyweave {
namespace {

constexpr std::uint64_t kToEndOfFile = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kElfHeaderBytes = sizeof(Elf64_Ehdr);

// Reads from the current position to the end of the file, or until `limit` bytes were
// read, in reads of at most kModuleFileReadBytes, handing each chunk to `take`. Nothing
// on a read failure.
std::optional<std::uint64_t> read_chunks(int fd, std::uint64_t limit,
                                         const std::function<void(std::string_view)>& take) {
    std::vector<char> buffer(kModuleFileReadBytes);
    std::uint64_t total = 0;
    while (total < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - total));
        const ssize_t got = ::read(fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        total += static_cast<std::uint64_t>(got);
    }
    return total;
}

template <typename Number>
Number little_endian_at(std::string_view bytes, std::size_t offset) {
    Number value = 0;
    for (std::size_t i = sizeof(Number); i-- > 0;)
        value = static_cast<Number>((value << 8) | static_cast<unsigned char>(bytes[offset + i]));
    return value;
}

// The ELF header of an x86-64 Linux program, judged field by field in its own byte
// order (never by casting the bytes, so the check means the same on any host).
bool is_runnable_elf_header(std::string_view header, std::uint64_t file_size) {
    const auto ident = [&header](std::size_t index) { return static_cast<unsigned char>(header[index]); };
    if (header.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return false;
    if (ident(EI_CLASS) != ELFCLASS64 || ident(EI_DATA) != ELFDATA2LSB || ident(EI_VERSION) != EV_CURRENT)
        return false;
    const auto type = little_endian_at<std::uint16_t>(header, offsetof(Elf64_Ehdr, e_type));
    const auto machine = little_endian_at<std::uint16_t>(header, offsetof(Elf64_Ehdr, e_machine));
    const auto version = little_endian_at<std::uint32_t>(header, offsetof(Elf64_Ehdr, e_version));
    if ((type != ET_EXEC && type != ET_DYN) || machine != EM_X86_64 || version != EV_CURRENT) return false;

    // The loader maps the program from its program headers: there must be some, of the
    // size this format defines, and all of them must lie inside the file.
    const auto table_offset = little_endian_at<std::uint64_t>(header, offsetof(Elf64_Ehdr, e_phoff));
    const auto entry_size = little_endian_at<std::uint16_t>(header, offsetof(Elf64_Ehdr, e_phentsize));
    const auto entries = little_endian_at<std::uint16_t>(header, offsetof(Elf64_Ehdr, e_phnum));
    if (entries == 0 || entry_size != sizeof(Elf64_Phdr)) return false;
    const std::uint64_t table_bytes = std::uint64_t{entries} * entry_size;
    return table_offset <= file_size && table_bytes <= file_size - table_offset;
}

} // namespace

RegistryResult<std::string> hash_open_file(int fd) {
    return hash_open_file(fd, [](std::string_view) { return true; });
}

RegistryResult<std::string> hash_open_file(int fd, const std::function<bool(std::string_view)>& copy) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return registry_failure(kModulePathUnavailable);
    Sha256Stream digest;
    bool copied = true;
    auto read = read_chunks(fd, kToEndOfFile, [&](std::string_view chunk) {
        digest.update(chunk);
        copied = copied && copy(chunk);
    });
    if (!read || !copied) return registry_failure(kModulePathUnavailable);
    return hex_lower(digest.finish());
}

RegistryResult<std::string> read_bounded_file(std::string_view path) {
    const HeldFile held = TRY(open_module_file(path));
    auto info = read_file_information(held.fd());
    if (!info) return registry_failure(kModulePathUnavailable);
    if (info->size > kMaxRegistryFileBytes) return registry_failure(kModuleFileTooLarge);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info->size));
    // One byte past the bound at most: enough to tell that the file grew, never more.
    if (!read_chunks(held.fd(), kMaxRegistryFileBytes + 1,
                     [&bytes](std::string_view chunk) { bytes += chunk; }))
        return registry_failure(kModulePathUnavailable);
    if (bytes.size() > kMaxRegistryFileBytes) return registry_failure(kModuleFileTooLarge);
    return bytes;
}

RegistryResult<void> check_module_executable(int fd) {
    auto info = read_file_information(fd);
    if (!info || info->size < kElfHeaderBytes || ::lseek(fd, 0, SEEK_SET) != 0)
        return registry_failure(kModuleExecutableInvalid);
    std::string header;
    auto read = read_chunks(fd, kElfHeaderBytes, [&header](std::string_view chunk) { header += chunk; });
    if (!read || header.size() != kElfHeaderBytes || !is_runnable_elf_header(header, info->size))
        return registry_failure(kModuleExecutableInvalid);
    return {};
}

} // namespace selka::skyweave
