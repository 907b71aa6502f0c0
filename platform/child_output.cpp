#include "platform/child_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/os_error.hpp"

namespace selka {
namespace {

// Large enough that a 2 MiB output takes a few dozen reads, small enough for the stack
// of a 2 MiB thread.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// A ready line is a word and a line feed; longer ones are read in a few steps.
constexpr std::size_t kReadyLineChunkBytes = 64;

// One read that retries on interruption: bytes read (0 at the end of the output) or
// the negated errno.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got < 0 ? -errno : got;
    }
}

bool is_single_line(std::string_view line) {
    return !line.empty() && line.find('\n') == line.size() - 1;
}

} // namespace

std::string OutputReadError::message() const {
    return os_error_text(error_number);
}

bool read_ready_line(UniqueFd output, std::string_view ready_line) {
    if (!is_single_line(ready_line)) return false;
    std::array<char, kReadyLineChunkBytes> buffer{};
    std::size_t matched = 0;
    while (matched < ready_line.size()) {
        // Never ask for more than the rest of the expected line: whatever follows it
        // is not ours to read.
        std::size_t want = std::min(ready_line.size() - matched, buffer.size());
        ssize_t got = read_some(output.get(), buffer.data(), want);
        if (got <= 0) return false;
        auto got_bytes = static_cast<std::size_t>(got);
        if (std::string_view(buffer.data(), got_bytes) != ready_line.substr(matched, got_bytes)) return false;
        matched += got_bytes;
    }
    return true;
}

BoundedOutput read_output_up_to(UniqueFd output, std::size_t bound) {
    std::string bytes;
    std::array<char, kReadChunkBytes> buffer{};
    while (bytes.size() < bound) {
        std::size_t want = std::min(bound - bytes.size(), buffer.size());
        ssize_t got = read_some(output.get(), buffer.data(), want);
        if (got < 0) return tl::make_unexpected(OutputReadError{static_cast<int>(-got)});
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

void send_ready_verdict(UniqueFd output, std::string_view ready_line, OneShotSender<bool> verdict) {
    bool ready = read_ready_line(std::move(output), ready_line);
    std::move(verdict).send(ready);
}

void send_output_up_to(UniqueFd output, std::size_t bound, OneShotSender<BoundedOutput> result) {
    BoundedOutput bytes = read_output_up_to(std::move(output), bound);
    std::move(result).send(std::move(bytes));
}

void wait_child_and_close(ChildProcess child) {
    child.close_stdin();
    (void)child.wait();
}

} // namespace selka
