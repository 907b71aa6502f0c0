#pragma once

// Core setup as the rest of the application sees it: the managed `CoreSetup` object,
// the setup-complete gate that gated commands consult, the reviewed shipped-module list
// for the module host, and the body of the command `selka_core_request`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "modules/core_bundle_status.hpp"
#include "platform/json.hpp"

namespace selka {

class MachineSource;

inline constexpr std::string_view kCoreStateLockName = "state.lock";
// How long a request waits for another request's hold of "state.lock".
inline constexpr std::chrono::seconds kCoreStateLockWait{30};

inline constexpr std::string_view kCoreOwnerWindowRequired = "CORE_OWNER_WINDOW_REQUIRED";
inline constexpr std::string_view kCoreRequestFailed = "CORE_REQUEST_FAILED";

// The managed object: the setup state directory, "core" under the application data
// directory.
struct CoreSetup {
    static constexpr std::string_view kManagedName = "ormin_selka::CoreSetup";
    std::string dir;
};

// `<application data directory>/core`.
CoreSetup core_setup_in(const std::filesystem::path& app_data_dir);

// ---- the gate -------------------------------------------------------------------------

// True when a stored setup state exists and its phase is COMPLETE; false when there is
// none or it is in another phase; "CORE_STATE_CUSTODY" or "CORE_STATE_CORRUPT" when the
// store fails. Reads without "state.lock", on the caller's thread.
tl::expected<bool, std::string> is_core_setup_complete(const CoreSetup& core);

// The reviewed shipped-module records in stored order, once setup is COMPLETE;
// "CORE_SETUP_INCOMPLETE" before that (no state included), or the store's code.
tl::expected<std::vector<JsonBox>, std::string> load_completed_bundled_modules(const CoreSetup& core);

// The two reads above as the module host is handed them at start-up.
CoreSetupGate core_setup_gate();

// ---- the command --------------------------------------------------------------------

// What tests vary; the application uses the defaults.
struct CoreRequestOptions {
    std::chrono::nanoseconds state_lock_wait = kCoreStateLockWait;
    std::shared_ptr<const MachineSource> machine_source; // null: this computer
};

// The command's body, from the main-window rule to the event. A window other than
// "main" is answered {"ok": false, "error": "CORE_OWNER_WINDOW_REQUIRED"} at once and
// nothing is emitted. Otherwise the request runs as one blocking task; its answer
// ({"ok": true, "core": ...} or {"ok": false, "error": code}) is preceded by one call
// of `emit_modules_changed`, whatever its `ok`. A task that fails abnormally gives the
// rejection text "CORE_REQUEST_FAILED" and no event. Blocks: call it where blocking work
// belongs (the blocking-task pool).
tl::expected<JsonBox, std::string> selka_core_request(const CoreSetup& core, const Modules& modules,
                                                      std::string_view window_label, const Json& request,
                                                      const std::function<void()>& emit_modules_changed,
                                                      const CoreRequestOptions& options = {});

} // namespace selka
