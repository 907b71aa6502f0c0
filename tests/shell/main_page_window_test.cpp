// The application's real main page (ui/index.html from the embedded asset table, over
// selka://localhost/) in the real WebKitGTK window on a virtual display: the window shows
// the dark theme and the wordmark's saffron (sampled from the screen itself, not from the
// page's idea of it), and the page's font faces come from the selka:// scheme.
//
// The scripts and view sheets of later areas are still absent, so their loads fail
// (404); the page must paint and load its fonts regardless.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;
using test::find_webview;
using test::pump_until;
using test::run_in_page;

using Rgb = std::array<int, 3>;

// The page's --void (the source palette's ink) and the window's own background, which
// shows wherever the page has not painted.
constexpr Rgb kThemeVoid{5, 14, 31};
constexpr Rgb kWindowBackground{7, 11, 22};

// As the Chromium screenshot tests sample (tests/ui/browser/main-page-screens.test.js).
bool is_navy(const Rgb& c) {
    return c[0] >= 0 && c[0] <= 24 && c[1] <= 40 && c[2] <= 64 && c[2] >= c[0] && c[2] >= c[1];
}

bool is_saffron(const Rgb& c) {
    return c[0] > 150 && c[0] > c[1] + 50 && c[0] > 2 * c[2];
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

std::string text(const Rgb& c) {
    std::ostringstream out;
    out << "rgb(" << c[0] << ", " << c[1] << ", " << c[2] << ")";
    return out.str();
}

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

Box box_of(const Json& rect) {
    return {static_cast<int>(std::floor(rect.at("left").get<double>())),
            static_cast<int>(std::floor(rect.at("top").get<double>())),
            static_cast<int>(std::ceil(rect.at("right").get<double>())),
            static_cast<int>(std::ceil(rect.at("bottom").get<double>()))};
}

// Every resource the webview loaded, as WebKit itself reports it (independent of what the
// page's scripts can see): its URI and, once finished, the response's status and length.
struct LoadedResource {
    std::string uri;
    bool finished = false;
    bool failed = false;
    unsigned status = 0;
    std::int64_t length = -1;
    std::string media_type;
};

struct ResourceLog {
    std::vector<LoadedResource> resources;

    const LoadedResource* find(std::string_view uri) const {
        for (const auto& resource : resources)
            if (resource.uri == uri) return &resource;
        return nullptr;
    }
};

struct ResourceWatch {
    ResourceLog* log;
    std::size_t index;
};

void resource_finished(WebKitWebResource* resource, gpointer data) {
    auto* watch = static_cast<ResourceWatch*>(data);
    LoadedResource& entry = watch->log->resources[watch->index];
    entry.finished = true;
    if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
        entry.status = webkit_uri_response_get_status_code(response);
        entry.length = static_cast<std::int64_t>(webkit_uri_response_get_content_length(response));
        const char* type = webkit_uri_response_get_mime_type(response);
        entry.media_type = type != nullptr ? type : "";
    }
}

void resource_failed(WebKitWebResource*, GError*, gpointer data) {
    auto* watch = static_cast<ResourceWatch*>(data);
    watch->log->resources[watch->index].failed = true;
}

void resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    auto* log = static_cast<ResourceLog*>(data);
    const char* uri = webkit_web_resource_get_uri(resource);
    LoadedResource entry;
    entry.uri = uri != nullptr ? uri : "";
    log->resources.push_back(std::move(entry));
    auto* watch = new ResourceWatch{log, log->resources.size() - 1};
    g_signal_connect_data(
        resource, "finished", G_CALLBACK(resource_finished), watch,
        [](gpointer watched, GClosure*) { delete static_cast<ResourceWatch*>(watched); }, GConnectFlags{});
    g_signal_connect(resource, "failed", G_CALLBACK(resource_failed), watch);
}

class MainPageWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under tests/support/with-display.sh";
        shell::Builder builder;
        // The page's own scripts are not here yet, so nothing calls a command.
        builder.invoke_handler([](shell::Invoke&) { return false; });
        auto built = std::move(builder).build(shell_config_for(context_));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));
        auto opened = open_main_window(*app_, context_, data_.path());
        ASSERT_TRUE(opened) << opened.error();
        view_ = find_webview("main");
        ASSERT_NE(view_, nullptr);
        // Before the loop runs, so the page's first request is seen too.
        g_signal_connect(view_, "resource-load-started", G_CALLBACK(resource_started), &resources_);
        ASSERT_TRUE(test::wait_for_document(view_)) << "the main page did not finish loading";
    }

    Json page(std::string_view body) {
        auto value = run_in_page(view_, body);
        EXPECT_TRUE(value) << value.error() << "\nin: " << body;
        return value ? *value : Json();
    }

    AppContext context_ = build_app_context(embedded_asset_set());
    test::TempDir data_{"selka-main-page-data"};
    ResourceLog resources_; // outlives the window, whose resources report into it
    std::optional<shell::App> app_;
    WebKitWebView* view_ = nullptr;
};

TEST_F(MainPageWindow, PaintsTheDarkThemeAndTheSaffronWordmarkOnTheScreen) {
    // No command answers here, so the core setup dialog would hold the page over
    // everything (its own tests show it); what is measured is the page beneath it.
    pump_until(
        [&] {
            return page("return Boolean(document.querySelector('#selka-core-root .scs-content'));") == true;
        },
        5s);
    page(test::kSetSetupAsideScript);
    // The page's own account first: the theme's navy, the dark scheme, device pixels
    // equal to CSS pixels (so page boxes are screen offsets).
    Json frame = page(R"js(
        await document.fonts.ready;
        const html = getComputedStyle(document.documentElement);
        const body = getComputedStyle(document.body);
        const rect = (selector) => {
          const box = document.querySelector(selector).getBoundingClientRect();
          return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
        };
        return {
          colours: [html.backgroundColor, body.backgroundColor, html.colorScheme],
          ratio: window.devicePixelRatio,
          viewport: [innerWidth, innerHeight],
          bar: rect('.bar'),
          mark: rect('.bar .wm-t'),
          stage: rect('#stage'),
          // A point where the stage itself shows, beside whatever view the page put on it.
          bare: (() => {
            const stage = document.getElementById('stage').getBoundingClientRect();
            const y = Math.round((stage.top + Math.min(stage.bottom, innerHeight)) / 2);
            for (let x = Math.round(stage.left) + 4; x < stage.right; x += 8) {
              if (document.elementFromPoint(x, y) === document.getElementById('stage')) return [x, y];
            }
            return null;
          })(),
        };)js");
    ASSERT_TRUE(frame.is_object()) << frame.dump();
    EXPECT_EQ(frame["colours"], Json::parse(R"json(["rgb(5, 14, 31)", "rgb(5, 14, 31)", "dark"])json"));
    ASSERT_EQ(frame["ratio"], 1) << "the virtual display has no scaling";
    int width = frame["viewport"][0].get<int>();
    int height = frame["viewport"][1].get<int>();
    EXPECT_EQ(width, gtk_widget_get_allocated_width(GTK_WIDGET(view_)));
    EXPECT_EQ(height, gtk_widget_get_allocated_height(GTK_WIDGET(view_)));
    Box bar = box_of(frame["bar"]);
    Box mark = box_of(frame["mark"]);
    Box stage = box_of(frame["stage"]);
    ASSERT_GT(mark.right, mark.left);
    ASSERT_GT(stage.bottom, stage.top);

    auto origin = test::view_origin(view_);
    ASSERT_TRUE(origin);

    // The screen, read back from the display, until the window shows the painted page
    // (the mark's saffron appears only when the page itself has been drawn).
    auto saffron_in = [&](const test::ScreenImage& shot, const Box& box) {
        for (int y = std::max(box.top, 0); y < std::min(box.bottom, shot.height); ++y)
            for (int x = std::max(box.left, 0); x < std::min(box.right, shot.width); ++x)
                if (is_saffron(shot.rgb_at(x, y))) return true;
        return false;
    };
    std::optional<test::ScreenImage> shot;
    bool painted = pump_until([&] {
        // Lets the window draw for a moment between two readings of the screen.
        pump_until([] { return false; }, 100ms);
        shot = test::capture_screen(origin->first, origin->second, width, height);
        return shot && saffron_in(*shot, mark) && is_navy(shot->rgb_at(2, 2));
    });
    ASSERT_TRUE(shot) << "the screen could not be read";
    if (const char* pictures = std::getenv("SELKA_SCREENSHOT_DIR")) {
        EXPECT_TRUE(shot->save_png(std::filesystem::path(pictures) / "selka-main-page-window.png"));
    }
    EXPECT_TRUE(painted) << "the window never showed the painted page";
    ASSERT_EQ(shot->width, width);
    ASSERT_EQ(shot->height, height);

    EXPECT_TRUE(saffron_in(*shot, mark)) << "the wordmark's ORMIN is saffron";
    Rgb corner = shot->rgb_at(2, 2);
    EXPECT_TRUE(is_navy(corner)) << "bar corner " << text(corner);
    EXPECT_LE(bar.top, 2);
    ASSERT_TRUE(frame["bare"].is_array()) << "no point of the stage shows the stage itself";
    Rgb middle = shot->rgb_at(frame["bare"][0].get<int>(), frame["bare"][1].get<int>());
    EXPECT_TRUE(is_navy(middle)) << "stage " << text(middle);
    // The stage is the page's own navy, not the window's background showing through.
    EXPECT_TRUE(near(middle, kThemeVoid, 3)) << "stage " << text(middle);
    EXPECT_FALSE(near(middle, kWindowBackground, 0)) << "stage " << text(middle);
    // Nowhere white: every corner of the view is navy.
    for (auto [x, y] : {std::pair{1, 1}, {width - 2, 1}, {1, height - 2}, {width - 2, height - 2}}) {
        Rgb pixel = shot->rgb_at(x, y);
        EXPECT_TRUE(is_navy(pixel)) << "at " << x << "," << y << ": " << text(pixel);
    }
}

TEST_F(MainPageWindow, LoadsItsFontFacesFromTheSelkaScheme) {
    // What the page loaded by itself for its first paint: nothing here asks for a face.
    Json fonts = page(R"js(
        await document.fonts.ready;
        const declared = [...document.styleSheets]
          .flatMap((sheet) => [...sheet.cssRules])
          .filter((rule) => rule instanceof CSSFontFaceRule)
          .map((rule) => {
            const source = rule.style.getPropertyValue('src').match(/url\("?([^")]+)"?\)/)[1];
            return `${rule.style.getPropertyValue('font-family').replace(/"/g, '')} ${new URL(source, rule.parentStyleSheet.href)}`;
          })
          .sort();
        return {
          origin: location.origin,
          faces: [...document.fonts]
            .map((face) => `${face.family.replace(/"/g, '')} ${face.weight} ${face.status}`)
            .sort(),
          check: [
            document.fonts.check('400 16px "Selka Sans"'),
            document.fonts.check('700 16px "Selka Sans"'),
            document.fonts.check('16px Vellumark', 'ORMIN.SELKA'),
          ],
          body: getComputedStyle(document.body).fontFamily,
          declared,
        };)js");
    ASSERT_TRUE(fonts.is_object()) << fonts.dump();
    EXPECT_EQ(fonts["origin"], "selka://localhost");
    EXPECT_EQ(fonts["body"], "\"Selka Sans\", system-ui, sans-serif");
    // The body text (Work Sans 2.012 as "Selka Sans", both weights: the bar's buttons are
    // bold) and the wordmark's face.
    EXPECT_EQ(fonts["faces"], Json::parse(R"json(["Selka Sans 400 loaded", "Selka Sans 700 loaded",
                                                  "Vellumark 400 loaded"])json"));
    EXPECT_EQ(fonts["check"], Json::parse("[true, true, true]"));

    // The faces' sources resolve under selka://localhost/ (the policy's font-src 'self'),
    // and WebKit fetched each from the scheme: 200, the embedded asset's bytes.
    EXPECT_EQ(fonts["declared"], Json::parse(R"json([
        "Selka Sans selka://localhost/assets/WorkSans-Bold.ttf",
        "Selka Sans selka://localhost/assets/WorkSans-Regular.ttf",
        "Vellumark selka://localhost/assets/vellumark-thin-wordmark.woff2"])json"));
    for (std::string_view key : {"/assets/WorkSans-Regular.ttf", "/assets/WorkSans-Bold.ttf",
                                 "/assets/vellumark-thin-wordmark.woff2"}) {
        std::string uri = "selka://localhost" + std::string(key);
        auto asset = context_.assets.get(key);
        ASSERT_TRUE(asset) << key;
        ASSERT_TRUE(pump_until([&] {
            const LoadedResource* loaded = resources_.find(uri);
            return loaded != nullptr && (loaded->finished || loaded->failed);
        })) << uri
            << " was never requested";
        const LoadedResource* loaded = resources_.find(uri);
        EXPECT_FALSE(loaded->failed) << uri;
        EXPECT_EQ(loaded->status, 200U) << uri;
        EXPECT_EQ(loaded->length, static_cast<std::int64_t>(asset->bytes.size())) << uri;
        EXPECT_EQ(loaded->media_type, asset->media_type) << uri;
    }
}

} // namespace
} // namespace selka
