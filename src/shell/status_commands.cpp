#include "shell/status_commands.hpp"

#include <nlohmann/json.hpp>

namespace selka {

CommandResult ormin_kill_ready(const CommandCall&) {
    return CommandResult::resolve(false);
}

} // namespace selka
