#pragma once

// The mail-work requests that use the owner's authority over mail (cancel, approve,
// dispatch, policy_put): the steps of `post_mail_work`, stopped unsent whenever the
// authority under which the calling command started has changed meanwhile.

#include <cstdint>

#include <tl/expected.hpp>

#include "command/managed_state.hpp"
#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/mail_work.hpp"
#include "platform/json.hpp"

namespace selka {

// A live counter and the value the caller captured when it started.
struct AuthorityPair {
    std::uint64_t expected = 0;
    SharedCounter live;
};

// Two pairs (the routing generation and the family gate). Other commands advance the
// counters at any moment; the guard only reads them, with atomic loads.
struct AuthorityGuard {
    AuthorityPair routing;
    AuthorityPair family;

    // Whether both live counters still hold their expected values.
    bool holds() const noexcept;
};

// `post_mail_work` under the guard, checked at entry (before the gate), after the orbit,
// after the work request's hello and once that request is built, before it is sent; a
// broken guard is REFUSED "MAIL_AUTHORITY_CHANGED" and the Manor never receives the
// work request. A change once the request is on the wire does not stop it.
tl::expected<Json, ManorError> post_signed_mail_authority(ManorClient& client, Json request,
                                                          const AuthorityGuard& guard);

} // namespace selka
