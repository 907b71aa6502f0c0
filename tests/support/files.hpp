#pragma once

// Small file and byte helpers that many tests share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace selka::test {

// The whole content of the file, read without following a link at its name and without
// blocking on a FIFO; throws when it cannot be opened or read, so a missing file fails
// the test instead of reading as empty.
std::string read_file(const std::filesystem::path& path);

// The bytes of a text, without a copy.
inline std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes from hexadecimal digits (test vectors); throws on anything else.
std::vector<std::uint8_t> unhex(std::string_view text);

// `length` bytes of "abc…z" repeated: any torn or mixed read of such a file shows as a
// break in the sequence.
std::string alphabet_pattern(std::size_t length);

// Appends to a file from a thread of its own until destroyed: chunks of the alphabet
// pattern, cutting the file back to `base` bytes once it grew by `growth`, so a reader
// racing it meets a file that changes under every read.
class FileAppender {
public:
    FileAppender(const std::filesystem::path& path, std::size_t base, std::size_t chunk, std::size_t growth);
    ~FileAppender();
    FileAppender(const FileAppender&) = delete;
    FileAppender& operator=(const FileAppender&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace selka::test
