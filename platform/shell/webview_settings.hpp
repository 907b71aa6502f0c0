#pragma once

// The engine settings every window's webview and web context get. A header of the
// shell's inside (it names WebKit types), shared with the benchmark's bare engine
// window, which must run under exactly the same settings to be a fair floor.

#include <webkit2/webkit2.h>

#include "platform/shell/gobject_ptr.hpp"

namespace selka::shell::detail {

// Every window's settings. Besides shutting what the pages never use (script-opened
// windows, file URLs, developer tools), they size the engine for one local page.
GObjectPtr<WebKitSettings> webview_settings();

// What every web context is told about how the pages come: from memory.
void configure_web_context(WebKitWebContext* context);

} // namespace selka::shell::detail
