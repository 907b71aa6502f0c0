// The local drafts outbox from the page: texts the owner keeps on this computer. Neither
// command contacts the Manor; both answer with the whole list as it stands afterwards.

#include "hub/hub_commands.hpp"
#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "hub/unsent_composer.hpp"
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

// The unsent words of the composer and of the mail area's outgoing editor stay on this
// computer and take neither the hub session's mutex nor the Manor: a keep never waits
// behind an exchange with it. `Keep` is the managed keeper of the one or the other.
template <typename Keep>
CommandResult keep_unsent_words(const CommandCall& call) {
    Keep* keep = TRY_REPLY(managed_state<Keep>(call));
    if (!call.from_main_window()) return hub_refusal(kHubWindowRefusal);
    return run_blocking([unsent = keep->unsent, text = std::string(call.args.text("text")),
                         revision = call.args.u64("revision")]() {
        auto kept = unsent->keep(text, revision);
        if (!kept) return CommandResult::resolve(hub_refusal_value(kept.error().display()));
        return CommandResult::resolve(hub_success_value());
    });
}

template <typename Keep>
CommandResult unsent_words(const CommandCall& call) {
    Keep* keep = TRY_REPLY(managed_state<Keep>(call));
    if (!call.from_main_window()) return hub_refusal(kHubWindowRefusal);
    return run_blocking([unsent = keep->unsent]() {
        auto text = unsent->read();
        if (!text) return CommandResult::resolve(hub_refusal_value(text.error().display()));
        Json members = Json::object();
        members["text"] = std::move(*text);
        return CommandResult::resolve(hub_success_value(std::move(members)));
    });
}

CommandResult keep_composer_text(const CommandCall& call) {
    return keep_unsent_words<ComposerKeep>(call);
}

CommandResult composer_text(const CommandCall& call) {
    return unsent_words<ComposerKeep>(call);
}

CommandResult keep_outgoing_text(const CommandCall& call) {
    return keep_unsent_words<OutgoingKeep>(call);
}

CommandResult outgoing_text(const CommandCall& call) {
    return unsent_words<OutgoingKeep>(call);
}

} // namespace hub_commands
} // namespace selka
