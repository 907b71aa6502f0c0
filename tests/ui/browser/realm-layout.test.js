'use strict';
// The page's layout at the window sizes an owner meets, on the real page in Chromium
// with scripted commands.
//
// The decision card and the "Needs you" card: at the window sizes an owner meets (1024×700 among them) every control of
// the card (the payload's "Details", the note box, "NOT NOW") lies inside the window
// once the rail is scrolled to it, with nothing over it and no scroll area but the
// rail's between it and the window; at 1024×700 the whole card fits the window; the
// payload is folded, not shown as raw text; and the rail's card reads the proposal's
// action as written.
//
// The work trace dock: its chip and its open layer one at a time, the layer over the
// transcript only (never over the conversation's head and its "Talking to" chips, nor
// the composer), and "Nothing collected" never over a list of lines.
//
// The composer: it keeps its place while a turn travels and its replies, its draft and
// the trace's "Response" chip come in above it, so a press aimed at the message field
// still lands on it.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { startHarness } = require('../harness');
const { until } = require('../lib/poll.js');
const { scenarioCommands } = require('../lib/scenario.js');
const { completedCore, coreAnswer } = require('../lib/core-setup-fixture.js');

const CLIENT = { channel: 'sprig', app_id: 'org.ormin.selka.sprig' };
const SUBSCRIPTION = 'selka-desktop-local-v1';
const THREAD = `manor-journal-${'a'.repeat(64)}`;
const NOW_S = Math.floor(Date.now() / 1000);
const ACTION = 'Send a reminder to water the plants at 19:00';

// The route a measured routing state names, under a consent that lets a turn leave.
const ROUTE = { brain: 'QIM', provider: 'stand-in', model_id: 'model-a', route_generation: 'gen-1' };
const ROUTED = {
  manor_available: true,
  manor_state: {
    active_route: ROUTE, target_brain: 'SONNET_5_5', target_available: true, guard_state: 'LIVE', flash_state: 'OFF',
    hands_state: 'CLOSED', model_id_verified: true,
    lease: { state: 'ACTIVE', lease_id: 'lease-1', started_at_utc: '2026-12-13T00:00:00Z', deadline_at_utc: '2026-12-20T00:00:00Z' },
  },
  current_consent: 'FOREVER', next_send_override: 'NONE', session_generation: 'session-1', thread_id: THREAD,
  thread_consent: 'NONE', consent_hold: false, pending_revocation: null, consent_retry_available: false,
  cloud_choices_enabled: true, turn_bindings: [],
};
const routingReply = (status, value, receipts = []) => ({
  failure_code: null, local_receipts: [], manor_receipts: receipts, manor_state: null, retry_allowed: false,
  safe_detail: null, status, value,
});

const connected = () => ({ approval_code: null, client: CLIENT, conn: 'Connected', core_build: false, device_id: 'd-1', drafts: [], manor_url: null });

function workspace() {
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  return {
    schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-1', availability: 'READY',
    subscription_id: SUBSCRIPTION, stream_seq: 1, journal_seq: 1, policy_version: 'selka-manor/v1',
    authorization_set_digest: 'ab12-cd34-ef56-0789', counts: { needs_you: 1 },
    thread_heads: [{ id: THREAD, context: 'selka', title: 'Selka', updated_at: NOW_S, last_sequence: 1, message_count: 0 }],
    life: { home: list(), work: list() },
  };
}

// One open proposal with every fact the card lists, its reason long enough to wrap.
const PROPOSAL = {
  proposal_id: 'prop-plants-1',
  payload_sha256: 'c'.repeat(64),
  payload: {
    description: 'Water the plants',
    action: ACTION,
    target: 'the balcony plants',
    changes: 'One reminder at 19:00 today',
    expires_at: '2026-12-31T19:00:00Z',
    authority_class: 'REMINDER',
    undo: 'Delete the reminder',
    risk: 'read_only',
    selka_reason: 'You asked to be reminded on dry evenings; tonight is the third without rain, and the forecast stays dry.',
  },
};

describe('the page layout at the sizes an owner meets', () => {
  let harness;
  let browser;
  const scripted = scenarioCommands();

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: scripted.commands, cache: true });
    browser = await launchBrowser({ viewport: { width: 1024, height: 700 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  it('keeps every control of the card reachable by scrolling the rail alone, and folds the payload', async () => {
    scripted.use({
      app_state: () => connected(),
      workspace_snapshot: () => ({ ok: true, workspace: workspace() }),
      thread_page: ({ threadId }) => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: threadId, events: [], has_more: false } }),
      poll: () => ({ ok: true, conn: 'Connected', status: {}, subscription_id: SUBSCRIPTION, head: 1, events: [] }),
      approval_state: () => ({ ok: true, events: [], queue: { schema: 'ormin.selka.desktop.open-proposals.v1', proposals: [PROPOSAL] } }),
    });
    const sizes = [
      // [name, width, height, context]
      ['1024×700 on Today', 1024, 700, 'today'],
      ['1024×700 in the conversation', 1024, 700, 'selka'],
      ['1200×680 in the conversation', 1200, 680, 'selka'],
      ['1366×768 on Today', 1366, 768, 'today'],
    ];
    for (const [name, width, height, context] of sizes) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.setViewportSize({ width, height });
      await harness.attach(page);
      await page.goto(harness.url(`/index.html?context=${context}`), { waitUntil: 'load' });
      await until(
        () => page.evaluate(() => document.querySelectorAll('#decision-pane .ap-card, #rail-needs-you .nr-card').length),
        (n) => n === 2,
        1500,
      );
      const layout = await page.evaluate(() => {
        const card = document.querySelector('#decision-pane .ap-card');
        card.scrollIntoView({ block: 'start' });
        const scrollers = [];
        for (let node = card.parentElement; node; node = node.parentElement) {
          const style = getComputedStyle(node);
          if (/(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight) scrollers.push(node.id || node.className);
        }
        const controls = {
          details: card.querySelector('.ap-payload-details > summary'),
          note: card.querySelector('.ap-note'),
          notNow: card.querySelector('.ap-not-now'),
        };
        const reach = {};
        for (const [key, element] of Object.entries(controls)) {
          // The owner scrolls the rail to the control; nothing else has to move.
          element.scrollIntoView({ block: 'nearest' });
          const box = element.getBoundingClientRect();
          const x = box.left + box.width / 2;
          const y = box.top + box.height / 2;
          const top = document.elementFromPoint(x, y);
          reach[key] = {
            box: [Math.round(box.left), Math.round(box.top), Math.round(box.right), Math.round(box.bottom), window.innerWidth, window.innerHeight],
            inside: box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth && box.bottom <= window.innerHeight,
            onTop: top === element || element.contains(top),
          };
        }
        const details = card.querySelector('.ap-payload-details');
        const rail = document.querySelector('#rail-needs-you .nr-card');
        const railBox = document.getElementById('activity-rail').getBoundingClientRect();
        const railRows = Array.from(rail.querySelectorAll('*'), (element) => element.textContent);
        return {
          scrollers,
          railBox: [railBox.top, railBox.bottom, document.getElementById('activity-rail').scrollTop, document.getElementById('activity-rail').scrollHeight, document.getElementById('activity-rail').clientHeight],
          reach,
          payloadFolded: details.open === false && !details.querySelector('pre').checkVisibility(),
          cardFits: card.getBoundingClientRect().height <= window.innerHeight,
          railShowsAction: railRows.some((text) => text.includes('Send a reminder to water the plants at 19:00')),
          railShowsCut: railRows.some((text) => /\b00\b/.test(text) && !text.includes('19:00')),
        };
      });
      if (process.env.SELKA_TEST_ARTEFACTS) {
        await page.screenshot({ path: `${process.env.SELKA_TEST_ARTEFACTS}/decision-card-${width}x${height}-${context}.png` });
      }
      assert.ok(layout.scrollers.length <= 1, `${name}: one scroll area at most, found ${JSON.stringify(layout.scrollers)}`);
      for (const [key, seen] of Object.entries(layout.reach)) {
        assert.deepEqual({ inside: seen.inside, onTop: seen.onTop }, { inside: true, onTop: true }, `${name}: ${key} at ${seen.box}, rail ${layout.railBox}`);
      }
      assert.equal(layout.payloadFolded, true, `${name}: the payload is folded`);
      assert.equal(layout.cardFits, true, `${name}: the card fits the window`);
      assert.equal(layout.railShowsAction, true, `${name}: the rail reads the action as written`);
      assert.equal(layout.railShowsCut, false, `${name}: no action cut at its last colon`);
      // Opened, the payload reads in full inside the card, still without a scroll area of its own.
      const opened = await page.evaluate(() => {
        const details = document.querySelector('#decision-pane .ap-payload-details');
        details.open = true;
        const pre = details.querySelector('pre');
        return { text: pre.textContent, scrolls: pre.scrollHeight > pre.clientHeight + 1 };
      });
      assert.equal(JSON.parse(opened.text).action, ACTION, name);
      assert.equal(opened.scrolls, false, `${name}: the payload has no scroll area of its own`);
      assert.deepEqual(errors, [], `${name}: no page error`);
      await page.close();
      harness.calls.length = 0;
    }
  });
  it('shows the work trace as a chip or as its layer over the transcript, one at a time', async () => {
    const work = (n, status) => {
      const iso = new Date((NOW_S - 60 + n) * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
      return {
        type: 'selka.work_event.committed', seq: n, stream_seq: n, thread_id: THREAD, at: NOW_S - 60 + n,
        work_event: {
          schema: 'SELKA_WORK_EVENT_V1', event_id: `ev-${n}`, conversation_id: THREAD, turn_id: 'turn-1', event_seq: n,
          operation_id: 'op-1', parent_operation_id: null, actor: { kind: 'AGENT', id: 'selka', display_name: 'Selka' },
          source: 'SELKA', verb: 'READ', status, target_host: null, target_resource: 'brief.md', started_at: iso,
          emitted_at: iso, finished_at: status === 'SUCCEEDED' ? iso : null, duration_ms: 1000, summary: 'Read the brief',
          privacy_scope: 'OWNER_VISIBLE', receipt_ref: status === 'SUCCEEDED' ? `quarry://receipt/rcpt-${n}` : null,
        },
      };
    };
    let polled = false;
    scripted.use({
      app_state: () => connected(),
      workspace_snapshot: () => ({ ok: true, workspace: workspace() }),
      thread_page: ({ threadId }) => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: threadId, events: [], has_more: false } }),
      poll: () => {
        const events = polled ? [] : [work(2, 'RUNNING'), work(3, 'SUCCEEDED')];
        polled = true;
        return { ok: true, conn: 'Connected', status: {}, subscription_id: SUBSCRIPTION, head: 3, events };
      },
      approval_state: () => ({ ok: true, events: [], queue: { schema: 'ormin.selka.desktop.open-proposals.v1', proposals: [] } }),
    });
    for (const [width, height] of [[1024, 700], [1200, 680], [1366, 768]]) {
      const name = `${width}×${height}`;
      polled = false;
      const page = await browser.newPage();
      await page.setViewportSize({ width, height });
      await harness.attach(page);
      await page.goto(harness.url('/index.html?context=selka'), { waitUntil: 'load' });
      await until(() => page.evaluate(() => Boolean(document.querySelector('.td-dock:not([hidden]) .td-chip'))), (ok) => ok, 1500);
      const read = () =>
        page.evaluate(() => {
          const box = (element) => {
            if (!element || !element.checkVisibility()) return null;
            const r = element.getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          };
          const overlaps = (a, b) => a !== null && b !== null && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
          const chip = box(document.querySelector('.td-chip'));
          const layer = box(document.querySelector('.td-layer'));
          const shown = chip || layer;
          const talking = Array.from(document.querySelectorAll('[data-chat-provider]'), box).filter(Boolean);
          const composer = box(document.getElementById('composer'));
          const collected = document.querySelector('.td-collected');
          return {
            chip: chip !== null,
            layer: layer !== null,
            overTalking: talking.some((b) => overlaps(shown, b)),
            overComposer: overlaps(shown, composer),
            nothingCollected: collected.checkVisibility() ? collected.textContent : null,
            lines: document.querySelectorAll('.td-lines .td-line').length,
          };
        });
      const closed = await until(read, (s) => s.chip, 6000);
      assert.deepEqual({ chip: closed.chip, layer: closed.layer, overTalking: closed.overTalking, overComposer: closed.overComposer }, { chip: true, layer: false, overTalking: false, overComposer: false }, `${name}: the chip`);
      await page.click('.td-chip');
      const open = await until(read, (s) => s.layer, 1500);
      assert.deepEqual(
        { chip: open.chip, layer: open.layer, overTalking: open.overTalking, overComposer: open.overComposer, nothingCollected: open.nothingCollected },
        { chip: false, layer: true, overTalking: false, overComposer: false, nothingCollected: null },
        `${name}: the layer`,
      );
      assert.ok(open.lines > 0, `${name}: the layer lists the lines`);
      if (process.env.SELKA_TEST_ARTEFACTS) await page.screenshot({ path: `${process.env.SELKA_TEST_ARTEFACTS}/trace-dock-open-${width}x${height}.png` });
      await page.close();
      harness.calls.length = 0;
    }
  });
  it('keeps the composer and its send button in place while a turn\'s replies and its "Response" chip come in', async () => {
    const TURN = 'turn-1';
    const DRAFT = '0000000000000001';
    // An answer of some paragraphs: more than the transcript has room for at either size.
    const ANSWER = 'The balcony plants had water on Tuesday; the forecast stays dry, so tonight is their turn. '.repeat(24);
    for (const [width, height] of [[1200, 680], [1366, 900]]) {
      const name = `${width}×${height}`;
      const outbox = [];
      const stream = [];
      let landed = null;
      scripted.use({
        app_state: () => ({ ...connected(), drafts: outbox.slice() }),
        save_draft: ({ text }) => {
          outbox.push({ client_msg_id: DRAFT, saved_at: NOW_S, state: 'LOCAL_DRAFT_NOT_SENT', text });
          return { ok: true, drafts: outbox.slice() };
        },
        discard_draft: () => {
          outbox.length = 0;
          return { ok: true, removed: true, drafts: [] };
        },
        workspace_snapshot: () => ({ ok: true, workspace: workspace() }),
        thread_page: ({ threadId }) => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: threadId, events: [], has_more: false } }),
        poll: ({ since } = {}) => {
          const events = stream.filter((e) => e.stream_seq > (Number.isFinite(since) ? since : 0));
          return { ok: true, conn: 'Connected', status: {}, subscription_id: SUBSCRIPTION, head: Math.max(1, ...stream.map((e) => e.stream_seq)), events };
        },
        approval_state: () => ({ ok: true, events: [], queue: { schema: 'ormin.selka.desktop.open-proposals.v1', proposals: [] } }),
        selka_routing_state_get: () => routingReply('OK', ROUTED),
        // The turn stays on its way, its draft listed, while the Manor's events for it
        // come in through the poll.
        selka_turn_send: ({ input }) => {
          stream.push(
            { seq: 2, stream_seq: 2, thread_id: THREAD, type: 'user.message.committed', turn_id: TURN, client_message_id: DRAFT, text: input.payload, at: NOW_S },
            { seq: 3, stream_seq: 3, thread_id: THREAD, type: 'selka.response.committed', turn_id: TURN, reply_to: 2, text: ANSWER, at: NOW_S },
          );
          return new Promise((resolve) => {
            landed = () => resolve(routingReply('TERMINAL', { turn_id: TURN, turn_result: { turn_id: TURN, payload_sha256: 'a'.repeat(64) } }, [{ receipt_id: 'rcpt-1' }]));
          });
        },
      });
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.setViewportSize({ width, height });
      await harness.attach(page);
      await page.goto(harness.url('/index.html?context=selka'), { waitUntil: 'load' });
      const read = () =>
        page.evaluate((answer) => {
          const place = (id) => {
            const box = document.getElementById(id).getBoundingClientRect();
            return { top: box.top, left: box.left };
          };
          const chip = document.querySelector('.td-chip');
          return {
            composer: place('composer'),
            send: place('btn-send'),
            routed: (document.getElementById('outbound-disclosure')?.textContent || '').startsWith('This turn leaves the machine'),
            drafts: document.getElementById('drafts').hidden ? 0 : document.querySelectorAll('#drafts .draft').length,
            answered: Array.from(document.querySelectorAll('#thread .message-body'), (body) => body.textContent).includes(answer),
            chip: chip && chip.checkVisibility() ? chip.querySelector('.td-chip-title').textContent : null,
          };
        }, ANSWER);
      // The page's fonts are in before the first measure: a late face would move the lines.
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      const before = await until(read, (s) => s.routed, 1500);
      assert.equal(before.routed, true, `${name}: the route is measured before the turn`);
      await page.fill('#input', 'Should I water the plants tonight?');
      await page.press('#input', 'Enter');
      const arriving = await until(read, (s) => s.drafts === 1 && s.answered && s.chip === 'Response', 6000);
      assert.deepEqual([arriving.drafts, arriving.answered, arriving.chip], [1, true, 'Response'], `${name}: the replies and the chip while the turn travels`);
      landed();
      const landedRead = await until(read, (s) => s.drafts === 0, 1500);
      assert.deepEqual([landedRead.drafts, landedRead.answered, landedRead.chip], [0, true, 'Response'], `${name}: the turn recorded`);
      const placeOf = ({ composer, send }) => ({ composer, send });
      assert.deepEqual(placeOf(arriving), placeOf(before), `${name}: the composer's place while the replies come in`);
      assert.deepEqual(placeOf(landedRead), placeOf(before), `${name}: the composer's place once the turn is recorded`);
      assert.deepEqual(errors, [], `${name}: no page error`);
      await page.close();
      harness.calls.length = 0;
    }
  });
  // The setup companion above the realm: one strip that covers no pane under it, at the
  // window sizes owners use in English and Arabic; its sources open as an opaque panel.
  it('keeps the companion one strip over no pane, its sources an opaque panel under it', async () => {
    scripted.use({
      app_state: () => connected(),
      selka_core_request: () => coreAnswer(completedCore()),
      workspace_snapshot: () => ({ ok: true, workspace: workspace() }),
      thread_page: ({ threadId }) => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: threadId, events: [], has_more: false } }),
      poll: () => ({ ok: true, conn: 'Connected', status: {}, subscription_id: SUBSCRIPTION, head: 1, events: [] }),
      approval_state: () => ({ ok: true, events: [], queue: { schema: 'ormin.selka.desktop.open-proposals.v1', proposals: [] } }),
    });
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await until(() => page.evaluate(() => Boolean(document.querySelector('.scs-companion .scs-modules'))), (ready) => ready, 1500);
    for (const [width, height] of [[1400, 900], [1024, 700], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      for (const language of ['en', 'ar']) {
        const name = `${width}×${height} ${language}`;
        const seen = await page.evaluate(async (code) => {
          window.SelkaI18n.setLanguage(code);
          await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
          const strip = document.querySelector('.scs-companion');
          const box = strip.getBoundingClientRect();
          const spills = Array.from(strip.querySelectorAll('*')).filter((part) => {
            const r = part.getBoundingClientRect();
            return part.getClientRects().length > 0 && r.height > 0 && (r.top < box.top - 1 || r.bottom > box.bottom + 1);
          }).map((part) => part.className || part.tagName);
          const covered = Array.from(document.querySelectorAll('#selka-left-toggle, #selka-shell-nav > button, #selka-shell-nav > a, #selka-shell-nav .lf-rail-tools > button'))
            .filter((control) => control.getClientRects().length > 0)
            .filter((control) => {
              const r = control.getBoundingClientRect();
              const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return r.top + r.height / 2 < innerHeight && top !== control && !control.contains(top);
            }).map((control) => control.id || control.textContent.trim());
          document.querySelector('.scs-sources-toggle').click();
          const panel = document.querySelector('.scs-sources');
          const r = panel.getBoundingClientRect();
          const top = document.elementFromPoint(r.left + r.width / 2, r.top + 20);
          const sources = {
            below: r.top >= box.bottom - 1,
            opaque: getComputedStyle(panel).backgroundColor === 'rgb(10, 24, 48)',
            onTop: panel.contains(top),
          };
          document.querySelector('.scs-sources-toggle').click();
          return { height: Math.round(box.height), spills, covered, sources };
        }, language);
        assert.deepEqual(seen, { height: 32, spills: [], covered: [], sources: { below: true, opaque: true, onTop: true } }, name);
      }
    }
    assert.deepEqual(errors, []);
    await page.close();
    harness.calls.length = 0;
  });
});
