#include "onboarding/channel_migration.hpp"

namespace selka {

tl::expected<std::uint64_t, std::string> run_channel_migration(bool, std::string_view, const TwinLocal&,
                                                               std::string_view, std::string_view) {
    // This build copies nothing yet. The migration never writes into, renames or
    // removes anything of the other edition, so its data waits intact for the first
    // start that can migrate it; start-up goes on as after "nothing to migrate".
    return 0;
}

} // namespace selka
