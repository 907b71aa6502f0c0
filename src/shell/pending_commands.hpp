#pragma once

#include "command/command.hpp"

// The bodies of the commands whose owning subsystems are not part of this build yet.
// Each applies the main-window rule with its command's own refusal, then answers an
// honest failure in its command's own reply form saying that the work is not available;
// none pretends to succeed. Each owner replaces its commands' entries in the command
// table with its real bodies.
namespace selka::pending_commands {

// Mail accounts and the Postwell bridge.
CommandResult selka_postwell(const CommandCall& call);

} // namespace selka::pending_commands
