/*
 * Answers the legacy actions on the older draft store, from proving the owner and the folder to
 * building the reply. handle_legacy_request sends a confirm straight to its own handler; for the
 * other actions it loads the store once and passes that view on. The reading actions turn stored
 * drafts into handles, then load the store again and compare the two views. Prepare and confirm
 * are joined by one pending recovery kept in the service's delivery slot, so a confirm succeeds
 * only after a prepare has filled it. Owner checks are repeated late in each path because
 * authority may be withdrawn while files are read.
 */
#include "outgoing/legacy_handles.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "mail/authorization_request.hpp"
#include "mail/gmail_address.hpp"
#include "mail/gmail_storage.hpp"
#include "mail/mail_read_scope.hpp"
#include "outgoing/outgoing_journal.hpp"
#include "outgoing/outgoing_record.hpp"
#include "outgoing/outgoing_state.hpp"
#include "outgoing/record_views.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/unix_time.hpp"
#include "postwell/legacy_principal.hpp"
#include "postwell/native_drafts.hpp"

namespace selka::outgoing {
namespace {

// Unsigned form of the same constant, for adding to Unix time in the reply. The real expiry test
// in recovery_matches uses the chrono value, so changing the one constant moves both.
constexpr auto kLegacyRecoveryLifetimeSeconds = static_cast<std::uint64_t>(kLegacyRecoveryLifetime.count());

// What a handle shows of the stored draft. The draft_id hashes the whole draft, so a change in a
// member not listed here still gives a new id.
constexpr std::array<std::string_view, 5> kCopiedDraftMembers{"account_id", "account_address", "subject",
                                                              "text", "recipient"};

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// Turns the guard's "refusal text or nothing" into an expected, so that callers can use TRY.
tl::expected<void, std::string> owner_check(const RequestAuthority& authority) {
    if (auto refused = run_owner_authority_check(authority)) return tl::make_unexpected(std::move(*refused));
    return {};
}

// What every legacy action starts from: the native owner binding and the drafts folder,
// made owner-only (this one level) when absent and proven private.
struct LegacyPlace {
    // Goes to the store loader and into the hash behind each draft_id, so the same draft gets a
    // different id under another binding.
    std::string binding;
    std::string folder;
};
tl::expected<LegacyPlace, std::string> legacy_place(const GmailService& service,
                                                    const RequestAuthority& authority) {
    // The owner is checked before the folder is made, so a refused request creates nothing on
    // disk.
    TRY(owner_check(authority));
    if (!service.owner_binding) return fail(kNativeOwnerRequired);
    std::string folder = service.gmail_folder + "/" + std::string(kNativeDraftsDirName);
    if (!make_folder_if_absent(folder)) return fail(kPostwellStorageCustody);
    // Called for its failure alone; the opened directory is not kept, and later steps use the
    // path.
    TRY(open_gmail_storage_dir(folder));
    return LegacyPlace{*service.owner_binding, std::move(folder)};
}

tl::expected<LegacyLoadedDrafts, std::string>
load_store_view(const LegacyPlace& place, const std::shared_ptr<const RequestAuthority>& authority) {
    return load_postwell_drafts_with_legacy_principal(place.folder, place.binding,
                                                      owner_authority_shim(authority));
}

// The entries of the store's `drafts` array (none without a store).
std::size_t stored_draft_count(const LegacyLoadedDrafts& view) {
    if (!view.value) return 0;
    const Json* drafts = find_member(view.value->get(), "drafts");
    // A missing `drafts` member and one that is not an array both count as 0, matching the cases
    // where collect_legacy_handles gives an empty list.
    return drafts != nullptr && drafts->is_array() ? drafts->size() : 0;
}

// The handles the owner may see: none without a store or drafts, all of an approved
// store, and none of an unapproved store that holds drafts (it must be approved first).
tl::expected<std::vector<Json>, std::string> visible_handles(const LegacyLoadedDrafts& view,
                                                             std::string_view binding) {
    if (!view.value) return std::vector<Json>{};
    if (view.approved) return collect_legacy_handles(view.value->get(), binding);
    // Refuses instead of returning an empty list, so the owner can tell drafts awaiting approval
    // from a store without drafts. An unapproved store with an empty array falls through to the
    // empty list.
    if (stored_draft_count(view) != 0) return fail(kPostwellLegacyImportRequired);
    return std::vector<Json>{};
}

// Compares digest, approval and parsed contents. Approval has to be compared as well, because it
// can change while the store's bytes stay the same.
bool same_store_view(const LegacyLoadedDrafts& first, const LegacyLoadedDrafts& second) {
    if (first.digest != second.digest || first.approved != second.approved) return false;
    // After this line both values are present or both are absent, which is why testing the first
    // is enough before reading the second.
    if (first.value.has_value() != second.value.has_value()) return false;
    return !first.value || json_equal(first.value->get(), second.value->get());
}

tl::expected<Json, std::string> handle_by_draft_id(const std::vector<Json>& handles, const Json& request) {
    std::optional<Json> found = value_by_draft_id(handles, request);
    if (!found) return fail(kLegacyDraftHeld);
    return std::move(*found);
}

// Builds the export from the projected handle, not from the stored draft, so the JSON form carries
// the historical flags too. A format other than "TEXT" is written as JSON; "format" and "draft_id"
// must be present, as both are read without a null test.
tl::expected<Json, std::string> legacy_export(const Json& handle, const Json& request) {
    const bool text = *string_member(request, "format") == "TEXT";
    std::string bytes;
    if (text) {
        // A draft without a text has nothing to export as text.
        const std::string* body = string_member(handle, "text");
        if (body == nullptr) return fail(kLegacyDraftHeld);
        bytes = *body;
    } else {
        bytes = write_pretty(handle);
    }
    // The limit itself is allowed: 1,048,576 bytes pass and 1,048,577 are refused. The count is of
    // bytes, not characters.
    if (bytes.size() > kLegacyExportMaxBytes) return fail(kLegacyExportTooLarge);
    const std::string filename = *string_member(request, "draft_id") + (text ? ".txt" : ".json");
    return build_export_object(filename, text ? "text/plain;charset=utf-8" : "application/json",
                               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The reading actions' answer, built from the first load; the request fails without it
// when the owner or the store moved before the second load.
DeliveryAnswer legacy_reading(const LegacyPlace& place, const Json& request,
                              const std::shared_ptr<const RequestAuthority>& authority,
                              const LegacyLoadedDrafts& view) {
    // Visibility is settled before the action is looked at, so the list, read and export actions
    // refuse an unapproved store with drafts in the same way.
    const std::vector<Json> handles = TRY(visible_handles(view, place.binding));
    const std::string& action = *string_member(request, "action");
    Json answer = outgoing_delivery_flags(*find_member(request, "action"));
    if (action == "outgoing_legacy_drafts") {
        answer["drafts"] = values_of_account(handles, request);
    } else if (action == "outgoing_legacy_read") {
        answer["draft"] = TRY(handle_by_draft_id(handles, request));
    } else {
        const Json handle = TRY(handle_by_draft_id(handles, request));
        answer["export"] = TRY(legacy_export(handle, request));
    }
    TRY(owner_check(*authority));
    const LegacyLoadedDrafts again = TRY(load_store_view(place, authority));
    if (!same_store_view(view, again)) return fail(kPostwellStorageChanged);
    return answer;
}

// The SHA-256 of a fresh random token, as 64 hex digits; the token is wiped.
tl::expected<std::string, std::string> fresh_digest() {
    std::string token = TRY(new_random_token());
    std::string digest = sha256_hex(token);
    secure_zero(token);
    return digest;
}

// Makes a recovery offer: it fixes the store file in a snapshot, keeps that with a fresh handle
// and token in the delivery slot, and gives the owner the values that confirm must send back.
// Nothing is approved here.
DeliveryAnswer legacy_recovery_prepare(GmailService& service, const LegacyPlace& place, const Json& request,
                                       const std::shared_ptr<const RequestAuthority>& authority,
                                       const LegacyLoadedDrafts& view) {
    // No store, a store already approved and a store without drafts all get the same answer, since
    // none of them has anything to approve.
    if (!view.value || view.approved || stored_draft_count(view) == 0) return fail(kLegacyImportNotRequired);
    auto snapshot = std::make_shared<const GmailFileSnapshot>(
        TRY(read_gmail_store_snapshot(place.folder + "/" + std::string(kPostwellStoreFileName))));
    const std::string digest = hex_lower(snapshot->digest);
    // The snapshot is a second read of the file. Equal digests tie it to the view, so the approval
    // state and the count in the offer belong to the bytes being offered. A view without a digest
    // counts as changed.
    if (!view.digest || digest != *view.digest) return fail(kPostwellStorageChanged);
    std::string confirm_token = TRY(fresh_digest());
    // The handle and the confirm token come from two separate random tokens, so neither can be
    // worked out from the other.
    const std::string handle = std::string(kLegacyImportHandlePrefix) + TRY(fresh_digest());
    // Last checks before the slot is touched; if one fails, an earlier pending recovery stays as
    // it was.
    TRY(owner_check(*authority));
    TRY(verify_gmail_file_snapshot(*snapshot));

    Json answer = outgoing_delivery_flags(*find_member(request, "action"));
    // The token is copied into the reply here and moved into the pending record below, so the
    // reply must be built first. The expiry shown is wall-clock time: 1,700,000,000 gives
    // 1,700,000,120.
    answer["recovery"] = Json{{"confirm_token", confirm_token},
                              {"count", stored_draft_count(view)},
                              {"expires_at", unix_now_secs_or_zero() + kLegacyRecoveryLifetimeSeconds},
                              {"handle", handle},
                              {"sha256", digest}};
    // Keeps the window's label and the monotonic time of the offer. A change of the wall clock
    // therefore neither lengthens nor shortens the time left.
    PendingRecovery pending{handle,
                            digest,
                            std::move(confirm_token),
                            authority->label,
                            std::move(snapshot),
                            service.monotonic_now()};
    auto state = outgoing_mail_state(service);
    if (!state) return held_request_error();
    // The slot holds one recovery. A new prepare replaces the earlier one, whose handle and token
    // then no longer match.
    auto slot = (*state)->delivery.lock();
    if (!slot) return held_request_error();
    (*slot)->legacy_recovery = std::move(pending);
    return answer;
}

// The pending recovery, taken out of the slot: the slot is empty from here on.
tl::expected<PendingRecovery, std::string> take_pending_recovery(GmailService& service) {
    auto state = outgoing_mail_state(service);
    if (!state) return held_request_error();
    // Declared outside the block so that the slot's lock is released before the result is judged.
    std::optional<PendingRecovery> pending;
    {
        auto slot = (*state)->delivery.lock();
        if (!slot) return held_request_error();
        // Emptied before the request is compared with it, so each offer allows one attempt: after
        // a wrong token or a late confirm, the owner has to prepare again.
        pending = std::exchange((*slot)->legacy_recovery, std::nullopt);
    }
    if (!pending) return fail(kLegacyConfirmHeld);
    return std::move(*pending);
}

// True only if handle, digest, token, window and age all agree. The caller gives one code for
// every mismatch, so the reply does not tell which one failed.
bool recovery_matches(const PendingRecovery& pending, const Json& request, std::string_view window,
                      MonotonicInstant now) {
    if (*string_member(request, "handle") != pending.handle) return false;
    if (*string_member(request, "sha256") != pending.sha256) return false;
    // Compared in constant time, so that the time taken does not show how much of a guessed token
    // was right.
    if (!equal_in_constant_time(*string_member(request, "confirm_token"), pending.confirm_token))
        return false;
    if (window != pending.window) return false;
    // Exactly 120 seconds after the offer still passes; anything later fails.
    return now - pending.created <= kLegacyRecoveryLifetime;
}

// Approves what prepare offered, working from the pending record and not from a new view of the
// store. The guard covers both the owner and the snapshot; it runs before the import, is handed to
// the import, and runs once more after it.
DeliveryAnswer legacy_recovery_confirm(GmailService& service, const LegacyPlace& place, const Json& request,
                                       const std::shared_ptr<const RequestAuthority>& authority) {
    const PendingRecovery pending = TRY(take_pending_recovery(service));
    if (!recovery_matches(pending, request, authority->label, service.monotonic_now()))
        return fail(kLegacyConfirmHeld);
    const JournalAuthority guard = authority_and_snapshot_check(authority, pending.snapshot);
    TRY(guard());
    // Carries the digest from prepare, so the import is asked for exactly the contents the owner
    // was shown.
    const LegacyImport import{pending.sha256, std::nullopt, true, std::nullopt};
    TRY(import_legacy_postwell_drafts(place.folder, place.binding, import, guard));
    // A refusal here withholds the success reply, but nothing in this function undoes an import
    // that has already returned.
    TRY(guard());
    Json answer = outgoing_delivery_flags(*find_member(request, "action"));
    answer["imported"] = true;
    return answer;
}

} // namespace

Json project_legacy_handle(std::string_view binding, const Json& draft) {
    // Written with sorted members before hashing, so the order of members in the stored draft does
    // not affect the id. Two drafts with equal contents get the same draft_id.
    const Json tagged = Json::array({std::string(kLegacyHandleTag), std::string(binding), draft});
    Json handle = Json::object();
    handle["draft_id"] = std::string(kLegacyDraftIdPrefix) + sha256_hex(write_sorted_compact(tagged));
    // A member the draft lacks becomes null, so each handle has the same eleven members.
    for (std::string_view name : kCopiedDraftMembers)
        handle[std::string(name)] = member_or_null(draft, name);
    handle["state"] = std::string(kHistoricalLocal);
    handle["historical_source"] = true;
    handle["source_current_verified"] = false;
    handle["requires_fresh_review"] = true;
    handle["delivery_available"] = false;
    return handle;
}

std::vector<Json> collect_legacy_handles(const Json& store, std::string_view binding) {
    std::vector<Json> handles;
    const Json* drafts = find_member(store, "drafts");
    // A store without a usable `drafts` array is treated as empty, not as an error.
    if (drafts == nullptr || !drafts->is_array()) return handles;
    for (const Json& draft : *drafts)
        handles.push_back(project_legacy_handle(binding, draft));
    return handles;
}

DeliveryAnswer handle_legacy_request(GmailService& service, const Json& request,
                                     const std::shared_ptr<const RequestAuthority>& authority) {
    const LegacyPlace place = TRY(legacy_place(service, *authority));
    // Confirm branches off before the store is loaded, because it relies on the pending snapshot
    // and digest.
    if (*string_member(request, "action") == "outgoing_legacy_recovery_confirm")
        return legacy_recovery_confirm(service, place, request, authority);
    const LegacyLoadedDrafts view = TRY(load_store_view(place, authority));
    if (*string_member(request, "action") == "outgoing_legacy_recovery_prepare")
        return legacy_recovery_prepare(service, place, request, authority, view);
    // Takes whatever action is left, and legacy_reading in turn treats an unknown name as an
    // export. The dispatcher must therefore let through known actions only.
    return legacy_reading(place, request, authority, view);
}

} // namespace selka::outgoing
