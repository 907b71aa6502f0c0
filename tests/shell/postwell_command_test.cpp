// `selka_postwell` through the real dispatcher over the managed state the real setup
// step prepares: the window rule before the request is looked at, the road choice, the
// setup gate on the read road only, the start-up failure text, the first call's window
// binding and the conditional reset after failed reads.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "command/managed_state.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "mail/gmail_context.hpp"
#include "platform/json_full.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_session.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "shell/postwell_command.hpp"
#include "shell/setup.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

// Sends selka_postwell requests through dispatch_invoke over managed state kept in a temporary
// directory, and judges them by the JSON answer and the session's generation number. PostwellWorld
// prepares the state first, because the completed core record is saved to the directory held by
// the CoreSetup registered there. The test and the app handle share one AppShared, so a test can
// change the window's visibility or replace the GmailContext between calls. The generation stays 0
// through refusals and outgoing requests, and moves when a read fails past the guard.
struct PostwellWorld {
    test::TempDir dir{"selka-postwell-command"};
    std::shared_ptr<shell::detail::AppShared> shared = std::make_shared<shell::detail::AppShared>();
    shell::AppHandle app{shared};

    explicit PostwellWorld(bool setup_complete) {
        auto prepared = prepare_managed_state(app.state(), dir.path() / "data");
        EXPECT_TRUE(prepared) << prepared.error();
        if (setup_complete) {
            const Core core = test::state_in_phase(Phase::Complete, {test::module_record("weather")});
            EXPECT_TRUE(save_core_record(app.state().try_get<CoreSetup>()->dir, core));
        }
        shared->query_window_visible = [](const std::string&) { return std::optional<bool>(true); };
    }

    // The lock is a temporary that ends with the return statement, after the number has been
    // copied out, so reading the generation between two calls leaves nothing held.
    std::uint64_t generation() const {
        return (*app.state().try_get<PostwellSession>()->session->lock())->generation;
    }

    test::Answer call(const Json& request, std::string label = "main") const {
        return test::dispatch_call(dispatch_invoke, "selka_postwell", std::move(label),
                                   Json{{"request", request}}, app);
    }
};

// A refusal arrives as JSON text, so the expected code needs its quotes: POSTWELL_WINDOW_HIDDEN is
// compared as "POSTWELL_WINDOW_HIDDEN", quotes included.
std::string code(std::string_view text) {
    return Json(std::string(text)).dump();
}

TEST(PostwellCommand, TheRoadIsChosenByTheActionsOutgoingPrefix) {
    struct Case {
        Json request;
        bool outgoing;
    };
    // The prefix includes the underscore and is case-sensitive, so "outgoing" and "Outgoing_send"
    // take the read road. Other keys do not matter, and a request that is no object, or whose
    // action is no string, counts as a read instead of raising an error.
    const Case cases[] = {
        {Json{{"action", "outgoing"}}, false},
        {Json{{"action", "outgoing_"}}, true},
        {Json{{"action", "outgoing_send"}, {"anything", 1}}, true},
        {Json{{"action", "Outgoing_send"}}, false},
        {Json{{"action", 7}}, false},
        {Json::array({"outgoing_send"}), false},
        {Json("outgoing_send"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(postwell_command::is_outgoing_request(c.request), c.outgoing) << c.request.dump();
}

TEST(PostwellCommand, AnotherWindowIsRefusedBeforeTheRequestIsRead) {
    PostwellWorld world(true);
    // From the main window these three would meet different checks; one shared answer shows that
    // the label is tested ahead of them. Setup is complete, so the setup gate cannot be what
    // refuses.
    for (const Json& request : {Json{{"action", "inbox"}}, Json{{"action", "outgoing_send"}}, Json(42)}) {
        const auto answer = world.call(request, "settings");
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.json, code("POSTWELL_MAIN_WINDOW_REQUIRED")) << request.dump();
    }
    EXPECT_EQ(world.generation(), 0U);
}

TEST(PostwellCommand, IncompleteSetupRefusesTheReadRoadOnly) {
    PostwellWorld world(false);
    struct Case {
        Json request;
        const char* answer;
    };
    // On the read road the request's form is checked before the setup gate: inbox with a stray key
    // is held, while plain inbox gets as far as POSTWELL_SETUP_REQUIRED. "outgoing" lacks the
    // underscore, so the read road's code answers it.
    const Case cases[] = {
        {Json{{"action", "outgoing"}}, "POSTWELL_REQUEST_HELD"},
        {Json{{"action", "inbox"}, {"stray", true}}, "POSTWELL_REQUEST_HELD"},
        {Json{{"action", "inbox"}}, "POSTWELL_SETUP_REQUIRED"},
        {Json{{"action", "outgoing_"}}, "POSTWELL_OUTGOING_REQUEST_HELD"},
        {Json{{"action", "outgoing_send"}}, "POSTWELL_OUTGOING_REQUEST_HELD"},
        // The outgoing road has no setup gate: its dispatcher's owner guard refuses.
        {Json{{"action", "outgoing_status"}}, "POSTWELL_OWNER_WINDOW_CHANGED"},
    };
    for (const auto& c : cases) {
        const auto answer = world.call(c.request);
        EXPECT_FALSE(answer.resolved) << c.request.dump();
        EXPECT_EQ(answer.json, code(c.answer)) << c.request.dump();
    }
    EXPECT_EQ(world.generation(), 0U) << "no road changed the session";
}

TEST(PostwellCommand, AStartUpFailureIsTheReadRoadsAnswer) {
    PostwellWorld world(true);
    const std::string failure = "Gmail storage needs review. Existing connections are preserved.";
    *world.app.state().try_get<GmailContext>() = GmailContext{failure};
    EXPECT_EQ(world.call(Json{{"action", "inbox"}}).json, code(failure));
    EXPECT_EQ(world.call(Json{{"action", "outgoing_send"}}).json, code("POSTWELL_OUTGOING_REQUEST_HELD"))
        << "the request is checked first";
    // A well-formed outgoing request gets the failure text too, word for word; outgoing_send above
    // was refused for its form before the context mattered.
    EXPECT_EQ(world.call(Json{{"action", "outgoing_status"}}).json, code(failure));
    EXPECT_EQ(world.generation(), 0U);
}

// Outgoing requests reach the dispatcher on the blocking pool: the owner-side actions
// answer from the journal (empty here), an account action binds the account (here: no
// registration is installed) and a hidden window is the guard's answer.
TEST(PostwellCommand, TheOutgoingRoadReachesTheDispatcher) {
    PostwellWorld world(true);
    const auto status = world.call(Json{{"action", "outgoing_status"}});
    ASSERT_TRUE(status.resolved) << status.json;
    EXPECT_EQ(Json::parse(status.json)["operations"], Json::array());
    const Json blob{{"action", "outgoing_blob"},
                    {"account_id", "gmail-1"},
                    {"generation", std::string(64, 'a')},
                    {"filename", "a.bin"},
                    {"mime_type", "application/octet-stream"},
                    {"data_base64", "AQ=="}};
    // The exact refusal is left open. Ruling out POSTWELL_OUTGOING_REQUEST_HELD shows that the
    // blob passed the request check and failed further on.
    const auto bound = world.call(blob);
    EXPECT_FALSE(bound.resolved);
    EXPECT_NE(bound.json, code("POSTWELL_OUTGOING_NATIVE_UNAVAILABLE")) << bound.json;
    EXPECT_NE(bound.json, code("POSTWELL_OUTGOING_REQUEST_HELD")) << bound.json;
    // Only the visibility changes before the same blob is sent again, so the new answer shows that
    // the guard looks at the window before the account is bound.
    world.shared->query_window_visible = [](const std::string&) { return std::optional<bool>(false); };
    EXPECT_EQ(world.call(blob).json, code("POSTWELL_WINDOW_HIDDEN"));
    EXPECT_EQ(world.generation(), 0U) << "the outgoing road leaves the session alone";
}

TEST(PostwellCommand, TheFirstBindingIsMainW0S0) {
    PostwellWorld world(true);
    const auto& state = world.app.state();
    const auto& service = std::get<std::shared_ptr<GmailService>>(state.try_get<GmailContext>()->service);
    // The lock is held across the binding, since the generation and its cell are read from the
    // locked session. world.generation() would ask for this same lock, so it is not called here.
    auto session = state.try_get<PostwellSession>()->session->lock();
    ASSERT_TRUE(session);
    const auto binding = bind_owner_window_at(
        shell::WindowRef("main", world.app),
        OwnerWindowStates{*state.try_get<PostwellSession>(), *state.try_get<MailWindowEpoch>(),
                          *state.try_get<Manor>(), *state.try_get<CoreSetup>()},
        service->owner_binding, (*session)->generation, (*session)->generation_cell);
    EXPECT_EQ(binding->label, "main-w0-s0");
}

TEST(PostwellCommand, EachFailedReadMovesTheGenerationOnce) {
    PostwellWorld world(true);
    // No client registration is set up: every read fails after the guard has passed.
    const auto first = world.call(Json{{"action", "inbox"}});
    EXPECT_FALSE(first.resolved);
    EXPECT_NE(first.json, code("POSTWELL_OWNER_WINDOW_CHANGED")) << first.json;
    // Exactly 1 rules out both a missing reset and a double one. The next read starts from
    // generation 1 and, failing in turn, takes it to 2, so the count adds up across different
    // actions.
    EXPECT_EQ(world.generation(), 1U) << first.json;
    const auto second = world.call(Json{{"action", "folders"}});
    EXPECT_FALSE(second.resolved);
    EXPECT_EQ(world.generation(), 2U) << second.json;
}

} // namespace
} // namespace selka
