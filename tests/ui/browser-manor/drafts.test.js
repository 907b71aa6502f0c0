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
