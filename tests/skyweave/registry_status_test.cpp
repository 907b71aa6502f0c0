// The registry status over sealed trees brought to each condition by the lifecycle
// operations themselves: one view per catalogued module, the live health of what runs,
// the quarantine of a build the catalogue no longer ships, and the hold document when
// the registry cannot be read. Reading the status never changes the journal.
#include "skyweave/registry_status.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_world.hpp"
#include "platform/json_full.hpp"
#include "skyweave/lifecycle.hpp"

namespace selka::skyweave {
namespace {

using test::FakeModule;
using test::kService;
using test::kUi;
using test::LifecycleWorld;
using test::members_differ;

// Each case drives a sealed world into one condition, reads the status once and compares the
// module's view with the members listed. Members that are not listed are not compared, so a case
// names what matters for its condition.
TEST(RegistryStatus, EachConditionShowsItsView) {
    struct Case {
        const char* name;
        std::vector<FakeModule> modules;
        std::function<void(LifecycleWorld&)> arrange;
        std::string module;
        // Members the module's view must hold with these values; a JSON text, with
        // "$pid" standing for the pid of the module's service record.
        std::string expected;
        // Members that must be missing altogether; a null value would not do. It defaults to
        // empty, so most cases leave it out.
        std::vector<std::string> absent = {};
    };
    // "alpha" names "beta" as its dependency. It can reach BOUND while beta was never installed,
    // but once started its health depends on beta.
    const std::vector<FakeModule> dependent = {{"alpha", false, {"beta"}}, {"beta", false}};
    const std::vector<Case> cases = {
        {"never installed",
         {{kService}},
         [](LifecycleWorld&) {},
         kService,
         R"({"state":"AVAILABLE","health":"AVAILABLE","instance":0,"removed":false,"service_pid":null,
             "module_version":"1.0.0","manifest_status":"VERIFIED","permissions_declared":["selka.weather.local_store"],
             "network_hosts":["api.example.org"],"ui_surfaces":["HOME","TODAY"]})",
         {"epoch_status", "event", "sequence"}},
        {"awaiting permissions",
         {{kService}},
         [](LifecycleWorld& w) { w.bring_to(kService, "PERMISSIONS"); },
         kService,
         R"({"state":"PERMISSIONS","health":"AWAITING_PERMISSIONS","instance":1,"event":"AWAIT_PERMISSIONS",
             "permissions":[],"service_pid":null,"entrypoints":{"service":"service/selka-weather-service.exe","ui":["payload/lf-app.js"]}})"},
        {"a build the catalogue replaced",
         {{kService}},
         [](LifecycleWorld& w) {
             // The order matters. The module runs at 1.0.0, the catalogue is then sealed at 1.0.1,
             // and the restart opens it again; without the restart the status would be the
             // CATALOGUE_CHANGED hold document. The view then offers 1.0.1 as AVAILABLE with
             // instance 0 and keeps the old run under the historical members.
             w.bring_to(kService, "READY");
             w.seal({{kService, true, {}, std::nullopt, "1.0.1"}});
             w.restart();
         },
         kService,
         R"({"state":"AVAILABLE","health":"HOLD","epoch_status":"QUARANTINED_BUILD","instance":0,
             "service_pid":null,"module_version":"1.0.1","historical_instance":1,
             "historical_module_version":"1.0.0","manifest_status":"VERIFIED"})"},
        {"running before the application restarted",
         {{kService}},
         [](LifecycleWorld& w) {
             // The journal still says ACTIVE after the restart, but the new registry holds nothing
             // of that run, so the health asks for recovery and no pid is shown.
             w.bring_to(kService, "ACTIVE");
             w.restart();
         },
         kService,
         R"({"state":"ACTIVE","health":"RECOVERY_REQUIRED","service_pid":null,"event":"TRANSITION"})"},
        {"running with its service dead",
         {{kService}},
         [](LifecycleWorld& w) {
             // A dead service does not change the journalled state. READY and the recorded pid
             // stay in the view, and the health alone turns to HOLD.
             w.bring_to(kService, "READY");
             w.kill_service(kService);
         },
         kService,
         R"({"state":"READY","health":"HOLD","service_pid":"$pid"})"},
        {"running with its service alive",
         {{kService}},
         [](LifecycleWorld& w) { w.bring_to(kService, "QUIET"); },
         kService,
         R"({"state":"QUIET","health":"RUNNING","service_pid":"$pid"})"},
        {"a started module without a service",
         {{kUi, false}},
         [](LifecycleWorld& w) { w.bring_to(kUi, "ACTIVE"); },
         kUi,
         R"({"state":"ACTIVE","health":"RUNNING","service_pid":null,"entrypoints":{"service":"","ui":["payload/lf-app.js"]}})"},
        {"removed at the catalogue's build",
         {{kService}},
         [](LifecycleWorld& w) {
             // The build removed is the one the catalogue still ships, so the view shows the
             // removed instance itself, not a quarantined one as in the replaced build above.
             w.bring_to(kService, "READY");
             LifecycleWorld::must(remove_module(w.registry(), kService), "remove");
         },
         kService,
         R"({"state":"DISCONNECTED","health":"STOPPED","removed":true,"event":"REMOVE","service_pid":null})"},
        {"bound with a dependency never installed",
         dependent,
         [](LifecycleWorld& w) { w.bring_to("alpha", "BOUND"); },
         "alpha",
         R"({"state":"BOUND","health":"BOUND"})",
         {"dependency_error"}},
        {"ready with its dependency removed", dependent,
         [](LifecycleWorld& w) {
             // beta is brought up first so that alpha can start with its dependency present.
             // Removing beta afterwards leaves alpha's state at READY and puts its health on HOLD,
             // with the reason in dependency_error.
             w.bring_to("beta", "READY");
             w.bring_to("alpha", "READY");
             LifecycleWorld::must(remove_module(w.registry(), "beta"), "remove beta");
         },
         "alpha", R"({"state":"READY","health":"HOLD","dependency_error":"MODULE_DEPENDENCY_UNAVAILABLE"})"},
        {"a module file changed after sealing",
         {{kService}},
         [](LifecycleWorld& w) {
             // The file changes after the module is bound. State and health stay BOUND, the fault
             // shows in the manifest members, and the manifest and entrypoints are left out, so
             // contents that failed their digest are not presented.
             w.bring_to(kService, "BOUND");
             selka::test::write_file(w.tree().module_dir(kService) / "payload" / "lf-app.js", "// changed\n",
                                     0644);
         },
         kService,
         R"({"state":"BOUND","health":"BOUND","manifest_status":"HOLD","manifest_error":"MODULE_FILE_HASH_MISMATCH"})",
         {"manifest", "entrypoints"}},
    };
    for (const Case& c : cases) {
        LifecycleWorld world(c.modules);
        c.arrange(world);
        // Read before the status, because these lines serve twice: the last one gives the expected
        // receipt head, and the whole list is compared again at the end to show that reading wrote
        // nothing.
        const std::vector<std::string> journal = test::journal_lines(world.tree().root());
        const Json status = registry_status(world.registry());

        EXPECT_EQ(status.at("schema"), "SELKA_SKYWEAVE_REGISTRY_V1") << c.name;
        EXPECT_EQ(status.at("privilege_isolation"), "HOLD_SAME_UID") << c.name;
        EXPECT_EQ(status.at("authority_effect"), "NONE") << c.name;
        EXPECT_EQ(status.at("Quarry_access"), "NONE") << c.name;
        EXPECT_EQ(status.at("modules").size(), c.modules.size()) << c.name;
        // A module that was never installed leaves no receipts, and the head is then null.
        // Otherwise it is the digest in the last line of the journal.
        const Json head = journal.empty() ? Json(nullptr) : Json::parse(journal.back())["receipt_sha256"];
        EXPECT_EQ(status.at("receipt_head"), head) << c.name;

        // The pid exists only at run time, so the marker is replaced here by the one in the
        // service record. The test for the key comes first because operator[] would add a missing
        // service_pid as null, and the view would then be held to that.
        Json expected = Json::parse(c.expected);
        if (expected.contains("service_pid") && expected["service_pid"] == "$pid")
            expected["service_pid"] = world.service_pid(c.module);
        const Json view = test::status_view(status, c.module);
        EXPECT_EQ(members_differ(view, expected), "") << c.name;
        for (const std::string& member : c.absent)
            EXPECT_FALSE(view.contains(member)) << c.name << ": " << member;
        EXPECT_EQ(test::journal_lines(world.tree().root()), journal) << c.name << ": the journal changed";
    }
}

TEST(RegistryStatus, AnEmptyCatalogueListsNothing) {
    LifecycleWorld world(std::vector<FakeModule>{});
    const Json status = registry_status(world.registry());
    // An empty list and not null, so a reader can go through the modules without a special case.
    EXPECT_EQ(status.at("modules"), Json::array());
    EXPECT_EQ(status.at("receipt_head"), nullptr);
    // The hold document also has an empty module list; the missing error member tells an empty
    // catalogue from a registry that could not be read.
    EXPECT_FALSE(status.contains("error"));
}

// When the journal cannot be read under the lock, or the catalogue no longer matches, the status
// is still a document: HOLD, the error code and no modules. The call neither throws nor shows
// partial views.
TEST(RegistryStatus, AnUnreadableRegistryGivesTheHoldDocument) {
    struct Case {
        const char* name;
        bool real_wait; // the registry waits the real five seconds for the lock
        // The holder is passed in from the caller so that it outlives this function and still has
        // the lock when the status is read.
        std::function<void(LifecycleWorld&, std::optional<test::HolderProcess>&)> arrange;
        std::string error;
    };
    const auto hold_lock = [](LifecycleWorld& w, std::optional<test::HolderProcess>& holder) {
        // Copied into a string of its own, so the callable for the holder carries the path by
        // value and keeps no reference to the world.
        const std::string root = w.registry().root;
        holder.emplace([root] { return test::keep_for_life(lock_registry(root, test::kTestLockWait)); });
        // Stops the case at once if the lock was not taken; otherwise the status would be an
        // ordinary one and the mismatch would point at the wrong place.
        if (!holder->taken()) throw std::runtime_error("the holder took no lock");
    };
    const std::vector<Case> cases = {
        {"another process holds the lock", false, hold_lock, "JOURNAL_BUSY"},
        {"another process holds the lock past the real wait", true, hold_lock, "JOURNAL_BUSY"},
        {"the catalogue changed since the open", false,
         [](LifecycleWorld& w, std::optional<test::HolderProcess>&) {
             // Sealed without a restart, so the open registry still has the digest of the former
             // catalogue.
             w.seal({{kService, true, {}, std::nullopt, "1.0.1"}});
         },
         "CATALOGUE_CHANGED"},
    };
    for (const Case& c : cases) {
        LifecycleWorld world({{kService}});
        // Gives the registry a journal and an installed module, so the empty module list expected
        // below shows that views are withheld, not that there was nothing to show.
        world.bring_to(kService, "PERMISSIONS");
        if (c.real_wait) world.registry().lock_wait = kRegistryLockWait;
        // Declared after the world and therefore destroyed before it, so the holder is gone by the
        // time the tree it locks is taken down.
        std::optional<test::HolderProcess> holder;
        c.arrange(world, holder);
        const Json status = registry_status(world.registry());
        // The whole document is compared, so any further member, such as a receipt_head or a
        // partial view, would fail the case.
        const Json expected = {{"schema", "SELKA_SKYWEAVE_REGISTRY_V1"},
                               {"modules", Json::array()},
                               {"health", "HOLD"},
                               {"error", c.error},
                               {"privilege_isolation", "HOLD_SAME_UID"}};
        EXPECT_EQ(status, expected) << c.name;
    }
}

} // namespace
} // namespace selka::skyweave
