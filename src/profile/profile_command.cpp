/*
 * Checks the call, hands its request to run_blocking, and there turns the profile handler's answer
 * or error code into the command's reply. The state and window checks come first, so a call they
 * refuse starts no blocking work.
 */
#include "profile/profile_command.hpp"
#include "platform/json_full.hpp"

#include "hub/manor_lock.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kLocalProfileCodePrefix = "LOCAL_PROFILE_";

struct ProfileOwner {
    std::string data_dir;
    std::string device_id;
};

tl::expected<ProfileOwner, std::string> copy_profile_owner(ManorMutex& manor) {
    auto guard = local_state_poisoned_error(manor);
    if (!guard) return tl::make_unexpected(guard.error().message);
    const ManorClient& client = **guard;
    // Both members are strings of their own, so the result stays valid once the guard is gone at
    // the return.
    return ProfileOwner{client.data_dir(), client.store().device_id};
}

} // namespace

tl::expected<Json, std::string> run_local_profile_task(ManorMutex& manor, const Json& request,
                                                       const LocalProfileSeams& seams) {
    const ProfileOwner owner = TRY(copy_profile_owner(manor));
    auto answer = handle_local_profile_request(owner.data_dir, owner.device_id, request, seams);
    // Only the handler's error codes gain the prefix; an error from the copy step above leaves
    // through TRY as it is.
    if (!answer)
        return tl::make_unexpected(std::string(kLocalProfileCodePrefix) + std::string(answer.error()));
    return std::move(*answer);
}

namespace local_profile_commands {

CommandResult selka_local_profile(const CommandCall& call) {
    Manor* manor = TRY_REPLY(managed_state<Manor>(call));
    if (!call.from_main_window()) return plain_rejection(kLocalProfileWindowRequired);
    return run_blocking(
        [shared = manor->shared, request = JsonBox(call.args.value("request"))]() -> CommandResult {
            auto answer = run_local_profile_task(*shared, request.get());
            if (!answer) return plain_rejection(answer.error());
            return CommandResult::resolve(std::move(*answer));
        },
        std::string(kLocalProfileRequestFailed));
}

} // namespace local_profile_commands

} // namespace selka
