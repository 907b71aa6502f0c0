#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace selka {

// Counts destructions of the main window. The mail commands note it when they start
// and compare it before their result leaves, tying their work to the window that asked.
// Changed only by atomic read-modify-write with sequentially consistent order.
struct MailWindowEpoch {
    static constexpr std::string_view kManagedName = "ormin_selka::MailWindowEpoch";
    std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace selka
