/*
 * Reads files, decodes hex and produces the alphabet pattern, which FileAppender's thread writes
 * to a file over and over while a test reads it. Failures in the plain helpers throw, whereas the
 * thread just stops.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/hex.hpp"
#include "platform/unique_fd.hpp"

namespace selka::test {

std::string read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    std::string out;
    char buffer[65536];
    for (;;) {
        // A read may return less than was asked, so only 0 means the end; an interrupted read is
        // tried again.
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::uint8_t> unhex(std::string_view text) {
    auto bytes = parse_hex(text);
    if (!bytes) throw std::invalid_argument("not hexadecimal: " + std::string(text));
    return std::move(*bytes);
}

std::string alphabet_pattern(std::size_t length) {
    constexpr std::size_t kPeriod = 26;
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>('a' + i % kPeriod);
    return s;
}

FileAppender::FileAppender(const std::filesystem::path& path, std::size_t base, std::size_t chunk,
                           std::size_t growth) {
    // The thread uses this object's stop_, so it starts after the members are initialised. It
    // copies the path, which may then go away.
    thread_ = std::thread([this, path, base, chunk, growth] {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const std::string bytes = alphabet_pattern(chunk);
        std::size_t size = base;
        while (!stop_) {
            // The size is counted, not measured, so base must be the file's real length. With base
            // 100, chunk 50 and growth 100, the file reaches 250 before it is cut.
            if (size > base + growth) {
                if (::ftruncate(fd.get(), static_cast<off_t>(base)) != 0) return;
                size = base;
            }
            if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
            size += chunk;
        }
    });
}

FileAppender::~FileAppender() {
    // Must come before the join, which would otherwise wait on an endless loop.
    stop_ = true;
    thread_.join();
}

} // namespace selka::test
