// The conversation navigator inside the real window: the application's own page from
// the embedded assets loads conversation-navigator.js, and WebKitGTK's digest service
// gives the same stable identifiers that the node suite holds (the known values of
// tests/ui/fixtures/conversation-navigator-cases.js).
#include <string>

#include <gtest/gtest.h>

#include "hub/hub_page_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;

using NavigatorWindow = test::HubPageWindow;

struct Case {
    const char* name;
    const char* script; // the body of an async function in the page
    json expected;
};

TEST_F(NavigatorWindow, ThePageLoadsTheNavigatorAsOneFrozenGlobal) {
    // A script that threw while loading would have published nothing.
    EXPECT_EQ(page(R"js(
        const N = window.SelkaConversationNavigator;
        return { frozen: Object.isFrozen(N), members: Object.keys(N || {}), digest: typeof crypto.subtle.digest };
    )js"),
              (json{{"frozen", true},
                    {"members",
                     {"MODES", "visible", "validId", "messageKey", "parseUtc", "stableId", "eventOrder",
                      "buildIndex", "catalogRows", "step", "createNitro", "resolveJump"}},
                    {"digest", "function"}}));
}

TEST_F(NavigatorWindow, StableIdentifiersInWebKitAreTheOnesNodeExpects) {
    const Case cases[] = {
        {"an anchor of a chat turn",
         R"js(return SelkaConversationNavigator.stableId('a1-',
                ['current', 'CHAT_TURN', 'CHAT_EVENT', 'seq:1', 'index-g1-1-SELKA']);)js",
         "a1-b7256b3b57febd975a6b03bf"},
        {"evidence whose source id is itself JSON text",
         R"js(return SelkaConversationNavigator.stableId('evr1-',
                ['WORK_EVENT', '["turn-1","op-1","ev-1"]', 'g1']);)js",
         "evr1-daa7b50966f740f64564f5da"},
        {"parts beyond ASCII, an astral character among them",
         R"js(return SelkaConversationNavigator.stableId('evt1-',
                ['SELKA', 'thread-\u00fc', 'CHAT_TURN', 'CHAT_EVENT', 'm-\u{1F600}', 'g1']);)js",
         "evt1-cf18f10bcc2a5fa4fd6cb42e"},
        {"no parts at all", R"js(return SelkaConversationNavigator.stableId('x-', []);)js",
         "x-4f53cda18c2baa0c0354bb5f"},
        {"a lone surrogate is refused",
         R"js(try { await SelkaConversationNavigator.stableId('a1-', ['x\uD800']); return 'hashed'; }
              catch (e) { return e.message; })js",
         "navigator:hash_unavailable"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page(c.script), c.expected) << c.name;
}

} // namespace
} // namespace selka
