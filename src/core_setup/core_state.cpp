/*
 * Loads, checks and saves the one stored setup state. Loading and saving share two steps, reading
 * a Core from JSON and validating it, so a state that breaks a rule is neither handed out nor
 * written. Loading keeps the parsed JSON beside the typed state, and saving writes the caller's
 * JSON value rather than one rebuilt from the Core.
 */
#include "core_setup/core_state.hpp"

#include <algorithm>

#include "core_setup/array_review.hpp"
#include "platform/bytes.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {

CoreResult<std::optional<DirCustody>> open_core_dir(std::string_view dir, bool create) {
    auto opened = open_custody_dir(dir, create, CustodyMode::Private);
    if (opened) return std::optional<DirCustody>(std::move(*opened));
    if (!create && opened.error().category() == ErrorCategory::not_found) return std::optional<DirCustody>();
    return core_failure(kCoreStateCustody);
}

CoreResult<std::optional<LoadedCore>> load_core_state(std::string_view dir) {
    auto custody = TRY(open_core_dir(dir, false));
    if (!custody) return std::optional<LoadedCore>();
    auto bytes = read_custody_file(*custody, kCoreStateFileName, kCoreStateBound);
    if (!bytes) return core_failure(kCoreStateCustody);
    // Two layers are told apart here: the outer result says whether reading worked, the inner
    // optional whether there was a file.
    if (!*bytes) return std::optional<LoadedCore>();
    // A member written twice counts with its later value, as every reader of this file
    // has always done.
    auto parsed = read_json(as_text(**bytes), {.duplicates = DuplicateKeys::LaterWins});
    if (!parsed) return core_failure(kCoreStateCorrupt);
    auto core = read_core_value(*parsed);
    if (!core) return core_failure(kCoreStateCorrupt);
    TRY(validate_core_state(*core));
    return std::optional<LoadedCore>(LoadedCore{std::move(*core), JsonBox(std::move(*parsed))});
}

CoreResult<void> save_core_state(std::string_view dir, const Json& value) {
    auto core = read_core_value(value);
    if (!core) return core_failure(kCoreStateCorrupt);
    TRY(validate_core_state(*core));
    std::string text = write_sorted_compact(value);
    // load_core_state reads with the same bound, so a larger file could be written but not loaded
    // again.
    if (text.size() > kCoreStateBound) return core_failure(kCoreStateStorage);
    // The directory is opened, and created if missing, only after the value has passed the checks,
    // so a refused value does not create it.
    auto custody = TRY(open_core_dir(dir, true));
    if (!replace_custody_file(*custody, kCoreStateFileName, as_bytes(text)))
        return core_failure(kCoreStateStorage);
    return {};
}

CoreResult<void> validate_core_state(const Core& core) {
    // The phase comparison relies on the order of the Phase values: from DisclosuresAccepted on,
    // at least one bundled entry is required. A machine record must be present exactly when the
    // phase is not Welcome, so Welcome with a record fails just as a later phase without one does.
    bool valid = core.schema == kCoreSchema && check_array_plan(core.array) &&
                 core.bundled.size() <= kMostBundledModules &&
                 (core.phase < Phase::DisclosuresAccepted || !core.bundled.empty()) &&
                 core.machine.has_value() == (core.phase != Phase::Welcome) &&
                 (!core.machine || machine_record_valid(*core.machine)) &&
                 std::all_of(core.bundled.begin(), core.bundled.end(),
                             [](const JsonBox& entry) { return shipped_module_record_valid(entry.get()); });
    if (!valid) return core_failure(kCoreStateCorrupt);
    return {};
}

Core default_core_state() {
    Core core;
    core.schema = std::string(kCoreSchema);
    core.phase = Phase::Welcome;
    core.array = ArrayPlan{ArrayMode::LocalOnly, {}};
    return core;
}

bool core_states_equal(const Core& a, const Core& b) {
    // The four-iterator form of std::equal compares lengths too, so a list that is only the
    // beginning of the other is not equal.
    return a.schema == b.schema && a.phase == b.phase && a.machine == b.machine && a.array == b.array &&
           std::equal(a.bundled.begin(), a.bundled.end(), b.bundled.begin(), b.bundled.end(),
                      [](const JsonBox& x, const JsonBox& y) { return json_equal(x.get(), y.get()); });
}

} // namespace selka
