#pragma once

// Ties an outgoing request to one saved mail account and to the exact mail configuration
// the owner saw: the mailbox generation the page was given (recomputed by the one rule of
// the mail reads) and the client registration file as it is now (the source fingerprint,
// by the one rule of the configuration check). The live request it gives is re-checked
// wherever time passes: the owner-window guard, then the configuration, then (once the
// send side filled them) the journal's fixed files, then the guard again. The guard takes
// the Gmail state lock itself and never runs while it is held.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_rest.hpp"
#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "outgoing/delivery_request.hpp"
#include "outgoing/journal_storage.hpp"
#include "platform/json.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kSourceChanged = "POSTWELL_SOURCE_CHANGED";
inline constexpr std::string_view kAccountUnavailable = "POSTWELL_ACCOUNT_UNAVAILABLE";
inline constexpr std::string_view kOutgoingSourceChanged = "POSTWELL_OUTGOING_SOURCE_CHANGED";
inline constexpr std::string_view kOutgoingJournalChanged = "POSTWELL_OUTGOING_JOURNAL_CHANGED";
inline constexpr std::string_view kOwnerAuthorityWithdrawn = "OWNER_AUTHORITY_WITHDRAWN";
inline constexpr std::string_view kLiveAuthorityWithdrawn = "LIVE_AUTHORITY_WITHDRAWN";

// One request bound to one saved account and the mail configuration.
struct LiveRequest {
    std::string source_fingerprint;
    std::string generation;
    Account account;
    std::shared_ptr<GmailService> service;
    std::shared_ptr<const RequestAuthority> authority;
    // None here; the send side fills it once with the journal's fixed files.
    std::optional<std::vector<GmailFileSnapshot>> snapshots;
};

// The request has passed parse_delivery_request: "account_id" and "generation" are
// present and well formed. Registration bytes and secret are wiped on every path.
tl::expected<LiveRequest, std::string>
bind_outgoing_account(const std::shared_ptr<GmailService>& service, const Json& request,
                      std::shared_ptr<const RequestAuthority> authority);

// The first account whose id equals the request's "account_id" byte for byte; consumes
// the list.
std::optional<Account> take_account_id(std::vector<Account> accounts, const Json& request);

// The owner-window guard is run by the mail reads' `run_owner_authority_check`
// (mail/mail_read_scope.hpp): its refusal text, or nothing. This form answers
// OWNER_AUTHORITY_WITHDRAWN for any refusal.
tl::expected<void, std::string> require_owner_authority(const RequestAuthority& authority);

// The live-request guard; no side effect, any number of runs.
tl::expected<void, std::string> check_live_outgoing_request(const LiveRequest& live);
// The same with LIVE_AUTHORITY_WITHDRAWN for any refusal.
tl::expected<void, std::string> require_live_authority(const LiveRequest& live);

// The guard as the source check the provider calls and the authorised-account step runs
// between its stages. It refers to `live`, which must outlive it.
MailSourceCheck recheck_live_request(const LiveRequest& live);
// The guard as the journal's live guard kind runs it; `live` must outlive it.
JournalAuthority live_authority_shim(const LiveRequest& live);

} // namespace selka::outgoing
