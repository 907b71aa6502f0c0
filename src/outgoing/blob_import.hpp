#pragma once

// Attachments staged for a later prepare, in memory only: bytes the page sends for a file
// of this computer ("outgoing_blob"), or an attachment of a message read in the mailbox
// ("outgoing_blob_import"), re-read to prove it unchanged and taken from the read or from
// the provider. Both end in `stage_blob`, which stores the blob under a fresh id within
// the store's limits, under the delivery lock, with the live-request guard run before,
// under and after the insertion. A failed staging leaves the store as it was, expired
// entries aside.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outgoing/delivery_request.hpp"
#include "outgoing/outgoing_account.hpp"
#include "outgoing/outgoing_state.hpp"

namespace selka::outgoing {

inline constexpr std::string_view kOutgoingBusy = "POSTWELL_OUTGOING_BUSY";
inline constexpr std::string_view kOutgoingBlobLimit = "POSTWELL_OUTGOING_BLOB_LIMIT";
inline constexpr std::string_view kBlobIdPrefix = "blob-";

inline constexpr std::size_t kStagedBlobMaxBytes = 5'242'880;
inline constexpr std::size_t kStagedBlobsMaxEntries = 16;
inline constexpr std::uint64_t kStagedBlobsMaxTotalBytes = 16'777'216;

// "outgoing_blob": canonical standard base64 of at most 5 MiB, the account proved at the
// provider, the name held to the blob file-name rule, then staged.
DeliveryAnswer stage_uploaded_blob(GmailService& service, const Json& request, const LiveRequest& live);

// "outgoing_blob_import": the attachment record the mailbox read left, matched against
// the request and the live request, its message re-read, its bytes decoded, then staged.
DeliveryAnswer import_read_attachment(GmailService& service, const Json& request, const LiveRequest& live);

// Stores the bytes under a fresh blob id and answers the request's record with the blob.
DeliveryAnswer stage_blob(GmailService& service, const LiveRequest& live, const Json& request,
                          std::string_view filename, std::string_view mime_type,
                          std::vector<std::uint8_t> bytes);

} // namespace selka::outgoing
