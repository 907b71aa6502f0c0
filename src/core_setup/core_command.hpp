#pragma once

#include "shell/command.hpp"

namespace selka {

// The command `selka_core_request`: one setup request of the main window, run on the
// blocking pool, followed by "selka-modules-changed" to every window.
CommandResult selka_core_request_command(const CommandCall& call);

} // namespace selka
