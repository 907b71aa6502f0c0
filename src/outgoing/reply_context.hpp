#pragma once

// The reply or forward context of an outgoing message, built from the provider's current
// copy of the source message: at prepare (what is frozen into the message), at each
// confirmation (what the confirmation is checked against) and once more just before the
// send. The expected source revision is compared on every build, so a source that
// changed after the owner's preview stops the confirmation or the send.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_types.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kOutgoingReplyUnavailable = "POSTWELL_OUTGOING_REPLY_UNAVAILABLE";

// A ContextData, or a failure text ready for the page. Stores nothing.
tl::expected<ContextData, std::string> build_reply_context(GmailService& service, const LiveRequest& live,
                                                           const AccountData& account,
                                                           std::string_view provider_message_id,
                                                           std::string_view source_revision, Kind kind);

// The pieces of a References text between Unicode White_Space characters, empty pieces
// dropped, in order. Text that is not UTF-8 is split at its well-formed white space only.
std::vector<std::string> split_references(std::string_view text);

// A reference chain within what a reply context holds (at most kMaxReferences ids of
// kMaxReferenceBytes together). A longer chain keeps its first id, which names the start
// of the thread, and as many of its latest ids as fit, in order, as mail clients trim
// the chain of a long thread; a chain within both bounds is kept whole.
std::vector<std::string> trim_references(std::vector<std::string> references);

} // namespace selka::outgoing
