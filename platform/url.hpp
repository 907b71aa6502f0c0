#pragma once

// A URL parser that follows the web's URL standard where it decides what a URL
// means: stripped and removed characters, backslashes as slashes, credentials, IPv4
// forms such as "127.1" or "0x7f.0.0.1", default ports, dot segments, empty queries.
// Hosts of schemes other than the web's special ones are kept as written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

struct ParsedUrl {
    std::string scheme;   // lower case
    bool special = false; // http, https, ws, wss, ftp or file
    std::string username;
    std::string password;
    std::string host;             // serialised: IPv4 dotted, domains lower case, IPv6 in brackets
    std::optional<unsigned> port; // absent when none or the scheme's default
    std::string path;             // serialised, dot segments resolved; "/" for a bare special URL
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

struct UrlError {
    std::string message;
};

tl::expected<ParsedUrl, UrlError> parse_url(std::string_view text);

} // namespace selka
