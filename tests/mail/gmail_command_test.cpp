// `selka_gmail` through the real dispatcher over an application of the test's own: the
// main-window rule, the mail session's move for connect, cancel and disconnect before
// the request is read, the start-up failure text, and the real owner guard refusing
// while core setup is incomplete.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command/managed_state.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "hub/manor_state.hpp"
#include "mail/gmail_context.hpp"
#include "mail/gmail_service.hpp"
#include "platform/json_full.hpp"
#include "postwell/postwell_session.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

// Kept in the context in place of a service when start-up failed. The dispatcher's answer is JSON,
// so the tests compare with this text in its quoted form.
constexpr std::string_view kStartUpFailure =
    "Windows Gmail storage needs review. Existing connections are preserved.";

// The application is given a copy of the session and the world keeps its own. Both refer to the
// same locked state, which is how generation() sees what a dispatched request moved.
struct GmailWorld {
    test::TempDir dir{"selka-gmail-command"};
    std::shared_ptr<shell::detail::AppShared> shared = std::make_shared<shell::detail::AppShared>();
    shell::AppHandle app{shared};
    PostwellSession session = create_postwell_state();

    explicit GmailWorld(bool with_service) {
        app.state().manage(CoreSetup{(dir.path() / "core").string()});
        app.state().manage(MailWindowEpoch{});
        app.state().manage(Manor{});
        app.state().manage(PostwellSession{session});
        GmailContext context;
        if (with_service)
            context.service = new_gmail_service((dir.path() / "gmail").string(), std::nullopt);
        else
            context.service = std::string(kStartUpFailure);
        app.state().manage(std::move(context));
        // Every window label counts as visible, so a refusal in these tests has some other cause
        // than a hidden window.
        shared->query_window_visible = [](const std::string&) { return std::optional<bool>(true); };
    }
    std::uint64_t generation() const { return (*session.session->lock())->generation; }
    test::Answer call(const Json& request, std::string label = "main") const {
        return test::dispatch_call(dispatch_invoke, "selka_gmail", std::move(label),
                                   Json{{"request", request}}, app);
    }
};

TEST(GmailCommand, ConnectCancelAndDisconnectMoveTheSessionBeforeAnythingIsRead) {
    GmailWorld world(false);
    struct Case {
        Json request;
        bool moves;
    };
    // Only the action's exact text decides the move: a cancel with a numeric flow_id and a connect
    // without an address still move the session, while "Connect" and an array do not. With no
    // service behind it, each request ends in the same failure text.
    const Case cases[] = {
        {Json{{"action", "connect"}}, true},
        {Json{{"action", "cancel"}, {"flow_id", 1}}, true},
        {Json{{"action", "disconnect"}, {"account_id", "x"}}, true},
        {Json{{"action", "state"}}, false},
        {Json{{"action", "Connect"}}, false},
        {Json::array({"connect"}), false},
    };
    for (const auto& c : cases) {
        // Read anew for each case, since earlier cases have moved the count; a moving request adds
        // exactly one.
        const auto before = world.generation();
        const auto answer = world.call(c.request);
        EXPECT_FALSE(answer.resolved) << c.request.dump();
        EXPECT_EQ(answer.json, Json(std::string(kStartUpFailure)).dump()) << c.request.dump();
        EXPECT_EQ(world.generation(), before + (c.moves ? 1 : 0)) << c.request.dump();
    }
    // The window rule comes first: the same connect from "settings" gets its own refusal, not the
    // start-up text, and leaves the generation alone.
    const auto before = world.generation();
    const auto other = world.call(Json{{"action", "connect"}}, "settings");
    EXPECT_EQ(other.json, R"("Gmail setup is available only in the main Selka window.")");
    EXPECT_EQ(world.generation(), before);
}

// Nothing here completes core setup, so the real guard refuses the well-formed state and
// disconnect requests.
TEST(GmailCommand, IncompleteSetupWithdrawsEverythingButCancel) {
    GmailWorld world(true);
    EXPECT_EQ(world.call(Json{{"action", "state"}}).json, R"("POSTWELL_OWNER_WINDOW_CHANGED")");
    EXPECT_EQ(world.call(Json{{"action", "disconnect"}, {"account_id", "gmail-x"}}).json,
              R"("POSTWELL_OWNER_WINDOW_CHANGED")");
    // This connect has no category, so it fails while being read, before the guard is asked.
    EXPECT_EQ(world.call(Json{{"action", "connect"}, {"address", "a@example.com"}, {"name", "A"}}).json,
              R"("Gmail request not understood.")");
    // Cancel gets past the guard as far as the flow lookup, where "none" matches no flow.
    EXPECT_EQ(world.call(Json{{"action", "cancel"}, {"flow_id", "none"}}).json,
              R"("That account setup is no longer waiting.")");
}

} // namespace
} // namespace selka
