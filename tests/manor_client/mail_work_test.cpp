// The checks of mail-work replies, against replies a fixture signer builds soundly for
// every operation and then changes one thing at a time (two where the earlier check
// must win), and the local gate every mail-work request passes.
#include "manor_client/mail_work.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/digests.hpp"
#include "platform/base64.hpp"
#include "platform/bytes.hpp"
#include "platform/crypto.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using Edit = std::function<void(Json&)>;

// Replies carry this second as observed_at and the verifier gets it as its clock, so no row
// depends on the real time and a window row moves one side by an exact count, such as 60 or 61.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kDevice = "dev-0123456789abcdef";
constexpr std::string_view kChallenge = "00112233445566778899aabbccddeeff";
constexpr std::string_view kAccount = "acct-home";
// This is 67 bytes long, inside the 16 to 128 bytes the nonce rows accept. The row for a wrong
// echo uses another text of 67 bytes, so only the content differs there and not the length.
constexpr std::string_view kNonce = "native-mail-review-0123456789abcdef0123456789abcdef0123456789abcdef";

// Fills the whole seed with one byte, so the same fill gives the same key pair in every run and
// different fills give different keys.
Ed25519KeyPair key_from(std::uint8_t fill) {
    std::array<std::uint8_t, kEd25519SeedBytes> seed{};
    seed.fill(fill);
    return *Ed25519KeyPair::from_seed(seed);
}

// Gives the text form in which both the pin and the execution's executor_key carry a key: base64
// of the raw public key bytes.
std::string key_text_of(const Ed25519KeyPair& key) {
    return base64_encode(key.public_key());
}

// Turns a readable label into 64 hex digits by hashing it. Equal labels give equal values, so
// hex64("scope-1") can be written again wherever the same scope is meant, and hex64("scope-0") is
// a well-formed value that differs.
std::string hex64(std::string_view seed) {
    return wire_sha256_hex(seed);
}

// Signs as the Manor and its executor would: envelopes and attestations over a given
// canonical text (by default the sorted compact text of the body).
struct Signer {
    // The Manor's key signs the attestation, the approval and the outer receipt, and the
    // executor's key signs only the execution inside that receipt. The third key signs nothing in
    // a sound reply, so a row can use it for a well-made signature by the wrong party.
    Ed25519KeyPair manor = key_from(0x11);
    Ed25519KeyPair executor = key_from(0x22);
    Ed25519KeyPair other = key_from(0x33);

    // Puts the tag directly in front of the text and signs both as one message. The tag itself is
    // not sent, so the verifier has to supply the one it expects, and a signature made for one
    // purpose fails for another.
    static std::string sign_text(const Ed25519KeyPair& key, std::string_view tag, std::string_view text) {
        std::string message = std::string(tag) + std::string(text);
        return base64_encode(key.sign(as_bytes(message)));
    }

    // Stores the body next to the exact text that was signed. The two are separate copies: a later
    // edit of the body leaves canonical and signature as they were, which is how a row makes a
    // body that no longer matches its signed text.
    static Json envelope(const Json& body, const Ed25519KeyPair& key, std::string_view tag) {
        std::string canonical = write_sorted_compact(body);
        return Json{{"body", body}, {"canonical", canonical}, {"signature", sign_text(key, tag, canonical)}};
    }

    // The reply with `manor_attestation` over `canonical` (the reply's sorted compact
    // text when not given).
    static void attest(Json& reply, const Ed25519KeyPair& key, std::string_view tag,
                       std::optional<std::string> canonical = std::nullopt) {
        // The attestation cannot cover itself, so an older one has to go before the text is taken.
        // This also lets a row attest a reply for a second time.
        reply.erase("manor_attestation");
        std::string text = canonical ? *canonical : write_sorted_compact(reply);
        // The digest covers the text alone while the signature covers the tag and the text. A
        // wrong tag therefore leaves the digest correct, and a row can reach the signature check
        // on its own.
        reply["manor_attestation"] = {{"body_sha256", wire_sha256_hex(text)},
                                      {"canonical", text},
                                      {"signature", sign_text(key, tag, text)}};
    }
};

// Builds one orbit message whose id and revision both follow from the seed, so two seeds give two
// distinct messages. The account revision and configuration digest stay the same for all of them,
// as for messages of one unchanged account.
Json message_entry(std::string_view seed, std::string_view account = kAccount) {
    Json provenance = {{"mailbox", "INBOX"}, {"provider", "standin"}, {"source_account", account}};
    Json entry = {{"id", hex64(std::string("id-") + std::string(seed))},
                  {"account_id", account},
                  {"source_account", account},
                  {"provenance", provenance},
                  {"message_revision", hex64(std::string("rev-") + std::string(seed))},
                  {"account_revision", 3},
                  {"account_config_sha256", hex64("config")},
                  {"sender", "news@example.org"},
                  {"subject", "Weekly letter"},
                  {"preview", "This week …"}};
    // The text is taken before the next two members are added, so it covers every other member but
    // neither itself nor its digest. Adding a member to the entry after this point would leave it
    // outside the signed text.
    std::string canonical = write_sorted_compact(entry);
    entry["message_canonical"] = canonical;
    entry["message_sha256"] = wire_sha256_hex(canonical);
    return entry;
}

// One reply under construction: its parts, each changed by a row before signing.
struct WorkCase {
    // A sound dispatch ends as COMPLETED and so carries the approval, the receipt and the
    // execution. A row that names no operation therefore runs through all of those checks.
    std::string op = "dispatch";
    // Every edit defaults to a function that does nothing, because build calls them without
    // testing and calling an empty std::function would throw. Rows name their members with
    // designated initializers, which have to follow the order of declaration here.
    Edit request_edit = [](Json&) {};
    Edit imm_edit = [](Json&) {};
    std::string state{}; // empty: the operation's sound state
    Edit intent_edit = [](Json&) {};
    Edit approval_edit = [](Json&) {};
    Edit approval_envelope_edit = [](Json&) {};
    Edit receipt_edit = [](Json&) {};
    Edit execution_edit = [](Json&) {};
    Edit execution_envelope_edit = [](Json&) {};
    Edit reply_edit = [](Json&) {}; // before the attestation
    Edit tamper = [](Json&) {};     // after it
    Edit orbit_edit = [](Json&) {}; // the orbit the plan is proven against
    std::string pin{};              // empty: the Manor's key
    // Moves only the verifier's clock. The reply is still observed at kNow, so kNow - 60 here
    // means a reply that lies 60 s ahead.
    std::int64_t now = kNow;
    bool fixture_allowed = false;
};

// Makes a matching request and reply for a case and runs the verifier on them. The scope and the
// message below feed the orbit, the plan, the approval and the binding alike, so these agree until
// a row's edit changes one of them.
class MailWorkFixture {
public:
    Signer signer;
    std::string scope = hex64("scope-1");
    Json orbit_message = message_entry("1");

    // The message that plans refer to stands second, at index 1, and the first is a bystander.
    // Rows that change index 1 hit the planned message, and erasing it still leaves an orbit with
    // a message in it.
    Json orbit() const {
        return {{"schema", "ormin.selka.mail-orbit.v1"},
                {"availability", "READY"},
                {"scope", scope},
                {"messages", Json::array({message_entry("0"), orbit_message})},
                {"observed_at", kNow},
                {"device_id", kDevice},
                {"challenge", kChallenge}};
    }

    // Builds the sound request of an operation. The id matters only to approve, cancel and
    // dispatch; plan names a message instead, and the remaining operations name neither.
    Json request_for(const std::string& op, const std::string& id) const {
        if (op == "plan")
            return {{"op", "plan"},
                    {"account_id", kAccount},
                    {"message_id", orbit_message["id"]},
                    {"action", "move_junk"},
                    {"payload", Json::object()}};
        // The intent id and the plan hash are the same value, since an intent is identified by the
        // digest of its immutable part. A row can change either one alone to make them disagree.
        if (op == "approve")
            return {{"op", "approve"}, {"intent_id", id}, {"plan_hash", id}, {"nonce", kNonce}};
        if (op == "policy_put")
            return {{"op", "policy_put"},
                    {"rules", {{"junk", {{"auto", false}}}, {"weight", 1}}},
                    {"expected_revision", 3},
                    {"nonce", "native-policy-review-0123"}};
        // These two carry the operation alone; the gate test at the end shows that status with an
        // intent_id is refused.
        if (op == "status" || op == "analyze") return {{"op", op}};
        return {{"op", op}, {"intent_id", id}};
    }

    // Joins what the request asks for with what the orbit says about the message. The revisions,
    // digests and source are copied from the message, so the later comparison with the orbit holds
    // until a row moves one side, such as the account revision from 3 to 4.
    Json immutable(const Json& request) const {
        const Json& message = orbit_message;
        // Both fallbacks equal the values in the plan request above, so a request without these
        // members gives the same immutable.
        Json action = request.contains("action") ? request["action"] : Json("move_junk");
        Json payload = request.contains("payload") ? request["payload"] : Json::object();
        return {{"device_id", kDevice},
                {"scope", scope},
                {"account_id", message["account_id"]},
                {"message_id", message["id"]},
                {"action", action},
                {"payload", payload},
                {"owner_hash", hex64("owner")},
                {"fixture_mode", false},
                {"message_revision", message["message_revision"]},
                {"message_sha256", message["message_sha256"]},
                {"account_revision", message["account_revision"]},
                {"account_config_sha256", message["account_config_sha256"]},
                {"source", message["provenance"]}};
    }

    // Gives the state that each operation should leave behind. Dispatch falls through to
    // COMPLETED; build asks only for the four operations that carry an intent.
    static std::string sound_state(const std::string& op) {
        if (op == "plan") return "PLANNED";
        if (op == "cancel") return "CANCELLED";
        if (op == "approve") return "APPROVED";
        return "COMPLETED";
    }

    // The request and the attested reply of a case.
    std::pair<Json, Json> build(const WorkCase& c) const {
        // The plan request names the message; the others name the intent, whose id
        // follows the immutable.
        Json plan_request = request_for("plan", "");
        // For a plan the edit comes before the immutable is built, so the plan follows the changed
        // request and stays sound, as in the row that plans a reply. For other operations this
        // copy is not used again.
        c.request_edit(plan_request);
        Json imm = immutable(c.op == "plan" ? plan_request : request_for("plan", ""));
        // This edit comes before the id is computed. The changed plan therefore still has a
        // correct hash, and the verifier has to refuse it for its content and not for a broken
        // digest.
        c.imm_edit(imm);
        // The digest of the immutable serves as id, plan_hash and intent_hash, and is repeated in
        // the approval and both receipts. It ties all of them to one exact plan.
        std::string id = json_sha256_hex(imm);
        Json request = c.op == "plan" ? plan_request : request_for(c.op, id);
        // For these operations the edit comes after the id is in place, so a row can overwrite the
        // intent_id, plan_hash or nonce of an otherwise fitting request.
        if (c.op != "plan") c.request_edit(request);

        Json reply = {{"ok", true}, {"observed_at", kNow}, {"device_id", kDevice}, {"challenge", kChallenge}};
        // The policy, status and analysis replies carry no intent, so the approval and receipt
        // edits have no effect on them.
        bool has_intent = c.op == "plan" || c.op == "cancel" || c.op == "approve" || c.op == "dispatch";
        if (has_intent) {
            std::string state = c.state.empty() ? sound_state(c.op) : c.state;
            Json intent = {
                {"id", id}, {"plan_hash", id}, {"intent_hash", id}, {"immutable", imm}, {"state", state}};
            // The sound window runs from 10 s ago to 200 s ahead, 210 s in all. That is below the
            // 300 s the rows show as the longest accepted, so a row can change another member
            // without touching the time limits.
            Json approval_body = {{"schema", "ormin.selka.mail-approval.v1"},
                                  {"plan_hash", id},
                                  {"plan", imm},
                                  {"device_id", kDevice},
                                  {"scope", scope},
                                  {"approval_nonce", kNonce},
                                  {"approved_at", kNow - 10},
                                  {"expires_at", kNow + 200},
                                  {"approval_id", "approval-7"}};
            c.approval_edit(approval_body);
            // Both states need the signed approval, and COMPLETED needs the receipt on top of it.
            // A case forced to PLANNED gets neither, which is how the row for approve without
            // approval is made.
            bool approved = state == "APPROVED" || state == "COMPLETED";
            if (approved) {
                // The edit of the body has already run and the edit of the envelope follows. The
                // first gives a wrong approval with a good signature, the second one whose body,
                // text and signature may no longer agree.
                intent["approval"] = Signer::envelope(approval_body, signer.manor, kMailApprovalTag);
                c.approval_envelope_edit(intent["approval"]);
            }
            if (state == "COMPLETED") {
                // The completion is built from the inside out: the executor signs the execution,
                // that envelope goes into the receipt, and the Manor signs the receipt. An edit at
                // an inner layer is thus covered by every signature added after it.
                Json execution = {
                    {"executor_key", key_text_of(signer.executor)},
                    {"status", "SUCCEEDED"},
                    {"plan_hash", id},
                    {"device_id", kDevice},
                    {"approval_id", "approval-7"},
                    {"action", imm["action"]},
                    {"fixture_mode", imm["fixture_mode"]},
                    {"result", imm["action"] == "reply" ? Json{{"delivered", true}} : Json{{"moved", true}}}};
                c.execution_edit(execution);
                Json execution_envelope =
                    Signer::envelope(execution, signer.executor, kMailExecutionReceiptTag);
                // Runs before the receipt is signed around it, so the Manor's signature holds even
                // over a broken execution envelope, and the refusal has to come from the
                // executor's own proof.
                c.execution_envelope_edit(execution_envelope);
                Json receipt = {{"schema", "ormin.selka.mail-manor-receipt.v1"},
                                {"plan_hash", id},
                                {"device_id", kDevice},
                                {"approval_id", "approval-7"},
                                {"owner_hash", imm["owner_hash"]},
                                {"account_id", imm["account_id"]},
                                {"action", imm["action"]},
                                {"fixture_mode", imm["fixture_mode"]},
                                {"execution_receipt", execution_envelope}};
                c.receipt_edit(receipt);
                intent["receipt"] = Signer::envelope(receipt, signer.manor, kMailManorReceiptTag);
            }
            // Changes the intent outside the approval's and the receipt's signatures but before
            // the reply is attested. A receipt can be removed or replaced here without breaking
            // the attestation.
            c.intent_edit(intent);
            reply["intent"] = intent;
        }
        // A policy_put reply echoes the rules of the request as edited. A status reply carries a
        // policy without an expectation from the request, so there is nothing to compare it with.
        if (c.op == "policy_put" || c.op == "status")
            reply["data"] = {{"policy", c.op == "policy_put" ? request["rules"] : Json{{"revision", 3}}}};
        c.reply_edit(reply);
        // Signing stands between the last two edits. What the one before did is attested and
        // reaches the checks of content; what the one after does breaks the attestation, unless it
        // attests the reply again.
        Signer::attest(reply, signer.manor, kMailWorkTag);
        c.tamper(reply);
        return {request, reply};
    }

    // Returns "ok" or the text of the first error, so a row needs only one string. Where a case
    // has two faults, that string also shows which check comes first.
    std::string verify(const WorkCase& c) const {
        auto [request, reply] = build(c);
        std::string pin = c.pin.empty() ? key_text_of(signer.manor) : c.pin;
        // This is what the client already knows and holds the reply against. It uses the same
        // constants as build, so a mismatch appears only where a row changed one of the sides.
        MailWorkBinding binding{.key_text = pin,
                                .device_id = kDevice,
                                .challenge = kChallenge,
                                .scope = scope,
                                .now = c.now,
                                .fixture_receipts_allowed = c.fixture_allowed};
        auto verified = verify_mail_work_result(request, reply, binding);
        if (!verified) return verified.error().text();
        // A plan needs a second step: its reply may be sound while the message it was made for has
        // changed. The orbit is built anew for each case, so an edit does not carry over to the
        // next row.
        if (c.op == "plan") {
            Json orbit_reply = orbit();
            c.orbit_edit(orbit_reply);
            auto proven = check_mail_message_proof(member_or_null(reply, "intent"), orbit_reply);
            if (!proven) return proven.error().text();
        }
        return "ok";
    }
};

// Makes texts of an exact length for the limit rows. The fill can be chosen where the content
// matters too, as with 'g', which is not a hex digit.
std::string string_of(std::size_t bytes, char fill = 'n') {
    return std::string(bytes, fill);
}

struct WorkRow {
    std::string name;
    WorkCase c;
    std::string expected;
};

// Runs each case through the whole path and compares the first refusal. The rows hold references
// to the fixture and its third key, so both are declared before the table and outlive it.
TEST(MailWorkResult, EachChangeIsRefusedWithItsCode) {
    MailWorkFixture fixture;
    const Ed25519KeyPair& other = fixture.signer.other;
    const std::vector<WorkRow> rows = {
        // Sound replies of every operation.
        {"plan", {.op = "plan"}, "ok"},
        {"plan of a reply",
         {.op = "plan",
          .request_edit =
              [](Json& r) {
                  // The immutable is built after this edit and takes over both values. The
                  // execution result plays no part here, because a plan stops before any approval.
                  r["action"] = "reply";
                  r["payload"] = {{"text", "Thanks!"}};
              }},
         "ok"},
        {"cancel", {.op = "cancel"}, "ok"},
        {"approve", {.op = "approve"}, "ok"},
        {"dispatch", {.op = "dispatch"}, "ok"},
        {"dispatch still approved", {.op = "dispatch", .state = "APPROVED"}, "ok"},
        {"policy_put", {.op = "policy_put"}, "ok"},
        {"status", {.op = "status"}, "ok"},
        {"analyze",
         {.op = "analyze",
          .reply_edit =
              [&](Json& r) {
                  // The analysis has to name the scope of the binding; the later row with
                  // hex64("scope-0") changes just this value.
                  r["analysis"] = {{"scope", fixture.scope}};
              }},
         "ok"},

        // The attestation.
        {"canonical reordered with blanks",
         {.tamper =
              [&](Json& r) {
                  // Members in reverse order, with blanks: signed and digested as received.
                  r.erase("manor_attestation");
                  // Each value is written out on its own first, so that the members can be joined
                  // in an order and with blanks that the sorted compact form would not produce.
                  std::vector<std::pair<std::string, std::string>> members;
                  for (const auto& [name, value] : r.items())
                      members.emplace_back(name, write_sorted_compact(value));
                  std::string text = "{";
                  // Every member but the first is preceded by a comma. The outcome is the same
                  // JSON value in other bytes, so it passes only if the signed text is parsed and
                  // compared by value and not written out again.
                  for (auto it = members.rbegin(); it != members.rend(); ++it)
                      text += std::string(it == members.rbegin() ? "\n  " : " ,\n  ") +
                              Json(it->first).dump() + " : " + it->second;
                  text += "\n}";
                  Signer::attest(r, fixture.signer.manor, kMailWorkTag, text);
              }},
         "ok"},
        {"attestation missing",
         {.tamper = [](Json& r) { r.erase("manor_attestation"); }},
         "MAIL_ATTESTATION_REQUIRED"},
        {"attestation canonical not a string",
         {.tamper = [](Json& r) { r["manor_attestation"]["canonical"] = Json::object(); }},
         "MAIL_ATTESTATION_REQUIRED"},
        {"digest in upper case",
         {.tamper =
              [](Json& r) {
                  // The value is the same and only the case of the letters changes. The digest is
                  // compared as exact text, unlike the orbit's scope, which a later test accepts
                  // in upper case.
                  std::string digest = r["manor_attestation"]["body_sha256"];
                  for (char& ch : digest)
                      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  r["manor_attestation"]["body_sha256"] = digest;
              }},
         "MAIL_ATTESTATION_DIGEST_INVALID"},
        {"digest wrong and signature wrong: digest first",
         {.tamper =
              [](Json& r) {
                  // Both proofs are wrong, and the digest's code is the one expected, so this row
                  // fixes the order of the two checks.
                  r["manor_attestation"]["body_sha256"] = hex64("x");
                  r["manor_attestation"]["signature"] = "AAAA";
              }},
         "MAIL_ATTESTATION_DIGEST_INVALID"},
        {"attestation over 4 MiB",
         {.tamper =
              [&](Json& r) {
                  Json body = r;
                  body.erase("manor_attestation");
                  std::string text = write_sorted_compact(body);
                  // Blanks after the object are still valid JSON, and the digest and signature are
                  // made over the padded text. The length, one byte over the limit, is the only
                  // reason left to refuse. The subtraction needs a reply shorter than the limit.
                  text.append(kMailAttestationMaxBytes + 1 - text.size(), ' ');
                  Signer::attest(r, fixture.signer.manor, kMailWorkTag, text);
              }},
         "MAIL_ATTESTATION_DIGEST_INVALID"},
        {"attestation of exactly 4 MiB",
         {.tamper =
              [&](Json& r) {
                  Json body = r;
                  body.erase("manor_attestation");
                  std::string text = write_sorted_compact(body);
                  // The same padding, ending exactly at the limit, is accepted, so the limit is
                  // inclusive.
                  text.append(kMailAttestationMaxBytes - text.size(), ' ');
                  Signer::attest(r, fixture.signer.manor, kMailWorkTag, text);
              }},
         "ok"},
        {"canonical not JSON",
         {.tamper =
              [&](Json& r) {
                  // A complete object followed by more text has to fail: the parser must use up
                  // the whole canonical. Digest and signature match this text, so the refusal
                  // comes from parsing.
                  Signer::attest(r, fixture.signer.manor, kMailWorkTag, std::string("{\"ok\":true} x"));
              }},
         "MAIL_CANONICAL_INVALID"},
        {"canonical leaves out a member",
         {.tamper =
              [&](Json& r) {
                  Json body = r;
                  body.erase("manor_attestation");
                  // The signed text lacks the intent while the reply still has it. A member that
                  // nobody signed must not pass, so the comparison has to cover the reply's
                  // members as well as those of the signed text.
                  body.erase("intent");
                  Signer::attest(r, fixture.signer.manor, kMailWorkTag, write_sorted_compact(body));
              }},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"1 in the reply, 1.0 in the canonical",
         {.reply_edit = [](Json& r) { r["weight"] = 1; },
          .tamper =
              [&](Json& r) {
                  Json body = r;
                  body.erase("manor_attestation");
                  std::string text = write_sorted_compact(body);
                  auto at = text.find("\"weight\":1");
                  // The ten characters replaced are the quoted name, the colon and the 1. The edit
                  // before signing put the integer there, so the find succeeds. An integer 1 and a
                  // 1.0 count as different values.
                  text.replace(at, 10, "\"weight\":1.0");
                  Signer::attest(r, fixture.signer.manor, kMailWorkTag, text);
              }},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"member changed after signing",
         {.tamper = [](Json& r) { r["ok"] = false; }},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"signed under the orbit's tag",
         {.tamper =
              [&](Json& r) {
                  r.erase("manor_attestation");
                  // The key, the text and the digest are all right, and only the tag belongs to
                  // another kind of reply.
                  Signer::attest(r, fixture.signer.manor, kMailOrbitTag);
              }},
         "MAIL_SIGNATURE_INVALID"},
        {"signed by another key",
         {.tamper =
              [&](Json& r) {
                  r.erase("manor_attestation");
                  Signer::attest(r, other, kMailWorkTag);
              }},
         "MAIL_SIGNATURE_INVALID"},
        {"signature missing",
         {.tamper = [](Json& r) { r["manor_attestation"].erase("signature"); }},
         "MAIL_SIGNATURE_INVALID"},
        {"signature of 63 bytes",
         {.tamper =
              [](Json& r) { r["manor_attestation"]["signature"] = base64_encode(std::string(63, 'x')); }},
         "MAIL_SIGNATURE_INVALID"},
        {"signature without padding",
         {.tamper =
              [](Json& r) {
                  // A signature of 64 bytes takes 88 base64 characters, the last two of them "=".
                  // Cutting at the first one leaves 86 characters that hold the same bits, so the
                  // row shows that the padding is required.
                  std::string sig = r["manor_attestation"]["signature"];
                  r["manor_attestation"]["signature"] = sig.substr(0, sig.find('='));
              }},
         "MAIL_SIGNATURE_INVALID"},
        {"pin not base64", {.pin = "not base64!"}, "MAIL_PIN_INVALID"},
        {"pin of 31 bytes", {.pin = base64_encode(std::string(31, 'k'))}, "MAIL_PIN_INVALID"},
        {"pin not a curve point",
         {.pin = base64_encode(std::string("\x02") + std::string(31, '\0'))},
         "MAIL_PIN_INVALID"},
        {"observed 60 s ahead", {.now = kNow - 60}, "ok"},
        {"observed 60 s behind", {.now = kNow + 60}, "ok"},
        {"observed 61 s ahead", {.now = kNow - 61}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
        {"observed 61 s behind", {.now = kNow + 61}, "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
        {"observed with a fraction", {.reply_edit = [](Json& r) { r["observed_at"] = kNow + 0.5; }}, "ok"},
        {"observed as text",
         {.reply_edit = [](Json& r) { r["observed_at"] = std::to_string(kNow); }},
         "MAIL_FRESHNESS_REQUIRED"},
        {"observed as text and another device: freshness first",
         {.reply_edit =
              [](Json& r) {
                  // The type of the time is checked before the device is compared, so the
                  // freshness code is expected although both members are wrong.
                  r["observed_at"] = "now";
                  r["device_id"] = "dev-other";
              }},
         "MAIL_FRESHNESS_REQUIRED"},
        {"another device",
         {.reply_edit = [](Json& r) { r["device_id"] = "dev-ffffffffffffffff"; }},
         "MAIL_SCOPE_OR_FRESHNESS_INVALID"},
        {"another challenge",
         {.reply_edit = [](Json& r) { r["challenge"] = "ffffffffffffffffffffffffffffffff"; }},
         "MAIL_SCOPE_OR_FRESHNESS_INVALID"},

        // The work reply.
        {"ok false", {.reply_edit = [](Json& r) { r["ok"] = false; }}, "MAIL_WORK_REFUSED"},
        {"ok as text", {.reply_edit = [](Json& r) { r["ok"] = "true"; }}, "MAIL_WORK_REFUSED"},
        {"plan without an intent",
         {.op = "plan", .reply_edit = [](Json& r) { r.erase("intent"); }},
         "MAIL_INTENT_REQUIRED"},
        {"dispatch with a null intent",
         {.reply_edit = [](Json& r) { r["intent"] = nullptr; }},
         "MAIL_INTENT_REQUIRED"},
        {"intent id in upper case",
         {.op = "plan",
          .intent_edit =
              [](Json& i) {
                  std::string id = i["id"];
                  for (char& ch : id)
                      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  // All three are changed together and still agree with each other. They differ
                  // from the digest of the immutable only in the case of their letters, and that
                  // is enough to refuse them.
                  i["id"] = i["plan_hash"] = i["intent_hash"] = id;
              }},
         "MAIL_PLAN_BINDING_INVALID"},
        {"intent_hash differs",
         {.intent_edit = [](Json& i) { i["intent_hash"] = hex64("other"); }},
         "MAIL_PLAN_BINDING_INVALID"},
        {"plan for another device",
         {.op = "plan", .imm_edit = [](Json& m) { m["device_id"] = "dev-other"; }},
         "MAIL_PLAN_BINDING_INVALID"},
        {"plan in another scope",
         {.op = "plan", .imm_edit = [](Json& m) { m["scope"] = hex64("scope-0"); }},
         "MAIL_PLAN_BINDING_INVALID"},
        {"dispatch of another intent",
         {.request_edit = [](Json& r) { r["intent_id"] = hex64("another intent"); }},
         "MAIL_INTENT_RESPONSE_CHANGED"},
        {"plan of another action",
         {.op = "plan", .imm_edit = [](Json& m) { m["action"] = "delete"; }},
         "MAIL_PLAN_REQUEST_CHANGED"},
        {"reply text changed",
         {.op = "plan",
          .request_edit =
              [](Json& r) {
                  // The request asks for one text and the plan is then built with another. Since
                  // the hash is taken after that change, the plan is consistent in itself and only
                  // the comparison with the request can refuse it.
                  r["action"] = "reply";
                  r["payload"] = {{"text", "Thanks!"}};
              },
          .imm_edit = [](Json& m) { m["payload"]["text"] = "Thanks!!"; }},
         "MAIL_PLAN_REQUEST_CHANGED"},
        {"plan already approved", {.op = "plan", .state = "APPROVED"}, "MAIL_PLAN_NOT_REVIEWABLE"},
        {"cancel not committed", {.op = "cancel", .state = "PLANNED"}, "MAIL_CANCELLATION_NOT_COMMITTED"},
        {"approve without approval", {.op = "approve", .state = "PLANNED"}, "MAIL_APPROVAL_REQUIRED"},
        {"approval signed by another key",
         {.op = "approve",
          .approval_envelope_edit =
              [&](Json& e) { e = Signer::envelope(e["body"], other, kMailApprovalTag); }},
         "MAIL_SIGNATURE_INVALID"},
        {"approval body changed after signing",
         {.op = "approve",
          .approval_envelope_edit = [](Json& e) { e["body"]["approval_id"] = "approval-8"; }},
         "MAIL_SIGNED_BODY_CHANGED"},
        {"expiry as text",
         {.op = "approve", .approval_edit = [](Json& a) { a["expires_at"] = "later"; }},
         "MAIL_APPROVAL_EXPIRY_REQUIRED"},
        {"expiry and time missing: expiry first",
         {.op = "approve",
          .approval_edit =
              [](Json& a) {
                  // With both times gone, the code for the expiry is expected, so the expiry is
                  // looked at before the time of approval.
                  a.erase("expires_at");
                  a.erase("approved_at");
              }},
         "MAIL_APPROVAL_EXPIRY_REQUIRED"},
        {"approval time missing",
         {.op = "approve", .approval_edit = [](Json& a) { a.erase("approved_at"); }},
         "MAIL_APPROVAL_TIME_REQUIRED"},
        {"nonce of 15 bytes",
         {.op = "approve", .request_edit = [](Json& r) { r["nonce"] = string_of(15); }},
         "MAIL_APPROVAL_NONCE_REQUIRED"},
        {"nonce of 129 bytes",
         {.op = "approve", .request_edit = [](Json& r) { r["nonce"] = string_of(129); }},
         "MAIL_APPROVAL_NONCE_REQUIRED"},
        {"nonce of 16 bytes",
         {.op = "approve",
          .request_edit = [](Json& r) { r["nonce"] = string_of(16); },
          .approval_edit = [](Json& a) { a["approval_nonce"] = string_of(16); }},
         "ok"},
        {"nonce of 128 bytes",
         {.op = "approve",
          .request_edit = [](Json& r) { r["nonce"] = string_of(128); },
          .approval_edit = [](Json& a) { a["approval_nonce"] = string_of(128); }},
         "ok"},
        {"nonce echoed wrong",
         {.op = "approve", .approval_edit = [](Json& a) { a["approval_nonce"] = string_of(67); }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"approval of another schema",
         {.op = "approve", .approval_edit = [](Json& a) { a["schema"] = "ormin.selka.mail-approval.v2"; }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"approve names another plan hash",
         {.op = "approve", .request_edit = [](Json& r) { r["plan_hash"] = hex64("x"); }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"valid for 300 s",
         {.op = "approve",
          .approval_edit =
              [](Json& a) {
                  // From 100 s ago to 200 s ahead makes 300 s, the longest window accepted. The
                  // next row starts one second earlier and is refused at 301 s.
                  a["approved_at"] = kNow - 100;
                  a["expires_at"] = kNow + 200;
              }},
         "ok"},
        {"valid for 301 s",
         {.op = "approve",
          .approval_edit =
              [](Json& a) {
                  a["approved_at"] = kNow - 101;
                  a["expires_at"] = kNow + 200;
              }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"approved 60 s ahead",
         {.op = "approve",
          .approval_edit =
              [](Json& a) {
                  // The approval may lie up to 60 s ahead of the verifier's clock. The expiry is
                  // set only 40 s after it, so the length of the window has no part in the
                  // outcome; the next row, at 61 s, is refused.
                  a["approved_at"] = kNow + 60;
                  a["expires_at"] = kNow + 100;
              }},
         "ok"},
        {"approved 61 s ahead",
         {.op = "approve",
          .approval_edit =
              [](Json& a) {
                  a["approved_at"] = kNow + 61;
                  a["expires_at"] = kNow + 100;
              }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"expired now",
         {.op = "approve", .approval_edit = [](Json& a) { a["expires_at"] = kNow; }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"approved before 1970",
         {.op = "approve", .approval_edit = [](Json& a) { a["approved_at"] = -1; }},
         "MAIL_APPROVAL_RESPONSE_CHANGED"},
        {"approved at negative zero",
         {.op = "approve",
          .approval_edit =
              [](Json& a) {
                  // Negative zero is not below zero and is accepted, where -1 in the row before is
                  // refused. The clock and the observation move to 100 because the window is
                  // limited to 300 s: from 0 to 200 it is short enough and not yet expired.
                  a["approved_at"] = -0.0;
                  a["expires_at"] = 200;
              },
          .reply_edit = [](Json& r) { r["observed_at"] = 100; },
          .now = 100},
         "ok"},
        {"approval of another plan",
         {.op = "approve", .approval_edit = [](Json& a) { a["plan"]["owner_hash"] = "x"; }},
         "MAIL_APPROVAL_BINDING_INVALID"},
        {"approval in another scope",
         {.approval_edit = [](Json& a) { a["scope"] = hex64("scope-0"); }},
         "MAIL_APPROVAL_BINDING_INVALID"},
        {"approval for another device",
         {.approval_edit = [](Json& a) { a["device_id"] = "dev-other"; }},
         "MAIL_APPROVAL_BINDING_INVALID"},

        // The receipts of a completed intent.
        {"fixture completion",
         {.imm_edit = [](Json& m) { m["fixture_mode"] = true; }},
         "MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION"},
        {"fixture completion with a broken receipt: fixture first",
         {.imm_edit = [](Json& m) { m["fixture_mode"] = true; },
          .intent_edit = [](Json& i) { i.erase("receipt"); }},
         "MAIL_FIXTURE_RECEIPT_NOT_PRODUCTION"},
        {"fixture completion where fixtures are allowed",
         {.imm_edit = [](Json& m) { m["fixture_mode"] = true; }, .fixture_allowed = true},
         "ok"},
        {"receipt missing", {.intent_edit = [](Json& i) { i.erase("receipt"); }}, "MAIL_CANONICAL_REQUIRED"},
        {"receipt under the approval's tag",
         {.intent_edit =
              [&](Json& i) {
                  // The body and the key are those of the sound receipt, signed again under the
                  // other tag. An approval signature therefore cannot stand in for a receipt
                  // signature.
                  i["receipt"] =
                      Signer::envelope(i["receipt"]["body"], fixture.signer.manor, kMailApprovalTag);
              }},
         "MAIL_SIGNATURE_INVALID"},
        {"receipt of another owner",
         {.receipt_edit = [](Json& b) { b["owner_hash"] = hex64("other owner"); }},
         "MAIL_COMPLETION_BINDING_INVALID"},
        {"receipt of another approval",
         {.receipt_edit = [](Json& b) { b["approval_id"] = "approval-8"; }},
         "MAIL_COMPLETION_BINDING_INVALID"},
        {"receipt of another schema",
         {.receipt_edit = [](Json& b) { b["schema"] = "x"; }},
         "MAIL_COMPLETION_BINDING_INVALID"},
        {"executor key missing",
         {.execution_edit = [](Json& x) { x.erase("executor_key"); }},
         "MAIL_EXECUTOR_PROOF_REQUIRED"},
        {"executor key only in the canonical",
         {.execution_envelope_edit = [](Json& e) { e["body"].erase("executor_key"); }},
         "MAIL_EXECUTOR_PROOF_REQUIRED"},
        {"executor key malformed",
         {.execution_edit = [](Json& x) { x["executor_key"] = "AAAA"; }},
         "MAIL_PIN_INVALID"},
        {"execution signed by the Manor's key",
         {.execution_envelope_edit =
              [&](Json& e) {
                  // The body still names the executor's key, so a signature by the Manor does not
                  // verify against it. The Manor's word alone does not prove an execution.
                  e = Signer::envelope(e["body"], fixture.signer.manor, kMailExecutionReceiptTag);
              }},
         "MAIL_SIGNATURE_INVALID"},
        {"execution names the other key it was not signed by",
         {.execution_envelope_edit =
              [&](Json& e) {
                  Json body = e["body"];
                  // Here the signer is the usual executor but the body names another key. The
                  // signature is checked against the key that the signed body names, so the two
                  // have to belong together.
                  body["executor_key"] = key_text_of(other);
                  e = Signer::envelope(body, fixture.signer.executor, kMailExecutionReceiptTag);
              }},
         "MAIL_SIGNATURE_INVALID"},
        {"execution failed",
         {.execution_edit = [](Json& x) { x["status"] = "FAILED"; }},
         "MAIL_EXECUTION_BINDING_INVALID"},
        {"execution of another approval",
         {.execution_edit = [](Json& x) { x["approval_id"] = "approval-8"; }},
         "MAIL_EXECUTION_BINDING_INVALID"},
        {"execution fixture flag 0 for false",
         {.execution_edit = [](Json& x) { x["fixture_mode"] = 0; }},
         "MAIL_EXECUTION_BINDING_INVALID"},
        {"reply answered as moved",
         {.request_edit = [](Json&) {},
          .imm_edit =
              [](Json& m) {
                  // The plan becomes a reply, for which build would give the result "delivered".
                  // The edit of the execution then puts back the result of a move, so the action
                  // and its result disagree while everything is well signed.
                  m["action"] = "reply";
                  m["payload"] = {{"text", "Thanks!"}};
              },
          .execution_edit =
              [](Json& x) {
                  x["result"] = {{"moved", true}};
              }},
         "MAIL_EXECUTION_RESULT_INVALID"},
        {"moved with an extra member",
         {.execution_edit = [](Json& x) { x["result"]["folder"] = "Junk"; }},
         "MAIL_EXECUTION_RESULT_INVALID"},

        // Policy and analysis.
        {"policy echoed otherwise",
         {.op = "policy_put", .reply_edit = [](Json& r) { r["data"]["policy"]["weight"] = 1.0; }},
         "MAIL_POLICY_RESPONSE_CHANGED"},
        {"analysis of another scope",
         {.op = "analyze",
          .reply_edit =
              [](Json& r) {
                  // The reply is attested with this scope in it, so the refusal comes from
                  // comparing it with the scope of the binding.
                  r["analysis"] = {{"scope", hex64("scope-0")}};
              }},
         "MAIL_ANALYSIS_SCOPE_CHANGED"},
        {"analysis null",
         {.op = "status", .reply_edit = [](Json& r) { r["analysis"] = nullptr; }},
         "MAIL_ANALYSIS_SCOPE_CHANGED"},

        // The plan's message against the orbit.
        {"message not in the orbit",
         {.op = "plan", .orbit_edit = [](Json& o) { o["messages"].erase(1); }},
         "MAIL_CURRENT_MESSAGE_REQUIRED"},
        {"orbit without messages",
         {.op = "plan", .orbit_edit = [](Json& o) { o.erase("messages"); }},
         "MAIL_CURRENT_SOURCE_REQUIRED"},
        {"account revision moved",
         {.op = "plan", .orbit_edit = [](Json& o) { o["messages"][1]["account_revision"] = 4; }},
         "MAIL_FRESH_SOURCE_CHANGED"},
        {"account revision 3.0",
         {.op = "plan", .orbit_edit = [](Json& o) { o["messages"][1]["account_revision"] = 3.0; }},
         "MAIL_FRESH_SOURCE_CHANGED"},
        {"provenance moved",
         {.op = "plan", .orbit_edit = [](Json& o) { o["messages"][1]["provenance"]["mailbox"] = "Archive"; }},
         "MAIL_FRESH_SOURCE_CHANGED"},
        {"message canonical missing",
         {.op = "plan", .orbit_edit = [](Json& o) { o["messages"][1].erase("message_canonical"); }},
         "MAIL_MESSAGE_CANONICAL_REQUIRED"},
        {"message canonical not JSON",
         {.op = "plan", .orbit_edit = [](Json& o) { o["messages"][1]["message_canonical"] = "{"; }},
         "MAIL_MESSAGE_CANONICAL_INVALID"},
        {"message canonical leaves out a member",
         {.op = "plan",
          .orbit_edit =
              [](Json& o) {
                  Json& m = o["messages"][1];
                  Json stripped = m;
                  stripped.erase("message_canonical");
                  stripped.erase("message_sha256");
                  stripped.erase("preview");
                  // The two members that the canonical text does not cover are removed along with
                  // the preview, so the preview is the one member missing from it. The
                  // message_sha256 stays as it was and still matches the plan, which lets the case
                  // get past the comparison of sources.
                  m["message_canonical"] = write_sorted_compact(stripped);
              }},
         "MAIL_MESSAGE_CHANGED"},
        {"message digest of other bytes",
         {.op = "plan",
          .orbit_edit =
              [](Json& o) {
                  Json& m = o["messages"][1];
                  // A leading blank leaves the JSON value as it was but changes the bytes. The
                  // digest is taken over the text as received, so it no longer matches.
                  m["message_canonical"] = " " + m["message_canonical"].get<std::string>();
              }},
         "MAIL_MESSAGE_CHANGED"},
    };
    // Each case builds its own request and reply, so the rows are independent of each other. A
    // failed expectation prints the row's name and the loop goes on.
    for (const auto& row : rows)
        EXPECT_EQ(fixture.verify(row.c), row.expected) << row.name;
}

// A dispatch reply whose execution receipt has one member changed but is still signed
// by the executor: the change shows wherever it lands.
TEST(MailWorkResult, ReceiptMembersAreEachBound) {
    // Goes through the members one by one where the table above picks single examples. The first
    // loop changes the executor's body, the second the Manor's.
    MailWorkFixture fixture;
    const std::vector<std::pair<std::string, std::string>> members = {
        {"plan_hash", "MAIL_EXECUTION_BINDING_INVALID"}, {"device_id", "MAIL_EXECUTION_BINDING_INVALID"},
        {"action", "MAIL_EXECUTION_BINDING_INVALID"},    {"status", "MAIL_EXECUTION_BINDING_INVALID"},
        {"result", "MAIL_EXECUTION_RESULT_INVALID"},
    };
    for (const auto& member : members) {
        std::string name = member.first;
        // The edit runs before either signature is made, so all signatures hold and only the
        // comparison of the member with the plan can refuse it. For result, the text replaces the
        // whole object, which gives that member a code of its own.
        WorkCase c{.execution_edit = [name](Json& x) { x[name] = "changed"; }};
        EXPECT_EQ(fixture.verify(c), member.second) << name;
    }
    for (std::string name : {"plan_hash", "device_id", "account_id", "action", "owner_hash"}) {
        // The same change one layer further out gives the completion's code, so the code tells
        // which of the two receipts disagreed.
        WorkCase c{.receipt_edit = [name](Json& b) { b[name] = "changed"; }};
        EXPECT_EQ(fixture.verify(c), "MAIL_COMPLETION_BINDING_INVALID") << name;
    }
    // The Manor receipt's fixture flag is compared with the execution's.
    WorkCase fixture_flag{.receipt_edit = [](Json& b) { b["fixture_mode"] = true; }};
    // The plan's own flag stays false, so the case does not count as a fixture completion. It
    // comes through as a disagreement with the execution and carries the execution's code.
    EXPECT_EQ(fixture.verify(fixture_flag), "MAIL_EXECUTION_BINDING_INVALID");
}

// One orbit case: the edit is applied before signing, and the optional scope is the one the caller
// expects. Rows that leave it out ask for no particular scope.
struct OrbitRow {
    std::string name;
    Edit edit;
    std::string expected;
    std::optional<std::string> expected_scope = std::nullopt;
};

// Every row signs the orbit after changing it, so digest and signature hold and the refusals come
// from the orbit's content.
TEST(MailOrbit, EachChangeIsRefusedWithItsCode) {
    MailWorkFixture fixture;
    // Returns an edit that fills the orbit with the given number of messages. The inner function
    // holds the count by value, because it runs long after this call has returned. The index
    // serves as the seed and makes every id different, since a repeated id is refused.
    auto many = [](std::size_t count) {
        return [count](Json& o) {
            Json messages = Json::array();
            for (std::size_t i = 0; i < count; ++i)
                messages.push_back(message_entry(std::to_string(i)));
            o["messages"] = messages;
        };
    };
    const std::vector<OrbitRow> rows = {
        {"sound", [](Json&) {}, "ok"},
        {"the expected scope", [](Json&) {}, "ok", fixture.scope},
        {"another expected scope", [](Json&) {}, "MAIL_OLD_SCOPE", hex64("scope-0")},
        {"unavailable with nothing else",
         [](Json& o) {
             // An orbit that reports itself as unavailable has nothing to list, so neither the
             // scope nor the messages are required of it.
             o.erase("scope");
             o.erase("messages");
             o["availability"] = "UNAVAILABLE";
         },
         "ok"},
        {"another schema", [](Json& o) { o["schema"] = "ormin.selka.mail-orbit.v2"; }, "MAIL_SCHEMA_INVALID"},
        {"scope in upper case",
         [&](Json& o) {
             std::string scope = fixture.scope;
             for (char& ch : scope)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             // Upper case digits are accepted for the scope, so only the length and the kind of
             // digits count here. The next row drops one digit and is refused.
             o["scope"] = scope;
         },
         "ok"},
        {"scope of 63 digits", [&](Json& o) { o["scope"] = fixture.scope.substr(1); }, "MAIL_SCOPE_INVALID"},
        {"scope missing", [](Json& o) { o.erase("scope"); }, "MAIL_SCOPE_INVALID"},
        {"500 messages", many(500), "ok"},
        {"501 messages", many(501), "MAIL_MESSAGES_INVALID"},
        {"availability in lower case", [](Json& o) { o["availability"] = "ready"; },
         "MAIL_AVAILABILITY_INVALID"},
        {"lower case and no messages: messages first",
         [](Json& o) {
             // Both members are wrong, and the code for the messages is expected, so they are
             // checked before the availability.
             o["availability"] = "ready";
             o["messages"] = Json::object();
         },
         "MAIL_MESSAGES_INVALID"},
        {"account of 128 bytes",
         [](Json& o) { o["messages"] = Json::array({message_entry("x", string_of(128, 'a'))}); }, "ok"},
        {"account of 129 bytes",
         [](Json& o) { o["messages"] = Json::array({message_entry("x", string_of(129, 'a'))}); },
         "MAIL_ACCOUNT_INVALID"},
        {"empty account", [](Json& o) { o["messages"] = Json::array({message_entry("x", "")}); },
         "MAIL_ACCOUNT_INVALID"},
        {"source account differs", [](Json& o) { o["messages"][0]["source_account"] = "acct-work"; },
         "MAIL_ACCOUNT_BINDING_INVALID"},
        {"provenance of another account",
         [](Json& o) { o["messages"][0]["provenance"]["source_account"] = "acct-work"; },
         "MAIL_ACCOUNT_BINDING_INVALID"},
        {"the same id twice", [](Json& o) { o["messages"][1]["id"] = o["messages"][0]["id"]; },
         "MAIL_ACCOUNT_BINDING_INVALID"},
        {"id not hex", [](Json& o) { o["messages"][1]["id"] = string_of(64, 'g'); },
         "MAIL_MESSAGE_PROOF_INVALID"},
        {"revision missing", [](Json& o) { o["messages"][1].erase("message_revision"); },
         "MAIL_MESSAGE_PROOF_INVALID"},
    };
    for (const auto& row : rows) {
        // Each row starts from a new sound orbit, so the edit of one does not reach the next.
        Json orbit = fixture.orbit();
        row.edit(orbit);
        Signer::attest(orbit, fixture.signer.manor, kMailOrbitTag);
        auto verified = verify_mail_orbit(orbit, key_text_of(fixture.signer.manor), kDevice, kChallenge,
                                          row.expected_scope, kNow);
        EXPECT_EQ(verified ? std::string("ok") : verified.error().text(), row.expected) << row.name;
    }
    // The work tag does not sign an orbit.
    Json orbit = fixture.orbit();
    // The orbit is sound and the key is right, and only the tag is that of a work reply. Together
    // with the row signed under the orbit's tag above, this shows that neither kind passes for the
    // other.
    Signer::attest(orbit, fixture.signer.manor, kMailWorkTag);
    auto verified =
        verify_mail_orbit(orbit, key_text_of(fixture.signer.manor), kDevice, kChallenge, {}, kNow);
    // Stops the test if the orbit was accepted, because the next line reads an error that exists
    // only after a refusal.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), "MAIL_SIGNATURE_INVALID");
}

// Checks the envelope alone, without a reply around it: the signed text is used as it arrived, and
// the body beside it has to hold the same value.
TEST(MailEnvelope, VerifiesTheCanonicalAsReceived) {
    Signer signer;
    std::string key = key_text_of(signer.manor);
    // The blanks and the order of b before a differ from the sorted compact form. A verifier that
    // wrote the body out again and checked the signature over that would fail here.
    std::string canonical = "{ \"b\" : [1, 2.5],\n \"a\" : \"x\" }";
    Json envelope = {{"body", {{"a", "x"}, {"b", {1, 2.5}}}},
                     {"canonical", canonical},
                     {"signature", Signer::sign_text(signer.manor, kMailApprovalTag, canonical)}};
    auto body = verify_signed_envelope(envelope, key, kMailApprovalTag);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_TRUE(json_equal(*body, envelope["body"]));
    auto other_tag = verify_signed_envelope(envelope, key, kMailManorReceiptTag);
    EXPECT_EQ(other_tag.error().text(), "MAIL_SIGNATURE_INVALID");
    // Only the body changes, so the signature over the canonical still holds. The numbers are
    // equal but one is an integer and the other is not, and that counts as a changed body.
    envelope["body"]["b"][0] = 1.0;
    EXPECT_EQ(verify_signed_envelope(envelope, key, kMailApprovalTag).error().text(),
              "MAIL_SIGNED_BODY_CHANGED");
    // An array has no members, so the check reports the canonical as missing.
    EXPECT_EQ(verify_signed_envelope(Json::array(), key, kMailApprovalTag).error().text(),
              "MAIL_CANONICAL_REQUIRED");
}

// Checks what the gate decides from the request alone. It looks at the size, the operation and
// which members the operation may carry, and leaves their values to others.
TEST(MailWorkGate, RefusesBeforeAnythingIsSent) {
    // Makes a plan request of an exact encoded size. The size is measured with an empty text, and
    // each added 'x' needs no escaping and adds one byte. The total has to be at least that base
    // size.
    auto padded = [](std::size_t total) {
        Json request = {{"op", "plan"}, {"payload", {{"text", ""}}}};
        std::size_t base = write_sorted_compact(request).size();
        request["payload"]["text"] = std::string(total - base, 'x');
        return request;
    };
    // Missing members and values of odd types pass, as in the plan whose account_id is 1. A member
    // that the operation does not know is refused, so intent_id is accepted for approve and
    // refused for status.
    const std::vector<std::pair<Json, std::string>> rows = {
        {{{"op", "plan"}}, "ok"},
        {{{"op", "status"}}, "ok"},
        {{{"op", "analyze"}}, "ok"},
        {{{"op", "approve"}, {"intent_id", "i"}, {"plan_hash", "h"}, {"nonce", "n"}}, "ok"},
        {{{"op", "policy_put"}, {"rules", {}}, {"expected_revision", 1}, {"nonce", "n"}}, "ok"},
        {{{"op", "plan"},
          {"account_id", 1},
          {"message_id", nullptr},
          {"action", {}},
          {"payload", 2},
          {"rule_id", 3}},
         "ok"},
        {{{"op", "status"}, {"intent_id", "x"}}, "MAIL_REQUEST_FIELD_INVALID"},
        {{{"op", "cancel"}, {"nonce", "x"}}, "MAIL_REQUEST_FIELD_INVALID"},
        {{{"op", "dispatch"}, {"intent_id", "x"}, {"scope", "s"}}, "MAIL_REQUEST_FIELD_INVALID"},
        {{{"op", "Plan"}}, "MAIL_OPERATION_INVALID"},
        {{{"op", 1}}, "MAIL_OPERATION_INVALID"},
        {Json::object(), "MAIL_OPERATION_INVALID"},
        {Json::array({Json{{"op", "plan"}}}), "MAIL_REQUEST_INVALID"},
        {Json("plan"), "MAIL_REQUEST_INVALID"},
        {padded(kMailRequestMaxBytes), "ok"},
        {padded(kMailRequestMaxBytes + 1), "MAIL_REQUEST_TOO_LARGE"},
        {[&] {
             // The request is too large and also names an unknown operation. The code for the size
             // is expected, so the size is checked first.
             Json big = padded(kMailRequestMaxBytes + 1);
             big["op"] = "Plan";
             return big;
         }(),
         "MAIL_REQUEST_TOO_LARGE"},
    };
    for (const auto& [request, expected] : rows) {
        auto checked = check_mail_work_request(request);
        // The request is printed only up to 80 characters, since the oversized rows would
        // otherwise flood the output.
        EXPECT_EQ(checked ? std::string("ok") : checked.error().text(), expected)
            << request.dump().substr(0, 80);
        if (!checked) {
            // A refusal by the gate has to carry this kind as well as the right text, so that a
            // caller can tell it apart by kind.
            EXPECT_EQ(checked.error().kind(), ManorError::Kind::Refused);
        }
    }
}

TEST(MailWorkGate, ChallengesAreFreshHex) {
    // Two calls in a row have to differ, and each has to be 32 lower case hex digits, the form of
    // the fixture's own challenge.
    std::string first = new_mail_challenge();
    std::string second = new_mail_challenge();
    EXPECT_EQ(first.size(), 32u);
    // The search for a character outside the set finds none, so every character is a lower case
    // hex digit.
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first, second);
    // The error for a missing pin is compared as a value with an expected error, and not only by
    // its text.
    EXPECT_EQ(require_manor_pin(), ManorError::fake_manor("Manor pin required"));
}

} // namespace
} // namespace selka
