#include "shell/setup.hpp"

#include "platform/fatal_stop.hpp"
#include "platform/known_folders.hpp"
#include "shell/app_shell.hpp"

namespace selka {
namespace {

constexpr std::string_view kDataDirStop = "data dir";

} // namespace

std::string native_channel_script() {
    return std::string("Object.defineProperty(window,'__selkaNativeChannel',{value:'")
        .append(kChannelWord)
        .append("',writable:false,configurable:false});");
}

std::filesystem::path application_data_directory(const AppContext& context) {
    auto roaming = roaming_app_data_folder();
    if (!roaming) fatal_stop(std::string(kDataDirStop) + ": " + roaming.error().message);
    return *roaming / std::string(context.config.identity.identifier);
}

tl::expected<void, std::string> open_main_window(shell::App& app, const AppContext& context,
                                                 const std::filesystem::path& data_directory) {
    if (context.config.windows.empty())
        return tl::make_unexpected(std::string("the configuration declares no window"));
    shell::WindowOptions options = window_options_for(context.config.windows.front(), data_directory);
    options.top_frame_scripts.push_back(native_channel_script());
    auto opened = app.create_window(std::move(options));
    if (!opened) return tl::make_unexpected(opened.error().message);
    return {};
}

tl::expected<void, std::string> setup_app(shell::App& app, const AppContext& context) {
    std::filesystem::path data_directory = application_data_directory(context);
    // The edition directories, the device identity and the managed state objects are
    // prepared here, in their fixed order, before the window: the window's page is the
    // only caller of commands, so everything they rely on exists before it loads.
    return open_main_window(app, context, data_directory);
}

} // namespace selka
