#pragma once

// What the open registry runs for its started modules: a module with a service runs it
// contained (module_service.hpp) from its sealed program, with its own private state
// directory; a module with only a UI is marked started. Either way the module's lease
// is held while it is started, so no other application instance drives it meanwhile.
// Everything here runs under the module host's mutex and the registry lock.

#include <cstdint>
#include <string_view>

#include "skyweave/errors.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {

// Starts (or starts again) the module for `instance`: takes its lease (its errors
// unchanged), stops what ran for it before, then marks a UI-only module started, or
// makes `<root>/modules/<id>` (STATE_PATH_INVALID) and starts the manifest's service from
// `<catalogue>/<id>` with the four variables, the copy run being the one hashed against
// the manifest (MODULE_FILE_HASH_MISMATCH, MODULE_EXECUTABLE_INVALID, the codes of
// open_module_file, MODULE_SERVICE_SPAWN_FAILED). A failure after the lease was taken
// leaves the module without a lease and without a runtime entry.
RegistryResult<void> start_module_service(ModuleRegistry& registry, std::string_view module_id,
                                          const Manifest& manifest, std::uint64_t instance);

// The module holds a lease that still verifies and is either started without a service
// or has a service that was not stopped and still runs in its containment.
bool check_service_alive(const ModuleRegistry& registry, std::string_view module_id);

// Stops and forgets what the registry runs for the module (its UI-only mark, its
// service), keeping its lease. Never fails.
void stop_module_runtime(ModuleRegistry& registry, std::string_view module_id);

// Forgets everything the registry runs for the module: its UI-only mark, its service
// (stopped) and its lease (released). Never fails.
void release_module_runtime(ModuleRegistry& registry, std::string_view module_id);

} // namespace selka::skyweave
