#pragma once

// A URL parser that follows the web's URL standard where it decides what a URL
// means: stripped and removed characters, backslashes as slashes, credentials, IPv4
// forms such as "127.1" or "0x7f.0.0.1", default ports, dot segments, empty queries.
// Hosts of schemes other than the web's special ones are kept as written.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace selka {

struct ParsedUrl {
    std::string scheme;   // lower case
    bool special = false; // http, https, ws, wss, ftp or file
    std::string username;
    std::string password;
    // Whether the URL has an authority ("//…"). Always true for the special schemes
    // (a file URL's host may still be empty); for others, whether "//" followed the scheme.
    bool has_authority = false;
    std::string host;             // serialised: IPv4 dotted, domains lower case, IPv6 compressed in brackets
    std::optional<unsigned> port; // absent when none or the scheme's default
    std::string path;             // serialised, dot segments resolved; "/" for a bare special URL
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

struct UrlError {
    std::string message;
};

tl::expected<ParsedUrl, UrlError> parse_url(std::string_view text);

// What a "%" that does not start two hexadecimal digits means.
enum class StrayPercent {
    Keep,   // the web's rule: it stands for itself
    Refuse, // the whole text is refused
};

// "%XX" escapes decoded to their bytes.
std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray);

// The URL as one text, from the parsed parts only: scheme ":", then "//", any user and
// password with "@", the host and a port that is not the default, then the path, "?"
// query and "#" fragment. Parsing the text again gives the same parts, so a request
// sent with it goes exactly where the parsed URL said, whatever the original text was.
std::string serialize_url(const ParsedUrl& url);

} // namespace selka

namespace selka {

// application/x-www-form-urlencoded: ASCII letters, digits, "*", "-", "." and "_" stay,
// a space becomes "+", every other byte is "%XX" with upper-case hex.
std::string form_urlencode(std::string_view text);
// The same, appended to `out` without a temporary (for texts that are secrets).
void append_form_urlencoded(std::string& out, std::string_view text);

// "name=value" pairs joined with "&", each side form-encoded, in the given order, in
// one buffer reserved for the largest encoding (so a form of secrets leaves no
// outgrown copy behind).
std::string form_urlencode_pairs(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The pairs of a form-encoded text (a URL's query or a request body), in order: split
// on "&", empty pieces skipped, "+" read as a space and "%XX" decoded (a stray "%"
// stands for itself). Repeated names are all kept.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);

} // namespace selka
