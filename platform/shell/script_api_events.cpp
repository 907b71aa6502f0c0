#include "platform/shell/script_api_events.hpp"
#include "platform/json_full.hpp"

namespace selka::shell {

std::string native_event_script(std::string_view event, const Json& payload) {
    // JSON texts are JavaScript expressions, so the values go in written, never spliced
    // in as source.
    Json detail = Json::object();
    detail["event"] = std::string(event);
    detail["payload"] = payload;
    return "window.dispatchEvent(new CustomEvent(" + Json(std::string(kNativeEventName)).dump() +
           ",{detail:" + write_sorted_compact(detail) + "}));";
}

} // namespace selka::shell
