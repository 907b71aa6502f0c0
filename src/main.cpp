#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/start_up.hpp"
#include "shell/webview_probe.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    selka::run_process(
        args, {selka::linked_webview_version, selka::build_app_context, selka::embedded_asset_set()});
}
