/*
 * Fetches a signed mail orbit from the manor, posts mail operations to it, and accepts a reply
 * only when its signature, device, challenge, time and contents all hold. A post checks the shape
 * of the request, fetches an orbit for its scope, then sends the request under a second challenge
 * and checks the reply against a binding built from that scope. Attestation comes first in each
 * reply check, because it proves that the reply's members are the signed ones and the later checks
 * read them directly. The first check to fail ends the work and decides the error code.
 */
#include "manor_client/mail_work.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <set>

#include "manor_client/digests.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka {
namespace {

constexpr std::size_t kChallengeBytes = 16;
// Two hex digits for each challenge byte, so 16 bytes give 32. verify_manor_attestation refuses a
// challenge of another length, so both constants have to change together.
constexpr std::size_t kChallengeDigits = 32;
constexpr std::size_t kDigestDigits = 64;
constexpr std::size_t kAccountIdMaxBytes = 128;
// Both ends are included: check_approval takes nonces of 16 and 128 bytes and refuses 15 and 129.
constexpr std::size_t kNonceMinBytes = 16;
constexpr std::size_t kNonceMaxBytes = 128;

constexpr std::string_view kOrbitSchema = "ormin.selka.mail-orbit.v1";
constexpr std::string_view kApprovalSchema = "ormin.selka.mail-approval.v1";
constexpr std::string_view kManorReceiptSchema = "ormin.selka.mail-manor-receipt.v1";

using Check = tl::expected<void, ManorError>;

tl::unexpected<ManorError> refused(std::string_view code) {
    return tl::make_unexpected(ManorError::refused(std::string(code)));
}

// Equals the longest row of the table, which is plan with five names. A row with a sixth name does
// not compile until this is raised.
constexpr std::size_t kMostOperationMembers = 5;

// A row says which members may appear, not which must: a request holding only op "plan" passes
// check_mail_work_request.
struct MailOperation {
    std::string_view op;
    std::array<std::string_view, kMostOperationMembers> members; // unused places empty
};

// The operations and the members each allows besides `op`.
constexpr std::array<MailOperation, 7> kMailOperations{{
    {"plan", {"account_id", "message_id", "action", "payload", "rule_id"}},
    {"status", {}},
    {"analyze", {}},
    {"cancel", {"intent_id"}},
    {"dispatch", {"intent_id"}},
    {"approve", {"intent_id", "plan_hash", "nonce"}},
    {"policy_put", {"rules", "expected_revision", "nonce"}},
}};

// Lookups nest through this, as in at(at(entry, "provenance"), "source_account"), so callers test
// the final value instead of each step. The result is a reference, so the document has to outlive
// it.
const Json& at(const Json& value, std::string_view name) {
    return member_or_null(value, name);
}

bool is_string_equal(const Json& value, std::string_view text) {
    // The type test has to come first, since get_ref throws on a value that is not a string.
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A string of exactly 64 characters equal to `id`.
bool is_digest_equal(const Json& value, std::string_view id) {
    // The length test keeps two equal strings of the wrong size, such as two empty ones, from
    // counting as a matching digest.
    return value.is_string() && value.get_ref<const std::string&>().size() == kDigestDigits &&
           value.get_ref<const std::string&>() == id;
}

// Hexadecimal digits of either case.
bool is_hex64(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != kDigestDigits) return false;
    for (char c : text)
        if (!hex_digit_value(c)) return false;
    return true;
}

// Whether `parsed` equals `object` with the `dropped` members taken out, without
// copying `object` (a reply may be megabytes).
bool equals_object_without(const Json& parsed, const Json& object,
                           std::initializer_list<std::string_view> dropped) {
    if (!parsed.is_object() || !object.is_object()) return false;
    auto is_dropped = [&](std::string_view name) {
        for (std::string_view d : dropped)
            if (d == name) return true;
        return false;
    };
    // Each kept member of `object` must be in `parsed` with an equal value, and the final size
    // comparison rules out extras. If `object` is {a, b, x} with x dropped, kept is 2, so a
    // `parsed` of {a, b, c} or {a, b, x} has 3 members and fails.
    std::size_t kept = 0;
    for (const auto& [name, value] : object.items()) {
        if (is_dropped(name)) continue;
        ++kept;
        const Json* other = find_member(parsed, name);
        if (other == nullptr || !json_equal(*other, value)) return false;
    }
    return parsed.size() == kept;
}

// The checks of one signed text, whatever body it is compared with.
template <typename BodyMatches>
tl::expected<Json, ManorError> verify_signed_text(const Json& canonical, BodyMatches&& body_matches,
                                                  const Json& signature, std::string_view key_text,
                                                  std::string_view tag) {
    // The signature covers the raw characters of the canonical text, so that text is used as
    // received and never written out again from parsed JSON, which could change its bytes.
    if (!canonical.is_string()) return refused("MAIL_CANONICAL_REQUIRED");
    const auto& text = canonical.get_ref<const std::string&>();
    auto parsed = read_json(text);
    if (!parsed) return refused("MAIL_CANONICAL_INVALID");
    // The caller's body travels beside the signed text. Without this comparison a valid signature
    // could accompany a body that says something different.
    if (!body_matches(*parsed)) return refused("MAIL_SIGNED_BODY_CHANGED");
    auto key = base64_decode(key_text);
    if (!key || key->size() != kEd25519PublicKeyBytes) return refused("MAIL_PIN_INVALID");
    std::string_view signature_text;
    // A signature that is absent or not a string leaves no text here, which cannot decode to the
    // required size, so it ends as MAIL_SIGNATURE_INVALID.
    if (signature.is_string()) signature_text = signature.get_ref<const std::string&>();
    auto signature_bytes = base64_decode(signature_text);
    if (!signature_bytes || signature_bytes->size() != kEd25519SignatureBytes)
        return refused("MAIL_SIGNATURE_INVALID");
    // Runs after the signature is decoded, so a key of the right size but with an invalid value is
    // reported only if the signature has the right size too.
    if (!ed25519_public_key_is_valid(*key)) return refused("MAIL_PIN_INVALID");
    std::string signed_text;
    signed_text.reserve(tag.size() + text.size());
    // Tag and text are joined with no separator: tag "x" and text "{}" are verified as "x{}". The
    // tag keeps a signature made for one purpose from being accepted for another.
    signed_text.append(tag).append(text);
    if (!ed25519_verify(*key, as_bytes(signed_text), *signature_bytes))
        return refused("MAIL_SIGNATURE_INVALID");
    // The document handed back is the one parsed from the signed text, not the body it was
    // compared with. The move avoids copying it out of the expected.
    return std::move(*parsed);
}

bool is_number(const Json& value) {
    return value.is_number();
}

double number_of(const Json& value) {
    return value.get<double>();
}

const std::string& op_of(const Json& request) {
    // Static, because the function returns a reference and the fallback must outlive the call.
    static const std::string none;
    const std::string* op = string_member(request, "op");
    return op != nullptr ? *op : none;
}

// Runs only for an approve request, after the approval envelope has been verified. It ties the
// approval to the request just sent: the plan hash and the nonce must both match what was asked.
Check check_approval(const Json& request, const Json& intent, const Json& approval_body,
                     const std::string& id, const MailWorkBinding& binding) {
    const Json& expires_value = at(approval_body, "expires_at");
    const Json& approved_value = at(approval_body, "approved_at");
    if (!is_number(expires_value)) return refused("MAIL_APPROVAL_EXPIRY_REQUIRED");
    if (!is_number(approved_value)) return refused("MAIL_APPROVAL_TIME_REQUIRED");
    const std::string* nonce = string_member(request, "nonce");
    if (nonce == nullptr || nonce->size() < kNonceMinBytes || nonce->size() > kNonceMaxBytes)
        return refused("MAIL_APPROVAL_NONCE_REQUIRED");
    double expires_at = number_of(expires_value);
    double approved_at = number_of(approved_value);
    auto now = static_cast<double>(binding.now);
    // With now at 1000, an approval made at 990 and expiring at 1100 is live, and its 110 seconds
    // must not exceed kMailApprovalMaxSeconds. One expiring at exactly 1000 is refused. The
    // approval time may lie ahead of now by up to kMailFreshnessSeconds, which leaves room for
    // clocks that differ.
    bool sound = is_string_equal(at(intent, "state"), "APPROVED") &&
                 is_string_equal(at(approval_body, "schema"), kApprovalSchema) &&
                 is_digest_equal(at(request, "plan_hash"), id) &&
                 is_string_equal(at(approval_body, "approval_nonce"), *nonce) && std::isfinite(expires_at) &&
                 std::isfinite(approved_at) && approved_at >= 0 &&
                 approved_at <= now + kMailFreshnessSeconds && now < expires_at && approved_at < expires_at &&
                 expires_at - approved_at <= kMailApprovalMaxSeconds;
    if (!sound) return refused("MAIL_APPROVAL_RESPONSE_CHANGED");
    return {};
}

Check check_completion(const Json& intent, const Json& imm, const std::string& id,
                       const MailWorkBinding& binding) {
    // post_mail_work_checked sets fixture_receipts_allowed to false, so on that path a completed
    // intent with fixture_mode true is refused before its receipt is read.
    if (at(imm, "fixture_mode") == Json(true) && !binding.fixture_receipts_allowed)
        return refused("MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION");
    Json receipt = TRY(verify_signed_envelope(at(intent, "receipt"), binding.key_text, kMailManorReceiptTag));
    // When the intent carries an approval, check_intent has already matched this body with its
    // signed text, so the id read here is the signed one.
    const Json& approval_id = at(at(at(intent, "approval"), "body"), "approval_id");
    bool bound = json_equal(at(receipt, "owner_hash"), at(imm, "owner_hash")) &&
                 json_equal(at(receipt, "account_id"), at(imm, "account_id")) &&
                 json_equal(at(receipt, "action"), at(imm, "action")) &&
                 is_string_equal(at(receipt, "schema"), kManorReceiptSchema) &&
                 is_digest_equal(at(receipt, "plan_hash"), id) &&
                 is_string_equal(at(receipt, "device_id"), binding.device_id) &&
                 json_equal(at(receipt, "approval_id"), approval_id);
    if (!bound) return refused("MAIL_COMPLETION_BINDING_INVALID");

    const Json& execution = at(receipt, "execution_receipt");
    // The executor key comes from the very envelope it is about to verify. What vouches for it is
    // the outer receipt: `receipt` was parsed from text signed with the manor key, and that text
    // includes the whole execution receipt.
    const std::string* executor_key = string_member(at(execution, "body"), "executor_key");
    if (executor_key == nullptr) return refused("MAIL_EXECUTOR_PROOF_REQUIRED");
    Json executed = TRY(verify_signed_envelope(execution, *executor_key, kMailExecutionReceiptTag));
    // The executor's statement must agree with the plan, this device and the outer receipt. The
    // plan, the receipt and the execution must also share one fixture_mode, so a fixture run
    // cannot complete a plan of the other kind.
    bool carried_out = is_string_equal(at(executed, "status"), "SUCCEEDED") &&
                       is_digest_equal(at(executed, "plan_hash"), id) &&
                       is_string_equal(at(executed, "device_id"), binding.device_id) &&
                       json_equal(at(executed, "approval_id"), at(receipt, "approval_id")) &&
                       json_equal(at(executed, "action"), at(imm, "action")) &&
                       json_equal(at(executed, "fixture_mode"), at(imm, "fixture_mode")) &&
                       json_equal(at(receipt, "fixture_mode"), at(imm, "fixture_mode"));
    if (!carried_out) return refused("MAIL_EXECUTION_BINDING_INVALID");
    // The nested braces build an object, {"delivered":true} for a reply and {"moved":true} for any
    // other action. The whole result is compared, so an extra member also fails.
    Json expected =
        is_string_equal(at(imm, "action"), "reply") ? Json{{"delivered", true}} : Json{{"moved", true}};
    if (!json_equal(at(executed, "result"), expected)) return refused("MAIL_EXECUTION_RESULT_INVALID");
    return {};
}

Check check_intent(const Json& request, const Json& intent, const MailWorkBinding& binding) {
    const std::string& op = op_of(request);
    const Json& imm = at(intent, "immutable");
    const std::string* id_text = string_member(intent, "id");
    std::string id = id_text != nullptr ? *id_text : std::string();
    // The id is recomputed as the hash of the immutable part, so changing any plan field without
    // changing the id fails here. Later checks can then compare only the id to cover the whole
    // plan.
    bool plan_bound = id_text != nullptr && id.size() == kDigestDigits &&
                      is_digest_equal(at(intent, "plan_hash"), id) &&
                      is_digest_equal(at(intent, "intent_hash"), id) && json_sha256_hex(imm) == id &&
                      is_string_equal(at(imm, "device_id"), binding.device_id) &&
                      is_string_equal(at(imm, "scope"), binding.scope);
    if (!plan_bound) return refused("MAIL_PLAN_BINDING_INVALID");

    // A plan request cannot name an intent, because the id is derived from the plan it asks for,
    // so its fields are compared instead. Other operations must get back the intent_id they sent;
    // a status request has none, so a reply to it that carries an intent is refused.
    if (op != "plan") {
        if (!is_digest_equal(at(request, "intent_id"), id)) return refused("MAIL_INTENT_RESPONSE_CHANGED");
    } else {
        bool same = json_equal(at(imm, "account_id"), at(request, "account_id")) &&
                    json_equal(at(imm, "message_id"), at(request, "message_id")) &&
                    json_equal(at(imm, "action"), at(request, "action"));
        // For a reply action the text is part of what was asked, so the plan must hold the same
        // words as the request.
        if (same && is_string_equal(at(request, "action"), "reply"))
            same = json_equal(at(at(imm, "payload"), "text"), at(at(request, "payload"), "text"));
        if (!same) return refused("MAIL_PLAN_REQUEST_CHANGED");
    }

    const Json& state = at(intent, "state");
    // Dispatch has no required state of its own. If its intent comes back as COMPLETED, the
    // receipt checks at the end apply.
    if (op == "plan" && !is_string_equal(state, "PLANNED")) return refused("MAIL_PLAN_NOT_REVIEWABLE");
    if (op == "cancel" && !is_string_equal(state, "CANCELLED"))
        return refused("MAIL_CANCELLATION_NOT_COMMITTED");
    if (op == "approve" && !at(intent, "approval").is_object()) return refused("MAIL_APPROVAL_REQUIRED");

    const Json& approval = at(intent, "approval");
    if (!approval.is_null()) {
        // An approval is verified whenever it is present, whatever the operation. Its expiry and
        // nonce are checked for approve alone, so a later dispatch or cancel does not fail here
        // because the approval has since expired.
        Json approval_body = TRY(verify_signed_envelope(approval, binding.key_text, kMailApprovalTag));
        if (op == "approve") TRY(check_approval(request, intent, approval_body, id, binding));
        bool bound = is_digest_equal(at(approval_body, "plan_hash"), id) &&
                     json_equal(at(approval_body, "plan"), imm) &&
                     is_string_equal(at(approval_body, "device_id"), binding.device_id) &&
                     is_string_equal(at(approval_body, "scope"), binding.scope);
        if (!bound) return refused("MAIL_APPROVAL_BINDING_INVALID");
    }
    if (is_string_equal(state, "COMPLETED")) TRY(check_completion(intent, imm, id, binding));
    return {};
}

} // namespace

ManorError require_manor_pin() {
    return ManorError::fake_manor("Manor pin required");
}

// Each request draws its own challenge, which the manor must repeat in its signed reply. A
// recorded reply to an earlier request therefore does not match.
std::string new_mail_challenge() {
    std::array<std::uint8_t, kChallengeBytes> bytes{};
    fill_random(bytes);
    return hex_lower(bytes);
}

tl::expected<void, ManorError> check_mail_work_request(const Json& request) {
    if (!request.is_object()) return refused("MAIL_REQUEST_INVALID");
    std::size_t text_bytes = 0;
    // Adds up the length of the sorted compact form chunk by chunk, so an oversized request is
    // measured without building its text. A total equal to the limit passes.
    write_sorted_compact_to(request, [&](std::string_view chunk) { text_bytes += chunk.size(); });
    if (text_bytes > kMailRequestMaxBytes) return refused("MAIL_REQUEST_TOO_LARGE");
    const std::string* op = string_member(request, "op");
    const MailOperation* operation = nullptr;
    for (const auto& candidate : kMailOperations)
        if (op != nullptr && *op == candidate.op) operation = &candidate;
    if (operation == nullptr) return refused("MAIL_OPERATION_INVALID");
    for (const auto& [name, value] : request.items()) {
        if (name == "op") continue;
        bool allowed = false;
        // Unused places are skipped, otherwise a request member with an empty name would match
        // them and be allowed.
        for (std::string_view member : operation->members)
            if (!member.empty() && member == name) allowed = true;
        if (!allowed) return refused("MAIL_REQUEST_FIELD_INVALID");
    }
    return {};
}

// Serves approvals, receipts and execution receipts, which carry their body beside the signed
// text. Callers should read the returned document, since it comes from the signed text.
tl::expected<Json, ManorError> verify_signed_envelope(const Json& envelope, std::string_view key_text,
                                                      std::string_view tag) {
    const Json& body = at(envelope, "body");
    return verify_signed_text(
        at(envelope, "canonical"), [&](const Json& parsed) { return json_equal(parsed, body); },
        at(envelope, "signature"), key_text, tag);
}

tl::expected<void, ManorError> verify_manor_attestation(const Json& reply, std::string_view key_text,
                                                        std::string_view device_id,
                                                        std::string_view challenge, std::string_view tag,
                                                        std::int64_t now) {
    const Json& attestation = at(reply, "manor_attestation");
    const Json& canonical = at(attestation, "canonical");
    if (!canonical.is_string()) return refused("MAIL_ATTESTATION_REQUIRED");
    const auto& text = canonical.get_ref<const std::string&>();
    // Bounded before anything reads it whole.
    if (text.size() > kMailAttestationMaxBytes) return refused("MAIL_ATTESTATION_DIGEST_INVALID");
    // The digest is taken over the raw text and compared before any JSON parsing, so damaged text
    // is refused cheaply.
    if (!is_string_equal(at(attestation, "body_sha256"), wire_sha256_hex(text)))
        return refused("MAIL_ATTESTATION_DIGEST_INVALID");
    if (!reply.is_object()) return refused("MAIL_ENVELOPE_INVALID");
    // The signed body is the reply itself without manor_attestation, since an attestation cannot
    // contain its own signature. Any other member added to, removed from or changed in the reply
    // makes this fail.
    Json body = TRY(verify_signed_text(
        canonical,
        [&](const Json& parsed) { return equals_object_without(parsed, reply, {"manor_attestation"}); },
        at(attestation, "signature"), key_text, tag));

    const Json& observed = at(body, "observed_at");
    if (!is_number(observed)) return refused("MAIL_FRESHNESS_REQUIRED");
    double observed_at = number_of(observed);
    // The length test refuses an empty or cut challenge even if the reply repeats it. Time counts
    // in both directions: with now at 1000, observations at 995 and 1005 are both 5 seconds off
    // and are treated alike.
    bool fresh = is_string_equal(at(body, "device_id"), device_id) && challenge.size() == kChallengeDigits &&
                 is_string_equal(at(body, "challenge"), challenge) && std::isfinite(observed_at) &&
                 std::fabs(observed_at - static_cast<double>(now)) <= kMailFreshnessSeconds;
    if (!fresh) return refused("MAIL_SCOPE_OR_FRESHNESS_INVALID");
    return {};
}

tl::expected<void, ManorError> verify_mail_orbit(const Json& reply, std::string_view key_text,
                                                 std::string_view device_id, std::string_view challenge,
                                                 const std::optional<std::string>& expected_scope,
                                                 std::int64_t now) {
    TRY(verify_manor_attestation(reply, key_text, device_id, challenge, kMailOrbitTag, now));
    if (!is_string_equal(at(reply, "schema"), kOrbitSchema)) return refused("MAIL_SCHEMA_INVALID");
    // An unavailable orbit succeeds here without its scope or messages being checked, so a caller
    // that needs them must test for them itself, as post_mail_work_checked does for the scope.
    if (is_string_equal(at(reply, "availability"), "UNAVAILABLE")) return {};
    const Json& scope = at(reply, "scope");
    if (!is_hex64(scope)) return refused("MAIL_SCOPE_INVALID");
    // Skipped when the caller has no earlier scope to hold the orbit to, as in get_mail_orbit.
    if (expected_scope &&
        (expected_scope->size() != kDigestDigits || !is_string_equal(scope, *expected_scope)))
        return refused("MAIL_OLD_SCOPE");
    const Json& messages = at(reply, "messages");
    if (!messages.is_array() || messages.size() > kMailOrbitMaxMessages)
        return refused("MAIL_MESSAGES_INVALID");
    if (!is_string_equal(at(reply, "availability"), "READY")) return refused("MAIL_AVAILABILITY_INVALID");

    // Shared by all entries, so an id may appear once in the whole orbit, even under different
    // accounts. An entry without an id goes in as an empty string and then fails the hex test
    // below.
    std::set<std::string> seen;
    for (const Json& entry : messages) {
        const std::string* account = string_member(entry, "account_id");
        if (account == nullptr || account->empty() || account->size() > kAccountIdMaxBytes)
            return refused("MAIL_ACCOUNT_INVALID");
        // The account is named in three places, and all must agree, so a message cannot be listed
        // under one account while its provenance points to another.
        if (!is_string_equal(at(entry, "source_account"), *account) ||
            !is_string_equal(at(at(entry, "provenance"), "source_account"), *account))
            return refused("MAIL_ACCOUNT_BINDING_INVALID");
        const std::string* id = string_member(entry, "id");
        if (!seen.insert(id != nullptr ? *id : std::string()).second)
            return refused("MAIL_ACCOUNT_BINDING_INVALID");
        if (!is_hex64(at(entry, "id")) || !is_hex64(at(entry, "message_revision")))
            return refused("MAIL_MESSAGE_PROOF_INVALID");
    }
    return {};
}

tl::expected<void, ManorError> verify_mail_work_result(const Json& request, const Json& reply,
                                                       const MailWorkBinding& binding) {
    TRY(verify_manor_attestation(reply, binding.key_text, binding.device_id, binding.challenge, kMailWorkTag,
                                 binding.now));
    // Only JSON true passes; 1 or "true" does not. As this follows the attestation,
    // MAIL_WORK_REFUSED means the manor signed that answer.
    if (at(reply, "ok") != Json(true)) return refused("MAIL_WORK_REFUSED");
    const std::string& op = op_of(request);
    bool needs_intent = op == "plan" || op == "cancel" || op == "approve" || op == "dispatch";
    if (needs_intent && !at(reply, "intent").is_object()) return refused("MAIL_INTENT_REQUIRED");
    // An intent is checked whenever the reply has one, even for operations that do not require it.
    if (const Json* intent = find_member(reply, "intent")) TRY(check_intent(request, *intent, binding));
    if (op == "policy_put" && !json_equal(at(at(reply, "data"), "policy"), at(request, "rules")))
        return refused("MAIL_POLICY_RESPONSE_CHANGED");
    if (const Json* analysis = find_member(reply, "analysis");
        analysis != nullptr && !is_string_equal(at(*analysis, "scope"), binding.scope))
        return refused("MAIL_ANALYSIS_SCOPE_CHANGED");
    return {};
}

tl::expected<void, ManorError> check_mail_message_proof(const Json& intent, const Json& orbit) {
    const Json& messages = at(orbit, "messages");
    if (!messages.is_array()) return refused("MAIL_CURRENT_SOURCE_REQUIRED");
    const Json& imm = at(intent, "immutable");
    const Json* found = nullptr;
    for (const Json& entry : messages) {
        // Both the id and the account must match the plan, so the same id under another account is
        // passed over.
        if (json_equal(at(entry, "id"), at(imm, "message_id")) &&
            json_equal(at(entry, "account_id"), at(imm, "account_id"))) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr) return refused("MAIL_CURRENT_MESSAGE_REQUIRED");
    const Json& entry = *found;
    for (std::string_view name :
         {"message_revision", "message_sha256", "account_revision", "account_config_sha256"}) {
        const Json& value = at(entry, name);
        // The null test keeps a field absent on both sides from counting as equal.
        if (value.is_null() || !json_equal(value, at(imm, name))) return refused("MAIL_FRESH_SOURCE_CHANGED");
    }
    if (!json_equal(at(imm, "source"), at(entry, "provenance")) ||
        !json_equal(at(imm, "scope"), at(orbit, "scope")))
        return refused("MAIL_FRESH_SOURCE_CHANGED");

    const Json& canonical = at(entry, "message_canonical");
    if (!canonical.is_string()) return refused("MAIL_MESSAGE_CANONICAL_REQUIRED");
    if (!entry.is_object()) return refused("MAIL_MESSAGE_INVALID");
    const auto& text = canonical.get_ref<const std::string&>();
    auto parsed = read_json(text);
    if (!parsed) return refused("MAIL_MESSAGE_CANONICAL_INVALID");
    // The message text cannot contain itself or its own hash, so those two members are left out of
    // the comparison.
    if (!equals_object_without(*parsed, entry, {"message_canonical", "message_sha256"}))
        return refused("MAIL_MESSAGE_CHANGED");
    // The loop above matched this hash with the plan's, so a match here ties the plan to the exact
    // text of the message.
    if (!is_string_equal(at(entry, "message_sha256"), wire_sha256_hex(text)))
        return refused("MAIL_MESSAGE_CHANGED");
    return {};
}

tl::expected<Json, ManorError> get_mail_orbit(ManorClient& client) {
    std::string challenge = new_mail_challenge();
    Json reply =
        TRY(send_signed_request(client, "GET", std::string(kMailOrbitPath) + challenge, std::nullopt));
    const Store& store = client.store();
    if (!store.manor_pubkey_b64) return tl::make_unexpected(require_manor_pin());
    // The clock is read after the reply has arrived, so the time spent waiting counts towards its
    // age.
    TRY(verify_mail_orbit(reply, *store.manor_pubkey_b64, store.device_id, challenge, std::nullopt,
                          unix_now_secs()));
    return reply;
}

tl::expected<Json, ManorError> post_mail_work_checked(ManorClient& client, Json request,
                                                      const RequestCheckpoint& checkpoint) {
    TRY(check_mail_work_request(request));
    // Fetched before the work is sent, because its scope goes into the binding and a plan is later
    // compared with its messages.
    Json orbit = TRY(get_mail_orbit(client));
    // Lets the caller stop between the two requests, before the work is posted. An empty
    // checkpoint is skipped.
    if (checkpoint) TRY(checkpoint());
    const std::string* scope = string_member(orbit, "scope");
    if (scope == nullptr) return refused("MAIL_UNAVAILABLE");
    std::string challenge = new_mail_challenge();
    Json reply =
        TRY(send_signed_request(client, "POST", std::string(kMailWorkPath) + challenge, request, checkpoint));
    const Store& store = client.store();
    if (!store.manor_pubkey_b64) return tl::make_unexpected(require_manor_pin());
    MailWorkBinding binding{.key_text = *store.manor_pubkey_b64,
                            .device_id = store.device_id,
                            .challenge = challenge,
                            .scope = *scope,
                            .now = unix_now_secs(),
                            .fixture_receipts_allowed = false};
    TRY(verify_mail_work_result(request, reply, binding));
    // The plan is held against the orbit fetched before the post, not a new one, so a message that
    // changed in between makes the plan fail. verify_mail_work_result has already required the
    // intent to be an object.
    if (op_of(request) == "plan") TRY(check_mail_message_proof(at(reply, "intent"), orbit));
    return reply;
}

tl::expected<Json, ManorError> post_mail_work(ManorClient& client, Json request) {
    // The empty checkpoint means this form gives the caller no point at which to stop between the
    // requests.
    return post_mail_work_checked(client, std::move(request), {});
}

} // namespace selka
