// The local profile's source parsers over any file. The first input byte picks the
// format (ics, md, txt, csv, json); the rest is the file's text. Whatever the text:
// the caller's context is never changed; a refused file gives nothing; a read file
// gives facts that each carry one provenance entry under the file's reference, at most
// 2,000 of them, and a profile that, with the file observed, keeps every rule of a
// stored state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "platform/json_full.hpp"
#include "platform/utf8.hpp"
#include "profile/observed_state.hpp"
#include "profile/profile_facts.hpp"
#include "profile/profile_state.hpp"
#include "profile/source_parsers.hpp"

namespace {

using selka::Json;
using selka::fuzz::printable;

constexpr std::array<std::string_view, 5> kExtensions = {"ics", "md", "txt", "csv", "json"};
constexpr std::string_view kBase = "notes/owner.txt";
const std::string kSourceId(64, 'a');
const std::string kFileSha(64, 'b');
constexpr std::uint64_t kObservedAt = 1'717'171'717;

selka::RefreshContext fixed_context() {
    selka::RefreshClock clock;
    clock.wall = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kObservedAt)); };
    return selka::new_refresh_context(clock);
}

// What a context holds, as one comparable text.
std::string summary_of(const selka::RefreshContext& context) {
    Json limits = Json::array();
    for (const std::string& limit : context.limits)
        limits.push_back(limit);
    return selka::write_sorted_compact(Json{{"profile", context.profile.get()},
                                            {"records_read", context.records_read},
                                            {"skipped", context.skipped},
                                            {"limits", limits}});
}

// The facts of the profile, wherever they are held.
std::vector<const Json*> facts_of(const Json& profile) {
    std::vector<const Json*> facts;
    for (const std::string_view category : selka::kProfileCategories) {
        const Json& held = profile[std::string(category)];
        if (held.is_array()) {
            for (const Json& fact : held)
                facts.push_back(&fact);
        } else if (!held.is_null()) {
            facts.push_back(&held);
        }
    }
    return facts;
}

void check_read_file(const selka::ParsedSource& parsed, std::string_view text) {
    const Json& profile = parsed.context.profile.get();
    const auto facts = facts_of(profile);
    FUZZ_CHECK(facts.size() <= selka::kMostFactsPerRefresh, printable(text));
    FUZZ_CHECK(facts.size() == parsed.context.records_read, printable(text));
    const std::string prefix = std::string(kBase) + "#";
    for (const Json* fact : facts) {
        const Json& provenance = (*fact)["provenance"];
        FUZZ_CHECK(provenance.is_array() && provenance.size() == 1, selka::write_sorted_compact(*fact));
        const std::string& ref = provenance[0]["record_ref"].get_ref<const std::string&>();
        FUZZ_CHECK(ref.size() > prefix.size() && ref.compare(0, prefix.size(), prefix) == 0, ref);
    }

    const Json state =
        selka::test::observed_profile_state(profile, kSourceId, kFileSha, kBase, parsed.parser, kObservedAt);
    const auto checked = selka::validate_profile_state(state);
    FUZZ_CHECK(checked.has_value(), std::string(checked ? "" : checked.error()) + " " +
                                        printable(selka::write_sorted_compact(profile)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view extension = kExtensions[data[0] % kExtensions.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The scan hands over only text its format reads as UTF-8 (a calendar once unfolded).
    if (!selka::is_readable_source_text(text, extension)) return 0;

    const Json source = {{"id", kSourceId}};
    const selka::RefreshContext context = fixed_context();
    const std::string before = summary_of(context);
    const selka::ProfileSourceFile file{text, extension, source, kFileSha, kBase};
    const auto parsed = selka::parse_profile_source(context, file);
    FUZZ_CHECK(summary_of(context) == before, printable(text));
    if (parsed) check_read_file(*parsed, text);
    return 0;
}
