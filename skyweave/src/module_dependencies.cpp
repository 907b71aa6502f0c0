/*
 * Walks a module's dependencies depth first and stops at the first failure. Each dependency must
 * pass its own check before its manifest is followed further; the starting module gets only the
 * cycle test. The shared path set holds the chain being walked.
 */
#include "skyweave/module_dependencies.hpp"

#include "platform/try.hpp"
#include "skyweave/module_runtime.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

// One dependency, before its own dependencies are walked.
RegistryResult<Manifest> check_dependency(const ModuleRegistry& registry, const std::string& dependency,
                                          const ReceiptJournal& journal) {
    Manifest manifest = TRY(load_module_manifest(registry, dependency));
    auto installed = find_installed_module(registry.catalogue, journal, dependency);
    if (!installed || !is_started_state(installed->state) || installed->health != "RUNNING" ||
        !check_service_alive(registry, dependency))
        return registry_failure(kModuleDependencyUnavailable);
    TRY(check_permission_binding(manifest.permissions, installed->permissions));
    return manifest;
}

} // namespace

RegistryResult<void> check_module_dependencies(const ModuleRegistry& registry, std::string_view module_id,
                                               const Manifest& manifest, const ReceiptJournal& journal,
                                               std::set<std::string>& path) {
    const std::string id(module_id);
    // With A → B → A the second insert of A fails. This return leaves the entry alone, as the
    // outer call for A erases it.
    if (!path.insert(id).second) return registry_failure(kModuleDependencyCycle);
    for (const std::string& dependency : manifest.dependencies) {
        // No TRY here: an early return would leave id in the caller's set.
        auto checked = check_dependency(registry, dependency, journal);
        auto walked = checked ? check_module_dependencies(registry, dependency, *checked, journal, path)
                              : RegistryResult<void>(tl::make_unexpected(checked.error()));
        if (!walked) {
            path.erase(id);
            return walked;
        }
    }
    // Erased so that a dependency shared by two branches is walked again, not taken for a cycle.
    path.erase(id);
    return {};
}

} // namespace selka::skyweave
