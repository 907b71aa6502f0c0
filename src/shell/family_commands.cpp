/*
 * Stamps a family request with the current routing and family counters, then hands it to a worker.
 * The stamp is fixed when the command is issued, so the worker carries the authority values of
 * that moment however long it waits.
 */
#include "shell/family_commands.hpp"

#include <atomic>
#include <utility>

#include "family/family_router.hpp"
#include "hub/manor_state.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "routing/routing_stores.hpp"

namespace selka {

FamilySourceStamp issue_family_stamp(const Json& request, const SharedCounter& routing_generation,
                                     const SharedCounter& family_gate) {
    // Must come before the loads: a gate at 4 becomes 5 and this request records 5, while earlier
    // stamps still hold 4. Other ops leave the gate as it is.
    if (family_op_advances_gate(request)) family_gate->fetch_add(1, std::memory_order_seq_cst);
    FamilySourceStamp stamp;
    stamp.routing = AuthorityPair{routing_generation->load(), routing_generation};
    stamp.family = AuthorityPair{family_gate->load(), family_gate};
    return stamp;
}

namespace family_commands {

CommandResult selka_family(const CommandCall& call) {
    Manor* manor = TRY_REPLY(managed_state<Manor>(call));
    RoutingStores* routing = TRY_REPLY(managed_state<RoutingStores>(call));
    FamilyGate* gate = TRY_REPLY(managed_state<FamilyGate>(call));
    // Checked before stamping, so a refused window cannot advance the gate.
    if (!call.from_main_window()) return plain_rejection(kFamilyOwnerWindowRequired);
    Json request = call.args.value("request");
    // Reads the request before it is moved into the worker below.
    FamilySourceStamp stamp = issue_family_stamp(request, routing->generation, gate->counter);
    return run_blocking(
        [shared = manor->shared, stamp = std::move(stamp),
         request = JsonBox(std::move(request))]() -> CommandResult {
            auto answer = handle_family_request(*shared, stamp, request.get());
            if (!answer) return plain_rejection(answer.error());
            return CommandResult::resolve(std::move(*answer));
        },
        std::string(kFamilyRequestFailed));
}

} // namespace family_commands

} // namespace selka
