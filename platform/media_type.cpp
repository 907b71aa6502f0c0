/*
 * Cuts the extension out of a path's last component and looks it up in a fixed table, falling back
 * to the octet-stream type. Only the text is examined; no file is opened.
 */
#include "platform/media_type.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace selka {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Keys must be lower case and without the dot, since only the path's extension is folded before
// comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMediaTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/x-icon"},
    {"ttf", "font/ttf"},
    {"woff2", "font/woff2"},
    {"exe", "application/vnd.microsoft.portable-executable"},
}};

bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    // The size test must come first, as std::equal takes its length from `text` alone.
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(),
                                                     [](char a, char b) { return ascii_lower(a) == b; });
}

} // namespace

std::string_view media_type_for_path(std::string_view path) {
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    std::size_t dot = name.find_last_of('.');
    // ".hidden" has no extension: the dot starts the name.
    if (dot == std::string_view::npos || dot == 0) return kOctetStream;
    std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : kMediaTypes)
        if (equals_ascii_lower(extension, known)) return type;
    return kOctetStream;
}

} // namespace selka
