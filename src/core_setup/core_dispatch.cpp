#include "core_setup/core_dispatch.hpp"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "core_setup/array_review.hpp"
#include "core_setup/core_request.hpp"
#include "core_setup/machine_probe.hpp"
#include "manor_client/custody.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

// Setup is the owner's work: only the main window may ask for it.
constexpr std::string_view kOwnerWindowLabel = "main";

// Where `bundled` sits in a state stored in the array form.
constexpr std::size_t kBundledPosition = 4;

bool same_module_lists(const std::vector<JsonBox>& a, const std::vector<JsonBox>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const JsonBox& x, const JsonBox& y) { return json_equal(x.get(), y.get()); });
}

Json list_to_json(const std::vector<JsonBox>& list) {
    Json out = Json::array();
    for (const JsonBox& entry : list)
        out.push_back(entry.get());
    return out;
}

bool needs_host_list(const CoreRequest& request) {
    return std::holds_alternative<core_request::Complete>(request) ||
           std::holds_alternative<core_request::PrepareBundled>(request) ||
           std::holds_alternative<core_request::PreviewAdditions>(request) ||
           std::holds_alternative<core_request::ReviewAdditions>(request);
}

// The preview lists an answer carries.
struct Preview {
    std::vector<JsonBox> additions;
    std::vector<std::string> permission_changes;
};

// One action applied to the state loaded under the lock. A code leaves nothing written.
struct ActionRun {
    Core& state;
    const std::vector<JsonBox>& host_list; // empty unless the action needs it
    const MachineSource& machine_source;
    std::optional<Preview>& preview;
    bool& patch_save;

    CoreResult<void> operator()(const core_request::Status&) { return {}; }

    CoreResult<void> operator()(const core_request::CheckMachine&) {
        // Later phases keep the machine they checked; refreshing is its own action.
        if (state.phase != Phase::Welcome) return {};
        state.machine = probe_machine(machine_source);
        state.phase = Phase::DeviceChecked;
        return {};
    }

    CoreResult<void> operator()(const core_request::RefreshMachine&) {
        if (state.phase == Phase::Welcome) return core_failure(kCorePhaseRequired);
        state.machine = probe_machine(machine_source);
        return {};
    }

    CoreResult<void> operator()(const core_request::ConfigureArray& request) {
        if (state.phase == Phase::Welcome) return core_failure(kCorePhaseRequired);
        ArrayPlan plan{request.mode, request.devices};
        if (!check_array_plan(plan)) return core_failure(kCoreArrayInvalid);
        // Once the disclosures are accepted the plan they were accepted for stands.
        if (state.phase >= Phase::DisclosuresAccepted && !(plan == state.array))
            return core_failure(kCorePhaseLocked);
        state.array = std::move(plan);
        if (state.phase == Phase::DeviceChecked) state.phase = Phase::ArrayReviewed;
        return {};
    }

    CoreResult<void> operator()(const core_request::AcceptDisclosures& request) {
        if (!request.acknowledged) return core_failure(kCoreDisclosuresRequired);
        if (state.phase < Phase::ArrayReviewed) return core_failure(kCorePhaseRequired);
        if (state.bundled.empty()) return core_failure(kCoreBundleVerificationRequired);
        if (state.phase == Phase::ArrayReviewed) state.phase = Phase::DisclosuresAccepted;
        return {};
    }

    CoreResult<void> operator()(const core_request::PrepareBundled&) {
        TRY(check_candidate_list());
        // The disclosures were accepted for the reviewed list; it may not change under them.
        if (state.phase >= Phase::DisclosuresAccepted && !same_module_lists(host_list, state.bundled))
            return core_failure(kCoreBundledReviewLocked);
        state.bundled = host_list;
        return {};
    }

    CoreResult<void> operator()(const core_request::Complete&) {
        if (state.phase < Phase::DisclosuresAccepted) return core_failure(kCorePhaseRequired);
        TRY(check_candidate_list());
        if (!same_module_lists(host_list, state.bundled)) return core_failure(kCoreBundledReviewChanged);
        state.phase = Phase::Complete;
        return {};
    }

    CoreResult<void> operator()(const core_request::PreviewAdditions&) {
        if (state.phase != Phase::Complete) return core_failure(kCorePhaseRequired);
        BundleReview review = TRY(verify_bundled_modules(state, host_list));
        preview = Preview{std::move(review.additions), std::move(review.permission_changes)};
        return {};
    }

    CoreResult<void> operator()(const core_request::ReviewAdditions& request) {
        if (state.phase != Phase::Complete) return core_failure(kCorePhaseRequired);
        BundleReview review = TRY(verify_bundled_modules(state, host_list));
        if (!request.acknowledged) return core_failure(kCoreDisclosuresRequired);
        // The owner accepts exactly what was previewed, or nothing.
        if (!same_module_lists(request.reviewed, review.additions))
            return core_failure(kCoreBundledPreviewChanged);
        if (!review.additions.empty()) {
            state.bundled = std::move(review.modules);
            patch_save = true;
        }
        preview = Preview{};
        return {};
    }

    // A state holding the host's list must still be a sound state.
    CoreResult<void> check_candidate_list() {
        if (host_list.empty()) return core_failure(kCoreBundleVerificationRequired);
        Core candidate = state;
        candidate.bundled = host_list;
        return validate_core_state(candidate);
    }
};

// The stored form with only `bundled` replaced, so that everything else (a machine
// record in the legacy form included) is written back exactly as it was stored.
Json patched_stored_form(Json stored, const Core& state) {
    if (stored.is_array())
        stored[kBundledPosition] = list_to_json(state.bundled);
    else
        stored["bundled"] = list_to_json(state.bundled);
    return stored;
}

Json core_answer(const Core& state, const std::optional<Preview>& preview) {
    Json answer = write_core(state);
    answer["complete"] = state.phase == Phase::Complete;
    if (preview) {
        answer["additions"] = list_to_json(preview->additions);
        answer["permission_changes"] = preview->permission_changes;
    }
    if (state.machine && state.machine->converted_from_legacy)
        answer["machine"]["gpu_observation_status"] = kLegacyRefreshRequired;
    return answer;
}

Json failure_answer(std::string_view code) {
    return Json{{"ok", false}, {"error", code}};
}

} // namespace

CoreResult<std::vector<JsonBox>> read_core_bundle_status(const Modules& modules) {
    if (!modules.shared) throw std::logic_error("the Modules state holds no module host slot");
    auto slot = modules.shared->lock();
    if (!slot) return core_failure(kModuleRegistryLockFailed);
    if (!(*slot)->host) return tl::make_unexpected((*slot)->host.error());
    return core_bundle_status(*(*slot)->host.value());
}

CoreResult<std::optional<Core>> load_core_record(std::string_view dir) {
    auto loaded = TRY(load_core_state(dir));
    if (!loaded) return std::optional<Core>();
    return std::optional<Core>(std::move(loaded->core));
}

CoreResult<void> save_core_record(std::string_view dir, const Core& core) {
    TRY(validate_core_state(core));
    return save_core_state(dir, write_core(core));
}

CoreResult<JsonBox> dispatch_core_request(std::string_view dir, const Json& request, const Modules& modules,
                                          const CoreRequestOptions& options) {
    if (write_sorted_compact(request).size() > kCoreRequestBound) return core_failure(kCoreRequestInvalid);
    auto read = read_core_request(request);
    if (!read) return core_failure(kCoreRequestInvalid);

    // An early answer that needs neither the module registry nor the lock; the phase is
    // tested again under the lock, since this read may be overtaken.
    if (std::holds_alternative<core_request::Complete>(*read)) {
        auto stored = TRY(load_core_record(dir));
        if (!stored || stored->phase < Phase::DisclosuresAccepted) return core_failure(kCorePhaseRequired);
    }

    // Taken and released before the state lock: the two are never held together.
    std::vector<JsonBox> host_list;
    if (needs_host_list(*read)) host_list = TRY(read_core_bundle_status(modules));

    auto custody = open_custody_dir(dir, true, CustodyMode::Private);
    if (!custody) return core_failure(kCoreStateCustody);
    auto lock = lock_custody_file(*custody, kCoreStateLockName, options.state_lock_wait);
    if (!lock) return core_failure(lock.error().is(kCustodyBusy) ? kCoreBusy : kCoreStateCustody);

    auto loaded = TRY(load_core_state(dir));
    Core state = loaded ? std::move(loaded->core) : default_core_state();
    Json stored = loaded ? std::move(loaded->stored.get()) : write_core(state);
    const Core before = state;

    std::shared_ptr<const MachineSource> machine_source =
        options.machine_source ? options.machine_source : system_machine_source();
    std::optional<Preview> preview;
    bool patch_save = false;
    TRY(std::visit(ActionRun{state, host_list, *machine_source, preview, patch_save}, *read));

    if (!core_states_equal(state, before)) {
        if (patch_save)
            TRY(save_core_state(dir, patched_stored_form(std::move(stored), state)));
        else
            TRY(save_core_record(dir, state));
    }
    return JsonBox(core_answer(state, preview));
}

JsonBox handle_core_request(std::string_view dir, std::string_view window_label, const Json& request,
                            const Modules& modules, const CoreRequestOptions& options) {
    if (window_label != kOwnerWindowLabel) return JsonBox(failure_answer(kCoreOwnerWindowRequired));
    auto answer = dispatch_core_request(dir, request, modules, options);
    if (!answer) return JsonBox(failure_answer(answer.error()));
    return JsonBox(Json{{"ok", true}, {"core", std::move(answer->get())}});
}

JsonBox run_core_request_task(CoreRequestTask task) {
    return handle_core_request(task.dir, task.window_label, task.request.get(), task.modules, task.options);
}

tl::expected<JsonBox, std::string> selka_core_request(const CoreSetup& core, const Modules& modules,
                                                      std::string_view window_label, const Json& request,
                                                      const std::function<void()>& emit_modules_changed,
                                                      const CoreRequestOptions& options) {
    if (window_label != kOwnerWindowLabel) return JsonBox(failure_answer(kCoreOwnerWindowRequired));
    CoreRequestTask task{core.dir, std::string(window_label), JsonBox(request), modules, options};
    JsonBox answer;
    // The task boundary: a task that fails abnormally has no answer, and the call is
    // rejected instead of resolved; its poisoned locks stay poisoned.
    try {
        answer = run_core_request_task(std::move(task));
    } catch (...) {
        return tl::make_unexpected(std::string(kCoreRequestFailed));
    }
    if (emit_modules_changed) emit_modules_changed();
    return answer;
}

} // namespace selka
