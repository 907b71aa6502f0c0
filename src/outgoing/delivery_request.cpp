/*
 * Checks an outgoing-mail request against a fixed table and hands it to the handler for its
 * action. A request enters through run_delivery_task, which empties a DeliveryTask and calls
 * handle_delivery_request. That function parses first, because later steps dereference members
 * without a null test, then checks the window label, the owner guard and the native owner binding
 * before it picks a path. Parsing works from the outside in: a known action, the exact member
 * names, the form of the shared ids, then the action's own members through small yes-or-no
 * predicates. Two further functions wrap the same owner guard for later, repeated use.
 */
#include "outgoing/delivery_request.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <utility>

#include "mail/gmail_message.hpp"
#include "mail/mail_read_scope.hpp"
#include "outgoing/blob_import.hpp"
#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "outgoing/outgoing_types.hpp"
#include "outgoing/send_requests.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka::outgoing {
namespace {

// Whether the value is a string holding exactly this text. The value type's own == with
// a literal builds a temporary value first, which g++ 12 misreads as an out-of-bounds
// access when optimising.
bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Limits ending in Chars count Unicode scalars and those ending in Bytes count stored bytes, so
// they are not interchangeable: 128 two-byte letters fit kAccountIdMaxChars although they take 256
// bytes.
constexpr std::size_t kHexDigest = 64;
constexpr std::size_t kHexOperationId = 32;
constexpr std::size_t kAccountIdMaxChars = 128;
constexpr std::size_t kRecipientMaxChars = 254;
constexpr std::size_t kRecipientsMaxEntries = 100;
constexpr std::size_t kSubjectMaxChars = 512;
constexpr std::size_t kBodyMaxChars = 16'384;
constexpr std::size_t kBlobIdsMaxEntries = 16;
constexpr std::size_t kFilenameMaxBytes = 180;
// The padded base64 length of 5 MiB.
constexpr std::size_t kDataBase64MaxBytes = 6'990'508;

// The member sets of the fourteen actions: the required members, then the optional ones.
struct ActionMembers {
    std::string_view action;
    // An initializer_list does not own its elements. The rows' backing arrays last as long as the
    // static table they are written in, so a row filled from a shorter-lived list would dangle.
    std::initializer_list<std::string_view> required;
    std::initializer_list<std::string_view> optional;
};

// clang-format off
const std::array<ActionMembers, 14> kActionMembers{{
    {"outgoing_drafts", {"action"}, {"account_id"}},
    {"outgoing_legacy_drafts", {"action"}, {"account_id"}},
    {"outgoing_draft_read", {"action", "operation_id"}, {}},
    {"outgoing_draft_export", {"action", "operation_id", "format"}, {}},
    {"outgoing_legacy_read", {"action", "draft_id"}, {}},
    {"outgoing_legacy_export", {"action", "draft_id", "format"}, {}},
    {"outgoing_legacy_recovery_prepare", {"action"}, {}},
    {"outgoing_legacy_recovery_confirm", {"action", "handle", "sha256", "confirm_token"}, {}},
    {"outgoing_status", {"action"}, {"account_id", "operation_id"}},
    {"outgoing_abandon", {"action", "account_id", "operation_id"}, {}},
    {"outgoing_prepare", {"action", "account_id", "generation", "draft"}, {"source", "resume_operation_id"}},
    {"outgoing_confirm",
     {"action", "account_id", "generation", "operation_id", "preview_sha256", "confirm_token"}, {}},
    {"outgoing_blob", {"action", "account_id", "generation", "filename", "mime_type", "data_base64"}, {}},
    {"outgoing_blob_import",
     {"action", "account_id", "generation", "id", "source_revision", "attachment_id", "attachment_revision"}, {}},
}};
// clang-format on

constexpr std::array<std::string_view, 10> kOwnerSideActions{"outgoing_status",
                                                             "outgoing_drafts",
                                                             "outgoing_abandon",
                                                             "outgoing_draft_read",
                                                             "outgoing_legacy_read",
                                                             "outgoing_draft_export",
                                                             "outgoing_legacy_drafts",
                                                             "outgoing_legacy_export",
                                                             "outgoing_legacy_recovery_prepare",
                                                             "outgoing_legacy_recovery_confirm"};

// Null means the action is not in the table, which parse_delivery_request turns into a refusal. A
// found pointer leads into the static table and needs no release.
const ActionMembers* members_of(std::string_view action) {
    const auto* found = std::find_if(kActionMembers.begin(), kActionMembers.end(),
                                     [&](const ActionMembers& entry) { return entry.action == action; });
    return found == kActionMembers.end() ? nullptr : found;
}

bool listed(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Tests presence and names, not values. The first loop catches a missing required member, the
// second a member in neither list: outgoing_status with only action and operation_id passes, and
// the same request with a draft added fails.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> required,
                 std::initializer_list<std::string_view> optional = {}) {
    if (!object.is_object()) return false;
    for (std::string_view name : required)
        if (find_member(object, name) == nullptr) return false;
    for (const auto& [name, value] : object.items())
        if (!listed(required, name) && !listed(optional, name)) return false;
    return true;
}

// 1 to `most` scalars, none of them a control character.
bool is_plain_text(const Json* value, std::size_t most) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    // Scalars are counted instead of bytes, and text that yields no count is refused, so the limit
    // is never compared with a missing number.
    const auto count = utf8_scalar_count(text);
    return count && *count >= 1 && *count <= most && !has_control_char(text);
}

bool is_hex_text(const Json* value, std::size_t digits) {
    return value != nullptr && value->is_string() &&
           is_lower_hex(value->get_ref<const std::string&>(), digits);
}

bool is_prefixed_hex(const Json* value, std::string_view prefix) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    // The prefix is tested first because substr throws when its start lies past the end of a
    // shorter text. With "mail-" the hex part starts at index 5, and 64 digits make 69 characters
    // in all.
    return text.starts_with(prefix) && is_lower_hex(std::string_view(text).substr(prefix.size()), kHexDigest);
}

bool is_one_of(const Json* value, std::initializer_list<std::string_view> words) {
    return value != nullptr && value->is_string() && listed(words, value->get_ref<const std::string&>());
}

// An empty array passes, since all_of over nothing is true; cc and bcc may therefore be empty.
// Entries are tested as plain text and not parsed as mail addresses.
bool is_recipient_list(const Json& value) {
    if (!value.is_array() || value.size() > kRecipientsMaxEntries) return false;
    return std::all_of(value.begin(), value.end(),
                       [](const Json& entry) { return is_plain_text(&entry, kRecipientMaxChars); });
}

// Unlike is_plain_text this sets no lower bound, so an empty subject is accepted.
bool is_subject(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    const auto count = utf8_scalar_count(text);
    return count && *count <= kSubjectMaxChars && !has_control_char(text);
}

// At most 16,384 scalars, TAB, LF and CR the only controls, and one scalar at least that
// is not Unicode White_Space (the builder's blank test, so no body passes here only to
// fail at prepare).
bool is_body(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    std::size_t count = 0;
    bool visible = false;
    for (std::size_t pos = 0; pos < text.size();) {
        // The decoder moves pos past the scalar it read; the loop has no other step, and its end
        // depends on that.
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar) return false;
        // The count is raised before the comparison, so scalar 16,384 is still admitted and scalar
        // 16,385 ends the scan without reading the rest of a long text.
        if (++count > kBodyMaxChars) return false;
        if (is_control_scalar(*scalar) && *scalar != U'\t' && *scalar != U'\n' && *scalar != U'\r')
            return false;
        visible = visible || !is_white_space_scalar(*scalar);
    }
    // An empty body never enters the loop and is refused here, as is one made of spaces and line
    // breaks alone.
    return visible;
}

bool is_blob_ids(const Json& value) {
    if (!value.is_array() || value.size() > kBlobIdsMaxEntries) return false;
    return std::all_of(value.begin(), value.end(),
                       [](const Json& entry) { return is_prefixed_hex(&entry, kBlobIdPrefix); });
}

// Checked in the order kind, to, cc, bcc, the count of all three, subject, body, blob_ids.
bool is_draft(const Json* draft) {
    // Passing has_exactly proves that all seven members exist, which is why the lookups below are
    // dereferenced without a null test. It also refuses a draft that is not an object.
    if (draft == nullptr || !has_exactly(*draft, {"kind", "to", "cc", "bcc", "subject", "body", "blob_ids"}))
        return false;
    if (!is_one_of(find_member(*draft, "kind"), {"COMPOSE", "REPLY", "FORWARD"})) return false;
    std::size_t recipients = 0;
    for (std::string_view list : {"to", "cc", "bcc"}) {
        const Json& entries = *find_member(*draft, list);
        if (!is_recipient_list(entries)) return false;
        recipients += entries.size();
    }
    // Each list may hold 100 entries by itself, so the sum needs its own test: 60 in to and 41 in
    // cc pass one by one, but 101 together are refused.
    if (recipients > kRecipientsMaxEntries) return false;
    return is_subject(*find_member(*draft, "subject")) && is_body(*find_member(*draft, "body")) &&
           is_blob_ids(*find_member(*draft, "blob_ids"));
}

bool is_source(const Json& source) {
    return has_exactly(source, {"id", "source_revision"}) &&
           is_prefixed_hex(find_member(source, "id"), "mail-") &&
           is_hex_text(find_member(source, "source_revision"), kHexDigest);
}

// With resume_operation_id: no source. Without: COMPOSE without a source, REPLY and
// FORWARD with one.
bool is_prepare(const Json& request) {
    const Json* draft = find_member(request, "draft");
    // The draft has to hold before anything else is read, because the kind lookup further down is
    // dereferenced directly.
    if (!is_draft(draft)) return false;
    const Json* source = find_member(request, "source");
    const Json* resume = find_member(request, "resume_operation_id");
    // A resumed request is decided here whatever its kind: a REPLY with a resume id and no source
    // passes, while the same REPLY with neither falls through to the last line and is refused.
    if (resume != nullptr) return source == nullptr && is_hex_text(resume, kHexOperationId);
    const bool compose = is_text(*find_member(*draft, "kind"), "COMPOSE");
    if (compose) return source == nullptr;
    return source != nullptr && is_source(*source);
}

bool is_filename(const Json* value) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& name = value->get_ref<const std::string&>();
    // The size is in bytes, so 90 two-byte letters reach the limit of 180. The sanitizer's result
    // serves as a yes or no here; the request keeps the name as it was sent.
    return !name.empty() && name.size() <= kFilenameMaxBytes && sanitize_attachment_filename(name);
}

bool is_mime_type(const Json* value) {
    return value != nullptr && value->is_string() &&
           is_valid_blob_media_type(value->get_ref<const std::string&>());
}

// Proves size and ASCII, not the base64 alphabet or padding, so code that decodes the text still
// has to handle a decoding failure. The limit follows from 5,242,880 bytes: 1,747,627 groups of
// three, the last one partly filled, at four characters each give 6,990,508.
bool is_data_base64(const Json* value) {
    if (value == nullptr || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    // Plain char may be signed, in which case a byte such as 0xC3 is negative and would count as
    // below 0x80; the cast prevents that.
    return text.size() <= kDataBase64MaxBytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Step 6: the members of the action's own.
bool action_members_hold(std::string_view action, const Json& request) {
    const auto member = [&](std::string_view name) { return find_member(request, name); };
    if (action == "outgoing_draft_export") return is_one_of(member("format"), {"EML", "TEXT"});
    if (action == "outgoing_legacy_read") return is_prefixed_hex(member("draft_id"), "legacy-");
    if (action == "outgoing_legacy_export")
        return is_prefixed_hex(member("draft_id"), "legacy-") &&
               is_one_of(member("format"), {"TEXT", "JSON"});
    if (action == "outgoing_legacy_recovery_confirm")
        return is_prefixed_hex(member("handle"), "legacy-import-") &&
               is_hex_text(member("sha256"), kHexDigest) && is_hex_text(member("confirm_token"), kHexDigest);
    if (action == "outgoing_prepare") return is_prepare(request);
    if (action == "outgoing_confirm")
        return is_hex_text(member("preview_sha256"), kHexDigest) &&
               is_hex_text(member("confirm_token"), kHexDigest);
    if (action == "outgoing_blob")
        return is_filename(member("filename")) && is_mime_type(member("mime_type")) &&
               is_data_base64(member("data_base64"));
    if (action == "outgoing_blob_import")
        return is_prefixed_hex(member("id"), "mail-") &&
               is_prefixed_hex(member("attachment_id"), "attachment-") &&
               is_hex_text(member("source_revision"), kHexDigest) &&
               is_hex_text(member("attachment_revision"), kHexDigest);
    // Reached by actions whose members were already covered, such as outgoing_abandon with its
    // account and operation ids. A new action with members of its own needs a branch above, or
    // their form goes unchecked.
    return true;
}

bool is_window_binding(std::string_view window) {
    return !window.empty() && window.size() <= kWindowBindingMaxBytes && !has_control_char(window);
}

// An absent binding is refused just like an empty one. The length is in bytes.
bool is_native_owner_binding(const std::optional<std::string>& binding) {
    return binding && !binding->empty() && binding->size() <= kNativeOwnerBindingMaxBytes &&
           !has_control_char(*binding);
}

DeliveryAnswer refuse(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// The account-bound actions after the binding: the blob actions stage, prepare and
// confirm are the send side's.
DeliveryAnswer handle_bound_request(GmailService& service, std::string_view action, const Json& request,
                                    LiveRequest& live) {
    if (action == "outgoing_blob_import") return import_read_attachment(service, request, live);
    if (action == "outgoing_blob") return stage_uploaded_blob(service, request, live);
    // Of the fourteen actions ten are answered before binding and two are routed above, which
    // leaves prepare and confirm. A further account-bound action would also land here unless it
    // gets its own line.
    return handle_outgoing_send_request(service, request, live);
}

} // namespace

// Every failure gives the same code, so the answer does not tell which member was wrong.
tl::expected<void, std::string> parse_delivery_request(const Json& request) {
    const std::string* action = request.is_object() ? string_member(request, "action") : nullptr;
    const ActionMembers* members = action != nullptr ? members_of(*action) : nullptr;
    // One test covers three cases: a request that is not an object, an action that is not found as
    // a string, and an action the table does not list.
    if (members == nullptr) return held_request_error();
    if (!has_exactly(request, members->required, members->optional)) return held_request_error();
    // The three shared ids are tested when present, since some actions leave them out or make them
    // optional. The name check above has already refused them where they do not belong.
    if (const Json* id = find_member(request, "account_id");
        id != nullptr && !is_plain_text(id, kAccountIdMaxChars))
        return held_request_error();
    if (const Json* generation = find_member(request, "generation");
        generation != nullptr && !is_hex_text(generation, kHexDigest))
        return held_request_error();
    if (const Json* operation = find_member(request, "operation_id");
        operation != nullptr && !is_hex_text(operation, kHexOperationId))
        return held_request_error();
    if (!action_members_hold(*action, request)) return held_request_error();
    return {};
}

tl::unexpected<std::string> held_request_error() {
    return tl::make_unexpected(std::string(kOutgoingRequestHeld));
}

// The callable owns a share of the authority, so it may outlive the request that made it. The
// guard runs anew at each call, and nothing is remembered from an earlier pass. The authority must
// not be null.
JournalAuthority owner_authority_shim(std::shared_ptr<const RequestAuthority> authority) {
    return [authority = std::move(authority)]() -> tl::expected<void, std::string> {
        // The guard's result reads the other way round from an expected: a value in it is the
        // refusal text, an empty one means the check passed.
        if (auto refused = run_owner_authority_check(*authority))
            return tl::make_unexpected(std::move(*refused));
        return {};
    };
}

JournalAuthority authority_and_snapshot_check(std::shared_ptr<const RequestAuthority> authority,
                                              std::shared_ptr<const GmailFileSnapshot> snapshot) {
    return [authority = std::move(authority),
            snapshot = std::move(snapshot)]() -> tl::expected<void, std::string> {
        // The owner guard goes first, so a refused owner gets the guard's text and the snapshot is
        // not verified at all.
        if (auto refused = run_owner_authority_check(*authority))
            return tl::make_unexpected(std::move(*refused));
        return verify_gmail_file_snapshot(*snapshot);
    };
}

std::optional<DeliveryInput> DeliveryTask::take() {
    // The exchange really empties the optional. Moving out of it alone would leave it engaged with
    // a moved-from input, and a second take would look as if it had succeeded.
    return std::exchange(input_, std::nullopt);
}

DeliveryAnswer run_delivery_task(DeliveryTask& task) {
    std::optional<DeliveryInput> input = task.take();
    if (!input) return refuse(kOutgoingNativeUnavailable);
    DeliveryAnswer answer =
        handle_delivery_request(input->service, input->request.get(), std::move(input->authority));
    input.reset(); // the task's share of the mail service goes before the answer leaves
    return answer;
}

// An unknown action also gives false, so the answer means "needs a mail account" only for a
// request that has been parsed.
bool is_owner_side_action(std::string_view action) {
    return std::find(kOwnerSideActions.begin(), kOwnerSideActions.end(), action) != kOwnerSideActions.end();
}

DeliveryAnswer handle_delivery_request(const std::shared_ptr<GmailService>& service, const Json& request,
                                       std::shared_ptr<const RequestAuthority> authority) {
    // Stays first even when the caller has parsed the request already, because the action lookup
    // below and the handlers rely on its members.
    TRY(parse_delivery_request(request));
    if (!is_window_binding(authority->label)) return refuse(kOutgoingWindowHeld);
    if (auto refused = run_owner_authority_check(*authority)) return tl::make_unexpected(std::move(*refused));
    if (!is_native_owner_binding(service->owner_binding)) return refuse(kNativeOwnerRequired);

    const std::string& action = *string_member(request, "action");
    // This return keeps owner-side actions away from the account binding, so they can be answered
    // when no account could be bound.
    if (is_owner_side_action(action)) return handle_outgoing_local_request(service, request, authority);

    // A failed binding returns here, before any blob or send handler runs. The authority can be
    // moved because this is its last use.
    LiveRequest live = TRY(bind_outgoing_account(service, request, std::move(authority)));
    return handle_bound_request(*service, action, request, live);
}

} // namespace selka::outgoing
