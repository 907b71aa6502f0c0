/*
 * Checks an array plan, and checks a module list from the host against the reviewed one.
 * verify_bundled_modules() works in stages: list size, each record's shape, the whole state with
 * the list in place, and then the comparison. The comparison matches whole records to find
 * additions, then uses matches_no_module_entry() to pick those whose pair of id and permissions is
 * new. The Core passed in is not changed.
 */
#include "core_setup/array_review.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kMostPlannedDevices = 32;
constexpr std::size_t kLabelCap = 80;
constexpr std::size_t kAddressCap = 255;
constexpr std::size_t kDisplayNameCap = 256;
constexpr std::size_t kModuleVersionCap = 128;

constexpr std::array<std::string_view, 7> kShippedModuleKeys{
    "asset_count", "display_name", "module_id", "module_sha256", "module_version", "permissions", "verified"};

// The seven expected names are distinct, so a record of size seven that holds them all has no room
// for an unknown key.
bool has_exactly_the_record_keys(const Json& record) {
    if (record.size() != kShippedModuleKeys.size()) return false;
    return std::all_of(kShippedModuleKeys.begin(), kShippedModuleKeys.end(),
                       [&](std::string_view key) { return record.contains(key); });
}

bool is_plain_text_value(const Json& value, std::size_t cap) {
    return value.is_string() && passes_plain_text(value.get_ref<const std::string&>(), cap, true);
}

// No permission text twice; every non-text element counts as one and the same value,
// so two of them are a repetition too.
bool repeats_a_permission(const Json& permissions) {
    std::set<std::string> seen;
    bool seen_non_text = false;
    for (const Json& permission : permissions) {
        if (!permission.is_string()) {
            if (seen_non_text) return true;
            seen_non_text = true;
            continue;
        }
        if (!seen.insert(permission.get<std::string>()).second) return true;
    }
    return false;
}

bool host_record_acceptable(const Json& record, std::set<std::string>& seen_ids) {
    if (!record.is_object()) return false;
    if (!member_or_null(record, "permissions").is_array()) return false;
    // This must come before the lookups below, because operator[] on a const Json object requires
    // the key to exist.
    if (!has_exactly_the_record_keys(record)) return false;
    const Json& id = record["module_id"];
    // seen_ids lasts for the whole list, so a repeated id fails at its second record. A non-text
    // id counts as an empty string, so two of those collide as well.
    if (!seen_ids.insert(id.is_string() ? id.get<std::string>() : std::string()).second) return false;
    if (!is_plain_text_value(record["display_name"], kDisplayNameCap)) return false;
    if (!is_plain_text_value(record["module_version"], kModuleVersionCap)) return false;
    return !repeats_a_permission(record["permissions"]);
}

bool equals_any(const std::vector<JsonBox>& list, const Json& record) {
    return std::any_of(list.begin(), list.end(),
                       [&](const JsonBox& entry) { return json_equal(entry.get(), record); });
}

} // namespace

bool check_array_plan(const ArrayPlan& plan) {
    if (plan.devices.size() > kMostPlannedDevices) return false;
    if (plan.mode == ArrayMode::LocalOnly && !plan.devices.empty()) return false;
    // An empty device list passes here, so a plan without devices is accepted in every mode.
    return std::all_of(plan.devices.begin(), plan.devices.end(), [](const Device& device) {
        return passes_plain_text(device.label, kLabelCap, true) &&
               passes_plain_text(device.address, kAddressCap, false);
    });
}

bool matches_no_module_entry(const std::vector<JsonBox>& reviewed, const Json& host_record) {
    const Json& id = member_or_null(host_record, "module_id");
    const Json& permissions = member_or_null(host_record, "permissions");
    return std::none_of(reviewed.begin(), reviewed.end(), [&](const JsonBox& entry) {
        return json_equal(member_or_null(entry.get(), "module_id"), id) &&
               json_equal(member_or_null(entry.get(), "permissions"), permissions);
    });
}

CoreResult<BundleReview> verify_bundled_modules(const Core& core, std::vector<JsonBox> host_list) {
    if (host_list.empty() || host_list.size() > kMostBundledModules)
        return core_failure(kCoreBundleVerificationRequired);
    std::set<std::string> seen_ids;
    for (const JsonBox& record : host_list) {
        if (!host_record_acceptable(record.get(), seen_ids))
            return core_failure(kCoreBundleVerificationRequired);
    }
    // The state check takes a whole Core, so the list is tried in a copy, and core keeps its
    // reviewed list for the comparison below.
    Core candidate = core;
    candidate.bundled = host_list;
    if (!validate_core_state(candidate)) return core_failure(kCoreBundleVerificationRequired);

    BundleReview review;
    for (const JsonBox& record : host_list) {
        if (!equals_any(core.bundled, record.get())) review.additions.push_back(record);
    }
    // A record that differs only in module_version is an addition but no permission change; going
    // from permissions [a] to [a, b] under the same id is both.
    for (const JsonBox& addition : review.additions) {
        if (matches_no_module_entry(core.bundled, addition.get()))
            review.permission_changes.push_back(addition.get()["module_id"].get<std::string>());
    }
    review.modules = std::move(host_list);
    return review;
}

} // namespace selka
