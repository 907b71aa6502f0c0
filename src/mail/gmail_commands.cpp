/*
 * Serves the `selka_gmail` command: it checks the calling window, fetches the shared states and
 * has handle_gmail_request do the work on a blocking worker. A connect, cancel or disconnect
 * resets the Postwell session first, before the mail service is even looked at. The owner-window
 * binding is taken before the work is queued, so the worker gets the window as it was when the
 * call came in.
 */
#include "mail/gmail_commands.hpp"
#include "platform/json_full.hpp"

#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "mail/gmail_accounts.hpp"
#include "mail/gmail_context.hpp"
#include "platform/try.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_session.hpp"

namespace selka::gmail_commands {
namespace {

// The actions that change what other mail calls may rely on: they move the session on
// first, so every call still running for the window as it was is withdrawn.
bool moves_session(const Json& request) {
    if (!request.is_object()) return false;
    auto action = request.find("action");
    if (action == request.end() || !action->is_string()) return false;
    const auto& text = action->get_ref<const std::string&>();
    return text == "cancel" || text == "disconnect" || text == "connect";
}

} // namespace

CommandResult selka_gmail(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kGmailMainWindowOnly);
    const GmailContext* context = TRY_REPLY(managed_state<GmailContext>(call));
    const PostwellSession* session = TRY_REPLY(managed_state<PostwellSession>(call));
    const CoreSetup* core = TRY_REPLY(managed_state<CoreSetup>(call));

    const bool setup_complete = is_core_setup_complete(*core).value_or(false);
    const Json request = call.args.value("request");
    if (moves_session(request)) {
        auto locked = session->session->lock();
        if (!locked) return plain_rejection(postwell_session_unavailable_error());
        reset_postwell_session(**locked);
    }
    // The slot holds either the service or the text saying why there is none. It is read after the
    // reset above, so a disconnect still resets the session when there is no service.
    if (const auto* failure = std::get_if<std::string>(&context->service)) return plain_rejection(*failure);
    auto service = std::get<std::shared_ptr<GmailService>>(context->service);
    auto binding = TRY_REPLY(bind_call_owner_window(call, service->owner_binding));
    // The lambda owns its request, service and binding, so it needs nothing from `call` when it
    // runs.
    return run_blocking([service = std::move(service), request = JsonBox(request), setup_complete,
                         binding = std::move(binding)]() -> CommandResult {
        auto reply = handle_gmail_request(service, "main", request.get(), setup_complete, binding);
        if (!reply) return plain_rejection(reply.error());
        return CommandResult::resolve(std::move(*reply));
    });
}

} // namespace selka::gmail_commands
