#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

// The mail area's in-memory view of the mailbox. Nothing of it is stored; every event
// that could make an earlier read untrustworthy moves its generation forward.
struct PostwellSessionState {
    std::string scope; // digest of the last read an answer was composed for
    std::uint64_t generation = 0;
    // A copy of the generation that the owner-window guard reads without the mutex;
    // written only under it.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_cell =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::map<std::string, JsonBox> messages;
    std::map<std::string, JsonBox> drafts;
};

// The managed session: one mutex around all of it.
struct PostwellSession {
    static constexpr std::string_view kManagedName = "ormin_selka::PostwellSession";
    std::shared_ptr<PoisonableMutex<PostwellSessionState>> session =
        std::make_shared<PoisonableMutex<PostwellSessionState>>();
};

inline constexpr std::string_view kPostwellSessionUnavailable = "POSTWELL_SESSION_UNAVAILABLE";

// A new session: generation 0, its copy 0, nothing read yet. It holds no owner: the
// draft stores derive theirs from the saved identity at each access. Does not fail.
PostwellSession create_postwell_state();

// With the session's mutex held: the generation moves on (and its copy with it), the
// scope and both maps are emptied.
void reset_postwell_session(PostwellSessionState& session);

// The rejection of every mail request that finds the session's mutex poisoned.
std::string postwell_session_unavailable_error();

} // namespace selka
