#pragma once

// A sealed tree for the lifecycle, status and request tests: modules whose service is the
// containment probe (as a module's service each request's payload tells it how to
// answer), UI-only modules and modules that name each other, under one registry that a
// test can drop and open again as an application restart would.

#include <signal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_tree.hpp"
#include "platform/json_full.hpp"
#include "registry_outcome.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/module_service.hpp"
#include "support/processes.hpp"

namespace selka::skyweave::test {

// The service module and the UI-only module of every tree, as ModuleTree names them.
inline const std::string kService(kServiceModule);
inline const std::string kUi(kUiModule);

struct FakeModule {
    std::string id;
    bool with_service = true;
    std::vector<std::string> dependencies = {};
    std::optional<std::vector<std::string>> permissions = std::nullopt; // none: the template's
    std::string version = "1.0.0";
};

class LifecycleWorld {
public:
    // The service module and the UI-only module, unless a test names its own.
    explicit LifecycleWorld(std::vector<FakeModule> modules = {{kService}, {kUi, false}}) {
        seal(std::move(modules));
        registry_.emplace(tree_.must_open());
    }

    ModuleRegistry& registry() { return *registry_; }
    const ModuleTree& tree() const { return tree_; }

    // Lays the catalogue out again with these modules; the open registry keeps the digest
    // it took, so call restart() after it.
    void seal(std::vector<FakeModule> modules) {
        std::vector<ModuleSource> sources;
        for (const FakeModule& module : modules) {
            ModuleSource source = tree_.module_source(module.id, module.with_service);
            source.manifest["dependencies"] = module.dependencies;
            source.manifest["module_version"] = module.version;
            if (module.permissions) source.manifest["permissions"] = *module.permissions;
            sources.push_back(std::move(source));
        }
        tree_.seal(sources);
    }

    // The application ends (every service with its registry) and starts again.
    void restart() {
        registry_.reset();
        registry_.emplace(tree_.must_open());
    }

    // Installs, binds the declared permissions and steps the module up to `target`
    // (PERMISSIONS, BOUND, READY, ACTIVE, QUIET or DISCONNECTED); throws when a step fails.
    void bring_to(const std::string& id, std::string_view target) {
        must(install_module(registry(), id), "install " + id);
        if (target == "PERMISSIONS") return;
        const Manifest manifest = load_module_manifest(registry(), id).value();
        must(bind_module_permissions(registry(), id, manifest.permissions), "bind " + id);
        for (std::string_view state : {"READY", "ACTIVE", "QUIET", "DISCONNECTED"}) {
            if (target == "BOUND") return;
            must(apply_module_transition(registry(), id, state), std::string(state) + " " + id);
            if (target == state) return;
        }
    }

    // The pid of the module's service as the registry holds it; 0 when none.
    pid_t service_pid(const std::string& id) const {
        const auto found = registry_->running_services.find(id);
        return found == registry_->running_services.end() ? 0 : found->second.process.pid();
    }

    bool service_running(const std::string& id) const {
        const auto found = registry_->running_services.find(id);
        return found != registry_->running_services.end() && service_is_alive(found->second);
    }

    // Kills the module's service from outside and waits until it has ended.
    void kill_service(const std::string& id) const {
        const pid_t pid = service_pid(id);
        if (pid <= 0 || ::kill(pid, SIGKILL) != 0) throw std::runtime_error("no service to kill for " + id);
        if (!selka::test::poll_until([&] { return !service_running(id); }))
            throw std::runtime_error("the service of " + id + " did not end");
    }

    // The journal's receipts as values, in order.
    std::vector<Json> receipts() const {
        std::vector<Json> values;
        for (const std::string& line : journal_lines(tree_.root()))
            if (!line.empty()) values.push_back(Json::parse(line));
        return values;
    }

    // "EVENT/health" of each receipt after the first `from`.
    std::vector<std::string> events_since(std::size_t from) const {
        std::vector<std::string> events;
        const std::vector<Json> all = receipts();
        for (std::size_t i = from; i < all.size(); ++i)
            events.push_back(all[i]["event"].get<std::string>() + "/" + all[i]["health"].get<std::string>());
        return events;
    }

    static Json must(RegistryResult<Json> result, const std::string& what) {
        if (!result) throw std::runtime_error(what + ": " + result.error().code);
        return std::move(*result);
    }

private:
    ModuleTree tree_;
    std::optional<ModuleRegistry> registry_;
};

// Whether `view` holds every member of `expected` with an equal value; the first
// difference otherwise.
inline std::string members_differ(const Json& view, const Json& expected) {
    for (const auto& [key, value] : expected.items()) {
        if (!view.contains(key)) return "missing " + key;
        if (view.at(key) != value) return key + " is " + view.at(key).dump() + ", not " + value.dump();
    }
    return "";
}

// The module's view in a status document; null when it lists none.
inline Json status_view(const Json& status, const Json& module_id) {
    for (const Json& view : status.at("modules"))
        if (view.at("module_id") == module_id) return view;
    return nullptr;
}

} // namespace selka::skyweave::test
