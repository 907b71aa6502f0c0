// The dependency check over sealed UI-only modules that name each other, each brought
// to its place in the lifecycle by real receipts and started by the registry.
#include "skyweave/module_dependencies.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_tree.hpp"
#include "platform/json_full.hpp"
#include "registry_outcome.hpp"
#include "skyweave/module_runtime.hpp"

namespace selka::skyweave {
namespace {

using selka::test::outcome_of;
using test::ModuleTree;

// Bound modules have their receipts up to BIND; Running ones also have the TRANSITION receipt and
// are started.
enum class Stage { Bound, Running };

struct ModuleSetup {
    std::vector<std::string> dependencies;
    Stage stage = Stage::Running;
    std::vector<std::string> bound; // empty: the declared permissions
};

ModuleSetup running(std::vector<std::string> dependencies = {}) {
    return ModuleSetup{std::move(dependencies), Stage::Running, {}};
}
// Installed and bound, never started.
ModuleSetup stopped(std::vector<std::string> dependencies = {}) {
    return ModuleSetup{std::move(dependencies), Stage::Bound, {}};
}
ModuleSetup running_bound_to(std::vector<std::string> permissions) {
    return ModuleSetup{{}, Stage::Running, std::move(permissions)};
}

// Version and seal come from the registry's catalogue, so the receipt names the module exactly as
// it was sealed. The instance is 1 throughout, the same number bring_up gives to
// start_module_service.
Receipt receipt_for(const ModuleRegistry& registry, const std::string& id, std::string event,
                    std::string state, std::string health, std::vector<std::string> permissions) {
    Receipt r;
    r.module_id = id;
    r.module_version = registry.catalogue.at(id).module_version;
    r.module_sha256 = registry.catalogue.at(id).module_sha256;
    r.instance = 1;
    r.event = std::move(event);
    r.state = std::move(state);
    r.health = std::move(health);
    r.permissions = std::move(permissions);
    return r;
}

// Installs, binds and (for Running) starts the module, as the lifecycle would.
void bring_up(ModuleRegistry& registry, const std::string& id, const ModuleSetup& setup) {
    const Manifest manifest = load_module_manifest(registry, id).value();
    // An empty list stands for the declared permissions, so no case can ask for a binding to none
    // at all.
    const auto permissions = setup.bound.empty() ? manifest.permissions : setup.bound;
    // The journal is read only once the lock is held, and the lock lasts until the function
    // returns, so the receipts and the start work on one unbroken view of the registry.
    const RegistryLock lock = lock_registry(registry.root, test::kTestLockWait).value();
    ReceiptJournal journal = load_registry(registry).value();
    const std::vector<Receipt> steps = {
        receipt_for(registry, id, "INSTALL", "VERIFIED", "VERIFIED", {}),
        receipt_for(registry, id, "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS", {}),
        receipt_for(registry, id, "BIND", "BOUND", "BOUND", permissions),
        receipt_for(registry, id, "TRANSITION", "READY", "RUNNING", permissions),
    };
    // The first three receipts end at BOUND; only a running module gets the fourth, READY.
    const std::size_t count = setup.stage == Stage::Running ? steps.size() : 3;
    for (std::size_t i = 0; i < count; ++i)
        append_lifecycle_receipt(registry.root, journal, steps[i]).value();
    if (setup.stage == Stage::Running) {
        // A failed ASSERT_EQ leaves only this function, which has to return void for it.
        ASSERT_EQ(outcome_of(start_module_service(registry, id, manifest, 1)), "ok");
    }
}

TEST(ModuleDependencies, EachChainHasItsOutcome) {
    struct Case {
        const char* name;
        // The map sorts its ids, so alpha is installed and started before the modules it depends
        // on. bring_up expects that start to succeed, so an unmet dependency is found by the check
        // and not by the start.
        std::map<std::string, ModuleSetup> modules; // sealed in this order of ids
        std::string checked;
        std::string expected;
    };
    // In the diamond, delta is reached through beta and again through gamma, and that is no cycle:
    // only an id met again on its own chain is one. In the cycle with beta stopped, the step from
    // alpha to beta already fails, so the way back to alpha does not count.
    const std::vector<Case> cases = {
        {"no dependencies", {{"alpha", running()}, {"beta", stopped()}}, "alpha", "ok"},
        {"one running dependency", {{"alpha", running({"beta"})}, {"beta", running()}}, "alpha", "ok"},
        {"a cycle of two running modules",
         {{"alpha", running({"beta"})}, {"beta", running({"alpha"})}},
         "alpha",
         "MODULE_DEPENDENCY_CYCLE"},
        {"a cycle with one module stopped",
         {{"alpha", running({"beta"})}, {"beta", stopped({"alpha"})}},
         "alpha",
         "MODULE_DEPENDENCY_UNAVAILABLE"},
        {"a dependency not running",
         {{"alpha", running({"beta"})}, {"beta", stopped()}},
         "alpha",
         "MODULE_DEPENDENCY_UNAVAILABLE"},
        {"a dependency outside the catalogue", {{"alpha", running({"gamma"})}}, "alpha", "MODULE_UNKNOWN"},
        {"a dependency bound to other permissions",
         {{"alpha", running({"beta"})}, {"beta", running_bound_to({"beta.other"})}},
         "alpha",
         "PERMISSION_BINDING_REQUIRED"},
        {"a diamond",
         {{"alpha", running({"beta", "gamma"})},
          {"beta", running({"delta"})},
          {"gamma", running({"delta"})},
          {"delta", running()}},
         "alpha",
         "ok"},
        {"a dependency of a dependency not running",
         {{"alpha", running({"beta"})}, {"beta", running({"gamma"})}, {"gamma", stopped()}},
         "alpha",
         "MODULE_DEPENDENCY_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        ModuleTree tree;
        std::vector<test::ModuleSource> sources;
        for (const auto& [id, setup] : c.modules) {
            test::ModuleSource source = tree.module_source(id, false);
            source.manifest["dependencies"] = setup.dependencies;
            sources.push_back(std::move(source));
        }
        // The dependencies go into the manifests before sealing, so that the seals cover them.
        tree.seal(sources);
        ModuleRegistry registry = tree.must_open();
        for (const auto& [id, setup] : c.modules)
            bring_up(registry, id, setup);

        const RegistryLock lock = lock_registry(registry.root, test::kTestLockWait).value();
        // Loaded again, because each bring_up worked on a journal of its own.
        const ReceiptJournal journal = load_registry(registry).value();
        const Manifest manifest = load_module_manifest(registry, c.checked).value();
        std::set<std::string> path;
        EXPECT_EQ(outcome_of(check_module_dependencies(registry, c.checked, manifest, journal, path)),
                  c.expected)
            << c.name;
        // `path` carries the chain being followed. It has to be empty again after a refusal as
        // well as after a success, so an id that was entered must be taken out on either way back.
        EXPECT_TRUE(path.empty()) << c.name;
    }
}

} // namespace
} // namespace selka::skyweave
