#pragma once

#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "command/runtime.hpp"
#include "platform/shell/invoke.hpp"

namespace selka {

// Hands a page's call to the command of that name in `table`. True when the name is in
// the table and the call was taken (a synchronous command has already answered it; an
// asynchronous one answers later from the runtime). False for any other name: the call
// is left to the shell, which rejects it with "Command <name> not found". The table
// and the runtime must outlive every call they take.
bool dispatch_invoke_with(std::span<const CommandSpec> table, AsyncRuntime& runtime, shell::Invoke& call);

// The entry of exactly this name: byte for byte, case kept, nothing trimmed.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);

// The declared arguments of a command out of the page's argument object, in declared
// order; the first missing or ill-typed one gives the rejection text.
tl::expected<CommandArgs, std::string> extract_arguments(const CommandSpec& command, const Json& args);

// The rejection texts of argument extraction.
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string ill_typed_argument_text(std::string_view command, std::string_view key, std::string_view problem);

} // namespace selka
