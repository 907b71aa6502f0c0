'use strict';
// The composer and the drafts outbox through the application's real dispatcher on a
// prepared home, with this device paired to the stand-in Manor on 127.0.0.1:7433:
// sending saves a real sealed draft, the page without a routing session pauses it with
// nothing sent, the native routing's refusal pauses it the same way once the routing
// panel is on the page, "Discard" empties the outbox, and once Forever is granted the
// turn reaches the Manor and the draft is cleared.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { closeWalkthrough, startPairedStandin } = require('../lib/paired-standin.js');
const { until: untilRead } = require('../lib/poll.js');
const { invokeFromPage: invoke } = require('../harness');

const STAYS = 'Your draft stays here; later queued drafts are paused.';
// A page whose routing panel never came: no route session.
const NO_ROUTING_PANEL = 'window.SelkaRoutingPanel = Object.freeze({ mount() { return null; }, refresh() {} });';

const screen = (page) =>
  page.evaluate(() => {
    const walkthrough = document.getElementById('selka-onboarding-root');
    return {
      view: document.body.dataset.selkaView || null,
      label: document.getElementById('conn').textContent,
      walkthrough: Boolean(walkthrough) && !walkthrough.hidden,
      session: typeof window.SelkaNativeRouteSession === 'object',
      input: document.getElementById('input').value,
      drafts: Array.from(document.querySelectorAll('#drafts .draft'), (row) => ({
        id: row.dataset.draftId,
        text: row.querySelector('p').textContent,
        feedback: row.querySelector('.draft-feedback') ? row.querySelector('.draft-feedback').textContent : null,
      })),
    };
  });

describe('the drafts outbox against the stand-in Manor', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let manor;
  let browser;
  let page;

  async function until(predicate, what) {
    const last = await untilRead(() => screen(page), predicate, 2000);
    assert.ok(predicate(last), `${what}: ${JSON.stringify(last)}`);
    return last;
  }

  const outbox = async () => (await invoke(page, 'app_state')).resolved.drafts;
  const turnsSent = async () =>
    (await manor.control('routing')).exchanges
      .filter((exchange) => exchange.request.schema === 'RC_SEND_TURN_V1')
      .map((exchange) => exchange.request.client_message_id);

  // The conversation on the paired device; the walk-through that opens over a completed
  // setup is closed for later, as the owner would.
  async function openConversation({ routingPanel = true } = {}) {
    await page?.close();
    page = await browser.newPage();
    if (!routingPanel) {
      await page.route('**/routing-panel.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: NO_ROUTING_PANEL }));
    }
    await harness.attach(page);
    await page.goto(harness.url('/index.html?context=selka'), { waitUntil: 'load' });
    await until((s) => s.view === 'view-realm' && s.label === 'Manor ready' && s.walkthrough, 'the realm and the walk-through');
    await closeWalkthrough(page);
    return screen(page);
  }

  async function send(text) {
    await page.fill('#input', text);
    await page.press('#input', 'Enter');
  }

  async function discard(id) {
    await page.click(`#drafts .draft[data-draft-id="${id}"] .draft-discard`);
    await until((s) => !s.drafts.some((row) => row.id === id), 'discarded');
  }

  before(async () => {
    ({ harness, manor, browser, page } = await startPairedStandin());
  });

  after(async () => {
    await browser?.close();
    await manor?.close();
    await harness?.close();
  });

  it('pauses a saved draft with nothing sent, with and without the routing panel, and discards it', async () => {
    const cases = [
      // [name, routing panel on the page, the notice]
      ['no route session', false, 'Conversation routing is not available in this build yet. Nothing was sent.'],
      ['no consent', true, 'Choose where this turn may go. Nothing was sent.'],
    ];
    for (const [name, routingPanel, notice] of cases) {
      const opened = await openConversation({ routingPanel });
      assert.equal(opened.session, routingPanel, `${name}: the route session`);
      await send(name);
      const paused = await until((s) => s.drafts.some((row) => row.text === name && row.feedback !== null), `${name}: paused`);
      const row = paused.drafts.find((item) => item.text === name);
      assert.equal(row.feedback, `${notice} ${STAYS}`, name);
      assert.equal(paused.input, '', `${name}: the composer cleared`);
      const saved = await outbox();
      assert.deepEqual(saved.map((entry) => [entry.client_msg_id, entry.state, entry.text]), [[row.id, 'LOCAL_DRAFT_NOT_SENT', name]], name);
      assert.deepEqual(await turnsSent(), [], `${name}: nothing was sent`);
      await discard(row.id);
      assert.deepEqual(await outbox(), [], `${name}: the outbox is empty`);
    }
  });

  it('keeps the transcript readable and the choice and the composer in view while a draft waits for a routing choice', async () => {
    // The window sizes an owner met it in; the routing panel at its full size beside the draft.
    for (const [width, height] of [[1200, 680], [1024, 700], [1366, 768]]) {
      const name = `${width}×${height}`;
      await openConversation();
      await page.setViewportSize({ width, height });
      await send(name);
      const paused = await until((s) => s.drafts.some((row) => row.text === name && row.feedback !== null), `${name}: paused`);
      const id = paused.drafts.find((row) => row.text === name).id;
      const seen = await untilRead(
        () =>
          page.evaluate(() => {
            // An element is in view when it lies inside the window and nothing else is
            // drawn over its middle.
            const inView = (element) => {
              if (!element) return false;
              const box = element.getBoundingClientRect();
              if (box.height === 0 || box.top < 0 || box.bottom > window.innerHeight) return false;
              const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
              return top !== null && (top === element || element.contains(top));
            };
            const panel = document.getElementById('routing-panel');
            return {
              beside: panel.classList.contains('beside-drafts'),
              thread: document.getElementById('thread').getBoundingClientRect().height,
              input: inView(document.getElementById('input')),
              send: inView(document.getElementById('btn-send')),
              choice: inView(panel.querySelector('.rp-choice:not([disabled])')),
              draft: inView(document.querySelector('#drafts .draft p')),
              // Drawers and the trace dock stop above the drafts and the choice, not
              // only above the composer: what they stop at is the transcript's foot.
              clear: (() => {
                const lane = document.querySelector('.selka-conversation-lanes').getBoundingClientRect();
                const foot = document.getElementById('thread').getBoundingClientRect().bottom;
                const clearance = parseFloat(document.querySelector('.workspace').style.getPropertyValue('--selka-composer-clearance'));
                return Math.abs(clearance - (lane.bottom - foot)) <= 1;
              })(),
              kids: Array.from(document.querySelector('.conversation').children).filter((e) => e.checkVisibility()).map((e) => [e.id || e.className, Math.round(e.getBoundingClientRect().top), Math.round(e.getBoundingClientRect().height)]),
            };
          }),
        (v) => v.beside && v.choice && v.clear,
        2000,
      );
      if (process.env.SELKA_TEST_ARTEFACTS) await page.screenshot({ path: `${process.env.SELKA_TEST_ARTEFACTS}/draft-waits-${width}x${height}.png` });
      assert.deepEqual(
        { beside: seen.beside, input: seen.input, send: seen.send, choice: seen.choice, draft: seen.draft, clear: seen.clear },
        { beside: true, input: true, send: true, choice: true, draft: true, clear: true },
        `${name}: ${JSON.stringify(seen)}`,
      );
      assert.ok(seen.thread >= 100, `${name}: the transcript keeps ${seen.thread}px`);
      await discard(id);
    }
  });

  it('sends the turn once Forever is granted, and clears the draft', async () => {
    await openConversation();
    const state = (await invoke(page, 'selka_routing_state_get', { input: {} })).resolved;
    const granted = await invoke(page, 'selka_routing_consent_set', { input: { choice: 'FOREVER', expected_route: state.manor_state.active_route } });
    assert.equal(granted.resolved?.value?.current_consent, 'FOREVER', JSON.stringify(granted));
    await send('What is on the schedule today?');
    await untilRead(turnsSent, (sent) => sent.length === 1, 2000);
    const cleared = await until((s) => s.drafts.length === 0 && s.input === '', 'the draft cleared');
    assert.deepEqual(cleared.drafts, []);
    assert.deepEqual(await outbox(), []);
    const log = await manor.control('routing');
    assert.deepEqual(Object.values(log.sends_per_turn), [1], 'sent once');
  });
});
