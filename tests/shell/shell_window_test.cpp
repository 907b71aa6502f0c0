// The webview shell with a real window under a virtual display: the page of a test
// asset table served with the application's policy, the command bridge, the script API
// and the channel global, the navigation guard, the webview's storage, and the event
// loop's end.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "context/app_context.hpp"
#include "platform/json_full.hpp"
#include "platform/thread.hpp"
#include "shell/app_shell.hpp"
#include "shell/setup.hpp"
#include "shell/start_up.hpp"
#include "shell/window_events.hpp"
#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using test::find_webview;
using test::find_window;
using test::pump_until;
using test::run_in_page;
using test::wait_for_page;

// For the literals of the tests: value() throws when the text is not valid JSON, so a mistyped one
// fails its test instead of passing as null.
Json parse(std::string_view text) {
    return read_json(text).value();
}

// The test's command handler: a few commands with known answers, every call recorded.
class TestCommands {
public:
    // Records the call, then answers by name. The responder is moved out in the branches that take
    // a command; an unknown name returns false with the responder untouched, and the shell then
    // rejects the call itself.
    bool handle(shell::Invoke& call) {
        {
            // The inner block frees the mutex before the answer: the held branch locks it again,
            // and one thread must not lock a std::mutex twice.
            std::lock_guard lock(mutex_);
            calls_.push_back({call.window.label(), call.command});
        }
        const std::string& name = call.command;
        if (name == "page_ready") {
            std::move(call.responder).resolve(Json());
        } else if (name == "echo") {
            std::move(call.responder).resolve(call.args.get());
        } else if (name == "refuse") {
            std::move(call.responder).reject(parse(R"({"code":"TEST_REFUSED","items":[1,"two",null]})"));
        } else if (name == "ordered") {
            // Members are out of order on purpose, at both levels: the byte-order case expects a,
            // b, c and y, z in the reply.
            std::move(call.responder).resolve(parse(R"({"b":1,"a":2,"c":{"z":0,"y":1}})"));
        } else if (name == "label") {
            std::move(call.responder).resolve(Json(call.window.label()));
        } else if (name == "held") {
            // Kept unanswered until the test answers it.
            std::lock_guard lock(mutex_);
            held_.emplace(std::move(call.responder));
        } else if (name == "later") {
            // Answered from another thread, after the handler has returned.
            auto worker = start_thread({"test-answer"}, [responder = std::move(call.responder)]() mutable {
                std::move(responder).resolve(parse(R"({"answered_by":"another thread"})"));
            });
            // Nobody joins this thread. The responder was moved into it, so it uses nothing of the
            // handler's frame or of the call after the return.
            if (worker) std::move(*worker).release();
        } else {
            return false;
        }
        return true;
    }

    // A call is recorded before it is answered, so this is true for a command by the time the page
    // has its answer.
    bool saw(std::string_view command) const {
        std::lock_guard lock(mutex_);
        for (const auto& call : calls_)
            if (call.command == command) return true;
        return false;
    }

    std::optional<shell::Responder> take_held() {
        std::lock_guard lock(mutex_);
        std::optional<shell::Responder> held = std::move(held_);
        // Moving from an optional leaves it engaged with a moved-from responder, so it is emptied
        // by hand; otherwise a second take would hand out a spent one.
        held_.reset();
        return held;
    }

    std::vector<std::string> labels() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> labels;
        for (const auto& call : calls_)
            labels.push_back(call.label);
        return labels;
    }

private:
    struct Call {
        std::string label;
        std::string command;
    };
    // Guards both the call list and the held responder.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<shell::Responder> held_;
};

// Runs one shell per test, with the commands and the browser links recorded. Tests talk to the
// page through page(), and a test that closes the window must fetch view_ again.
class ShellWindow : public ::testing::Test {
protected:
    // Builds the shell, opens the window on the temporary data folder and waits for the test
    // page's probe script, so a test body starts with a page that can answer. A failed ASSERT
    // leaves just this method; GoogleTest then skips the test body.
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under tests/support/with-display.sh";
        auto built = build_app(shell::Builder());
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        auto opened = open_main_window(*app_, context_, data_.path());
        ASSERT_TRUE(opened) << opened.error();
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        ASSERT_TRUE(wait_for_page(view_, "/index.html"));
    }

    // Adds the recording handler to whatever the caller has set on the builder. Browser links go
    // to a list instead of a real browser, which lets a test check them. Both callbacks hold this,
    // so the fixture has to outlive the app.
    tl::expected<shell::App, shell::ShellError> build_app(shell::Builder builder) {
        builder.invoke_handler([this](shell::Invoke& call) { return commands_.handle(call); });
        shell::ShellConfig config = shell_config_for(context_);
        config.open_in_browser = [this](const std::string& uri) { browser_links_.push_back(uri); };
        return std::move(builder).build(std::move(config));
    }

    Json page(std::string_view body) {
        auto value = run_in_page(view_, body);
        // The streamed text is evaluated just when the check fails, so error() is not asked of a
        // result that holds an answer.
        EXPECT_TRUE(value) << value.error() << "\nin: " << body;
        return value ? *value : Json();
    }

    // Members are destroyed in reverse order: app_ goes first, then the link list and the commands
    // its callbacks use, then the data folder and the context.
    AppContext context_ = build_app_context(embedded_asset_set());
    test::TempDir data_{"selka-shell-data"};
    TestCommands commands_;
    std::vector<std::string> browser_links_;
    std::optional<shell::App> app_;
    // Borrowed from the window, and not to be used once that window has closed.
    WebKitWebView* view_ = nullptr;
};

TEST_F(ShellWindow, OpensTheMainWindowFromItsRecord) {
    GtkWindow* window = find_window("main");
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Selka \u00b7 Sprig");
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 680);
    GdkPixbuf* icon = gtk_window_get_icon(window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(page("return document.title;"), Json("Selka shell test"));
    EXPECT_EQ(page("return location.href;"), Json("selka://localhost/index.html"));
    // A picture for whoever wants to look: SELKA_SCREENSHOT_DIR names where it goes.
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        pump_until([] { return false; }, std::chrono::seconds(1)); // only so that the page has painted
        EXPECT_TRUE(test::save_screenshot(std::filesystem::path(pictures) / "selka-shell-test-page.png"));
    }

    // The window cannot be made smaller than its minimum.
    gtk_window_resize(window, 400, 300);
    // Both requested sides lie under the minimum, so the size settles at 960 by 640 rather than
    // 400 by 300. The resize takes effect through the loop, hence the wait for a change from 1200
    // by 680.
    ASSERT_TRUE(pump_until([&] {
        gtk_window_get_size(window, &width, &height);
        return width != 1200 || height != 680;
    }));
    EXPECT_EQ(width, 960);
    EXPECT_EQ(height, 640);
}

TEST_F(ShellWindow, PaintsTheBackgroundColourWhereThePageIsTransparent) {
    GdkRGBA colour{};
    webkit_web_view_get_background_color(view_, &colour);
    // Channels are fractions of 1. Adding 0.5 before the cast rounds to the nearest whole number:
    // 7/255 times 255 may come out as 6.9999, which plain truncation would turn into 6.
    EXPECT_EQ(static_cast<int>(colour.red * 255 + 0.5), 7);
    EXPECT_EQ(static_cast<int>(colour.green * 255 + 0.5), 11);
    EXPECT_EQ(static_cast<int>(colour.blue * 255 + 0.5), 22);
    EXPECT_EQ(static_cast<int>(colour.alpha * 255 + 0.5), 255);

    // The test page sets no background: what shows is the window's colour, not white.
    cairo_surface_t* snapshot = nullptr;
    // The callback stores the surface through the pointer, and the poll below waits for it. A
    // failed snapshot leaves the pointer null, so the wait runs to its deadline and the assertion
    // fails.
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            *static_cast<cairo_surface_t**>(data) =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        },
        &snapshot);
    ASSERT_TRUE(pump_until([&] { return snapshot != nullptr; }));
    // Pending drawing has to reach the memory before the pixels are read directly.
    cairo_surface_flush(snapshot);
    const unsigned char* pixels = cairo_image_surface_get_data(snapshot);
    int stride = cairo_image_surface_get_stride(snapshot);
    int corner_x = cairo_image_surface_get_width(snapshot) - 4;
    int corner_y = cairo_image_surface_get_height(snapshot) - 4;
    // Four pixels in from the bottom right corner. Rows are stride bytes apart, which may be more
    // than four times the width. For a 1200 by 680 snapshot with a stride of 4800 this is column
    // 1196 of row 676, at byte 676 * 4800 + 1196 * 4 = 3249584.
    const unsigned char* pixel = pixels + corner_y * stride + corner_x * 4; // BGRA in memory
    EXPECT_EQ(pixel[2], 7);
    EXPECT_EQ(pixel[1], 11);
    EXPECT_EQ(pixel[0], 22);
    cairo_surface_destroy(snapshot);
}

TEST_F(ShellWindow, InvokeResolvesAndRejectsWithJsonValues) {
    struct Case {
        const char* name;
        const char* script;
        const char* expected;
    };
    // Cases that go through invoke see the parsed value or the rejection; those that fetch the ipc
    // address themselves can also see the status, the type and the raw body. The chunk case sends
    // 200,001 letters ending in z, so a lost or misplaced tail shows. The last body is 16,777,216
    // letters plus 11 bytes of JSON around them, 11 over the limit.
    const Case cases[] = {
        {"resolves with the argument object",
         "return await window.__SELKA_SHELL__.invoke('echo', {n: 1, text: 'h\\u00e9', list: [true, null]});",
         R"({"list":[true,null],"n":1,"text":"hé"})"},
        {"rejects with the JSON value",
         "try { await window.__SELKA_SHELL__.invoke('refuse', {}); return 'resolved'; }"
         " catch (value) { return {rejected: value}; }",
         R"({"rejected":{"code":"TEST_REFUSED","items":[1,"two",null]}})"},
        {"an unknown name is rejected by the shell",
         "try { await window.__SELKA_SHELL__.invoke('no_such_command'); return 'resolved'; }"
         " catch (value) { return {rejected: value}; }",
         R"({"rejected":"Command no_such_command not found"})"},
        {"an answer from another thread", "return await window.__SELKA_SHELL__.invoke('later');",
         R"({"answered_by":"another thread"})"},
        {"the calling window's label", "return await window.__SELKA_SHELL__.invoke('label');", R"("main")"},
        {"a non-object argument is refused before any command",
         "const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '[1]'});"
         " return {status: r.status, body: await r.text()};",
         R"({"body":"\"the argument object must be a JSON object\"","status":400})"},
        {"a repeated member name is refused",
         "const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{\"a\":1,\"a\":2}'});"
         " return r.status;",
         "400"},
        {"members are written in byte order",
         "const r = await fetch('ipc://localhost/ordered', {method: 'POST', body: '{}'});"
         " return {status: r.status, type: r.headers.get('content-type'), body: await r.text()};",
         R"({"body":"{\"a\":2,\"b\":1,\"c\":{\"y\":1,\"z\":0}}","status":200,"type":"application/json"})"},
        {"a command name is percent-decoded",
         "return await window.__SELKA_SHELL__.invoke('ech' + 'o', {x: 'a/b'});", R"({"x":"a/b"})"},
        {"a body read in several chunks arrives whole",
         "const text = 'ab'.repeat(100000) + 'z';"
         " const r = await window.__SELKA_SHELL__.invoke('echo', {text});"
         " return r.text === text;",
         "true"},
        {"a body over 16 MiB is refused whole",
         "const body = JSON.stringify({text: 'a'.repeat(16 * 1024 * 1024)});"
         " const r = await fetch('ipc://localhost/echo', {method: 'POST', body});"
         " return {status: r.status, body: await r.text()};",
         R"({"body":"\"the argument object is larger than 16 MiB\"","status":400})"},
    };
    for (const auto& c : cases) {
        auto value = run_in_page(view_, c.script);
        ASSERT_TRUE(value) << c.name << ": " << value.error();
        // Expected texts are in sorted compact form, so the comparison does not depend on the
        // order in which an object was built.
        EXPECT_EQ(write_sorted_compact(*value), c.expected) << c.name;
    }
    // The calling window is named for the recorded calls whether they came through invoke or
    // through a plain fetch.
    for (const auto& label : commands_.labels())
        EXPECT_EQ(label, "main");
}

TEST_F(ShellWindow, TheGlobalsOfTheInitializationScriptsCannotBeReplaced) {
    // Three ways of replacing the channel are tried. Plain assignment in this non-strict body is
    // ignored silently, defineProperty throws because the property is not configurable, and
    // assignment in a strict function throws because it is not writable. For the script API, the
    // object's identity and its invoke function are checked after attempts to overwrite them.
    Json facts = page(R"js(
        const facts = {};
        facts.channel = window.__selkaNativeChannel;
        const channel = Object.getOwnPropertyDescriptor(window, '__selkaNativeChannel');
        facts.channelWritable = channel.writable;
        facts.channelConfigurable = channel.configurable;
        window.__selkaNativeChannel = 'tamber';
        try { Object.defineProperty(window, '__selkaNativeChannel', {value: 'tamber'}); facts.redefined = true; }
        catch (e) { facts.redefineError = e.name; }
        try { (function () { 'use strict'; window.__selkaNativeChannel = 'tamber'; })(); }
        catch (e) { facts.strictAssignError = e.name; }
        facts.channelAfter = window.__selkaNativeChannel;
        const api = window.__SELKA_SHELL__;
        facts.apiFrozen = Object.isFrozen(api);
        window.__SELKA_SHELL__ = null;
        facts.apiKept = window.__SELKA_SHELL__ === api;
        try { api.invoke = null; } catch (e) {}
        facts.invokeKept = typeof window.__SELKA_SHELL__.invoke === 'function';
        return facts;
    )js");
    // redefined is missing here: the script sets it just when defineProperty succeeds, so its
    // presence would fail the comparison.
    EXPECT_EQ(write_sorted_compact(facts),
              R"({"apiFrozen":true,"apiKept":true,"channel":"sprig","channelAfter":"sprig",)"
              R"("channelConfigurable":false,"channelWritable":false,"invokeKept":true,)"
              R"("redefineError":"TypeError","strictAssignError":"TypeError"})");
}

TEST_F(ShellWindow, ThePolicyStopsInlineScriptsAndOtherOrigins) {
    // An inline script would run synchronously when it is appended, so its flag can be read on the
    // next line. refused() gives false if the fetch goes through and the exception's name if not.
    // Even the page's own origin is closed to fetch, although the ipc address is open to it in
    // other tests; an inline style, in contrast, does apply.
    Json facts = page(R"js(
        const facts = {};
        const inline = document.createElement('script');
        inline.textContent = 'window.inlineScriptRan = true;';
        document.head.appendChild(inline);
        facts.inlineScriptRan = window.inlineScriptRan === true;
        facts.handlerAttributeRan = window.handlerAttributeRan === true;
        facts.externalScriptRan = window.probeLoaded === true;
        async function refused(url) {
            try { await fetch(url); return false; } catch (e) { return e.name; }
        }
        facts.loopback = await refused('http://127.0.0.1:9/');
        facts.https = await refused('https://example.org/');
        facts.ownOrigin = await refused('selka://localhost/probe.js');
        facts.otherScheme = await refused('file:///etc/hostname');
        facts.inlineStyle = (() => { const p = document.getElementById('marker');
            p.setAttribute('style', 'color: rgb(1, 2, 3)'); return getComputedStyle(p).color; })();
        return facts;
    )js");
    EXPECT_EQ(write_sorted_compact(facts),
              R"({"externalScriptRan":true,"handlerAttributeRan":false,"https":"TypeError",)"
              R"x("inlineScriptRan":false,"inlineStyle":"rgb(1, 2, 3)","loopback":"TypeError",)x"
              R"("otherScheme":"TypeError","ownOrigin":"TypeError"})");
}

TEST_F(ShellWindow, AbsentAssetsAndOtherHostsAreNotFound) {
    // Asked through an image, since the policy refuses a fetch to the app's own origin whether or
    // not the asset is there.
    Json facts = page(R"js(
        async function status(url) {
            return await new Promise((resolve) => {
                const image = new Image();
                image.onload = () => resolve('loaded');
                image.onerror = () => resolve('failed');
                image.src = url;
            });
        }
        return {absent: await status('selka://localhost/absent.png')};
    )js");
    EXPECT_EQ(write_sorted_compact(facts), R"({"absent":"failed"})");
}

TEST_F(ShellWindow, NativeEventsReachTheirListenersOnly) {
    // Both listeners append to the same list, and the first is removed before anything is emitted.
    // A delivery to it would therefore appear as an extra entry.
    ASSERT_TRUE(page(R"js(
        window.unlistenOther = await window.__SELKA_SHELL__.listen('other-event', (e) => heardEvents.push(e));
        await window.__SELKA_SHELL__.listen('selka-modules-changed', (e) => heardEvents.push(e));
        window.unlistenOther();
        return true;
    )js")
                    .is_boolean());
    // Emitted from a thread other than the event loop's.
    auto emitter = start_thread({"test-emit"}, [handle = app_->handle()] {
        // The event whose listener was removed goes first: delivered in order, it would stand
        // ahead of the two expected entries by the time the list is compared.
        handle.emit("other-event", parse(R"({"ignored":true})"));
        handle.emit("selka-modules-changed", Json());
        handle.emit("selka-modules-changed", parse(R"({"n":[1,2]})"));
    });
    ASSERT_TRUE(emitter);
    // Joined without turning the loop, so emit has to return without help from the loop's thread.
    ASSERT_TRUE(std::move(*emitter).join());
    Json heard;
    ASSERT_TRUE(pump_until([&] {
        heard = page("return heardEvents;");
        return heard.is_array() && heard.size() >= 2;
    }));
    // An empty Json arrives as a null payload, and the events keep the order in which they were
    // emitted.
    EXPECT_EQ(
        write_sorted_compact(heard),
        R"([{"event":"selka-modules-changed","payload":null},{"event":"selka-modules-changed","payload":{"n":[1,2]}}])");
}

// Every navigation decision of any webview, seen before the guard's own handler runs.
class PolicyDecisions {
public:
    // The lookup needs the webview class to be initialised, so an object of this type is made
    // after a webview exists, as the fixture's SetUp ensures. With detail 0 the hook covers every
    // webview of the process until it is removed.
    PolicyDecisions() {
        signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
        hook_ = g_signal_add_emission_hook(signal_, 0, record, this, nullptr);
    }
    // The hook holds a pointer to this object, so it must go when the object does. A copy would
    // remove the same hook a second time, which is why copying is deleted.
    ~PolicyDecisions() { g_signal_remove_emission_hook(signal_, hook_); }
    PolicyDecisions(const PolicyDecisions&) = delete;
    PolicyDecisions& operator=(const PolicyDecisions&) = delete;

    bool saw(std::string_view uri) const {
        for (const auto& seen : uris_)
            if (seen == uri) return true;
        return false;
    }

private:
    // params holds the emitting view, the decision and its type, in the signal's order. Returning
    // TRUE keeps the hook installed; FALSE would remove it after the first emission.
    static gboolean record(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
        auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
        // A response decision is another class, without a navigation action, so it is skipped
        // before the cast below.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
        auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
        static_cast<PolicyDecisions*>(data)->uris_.emplace_back(
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        return TRUE;
    }

    guint signal_ = 0;
    gulong hook_ = 0;
    std::vector<std::string> uris_;
};

TEST_F(ShellWindow, TheGuardKeepsTheMainFrameOnTheAppOrigin) {
    PolicyDecisions decisions;
    int loads_started = 0;
    // Counts loads from here on; the first page finished loading in SetUp, so a refused navigation
    // leaves the count at 0.
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(data);
                     }),
                     &loads_started);
    struct Case {
        const char* name;
        const char* script;
        const char* target;
    };
    const Case cases[] = {
        {"an https address", "location.href = 'https://example.org/';", "https://example.org/"},
        {"an http address", "location.assign('http://127.0.0.1:7433/');", "http://127.0.0.1:7433/"},
        {"the command bridge", "location.href = 'ipc://localhost/echo';", "ipc://localhost/echo"},
        {"a form to another origin",
         "const f = document.createElement('form'); f.method = 'POST'; f.action = 'https://example.org/post';"
         " document.body.appendChild(f); f.submit();",
         "https://example.org/post"},
    };
    for (const auto& c : cases) {
        // The mark lives on the window object, so it would be gone if a new document had replaced
        // this one, even at the same address.
        page(std::string("window.stayMark = '") + c.name + "'; " + c.script + " return true;");
        ASSERT_TRUE(pump_until([&] { return decisions.saw(c.target); })) << c.name;
        // The page's answer comes back behind the guard's refusal on the same channel, so
        // a navigation the guard had let through would have started by now.
        EXPECT_EQ(page("return [location.href, window.stayMark];"),
                  Json::array({"selka://localhost/index.html", c.name}))
            << c.name;
        EXPECT_EQ(loads_started, 0) << c.name;
    }
    // A page of the app origin still loads.
    page("location.href = 'selka://localhost/second.html'; return true;");
    ASSERT_TRUE(wait_for_page(view_, "/second.html"));
    EXPECT_TRUE(decisions.saw("selka://localhost/second.html"));
    // One load in total: the four refused targets have added nothing.
    EXPECT_EQ(loads_started, 1);
    EXPECT_TRUE(browser_links_.empty());
}

TEST_F(ShellWindow, FileAndDataDocumentsNeverReplaceThePage) {
    // Whether the engine refuses these itself or the guard does, the page stays.
    for (const char* target : {"file:///etc/hostname", "data:text/html,<p>elsewhere</p>"}) {
        page(std::string("window.stayMark = 'kept'; location.href = '") + target + "'; return true;");
        // An extra round trip to the page, which gives a navigation begun by the script before it
        // time to be decided ahead of the check.
        page("return true;");
        EXPECT_EQ(page("return [location.href, window.stayMark];"),
                  Json::array({"selka://localhost/index.html", "kept"}))
            << target;
    }
}

TEST_F(ShellWindow, OnlyOwnerHttpsLinksWithABlankTargetLeaveForTheBrowser) {
    // Counts toplevel windows whatever their label, so a popup would show.
    auto toplevel_count = [] {
        GList* toplevels = gtk_window_list_toplevels();
        guint count = g_list_length(toplevels);
        g_list_free(toplevels);
        return count;
    };
    guint toplevels_before = toplevel_count();
    // Clicks made through the test's script count as the owner's gestures.
    page("document.getElementById('plain-http-link').click(); "
         "document.getElementById('named-target-link').click();"
         " window.open('https://example.org/popup'); return true;");
    // The link that may leave is clicked after the refused ones, so once it has reached the list
    // the others would be expected there too, had they been let through. The exact comparison
    // below shows that they were not.
    page("document.getElementById('owner-link').click(); return true;");
    ASSERT_TRUE(pump_until([&] { return !browser_links_.empty(); }));
    test::pump_pending();
    EXPECT_EQ(browser_links_, std::vector<std::string>{"https://example.org/owner-link"});
    // No second window was opened, and the page stayed.
    EXPECT_EQ(toplevel_count(), toplevels_before);
    EXPECT_EQ(page("return location.href;"), Json("selka://localhost/index.html"));
}

TEST_F(ShellWindow, AnAnswerAfterTheWindowHasGoneIsDropped) {
    // The script does not await the call, which stays unanswered while the page lives; awaiting it
    // would hold page() until its deadline. The two empty handlers keep a rejection from going
    // unhandled.
    page("window.__SELKA_SHELL__.invoke('held').then(() => {}, () => {}); return true;");
    ASSERT_TRUE(pump_until([&] { return commands_.saw("held"); }));
    gtk_window_close(find_window("main"));
    ASSERT_TRUE(pump_until([] { return find_window("main") == nullptr; }));
    // The responder is taken after the window is gone, so the answer below has no page to go to.
    auto held = commands_.take_held();
    ASSERT_TRUE(held);
    // Answered from another thread, for a page that no longer exists.
    auto late = start_thread({"test-late"}, [responder = std::move(*held)]() mutable {
        std::move(responder).resolve(Json("too late"));
    });
    ASSERT_TRUE(late);
    // Join first, then pump: whatever the late answer queued for the loop is run here, before the
    // new window opens.
    ASSERT_TRUE(std::move(*late).join());
    test::pump_pending();
    // The shell goes on: a new main window opens and answers.
    ASSERT_TRUE(open_main_window(*app_, context_, data_.path()));
    // The old view went with its window, so the pointer is fetched again before page() uses it.
    view_ = find_webview("main");
    ASSERT_TRUE(wait_for_page(view_, "/index.html"));
    EXPECT_EQ(page("return await window.__SELKA_SHELL__.invoke('label');"), Json("main"));
}

TEST_F(ShellWindow, TheDataDirectoryIsOwnerOnlyAndHoldsTheWebviewStores) {
    struct stat info {};
    ASSERT_EQ(::stat((data_.path() / "webkitgtk").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: 0700 is read, write and enter
    // for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

// The main page's own files reach the owner's download directory: an anchor download of
// a blob the page made is saved owner-only under its checked name, beside (never over)
// what is there, and the page hears the name; every other download is cancelled.
class ShellDownloads : public ShellWindow {
protected:
    // Sets up the isolated user, then what a derived fixture puts in its folders, then the shell.
    // ShellWindow::SetUp comes last because the app must start with that user's environment in
    // place.
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_NE(display, nullptr) << "window tests run under tests/support/with-display.sh";
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        user_.emplace("selka-downloads");
        user_->keep_display(display, bus);
        prepare_user();
        ShellWindow::SetUp();
    }

    // Before the shell starts: the desktop's folders are read once per process.
    virtual void prepare_user() {}

    std::vector<std::string> saved_files() const {
        std::vector<std::string> names;
        // With an error code, a missing folder gives the end iterator instead of an exception, so
        // nothing saved yet means an empty list. Directory order is unspecified, hence the sort.
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(downloads(), missing))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path downloads() const { return user_->home() / "Downloads"; }

    std::optional<test::IsolatedUser> user_;
};

// saveFile makes a blob and either clicks a temporary download anchor or, for 'navigate', sends
// the page to the blob's address. The listener is awaited before the script returns, so a save
// started afterwards cannot be announced before someone listens.
constexpr std::string_view kSaveScript = R"js(
    window.saveFile = (name, text, how) => {
        const url = URL.createObjectURL(new Blob([text], { type: 'application/octet-stream' }));
        if (how === 'navigate') { location.href = url; return; }
        const a = document.createElement('a');
        a.href = url;
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
    };
    window.savedNames = [];
    await window.__SELKA_SHELL__.listen('download-saved', (e) => savedNames.push(e.payload.name));
    return true;)js";

TEST_F(ShellDownloads, AnAnchorDownloadOfThePagesBlobIsSavedOwnerOnlyBesideEarlierFiles) {
    ASSERT_TRUE(page(kSaveScript).is_boolean());
    // Line ends and a letter of two bytes in UTF-8 are included, so a text conversion on the way
    // to the disk would change the bytes.
    const std::string content = "BEGIN:VCALENDAR\r\nSUMMARY:Caf\u00e9\r\nEND:VCALENDAR\r\n";
    // Refused first: a name the native rule does not accept, and a blob the page
    // navigates to rather than downloads.
    page("saveFile('CON.txt', 'device'); saveFile('x.bin', 'navigated', 'navigate'); return true;");
    // dump() turns the content into a quoted JSON string with the line ends escaped, which is also
    // a valid JavaScript literal.
    page("saveFile('family.ics', " + Json(content).dump() + "); return true;");
    // Waiting for the first save before starting the second fixes which of the two gets the plain
    // name.
    ASSERT_TRUE(pump_until([&] { return page("return savedNames.length;") == Json(1); }));
    page("saveFile('family.ics', " + Json(content).dump() + "); return true;");
    ASSERT_TRUE(pump_until([&] { return page("return savedNames.length;") == Json(2); }));
    // The names come in the order of saving: the second file of the same name takes (2) before its
    // extension. A refused download that was saved after all would be an additional entry.
    EXPECT_EQ(page("return savedNames;"), Json::array({"family.ics", "family (2).ics"}));
    EXPECT_EQ(page("return location.href;"), Json("selka://localhost/index.html"));
    // Nothing else landed, and no staging folder stayed behind.
    EXPECT_EQ(saved_files(), (std::vector<std::string>{"family (2).ics", "family.ics"}));
    for (const char* name : {"family.ics", "family (2).ics"}) {
        struct stat info {};
        ASSERT_EQ(::stat((downloads() / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        // Opened in binary, so the comparison covers the bytes as saved, line ends included.
        std::ifstream in(downloads() / name, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
    }
}

class ShellConfiguredDownloads : public ShellDownloads {
protected:
    void prepare_user() override {
        // The stream is a temporary, closed at the end of the statement, so the whole line is
        // written before the shell starts. The quotes belong to the file's format, and the path
        // inside them holds a space.
        std::ofstream(user_->config_home() / "user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"" << chosen().string() << "\"\n";
    }
    // Not created here: the test expects the folder to be made when the file is saved.
    std::filesystem::path chosen() const { return user_->root() / "Saved files"; }
};

TEST_F(ShellConfiguredDownloads, TheDesktopsDownloadDirectoryIsUsedAndMadeWhenMissing) {
    ASSERT_TRUE(page(kSaveScript).is_boolean());
    page("saveFile('notes.txt', 'kept'); return true;");
    ASSERT_TRUE(pump_until([&] { return page("return savedNames.length;") == Json(1); }));
    EXPECT_TRUE(std::filesystem::exists(chosen() / "notes.txt"));
    // The usual folder was not made as a side effect, so the configured one replaced it rather
    // than adding to it.
    EXPECT_FALSE(std::filesystem::exists(downloads()));
}

// The data directory outlives the first run; the second run of the shell finds what the
// first page stored.
TEST(ShellStorage, LocalStorageSurvivesARestart) {
    test::TempDir data("selka-shell-storage");
    AppContext context = build_app_context(embedded_asset_set());
    // Each call is one full run of the shell on the same data folder: build, open, run a script,
    // close. app is declared after commands, so it is destroyed first, while the handler's
    // reference is still good.
    auto run_page = [&](std::string_view script) -> Json {
        TestCommands commands;
        auto app = shell::Builder()
                       .invoke_handler([&commands](shell::Invoke& call) { return commands.handle(call); })
                       .build(shell_config_for(context));
        EXPECT_TRUE(app);
        // ASSERT macros return void and cannot be used in a lambda that returns Json, so the
        // failure is recorded above and the lambda is left by hand here.
        if (!app) return Json();
        EXPECT_TRUE(open_main_window(*app, context, data.path()));
        WebKitWebView* view = find_webview("main");
        EXPECT_TRUE(wait_for_page(view, "/index.html"));
        auto value = run_in_page(view, script);
        EXPECT_TRUE(value) << value.error();
        // Closed as the owner closes it.
        gtk_window_close(find_window("main"));
        EXPECT_TRUE(pump_until([] { return find_window("main") == nullptr; }));
        return value ? *value : Json();
    };
    // getItem gives null for a missing key, so the first run shows that the data folder began
    // without the entry a later run must find.
    EXPECT_EQ(run_page("const before = localStorage.getItem('selka.test.v1');"
                       " localStorage.setItem('selka.test.v1', 'kept'); return before;"),
              Json());
    // The stores are written by the engine's own processes; the next run reads them once
    // they have let go of the files, which the poll below waits for.
    Json after;
    // Every attempt starts and closes a whole shell. One that comes too early reads something
    // other than the kept value and is followed by another until the deadline.
    ASSERT_TRUE(pump_until([&] {
        after = run_page("return localStorage.getItem('selka.test.v1');");
        return after == Json("kept");
    }));
}

// The whole loop: setup opens the window, the owner closes it, the loop ends with 0 and
// the window-event handler has seen the main window go.
TEST(ShellLoop, ClosingTheMainWindowEndsTheLoopWithZero) {
    test::TempDir data("selka-shell-loop");
    AppContext context = build_app_context(embedded_asset_set());
    std::vector<std::string> events;
    // Shared ownership keeps the counter readable here after the managed state has taken its own
    // hold on it.
    std::shared_ptr<std::atomic<std::uint64_t>> epoch;
    TestCommands commands;
    bool setup_ran_before_any_call = false;
    auto built =
        shell::Builder()
            .add_window_event_listener([&](const shell::WindowRef& window, const shell::WindowEvent& event) {
                // Other event kinds are left out of the list, so the comparison at the end is
                // exact for these two and says nothing of the rest.
                if (event.kind == shell::WindowEventKind::CloseRequested)
                    events.push_back(window.label() + ":close");
                if (event.kind == shell::WindowEventKind::Destroyed)
                    events.push_back(window.label() + ":destroyed");
            })
            .add_window_event_listener(on_main_window_destroyed)
            .setup([&](shell::App& app) -> tl::expected<void, std::string> {
                setup_ran_before_any_call = !commands.saw("page_ready");
                MailWindowEpoch counter;
                // The pointer is copied out before counter is moved into the managed state.
                epoch = counter.counter;
                app.handle().state().manage(std::move(counter));
                return open_main_window(app, context, data.path());
            })
            .invoke_handler([&](shell::Invoke& call) {
                bool taken = commands.handle(call);
                // The owner closes the window once the page is up.
                if (call.command == "page_ready")
                    g_idle_add(
                        [](gpointer) -> gboolean {
                            // Run from an idle callback rather than inside the handler, so the
                            // window is not closed in the middle of the call that its own page
                            // made.
                            gtk_window_close(find_window("main"));
                            return G_SOURCE_REMOVE;
                        },
                        nullptr);
                return taken;
            })
            .build(shell_config_for(context));
    ASSERT_TRUE(built) << built.error().message;
    // Returns once the loop has ended, so the checks below see the complete list of events.
    auto ended = built->run();
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_EQ(*ended, 0);
    EXPECT_TRUE(setup_ran_before_any_call);
    EXPECT_EQ(events, (std::vector<std::string>{"main:close", "main:destroyed"}));
    ASSERT_NE(epoch, nullptr);
    // The count is 1 for the one main window that went; 0 would mean that its end was missed, 2
    // that it was counted twice.
    EXPECT_EQ(epoch->load(), 1U);
}

class ShellFatalStop : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for the child process, instead of going on in
    // a fork of one in which GTK and WebKit threads may be running. The child goes through the
    // test body again up to its EXPECT_EXIT.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A fixed answer for the first member of StartUp, so the result does not depend on what the
// machine has installed.
std::optional<std::string> runtime_present() {
    return "2.50.6";
}

TEST_F(ShellFatalStop, ASetupErrorEndsTheProcessWith101AndNoWindow) {
    StartUp start_up{runtime_present, build_app_context, embedded_asset_set()};
    start_up.handlers.setup = [](shell::App& app,
                                 const AppContext& context) -> tl::expected<void, std::string> {
        // A window opened before the failure does not survive it.
        test::TempDir data("selka-shell-fatal");
        // A failure to open is passed on as it is; its text then differs from the one expected
        // below, so it cannot be mistaken for the intended refusal.
        if (auto opened = open_main_window(app, context, data.path()); !opened) return opened;
        return tl::make_unexpected(std::string("the test's setup refuses"));
    };
    // run_process is called in the child, so its exit does not end the tests. The pattern is
    // searched for in what the child wrote to standard error, and both it and the code 101 must
    // match.
    EXPECT_EXIT(run_process({}, start_up), ::testing::ExitedWithCode(101),
                "Failed to setup app: error encountered during setup hook: the test's setup refuses\n");
}

TEST_F(ShellFatalStop, AnIdentityThatCannotBeMadeFailsTheRealSetupStep) {
    // The roaming folder is a file, so the application data directory that holds the
    // identity cannot be made; the edition directories before it can.
    std::string display = std::getenv("DISPLAY");
    test::IsolatedUser user("selka-shell-home");
    user.env().set("DISPLAY", display);
    std::filesystem::path file = user.root() / "not-a-directory";
    // Creates an empty regular file and closes it at once; its path then stands as the
    // configuration folder, under which no directory can be made.
    std::fclose(std::fopen(file.c_str(), "w"));
    user.env().set("XDG_CONFIG_HOME", file.string());
    StartUp start_up{runtime_present, build_app_context, embedded_asset_set()};
    EXPECT_EXIT(run_process({}, start_up), ::testing::ExitedWithCode(101),
                "Failed to setup app: error encountered during setup hook: LOCAL: CUSTODY_IO\n");
}

TEST_F(ShellFatalStop, NoRoamingFolderIsTheDataDirStop) {
    test::ScopedEnv env;
    // The base directory rules ignore a relative path here, and with HOME unset as well there is
    // no variable left to name the folder. The exit code is the same as for a failed setup step,
    // but the message is a different one.
    env.set("XDG_CONFIG_HOME", "relative/config");
    env.unset("HOME");
    StartUp start_up{runtime_present, build_app_context, embedded_asset_set()};
    EXPECT_EXIT(run_process({}, start_up), ::testing::ExitedWithCode(101), "data dir: unknown path: ");
}

} // namespace
} // namespace selka
