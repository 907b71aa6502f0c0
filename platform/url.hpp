#pragma once

// A parser for http and https URLs that follows the web's URL standard where it
// decides what a URL means: stripped and removed characters, backslashes as slashes,
// credentials, IPv4 forms such as "127.1" or "0x7f.0.0.1", default ports, and dot
// segments. Other schemes are recognised only by name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

struct ParsedUrl {
    std::string scheme;   // lower case
    bool special = false; // http or https: the parts below are filled
    std::string username;
    std::string password;
    std::string host;              // serialised: IPv4 dotted, domains lower case, IPv6 in brackets
    std::optional<unsigned> port;  // absent when none or the scheme's default
    std::vector<std::string> path; // segments; "/" is one empty segment
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialized_path() const;
};

struct UrlError {
    std::string message;
};

tl::expected<ParsedUrl, UrlError> parse_url(std::string_view text);

} // namespace selka
