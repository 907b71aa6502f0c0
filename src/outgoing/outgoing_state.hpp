#pragma once

// Outgoing mail's record in the mail service's outgoing slot, made on first use and kept
// for the rest of the process: the once-cell of the journal engine, and the delivery lock
// with what it guards (the staged attachment blobs and the legacy recovery slot). Nothing of it is ever
// written to disk. The delivery lock is never taken while the Gmail state lock is held: the live request
// guard, run under the delivery lock, takes the Gmail state lock itself.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "mail/gmail_service.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {
struct GmailFileSnapshot;
}

namespace selka::outgoing {

class OutgoingJournal;

// One attachment staged for a later prepare.
struct StagedBlob {
    std::string account_id;
    std::string source_fingerprint;
    std::string window;
    std::string filename;
    std::string mime_type;
    std::vector<std::uint8_t> bytes;
    std::string sha256;
    MonotonicInstant created;
};

// Ordered by blob id; empty at start-up.
using StagedBlobStore = std::map<std::string, StagedBlob, std::less<>>;

// The owner's pending approval of the earlier Postwell draft store, between the
// recovery's prepare and its confirm: at most one, in memory only.
struct PendingRecovery {
    std::string handle;                                // "legacy-import-" + 64 hex
    std::string sha256;                                // the store file's digest at prepare
    std::string confirm_token;                         // 64 hex, compared in constant time
    std::string window;                                // the window binding of the prepare request
    std::shared_ptr<const GmailFileSnapshot> snapshot; // the store file as read at prepare
    MonotonicInstant created;
};

// What the delivery lock guards.
struct DeliverySlot {
    StagedBlobStore staged_blobs;
    std::optional<PendingRecovery> legacy_recovery;
};

struct OutgoingMailState {
    std::mutex open_mutex; // held by the first opener; later callers wait for its result
    std::optional<tl::expected<std::shared_ptr<OutgoingJournal>, std::string>> journal;
    // The delivery lock: poisoned by a holder that failed, for the rest of the process.
    PoisonableMutex<DeliverySlot> delivery;
};

// The service's record, made on first use. A poisoned slot (never held across anything
// that can fail) answers POSTWELL_OUTGOING_STORAGE_CUSTODY.
tl::expected<std::shared_ptr<OutgoingMailState>, std::string> outgoing_mail_state(GmailService& service);

} // namespace selka::outgoing
