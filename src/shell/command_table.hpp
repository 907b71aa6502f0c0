#pragma once

#include <span>

#include "command/command.hpp"
#include "platform/shell/invoke.hpp"

namespace selka {

// The forty commands the page may call, fixed when the program is built: each name with
// its declared arguments (the keys the page sends, in the order they are read), its
// body, its answer when that body's task fails, and its road.
std::span<const CommandSpec> command_table();

// The shell's command handler: hands a page's call to the command of that name in the
// table above, on the process's runtime (see dispatch_invoke_with).
bool dispatch_invoke(shell::Invoke& call);

} // namespace selka
