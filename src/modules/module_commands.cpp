/*
 * Turns page calls into module work and replies. A command copies what its body needs into a
 * closure, and the body reaches the host through with_registry_host, whose value resolves the call
 * and whose error text rejects it. That function has returned before the event is emitted, so a
 * listener that lists the modules at once does not wait on this body's mutex.
 */
#include "modules/module_commands.hpp"
#include "platform/json_full.hpp"

#include "modules/module_host.hpp"
#include "modules/weather_front.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

CommandResult answer_of(HostResult<Json> answer) {
    if (!answer) return plain_rejection(answer.error());
    return CommandResult::resolve(std::move(*answer));
}

void announce_modules_changed(const shell::AppHandle& app) {
    app.emit(kModulesChangedEvent, Json());
}

} // namespace

namespace module_commands {

CommandResult selka_modules_list(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kModulesWindowRefusal);
    Modules* modules = TRY_REPLY(managed_state<Modules>(call));
    return run_blocking([modules = *modules]() -> CommandResult {
        return answer_of(with_registry_host(
            modules, [](RegistryModuleHost& host) -> HostResult<Json> { return list_module_views(host); }));
    });
}

CommandResult selka_module_transition(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kModulesWindowRefusal);
    Modules* modules = TRY_REPLY(managed_state<Modules>(call));
    // The body runs on the pool, so it owns copies of the arguments and shares ownership of the
    // host slot.
    return run_blocking([modules = *modules, module_id = call.args.text("moduleId"),
                         target = call.args.text("state"), app = call.app()]() -> CommandResult {
        auto answer = with_registry_host(
            modules, [&](RegistryModuleHost& host) { return transition_module(host, module_id, target); });
        if (answer) announce_modules_changed(app);
        return answer_of(std::move(answer));
    });
}

CommandResult selka_weather(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kWeatherWindowRefusal);
    Modules* modules = TRY_REPLY(managed_state<Modules>(call));
    return run_blocking([modules = *modules, request = JsonBox(call.args.value("request")),
                         app = call.app()]() -> CommandResult {
        auto answer = with_registry_host(
            modules, [&](RegistryModuleHost& host) { return handle_weather_request(host, request.get()); });
        // Emitted for errors too, because a request can install or restart the module before a
        // later step fails.
        announce_modules_changed(app);
        return answer_of(std::move(answer));
    });
}

} // namespace module_commands

} // namespace selka
