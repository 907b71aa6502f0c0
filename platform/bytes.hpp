#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace selka {

// The bytes of a text, for byte-oriented calls (digests, signatures, file writes).
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text view of bytes, for parsers that take text.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace selka
