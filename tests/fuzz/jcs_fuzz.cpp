// RFC 8785 text is canonical: whatever value it is written from, the text reads back
// as JSON and writing that value again gives the very same bytes. Both number policies
// are held to it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_check.hpp"
#include "platform/jcs.hpp"
#include "platform/json_full.hpp"

namespace {

using selka::fuzz::printable;

void check_canonical(std::string_view input, const selka::Json& value, const selka::JcsOptions& options) {
    auto canonical = selka::write_jcs(value, options);
    if (!canonical) return;
    const std::string about =
        fmt::format("input \"{}\", safe integers only {}, canonical \"{}\"", printable(input),
                    options.safe_integers_only, printable(*canonical));
    // Canonical text never repeats a member name, so the strict mode must read it.
    auto again = selka::read_json(*canonical);
    FUZZ_CHECK(again.has_value(), about + (again ? "" : ": " + again.error().message));
    auto rewritten = selka::write_jcs(*again, options);
    FUZZ_CHECK(rewritten.has_value(), about + ": its value cannot be written again");
    FUZZ_CHECK(*rewritten == *canonical, about + fmt::format(" rewrote as \"{}\"", printable(*rewritten)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = selka::read_json(input, {.duplicates = selka::DuplicateKeys::LaterWins});
    if (!value) return 0;
    check_canonical(input, *value, {});
    check_canonical(input, *value, {.safe_integers_only = true});
    return 0;
}
