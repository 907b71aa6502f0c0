#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "context/app_context.hpp"
#include "platform/shell/shell.hpp"

namespace selka {

// The three handlers the process entry gives the shell.
struct ShellHandlers {
    shell::WindowEventListener on_window_event;
    std::function<tl::expected<void, std::string>(shell::App& app, const AppContext& context)> setup;
    shell::CommandHandler invoke;
};

// on_main_window_destroyed, setup_app and dispatch_invoke.
ShellHandlers application_handlers();

// Before the shell's own description when it cannot be built.
inline constexpr std::string_view kFailedToStart = "ORMIN.SELKA failed to start";

// What the shell takes from the context: the assets (pages with their policy), the
// script API, the icon and the names.
shell::ShellConfig shell_config_for(const AppContext& context);

// A window of the configuration as the shell opens it, with the webview data directory
// the setup step chose.
shell::WindowOptions window_options_for(const WindowConfig& window,
                                        const std::filesystem::path& data_directory);

// Builds the shell from the context and runs its event loop on the calling thread:
// the exit code of a normal end, or the text of the fatal stop ("ORMIN.SELKA failed to
// start: …" or "Failed to setup app: …").
tl::expected<int, std::string> run_shell(const AppContext& context, const ShellHandlers& handlers);

} // namespace selka
