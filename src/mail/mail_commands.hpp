#pragma once

#include "command/command.hpp"

namespace selka::mail_commands {

// `selka_recovered_mail`: gathers what the request's checks need and runs them on the
// blocking pool; its window rule belongs to that work, after the request's shape.
CommandResult selka_recovered_mail(const CommandCall& call);

} // namespace selka::mail_commands
