// The program as `typing_bench` types into it: the process entry's own road (its
// context, its handlers, its embedded page, its dispatcher and window), with the typing
// probe (typing_probe.hpp) attached to the main window once the setup step has opened
// it. Nothing of the program is changed: the probe only adds a script world of its own
// and a channel on the standard input and output.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/start_up.hpp"
#include "shell/webview_probe.hpp"
#include "typing_probe.hpp"
#include "window_page.hpp"

namespace {

std::optional<selka::bench::TypingProbe> probe;

gboolean attach_probe(gpointer) {
    WebKitWebView* view = selka::bench::main_webview();
    if (view == nullptr) return G_SOURCE_CONTINUE;
    probe.emplace(view);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    selka::StartUp start_up{selka::linked_webview_version, selka::build_app_context,
                            selka::embedded_asset_set()};
    start_up.handlers.setup = [setup = start_up.handlers.setup](selka::shell::App& app,
                                                                const selka::AppContext& context) {
        auto done = setup(app, context);
        if (done) g_timeout_add(50, attach_probe, nullptr);
        return done;
    };
    selka::run_process(args, start_up);
}
