/*
 * Derives the local identity of a mail message and holds reply drafts to a closed record form.
 * Both ways a draft arrives meet in `check_postwell_draft`: a stored draft comes to it as read,
 * while a new one is first built from a message projection and then put through the same check.
 * The check works from one table of member forms and recomputes the identity from the account and
 * provider message id instead of believing the recorded one. The remaining functions are small
 * admissions for labels, preview entries and the outgoing binding. The caller owns the set of
 * preview ids already seen.
 */
#include "postwell/postwell_message.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

constexpr std::string_view kMessageIdentityTag = "ORMIN.SELKA/LOCAL_GMAIL/message/v1|";
constexpr std::string_view kMessageIdPrefix = "mail-";
constexpr std::string_view kSourceRefPrefix = "local-gmail-message:";
constexpr std::string_view kContentKind = "GMAIL_FULL_TEXT";
constexpr std::string_view kUnsent = "UNSENT";
constexpr std::string_view kOwnerReviewRequired = "OWNER_REVIEW_REQUIRED";

// The 20 entries of `draft_forms` plus the 3 of `kIdentityMembers`. A form added without raising
// this count makes the check refuse every draft: 24 members fail the count, and 23 must lack one
// that is looked up.
constexpr std::size_t kDraftMemberCount = 23;
constexpr std::size_t kAccountIdMaxChars = 128;
constexpr std::size_t kAddressMaxChars = 254;
constexpr std::size_t kProviderIdMaxChars = 128;
constexpr std::size_t kReceivedAtMaxChars = 128;
// This limit and the text limit below equal those of the request gate. Were they lower here, a
// save request could pass the gate and still be refused when its draft is checked.
constexpr std::size_t kSubjectMaxChars = 512;
constexpr std::size_t kTextMaxChars = 16'384;
constexpr std::size_t kMessageIdHeaderMaxChars = 998;
constexpr std::size_t kReferencesMaxChars = 4096;
constexpr std::size_t kDigestDigits = 64;
constexpr std::size_t kOutgoingBindingMaxBytes = 512;
constexpr std::size_t kLabelMaxBytes = 128;
// Equals the provider id limit, so an id admitted from a preview also fits a draft's
// `provider_message_id`.
constexpr std::size_t kPreviewIdMaxBytes = 128;

// What reading alone needs of a projection; a draft keeps none of it.
constexpr std::array<std::string_view, 5> kReadingOnlyMembers = {"reply_eligible", "message_revision",
                                                                 "attachments", "attachments_available",
                                                                 "body_omitted_attachment_count"};

tl::unexpected<std::string> draft_held() {
    return tl::make_unexpected(std::string(kPostwellStoredDraftHeld));
}

// An empty text is refused explicitly because `all_of` is true for an empty range. The accepted
// characters are ASCII, so a limit in bytes and one in characters come to the same here.
bool is_provider_id(std::string_view text, std::size_t max_bytes) {
    return !text.empty() && text.size() <= max_bytes && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

bool is_provider_id_member(const Json& value) {
    return value.is_string() && is_provider_id(value.get_ref<const std::string&>(), kProviderIdMaxChars);
}

bool is_text_equal(const Json& value, std::string_view expected) {
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_boolean(const Json& value, bool expected) {
    return value.is_boolean() && value.get<bool>() == expected;
}

using MemberForm = std::function<bool(const Json&)>;

// Captures by value because the returned form is kept in a static table after this call's
// arguments are gone.
MemberForm plain(std::size_t max_chars, bool may_be_empty) {
    return [=](const Json& v) { return is_plain_text_member(v, max_chars, may_be_empty); };
}

MemberForm digest() {
    return [](const Json& v) { return is_prefixed_hex_member(v, "", kDigestDigits); };
}

// The members whose forms are checked, in the order they are checked; `id`,
// `projection_sha256` and `source_ref` follow from the identity.
const std::array<std::pair<std::string_view, MemberForm>, 20>& draft_forms() {
    // Built on the first call and shared afterwards; the `std::function` entries keep it from
    // being a compile-time constant like the other tables here.
    static const std::array<std::pair<std::string_view, MemberForm>, 20> forms = {{
        {"account_id", plain(kAccountIdMaxChars, false)},
        {"account_address", plain(kAddressMaxChars, false)},
        {"connected_at", [](const Json& v) { return non_negative_integer(v).has_value(); }},
        {"provider_message_id", is_provider_id_member},
        {"thread_id", is_provider_id_member},
        {"generation", digest()},
        {"source_revision", digest()},
        {"body_sha256", digest()},
        {"sender", plain(kAddressMaxChars, true)},
        {"received_at", plain(kReceivedAtMaxChars, true)},
        {"subject", plain(kSubjectMaxChars, true)},
        {"text", [](const Json& v) { return is_body_text_member(v, kTextMaxChars); }},
        {"recipient", plain(kAddressMaxChars, false)},
        {"message_id_header", plain(kMessageIdHeaderMaxChars, false)},
        {"references", plain(kReferencesMaxChars, true)},
        {"content_kind", [](const Json& v) { return is_text_equal(v, kContentKind); }},
        {"body_available", [](const Json& v) { return is_boolean(v, true); }},
        {"state", [](const Json& v) { return is_text_equal(v, kUnsent); }},
        {"delivery_available", [](const Json& v) { return is_boolean(v, false); }},
        {"send_default", [](const Json& v) { return is_text_equal(v, kOwnerReviewRequired); }},
    }};
    return forms;
}

constexpr std::array<std::string_view, 3> kIdentityMembers = {"id", "projection_sha256", "source_ref"};

bool is_draft_member_name(std::string_view name) {
    const auto& forms = draft_forms();
    return std::any_of(forms.begin(), forms.end(), [&](const auto& form) { return form.first == name; }) ||
           std::find(kIdentityMembers.begin(), kIdentityMembers.end(), name) != kIdentityMembers.end();
}

} // namespace

PostwellMessageIdentity postwell_message_identity(std::string_view account_id,
                                                  std::string_view provider_message_id) {
    // An account id may itself hold a `|`, but a checked provider id cannot, so the last `|` marks
    // the split and two different pairs never share a tagged text. Account `a|b` with message `c`
    // gives `a|b|c`, which cannot also stand for account `a` with message `b|c`, as `b|c` is no
    // provider id.
    std::string tagged = std::string(kMessageIdentityTag);
    tagged.append(account_id).append("|").append(provider_message_id);
    std::string digest = wire_sha256_hex(tagged);
    std::string id = std::string(kMessageIdPrefix) + digest;
    std::string source_ref = std::string(kSourceRefPrefix);
    source_ref.append(account_id).append(":").append(provider_message_id);
    return PostwellMessageIdentity{std::move(digest), std::move(id), std::move(source_ref)};
}

tl::expected<void, std::string> check_postwell_draft(const Json& draft) {
    // The count and the name check together leave no room for a surplus member, and the lookups
    // after them find a missing one. A record of 23 members of which one is `attachments` passes
    // the count and is refused by name.
    if (!draft.is_object() || draft.size() != kDraftMemberCount) return draft_held();
    for (const auto& member : draft.items())
        if (!is_draft_member_name(member.key())) return draft_held();
    for (const auto& [name, form] : draft_forms()) {
        const Json* value = find_member(draft, name);
        if (value == nullptr || !form(*value)) return draft_held();
    }
    // Both dereferences rely on the loop above having found these members as strings; moved before
    // it, they could follow a null pointer.
    auto identity = postwell_message_identity(*string_member(draft, "account_id"),
                                              *string_member(draft, "provider_message_id"));
    const std::string* id = string_member(draft, "id");
    if (id == nullptr || *id != identity.id) return draft_held();
    const std::string* projection = string_member(draft, "projection_sha256");
    if (projection == nullptr || *projection != identity.digest) return draft_held();
    const std::string* source_ref = string_member(draft, "source_ref");
    if (source_ref == nullptr || *source_ref != identity.source_ref) return draft_held();
    return {};
}

tl::expected<void, std::string> project_postwell_message(const Json& draft) {
    return check_postwell_draft(draft);
}

tl::expected<Json, std::string> postwell_draft_from_message(const Json& message, std::string_view scope,
                                                            std::string_view subject, std::string_view text) {
    if (!message.is_object()) return draft_held();
    // Works on a copy, so the caller's projection keeps its reading members and its own text.
    Json draft = message;
    for (std::string_view member : kReadingOnlyMembers)
        draft.erase(std::string(member));
    // Six members are set from here on; the other 17 must come from the message. One surplus or
    // missing member among them fails the check below, even when the rest is in form.
    draft["generation"] = std::string(scope);
    draft["subject"] = std::string(subject);
    draft["text"] = std::string(text);
    draft["state"] = std::string(kUnsent);
    draft["delivery_available"] = false;
    draft["send_default"] = std::string(kOwnerReviewRequired);
    if (auto checked = check_postwell_draft(draft); !checked) return tl::make_unexpected(checked.error());
    return draft;
}

// A binding that was not recorded and an empty one both give false. The length is in bytes, so
// text outside ASCII reaches the limit with fewer characters.
bool postwell_outgoing_available(const std::optional<std::string>& owner_binding) {
    return owner_binding && !owner_binding->empty() && owner_binding->size() <= kOutgoingBindingMaxBytes &&
           !has_control_char(*owner_binding);
}

// An empty label is admitted, as only length and control characters are tested. The view returned
// points into `label`, which must outlive it.
tl::expected<std::string_view, std::string> folders_held(const Json& label) {
    if (!label.is_string()) return tl::make_unexpected(std::string(kPostwellFoldersHeld));
    const auto& text = label.get_ref<const std::string&>();
    if (text.size() > kLabelMaxBytes || has_control_char(text))
        return tl::make_unexpected(std::string(kPostwellFoldersHeld));
    return std::string_view(text);
}

tl::expected<std::string_view, std::string> local_gmail_preview_held(const Json& entry,
                                                                     std::set<std::string>& seen) {
    const std::string* id = string_member(entry, "id");
    // The insert stands last so that a malformed id does not enter `seen`. Its `second` is false
    // when the id was already there, which turns a repeated entry into a refusal.
    if (id == nullptr || !is_provider_id(*id, kPreviewIdMaxBytes) || !seen.insert(*id).second)
        return tl::make_unexpected(std::string(kPostwellPreviewHeld));
    return std::string_view(*id);
}

bool str_in_list(std::string_view text, std::span<const std::string> list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return entry == text; });
}

} // namespace selka
