// The per-type state registry.
#include "platform/shell/state_registry.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace selka::shell {
namespace {

struct CoreSetup {
    static constexpr std::string_view kManagedName = "ormin_selka::CoreSetup";
    std::string directory;
};

struct Modules {
    // The fatal stop for a missing type prints this text, so the death test's pattern depends on
    // it.
    static constexpr std::string_view kManagedName = "ormin_selka::Modules";
    int host = 0;
};

TEST(StateRegistry, KeepsOneObjectPerTypeAndNeverReplacesIt) {
    StateRegistry registry;
    EXPECT_EQ(registry.try_get<CoreSetup>(), nullptr);
    EXPECT_TRUE(registry.manage(CoreSetup{"/first"}));
    // A second object of a managed type is refused with false, and the first one stays: the
    // directory read back is still /first.
    EXPECT_FALSE(registry.manage(CoreSetup{"/second"}));
    ASSERT_NE(registry.try_get<CoreSetup>(), nullptr);
    EXPECT_EQ(registry.get<CoreSetup>().directory, "/first");
    EXPECT_EQ(registry.try_get<Modules>(), nullptr);
    // Taken before another type is added, to show that growth of the registry does not move the
    // objects it already holds.
    CoreSetup* before = &registry.get<CoreSetup>();
    EXPECT_TRUE(registry.manage(Modules{3}));
    EXPECT_EQ(&registry.get<CoreSetup>(), before) << "a reference stays valid";
    EXPECT_EQ(registry.get<Modules>().host, 3);
}

TEST(StateRegistry, IsReadFromManyThreadsAtOnce) {
    StateRegistry registry;
    registry.manage(CoreSetup{"/core"});
    std::vector<std::thread> readers;
    // Eight threads increment this at once, so it must be atomic; 8 readers times 1000 lookups
    // gives 8000.
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] {
            for (int j = 0; j < 1000; ++j)
                if (registry.get<CoreSetup>().directory == "/core") ++found;
        });
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(found.load(), 8000);
}

TEST(StateRegistryDeathTest, AMissingTypeIsAFatalStopThatNamesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StateRegistry registry;
    // The registry is not empty, so the lookup has to fail on the type asked for.
    registry.manage(CoreSetup{});
    EXPECT_EXIT((void)registry.get<Modules>(), ::testing::ExitedWithCode(101),
                "^managed state missing: ormin_selka::Modules\n$");
}

} // namespace
} // namespace selka::shell
