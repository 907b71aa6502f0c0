#include "platform/thread.hpp"

#include <pthread.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/one_shot.hpp"

namespace selka {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// More address space than any machine can reserve: the system refuses the thread.
constexpr std::size_t kUnreservableStack = std::size_t{1} << 44;

std::size_t current_stack_bytes() {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&attributes, &size);
    ::pthread_attr_destroy(&attributes);
    return size;
}

std::string current_thread_name() {
    std::array<char, 64> name{};
    if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return "<unknown>";
    return name.data();
}

TEST(OneOffThread, JoinHandsBackTheBodysValue) {
    auto thread = start_thread({}, [] { return std::make_unique<std::string>("context"); });
    ASSERT_TRUE(thread) << thread.error().message();
    auto value = std::move(*thread).join();
    ASSERT_TRUE(value);
    EXPECT_EQ(**value, "context");
}

TEST(OneOffThread, ReservesTheStackItWasGiven) {
    struct Case {
        const char* name;
        ThreadOptions options;
        std::size_t at_least;
    };
    const Case cases[] = {
        {"default is 2 MiB", {}, 2 * kMiB},
        // Larger than the process's default thread stack, so only a reservation that
        // was really applied passes.
        {"an explicit 24 MiB", {"", 24 * kMiB}, 24 * kMiB},
    };
    for (const auto& c : cases) {
        auto thread = start_thread(c.options, [] { return current_stack_bytes(); });
        ASSERT_TRUE(thread) << c.name;
        auto size = std::move(*thread).join();
        ASSERT_TRUE(size) << c.name;
        EXPECT_GE(*size, c.at_least) << c.name;
    }
}

TEST(OneOffThread, LongNamesAreShortenedToHeadAndTail) {
    struct Case {
        const char* given;
        const char* os_name;
    };
    const Case cases[] = {
        {"context-create", "context-create"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"selka-module-writer-12", "selka-m~iter-12"},
        {"generated-context-creation", "generat~reation"},
        // Two-byte characters are never cut in half: 6 + 1 + 8 bytes.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9~\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_thread_name(c.given), c.os_name) << c.given;
        EXPECT_LE(os_thread_name(c.given).size(), kThreadNameMaxBytes) << c.given;
    }
}

TEST(OneOffThread, TheThreadCarriesItsName) {
    auto thread = start_thread({"selka-module-writer-12"}, [] { return current_thread_name(); });
    ASSERT_TRUE(thread);
    auto name = std::move(*thread).join();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "selka-m~iter-12");
}

TEST(OneOffThread, AnEscapedExceptionIsAFailedTaskAndReleasesWhatTheBodyOwned) {
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    auto thread =
        start_thread({}, [owned = std::move(owned)]() -> int { throw std::runtime_error("broken"); });
    ASSERT_TRUE(thread);
    auto result = std::move(*thread).join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(watch.expired());
}

TEST(OneOffThread, AReleasedThreadRunsOnToItsEnd) {
    auto [sender, receiver] = make_one_shot<int>();
    auto thread = start_thread({}, [sender = std::move(sender)]() mutable { std::move(sender).send(42); });
    ASSERT_TRUE(thread);
    std::move(*thread).release();
    auto message = receiver.receive_for(30s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, 42);
}

TEST(OneOffThread, ARefusedStartRunsNothingAndReleasesTheBody) {
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    bool ran = false;
    auto thread = start_thread({"", kUnreservableStack}, [&ran, owned = std::move(owned)] { ran = true; });
    ASSERT_FALSE(thread);
    EXPECT_NE(thread.error().error_number, 0);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

TEST(OneOffThread, StarterThatCannotGoOnThrowsTheSpawnFailure) {
    try {
        started_or_throw(start_thread({"", kUnreservableStack}, [] {}));
        FAIL() << "the refused start did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("failed to spawn thread: ", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find("(os error "), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace selka
