/*
 * Accepts or refuses a reply about one frozen turn by comparing its receipts, status and failure
 * with the turn and with each other, and answers with the first conflict found. check_turn_reply
 * has the receipts verified against frozen_turn_binding, then builds one TurnReply, a read-only
 * view with the receipts sorted by kind, and passes it through the checks. Their order matters:
 * later checks lean on what earlier ones have settled, and the dispatch found by
 * check_acceptance_chain is what check_terminals measures the terminals against.
 */
#include "routing/turn_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "manor_client/routing_receipts.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "routing/receipt_lookups.hpp"

namespace selka {
namespace {

using Check = tl::expected<void, std::string>;

constexpr std::string_view kLeaseStartReceipt = "BRAIN_LEASE_START_V1";
constexpr std::string_view kLeaseEndReceipt = "BRAIN_LEASE_END_V1";
constexpr std::string_view kHandoffReceipt = "BRAIN_HANDOFF_V1";

constexpr std::string_view kSessionExhausted = "SESSION_EXHAUSTED";
constexpr std::string_view kDispatchOutcomeUnknown = "DISPATCH_OUTCOME_UNKNOWN";

// Provider failures that cannot honestly come with a brain rotation: the brain did not
// run out, the provider failed.
constexpr std::array<std::string_view, 9> kProviderFailureCodes = {
    "PROVIDER_5XX",          "GUARD_REFUSED",         "PROVIDER_REFUSED",
    "PROVIDER_TIMEOUT",      "PROVIDER_AUTH_FAILED",  "PROVIDER_UNAVAILABLE",
    "PRIVATE_CLASS_REFUSED", "PROVIDER_RATE_LIMITED", "PROVIDER_RESPONSE_INVALID",
};
// Matched against a terminal's `terminal_class`, while the codes above are matched against the
// failure's `code`, hence TIMEOUT here and PROVIDER_TIMEOUT there. SESSION_EXHAUSTED is left out
// because it is the class that goes with a rotation.
constexpr std::array<std::string_view, 10> kProviderFailureClasses = {
    "REFUSED",
    "TIMEOUT",
    "AUTH_FAILED",
    "PROVIDER_5XX",
    "RATE_LIMITED",
    "CANCELLED_BY_STOP",
    "MALFORMED_RESPONSE",
    "REPLY_COMMIT_FAILED",
    "PROVIDER_UNAVAILABLE",
    "DISPATCH_OUTCOME_UNKNOWN",
};
// Terminal classes a turn can end with although nothing was handed to the provider.
constexpr std::array<std::string_view, 4> kUndispatchedClasses = {
    "TIMEOUT",
    "CANCELLED_BY_STOP",
    "PROVIDER_UNAVAILABLE",
    "DISPATCH_OUTCOME_UNKNOWN",
};

Check fail(std::string_view text) {
    return tl::make_unexpected(std::string(text));
}

template <std::size_t N>
bool member_is_one_of(const Json& object, std::string_view key,
                      const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return member_is_text(object, key, word); });
}

// Empty when the number is missing or not a non-negative integer. comes_after is then false in
// both directions, so a receipt without a usable number fails every order test it takes part in.
std::optional<std::uint64_t> seq_of(const Json& receipt) {
    return non_negative_integer(member_or_null(receipt, "journal_seq"));
}

// Both sequence numbers are unsigned integers and `later` comes after `earlier`.
bool comes_after(const Json& later, const Json& earlier) {
    const auto later_seq = seq_of(later);
    const auto earlier_seq = seq_of(earlier);
    return later_seq && earlier_seq && *later_seq > *earlier_seq;
}

// The receipts of one reply by kind, each in reply order.
struct Groups {
    std::vector<const Json*> intents, dispatches, authorizations, grants, terminals, blocked, lease_ends,
        handoffs;

    explicit Groups(const Json& receipts)
        : intents(receipts_of_type(receipts, kDispatchIntentReceipt)),
          dispatches(receipts_of_type(receipts, kDispatchReceipt)),
          authorizations(receipts_of_type(receipts, kSendAuthorizedReceipt)),
          grants(receipts_of_type(receipts, kConsentGrantedReceipt)),
          terminals(receipts_of_type(receipts, kTurnTerminalReceipt)),
          blocked(receipts_of_type(receipts, kSendBlockedReceipt)),
          lease_ends(receipts_of_type(receipts, kLeaseEndReceipt)),
          handoffs(receipts_of_type(receipts, kHandoffReceipt)) {}

    // A lease end counts whatever its reason, and so does a handoff alone; a lease start does not.
    bool rotation() const { return !lease_ends.empty() || !handoffs.empty(); }

    bool has_exhausted_lease_end() const {
        return std::any_of(lease_ends.begin(), lease_ends.end(),
                           [](const Json* end) { return member_is_text(*end, "reason", kSessionExhausted); });
    }
    bool has_terminal_of_class(std::string_view terminal_class) const {
        return std::any_of(terminals.begin(), terminals.end(), [&](const Json* terminal) {
            return member_is_text(*terminal, "terminal_class", terminal_class);
        });
    }
};

// What one check needs of the turn and the reply, read once.
struct TurnReply {
    // The references and the pointers in `groups` lead into the frozen turn and the reply, so both
    // must outlive this object and stay unchanged. Members are initialised in the order declared
    // here: `context` must stay before `route` and `scope`, `failure` before its two members, and
    // `receipts` before `groups`.
    const Frozen& turn;
    const Json& context;
    const Json& route;
    const Json& scope;
    const Json& reply;
    const Json& receipts;
    const Json& status;
    const Json& failure;
    const Json& failure_code;
    const Json& cloud_bytes_sent;
    Groups groups;

    TurnReply(const Frozen& frozen, const Json& answer)
        : turn(frozen), context(frozen.context.get()), route(member_or_null(context, "route")),
          scope(member_or_null(context, "scope")), reply(answer),
          receipts(member_or_null(answer, "receipts")), status(member_or_null(answer, "status")),
          failure(member_or_null(answer, "failure")), failure_code(member_or_null(failure, "code")),
          cloud_bytes_sent(member_or_null(failure, "cloud_bytes_sent")), groups(receipts) {}

    bool status_is(std::string_view word) const {
        // The type test must come first, since get_ref throws on a value that is not a string. A
        // missing status thus matches no word.
        return status.is_string() && status.get_ref<const std::string&>() == word;
    }
    bool failure_is(std::string_view code) const { return member_is_text(failure, "code", code); }
    bool about_turn(const Json& receipt) const { return member_is_text(receipt, "turn_id", turn.turn_id); }
    bool on_route(const Json& receipt) const { return member_equals(receipt, "route", route); }
    bool is_scope_once() const { return scope.is_string() && scope.get_ref<const std::string&>() == "ONCE"; }
};

Check check_turn_result(const TurnReply& r) {
    // A reply without `turn_result` reads as null and fails, so even a blocked or failed answer
    // must name the turn and its payload.
    const Json& result = member_or_null(r.reply, "turn_result");
    if (!member_is_text(result, "turn_id", r.turn.turn_id) ||
        !member_is_text(result, "payload_sha256", r.turn.payload_sha256))
        return fail("TURN_BINDING_MISMATCH");
    return {};
}

// Every receipt repeats exactly this turn's facts where it names any.
Check check_receipt_bindings(const TurnReply& r) {
    if (!r.receipts.is_array()) return {};
    const Json payload_sha256(r.turn.payload_sha256);
    for (const Json& receipt : r.receipts) {
        auto is = [&](std::string_view type) { return member_is_text(receipt, "receipt_type", type); };
        // Lease starts, lease ends and handoffs are not held to this turn or its route;
        // check_rotation judges the last two by rules of their own.
        if (is(kHandoffReceipt) || is(kLeaseEndReceipt) || is(kLeaseStartReceipt)) continue;

        const Json& turn_id = member_or_null(receipt, "turn_id");
        // A grant with a scope other than ONCE may have been given during an earlier turn, so it
        // may name that turn's id. A ONCE grant that names another turn is refused.
        const bool standing_grant = is(kConsentGrantedReceipt) && !member_is_text(receipt, "scope", "ONCE");
        if (!turn_id.is_null() && !r.about_turn(receipt) && !standing_grant)
            return fail("TURN_RECEIPT_BINDING_MISMATCH");

        const bool send_step = is(kDispatchReceipt) || is(kTurnTerminalReceipt) ||
                               is(kSendAuthorizedReceipt) || is(kDispatchIntentReceipt);
        // These five kinds must name this turn and its route. The test above lets a receipt
        // without a turn id pass; for these kinds it fails here.
        if ((send_step || is(kSendBlockedReceipt)) && (!r.about_turn(receipt) || !r.on_route(receipt)))
            return fail("TURN_RECEIPT_BINDING_MISMATCH");
        if (is(kConsentRevokedReceipt) && !r.on_route(receipt)) return fail("TURN_RECEIPT_BINDING_MISMATCH");
        if (send_step && !member_equals(receipt, "scope_used", r.scope)) return fail("TURN_SCOPE_MISMATCH");
        if (is(kConsentGrantedReceipt)) {
            // A grant in the reply must be the very consent the turn was frozen under; a valid
            // grant for another record is still a mismatch.
            for (auto name : {"route", "scope", "consent_record_id", "consent_record_sha256"})
                if (!member_equals(receipt, name, member_or_null(r.context, name)))
                    return fail("TURN_CONSENT_MISMATCH");
        }
        if (is(kDispatchReceipt) && !member_equals(receipt, "payload_sha256", payload_sha256))
            return fail("TURN_PAYLOAD_MISMATCH");
    }
    return {};
}

// The one dispatch points at exactly one earlier authorization, which points at exactly
// one earlier grant.
Check check_dispatch_links(const TurnReply& r) {
    const Groups& g = r.groups;
    if (g.dispatches.size() > 1) return fail("MULTIPLE_DISPATCH_RECEIPTS");
    if (g.dispatches.empty()) return {};
    const Json& dispatch = *g.dispatches.front();

    // Collects all matches instead of stopping at the first, so that two receipts sharing one id
    // count as a broken link, just as none does.
    auto linked = [](const std::vector<const Json*>& group, const Json& id) {
        std::vector<const Json*> found;
        for (const Json* receipt : group)
            if (member_equals(*receipt, "receipt_id", id)) found.push_back(receipt);
        return found;
    };
    const auto authorizations =
        linked(g.authorizations, member_or_null(dispatch, "authorization_receipt_id"));
    // The order is strict: grant 4, authorization 5, dispatch 6 passes, while a dispatch numbered
    // 5 beside authorization 5 fails.
    if (authorizations.size() != 1 || !comes_after(dispatch, *authorizations.front()))
        return fail("DISPATCH_AUTHORIZATION_MISSING");
    const Json& authorization = *authorizations.front();
    const auto grants = linked(g.grants, member_or_null(authorization, "consent_receipt_id"));
    if (grants.size() != 1 || !comes_after(authorization, *grants.front()))
        return fail("DISPATCH_CONSENT_MISSING");
    return {};
}

// Whether bytes went out must agree with the dispatch evidence.
Check check_failure_bytes(const TurnReply& r) {
    if (r.failure.is_null()) return {};
    const bool dispatched = !r.groups.dispatches.empty();
    bool consistent = false;
    // An unknown outcome must be unknown throughout: no dispatch receipt, a null
    // `cloud_bytes_sent` and a terminal of the same class. Either true or false there would claim
    // knowledge the code denies.
    if (r.failure_is(kDispatchOutcomeUnknown)) {
        consistent = !dispatched && r.cloud_bytes_sent.is_null() &&
                     r.groups.has_terminal_of_class(kDispatchOutcomeUnknown);
    } else {
        // With another failure code the flag must be a real boolean that agrees with the receipts.
        // One dispatch beside false is a conflict, and so is null, with or without a dispatch.
        consistent = r.cloud_bytes_sent.is_boolean() && r.cloud_bytes_sent.get<bool>() == dispatched;
    }
    if (!consistent) return fail("DISPATCH_OUTCOME_CONFLICT");
    return {};
}

// These two terminal classes must come back as the failure's code, word for word, under status
// FAILED_OPEN. check_failure_bytes covers the other direction for the unknown outcome, from the
// code to the terminal.
Check check_terminal_failure_codes(const TurnReply& r) {
    for (const Json* terminal : r.groups.terminals) {
        for (std::string_view terminal_class :
             {std::string_view("REPLY_COMMIT_FAILED"), kDispatchOutcomeUnknown}) {
            if (!member_is_text(*terminal, "terminal_class", terminal_class)) continue;
            if (!r.status_is("FAILED_OPEN") || !r.failure_is(terminal_class))
                return fail("TERMINAL_FAILURE_CODE_CONFLICT");
        }
    }
    return {};
}

// A brain rotation is evidence that the session ran out, nothing else.
Check check_rotation(const TurnReply& r) {
    const Groups& g = r.groups;
    if (g.rotation()) {
        if (member_is_one_of(r.failure, "code", kProviderFailureCodes))
            return fail("PROVIDER_FAILURE_ROTATION_CONFLICT");
        for (const Json* blocked : g.blocked)
            if (member_is_text(*blocked, "reason", "PRIVATE_CLASS_REFUSED") ||
                member_is_text(*blocked, "reason", "GUARD_REFUSED"))
                return fail("REFUSAL_ROTATION_CONFLICT");
    }
    // No rotation test is needed for the lease ends: a reply that has one is a rotation already.
    // The brain that ran out must be the one on the turn's route.
    const Json& brain = member_or_null(r.route, "brain");
    for (const Json* end : g.lease_ends)
        if (member_is_text(*end, "reason", kSessionExhausted) && !member_equals(*end, "brain", brain))
            return fail("EXHAUSTION_BRAIN_MISMATCH");
    for (const Json* terminal : g.terminals) {
        if (g.rotation() && member_is_one_of(*terminal, "terminal_class", kProviderFailureClasses))
            return fail("PROVIDER_FAILURE_ROTATION_CONFLICT");
        if (member_is_text(*terminal, "terminal_class", kSessionExhausted) && !g.has_exhausted_lease_end())
            return fail("EXHAUSTION_LEASE_END_MISSING");
    }
    // Together with the test in the loop above, this makes the exhausted lease end and the
    // exhausted terminal require each other; one without the other is refused.
    if (g.has_exhausted_lease_end() && !g.has_terminal_of_class(kSessionExhausted))
        return fail("EXHAUSTION_TERMINAL_MISSING");
    // By now the reply has both pieces of evidence or neither, so this catches the case of
    // neither: a handoff alone, say, beside a failure that claims exhaustion.
    if (g.rotation() && r.failure_is("PROVIDER_SESSION_EXHAUSTED") &&
        (!g.has_exhausted_lease_end() || !g.has_terminal_of_class(kSessionExhausted)))
        return fail("EXHAUSTION_EVIDENCE_MISSING");
    return {};
}

// An ANSWER terminal counts as dispatched even without a dispatch receipt. That makes
// check_acceptance_chain ask for the receipt, so an answer nobody can trace to a dispatch is
// refused.
bool was_dispatched(const TurnReply& r) {
    return !r.groups.dispatches.empty() || json_equal(r.cloud_bytes_sent, Json(true)) ||
           r.groups.has_terminal_of_class("ANSWER");
}

// A turn that went out, or was accepted, rests on the consent it was frozen under, an
// authorization of that consent and, when it went out, a dispatch of that authorization.
// Answers the dispatch found, for the order of the terminal.
tl::expected<const Json*, std::string> check_acceptance_chain(const TurnReply& r, bool dispatched) {
    // Status OK without a dispatch still has to show grant and authorization; other undispatched
    // replies have no chain to prove and give null.
    if (!dispatched && !r.status_is("OK")) return nullptr;
    const Json& receipts = r.receipts;
    if (find_receipt(receipts, kSendBlockedReceipt,
                     [&](const Json& blocked) { return r.about_turn(blocked) && r.on_route(blocked); }))
        return tl::make_unexpected(std::string("ACCEPTANCE_BLOCKED_CONFLICT"));

    const Json* grant = find_receipt(receipts, kConsentGrantedReceipt, [&](const Json& receipt) {
        // A ONCE grant must also name this turn. check_receipt_bindings lets one without a turn id
        // through, and it is refused here; grants of other scopes may name none or another turn.
        return r.on_route(receipt) && member_equals(receipt, "scope", r.scope) &&
               member_equals(receipt, "consent_record_id", member_or_null(r.context, "consent_record_id")) &&
               member_equals(receipt, "consent_record_sha256",
                             member_or_null(r.context, "consent_record_sha256")) &&
               (!r.is_scope_once() || r.about_turn(receipt));
    });
    if (grant == nullptr) return tl::make_unexpected(std::string("DISPATCH_CONSENT_MISSING"));

    const Json* authorization = find_receipt(receipts, kSendAuthorizedReceipt, [&](const Json& receipt) {
        // The authorization must name the receipt id of the grant just found and come after it, so
        // a chain cannot be put together from unrelated receipts.
        return r.about_turn(receipt) && r.on_route(receipt) &&
               member_equals(receipt, "scope_used", r.scope) &&
               member_equals(receipt, "consent_receipt_id", member_or_null(*grant, "receipt_id")) &&
               comes_after(receipt, *grant);
    });
    if (authorization == nullptr) return tl::make_unexpected(std::string("DISPATCH_AUTHORIZATION_MISSING"));
    // An accepted turn that has not gone out ends here with null, which tells check_terminals that
    // there is no dispatch to order against.
    if (!dispatched) return nullptr;

    const Json payload_sha256(r.turn.payload_sha256);
    const Json* dispatch = find_receipt(receipts, kDispatchReceipt, [&](const Json& receipt) {
        return r.about_turn(receipt) && r.on_route(receipt) &&
               member_equals(receipt, "scope_used", r.scope) &&
               member_equals(receipt, "authorization_receipt_id",
                             member_or_null(*authorization, "receipt_id")) &&
               member_equals(receipt, "payload_sha256", payload_sha256) &&
               comes_after(receipt, *authorization);
    });
    if (dispatch == nullptr) return tl::make_unexpected(std::string("DISPATCH_RECEIPT_MISSING"));
    return dispatch;
}

// Judges each terminal against the status and the dispatch. `dispatch` is what
// check_acceptance_chain answered, null when the turn did not go out, and the order test is then
// skipped.
Check check_terminals(const TurnReply& r, const Json* dispatch) {
    const Groups& g = r.groups;
    if ((r.status_is("FAILED_OPEN") || r.status_is("TERMINAL")) && g.terminals.empty())
        return fail("TERMINAL_RECEIPT_MISSING");
    for (const Json* terminal : g.terminals) {
        // An exhausted session, for one, can only be reported by a turn that was dispatched, so
        // that class without a dispatch receipt fails here.
        if (g.dispatches.empty() && !member_is_one_of(*terminal, "terminal_class", kUndispatchedClasses))
            return fail("TERMINAL_DISPATCH_MISSING");
        if (dispatch != nullptr && !comes_after(*terminal, *dispatch)) return fail("TERMINAL_ORDER_CONFLICT");
        const bool answer = member_is_text(*terminal, "terminal_class", "ANSWER");
        // A stop may end a turn under any status as far as this test goes; the other classes
        // besides ANSWER need FAILED_OPEN. A TIMEOUT beside status OK is therefore a conflict.
        if (!answer && !member_is_text(*terminal, "terminal_class", "CANCELLED_BY_STOP") &&
            !r.status_is("FAILED_OPEN"))
            return fail("TERMINAL_STATUS_CONFLICT");
        // ANSWER needs TERMINAL where a TIMEOUT needs FAILED_OPEN, so a reply holding both
        // terminals fails whichever status it carries.
        if (answer && (!r.status_is("TERMINAL") ||
                       !json_equal(member_or_null(*terminal, "reply_committed"), Json(true))))
            return fail("ANSWER_OUTCOME_CONFLICT");
    }
    return {};
}

} // namespace

Json frozen_turn_binding(const Frozen& turn) {
    const Json& context = turn.context.get();
    Json binding = {{"turn_id", turn.turn_id},
                    {"payload_sha256", turn.payload_sha256},
                    {"expected_route", member_or_null(context, "route")},
                    {"decision_context", context}};
    // A lease id frozen as null is still known and is written as null; the member is left out only
    // when the turn holds no lease value at all.
    if (turn.expected_lease_id) binding["expected_lease_id"] = turn.expected_lease_id->get();
    return binding;
}

tl::expected<void, std::string> check_turn_reply(const Frozen& turn, const Json& reply) {
    // Without the lease the turn was frozen under, no answer can be tied to it.
    if (!turn.expected_lease_id) return fail("TURN_LEASE_PRECONDITION_UNKNOWN");
    TRY(verify_response_receipts(frozen_turn_binding(turn), reply));

    const TurnReply r(turn, reply);
    TRY(check_turn_result(r));
    // An intent with neither dispatch nor terminal leaves open whether the turn went out. It is
    // refused before the finer checks, and settle_sent_turn then asks for the status.
    if (!r.groups.intents.empty() && r.groups.dispatches.empty() && r.groups.terminals.empty())
        return fail("TURN_DISPATCH_OUTCOME_UNKNOWN");
    TRY(check_receipt_bindings(r));
    TRY(check_dispatch_links(r));
    TRY(check_failure_bytes(r));
    TRY(check_terminal_failure_codes(r));
    if (r.status_is("BLOCKED") && r.groups.blocked.empty()) return fail("BLOCKED_RECEIPT_MISSING");
    TRY(check_rotation(r));

    const bool dispatched = was_dispatched(r);
    // check_failure_bytes has already matched the flag with the dispatch receipts. What is left
    // for the false flag is an ANSWER terminal without a receipt, which says the turn went out
    // while the failure denies it.
    if (dispatched && (r.status_is("BLOCKED") || json_equal(r.cloud_bytes_sent, Json(false))))
        return fail("DISPATCH_OUTCOME_CONFLICT");
    const Json* dispatch = TRY(check_acceptance_chain(r, dispatched));
    return check_terminals(r, dispatch);
}

std::string turn_outcome_ambiguous_error(std::string_view error) {
    return std::string(kTurnOutcomeAmbiguous) + std::string(error);
}

// For settle_sent_turn when the exchange itself failed and the status query failed too. The prefix
// is put on once, ahead of the send error.
std::string turn_outcome_ambiguous_pair_error(std::string_view send_error, std::string_view status_error) {
    return turn_outcome_ambiguous_error(send_error) + "; " + std::string(status_error);
}

} // namespace selka
