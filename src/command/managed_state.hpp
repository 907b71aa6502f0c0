#pragma once

// The application's managed objects that belong to no single subsystem's files: each is
// registered once by the setup step, before the main window exists, and lives until the
// process ends. Subsystems keep their own (`CoreSetup`, `Modules`, `Manor`,
// `RoutingStores`, `GmailContext`, `PostwellSession`, `TwinLocal`) beside their code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace selka {

namespace shell {
class AppHandle;
}

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline SharedCounter new_shared_counter() {
    return std::make_shared<std::atomic<std::uint64_t>>(0);
}

// What recovered mail needs to tie its work to this device: the application data
// directory and the device id of the saved identity as re-read at start-up (none when
// that re-read failed).
struct RecoveredMailLocal {
    static constexpr std::string_view kManagedName = "ormin_selka::RecoveredMailLocal";
    std::string app_data_dir;
    std::optional<std::string> device_id;
};

// Counts destructions of the main window. The mail commands note it when they start
// and compare it before their result leaves, tying their work to the window that asked.
// Changed only by atomic read-modify-write with sequentially consistent order.
struct MailWindowEpoch {
    static constexpr std::string_view kManagedName = "ormin_selka::MailWindowEpoch";
    SharedCounter counter = new_shared_counter();
};

// Counts the changes requested of the family area; the family command raises it for
// its changing operations and hands the value on with every request.
struct FamilyGate {
    static constexpr std::string_view kManagedName = "ormin_selka::FamilyGate";
    SharedCounter counter = new_shared_counter();
};

// The managed objects that the mail and Postwell commands reach through the
// application handle. A type that is not registered is a fatal stop naming it. The
// other two such lookups live beside their types: `core_setup_state`
// (core_setup/core_command.hpp) and `manor_state` (hub/hub_frame.hpp).
const MailWindowEpoch& mail_window_epoch_state(const shell::AppHandle& app);

} // namespace selka
