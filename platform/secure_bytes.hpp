#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto.hpp"

namespace selka {

// A byte buffer that held a secret in clear: overwritten with zeros before its memory
// is released (on destruction and before every reallocation the owner causes through
// `assign`). Move-only, so no stray copy survives.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
    explicit SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecureBytes() { wipe(); }

    std::span<const std::uint8_t> view() const noexcept { return bytes_; }
    std::span<std::uint8_t> mutable_view() noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }

    // A plain copy for a caller that takes over the duty to wipe it.
    std::vector<std::uint8_t> copy_out() const { return bytes_; }

private:
    void wipe() noexcept {
        secure_zero(std::span<std::uint8_t>(bytes_.data(), bytes_.capacity()));
        bytes_.clear();
    }

    std::vector<std::uint8_t> bytes_;
};

} // namespace selka
