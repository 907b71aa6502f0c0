#pragma once

// The application's side of the module registry. The setup step opens it once and keeps
// it (or the text of its failed opening) as the managed `Modules` for the life of the
// process; every piece of module work takes the `Modules` mutex first and then, inside
// each registry operation, the registry's own lock file. Over the bare registry the host
// adds the gate on a completed core setup, the binding of a module to what the owner
// accepted during setup, and the in-memory marks of modules whose owner-granted ACTIVE
// state is to come back after their service was restarted.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "modules/bundle_review.hpp"
#include "modules/core_bundle_status.hpp"
#include "platform/json.hpp"
#include "skyweave/module_request.hpp"
#include "skyweave/registry.hpp"

namespace selka {

inline constexpr std::string_view kOwnerEnablementRequired =
    "Owner enablement is required before activation.";
inline constexpr std::string_view kReinstallBeforeActivating = "Reinstall the module before activating it.";
inline constexpr std::string_view kDisconnectBeforeReinstalling =
    "Disconnect the module before reinstalling it.";
inline constexpr std::string_view kModuleIdentityUnavailable = "Module identity is unavailable";
inline constexpr std::string_view kModuleUnknown = "MODULE_UNKNOWN";
// The display state of every module while core setup is not complete.
inline constexpr std::string_view kHoldState = "HOLD";

// The opened host. Used only with the `Modules` mutex held.
struct RegistryModuleHost final : ModuleHost {
    RegistryModuleHost(skyweave::ModuleRegistry opened, std::string setup_dir, CoreSetupGate setup_gate)
        : registry(std::move(opened)), core_dir(std::move(setup_dir)), gate(std::move(setup_gate)) {}

    CoreBundleStatus core_bundle_status() override;

    skyweave::ModuleRegistry registry;
    std::string core_dir; // the core setup state directory: the registry root's parent + "core"
    // Modules that were ACTIVE when their service had to be restarted, to be made ACTIVE
    // again once the module confirms the owner's enablement. Never written to disk.
    std::set<std::string> owner_enabled;
    CoreSetupGate gate;
    // How long a request to a module's service may take; only tests lengthen it.
    skyweave::RequestLimits request_limits;
};

// Opens the registry at `registry_root` over the catalogue in `catalogue_dir`: the host,
// or the registry's code text (CORE_STATE_CUSTODY for a root without a parent).
HostResult<std::unique_ptr<RegistryModuleHost>>
open_registry_host(std::string_view catalogue_dir, std::string_view registry_root, CoreSetupGate gate,
                   std::chrono::nanoseconds lock_wait = skyweave::kRegistryLockWait);

// The managed object: the opened host, or the text of its failure, which every later
// use answers. Never stops start-up.
Modules open_module_host(std::string_view catalogue_dir, std::string_view registry_root, CoreSetupGate gate);

// Runs `work` on the opened host with the mutex held (a blocking wait): "Module
// registry lock failed." when the mutex is poisoned, the stored text when the host
// failed to open. An exception from `work` poisons the mutex and passes on.
HostResult<Json> with_registry_host(const Modules& modules,
                                    const std::function<HostResult<Json>(RegistryModuleHost&)>& work);

// The body of `selka_module_transition`: QUIET or DISCONNECTED (before setup is
// complete: removal), READY or REINSTALL; anything else is refused. See the roads in
// module_host.cpp.
HostResult<Json> transition_module(RegistryModuleHost& host, std::string_view module_id,
                                   std::string_view target);

// The body of `selka_modules_list`: the status document, each view marked with
// `hash_verified` and `permissions_bound`, and held ("HOLD" with its reason, the
// registry's state in `lifecycle_state`) while setup is not complete.
Json list_module_views(RegistryModuleHost& host);

// Setup is complete, the registry lists the module and it is still what setup accepted.
HostResult<void> require_known_module(RegistryModuleHost& host, std::string_view module_id);

// Removes an installed module; a module never installed or already removed answers its
// view unchanged.
HostResult<Json> remove_host_module(RegistryModuleHost& host, std::string_view module_id);

} // namespace selka
