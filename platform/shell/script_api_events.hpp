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

// The native event that tells a window's page that a link leaving the application could
// not be opened by the desktop: payload {uri}, the address the owner may copy.
inline constexpr std::string_view kLinkNotOpenedEvent = "link-not-opened";

// The script that dispatches one native event in a page.
std::string native_event_script(std::string_view event, const Json& payload);

} // namespace selka::shell
