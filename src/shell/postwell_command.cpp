/*
 * Answers the main window's mail requests. The command refuses other windows, then sorts a request
 * by its action text into a read or a delivery. A read gathers its managed state and the session's
 * generation first, then reads the mailbox and builds the answer in one task on the blocking pool.
 * The generation travels with that task, so a session that was reset in the meantime can be told
 * from the one the request started with. On both roads a failure becomes a plain rejection
 * carrying its text.
 */
#include "shell/postwell_command.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "hub/manor_state.hpp"
#include "mail/gmail_context.hpp"
#include "mail/mail_read.hpp"
#include "mail/mail_read_scope.hpp"
#include "outgoing/delivery_request.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "postwell/mailbox_bridge.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_request.hpp"
#include "postwell/postwell_session.hpp"

namespace selka::postwell_command {
namespace {

using ReadOutcome = tl::expected<std::unique_ptr<MailReadContext>, std::string>;

// The read of one request; a read that throws is a failed read like any other.
ReadOutcome read_mailbox(const Json& request, std::shared_ptr<GmailService> service,
                         std::shared_ptr<const OwnerWindowBinding> binding) {
    // A throw becomes an error value here, so answer_read still runs its guard and its conditional
    // reset for it.
    try {
        return mail_read_command(request, std::move(service), true, std::move(binding));
    } catch (...) {
        return tl::make_unexpected(std::string(kPostwellLocalGmailUnavailable));
    }
}

// On the blocking pool, after the read: the guard (whatever the read gave), the clock,
// the session, then a failed read's conditional reset or the bridge's answer.
CommandResult answer_read(const Json& request, ReadOutcome read, const OwnerWindowBinding& binding,
                          PoisonableMutex<PostwellSessionState>& session, std::uint64_t generation) {
    // The guard comes before the read's own error: when it fails, its text is the reply even if
    // the read failed too, and the session is left as it was.
    if (auto guard = binding.check(); !guard) return plain_rejection(guard.error());
    const auto now = postwell_clock_seconds(std::chrono::system_clock::now());
    if (!now) return plain_rejection(now.error());
    // Locked only once the read has finished, so this function does not hold the session while
    // mail is being read. The lock then stays held until the answer is built.
    auto locked = session.lock();
    if (!locked) return plain_rejection(postwell_session_unavailable_error());
    PostwellSessionState& state = **locked;
    if (!read) {
        // A reset made meanwhile (the window closed, accounts changed) is not repeated.
        if (state.generation == generation) reset_postwell_session(state);
        // The read's error is the reply with or without the reset: a read begun at generation 4
        // that fails when the session is at 5 rejects and leaves the session alone.
        return plain_rejection(read.error());
    }
    auto answer = handle_postwell_request(state, request, **read, *now, generation);
    if (!answer) return plain_rejection(answer.error());
    return CommandResult::resolve(std::move(*answer));
}

// The request's form is checked before any managed state is looked up, so a malformed request gets
// its own error even when setup is not complete.
CommandResult read_road(const CommandCall& call, const Json& request) {
    if (auto checked = parse_postwell_request(request); !checked) return plain_rejection(checked.error());
    const CoreSetup* core = TRY_REPLY(managed_state<CoreSetup>(call));
    // A setup check that gives no value counts as not complete.
    if (!is_core_setup_complete(*core).value_or(false)) return plain_rejection(kPostwellSetupRequired);
    const PostwellSession* session = TRY_REPLY(managed_state<PostwellSession>(call));
    std::uint64_t generation = 0;
    std::shared_ptr<const std::atomic<std::uint64_t>> generation_cell;
    {
        // Held just long enough to copy the generation and the pointer to its cell. The cell is an
        // atomic, so it can be read later without this lock.
        auto locked = session->session->lock();
        if (!locked) return plain_rejection(postwell_session_unavailable_error());
        generation = (*locked)->generation;
        generation_cell = (*locked)->generation_cell;
    }
    const GmailContext* context = TRY_REPLY(managed_state<GmailContext>(call));
    // The context holds either the service or the text saying why start-up could not prepare it;
    // that text is the reply.
    if (const auto* failure = std::get_if<std::string>(&context->service)) return plain_rejection(*failure);
    auto service = std::get<std::shared_ptr<GmailService>>(context->service);
    const MailWindowEpoch* epoch = TRY_REPLY(managed_state<MailWindowEpoch>(call));
    const Manor* manor = TRY_REPLY(managed_state<Manor>(call));
    // The binding must be made before the capture below, which moves the service pointer away.
    std::shared_ptr<const OwnerWindowBinding> binding =
        bind_owner_window_at(call.window, OwnerWindowStates{*session, *epoch, *manor, *core},
                             service->owner_binding, generation, std::move(generation_cell));
    return run_blocking(
        [request = JsonBox(request), service = std::move(service), binding = std::move(binding),
         session = session->session, generation]() -> CommandResult {
            // The read gets its own copies of both pointers, so the same binding is still here to
            // guard the answer.
            ReadOutcome read = read_mailbox(request.get(), service, binding);
            return answer_read(request.get(), std::move(read), *binding, *session, generation);
        },
        std::string(kPostwellLocalGmailUnavailable));
}

} // namespace

// Anything else, such as "outgoing" without the underscore or a request that is not an object,
// takes the read road, where parse_postwell_request judges it.
bool is_outgoing_request(const Json& request) {
    const std::string* action = request.is_object() ? string_member(request, "action") : nullptr;
    return action != nullptr && action->starts_with(kOutgoingActionPrefix);
}

CommandResult hand_off_outgoing(const CommandCall& call, const Json& request) {
    if (auto checked = outgoing::parse_delivery_request(request); !checked)
        return plain_rejection(checked.error());
    const GmailContext* context = TRY_REPLY(managed_state<GmailContext>(call));
    if (const auto* failure = std::get_if<std::string>(&context->service)) return plain_rejection(*failure);
    auto service = std::get<std::shared_ptr<GmailService>>(context->service);
    // Bound while the service pointer is still held here; the delivery input below takes it over.
    std::shared_ptr<const OwnerWindowBinding> authority =
        TRY_REPLY(bind_call_owner_window(call, service->owner_binding));
    auto task = std::make_shared<outgoing::DeliveryTask>(
        outgoing::DeliveryInput{std::move(authority), JsonBox(request), std::move(service)});
    return run_blocking(
        [task = std::move(task)]() -> CommandResult {
            outgoing::DeliveryAnswer answer = outgoing::run_delivery_task(*task);
            if (!answer) return plain_rejection(answer.error());
            return CommandResult::resolve(std::move(*answer));
        },
        std::string(kPostwellOutgoingNativeUnavailable));
}

// The window rule comes before the arguments are read, so another window's request is never looked
// at.
CommandResult selka_postwell(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kPostwellMainWindowRequired);
    const Json request = call.args.value("request");
    if (is_outgoing_request(request)) return hand_off_outgoing(call, request);
    return read_road(call, request);
}

} // namespace selka::postwell_command
