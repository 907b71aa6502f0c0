#pragma once

#include <span>

#include "shell/command.hpp"

namespace selka {

// The forty commands the page may call, fixed when the program is built: each name with
// its declared arguments (the keys the page sends, in the order they are read), its
// body, its answer when that body's task fails, and its road.
std::span<const CommandSpec> command_table();

} // namespace selka
