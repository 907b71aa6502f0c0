// The module host behind the real dispatcher, over the shipped catalogue: the window
// rule, the order of the target rules, the roads each lifecycle state takes, the list
// while setup is incomplete, a host that failed to open or whose mutex a failed body
// poisoned, the bundle review against what setup accepted, and core setup carried to
// COMPLETE on the real host.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_host_fixture.hpp"
#include "modules/bundle_review.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "skyweave/lifecycle.hpp"
#include "skyweave/receipts.hpp"
#include "skyweave/registry_status.hpp"
#include "support/files.hpp"

namespace selka::test {
namespace {

// The catalogue path is fixed at build time. The exact figures below (two modules, 3 assets for
// the clocks, 11 for weather) describe this catalogue, so a change to the shipped modules means
// changing them too.
const std::string kShipped = SELKA_SHIPPED_MODULE_CATALOGUE;

// Counts line ends, one for each receipt in the append-only journal. The tests take it before and
// after a command, so equal counts mean that the command recorded nothing.
std::size_t journal_length(const HostWorld& world) {
    const std::string text = read_file(world.registry_root() / "receipts.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Unwraps a registry result while arranging a test. A failed step throws with its code, so the
// expectations never run against a module that didn't reach the state they assume.
Json must(skyweave::RegistryResult<Json> result, const std::string& what) {
    if (!result) throw std::runtime_error(what + ": " + result.error().code);
    return std::move(*result);
}

// The module as an install whose next step was never recorded: INSTALL alone.
void leave_verified(HostWorld& world, const std::string& module_id) {
    world.with_host([&](RegistryModuleHost& host) {
        // The lock is taken before the journal is loaded and held to the end of the body, so the
        // receipt is appended to the journal as it was just read.
        auto lock = skyweave::lock_registry(host.registry.root);
        auto journal = skyweave::load_registry(host.registry);
        if (!lock || !journal) throw std::runtime_error("the registry cannot be loaded");
        const skyweave::CatalogueRow& row = host.registry.catalogue.at(module_id);
        skyweave::Receipt install;
        // Version and digest come from the catalogue row, so the receipt names the module as
        // shipped and the host can carry on from it rather than meet a different build.
        install.module_id = module_id;
        install.module_version = row.module_version;
        install.module_sha256 = row.module_sha256;
        // Instance 1 suits a module with no earlier receipts, which is how the one row that uses
        // this helper starts: a new world, with nothing installed.
        install.instance = 1;
        install.event = "INSTALL";
        install.state = "VERIFIED";
        install.health = "VERIFIED";
        auto appended = skyweave::append_lifecycle_receipt(host.registry.root, *journal, install);
        if (!appended) throw std::runtime_error("INSTALL: " + appended.error().code);
        return 0;
    });
}

// Steps a started module along with the registry's own transitions.
void registry_moves(HostWorld& world, const std::string& module_id, std::vector<std::string> targets) {
    // Goes to the registry directly, past the host's transition command. That is how a test gets a
    // module to ACTIVE, a target the command refuses, and it leaves the owner's mark as it was.
    world.with_host([&](RegistryModuleHost& host) {
        // Order matters, since each target is applied to the state the one before it reached. From
        // READY, the list ACTIVE, QUIET, DISCONNECTED is accepted step by step; a refused step
        // throws and ends the run.
        for (const std::string& target : targets)
            must(skyweave::apply_module_transition(host.registry, module_id, target), target);
        return 0;
    });
}

// The "mark" of the tests below is membership in this set on the host. It is separate from the
// registry's state: a module can be ACTIVE without it or READY with it.
bool owner_enabled(HostWorld& world, const std::string& module_id) {
    return world.with_host([&](RegistryModuleHost& host) { return host.owner_enabled.contains(module_id); });
}

// Unlike registry_moves, this sends the real command, so it needs setup to be complete, announces
// an event and may set the mark. Tests that count events must take their starting count after it.
void ready(HostWorld& world, const std::string& module_id) {
    const Reply reply = world.transition(module_id, "READY");
    if (!reply.resolved) throw std::runtime_error("READY " + module_id + ": " + reply.value.dump());
}

TEST(ModuleCommands, RefuseEveryWindowButTheMainOneWithoutAnEvent) {
    HostWorld world(kShipped);
    // With setup complete and arguments the main window could use, the window is the one thing
    // left to refuse, so a wrong answer here can't come from the setup gate.
    world.seed_phase(Phase::Complete);
    struct Case {
        const char* name;
        const char* command;
        Json args;
        const char* text;
    } cases[] = {
        {"list", "selka_modules_list", Json::object(),
         "Modules are available only in the main Selka window."},
        {"transition", "selka_module_transition", Json{{"moduleId", kClocksId}, {"state", "READY"}},
         "Modules are available only in the main Selka window."},
        {"weather", "selka_weather", Json{{"request", {{"action", "state"}}}},
         "Weather is available only in the main Selka window."},
    };
    for (const Case& c : cases) {
        const Reply reply = world.call(c.command, c.args, "approval");
        EXPECT_EQ(reply.text(), c.text) << c.name;
    }
    EXPECT_EQ(world.events(), 0);
    EXPECT_EQ(world.listed(kClocksId).at("state"), "AVAILABLE") << "nothing was started";
}

TEST(ModuleCommands, AnswerTheGateAndTheKnownModuleBeforeTheTarget) {
    // Rows break several rules at once, and the text shows which is checked first. An unlisted
    // module with target ACTIVE answers MODULE_UNKNOWN; the same request with setup unfinished
    // answers CORE_SETUP_INCOMPLETE. Targets are compared exactly, so "active" and "" get the same
    // refusal as "ACTIVE".
    struct Case {
        const char* name;
        std::optional<Phase> phase; // none: no setup state at all
        std::string module_id;
        std::string target;
        const char* text;
    } cases[] = {
        {"ACTIVE", Phase::Complete, kWeatherId, "ACTIVE", "Owner enablement is required before activation."},
        {"lower case", Phase::Complete, kClocksId, "active",
         "Owner enablement is required before activation."},
        {"empty", Phase::Complete, kClocksId, "", "Owner enablement is required before activation."},
        {"an unlisted module", Phase::Complete, "selka.maps", "ACTIVE", "MODULE_UNKNOWN"},
        {"setup incomplete", Phase::DisclosuresAccepted, "selka.maps", "ACTIVE", "CORE_SETUP_INCOMPLETE"},
        {"no setup at all", std::nullopt, kClocksId, "READY", "CORE_SETUP_INCOMPLETE"},
        {"reinstall of an available module", Phase::Complete, kClocksId, "REINSTALL",
         "Disconnect the module before reinstalling it."},
    };
    for (const Case& c : cases) {
        HostWorld world(kShipped);
        if (c.phase) world.seed_phase(*c.phase);
        // Counted after the phase is seeded, so the comparison below covers the transition alone.
        const std::size_t receipts = journal_length(world);
        const Reply reply = world.transition(c.module_id, c.target);
        EXPECT_EQ(reply.text(), c.text) << c.name;
        EXPECT_EQ(world.events(), 0) << c.name << ": a refusal announces nothing";
        EXPECT_EQ(journal_length(world), receipts) << c.name << ": nothing was recorded";
    }
}

TEST(ModuleCommands, TakeTheRoadOfTheModulesState) {
    using Arrange = std::function<void(HostWorld&)>;
    struct Case {
        const char* name;
        Arrange arrange;
        std::string target;
        const char* text;        // "" for an answer
        const char* state_after; // the registry's state of the module afterwards
        bool marked_after;
        // The key tells the roads apart: "modules" when the module was installed and started,
        // "event" for a step of a module already installed, "removed" when it was taken out. It
        // isn't looked at for a refusal.
        const char* answer_key; // a member the answer holds ("modules": the whole document)
    };
    const Arrange at_ready = [](HostWorld& w) { ready(w, kClocksId); };
    // The module is ACTIVE but unmarked here, because a first READY sets no mark and
    // registry_moves doesn't touch it. The row that restarts an ACTIVE module relies on this to
    // show that the restart sets the mark.
    const Arrange at_active = [](HostWorld& w) {
        ready(w, kClocksId);
        registry_moves(w, kClocksId, {"ACTIVE"});
    };
    const Arrange at_disconnected = [](HostWorld& w) {
        ready(w, kClocksId);
        // The way to DISCONNECTED leads through QUIET; the registry refuses the direct step from
        // ACTIVE, as a row below shows.
        registry_moves(w, kClocksId, {"ACTIVE", "QUIET", "DISCONNECTED"});
    };
    const Case cases[] = {
        {"READY installs, binds and starts an available module", [](HostWorld&) {}, "READY", "", "READY",
         false, "modules"},
        {"READY restarts an ACTIVE module and marks it", at_active, "READY", "", "READY", true, "event"},
        {"READY resumes a QUIET module",
         [&](HostWorld& w) {
             at_active(w);
             registry_moves(w, kClocksId, {"QUIET"});
         },
         "READY", "", "READY", false, "event"},
        {"READY brings a module left VERIFIED on", [](HostWorld& w) { leave_verified(w, kClocksId); },
         "READY", "", "READY", false, "modules"},
        {"READY refuses a disconnected module", at_disconnected, "READY",
         "Reinstall the module before activating it.", "DISCONNECTED", false, ""},
        {"REINSTALL refuses a READY module", at_ready, "REINSTALL",
         "Disconnect the module before reinstalling it.", "READY", false, ""},
        {"REINSTALL of a disconnected module", at_disconnected, "REINSTALL", "", "READY", false, "modules"},
        {"QUIET of a READY module reaches the registry", at_ready, "QUIET", "LIFECYCLE_TRANSITION_INVALID",
         "READY", false, ""},
        {"QUIET of an ACTIVE module clears its mark",
         [&](HostWorld& w) {
             // Builds an ACTIVE module that carries the mark. at_active leaves it unmarked, READY
             // on an ACTIVE module restarts and marks it, and the registry then moves it back to
             // ACTIVE. Without the second READY there would be no mark to clear.
             at_active(w);
             ready(w, kClocksId);
             registry_moves(w, kClocksId, {"ACTIVE"});
         },
         "QUIET", "", "QUIET", false, "event"},
        {"DISCONNECTED of an ACTIVE module reaches the registry and keeps the mark",
         [&](HostWorld& w) {
             // The same three steps as in the QUIET row, so that the mark is set beforehand and
             // the refused transition can be seen to leave it in place.
             at_active(w);
             ready(w, kClocksId);
             registry_moves(w, kClocksId, {"ACTIVE"});
         },
         "DISCONNECTED", "LIFECYCLE_TRANSITION_INVALID", "ACTIVE", true, ""},
        {"QUIET before setup is complete removes the module",
         [&](HostWorld& w) {
             // The module must be started while setup still counts as complete, and the phase set
             // back afterwards; in the other order READY would be refused. QUIET then passes the
             // unfinished setup and removes the module instead of pausing it.
             at_ready(w);
             w.seed_phase(Phase::DisclosuresAccepted);
         },
         "QUIET", "", "DISCONNECTED", false, "removed"},
    };
    for (const Case& c : cases) {
        HostWorld world(kShipped);
        world.seed_phase(Phase::Complete);
        c.arrange(world);
        // Taken after arranging, since the READY commands there announce events of their own.
        const int events = world.events();
        const std::size_t receipts = journal_length(world);

        const Reply reply = world.transition(kClocksId, c.target);
        EXPECT_EQ(reply.text(), c.text) << c.name << ": " << reply.value.dump();
        // An answered transition announces exactly one event, however many receipts it wrote, and
        // a refused one announces none, even when the refusal came from the registry.
        EXPECT_EQ(world.events() - events, reply.resolved ? 1 : 0) << c.name;
        // A full stop in the expected text marks the host's own sentences, given before the
        // registry is asked, so the journal must not grow. Registry codes such as
        // LIFECYCLE_TRANSITION_INVALID have none, and for them the journal is not compared.
        if (reply.resolved) {
            EXPECT_TRUE(reply.value.contains(c.answer_key)) << c.name << ": " << reply.value.dump();
        } else if (std::string_view(c.text).find('.') != std::string_view::npos) {
            EXPECT_EQ(journal_length(world), receipts) << c.name << ": the host's refusal changed nothing";
        }
        const Json view = world.listed(kClocksId);
        // While setup is incomplete the view's state reads HOLD and the registry's state stands in
        // lifecycle_state. The last row needs that member; a view without it falls back to state.
        EXPECT_EQ(view.value("lifecycle_state", view.at("state")), c.state_after) << c.name;
        EXPECT_EQ(owner_enabled(world, kClocksId), c.marked_after) << c.name;
    }
}

TEST(ModuleCommands, ListEveryModuleHeldUntilSetupIsComplete) {
    struct Case {
        const char* name;
        std::function<void(HostWorld&)> arrange;
        Json hold_reason; // null: not held
    } cases[] = {
        {"no setup state", [](HostWorld&) {}, "CORE_SETUP_INCOMPLETE"},
        {"disclosures accepted", [](HostWorld& w) { w.seed_phase(Phase::DisclosuresAccepted); },
         "CORE_SETUP_INCOMPLETE"},
        {"an unreadable setup state", [](HostWorld& w) { plant_state_file(w.core().dir, "{"); },
         "CORE_STATE_CORRUPT"},
        {"complete", [](HostWorld& w) { w.seed_phase(Phase::Complete); }, nullptr},
    };
    for (const Case& c : cases) {
        HostWorld world(kShipped);
        c.arrange(world);
        const Reply reply = world.list();
        ASSERT_TRUE(reply.resolved) << c.name << ": " << reply.value.dump();
        ASSERT_EQ(reply.value.at("modules").size(), 2u) << c.name;
        // A hold doesn't hide what is known of the module: its digest is still reported as
        // verified, and the registry's own state moves to lifecycle_state while state says HOLD.
        for (const Json& view : reply.value.at("modules")) {
            EXPECT_EQ(view.at("hash_verified"), true) << c.name;
            EXPECT_EQ(view.at("permissions_bound"), false) << c.name;
            EXPECT_TRUE(view.at("service_pid").is_null()) << c.name;
            if (c.hold_reason.is_null()) {
                EXPECT_EQ(view.at("state"), "AVAILABLE") << c.name;
                EXPECT_FALSE(view.contains("hold_reason")) << c.name;
            } else {
                EXPECT_EQ(view.at("state"), "HOLD") << c.name;
                EXPECT_EQ(view.at("hold_reason"), c.hold_reason) << c.name;
                EXPECT_EQ(view.at("lifecycle_state"), "AVAILABLE") << c.name;
            }
        }
        EXPECT_EQ(world.events(), 0) << c.name << ": listing announces nothing";
    }
}

TEST(ModuleHost, AFailedOpenAnswersItsTextOnEveryCall) {
    TempDir elsewhere("selka-no-catalogue");
    const std::string missing = (elsewhere.path() / "modules").string();
    HostWorld world(missing);
    // Opens the same missing catalogue once more, outside the world, to learn the failure text.
    // The commands must then answer exactly that text, whatever it says.
    const auto opened =
        open_registry_host(missing, (elsewhere.path() / "skyweave").string(), core_setup_gate());
    ASSERT_FALSE(opened);
    const std::string text = opened.error();
    // An empty text would be no use as an expectation, since text() is also empty for an answer
    // that succeeded.
    ASSERT_FALSE(text.empty());
    // The second round shows that the failure is kept: a later call neither clears it nor gets a
    // different answer.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(world.list().text(), text) << round;
        EXPECT_EQ(world.transition(kClocksId, "READY").text(), text) << round;
        EXPECT_EQ(world.weather(Json{{"action", "state"}}).text(), text) << round;
        // Setup reports the failure in its own form, an object with ok false and the text under
        // error, so the whole value is compared here rather than text().
        const Reply setup =
            world.call("selka_core_request", Json{{"request", {{"action", "prepare_bundled"}}}});
        EXPECT_EQ(setup.value, (Json{{"error", text}, {"ok", false}})) << round;
    }
}

TEST(ModuleHost, ABodyThatFailsLeavesEveryUserAnsweringTheLockFailure) {
    // The gate is handed to the world before the failure is wanted. Sharing the flag lets the test
    // switch the gate's behaviour afterwards, once setup has been seeded.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    CoreSetupGate gate = core_setup_gate();
    // The capture copies the real check before the assignment replaces it, so the new function
    // calls the original and not itself.
    gate.is_complete = [failing, real = gate.is_complete](const std::string& dir) {
        if (failing->load()) throw std::runtime_error("the setup store failed mid-read");
        return real(dir);
    };
    HostWorld world(kShipped, gate);
    world.seed_phase(Phase::Complete);
    failing->store(true);
    EXPECT_EQ(world.list().text(), "Module registry request failed.");
    // The gate works again from here on. The lock failures below therefore come from the mutex the
    // failed body left behind, not from another failing read.
    failing->store(false);

    struct Case {
        const char* name;
        std::function<Reply()> call;
    } cases[] = {
        {"list", [&] { return world.list(); }},
        {"transition", [&] { return world.transition(kClocksId, "READY"); }},
        {"weather",
         [&] {
             return world.weather(Json{{"action", "state"}});
         }},
        {"setup",
         [&] {
             // Setup wraps its error in an object, so the text is lifted out into a refused Reply
             // and the four users can be compared the same way.
             Reply reply =
                 world.call("selka_core_request", Json{{"request", {{"action", "prepare_bundled"}}}});
             return Reply{false, reply.value.value("error", Json())};
         }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call().text(), "Module registry lock failed.") << c.name;
}

TEST(BundleReview, RefusesAModuleThatNoLongerEqualsWhatSetupAccepted) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change; // applied to the accepted clocks record
        const char* text;
    } cases[] = {
        {"the same record", [](Json&) {}, ""},
        {"permissions in another order",
         [](Json& r) {
             r["permissions"] = Json::array({"clocks.local_store", "clocks.extra"});
         },
         "CORE_BUNDLED_REVIEW_CHANGED"},
        {"a file count of another number kind", [](Json& r) { r["asset_count"] = 3.0; },
         "CORE_BUNDLED_REVIEW_CHANGED"},
        {"another version", [](Json& r) { r["module_version"] = "1.0.1"; }, "CORE_BUNDLED_REVIEW_CHANGED"},
    };
    for (const Case& c : cases) {
        // Setup's answers given directly, since the store itself refuses a count of 3.0.
        auto accepted = std::make_shared<std::vector<JsonBox>>();
        // The list is shared because it is filled late: the shipped records come from the world,
        // and the world needs the gate first. The gate reads the list when the transition asks for
        // it.
        CoreSetupGate gate{
            .is_complete = [](const std::string&) -> tl::expected<bool, std::string> { return true; },
            .accepted_bundles = [accepted](const std::string&)
                -> tl::expected<std::vector<JsonBox>, std::string> { return *accepted; },
        };
        HostWorld world(kShipped, gate);
        for (Json record : world.shipped_records()) {
            // The weather record stays as shipped, so a refusal can be put down to the clocks
            // record alone.
            if (record.at("module_id") == kClocksId) c.change(record);
            accepted->emplace_back(record);
        }
        EXPECT_EQ(world.transition(kClocksId, "READY").text(), c.text) << c.name;
    }

    // The weather module declares two permissions; setup accepted them reordered.
    HostWorld world(kShipped);
    std::vector<Json> accepted = world.shipped_records();
    for (Json& record : accepted) {
        if (record.at("module_id") != kWeatherId) continue;
        Json& permissions = record["permissions"];
        // Guards the swap below, which would reach past the list if the module declared fewer
        // permissions.
        ASSERT_EQ(permissions.size(), 2u);
        std::swap(permissions[0], permissions[1]);
    }
    world.seed_phase(Phase::Complete, accepted);
    // This time the records pass through the real setup store. Both ways of reaching the module,
    // the transition and a weather request, must meet the review, since checking one would leave
    // the other open.
    EXPECT_EQ(world.transition(kWeatherId, "READY").text(), "CORE_BUNDLED_REVIEW_CHANGED");
    EXPECT_EQ(world.weather(Json{{"action", "refresh"}}).text(), "CORE_BUNDLED_REVIEW_CHANGED");
}

TEST(BundleReview, BuildsTheShippedRecordsAndRefusesAnEmptyOrOverfullCatalogue) {
    HostWorld shipped(kShipped);
    const std::vector<Json> records = shipped.shipped_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("module_id"), kClocksId);
    EXPECT_EQ(records[0].at("asset_count"), 3u);
    EXPECT_EQ(records[1].at("module_id"), kWeatherId);
    EXPECT_EQ(records[1].at("asset_count"), 11u);
    EXPECT_EQ(records[1].at("display_name"), kWeatherId);
    EXPECT_EQ(records[1].at("verified"), true);
    shipped.with_host([](RegistryModuleHost& host) {
        // An id without receipts reads as AVAILABLE even when the catalogue doesn't list it, so
        // this state is no proof that a module exists; that has to be checked separately.
        EXPECT_EQ(module_state_of(host.registry, "selka.unlisted"), "AVAILABLE");
        return 0;
    });

    struct Case {
        const char* name;
        std::size_t modules;
    } cases[] = {{"no modules", 0}, {"33 modules", 33}};
    for (const Case& c : cases) {
        TempDir place("selka-catalogue-size");
        Json rows = Json::array();
        for (std::size_t i = 0; i < c.modules; ++i) {
            // Counting from 100 keeps the numbers at three digits, so the ids, selka.m100 to
            // selka.m132 for 33 modules, stand in the same order as text and as numbers.
            const std::string number = std::to_string(100 + i);
            rows.push_back(Json{{"module_id", "selka.m" + number},
                                {"module_sha256", std::string(64, 'a')},
                                {"module_version", "1.0.0"}});
        }
        make_dir(place.path() / "catalogue", 0755);
        write_file(place.path() / "catalogue" / "registry.json",
                   Json{{"modules", rows}, {"schema", "SELKA_MODULE_CATALOGUE_V1"}}.dump(2) + "\n", 0644);
        auto host = open_registry_host((place.path() / "catalogue").string(),
                                       (place.path() / "data" / "skyweave").string(), core_setup_gate());
        // Opening must succeed for both sizes, though no module folders were written beside
        // registry.json. The refusal is expected later, when the bundle records are asked for.
        ASSERT_TRUE(host) << c.name << ": " << host.error();
        const CoreBundleStatus status = (*host)->core_bundle_status();
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), "CORE_BUNDLES_UNAVAILABLE") << c.name;
    }
}

TEST(CoreSetupOnTheRealHost, GoesFromWelcomeToCompleteAndStartsTheClocks) {
    HostWorld world(kShipped);
    // Each request is paired with the phase it must report, and they run in order on one world.
    // Preparing the bundles leaves the phase at ARRAY_REVIEWED; accepting the disclosures moves it
    // on.
    const char* steps[][2] = {
        {R"({"action":"status"})", "WELCOME"},
        {R"({"action":"check_machine"})", "DEVICE_CHECKED"},
        {R"({"action":"configure_array","mode":"LOCAL_ONLY","devices":[]})", "ARRAY_REVIEWED"},
        {R"({"action":"prepare_bundled"})", "ARRAY_REVIEWED"},
        {R"({"action":"accept_disclosures","acknowledged":true})", "DISCLOSURES_ACCEPTED"},
        {R"({"action":"complete"})", "COMPLETE"},
    };
    for (const auto& [request, phase] : steps) {
        const Reply reply = world.call("selka_core_request", Json{{"request", Json::parse(request)}});
        ASSERT_TRUE(reply.resolved) << request;
        // Being resolved is not enough, because setup also delivers its refusals as a
        // resolved-looking object with ok false.
        ASSERT_EQ(reply.value.at("ok"), true) << request << ": " << reply.value.dump();
        EXPECT_EQ(reply.value.at("core").at("phase"), phase) << request;
    }
    // Six requests, six events: even the status request, which changes no phase, announces one.
    // The count is read before the next status request, which would add to it.
    EXPECT_EQ(world.events(), static_cast<int>(std::size(steps)));
    const Json accepted = world.call("selka_core_request", Json{{"request", {{"action", "status"}}}})
                              .value.at("core")
                              .at("bundled");
    ASSERT_EQ(accepted.size(), 2u);

    // Completing setup accepts the modules but starts none, so both are still AVAILABLE.
    for (const std::string& id : {kClocksId, kWeatherId}) {
        const Json view = world.listed(id);
        EXPECT_EQ(view.at("hash_verified"), true) << id;
        EXPECT_EQ(view.at("state"), "AVAILABLE") << id;
    }
    // Here READY is reviewed against the records setup itself stored, not seeded ones, so it
    // succeeds only if preparing, accepting and reviewing agree on their form.
    ready(world, kClocksId);
    const Json clocks = world.listed(kClocksId);
    EXPECT_EQ(clocks.at("state"), "READY");
    EXPECT_EQ(clocks.at("permissions_bound"), true);
}

} // namespace
} // namespace selka::test
