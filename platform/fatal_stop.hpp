#pragma once

#include <string_view>

namespace selka {

// The exit code of every fatal stop.
inline constexpr int kFatalStopExitCode = 101;

// Ends the process after writing `message` as one line to standard error. On the
// process's main thread this is the ordinary exit (registered exit handlers run); on any
// other thread the process ends at once, because running exit handlers there would tear
// down objects that the main thread and the pools are still using.
[[noreturn]] void fatal_stop(std::string_view message);

} // namespace selka
