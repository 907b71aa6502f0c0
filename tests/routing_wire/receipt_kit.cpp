/*
 * Builds requests and the replies that answer them, as matched pairs for the routing tests to use
 * whole or to alter. valid_request fills a request from fixed values; send_turn_exchange and
 * request_exchange then copy from that request into the receipts, so both sides agree by
 * construction. A Journal numbers receipts as they are created, which makes the order of creation
 * the order of the chain. Sealing comes last, because a digest covers the other members; whoever
 * edits a receipt afterwards has to call reseal.
 */
#include "routing_wire/receipt_kit.hpp"

#include <stdexcept>

#include "manor_client/digests.hpp"
#include "manor_client/routing_receipts.hpp"
#include "manor_client/routing_wire.hpp"

namespace selka::test {
namespace {

// Receipts are dated one second after the request was sent. Fixed times keep the digests the same
// from run to run.
constexpr std::string_view kOccurredAt = "2026-03-01T09:30:05Z";
constexpr std::string_view kSentAt = "2026-03-01T09:30:04Z";
constexpr std::string_view kTurnId = "turn-7f3a";
// Used for the request's expected lease and for the active lease in the Manor state, so the two
// agree.
constexpr std::string_view kExpectedLease = "lease-2b";
constexpr std::string_view kAttemptId = "attempt-1";

// Also supplies digests for things the kit has no real content for, such as a provider's response,
// by hashing a fixed phrase. The payload digest, in contrast, is taken over the payload actually
// sent.
std::string digest_of(std::string_view text) {
    return wire_sha256_hex(text);
}

// Forever leaves the switch for the final return, so each path returns a word, and without a
// default label compilers can warn when a new scope is not handled.
std::string_view scope_word(ConsentScope scope) {
    switch (scope) {
    case ConsentScope::Once:
        return "ONCE";
    case ConsentScope::ThisSession:
        return "THIS_SESSION";
    case ConsentScope::Forever:
        break;
    }
    return "FOREVER";
}

Json head(std::string_view name, std::string_view request_id) {
    return {{"schema", name},
            {"request_id", request_id},
            {"selka_person_id", "selka-cairn"},
            {"sent_at_utc", kSentAt}};
}

// The same state goes into each reply, including those whose receipts start or end a lease. The
// lease runs for seven days, from 27 February to 6 March 2026, and the kit's sending time falls
// within it.
Json manor_state() {
    return {{"active_route", kit_route()},
            {"lease",
             {{"state", "ACTIVE"},
              {"lease_id", kExpectedLease},
              {"started_at_utc", "2026-02-27T08:00:00Z"},
              {"deadline_at_utc", "2026-03-06T08:00:00Z"}}},
            {"target_brain", "SONNET_5_5"},
            {"target_available", true},
            {"guard_state", "LIVE"},
            {"flash_state", "OFF"},
            {"hands_state", "CLOSED"},
            {"model_id_verified", true}};
}

// Echoes the request's id so that the reply can be matched to it. The members failure and
// turn_result are not set here, because they depend on the outcome; callers add them where they
// apply.
Json reply_to(const Json& request, std::string_view status, Json receipts) {
    return {{"schema", "RC_RESPONSE_V1"},
            {"request_id", request["request_id"]},
            {"status", status},
            {"manor_state", manor_state()},
            {"receipts", std::move(receipts)}};
}

// cloud_bytes_sent is a Json value and not a bool so that it can be null, which an unknown outcome
// needs: there it can be claimed neither that bytes left nor that they did not.
Json failure(std::string_view code, Json cloud_bytes_sent) {
    return {{"code", code}, {"cloud_bytes_sent", std::move(cloud_bytes_sent)}, {"provider_code", nullptr}};
}

// Numbers receipts in the order they are made.
class Journal {
public:
    explicit Journal(std::uint64_t first) : next_(first) {}

    // Each call uses up a number, even if the caller then drops the receipt. Receipts have to be
    // created in the order in which they are added to the reply, or the numbers would not rise
    // along the array.
    Json receipt(std::string_view type, std::string_view id) {
        return {{"receipt_id", id},
                {"receipt_type", type},
                {"journal_seq", next_++},
                {"occurred_at_utc", kOccurredAt},
                {"authority_effect", "NONE"}};
    }

private:
    std::uint64_t next_;
};

// The members every send receipt repeats from the frozen send.
void add_send_members(Json& receipt, const Json& request) {
    // Copying from the request, and not from the constants, carries a test's own payload and scope
    // through to the receipts. The scope changes its name on the way, from scope in the decision
    // context to scope_used.
    receipt["turn_id"] = request["turn_id"];
    receipt["route"] = request["expected_route"];
    receipt["scope_used"] = request["decision_context"]["scope"];
    receipt["payload_sha256"] = request["payload_sha256"];
}

Json consent_grant(Journal& journal, const Json& context, const Json& turn_id) {
    Json grant = journal.receipt("ROUTE_CONSENT_GRANTED_V1", "rcpt-consent");
    grant["route"] = context["route"];
    grant["scope"] = context["scope"];
    grant["consent_record_id"] = context["consent_record_id"];
    grant["consent_record_sha256"] = context["consent_record_sha256"];
    // Only a ONCE grant is tied to a turn. For the other scopes the member is left out altogether,
    // and the turn_id argument may be null because it is not read.
    if (context["scope"] == "ONCE") grant["turn_id"] = turn_id;
    return grant;
}

// The turn a settled reply's result is about.
Json settled_turn_result(const Json& request) {
    return {{"turn_id", request["turn_id"]}, {"payload_sha256", request["payload_sha256"]}};
}

// What differs between terminals. The defaults describe a turn that was dispatched, committed no
// reply and left the lease alone, so a refusal needs to give only its class.
struct TerminalShape {
    std::string_view terminal_class;
    bool reply_committed = false;
    bool names_dispatch = true;
    bool lease_changed = false;
    // Read only when lease_changed is true; otherwise the terminal's link is written as null.
    std::string_view lease_change_id{};
};

} // namespace

std::string_view outcome_name(SendOutcome outcome) {
    switch (outcome) {
    case SendOutcome::Answer:
        return "Answer";
    case SendOutcome::AnswerStartingLease:
        return "AnswerStartingLease";
    case SendOutcome::SessionExhausted:
        return "SessionExhausted";
    case SendOutcome::Refused:
        return "Refused";
    case SendOutcome::TimeoutBeforeDispatch:
        return "TimeoutBeforeDispatch";
    case SendOutcome::OutcomeUnknown:
        return "OutcomeUnknown";
    case SendOutcome::Held:
        return "Held";
    case SendOutcome::Blocked:
        break;
    }
    return "Blocked";
}

// Returns a reference into the reply, so edits through it change the exchange directly and leave
// the receipt's seal out of date. Adding or removing receipts can invalidate the reference.
Json& RoutingExchange::receipt(std::string_view type, std::size_t nth) {
    for (auto& receipt : reply.at("receipts")) {
        if (receipt.value("receipt_type", "") != type) continue;
        // Counts down over the matching receipts only. With nth 1 the first match compares 1 and
        // leaves 0, and the second match compares 0 and is returned.
        if (nth-- == 0) return receipt;
    }
    throw std::out_of_range("no receipt of type " + std::string(type));
}

void RoutingExchange::reseal() {
    // Each receipt is sealed from its own contents alone, so the order does not matter. at()
    // throws if a test has removed the receipts member.
    for (auto& receipt : reply.at("receipts"))
        receipt = seal(std::move(receipt));
}

// The digest leaves out any seal already present, so sealing an unchanged receipt again gives the
// same result and sealing an edited one replaces the stale value. A receipt with no canonical form
// throws, which shows a mistake in a test's setup at once.
Json seal(Json receipt) {
    auto digest = receipt_jcs_sha256(receipt);
    if (!digest) throw std::invalid_argument("cannot seal receipt: " + digest.error());
    receipt["receipt_sha256"] = *digest;
    return receipt;
}

// The one source for the route in requests, decision contexts and the Manor state. The chain
// compares whole routes, down to route_generation, so separate copies could drift apart and fail.
Json kit_route() {
    return {{"brain", "SONNET_5_5"},
            {"provider", "anthropic"},
            {"model_id", "sonnet-5.5-2026-01"},
            {"route_generation", "route-gen-4"}};
}

Json kit_decision_context(ConsentScope scope) {
    Json context = {{"version", 1},
                    {"scope", scope_word(scope)},
                    {"route", kit_route()},
                    {"consent_record_id", "consent-9c1e"},
                    {"consent_record_sha256", digest_of("consent record 9c1e")}};
    // Each scope has its own source and its own generation: THIS_SESSION fills session_generation,
    // FOREVER fills owner_store_generation, and ONCE has neither. The unused ones are written as
    // null and not left out, so the context has the same members in each case.
    switch (scope) {
    case ConsentScope::Once:
        context["source"] = "TURN_OVERRIDE";
        context["session_generation"] = nullptr;
        context["owner_store_generation"] = nullptr;
        break;
    case ConsentScope::ThisSession:
        context["source"] = "SESSION_STATE";
        context["session_generation"] = "session-5d";
        context["owner_store_generation"] = nullptr;
        break;
    case ConsentScope::Forever:
        context["source"] = "OWNER_STORE";
        context["session_generation"] = nullptr;
        context["owner_store_generation"] = 3;
        break;
    }
    return context;
}

// Fills in a body for the request names listed here; any other name comes back with just the
// common head.
Json valid_request(std::string_view name) {
    Json request = head(name, "req-" + std::string(48, 'a'));
    if (name == "RC_SET_CONSENT_V1") {
        // Route, scope and consent record repeat those of kit_decision_context for FOREVER.
        // request_exchange builds its grant from that context, so a change to one must be made in
        // the other.
        request["route"] = kit_route();
        request["scope"] = "FOREVER";
        request["session_generation"] = nullptr;
        request["owner_store_generation"] = 3;
        request["consent_record_id"] = "consent-9c1e";
        request["consent_record_sha256"] = digest_of("consent record 9c1e");
    } else if (name == "RC_REVOKE_CONSENT_V1") {
        request["route"] = kit_route();
        request["revoked_scope"] = "FOREVER";
        request["consent_record_id"] = "consent-9c1e";
        request["consent_record_sha256"] = digest_of("consent record 9c1e");
    } else if (name == "RC_SEND_TURN_V1") {
        // Taken from the default options so that the status request further down, which hashes the
        // same default, asks about this very turn and payload.
        const std::string payload = TurnOptions{}.payload;
        request["turn_id"] = kTurnId;
        request["thread_id"] = "manor-journal-" + digest_of("thread");
        request["client_message_id"] = "msg-0042";
        request["payload"] = payload;
        request["payload_sha256"] = digest_of(payload);
        request["expected_route"] = kit_route();
        request["expected_lease_id"] = kExpectedLease;
        request["decision_context"] = kit_decision_context(ConsentScope::Forever);
    } else if (name == "RC_ROTATE_BRAIN_V1") {
        // Has to differ from the expected active brain, or there would be nothing to rotate to.
        request["target_brain"] = "QIM";
        request["expected_active_brain"] = "SONNET_5_5";
        request["expected_lease_id"] = kExpectedLease;
        request["rotate_request_id"] = "rotate-" + std::string(48, 'b');
    } else if (name == "RC_END_SESSION_V1") {
        // The same session that kit_decision_context names for THIS_SESSION consent.
        request["session_generation"] = "session-5d";
        request["reason"] = "END_SESSION";
    } else if (name == "RC_TURN_STATUS_V1") {
        request["turn_id"] = kTurnId;
        request["payload_sha256"] = digest_of(TurnOptions{}.payload);
    }
    return request;
}

Json fresh_request(std::string_view name) {
    Json request = valid_request(name);
    // Kept in a named variable because items() refers to the object it walks over; a temporary
    // would be gone before the loop body ran. Only the members that new_routing_request returns
    // are replaced, and the body from valid_request stays.
    const Json fresh_head = new_routing_request(name);
    for (const auto& [member, value] : fresh_head.items())
        request[member] = value;
    return request;
}

// Adds receipts in the order of a real send: grant, authorisation, intent, dispatch, lease
// changes, terminal. The outcome decides which of them exist. Links are written as fixed receipt
// ids, so renaming an id here means changing each place that refers to it.
RoutingExchange send_turn_exchange(SendOutcome outcome, const TurnOptions& options) {
    Json request = valid_request("RC_SEND_TURN_V1");
    // Payload and digest have to be replaced together, because verification hashes a payload that
    // is present and compares the two.
    request["payload"] = options.payload;
    request["payload_sha256"] = digest_of(options.payload);
    request["decision_context"] = kit_decision_context(options.scope);
    // Only a lease that is ending must have been expected; a starting one must not.
    if (outcome == SendOutcome::AnswerStartingLease) request["expected_lease_id"] = nullptr;

    Journal journal(options.first_journal_seq);
    Json receipts = Json::array();
    // A blocked send ends here with a single receipt, without grant or authorisation to link to.
    // It does not use add_send_members, since it carries no scope or payload digest, and it is
    // sealed on the spot because it returns before the common sealing loop.
    if (outcome == SendOutcome::Blocked) {
        Json blocked = journal.receipt("ROUTE_SEND_BLOCKED_V1", "rcpt-blocked");
        blocked["turn_id"] = request["turn_id"];
        blocked["route"] = request["expected_route"];
        blocked["reason"] = "CONSENT_REQUIRED";
        blocked["cloud_bytes_sent"] = false;
        receipts.push_back(seal(std::move(blocked)));
        Json reply = reply_to(request, "BLOCKED", std::move(receipts));
        reply["failure"] = failure("CONSENT_INVALID", false);
        if (options.form == ReplyForm::Settled) reply["turn_result"] = settled_turn_result(request);
        return {std::move(request), std::move(reply)};
    }

    // A reference into request, so it may be used only until request is moved into the result.
    const Json& context = request["decision_context"];
    receipts.push_back(consent_grant(journal, context, request["turn_id"]));

    Json authorization = journal.receipt("ROUTE_SEND_AUTHORIZED_V1", "rcpt-authorized");
    add_send_members(authorization, request);
    authorization["consent_receipt_id"] = "rcpt-consent";
    authorization["route_check_1"] = "PASS";
    authorization["route_check_2"] = "PASS";
    authorization["guard_result"] = "PASS";
    authorization["dispatch_allowed"] = true;
    receipts.push_back(std::move(authorization));

    const bool settled = options.form == ReplyForm::Settled;
    // Shared by the intent and the dispatch, as is the size of 2048 bytes; the chain refuses a
    // dispatch whose request differs from the one its intent announced.
    const std::string provider_request_sha256 = digest_of("provider request body");
    // The intent takes its number even when it is then left out. That happens only for a settled
    // hold, which adds no further receipts, so no gap appears: from 41, the grant is 41, the
    // authorisation 42, and 43 stays unused.
    Json intent = journal.receipt("ROUTE_DISPATCH_INTENT_V1", "rcpt-intent");
    add_send_members(intent, request);
    intent["authorization_receipt_id"] = "rcpt-authorized";
    intent["dispatch_attempt_id"] = kAttemptId;
    intent["provider_request_sha256"] = provider_request_sha256;
    intent["provider_request_bytes"] = 2048;
    intent["cloud_bytes_sent"] = false;
    // A settled hold comes before the Manor announced any dispatch: an announced one
    // without dispatch or terminal leaves the outcome open.
    if (!(settled && outcome == SendOutcome::Held)) receipts.push_back(std::move(intent));

    // Has to agree with names_dispatch in the shapes below. A terminal naming a dispatch that was
    // not added would have a broken link, and one denying a dispatch that was added would conflict
    // with it.
    const bool dispatched = outcome == SendOutcome::Answer || outcome == SendOutcome::AnswerStartingLease ||
                            outcome == SendOutcome::SessionExhausted || outcome == SendOutcome::Refused;
    if (dispatched) {
        Json dispatch = journal.receipt("ROUTE_DISPATCH_V1", "rcpt-dispatch");
        add_send_members(dispatch, request);
        dispatch["authorization_receipt_id"] = "rcpt-authorized";
        dispatch["dispatch_intent_receipt_id"] = "rcpt-intent";
        dispatch["dispatch_attempt_id"] = kAttemptId;
        dispatch["provider_request_sha256"] = provider_request_sha256;
        dispatch["provider_request_bytes"] = 2048;
        dispatch["cloud_bytes_sent"] = true;
        dispatch["transport_result"] = "HANDED_OFF";
        dispatch["provider_request_id"] = "provider-req-77";
        receipts.push_back(std::move(dispatch));
    }

    const Json brain = request["expected_route"]["brain"];
    // Created after the dispatch and before the terminal, because the chain refuses a lease start
    // recorded before the dispatch, and the terminal links back to it.
    if (outcome == SendOutcome::AnswerStartingLease) {
        Json start = journal.receipt("BRAIN_LEASE_START_V1", "rcpt-lease-start");
        start["turn_id"] = request["turn_id"];
        start["route"] = request["expected_route"];
        start["lease_id"] = "lease-3c";
        start["brain"] = brain;
        start["first_turn_id"] = request["turn_id"];
        receipts.push_back(std::move(start));
    }
    if (outcome == SendOutcome::SessionExhausted) {
        Json end = journal.receipt("BRAIN_LEASE_END_V1", "rcpt-lease-end");
        end["turn_id"] = request["turn_id"];
        end["route"] = request["expected_route"];
        // Taken from the request, since an exhausted session must end exactly the lease that the
        // send expected.
        end["lease_id"] = request["expected_lease_id"];
        end["brain"] = brain;
        end["reason"] = "SESSION_EXHAUSTED";
        receipts.push_back(std::move(end));
        // Comes after the lease end, as the chain demands, and goes to whichever of the two brains
        // the turn did not use.
        Json handoff = journal.receipt("BRAIN_HANDOFF_V1", "rcpt-handoff");
        handoff["turn_id"] = request["turn_id"];
        handoff["handoff_id"] = "handoff-1";
        handoff["generation"] = 2;
        handoff["from_brain"] = brain;
        handoff["to_brain"] = brain == "QIM" ? "SONNET_5_5" : "QIM";
        receipts.push_back(std::move(handoff));
    }

    TerminalShape shape;
    std::string_view status = "OK";
    // Stays null when the outcome has no failure, and the reply then gets no failure member at
    // all.
    Json reply_failure;
    switch (outcome) {
    case SendOutcome::Answer:
        shape = {"ANSWER", true};
        if (settled) status = "TERMINAL";
        break;
    case SendOutcome::AnswerStartingLease:
        shape = {"ANSWER", true, true, true, "rcpt-lease-start"};
        if (settled) status = "TERMINAL";
        break;
    case SendOutcome::SessionExhausted:
        shape = {"SESSION_EXHAUSTED", false, true, true, "rcpt-lease-end"};
        status = "FAILED_OPEN";
        reply_failure = failure("PROVIDER_SESSION_EXHAUSTED", true);
        break;
    case SendOutcome::Refused:
        shape = {"REFUSED"};
        // A refusal swaps its status with the form: FAILED_OPEN once settled, TERMINAL otherwise.
        // An answer goes from OK to TERMINAL instead.
        status = settled ? "FAILED_OPEN" : "TERMINAL";
        reply_failure = failure("PROVIDER_REFUSED", true);
        break;
    case SendOutcome::TimeoutBeforeDispatch:
        shape = {"TIMEOUT", false, false};
        status = "FAILED_OPEN";
        reply_failure = failure("PROVIDER_TIMEOUT", false);
        break;
    case SendOutcome::OutcomeUnknown:
        shape = {"DISPATCH_OUTCOME_UNKNOWN", false, false};
        status = "FAILED_OPEN";
        reply_failure = failure("DISPATCH_OUTCOME_UNKNOWN", nullptr);
        break;
    case SendOutcome::Held:
        status = "HELD";
        if (settled) reply_failure = failure("MANOR_HOLD", false);
        break;
    // Blocked has already returned above; the label only keeps the switch complete.
    case SendOutcome::Blocked:
        break;
    }

    // A held turn has not ended, so it gets no terminal. For the other outcomes that reach this
    // point the intent is in the reply, so the link to it holds.
    if (outcome != SendOutcome::Held) {
        Json terminal = journal.receipt("ROUTE_TURN_TERMINAL_V1", "rcpt-terminal");
        add_send_members(terminal, request);
        terminal["authorization_receipt_id"] = "rcpt-authorized";
        terminal["dispatch_intent_receipt_id"] = "rcpt-intent";
        // Links and values that do not apply are written as null and not left out. The response
        // digest is given only for an answer, and the observed model only where there was a
        // dispatch to observe it on.
        terminal["dispatch_receipt_id"] = shape.names_dispatch ? Json("rcpt-dispatch") : Json();
        terminal["dispatch_attempt_id"] = kAttemptId;
        terminal["terminal_class"] = shape.terminal_class;
        terminal["reply_committed"] = shape.reply_committed;
        terminal["provider_code"] = nullptr;
        terminal["provider_response_sha256"] =
            shape.terminal_class == "ANSWER" ? Json(digest_of("provider response")) : Json();
        terminal["provider_observed_model_id"] =
            shape.names_dispatch ? request["expected_route"]["model_id"] : Json();
        terminal["lease_changed"] = shape.lease_changed;
        terminal["lease_change_receipt_id"] = shape.lease_changed ? Json(shape.lease_change_id) : Json();
        receipts.push_back(std::move(terminal));
    }

    // Runs once all members are set, because any later change to a receipt would leave its digest
    // wrong.
    for (auto& receipt : receipts)
        receipt = seal(std::move(receipt));
    Json reply = reply_to(request, status, std::move(receipts));
    if (!reply_failure.is_null()) reply["failure"] = std::move(reply_failure);
    // A settled reply names its turn and payload digest whatever the outcome and adds text for an
    // answer. In the other form only the two answers still have the status OK here, so the status
    // alone decides whether there is any text.
    if (settled) {
        reply["turn_result"] = settled_turn_result(request);
        if (shape.terminal_class == "ANSWER") reply["turn_result"]["text"] = "Here is the summary.";
    } else if (status == "OK") {
        reply["turn_result"] = {{"text", "Here is the summary."}};
    }
    return {std::move(request), std::move(reply)};
}

// Pairs a request of the given name with an OK reply. A name that matches no branch gets an empty
// receipts array.
RoutingExchange request_exchange(std::string_view request_name) {
    if (request_name == "RC_SEND_TURN_V1") return send_turn_exchange(SendOutcome::Answer);
    Json request = valid_request(request_name);
    Journal journal(7);
    Json receipts = Json::array();
    if (request_name == "RC_SET_CONSENT_V1") {
        // The null turn is not read, because a FOREVER grant carries no turn_id.
        receipts.push_back(consent_grant(journal, kit_decision_context(ConsentScope::Forever), nullptr));
    } else if (request_name == "RC_REVOKE_CONSENT_V1") {
        Json revoked = journal.receipt("ROUTE_CONSENT_REVOKED_V1", "rcpt-revoked");
        revoked["route"] = request["route"];
        revoked["revoked_scope"] = request["revoked_scope"];
        revoked["consent_record_id"] = request["consent_record_id"];
        receipts.push_back(std::move(revoked));
    } else if (request_name == "RC_ROTATE_BRAIN_V1") {
        // The request for rotation is recorded before the rotation it queues. Its id and target
        // are copied from the request, so the receipt answers that request and no other.
        Json asked = journal.receipt("OWNER_ROTATE_REQUESTED_V1", "rcpt-rotate");
        asked["rotate_request_id"] = request["rotate_request_id"];
        asked["target_brain"] = request["target_brain"];
        asked["queued"] = true;
        receipts.push_back(std::move(asked));
        Json queued = journal.receipt("BRAIN_ROTATION_QUEUED_V1", "rcpt-rotation-queued");
        queued["due_reason"] = "LEASE_7D_EXPIRED";
        queued["in_flight_turn_id"] = kTurnId;
        queued["lease_id"] = kExpectedLease;
        receipts.push_back(std::move(queued));
    } else if (request_name == "RC_END_SESSION_V1") {
        Json stop = journal.receipt("SELKA_STOP_OBSERVED_V1", "rcpt-stop");
        stop["new_dispatch_allowed"] = false;
        receipts.push_back(std::move(stop));
    } else if (request_name == "RC_TURN_STATUS_V1") {
        // The status of a turn is the evidence of its send.
        receipts = send_turn_exchange(SendOutcome::Answer).reply["receipts"];
    }
    // The receipts of a turn status arrive already sealed. Sealing them again changes nothing,
    // since the digest leaves out the existing seal.
    for (auto& receipt : receipts)
        receipt = seal(std::move(receipt));
    Json reply = reply_to(request, "OK", std::move(receipts));
    return {std::move(request), std::move(reply)};
}

} // namespace selka::test
