/*
 * Serves the mail read actions by filling one MailReadContext, handed out only when the whole read
 * has succeeded. handle_mail_read_request checks the caller and the request, loads the
 * configuration, then branches on the action. Pages, opened messages and stored drafts leave
 * entries in the service's message cache, and opening a message or saving a draft starts from such
 * an entry, so those requests follow an earlier read. The state lock is taken in short blocks and
 * not held across provider reads. Because accounts may change meanwhile, the mail source is
 * checked again before the context is returned.
 */
#include "mail/mail_read.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "mail/authorization_request.hpp"
#include "mail/authorized_account.hpp"
#include "mail/full_message.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_rest.hpp"
#include "platform/base64.hpp"
#include "platform/try.hpp"
#include "platform/unix_time.hpp"
#include "platform/utf8.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

// The eight read actions; any other ends at the action check.
constexpr std::array<std::string_view, 8> kServedActions = {
    "inbox", "search", "folders", "message", "draft_save", "attachment", "drafts", "draft_discard"};
constexpr std::array<std::string_view, 4> kDraftStoreKeys = {"schema", "owner", "generation", "drafts"};
constexpr std::size_t kStoreGenerationDigits = 64;
// The coverage reason of an account's line depends on whether this read fetched a page for that
// account: this text if it did, the next one if not.
constexpr std::string_view kFetchedReason = "BOUNDED_GMAIL_PREVIEWS_ONLY";
constexpr std::string_view kNotFetchedReason = "NOT_FETCHED_IN_THIS_READ";
constexpr std::string_view kAttachmentAnswerSchema = "SELKA_POSTWELL_ATTACHMENT_V1";

tl::unexpected<std::string> fail(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

bool is_one_of(std::string_view text, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// A member as text; missing, null or of another kind: none.
std::optional<std::string> text_member(const Json& request, std::string_view key) {
    const std::string* text = string_member(request, key);
    if (text == nullptr) return std::nullopt;
    return *text;
}

// What every action works from (the request's members, worked out once).
struct ReadInputs {
    std::string action;
    // None means that the request covers every saved account.
    std::optional<std::string> account_id;
    std::string folder;
    std::string query;
};

// The inbox and search pages' state of this read: a copy, never the cache's entry.
struct PageState {
    // Ties a cursor to the request scope it was issued under; a continued page must come with the
    // same digest.
    std::string request_scope_digest;
    // The action, account, query and folder as one JSON array, compared as a whole when a cursor
    // comes back.
    Json request_key;
    std::map<std::string, std::string, std::less<>> accounts; // account id -> provider token (empty: first)
    // Filled while the accounts are fetched, and only for those with a further page. If it stays
    // empty, no cursor is issued.
    std::map<std::string, std::string, std::less<>> next_tokens;
    MonotonicInstant created;
    // Zero for a first page; a continued page takes the number stored with its cursor.
    std::uint64_t page_index = 0;
};

MailSourceCheck source_check_of(const MailReadContext& context) {
    // The closure holds a reference to the context, so it must not be used after the context is
    // gone. It turns the check's result around: no value means the source is still current, a
    // value is the failure sentence.
    return [&context]() -> std::optional<std::string> {
        auto current = check_mail_source_current(context);
        if (!current) return std::move(current.error());
        return std::nullopt;
    };
}

// Checks 1 to 6: the caller's standing and the request, before anything is read.
tl::expected<void, std::string> check_read_request(const GmailService& service, std::string_view window_label,
                                                   const Json& request, bool setup_complete,
                                                   const OwnerWindowBinding* owner) {
    // A service that is bound to an owner refuses a call without one. An owner that is given is
    // checked even when the service does not demand it.
    if (service.owner_binding && owner == nullptr) return fail(kNativeOwnerAuthorityRequired);
    if (owner != nullptr) {
        if (!is_owner_window_token(owner->label)) return fail(kOwnerWindowTokenHeld);
        if (auto failure = run_owner_authority_check(*owner)) return tl::make_unexpected(std::move(*failure));
    }
    if (window_label != "main") return fail(kMainWindowRequired);
    // The request's shape is judged before the setup state, so a malformed request gets its own
    // error even when setup is not complete.
    TRY(parse_postwell_request(request));
    if (!setup_complete) return fail(kPostwellSetupRequired);
    const std::string* action = string_member(request, "action");
    // Later steps dereference the action without testing it again; this is the check they rely on.
    if (action == nullptr || !is_one_of(*action, kServedActions)) return fail(kMailActionUnavailable);
    return {};
}

// Checks 7 to 10: the configuration loaded under the lock into a new context.
tl::expected<std::unique_ptr<MailReadContext>, std::string>
build_read_context(const std::shared_ptr<GmailService>& service, const Json& request,
                   std::shared_ptr<const OwnerWindowBinding> owner, std::vector<Account>& saved) {
    // The lock stays held to the end of the function, so the accounts, their digest and the
    // generation number stored in the context belong to the same moment.
    auto state = TRY(lock_gmail_state(*service));
    auto loaded = TRY(read_mail_configuration(*service));
    // An account id the configuration does not hold ends the read here, before a context is made.
    // A request without an id goes on and covers all saved accounts.
    if (auto id = text_member(request, "account_id");
        id && account_id_unknown(loaded.accounts.accounts.accounts, *id))
        return fail(kAccountUnavailable);
    auto context = std::make_unique<MailReadContext>();
    context->registration = std::move(loaded.registration_file);
    context->client_fingerprint = client_fingerprint(loaded.registration);
    context->registration_client_id = loaded.registration.client_id;
    context->owner = std::move(owner);
    context->accounts_digest = loaded.accounts.digest;
    context->request = request;
    context->service = service;
    // Cache entries are stamped with this number, and an entry with another number is refused when
    // it is used later.
    context->generation = state->accounts_generation;
    context->read_time = unix_now_secs_or_zero();
    // The accounts are moved out last, after the unknown-account check has read them. The context
    // keeps only their digest; the list itself goes back to the caller through `saved`.
    saved = std::move(loaded.accounts.accounts.accounts);
    return context;
}

ReadInputs read_inputs(const Json& request) {
    ReadInputs inputs;
    // The action was proved to be a string by check_read_request, which must have run first.
    inputs.action = *string_member(request, "action");
    inputs.account_id = text_member(request, "account_id");
    // A search without a folder looks through "ALL", while the other actions fall back to "INBOX".
    // The folder is part of the request key, so naming the default or leaving it out gives the
    // same key.
    inputs.folder = text_member(request, "folder").value_or(inputs.action == "search" ? "ALL" : "INBOX");
    inputs.query = text_member(request, "q").value_or("");
    return inputs;
}

bool covers(const ReadInputs& inputs, const Account& account) {
    return !inputs.account_id || *inputs.account_id == account.id;
}

// The page checks: offset, the accounts of the page, and a cursor's entry.
tl::expected<PageState, std::string> check_page(const MailReadContext& context, const ReadInputs& inputs,
                                                const std::vector<Account>& saved) {
    const Json& request = context.request;
    if (const Json* offset = find_member(request, "offset")) {
        const auto value = non_negative_integer(*offset);
        // Pages are reached by cursor, so an offset of 0 is harmless and an offset of 50 is
        // refused.
        if (value && *value != 0) return fail(kCursorOffsetAmbiguous);
    }
    // With a cursor, even an offset of 0 is refused: a request may name its place in the list in
    // one way only.
    if (find_member(request, "cursor") != nullptr && find_member(request, "offset") != nullptr)
        return fail(kCursorOffsetAmbiguous);
    PageState page;
    // A search for "invoice" over all accounts gives ["search", null, "invoice", "ALL"]. The null
    // keeps "all accounts" distinct from any account id.
    page.request_key =
        Json::array({inputs.action, inputs.account_id ? Json(*inputs.account_id) : Json(nullptr),
                     inputs.query, inputs.folder});
    page.request_scope_digest = request_scope_digest(context);
    // The empty token asks for an account's first page. These entries serve a read without a
    // cursor; a continued page replaces them with the stored tokens.
    for (const Account& account : saved)
        if (covers(inputs, account)) page.accounts.emplace(account.id, "");
    page.created = context.service->monotonic_now();
    // The bound counts the accounts the request covers, not all saved ones, so naming a single
    // account gets past it.
    if (page.accounts.size() > kPageAccountsMax) return fail(kPageAccountSelectionRequired);
    const std::string* cursor = string_member(request, "cursor");
    if (cursor == nullptr) return page;

    const std::string* generation = string_member(request, "generation");
    // A continued page must carry the generation of the current mail scope. A client whose
    // accounts have changed since the last page is told so before its cursor is looked up.
    if (generation == nullptr || *generation != mail_scope_digest(context)) return fail(kPageSourceChanged);
    const MonotonicInstant now = context.service->monotonic_now();
    PageState continued;
    {
        // The entry's fields are copied under the lock, because another read may prune the entry
        // once the lock is released. The entry itself stays in the cache after use.
        auto state = TRY(lock_gmail_state(*context.service));
        auto found = state->cursor_cache.find(*cursor);
        if (found == state->cursor_cache.end()) return fail(kCursorHeld);
        const CursorCacheEntry& entry = *found->second;
        continued.request_scope_digest = entry.request_scope_digest;
        continued.request_key = entry.request_key;
        // The tokens stored for the next page become the accounts of this one. If accounts A and B
        // were read and only A had more, the continued page fetches A alone.
        continued.accounts = entry.next_tokens;
        continued.created = entry.created;
        continued.page_index = entry.page_index;
    }
    // The cursor must belong to the same scope and to the same action, account, query and folder.
    // Its age may equal kCursorLifetime but not exceed it. All three failures give the same
    // sentence as an unknown cursor.
    if (continued.request_scope_digest != page.request_scope_digest ||
        !json_equal(continued.request_key, page.request_key) || now - continued.created > kCursorLifetime)
        return fail(kCursorHeld);
    return continued;
}

// A preview's message object: what the bridge shows of it.
Json preview_message(const Account& account, const MessagePreview& preview, std::string_view key,
                     std::string_view revision) {
    std::string subject;
    std::size_t pos = 0;
    // The subject is cut by characters, not bytes, so a multi-byte character is never split.
    // utf8_decode_at moves `pos` forward, and the loop ends early at bytes that do not decode.
    for (std::size_t kept = 0; kept < kMessageSubjectScalars && pos < preview.subject.size(); ++kept) {
        const auto scalar = utf8_decode_at(preview.subject, pos);
        if (!scalar) break;
        append_utf8(subject, *scalar);
    }
    // The object describes a snippet, not a message body: the body hash is that of the snippet,
    // the body is marked unavailable and replying is off. Both revision members start out equal,
    // as in the cache entry made alongside.
    return Json{{"id", "mail-" + std::string(key)},
                {"account_id", account.id},
                {"sender", preview.from},
                {"recipient", ""},
                {"reply_eligible", false},
                {"subject", subject},
                {"text", preview.snippet},
                {"received_at", preview.date},
                {"source_ref", "local-gmail-preview:" + account.id + ":" + preview.id},
                {"body_sha256", sha256_hex(preview.snippet)},
                {"projection_sha256", key},
                {"source_revision", revision},
                {"message_revision", revision},
                {"content_kind", "GMAIL_PREVIEW_SNIPPET"},
                {"body_available", false}};
}

bool preview_passes(const MessagePreview& preview, std::set<std::string, std::less<>>& seen) {
    // The id is checked first because it becomes part of the message key and of the source
    // reference. contains_non_token_char finds nothing wrong with empty text, so emptiness is
    // tested separately.
    if (preview.id.empty() || preview.id.size() > kPreviewIdMaxBytes || contains_non_token_char(preview.id))
        return false;
    // insert reports false for an id already in the set, so the second of two previews with one id
    // fails.
    if (!seen.insert(preview.id).second) return false;
    // Line breaks and tabs are allowed in the snippet only; the header fields must be free of
    // control characters.
    return is_bounded_text(preview.subject, kPreviewSubjectMaxScalars, false) &&
           is_bounded_text(preview.from, kPreviewFromMaxScalars, false) &&
           is_bounded_text(preview.date, kPreviewDateMaxScalars, false) &&
           is_bounded_text(preview.snippet, kPreviewSnippetMaxScalars, true);
}

// What one account's page gave: the previews added and the listed messages passed over.
struct AccountPage {
    std::size_t added = 0;
    std::size_t passed_over = 0;
};

// One account's page: its earlier previews forgotten, the page read through the
// authorised-account step, each preview checked and entered in the message cache.
tl::expected<AccountPage, std::string> fetch_account_page(MailReadContext& context, PageState& page,
                                                          const ReadInputs& inputs, const Account& account) {
    GmailService& service = *context.service;
    {
        // The block releases the lock before the page is fetched, so other reads are not held up
        // by a slow answer.
        auto state = TRY(lock_gmail_state(service));
        prune_entries_with_key(state->message_cache, account.id);
    }
    // `at` needs the account to be in the page's map; the caller tests that before calling.
    const std::string& token = page.accounts.at(account.id);
    const MailSourceCheck check = source_check_of(context);
    auto fetched = TRY(with_authorized_account(
        service, account.id, check,
        list_folder_page_with_token(service, inputs.query, inputs.folder,
                                    token.empty() ? std::nullopt : std::optional<std::string>(token),
                                    check)));
    const FolderPage& folder_page = fetched.result;
    // An account without a further page adds no token and so drops out of the next page. A token
    // that is empty, too long or holds control characters stops the whole read.
    if (const auto& next = folder_page.next_page_token) {
        if (next->empty() || next->size() > kPageTokenMaxBytes || has_control_char(*next))
            return fail(kCursorHeld);
        page.next_tokens.insert_or_assign(account.id, *next);
    }
    // Fetching takes time, so the source is checked again before the previews are entered in the
    // cache or shown.
    TRY(check_mail_source_current(context));
    // The account that was actually used must match the saved one in both id and address;
    // otherwise mail could be listed under the wrong account.
    if (fetched.account.id != account.id || fetched.account.address != account.address ||
        folder_page.previews.size() > kPagePreviewsMax)
        return fail(kPreviewHeld);
    std::set<std::string, std::less<>> seen;
    AccountPage added{.passed_over = folder_page.passed_over};
    for (const MessagePreview& preview : folder_page.previews) {
        // A preview that fails the checks ends the read and is not skipped. The passed_over count
        // comes with the fetched page and does not include such previews.
        if (!preview_passes(preview, seen)) return fail(kPreviewHeld);
        const std::string key = mail_message_key(account.id, preview.id);
        auto text = write_message_preview(preview);
        if (!text) return fail(kPreviewHeld);
        // The revision is the hash of the written preview, so a change in any written part gives a
        // new revision.
        const std::string revision = sha256_hex(*text);
        {
            auto state = TRY(lock_gmail_state(service));
            // For a preview, the source revision and the message revision are the same hash.
            // Opening the message later replaces the first with the full message's revision and
            // keeps the second.
            state->message_cache.insert_or_assign(
                "mail-" + key, std::make_shared<MessageCacheEntry>(MessageCacheEntry{
                                   account.id, preview.id, revision, revision, context.generation}));
        }
        context.messages.push_back(preview_message(account, preview, key, revision));
        ++added.added;
    }
    return added;
}

// The next page's cursor, when some account has more; then the page object.
tl::expected<void, std::string> issue_cursor(MailReadContext& context, const PageState& page,
                                             const ReadInputs& inputs) {
    Json next_cursor = nullptr;
    // This must run after all accounts are fetched, since one account with a further page is
    // enough to need a cursor.
    if (!page.next_tokens.empty()) {
        const std::string token = TRY(new_random_token());
        // The cursor is "cursor-" and 64 hex digits, 71 characters in all. It reveals nothing of
        // the provider's page tokens, which stay in the cache entry.
        const std::string cursor = "cursor-" + sha256_hex(token);
        GmailService& service = *context.service;
        const MonotonicInstant now = service.monotonic_now();
        auto state = TRY(lock_gmail_state(service));
        // Stale entries go first, so that they do not take up room under the bound when the new
        // one is inserted.
        prune_stale_scope_entries(state->cursor_cache, context, now);
        // The creation time is the moment of issue, so each cursor has a full lifetime of its own
        // however long the client has been paging. The first page has index 0, so its cursor
        // stores 1, and the page read with that cursor reports 1.
        insert_bounded(state->cursor_cache, cursor,
                       std::make_shared<CursorCacheEntry>(
                           CursorCacheEntry{.request_scope_digest = page.request_scope_digest,
                                            .created = now,
                                            .request_key = page.request_key,
                                            .next_tokens = page.next_tokens,
                                            .page_index = page.page_index + 1}),
                       kCursorCacheBound);
        next_cursor = cursor;
    }
    const Json* sent_cursor = find_member(context.request, "cursor");
    // The offset members are fixed because only the cursor moves through the list. total_cached
    // counts the messages of this read and is marked as not exact, since the provider may hold
    // more.
    context.page = Json{{"account_id", inputs.account_id ? Json(*inputs.account_id) : Json(nullptr)},
                        {"offset", 0},
                        {"limit", kPagePreviewsMax},
                        {"next_offset", nullptr},
                        {"total_cached", context.messages.size()},
                        {"cursor", sent_cursor != nullptr ? *sent_cursor : Json(nullptr)},
                        {"has_more", next_cursor.is_string()},
                        {"next_cursor", next_cursor},
                        {"page_index", page.page_index},
                        {"provider_paged", true},
                        {"total_is_exact", false},
                        {"folder", inputs.folder}};
    return {};
}

// The folders of one account: the system labels it has, then "ALL" and "ARCHIVE".
tl::expected<void, std::string> list_account_folders(MailReadContext& context, const Account& account) {
    GmailService& service = *context.service;
    const MailSourceCheck check = source_check_of(context);
    auto answer =
        TRY(with_authorized_account(service, account.id, check, list_labels_with_token(service, check)));
    const Json* labels = answer.result.is_object() ? find_member(answer.result, "labels") : nullptr;
    // A label list that is missing, not an array or too long holds the whole listing; no part of
    // it is shown.
    if (labels == nullptr || !labels->is_array() || labels->size() > kLabelsMax) return fail(kFoldersHeld);
    std::set<std::string, std::less<>> seen;
    const auto folder = [&](std::string_view id, std::string_view name, std::string_view source) {
        context.folders.push_back(Json{
            {"account_id", account.id}, {"id", id}, {"name", name}, {"source", source}, {"read_only", true}});
    };
    for (const Json& label : *labels) {
        const std::string* id = label.is_object() ? string_member(label, "id") : nullptr;
        if (id == nullptr) return fail(kFoldersHeld);
        const auto system = system_label_name(*id);
        // A label whose id is not a known system label is passed over before its type and name are
        // looked at, so a user's own label with an odd name does not stop the listing.
        if (!system) continue;
        const std::string* type = string_member(label, "type");
        const std::string* name = string_member(label, "name");
        // For a known system id the rules are strict: a wrong type, a second label with that id,
        // or a missing or unfit name fails the read. The name is only checked; the folder row
        // shows our own display name.
        if (type == nullptr || *type != "system" || !seen.insert(*id).second || name == nullptr ||
            !is_short_plain_text(*name))
            return fail(kFoldersHeld);
        folder(system->folder_id, system->display_name, "GOOGLE_SYSTEM_LABEL");
    }
    // These two are not labels of the account, so they are added for each listed account, whatever
    // labels it has.
    folder("ALL", "All mail", "NATIVE_READ_CATEGORY");
    folder("ARCHIVE", "Archive", "NATIVE_READ_CATEGORY");
    return {};
}

// The request's `generation` names this read's mail scope.
bool names_this_scope(const MailReadContext& context) {
    // A missing generation counts as a mismatch, so a request must state the scope it was made
    // for.
    const std::string* generation = string_member(context.request, "generation");
    return generation != nullptr && *generation == mail_scope_digest(context);
}

// A text member equal to `expected`.
bool member_equals(const Json& request, std::string_view key, std::string_view expected) {
    const std::string* text = string_member(request, key);
    return text != nullptr && *text == expected;
}

// "message" and "draft_save": the cached entry the request names, its revisions, a fresh
// full read, and the entry renewed under the projection's id.
tl::expected<void, std::string> read_named_message(MailReadContext& context, const ReadInputs& inputs) {
    const Json& request = context.request;
    if (!names_this_scope(context)) return fail(kPageSourceChanged);
    GmailService& service = *context.service;
    MessageCacheEntry entry;
    {
        const std::string* id = string_member(request, "id");
        auto state = TRY(lock_gmail_state(service));
        auto found = state->message_cache.find(id != nullptr ? *id : std::string());
        if (found == state->message_cache.end()) return fail(kPageSourceChanged);
        // The entry is copied so that the slow read below can run without the lock, even if the
        // cache changes meanwhile.
        entry = *found->second;
    }
    // The entry may date from before an account change; its number then differs from this read's
    // and it is not used.
    if (entry.generation != context.generation) return fail(kPageSourceChanged);
    const bool draft_save = inputs.action == "draft_save";
    // Say a preview had revision P and a full read gave F, so the entry now holds F as source and
    // P as message revision. "message" accepts either, which lets a client reopen from the list it
    // still shows. "draft_save" accepts F only, since a draft must rest on the text that was read.
    if (!member_equals(request, "source_revision", entry.source_revision) &&
        (draft_save || !member_equals(request, "source_revision", entry.message_revision)))
        return fail(kPageSourceChanged);
    if (inputs.account_id && *inputs.account_id != entry.account_id) return fail(kPageSourceChanged);

    Json projection = TRY(
        read_full_message(service, entry.account_id, entry.provider_message_id, source_check_of(context)));
    const std::string revision = *string_member(projection, "source_revision");
    // The message is read afresh, and a draft is refused if its content no longer has the revision
    // the client named. A plain "message" request simply gets the newer content.
    if (draft_save && revision != entry.source_revision) return fail(kPageSourceChanged);
    {
        auto state = TRY(lock_gmail_state(service));
        // Only the source revision is replaced. The message revision is carried over, so the
        // revision from the preview list keeps working for "message".
        state->message_cache.insert_or_assign(*string_member(projection, "id"),
                                              std::make_shared<MessageCacheEntry>(MessageCacheEntry{
                                                  entry.account_id, entry.provider_message_id, revision,
                                                  entry.message_revision, context.generation}));
    }
    context.messages.assign(1, std::move(projection));
    return {};
}

// "attachment": the record the request names, checked against the request and this
// read's scope, the message read again, the record found again, then its bytes.
tl::expected<void, std::string> read_named_attachment(MailReadContext& context) {
    const Json& request = context.request;
    if (!names_this_scope(context)) return fail(kPageSourceChanged);
    GmailService& service = *context.service;
    const std::string* attachment_id = string_member(request, "attachment_id");
    if (attachment_id == nullptr) return fail(kAttachmentHeld);
    // A copy of the record is taken, to be compared after the message has been read again.
    const AttachmentCacheEntry first = TRY(find_attachment_record(service, *attachment_id));
    // The request must name the same account, message and both revisions as the record, so an
    // attachment id alone opens nothing. The record must also come from this configuration and
    // generation. The declared size is tested here, before any bytes are fetched.
    if (!member_equals(request, "account_id", first.account_id) ||
        !member_equals(request, "id", first.local_message_id) ||
        !member_equals(request, "source_revision", first.message_revision) ||
        !member_equals(request, "attachment_revision", first.attachment_revision) ||
        first.generation != context.generation ||
        first.configuration_digest != request_scope_digest(context) ||
        first.part.declared_size > kMostDecodedAttachmentBytes)
        return fail(kAttachmentHeld);

    const Json projection = TRY(
        read_full_message(service, first.account_id, first.provider_message_id, source_check_of(context)));
    // The attachment belongs to one revision of its message; if the message reads differently now,
    // the client has to start again from the new one.
    if (*string_member(projection, "source_revision") != first.message_revision)
        return fail(kPageSourceChanged);
    // The record is looked up a second time because the cache may have changed during the read.
    // The bytes are then fetched with this newer record, not with the first copy.
    const AttachmentCacheEntry record = TRY(find_attachment_record(service, *attachment_id));
    if (record.attachment_revision != first.attachment_revision) return fail(kPageSourceChanged);

    const std::vector<std::uint8_t> bytes =
        TRY(recorded_attachment_bytes(service, record, source_check_of(context)));
    TRY(check_mail_source_current(context));
    // A view of the bytes for hashing, not a copy; `bytes` must outlive it. The hash covers the
    // decoded content, not its base64 form.
    const std::string_view byte_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    context.attachment = Json{{"schema", kAttachmentAnswerSchema},
                              {"ok", true},
                              {"source", "LOCAL_GMAIL"},
                              {"account_id", record.account_id},
                              {"id", record.local_message_id},
                              {"generation", mail_scope_digest(context)},
                              {"source_revision", record.message_revision},
                              {"delivery_available", false},
                              {"attachment",
                               {{"id", *attachment_id},
                                {"filename", record.part.filename},
                                {"mime_type", record.part.mime_type},
                                {"size", record.part.declared_size},
                                {"source_revision", record.attachment_revision},
                                {"sha256", sha256_hex(byte_text)},
                                {"data_base64", base64_encode(std::span<const std::uint8_t>(bytes))}}}};
    return {};
}

// The draft store's view holds exactly its four keys and a generation of 64 hex digits;
// its drafts: an array of at most kStoredDraftsMax.
tl::expected<const Json*, std::string> stored_drafts(const Json& view) {
    const Json* generation = find_member(view, "generation");
    const Json* drafts = find_member(view, "drafts");
    // Four members with none outside the four names means exactly those four, because an object's
    // keys are unique. match_draft_key returns true when it finds a foreign key, so true leads to
    // refusal here.
    if (!view.is_object() || view.size() != kDraftStoreKeys.size() ||
        match_draft_key(view, kDraftStoreKeys) || generation == nullptr ||
        !is_prefixed_hex_member(*generation, "", kStoreGenerationDigits) || drafts == nullptr ||
        !drafts->is_array() || drafts->size() > kStoredDraftsMax)
        return fail(kPostwellStoredDraftHeld);
    return drafts;
}

// First pass: every stored draft well formed, once per revision, to a normalised
// recipient, and bound to the saved account's address where its account is still saved.
tl::expected<void, std::string> check_stored_drafts(const Json& drafts, const std::vector<Account>& saved) {
    std::set<std::string, std::less<>> seen;
    for (const Json& draft : drafts) {
        // The projected message is not kept; only its success counts, as the test of the draft's
        // shape.
        TRY(project_postwell_message(draft));
        // The pair is written as JSON, so two different pairs cannot run together into the same
        // text. One id with two source revisions is allowed; the same id and revision twice is
        // not.
        const std::string pair = write_sorted_compact(
            Json::array({member_or_null(draft, "id"), member_or_null(draft, "source_revision")}));
        if (!seen.insert(pair).second) return fail(kPostwellStoredDraftHeld);
        const std::string* recipient = string_member(draft, "recipient");
        const std::string normalized = TRY(normalize_gmail_address(recipient != nullptr ? *recipient : ""));
        // The stored recipient must already be in normalised form. A draft that would need
        // changing is refused, not corrected.
        if (recipient == nullptr || normalized != *recipient) return fail(kStoredDraftBinding);
        const Account* account = find_by_account_id(saved, draft);
        // A draft of an account that is no longer saved is not an error. It passes here, and the
        // second pass leaves it out.
        if (account == nullptr) continue;
        if (!member_equals(draft, "account_address", account->address)) return fail(kStoredDraftBinding);
    }
    return {};
}

// "drafts" and "draft_discard": the drafts whose account is still the one they were
// saved under and whose source message reads as it did then, each source entered in the
// message cache.
tl::expected<void, std::string> read_native_drafts(MailReadContext& context,
                                                   const std::vector<Account>& saved) {
    const LoadedPostwellDrafts loaded = TRY(load_native_drafts(context));
    // No stored drafts is a success with no messages.
    if (!loaded.value) return {};
    // `drafts` refers into the loaded store, so `loaded` has to stay alive until the loop is done.
    const Json& drafts = *TRY(stored_drafts(loaded.value->get()));
    // The whole store is checked before the first message is read, so one malformed draft stops
    // the action before any provider request is made for it.
    TRY(check_stored_drafts(drafts, saved));
    for (const Json& draft : drafts) {
        const Account* account = find_by_account_id(saved, draft);
        if (account == nullptr) continue;
        const auto connected_at = non_negative_integer(member_or_null(draft, "connected_at"));
        // An account connected again carries another connected_at, so drafts saved under the
        // earlier connection are left out even though the account id matches.
        if (!connected_at || *connected_at != account->connected_at) continue;
        const std::string& provider_id = *string_member(draft, "provider_message_id");
        // A read that fails ends the whole action, while a message that reads differently from the
        // draft's record is only passed over below.
        Json projection =
            TRY(read_full_message(*context.service, account->id, provider_id, source_check_of(context)));
        if (!json_equal(projection["id"], member_or_null(draft, "id")) ||
            !json_equal(projection["source_revision"], member_or_null(draft, "source_revision")))
            continue;
        // The revision is copied out because the projection is moved into the messages at the end
        // of the loop.
        const std::string revision = projection["source_revision"].get<std::string>();
        {
            auto state = TRY(lock_gmail_state(*context.service));
            state->message_cache.insert_or_assign(
                projection["id"].get<std::string>(),
                std::make_shared<MessageCacheEntry>(
                    MessageCacheEntry{account->id, provider_id, revision, revision, context.generation}));
        }
        context.messages.push_back(std::move(projection));
    }
    return {};
}

// An account's line of the answer; a page that passed over messages counts them in its
// coverage (the member is there only then, so an ordinary answer keeps its shape).
Json account_summary(const Account& account, std::optional<AccountPage> fetched) {
    // An account that was not fetched counts 0 messages, the same as one with an empty page; the
    // reason tells the two apart.
    Json coverage{{"complete", false},
                  {"message_count", fetched ? fetched->added : 0},
                  {"reason", fetched ? kFetchedReason : kNotFetchedReason}};
    if (fetched && fetched->passed_over > 0) coverage["passed_over"] = fetched->passed_over;
    return Json{{"account_id", account.id},
                {"address", account.address},
                {"provider", "LOCAL_GMAIL"},
                {"status", "PARTIAL"},
                {"coverage", std::move(coverage)}};
}

} // namespace

bool is_owner_window_token(std::string_view token) {
    // The token must have from 1 to kOwnerWindowTokenMaxBytes bytes and no control character.
    return !token.empty() && token.size() <= kOwnerWindowTokenMaxBytes && !has_control_char(token);
}

bool account_id_unknown(const std::vector<Account>& accounts, std::string_view account_id) {
    return !account_id_present(accounts, account_id);
}

// Counts characters, not bytes: with a limit of 3, three accented letters pass although they take
// more than 3 bytes, and a fourth fails. Bytes that do not decode as UTF-8 fail at once, and empty
// text passes. With `line_breaks`, tab, line feed and carriage return are allowed but still count.
bool is_bounded_text(std::string_view text, std::size_t max_scalars, bool line_breaks) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar || ++count > max_scalars) return false;
        const bool allowed_break = line_breaks && (*scalar == U'\t' || *scalar == U'\n' || *scalar == U'\r');
        if (is_control_scalar(*scalar) && !allowed_break) return false;
    }
    return true;
}

// True when some character is outside letters, digits, "_" and "-". Empty text gives false, so a
// caller that needs a non-empty token must test for that as well.
bool contains_non_token_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !is_ascii_letter_or_digit(c) && c != '_' && c != '-'; });
}

bool is_short_plain_text(std::string_view text) {
    return text.size() <= kFolderNameMaxBytes && !has_control_char(text);
}

bool match_draft_key(const Json& object, std::span<const std::string_view> names) {
    // False means that no foreign key was found, and a value that is not an object also gives
    // false. The caller has to test the kind itself.
    if (!object.is_object()) return false;
    return std::any_of(object.items().begin(), object.items().end(),
                       [&](const auto& item) { return !is_one_of(item.key(), names); });
}

const Account* find_by_account_id(const std::vector<Account>& accounts, const Json& draft) {
    const std::string* id = string_member(draft, "account_id");
    // A draft without a text account id is treated like one whose account is not saved: both give
    // null.
    return id != nullptr ? find_account_by_id(accounts, *id) : nullptr;
}

const Account* find_account_by_id(const std::vector<Account>& accounts, std::string_view account_id) {
    return find_saved_account(accounts, account_id);
}

// Compares the ids as JSON values, so the request's id has to match in kind as well as in text.
bool find_preview_by_id(const std::vector<Json>& messages, const Json& request) {
    const Json& id = member_or_null(request, "id");
    return std::any_of(messages.begin(), messages.end(),
                       [&](const Json& message) { return json_equal(member_or_null(message, "id"), id); });
}

// The separator keeps the two ids apart: "ab" with "c" is hashed as "ab|c" and "a" with "bc" as
// "a|bc". The result names a message without showing the account or provider id, and is the same
// each time the message is listed.
std::string mail_message_key(std::string_view account_id, std::string_view message_id) {
    std::string text(kMessageKeyPrefix);
    text.append(account_id).append("|").append(message_id);
    return sha256_hex(text);
}

tl::expected<std::unique_ptr<MailReadContext>, std::string>
handle_mail_read_request(const std::shared_ptr<GmailService>& service, std::string_view window_label,
                         const Json& request, bool setup_complete,
                         std::shared_ptr<const OwnerWindowBinding> owner) {
    // Nothing is loaded before these checks pass, so a refused caller causes no configuration read
    // and no provider request.
    TRY(check_read_request(*service, window_label, request, setup_complete, owner.get()));
    std::vector<Account> saved;
    auto context = TRY(build_read_context(service, request, std::move(owner), saved));
    const ReadInputs inputs = read_inputs(request);
    const bool paged = inputs.action == "inbox" || inputs.action == "search";

    std::optional<PageState> page;
    // The page is settled before the account loop, so a bad cursor fails before any account is
    // fetched.
    if (paged) page = TRY(check_page(*context, inputs, saved));
    // Each saved account gets a summary line, whatever the action. Only those in the page's map
    // are fetched; the rest are reported as not fetched in this read.
    for (const Account& account : saved) {
        TRY(check_mail_source_current(*context));
        std::optional<AccountPage> fetched;
        if (page && page->accounts.contains(account.id))
            fetched = TRY(fetch_account_page(*context, *page, inputs, account));
        context->accounts.push_back(account_summary(account, fetched));
    }
    // Must follow the loop, which collects the next tokens and the messages that the page object
    // counts.
    if (page) TRY(issue_cursor(*context, *page, inputs));
    if (inputs.action == "folders")
        for (const Account& account : saved)
            if (covers(inputs, account)) TRY(list_account_folders(*context, account));
    if (inputs.action == "message" || inputs.action == "draft_save")
        TRY(read_named_message(*context, inputs));
    if (inputs.action == "attachment") TRY(read_named_attachment(*context));
    if (inputs.action == "drafts" || inputs.action == "draft_discard")
        TRY(read_native_drafts(*context, saved));
    // The request must name a draft that is still listed after the checks above. This read only
    // confirms that; it does not remove the draft.
    if (inputs.action == "draft_discard" && !find_preview_by_id(context->messages, request))
        return fail(kPageSourceChanged);
    // A last check, so that a context gathered while the accounts were changing is not handed out.
    TRY(check_mail_source_current(*context));
    return context;
}

tl::expected<std::unique_ptr<MailReadContext>, std::string>
mail_read_command(Json request, std::shared_ptr<GmailService> service, bool setup_complete,
                  std::shared_ptr<const OwnerWindowBinding> owner) {
    // The window label is fixed, so for this entry the window rule is met by the caller's choice
    // of function; the owner checks still apply.
    auto result = handle_mail_read_request(service, "main", request, setup_complete, std::move(owner));
    // Drops this call's share of the service before returning. On success the context holds a
    // share of its own, so the service outlives the call.
    service.reset();
    return result;
}

} // namespace selka
