/*
 * Finds receipts in a Manor reply and grants in the held stores by comparing their members. The
 * two acknowledgement checks hand find_receipt a type and a condition, and the consent operations
 * settle a choice only when one receipt meets all of it. The pointers returned lead into the
 * caller's array or vector, which must outlive their use.
 */
#include "routing/receipt_lookups.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

constexpr std::string_view kReceiptType = "receipt_type";

bool is_receipt_of_type(const Json& receipt, std::string_view type) {
    return member_is_text(receipt, kReceiptType, type);
}

bool same_record_id(const Json& receipt, const Json& record) {
    return member_equals(receipt, "consent_record_id", member_or_null(record, "consent_record_id"));
}

} // namespace

bool member_is_text(const Json& object, std::string_view key, std::string_view text) {
    const std::string* found = string_member(object, key);
    // A null pointer from string_member means no match, even when the wanted text is empty.
    return found != nullptr && *found == text;
}

bool member_equals(const Json& object, std::string_view key, const Json& value) {
    return json_equal(member_or_null(object, key), value);
}

const Json* find_receipt(const Json& receipts, std::string_view type,
                         const std::function<bool(const Json&)>& also) {
    // Anything but an array holds no receipts, so such a reply acknowledges nothing.
    if (!receipts.is_array()) return nullptr;
    // An empty condition accepts the first receipt of the type.
    for (const Json& receipt : receipts)
        if (is_receipt_of_type(receipt, type) && (!also || also(receipt))) return &receipt;
    return nullptr;
}

std::vector<const Json*> receipts_of_type(const Json& receipts, std::string_view type) {
    std::vector<const Json*> found;
    if (!receipts.is_array()) return found;
    for (const Json& receipt : receipts)
        if (is_receipt_of_type(receipt, type)) found.push_back(&receipt);
    return found;
}

bool consent_grant_acknowledged(const Json& receipts, std::string_view scope, const Json& route,
                                const Json& record) {
    return find_receipt(receipts, kConsentGrantedReceipt, [&](const Json& receipt) {
               // All four must agree within one receipt: a matching id in one and a matching route
               // in another acknowledge nothing.
               return member_is_text(receipt, "scope", scope) && member_equals(receipt, "route", route) &&
                      same_record_id(receipt, record) &&
                      member_equals(receipt, "consent_record_sha256",
                                    member_or_null(record, "consent_record_sha256"));
           }) != nullptr;
}

bool consent_revocation_acknowledged(const Json& receipts, std::string_view revoked_scope, const Json& route,
                                     const Json& record) {
    return find_receipt(receipts, kConsentRevokedReceipt, [&](const Json& receipt) {
               // The scope is read from revoked_scope, so a receipt carrying only scope does not
               // match.
               return member_is_text(receipt, "revoked_scope", revoked_scope) &&
                      member_equals(receipt, "route", route) && same_record_id(receipt, record);
           }) != nullptr;
}

const Proof* find_active_owner_grant(const std::vector<Proof>& grants, const Json& route) {
    // PENDING and REVOKE_PENDING grants are passed over, so a route whose revocation still waits
    // has no active grant.
    for (const Proof& grant : grants)
        if (grant.status == kStatusActive && member_equals(grant.context.get(), "route", route))
            return &grant;
    return nullptr;
}

bool has_unsettled_grant(const std::vector<Proof>& owner_grants,
                         const std::vector<ThreadGrant>& thread_grants) {
    auto unsettled = [](const Proof& proof) {
        // Either status is enough: an ACTIVE owner grant beside one PENDING thread grant gives
        // true.
        return proof.status == kStatusPending || proof.status == kStatusRevokePending;
    };
    for (const Proof& grant : owner_grants)
        if (unsettled(grant)) return true;
    for (const ThreadGrant& grant : thread_grants)
        if (unsettled(grant.proof)) return true;
    return false;
}

} // namespace selka
