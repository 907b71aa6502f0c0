/*
 * Starts, checks and stops what runs for a module, keeping three maps of the registry in step:
 * running_services, running_ui_only and held_leases. A start takes the lease first, clears the
 * former runtime, records either a spawned service or, for a module without one, just its instance
 * number, and stores the lease last. A module counts as alive only while its lease verifies and
 * one of the two runtime maps still vouches for it.
 */
#include "skyweave/module_runtime.hpp"

#include <string>

#include "platform/try.hpp"
#include "skyweave/module_files.hpp"
#include "skyweave/module_service.hpp"

namespace selka::skyweave {
namespace {

// The service's part of a start: its state directory, then the program it runs.
RegistryResult<ServiceRecord> spawn_for(const ModuleRegistry& registry, const std::string& module_id,
                                        const Manifest& manifest, std::uint64_t instance) {
    const std::string state_dir = join_path(join_path(registry.root, kModulesDirName), module_id);
    TRY(ensure_registry_dir(state_dir));
    const std::string module_dir = join_path(registry.catalogue_dir, module_id);
    HeldFile program = TRY(open_module_file(join_path(module_dir, manifest.service_entrypoint)));
    // A valid manifest always lists its service among its files.
    const auto declared = manifest.files.find(manifest.service_entrypoint);
    if (declared == manifest.files.end()) return registry_failure(kModuleFileHashMismatch);
    const ServiceLaunch launch = TRY(describe_module_service(program.path, state_dir, module_id, module_dir));
    return spawn_module_service(launch, std::move(program), declared->second, instance);
}

} // namespace

RegistryResult<void> start_module_service(ModuleRegistry& registry, std::string_view module_id,
                                          const Manifest& manifest, std::uint64_t instance) {
    // Any failure below drops this lease, which releases it.
    Lease lease = TRY(acquire_module_lease(registry, module_id));
    const std::string id(module_id);
    // An old entry has to go first: emplace below would leave it in place and drop the new one.
    stop_module_runtime(registry, id);
    if (manifest.service_entrypoint.empty()) {
        registry.running_ui_only.emplace(id, instance);
    } else {
        ServiceRecord record = TRY(spawn_for(registry, id, manifest, instance));
        registry.running_services.emplace(id, std::move(record));
    }
    // Reached only once the runtime entry stands, so a failed spawn never stores the new lease.
    registry.held_leases.insert_or_assign(id, std::move(lease));
    return {};
}

bool check_service_alive(const ModuleRegistry& registry, std::string_view module_id) {
    const std::string id(module_id);
    const auto lease = registry.held_leases.find(id);
    if (lease == registry.held_leases.end() || !verify_lease(registry.root, module_id, lease->second))
        return false;
    // There is no process to ask here, so the verified lease and the entry are enough.
    if (registry.running_ui_only.contains(id)) return true;
    const auto service = registry.running_services.find(id);
    return service != registry.running_services.end() && service_is_alive(service->second);
}

// Leaves held_leases alone; release_module_runtime is the variant that gives up the lease too.
void stop_module_runtime(ModuleRegistry& registry, std::string_view module_id) {
    const std::string id(module_id);
    registry.running_ui_only.erase(id);
    registry.running_services.erase(id); // dropping the record stops the service
}

void release_module_runtime(ModuleRegistry& registry, std::string_view module_id) {
    const std::string id(module_id);
    // The service stops while the lease is still held, so the lease is never free with the old
    // process running.
    stop_module_runtime(registry, id);
    registry.held_leases.erase(id);
}

} // namespace selka::skyweave
