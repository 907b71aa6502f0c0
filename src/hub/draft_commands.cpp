// The local drafts outbox from the page: texts the owner keeps on this computer. Neither
// command contacts the Manor; both answer with the whole list as it stands afterwards.

#include "hub/hub_commands.hpp"
#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "manor_client/drafts.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {

HubAnswer queue_draft_and_list(ManorClient& client, std::string_view text) {
    TRY(manor_step(queue_outbox_draft(client.data_dir(), text)));
    Json members = Json::object();
    // Read after the change released ".drafts.lock", still under the hub session's
    // mutex; a failed read shows an empty list, never a failed save.
    members["drafts"] = load_local_drafts(client.data_dir());
    return hub_success_value(std::move(members));
}

HubAnswer remove_draft_and_list(ManorClient& client, std::string_view draft_id) {
    bool removed = TRY(manor_step(delete_outbox_draft(client.data_dir(), draft_id)));
    Json members = Json::object();
    members["removed"] = removed;
    members["drafts"] = load_local_drafts(client.data_dir());
    return hub_success_value(std::move(members));
}

namespace hub_commands {

CommandResult save_draft(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Open));
    return run_hub_worker(std::move(manor), [text = call.args.text("text")](ManorClient& client) {
        return queue_draft_and_list(client, text);
    });
}

CommandResult discard_draft(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Open));
    return run_hub_worker(std::move(manor), [draft_id = call.args.text("draftId")](ManorClient& client) {
        return remove_draft_and_list(client, draft_id);
    });
}

} // namespace hub_commands
} // namespace selka
