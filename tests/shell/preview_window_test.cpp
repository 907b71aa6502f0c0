// The real page in the real WebKitGTK window with the real dispatcher behind a handler
// that counts every call: the footer shows the product's identity lines, and the same
// page opened as a design preview answers the hub session's commands from its synthetic
// data set without one call reaching the native side.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

using json = nlohmann::json;
using test::find_webview;
using test::pump_until;
using test::run_in_page;

// The two addresses name the same document and differ only in the query. The script under test
// hands location.search to createAdapter, so the query alone decides between native and preview
// behaviour.
constexpr std::string_view kPage = "selka://localhost/index.html";
constexpr std::string_view kPreviewPage = "selka://localhost/index.html?preview=a68";

// SetUp opens a fresh window for each test. A fatal assertion in SetUp makes gtest skip the test
// body, so a body may rely on view_ being set and the main page being loaded.
class PreviewWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        // Both variables are read before the isolated user replaces the environment. A missing
        // display fails the test, while a missing bus address is passed on as null.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-preview");
        user_->keep_display(display, bus);

        // Every call the page makes passes here first, then goes to the real dispatcher.
        auto counting = [this](shell::Invoke& call) {
            // operator[] starts a new command at zero, so the first call counts as 1. The count
            // rises before the dispatcher runs and so includes calls the dispatcher refuses.
            ++calls_[call.command];
            return dispatch_invoke(call);
        };
        auto built = shell::Builder().invoke_handler(counting).build(shell_config_for(context_));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        // The managed objects are registered before the window opens, so commands the page sends
        // while loading find their state in place.
        auto data_dir = user_->config_home() / "org.ormin.selka.sprig";
        auto prepared = prepare_managed_state(app_->handle().state(), data_dir);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(open_main_window(*app_, context_, data_dir));
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(loaded(kPage)) << "the main page did not finish loading";
    }

    bool loaded(std::string_view address) { return test::wait_for_document(view_, address); }

    json page(std::string_view body) { return test::page_value(view_, body); }

    // Sums over every command name, so a test need not know which command might have slipped
    // through; an empty map gives 0.
    int total_calls() const {
        int total = 0;
        for (const auto& [name, count] : calls_)
            total += count;
        return total;
    }

    // Members are destroyed in reverse order: app_ goes before calls_, which its handler writes to
    // through the captured this, and user_ goes last.
    std::optional<test::IsolatedUser> user_;
    AppContext context_ = build_app_context(embedded_asset_set());
    std::map<std::string, int> calls_;
    std::optional<shell::App> app_;
    WebKitWebView* view_ = nullptr;
};

// The adapter's three answers, as the page sees them.
constexpr std::string_view kThreeCalls = R"js(
    const adapter = SelkaPreview.createAdapter(location.search, window.__SELKA_SHELL__.invoke);
    const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error: String(error) }));
    const poll = await settle(adapter.invoke('poll', { since: 15 }));
    const snapshot = await settle(adapter.invoke('workspace_snapshot', {}));
    const draft = await settle(adapter.invoke('save_draft', { text: 'a draft', thread_id: 'current' }));
    return {
      preview: adapter.preview,
      poll: poll.value ? { ok: poll.value.ok, head: poll.value.head, seqs: poll.value.events.map((e) => e.stream_seq) } : poll,
      snapshot: snapshot.value ? { ok: snapshot.value.ok, schema: snapshot.value.workspace.schema,
                                   threads: snapshot.value.workspace.thread_heads.length } : snapshot,
      draft: draft.value || draft,
    };
)js";

TEST_F(PreviewWindow, FooterShowsTheIdentityLinesAndThePreviewAnswersWithoutTheNativeSide) {
    json footer = page(R"js(
        const host = document.querySelector('.lf-foot [data-product-identity]');
        return {
          law: host.getAttribute('data-naming-law'),
          digest: host.getAttribute('data-naming-law-sha256'),
          lines: Array.from(host.querySelectorAll('[data-identity-line]'), (line) => line.textContent),
          names: window.SelkaProductNames.PUBLIC_FOOTER_LINES,
          recordDigest: window.SelkaProductNames.NAMING_LAW_SHA256,
        };
    )js");
    EXPECT_EQ(footer["law"], "ORMIN_PUBLIC_NAMING_LAW_V1");
    // Both digests come from the page, one from the footer's attribute and one from the loaded
    // script, so this checks that they agree and pins no fixed value.
    EXPECT_EQ(footer["digest"], footer["recordDigest"]);
    ASSERT_EQ(footer["lines"].size(), 7U) << footer;
    EXPECT_EQ(footer["lines"], footer["names"]);
    EXPECT_EQ(footer["lines"][0], "We Are Ormins");

    // Outside preview the adapter is the shell's own road: the counter sees the call.
    calls_.clear();
    json native = page(R"js(
        const adapter = SelkaPreview.createAdapter(location.search, window.__SELKA_SHELL__.invoke);
        return { preview: adapter.preview, answer: await adapter.invoke('ormin_kill_ready', {}) };
    )js");
    EXPECT_EQ(native["preview"], false);
    // Only the count matters here; the answer itself is not judged, and native is printed just to
    // explain a failure.
    EXPECT_EQ(calls_["ormin_kill_ready"], 1) << native;

    // This call only starts the navigation, so the test must wait for the new address before it
    // runs a script; otherwise the script could still meet the old page.
    webkit_web_view_load_uri(view_, std::string(kPreviewPage).c_str());
    ASSERT_TRUE(loaded(kPreviewPage)) << "the preview page did not finish loading";
    // Drops whatever the page sent while loading, so the final zero speaks for the calls made from
    // here on.
    calls_.clear();
    json answers = page(kThreeCalls);
    EXPECT_EQ(answers["preview"], true);
    // The script asks for events since 15 and the data set's head is 17, so exactly 16 and 17 come
    // back: the starting number itself is excluded.
    EXPECT_EQ(answers["poll"], (json{{"ok", true}, {"head", 17}, {"seqs", {16, 17}}})) << answers;
    EXPECT_EQ(answers["snapshot"],
              (json{{"ok", true}, {"schema", "ormin.selka.desktop.workspace.v1"}, {"threads", 4}}));
    // The refusal arrives as a resolved value. Had the promise been rejected, settle would have
    // produced an object with error alone and no ok field.
    EXPECT_EQ(answers["draft"], (json{{"ok", false}, {"error", "Synthetic preview is read-only."}}));
    EXPECT_EQ(total_calls(), 0) << "a preview call reached the native side";
}

} // namespace
} // namespace selka
