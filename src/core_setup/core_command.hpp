#pragma once

#include "command/command.hpp"
#include "core_setup/core_setup.hpp"

namespace selka {

// The command `selka_core_request`: one setup request of the main window, run on the
// blocking pool, followed by "selka-modules-changed" to every window.
namespace core_setup_commands {
CommandResult selka_core_request(const CommandCall& call);
}

// The registered setup state, for commands that reach it through the application
// handle; a fatal stop naming the type when it is not registered.
inline const CoreSetup& core_setup_state(const shell::AppHandle& app) {
    return app.state().get<CoreSetup>();
}

} // namespace selka
