#include "records/records_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "records/local_records_store.hpp"
#include "records/records_archive.hpp"

namespace selka::records_commands {
namespace {

CommandResult answer(RecordsAnswer result) {
    if (!result) return plain_rejection(result.error());
    return CommandResult::resolve(std::move(*result));
}

// The managed store first, then the window rule: the order every records command keeps.
// The store is copied for the blocking task: its place and the bounds of each child.
tl::expected<LocalRecordsStore, InvokeReply> enter_records_command(const CommandCall& call) {
    LocalRecordsStore* store = TRY(managed_state<LocalRecordsStore>(call));
    if (!call.from_main_window()) return tl::make_unexpected(plain_rejection(kRecordsWindowRefusal));
    return *store;
}

} // namespace

CommandResult selka_local_records_catalog(const CommandCall& call) {
    LocalRecordsStore store = TRY_REPLY(enter_records_command(call));
    return run_blocking(
        [store] { return answer(read_local_records_catalog(*store.location, store.limits)); });
}

CommandResult selka_local_records_list(const CommandCall& call) {
    LocalRecordsStore store = TRY_REPLY(enter_records_command(call));
    const std::uint64_t limit = call.args.u64("limit");
    std::optional<std::string> after;
    if (auto given = call.args.optional_text("after")) after.emplace(*given);
    return run_blocking([store, limit, after = std::move(after)] {
        return answer(list_local_records(*store.location, limit, after, store.limits));
    });
}

CommandResult selka_local_records_read(const CommandCall& call) {
    LocalRecordsStore store = TRY_REPLY(enter_records_command(call));
    std::string conversation_id = call.args.text("conversationId");
    const std::uint64_t offset = call.args.u64("offset");
    const std::uint64_t limit = call.args.u64("limit");
    // Refused here, so a read out of bounds never reaches the blocking pool.
    if (auto bounds = check_records_read_bounds(conversation_id, offset, limit); !bounds)
        return plain_rejection(bounds.error());
    return run_blocking([store, conversation_id = std::move(conversation_id), offset, limit] {
        return answer(read_local_record(*store.location, conversation_id, offset, limit, store.limits));
    });
}

} // namespace selka::records_commands
