// The weather module of the test catalogue through its whole life under the registry:
// installed, bound, started and activated, asked for its state, its service killed, the
// hold recorded, and brought back.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "registry_fixture.hpp"
#include "registry_outcome.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/manifest.hpp"
#include "skyweave/module_request.hpp"
#include "skyweave/module_service.hpp"
#include "skyweave/registry_status.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace selka::skyweave {
namespace {

using selka::test::outcome_of;

using namespace std::chrono_literals;

const std::string kWeather = "selka.weather";
// The weather service answers "state" from its own files; the first answer waits for the
// program to load, however long a loaded machine takes.
constexpr RequestLimits kPatientLimits{60s, 60s};

// Unwraps a result that later steps depend on. A failure throws with the step's name and the
// registry's code, which ends the test there instead of letting it go on with a module in the
// wrong state.
Json step(RegistryResult<Json> result, const char* what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().code);
    return std::move(*result);
}

// Takes a fresh status on each call, so callers see the registry as it is now. Gives a JSON null
// when the module is not listed.
Json weather_view(const ModuleRegistry& registry) {
    const Json status = registry_status(registry);
    for (const Json& view : status.at("modules"))
        if (view.at("module_id") == kWeather) return view;
    return nullptr;
}

TEST(WeatherModuleLifecycle, RunsIsHeldWhenItsServiceDiesAndRecovers) {
    // Declared before the registry, so the directory outlives it when the test ends.
    selka::test::TempDir data("skyweave-weather-life");
    ModuleRegistry registry = test::must_open_registry(SELKA_TEST_MODULE_CATALOGUE, data.path() / "skyweave");
    const Manifest manifest = load_module_manifest(registry, kWeather).value();
    const Json state_request = {
        {"operation", "state"}, {"scope", "local"}, {"payload", {{"action", "state"}}}};

    step(install_module(registry, kWeather), "install");
    // Binds the manifest's own list, so the declared and bound permissions cannot differ.
    step(bind_module_permissions(registry, kWeather, manifest.permissions), "bind");
    step(apply_module_transition(registry, kWeather, "READY"), "READY");
    const Json active = step(apply_module_transition(registry, kWeather, "ACTIVE"), "ACTIVE");
    EXPECT_EQ(active.at("health"), "RUNNING");
    const Json answer =
        step(dispatch_module_request(registry, kWeather, state_request, kPatientLimits), "state");
    EXPECT_EQ(answer.at("status"), "off");

    const pid_t service = registry.running_services.at(kWeather).process.pid();
    ASSERT_EQ(::kill(service, SIGKILL), 0);
    // kill returns once the signal is sent, not once the process has ended, so the checks below
    // wait until the death can be seen.
    ASSERT_TRUE(
        selka::test::poll_until([&] { return !service_is_alive(registry.running_services.at(kWeather)); }));
    // The status already shows the hold before a request has met the dead service.
    EXPECT_EQ(weather_view(registry).at("health"), "HOLD");
    // The first request after the death reports the crash. The view then carries the HEALTH_HOLD
    // event, with health at HOLD but the state still ACTIVE, and the same request sent again is
    // refused with a different code, because recovery is now required.
    EXPECT_EQ(outcome_of(dispatch_module_request(registry, kWeather, state_request, kPatientLimits)),
              "MODULE_SERVICE_CRASHED");
    const Json held = weather_view(registry);
    EXPECT_EQ(held.at("event"), "HEALTH_HOLD");
    EXPECT_EQ(held.at("health"), "HOLD");
    EXPECT_EQ(held.at("state"), "ACTIVE");
    EXPECT_EQ(outcome_of(dispatch_module_request(registry, kWeather, state_request, kPatientLimits)),
              "MODULE_RECOVERY_REQUIRED");

    // One activation call recovers the module, and it comes back as READY, not ACTIVE. The request
    // below is answered with no further transition in between.
    const Json recovered = step(activate_module(registry, kWeather), "activate");
    EXPECT_EQ(recovered.at("event"), "RECOVER");
    EXPECT_EQ(recovered.at("state"), "READY");
    EXPECT_EQ(step(dispatch_module_request(registry, kWeather, state_request, kPatientLimits), "state again")
                  .at("status"),
              "off");
    EXPECT_EQ(weather_view(registry).at("health"), "RUNNING");
}

} // namespace
} // namespace selka::skyweave
