/*
 * Runs one onboarding request as a single read, check, change and replace of the stored record.
 * The operation, request size and device id are checked before the store is locked, and the lock
 * is then held until the answer is built. A get returns straight after loading, while save and
 * complete must first match the stored generation. They edit the loaded state in memory, and that
 * state is validated again as a whole before the file is replaced.
 */
#include "onboarding/onboarding_request.hpp"

#include <array>

#include "onboarding/onboarding_store.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::size_t kMostDeviceIdBytes = 256;
constexpr std::string_view kAcknowledgement = "LOCAL_PREFERENCES_ONLY";

tl::unexpected<OnboardingCode> fail(OnboardingCode code) {
    return tl::make_unexpected(code);
}

OnboardingResult<void> require(bool rule_holds, OnboardingCode code) {
    if (!rule_holds) return fail(code);
    return {};
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

enum class Op { Get, Save, Complete };

// Each operation has its own exact key set, so a stray or absent field ends the request here. The
// later lookups by name on the const request rely on this, as they need the key to exist.
OnboardingResult<Op> read_op(const Json& request) {
    const Json* op = find_member(request, "op");
    if (op == nullptr || !op->is_string()) return fail(kOnbOpRequired);
    if (is_text(*op, "get")) {
        TRY(check_onboarding_keys(request, {"op"}, true));
        return Op::Get;
    }
    if (is_text(*op, "save")) {
        TRY(check_onboarding_keys(request, {"op", "expected_generation", "phase", "sub", "preferences"},
                                  true));
        return Op::Save;
    }
    if (is_text(*op, "complete")) {
        TRY(check_onboarding_keys(request, {"op", "expected_generation", "acknowledgement"}, true));
        return Op::Complete;
    }
    return fail(kOnbOpInvalid);
}

Json answer(Json state, std::string_view machine_id) {
    return Json{{"ok", true},
                {"data", std::move(state)},
                {"machine_id", machine_id},
                {"connection_status", "NOT_CONNECTED"},
                {"authority", "NOT_GRANTED"},
                {"protection", "UNVERIFIED"},
                {"protection_gate", "HOLD"},
                {"completion_scope", kAcknowledgement}};
}

// Marks the record reviewed now; false when the record was already complete and
// nothing is to change.
OnboardingResult<bool> complete(Json& state, const Json& request, const OnboardingClock& now) {
    // Both tests run before the completed check, so repeating complete on a finished record still
    // needs the acknowledgement and the review screen.
    TRY(require(is_text(request["acknowledgement"], kAcknowledgement), kOnbAcknowledgementRequired));
    TRY(require(is_text(state["phase"], "welcome") && is_text(state["sub"], "review"), kOnbReviewRequired));
    if (state["completed"].get<bool>()) return false;
    const auto time = now();
    if (!time) return fail(kOnbClockUnavailable);
    state["completed"] = true;
    state["completed_at_ms"] = *time;
    return true;
}

OnboardingResult<void> save(Json& state, const Json& request) {
    TRY(check_phase_screen(request["phase"], request["sub"]));
    const Json& changes = request["preferences"];
    TRY(check_onboarding_keys(changes, onboarding_preference_keys(), false));
    TRY(require(state["preferences"].is_object(), kOnbStateInvalid));
    // The old preferences are kept whole, because the permission check compares them with the
    // merged ones. A key absent from the request keeps its stored value, and a key that is present
    // replaces its value entirely, lists and nested objects included.
    const Json before = state["preferences"];
    Json merged = before;
    for (const auto& [key, value] : changes.items())
        merged[key] = value;
    TRY(validate_onboarding_preferences(merged));
    TRY(check_human_intro_permission(before, merged));
    state["preferences"] = std::move(merged);
    state["phase"] = request["phase"];
    state["sub"] = request["sub"];
    // Saving reopens a completed record: the owner changed what they had reviewed.
    state["completed"] = false;
    // Must be cleared together with completed, since validation refuses a time on an unfinished
    // record.
    state["completed_at_ms"] = nullptr;
    return {};
}

} // namespace

OnboardingResult<Json> handle_onboarding_request(std::string_view app_data_dir, std::string_view device_id,
                                                 const Json& request, const OnboardingClock& now) {
    const Op op = TRY(read_op(request));
    // The bound applies to the compact serialized form, and a request of exactly 2,097,152 bytes
    // still passes.
    TRY(require(write_sorted_compact(request).size() <= kOnboardingRequestBound, kOnbRequestLimit));
    TRY(require(!device_id.empty() && device_id.size() <= kMostDeviceIdBytes && !has_control_char(device_id),
                kOnbIdentityInvalid));
    const std::string machine_id = onboarding_machine_id(device_id);

    const OnboardingStoreLock guard = TRY(lock_onboarding_root(app_data_dir));
    LoadedOnboarding loaded = TRY(load_onboarding_state(guard, machine_id, now));
    Json& state = loaded.state.get();
    if (op == Op::Get) return answer(std::move(state), machine_id);

    const auto expected = non_negative_integer(request["expected_generation"]);
    const auto generation = non_negative_integer(state["generation"]);
    // Stops a page with an old copy from overwriting newer changes. With 4 stored, a save that
    // expects 4 writes 5, and a second save still expecting 4 is refused.
    TRY(require(expected && generation && *expected == *generation, kOnbStaleGeneration));

    if (op == Op::Complete) {
        const bool changed = TRY(complete(state, request, now));
        // Nothing changed, so the generation stays the same and the file is not replaced.
        if (!changed) return answer(std::move(state), machine_id);
    } else {
        TRY(save(state, request));
    }

    TRY(require(*generation < kOnboardingMostGeneration, kOnbGenerationLimit));
    state["generation"] = *generation + 1;
    // Checks the finished record, new generation included, so a state that breaks the rules never
    // reaches the file.
    TRY(validate_onboarding_state(state, now));
    TRY(replace_preferences_file(guard, machine_id, state, loaded.snapshot));
    return answer(std::move(state), machine_id);
}

} // namespace selka
