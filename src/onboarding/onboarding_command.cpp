/*
 * Carries an onboarding request from the page command to the request handler and turns its outcome
 * into a command result. The command checks the managed state and the window before it queues
 * anything, and the queued task then takes the manor guard and prefixes a failure code.
 */
#include "onboarding/onboarding_command.hpp"
#include "platform/json_full.hpp"

#include "hub/manor_lock.hpp"
#include "onboarding/onboarding_request.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kOnboardingCodePrefix = "ONBOARDING_";

} // namespace

tl::expected<Json, std::string> run_onboarding_request_task(ManorMutex& manor, const Json& request) {
    // The guard must live until the return, because client is a reference reached through it.
    auto guard = local_state_poisoned_error(manor);
    if (!guard) return tl::make_unexpected(guard.error().message);
    const ManorClient& client = **guard;
    auto answer = handle_onboarding_request(client.data_dir(), client.store().device_id, request);
    if (!answer) return tl::make_unexpected(std::string(kOnboardingCodePrefix) + std::string(answer.error()));
    return std::move(*answer);
}

namespace onboarding_commands {

CommandResult selka_onboarding(const CommandCall& call) {
    Manor* manor = TRY_REPLY(managed_state<Manor>(call));
    if (!call.from_main_window()) return plain_rejection(kOnboardingWindowRequired);
    // The lambda captures its own shared handle and boxed request, so it holds no reference to
    // call.
    return run_blocking(
        [shared = manor->shared, request = JsonBox(call.args.value("request"))]() -> CommandResult {
            auto answer = run_onboarding_request_task(*shared, request.get());
            if (!answer) return plain_rejection(answer.error());
            return CommandResult::resolve(std::move(*answer));
        },
        std::string(kOnboardingRequestFailed));
}

} // namespace onboarding_commands

} // namespace selka
