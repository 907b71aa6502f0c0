#include "records/records_archive.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/child_output.hpp"
#include "platform/child_process.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/one_shot.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

using Clock = std::chrono::steady_clock;

// Python would otherwise leave compiled files beside the shipped script.
constexpr std::string_view kNoBytecodeSwitch = "-B";
constexpr std::string_view kNoBytecodeEnvironment = "PYTHONDONTWRITEBYTECODE=1";
constexpr std::string_view kStoreSwitch = "--store";
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

tl::unexpected<std::string> refuse(std::string_view sentence) {
    return tl::make_unexpected(std::string(sentence));
}

bool names_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

SpawnOptions records_child(const std::string& script, const std::string& store_file,
                           const std::vector<std::string>& action) {
    SpawnOptions options;
    options.program = std::string(kRecordsInterpreter);
    options.search_path = program_search_path();
    options.argv = {std::string(kRecordsInterpreter), std::string(kNoBytecodeSwitch), script,
                    std::string(kStoreSwitch), store_file};
    options.argv.insert(options.argv.end(), action.begin(), action.end());
    options.environment_overrides = {std::string(kNoBytecodeEnvironment)};
    options.standard_input = ChildStdio::null();
    options.standard_output = ChildStdio::pipe();
    options.standard_error = ChildStdio::null();
    // A child left behind by a starter that died would read the archive for nobody.
    options.die_with_starter = true;
    return options;
}

// Starts the detached reader of the child's output. A reader that cannot start ends the
// task: no answer could ever come, and the child goes with the unwinding.
OneShotReceiver<BoundedOutput> start_output_reader(UniqueFd output, std::size_t stack_bytes) {
    auto [sender, receiver] = make_one_shot<BoundedOutput>();
    auto reader =
        start_thread({{}, stack_bytes}, [output = std::move(output), sender = std::move(sender)]() mutable {
            send_output_up_to(std::move(output), kRecordsReaderBound, std::move(sender));
        });
    std::move(started_or_throw(std::move(reader))).release();
    return std::move(receiver);
}

RecordsAnswer parse_records_output(const std::string& output) {
    auto value = read_json(output);
    if (!value) return refuse(kRecordsResultInvalid);
    return std::move(*value);
}

} // namespace

tl::expected<void, std::string> check_records_read_bounds(std::string_view conversation_id,
                                                          std::uint64_t offset, std::uint64_t limit) {
    const bool id_valid =
        conversation_id.size() == kConversationIdBytes &&
        conversation_id.starts_with(kConversationIdPrefix) &&
        conversation_id.substr(kConversationIdPrefix.size()).find_first_not_of(kLowerHexDigits) ==
            std::string_view::npos;
    if (!id_valid || offset > kRecordsReadOffsetMax || limit < kRecordsReadLimitMin ||
        limit > kRecordsReadLimitMax)
        return refuse(kRecordsReadInvalid);
    return {};
}

RecordsAnswer read_local_records_catalog(const RecordsStoreLocation& store, const RecordsRunLimits& limits) {
    return run_records_store(store, {"catalog"}, limits);
}

RecordsAnswer list_local_records(const RecordsStoreLocation& store, std::uint64_t limit,
                                 const std::optional<std::string>& after, const RecordsRunLimits& limits) {
    if (limit < kRecordsPageLimitMin || limit > kRecordsPageLimitMax) return refuse(kRecordsPageLimitInvalid);
    std::vector<std::string> action = {"list", "--limit", std::to_string(limit)};
    if (after) {
        // A cursor is a conversation id; the offset and limit given cannot fail.
        TRY(check_records_read_bounds(*after, 0, kRecordsReadLimitMin));
        action.insert(action.end(), {"--after", *after});
    }
    return run_records_store(store, action, limits);
}

RecordsAnswer read_local_record(const RecordsStoreLocation& store, const std::string& conversation_id,
                                std::uint64_t offset, std::uint64_t limit, const RecordsRunLimits& limits) {
    TRY(check_records_read_bounds(conversation_id, offset, limit));
    return run_records_store(store,
                             {"read", "--conversation-id", conversation_id, "--offset",
                              std::to_string(offset), "--limit", std::to_string(limit)},
                             limits);
}

RecordsAnswer run_records_store(const RecordsStoreLocation& store, const std::vector<std::string>& action,
                                const RecordsRunLimits& limits) {
    // The script is code run on the owner's behalf: nobody else may have written it.
    if (judge_code_file(store.script_path) != CodeFileVerdict::Trusted)
        return refuse(kRecordsArchiveUnavailable);
    const std::string store_file =
        (std::filesystem::path(store.store_dir) / std::string(kRecordsStoreFile)).string();
    if (!names_regular_file(store_file)) return refuse(kRecordsArchiveUnavailable);

    auto child = ChildProcess::spawn(records_child(store.script_path, store_file, action));
    if (!child) return refuse(kRecordsReaderUnavailable);
    // From here on every way out drops `child`, which kills its whole group (a
    // grandchild holding the pipe would keep the reader waiting for ever) and reaps it.
    UniqueFd output = child->take_stdout();
    if (!output) return refuse(kRecordsNoOutputStream);
    OneShotReceiver<BoundedOutput> receiver =
        start_output_reader(std::move(output), limits.reader_stack_bytes);
    const auto deadline = Clock::now() + limits.run_time;

    const std::optional<ChildExit> ended = await_exit_until(*child, deadline, limits.exit_poll);
    if (!ended) return refuse(kRecordsRunFailed);
    auto received = receiver.receive_until(std::max(Clock::now(), deadline));
    // The leader has ended; what it started goes now, before the leader is reaped.
    child->kill_and_wait();
    if (!received || !*received) return refuse(kRecordsOutputFailed);
    const std::string& bytes = **received;
    if (bytes.size() > kRecordsOutputBound) return refuse(kRecordsOutputOversize);
    if (*ended != ChildExit::exited(0)) return refuse(kRecordsCheckHeld);
    return parse_records_output(bytes);
}

} // namespace selka
