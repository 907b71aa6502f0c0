
/*
 * Answers from the stored setup state whether setup has reached its last phase, and hands out the
 * reviewed shipped-module records once it has. The gate wraps both queries in callbacks that take
 * a plain directory string, so whoever holds the gate needs no `CoreSetup`.
 */
#include "core_setup/core_setup.hpp"
#include "core_setup/core_state.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {

CoreSetup core_setup_in(const std::filesystem::path& app_data_dir) {
    return CoreSetup{(app_data_dir / kCoreSetupDirName).string()};
}

// No stored state counts as not complete; a failed load is passed on as an error, not as false.
tl::expected<bool, std::string> is_core_setup_complete(const CoreSetup& core) {
    auto loaded = TRY(load_core_state(core.dir));
    return loaded && loaded->core.phase == Phase::Complete;
}

tl::expected<std::vector<JsonBox>, std::string> load_completed_bundled_modules(const CoreSetup& core) {
    auto loaded = TRY(load_core_state(core.dir));
    if (!loaded || loaded->core.phase != Phase::Complete) return core_failure(kCoreSetupIncomplete);
    return std::move(loaded->core.bundled);
}

CoreSetupGate core_setup_gate() {
    return CoreSetupGate{
        .is_complete = [](const std::string& dir) { return is_core_setup_complete(CoreSetup{dir}); },
        .accepted_bundles =
            [](const std::string& dir) { return load_completed_bundled_modules(CoreSetup{dir}); },
    };
}

} // namespace selka
