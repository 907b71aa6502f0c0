#pragma once

// The page's module commands and the weather command over the module host. Each
// refuses any window but "main", then runs its body on the blocking-task pool with the
// `Modules` mutex held for the whole body; "selka-modules-changed" follows, once the
// mutex is released, every transition that answered with a value and every weather
// body that ran to its end (a refusal text included).

#include <string_view>

#include "command/command.hpp"

namespace selka {

inline constexpr std::string_view kModulesWindowRefusal =
    "Modules are available only in the main Selka window.";
inline constexpr std::string_view kWeatherWindowRefusal =
    "Weather is available only in the main Selka window.";
// The rejections of a body that failed abnormally.
inline constexpr std::string_view kModuleRegistryRequestFailed = "Module registry request failed.";
inline constexpr std::string_view kModuleTransitionFailed = "Module transition failed.";
inline constexpr std::string_view kWeatherRequestFailed = "Weather service request failed.";

namespace module_commands {

CommandResult selka_modules_list(const CommandCall& call);
CommandResult selka_module_transition(const CommandCall& call);
CommandResult selka_weather(const CommandCall& call);

} // namespace module_commands

} // namespace selka
