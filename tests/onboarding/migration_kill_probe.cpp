// One start's worth of the edition migration over a world the test planted, with the
// scripted peers and a fixed clock, killed by SIGKILL at the chosen step boundary.
//
//   migration_kill_probe <world root> <this device id> <clock seconds> <kill at>
//
// `kill at` counts the step boundaries of this process from 1; 0 never kills. Prints
// "ok <files> <boundaries>" and exits 0 when the migration returns, or prints the
// failure code and exits 3; exits 2 on bad arguments.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "onboarding/channel_migration.hpp"
#include "onboarding/migration_world.hpp"

namespace {

constexpr int kBadArguments = 2;
constexpr int kMigrationFailed = 3;

template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return kBadArguments;
    const selka::test::MigrationWorld world{argv[1]};
    const std::string device_id = argv[2];
    std::int64_t clock_seconds = 0;
    std::uint64_t kill_at = 0;
    if (!parse_number(argv[3], clock_seconds) || !parse_number(argv[4], kill_at)) return kBadArguments;

    std::uint64_t boundaries = 0;
    const auto observe = [&boundaries, kill_at](std::string_view) {
        if (++boundaries == kill_at) ::raise(SIGKILL);
    };
    const selka::ChannelMigrationSeams seams = selka::test::scripted_seams(clock_seconds, observe);
    const selka::TwinLocal home = world.home();
    auto migrated =
        selka::run_channel_migration(world.data_dir().string(), home, device_id, "/nonexistent", seams);
    if (!migrated) {
        std::printf("%s\n", migrated.error().c_str());
        return kMigrationFailed;
    }
    std::printf("ok %llu %llu\n", static_cast<unsigned long long>(*migrated),
                static_cast<unsigned long long>(boundaries));
    return 0;
}
