/*
 * Reads the source message afresh from the mail service and turns it into the context of a reply
 * or forward. The build refuses when the live request no longer holds, when the message's revision
 * differs from the expected one, or when a reply is not allowed. For a reply it also splits the
 * message's reference text into ids, drops the malformed ones and trims the rest to the context's
 * bounds, in that order. Any failure ends the build at once, with no partial context.
 */
#include "outgoing/reply_context.hpp"

#include <iterator>
#include <optional>

#include "mail/full_message.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka::outgoing {
namespace {

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// The view points into the string held by value, so the Json must outlive it. A missing member
// comes back as nullopt, which is different from an empty text.
std::optional<std::string_view> text_member(const Json& value, std::string_view name) {
    const std::string* text = string_member(value, name);
    if (text == nullptr) return std::nullopt;
    return std::string_view(*text);
}

} // namespace

std::vector<std::string> split_references(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        // A successful decode moves pos past the scalar, so start to pos is the exact run of its
        // bytes, copied below when it is not white space.
        const auto scalar = utf8_decode_at(text, pos);
        if (!scalar) {
            // A byte that does not decode is kept with the piece it stands in.
            current.push_back(text[start]);
            pos = start + 1;
            continue;
        }
        if (is_white_space_scalar(*scalar)) {
            // The exchange leaves current empty for the next piece, and the test drops runs of
            // white space: two ids parted by a line break and a space give two pieces, with no
            // empty one between.
            if (!current.empty()) pieces.push_back(std::exchange(current, std::string()));
            continue;
        }
        current.append(text.substr(start, pos - start));
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

std::vector<std::string> trim_references(std::vector<std::string> references) {
    std::size_t bytes = 0;
    for (const std::string& reference : references)
        bytes += reference.size();
    // An empty list always returns here, which makes front() below valid.
    if (references.size() <= kMaxReferences && bytes <= kMaxReferenceBytes) return references;
    std::vector<std::string> trimmed;
    trimmed.push_back(std::move(references.front()));
    std::size_t kept_bytes = trimmed.front().size();
    // first_kept is the index where the kept tail begins, and starts past the end. With a limit of
    // 3 and five small ids it goes from 5 to 4 to 3, then stops as one first id plus two tail ids
    // make 3, leaving ids 0, 3 and 4. Stopping at index 1 keeps the moved-out first id from being
    // taken twice. The walk ends at the first id that does not fit, so the tail has no gaps.
    std::size_t first_kept = references.size();
    while (first_kept > 1 && references.size() - first_kept + 1 < kMaxReferences &&
           kept_bytes + references[first_kept - 1].size() <= kMaxReferenceBytes) {
        --first_kept;
        kept_bytes += references[first_kept].size();
    }
    trimmed.insert(trimmed.end(),
                   std::make_move_iterator(references.begin() + static_cast<std::ptrdiff_t>(first_kept)),
                   std::make_move_iterator(references.end()));
    return trimmed;
}

tl::expected<ContextData, std::string> build_reply_context(GmailService& service, const LiveRequest& live,
                                                           const AccountData& account,
                                                           std::string_view provider_message_id,
                                                           std::string_view source_revision, Kind kind) {
    TRY(check_live_outgoing_request(live));
    const Json projection =
        TRY(read_full_message(service, live.account.id, provider_message_id, recheck_live_request(live)));
    // A projection without a source_revision compares as nullopt and so counts as changed too.
    if (text_member(projection, "source_revision") != std::optional(source_revision))
        return fail(kOutgoingSourceChanged);
    const bool reply = kind == Kind::REPLY;
    std::vector<std::string> references;
    if (reply) {
        const Json* eligible = find_member(projection, "reply_eligible");
        // Only a boolean true allows the reply; an absent member or one of another kind refuses
        // it.
        if (eligible == nullptr || !eligible->is_boolean() || !eligible->get<bool>())
            return fail(kOutgoingReplyUnavailable);
        // The source's chain is taken over trimmed: a reply deep in a long thread still
        // threads rather than being refused for the length of its chain.
        // A piece that names no message (a stray word, a broken id) is left out of the
        // chain rather than refusing the reply to a message that offers one.
        if (auto text = text_member(projection, "references")) {
            references = split_references(*text);
            // Runs before the trim, so malformed pieces take up none of the count or byte limits,
            // and the first id kept is a valid one.
            std::erase_if(references, [](const std::string& id) { return !is_valid_message_id(id); });
            references = trim_references(std::move(references));
        }
    }
    const auto thread_id = text_member(projection, "thread_id");
    const auto sender = text_member(projection, "sender");
    if (!thread_id || !sender) return held_request_error();
    std::optional<std::string_view> reply_to;
    std::optional<std::string_view> message_id;
    // A forward leaves both of these empty and its reference list too. A reply passes them on even
    // when absent, leaving the decision to new_context_data.
    if (reply) {
        reply_to = text_member(projection, "recipient");
        message_id = text_member(projection, "message_id_header");
    }
    const auto subject = text_member(projection, "subject");
    const auto body = text_member(projection, "text");
    if (!subject || !body) return held_request_error();
    // The text arguments are views into projection, which lives until this function returns.
    auto context = new_context_data(account, provider_message_id, *thread_id, source_revision, *sender,
                                    reply_to, message_id, std::move(references), *subject, *body);
    // The error here is a bare code, so it gets the outgoing prefix; the other failures are
    // returned as they are.
    if (!context) return tl::make_unexpected(std::string(kOutgoingErrorPrefix) + context.error());
    return std::move(*context);
}

} // namespace selka::outgoing
