/*
 * Gives commands typed access to their arguments and builds the replies they answer with. Each
 * accessor finds its slot by name and then checks the stored type, and misuse throws
 * std::logic_error instead of becoming a reply. The hub helpers resolve with a record whose "ok"
 * is false, whereas plain_rejection and routing_error reject.
 */
#include "command/command.hpp"

#include <stdexcept>

#include "platform/json_full.hpp"

namespace selka {
namespace {

// Never returning is what lets slot end without a return and held dereference its pointer after
// the check.
[[noreturn]] void wrong_use(std::string_view key, std::string_view what) {
    throw std::logic_error(std::string("argument ").append(key).append(" ").append(what));
}

template <typename T>
const T& held(const CommandArgs::Slot& slot, std::string_view key) {
    // The type must match exactly, with no conversion, and the result refers into the slot itself.
    const T* value = std::get_if<T>(&slot);
    if (value == nullptr) wrong_use(key, "is absent or of another type");
    return *value;
}

constexpr std::string_view kNoAnswer = "the command produced no answer";

} // namespace

// A result that was never given an answer is a rejection, so a forgotten reply cannot pass for
// success.
CommandResult::CommandResult() : state_(InvokeReply::reject(Json(std::string(kNoAnswer)))) {}

CommandResult CommandResult::resolve(Json value) {
    return InvokeReply::resolve(std::move(value));
}

CommandResult CommandResult::reject(Json value) {
    return InvokeReply::reject(std::move(value));
}

// A key that was never declared throws here, while one declared but left out comes back as a
// monostate slot, which only the optional accessors and value accept.
const CommandArgs::Slot& CommandArgs::slot(std::string_view key) const {
    for (const auto& [name, value] : slots_)
        if (name == key) return value;
    wrong_use(key, "is not declared");
}

const std::string& CommandArgs::text(std::string_view key) const {
    return held<std::string>(slot(key), key);
}

std::optional<std::string_view> CommandArgs::optional_text(std::string_view key) const {
    const Slot& found = slot(key);
    if (std::holds_alternative<std::monostate>(found)) return std::nullopt;
    // The view points into the stored string, so it must not be kept longer than the arguments.
    return std::string_view(held<std::string>(found, key));
}

std::uint64_t CommandArgs::u64(std::string_view key) const {
    return held<std::uint64_t>(slot(key), key);
}

std::optional<std::uint64_t> CommandArgs::optional_u64(std::string_view key) const {
    const Slot& found = slot(key);
    if (std::holds_alternative<std::monostate>(found)) return std::nullopt;
    return held<std::uint64_t>(found, key);
}

std::uint16_t CommandArgs::u16(std::string_view key) const {
    std::uint64_t value = held<std::uint64_t>(slot(key), key);
    // Without this test the cast would wrap: 65535 fits, but 65536 would become 0.
    if (value > 0xFFFF) wrong_use(key, "is out of range");
    return static_cast<std::uint16_t>(value);
}

bool CommandArgs::boolean(std::string_view key) const {
    return held<bool>(slot(key), key);
}

const Json& CommandArgs::value(std::string_view key) const {
    // Static, because a reference to it is returned. An absent argument and an explicit JSON null
    // therefore look the same to the caller.
    static const Json kNull;
    const Slot& found = slot(key);
    if (std::holds_alternative<std::monostate>(found)) return kNull;
    return held<JsonBox>(found, key).get();
}

Json hub_refusal_value(std::string_view error) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = std::string(error);
    return reply;
}

Json hub_local_hold_value(std::string_view code, std::string_view error) {
    Json reply = hub_refusal_value(error);
    reply["code"] = std::string(code);
    return reply;
}

// This resolves, so a caller that only watches for rejections misses the refusal; it has to read
// "ok".
InvokeReply hub_refusal(std::string_view sentence) {
    return InvokeReply::resolve(hub_refusal_value(sentence));
}

InvokeReply hub_hold(std::string_view code, std::string_view sentence) {
    return InvokeReply::resolve(hub_local_hold_value(code, sentence));
}

InvokeReply plain_rejection(std::string_view text) {
    return InvokeReply::reject(Json(std::string(text)));
}

// The command comes first in the parameters but second in the sentence, and both are string views,
// so swapped arguments would still compile.
std::string unmanaged_state_text(std::string_view command, std::string_view type_name) {
    return std::string("state `")
        .append(type_name)
        .append("` is not managed for command `")
        .append(command)
        .append("`");
}

// The two flags are passed on as given; nothing here ties one to the other, so the caller must
// choose a consistent pair.
InvokeReply routing_error(std::string_view code, std::string_view message, bool retry_allowed,
                          bool outcome_ambiguous) {
    Json record = Json::object();
    record["code"] = std::string(code);
    record["message"] = std::string(message);
    record["retry_allowed"] = retry_allowed;
    record["outcome_ambiguous"] = outcome_ambiguous;
    return InvokeReply::reject(std::move(record));
}

} // namespace selka
