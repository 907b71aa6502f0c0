#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace selka {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Fills `out` from the kernel's cryptographically secure generator. A failure of that
// generator is fatal (an exception ends the task): nothing may be made from weaker
// randomness in its place.
void fill_random(std::span<std::uint8_t> out);

// Overwrites a buffer that held a secret in a way the optimiser cannot drop.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;
void secure_zero(std::string& text) noexcept;

} // namespace selka
