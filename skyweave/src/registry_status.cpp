/*
 * Builds the JSON status of every catalogued module from the catalogue, the receipt journal and
 * the running services. For each row, base_view picks one of three forms, and add_manifest_parts
 * then adds the manifest and, for started modules, the dependency result. Both work on one
 * journal, loaded under the registry lock that module_status_views holds throughout. Most problems
 * of a single module are written into its own view, while registry_status turns a failure of the
 * whole call into a report of its own.
 */
#include "skyweave/registry_status.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/module_dependencies.hpp"
#include "skyweave/module_runtime.hpp"

namespace selka::skyweave {
namespace {

// Form B: a catalogued module the journal has never recorded.
Json available_view(const CatalogueRow& row) {
    return Json{{"module_id", row.module_id},
                {"module_version", row.module_version},
                {"module_sha256", row.module_sha256},
                {"state", "AVAILABLE"},
                {"health", "AVAILABLE"},
                {"instance", std::uint64_t{0}},
                {"removed", false},
                {"service_pid", nullptr}};
}

// Form C: the journal last recorded another build than the catalogue now ships; that
// installation is held until the new build is installed over it.
Json quarantined_view(const CatalogueRow& row, const Receipt& latest) {
    // Starting from the available form keeps "instance" at 0 and the catalogue's version in
    // "module_version". With 1.0.0 in the journal and 1.1.0 in the catalogue, the view shows 1.1.0
    // and puts 1.0.0 under "historical_module_version".
    Json view = available_view(row);
    view["health"] = "HOLD";
    view["epoch_status"] = "QUARANTINED_BUILD";
    view["historical_instance"] = latest.instance;
    view["historical_module_version"] = latest.module_version;
    view["historical_module_sha256"] = latest.module_sha256;
    return view;
}

Json base_view(const ModuleRegistry& registry, const CatalogueRow& row, const ReceiptJournal& journal) {
    const auto latest = journal.latest.find(row.module_id);
    if (latest == journal.latest.end()) return available_view(row);
    const Receipt& receipt = latest->second;
    // The digest counts as well as the version, so a rebuilt module that kept its version number
    // is quarantined too.
    if (receipt.module_version != row.module_version || receipt.module_sha256 != row.module_sha256)
        return quarantined_view(row, receipt);
    return module_health(registry, receipt);
}

// The manifest part, and the dependency part for a started module.
RegistryResult<void> add_manifest_parts(const ModuleRegistry& registry, const std::string& module_id,
                                        const ReceiptJournal& journal, Json& view) {
    auto manifest = load_module_manifest(registry, module_id);
    // A manifest that does not load is reported inside the view and the call still succeeds, so
    // one broken module does not hide the others.
    if (!manifest) {
        view["manifest_status"] = "HOLD";
        view["manifest_error"] = manifest.error().code;
        return {};
    }
    Json value = manifest_to_value(*manifest);
    // Only whether canonical text can be made matters here; the text itself is dropped. Unlike a
    // manifest that does not load, this failure ends the whole status call.
    if (!canonical_json_text(value)) return registry_failure(kManifestInvalid);
    view["manifest_status"] = "VERIFIED";
    view["manifest"] = std::move(value);
    view["ui_surfaces"] = manifest->ui_surfaces;
    view["entrypoints"] = Json{{"service", manifest->entrypoints.service}, {"ui", manifest->entrypoints.ui}};
    view["permissions_declared"] = manifest->permissions;
    view["network_hosts"] = manifest->network_hosts;
    if (!is_started_state(view.at("state").get_ref<const std::string&>())) return {};
    std::set<std::string> path;
    // A failed dependency overrides the health set earlier, even "RUNNING", but leaves "state" as
    // it was.
    if (auto checked = check_module_dependencies(registry, module_id, *manifest, journal, path); !checked) {
        view["health"] = "HOLD";
        view["dependency_error"] = checked.error().code;
    }
    return {};
}

} // namespace

// Starts from what the receipt recorded and corrects it by what runs now. Only the view changes;
// the receipt stays as it is.
Json module_health(const ModuleRegistry& registry, const Receipt& receipt) {
    Json view = receipt_to_value(receipt);
    const auto service = registry.running_services.find(receipt.module_id);
    const bool has_record = service != registry.running_services.end();
    // Null means no service record. With a record, a negative pid is shown as 0, since casting -1
    // to an unsigned 64-bit number would give 18446744073709551615.
    view["service_pid"] = has_record
                              ? Json(static_cast<std::uint64_t>(std::max(service->second.process.pid(), 0)))
                              : Json(nullptr);
    // Only a recorded "RUNNING" is tested against the live service. If the check fails, a known
    // service gives "HOLD", and one this registry has no record of gives "RECOVERY_REQUIRED".
    if (receipt.health == "RUNNING" && !check_service_alive(registry, receipt.module_id))
        view["health"] = has_record ? "HOLD" : "RECOVERY_REQUIRED";
    return view;
}

RegistryResult<Json> module_status_views(const ModuleRegistry& registry) {
    // Held until this returns, whichever way.
    const RegistryLock lock = TRY(lock_registry(registry.root, registry.lock_wait));
    const ReceiptJournal journal = TRY(load_registry(registry));
    Json modules = Json::array();
    // The catalogue drives the loop, so a module that has receipts but is no longer catalogued
    // does not appear.
    for (const auto& [module_id, row] : registry.catalogue) {
        Json view = base_view(registry, row, journal);
        TRY(add_manifest_parts(registry, module_id, journal, view));
        modules.push_back(std::move(view));
    }
    // The digest of the last receipt in the journal, or null while there is none.
    const Json head = journal.receipts.empty() ? Json(nullptr) : Json(journal.receipts.back().receipt_sha256);
    return Json{{"schema", std::string(kRegistryStatusSchema)},
                {"modules", std::move(modules)},
                {"privilege_isolation", std::string(kPrivilegeIsolation)},
                {"authority_effect", std::string(kNoAuthority)},
                {"Quarry_access", std::string(kNoAuthority)},
                {"receipt_head", head}};
}

// Always answers with a JSON object. An empty "modules" beside "error" means the status could not
// be read, for example because the lock was busy, and not that there are no modules.
Json registry_status(const ModuleRegistry& registry) {
    auto status = module_status_views(registry);
    if (status) return std::move(*status);
    return Json{{"schema", std::string(kRegistryStatusSchema)},
                {"modules", Json::array()},
                {"health", "HOLD"},
                {"error", status.error().code},
                {"privilege_isolation", std::string(kPrivilegeIsolation)}};
}

} // namespace selka::skyweave
