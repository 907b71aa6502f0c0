/*
 * Builds the complete message text of an outgoing mail and freezes it together with its inputs.
 * build_outgoing_mime checks the authored content, the context and the attachments in that order,
 * stops at the first failure, then makes the preview and writes the message from it. Because the
 * writer takes addresses, subject and body from the preview, what is shown and what is written
 * come from the same values. The writing functions do not repeat the checks and depend on their
 * having run. Date, Message-ID and part boundary derive from the creation time and operation id,
 * so equal inputs give equal bytes.
 */
#include "outgoing/outgoing_mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace selka::outgoing {
namespace {

using Fail = tl::unexpected<OutgoingError>;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::size_t kOperationIdDigits = 32;
constexpr std::size_t kHexDigest = 64;
// Counted over To, Cc and Bcc together.
constexpr std::size_t kMaxRecipients = 100;
constexpr std::size_t kMaxSubjectChars = 512;
constexpr std::size_t kMaxBodyChars = 16'384;
constexpr std::size_t kMaxHeaderLineBytes = 78;
// 42 bytes become 56 base64 characters without padding; with the 12 characters of the encoded-word
// frame and the 9 of "Subject: " the first line has 77, just under the 78 above. The next multiple
// of three, 45, would give 81.
constexpr std::size_t kSubjectWordBytes = 42;
constexpr std::size_t kBase64LineChars = 76;
constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::uint64_t kSecondsPerHour = 3'600;
constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::string_view kBoundaryPrefix = "selka_";
constexpr std::string_view kForwardedLine = "---------- Forwarded message ----------";

Fail fail(std::string_view code) {
    return Fail(OutgoingError(code));
}

// Also false when the text yields no character count at all, so callers need no separate test for
// that.
bool within_chars(std::string_view text, std::size_t max_chars) {
    const auto chars = utf8_scalar_count(text);
    return chars && *chars <= max_chars;
}

// Checks 1 to 11: the account, the operation and the authored content.
tl::expected<void, OutgoingError> check_authored(const AccountData& account, const DraftInput& draft,
                                                 std::string_view operation_id, std::uint64_t created_at) {
    if (!is_valid_operation_id(account.id)) return fail(kInvalidNativeAccount);
    if (!is_valid_mail_address(account.address) || !is_lower_hex(account.generation, kHexDigest))
        return fail(kInvalidNativeAccount);
    if (!is_lower_hex(operation_id, kOperationIdDigits)) return fail("INVALID_OPERATION");
    if (created_at >= kCreatedAtLimit) return fail("INVALID_OPERATION");
    const std::size_t recipients = draft.to.size() + draft.cc.size() + draft.bcc.size();
    if (recipients == 0 || recipients > kMaxRecipients) return fail("INVALID_AUTHORED_CONTENT");
    if (!within_chars(draft.subject, kMaxSubjectChars)) return fail("INVALID_AUTHORED_CONTENT");
    if (has_control_char(draft.subject)) return fail("INVALID_AUTHORED_CONTENT");
    // The limit applies to the owner's own text. A forwarded message is joined to it only later,
    // in make_preview, and is not counted here.
    if (!within_chars(draft.body, kMaxBodyChars)) return fail("INVALID_AUTHORED_CONTENT");
    if (trim_unicode_whitespace(draft.body).empty()) return fail("INVALID_AUTHORED_CONTENT");
    if (!has_only_line_controls(draft.body)) return fail("INVALID_AUTHORED_CONTENT");
    std::set<std::string> seen;
    for (const auto* list : {&draft.to, &draft.cc, &draft.bcc})
        for (const std::string& recipient : *list)
            if (!is_valid_mail_address(recipient) || !seen.insert(ascii_lower(recipient)).second)
                return fail("INVALID_RECIPIENT");
    return {};
}

// Checks 12 to 15: the reply or forward context.
tl::expected<void, OutgoingError> check_context(const AccountData& account,
                                                const std::optional<ContextData>& context,
                                                const DraftInput& draft) {
    // True when kind and context disagree. A compose without context gives true != true and
    // passes; a compose with one gives true != false, and a reply without one false != true, and
    // both fail. The dereferences below rely on this.
    if ((draft.kind == Kind::COMPOSE) != !context.has_value()) return fail("CONTEXT_REQUIRED_OR_UNEXPECTED");
    if (draft.kind == Kind::COMPOSE) return {};
    if (!check_context_data(*context)) return fail(kInvalidNativeContext);
    // The source message must belong to the account that sends, or a reply or forward could carry
    // content from one mailbox into another.
    if (account_fingerprint(account) != context->account_fingerprint) return fail("SOURCE_ACCOUNT_MISMATCH");
    // A forward is done here: its recipients are the owner's choice. Only a reply is tied to the
    // address in its context.
    if (draft.kind != Kind::REPLY) return {};
    // The comparison with reply_to is exact, letter case included, and a reply with any Cc or Bcc
    // is refused.
    if (!is_valid_mail_address(context->reply_to) || !is_valid_message_id(context->message_id) ||
        draft.to.size() != 1 || draft.to.front() != context->reply_to || !draft.cc.empty() ||
        !draft.bcc.empty())
        return fail("REPLY_TARGET_MISMATCH");
    return {};
}

// Checks 16 and 17: the blobs the draft lists, resolved among the candidates in its order.
tl::expected<std::vector<BlobData>, OutgoingError> attach_blobs(const AccountData& account,
                                                                const DraftInput& draft,
                                                                std::span<const BlobData> candidates,
                                                                const AttachmentLimits& limits) {
    if (candidates.size() > kMaxCandidateBlobs || draft.blob_ids.size() > limits.max_count)
        return fail("ATTACHMENT_LIMIT");
    const std::string fingerprint = account_fingerprint(account);
    // The views point into draft.blob_ids, which outlives this set.
    std::set<std::string_view> listed;
    std::vector<BlobData> attached;
    std::uint64_t total = 0;
    for (const std::string& id : draft.blob_ids) {
        if (!is_valid_operation_id(id) || !listed.insert(id).second) return fail("INVALID_BLOB_REFERENCE");
        auto is_listed = [&id](const BlobData& blob) { return blob.id == id; };
        const auto found = std::find_if(candidates.begin(), candidates.end(), is_listed);
        if (found == candidates.end()) return fail("MISSING_NATIVE_BLOB");
        // The search goes on behind the first match, because two candidates with one id would
        // leave it open which bytes get attached.
        if (std::find_if(found + 1, candidates.end(), is_listed) != candidates.end())
            return fail("AMBIGUOUS_NATIVE_BLOB");
        if (auto checked = check_blob_data(*found); !checked) return Fail(checked.error());
        const std::uint64_t size = found->bytes.size();
        // Tested before the addition, since an unsigned sum would wrap to a small number and slip
        // under the total limit.
        if (total > UINT64_MAX - size) return fail("ATTACHMENT_LIMIT");
        total += size;
        if (found->account_fingerprint != fingerprint) return fail("ATTACHMENT_LIMIT_OR_SCOPE");
        // The total is a running one, so the first blob that crosses it stops the loop. Sizes
        // equal to a limit still pass.
        if (size > limits.max_item_bytes || total > limits.max_total_bytes)
            return fail("ATTACHMENT_LIMIT_OR_SCOPE");
        // Appended in the order of the draft, which becomes the order of the parts in the message.
        // Candidates the draft does not list are left out without being checked.
        attached.push_back(*found);
    }
    return attached;
}

Preview make_preview(const AccountData& account, const std::optional<ContextData>& context,
                     const DraftInput& draft, std::span<const BlobData> attached) {
    Preview preview{draft.kind, account.address, draft.to,   draft.cc,
                    draft.bcc,  draft.subject,   draft.body, {}};
    // The draft keeps only the owner's text, while the preview holds the joined body. The message
    // is written from the preview, so without this step the forwarded part would be missing from
    // it.
    if (draft.kind == Kind::FORWARD) preview.body = forward_body(draft.body, *context);
    for (const BlobData& blob : attached)
        preview.attachments.push_back(
            {blob.id, blob.filename, blob.media_type, blob.bytes.size(), blob.sha256});
    return preview;
}

// The proleptic Gregorian date of a day count from 1970-01-01 (days to civil, by eras of
// 400 years).
struct CivilDate {
    std::uint64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::uint64_t days) {
    constexpr std::uint64_t kDaysTo0000_03_01 = 719'468;
    constexpr std::uint64_t kDaysPerEra = 146'097;
    // Counting from 1 March of year 0 puts the leap day at the end of each counted year, so month
    // lengths before it never shift. Day 0 gives z 719,468, era 4 and day 135,080 of that era.
    const std::uint64_t z = days + kDaysTo0000_03_01;
    const std::uint64_t era = z / kDaysPerEra;
    const std::uint64_t doe = z - era * kDaysPerEra;
    // Takes out the leap days before dividing by 365: for day 135,080 of the era this is (135,080
    // - 92 + 3 - 0) / 365 = 369, and the day of that year is 306.
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on always span 153 days, hence the fractions. Day 306 gives mp 10,
    // which is January, and day 1 of it.
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the counted year that began the March before, so they need
    // one more: 369 + 4 * 400 + 1 = 1970.
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The message being answered must stand last in References. It is added unless the source's list
// already ends with it.
std::vector<std::string> reference_list(const ContextData& context) {
    std::vector<std::string> references = context.references;
    if (references.empty() || references.back() != context.message_id)
        references.push_back(context.message_id);
    return references;
}

void write_text_part_headers(std::string& out) {
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    // The empty line ends the part's headers, so the encoded body has to follow at once.
    out += kCrLf;
}

} // namespace

std::string mime_date_text(std::uint64_t created_at) {
    // Starts with Thursday because 1970-01-01, day 0, was one. Fixed tables keep the names English
    // whatever the locale.
    static constexpr std::array<std::string_view, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun",
                                                                  "Mon", "Tue", "Wed"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // For 1,000,000,000 this is day 11,574, whose remainder by 7 is 3, and 6,400 seconds are left
    // over: "Sun, 09 Sep 2001 01:46:40 +0000".
    const std::uint64_t days = created_at / kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kWeekdays[days % 7], date.day,
                       kMonths[date.month - 1], date.year, (created_at % kSecondsPerDay) / kSecondsPerHour,
                       (created_at % kSecondsPerHour) / kSecondsPerMinute, created_at % kSecondsPerMinute);
}

// Encodes the subject as base64 words, plain ASCII included, and cuts only between characters so
// that each word decodes on its own. An empty subject gives a header without a value.
std::string write_subject_header(std::string_view subject) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < subject.size()) {
        std::size_t next = pos;
        // Text that reached here was checked; a stray byte would count as one character.
        if (!utf8_decode_at(subject, next)) next = pos + 1;
        // The sum is the chunk's size with the next character in it. After 41 ASCII bytes a
        // two-byte character would make 43, so the chunk closes at 41 and that character opens the
        // next.
        if ((pos - start) + (next - pos) > kSubjectWordBytes) {
            chunks.push_back(subject.substr(start, pos - start));
            start = pos;
        }
        pos = next;
    }
    if (pos > start) chunks.push_back(subject.substr(start, pos - start));
    std::string line = "Subject: ";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Each further word goes on a folded line. Readers drop the white space between
        // neighbouring encoded words, so the fold adds no space to the subject.
        if (i > 0) line += "\r\n ";
        line += "=?UTF-8?B?";
        line += base64_encode(chunks[i]);
        line += "?=";
    }
    line += kCrLf;
    return line;
}

// Writes one header for a list, or nothing when the list is empty, so an unused Cc leaves no bare
// header behind. Breaks fall only between items; a long item stays whole on its line.
std::string write_list_header(std::string_view name, std::span<const std::string> items,
                              std::string_view separator) {
    if (items.empty()) return {};
    // Before a line break the separator loses its trailing spaces, as the space that opens the
    // next line takes their place: ", " becomes "," and " " becomes nothing.
    std::string_view folded_separator = separator;
    while (!folded_separator.empty() && folded_separator.back() == ' ')
        folded_separator.remove_suffix(1);
    std::string line(name);
    line += ": ";
    std::size_t length = line.size();
    line += items.front();
    length += items.front().size();
    for (const std::string& item : items.subspan(1)) {
        // With 60 bytes on the line and ", " as separator, a 16-byte address makes 78 and stays;
        // one of 17 moves to the next line.
        if (length + separator.size() + item.size() <= kMaxHeaderLineBytes) {
            line += separator;
            line += item;
            length += separator.size() + item.size();
            continue;
        }
        line += folded_separator;
        line += "\r\n ";
        line += item;
        // The count restarts with the fold's leading space included.
        length = 1 + item.size();
    }
    line += kCrLf;
    return line;
}

// Each line ends with CRLF, the last one too, so a part boundary written next starts on its own
// line. Empty input gives no lines at all.
std::string write_base64_lines(std::span<const std::uint8_t> bytes) {
    const std::string encoded = base64_encode(bytes);
    std::string lines;
    // One line end for each full line and one for a partial last line, so the appends below need
    // no further allocation.
    lines.reserve(encoded.size() + (encoded.size() / kBase64LineChars + 1) * kCrLf.size());
    for (std::size_t at = 0; at < encoded.size(); at += kBase64LineChars) {
        lines.append(encoded, at, kBase64LineChars);
        lines += kCrLf;
    }
    return lines;
}

std::string filename_parameter(std::string_view filename) {
    const bool ascii = std::all_of(filename.begin(), filename.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return fmt::format("filename=\"{}\"", filename);
    constexpr char kHexUpper[] = "0123456789ABCDEF";
    // The extended form carries the UTF-8 bytes percent-encoded, and anything but letters, digits,
    // '-', '.' and '_' is escaped: "é 1.txt" becomes filename*=UTF-8''%C3%A9%201.txt.
    std::string parameter = "filename*=UTF-8''";
    for (char c : filename) {
        if (is_ascii_letter_or_digit(c) || c == '-' || c == '.' || c == '_') {
            parameter.push_back(c);
            continue;
        }
        // Where char is signed, a byte from 0x80 up is negative, and shifting it would index
        // outside the digit table.
        const auto byte = static_cast<unsigned char>(c);
        parameter.push_back('%');
        parameter.push_back(kHexUpper[byte >> 4]);
        parameter.push_back(kHexUpper[byte & 0x0f]);
    }
    return parameter;
}

// Sets the owner's text first, then the marker line, the source's sender and subject, an empty
// line and the source's body. Both texts are copied with their own line breaks unchanged.
std::string forward_body(std::string_view own_text, const ContextData& context) {
    std::string body(own_text);
    body += "\r\n\r\n";
    body += kForwardedLine;
    body += "\r\nFrom: ";
    body += context.sender;
    body += "\r\nSubject: ";
    body += context.subject;
    body += "\r\n\r\n";
    body += context.body;
    return body;
}

std::string write_mime_message(const Preview& preview, const std::optional<ContextData>& context,
                               std::span<const BlobData> blobs, std::string_view operation_id,
                               std::uint64_t created_at) {
    std::string out;
    out += "From: ";
    out += preview.from;
    out += kCrLf;
    out += write_list_header("To", preview.to, ", ");
    out += write_list_header("Cc", preview.cc, ", ");
    // Bcc recipients are part of the message text as well; nothing in this function strips them.
    out += write_list_header("Bcc", preview.bcc, ", ");
    out += "Date: ";
    out += mime_date_text(created_at);
    out += kCrLf;
    out += fmt::format("Message-ID: <{}@{}>\r\n", operation_id, kMessageIdDomain);
    out += write_subject_header(preview.subject);
    // Only a reply gets the threading headers. A forward has a context too, but starts without a
    // link to its source.
    if (preview.kind == Kind::REPLY && context) {
        out += "In-Reply-To: ";
        out += context->message_id;
        out += kCrLf;
        out += write_list_header("References", reference_list(*context), " ");
    }
    out += "MIME-Version: 1.0\r\n";
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(preview.body.data()),
                                             preview.body.size());
    // Without attachments the text headers become those of the message itself, and there is no
    // boundary to close.
    if (blobs.empty()) {
        write_text_part_headers(out);
        out += write_base64_lines(body);
        return out;
    }
    // The part contents are base64, whose alphabet has no '-', so no line of them can be taken for
    // a boundary line, which starts with "--".
    const std::string boundary = fmt::format("{}{}", kBoundaryPrefix, operation_id);
    out += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", boundary);
    out += fmt::format("--{}\r\n", boundary);
    write_text_part_headers(out);
    out += write_base64_lines(body);
    for (const BlobData& blob : blobs) {
        out += fmt::format("--{}\r\n", boundary);
        out += fmt::format("Content-Type: {}\r\n", blob.media_type);
        out += fmt::format("Content-Disposition: attachment; {}\r\n", filename_parameter(blob.filename));
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        out += write_base64_lines(blob.bytes);
    }
    // The second "--" marks the end of the last part; without it a reader would expect another
    // one.
    out += fmt::format("--{}--\r\n", boundary);
    return out;
}

tl::expected<FrozenData, OutgoingError>
build_outgoing_mime(const AccountData& account, const std::optional<ContextData>& context, DraftInput draft,
                    std::span<const BlobData> candidates, const AttachmentLimits& limits,
                    std::string_view operation_id, std::uint64_t created_at) {
    if (auto checked = check_authored(account, draft, operation_id, created_at); !checked)
        return Fail(checked.error());
    if (auto checked = check_context(account, context, draft); !checked) return Fail(checked.error());
    auto attached = attach_blobs(account, draft, candidates, limits);
    if (!attached) return Fail(attached.error());
    // Made while draft and attached are still whole: the last call moves both away, so the preview
    // and the message have to be finished before it.
    Preview preview = make_preview(account, context, draft, *attached);
    std::string mime = write_mime_message(preview, context, *attached, operation_id, created_at);
    return complete_frozen_data(account, context, std::move(draft), std::move(*attached), operation_id,
                                created_at, std::move(preview), std::move(mime));
}

} // namespace selka::outgoing
