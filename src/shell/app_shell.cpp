/*
 * Turns the application's context into a running desktop shell. run_shell installs the handlers it
 * is given, builds the shell with the result of shell_config_for and blocks in the event loop;
 * when the loop ends it cancels a pending Gmail connect and only then reports the outcome.
 * window_options_for is a separate translation for a single window and takes no part in that
 * sequence.
 */
#include "shell/app_shell.hpp"
#include "shell/command_table.hpp"

#include "command/command.hpp"
#include "command/dispatcher.hpp"
#include "context/page_policy.hpp"
#include "mail/gmail_connect.hpp"
#include "mail/gmail_context.hpp"
#include "shell/setup.hpp"
#include "shell/window_events.hpp"

namespace selka {
namespace {

constexpr std::string_view kHtmlMediaType = "text/html";

// The schemes of the two origins, "<scheme>://localhost".
std::string scheme_of(std::string_view origin) {
    return std::string(origin.substr(0, origin.find(':')));
}

} // namespace

ShellHandlers application_handlers() {
    // The initializers are positional and must keep the order of the fields in ShellHandlers.
    return ShellHandlers{on_main_window_destroyed, setup_app, dispatch_invoke};
}

shell::ShellConfig shell_config_for(const AppContext& context) {
    shell::ShellConfig config;
    config.program_name = std::string(context.config.identity.executable_name);
    config.application_name = std::string(context.package.name);
    config.app_scheme = scheme_of(kAppOrigin);
    config.ipc_scheme = scheme_of(kIpcOrigin);
    // The callback keeps its own copies of the asset store and the policy instead of a reference
    // to the context.
    config.serve_asset = [assets = context.assets, policy = context.config.security.csp](
                             std::string_view path) -> std::optional<shell::ServedAsset> {
        auto asset = assets.get(path);
        if (!asset) return std::nullopt;
        // Only the bytes are moved out; the media type is copied, because the test below still
        // reads it from the asset.
        shell::ServedAsset served{std::move(asset->bytes), std::string(asset->media_type), std::nullopt};
        // A prefix test, so "text/html; charset=utf-8" counts as a page too. The policy is made
        // from the hashes of this very path; other media types leave without one.
        if (asset->media_type.starts_with(kHtmlMediaType))
            served.content_security_policy = page_content_security_policy(policy, assets.page_hashes(path));
        return served;
    };
    config.script_api = std::string(context.script_api);
    const Icon& icon = context.default_icon;
    config.icon = shell::WindowIcon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
    // The main page hands the owner the files it prepares (exports, attachments).
    config.download_window = std::string(kMainWindowLabel);
    return config;
}

// Copies field by field, so a new WindowConfig setting has no effect until it is passed on here.
shell::WindowOptions window_options_for(const WindowConfig& window,
                                        const std::filesystem::path& data_directory) {
    shell::WindowOptions options;
    options.label = std::string(window.label);
    options.page = std::string(window.page);
    options.title = std::string(window.title);
    options.size = {window.size.width, window.size.height};
    options.min_size = shell::LogicalSize{window.min_size.width, window.min_size.height};
    options.centered = window.centered;
    options.resizable = window.resizable;
    options.decorations = window.decorations;
    options.visible = window.visible;
    options.focus = window.focus;
    options.background = {window.background.r, window.background.g, window.background.b, window.background.a};
    options.data_directory = data_directory;
    return options;
}

tl::expected<int, std::string> run_shell(const AppContext& context, const ShellHandlers& handlers) {
    shell::Builder builder;
    // An empty handler is skipped, so the shell can be run with only some of the three.
    if (handlers.on_window_event) builder.add_window_event_listener(handlers.on_window_event);
    // The context is captured by reference: it must outlive the event loop, which it does as long
    // as the caller keeps it until run_shell returns.
    if (handlers.setup)
        builder.setup([&context, setup = handlers.setup](shell::App& app) { return setup(app, context); });
    if (handlers.invoke) builder.invoke_handler(handlers.invoke);
    auto app = std::move(builder).build(shell_config_for(context));
    if (!app) return tl::make_unexpected(std::string(kFailedToStart) + ": " + app.error().message);
    // The result is held back rather than returned at once, so the cleanup below runs after a
    // failed loop as well as after a normal end.
    auto ended = app->run();
    // A connect still waiting for its browser has nobody left to serve: its worker stops.
    if (const auto* gmail = app->handle().state().try_get<GmailContext>())
        if (const auto* service = std::get_if<std::shared_ptr<GmailService>>(&gmail->service))
            cancel_pending_gmail_flow(**service);
    if (!ended) return tl::make_unexpected(ended.error().message);
    return *ended;
}

} // namespace selka
