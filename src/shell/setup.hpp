#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "context/app_context.hpp"
#include "edition/twin_home.hpp"
#include "onboarding/channel_migration.hpp"
#include "platform/shell/shell.hpp"

namespace selka {

// The main window's initialization script: a global __selkaNativeChannel holding the
// channel word that page scripts can neither reassign nor redefine.
std::string native_channel_script();

// The application data directory: the roaming folder joined with the application
// identifier. When the roaming folder cannot be found this is a fatal stop ("data dir:
// …"), not an error of the step.
std::filesystem::path application_data_directory(const AppContext& context);

// Opens the configuration's one window, labelled "main", with the channel script in its
// top frame and the application data directory as its webview data directory. The
// shell's error text when the window cannot be made.
tl::expected<void, std::string> open_main_window(shell::App& app, const AppContext& context,
                                                 const std::filesystem::path& data_directory);

// The edition migration's seams at start-up: its own defaults, with the family store's
// migration check in place of the answer it gives without one.
ChannelMigrationSeams start_up_migration_seams();

// Everything between the application data directory and the window: the edition
// directories, the device identity, the migration and every managed object, registered
// in their fixed order. The first error ends it; what was done before stays.
tl::expected<void, std::string> prepare_managed_state(shell::StateRegistry& registry,
                                                      const std::filesystem::path& data_directory);

// The setup handler: runs once on the event loop's thread before any command; its error
// is the shell's fatal stop.
tl::expected<void, std::string> setup_app(shell::App& app, const AppContext& context);

} // namespace selka
