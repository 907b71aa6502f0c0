#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace selka::shell {

// The DOM event on `window` through which the script API receives native events; its
// detail is {event, payload}.
inline constexpr std::string_view kNativeEventName = "selka-shell-event";

// The native event that tells the download window's page the name a file it handed to
// the downloads was saved under: payload {name}.
inline constexpr std::string_view kDownloadSavedEvent = "download-saved";

// The script that dispatches one native event in a page.
std::string native_event_script(std::string_view event, const Json& payload);

} // namespace selka::shell
