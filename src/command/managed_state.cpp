#include "shell/managed_state.hpp"

#include "core_setup/core_setup.hpp"
#include "hub/manor_state.hpp"
#include "platform/shell/invoke.hpp"

namespace selka {

const CoreSetup& core_setup_state(const shell::AppHandle& app) {
    return app.state().get<CoreSetup>();
}

const MailWindowEpoch& mail_window_epoch_state(const shell::AppHandle& app) {
    return app.state().get<MailWindowEpoch>();
}

const Manor& manor_state(const shell::AppHandle& app) {
    return app.state().get<Manor>();
}

} // namespace selka
