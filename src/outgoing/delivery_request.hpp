#pragma once

// The one road of every outgoing-mail action of the main window. The mail command checks
// the request's members (`parse_delivery_request`), builds the request's authority (its
// tie to the main window) and runs `run_delivery_task` on the blocking pool, where
// `handle_delivery_request` checks the request again, the window binding, the owner and
// the native owner binding, then routes the action: the owner-side actions go to the
// local handler without touching a mail account; the others first bind the mail account
// (outgoing_account.hpp), then the blob actions stage an attachment (blob_import.hpp) and
// prepare and confirm go to the send handler. The request stays the JSON value the page
// sent; only its members' presence and form are proved here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "mail/gmail_service.hpp"
#include "mail/gmail_storage.hpp"
#include "outgoing/journal_storage.hpp"
#include "platform/json.hpp"
#include "postwell/owner_window.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kOutgoingRequestHeld = "POSTWELL_OUTGOING_REQUEST_HELD";
inline constexpr std::string_view kOutgoingWindowHeld = "POSTWELL_OUTGOING_WINDOW_HELD";
// The answer of a task whose input was taken already.
inline constexpr std::string_view kOutgoingNativeUnavailable = "POSTWELL_OUTGOING_NATIVE_UNAVAILABLE";

inline constexpr std::size_t kWindowBindingMaxBytes = 128;
inline constexpr std::size_t kNativeOwnerBindingMaxBytes = 512;

// A request's tie to the main window: the window binding "main-w<epoch>-s<generation>"
// (`label`) and the owner-window guard (`check`), shared by the command, the task and
// every handler that keeps a live request.
using RequestAuthority = OwnerWindowBinding;

// The answer of an outgoing action: a JSON value, or one failure text.
using DeliveryAnswer = tl::expected<Json, std::string>;

// Success, or POSTWELL_OUTGOING_REQUEST_HELD: the action is one of the fourteen, the
// request an object with exactly its action's members, each of its form. No effect.
tl::expected<void, std::string> parse_delivery_request(const Json& request);

// The failure POSTWELL_OUTGOING_REQUEST_HELD. The forms with an argument first let go
// of what they are given: a lock guard the caller holds, or a reading error of a stored
// or returned JSON text (which is answered with this code).
tl::unexpected<std::string> held_request_error();
template <typename Discarded>
tl::unexpected<std::string> held_request_error(Discarded discarded) {
    { [[maybe_unused]] Discarded released = std::move(discarded); }
    return held_request_error();
}

// A callable that runs the authority's owner-window guard and gives its result; the
// journal's owner guard kind runs it.
JournalAuthority owner_authority_shim(std::shared_ptr<const RequestAuthority> authority);

// A callable that runs the owner-window guard and, when it passes, verifies `snapshot`
// again: its text, or the snapshot's, on a refusal.
JournalAuthority authority_and_snapshot_check(std::shared_ptr<const RequestAuthority> authority,
                                              std::shared_ptr<const GmailFileSnapshot> snapshot);

// What the blocking task is given, which it can take only once.
struct DeliveryInput {
    std::shared_ptr<const RequestAuthority> authority;
    JsonBox request;
    std::shared_ptr<GmailService> service;
};

class DeliveryTask {
public:
    explicit DeliveryTask(DeliveryInput input) : input_(std::move(input)) {}
    // The input the first time, nothing after.
    std::optional<DeliveryInput> take();

private:
    std::optional<DeliveryInput> input_;
};

// The body the blocking pool runs: takes the input (a task already taken answers
// POSTWELL_OUTGOING_NATIVE_UNAVAILABLE), answers the request and lets its share of the
// mail service go before it returns.
DeliveryAnswer run_delivery_task(DeliveryTask& task);

// Steps 1 to 9 of the road; no failure changes any stored state.
DeliveryAnswer handle_delivery_request(const std::shared_ptr<GmailService>& service, const Json& request,
                                       std::shared_ptr<const RequestAuthority> authority);

// The owner-side actions (records, kept drafts, abandon; outgoing_history.cpp) and the
// earlier Postwell drafts (legacy_handles.hpp). Only abandon and the legacy recovery's
// confirm write anything.
DeliveryAnswer handle_outgoing_local_request(const std::shared_ptr<GmailService>& service,
                                             const Json& request,
                                             const std::shared_ptr<const RequestAuthority>& authority);

// True for the ten actions that never bind a mail account.
bool is_owner_side_action(std::string_view action);

} // namespace selka::outgoing
