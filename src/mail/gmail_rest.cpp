/*
 * Turns each mail API call into an HTTP request, sends it with the bearer token and checks the
 * answer. A folder page is the longest path: one list request gives the ids, then each id costs a
 * metadata request, and the folder's table row decides both the query sent and which answers are
 * kept. Reads go through get, while send_message builds its own request because it carries a body
 * and has its own time limits. Where a method takes a source check, it runs before each request
 * and again before an accepted answer is used, and its failure text ends the call.
 */
#include "mail/gmail_rest.hpp"

#include <array>
#include <set>
#include <span>
#include <utility>

#include "mail/google_provider.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "postwell/postwell_message.hpp"

namespace selka {
namespace {

constexpr std::string_view kMessagesPath = "/gmail/v1/users/me/messages";
constexpr std::string_view kLabelsPath = "/gmail/v1/users/me/labels";
constexpr std::string_view kSendPath = "/gmail/v1/users/me/messages/send";
constexpr std::string_view kArchiveExclusions = "-in:inbox -in:spam -in:trash";
// Must stay in step with kFolderPageSize: list_folder_page refuses a list answer with more entries
// than that, so raising only this text would make full pages fail.
constexpr std::string_view kPageSizeText = "20";

// Each row gives the name callers pass, the provider's label, whether spam and trash are asked
// for, and the archive rule. Name and label differ only for PROVIDER_DRAFTS. The array size must
// equal the number of rows: a spare element would have an empty name, which find_mail_folder would
// then match for an empty argument.
constexpr std::array<MailFolder, 9> kMailFolders{{
    {"INBOX", "INBOX", false, false},
    {"SENT", "SENT", false, false},
    {"STARRED", "STARRED", false, false},
    {"IMPORTANT", "IMPORTANT", false, false},
    {"SPAM", "SPAM", true, false},
    {"TRASH", "TRASH", true, false},
    {"PROVIDER_DRAFTS", "DRAFT", false, false},
    {"ALL", "", false, false},
    {"ARCHIVE", "", false, true},
}};

// The way back from a provider label to a folder, so DRAFT gives PROVIDER_DRAFTS. Each folder_id
// has to be a name in kMailFolders, or find_mail_folder would not know it. ALL and ARCHIVE have no
// label and so no row.
constexpr std::array<std::pair<std::string_view, SystemLabel>, 7> kSystemLabels{{
    {"INBOX", {"INBOX", "Inbox"}},
    {"SENT", {"SENT", "Sent"}},
    {"STARRED", {"STARRED", "Starred"}},
    {"IMPORTANT", {"IMPORTANT", "Important"}},
    {"SPAM", {"SPAM", "Spam"}},
    {"TRASH", {"TRASH", "Trash"}},
    {"DRAFT", {"PROVIDER_DRAFTS", "Gmail drafts"}},
}};

// A label list's keep rule: labelled folders need their label; ALL leaves out spam and
// trash; ARCHIVE leaves out the inbox as well, whatever the search text did at the
// provider.
bool keeps(const MailFolder& folder, std::span<const std::string> labels) {
    // The label was already sent in the query, but it is tested again on the metadata answer,
    // which is fetched later: a message that lost the label in between is dropped.
    if (!folder.label.empty()) return str_in_list(folder.label, labels);
    if (str_in_list("SPAM", labels) || str_in_list("TRASH", labels)) return false;
    // Reached only by ALL and ARCHIVE. A message labelled INBOX and STARRED is kept by ALL and
    // dropped by ARCHIVE.
    return !folder.archive || !str_in_list("INBOX", labels);
}

// Control characters removed, then the first `max_scalars` scalar values kept.
std::string clean_and_clip(std::string_view text, std::size_t max_scalars) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size() && kept < max_scalars) {
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar) break; // JSON texts are valid UTF-8: nothing further to read
        // The decoder has already moved pos on, so continue cannot loop forever. A removed
        // character does not use up the limit: with a limit of 2, "a", a control character and "b"
        // still give "ab".
        if (is_control_scalar(*scalar)) continue;
        append_utf8(out, *scalar);
        ++kept;
    }
    return out;
}

// The view points into the Json value and is valid only while that value lives. get_ref matters
// here: a plain get would return a temporary string and leave the view dangling. A missing value
// or another type reads as empty.
std::string_view string_or_empty(const Json* value) {
    return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                  : std::string_view();
}

// The value of the first header whose name equals `name` under ASCII case folding.
std::string_view first_header(const Json& headers, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    for (const Json& header : headers) {
        const std::string* header_name = header.is_object() ? string_member(header, "name") : nullptr;
        if (header_name == nullptr || header_name->size() != wanted.size() ||
            ascii_lower(*header_name) != wanted)
            continue;
        // The first match decides: if its value is missing or not a string, the result is empty
        // and later headers of the same name are not tried.
        return string_or_empty(find_member(header, "value"));
    }
    return {};
}

// Expects a URL without a query. The pairs are a list and not a map because a name may repeat, as
// metadataHeaders does, and the order is kept. An empty list leaves the URL as it was.
std::string with_query(std::string url, const std::vector<std::pair<std::string_view, std::string>>& query) {
    char separator = '?';
    for (const auto& [name, value] : query) {
        url.push_back(separator);
        append_form_urlencoded(url, name);
        url.push_back('=');
        append_form_urlencoded(url, value);
        separator = '&';
    }
    return url;
}

std::string api_url(std::string_view path) {
    std::string url(google::kGmailApiBase);
    url.append(path);
    return url;
}

tl::expected<void, std::string> run_check(const MailSourceCheck& check) {
    // Calling an empty std::function would throw, so a caller that gives no check counts as
    // passing.
    if (!check) return {};
    if (auto failure = check()) return tl::make_unexpected(std::move(*failure));
    return {};
}

// The labels of a metadata answer: absent is none; otherwise an array of admitted labels.
tl::expected<std::vector<std::string>, std::string> message_labels(const Json& answer) {
    std::vector<std::string> labels;
    const Json* ids = find_member(answer, "labelIds");
    if (ids == nullptr) return labels;
    if (!ids->is_array() || ids->size() > kLabelsPerMessageMax)
        return tl::make_unexpected(std::string(kFoldersHeld));
    labels.reserve(ids->size());
    for (const Json& label : *ids) {
        auto admitted = folders_held(label);
        // One refused label fails the whole answer instead of being skipped, so keeps never
        // decides on an incomplete list.
        if (!admitted) return tl::make_unexpected(admitted.error());
        labels.emplace_back(*admitted);
    }
    return labels;
}

// Gives three results: no token when the member is absent, which means the last page; the token;
// or kCursorHeld for one that cannot be used.
tl::expected<std::optional<std::string>, std::string>
next_token(const Json& answer, const std::optional<std::string>& page_token) {
    const Json* next = find_member(answer, "nextPageToken");
    if (next == nullptr) return std::optional<std::string>();
    if (!next->is_string()) return tl::make_unexpected(std::string(kCursorHeld));
    const auto& text = next->get_ref<const std::string&>();
    // A token equal to the one just sent would bring the same page again, and a caller following
    // tokens would never finish.
    if (text.empty() || text.size() > kPageTokenMaxBytes || has_control_char(text) ||
        (page_token && *page_token == text))
        return tl::make_unexpected(std::string(kCursorHeld));
    return std::optional<std::string>(text);
}

} // namespace

// Names match exactly, case included. The pointer leads into the constant table, so it stays valid
// for the whole run; an unknown name gives null.
const MailFolder* find_mail_folder(std::string_view name) {
    for (const MailFolder& folder : kMailFolders)
        if (folder.name == name) return &folder;
    return nullptr;
}

std::optional<SystemLabel> system_label_name(std::string_view label_id) {
    for (const auto& [id, label] : kSystemLabels)
        if (id == label_id) return label;
    return std::nullopt;
}

tl::expected<std::string, std::string> write_message_preview(const MessagePreview& preview) {
    std::string out;
    const std::array<std::pair<std::string_view, const std::string*>, 5> members{
        {{"id", &preview.id},
         {"subject", &preview.subject},
         {"from", &preview.from},
         {"date", &preview.date},
         {"snippet", &preview.snippet}}};
    // The opening brace serves as the first separator and commas follow, giving
    // {"id":"a","subject":"b" and so on. This works because the member list is never empty.
    char separator = '{';
    for (const auto& [name, value] : members) {
        // A text that is not valid UTF-8 fails the whole preview; the part already written is
        // discarded with the local string.
        if (!is_valid_utf8(*value)) return tl::make_unexpected(std::string(kPreviewHeld));
        out.push_back(separator);
        append_json_string(out, name);
        out.push_back(':');
        append_json_string(out, *value);
        separator = ',';
    }
    out.push_back('}');
    return out;
}

std::vector<std::pair<std::string_view, std::string>>
folder_list_query(const MailFolder& folder, std::string_view search_text,
                  const std::optional<std::string>& page_token) {
    std::vector<std::pair<std::string_view, std::string>> query{{"maxResults", std::string(kPageSizeText)}};
    if (!folder.label.empty()) query.emplace_back("labelIds", std::string(folder.label));
    std::string q;
    // The parentheses make the exclusions apply to the whole search: "a OR b" becomes "(a OR b)
    // -in:inbox -in:spam -in:trash". Without them an OR could leave the exclusions tied to one
    // side.
    if (folder.archive && !search_text.empty()) {
        q.reserve(search_text.size() + kArchiveExclusions.size() + 3);
        q.append("(").append(search_text).append(") ").append(kArchiveExclusions);
    } else if (folder.archive) {
        q = std::string(kArchiveExclusions);
    } else {
        q = std::string(search_text);
    }
    // An empty search sends no q at all, so ALL without search text or page token asks only for
    // maxResults.
    if (!q.empty()) query.emplace_back("q", std::move(q));
    if (folder.include_spam_trash) query.emplace_back("includeSpamTrash", "true");
    if (page_token) query.emplace_back("pageToken", *page_token);
    return query;
}

// Rounds up to chunks begun. With the default limits a body of 600,000 bytes counts as 3 chunks of
// 262,144, giving 15,000 + 3 × 1,000 = 18,000 ms; an empty body gets the base alone. A chunk size
// of zero is taken as 1 to avoid dividing by zero.
std::chrono::milliseconds gmail_send_whole_bound(const GmailSendLimits& limits, std::size_t body_bytes) {
    const std::size_t chunk = limits.chunk_bytes == 0 ? 1 : limits.chunk_bytes;
    const auto chunks = static_cast<std::chrono::milliseconds::rep>((body_bytes + chunk - 1) / chunk);
    return limits.base + limits.per_chunk * chunks;
}

tl::expected<Json, std::string> GmailRestClient::get(std::string_view access_token, std::string url,
                                                     std::size_t bound,
                                                     std::shared_ptr<HttpConnectionShare> share) const {
    // The same bound goes into the request and to the reader of the answer, so callers state it
    // once.
    HttpRequest request = google_request("GET", std::move(url), bound, limits_);
    request.connection_share = std::move(share);
    auto outcome = send_with_bearer(*transport_, request, access_token);
    return read_google_json_response(std::move(outcome), bound);
}

tl::expected<FolderPage, std::string>
GmailRestClient::list_folder_page(std::string_view access_token, std::string_view search_text,
                                  std::string_view folder_name, const std::optional<std::string>& page_token,
                                  const MailSourceCheck& source_check) const {
    // An unknown folder fails here, before the source check or any request has run.
    const MailFolder* folder = find_mail_folder(folder_name);
    if (folder == nullptr) return tl::make_unexpected(std::string(kFoldersHeld));
    std::string list_url =
        with_query(api_url(kMessagesPath), folder_list_query(*folder, search_text, page_token));

    // The page's requests share one connection, dropped when the call ends.
    const auto share = make_http_connection_share();
    TRY(run_check(source_check));
    auto list = get(access_token, std::move(list_url), kListAnswerBound, share);
    if (!list) return tl::make_unexpected(list.error());
    // The source may have changed while the request was under way, so the answer is not used until
    // the check has passed again.
    TRY(run_check(source_check));

    std::vector<std::string> ids;
    // An absent list is an empty page, not an error, and its next token is still read.
    if (const Json* messages = find_member(*list, "messages"); messages != nullptr) {
        if (!messages->is_array() || messages->size() > kFolderPageSize)
            return tl::make_unexpected(std::string(kPreviewHeld));
        // One set serves all entries, so each id can be judged against those before it.
        std::set<std::string> seen;
        for (const Json& entry : *messages) {
            auto id = local_gmail_preview_held(entry, seen);
            if (!id) return tl::make_unexpected(id.error());
            ids.emplace_back(*id);
        }
    }
    FolderPage page;
    // Judged before the metadata requests, so a bad cursor does not cost up to 20 further calls.
    auto next = next_token(*list, page_token);
    if (!next) return tl::make_unexpected(next.error());
    page.next_page_token = std::move(*next);

    for (const std::string& id : ids) {
        TRY(run_check(source_check));
        std::string url = std::string(api_url(kMessagesPath)).append("/").append(id);
        url = with_query(std::move(url), {{"format", "metadata"},
                                          {"metadataHeaders", "From"},
                                          {"metadataHeaders", "Subject"},
                                          {"metadataHeaders", "Date"}});
        auto answer = get(access_token, std::move(url), kMetadataAnswerBound, share);
        // Only an answer over its bound is passed over and counted. Any other failure ends the
        // call, and the previews already built are lost with it.
        if (!answer && answer.error() == kGoogleDataTooLarge) {
            ++page.passed_over;
            continue;
        }
        if (!answer) return tl::make_unexpected(answer.error());
        TRY(run_check(source_check));
        const std::string* answer_id = string_member(*answer, "id");
        // The answer must name the message asked for, or a row could show one message's texts
        // under another's id.
        if (answer_id == nullptr || *answer_id != id) return tl::make_unexpected(std::string(kPreviewHeld));
        auto labels = message_labels(*answer);
        if (!labels) return tl::make_unexpected(labels.error());
        // Dropped without being counted in passed_over. A page can therefore hold few or no
        // previews and still have a next token, so callers must go by the token to find the end.
        if (!keeps(*folder, *labels)) continue;
        const Json* payload = find_member(*answer, "payload");
        const Json* headers = payload != nullptr ? find_member(*payload, "headers") : nullptr;
        if (headers == nullptr || !headers->is_array()) return tl::make_unexpected(std::string(kPreviewHeld));
        // Tabs become spaces before cleaning, since clean_and_clip would remove them as control
        // characters and join the words on either side. A header that is absent gives an empty
        // text, not a failure.
        page.previews.push_back(MessagePreview{
            .id = id,
            .subject = clean_and_clip(header_tabs_as_spaces(first_header(*headers, "Subject")),
                                      kPreviewSubjectScalars),
            .from =
                clean_and_clip(header_tabs_as_spaces(first_header(*headers, "From")), kPreviewFromScalars),
            .date =
                clean_and_clip(header_tabs_as_spaces(first_header(*headers, "Date")), kPreviewDateScalars),
            .snippet =
                clean_and_clip(string_or_empty(find_member(*answer, "snippet")), kPreviewSnippetScalars),
        });
    }
    return page;
}

tl::expected<Json, std::string> GmailRestClient::get_full_message(std::string_view access_token,
                                                                  std::string_view message_id) const {
    // The id is appended to the path without encoding, so it has to pass this test first.
    if (!is_gmail_id_text(message_id, kMessageIdMaxBytes))
        return tl::make_unexpected(std::string(kMessageHeld));
    std::string url = api_url(kMessagesPath).append("/").append(message_id);
    return get(access_token, with_query(std::move(url), {{"format", "full"}}), kFullMessageAnswerBound);
}

tl::expected<Json, std::string> GmailRestClient::list_labels(std::string_view access_token,
                                                             const MailSourceCheck& source_check) const {
    TRY(run_check(source_check));
    auto answer = get(access_token, api_url(kLabelsPath), kLabelsAnswerBound);
    if (!answer) return answer;
    TRY(run_check(source_check));
    return answer;
}

tl::expected<Json, std::string> GmailRestClient::get_attachment(std::string_view access_token,
                                                                std::string_view message_id,
                                                                std::string_view attachment_id,
                                                                const MailSourceCheck& source_check) const {
    // Both ids become parts of the path. They are tested before the source check, so a bad id
    // never runs the callback.
    if (!is_gmail_id_text(message_id, kMessageIdMaxBytes) ||
        !is_gmail_id_text(attachment_id, kMostAttachmentIdBytes))
        return tl::make_unexpected(std::string(kAttachmentHeld));
    TRY(run_check(source_check));
    std::string url = api_url(kMessagesPath);
    url.append("/").append(message_id).append("/attachments/").append(attachment_id);
    auto answer = get(access_token, std::move(url), kAttachmentAnswerBound);
    if (!answer) return answer;
    TRY(run_check(source_check));
    return answer;
}

tl::expected<Json, std::string>
GmailRestClient::send_message(std::string_view access_token, std::string_view raw_message,
                              const std::optional<std::string>& thread_id) const {
    // The limit is on the raw message, before base64 adds a third: the largest allowed, 33,554,432
    // bytes, grows to about 44.7 million characters.
    if (raw_message.empty() || raw_message.size() > kSendRawMaxBytes ||
        (thread_id && !is_gmail_id_text(*thread_id, kMessageIdMaxBytes)))
        return tl::make_unexpected(std::string(kSendPayloadHeld));
    std::string body = "{\"raw\":";
    append_json_string(body, base64url_encode(raw_message));
    if (thread_id) {
        body.append(",\"threadId\":");
        append_json_string(body, *thread_id);
    }
    body.push_back('}');

    HttpRequest request = google_request("POST", api_url(kSendPath), kSendAnswerBound, limits_);
    // Set after google_request, because these three replace the time limits it was given for
    // ordinary calls.
    request.connect_timeout = send_limits_.connect;
    request.low_speed_time = send_limits_.stall;
    // Measured on the encoded body, and before the body is moved into the request, when its size
    // would be lost. The largest message makes 171 chunks, so 186 seconds with the default limits.
    request.total_timeout = gmail_send_whole_bound(send_limits_, body.size());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.has_body = true;
    auto outcome = send_with_bearer(*transport_, request, access_token);
    // Wiped before the outcome is examined, so a failed send overwrites the message text just as a
    // successful one does.
    wipe_text_storage(request.body);
    return read_google_json_response(std::move(outcome), kSendAnswerBound);
}

} // namespace selka
