/*
 * Fetches the registered mail window epoch from the application's managed state, read-only.
 */
#include "command/managed_state.hpp"

#include "platform/shell/invoke.hpp"

namespace selka {

const MailWindowEpoch& mail_window_epoch_state(const shell::AppHandle& app) {
    return app.state().get<MailWindowEpoch>();
}

} // namespace selka
