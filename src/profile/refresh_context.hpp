#pragma once

// The working record of one refresh of the local profile: the profile under
// construction, when the refresh began, its counters and the limits it reached; and the
// merge that turns a parser's candidate into a fact with its provenance.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kFactLimit = "FACT_LIMIT";
inline constexpr std::uint64_t kMostFactsPerRefresh = 2'000;

struct RefreshContext {
    std::vector<std::string> limits; // each reached limit once, in the order first reached
    std::chrono::steady_clock::time_point start;
    JsonBox profile;               // starts as the empty profile
    std::uint64_t observed_at = 0; // Unix seconds at the start; 0 for a clock before 1970
    std::uint64_t files_read = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t entries_seen = 0;
    std::uint64_t records_read = 0; // facts added to the profile
    std::uint64_t skipped = 0;
};

// The two clocks a refresh reads once at its start.
struct RefreshClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
};

RefreshContext new_refresh_context(const RefreshClock& clock = {});

// Appends the limit unless it is already listed.
void note_scan_limit(RefreshContext& context, std::string_view limit);

// Normalizes the candidate and adds it as a fact: the first `name` and `place` win, a
// fact whose id is already in its category is dropped, and once the refresh holds 2,000
// facts later candidates are not even normalized ("FACT_LIMIT" is noted). `source` is
// the ProfileSource record the file belongs to.
void merge_profile_facts(RefreshContext& context, std::string_view category, const Json& candidate,
                         const Json& source, std::string_view source_sha256, std::string_view record_ref,
                         std::string_view parser);

} // namespace selka
