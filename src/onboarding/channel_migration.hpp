#pragma once

// The migration of the other edition's data into this one, run once at every start
// before the managed state exists.

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "edition/twin_home.hpp"

namespace selka {

// The number of files migrated, or the failure text that stops start-up. With
// `enabled` false it succeeds at once and touches nothing.
tl::expected<std::uint64_t, std::string> run_channel_migration(bool enabled, std::string_view app_data_dir,
                                                               const TwinLocal& home,
                                                               std::string_view device_id,
                                                               std::string_view resource_dir);

} // namespace selka
