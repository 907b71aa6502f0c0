#pragma once

// The one road on which an outgoing message reaches the provider. Under the journal lock
// (held across the provider calls) the confirmation is checked again, the record moves
// PREPARED -> SENDING, the owner, session, signed-in account and source are proved once
// more, the frozen MIME text is sent, and the outcome is committed with read-back: SENT
// with the provider's ids, or UNKNOWN with a reason. From the SENDING commit on every
// outcome is answered as a receipt. A process that dies after SENDING leaves it on disk
// and the next open makes it UNKNOWN/INTERRUPTED, so a confirmed message is never sent
// twice and never silently lost.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "outgoing/owner_confirmation.hpp"

namespace selka::outgoing {

// What the guarded send step needs beside the frozen message.
struct SendContext {
    const LiveRequest& live;
    GmailService& service;
    std::string_view access_token;
    const std::optional<ContextData>& reference_context;
    const AccountData& account;
    Kind kind;
};

tl::expected<DeliveryReceipt, OutgoingError>
confirm_and_send_outgoing(OutgoingJournal& journal, ConfirmRequest request, const NativeContext& native,
                          std::uint64_t now, const LiveRequest& live, const SendContext& send);

// Test seam: the points of a send at which a test may stop the process, throw inside
// the guarded step (`InsideSend`, just before the provider call) or make the final
// commit count as failed (answer true at `AfterProviderAnswer`: the commit is not made;
// at `AfterFinalCommit`: it was made). Never set outside tests.
enum class SendStep { AfterSending, InsideSend, AfterProviderAnswer, AfterFinalCommit };
using SendStepHook = std::function<bool(SendStep, const std::string& operation_id)>;
void set_send_step_hook(SendStepHook hook);

} // namespace selka::outgoing
