#pragma once

// Mail work with the Manor: the availability report (the orbit) and the mail-work
// requests, each bound to a challenge of ours, and the checks every reply passes before
// anyone may use it. The Manor reads and acts on the owner's mail; the client believes
// an answer only when the pinned Manor signed it, now, for this device, about the mail
// the client saw and the exact request it sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/signed_requests.hpp"
#include "platform/json.hpp"

namespace selka {

// The longest sorted compact text of a mail-work request.
inline constexpr std::size_t kMailRequestMaxBytes = 65536;
// The longest attestation text digested and parsed.
inline constexpr std::size_t kMailAttestationMaxBytes = 4194304;
// The most messages an orbit may list.
inline constexpr std::size_t kMailOrbitMaxMessages = 500;
// How far the Manor's time of an answer may lie from ours, either way.
inline constexpr double kMailFreshnessSeconds = 60;
// The longest an approval may stay valid.
inline constexpr double kMailApprovalMaxSeconds = 300;

inline constexpr std::string_view kMailOrbitTag = "ormin-selka-mail-orbit-v1|";
inline constexpr std::string_view kMailWorkTag = "ormin-selka-mail-work-v1|";
inline constexpr std::string_view kMailApprovalTag = "ormin-selka-mail-approval-v1|";
inline constexpr std::string_view kMailManorReceiptTag = "ormin-selka-mail-manor-receipt-v1|";
inline constexpr std::string_view kMailExecutionReceiptTag = "ormin-selka-mail-quarry-receipt-v1|";

inline constexpr std::string_view kMailOrbitPath = "/mail/orbit?challenge=";
inline constexpr std::string_view kMailWorkPath = "/mail/work?challenge=";

// FAKE_MANOR "Manor pin required": a mail answer is believed only under a pinned key.
ManorError require_manor_pin();

// 16 fresh random bytes as 32 lower-case hexadecimal digits.
std::string new_mail_challenge();

// The local gate of every mail-work request: a JSON object whose sorted compact text
// is at most kMailRequestMaxBytes, whose `op` is one of the seven operations and whose
// other members are those the operation allows. REFUSED with the first failed rule's
// code; nothing is sent after a refusal.
tl::expected<void, ManorError> check_mail_work_request(const Json& request);

// The orbit, verified against the pinned key, this device and a fresh challenge.
tl::expected<Json, ManorError> get_mail_orbit(ManorClient& client);

// Gate, orbit, then the request signed and posted under a second fresh challenge and
// the orbit's scope; the verified work reply (and, for a plan, its message proven
// unchanged since the orbit).
tl::expected<Json, ManorError> post_mail_work(ManorClient& client, Json request);

// The same steps with `checkpoint` consulted after the orbit, after the work request's
// hello and once that request is built; its error ends the call, and the last two
// leave the request unsent. The owner's mail-authority requests stop this way when
// that authority changed meanwhile.
tl::expected<Json, ManorError> post_mail_work_checked(ManorClient& client, Json request,
                                                      const RequestCheckpoint& checkpoint);

// The checks of the replies. Pure; each answers the first failed check as REFUSED with
// its "MAIL_…" code. `now` is seconds since 1970.

// One signed envelope {canonical, body, signature} under `tag` and the key text
// (standard base64 of 32 bytes): its parsed canonical text.
tl::expected<Json, ManorError> verify_signed_envelope(const Json& envelope, std::string_view key_text,
                                                      std::string_view tag);

// The whole-reply signature `manor_attestation`, the answer's time, device and challenge.
tl::expected<void, ManorError> verify_manor_attestation(const Json& reply, std::string_view key_text,
                                                        std::string_view device_id,
                                                        std::string_view challenge, std::string_view tag,
                                                        std::int64_t now);

tl::expected<void, ManorError> verify_mail_orbit(const Json& reply, std::string_view key_text,
                                                 std::string_view device_id, std::string_view challenge,
                                                 const std::optional<std::string>& expected_scope,
                                                 std::int64_t now);

struct MailWorkBinding {
    std::string_view key_text;
    std::string_view device_id;
    std::string_view challenge;
    std::string_view scope;
    std::int64_t now = 0;
    bool fixture_receipts_allowed = false;
};

tl::expected<void, ManorError> verify_mail_work_result(const Json& request, const Json& reply,
                                                       const MailWorkBinding& binding);

// Ties a plan's intent (or null) to the orbit message it names, unchanged.
tl::expected<void, ManorError> check_mail_message_proof(const Json& intent, const Json& orbit);

} // namespace selka
