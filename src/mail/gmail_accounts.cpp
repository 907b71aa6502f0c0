/*
 * Answers the mail account requests of the main window: it validates the JSON, then reports the
 * state, starts or cancels a connect, or removes a saved account. Requests enter through
 * handle_gmail_request, which checks the owner window before and after the action; a cancel goes
 * around those checks and states the owner's condition in its answer. The reports and the
 * disconnect read the accounts file and the in-memory state under one hold of the service lock.
 * Once a disconnect has replaced the file, the generation is raised and the read caches are
 * emptied before the lock is let go.
 */
#include "mail/gmail_accounts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "mail/gmail_connect.hpp"
#include "mail/mail_read.hpp"
#include "mail/registration_file.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kCancelSchema = "SELKA_GMAIL_CANCEL_V1";
constexpr std::string_view kReportSchema = "SELKA_GMAIL_LOCAL_V1";
// The only guard texts that check_gmail_owner_window passes on unchanged.
constexpr std::array<std::string_view, 4> kOwnerCodes = {kPostwellOwnerWindowChanged, kPostwellWindowHidden,
                                                         kPostwellNativeProfileUnavailable,
                                                         kPostwellNativeProfileChanged};
// Must agree with action_fields: an action listed here but unknown there is still refused as not
// understood.
constexpr std::array<std::string_view, 4> kActions = {"state", "cancel", "connect", "disconnect"};

// The fields of each action, every one a string, nothing else beside `action`.
std::optional<std::vector<std::string_view>> action_fields(std::string_view action) {
    // An empty list means that the action takes no fields, which differs from the nullopt of an
    // unknown action.
    if (action == "state") return std::vector<std::string_view>{};
    if (action == "connect") return std::vector<std::string_view>{"address", "name", "category"};
    if (action == "cancel") return std::vector<std::string_view>{"flow_id"};
    if (action == "disconnect") return std::vector<std::string_view>{"account_id"};
    return std::nullopt;
}

// The extra one in the count is `action` itself. With the count exact and each named field found,
// no room is left for an unknown member: a connect must have four members, and a fifth or a
// missing one fails. Empty strings pass here.
bool request_readable(const Json& request, std::string_view action) {
    auto fields = action_fields(action);
    if (!fields || request.size() != fields->size() + 1) return false;
    for (auto field : *fields) {
        auto found = request.find(field);
        if (found == request.end() || !found->is_string()) return false;
    }
    return true;
}

// Uses lstat, so a symbolic link whose target is gone still counts as present. Any failure of the
// call, not just a missing file, reads as absent.
bool registration_present(std::string_view gmail_folder) {
    const std::string path = std::string(gmail_folder) + "/" + std::string(kGoogleClientFileName);
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Seconds are cut off, not rounded: 59.9 left reports 59, and an active flow in its last second
// reports 0. Flows that are no longer active, and active ones past their deadline, report 0 as
// well. The state is reported as stored and is not moved on here.
Json flow_to_value(const PendingConnectFlow& flow) {
    std::int64_t seconds = 0;
    if (is_active_flow_state(flow.state)) {
        const auto left = flow.deadline - std::chrono::steady_clock::now();
        if (left > std::chrono::steady_clock::duration::zero())
            seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    }
    return Json{{"id", flow.id},
                {"address", flow.address},
                {"state", flow.state},
                {"expires_in_seconds", seconds},
                {"message", flow.message ? Json(*flow.message) : Json(nullptr)}};
}

// The list comes from the file, but "CONNECTED" comes from the ids held in memory; a saved account
// without such an id is "SAVED". Call it with the service lock held, since it reads the shared
// state.
Json accounts_to_values(const std::vector<Account>& accounts, const GmailState& state) {
    Json values = Json::array();
    for (const auto& account : accounts)
        values.push_back(
            Json{{"id", account.id},
                 {"address", account.address},
                 {"name", account.name},
                 {"category", account.category},
                 {"connected_at", account.connected_at},
                 {"state", state.connected_account_ids.contains(account.id) ? "CONNECTED" : "SAVED"}});
    return values;
}

// The caller must hold the service lock, because state and message are plain fields; only the
// signal is atomic. The flow stays in `pending_flow`, so the next report can show it as cancelled.
void cancel_flow(PendingConnectFlow& flow) {
    flow.cancel_signal->store(true, std::memory_order_seq_cst);
    flow.state = "CANCELLED";
    flow.message = std::string(kGmailSetupCanceled);
}

// The accounts changed: every read cached against the old list goes.
void note_accounts_changed(GmailState& state) {
    // The caller holds the lock. Attachment records are stamped with this number, so one stamped
    // earlier can be told from the current list.
    ++state.accounts_generation;
    state.message_cache.clear();
    state.cursor_cache.clear();
    state.attachment_cache.clear();
}

tl::expected<Json, std::string> cancel_gmail_flow(GmailService& service, std::string_view flow_id,
                                                  const OwnerWindowBinding& binding) {
    {
        auto state = TRY(lock_gmail_state(service));
        auto& flow = state->pending_flow;
        // Expired and failed flows can be cancelled too, which replaces their message. A flow
        // already cancelled does not match, so a second cancel with the same id answers
        // kGmailNoLongerWaiting.
        const bool cancellable =
            flow && flow->id == flow_id &&
            (is_active_flow_state(flow->state) || flow->state == "EXPIRED" || flow->state == "FAILED");
        if (!cancellable) return tl::make_unexpected(std::string(kGmailNoLongerWaiting));
        cancel_flow(*flow);
    }
    // The lock is released by now and the cancel stands whatever the owner check says: `ok` stays
    // true, and the check only selects the `owner_state`. A hidden window gives "HIDDEN", every
    // other failure "WITHDRAWN".
    std::string owner_state = "CURRENT";
    if (auto owner = check_gmail_owner_window(binding); !owner)
        owner_state = owner.error() == kPostwellWindowHidden ? "HIDDEN" : "WITHDRAWN";
    return Json{{"ok", true}, {"owner_state", owner_state}, {"schema", kCancelSchema}};
}

tl::expected<void, std::string>
check_optional_owner(const std::shared_ptr<const OwnerWindowBinding>& binding) {
    // No binding at all passes here, so a disconnect can run without a window.
    // handle_gmail_request refuses a missing binding before it gets this far.
    if (!binding) return {};
    return check_gmail_owner_window(*binding);
}

} // namespace

bool is_active_flow_state(std::string_view state) {
    return state == "WAITING" || state == "CONNECTING";
}

tl::expected<void, std::string> check_gmail_owner_window(const OwnerWindowBinding& binding) {
    if (!is_owner_window_token(binding.label))
        return tl::make_unexpected(std::string(kPostwellOwnerWindowChanged));
    // A binding without a guard is refused, whereas an absent binding passes in
    // check_optional_owner.
    if (!binding.check) return tl::make_unexpected(std::string(kPostwellOwnerWindowChanged));
    auto checked = binding.check();
    if (checked) return {};
    for (auto code : kOwnerCodes)
        if (checked.error() == code) return tl::make_unexpected(std::string(code));
    return tl::make_unexpected(std::string(kPostwellOwnerWindowChanged));
}

tl::expected<Json, std::string> report_gmail_state(GmailService& service) {
    // Asked before the lock: it may wait on the keyring, and it reads no state.
    const bool in_keyring = service.backend->credential_store() == CredentialStore::Keyring;
    auto state = TRY(lock_gmail_state(service));
    Json report{{"schema", kReportSchema},
                {"source", "LOCAL_GMAIL"},
                {"mail_access", "FULL_SCOPE_OWNER_GATED"},
                {"preview_access", "READ_ONLY"},
                {"send_default", "OWNER_REVIEW_REQUIRED"},
                {"manor_admitted", false},
                {"secure_storage", in_keyring ? kStorageKeyring : kStorageOwnerFiles},
                {"accounts", Json::array()},
                {"message", nullptr}};
    // A registration that cannot be loaded does not fail the report; its error becomes the
    // report's `message` and the account list stays empty. An accounts file that cannot be loaded
    // does end the call with an error.
    auto registration = load_gmail_registration(service.gmail_folder);
    if (!registration) {
        // Tells a file that is there but not usable from one that is missing: the first gives
        // "CONFIGURATION_HELD" with `configuration_required` false, the second "NOT_CONFIGURED"
        // with true.
        const bool present = registration_present(service.gmail_folder);
        report["state"] = present ? "CONFIGURATION_HELD" : "NOT_CONFIGURED";
        report["configuration_required"] = !present;
        report["message"] = registration.error();
    } else {
        auto loaded = TRY(load_gmail_accounts(service.gmail_folder, *registration));
        report["state"] = "READY";
        report["configuration_required"] = false;
        report["accounts"] = accounts_to_values(loaded.accounts.accounts, *state);
    }
    report["flow"] = state->pending_flow ? flow_to_value(*state->pending_flow) : Json(nullptr);
    return report;
}

tl::expected<void, std::string> save_accounts_file(GmailService& service, std::string_view client_fingerprint,
                                                   std::vector<Account> accounts,
                                                   const std::optional<std::string>& digest,
                                                   const GmailCheck& guard, bool& replaced) {
    // Cleared first, so each early return below leaves it false.
    replaced = false;
    Accounts record{std::string(kAccountsSchema), std::string(client_fingerprint), std::move(accounts)};
    auto bytes = encode_gmail_accounts(record);
    if (!bytes) return tl::make_unexpected(std::string(kGmailSettingsNotPrepared));
    auto written = TRY(write_gmail_accounts(service.gmail_folder, *bytes, digest, guard));
    // Set before the folder result is looked at, so the caller learns of the new file even when
    // the answer is an error.
    replaced = true;
    if (written == AccountsWrite::WrittenFolderUnverified) return gmail_storage_review_error();
    return {};
}

tl::expected<Json, std::string> disconnect_gmail_account(GmailService& service, std::string_view account_id,
                                                         std::shared_ptr<const OwnerWindowBinding> binding) {
    TRY(check_optional_owner(binding));
    {
        auto state = TRY(lock_gmail_state(service));
        auto registration = TRY(load_gmail_registration(service.gmail_folder));
        auto loaded = TRY(load_gmail_accounts(service.gmail_folder, registration));
        auto& list = loaded.accounts.accounts;
        auto found =
            std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.id == account_id; });
        if (found == list.end()) return tl::make_unexpected(std::string(kGmailNoLongerSaved));
        // Asked again because waiting for the lock and loading two files takes time, and the next
        // step cannot be undone.
        TRY(check_optional_owner(binding));
        // Goes before the file is saved: if the delete fails, the account is still listed and a
        // later disconnect can try again.
        TRY(service.backend->delete_credential(std::string(kAccountEntryPrefix) + found->id));
        TRY(check_optional_owner(binding));
        // Copied because the erase invalidates `found`, while the id and address are needed after
        // the save.
        const Account removed = *found;
        list.erase(found);
        // Captures the shared pointer by value, which keeps the binding alive for as long as the
        // guard exists.
        const GmailCheck owner_guard = [binding] { return check_optional_owner(binding); };
        bool replaced = false;
        auto saved = save_accounts_file(service, loaded.accounts.client_fingerprint, std::move(list),
                                        loaded.digest, owner_guard, replaced);
        // A replaced file lists the account no more, whatever the answer says.
        if (replaced) {
            note_accounts_changed(*state);
            state->connected_account_ids.erase(removed.id);
            // A connect still running for the removed address is cancelled as well; one for
            // another address goes on.
            auto& flow = state->pending_flow;
            if (flow && flow->address == removed.address && is_active_flow_state(flow->state))
                cancel_flow(*flow);
        }
        // The save's error is raised only after memory matches the file. Raised earlier, it would
        // leave the caches and the connected id of an account that the file no longer lists.
        TRY(std::move(saved));
    }
    // Outside the block on purpose, since report_gmail_state takes the service lock itself.
    return report_gmail_state(service);
}

tl::expected<Json, std::string>
handle_gmail_request(const std::shared_ptr<GmailService>& service, std::string_view window_label,
                     const Json& request, bool setup_complete,
                     const std::shared_ptr<const OwnerWindowBinding>& binding) {
    const auto not_understood = [] { return tl::make_unexpected(std::string(kGmailRequestNotUnderstood)); };
    if (!request.is_object()) return not_understood();
    auto action_member = request.find("action");
    if (action_member == request.end() || !action_member->is_string()) return not_understood();
    const std::string action = action_member->get<std::string>();
    // The order decides which refusal is given. An unknown action is not understood from any
    // window, while a known one from another window gets kGmailMainWindowOnly before its fields
    // are looked at. A connect without fields thus gets that text elsewhere and "not understood"
    // in the main window.
    if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) return not_understood();
    if (window_label != "main") return tl::make_unexpected(std::string(kGmailMainWindowOnly));
    if (!request_readable(request, action)) return not_understood();
    if (!binding) return tl::make_unexpected(std::string(kPostwellOwnerWindowChanged));

    // Placed ahead of the owner and setup checks, so a waiting connect can be stopped even when
    // the window is hidden or has changed.
    if (action == "cancel")
        return cancel_gmail_flow(*service, request["flow_id"].get<std::string>(), *binding);

    TRY(check_gmail_owner_window(*binding));
    // The state report is open before setup is finished; connect and disconnect are not.
    if (action != "state" && !setup_complete) return tl::make_unexpected(std::string(kGmailFinishSetup));

    tl::expected<Json, std::string> reply;
    if (action == "state") {
        TRY(check_gmail_owner_window(*binding));
        reply = report_gmail_state(*service);
    } else if (action == "connect") {
        reply = start_gmail_connect(service, request["address"].get<std::string>(),
                                    request["name"].get<std::string>(),
                                    request["category"].get<std::string>(), binding);
    } else {
        // Takes whatever action is left, so a new action needs its own branch above or it would be
        // handled as a disconnect.
        reply = disconnect_gmail_account(*service, request["account_id"].get<std::string>(), binding);
    }
    // The last word is the owner's: a window that changed meanwhile gets its code, and
    // what the action did stays done.
    TRY(check_gmail_owner_window(*binding));
    // May hold the action's own error, which reaches the caller only when the owner check above
    // has passed.
    return reply;
}

} // namespace selka
