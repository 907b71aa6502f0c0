// The roaming folder the application data directory lives in.
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace selka {
namespace {

// Runs roaming_app_data_folder against six settings of XDG_CONFIG_HOME and HOME. An absolute
// XDG_CONFIG_HOME is taken as it stands; a relative, empty or unset one falls back to ".config"
// below HOME. When HOME is not absolute either, the result is an error with a fixed message.
TEST(RoamingAppDataFolder, FollowsXdgConfigHomeThenHome) {
    struct Case {
        const char* name;
        const char* xdg_config_home; // null: unset
        const char* home;
        const char* expected; // null: unknown
    };
    const Case cases[] = {
        {"an absolute XDG_CONFIG_HOME", "/x/config", "/home/owner", "/x/config"},
        {"a relative XDG_CONFIG_HOME is ignored", "config", "/home/owner", "/home/owner/.config"},
        {"an empty XDG_CONFIG_HOME is ignored", "", "/home/owner", "/home/owner/.config"},
        {"no XDG_CONFIG_HOME", nullptr, "/home/owner", "/home/owner/.config"},
        {"a relative HOME is no home", nullptr, "home/owner", nullptr},
        {"neither", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        test::ScopedEnv env;
        // Null and "" take different paths, since an unset variable and an empty one are separate
        // rows. Both variables are settled on every pass, so no row depends on the environment the
        // test started in.
        if (c.xdg_config_home != nullptr)
            env.set("XDG_CONFIG_HOME", c.xdg_config_home);
        else
            env.unset("XDG_CONFIG_HOME");
        if (c.home != nullptr)
            env.set("HOME", c.home);
        else
            env.unset("HOME");
        auto folder = roaming_app_data_folder();
        // Null is handled first because it cannot be compared with a string as a path.
        if (c.expected == nullptr) {
            ASSERT_FALSE(folder) << c.name;
            EXPECT_EQ(folder.error().message,
                      "unknown path: neither XDG_CONFIG_HOME nor HOME names an absolute directory")
                << c.name;
        } else {
            ASSERT_TRUE(folder) << c.name;
            EXPECT_EQ(folder->string(), c.expected) << c.name;
        }
    }
}

} // namespace
} // namespace selka
