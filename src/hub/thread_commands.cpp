// The page's running view of the Manor: the event poll, the workspace snapshot and the
// thread pages. Each reads the Manor afresh under the hub session's mutex and keeps
// nothing; the page keeps its own position in the thread.

#include <algorithm>
#include <chrono>
#include <string>

#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "hub/journal_thread.hpp"
#include "hub/session_commands.hpp"
#include "manor_client/conn_state.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/signed_requests.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::string_view kWorkspaceAvailability = "READY";
constexpr std::string_view kPolicyVersion = "selka-manor/v1";
constexpr std::string_view kThreadContext = "selka";
constexpr std::string_view kThreadTitle = "Selka";
constexpr std::string_view kMessageTypes[] = {"selka.response.committed", "user.message.committed"};

// The thread reply's events when they are an array (a copy); an empty list otherwise.
Json events_of(const Json& thread) {
    const Json& events = member_or_null(thread, "events");
    return events.is_array() ? events : Json::array();
}

// The thread reply's head when it is an unsigned integer; 0 otherwise.
std::uint64_t head_of(const Json& thread) {
    return non_negative_integer(member_or_null(thread, "head")).value_or(0);
}

// The journal id of the current thread, or the reply that says it cannot be had.
tl::expected<std::string, Json> journal_id_step(const Store& store) {
    // The failure is wrapped as a finished reply, so a caller's TRY can return it unchanged as its
    // own answer.
    auto id = derive_thread_journal_id(store);
    if (!id)
        return tl::make_unexpected(manor_error_reply(ManorError::local(std::string(kJournalIdUnavailable))));
    return std::move(*id);
}

bool is_message_event(const Json& event) {
    const Json& type = member_or_null(event, "type");
    // The type must be known to be a string first, because get_ref throws on a value of another
    // type.
    if (!type.is_string()) return false;
    for (std::string_view message : kMessageTypes)
        if (type.get_ref<const std::string&>() == message) return true;
    return false;
}

// Seconds since the epoch with the nanoseconds as a fraction; 0 before the epoch.
double now_unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0.0;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Whole seconds and the remainder are converted apart: 1'500'000'000 ns gives 1 + 0.5 = 1.5.
    // The full nanosecond count of a present-day time is too large for a double to hold exactly.
    return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

// The time of the thread's last event when it carries a numeric `at`; the clock otherwise.
double thread_updated_at(const Json& events) {
    // The emptiness test must come first, since back() on an empty array is undefined. Only the
    // last element is consulted; if it has no numeric `at`, earlier events are not searched.
    if (!events.empty()) {
        const Json& at = member_or_null(events.back(), "at");
        if (at.is_number()) return at.get<double>();
    }
    return now_unix_seconds();
}

Json empty_life_category() {
    Json category = Json::object();
    for (const char* list : {"alerts", "projects", "reminders", "todos"})
        category[list] = Json::array();
    return category;
}

} // namespace

tl::expected<Json, ManorError> get_manor_status(ManorClient& client) {
    return send_signed_request(client, "GET", "/manor/status", std::nullopt);
}

tl::expected<Json, ManorError> get_thread_since(ManorClient& client, std::uint64_t since) {
    // The poll passes the page's position here, while the snapshot, the thread page and the
    // proposal queue pass 0 and work from the whole thread.
    return send_signed_request(client, "GET", "/selka/thread?since=" + std::to_string(since), std::nullopt);
}

tl::expected<void, Json> require_connected(const Store& store) {
    // Both conditions are needed: a revoked record is turned away even while its credential is
    // still stored.
    if (!store.revoked && !store.credential.is_null()) return {};
    Json reply = Json::object();
    reply["ok"] = false;
    reply["conn"] = conn_state_value(conn_state_of(store));
    return tl::make_unexpected(std::move(reply));
}

// The steps run in order and the first failure ends the poll, so the page gets a full batch or a
// failure reply, not a status without its events. The connection test comes first to spare an
// unpaired record both requests.
HubAnswer poll_manor_events(ManorClient& client, std::uint64_t since) {
    TRY(require_connected(client.store()));
    Json status = TRY(manor_step(get_manor_status(client)));
    Json thread = TRY(manor_step(get_thread_since(client, since)));
    std::string id = TRY(journal_id_step(client.store()));

    Json events = events_of(thread);
    // Stamping comes before the loop below, which reads `stream_seq` from the stamped events.
    stamp_thread_events(events, id);
    // The head starts from the reply's value and can only rise: 7 with events at 8 and 9 becomes
    // 9, while an empty batch leaves 7. Events without an unsigned `stream_seq` do not affect it.
    std::uint64_t head = head_of(thread);
    // The head accounts for every event delivered, so the page's next position never
    // falls behind what it has already accepted.
    for (const Json& event : events)
        if (auto seq = non_negative_integer(member_or_null(event, "stream_seq")); seq && *seq > head)
            head = *seq;

    Json members = Json::object();
    members["conn"] = conn_state_value(ManorConnState::Connected);
    members["status"] = std::move(status);
    members["subscription_id"] = std::string(kSubscriptionId);
    members["head"] = head;
    members["events"] = std::move(events);
    return hub_success_value(std::move(members));
}

HubAnswer build_workspace_snapshot(ManorClient& client) {
    TRY(require_connected(client.store()));
    Json status = TRY(manor_step(get_manor_status(client)));
    Json thread = TRY(manor_step(get_thread_since(client, 0)));
    std::string id = TRY(journal_id_step(client.store()));

    // These events are only counted and dated, and do not leave this function, so they are not
    // stamped.
    const Json events = events_of(thread);
    // The head is taken from the reply as it is; unlike in the poll, the events do not raise it.
    const std::uint64_t head = head_of(thread);
    std::uint64_t message_count = 0;
    for (const Json& event : events)
        if (is_message_event(event)) ++message_count;
    // This is the Manor's own count from the status, not the length of the queue that
    // build_proposal_record derives. A missing `quarry_detail` or a count that is not an unsigned
    // integer gives 0.
    const std::uint64_t needs_you =
        non_negative_integer(member_or_null(member_or_null(status, "quarry_detail"), "open_proposals"))
            .value_or(0);

    Json thread_head = Json::object();
    thread_head["id"] = std::move(id);
    thread_head["context"] = std::string(kThreadContext);
    thread_head["title"] = std::string(kThreadTitle);
    thread_head["updated_at"] = thread_updated_at(events);
    thread_head["last_sequence"] = head;
    thread_head["message_count"] = message_count;

    Json workspace = Json::object();
    workspace["schema"] = std::string(kWorkspaceSchema);
    // The generation and both sequence members below come from the same head, so they move
    // together: a head of 42 gives "journal-42", and a reply without a usable head gives
    // "journal-0".
    workspace["generation"] = "journal-" + std::to_string(head);
    workspace["availability"] = std::string(kWorkspaceAvailability);
    workspace["subscription_id"] = std::string(kSubscriptionId);
    workspace["stream_seq"] = head;
    workspace["journal_seq"] = head;
    workspace["policy_version"] = std::string(kPolicyVersion);
    // The derivation above succeeded, so the pinned key is there.
    workspace["authorization_set_digest"] = key_fingerprint(client.store().manor_pubkey_b64.value_or(""));
    workspace["counts"] = Json{{"needs_you", needs_you}};
    // Json::array states the one-element list outright; plain braces around a single value may be
    // read as a copy of that value instead.
    workspace["thread_heads"] = Json::array({std::move(thread_head)});
    workspace["life"] = Json{{"home", empty_life_category()}, {"work", empty_life_category()}};

    Json members = Json::object();
    members["workspace"] = std::move(workspace);
    return hub_success_value(std::move(members));
}

Json retain_events_before_seq(const Json& events, std::optional<std::uint64_t> before) {
    Json kept = Json::array();
    if (!events.is_array()) return kept;
    for (const Json& event : events) {
        // An event without an unsigned `seq` is dropped even when there is no bound. The bound is
        // exclusive: with `before` 3, the events 1, 2 and 3 give 1 and 2.
        auto seq = non_negative_integer(member_or_null(event, "seq"));
        if (seq && (!before || *seq < *before)) kept.push_back(event);
    }
    return kept;
}

HubAnswer read_thread_page(ManorClient& client, std::string_view thread_id,
                           std::optional<std::uint64_t> before, std::uint16_t limit) {
    TRY(require_connected(client.store()));
    // A limit out of range is clamped, not refused: 0 becomes 1 and 200 becomes 50.
    const std::size_t page_size = limit == 0 ? 1 : std::min<std::size_t>(limit, kThreadPageMax);
    std::string id = TRY(journal_id_step(client.store()));

    Json events = Json::array();
    // Another thread's id never reaches the Manor: its page is empty.
    if (thread_id == id) {
        // The request has no upper bound, so each page fetches the whole thread and cuts it down
        // here.
        Json thread = TRY(manor_step(get_thread_since(client, 0)));
        events = retain_events_before_seq(member_or_null(thread, "events"), before);
        // The oldest events are cut from the front, so the page holds the newest ones below the
        // bound: of 120 events and a page size of 50, the first 70 go. The size test also keeps
        // the unsigned subtraction from wrapping round.
        if (events.size() > page_size)
            events.erase(events.begin(),
                         events.begin() + static_cast<std::ptrdiff_t>(events.size() - page_size));
        // Stamping follows the cut, so only the events that are returned are stamped.
        stamp_thread_events(events, id);
    }
    // A first `seq` of 2 or more is taken to mean that older events exist: a page of 71 to 120
    // gives true, one that starts at 1 gives false. The emptiness test guards front(), which is
    // undefined on an empty array.
    const bool has_more =
        !events.empty() && non_negative_integer(member_or_null(events.front(), "seq")).value_or(0) >= 2;

    Json page = Json::object();
    page["schema"] = std::string(kThreadPageSchema);
    // The requested id is echoed, even when it names another thread and the page is empty.
    page["thread_id"] = std::string(thread_id);
    page["events"] = std::move(events);
    page["has_more"] = has_more;
    Json members = Json::object();
    members["page"] = std::move(page);
    return hub_success_value(std::move(members));
}

// There is no require_connected step here, so a failure reply comes from get_brain_status by way
// of manor_step.
HubAnswer read_manor_brain(ManorClient& client) {
    Json brain = TRY(manor_step(get_brain_status(client)));
    Json members = Json::object();
    members["brain"] = std::move(brain);
    return hub_success_value(std::move(members));
}

namespace hub_commands {

CommandResult poll(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Open));
    // `since` is read into the capture before the worker is started, so the worker holds no
    // reference to `call`.
    return run_hub_worker(std::move(manor), [since = call.args.u64("since")](ManorClient& client) {
        return poll_manor_events(client, since);
    });
}

CommandResult workspace_snapshot(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Open));
    return run_hub_worker(std::move(manor),
                          [](ManorClient& client) { return build_workspace_snapshot(client); });
}

CommandResult thread_page(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Open));
    return run_hub_worker(std::move(manor),
                          [thread_id = call.args.text("threadId"), before = call.args.optional_u64("before"),
                           limit = call.args.u16("limit")](ManorClient& client) {
                              // Without `before` this gives the newest page. As the bound is
                              // exclusive, passing the `seq` of a page's first event gives the
                              // page just before it, with no overlap.
                              return read_thread_page(client, thread_id, before, limit);
                          });
}

CommandResult manor_brain(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kBrainWindowRefusal, SetupGate::Open));
    return run_hub_worker(std::move(manor), [](ManorClient& client) { return read_manor_brain(client); });
}

} // namespace hub_commands
} // namespace selka
