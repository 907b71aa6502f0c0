#pragma once

#include <cstdint>

namespace selka {

// Whole seconds since the Unix epoch by the system clock (the fraction dropped), or 0
// while the clock reads before the epoch: the one reading of the wall clock in seconds
// that stored records (connection and read times, family records) are stamped with.
std::uint64_t unix_now_secs_or_zero();

} // namespace selka
