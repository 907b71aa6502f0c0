/*
 * Carries out the page's module work on the registry. A command enters through with_registry_host,
 * which holds the mutex while list_module_views or transition_module runs. A stop becomes a
 * transition, or a removal before setup is complete; a start passes require_known_module and then
 * takes ready_road or reinstall_road, whose binding paths end in bind_and_report. Functions that
 * receive a RegistryModuleHost take no lock themselves and rely on their caller holding it.
 */
#include "modules/module_host.hpp"

#include <filesystem>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/registry_status.hpp"

namespace selka {

using namespace lifecycle;

namespace {

// A target the page may ask for, not a lifecycle state: it selects reinstall_road and is never
// handed to the registry as a transition.
constexpr std::string_view kReinstall = "REINSTALL";

bool awaits_binding(std::string_view state) {
    return state == kBound || state == kPermissions;
}

// BOUND is not among these states, so list_module_views shows permissions_bound as false until a
// bound module has moved on to READY.
bool is_started(std::string_view state) {
    return state == kReady || state == kActive || state == kQuiet;
}

// Binds and starts a module that setup accepted, then answers the whole document.
HostResult<Json> bind_and_report(RegistryModuleHost& host, std::string_view module_id) {
    TRY(verify_module_permissions(host.registry, host.gate, host.core_dir, module_id));
    return skyweave::registry_status(host.registry);
}

// Expects require_known_module to have passed, as transition_module arranges. The binding paths
// check the setup records again, but the closing activate_module call has no such check in front
// of it here.
HostResult<Json> ready_road(RegistryModuleHost& host, std::string_view module_id) {
    const std::string state = module_state_of(host.registry, module_id);
    if (awaits_binding(state)) return bind_and_report(host, module_id);
    if (state == kAvailable) {
        TRY(registry_step(skyweave::install_module(host.registry, module_id)));
        return bind_and_report(host, module_id);
    }
    // Installed but never moved on to its permissions (that step failed after the
    // install): without this step the module could neither start nor be reinstalled.
    if (state == kVerified) {
        TRY(registry_step(skyweave::apply_module_transition(host.registry, module_id, kPermissions)));
        return bind_and_report(host, module_id);
    }
    if (state == kDisconnected) return tl::make_unexpected(std::string(kReinstallBeforeActivating));
    return registry_step(skyweave::activate_module(host.registry, module_id));
}

HostResult<Json> reinstall_road(RegistryModuleHost& host, std::string_view module_id) {
    const std::string state = module_state_of(host.registry, module_id);
    // A module left between its install and its binding is only finished here, so a repeated
    // REINSTALL completes the earlier one without another removal.
    if (awaits_binding(state)) return bind_and_report(host, module_id);
    if (state != kDisconnected) return tl::make_unexpected(std::string(kDisconnectBeforeReinstalling));
    const Json status = skyweave::registry_status(host.registry);
    const Json* view = find_module_view(status, module_id);
    if (view == nullptr) return tl::make_unexpected(std::string(kModuleIdentityUnavailable));
    // Only a literal true skips the removal. An absent member reads as null, which differs from
    // true, so remove_module still runs before the install.
    if (member_or_null(*view, "removed") != true)
        TRY(registry_step(skyweave::remove_module(host.registry, module_id)));
    TRY(registry_step(skyweave::install_module(host.registry, module_id)));
    return bind_and_report(host, module_id);
}

void mark_owner_enabled(RegistryModuleHost& host, std::string_view module_id, bool enabled) {
    if (enabled)
        host.owner_enabled.insert(std::string(module_id));
    else
        host.owner_enabled.erase(std::string(module_id));
}

} // namespace

CoreBundleStatus RegistryModuleHost::core_bundle_status() {
    // The qualification is needed: inside the class the plain name finds this member, which takes
    // no argument, and hides the free function.
    return ::selka::core_bundle_status(registry);
}

HostResult<std::unique_ptr<RegistryModuleHost>> open_registry_host(std::string_view catalogue_dir,
                                                                   std::string_view registry_root,
                                                                   CoreSetupGate gate,
                                                                   std::chrono::nanoseconds lock_wait) {
    auto registry = skyweave::open_module_registry(catalogue_dir, registry_root, lock_wait);
    if (!registry) return tl::make_unexpected(skyweave::format_module_error(registry.error()));
    // A root of "/data/registry" gives the setup directory "/data/core". A bare "registry" has an
    // empty parent and is refused, and the registry opened above is released on return.
    const std::filesystem::path parent = std::filesystem::path(registry_root).parent_path();
    if (parent.empty()) return tl::make_unexpected(std::string(kCoreStateCustody));
    return std::make_unique<RegistryModuleHost>(std::move(*registry), (parent / kCoreSetupDirName).string(),
                                                std::move(gate));
}

Modules open_module_host(std::string_view catalogue_dir, std::string_view registry_root, CoreSetupGate gate) {
    auto opened = open_registry_host(catalogue_dir, registry_root, std::move(gate));
    if (!opened) return make_modules(tl::make_unexpected(std::move(opened.error())));
    return make_modules(std::unique_ptr<ModuleHost>(std::move(*opened)));
}

// The lock guard outlives the call to work, and the result is returned by value, so a caller can
// use it after the mutex is free.
HostResult<Json> with_registry_host(const Modules& modules,
                                    const std::function<HostResult<Json>(RegistryModuleHost&)>& work) {
    if (!modules.shared) throw std::logic_error("the Modules state holds no module host slot");
    auto slot = modules.shared->lock();
    if (!slot) return tl::make_unexpected(std::string(kModuleRegistryLockFailed));
    // The text is copied out, not moved, so each later command gets the same failure.
    if (!(*slot)->host) return tl::make_unexpected((*slot)->host.error());
    // Only the start-up stand-in is not a registry host; it has no modules to work on.
    auto* host = dynamic_cast<RegistryModuleHost*>((*slot)->host->get());
    if (host == nullptr) return tl::make_unexpected(std::string(kCoreBundlesUnavailable));
    return work(*host);
}

HostResult<Json> transition_module(RegistryModuleHost& host, std::string_view module_id,
                                   std::string_view target) {
    if (target == kQuiet || target == kDisconnected) {
        const auto complete = host.gate.is_complete(host.core_dir);
        // A gate that fails counts like one that answers false: the stop still goes ahead, as a
        // removal.
        if (complete && *complete) {
            Json answer =
                TRY(registry_step(skyweave::apply_module_transition(host.registry, module_id, target)));
            mark_owner_enabled(host, module_id, false);
            return answer;
        }
        // Stopping a module before setup is complete removes it.
        mark_owner_enabled(host, module_id, false);
        // Here the mark is gone even if the removal fails, whereas the transition above clears it
        // only after succeeding.
        return remove_host_module(host, module_id);
    }

    TRY(require_known_module(host, module_id));
    bool enabled = false;
    Json answer;
    if (target == kReady) {
        // Read before ready_road, which can change the state. A module that is ACTIVE now, or
        // still carries a mark from an earlier restart, keeps its claim to become ACTIVE again;
        // one that was merely READY or QUIET without a mark gets none.
        enabled = module_state_of(host.registry, module_id) == kActive ||
                  host.owner_enabled.contains(std::string(module_id));
        answer = TRY(ready_road(host, module_id));
    } else if (target == kReinstall) {
        answer = TRY(reinstall_road(host, module_id));
    } else {
        // ACTIVE is granted only by a module's own front, on the owner's request there.
        return tl::make_unexpected(std::string(kOwnerEnablementRequired));
    }
    // Reached only when the road succeeded, so a failed start leaves the marks as they were. After
    // a reinstall enabled is still false, which drops an old mark.
    mark_owner_enabled(host, module_id, enabled);
    return answer;
}

Json list_module_views(RegistryModuleHost& host) {
    Json status = skyweave::registry_status(host.registry);
    std::optional<std::string> hold_reason;
    const auto complete = host.gate.is_complete(host.core_dir);
    if (!complete)
        hold_reason = complete.error();
    else if (!*complete)
        hold_reason = std::string(kCoreSetupIncomplete);

    Json* views = status.is_object() ? &status["modules"] : nullptr;
    if (views == nullptr || !views->is_array()) return status;
    for (Json& view : *views) {
        if (!view.is_object()) continue;
        const bool verified = member_or_null(view, "manifest_status") == "VERIFIED";
        const Json& state = member_or_null(view, "state");
        view["hash_verified"] = verified;
        view["permissions_bound"] = verified && state.is_string() && is_started(state.get<std::string>());
        if (hold_reason) {
            // The registry's state has to be copied before the next line overwrites it. A READY
            // module during unfinished setup ends up with lifecycle_state READY, state HOLD,
            // permissions_bound false and a null service_pid.
            view["lifecycle_state"] = state;
            view["state"] = kHoldState;
            view["hold_reason"] = *hold_reason;
            view["permissions_bound"] = false;
            view["service_pid"] = nullptr;
        }
    }
    return status;
}

HostResult<void> require_known_module(RegistryModuleHost& host, std::string_view module_id) {
    const bool complete = TRY(host.gate.is_complete(host.core_dir));
    if (!complete) return tl::make_unexpected(std::string(kCoreSetupIncomplete));
    const Json status = skyweave::registry_status(host.registry);
    // Checked before the lookup, so a status document that carries an error answers that text and
    // not MODULE_UNKNOWN.
    if (const std::string* error = string_member(status, "error")) return tl::make_unexpected(*error);
    const Json* view = find_module_view(status, module_id);
    if (view == nullptr) return tl::make_unexpected(std::string(kModuleUnknown));
    return check_bundle_review(host.gate, host.core_dir, *view);
}

HostResult<Json> remove_host_module(RegistryModuleHost& host, std::string_view module_id) {
    const Json status = skyweave::registry_status(host.registry);
    if (const std::string* error = string_member(status, "error")) return tl::make_unexpected(*error);
    const Json* view = find_module_view(status, module_id);
    if (view == nullptr) return tl::make_unexpected(std::string(kModuleUnknown));
    // Nothing is installed in either case, so the registry is not asked and repeating a removal
    // succeeds.
    if (member_or_null(*view, "removed") == true || member_or_null(*view, "state") == kAvailable)
        return *view;
    return registry_step(skyweave::remove_module(host.registry, module_id));
}

} // namespace selka
