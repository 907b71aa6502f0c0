#include "mail/recovered_mail.hpp"
#include "platform/json_full.hpp"

#include "command/command.hpp"
#include "platform/hex.hpp"

namespace selka {
namespace {

// Recovery ids, view revisions and attachment ids: SHA-256 digests in lower-case hex.
constexpr std::size_t kIdDigits = 64;
// The last offset a list may start at: the reader pages 20 at a time through at most
// 1,124 items.
constexpr std::uint64_t kLastListOffset = 1124;

constexpr std::string_view kListMembers[] = {"action", "offset", "expected_view", "selector"};
constexpr std::string_view kReadMembers[] = {"action", "recovery_id", "expected_view"};
constexpr std::string_view kExportMembers[] = {"action", "recovery_id", "expected_view", "part"};
constexpr std::string_view kTextParts[] = {"EML", "TEXT", "AUTHORED_JSON"};

bool is_id(const Json* value) {
    return value != nullptr && value->is_string() &&
           is_lower_hex(value->get_ref<const std::string&>(), kIdDigits);
}

// Exactly these members: as many as named, and each of them present.
template <std::size_t N>
bool has_exactly(const Json& object, const std::string_view (&members)[N]) {
    if (object.size() != N) return false;
    for (std::string_view member : members)
        if (find_member(object, member) == nullptr) return false;
    return true;
}

bool list_valid(const Json& request) {
    if (!has_exactly(request, kListMembers)) return false;
    if (!find_member(request, "selector")->is_null()) return false;
    auto offset = non_negative_integer(*find_member(request, "offset"));
    if (!offset || *offset > kLastListOffset) return false;
    const Json* expected = find_member(request, "expected_view");
    if (expected->is_null()) return *offset == 0;
    return is_id(expected);
}

bool read_valid(const Json& request) {
    return has_exactly(request, kReadMembers) && is_id(find_member(request, "recovery_id")) &&
           is_id(find_member(request, "expected_view"));
}

bool part_valid(const Json& part) {
    if (part.is_string()) {
        const auto& text = part.get_ref<const std::string&>();
        for (std::string_view known : kTextParts)
            if (text == known) return true;
        return false;
    }
    if (!part.is_object() || part.size() != 2) return false;
    const std::string* kind = string_member(part, "kind");
    return kind != nullptr && *kind == "ATTACHMENT" && is_id(find_member(part, "attachment_id"));
}

bool export_valid(const Json& request) {
    return has_exactly(request, kExportMembers) && part_valid(*find_member(request, "part")) &&
           is_id(find_member(request, "recovery_id")) && is_id(find_member(request, "expected_view"));
}

bool setup_complete(const CoreSetup& core) {
    auto complete = is_core_setup_complete(core);
    return complete && *complete;
}

std::string_view sentence_of(std::string_view code) {
    if (code == kRecoveredCustodyHeld) return "Recovered mail custody is held.";
    if (code == kRecoveredSetupIncomplete) return "Finish Core setup before opening recovered mail.";
    if (code == kRecoveredPlatformHeld) return "Recovered mail is not available on this platform yet.";
    return "The recovered mail request was refused.";
}

std::string_view decide(const RecoveredMailCall& call, const Json& request) {
    // Larger than the bound is refused whatever it holds, before its shape is read.
    if (write_sorted_compact(request).size() > kRecoveredRequestBound) return kRecoveredRequestRefused;
    if (!recovered_mail_request_valid(request)) return kRecoveredRequestRefused;
    // A valid request is set aside: nothing of it is used from here on.
    if (call.window.label() != kMainWindowLabel || call.device_id.empty()) return kRecoveredCustodyHeld;
    if (!setup_complete(call.core)) return kRecoveredSetupIncomplete;
    if (call.epoch_cell->load(std::memory_order_seq_cst) != call.epoch) return kRecoveredCustodyHeld;
    // No answer in time, no such window or no loop counts as hidden; iconified is shown.
    auto visible = call.window.app().query_window_visible(kMainWindowLabel);
    if (!visible || !*visible) return kRecoveredCustodyHeld;
    return kRecoveredPlatformHeld;
}

} // namespace

bool recovered_mail_request_valid(const Json& request) {
    const std::string* action = string_member(request, "action");
    if (action == nullptr) return false;
    if (*action == "list") return list_valid(request);
    if (*action == "read") return read_valid(request);
    if (*action == "export") return export_valid(request);
    return false;
}

Json recovered_mail_error_message(std::string_view code) {
    return Json{{"code", std::string(code)},
                {"message", std::string(sentence_of(code))},
                {"ok", false},
                {"schema", std::string(kRecoveredMailSchema)}};
}

Json handle_recovered_mail_request(const RecoveredMailCall& call, const Json& request) {
    return recovered_mail_error_message(decide(call, request));
}

} // namespace selka
