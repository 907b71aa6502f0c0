/*
 * Refuses other windows before looking up any state, then hands copies of the two managed states
 * and the request to a blocking task that turns the setup result into a command result.
 */
#include "core_setup/core_command.hpp"
#include "platform/json_full.hpp"

#include "core_setup/core_setup.hpp"
#include "platform/try.hpp"

namespace selka {

namespace core_setup_commands {

CommandResult selka_core_request(const CommandCall& call) {
    if (!call.from_main_window()) return hub_refusal(kCoreOwnerWindowRequired);
    CoreSetup* core = TRY_REPLY(managed_state<CoreSetup>(call));
    Modules* modules = TRY_REPLY(managed_state<Modules>(call));
    return run_blocking(
        [core = *core, modules = *modules, request = JsonBox(call.args.value("request")),
         app = call.app()]() -> CommandResult {
            auto emit = [&app] { app.emit(kModulesChangedEvent, Json()); };
            auto answer = selka_core_request(core, modules, kMainWindowLabel, request.get(), emit);
            // A refused request is still an answer, with "ok" false, and resolves; the call is
            // rejected when the setup task threw.
            if (!answer) return plain_rejection(answer.error());
            return CommandResult::resolve(std::move(answer->get()));
        },
        std::string(kCoreRequestFailed));
}

} // namespace core_setup_commands

} // namespace selka
