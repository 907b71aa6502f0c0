/*
 * Ties one mail call to the main window as it stood when the call began, and later tells whether
 * that tie still holds. A builder records the session's generation, the window epoch, the hub
 * state, the core setup and the owner binding in one immutable check, then wraps it in a labelled
 * callable. Each run of the callable compares those recorded values with the live counters, window
 * and saved identity. The three builders form a chain: the command form collects managed states,
 * the next reads the session, and the last reads the epoch and assembles the result.
 */
#include "postwell/owner_window.hpp"

#include <fmt/format.h>

#include "command/command.hpp"
#include "edition/twin_home.hpp"
#include "hub/manor_lock.hpp"
#include "manor_client/identity.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kOwnerBindingPrefix = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|";

tl::unexpected<std::string> refuse(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

bool setup_complete(const CoreSetup& core) {
    auto complete = is_core_setup_complete(core);
    return complete && *complete;
}

} // namespace

std::string mail_owner_binding(std::string_view channel, std::string_view device_id) {
    return std::string(kOwnerBindingPrefix).append(channel).append("|").append(device_id);
}

std::string mail_owner_binding(std::string_view device_id) {
    return mail_owner_binding(kChannelWord, device_id);
}

tl::expected<void, std::string> check_postwell_owner_window(const PostwellOwnerCheck& check) {
    if (check.window.label() != kMainWindowLabel) return refuse(kPostwellOwnerWindowChanged);
    // The counters are compared for equality with the recorded values: a binding made at epoch 3
    // is refused once the cell reads 4. These loads need no mutex, so they come before the window
    // query and the hub lock.
    if (check.epoch_cell->load(std::memory_order_seq_cst) != check.epoch)
        return refuse(kPostwellOwnerWindowChanged);
    if (!setup_complete(check.core)) return refuse(kPostwellOwnerWindowChanged);
    if (check.generation_cell->load(std::memory_order_seq_cst) != check.generation)
        return refuse(kPostwellOwnerWindowChanged);

    auto visible = check.window.app().query_window_visible(check.window.label());
    if (!visible) return refuse(kPostwellOwnerWindowChanged);
    if (!*visible) return refuse(kPostwellWindowHidden);

    // `client` stays in scope until the function returns, so the identity is loaded and compared
    // under the same hold of the hub mutex.
    auto client = local_state_poisoned_error(*check.manor);
    if (!client) return refuse(kPostwellNativeProfileUnavailable);
    auto device_id = load_saved_identity(**client);
    // The order of the tests matters, as both optionals are dereferenced in the last one. A check
    // built without a recorded owner binding is refused here, even when the identity loads.
    if (!device_id || !check.owner_binding ||
        mail_owner_binding(check.channel, *device_id) != *check.owner_binding)
        return refuse(kPostwellNativeProfileChanged);
    return {};
}

tl::expected<std::shared_ptr<const OwnerWindowBinding>, std::string>
bind_postwell_owner_window(const shell::WindowRef& window, const OwnerWindowStates& states,
                           std::optional<std::string> owner_binding) {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::atomic<std::uint64_t>> generation_cell;
    {
        // The number and its cell are taken under one lock, so they belong to the same session
        // state. The block ends the hold before the binding is built.
        auto session = states.session.session->lock();
        if (!session) return tl::make_unexpected(postwell_session_unavailable_error());
        generation = (*session)->generation;
        generation_cell = (*session)->generation_cell;
    }
    return bind_owner_window_at(window, states, std::move(owner_binding), generation,
                                std::move(generation_cell));
}

std::shared_ptr<const OwnerWindowBinding>
bind_owner_window_at(const shell::WindowRef& window, const OwnerWindowStates& states,
                     std::optional<std::string> owner_binding, std::uint64_t generation,
                     std::shared_ptr<const std::atomic<std::uint64_t>> generation_cell) {
    // The epoch is loaded once, so the label and the check carry the same number: epoch 3 with
    // generation 7 gives "main-w3-s7".
    const std::uint64_t epoch = states.epoch.counter->load(std::memory_order_seq_cst);
    // The initializers follow the field order of PostwellOwnerCheck. The last two are both 64-bit
    // counts, so swapping epoch and generation would still compile but break the comparisons.
    auto check = std::make_shared<const PostwellOwnerCheck>(PostwellOwnerCheck{
        window, states.epoch.counter, std::move(generation_cell), states.manor.shared, states.core,
        std::string(kChannelWord), std::move(owner_binding), epoch, generation});
    // The lambda owns a share of the check, so the callable stays usable after the builder's
    // reference arguments are gone.
    return std::make_shared<const OwnerWindowBinding>(
        OwnerWindowBinding{fmt::format("main-w{}-s{}", epoch, generation),
                           [check] { return check_postwell_owner_window(*check); }});
}

tl::expected<std::shared_ptr<const OwnerWindowBinding>, InvokeReply>
bind_call_owner_window(const CommandCall& call, std::optional<std::string> owner_binding) {
    const PostwellSession* session = TRY(managed_state<PostwellSession>(call));
    const MailWindowEpoch* epoch = TRY(managed_state<MailWindowEpoch>(call));
    const Manor* manor = TRY(managed_state<Manor>(call));
    const CoreSetup* core = TRY(managed_state<CoreSetup>(call));
    auto binding = bind_postwell_owner_window(call.window, OwnerWindowStates{*session, *epoch, *manor, *core},
                                              std::move(owner_binding));
    if (!binding) return tl::make_unexpected(plain_rejection(binding.error()));
    return std::move(*binding);
}

} // namespace selka
