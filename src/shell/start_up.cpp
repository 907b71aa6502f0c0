#include "shell/start_up.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/thread.hpp"

namespace selka {
namespace {

constexpr std::string_view kContextThreadRefused = "unable to create thread with 8MiB stack";
constexpr std::string_view kContextCreationFailed =
    "the generated application context failed during creation";
// Group and others get no bit of anything this program or its children create: the
// stores set their own modes already, and the web engine's processes, which write the
// page's storage with their defaults, inherit this mask.
constexpr mode_t kOwnerOnlyMask = S_IRWXG | S_IRWXO;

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
    ::umask(kOwnerOnlyMask);

    auto context = build_context_on_thread(start_up.build_context, start_up.assets);
    if (!context) fatal_stop(context.error().message);

    auto ended = run_shell(*context, start_up.handlers);
    if (!ended) fatal_stop(ended.error());
    std::exit(*ended);
}

} // namespace selka
