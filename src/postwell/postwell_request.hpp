#pragma once

// The gate of every mail-area read request: the action must be one of eight, every
// member must belong to its action and have its exact form. It keeps nothing; the
// command, the mail read and the answer composer each run it on the same request, so
// all three agree on what a valid request is.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json.hpp"

namespace selka {

inline constexpr std::string_view kPostwellRequestHeld = "POSTWELL_REQUEST_HELD";

// Nothing when the request may be served, else "POSTWELL_REQUEST_HELD" (which rule
// refused is not said). Reads the value in place and changes nothing.
tl::expected<void, std::string> parse_postwell_request(const Json& request);

// Text forms shared with the message identity and the draft record. Characters are
// Unicode scalar values of valid UTF-8; control characters are C0, DEL and C1.
// 1..max characters (0..max when `may_be_empty`), no control character.
bool is_plain_text_member(const Json& value, std::size_t max_chars, bool may_be_empty);
// At most `max_chars` characters, no control character but tab, line feed and carriage
// return, and not blank once Unicode white space is trimmed.
bool is_body_text_member(const Json& value, std::size_t max_chars);
// `prefix` followed by exactly `digits` hexadecimal digits of either case.
bool is_prefixed_hex_member(const Json& value, std::string_view prefix, std::size_t digits);

} // namespace selka
