// The owner-window guard of the mail area in the real window under a virtual display,
// on the managed state the real setup step registers, with core setup complete: each
// check of the guard turned by the change it watches, the window's visibility read on
// the loop's thread, and every guard of a closed main window failing once it is
// reopened.
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "context/app_context.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "hub/manor_state.hpp"
#include "mail/gmail_context.hpp"
#include "manor_client/identity.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_session.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell/window_events.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::find_webview;
using test::find_window;
using test::pump_until;
using test::wait_for_page;

constexpr std::string_view kChanged = "POSTWELL_OWNER_WINDOW_CHANGED";
constexpr std::string_view kHidden = "POSTWELL_WINDOW_HIDDEN";
constexpr std::string_view kUnavailable = "POSTWELL_NATIVE_PROFILE_UNAVAILABLE";
constexpr std::string_view kProfileChanged = "POSTWELL_NATIVE_PROFILE_CHANGED";

std::string outcome(const tl::expected<void, std::string>& result) {
    return result ? "ok" : result.error();
}

class PostwellOwnerWindow : public ::testing::Test {
public: // the cases' tables reach the fixture through a reference to it
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-postwell-window");
        user_->keep_display(display, bus);

        shell::Builder builder;
        builder.invoke_handler([](shell::Invoke& call) { return dispatch_invoke(call); });
        builder.add_window_event_listener(on_main_window_destroyed);
        shell::ShellConfig config = shell_config_for(context_);
        config.window_query_wait = query_wait_;
        auto built = std::move(builder).build(std::move(config));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));

        data_dir_ = user_->config_home() / "org.ormin.selka.sprig";
        auto prepared = prepare_managed_state(state(), data_dir_);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_NO_FATAL_FAILURE(open_main());
        ASSERT_NO_FATAL_FAILURE(store_core_phase(Phase::Complete));
    }

    void TearDown() override {
        app_.reset();
        test::pump_pending();
    }

    // A new owner with a new application: for cases that change the world for good.
    void renew() {
        TearDown();
        user_.reset();
        SetUp();
    }

    shell::StateRegistry& state() { return app_->handle().state(); }

    void open_main() {
        auto opened = open_main_window(*app_, context_, data_dir_);
        ASSERT_TRUE(opened) << opened.error();
        WebKitWebView* view = find_webview("main");
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(wait_for_page(view, "/index.html"));
    }

    void store_core_phase(Phase phase) {
        Core core = test::state_in_phase(phase, {test::module_record("weather")});
        auto saved = save_core_record(state().get<CoreSetup>().dir, core);
        ASSERT_TRUE(saved) << saved.error();
    }

    std::optional<std::string> recorded_binding() {
        const auto& service = std::get<std::shared_ptr<GmailService>>(state().get<GmailContext>().service);
        return service->owner_binding;
    }

    // A guard of a call from the main window starting now, as the mail commands build it.
    std::shared_ptr<const OwnerWindowBinding> bind(std::optional<std::string> binding) {
        OwnerWindowStates states{state().get<PostwellSession>(), state().get<MailWindowEpoch>(),
                                 state().get<Manor>(), state().get<CoreSetup>()};
        auto bound =
            bind_postwell_owner_window(shell::WindowRef("main", app_->handle()), states, std::move(binding));
        if (!bound) throw std::runtime_error(bound.error());
        return *bound;
    }
    std::shared_ptr<const OwnerWindowBinding> bind() { return bind(recorded_binding()); }

    // The guard as a worker runs it: off the loop's thread, while the loop turns.
    std::string check_from_worker(const OwnerWindowBinding& binding) {
        auto done = std::async(std::launch::async, [&binding] { return outcome(binding.check()); });
        pump_until([&] { return done.wait_for(0s) == std::future_status::ready; });
        return done.get();
    }

    // Both roads must agree: on the loop's own thread the window is asked directly.
    void expect_guard(const OwnerWindowBinding& binding, std::string_view expected, const char* what) {
        EXPECT_EQ(check_from_worker(binding), expected) << what << " (from a worker)";
        EXPECT_EQ(outcome(binding.check()), expected) << what << " (on the loop's thread)";
    }

    GtkWidget* main_widget() { return GTK_WIDGET(find_window("main")); }

    void poison_manor() {
        auto& mutex = *state().get<Manor>().shared;
        try {
            auto held = mutex.lock();
            throw std::runtime_error("a holder failed half-way");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(mutex.is_poisoned());
    }

    // "device.json" of another device of the same user, sealed with the same key.
    void replace_identity_with_another() {
        const fs::path other = user_->root() / "other-device";
        test::IsolatedUser::make_private_dir(other);
        auto client = ensure_device_identity(other.string());
        ASSERT_TRUE(client) << client.error().display();
        fs::copy_file(other / "device.json", data_dir_ / "device.json", fs::copy_options::overwrite_existing);
    }

    // How long a worker's visibility question waits for this test's loop (see
    // test::test_window_query_wait).
    std::chrono::milliseconds query_wait_ = test::test_window_query_wait();
    std::optional<test::IsolatedUser> user_;
    AppContext context_ = build_app_context(embedded_asset_set());
    std::optional<shell::App> app_;
    fs::path data_dir_;
};

TEST_F(PostwellOwnerWindow, PassesForTheShownMainWindowAndHoldsWhileItIsHidden) {
    auto guard = bind();
    EXPECT_EQ(guard->label, "main-w0-s0");
    expect_guard(*guard, "ok", "shown");

    gtk_widget_hide(main_widget());
    expect_guard(*guard, kHidden, "hidden");
    gtk_widget_show(main_widget());
    expect_guard(*guard, "ok", "shown again");

    gtk_window_iconify(find_window("main"));
    test::pump_pending();
    expect_guard(*guard, "ok", "iconified");
}

TEST_F(PostwellOwnerWindow, TheVisibilityQueryAnswersNothingWithoutTheWindowOrALoop) {
    auto from_worker = [](const shell::AppHandle& app, std::string label) {
        auto done = std::async(std::launch::async,
                               [&app, label = std::move(label)] { return app.query_window_visible(label); });
        pump_until([&] { return done.wait_for(0s) == std::future_status::ready; });
        return done.get();
    };
    EXPECT_EQ(from_worker(app_->handle(), "main"), std::optional<bool>(true));
    EXPECT_EQ(from_worker(app_->handle(), "other"), std::nullopt);
    EXPECT_EQ(app_->handle().query_window_visible("other"), std::nullopt);
    EXPECT_EQ(from_worker(shell::AppHandle::detached(), "main"), std::nullopt);

    // A guard whose application has gone is no longer the owner's window.
    auto guard = bind();
    shell::AppHandle gone = app_->handle();
    TearDown();
    EXPECT_EQ(from_worker(gone, "main"), std::nullopt);
    EXPECT_EQ(outcome(guard->check()), kChanged);
}

TEST_F(PostwellOwnerWindow, EveryGuardOfAClosedMainWindowFailsAfterItIsReopened) {
    auto first = bind();
    auto second = bind();
    expect_guard(*first, "ok", "before closing");

    gtk_widget_destroy(main_widget());
    test::pump_pending();
    EXPECT_EQ(state().get<MailWindowEpoch>().counter->load(), 1u);
    ASSERT_NO_FATAL_FAILURE(open_main());

    for (const auto& earlier : {first, second})
        expect_guard(*earlier, kChanged, "a guard from before the close");
    auto fresh = bind();
    EXPECT_EQ(fresh->label, "main-w1-s1");
    expect_guard(*fresh, "ok", "a guard of the reopened window");
}

TEST_F(PostwellOwnerWindow, EachWatchedChangeGivesItsCode) {
    struct Case {
        const char* name;
        std::function<void(PostwellOwnerWindow&)> change;
        std::string_view expected;
        bool without_binding = false;
    };
    const Case cases[] = {
        {"epoch moved",
         [](PostwellOwnerWindow& t) { t.state().get<MailWindowEpoch>().counter->fetch_add(1); }, kChanged},
        {"session reset",
         [](PostwellOwnerWindow& t) {
             auto session = t.state().get<PostwellSession>().session->lock();
             ASSERT_TRUE(session);
             reset_postwell_session(**session);
         },
         kChanged},
        {"core setup not complete", [](PostwellOwnerWindow& t) { t.store_core_phase(Phase::ArrayReviewed); },
         kChanged},
        {"core setup state corrupt",
         [](PostwellOwnerWindow& t) {
             std::ofstream(fs::path(t.state().get<CoreSetup>().dir) / "state.json", std::ios::trunc) << "{";
         },
         kChanged},
        {"hub session poisoned", [](PostwellOwnerWindow& t) { t.poison_manor(); }, kUnavailable},
        {"device of another identity", [](PostwellOwnerWindow& t) { t.replace_identity_with_another(); },
         kProfileChanged},
        {"device identity removed", [](PostwellOwnerWindow& t) { fs::remove(t.data_dir_ / "device.json"); },
         kProfileChanged},
        {"no binding recorded", [](PostwellOwnerWindow&) {}, kProfileChanged, true},
        {"hidden and poisoned: the earlier check",
         [](PostwellOwnerWindow& t) {
             gtk_widget_hide(t.main_widget());
             t.poison_manor();
         },
         kHidden},
        {"epoch moved and hidden: the earlier check",
         [](PostwellOwnerWindow& t) {
             gtk_widget_hide(t.main_widget());
             t.state().get<MailWindowEpoch>().counter->fetch_add(1);
         },
         kChanged},
        {"poisoned and identity removed: the earlier check",
         [](PostwellOwnerWindow& t) {
             fs::remove(t.data_dir_ / "device.json");
             t.poison_manor();
         },
         kUnavailable},
    };
    // A poisoned mutex or a replaced identity stays so: each case starts on a new owner.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(renew());
        auto guard = c.without_binding ? bind(std::nullopt) : bind();
        if (!c.without_binding) expect_guard(*guard, "ok", "before the change");
        c.change(*this);
        expect_guard(*guard, c.expected, c.name);
    }
}

// The program's own bound on the visibility question.
class PostwellOwnerWindowAsShipped : public PostwellOwnerWindow {
public:
    PostwellOwnerWindowAsShipped() { query_wait_ = shell::kWindowQueryWait; }
};

TEST_F(PostwellOwnerWindowAsShipped, ALoopBusyPastTheDeadlineIsAChangedWindowNotAHang) {
    auto guard = bind();
    // The loop's thread is held here and never turns while the worker asks.
    auto done = std::async(std::launch::async, [&guard] { return outcome(guard->check()); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the guard waited without bound";
    EXPECT_EQ(done.get(), kChanged);
    // The question the loop never answered in time is answered to nobody now.
    test::pump_pending();
    expect_guard(*guard, "ok", "once the loop turns again");
}

} // namespace
} // namespace selka
