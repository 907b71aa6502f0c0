/*
 * Gathers the managed state that a recovered mail request works from while the command call is at
 * hand, then hands the request to run_blocking and resolves with its JSON answer.
 */
#include "mail/mail_commands.hpp"
#include "platform/json_full.hpp"

#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "mail/recovered_mail.hpp"
#include "platform/try.hpp"

namespace selka::mail_commands {
namespace {

Json recovered_mail_command(const RecoveredMailCall& call, const Json& request) {
    return handle_recovered_mail_request(call, request);
}

} // namespace

CommandResult selka_recovered_mail(const CommandCall& call) {
    const RecoveredMailLocal* local = TRY_REPLY(managed_state<RecoveredMailLocal>(call));
    const CoreSetup* core = TRY_REPLY(managed_state<CoreSetup>(call));
    const MailWindowEpoch* epoch = TRY_REPLY(managed_state<MailWindowEpoch>(call));
    // Both the shared counter and its value at this moment are captured, so that a later change of
    // the epoch can be noticed. A missing device id becomes empty text.
    RecoveredMailCall captured{call.window, local->device_id.value_or(""), *core, epoch->counter,
                               epoch->counter->load(std::memory_order_seq_cst)};
    return run_blocking(
        [captured = std::move(captured), request = JsonBox(call.args.value("request"))]() -> CommandResult {
            return CommandResult::resolve(recovered_mail_command(captured, request.get()));
        });
}

} // namespace selka::mail_commands
