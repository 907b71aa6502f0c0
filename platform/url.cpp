/*
 * Splits URL text into its parts, writes such parts back as text, and converts between plain text
 * and form encoding. Parsing first strips ignorable characters, then takes the scheme, cuts off
 * fragment and query, and branches on the scheme: the non-special ones, file, and those with a
 * default port. Only the last branch runs the full host check, which may turn the host into a
 * canonical IPv4 or IPv6 address. Percent decoding is shared by the host check and the form
 * decoder, while paths, queries and user information keep their escapes as written. Failures
 * travel as error values and no state is kept between calls.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

// The unexpected wrapper converts to an expected of whatever value type the caller returns, so
// string and URL parsers share this one helper.
tl::unexpected<UrlError> failure(std::string message) {
    return tl::make_unexpected(UrlError{std::move(message)});
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
std::string preprocess(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would otherwise compare
    // as negative and be trimmed as if it were a control.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string out;
    for (char c : text.substr(begin, end - begin))
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hex (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is not a number, so "1..2" fails as an address, whereas a bare "0x" passes
    // below as zero because its prefix has been removed by then. A lone "0" is too short for
    // either prefix and is read as decimal.
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        auto digit = hex_digit_value(c);
        // The digit reader is shared by all three bases, so the comparison with the base is what
        // refuses "09" as octal or "1a" as decimal.
        if (!digit || *digit >= base) return std::nullopt;
        value = value * base + *digit;
        // Stopping here keeps the 64-bit value from wrapping on long input: it is below 2^40
        // before the next step multiplies it by at most 16. The exact range of a part depends on
        // its position and is checked in parse_ipv4.
        if (value > 0xFFFFFFFFull * 256) return std::nullopt; // far past any valid part
    }
    return value;
}

// Empty pieces are kept and the result has at least one element, even for empty text, so callers
// may use back() without a check. "a..b" gives "a", "" and "b". The pieces are views into the text
// and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

// Whether the last label is a number, which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
    auto labels = split(host, '.');
    // One trailing dot is ignored, so "1.2.3.4." still counts as an address. Empty text has a
    // single label and is kept from being popped to nothing.
    if (labels.back().empty()) {
        if (labels.size() == 1) return false;
        labels.pop_back();
    }
    std::string_view last = labels.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && ascii_lower(last[1]) == 'x';
}

tl::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return failure("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return failure("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return failure("invalid IPv4 address");
    // The limit is 256 to the power of the bytes left for the last part: 256 with four parts,
    // 256^3 with two, 256^4 with one. Staying below it means the sum that follows cannot carry
    // into the bytes of the earlier parts.
    std::uint64_t limit = 1;
    for (std::size_t i = numbers.size(); i < 5; ++i)
        limit *= 256;
    if (numbers.back() >= limit) return failure("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24 & 0xff) + "." + std::to_string(address >> 16 & 0xff) + "." +
           std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

// The sixteen bytes of an IPv6 address (an embedded dotted IPv4 tail allowed, no zone),
// written back in the one compressed form: lower-case hexadecimal pieces without
// leading zeros, the first longest run of two or more zero pieces as "::".
tl::expected<std::string, UrlError> parse_ipv6(std::string_view inside) {
    constexpr std::size_t kLongestText = 45; // INET6_ADDRSTRLEN less its NUL
    if (inside.size() > kLongestText) return failure("invalid IPv6 address");
    // inet_pton reads up to a NUL, which a view into the middle of a URL does not have, so the
    // text is copied; the length check before it bounds that copy.
    std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return failure("invalid IPv6 address");
    std::array<unsigned, 8> pieces{};
    // The address bytes are in network order, so the first of each pair is the high one: 0x20 and
    // 0x01 become 0x2001.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        pieces[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    // An index past the end means no run was found, so the output loop never matches it. Starting
    // the length at 1 leaves a single zero piece written as "0".
    std::size_t best_at = pieces.size(), best_length = 1;
    for (std::size_t i = 0; i < pieces.size();) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < pieces.size() && pieces[end] == 0)
            ++end;
        // The strict comparison keeps the earlier of two equally long runs.
        if (end - i > best_length) {
            best_at = i;
            best_length = end - i;
        }
        i = end;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i == best_at) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::"; at the start both are needed. For 2001:db8:0:0:0:0:0:1 the run starts at 2
            // with length 5, the index moves to 6 and the loop's increment to 7, which gives
            // "[2001:db8::1]".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i + 1 < pieces.size()) out += ':';
    }
    return out + "]";
}

tl::expected<std::string, UrlError> parse_host(std::string_view input) {
    if (input.empty()) return failure("empty host");
    if (input.front() == '[') {
        // The size check refuses "[]", which has both brackets but no address between them.
        if (input.back() != ']' || input.size() < 3) return failure("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Decoding comes before every check below, so an escaped delimiter is caught like a plain one:
    // "a%2Fb" becomes "a/b" and is refused. The result can be dereferenced at once because Keep
    // never yields an empty optional. A percent sign that survives decoding is itself a forbidden
    // character.
    std::string domain = ascii_lower(*percent_decode(input, StrayPercent::Keep));
    // Decoded bytes that are no text cannot name a host (and would reach the resolver
    // as something else than what was checked).
    if (!is_valid_utf8(domain)) return failure("invalid host encoding");
    constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    for (char c : domain) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || kForbidden.find(c) != std::string_view::npos)
            return failure("forbidden host character");
    }
    if (domain.empty()) return failure("empty host");
    if (ends_in_number(domain)) return parse_ipv4(domain);
    return domain;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || ascii_lower(segment) == "%2e";
}

// An escaped dot counts as a dot, so each mix of the two spellings climbs one level. Missing one
// would leave a parent step in a path that is taken as resolved.
bool is_double_dot(std::string_view segment) {
    std::string s = ascii_lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The serialised path after dot segments are resolved. Special URLs always have at
// least the root path, and take a backslash as a slash.
std::string parse_path(std::string_view input, bool special) {
    std::vector<std::string> path;
    if (input.empty()) return special ? "/" : "";
    const char* separators = special ? "/\\" : "/";
    // The leading separator is dropped because the output loop writes a slash before each segment;
    // left in, it would produce an extra empty segment. "/a/../b" then splits into "a", ".." and
    // "b", and comes out as "/b".
    if (input.front() == '/' || (special && input.front() == '\\')) input.remove_prefix(1);
    std::size_t at = 0;
    for (;;) {
        std::size_t end = input.find_first_of(separators, at);
        bool last = end == std::string_view::npos;
        std::string_view segment = input.substr(at, last ? std::string_view::npos : end - at);
        if (is_double_dot(segment)) {
            // Climbing above the root is ignored rather than an error, so "/../a" becomes "/a".
            if (!path.empty()) path.pop_back();
            // A dot segment at the end names a directory, and the empty segment keeps its trailing
            // slash: "/a/b/.." gives "/a/", not "/a".
            if (last) path.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) path.emplace_back();
        } else {
            path.emplace_back(segment);
        }
        if (last) break;
        at = end + 1;
    }
    if (path.empty()) path.emplace_back();
    std::string out;
    for (const auto& segment : path)
        out += "/" + segment;
    return out;
}

std::optional<unsigned> special_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

void split_userinfo(std::string_view& authority, ParsedUrl& url) {
    // The last "@" ends the user information, while the first ":" inside it separates name from
    // password. "u:p:q@r@h" gives the name "u", the password "p:q@r" and leaves "h" as the
    // authority. The caller's view is shortened in place, so this must run before the host and
    // port are read.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return;
    std::string_view userinfo = authority.substr(0, at);
    auto split_at = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, split_at));
    if (split_at != std::string_view::npos) url.password = std::string(userinfo.substr(split_at + 1));
    authority.remove_prefix(at + 1);
}

} // namespace

tl::expected<ParsedUrl, UrlError> parse_url(std::string_view text) {
    // The views used below point into this string, so whatever goes into the result is copied out
    // of it before the function returns.
    std::string input = preprocess(text);
    std::size_t colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return failure("no scheme");
    for (std::size_t i = 1; i < colon; ++i) {
        char c = input[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return failure("invalid scheme");
    }
    ParsedUrl url;
    url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
    std::string_view rest = std::string_view(input).substr(colon + 1);
    std::optional<unsigned> default_port = special_default_port(url.scheme);
    // "file" has no default port but still follows the special path rules, so it has to be named
    // separately.
    url.special = default_port.has_value() || url.scheme == "file";

    // Query and fragment come off first: they end every kind of URL the same way.
    std::size_t fragment_at = rest.find('#');
    // The fragment must be cut before the query, since a question mark after "#" belongs to the
    // fragment: "x:a#b?c" has the fragment "b?c" and no query.
    if (fragment_at != std::string_view::npos) {
        url.fragment = std::string(rest.substr(fragment_at + 1));
        rest = rest.substr(0, fragment_at);
    }
    if (std::size_t query_at = rest.find('?'); query_at != std::string_view::npos) {
        url.query = std::string(rest.substr(query_at + 1));
        rest = rest.substr(0, query_at);
    }

    if (!url.special) {
        // Other schemes: an optional "//authority", then a hierarchical or opaque path.
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            url.has_authority = true;
            std::size_t end = rest.find('/');
            std::string_view authority = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
            split_userinfo(authority, url);
            url.host = std::string(authority);
        }
        // Dot segments are resolved only in a path that starts with a slash. An opaque one, as in
        // "mailto:a@b", is kept exactly as written.
        url.path = rest.starts_with('/') ? parse_path(rest, false) : std::string(rest);
        return url;
    }
    url.has_authority = true;
    if (url.scheme == "file") {
        if (rest.starts_with("//") || rest.starts_with("\\\\")) {
            rest.remove_prefix(2);
            std::size_t end = rest.find_first_of("/\\");
            url.host = ascii_lower(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        }
        url.path = parse_path(rest, true);
        return url;
    }

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::size_t authority_end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    split_userinfo(authority, url);
    std::string_view host_text = authority;
    // The last colon starts a port unless a closing bracket follows it. That leaves "[::1]" whole,
    // while "[::1]:8080" is split after the bracket.
    if (auto port_at = authority.rfind(':');
        port_at != std::string_view::npos && authority.find(']', port_at) == std::string_view::npos) {
        host_text = authority.substr(0, port_at);
        std::string_view port_text = authority.substr(port_at + 1);
        // A colon with nothing after it is accepted and leaves the port unset.
        if (!port_text.empty()) {
            unsigned long port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return failure("invalid port");
                port = port * 10 + static_cast<unsigned long>(c - '0');
                // Checking after each digit also keeps a long row of digits from overflowing the
                // number.
                if (port > 65535) return failure("port out of range");
            }
            if (port != *default_port) url.port = static_cast<unsigned>(port);
        }
    }
    auto host = parse_host(host_text);
    if (!host) return tl::make_unexpected(host.error());
    url.host = std::move(*host);

    url.path = parse_path(rest, true);
    return url;
}

std::optional<std::string> percent_decode(std::string_view text, StrayPercent stray) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie within the text, so "%4" at the end counts as a stray percent sign.
        auto hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : std::nullopt;
        auto lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : std::nullopt;
        if (hi && lo) {
            // The decoded byte is not looked at again, so "%2541" becomes "%41" and not "A".
            out.push_back(static_cast<char>(*hi * 16 + *lo));
            i += 2;
        } else if (stray == StrayPercent::Refuse) {
            return std::nullopt;
        } else {
            // Only the percent sign is written and the scan goes on with the very next character,
            // so with Keep "%%41" becomes "%A".
            out.push_back('%');
        }
    }
    return out;
}

// Parts are written as they are stored, with no escaping added here, so a caller who fills them by
// hand must supply them already encoded. "x:/.//a" parses to the path "//a" without an authority
// and is written back as "x:/.//a".
std::string serialize_url(const ParsedUrl& url) {
    std::string out = url.scheme + ":";
    if (url.has_authority) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) {
                out += ':';
                out += url.password;
            }
            out += "@";
        }
        out += url.host;
        if (url.port) {
            out += ':';
            out += std::to_string(*url.port);
        }
    } else if (url.path.starts_with("//")) {
        // Without an authority such a path would read back as one; "/." keeps it a path.
        out += "/.";
    }
    out += url.path;
    if (url.query) {
        out += '?';
        out += *url.query;
    }
    if (url.fragment) {
        out += '#';
        out += *url.fragment;
    }
    return out;
}

} // namespace selka

namespace selka {
namespace {

bool stays_in_form(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Plus signs must become spaces before the escapes are decoded; afterwards a real plus from
    // "%2B" would be lost too. "a+b%2Bc" gives "a b+c".
    for (char& c : spaced)
        if (c == '+') c = ' ';
    // With stray percents kept, decoding cannot fail.
    return percent_decode(spaced, StrayPercent::Keep).value_or(spaced);
}

} // namespace

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_form_urlencoded(out, text);
    return out;
}

// Adds to what the string already holds. The text must not be a view into that same string, since
// growing it can move its storage.
void append_form_urlencoded(std::string& out, std::string_view text) {
    constexpr std::string_view kHexUpper = "0123456789ABCDEF";
    for (char c : text) {
        if (stays_in_form(c)) {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            // The unsigned value keeps both table indexes between 0 and 15; a negative char would
            // index outside the table. The two bytes of "é" in UTF-8 become "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHexUpper[byte >> 4]);
            out.push_back(kHexUpper[byte & 0x0f]);
        }
    }
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    // A byte takes at most three when encoded; "=" and "&" one each.
    std::size_t most = 0;
    for (const auto& [name, value] : pairs)
        most += 3 * (name.size() + value.size()) + 2;
    std::string out;
    out.reserve(most);
    for (const auto& [name, value] : pairs) {
        // Even a pair of empty strings writes "=", so the output is empty only before the first
        // pair, and that is the one without a separator.
        if (!out.empty()) out.push_back('&');
        append_form_urlencoded(out, name);
        out.push_back('=');
        append_form_urlencoded(out, value);
    }
    return out;
}

// The text is split at "&" and "=" before anything is decoded, so an escaped "%26" or "%3D" stays
// inside its name or value. Order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Doubled, leading or trailing ampersands add no pair: "a=1&&b" gives "a" with "1" and "b"
        // with an empty value.
        if (piece.empty()) continue;
        // Only the first equals sign separates, so "a=b=c" has the value "b=c".
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(piece), std::string());
        } else {
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

} // namespace selka
