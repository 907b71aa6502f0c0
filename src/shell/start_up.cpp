#include "shell/start_up.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/thread.hpp"

namespace selka {
namespace {

constexpr std::string_view kContextThreadRefused = "unable to create thread with 8MiB stack";
constexpr std::string_view kContextCreationFailed =
    "the generated application context failed during creation";

[[noreturn]] void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::exit(kFatalStopExitCode);
}

} // namespace

tl::expected<AppContext, ContextThreadFailure> build_context_on_thread(const ContextBuilder& build,
                                                                       AssetSet assets) {
    auto started = start_thread({std::string(kContextThreadName), kContextThreadStackBytes},
                                [build, assets] { return build(assets); });
    if (!started)
        return tl::make_unexpected(
            ContextThreadFailure{std::string(kContextThreadRefused) + ": " + started.error().message()});
    auto context = std::move(*started).join();
    if (!context) return tl::make_unexpected(ContextThreadFailure{std::string(kContextCreationFailed)});
    return std::move(*context);
}

void run_process(std::span<const std::string_view> args, const StartUp& start_up) {
    if (std::optional<int> code = run_webview2_probe(args, start_up.webview_version)) std::exit(*code);

    auto context = build_context_on_thread(start_up.build_context, start_up.assets);
    if (!context) fatal_stop(context.error().message);

    // The shell is built and run from the context here once it lands.
    const Identity& identity = context->config.identity;
    std::printf("%.*s %.*s\n", static_cast<int>(identity.executable_name.size()),
                identity.executable_name.data(), static_cast<int>(identity.version.size()),
                identity.version.data());
    std::exit(0);
}

} // namespace selka
