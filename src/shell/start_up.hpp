#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "context/app_context.hpp"
#include "platform/fatal_stop.hpp"
#include "shell/app_shell.hpp"
#include "shell/webview_probe.hpp"

namespace selka {

// The application context is built on a thread of its own with a large stack:
// assembling it is deep work that must not depend on the main thread's limit.
inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "context-create";

using ContextBuilder = std::function<AppContext(AssetSet)>;

// What the process entry starts from; tests hand in their own query, builder and
// handlers.
struct StartUp {
    WebviewVersionQuery webview_version;
    ContextBuilder build_context;
    AssetSet assets;
    ShellHandlers handlers = application_handlers();
};

// The fatal-stop text of a context that could not be built.
struct ContextThreadFailure {
    std::string message;
};

// Runs `build` over `assets` on the context thread and waits for it without a time
// limit. Fails with "unable to create thread with 8MiB stack: <os error>" when the
// thread is refused, and with the context-creation failure line when the builder
// aborted.
tl::expected<AppContext, ContextThreadFailure> build_context_on_thread(const ContextBuilder& build,
                                                                       AssetSet assets);

// The process entry's whole road: the probe, then the context, then the shell built
// from it with the handlers, run until the main window has closed. Never returns: ends
// the process by the ordinary exit with the probe's code, 101 after a fatal stop (the
// context could not be built, the shell could not be built, the setup step failed), or
// 0 when the event loop has ended.
[[noreturn]] void run_process(std::span<const std::string_view> args, const StartUp& start_up);

} // namespace selka
