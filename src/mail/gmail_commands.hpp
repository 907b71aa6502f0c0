#pragma once

#include <string_view>

#include "command/command.hpp"

namespace selka {

// The rejection of a `selka_gmail` call whose worker ended abnormally.
inline constexpr std::string_view kGmailRequestIncomplete = "Gmail request could not be completed.";

namespace gmail_commands {

// `selka_gmail`: the main window only; a connect, cancel or disconnect moves the mail
// session on before anything else is read; the call is tied to the main window as it is
// now, and the work runs on the blocking pool.
CommandResult selka_gmail(const CommandCall& call);

} // namespace gmail_commands
} // namespace selka
