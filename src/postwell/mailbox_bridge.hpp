#pragma once

// The mailbox bridge: one finished mail read becomes the answer of a main-window mail
// request. It decides whether the read may still be used (made for exactly this request,
// not used before, its source unchanged, fresh, of the session generation the request
// began in), keeps the session's view of the mailbox in step with it and composes the
// answer: a page of the cached message list, a finished answer passed through, or one
// of the reply draft actions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"
#include "postwell/native_drafts.hpp"
#include "postwell/postwell_session.hpp"

namespace selka {

inline constexpr std::string_view kPostwellStaleRead = "POSTWELL_STALE_READ";
inline constexpr std::string_view kPostwellClockUnavailable = "POSTWELL_CLOCK_UNAVAILABLE";
inline constexpr std::string_view kPostwellSourceChanged = "POSTWELL_SOURCE_CHANGED";
inline constexpr std::string_view kPostwellStoredDraftBinding = "POSTWELL_STORED_DRAFT_BINDING";
inline constexpr std::string_view kPostwellMailSchema = "SELKA_POSTWELL_MAIL_V1";

// A read may be this old, and this far ahead of the clock, when its answer is composed.
inline constexpr double kPostwellReadMaxAgeSeconds = 60.0;
inline constexpr double kPostwellReadMaxLeadSeconds = 30.0;
// Messages per local page, and the largest offset a request may name: a next page
// beyond it is not offered.
inline constexpr std::uint64_t kPostwellPageSize = 40;
inline constexpr std::uint64_t kPostwellOffsetMax = 100'000;

// Seconds since 1970-01-01 UTC (whole seconds plus nanoseconds / 1e9);
// POSTWELL_CLOCK_UNAVAILABLE for an instant before 1970.
tl::expected<double, std::string> postwell_clock_seconds(std::chrono::system_clock::time_point instant);

// With the session's mutex held, after the owner-window guard passed: the answer to
// `request` from `read`, or a failure text. `now` is seconds since 1970; the read is
// refused as stale unless the session is still in `start_generation`.
tl::expected<Json, std::string> handle_postwell_request(PostwellSessionState& session, const Json& request,
                                                        PostwellReadSource& read, double now,
                                                        std::uint64_t start_generation);

// The reply draft actions ("drafts", "draft_save", "draft_discard"), once the session's
// messages hold the read: the stored drafts bound to them, listed, saved or discarded
// against the message revision the owner saw.
tl::expected<Json, std::string> answer_reply_draft_action(PostwellSessionState& session, const Json& request,
                                                          const PostwellReadSource& read);

} // namespace selka
