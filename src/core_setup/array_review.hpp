#pragma once

// The two checks of core setup that write nothing: whether an array plan is
// acceptable, and how the module host's current shipped modules compare with the list
// the owner reviewed.

#include <string>
#include <vector>

#include "core_setup/core_records.hpp"
#include "core_setup/core_state.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kCoreBundleVerificationRequired = "CORE_BUNDLE_VERIFICATION_REQUIRED";

// At most 32 devices, none under LOCAL_ONLY; each label 1..80 bytes of plain text with
// something besides white space, each address at most 255 bytes of plain text.
bool check_array_plan(const ArrayPlan& plan);

struct BundleReview {
    std::vector<JsonBox> modules;                // the host's whole list, in its order
    std::vector<JsonBox> additions;              // host records equal to no reviewed record
    std::vector<std::string> permission_changes; // module ids of additions whose permissions are new
};

// Checks the host's list (1..32 records of exactly the seven keys, unique ids, names and
// versions as plain text, no permission twice, and a state holding it passes the state
// check) and compares it with the reviewed `bundled` list of `core`. Every failure is
// CORE_BUNDLE_VERIFICATION_REQUIRED.
CoreResult<BundleReview> verify_bundled_modules(const Core& core, std::vector<JsonBox> host_list);

// False when `reviewed` holds a record with the same `module_id` and the same
// `permissions` as `host_record` (a missing key counts as null); true otherwise.
bool matches_no_module_entry(const std::vector<JsonBox>& reviewed, const Json& host_record);

} // namespace selka
