/*
 * Lets a mail request go on only while both live counters equal their captured values, using one
 * check at entry and as the callback of the posting steps.
 */
#include "hub/mail_authority.hpp"

#include <utility>

#include "platform/json_full.hpp"

namespace selka {
namespace {

// A missing counter counts as changed, so a default-built guard never holds.
bool pair_holds(const AuthorityPair& pair) noexcept {
    return pair.live != nullptr && pair.live->load() == pair.expected;
}

tl::expected<void, ManorError> guard_point(const AuthorityGuard& guard) {
    if (!guard.holds()) return tl::make_unexpected(ManorError::refused("MAIL_AUTHORITY_CHANGED"));
    return {};
}

} // namespace

bool AuthorityGuard::holds() const noexcept {
    return pair_holds(routing) && pair_holds(family);
}

tl::expected<Json, ManorError> post_signed_mail_authority(ManorClient& client, Json request,
                                                          const AuthorityGuard& guard) {
    // Before the gate: a stale authority wins over an invalid request.
    if (auto held = guard_point(guard); !held) return tl::make_unexpected(held.error());
    // The callback borrows `guard` and reads the counters afresh at each call.
    return post_mail_work_checked(client, std::move(request), [&guard] { return guard_point(guard); });
}

} // namespace selka
