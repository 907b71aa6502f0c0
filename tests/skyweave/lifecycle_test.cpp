// The lifecycle operations over sealed trees whose services are the containment probe: each
// row checks the answer, the receipts appended and what still runs afterwards.
#include "skyweave/lifecycle.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_world.hpp"
#include "platform/json_full.hpp"
#include "skyweave/module_runtime.hpp"
#include "skyweave/registry_status.hpp"

namespace selka::skyweave {
namespace {

using selka::test::outcome_of;
using selka::test::process_dead;
using test::FakeModule;
using test::kService;
using test::kUi;
using test::LifecycleWorld;
using test::members_differ;

using Operation = std::function<RegistryResult<Json>(LifecycleWorld&)>;

// Captures the id by value, because the operation is stored in a table row and runs long after
// this call has returned. The registry is asked for only when the operation runs, after the row's
// arrangement.
Operation install(std::string id) {
    return [id](LifecycleWorld& w) { return install_module(w.registry(), id); };
}
// The list is passed on exactly as given, with its order and duplicates, since rows check how
// {"b", "a"} and {"a", "a"} are answered.
Operation bind(std::vector<std::string> approved, std::string id = kService) {
    return [approved, id](LifecycleWorld& w) { return bind_module_permissions(w.registry(), id, approved); };
}
// The target is free text and not checked here, so rows can ask for states that no transition may
// reach, such as BOUND.
Operation transition(std::string target, std::string id = kService) {
    return [target, id](LifecycleWorld& w) { return apply_module_transition(w.registry(), id, target); };
}
Operation activate(std::string id = kService) {
    return [id](LifecycleWorld& w) { return activate_module(w.registry(), id); };
}
Operation remove(std::string id = kService) {
    return [id](LifecycleWorld& w) { return remove_module(w.registry(), id); };
}

// Arranges by walking the real path: at("QUIET") installs, binds, then steps through READY and
// ACTIVE. The module must not be installed yet, as the walk begins with an install and throws if
// that fails. A misspelt target is not refused; the walk would run on to DISCONNECTED.
std::function<void(LifecycleWorld&)> at(std::string target, std::string id = kService) {
    return [target, id](LifecycleWorld& w) { w.bring_to(id, target); };
}

// Another application instance holding the module's lease for as long as the holder lives.
void lease_held_elsewhere(LifecycleWorld& w, std::optional<test::HolderProcess>& holder,
                          const std::string& id) {
    // Both paths are copied so that the callback owns what it needs and does not reach into this
    // world.
    const std::filesystem::path catalogue = w.tree().catalogue();
    const std::filesystem::path root = w.tree().root();
    // The holder opens a registry of its own over the same catalogue and root, so it competes for
    // the very lease that the world's registry would take.
    holder.emplace([catalogue, root, id] {
        auto other = test::open_test_registry(catalogue, root);
        return other && test::keep_for_life(acquire_module_lease(*other, id));
    });
    // Without the lease the row would test an ordinary operation under the wrong name, so the
    // arrangement fails loudly instead.
    if (!holder->taken()) throw std::runtime_error("the holder took no lease");
}

// One row of the table: arrange brings the world to its start, act is the operation under test,
// and the rest is what must hold afterwards. Rows are filled by position, so one that sets a late
// field must spell out the defaults before it, and a new field belongs at the end.
struct Case {
    std::string name;
    std::function<void(LifecycleWorld&)> arrange;
    Operation act;
    // "ok" for success, otherwise the error's code.
    std::string outcome;
    // Compared whole and in order, so an empty list demands that the operation recorded nothing.
    std::vector<std::string> appended; // "EVENT/health"
    // Looked at only when the operation succeeds. Members not named here are not compared with the
    // row, so "{}" asks for nothing.
    std::string view = "{}";           // members the answer must hold
    bool service_running = false;      // the service module's service runs afterwards
    bool foreign_lease = false;        // another instance holds the service module's lease
    // The permissions are spelled out instead of left to the template, because the binding rows
    // depend on the service module declaring exactly a and b, and the UI-only module none.
    std::vector<FakeModule> modules = {{kService, true, {}, std::vector<std::string>{"a", "b"}},
                                       {kUi, false, {}, std::vector<std::string>{}}};
};

// Rows that differ in more than one value are written out; those that repeat one pattern over
// several targets or operations are appended in loops below.
std::vector<Case> lifecycle_cases() {
    std::vector<Case> cases = {
        {"first install",
         [](LifecycleWorld&) {},
         install(kService),
         "ok",
         {"INSTALL/VERIFIED", "AWAIT_PERMISSIONS/AWAITING_PERMISSIONS"},
         R"({"state":"PERMISSIONS","health":"AWAITING_PERMISSIONS","permissions":[],"instance":1,"service_pid":null})"},
        {"the same build again", at("PERMISSIONS"), install(kService), "MODULE_ALREADY_INSTALLED", {}},
        {"the same build while it runs",
         at("ACTIVE"),
         install(kService),
         "MODULE_ALREADY_INSTALLED",
         {},
         "{}",
         true},
        {"install after remove",
         [](LifecycleWorld& w) {
             // After the removal the same build may be installed again, which the row above
             // refuses while the module is installed. The new installation counts as instance 2.
             w.bring_to(kService, "PERMISSIONS");
             LifecycleWorld::must(remove_module(w.registry(), kService), "remove");
         },
         install(kService),
         "ok",
         {"INSTALL/VERIFIED", "AWAIT_PERMISSIONS/AWAITING_PERMISSIONS"},
         R"({"state":"PERMISSIONS","instance":2,"removed":false})"},
        {"a new build over one that ran",
         [](LifecycleWorld& w) {
             // The module has been started under version 1.0.0 before the tree is sealed with
             // 1.1.0. The restart is needed because the open registry still holds the digest of
             // the old catalogue. The install then records the removal of the old build before its
             // own two receipts.
             w.bring_to(kService, "READY");
             w.seal({{kService, true, {}, std::vector<std::string>{"a", "b"}, "1.1.0"}});
             w.restart();
         },
         install(kService),
         "ok",
         {"REMOVE/STOPPED", "INSTALL/VERIFIED", "AWAIT_PERMISSIONS/AWAITING_PERMISSIONS"},
         R"({"state":"PERMISSIONS","instance":2,"module_version":"1.1.0"})"},
        {"binding in another order",
         at("PERMISSIONS"),
         bind({"b", "a"}),
         "ok",
         {"BIND/BOUND"},
         R"({"state":"BOUND","health":"BOUND","permissions":["a","b"]})"},
        {"binding a permission twice", at("PERMISSIONS"), bind({"a", "a"}), "PERMISSION_DUPLICATE", {}},
        {"binding an undeclared permission",
         at("PERMISSIONS"),
         bind({"a", "c"}),
         "PERMISSION_UNDECLARED",
         {}},
        {"binding part of the declaration",
         at("PERMISSIONS"),
         bind({"a"}),
         "PERMISSION_BINDING_INCOMPLETE",
         {}},
        {"binding once bound", at("BOUND"), bind({"a", "b"}), "LIFECYCLE_TRANSITION_INVALID", {}},
        {"binding a module without declared permissions",
         at("PERMISSIONS", kUi),
         bind({}, kUi),
         "ok",
         {"BIND/BOUND"},
         R"({"permissions":[]})"},
        {"BOUND by transition", at("PERMISSIONS"), transition("BOUND"), "PERMISSION_BINDING_REQUIRED", {}},
        {"BOUND to ACTIVE", at("BOUND"), transition("ACTIVE"), "LIFECYCLE_TRANSITION_INVALID", {}},
        {"BOUND to READY starts the service",
         at("BOUND"),
         transition("READY"),
         "ok",
         {"TRANSITION/RUNNING"},
         R"({"state":"READY","health":"RUNNING"})",
         true},
        {"READY to ACTIVE",
         at("READY"),
         transition("ACTIVE"),
         "ok",
         {"TRANSITION/RUNNING"},
         R"({"state":"ACTIVE","health":"RUNNING"})",
         true},
        {"QUIET to DISCONNECTED stops the service",
         at("QUIET"),
         transition("DISCONNECTED"),
         "ok",
         {"TRANSITION/STOPPED"},
         R"({"state":"DISCONNECTED","health":"STOPPED","service_pid":null})"},
        {"a module without a service through QUIET",
         at("ACTIVE", kUi),
         transition("QUIET", kUi),
         "ok",
         {"TRANSITION/RUNNING"},
         R"({"state":"QUIET","health":"RUNNING","service_pid":null})"},
        {"ACTIVE after the application restarted",
         [](LifecycleWorld& w) {
             // The restart ends the service while the journal still says READY. A plain step must
             // not pass over that, so it is refused and nothing is recorded.
             w.bring_to(kService, "READY");
             w.restart();
         },
         transition("ACTIVE"),
         "MODULE_RECOVERY_REQUIRED",
         {}},
        {"activate after the application restarted",
         [](LifecycleWorld& w) {
             // Recovery leads back to READY even though the module was ACTIVE, so the caller has
             // to step it up again.
             w.bring_to(kService, "ACTIVE");
             w.restart();
         },
         activate(),
         "ok",
         {"RECOVER/RUNNING"},
         R"({"state":"READY","health":"RUNNING","event":"RECOVER"})",
         true},
        {"ACTIVE with the service dead",
         [](LifecycleWorld& w) {
             // Unlike after a restart, the registry still has an entry for the service that died.
             // The step fails, yet it appends a receipt, which makes this a refusal that does
             // record something.
             w.bring_to(kService, "READY");
             w.kill_service(kService);
         },
         transition("ACTIVE"),
         "MODULE_SERVICE_CRASHED",
         {"HEALTH_HOLD/HOLD"}},
        {"ACTIVE after a hold",
         [](LifecycleWorld& w) {
             // The first attempt, whose result is dropped, puts the module on hold. Its receipt
             // falls before the count taken by the test, so the second attempt is seen to add
             // none.
             w.bring_to(kService, "READY");
             w.kill_service(kService);
             (void)apply_module_transition(w.registry(), kService, "ACTIVE");
         },
         transition("ACTIVE"),
         "MODULE_RECOVERY_REQUIRED",
         {}},
        {"activate outside the started states", at("BOUND"), activate(), "MODULE_UNAVAILABLE", {}},
        {"remove while awaiting permissions",
         at("PERMISSIONS"),
         remove(),
         "ok",
         {"REMOVE/STOPPED"},
         R"({"state":"DISCONNECTED","removed":true})"},
        {"remove while running", at("ACTIVE"), remove(), "ok", {"REMOVE/STOPPED"}, R"({"service_pid":null})"},
        {"remove twice",
         [](LifecycleWorld& w) {
             // A removed module is answered like one that was never installed, as the next row
             // shows.
             w.bring_to(kService, "PERMISSIONS");
             LifecycleWorld::must(remove_module(w.registry(), kService), "remove");
         },
         remove(),
         "MODULE_NOT_INSTALLED",
         {}},
        {"remove what was never installed", [](LifecycleWorld&) {}, remove(), "MODULE_NOT_INSTALLED", {}},
        {"install while another instance holds the lease",
         [](LifecycleWorld&) {},
         install(kService),
         "MODULE_OWNED_ELSEWHERE",
         {},
         "{}",
         false,
         true},
        {"remove while another instance holds the lease",
         at("PERMISSIONS"),
         remove(),
         "MODULE_OWNED_ELSEWHERE",
         {},
         "{}",
         false,
         true},
        {"disconnect while another instance holds the lease",
         [](LifecycleWorld& w) {
             // The restart ends this world's own service and registry before the holder asks for
             // the lease. The module stays QUIET in the journal, so the step itself would be
             // allowed and only the foreign lease stands in its way.
             w.bring_to(kService, "QUIET");
             w.restart();
         },
         transition("DISCONNECTED"),
         "MODULE_OWNED_ELSEWHERE",
         {},
         "{}",
         false,
         true},
        {"a dependency not running",
         [](LifecycleWorld& w) {
             // beta is installed and bound but never taken to READY, so alpha is refused because
             // beta is not running, not because it is absent. Neither has a service, so the check
             // cannot rest on a process.
             w.bring_to("beta", "BOUND");
             w.bring_to("alpha", "BOUND");
         },
         transition("READY", "alpha"),
         "MODULE_DEPENDENCY_UNAVAILABLE",
         {},
         "{}",
         false,
         false,
         {{"alpha", false, {"beta"}}, {"beta", false}}},
    };
    // Nothing leads out of DISCONNECTED but removal.
    for (const char* target :
         {"AVAILABLE", "VERIFIED", "PERMISSIONS", "BOUND", "READY", "ACTIVE", "QUIET", "DISCONNECTED"})
        cases.push_back({std::string("DISCONNECTED to ") + target,
                         at("DISCONNECTED"),
                         transition(target),
                         "LIFECYCLE_TRANSITION_INVALID",
                         {}});
    // A disconnected module still counts as installed. Only removal, which also shows DISCONNECTED
    // but sets removed, clears the way for a new install.
    cases.push_back(
        {"install when DISCONNECTED", at("DISCONNECTED"), install(kService), "MODULE_ALREADY_INSTALLED", {}});
    cases.push_back({"activate when DISCONNECTED", at("DISCONNECTED"), activate(), "MODULE_UNAVAILABLE", {}});
    // The id is in no sealed tree, so these operations must fail on the lookup, before any state
    // or permission is considered.
    for (const auto& [name, operation] : std::vector<std::pair<std::string, Operation>>{
             {"install", install("selka.elsewhere")},
             {"bind", bind({}, "selka.elsewhere")},
             {"transition", transition("VERIFIED", "selka.elsewhere")},
             {"activate", activate("selka.elsewhere")}})
        cases.push_back(
            {name + " outside the catalogue", [](LifecycleWorld&) {}, operation, "MODULE_UNKNOWN", {}});
    // Kept out of the loop because removal gives a different code: it reports that nothing is
    // installed, not that the module is unknown.
    cases.push_back({"remove outside the catalogue",
                     [](LifecycleWorld&) {},
                     remove("selka.elsewhere"),
                     "MODULE_NOT_INSTALLED",
                     {}});
    return cases;
}

// Runs each row in a fresh world, so no journal, lease or service carries over. The order inside
// the loop matters: arrange, note the running service, let the other instance take the lease,
// count the receipts, and only then act.
TEST(Lifecycle, EachOperationRecordsItsStepsOrChangesNothing) {
    for (const Case& c : lifecycle_cases()) {
        LifecycleWorld world(c.modules);
        c.arrange(world);
        // Taken before the operation, since a stopped service leaves the registry and its pid
        // could no longer be looked up. It is 0 when no service runs, as after a restart.
        const pid_t before = world.service_pid(kService);
        // Declared after the world, so the holder goes away first at the end of the row.
        std::optional<test::HolderProcess> holder;
        if (c.foreign_lease) lease_held_elsewhere(world, holder, kService);
        // Everything the arrangement recorded is counted here and so left out of the comparison
        // with the appended receipts.
        const std::size_t receipts = world.receipts().size();

        const auto answer = c.act(world);
        // A wrong outcome ends the whole test, as the checks below would only repeat the failure;
        // the other checks let later rows run.
        ASSERT_EQ(outcome_of(answer), c.outcome) << c.name;
        EXPECT_EQ(world.events_since(receipts), c.appended) << c.name;
        if (answer) {
            EXPECT_EQ(members_differ(*answer, Json::parse(c.view)), "") << c.name;
            // The answer must agree with what a separate status query reports. The comparison goes
            // one way: the listed view may have more members than the answer, but each member of
            // the answer must be in it with an equal value.
            const Json listed = test::status_view(registry_status(world.registry()), answer->at("module_id"));
            EXPECT_EQ(members_differ(listed, *answer), "") << c.name << ": the answer is not the listed view";
        }
        EXPECT_EQ(world.service_running(kService), c.service_running) << c.name;
        // Leaving the registry is not enough; the process itself must end. It is polled for
        // because the end may come slightly after the answer.
        if (before > 0 && !c.service_running) {
            EXPECT_TRUE(selka::test::poll_until([&] { return process_dead(before); })) << c.name;
        }
        // Where no service runs, the registry must have let go of the module's lease, after
        // refused operations too, or another instance could not take the module over.
        if (!c.service_running) {
            EXPECT_FALSE(world.registry().held_leases.contains(kService)) << c.name;
        }
    }
}

// A module whose service died shows the hold with its state kept, and comes back by
// activation.
TEST(Lifecycle, AHeldModuleComesBackByActivation) {
    LifecycleWorld world;
    world.bring_to(kService, "ACTIVE");
    world.kill_service(kService);
    // This step runs into the dead service and puts the module on hold; the target QUIET is not
    // reached.
    ASSERT_EQ(outcome_of(apply_module_transition(world.registry(), kService, "QUIET")),
              "MODULE_SERVICE_CRASHED");
    const Json held = test::status_view(registry_status(world.registry()), kService);
    // The state is still ACTIVE, the last one reached, and only health and event tell of the hold.
    EXPECT_EQ(members_differ(held, R"({"state":"ACTIVE","health":"HOLD","event":"HEALTH_HOLD"})"_json), "");
    const Json back = LifecycleWorld::must(activate_module(world.registry(), kService), "activate");
    EXPECT_EQ(members_differ(back, R"({"state":"READY","health":"RUNNING","event":"RECOVER"})"_json), "");
    // The killed process was waited for above, so a live service here must be one that the
    // activation started.
    EXPECT_TRUE(world.service_running(kService));
}

} // namespace
} // namespace selka::skyweave
