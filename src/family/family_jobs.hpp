#pragma once

// The family's side of the mail jobs the Manor carries out: the plan asked for when a
// mail action is queued, the owner's approval and the dispatch, the result recorded on
// the queue item, the proof of a completed job by its two receipts, and the cancel of
// an item with its intent at the Manor. Also the family mail policy committed to the
// Manor under the revision it last reported.
//
// Every step runs in the family worker, which holds the hub session's mutex. A request
// that uses the owner's mail authority goes through `post_signed_mail_authority` under
// the request's stamp: a newer request that changes that authority (or a routing
// consent change) makes it fail unsent.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "family/family_checks.hpp"
#include "family/family_ops.hpp"
#include "hub/mail_authority.hpp"
#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka {

// The routing generation and the family gate with the values they held when a family
// request was issued: the guard of every mail-authority request the family makes.
using FamilySourceStamp = AuthorityGuard;

inline constexpr FamilyCode kFamilySourceChanged = "FAMILY_SOURCE_CHANGED";
inline constexpr FamilyCode kFamilyResultState = "FAMILY_RESULT_STATE";
inline constexpr FamilyCode kFamilyReceiptRequired = "FAMILY_RECEIPT_REQUIRED";
inline constexpr FamilyCode kFamilyReceiptBinding = "FAMILY_RECEIPT_BINDING";

inline constexpr std::string_view kManorReceiptSchema = "ormin.selka.mail-manor-receipt.v1";
inline constexpr std::string_view kExecutionReceiptSchema = "ormin.selka.mail-execution-receipt.v1";
inline constexpr std::string_view kMailReviewNoncePrefix = "native-mail-review";
inline constexpr std::string_view kPolicyRevisionPrefix = "family-policy";
inline constexpr std::string_view kPolicyReviewNoncePrefix = "native-policy-review";

// A family request's error: a family code, or a Manor error's display text.
using FamilyRequestResult = tl::expected<Json, std::string>;

// Where a family step works: the family root, the owner text, the hub client (whose
// mutex the worker holds), the request's stamp and the store options.
struct FamilyJobContext {
    std::string_view root;
    std::string_view owner_text;
    ManorClient& client;
    const FamilySourceStamp& stamp;
    const FamilyOpOptions& options;
};

// FAMILY_SOURCE_CHANGED unless the stamp is still current.
tl::expected<void, std::string> check_family_stamp(const FamilySourceStamp& stamp);

// After a local "queue" of JUNK, AUTO_REPLY or WRITE_EMAIL: the Manor's plan, bound to
// the queued item (the binding's answer or code); a failed plan request leaves the item
// waiting without an intent and answers the local answer with `connector_hold`.
FamilyRequestResult plan_family_mail_job(const FamilyJobContext& context, const Json& request,
                                         Json local_answer);

// After a local "retry" or "approve": for an approved item with an intent, the approval
// ("approve" only), the dispatch and the recorded result; otherwise the local answer.
FamilyRequestResult dispatch_family_mail_job(const FamilyJobContext& context, std::string_view op,
                                             const Json& request, Json local_answer);

// Records a dispatch answer or {ok: false, error} on the approved item: {ok, data}.
FamilyResult<Json> record_mail_job_result(std::string_view root, std::string_view owner_text,
                                          const Json& item_id, const Json& result,
                                          const FamilyOpOptions& options = {});

// The Manor receipt envelope of a completed intent, once both receipt bodies are
// checked against the reviewed plan. RECEIPT_REQUIRED, RECEIPT_BINDING, ACTION.
FamilyResult<Json> verify_mail_receipt(const Json& intent, const Json& plan);

// {ok: false, error: the error's display text}.
Json describe_hub_refusal(const ManorError& error);

// "cancel": the item (waiting or approved) cancelled here and, when it has an intent,
// at the Manor, the request made under the family mutex and the store lock.
FamilyRequestResult cancel_family_mail_job(const FamilyJobContext& context, const Json& request);

// The family mail policy written into the Manor's under the revision the Manor reports:
// the Manor's answer to the write, or the failed request's display text.
tl::expected<Json, std::string> sync_family_policy(ManorClient& client, const Json& local_policy,
                                                   const FamilySourceStamp& stamp);

} // namespace selka
