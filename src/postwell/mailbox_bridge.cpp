/*
 * Turns one finished mail read into the answer to a request and keeps the session's message cache
 * in step with it. The request and the session generation are checked before the read hands over
 * its scope; a failed handover or a read outside the time limits resets the session. A finished
 * answer is passed through without refilling the cache. Otherwise the read's items replace the
 * cached messages, and the request goes on to the reply draft actions or to a filtered, paged
 * list.
 */
#include "postwell/mailbox_bridge.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "family/family_search.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"
#include "postwell/postwell_message.hpp"
#include "postwell/postwell_request.hpp"

namespace selka {
namespace {

constexpr double kNanosPerSecond = 1e9;

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// An accepted action not named here is answered with the message list.
bool is_draft_action(std::string_view action) {
    return action == "drafts" || action == "draft_save" || action == "draft_discard";
}

// Now is a finite, non-negative number (zero and negative zero pass) and the read is at
// most 60 s old and at most 30 s ahead.
bool read_is_fresh(double now, std::uint64_t observed_at) {
    if (!std::isfinite(now) || now < 0.0) return false;
    const auto observed = static_cast<double>(observed_at);
    // Both limits are inclusive. With now at 1000, reads observed from 940 to 1030 pass, while 939
    // is too old and 1031 too far ahead.
    return now - observed <= kPostwellReadMaxAgeSeconds && observed - now <= kPostwellReadMaxLeadSeconds;
}

Json json_array(const std::vector<JsonBox>& values) {
    Json array = Json::array();
    for (const JsonBox& value : values)
        array.push_back(value.get());
    return array;
}

// The messages of the selection, in the read's order (the provider's, page after page):
// those of the named account (any, when none was named) that the search filter accepts.
// A message id is a digest, so the map's key order says nothing about the mail.
std::vector<const Json*> items_for_account(const PostwellSessionState& session,
                                           const std::vector<std::string>& read_order,
                                           const std::optional<std::string>& account_id,
                                           std::string_view lowered_query, bool provider_paged) {
    // The pointers refer to items inside session.messages, so they hold only until the map is
    // changed; list_answer copies the items it needs into the page.
    std::vector<const Json*> selection;
    for (const std::string& id : read_order) {
        const auto found = session.messages.find(id);
        if (found == session.messages.end()) continue;
        const Json& item = found->second.get();
        if (account_id) {
            const std::string* account = item.is_object() ? string_member(item, "account_id") : nullptr;
            // When an account is named, a message without an account id is left out, not treated
            // as matching.
            if (account == nullptr || *account != *account_id) continue;
        }
        if (match_sender_subject(provider_paged, lowered_query, item)) selection.push_back(&item);
    }
    return selection;
}

// The ids of the read's items in their order, each once, at the place of its last
// occurrence (the item kept in the map).
std::vector<std::string> read_order_of(const std::vector<JsonBox>& items) {
    std::vector<std::string> order;
    std::set<std::string, std::less<>> seen;
    // Walking backwards makes the first sighting of an id its last occurrence. Ids a, b, a are
    // collected as a, b and reversed to b, a.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const std::string* id = it->get().is_object() ? string_member(it->get(), "id") : nullptr;
        if (id != nullptr && seen.insert(*id).second) order.push_back(*id);
    }
    std::reverse(order.begin(), order.end());
    return order;
}

Json list_answer(const PostwellSessionState& session, const std::vector<std::string>& read_order,
                 const Json& request, const MailReadScope& scope, bool outgoing_available) {
    const std::string* query = string_member(request, "q");
    // Lowered once here for the whole selection; a request without a query searches with an empty
    // text.
    const std::string lowered = query != nullptr ? unicode_full_lower(*query) : std::string();
    const std::string* account = string_member(request, "account_id");
    const std::optional<std::string> account_id =
        account != nullptr ? std::optional<std::string>(*account) : std::nullopt;
    const bool provider_paged = scope.provider_pagination.has_value();
    const std::vector<const Json*> selection =
        items_for_account(session, read_order, account_id, lowered, provider_paged);

    const Json* offset_member = find_member(request, "offset");
    // A missing offset, or one that is not a non-negative integer, starts at the first message.
    const std::uint64_t offset =
        offset_member != nullptr ? non_negative_integer(*offset_member).value_or(0) : 0;
    // Counts the messages left after the account and search filters, not the whole cache;
    // total_cached reports this number.
    const std::uint64_t total = selection.size();
    Json page = Json::array();
    // With 95 messages, offset 40 gives positions 40 to 79 and a next offset of 80; offset 80
    // gives 80 to 94 and no next offset. An offset at or past the total gives an empty page. This
    // window applies under provider pagination as well.
    for (std::uint64_t at = offset; at < total && at < offset + kPostwellPageSize; ++at)
        page.push_back(*selection[at]);

    Json pagination;
    if (provider_paged) {
        // The provider's own paging state is passed on unchanged, in place of the local offsets.
        pagination = scope.provider_pagination->get();
    } else {
        // A next page is offered only where the request reader would accept its offset.
        const std::uint64_t next = offset + kPostwellPageSize;
        pagination =
            Json{{"account_id", account_id ? Json(*account_id) : Json(nullptr)},
                 {"offset", offset},
                 {"limit", kPostwellPageSize},
                 {"next_offset", next < total && next <= kPostwellOffsetMax ? Json(next) : Json(nullptr)},
                 {"total_cached", total}};
    }
    // Most of these members are fixed statements about the answer. "generation" carries the scope
    // digest of the read, not the number that the handler compares with start_generation.
    return Json{{"schema", kPostwellMailSchema},
                {"ok", true},
                {"status", "PARTIAL"},
                {"authority", "READ_ONLY"},
                {"send_default", "OWNER_REVIEW_REQUIRED"},
                {"source", "LOCAL_GMAIL"},
                {"manor_admitted", false},
                {"delivery_available", false},
                {"drafts_available", true},
                {"full_messages_available", true},
                {"provider_paging_available", true},
                {"provider_search_available", true},
                {"provider_folders_available", true},
                {"outgoing_available", outgoing_available},
                {"folders", json_array(scope.folders)},
                {"generation", session.scope},
                {"observed_at", scope.observed_at},
                {"inventory", json_array(scope.inventory)},
                {"messages", std::move(page)},
                {"pagination", std::move(pagination)},
                {"coverage", {{"complete", false}, {"reason", "BOUNDED_GMAIL_PREVIEWS_ONLY"}}}};
}

} // namespace

// Splits the instant into whole seconds and a remainder below one second, then adds them as
// doubles: 1.5 s becomes 1 + 500000000 / 1e9. Refusing negative instants first keeps both parts
// non-negative.
tl::expected<double, std::string> postwell_clock_seconds(std::chrono::system_clock::time_point instant) {
    const auto since = instant.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return fail(kPostwellClockUnavailable);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / kNanosPerSecond;
}

tl::expected<Json, std::string> handle_postwell_request(PostwellSessionState& session, const Json& request,
                                                        PostwellReadSource& read, double now,
                                                        std::uint64_t start_generation) {
    TRY(parse_postwell_request(request));
    // The session is left as it is here, unlike in the failures below: its content belongs to
    // another generation than the one this request began in.
    if (start_generation != session.generation) return fail(kPostwellStaleRead);
    auto handed = read.check_mail_request_scope(request);
    if (!handed) {
        // Once the handover fails, the cached mailbox is not kept for later requests either.
        reset_postwell_session(session);
        return tl::make_unexpected(std::move(handed.error()));
    }
    MailReadScope& scope = *handed;
    const bool outgoing_available = postwell_outgoing_available(read.owner_binding());
    if (!read_is_fresh(now, scope.observed_at)) {
        reset_postwell_session(session);
        return fail(kPostwellStaleRead);
    }
    // Messages and drafts of another scope must not survive, even when a finished answer returns
    // below before the cache is refilled.
    if (scope.digest != session.scope) {
        session.messages.clear();
        session.drafts.clear();
        session.scope = scope.digest;
    }
    if (scope.answer) {
        // The source is checked once more right before the answer is released. Messages cached
        // under the same scope stay in place on this path.
        TRY(read.check_mail_source_current());
        return std::move(scope.answer->get());
    }
    session.drafts.clear();
    session.messages.clear();
    // Must run before the loop below, which moves the items out of scope.items and would leave no
    // ids to read.
    const std::vector<std::string> read_order = read_order_of(scope.items);
    // Later duplicates win: each item replaces what an earlier one of its id left.
    for (JsonBox& item : scope.items) {
        const std::string* id = item.get().is_object() ? string_member(item.get(), "id") : nullptr;
        if (id == nullptr) continue;
        // The id points into the item that is about to be moved, so the key needs its own copy
        // first.
        std::string key = *id;
        session.messages.insert_or_assign(std::move(key), std::move(item));
    }
    // get_ref throws on anything but a string; this line relies on parse_postwell_request having
    // accepted the request.
    const std::string& action = member_or_null(request, "action").get_ref<const std::string&>();
    // Comes after the refill because the draft actions work against the messages of this read.
    if (is_draft_action(action)) return answer_reply_draft_action(session, request, read);
    return list_answer(session, read_order, request, scope, outgoing_available);
}

} // namespace selka
