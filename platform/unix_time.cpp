/*
 * Truncates the system clock's time to seconds and clamps negatives, which the unsigned cast would
 * otherwise wrap.
 */
#include "platform/unix_time.hpp"

#include <chrono>

namespace selka {

std::uint64_t unix_now_secs_or_zero() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

} // namespace selka
