#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace selka {

// A minimal-work exact-match index over a set of keys fixed when the program is built:
// a lookup costs one pass of a hash over the key, then the caller compares the one
// candidate key. Built by build_perfect_hash (at build time), read through
// perfect_hash_candidate (at run time) over static data.
//
// Layout: the key's hash picks a bucket, the bucket's displacement picks the slot, the
// slot names the key's position in the caller's key list.
inline constexpr std::uint32_t kNoPerfectHashEntry = 0xFFFF'FFFFU;

struct PerfectHashIndex {
    std::uint64_t seed = 0;
    std::span<const std::uint32_t> displacements; // one per bucket
    std::span<const std::uint32_t> slots;         // a power of two in size; kNoPerfectHashEntry when free
};

// The position of the only key that `key` can be, or kNoPerfectHashEntry. The caller
// must still compare that key with `key`: an absent key lands on some present one.
std::uint32_t perfect_hash_candidate(const PerfectHashIndex& index, std::string_view key);

struct PerfectHashLayout {
    std::uint64_t seed = 0;
    std::vector<std::uint32_t> displacements;
    std::vector<std::uint32_t> slots;

    PerfectHashIndex view() const { return {seed, displacements, slots}; }
};

// Builds an index in which every key of `keys` (distinct, fewer than 2^31) finds its own
// position. Deterministic: the same keys in the same order always give the same layout.
PerfectHashLayout build_perfect_hash(std::span<const std::string> keys);

} // namespace selka
