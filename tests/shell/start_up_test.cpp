/*
 * Checks start-up at two levels: building the application context on a thread of its own, and the
 * whole process entry, which runs in a death-test child because it ends the process. The builder
 * is handed in as a callable, so a test can make it record its thread, throw, or exit with a
 * telltale status. From the child, the evidence is its exit status and its exact stderr text.
 */
#include "shell/start_up.hpp"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace selka {
namespace {

struct ThreadFacts {
    std::size_t stack_bytes = 0;
    std::string name;
};

ThreadFacts current_thread_facts() {
    ThreadFacts facts;
    pthread_attr_t attributes;
    // Success is what initialises the attribute object, so it is read and destroyed only then; on
    // failure stack_bytes stays 0 and the size expectation fails.
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &facts.stack_bytes);
        ::pthread_attr_destroy(&attributes);
    }
    std::array<char, 64> name{};
    if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) == 0) facts.name = name.data();
    return facts;
}

std::optional<std::string> runtime_present() {
    return "2.50.6";
}

TEST(ContextThread, BuildsTheContextOnAnAmpleNamedThread) {
    ThreadFacts seen;
    pthread_t builder_thread{};
    auto context = build_context_on_thread(
        [&](AssetSet assets) {
            // These writes happen on the builder's thread; the test reads them after
            // build_context_on_thread has returned.
            seen = current_thread_facts();
            builder_thread = ::pthread_self();
            return build_app_context(assets);
        },
        embedded_asset_set());
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_GE(seen.stack_bytes, std::size_t{8} * 1024 * 1024);
    // Linux keeps at most 15 characters of a thread name; this one has 14, so it comes back whole.
    EXPECT_EQ(seen.name, "context-create");
    EXPECT_FALSE(::pthread_equal(builder_thread, ::pthread_self()));
    EXPECT_EQ(context->config.identity.identifier, "org.ormin.selka.sprig");
}

TEST(ContextThread, AnAbortedBuilderGivesTheCreationFailure) {
    auto context = build_context_on_thread([](AssetSet) -> AppContext { throw std::runtime_error("broken"); },
                                           embedded_asset_set());
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message, "the generated application context failed during creation");
}

class ProcessEntry : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, which matters as start-up creates threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessEntry, AnAbortedContextBuilderIsAFatalStopWith101) {
    StartUp start_up{runtime_present, [](AssetSet) -> AppContext { throw std::runtime_error("broken"); },
                     embedded_asset_set()};
    EXPECT_EXIT(run_process({}, start_up), ::testing::ExitedWithCode(101),
                "^the generated application context failed during creation\n$");
}

TEST_F(ProcessEntry, TheProbeEndsTheProcessBeforeAnyContextIsBuilt) {
    // A builder that ran would end the process with 77 instead.
    StartUp start_up{runtime_present, [](AssetSet) -> AppContext { std::_Exit(77); }, embedded_asset_set()};
    std::vector<std::string_view> args{"--ormin-webview2-probe"};
    EXPECT_EXIT(run_process(args, start_up), ::testing::ExitedWithCode(0), "^$");
    // One more argument, even an empty one, turns status 0 into 20, still silent and still without
    // reaching the builder.
    std::vector<std::string_view> further{"--ormin-webview2-probe", ""};
    EXPECT_EXIT(run_process(further, start_up), ::testing::ExitedWithCode(20), "^$");
}

TEST_F(ProcessEntry, AnyOtherCommandLineBuildsTheContextAndStartsTheShell) {
    // Without a display the shell cannot be built: the fatal stop shows that start-up got
    // past the probe and the context to the shell.
    test::ScopedEnv env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    StartUp start_up{runtime_present, build_app_context, embedded_asset_set()};
    // The probe flag stands second here, so it does not count as a probe.
    std::vector<std::string_view> args{"x", "--ormin-webview2-probe"};
    EXPECT_EXIT(run_process(args, start_up), ::testing::ExitedWithCode(101),
                "^ORMIN.SELKA failed to start: cannot open display: \n$");
}

} // namespace
} // namespace selka
