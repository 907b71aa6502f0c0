// The exchange strip's projection and the directive words inside the real window: the
// application's own page from the embedded assets loads both scripts and the strip's
// sheet, and WebKitGTK's engine gives the same words as node and Chromium do.
#include <string>

#include <gtest/gtest.h>

#include "hub_page_fixture.hpp"
#include "platform/json_full.hpp"

namespace selka {
namespace {

using nlohmann::json;

using ExchangeWindow = test::HubPageWindow;

struct Case {
    const char* name;
    const char* script; // the body of an async function in the page
    json expected;
};

// Message 1 was answered by 2; message 3 is being answered now, with a web countdown
// that started two seconds before the clock passed in, and a provisional answer
// repeating answer 2.
constexpr const char* kExchangeEvents = R"js(
    const at = 1767258000;
    const events = [
      { seq: 1, type: 'user.message.committed', text: 'Is the build box up?' },
      { seq: 2, type: 'selka.response.committed', reply_to: 1, text: 'It was restarted on Monday.' },
      { seq: 3, type: 'user.message.committed', text: 'And now?' },
      { seq: 4, schema: 'ormin.selka.exchange.v1', type: 'selka.exchange.phase', turn_id: 't3',
        reply_to: 3, phase: 'web_countdown', countdown: 3, at },
      { seq: 5, schema: 'ormin.selka.exchange.v1', type: 'selka.exchange.provisional', turn_id: 't3',
        reply_to: 3, text: 'It was restarted on Monday.',
        basis: { kind: 'prior_answer', verified: false, reply_to: 1, answer_seq: 2 } },
    ];
)js";

TEST_F(ExchangeWindow, ThePageLoadsTheScriptsAndTheSheetAndGivesTheirWords) {
    ASSERT_EQ(page(R"js(
        return {
          exchange: Object.isFrozen(window.SelkaExchange) && typeof window.SelkaExchange.project,
          words: Object.isFrozen(window.SelkaDirectiveWords) && typeof window.SelkaDirectiveWords.describe,
          sheet: Array.from(document.styleSheets).some(
              (sheet) => (sheet.href || '').endsWith('/exchange-cycle.css') && sheet.cssRules.length > 0),
        };
    )js"),
              (json{{"exchange", "function"}, {"words", "function"}, {"sheet", true}}));

    const Case cases[] = {
        {"a web countdown two seconds in, with a provisional answer",
         R"js(
            const view = SelkaExchange.project(events, 'current', (at + 2) * 1000);
            return [view.active, view.busy, view.label, view.provisional, view.reply_to];
         )js",
         json::array({true,
                      true,
                      "Surfing for a better answer in 1… hang tight!",
                      {{"text", "It was restarted on Monday."},
                       {"label", "From existing context · checking recent sources"}},
                      3})},
        {"a cancel stops the turn whatever follows",
         R"js(
            events.push({ seq: 6, type: 'selka.turn.cancelled', reply_to: 3, turn_id: 't3' },
                        { seq: 7, schema: 'ormin.selka.exchange.v1', type: 'selka.exchange.phase',
                          turn_id: 't3', reply_to: 3, phase: 'answering', at });
            const view = SelkaExchange.project(events, 'current', at * 1000);
            return [view.active, view.busy, view.label, view.provisional];
         )js",
         json::array({false, false, "Stopped.", nullptr})},
        {"the proposal to look through canon",
         R"js(
            return SelkaDirectiveWords.describe(
                { verb: 'PROPOSE', args: { action: 'fs.list', target: 'canon:ui', risk: 'read_only' } });
         )js",
         {{"text", "Look through ui in canon · read only"},
          {"title", "Look through ui in canon · read only. Waiting for your yes in the Quarry window; "
                    "nothing has run."}}},
        {"a why holding a shell flag gives way to the plan",
         R"js(
            return SelkaDirectiveWords.describe({ verb: 'ASK',
                args: { action: 'service.restart', target: 'svc:nginx', why: 'restart --force' } }).text;
         )js",
         "Restart nginx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page(std::string(kExchangeEvents) + c.script), c.expected) << c.name;
}

} // namespace
} // namespace selka
