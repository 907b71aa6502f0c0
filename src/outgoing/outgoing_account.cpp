/*
 * Binds a request to one saved account and to the mail configuration, and checks later that the
 * binding still holds. bind_outgoing_account reads the configuration, generation, account and
 * fingerprint under one hold of the state lock, then lets the lock go and runs
 * check_live_outgoing_request on the result. That check is the centre of the rest: the remaining
 * guards wrap it, or the owner guard alone, in the form or error code their callers need.
 */
#include "outgoing/outgoing_account.hpp"

#include <algorithm>
#include <utility>

#include "mail/authorized_account.hpp"
#include "mail/gmail_address.hpp"
#include "mail/google_registration.hpp"
#include "mail/mail_read_scope.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"

namespace selka::outgoing {
namespace {

tl::unexpected<std::string> fail(std::string_view code) {
    return tl::make_unexpected(std::string(code));
}

// What the binding reads under one hold of the Gmail state lock.
struct BoundSource {
    std::string generation;
    std::string source_fingerprint;
    Account account;
};

// Steps 2 to 10: the registration file's snapshot (its bytes and the client secret are
// wiped when the loaded configuration goes), the saved accounts, the generation the page
// was given, the account and the source fingerprint; the lock goes on return.
tl::expected<BoundSource, std::string> read_bound_source(GmailService& service, const Json& request) {
    auto state = TRY(lock_gmail_state(service));
    auto loaded = read_mail_configuration(service);
    if (!loaded) {
        // Registration bytes that are not JSON are this road's held request.
        if (loaded.error() == kMailConfigHeld) return held_request_error();
        return tl::make_unexpected(std::move(loaded.error()));
    }
    const std::string client = client_fingerprint(loaded->registration);
    // Read while the lock is held and used in both digests below, so generation and fingerprint
    // describe the same moment.
    const std::uint64_t counter = state->accounts_generation;
    std::string generation = mail_scope_digest(client, loaded->accounts.digest, counter);
    // Tested before the account is looked up, so a page with an outdated list is told the source
    // changed and not that its account is missing.
    if (*string_member(request, "generation") != generation) return fail(kSourceChanged);
    // Moves the account list alone out of the loaded configuration; the digest beside it is still
    // needed for the fingerprint.
    auto account = take_account_id(std::move(loaded->accounts.accounts.accounts), request);
    if (!account) return fail(kAccountUnavailable);
    // Also takes in the registration file, which the generation does not.
    // check_live_outgoing_request compares this value later.
    std::string fingerprint =
        request_scope_digest(client, loaded->accounts.digest, counter, loaded->registration_file);
    return BoundSource{std::move(generation), std::move(fingerprint), std::move(*account)};
}

} // namespace

tl::expected<LiveRequest, std::string>
bind_outgoing_account(const std::shared_ptr<GmailService>& service, const Json& request,
                      std::shared_ptr<const RequestAuthority> authority) {
    if (auto refused = run_owner_authority_check(*authority)) return tl::make_unexpected(std::move(*refused));
    BoundSource bound = TRY(read_bound_source(*service, request));
    LiveRequest live{std::move(bound.source_fingerprint),
                     std::move(bound.generation),
                     std::move(bound.account),
                     service,
                     std::move(authority),
                     std::nullopt};
    // Covers the time since the state lock was released. The snapshots are still unset here, so
    // the file step is skipped.
    TRY(check_live_outgoing_request(live));
    return live;
}

// An absent "account_id" and an unknown one both give nothing. If two accounts share an id, the
// first in the list wins.
std::optional<Account> take_account_id(std::vector<Account> accounts, const Json& request) {
    const std::string* wanted = string_member(request, "account_id");
    if (wanted == nullptr) return std::nullopt;
    auto found = std::find_if(accounts.begin(), accounts.end(),
                              [&](const Account& account) { return account.id == *wanted; });
    if (found == accounts.end()) return std::nullopt;
    return std::move(*found);
}

tl::expected<void, std::string> require_owner_authority(const RequestAuthority& authority) {
    // A returned text means refusal, so a true condition is the failing case; the text itself is
    // dropped.
    if (run_owner_authority_check(authority)) return fail(kOwnerAuthorityWithdrawn);
    return {};
}

// Stops at the first failure, so its code tells which layer changed: owner, configuration or
// journal files.
tl::expected<void, std::string> check_live_outgoing_request(const LiveRequest& live) {
    if (auto refused = run_owner_authority_check(*live.authority))
        return tl::make_unexpected(std::move(*refused));
    const std::string current = TRY(check_mail_configuration(*live.service));
    if (current != live.source_fingerprint) return fail(kOutgoingSourceChanged);
    if (live.snapshots)
        for (const GmailFileSnapshot& snapshot : *live.snapshots)
            if (!verify_gmail_file_snapshot(snapshot)) return fail(kOutgoingJournalChanged);
    // Asked again because authority may have been withdrawn while the configuration and files were
    // being read.
    if (auto refused = run_owner_authority_check(*live.authority))
        return tl::make_unexpected(std::move(*refused));
    return {};
}

tl::expected<void, std::string> require_live_authority(const LiveRequest& live) {
    if (!check_live_outgoing_request(live)) return fail(kLiveAuthorityWithdrawn);
    return {};
}

MailSourceCheck recheck_live_request(const LiveRequest& live) {
    // Turns the result round for the provider: a text means stop, nothing means carry on.
    return [&live]() -> std::optional<std::string> {
        auto checked = check_live_outgoing_request(live);
        if (!checked) return std::move(checked.error());
        return std::nullopt;
    };
}

JournalAuthority live_authority_shim(const LiveRequest& live) {
    return [&live] { return check_live_outgoing_request(live); };
}

} // namespace selka::outgoing
