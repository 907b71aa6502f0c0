/*
 * Turns the webview runtime question into an exit code; the version query comes in as a parameter,
 * so the answer can be worked out without a real runtime.
 */
#include "shell/webview_probe.hpp"

#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace selka {

std::optional<int> run_webview2_probe(std::span<const std::string_view> args,
                                      const WebviewVersionQuery& query) {
    // empty() is tested first because front() on an empty span is undefined.
    if (args.empty() || args.front() != kWebviewProbeSwitch) return std::nullopt;
    if (args.size() > 1) return kProbeRuntimeMissing;
    std::optional<std::string> version = query();
    if (!version || trim_unicode_whitespace(*version).empty()) return kProbeRuntimeMissing;
    return kProbeRuntimeFound;
}

std::optional<std::string> linked_webview_version() {
    return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
}

} // namespace selka
