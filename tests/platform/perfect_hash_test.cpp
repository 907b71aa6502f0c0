/*
 * Checks a hash built for a fixed set of keys that sends each key to its index in the input.
 * Lookup gives a candidate, not an answer: an absent key may land on some entry, so the caller has
 * to compare the key found there. The same keys must also give the same layout, and repeated keys
 * are refused.
 */
#include "platform/perfect_hash.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selka {
namespace {

std::vector<std::string> asset_like_keys(std::size_t count) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i)
        keys.push_back("/modules/selka.weather/payload/lf-gaz-" + std::to_string(i) + ".js");
    return keys;
}

TEST(PerfectHash, EveryKeyFindsItsOwnPositionAndNoOther) {
    // No keys and one key are the smallest tables; from 2 keys on, the absent name ending in 1.JS
    // differs from a stored key in case alone.
    for (std::size_t count : {0u, 1u, 2u, 3u, 158u, 1000u}) {
        auto keys = asset_like_keys(count);
        PerfectHashLayout layout = build_perfect_hash(keys);
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(perfect_hash_candidate(layout.view(), keys[i]), i) << count << " keys, key " << keys[i];
        // An absent key lands nowhere or on a key that differs from it.
        for (std::string absent : {"", "/", "/index.html", "/modules/selka.weather/payload/lf-gaz-1.JS"}) {
            std::uint32_t candidate = perfect_hash_candidate(layout.view(), absent);
            if (candidate != kNoPerfectHashEntry) {
                // ASSERT, because the next line indexes keys with the candidate.
                ASSERT_LT(candidate, keys.size()) << count << " keys, absent " << absent;
                EXPECT_NE(keys[candidate], absent);
            }
        }
    }
}

TEST(PerfectHash, TheSameKeysAlwaysGiveTheSameLayout) {
    auto keys = asset_like_keys(300);
    PerfectHashLayout first = build_perfect_hash(keys);
    PerfectHashLayout second = build_perfect_hash(keys);
    EXPECT_EQ(first.seed, second.seed);
    EXPECT_EQ(first.displacements, second.displacements);
    EXPECT_EQ(first.slots, second.slots);
}

TEST(PerfectHash, RefusesRepeatedKeys) {
    std::vector<std::string> keys{"/a.js", "/b.js", "/a.js"};
    EXPECT_THROW(build_perfect_hash(keys), std::invalid_argument);
}

} // namespace
} // namespace selka
