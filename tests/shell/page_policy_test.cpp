// The policy a served page carries: the application's policy with the page's hash
// sources in their directives.
#include "context/page_policy.hpp"

#include <gtest/gtest.h>

#include "context/app_context.hpp"

namespace selka {
namespace {

// Checks page_content_security_policy twice: on literal policies and hashes, then on the policy
// and page hashes that build_app_context yields from the embedded assets. Whole strings are
// compared, so directive order, spacing and source order all count. A hash goes behind the sources
// its directive already has, and the style hash listed between two script hashes does not disturb
// script-src.
TEST(PagePolicy, AddsEachHashToItsDirectiveInOrder) {
    const CspHash hashes[] = {
        {CspHashKind::Script, "'sha256-one'"},
        {CspHashKind::Style, "'sha256-style'"},
        {CspHashKind::Script, "'sha256-two'"},
    };
    EXPECT_EQ(
        page_content_security_policy("default-src 'self'; script-src 'self'; style-src 'self'", hashes),
        "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'; style-src 'self' 'sha256-style'");
    EXPECT_EQ(page_content_security_policy("default-src 'self'", hashes), "default-src 'self'")
        << "no directive is made up";
    EXPECT_EQ(page_content_security_policy("script-src 'self'", {}), "script-src 'self'");
}

TEST(PagePolicy, TheMainPageGetsEveryScriptHashOfTheAssetSet) {
    AppContext context = build_app_context(embedded_asset_set());
    std::string policy =
        page_content_security_policy(context.config.security.csp, context.assets.page_hashes("/index.html"));
    std::string expected_script_src = "script-src 'self'";
    for (const CspHash& hash : context.assets.script_hashes())
        expected_script_src.append(" ").append(hash.source);
    // The style-src here carries no hash, so a style hash among this page's hashes would fail the
    // comparison; under CSP it would also make browsers ignore 'unsafe-inline'.
    EXPECT_EQ(policy, "default-src 'self'; " + expected_script_src +
                          "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                          "connect-src ipc: ipc://localhost; media-src 'self' blob:");
}

} // namespace
} // namespace selka
