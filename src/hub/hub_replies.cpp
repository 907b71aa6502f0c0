/*
 * Builds the failure reply from one Manor error, which supplies both the connection state and the
 * display text.
 */
#include "hub/hub_replies.hpp"
#include "platform/json_full.hpp"

namespace selka {

Json conn_state_value(ManorConnState state) {
    return Json(std::string(conn_state_text(state)));
}

Json manor_error_reply(ManorError error) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["conn"] = conn_state_value(conn_state_of(error));
    reply["error"] = error.display();
    return reply;
}

} // namespace selka
