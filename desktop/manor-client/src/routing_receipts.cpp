/*
 * Checks that the receipts in a reply form a consistent chain of evidence for one frozen send.
 * verify_receipt_chain first validates the frozen send, then walks the receipts in order, checking
 * form, digest, sequence and id and sorting them by type into Walk. Once the whole list is
 * indexed, links are followed from authorization back to consent, then from intent, dispatch and
 * terminal back to the receipts they name, and the terminal decides which lease changes are
 * allowed. The first failure ends the check with its error code. ReceiptFindings carries digest
 * results already known from one step to the next.
 */
#include "manor_client/routing_receipts.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manor_client/digests.hpp"
#include "platform/jcs.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "receipt_findings.hpp"

namespace selka {
namespace {

constexpr std::string_view kConsentGranted = "ROUTE_CONSENT_GRANTED_V1";
constexpr std::string_view kSendAuthorized = "ROUTE_SEND_AUTHORIZED_V1";
constexpr std::string_view kDispatchIntent = "ROUTE_DISPATCH_INTENT_V1";
constexpr std::string_view kDispatch = "ROUTE_DISPATCH_V1";
constexpr std::string_view kTurnTerminal = "ROUTE_TURN_TERMINAL_V1";
constexpr std::string_view kLeaseStart = "BRAIN_LEASE_START_V1";
constexpr std::string_view kLeaseEnd = "BRAIN_LEASE_END_V1";
constexpr std::string_view kHandoff = "BRAIN_HANDOFF_V1";

// The members a linked pair of send receipts must share, compared in this order.
constexpr std::array<std::string_view, 4> kTurnGroup = {"turn_id", "route", "scope_used", "payload_sha256"};
// Comparing the authorization id is what ties linked receipts to one and the same authorization;
// resolve alone shows just that the named receipt exists, has the right type and came earlier.
constexpr std::array<std::string_view, 2> kAttemptGroup = {"authorization_receipt_id", "dispatch_attempt_id"};
constexpr std::array<std::string_view, 2> kRequestGroup = {"provider_request_sha256",
                                                           "provider_request_bytes"};

// Classes that may end a turn before anything was handed to the provider.
constexpr std::array<std::string_view, 4> kUndispatchedClasses = {
    "TIMEOUT",
    "CANCELLED_BY_STOP",
    "PROVIDER_UNAVAILABLE",
    "DISPATCH_OUTCOME_UNKNOWN",
};

using detail::at;
using detail::fail;
using detail::is_text;

std::string_view jcs_error_code(JcsError error) {
    switch (error) {
    case JcsError::TooDeep:
        return "RC_JCS_DEPTH";
    case JcsError::UnsupportedNumber:
        return "RC_JCS_UNSUPPORTED_NUMBER";
    case JcsError::InvalidString:
        break;
    }
    return "RC_JCS_STRING";
}

bool same(const Json& a, const Json& b) {
    return json_equal(a, b);
}

// Receipts that passed the walk hold a non-negative integer here.
std::uint64_t seq_of(const Json& receipt) {
    return at(receipt, "journal_seq").get<std::uint64_t>();
}

struct Walk {
    // Keys are views into the receipts' own id strings and the pointers lead into the reply's
    // array, so the reply must stay alive and unchanged while the walk is in use.
    std::unordered_map<std::string_view, const Json*> index;
    std::vector<const Json*> authorizations;
    std::vector<const Json*> intents;
    std::vector<const Json*> dispatches;
    std::vector<const Json*> terminals;
    std::vector<const Json*> lease_changes;
    std::vector<const Json*> handoffs;

    void collect(std::string_view type, const Json* receipt) {
        if (type == kSendAuthorized) authorizations.push_back(receipt);
        if (type == kDispatchIntent) intents.push_back(receipt);
        if (type == kDispatch) dispatches.push_back(receipt);
        if (type == kTurnTerminal) terminals.push_back(receipt);
        if (type == kLeaseStart || type == kLeaseEnd) lease_changes.push_back(receipt);
        if (type == kHandoff) handoffs.push_back(receipt);
    }

    // The receipt that `from`'s member names: present, of the expected type, earlier.
    tl::expected<const Json*, std::string> resolve(const Json& from, std::string_view name,
                                                   std::string_view expected_type) const {
        const Json& link = at(from, name);
        // A link that is null, missing or not text is treated like an id that no receipt bears.
        auto found = link.is_string() ? index.find(link.get_ref<const std::string&>()) : index.end();
        if (found == index.end()) return tl::unexpected("RC_RECEIPT_LINK_MISSING:" + std::string(name));
        const Json& target = *found->second;
        if (!is_text(at(target, "receipt_type"), expected_type))
            return tl::unexpected("RC_RECEIPT_LINK_TYPE:" + std::string(name));
        // Strictly earlier: a dispatch at sequence 12 may name an intent at 11, but not one at 12
        // or 15.
        if (seq_of(target) >= seq_of(from))
            return tl::unexpected("RC_RECEIPT_LINK_ORDER:" + std::string(name));
        return &target;
    }
};

// Stops at the first difference and puts that member's name in the code: equal turn_id but
// different route gives RC_RECEIPT_CHAIN_MISMATCH:route, whatever the later members hold.
template <std::size_t N>
WireCheck check_group(const Json& a, const Json& b, const std::array<std::string_view, N>& group) {
    for (auto name : group)
        if (!same(at(a, name), at(b, name)))
            return tl::unexpected("RC_RECEIPT_CHAIN_MISMATCH:" + std::string(name));
    return {};
}

WireCheck check_frozen_send(const Json& frozen) {
    TRY(validate_against_schema("id", at(frozen, "turn_id")));
    TRY(validate_against_schema("sha256", at(frozen, "payload_sha256")));
    TRY(validate_against_schema("route", at(frozen, "expected_route")));
    TRY(validate_against_schema("decisionContext", at(frozen, "decision_context")));
    // Null says that no lease was expected, and check_lease_change relies on that, so leaving the
    // member out is an error and not the same as null.
    if (!frozen.contains("expected_lease_id")) return fail("RC_FROZEN_LEASE_MISSING");
    const Json& lease = at(frozen, "expected_lease_id");
    if (!lease.is_null()) TRY(validate_against_schema("id", lease));
    if (!same(at(frozen, "expected_route"), at(at(frozen, "decision_context"), "route")))
        return fail("RC_FROZEN_ROUTE_MISMATCH");
    // The payload text is optional, but when present it must be a string whose digest is
    // payload_sha256, the value that the send receipts are compared with later.
    if (frozen.contains("payload")) {
        const Json& payload = at(frozen, "payload");
        if (!payload.is_string() ||
            !is_text(at(frozen, "payload_sha256"), wire_sha256_hex(payload.get_ref<const std::string&>())))
            return fail("PAYLOAD_DIGEST_MISMATCH");
    }
    return {};
}

// One receipt of the walk: sealed, in journal order, uniquely named, and about the
// frozen send.
WireCheck walk_receipt(const Json& frozen, const Json& receipt, const Json* previous, Walk& walk,
                       detail::ReceiptFindings& findings) {
    if (!findings.receipts_match_schema) TRY(validate_against_schema("receipt", receipt));
    TRY(detail::verify_receipt_hash(receipt, findings));
    // seq_of reads the number without a check of its own, so this test must come before its first
    // use below.
    if (json_number_kind(at(receipt, "journal_seq")) != JsonNumberKind::NonNegativeInteger)
        return fail("RC_RECEIPT_SEQUENCE");
    // Gaps are fine, repeats are not: 5 then 9 passes, 5 then 5 fails. The first receipt has
    // nothing to be compared with.
    if (previous != nullptr && seq_of(receipt) <= seq_of(*previous)) return fail("RC_RECEIPT_ORDER");
    const Json& id = at(receipt, "receipt_id");
    if (!id.is_string()) return fail("RC_RECEIPT_ID");
    if (!walk.index.emplace(id.get_ref<const std::string&>(), &receipt).second)
        return fail("RC_DUPLICATE_RECEIPT_ID");

    const Json& context = at(frozen, "decision_context");
    // Read as text with no test of its own, so it has to stay after the schema check above.
    const std::string_view type = at(receipt, "receipt_type").get_ref<const std::string&>();
    if (type == kSendAuthorized || type == kDispatchIntent || type == kDispatch || type == kTurnTerminal) {
        // The names differ on the two sides: route is held against expected_route, and scope_used
        // against the scope of the decision context.
        if (!same(at(receipt, "turn_id"), at(frozen, "turn_id")) ||
            !same(at(receipt, "route"), at(frozen, "expected_route")) ||
            !same(at(receipt, "scope_used"), at(context, "scope")) ||
            !same(at(receipt, "payload_sha256"), at(frozen, "payload_sha256")))
            return fail("RC_RECEIPT_FROZEN_MISMATCH");
    }
    // Every grant in the reply must be the consent this send was decided under, linked
    // or not: a reply must not smuggle in evidence of some other consent.
    if (type == kConsentGranted) {
        for (auto name : {"scope", "route", "consent_record_id", "consent_record_sha256"})
            if (!same(at(receipt, name), at(context, name))) return fail("RC_RECEIPT_CONSENT_MISMATCH");
        // For a ONCE consent the grant must also carry this turn's id; for other scopes the turn
        // is not compared.
        if (is_text(at(context, "scope"), "ONCE") && !same(at(receipt, "turn_id"), at(frozen, "turn_id")))
            return fail("RC_RECEIPT_CONSENT_MISMATCH");
    }
    walk.collect(type, &receipt);
    return {};
}

// Handles a terminal that says the lease changed: an ANSWER must point to a lease start, a
// SESSION_EXHAUSTED to a lease end. Together, resolve and the sequence test below force the order
// dispatch, lease change, terminal, as in 12, 13, 14.
WireCheck check_lease_change(const Json& frozen, const Json& terminal, const Json* dispatch,
                             const Walk& walk) {
    const bool answer = is_text(at(terminal, "terminal_class"), "ANSWER");
    const Json& lease =
        *TRY(walk.resolve(terminal, "lease_change_receipt_id", answer ? kLeaseStart : kLeaseEnd));
    // check_terminal lets neither class through without a dispatch, but the sequence test below
    // dereferences the pointer, so this has to come first.
    if (dispatch == nullptr) return fail("RC_LEASE_DISPATCH_REQUIRED");
    const Json& route = at(frozen, "expected_route");
    if (walk.lease_changes.size() != 1 || !same(at(lease, "turn_id"), at(frozen, "turn_id")) ||
        !same(at(lease, "route"), route) || !same(at(lease, "brain"), at(route, "brain")) ||
        seq_of(*dispatch) >= seq_of(lease))
        return fail("RC_LEASE_EVIDENCE_MISMATCH");

    const Json& expected_lease = at(frozen, "expected_lease_id");
    if (answer) {
        // An answer that started a lease: there was none before and no handoff now.
        if (!expected_lease.is_null() || !walk.handoffs.empty() ||
            !same(at(lease, "first_turn_id"), at(frozen, "turn_id")))
            return fail("RC_LEASE_START_MISMATCH");
        return {};
    }
    if (expected_lease.is_null() || !same(at(lease, "lease_id"), expected_lease) ||
        !is_text(at(lease, "reason"), "SESSION_EXHAUSTED"))
        return fail("RC_LEASE_END_MISMATCH");
    // A handoff is optional here. If present, it must move from this route's brain to a different
    // one, after the lease ended; its place relative to the terminal is not checked.
    if (walk.handoffs.size() > 1) return fail("RC_MULTIPLE_HANDOFF_RECEIPTS");
    if (walk.handoffs.size() == 1) {
        const Json& handoff = *walk.handoffs.front();
        if (!same(at(handoff, "turn_id"), at(frozen, "turn_id")) ||
            !same(at(handoff, "from_brain"), at(route, "brain")) ||
            same(at(handoff, "to_brain"), at(handoff, "from_brain")) || seq_of(lease) >= seq_of(handoff))
            return fail("RC_EXHAUSTION_HANDOFF_MISMATCH");
    }
    return {};
}

WireCheck check_terminal(const Json& frozen, const Json& terminal, const Walk& walk) {
    const Json& intent = *TRY(walk.resolve(terminal, "dispatch_intent_receipt_id", kDispatchIntent));
    // The result is dropped because presence, type and order are all that is asked here; that it
    // is also the intent's authorization follows from kAttemptGroup below.
    TRY(walk.resolve(terminal, "authorization_receipt_id", kSendAuthorized));
    TRY(check_group(terminal, intent, kTurnGroup));
    TRY(check_group(terminal, intent, kAttemptGroup));

    const Json& terminal_class = at(terminal, "terminal_class");
    const Json* dispatch = nullptr;
    // Without a dispatch link the reply may hold no dispatch at all, and the class must be one
    // that can occur before a dispatch. An ANSWER with a null link and no dispatch thus fails with
    // RC_TERMINAL_DISPATCH_REQUIRED.
    if (at(terminal, "dispatch_receipt_id").is_null()) {
        if (!walk.dispatches.empty()) return fail("RC_DISPATCH_LINK_CONFLICT");
        bool undispatched = false;
        for (auto name : kUndispatchedClasses)
            undispatched = undispatched || is_text(terminal_class, name);
        if (!undispatched) return fail("RC_TERMINAL_DISPATCH_REQUIRED");
    } else {
        dispatch = TRY(walk.resolve(terminal, "dispatch_receipt_id", kDispatch));
        TRY(check_group(terminal, *dispatch, kTurnGroup));
        TRY(check_group(terminal, *dispatch, kAttemptGroup));
        if (!same(at(terminal, "dispatch_intent_receipt_id"), at(*dispatch, "dispatch_intent_receipt_id")))
            return fail("RC_TERMINAL_INTENT_MISMATCH");
    }

    if (!terminal_class.is_string()) return fail("RC_TERMINAL_CLASS");
    const bool changes_lease =
        is_text(terminal_class, "ANSWER") || is_text(terminal_class, "SESSION_EXHAUSTED");
    if (!changes_lease) {
        // A failed turn leaves the brain lease alone.
        if (!walk.lease_changes.empty() || !walk.handoffs.empty())
            return fail("RC_TEMPORARY_FAILURE_LEASE_CHANGE");
        return {};
    }
    // Anything but true, a missing member included, means no change, and then neither a link nor a
    // loose lease or handoff receipt may appear. An answer under a lease already running has to
    // take this path.
    if (!json_equal(at(terminal, "lease_changed"), Json(true))) {
        if (!at(terminal, "lease_change_receipt_id").is_null() || !walk.lease_changes.empty() ||
            !walk.handoffs.empty())
            return fail("RC_UNLINKED_LEASE_CHANGE");
        return {};
    }
    return check_lease_change(frozen, terminal, dispatch, walk);
}

} // namespace

tl::expected<std::string, std::string> receipt_jcs_sha256(const Json& receipt) {
    if (!receipt.is_object()) return fail("RC_RECEIPT_OBJECT_REQUIRED");
    // The digest member is left out because it cannot be part of its own digest. This holds for
    // the top level alone: a nested receipt_sha256 is digested like any other member.
    auto text = write_jcs(receipt, {.max_depth = kReceiptJcsMaxDepth,
                                    .safe_integers_only = true,
                                    .omit_top_level_member = std::string_view("receipt_sha256")});
    if (!text) return fail(jcs_error_code(text.error()));
    return wire_sha256_hex(*text);
}

WireCheck verify_receipt_hash(const Json& receipt) {
    const std::string digest = TRY(receipt_jcs_sha256(receipt));
    if (!is_text(at(receipt, "receipt_sha256"), digest)) return fail("RC_RECEIPT_HASH_MISMATCH");
    return {};
}

WireCheck verify_receipt_chain(const Json& frozen_send, const Json& reply) {
    detail::ReceiptFindings findings;
    return detail::verify_receipt_chain(frozen_send, reply, findings);
}

WireCheck detail::verify_receipt_hash(const Json& receipt, ReceiptFindings& findings) {
    auto known = findings.hashes.find(&receipt);
    // Failures are remembered too. The key is the receipt's address, so findings belong to one
    // reply, which must not move or change between steps.
    if (known != findings.hashes.end()) return known->second;
    return findings.hashes.emplace(&receipt, selka::verify_receipt_hash(receipt)).first->second;
}

WireCheck detail::verify_receipt_chain(const Json& frozen_send, const Json& reply,
                                       ReceiptFindings& findings) {
    TRY(check_frozen_send(frozen_send));
    const Json& receipts = at(reply, "receipts");
    if (!receipts.is_array()) return fail("RC_RECEIPTS_MISSING");

    Walk walk;
    walk.index.reserve(receipts.size());
    const Json* previous = nullptr;
    for (const auto& receipt : receipts) {
        TRY(walk_receipt(frozen_send, receipt, previous, walk, findings));
        previous = &receipt;
    }

    // Checked before the links, since the code below looks at the front entry of each list alone.
    if (walk.authorizations.size() > 1 || walk.intents.size() > 1 || walk.dispatches.size() > 1 ||
        walk.terminals.size() > 1)
        return fail("RC_MULTIPLE_SEND_RECEIPTS");

    // A stage is checked when its receipt is present, so a reply that ends early, say at the
    // intent, still passes if its links hold. A later receipt without its predecessor fails in
    // resolve.
    if (!walk.authorizations.empty())
        TRY(walk.resolve(*walk.authorizations.front(), "consent_receipt_id", kConsentGranted));
    if (!walk.intents.empty()) {
        const Json& intent = *walk.intents.front();
        const Json& authorization = *TRY(walk.resolve(intent, "authorization_receipt_id", kSendAuthorized));
        TRY(check_group(intent, authorization, kTurnGroup));
    }
    if (!walk.dispatches.empty()) {
        const Json& dispatch = *walk.dispatches.front();
        const Json& intent = *TRY(walk.resolve(dispatch, "dispatch_intent_receipt_id", kDispatchIntent));
        TRY(walk.resolve(dispatch, "authorization_receipt_id", kSendAuthorized));
        TRY(check_group(dispatch, intent, kTurnGroup));
        TRY(check_group(dispatch, intent, kAttemptGroup));
        // Dispatch and intent must also agree on the digest and byte count of the provider
        // request, on which the terminal is not compared.
        TRY(check_group(dispatch, intent, kRequestGroup));
    }
    if (!walk.terminals.empty()) TRY(check_terminal(frozen_send, *walk.terminals.front(), walk));
    return {};
}

WireCheck verify_response_receipts(const Json& frozen_send, const Json& reply) {
    return verify_receipt_chain(frozen_send, reply);
}

} // namespace selka
