/*
 * Winds down state tied to the main window once that window is destroyed: the epoch counter is
 * raised first, then the session is reset under its lock.
 */
#include "shell/window_events.hpp"

#include "command/command.hpp"
#include "command/managed_state.hpp"
#include "postwell/postwell_session.hpp"

namespace selka {

void on_main_window_destroyed(const shell::WindowRef& window, const shell::WindowEvent& event) {
    if (window.label() != kMainWindowLabel || event.kind != shell::WindowEventKind::Destroyed) return;
    const shell::StateRegistry& state = window.app().state();
    // Either state may be unmanaged; a missing epoch does not stop the session reset.
    if (auto* epoch = state.try_get<MailWindowEpoch>())
        epoch->counter->fetch_add(1, std::memory_order_seq_cst);
    auto* postwell = state.try_get<PostwellSession>();
    if (postwell == nullptr) return;
    auto session = postwell->session->lock();
    if (!session) return; // poisoned: a half-changed session is not touched again
    reset_postwell_session(**session);
}

} // namespace selka
