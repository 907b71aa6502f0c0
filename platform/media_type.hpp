#pragma once

#include <string_view>

namespace selka {

// The media type to serve a file under, chosen by the extension of its name (ASCII
// letter case ignored): a Content-Type value, with "; charset=utf-8" for the text kinds
// that a browser would otherwise decode by guesswork. Pages, scripts and sheets get the
// types under which a browser runs scripts as classic scripts and applies sheets; any
// other extension, and a name without one, is "application/octet-stream".
std::string_view media_type_for_path(std::string_view path);

} // namespace selka
