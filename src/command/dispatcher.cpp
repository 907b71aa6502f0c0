/*
 * Takes a page's call from its command name to its answer. dispatch_invoke_with finds the command
 * and runs it on the calling thread or posts it to a worker; there the arguments are extracted,
 * the body is called and its result is settled as a reply or as further blocking work. The
 * responder moves along this whole path, and each branch that ends it consumes the responder with
 * one answer or rejection.
 */
#include "command/dispatcher.hpp"

#include <fmt/format.h>

#include "platform/json_full.hpp"

namespace selka {
namespace {

constexpr std::uint64_t kU16Max = 0xFFFF;

std::string_view expected_of(ArgType type) {
    switch (type) {
    case ArgType::Text:
        return "a string";
    case ArgType::U64:
        return "u64";
    case ArgType::U16:
        return "u16";
    case ArgType::Boolean:
        return "a boolean";
    case ArgType::Value:
        return "any value";
    }
    return "a value";
}

// How a value that does not fit is named in the rejection.
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", write_sorted_compact(value));
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", write_sorted_compact(value));
    case Json::value_t::string:
        return fmt::format("string {}", write_sorted_compact(value));
    case Json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

// Converts one argument into its slot, or gives the problem half of the rejection text. Null for a
// Text argument, for example, gives "invalid type: null, expected a string".
tl::expected<CommandArgs::Slot, std::string> take(const Json& value, ArgType type) {
    auto wrong_type = [&] {
        return fmt::format("invalid type: {}, expected {}", describe(value), expected_of(type));
    };
    switch (type) {
    case ArgType::Value:
        return JsonBox(value);
    case ArgType::Text:
        if (!value.is_string()) return tl::make_unexpected(wrong_type());
        return value.get<std::string>();
    case ArgType::Boolean:
        if (!value.is_boolean()) return tl::make_unexpected(wrong_type());
        return value.get<bool>();
    case ArgType::U64:
    case ArgType::U16: {
        // Only an integer written without fraction or exponent; a negative one is a
        // value out of range rather than another type.
        if (value.is_number_integer() && !value.is_number_unsigned())
            return tl::make_unexpected(
                fmt::format("invalid value: {}, expected {}", describe(value), expected_of(type)));
        // Floating-point numbers end here as a wrong type, while -1 was already refused above as
        // an invalid value.
        if (!value.is_number_unsigned()) return tl::make_unexpected(wrong_type());
        auto number = value.get<std::uint64_t>();
        // 65535 passes and 65536 is refused. The number stays 64 bits wide, since Slot has no
        // narrower integer.
        if (type == ArgType::U16 && number > kU16Max)
            return tl::make_unexpected(
                fmt::format("invalid value: {}, expected {}", describe(value), expected_of(type)));
        return number;
    }
    }
    return tl::make_unexpected(wrong_type());
}

// Answers with the reply, or hands the blocking work to the blocking pool and answers
// with what it gives.
void settle(AsyncRuntime& runtime, CommandResult result, shell::Responder responder,
            std::string failed_task_text) {
    if (InvokeReply* reply = result.reply()) {
        std::move(responder).answer(std::move(*reply));
        return;
    }
    BlockingWork& blocking = *result.blocking();
    // The work's own text wins over the one handed in. The chosen text travels on with the result,
    // so follow-up work that names none inherits it.
    std::string failure = blocking.failed_task_text.value_or(std::move(failed_task_text));
    // The task owns the responder, so a task the pool drops without running releases the responder
    // too. The runtime is held by reference and must outlive the task.
    runtime.spawn_blocking([&runtime, work = std::move(blocking.work), responder = std::move(responder),
                            failure = std::move(failure)]() mutable {
        CommandResult next;
        try {
            next = work();
        } catch (...) {
            std::move(responder).reject(Json(failure));
            return;
        }
        // Outside the try on purpose: the responder is moved away here, so the catch above could
        // no longer reject with it. Further work becomes a new pool task instead of a nested call.
        settle(runtime, std::move(next), std::move(responder), std::move(failure));
    });
}

std::string failed_task_text_of(const CommandSpec& command) {
    return std::string(command.failed_task_text.empty() ? kFailedTaskDescription : command.failed_task_text);
}

// The command's road from its arguments to its answer, on the thread that runs it.
void run_command(AsyncRuntime& runtime, const CommandSpec& command, shell::Invoke call) {
    auto args = extract_arguments(command, call.args.get());
    if (!args) {
        std::move(call.responder).reject(Json(args.error()));
        return;
    }
    // The context refers to the arguments and window held by this call of run_command. Both are
    // gone when it returns, possibly before blocking work has started.
    CommandCall context{command.name, call.window, *args};
    CommandResult result;
    try {
        result = command.body(context);
    } catch (...) {
        // The page gets the fixed text; what was thrown is dropped.
        std::move(call.responder).reject(Json(failed_task_text_of(command)));
        return;
    }
    settle(runtime, std::move(result), std::move(call.responder), failed_task_text_of(command));
}

} // namespace

std::string missing_argument_text(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                       command, key);
}

std::string ill_typed_argument_text(std::string_view command, std::string_view key,
                                    std::string_view problem) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

// Only declared keys are looked up, so extra keys from the page are ignored.
tl::expected<CommandArgs, std::string> extract_arguments(const CommandSpec& command, const Json& args) {
    CommandArgs extracted;
    for (const ArgSpec& spec : command.args) {
        auto found = args.find(std::string(spec.key));
        // Null counts as absent for an optional key only. For a required one it goes on to take,
        // which accepts it just for ArgType::Value.
        bool absent = found == args.end() || (spec.presence == Presence::Optional && found->is_null());
        if (absent) {
            if (spec.presence == Presence::Required)
                return tl::make_unexpected(missing_argument_text(command.name, spec.key));
            extracted.put(spec.key, std::monostate{});
            continue;
        }
        auto slot = take(*found, spec.type);
        if (!slot) return tl::make_unexpected(ill_typed_argument_text(command.name, spec.key, slot.error()));
        extracted.put(spec.key, std::move(*slot));
    }
    return extracted;
}

// Scans in table order, so the first of two equal names wins. The pointer refers into the table
// itself.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name) {
    for (const CommandSpec& command : table)
        if (command.name.size() == name.size() && command.name == name) return &command;
    return nullptr;
}

bool dispatch_invoke_with(std::span<const CommandSpec> table, AsyncRuntime& runtime, shell::Invoke& call) {
    const CommandSpec* command = find_command(table, call.command);
    // The call has not been moved from yet, so the caller still holds it whole.
    if (command == nullptr) return false;
    if (command->road == Road::Synchronous) {
        run_command(runtime, *command, std::move(call));
        return true;
    }
    // The task takes over the call but keeps only a pointer to the table entry.
    runtime.spawn([&runtime, command, call = std::move(call)]() mutable {
        run_command(runtime, *command, std::move(call));
    });
    return true;
}

} // namespace selka
