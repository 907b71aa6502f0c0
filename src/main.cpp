#include <memory>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "shell/start_up.hpp"
#include "shell/webview_probe.hpp"

namespace selka {

// The web engine releases its objects through the shared-pointer code this program
// exports, which is the copy in the first object of the link. This file is built without
// the sanitizer's vptr check, so it makes that code here, ahead of the libraries' copies:
// otherwise a sanitizer build stops when the engine lets a script context go.
void release_shared(std::shared_ptr<const void>& held);
void release_shared(std::shared_ptr<const void>& held) {
    held.reset();
}

} // namespace selka

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    selka::run_process(
        args, {selka::linked_webview_version, selka::build_app_context, selka::embedded_asset_set()});
}
