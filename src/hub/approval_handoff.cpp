// The approval hand-off: Cairn's local approval app for a pending pairing, and the
// Quarry proposal focus in the main window's page.

#include "hub/approval_handoff.hpp"

#include <cerrno>
#include <utility>

#include "edition/twin_home.hpp"
#include "hub/hub_commands.hpp"
#include "hub/hub_frame.hpp"
#include "platform/child_output.hpp"
#include "platform/child_process.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "platform/one_shot.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kApprovalCodeDigits = 6;

bool is_six_digits(std::string_view code) {
    if (code.size() != kApprovalCodeDigits) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

// A step of the hand-off: its value, or the sentence the owner is answered with.
template <typename T>
using HandoffStep = tl::expected<T, std::string>;

tl::unexpected<std::string> refuse(std::string_view sentence) {
    return tl::make_unexpected(std::string(sentence));
}

tl::unexpected<std::string> could_not_open(int error_number) {
    return tl::make_unexpected(std::string(kApprovalCouldNotOpen) + os_error_text(error_number));
}

HandoffStep<std::string> pending_code(const Store& store) {
    auto code = pending_local_approval_code(store);
    if (!code) return refuse(kNoPendingLocalPairing);
    return std::move(*code);
}

// The approval app is code this process runs on the owner's behalf: only a regular file
// that nobody but its owner (this user or root) can change qualifies.
HandoffStep<std::filesystem::path> runnable_app(const std::optional<std::filesystem::path>& executable_dir) {
    if (!executable_dir || executable_dir->empty()) return refuse(kApprovalAppMissing);
    std::filesystem::path program = *executable_dir / std::string(kApprovalAppName);
    switch (judge_code_file(program.string())) {
    case CodeFileVerdict::Missing:
        return refuse(kApprovalAppMissing);
    case CodeFileVerdict::Untrusted:
        return could_not_open(EACCES);
    case CodeFileVerdict::Trusted:
        break;
    }
    return program;
}

// Starts the program with "--handoff", its standard input and output on pipes this
// process keeps the other ends of; standard error, environment and working directory
// are this process's.
HandoffStep<ChildProcess> start_app(const std::filesystem::path& program) {
    SpawnOptions options;
    options.program = program;
    options.argv = {program.string(), std::string(kApprovalAppSwitch)};
    options.standard_input = ChildStdio::pipe();
    options.standard_output = ChildStdio::pipe();
    options.standard_error = ChildStdio::inherit();
    auto child = ChildProcess::spawn(options);
    if (!child) return could_not_open(child.error().error_number);
    return std::move(*child);
}

// Writes {"code":"<code>"} and a line feed, then closes the app's input: its end tells
// the app the whole code has come.
HandoffStep<void> send_code(ChildProcess& child, const std::string& code) {
    UniqueFd input = child.take_stdin();
    Json line_value = Json::object();
    line_value["code"] = code;
    if (!write_handoff_line(input.get(), write_sorted_compact(line_value) + "\n"))
        return refuse(kApprovalCodeRefused);
    return {};
}

// The app's first line, judged on a reader thread of its own, must be the ready line
// within `ready_wait`, and the app must still run after saying it.
HandoffStep<void> await_ready_line(ChildProcess& child, std::chrono::milliseconds ready_wait) {
    auto [sender, receiver] = make_one_shot<bool>();
    auto reader = start_thread({}, [output = child.take_stdout(), sender = std::move(sender)]() mutable {
        send_ready_verdict(std::move(output), kApprovalReadyLine, std::move(sender));
    });
    // Without a reader no verdict can come; the wait below ends at once as closed.
    if (reader) std::move(*reader).release();
    auto verdict = receiver.receive_for(ready_wait);
    if (!verdict || !*verdict) return refuse(kApprovalDidNotOpen);
    // Asked without waiting; an app that has ended is reaped by the asking.
    auto ended = child.try_wait();
    if (!ended || *ended) return refuse(kApprovalDidNotOpen);
    return {};
}

// The announced app runs on; a reaper of its own sees it to its end, so it never lingers
// as a zombie. Without one it is killed and reaped like every app that did not open.
HandoffStep<void> leave_running(ChildProcess child) {
    if (!std::move(child).detach_and_reap()) return refuse(kApprovalDidNotOpen);
    return {};
}

// A started app that a later step gives up on goes with `child` when this returns:
// killed, then reaped at once, so it never stays behind, before the answer.
HandoffStep<void> hand_off_to_app(const Store& store,
                                  const std::optional<std::filesystem::path>& executable_dir,
                                  std::chrono::milliseconds ready_wait) {
    auto code = TRY(pending_code(store));
    auto program = TRY(runnable_app(executable_dir));
    auto child = TRY(start_app(program));
    TRY(send_code(child, code));
    TRY(await_ready_line(child, ready_wait));
    return leave_running(std::move(child));
}

} // namespace

std::optional<std::string> pending_local_approval_code(const Store& store) {
    if (store.revoked || !store.credential.is_null() || !store.pairing_id) return std::nullopt;
    if (!store.manor_url || *store.manor_url != kLocalManorAddress) return std::nullopt;
    if (!store.approval_code || !is_six_digits(*store.approval_code)) return std::nullopt;
    return store.approval_code;
}

tl::expected<void, int> write_handoff_line(int fd, std::string_view line) {
    return write_to_child(fd, line);
}

Json open_cairn_handoff(const Store& store, const std::optional<std::filesystem::path>& executable_dir,
                        std::chrono::milliseconds ready_wait) {
    auto handed_off = hand_off_to_app(store, executable_dir, ready_wait);
    if (!handed_off) return hub_refusal_value(handed_off.error());
    return hub_success_value();
}

std::string focus_proposal_script(std::optional<std::string_view> proposal_id) {
    Json argument = proposal_id ? Json(std::string(*proposal_id)) : Json();
    return "window.__focusProposal && window.__focusProposal(" + write_sorted_compact(argument) + ")";
}

namespace hub_commands {

CommandResult open_cairn_approval(const CommandCall& call) {
    auto manor = enter_hub_command(call, kHubWindowRefusal, SetupGate::Open);
    if (!manor) return std::move(manor.error());
    return run_hub_worker(std::move(*manor), [](ManorClient& client) {
        auto directory = executable_directory();
        return open_cairn_handoff(client.store(),
                                  directory ? std::optional<std::filesystem::path>(std::move(*directory))
                                            : std::nullopt);
    });
}

CommandResult open_quarry_approval(const CommandCall& call) {
    if (!call.from_main_window()) return hub_refusal(kApprovalSurfaceWindowRefusal);
    std::string script = focus_proposal_script(call.args.optional_text("proposalId"));
    if (!call.app().evaluate_in_window(call.window.label(), std::move(script)))
        return CommandResult::reject(Json());
    Json reply = hub_success_value();
    return CommandResult::resolve(std::move(reply));
}

} // namespace hub_commands
} // namespace selka
