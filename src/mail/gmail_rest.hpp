#pragma once

// The mail API's calls with an access token: a folder page of message previews, one full
// message, the label list, one attachment and the sending of a message. Each request goes
// through the provider transport to the fixed API base with the provider's time budget,
// no redirect and a byte bound on its answer, and every answer is checked before any of
// it is used. Nothing here keeps state between calls or writes anywhere.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_message.hpp"
#include "mail/google_client.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kFoldersHeld = "POSTWELL_FOLDERS_HELD";
inline constexpr std::string_view kPreviewHeld = "POSTWELL_LOCAL_GMAIL_PREVIEW_HELD";
inline constexpr std::string_view kCursorHeld = "POSTWELL_CURSOR_HELD";
inline constexpr std::string_view kMessageHeld = "POSTWELL_LOCAL_GMAIL_MESSAGE_HELD";
inline constexpr std::string_view kSendPayloadHeld = "POSTWELL_SEND_PAYLOAD_HELD";

inline constexpr std::size_t kFolderPageSize = 20;
inline constexpr std::size_t kListAnswerBound = 65'536;
// A listing row is cut from its headers, so one long header must not hold the page: a
// metadata answer may be as large as a whole message's (the row keeps its first
// characters); a message past even that can be neither listed nor opened, and its page
// passes over it and counts it.
inline constexpr std::size_t kMetadataAnswerBound = 1'048'576;
inline constexpr std::size_t kFullMessageAnswerBound = 1'048'576;
inline constexpr std::size_t kLabelsAnswerBound = 1'048'576;
// The largest attachment read (5 MiB) in base64, plus room for the answer around it.
inline constexpr std::size_t kAttachmentAnswerBound = 5'242'880 * 4 / 3 + 65'536;
inline constexpr std::size_t kSendAnswerBound = 32'768;
inline constexpr std::size_t kSendRawMaxBytes = 33'554'432;
inline constexpr std::size_t kMessageIdMaxBytes = 128;
inline constexpr std::size_t kPageTokenMaxBytes = 4096;
inline constexpr std::size_t kLabelMaxBytes = 128;
inline constexpr std::size_t kLabelsPerMessageMax = 1000;
inline constexpr std::size_t kPreviewSubjectScalars = 512;
inline constexpr std::size_t kPreviewFromScalars = 254;
inline constexpr std::size_t kPreviewDateScalars = 128;
inline constexpr std::size_t kPreviewSnippetScalars = 1024;

// One message of a folder page: texts cleaned of control characters and clipped.
struct MessagePreview {
    std::string id;
    std::string subject;
    std::string from;
    std::string date;
    std::string snippet;
};

struct FolderPage {
    std::vector<MessagePreview> previews; // in the list answer's order, skipped ones left out
    std::optional<std::string> next_page_token;
    // Listed messages whose metadata answer was over its bound: not in `previews`.
    std::size_t passed_over = 0;
};

// Run by a long call between its requests: nothing when the caller's source still holds,
// else the failure text that ends the call unchanged.
using MailSourceCheck = std::function<std::optional<std::string>()>;

// A mailbox folder of the reads: what the list request sends and which listed messages
// it keeps.
struct MailFolder {
    std::string_view name;
    std::string_view label; // "labelIds" sent and required; empty for ALL and ARCHIVE
    bool include_spam_trash = false;
    bool archive = false; // the search text is grouped before the exclusions
};
const MailFolder* find_mail_folder(std::string_view name);

// The folder id and display name of a system label, or nothing for any other label.
struct SystemLabel {
    std::string_view folder_id;
    std::string_view display_name;
};
std::optional<SystemLabel> system_label_name(std::string_view label_id);

// Compact JSON with the members in the order id, subject, from, date, snippet: the text
// the folder pages hash, so its form is fixed.
tl::expected<std::string, std::string> write_message_preview(const MessagePreview& preview);

// The query of a folder's list request, in the order sent.
std::vector<std::pair<std::string_view, std::string>>
folder_list_query(const MailFolder& folder, std::string_view search_text,
                  const std::optional<std::string>& page_token);

// The bounds of one send. Connecting keeps the provider's limit; an upload that moves
// nothing for `stall` ends; the whole exchange may last `base` plus `per_chunk` for every
// `chunk_bytes` of the body (begun), so a large message on a slow link still completes.
struct GmailSendLimits {
    std::chrono::milliseconds connect{5'000};
    std::chrono::seconds stall{15};
    std::chrono::milliseconds base{15'000};
    std::chrono::milliseconds per_chunk{1'000};
    std::size_t chunk_bytes = 256 * 1024;
};
std::chrono::milliseconds gmail_send_whole_bound(const GmailSendLimits& limits, std::size_t body_bytes);

// The mail API's calls through one transport; each call is independent.
class GmailRestClient {
public:
    explicit GmailRestClient(std::shared_ptr<HttpTransport> transport, GoogleRequestLimits limits = {},
                             GmailSendLimits send_limits = {})
        : transport_(std::move(transport)), limits_(limits), send_limits_(send_limits) {}

    tl::expected<FolderPage, std::string>
    list_folder_page(std::string_view access_token, std::string_view search_text, std::string_view folder,
                     const std::optional<std::string>& page_token, const MailSourceCheck& source_check) const;
    tl::expected<Json, std::string> get_full_message(std::string_view access_token,
                                                     std::string_view message_id) const;
    tl::expected<Json, std::string> list_labels(std::string_view access_token,
                                                const MailSourceCheck& source_check) const;
    tl::expected<Json, std::string> get_attachment(std::string_view access_token, std::string_view message_id,
                                                   std::string_view attachment_id,
                                                   const MailSourceCheck& source_check) const;
    tl::expected<Json, std::string> send_message(std::string_view access_token, std::string_view raw_message,
                                                 const std::optional<std::string>& thread_id) const;

private:
    tl::expected<Json, std::string> get(std::string_view access_token, std::string url, std::size_t bound,
                                        std::shared_ptr<HttpConnectionShare> share = {}) const;

    std::shared_ptr<HttpTransport> transport_;
    GoogleRequestLimits limits_;
    GmailSendLimits send_limits_;
};

} // namespace selka
