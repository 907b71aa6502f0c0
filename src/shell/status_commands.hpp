#pragma once

#include "shell/command.hpp"

namespace selka {

// Whether the owner stop can be offered: never on this platform, whichever webview
// asks. Synchronous, on the event loop's thread; reads and changes nothing.
CommandResult ormin_kill_ready(const CommandCall& call);

} // namespace selka
