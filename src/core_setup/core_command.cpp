#include "core_setup/core_command.hpp"

#include <nlohmann/json.hpp>

#include "core_setup/core_setup.hpp"

namespace selka {

CommandResult selka_core_request_command(const CommandCall& call) {
    if (!call.from_main_window()) return hub_refusal(kCoreOwnerWindowRequired);
    auto core = managed_state<CoreSetup>(call);
    if (!core) return std::move(core.error());
    auto modules = managed_state<Modules>(call);
    if (!modules) return std::move(modules.error());
    return run_blocking(
        [core = **core, modules = **modules, request = JsonBox(call.args.value("request")),
         app = call.app()]() -> CommandResult {
            auto emit = [&app] { app.emit(kModulesChangedEvent, Json()); };
            auto answer = selka_core_request(core, modules, kMainWindowLabel, request.get(), emit);
            if (!answer) return plain_rejection(answer.error());
            return CommandResult::resolve(std::move(answer->get()));
        },
        std::string(kCoreRequestFailed));
}

} // namespace selka
