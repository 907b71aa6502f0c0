/*
 * Carries out the changes in a module's life: install, permission binding, state transitions,
 * recovery and removal. An operation takes the registry lock, loads the journal and, except for
 * removal, the manifest. It then checks the latest receipt, stops or starts the service where the
 * step needs it, and appends a receipt, from which module_health builds the returned view. The
 * runtime changes before the receipt is written, so append_or_release undoes a start that could
 * not be recorded.
 */
#include "skyweave/lifecycle.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "registry_operation.hpp"
#include "skyweave/module_dependencies.hpp"
#include "skyweave/module_runtime.hpp"
#include "skyweave/registry_status.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

// The frame and the manifest: the start of every operation but removal.
struct ManifestFrame {
    OperationFrame frame;
    Manifest manifest;
};

// The lock and journal come first, so their errors win over the manifest's, and the manifest is
// read under the lock.
RegistryResult<ManifestFrame> begin_module_operation(const ModuleRegistry& registry,
                                                     std::string_view module_id) {
    OperationFrame frame = TRY(begin_operation(registry));
    Manifest manifest = TRY(load_module_manifest(registry, module_id));
    return ManifestFrame{std::move(frame), std::move(manifest)};
}

// Copies the current receipt and changes three members, so instance, version, digest and bound
// permissions carry over.
Receipt next_receipt(const Receipt& current, std::string_view event, std::string_view state,
                     std::string_view health) {
    Receipt next = current;
    next.event = std::string(event);
    next.state = std::string(state);
    next.health = std::string(health);
    return next;
}

Receipt remove_receipt(const Receipt& current) {
    Receipt next = next_receipt(current, "REMOVE", "DISCONNECTED", "STOPPED");
    next.removed = true;
    return next;
}

// A module is relied on only with exactly its declared permissions bound and every
// module it needs standing.
RegistryResult<void> check_startable(const ModuleRegistry& registry, std::string_view module_id,
                                     const Manifest& manifest, const Receipt& current,
                                     const ReceiptJournal& journal) {
    TRY(check_permission_binding(manifest.permissions, current.permissions));
    std::set<std::string> path;
    return check_module_dependencies(registry, module_id, manifest, journal, path);
}

bool has_runtime_entry(const ModuleRegistry& registry, const std::string& module_id) {
    return registry.running_services.contains(module_id) || registry.running_ui_only.contains(module_id);
}

// ACTIVE and QUIET only go on with what already runs: a held lease, a runtime entry, a
// recorded RUNNING and a live service. Empty when the step may be recorded with the
// health unchanged.
RegistryResult<void> check_still_running(ModuleRegistry& registry, ReceiptJournal& journal,
                                         const Receipt& current) {
    TRY(find_module_lease(registry, current.module_id));
    // Writes no receipt: the caller is told to recover the module, which activate_module does.
    if (!has_runtime_entry(registry, current.module_id) || current.health != "RUNNING")
        return registry_failure(kModuleRecoveryRequired);
    // A recorded RUNNING with a dead service is news, so hold_module journals a HOLD. Later calls
    // then fail the RUNNING test above until a start records it again.
    if (!check_service_alive(registry, current.module_id))
        return tl::make_unexpected(hold_module(registry, journal, current, kModuleServiceCrashed));
    return {};
}

// The approved list must be the declared one as a set, with nothing repeated.
RegistryResult<std::vector<std::string>> approved_binding(const Manifest& manifest,
                                                          std::span<const std::string> approved) {
    // With a and b declared: a, a is a duplicate; a, c is undeclared; a alone is incomplete; b, a
    // passes and returns a, b. The repeat test runs first, so c, c reports the duplicate.
    const std::set<std::string> wanted(approved.begin(), approved.end());
    if (wanted.size() != approved.size()) return registry_failure(kPermissionDuplicate);
    const std::set<std::string> declared(manifest.permissions.begin(), manifest.permissions.end());
    if (!std::includes(declared.begin(), declared.end(), wanted.begin(), wanted.end()))
        return registry_failure(kPermissionUndeclared);
    if (wanted != declared) return registry_failure(kPermissionBindingIncomplete);
    return std::vector<std::string>(wanted.begin(), wanted.end()); // byte order
}

} // namespace

// The lock is taken before the journal is read and moves into the frame, so the journal stays
// current for as long as the operation keeps the frame.
RegistryResult<OperationFrame> begin_operation(const ModuleRegistry& registry) {
    RegistryLock lock = TRY(lock_registry(registry.root, registry.lock_wait));
    ReceiptJournal journal = TRY(load_registry(registry));
    return OperationFrame{std::move(lock), std::move(journal)};
}

// On failure the module's runtime is released, so that a service started for this step does not go
// on running without a receipt. The append's own error is passed on.
RegistryResult<Receipt> append_or_release(ModuleRegistry& registry, ReceiptJournal& journal,
                                          Receipt receipt) {
    const std::string module_id = receipt.module_id;
    auto appended = append_lifecycle_receipt(registry.root, journal, std::move(receipt));
    if (!appended) release_module_runtime(registry, module_id);
    return appended;
}

// Returns the error to report: the given code once the hold is journalled, or the append's error
// when it cannot be. The state stays as it was, so activate_module can still recover a module held
// in a started state.
RegistryError hold_module(ModuleRegistry& registry, ReceiptJournal& journal, const Receipt& current,
                          std::string_view code) {
    release_module_runtime(registry, current.module_id);
    Receipt hold = current;
    hold.event = "HEALTH_HOLD";
    hold.health = "HOLD";
    auto appended = append_lifecycle_receipt(registry.root, journal, std::move(hold));
    return appended ? RegistryError{std::string(code)} : appended.error();
}

// Installs the catalogued build or replaces another one. If instance 3 is installed with a
// different version or digest, the journal gains REMOVE for instance 3, then INSTALL and
// AWAIT_PERMISSIONS for instance 4. A module without receipts begins at 1.
RegistryResult<Json> install_module(ModuleRegistry& registry, std::string_view module_id) {
    auto [frame, manifest] = TRY(begin_module_operation(registry, module_id));
    const std::string id(module_id);
    const auto latest = frame.journal.latest.find(id);
    const bool installed = latest != frame.journal.latest.end() && !latest->second.removed;
    if (installed && latest->second.module_version == manifest.module_version &&
        latest->second.module_sha256 == manifest.module_sha256)
        return registry_failure(kModuleAlreadyInstalled);

    // Held for the rest of the operation and released when it returns.
    const Lease lease = TRY(acquire_module_lease(registry, id));
    stop_module_runtime(registry, id); // whatever an earlier build ran
    if (installed) TRY(append_or_release(registry, frame.journal, remove_receipt(latest->second)));

    // Looked up again because the removal above changes the latest receipt. A removed module is
    // found too, so a reinstall gets a new instance number.
    const auto previous = frame.journal.latest.find(id);
    // Starts from a blank receipt, not a copy, so permissions bound to an earlier build do not
    // carry over.
    Receipt fresh;
    fresh.module_id = id;
    fresh.module_version = manifest.module_version;
    fresh.module_sha256 = manifest.module_sha256;
    fresh.instance = previous == frame.journal.latest.end() ? 1 : previous->second.instance + 1;
    fresh.event = "INSTALL";
    fresh.state = "VERIFIED";
    fresh.health = "VERIFIED";
    const Receipt install = TRY(append_or_release(registry, frame.journal, std::move(fresh)));
    const Receipt awaiting = TRY(
        append_or_release(registry, frame.journal,
                          next_receipt(install, "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS")));
    return module_health(registry, awaiting);
}

// Accepted in state PERMISSIONS alone, so a repeat right after a success finds BOUND and is
// refused.
RegistryResult<Json> bind_module_permissions(ModuleRegistry& registry, std::string_view module_id,
                                             std::span<const std::string> approved) {
    auto [frame, manifest] = TRY(begin_module_operation(registry, module_id));
    const Receipt current = TRY(find_installed_module(registry.catalogue, frame.journal, module_id));
    if (current.state != "PERMISSIONS") return registry_failure(kLifecycleTransitionInvalid);
    Receipt bind = next_receipt(current, "BIND", "BOUND", "BOUND");
    bind.permissions = TRY(approved_binding(manifest, approved));
    const Receipt bound = TRY(append_or_release(registry, frame.journal, std::move(bind)));
    return module_health(registry, bound);
}

// Targets other than DISCONNECTED and the started states touch no runtime: they append a receipt
// that keeps the current health.
RegistryResult<Json> apply_module_transition(ModuleRegistry& registry, std::string_view module_id,
                                             std::string_view target) {
    auto [frame, manifest] = TRY(begin_module_operation(registry, module_id));
    const Receipt current = TRY(find_installed_module(registry.catalogue, frame.journal, module_id));
    if (target == "BOUND" && current.state == "PERMISSIONS")
        return registry_failure(kPermissionBindingRequired);
    if (!allowed_state_transition(current.state, target))
        return registry_failure(kLifecycleTransitionInvalid);

    std::string health = current.health;
    // Taken only for a disconnect, and released when the operation returns.
    std::optional<Lease> lease;
    // Disconnecting skips the permission and dependency checks, so a module whose dependency has
    // gone can still be stopped.
    if (target == "DISCONNECTED") {
        lease = TRY(acquire_module_lease(registry, module_id));
        stop_module_runtime(registry, module_id);
        health = "STOPPED";
    } else if (is_started_state(target)) {
        TRY(check_startable(registry, module_id, manifest, current, frame.journal));
        if (target == "READY") {
            // The service has to be up before READY is recorded with RUNNING. If the append then
            // fails, append_or_release releases it.
            TRY(start_module_service(registry, module_id, manifest, current.instance));
            health = "RUNNING";
        } else {
            TRY(check_still_running(registry, frame.journal, current));
        }
    }
    const Receipt moved =
        TRY(append_or_release(registry, frame.journal, next_receipt(current, "TRANSITION", target, health)));
    return module_health(registry, moved);
}

// Starts the service again for a module whose receipt shows a started state. The receipt goes back
// to READY even from ACTIVE or QUIET, so the caller has to make that transition again; the
// instance number stays the same.
RegistryResult<Json> activate_module(ModuleRegistry& registry, std::string_view module_id) {
    auto [frame, manifest] = TRY(begin_module_operation(registry, module_id));
    const Receipt current = TRY(find_installed_module(registry.catalogue, frame.journal, module_id));
    if (!is_started_state(current.state)) return registry_failure(kModuleUnavailable);
    TRY(check_startable(registry, module_id, manifest, current, frame.journal));
    TRY(start_module_service(registry, module_id, manifest, current.instance));
    const Receipt recovered =
        TRY(append_or_release(registry, frame.journal, next_receipt(current, "RECOVER", "READY", "RUNNING")));
    return module_health(registry, recovered);
}

// Does not call load_module_manifest, so that function's checks cannot block a removal. A second
// removal finds the removed flag and fails.
RegistryResult<Json> remove_module(ModuleRegistry& registry, std::string_view module_id) {
    OperationFrame frame = TRY(begin_operation(registry));
    const auto latest = frame.journal.latest.find(std::string(module_id));
    if (latest == frame.journal.latest.end() || latest->second.removed)
        return registry_failure(kModuleNotInstalled);
    const Receipt current = latest->second; // the journal grows below
    // Declared after the frame, so it is released before the registry lock.
    const Lease lease = TRY(acquire_module_lease(registry, module_id));
    stop_module_runtime(registry, module_id);
    const Receipt removed = TRY(append_or_release(registry, frame.journal, remove_receipt(current)));
    return module_health(registry, removed);
}

} // namespace selka::skyweave
