/*
 * Turns the message previews of a mail observation into inferred interests, project ideas and
 * memories, withdraws them again, and checks a later observation against what was stored. The
 * three public operations run inside run_family_frame, which hands their callbacks the store and
 * the loaded state. Learning checks the observation as a whole, withdraws records if the scope
 * differs, then takes one preview at a time through field checks, storage, newsletter test and
 * topic match. The stored scope and message digests link the operations: learning writes them,
 * clearing resets them, and the freshness check compares against them.
 */
#include "family/mail_learning.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "family/family_queue.hpp"
#include "family/family_search.hpp"
#include "family/family_state.hpp"
#include "family/family_store.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kSenderLimit = 254;
constexpr std::size_t kPreviewLimit = 512;

// A fixed row of the topic table: the key that goes into records, ids and the owner's
// suppressed topics, the label the owner sees, and the keywords that find it.
struct MailTopic {
    // Part of the digest behind the interest, project and memory ids, so after a key is changed
    // later mail no longer finds the interest learned under the old one.
    std::string_view key;
    // An interest that already exists keeps the label it was created with; learn_topic does not
    // write it again.
    std::string_view label;
    std::array<std::string_view, 5> keywords; // unused slots are empty
};

// Searched in this order; a preview may match several rows.
constexpr std::array<MailTopic, 8> kMailTopics = {{
    {"maritime", "Maritime", {"maritime", "shipping", "tradewinds", "port project"}},
    {"technology",
     "Technology",
     {"technology", "artificial intelligence", "machine learning", "software", "newsletter ai"}},
    {"science", "Science", {"science", "astronomy", "physics"}},
    {"gardening", "Gardening", {"gardening", "garden", "horticulture"}},
    {"travel", "Travel", {"travel", "flight", "vacation"}},
    {"arts", "Arts", {"arts", "museum", "photography"}},
    {"food", "Food", {"recipe", "cooking", "food"}},
    {"sports", "Sports", {"sports", "football", "basketball"}},
}};

// "tradewinds" is also a maritime keyword, so that one word both makes a preview a newsletter and
// matches it to a topic.
constexpr std::array<std::string_view, 4> kNewsletterMarkers = {"newsletter", "subscription", "digest",
                                                                "tradewinds"};

constexpr std::string_view kInferred = "INFERRED";
constexpr std::string_view kMailInterest = "MAIL_INTEREST";
constexpr std::string_view kInvalidScope = "INVALID_SCOPE";
constexpr std::string_view kProjectNextStep =
    "Choose what you want to build or learn; this is an inferred idea.";

tl::unexpected<FamilyCode> fail(FamilyCode code) {
    return tl::make_unexpected(code);
}

// As a double the clock can be compared with a fractional observation time, and the age of a time
// ahead of the clock comes out negative.
double now_seconds(const FamilyClock& clock) {
    return static_cast<double>(clock());
}

// Within the window: at most 30 s ahead of the clock and at most 300 s old. The clock is
// read afresh for each side.
bool within_observation_window(double observed_at, const FamilyClock& clock) {
    // Both limits are inclusive: with the clock at 1000, the times 1030 and 700 pass while 1031
    // and 699 fail.
    if (observed_at > now_seconds(clock) + static_cast<double>(kObservationAheadSecs)) return false;
    // For NaN both comparisons are false and the result is true, so callers test std::isfinite
    // first.
    return !(now_seconds(clock) - observed_at > static_cast<double>(kObservationAgeSecs));
}

// A readable, fresh observation of this schema: its time, or MAIL_UNAVAILABLE.
FamilyResult<double> accepted_observation_time(const Json& observation, const FamilyClock& clock) {
    const Json& observed = member_or_null(observation, "observed_at");
    // Tested before the value is read further down, because get<double>() needs a number.
    if (!observed.is_number()) return fail(kFamilyMailUnavailable);
    if (!is_json_text(member_or_null(observation, "schema"), kMailObservationSchema))
        return fail(kFamilyMailUnavailable);
    if (!is_json_text(member_or_null(observation, "availability"), "READY"))
        return fail(kFamilyMailUnavailable);
    const double observed_at = observed.get<double>();
    // The window alone would admit a negative time when the clock is low: at 100, a time of -50 is
    // only 150 s old. learn_into relies on this test when it casts the time to an unsigned
    // integer.
    if (!std::isfinite(observed_at) || observed_at < 0) return fail(kFamilyMailUnavailable);
    if (!within_observation_window(observed_at, clock)) return fail(kFamilyMailUnavailable);
    return observed_at;
}

// The message digest binds a stored preview to everything the Manor said about it,
// members not stored included: [scope, source account, id, the message as received].
std::string message_digest(const Json& scope, const std::string& account, const std::string& id,
                           const Json& message) {
    // learn_preview and check_observation_current both build their digests here. The element order
    // must stay the same, or digests already stored stop matching and the check answers
    // MESSAGE_CHANGED until the mail is learned again.
    return json_sha256_hex(Json::array({scope, account, id, message}));
}

// What the scope taught, withdrawn: mail evidence of the owner's own interests, inferred
// interests, mail memories and mail project ideas.
void withdraw_mail_records(Json& state) {
    // Works on the loaded copy only. The callers reset scope, time, messages and queue items
    // themselves, and nothing lasts until they save.
    strip_user_interest_mail_provenance(state);
    retain_non_inferred(state["interests"]);
    retain_non_mail_interest(state["memories"]);
    retain_non_mail_origin(state["projects"]);
}

// Takes mail actions out of review: with `in_review_only`, those still awaiting review
// or a connector; otherwise every one, whatever its status.
void invalidate_mail_items(Json& state, bool in_review_only) {
    for (Json& item : state["queue"]) {
        const std::string* action = string_member(item, "action");
        // The null test has to come before the dereference. Entries that are not mail actions keep
        // their status in both modes.
        if (action == nullptr || !is_mail_action_text(*action)) continue;
        const Json& status = member_or_null(item, "status");
        if (in_review_only && !is_json_text(status, "AWAITING_REVIEW") &&
            !is_json_text(status, "APPROVED_NEEDS_CONNECTOR"))
            continue;
        // Only the status is overwritten; the item keeps its place in the queue and its other
        // members.
        item["status"] = kInvalidScope;
    }
}

// One preview with its fields checked, ready to store and to learn from.
struct CheckedPreview {
    std::string id;
    // Comes from the message's `source_account`; it is stored under that name in the messages and
    // as `account_id` in evidence.
    std::string account;
    std::string recipient;
    std::string sender;
    std::string preview;
};

// Stops at the first field that fails. TRY passes the code up through learn_preview and
// learn_into, so one bad message refuses the whole observation before anything is saved.
FamilyResult<CheckedPreview> check_preview(const Json& message) {
    CheckedPreview checked;
    checked.id = TRY(check_family_id(member_or_null(message, "id")));
    checked.account = TRY(check_family_id(member_or_null(message, "source_account")));
    checked.recipient = TRY(check_family_email(member_or_null(message, "recipient")));
    checked.sender = TRY(check_family_line_text(member_or_null(message, "sender"), kSenderLimit));
    checked.preview = TRY(check_family_text(member_or_null(message, "preview"), kPreviewLimit));
    return checked;
}

bool is_newsletter(const Json& message, std::string_view search_text) {
    const Json& unsubscribe = member_or_null(message, "list_unsubscribe");
    // Only a JSON true counts; a text "true" or the number 1 falls through to the marker search.
    if (unsubscribe.is_boolean() && unsubscribe.get<bool>()) return true;
    for (std::string_view marker : kNewsletterMarkers)
        if (search_text.find(marker) != std::string_view::npos) return true;
    return false;
}

bool topic_matches(const MailTopic& topic, std::string_view search_text) {
    // Plain substring search without word boundaries, so "garden" is also found in "gardener".
    // Empty slots must be skipped: searching for an empty string succeeds at position 0, and a
    // topic with unused slots would match any text.
    for (std::string_view keyword : topic.keywords)
        if (!keyword.empty() && search_text.find(keyword) != std::string_view::npos) return true;
    return false;
}

// Learns one newsletter's evidence for one topic under `scope`.
FamilyResult<void> learn_topic(Json& state, const MailTopic& topic, const std::string& scope,
                               const CheckedPreview& preview) {
    // Scope "s1" and key "food" hash the text "s1:food". The same scope and topic therefore lead
    // back to the same interest, while another scope gets records of its own.
    const std::string digest = wire_sha256_hex(scope + ":" + std::string(topic.key));
    const std::string interest_id = "interest-" + digest;
    const Json evidence{{"account_id", preview.account},
                        {"evidence", preview.preview},
                        {"message_id", preview.id},
                        {"scope", scope},
                        {"sender", preview.sender}};
    Json& interests = state["interests"];
    if (const auto position = position_by_id(interests, interest_id)) {
        Json& provenance = interests[*position]["provenance"];
        // An existing interest only gains evidence, and its project is not written again. A
        // message already referenced adds nothing, so learning the same observation twice does not
        // grow the list; with 32 entries present, further evidence is dropped.
        if (provenance.is_array() && provenance.size() < kMailProvenanceLimit &&
            !has_message_ref(provenance, preview.id, preview.account))
            provenance.push_back(evidence);
    } else {
        TRY(upsert_family_item(state, "interests",
                               Json{{"id", interest_id},
                                    {"label", topic.label},
                                    {"provenance", Json::array({evidence})},
                                    {"status", kInferred},
                                    {"topic", topic.key}}));
        // Written only together with a new interest, which it names in `interest_ids`; both ids
        // carry the same digest.
        TRY(upsert_family_item(state, "projects",
                               Json{{"id", "project-" + digest},
                                    {"interest_ids", Json::array({interest_id})},
                                    {"next_step", kProjectNextStep},
                                    {"origin", kMailInterest},
                                    {"product_ids", Json::array()},
                                    {"scope", scope},
                                    {"status", "IDEA"},
                                    {"title", "Explore " + std::string(topic.label)}}));
    }
    // With the flag off the interest and project still stand, and the topic counts as learned
    // without a memory.
    if (!family_flag_on(member_or_null(state, "policy"), "auto_memory")) return {};
    // Reached for each matching newsletter, even when the interest already existed or its evidence
    // list is full. The id is the same for one scope and topic, and `provenance` holds this
    // message's evidence alone, not a list.
    return upsert_family_item(state, "memories",
                              Json{{"id", "memory-" + digest},
                                   {"interest_id", interest_id},
                                   {"kind", kMailInterest},
                                   {"provenance", evidence},
                                   {"status", kInferred},
                                   {"text", "Inferred from " + preview.sender + ": " + preview.preview},
                                   {"title", "Interest: " + std::string(topic.label)}});
}

// Stores one preview and, when it is a newsletter, learns from it.
FamilyResult<void> learn_preview(Json& state, const std::string& scope, const Json& message) {
    const CheckedPreview preview = TRY(check_preview(message));
    // Stored before the newsletter test, so ordinary mail is kept too; check_observation_current
    // compares the number of observed messages with the number stored here.
    state["messages"].push_back(Json{{"digest", message_digest(scope, preview.account, preview.id, message)},
                                     {"id", preview.id},
                                     {"preview", preview.preview},
                                     {"recipient", preview.recipient},
                                     {"sender", preview.sender},
                                     {"source_account", preview.account}});
    const std::string search_text = mail_search_text(preview.sender, preview.preview);
    if (!is_newsletter(message, search_text)) return {};
    const Json& suppressed = member_or_null(state, "suppressed_topics");
    for (const MailTopic& topic : kMailTopics) {
        if (!topic_matches(topic, search_text)) continue;
        // Suppression holds back learning for this topic only: the preview stays stored, its other
        // matching topics are still learned, and earlier records are not removed here.
        if (array_has_text(suppressed, topic.key)) continue;
        TRY(learn_topic(state, topic, scope, preview));
    }
    return {};
}

FamilyResult<Json> learn_into(const FamilyStore& store, std::string_view owner_text, Json& state,
                              const Json& observation, const FamilyClock& clock) {
    const double observed_at = TRY(accepted_observation_time(observation, clock));
    const std::string scope = TRY(check_family_id(member_or_null(observation, "scope")));
    const Json& messages = member_or_null(observation, "messages");
    if (!messages.is_array()) return fail(kFamilyMailUnavailable);
    // Exactly 500 messages are accepted and 501 are refused, before the state is touched.
    if (messages.size() > kMailPreviewLimit) return fail(kFamilyMailLimit);
    const Json& stored_scope = member_or_null(state, "mail_scope");
    // A first learning, with no stored scope, and a repeat under the same scope both skip the
    // withdrawal, so existing interests stay and gather further evidence.
    if (!stored_scope.is_null() && !is_json_text(stored_scope, scope)) {
        withdraw_mail_records(state);
        invalidate_mail_items(state, true);
    }
    state["mail_scope"] = scope;
    // Within the window and not negative, so the whole seconds fit.
    state["mail_observed_at"] = static_cast<std::uint64_t>(std::trunc(observed_at));
    // Replaced rather than extended, even under the same scope, so the list mirrors this
    // observation alone. Interests learned from earlier messages are not tied to it and remain.
    state["messages"] = Json::array();
    for (const Json& message : messages)
        TRY(learn_preview(state, scope, message));
    // The save comes last, so a message refused in the loop leaves the changes in the loaded copy
    // only.
    return save_family_state(store, owner_text, std::move(state));
}

FamilyResult<Json> clear_into(const FamilyStore& store, std::string_view owner_text, Json& state) {
    // A null scope marks that nothing is learned. The answer is built by hand as {data, ok}, with
    // no save.
    if (member_or_null(state, "mail_scope").is_null()) return Json{{"data", std::move(state)}, {"ok", true}};
    withdraw_mail_records(state);
    // With the scope null, the freshness check answers MAIL_STALE and the next learning has
    // nothing to withdraw.
    state["mail_scope"] = nullptr;
    state["mail_observed_at"] = nullptr;
    state["messages"] = Json::array();
    invalidate_mail_items(state, false);
    return save_family_state(store, owner_text, std::move(state));
}

FamilyResult<void> check_observation_current(const Json& state, const Json& observation,
                                             const FamilyClock& clock) {
    const Json& observed = member_or_null(observation, "observed_at");
    // A time that is not a number becomes 0, which is finite; the window test below then refuses
    // it once the clock reads more than 300.
    const double observed_at = observed.is_number() ? observed.get<double>() : 0;
    // The order of the tests decides the code: availability, scope, schema and time give
    // MAIL_STALE before the message list is looked at.
    if (!is_json_text(member_or_null(observation, "availability"), "READY")) return fail(kFamilyMailStale);
    const Json& stored_scope = member_or_null(state, "mail_scope");
    // With nothing learned there is nothing an action could be bound to.
    if (stored_scope.is_null() || !json_equal(member_or_null(observation, "scope"), stored_scope))
        return fail(kFamilyMailStale);
    if (!is_json_text(member_or_null(observation, "schema"), kMailObservationSchema) ||
        !std::isfinite(observed_at) || !within_observation_window(observed_at, clock))
        return fail(kFamilyMailStale);
    const Json& messages = member_or_null(observation, "messages");
    if (!messages.is_array()) return fail(kFamilyMailUnavailable);
    const Json& stored = member_or_null(state, "messages");
    // The loop below walks only the observed messages. Comparing the counts catches a shorter
    // list: two stored and one observed is refused here.
    if (!stored.is_array() || messages.size() != stored.size()) return fail(kFamilyMessageChanged);
    // Already found equal to the stored scope, so digests built with it can be compared with those
    // made while learning.
    const Json& scope = member_or_null(observation, "scope");
    for (const Json& message : messages) {
        const std::string id = TRY(check_family_id(member_or_null(message, "id")));
        const std::string account = TRY(check_family_id(member_or_null(message, "source_account")));
        if (!stored_message_matches(stored, id, account, message_digest(scope, account, id, message)))
            return fail(kFamilyMessageChanged);
    }
    return {};
}

} // namespace

FamilyResult<Json> learn_from_mail(std::string_view root, std::string_view owner_text,
                                   const Json& observation, const FamilyOpOptions& options) {
    return run_family_frame(root, owner_text, options.lock_wait, [&](const FamilyStore& store, Json& state) {
        return learn_into(store, owner_text, state, observation, options.clock);
    });
}

FamilyResult<Json> clear_mail_learning(std::string_view root, std::string_view owner_text,
                                       const FamilyOpOptions& options) {
    return run_family_frame(root, owner_text, options.lock_wait, [&](const FamilyStore& store, Json& state) {
        return clear_into(store, owner_text, state);
    });
}

FamilyResult<void> observe_mail_message(std::string_view root, std::string_view owner_text,
                                        const Json& observation, const FamilyOpOptions& options) {
    // The frame's callback must return a Json, so a passed check hands back an empty one that is
    // then dropped. The callback ignores the store and saves nothing.
    auto checked = run_family_frame(root, owner_text, options.lock_wait,
                                    [&](const FamilyStore&, Json& state) -> FamilyResult<Json> {
                                        TRY(check_observation_current(state, observation, options.clock));
                                        return Json();
                                    });
    if (!checked) return fail(checked.error());
    return {};
}

} // namespace selka
