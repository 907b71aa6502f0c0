// The reply draft actions of the mailbox bridge: stored drafts are shown only while
// their message is in the current read at the same revision and still agrees with them
// field for field; a draft is saved only against the revision the owner was shown.

#include <array>
#include <map>
#include <optional>

#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "postwell/mailbox_bridge.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

// What a draft and its message must agree on for the draft to be shown (a member absent
// on both sides agrees).
constexpr std::array<std::string_view, 15> kBoundMembers = {
    "account_id",  "account_address",   "connected_at",      "recipient",
    "source_ref",  "body_sha256",       "projection_sha256", "provider_message_id",
    "thread_id",   "message_id_header", "references",        "sender",
    "received_at", "content_kind",      "body_available"};

using StoredDrafts = std::map<std::string, Json>; // by draft key

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// "<message id>:<source revision>"; both are texts in a checked draft and in a message
// of the read (its revision compared as JSON values, so any form keys the same way).
std::string draft_key(const Json& id, const Json& source_revision) {
    // The revision is part of the key so that drafts for two revisions of one message can be
    // stored side by side. A value that is not a string is keyed by its JSON text.
    const std::string revision =
        source_revision.is_string() ? source_revision.get<std::string>() : source_revision.dump();
    return id.get<std::string>() + ":" + revision;
}

bool members_agree(const Json& a, const Json& b, std::string_view name) {
    const Json* left = find_member(a, name);
    const Json* right = find_member(b, name);
    // With at least one side missing, the pointers are equal only when both are null, so a member
    // present on one side alone counts as disagreement.
    if (left == nullptr || right == nullptr) return left == right;
    return json_equal(*left, *right);
}

// A flag that is absent or not a boolean counts as false, so a message has to state it to be
// eligible.
bool is_true_member(const Json& object, std::string_view name) {
    const Json* value = find_member(object, name);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// `digest` comes from the load and goes back to `save_native_drafts` with the changed drafts, so
// the two must stay together from one load to its save.
struct LoadedDrafts {
    StoredDrafts drafts;
    std::optional<std::string> digest;
};

tl::expected<LoadedDrafts, std::string> load_stored_drafts(const PostwellReadSource& read) {
    LoadedPostwellDrafts loaded = TRY(load_native_drafts(read));
    LoadedDrafts out{.drafts = {}, .digest = std::move(loaded.digest)};
    // No stored document means no drafts and is not an error; a document without a `drafts` array
    // is.
    if (!loaded.value) return out;
    const Json* drafts = find_member(loaded.value->get(), "drafts");
    if (drafts == nullptr || !drafts->is_array()) return fail(kPostwellStoredDraftHeld);
    for (const Json& draft : *drafts) {
        // One malformed record fails the whole load. Skipping it instead would lose it at the next
        // save, which rewrites the store from this map.
        TRY(check_postwell_draft(draft));
        std::string key = draft_key(draft.at("id"), draft.at("source_revision"));
        // Two records under one key are refused, since the map could keep only one and the next
        // save would drop the other.
        if (!out.drafts.emplace(std::move(key), draft).second) return fail(kPostwellStoredDraftHeld);
    }
    return out;
}

// Fills the session's drafts with the stored drafts bound to its messages.
tl::expected<void, std::string> bind_stored_drafts(PostwellSessionState& session,
                                                   const StoredDrafts& stored) {
    // A draft whose message is not in the read, has another revision or takes no reply is passed
    // over and stays in `stored`, so a later save writes it back. With drafts for revisions A and
    // B of one message and the read at B, only the draft for B is bound.
    for (const auto& [key, draft] : stored) {
        const std::string& id = draft.at("id").get_ref<const std::string&>();
        const auto found = session.messages.find(id);
        if (found == session.messages.end()) continue;
        const Json& message = found->second.get();
        if (!members_agree(message, draft, "source_revision") || !is_true_member(message, "reply_eligible"))
            continue;
        // Unlike the mismatches above, a difference found here, at an equal revision, ends the
        // whole action with an error.
        for (std::string_view member : kBoundMembers)
            if (!members_agree(message, draft, member)) return fail(kPostwellStoredDraftBinding);
        // The generation saved with the draft may be that of an earlier read, so the session's
        // copy takes the current scope while the stored record keeps its own.
        Json bound = draft;
        bound["generation"] = session.scope;
        session.drafts.insert_or_assign(id, JsonBox(std::move(bound)));
    }
    return {};
}

// Writes the full set in key order, not just the change. The outer `generation` is the scope at
// the time of writing and can differ from the one inside an older draft.
Json store_document(const PostwellSessionState& session, const StoredDrafts& stored) {
    Json drafts = Json::array();
    for (const auto& [key, draft] : stored)
        drafts.push_back(draft);
    return Json{{"generation", session.scope}, {"drafts", std::move(drafts)}};
}

// Lists the session's bound copies, so a stored draft that was passed over in binding is not added
// to the answer.
Json drafts_answer(const PostwellSessionState& session) {
    Json drafts = Json::array();
    for (const auto& [id, draft] : session.drafts)
        drafts.push_back(draft.get());
    return Json{{"ok", true},
                {"drafts", std::move(drafts)},
                {"delivery_available", false},
                {"source", "LOCAL_GMAIL"},
                {"drafts_available", true},
                {"generation", session.scope}};
}

tl::expected<Json, std::string> save_draft(PostwellSessionState& session, const Json& request,
                                           const PostwellReadSource& read, LoadedDrafts& stored) {
    const std::string* generation = string_member(request, "generation");
    // Refuses a save made against an earlier read. After a reset the scope is empty and equals no
    // generation that passed the request check, which wants 64 digits.
    if (generation == nullptr || *generation != session.scope) return fail(kPostwellSourceChanged);
    const std::string& id = request.at("id").get_ref<const std::string&>();
    const auto found = session.messages.find(id);
    if (found == session.messages.end()) return fail(kPostwellRequestHeld);
    const Json& message = found->second.get();
    // The draft check demands a true `body_available` as well; testing it here first reports a
    // changed source instead of a malformed draft.
    if (!members_agree(message, request, "source_revision") || !is_true_member(message, "reply_eligible") ||
        !is_true_member(message, "body_available"))
        return fail(kPostwellSourceChanged);
    Json draft = TRY(postwell_draft_from_message(message, session.scope,
                                                 request.at("subject").get_ref<const std::string&>(),
                                                 request.at("text").get_ref<const std::string&>()));
    std::string key = draft_key(request.at("id"), message.at("source_revision"));
    // A full store still takes a new text for a draft it already holds, since replacing one does
    // not raise the count.
    if (stored.drafts.size() >= kPostwellStoreMaxDrafts && !stored.drafts.contains(key))
        return fail(kPostwellRequestHeld);
    stored.drafts.insert_or_assign(std::move(key), draft);
    // The store is written before the session changes. If the write fails, only this request's
    // `stored` has the new draft and the session does not take it up.
    TRY(save_native_drafts(read, store_document(session, stored.drafts), stored.digest));
    session.drafts.insert_or_assign(id, JsonBox(draft));
    return Json{
        {"ok", true}, {"draft", std::move(draft)}, {"delivery_available", false}, {"drafts_available", true}};
}

tl::expected<Json, std::string> discard_draft(PostwellSessionState& session, const Json& request,
                                              const PostwellReadSource& read, LoadedDrafts& stored) {
    const std::string& id = request.at("id").get_ref<const std::string&>();
    const auto bound = session.drafts.find(id);
    if (bound == session.drafts.end()) return fail(kPostwellRequestHeld);
    // The request carries no revision, so it comes from the bound draft. Drafts stored for other
    // revisions of the same message stay.
    stored.drafts.erase(draft_key(request.at("id"), bound->second.get().at("source_revision")));
    TRY(save_native_drafts(read, store_document(session, stored.drafts), stored.digest));
    // Follows the write, so a failed save leaves the draft visible in the session.
    session.drafts.erase(id);
    return Json{{"ok", true}, {"delivery_available", false}, {"drafts_available", true}};
}

} // namespace

tl::expected<Json, std::string> answer_reply_draft_action(PostwellSessionState& session, const Json& request,
                                                          const PostwellReadSource& read) {
    LoadedDrafts stored = TRY(load_stored_drafts(read));
    // Binding comes before the choice of action because discarding looks its draft up in the
    // session. A binding error therefore refuses a save or a discard as well as the list.
    TRY(bind_stored_drafts(session, stored.drafts));
    // Relies on the request having passed `parse_postwell_request`, which makes `action` a string.
    // Any action but the two named below gets the list, so the caller must send only draft actions
    // here.
    const std::string& action = request.at("action").get_ref<const std::string&>();
    if (action == "draft_save") return save_draft(session, request, read, stored);
    if (action == "draft_discard") return discard_draft(session, request, read, stored);
    TRY(read.check_mail_source_current());
    return drafts_answer(session);
}

} // namespace selka
