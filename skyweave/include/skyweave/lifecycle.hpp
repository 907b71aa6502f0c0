#pragma once

// The registry's operations that move a module along its lifecycle: install a
// catalogued build, bind the permissions its owner approved, step it through its
// states, restart it, remove it. Each is one short transaction under the registry lock:
// the journal and (except for removal) the module's manifest are loaded and verified
// again, every check runs before anything changes, the runtime tables change, one or
// more receipts are appended, and the answer is the module's live view (module_health)
// of the last receipt appended. After any failed append the module runs nothing and
// holds no lease.

#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "skyweave/errors.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {

inline constexpr std::string_view kModuleAlreadyInstalled = "MODULE_ALREADY_INSTALLED";
inline constexpr std::string_view kLifecycleTransitionInvalid = "LIFECYCLE_TRANSITION_INVALID";
inline constexpr std::string_view kPermissionDuplicate = "PERMISSION_DUPLICATE";
inline constexpr std::string_view kPermissionUndeclared = "PERMISSION_UNDECLARED";
inline constexpr std::string_view kPermissionBindingIncomplete = "PERMISSION_BINDING_INCOMPLETE";
inline constexpr std::string_view kModuleUnavailable = "MODULE_UNAVAILABLE";

// Installs the catalogue's build: REMOVE for an older build still installed (its
// service stopped), INSTALL with the next instance, AWAIT_PERMISSIONS.
// MODULE_ALREADY_INSTALLED when this build is installed and not removed; the lease's
// codes when another instance drives the module.
RegistryResult<Json> install_module(ModuleRegistry& registry, std::string_view module_id);

// Binds exactly the declared permissions, in any order, none twice (stored sorted):
// PERMISSION_DUPLICATE, PERMISSION_UNDECLARED, PERMISSION_BINDING_INCOMPLETE; only in
// PERMISSIONS (LIFECYCLE_TRANSITION_INVALID).
RegistryResult<Json> bind_module_permissions(ModuleRegistry& registry, std::string_view module_id,
                                             std::span<const std::string> approved);

// One step of the lifecycle. READY starts the module; ACTIVE and QUIET need its held
// lease, its runtime entry and a recorded RUNNING (else MODULE_RECOVERY_REQUIRED) and a
// live service (else HEALTH_HOLD is recorded, the runtime released and the answer is
// MODULE_SERVICE_CRASHED); DISCONNECTED stops it under its lease and releases it.
// BOUND from PERMISSIONS is PERMISSION_BINDING_REQUIRED (binding has its own
// operation); any other pair outside the lifecycle is LIFECYCLE_TRANSITION_INVALID.
RegistryResult<Json> apply_module_transition(ModuleRegistry& registry, std::string_view module_id,
                                             std::string_view target);

// Starts a READY, ACTIVE or QUIET module anew (MODULE_UNAVAILABLE otherwise) and records
// RECOVER, back in READY: the way back after a restart of the application or a hold.
RegistryResult<Json> activate_module(ModuleRegistry& registry, std::string_view module_id);

// Stops the module under its lease and records REMOVE, from any state. Loads no
// manifest, so a build that left the catalogue can still be removed.
// MODULE_NOT_INSTALLED without an unremoved receipt.
RegistryResult<Json> remove_module(ModuleRegistry& registry, std::string_view module_id);

} // namespace selka::skyweave
