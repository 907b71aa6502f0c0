#pragma once

// A small zone database for the profile's tests: "Europe/Berlin" and "Etc/UTC" as files,
// "UTC" as a link to "Etc/UTC" (as systems ship it), and "Europe" itself a directory.

#include <filesystem>
#include <fstream>

#include "profile/profile_values.hpp"
#include "support/temp_dir.hpp"

namespace selka::test {

class ZoneFixture {
public:
    ZoneFixture() {
        const auto root = dir_.path();
        std::filesystem::create_directories(root / "Europe");
        std::filesystem::create_directories(root / "Etc");
        std::ofstream(root / "Europe" / "Berlin") << "TZif";
        std::ofstream(root / "Etc" / "UTC") << "TZif";
        std::filesystem::create_symlink("Etc/UTC", root / "UTC");
    }

    ZoneRules rules() const { return ZoneRules{.root = dir_.path().string()}; }
    // A database root that does not exist.
    ZoneRules missing() const { return ZoneRules{.root = (dir_.path() / "absent").string()}; }

private:
    TempDir dir_{"selka-zones"};
};

} // namespace selka::test
