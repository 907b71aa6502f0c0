#include "postwell/postwell_session.hpp"

namespace selka {

PostwellSession create_postwell_state(std::string, std::string) {
    // The mailbox view's owner is checked per request against the saved identity, so a
    // new session needs nothing of the directory or the device yet.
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

} // namespace selka
