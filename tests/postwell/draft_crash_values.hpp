#pragma once

// The stores the crash probe saves one after the other: very different sizes, from an
// empty list to fifty drafts of the longest text, so a kill lands in short and in long
// writes alike.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "draft_world.hpp"

namespace selka::test {

// Store n: (number of drafts, characters of each text).
inline Json crash_store_value(std::size_t n) {
    static constexpr std::array<std::pair<std::size_t, std::size_t>, 7> kShapes = {{
        {1, 16},
        {50, 16'384},
        {0, 0},
        {3, 900},
        {24, 12'000},
        {2, 16'384},
        {50, 40},
    }};
    const auto [count, text_chars] = kShapes[n % kShapes.size()];
    std::vector<Json> drafts;
    for (std::size_t i = 0; i < count; ++i)
        drafts.push_back(reply_draft(n * 100 + i, text_chars));
    return drafts_value(drafts, "0123456789abcdef"[n % 16]);
}

} // namespace selka::test
