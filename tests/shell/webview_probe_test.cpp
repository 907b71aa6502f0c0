/*
 * Checks the early probe that turns the command line into an exit code, and the version query
 * behind it. The table runs each argument list through the probe with a fake query, which supplies
 * a chosen version and records whether it was called. The last test asks the linked webview
 * library itself, without a fake.
 */
#include "shell/webview_probe.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace selka {
namespace {

// The switch counts only as an exact, case-sensitive match in first place. Once it matches, a
// further argument gives 20 before any query, and a failed or blank version gives 20 after one.
TEST(WebviewProbe, AnswersOnlyTheExactSwitchAsFirstArgument) {
    struct Case {
        const char* name;
        std::vector<std::string_view> args;
        std::optional<std::string> version; // what the query answers; nullopt: it fails
        std::optional<int> exit_code;       // nullopt: not the probe, the application starts
        bool queried;
    };
    const Case cases[] = {
        {"no arguments", {}, "2.50.6", std::nullopt, false},
        {"the switch alone, runtime present", {"--ormin-webview2-probe"}, "2.50.6", 0, true},
        {"the switch alone, query fails", {"--ormin-webview2-probe"}, std::nullopt, 20, true},
        {"empty version", {"--ormin-webview2-probe"}, "", 20, true},
        {"white-space version", {"--ormin-webview2-probe"}, " \t\n", 20, true},
        {"Unicode white-space version", {"--ormin-webview2-probe"}, "\u3000\u00a0\u2028", 20, true},
        {"version with white space around", {"--ormin-webview2-probe"}, " 2.50.6\n", 0, true},
        {"a further argument", {"--ormin-webview2-probe", "x"}, "2.50.6", 20, false},
        {"a further empty argument", {"--ormin-webview2-probe", ""}, "2.50.6", 20, false},
        {"the switch second", {"x", "--ormin-webview2-probe"}, "2.50.6", std::nullopt, false},
        {"another letter case", {"--Ormin-webview2-probe"}, "2.50.6", std::nullopt, false},
        {"all upper case", {"--ORMIN-WEBVIEW2-PROBE"}, "2.50.6", std::nullopt, false},
        {"something appended", {"--ormin-webview2-probex"}, "2.50.6", std::nullopt, false},
        {"a value attached", {"--ormin-webview2-probe=1"}, "2.50.6", std::nullopt, false},
        {"a prefix only", {"--ormin-webview2"}, "2.50.6", std::nullopt, false},
    };
    for (const auto& c : cases) {
        bool queried = false;
        WebviewVersionQuery query = [&] {
            queried = true;
            return c.version;
        };
        // Comparing the optionals keeps "not the probe" (nullopt) apart from a successful probe,
        // whose exit code is 0.
        EXPECT_EQ(run_webview2_probe(c.args, query), c.exit_code) << c.name;
        EXPECT_EQ(queried, c.queried) << c.name;
    }
}

// MatchesRegex must match the whole string, so a suffix after the third number fails too.
TEST(WebviewProbe, TheLinkedRuntimeReportsItsVersion) {
    std::optional<std::string> version = linked_webview_version();
    ASSERT_TRUE(version);
    EXPECT_THAT(*version, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

} // namespace
} // namespace selka
