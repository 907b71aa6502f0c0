// A process of its own over the reply drafts of one mail folder, as the program would
// be: it loads them, or saves a run of very different stores one after the other through
// the mail read's source with the owner binding, and can be killed while it does.
//
//   postwell_draft_probe <mail dir> <client id> <binding> load
//   postwell_draft_probe <mail dir> <client id> <binding> save <first> <count> <kill point>
//
// `load` prints "loaded <digest or -> <draft ids, comma-separated>" or "failed <text>".
// `save` saves the stores numbered first … first + count - 1 (`crash_store_value`), each
// over the version it loads, and prints "ack <n> <digest>" once save n returned. The
// kill point "between" kills the process by SIGKILL inside the source check that runs
// after the legacy principal's rename and before the store's; "after-store" inside the
// first one after the store's rename; each prints "hit <point>" first. It is armed for
// the first save that changes the store. "none" never kills. Exits 3 on a failure
// (printed as "failed <text>"), 2 on bad arguments. Every line is one write.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "draft_crash_values.hpp"
#include "postwell/legacy_principal.hpp"

namespace {

constexpr int kBadArguments = 2;
constexpr int kFailed = 3;

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::optional<std::string> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool parse_count(std::string_view text, std::size_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

int load(const selka::test::FakeReadSource& source) {
    auto loaded = selka::load_native_drafts(source);
    if (!loaded) {
        say("failed " + loaded.error());
        return kFailed;
    }
    std::string ids;
    if (loaded->value)
        for (const auto& draft : loaded->value->get()["drafts"])
            ids += (ids.empty() ? "" : ",") + draft["id"].get<std::string>();
    say("loaded " + loaded->digest.value_or("-") + " " + ids);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) return kBadArguments;
    selka::test::FakeReadSource source(argv[1], argv[2], std::string(argv[3]));
    const std::string_view command = argv[4];
    if (command == "load" && argc == 5) return load(source);
    std::size_t first = 0;
    std::size_t count = 0;
    if (command != "save" || argc != 8 || !parse_count(argv[5], first) || !parse_count(argv[6], count))
        return kBadArguments;
    const std::string_view kill_point = argv[7];
    if (kill_point != "none" && kill_point != "between" && kill_point != "after-store") return kBadArguments;

    const std::string store_path = source.folder() + "/" + std::string(selka::kPostwellStoreFileName);
    const std::string legacy_path = source.folder() + "/" + std::string(selka::kLegacyPrincipalFileName);
    bool armed = kill_point != "none";
    std::string writing; // the bytes of the save under way, while the kill point is armed
    source.on_check = [&](int) {
        if (writing.empty()) return;
        const auto store = file_bytes(store_path);
        const bool store_written = store && *store == writing;
        bool approved = false;
        if (auto legacy = file_bytes(legacy_path))
            if (auto principal = selka::parse_legacy_principal(*legacy))
                approved = selka::legacy_approves(*principal, selka::postwell_store_digest(writing));
        const bool hit = kill_point == "between" ? approved && !store_written : store_written;
        if (!hit) return;
        say("hit " + std::string(kill_point));
        ::raise(SIGKILL);
    };

    for (std::size_t n = first; n < first + count; ++n) {
        auto loaded = selka::load_native_drafts(source);
        if (!loaded) {
            say("failed " + loaded.error());
            return kFailed;
        }
        const selka::Json value = selka::test::crash_store_value(n);
        const std::string bytes = selka::test::store_bytes(value, source.owner());
        if (armed && loaded->digest != selka::postwell_store_digest(bytes)) {
            writing = bytes;
            armed = false;
        }
        auto saved = selka::save_native_drafts(source, value, loaded->digest);
        writing.clear();
        if (!saved) {
            say("failed " + saved.error());
            return kFailed;
        }
        say("ack " + std::to_string(n) + " " + selka::postwell_store_digest(bytes));
    }
    return 0;
}
