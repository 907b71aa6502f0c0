#pragma once

// Taking a device from not paired to holding a credential the pinned Manor signed.

#include <string_view>

#include <tl/expected.hpp>

#include "manor_client/conn_state.hpp"
#include "manor_client/errors.hpp"
#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka {

// Hello, fingerprint check against what the owner confirmed, unsigned pairing request;
// pins the Manor and stores the approval code. Returns the Manor's pairing reply.
tl::expected<Json, ManorError> start_pairing(ManorClient& client, std::string_view address,
                                             std::string_view device_name,
                                             std::string_view confirmed_fingerprint);

// Pairing while undecided; Connected once the credential verified and was saved.
tl::expected<ManorConnState, ManorError> fetch_pairing_status(ManorClient& client);

tl::expected<void, ManorError> verify_pairing_credential(const ManorClient& client, const Json& credential);

// Summaries of the Manor's status: the brain and its lease, every member a value of the
// expected kind or null.
Json summarize_brain_status(const Json& status);
tl::expected<Json, ManorError> get_brain_status(ManorClient& client);

} // namespace selka
