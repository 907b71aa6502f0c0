// The routing request and reply checks on arbitrary JSON. The input is a request text,
// then optionally a 0xFF byte (never found in UTF-8 text) and a reply text. Whatever the
// values, a check answers the same twice, and its error is a code that callers report as
// it is: upper-case words joined by "_", perhaps ":" and the name of what failed, never
// text taken from the values judged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "manor_client/routing_wire.hpp"
#include "platform/json_full.hpp"

namespace {

using selka::WireCheck;
using selka::fuzz::printable;

constexpr char kSeparator = '\xFF';

bool is_code_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "RC_RECEIPT_ORDER", "RC_SCHEMA_MISMATCH:RC_RESPONSE_V1", "RC_RECEIPT_LINK_MISSING:consent_receipt_id".
bool is_error_code(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view code = text.substr(0, colon);
    if (code.empty() || !(code.front() >= 'A' && code.front() <= 'Z')) return false;
    for (char c : code)
        if (!is_code_word_char(c)) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view name = text.substr(colon + 1);
    if (name.empty()) return false;
    for (char c : name)
        if (!is_code_word_char(c) && !(c >= 'a' && c <= 'z')) return false;
    return true;
}

void check_answer(const WireCheck& first, const WireCheck& second, std::string_view what,
                  std::string_view input) {
    const std::string about = fmt::format("{} of input \"{}\"", what, printable(input));
    FUZZ_CHECK(first.has_value() == second.has_value(), about + " changes between two runs");
    if (first) return;
    FUZZ_CHECK(first.error() == second.error(),
               about + fmt::format(" answers \"{}\", then \"{}\"", first.error(), second.error()));
    FUZZ_CHECK(is_error_code(first.error()), about + " answers \"" + printable(first.error()) + "\"");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find(kSeparator);
    auto request = selka::read_json(input.substr(0, split));
    if (!request) return 0;

    const WireCheck request_check = selka::validate_routing_request(*request);
    check_answer(request_check, selka::validate_routing_request(*request), "the request check", input);
    // A reply is only ever checked against a request that passed.
    if (!request_check || split == std::string_view::npos) return 0;

    auto reply = selka::read_json(input.substr(split + 1));
    if (!reply) return 0;
    check_answer(selka::validate_routing_response(*request, *reply),
                 selka::validate_routing_response(*request, *reply), "the reply check", input);
    return 0;
}
