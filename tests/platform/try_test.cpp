#include "platform/try.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace selka {
namespace {

struct Failure {
    std::string what;
};

tl::expected<std::unique_ptr<int>, Failure> make(int v) {
    if (v < 0) return tl::make_unexpected(Failure{"negative"});
    return std::make_unique<int>(v);
}

tl::expected<void, Failure> check(int v) {
    if (v == 0) return tl::make_unexpected(Failure{"zero"});
    return {};
}

tl::expected<int, Failure> doubled(int v) {
    TRY(check(v));
    auto owned = TRY(make(v)); // move-only values come out whole
    return *owned * 2;
}

TEST(Try, ReturnsTheFirstErrorOrYieldsTheValue) {
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_EQ(doubled(0).error().what, "zero");
    EXPECT_EQ(doubled(-1).error().what, "negative");
}

} // namespace
} // namespace selka
