#pragma once

// The hub commands that follow the paired Manor: the event poll, the workspace
// snapshot, thread pages, the brain lease, the open proposals and the owner's refusal of
// one. Each worker runs on the blocking pool with the hub session's mutex held for its
// whole run, hub requests included (see hub_frame.hpp), and answers the command's reply.

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "hub/hub_frame.hpp"
#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka::hub_commands {

CommandResult poll(const CommandCall& call);
CommandResult workspace_snapshot(const CommandCall& call);
CommandResult thread_page(const CommandCall& call);
CommandResult manor_brain(const CommandCall& call);
CommandResult approval_state(const CommandCall& call);
CommandResult approval_decide(const CommandCall& call);

} // namespace selka::hub_commands

namespace selka {

// The subscription the poll and the snapshot name; the page accepts a poll batch only
// under the snapshot's.
inline constexpr std::string_view kSubscriptionId = "selka-desktop-local-v1";
inline constexpr std::string_view kWorkspaceSchema = "ormin.selka.desktop.workspace.v1";
inline constexpr std::string_view kThreadPageSchema = "ormin.selka.desktop.thread-page.v1";
inline constexpr std::uint16_t kThreadPageMax = 50;

inline constexpr std::string_view kBrainWindowRefusal = "Brain view unavailable in this window.";
inline constexpr std::string_view kApprovalQueueWindowRefusal =
    "Approval queue is unavailable in this window.";
inline constexpr std::string_view kDecisionWindowRefusal = "Decision refused outside the main app.";
inline constexpr std::string_view kApprovalHeldCode = "ROUTING_CONTINUATION_UNAVAILABLE";
inline constexpr std::string_view kApprovalHeld =
    "Approval is held until Manor can bind the continuation to Routing & Consent. Nothing was approved.";
inline constexpr std::string_view kOwnerKeyRequired =
    "Owner key required. This action cannot be decided here.";
inline constexpr std::string_view kNoteTooLong = "Note is too long.";
inline constexpr std::size_t kNoteLimit = 280; // Unicode scalar values

// Device-signed GETs of "/manor/status" and "/selka/thread?since=<decimal>".
tl::expected<Json, ManorError> get_manor_status(ManorClient& client);
tl::expected<Json, ManorError> get_thread_since(ManorClient& client, std::uint64_t since);

// Nothing while the record holds a credential and is not revoked; otherwise the reply
// {"conn": <standing state>, "ok": false}, with no error member: the Manor is not asked.
tl::expected<void, Json> require_connected(const Store& store);

// {"conn": "Connected", "events": <stamped>, "head", "ok": true, "status",
// "subscription_id"}, the not-connected reply, or the hub failure reply.
HubAnswer poll_manor_events(ManorClient& client, std::uint64_t since);

// {"ok": true, "workspace": {...}} from the status and the whole thread, or a failure.
HubAnswer build_workspace_snapshot(ManorClient& client);

// {"ok": true, "page": {events, has_more, schema, thread_id}}: the last `limit` (1..50)
// events of the current thread below `before`; an empty page for any other thread,
// whose id never reaches the Manor.
HubAnswer read_thread_page(ManorClient& client, std::string_view thread_id,
                           std::optional<std::uint64_t> before, std::uint16_t limit);

// The elements whose `seq` is an unsigned integer below `before` (any, without one).
Json retain_events_before_seq(const Json& events, std::optional<std::uint64_t> before);

// {"brain": <summary>, "ok": true}, or the hub failure reply.
HubAnswer read_manor_brain(ManorClient& client);

// {"events": <approval events>, "ok": true, "queue": {"proposals", "schema"}}, or the
// hub failure reply.
HubAnswer read_open_proposals(ManorClient& client);

// True when a word of the action (a maximal run of ASCII letters, compared in lower
// case) is one of the owner-key action words.
bool needs_owner_key(std::string_view action);

// The command's checks before any lock, in order: the approval hold, the owner-key
// refusal, the note limit; then the note written into the proposal as `papa_note` (a
// null proposal becomes {"papa_note": note}). A proposal that is neither an object nor
// null cannot take the note and is rejected as an ill-typed argument. The prepared
// proposal, or the answer that ends the command.
tl::expected<Json, InvokeReply> prepare_decision(Json proposal, bool approve,
                                                 std::optional<std::string_view> note);

// The proposal with the payload of the record of the same `proposal_id` among
// `records` (the last queue read, as the Manor sent it); unchanged when none matches.
Json with_manor_payload(const Json& records, Json proposal);

// The Manor's payload put in (with_manor_payload) and its owner-key test, the capability
// check, then the refusal post: {"ok": true, "state": <the Manor's state or null>}, or
// the hub failure reply.
HubAnswer decide_proposal(ManorClient& client, const Json& proposal);

} // namespace selka
