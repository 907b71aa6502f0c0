#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/unique_function.hpp"

namespace selka {

// Commands are plain functions. The dispatcher extracts a command's declared
// arguments, runs its body on a worker of the async runtime with the calling window,
// and answers the page with what the body returns: a reply at once, or blocking work
// whose result is the reply.

// The one window that may do owner work; compared as exactly these four bytes.
inline constexpr std::string_view kMainWindowLabel = "main";

using shell::InvokeReply;

enum class ArgType {
    Text,    // a JSON string
    U64,     // a non-negative integer of at most 64 bits, never a fraction or exponent form
    U16,     // the same, at most 65535
    Boolean, // true or false
    Value,   // any JSON value, null included
};

enum class Presence {
    Required, // a missing key is refused
    Optional, // a missing key or null means none
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    Presence presence = Presence::Required;
};

// The arguments of one call after extraction: every declared key, with a value of its
// declared type or none. Asking for an undeclared key or another type is a bug in the
// command and fails its task.
class CommandArgs {
public:
    const std::string& text(std::string_view key) const;
    std::optional<std::string_view> optional_text(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint64_t> optional_u64(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    bool boolean(std::string_view key) const;
    // A Value argument: null when an optional one is missing.
    const Json& value(std::string_view key) const;

    using Slot = std::variant<std::monostate, std::string, std::uint64_t, bool, JsonBox>;
    void put(std::string_view key, Slot slot) { slots_.emplace_back(key, std::move(slot)); }

private:
    const Slot& slot(std::string_view key) const;

    std::vector<std::pair<std::string_view, Slot>> slots_;
};

// What a command body is given.
struct CommandCall {
    std::string_view name;
    const shell::WindowRef& window;
    const CommandArgs& args;

    bool from_main_window() const { return window.label() == kMainWindowLabel; }
    const shell::AppHandle& app() const { return window.app(); }
};

class CommandResult;

// Work for the blocking pool; its result answers the call (or hands on further work).
struct BlockingWork {
    UniqueFunction<CommandResult()> work;
    // The rejection when the work fails (throws); none: the command's own text.
    std::optional<std::string> failed_task_text;
};

class CommandResult {
public:
    // A rejection saying the command gave no answer, until one is assigned.
    CommandResult();
    CommandResult(InvokeReply reply) : state_(std::move(reply)) {} // NOLINT: a reply is a result
    CommandResult(BlockingWork work) : state_(std::move(work)) {}  // NOLINT: so is work

    static CommandResult resolve(Json value);
    static CommandResult reject(Json value);

    InvokeReply* reply() { return std::get_if<InvokeReply>(&state_); }
    BlockingWork* blocking() { return std::get_if<BlockingWork>(&state_); }

private:
    std::variant<InvokeReply, BlockingWork> state_;
};

// Hands `work` to the blocking pool; what it returns (a CommandResult or a reply)
// answers the call. The work owns what it captured: copy the arguments it needs.
template <typename Work>
CommandResult run_blocking(Work work, std::optional<std::string> failed_task_text = std::nullopt) {
    return BlockingWork{[work = std::move(work)]() mutable -> CommandResult { return work(); },
                        std::move(failed_task_text)};
}

// The reply forms of the commands.
// The hub session's two refusal values: {"error", "ok": false} and
// {"code", "error", "ok": false}.
Json hub_refusal_value(std::string_view error);
Json hub_local_hold_value(std::string_view code, std::string_view error);

// Hub-session form: resolves {"error": sentence, "ok": false}.
InvokeReply hub_refusal(std::string_view sentence);
// Hub-session local hold: resolves {"code": code, "error": sentence, "ok": false}.
InvokeReply hub_hold(std::string_view code, std::string_view sentence);
// Plain and code rejections: rejects with the text.
InvokeReply plain_rejection(std::string_view text);
// Routing error record: rejects {"code", "message", "outcome_ambiguous", "retry_allowed"}.
InvokeReply routing_error(std::string_view code, std::string_view message, bool retry_allowed = false,
                          bool outcome_ambiguous = false);

// The shell's rejection of a call whose command needs a managed object that is not
// registered (never the case after a successful setup step).
std::string unmanaged_state_text(std::string_view command, std::string_view type_name);

// The managed object of type T for a command, or the shell's rejection; a body asks for
// its objects first, before it reads or changes anything.
template <shell::ManagedState T>
tl::expected<T*, InvokeReply> managed_state(const CommandCall& call) {
    if (T* found = call.app().state().template try_get<T>()) return found;
    return tl::make_unexpected(plain_rejection(unmanaged_state_text(call.name, T::kManagedName)));
}

using CommandBody = CommandResult (*)(const CommandCall& call);

enum class Road {
    Async,       // the body runs on a worker; dispatch returns at once
    Synchronous, // the body runs on the dispatching thread, answering before dispatch returns
};

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    CommandBody body;
    // The rejection when the body or its blocking work fails; empty: the runtime's
    // description of a failed task.
    std::string_view failed_task_text = {};
    Road road = Road::Async;
};

} // namespace selka
