#include "platform/shell/webview_settings.hpp"

namespace selka::shell::detail {

GObjectPtr<WebKitSettings> webview_settings() {
    auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    g_object_set(settings.get(), "enable-javascript", TRUE, "javascript-can-open-windows-automatically",
                 FALSE, "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls",
                 FALSE, "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
                 "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // Composited rendering goes through GL: GL buffers and a compositor in the web
    // process, and where no GPU driver answers (virtual displays, many virtual machines)
    // Mesa's software renderer, which about doubles the web process at rest and holds
    // the first paint back by around a second. The page is CSS and one 2D canvas, which
    // the CPU paints directly.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The main frame never leaves its one page, so a page kept suspended for "back"
    // would only be a second copy of it in memory.
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);
    return settings;
}

void configure_web_context(WebKitWebContext* context) {
    // Pages come from memory, and each request decompresses its own copy: caching them
    // again in the engine would only hold memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

} // namespace selka::shell::detail
