#include "platform/perfect_hash.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <stdexcept>

namespace selka {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// splitmix64's finaliser: spreads every input bit over the whole word.
constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

struct KeyHash {
    std::uint64_t bucket_part;
    std::uint64_t slot_part;
};

// One pass over the key; the two parts are derived from that one value.
KeyHash hash_key(std::uint64_t seed, std::string_view key) {
    std::uint64_t h = kFnvOffsetBasis ^ mix(seed + kGoldenGamma);
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= kFnvPrime;
    }
    std::uint64_t first = mix(h);
    return {first, mix(first + kGoldenGamma)};
}

// The slot of a key under displacement d. The step is odd and the table a power of two,
// so the displacements 0 .. size-1 visit every slot once.
std::uint32_t slot_for(const KeyHash& hash, std::uint32_t displacement, std::size_t slot_count) {
    std::uint64_t start = hash.slot_part & 0xFFFF'FFFFU;
    std::uint64_t step = (hash.slot_part >> 32) | 1U;
    return static_cast<std::uint32_t>((start + displacement * step) & (slot_count - 1));
}

std::size_t bucket_of(const KeyHash& hash, std::size_t bucket_count) {
    return static_cast<std::size_t>(hash.bucket_part % bucket_count);
}

// Places every bucket's keys, largest buckets first, or reports that this seed fails
// (two keys of one bucket that no displacement separates).
bool try_layout(std::span<const std::string> keys, std::uint64_t seed, PerfectHashLayout& layout) {
    const std::size_t bucket_count = layout.displacements.size();
    const std::size_t slot_count = layout.slots.size();
    std::vector<KeyHash> hashes;
    hashes.reserve(keys.size());
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        hashes.push_back(hash_key(seed, keys[i]));
        buckets[bucket_of(hashes.back(), bucket_count)].push_back(static_cast<std::uint32_t>(i));
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    std::fill(layout.slots.begin(), layout.slots.end(), kNoPerfectHashEntry);
    std::vector<std::uint32_t> taken;
    for (std::size_t bucket : order) {
        const auto& members = buckets[bucket];
        if (members.empty()) break;
        bool placed = false;
        for (std::uint32_t d = 0; d < slot_count && !placed; ++d) {
            taken.clear();
            placed = true;
            for (std::uint32_t member : members) {
                std::uint32_t slot = slot_for(hashes[member], d, slot_count);
                if (layout.slots[slot] != kNoPerfectHashEntry ||
                    std::find(taken.begin(), taken.end(), slot) != taken.end()) {
                    placed = false;
                    break;
                }
                taken.push_back(slot);
            }
            if (placed) {
                layout.displacements[bucket] = d;
                for (std::size_t j = 0; j < members.size(); ++j)
                    layout.slots[taken[j]] = members[j];
            }
        }
        if (!placed) return false;
    }
    layout.seed = seed;
    return true;
}

} // namespace

std::uint32_t perfect_hash_candidate(const PerfectHashIndex& index, std::string_view key) {
    if (index.displacements.empty() || index.slots.empty()) return kNoPerfectHashEntry;
    KeyHash hash = hash_key(index.seed, key);
    std::uint32_t displacement = index.displacements[bucket_of(hash, index.displacements.size())];
    return index.slots[slot_for(hash, displacement, index.slots.size())];
}

PerfectHashLayout build_perfect_hash(std::span<const std::string> keys) {
    PerfectHashLayout layout;
    if (keys.empty()) return layout;
    if (keys.size() >= (std::size_t{1} << 31)) throw std::length_error("too many keys for a perfect hash");
    // Two equal keys collide under every seed: the search below would never end.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw std::invalid_argument("a perfect hash needs distinct keys");
    // Half-full slots keep the displacement search short; one bucket per key keeps
    // buckets small.
    layout.slots.resize(std::bit_ceil(keys.size() * 2));
    layout.displacements.assign(keys.size(), 0);
    for (std::uint64_t seed = 0;; ++seed) {
        if (try_layout(keys, seed, layout)) return layout;
        std::fill(layout.displacements.begin(), layout.displacements.end(), 0U);
    }
}

} // namespace selka
