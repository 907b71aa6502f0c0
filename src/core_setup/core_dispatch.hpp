#pragma once

// The dispatcher of `selka_core_request`: the size and shape of the request, the module
// host's list where the action needs it, "state.lock", the phase rules of each action,
// the write-back when the state changed, and the answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_setup/core_setup.hpp"
#include "core_setup/core_state.hpp"

namespace selka {

// Codes the dispatcher answers itself; the store's and the module host's pass through.
inline constexpr std::string_view kCoreRequestInvalid = "CORE_REQUEST_INVALID";
inline constexpr std::string_view kCorePhaseRequired = "CORE_PHASE_REQUIRED";
inline constexpr std::string_view kCorePhaseLocked = "CORE_PHASE_LOCKED";
inline constexpr std::string_view kCoreArrayInvalid = "CORE_ARRAY_INVALID";
inline constexpr std::string_view kCoreDisclosuresRequired = "CORE_DISCLOSURES_REQUIRED";
inline constexpr std::string_view kCoreBundledReviewLocked = "CORE_BUNDLED_REVIEW_LOCKED";
inline constexpr std::string_view kCoreBundledPreviewChanged = "CORE_BUNDLED_PREVIEW_CHANGED";
inline constexpr std::string_view kCoreBusy = "CORE_BUSY";
inline constexpr std::string_view kLegacyRefreshRequired = "LEGACY_UNVERIFIED_REFRESH_REQUIRED";

// What one blocking task is handed; moved in, so a task cannot be run twice.
struct CoreRequestTask {
    std::string dir;
    std::string window_label;
    JsonBox request;
    Modules modules;
    CoreRequestOptions options;
};

// Calls handle_core_request once with the task's values and answers its answer.
JsonBox run_core_request_task(CoreRequestTask task);

// {"ok": false, "error": "CORE_OWNER_WINDOW_REQUIRED"} for a window other than "main";
// otherwise {"ok": true, "core": answer} or {"ok": false, "error": code}.
JsonBox handle_core_request(std::string_view dir, std::string_view window_label, const Json& request,
                            const Modules& modules, const CoreRequestOptions& options);

// The core answer (the state written as JSON with `complete`, and the preview lists or
// the legacy GPU status where they apply) or a code.
CoreResult<JsonBox> dispatch_core_request(std::string_view dir, const Json& request, const Modules& modules,
                                          const CoreRequestOptions& options);

// The module host's list of shipped modules, taken under the `Modules` mutex (waiting
// as long as it takes) and released before returning. "Module registry lock failed."
// when the mutex is poisoned; the host's opening failure or list failure as its text.
CoreResult<std::vector<JsonBox>> read_core_bundle_status(const Modules& modules);

// The stored state without its stored form; nothing when none is stored.
CoreResult<std::optional<Core>> load_core_record(std::string_view dir);

// Checks the state and stores it written whole in the current form.
CoreResult<void> save_core_record(std::string_view dir, const Core& core);

} // namespace selka
