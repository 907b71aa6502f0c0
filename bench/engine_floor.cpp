// The floor of any program on this web engine here: a bare GTK window holding one
// WebKitWebView under the settings every window of the application gets, showing a
// one-line page. `window_bench` starts it beside the application and states the
// application's first paint and memory at rest as ratios of this program's.
//
// With a URL as its one argument it shows that page instead (`idle_bench` hands it a
// page holding the particle face alone, to set the program at rest beside the engine
// drawing the same face).
//
// Built a second time as `typing_floor`, with the typing probe (typing_probe.hpp) that
// `typing_bench` drives over its standard input and output, and nothing else added.
//
// It does nothing else: no asset scheme, no command bridge, no initialization scripts,
// no setup step. Its window and view have the application window's size and background
// colour, so the engine paints the same area; its page's background is the application
// page's stage colour. The engine's stores go in a folder of the user's data home, as
// the application's go in its data directory, so a second start finds them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "platform/shell/webview_settings.hpp"

#ifdef SELKA_TYPING_PROBE
#include "typing_probe.hpp"
#endif

namespace {

constexpr const char* kTitle = "Engine floor";
constexpr int kWidth = 1200;
constexpr int kHeight = 680;
constexpr GdkRGBA kWindowBackground{7 / 255.0, 11 / 255.0, 22 / 255.0, 1.0};
constexpr const char* kWindowCss = "window { background-color: rgb(7, 11, 22); }";
constexpr const char* kPage = "<!doctype html><html><head><title>Engine floor</title></head>"
                              "<body style=\"margin:0;background:#050e1f;color:#eef\">"
                              "<p>The engine alone.</p></body></html>";
constexpr const char* kStoreFolder = "selka-engine-floor";

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    std::filesystem::path stores = std::filesystem::path(g_get_user_data_dir()) / kStoreFolder / "webkitgtk";
    g_mkdir_with_parents(stores.c_str(), 0700);
    auto* manager = webkit_website_data_manager_new("base-data-directory", stores.c_str(),
                                                    "base-cache-directory", stores.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    selka::shell::detail::configure_web_context(context);
    auto settings = selka::shell::detail::webview_settings();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(), nullptr));
    webkit_web_view_set_background_color(view, &kWindowBackground);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (argc > 1)
        webkit_web_view_load_uri(view, argv[1]);
    else
        webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_widget_show_all(window);
#ifdef SELKA_TYPING_PROBE
    selka::bench::TypingProbe probe(view);
#endif
    gtk_main();
    g_object_unref(context);
    return 0;
}
