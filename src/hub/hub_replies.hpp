#pragma once

// The reply objects that every hub command shares. The page reads `ok` first; the other
// members say what happened and, for a failed hub operation, where the connection stands.

#include "manor_client/conn_state.hpp"
#include "manor_client/errors.hpp"
#include "platform/json.hpp"

namespace selka {

// The state as its JSON text: "Unpaired", "Pairing", "Connected", ...
Json conn_state_value(ManorConnState state);

// {"conn": <state for the error's kind>, "error": <display text>, "ok": false}.
Json manor_error_reply(ManorError error);

} // namespace selka
