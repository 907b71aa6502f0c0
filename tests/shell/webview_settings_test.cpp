// The webview settings the shell chooses for memory and start-up, read back from every
// window it opens under a virtual display: the main window on the application data
// directory, a second window sharing that directory's engine context, and a window
// without a data directory (an ephemeral context of its own). A window built another
// way, or a context made on another road, would miss them and show up here.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.hpp"
#include "platform/json_full.hpp"
#include "shell/app_shell.hpp"
#include "shell/setup.hpp"
#include "shell_fixture.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

using test::find_webview;
using test::run_in_page;
using test::wait_for_page;

// One property of WebKitSettings and the value every window must carry.
struct SettingCase {
    const char* property;
    int expected; // a gboolean or an enum's value
};

constexpr SettingCase kSettings[] = {
    // Composited (GL) rendering on a software GL about doubles the web process and
    // holds the first paint back; the page draws nothing that needs it.
    {"hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
    // The page is never left for another, so a suspended copy would only hold memory.
    {"enable-page-cache", FALSE},
    {"enable-javascript", TRUE},
    {"javascript-can-open-windows-automatically", FALSE},
    {"allow-file-access-from-file-urls", FALSE},
    {"allow-universal-access-from-file-urls", FALSE},
    {"enable-developer-extras", FALSE},
    {"enable-write-console-messages-to-stdout", FALSE},
    {"enable-back-forward-navigation-gestures", FALSE},
};

// The value of a boolean or enum property, as an int for the table.
std::optional<int> setting_value(WebKitSettings* settings, const char* property) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), property);
    if (spec == nullptr) return std::nullopt;
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(spec));
    g_object_get_property(G_OBJECT(settings), property, &value);
    std::optional<int> read;
    if (G_VALUE_HOLDS_BOOLEAN(&value))
        read = g_value_get_boolean(&value);
    else if (G_VALUE_HOLDS_ENUM(&value))
        read = g_value_get_enum(&value);
    g_value_unset(&value);
    return read;
}

class WebviewSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests run under tests/support/with-display.sh";
        auto built = shell::Builder()
                         .invoke_handler([](shell::Invoke& call) {
                             // The test pages only announce themselves.
                             if (call.command != "page_ready") return false;
                             std::move(call.responder).resolve(Json());
                             return true;
                         })
                         .build(shell_config_for(context_));
        ASSERT_TRUE(built) << built.error().message;
        app_.emplace(std::move(*built));

        auto opened = open_main_window(*app_, context_, data_.path());
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_TRUE(open_second_page("beside", data_.path()));
        ASSERT_TRUE(open_second_page("ephemeral", {}));
        for (const char* label : kLabels) {
            WebKitWebView* view = find_webview(label);
            ASSERT_NE(view, nullptr) << label;
            views_.push_back(view);
        }
        ASSERT_TRUE(wait_for_page(views_[0], "/index.html"));
        ASSERT_TRUE(wait_for_page(views_[1], "/second.html"));
        ASSERT_TRUE(wait_for_page(views_[2], "/second.html"));
    }

    bool open_second_page(const std::string& label, const std::filesystem::path& data_directory) {
        shell::WindowOptions options;
        options.label = label;
        options.page = "second.html";
        options.title = label;
        options.data_directory = data_directory;
        auto opened = app_->create_window(std::move(options));
        EXPECT_TRUE(opened) << opened.error().message;
        return opened.has_value();
    }

    static constexpr const char* kLabels[] = {"main", "beside", "ephemeral"};

    AppContext context_ = build_app_context(embedded_asset_set());
    test::TempDir data_{"selka-webview-settings"};
    std::optional<shell::App> app_;
    std::vector<WebKitWebView*> views_;
};

TEST_F(WebviewSettings, EveryWindowCarriesTheChosenSettings) {
    for (std::size_t i = 0; i < views_.size(); ++i) {
        WebKitSettings* settings = webkit_web_view_get_settings(views_[i]);
        for (const auto& setting : kSettings) {
            SCOPED_TRACE(std::string(kLabels[i]) + ": " + setting.property);
            std::optional<int> value = setting_value(settings, setting.property);
            ASSERT_TRUE(value) << "no such setting";
            EXPECT_EQ(*value, setting.expected);
        }
    }
}

TEST_F(WebviewSettings, EveryContextKeepsTheDocumentViewerCacheModel) {
    // Pages come from the executable's memory: an engine cache sized for browsing would
    // only hold a second copy of them.
    for (std::size_t i = 0; i < views_.size(); ++i) {
        WebKitWebContext* context = webkit_web_view_get_context(views_[i]);
        EXPECT_EQ(webkit_web_context_get_cache_model(context), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER)
            << kLabels[i];
    }
    // The two windows on one data directory share one context; the ephemeral one has its
    // own, so both roads to a context were taken above.
    EXPECT_EQ(webkit_web_view_get_context(views_[0]), webkit_web_view_get_context(views_[1]));
    EXPECT_NE(webkit_web_view_get_context(views_[0]), webkit_web_view_get_context(views_[2]));
    EXPECT_TRUE(webkit_web_context_is_ephemeral(webkit_web_view_get_context(views_[2])));
}

TEST_F(WebviewSettings, TwoDimensionalCanvasStillDrawsWithoutCompositing) {
    // The home face is a 2D canvas: with compositing off it still draws, and its pixels
    // read back as drawn, in every window.
    for (std::size_t i = 0; i < views_.size(); ++i) {
        auto pixel = run_in_page(views_[i], R"js(
            const canvas = document.createElement('canvas');
            canvas.width = 16;
            canvas.height = 16;
            document.body.appendChild(canvas);
            const context = canvas.getContext('2d');
            context.fillStyle = 'rgb(200, 40, 10)';
            context.fillRect(0, 0, 16, 16);
            context.clearRect(8, 0, 8, 16);
            const drawn = Array.from(context.getImageData(2, 2, 1, 1).data);
            const cleared = Array.from(context.getImageData(12, 2, 1, 1).data);
            canvas.remove();
            return {drawn, cleared};
        )js");
        ASSERT_TRUE(pixel) << kLabels[i] << ": " << pixel.error();
        EXPECT_EQ(pixel->at("drawn").dump(), "[200,40,10,255]") << kLabels[i];
        EXPECT_EQ(pixel->at("cleared").dump(), "[0,0,0,0]") << kLabels[i];
    }
}

} // namespace
} // namespace selka
