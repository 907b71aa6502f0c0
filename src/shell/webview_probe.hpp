#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace selka {

// The switch that only asks whether a webview runtime is available. Compared byte for
// byte, and only as the first argument.
inline constexpr std::string_view kWebviewProbeSwitch = "--ormin-webview2-probe";
inline constexpr int kProbeRuntimeFound = 0;
inline constexpr int kProbeRuntimeMissing = 20;

// The version text of the available webview runtime, or nothing when the query fails.
using WebviewVersionQuery = std::function<std::optional<std::string>()>;

// Nothing when the arguments (those after the program name) are not the probe;
// otherwise the exit code: 20 when a further argument follows the switch (the query is
// not made), 0 when the runtime's version is not blank once Unicode white space is
// trimmed from both ends, 20 when it is blank or the query failed. Writes nothing.
std::optional<int> run_webview2_probe(std::span<const std::string_view> args,
                                      const WebviewVersionQuery& query);

// The version of the WebKitGTK the program is linked with ("2.50.6"). Needs no display
// and opens nothing: the library answers from its own constants.
std::optional<std::string> linked_webview_version();

} // namespace selka
