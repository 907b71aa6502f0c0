#include "postwell/postwell_session.hpp"

namespace selka {

PostwellSession create_postwell_state() {
    return PostwellSession{};
}

void reset_postwell_session(PostwellSessionState& session) {
    session.generation += 1;
    session.generation_cell->store(session.generation);
    session.scope.clear();
    // Replaced rather than cleared in place, so the old contents go at once.
    std::map<std::string, JsonBox>().swap(session.messages);
    std::map<std::string, JsonBox>().swap(session.drafts);
}

std::string postwell_session_unavailable_error() {
    return std::string(kPostwellSessionUnavailable);
}

} // namespace selka
