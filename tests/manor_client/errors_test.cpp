#include "manor_client/errors.hpp"

#include <gtest/gtest.h>

namespace selka {
namespace {

TEST(ManorError, DisplaysWordColonText) {
    struct Case {
        ManorError error;
        const char* shown;
    };
    const Case cases[] = {
        {ManorError::manor_offline("connect refused"), "MANOR_OFFLINE: connect refused"},
        {ManorError::fake_manor("key mismatch"), "FAKE_MANOR: key mismatch"},
        {ManorError::revoked(), "REVOKED"},
        {ManorError::repair_required("credential expired"), "REPAIR_REQUIRED: credential expired"},
        {ManorError::refused(""), "REFUSED: "},
        {ManorError::protocol("bad json"), "PROTOCOL: bad json"},
        {ManorError::local("device not paired"), "LOCAL: device not paired"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.shown);
}

} // namespace
} // namespace selka
