#pragma once

// The three records commands of the main window: the archive's catalogue, one page of
// its index, and a bounded slice of one conversation.

#include "command/command.hpp"

namespace selka::records_commands {

CommandResult selka_local_records_catalog(const CommandCall& call);
CommandResult selka_local_records_list(const CommandCall& call);
CommandResult selka_local_records_read(const CommandCall& call);

} // namespace selka::records_commands
