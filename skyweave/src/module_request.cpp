#include "skyweave/module_request.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "registry_operation.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/module_dependencies.hpp"
#include "skyweave/module_runtime.hpp"
#include "skyweave/module_service.hpp"
#include "skyweave/record_reader.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

// The request as the host hands it over; only `payload` reaches the service.
struct ModuleRequest {
    std::string operation;
    std::string scope;
    Json payload;
    std::optional<std::string> host;
};

RegistryResult<ModuleRequest> read_module_request(const Json& value) {
    RecordReader reader(value, kModuleRequestInvalid);
    ModuleRequest request;
    request.operation = TRY(reader.text("operation"));
    request.scope = TRY(reader.text("scope"));
    request.payload = *TRY(reader.value("payload"));
    request.host = TRY(reader.optional_text("host"));
    TRY(reader.finish());
    if (!is_bounded_text(request.operation)) return registry_failure(kModuleRequestInvalid);
    const bool local = request.scope == "local" && !request.host;
    if (!local && request.scope != "network") return registry_failure(kModuleRequestInvalid);
    return request;
}

// The checks of the module's recorded state, binding, dependencies and network
// declaration, in their order; the receipt they passed on.
RegistryResult<void> check_module_standing(const ModuleRegistry& registry, std::string_view module_id,
                                           const Manifest& manifest, const Receipt& current,
                                           const ReceiptJournal& journal, const ModuleRequest& request) {
    if (!is_started_state(current.state)) return registry_failure(kModuleUnavailable);
    TRY(check_permission_binding(manifest.permissions, current.permissions));
    std::set<std::string> path;
    TRY(check_module_dependencies(registry, module_id, manifest, journal, path));
    if (request.scope == "network") {
        if (current.state != "ACTIVE") return registry_failure(kModuleNetworkInactive);
        const auto& hosts = manifest.network_hosts;
        if (!request.host || std::find(hosts.begin(), hosts.end(), *request.host) == hosts.end())
            return registry_failure(kModuleNetworkHostUndeclared);
    }
    return {};
}

// What runs for the module must be what the journal recorded: a live runtime entry
// under a held lease, a service, and the service of the recorded installation.
RegistryResult<ServiceRecord*> running_service(ModuleRegistry& registry, const std::string& module_id,
                                               const Manifest& manifest, const Receipt& current) {
    const bool has_entry =
        registry.running_services.contains(module_id) || registry.running_ui_only.contains(module_id);
    if (current.health != "RUNNING" || !has_entry) return registry_failure(kModuleRecoveryRequired);
    TRY(find_module_lease(registry, module_id));
    if (manifest.service_entrypoint.empty()) return registry_failure(kModuleServiceUnavailable);
    const auto service = registry.running_services.find(module_id);
    if (service == registry.running_services.end() || service->second.instance != current.instance)
        return registry_failure(kModuleInstanceConflict);
    return &service->second;
}

} // namespace

RegistryResult<Json> dispatch_module_request(ModuleRegistry& registry, std::string_view module_id,
                                             const Json& request_value, const RequestLimits& limits) {
    const ModuleRequest request = TRY(read_module_request(request_value));
    // The payload is written again for sending; here only its size is judged, before
    // anything waits for the lock.
    if (TRY(canonical_json_text(request.payload)).size() >= kMaxServiceLineBytes)
        return registry_failure(kModuleRequestTooLarge);

    // Held for the whole exchange.
    OperationFrame frame = TRY(begin_operation(registry));
    const Manifest manifest = TRY(load_module_manifest(registry, module_id));
    const Receipt current = TRY(find_installed_module(registry.catalogue, frame.journal, module_id));
    TRY(check_module_standing(registry, module_id, manifest, current, frame.journal, request));
    const std::string id(module_id);
    ServiceRecord* service = TRY(running_service(registry, id, manifest, current));

    const auto limit = request.scope == "network" ? limits.network : limits.local;
    auto reply = exchange_module_message(*service, request.payload, limit);
    if (reply) return reply;
    return tl::make_unexpected(hold_module(registry, frame.journal, current, reply.error().code));
}

} // namespace selka::skyweave
