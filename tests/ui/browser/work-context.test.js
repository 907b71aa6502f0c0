'use strict';
// The work beside the conversation in Chromium, on a small page of the real scripts and
// sheet served from 127.0.0.1 (a secure origin, so the clipboard is the browser's own):
// the context pane's open, close, Escape and thread change; the trace dock's chip, tile
// and mini chip; copies with the clipboard allowed and refused; a sweep dragged into the
// composer that sends nothing; and the dock's clock under Playwright's clock.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { holdPageClockAt } = require('../lib/page-clock.js');
const { startStaticServer } = require('../lib/static-server.js');
const { until } = require('../lib/poll.js');

const THREAD = 'journal-thread-1';
const START = new Date(2026, 0, 7, 9, 0, 10).getTime();

const PAGE = `<!doctype html><html><head>
<link rel="stylesheet" href="/trace-dock.css">
<script src="/ui-model.js"></script>
<script src="/wide-context.js"></script>
<script src="/trace-dock.js"></script>
</head><body>
<div class="conversation" style="width: 1200px; height: 640px; display: flex; flex-direction: column">
  <button id="selka-context-toggle" aria-expanded="false" aria-controls="selka-context" hidden>Current work context</button>
  <ol id="thread" class="thread" style="flex: 1"></ol>
  <form id="composer" class="composer"><textarea id="input"></textarea><button id="btn-send" type="submit">Message Selka</button></form>
</div>
<aside id="selka-context" class="selka-context" data-open="false" hidden>
  <header><button id="selka-context-close">Close</button></header>
  <div class="selka-context-content"></div>
</aside>
</body></html>`;

// A work record of the thread; `n` numbers the event, operation `op`.
function work(n, { op = 'op-1', status = 'SUCCEEDED', verb = 'READ', summary = `Step ${n}`, started = '2026-01-07T09:00:00' } = {}) {
  const ended = ['SUCCEEDED', 'FAILED', 'CANCELLED'].includes(status);
  const time = `2026-01-07T09:00:${String(n).padStart(2, '0')}`;
  return {
    type: 'selka.work_event.committed',
    seq: n,
    stream_seq: n,
    thread_id: 'THREAD',
    work_event: {
      schema: 'SELKA_WORK_EVENT_V1',
      event_id: `ev-${n}`,
      conversation_id: 'THREAD',
      turn_id: 'turn-1',
      event_seq: n,
      operation_id: op,
      parent_operation_id: null,
      actor: { kind: 'AGENT', id: 'selka', display_name: 'Selka' },
      source: 'SELKA',
      verb,
      status,
      target_host: null,
      target_resource: null,
      started_at: `${started}LOCAL`,
      emitted_at: `${time}LOCAL`,
      finished_at: ended ? `${time}LOCAL` : null,
      duration_ms: 1000,
      summary,
      privacy_scope: 'OWNER_VISIBLE',
      receipt_ref: ended ? `quarry://receipt/rcpt-${n}` : null,
      ...(status === 'HELD' ? { reason_code: 'OWNER_DECISION' } : {}),
    },
  };
}

// Events are written with local wall-clock times and the thread's name, both filled in
// the page (the zone is the browser's).
const eventsScript = (events) => `
  (() => {
    const offset = -new Date(${START}).getTimezoneOffset();
    const sign = offset >= 0 ? '+' : '-';
    const zone = sign + String(Math.floor(Math.abs(offset) / 60)).padStart(2, '0') + ':' + String(Math.abs(offset) % 60).padStart(2, '0');
    return JSON.parse(${JSON.stringify(JSON.stringify(events))}.replaceAll('LOCAL', zone).replaceAll('THREAD', ${JSON.stringify(THREAD)}));
  })()`;

describe('the work beside the conversation', () => {
  let browser;
  let server;

  before(async () => {
    browser = await launchBrowser();
    server = await startStaticServer({
      routes: {
        'GET /work-context.html': async (req, res) => {
          res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
          res.end(PAGE);
        },
      },
    });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  async function open({ clock = false } = {}) {
    const page = await browser.context.newPage();
    // Held still, the page's time moves only when the test runs it: a loaded machine's
    // own seconds add no ticks.
    if (clock) await holdPageClockAt(page, START + 100);
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(server.url('/work-context.html'));
    page.errors = errors;
    return page;
  }

  // Mounts the dock with a trace of `events` and a recording Quarry opener.
  async function mountDock(page, events, { width = 1200, quarry = true } = {}) {
    await page.evaluate(
      ({ script, width: w, quarry: q }) => {
        document.querySelector('.conversation').style.width = `${w}px`;
        window.__events = (0, eval)(script);
        window.__submits = 0;
        window.__opened = [];
        document.getElementById('composer').addEventListener('submit', (event) => {
          event.preventDefault();
          window.__submits += 1;
        });
        window.__dock = window.SelkaTraceDock.mount(document.querySelector('.conversation'), {
          input: document.getElementById('input'),
          composer: document.getElementById('composer'),
          thread: document.getElementById('thread'),
          open: (id) => {
            window.__opened.push(id);
            return Promise.resolve({ ok: q });
          },
        });
        window.__trace = () => window.OrminSelkaUI.deriveWorkTrace(window.__events, Date.now(), 'journal-thread-1');
        window.__dock.update(window.__trace());
      },
      { script: eventsScript(events), width, quarry },
    );
  }

  const dockState = (page) =>
    page.evaluate(() => {
      const dock = document.querySelector('.td-dock');
      const notice = dock.querySelector('.td-notice');
      return {
        shown: !dock.hidden,
        room: dock.dataset.room,
        tile: dock.style.getPropertyValue('--td-tile-width'),
        expanded: !dock.querySelector('.td-layer').hidden,
        clock: dock.querySelector('.td-chip-clock').textContent,
        waiting: dock.querySelector('.td-chip-wait').textContent,
        notice: notice.hidden ? null : notice.textContent,
        collected: dock.querySelector('.td-collected').textContent,
        lines: Array.from(dock.querySelectorAll('.td-line'), (line) => line.dataset.lineId),
      };
    });

  it('opens and closes the pane by its toggle, its close button, Escape and a thread change', async () => {
    const page = await open();
    await page.evaluate((script) => {
      window.__thread = 'journal-thread-1';
      window.SelkaCurrentThread = () => window.__thread;
      window.SelkaWideContext.mount(document.getElementById('selka-context'), {});
      window.SelkaWideContext.replace(true);
      window.SelkaWideContext.accept((0, eval)(script));
    }, eventsScript([work(1)]));
    const pane = () =>
      page.evaluate(() => {
        const host = document.getElementById('selka-context');
        const toggle = document.getElementById('selka-context-toggle');
        return {
          open: host.dataset.open,
          hidden: host.hidden,
          toggle: toggle.hidden ? null : toggle.getAttribute('aria-expanded'),
          sections: Array.from(host.querySelectorAll('.swc-heading'), (heading) => heading.textContent),
        };
      });
    const closed = { open: 'false', hidden: true, toggle: 'false', sections: ['Current work', 'Receipts & evidence'] };
    const opened = { ...closed, open: 'true', hidden: false, toggle: 'true' };
    assert.deepEqual(await pane(), closed, 'useful but closed at first');
    const steps = [
      ['the toggle opens it', () => page.click('#selka-context-toggle'), opened],
      ['its close button closes it', () => page.click('#selka-context-close'), closed],
      ['the toggle again', () => page.click('#selka-context-toggle'), opened],
      ['Escape closes it', () => page.keyboard.press('Escape'), closed],
      ['the toggle once more', () => page.click('#selka-context-toggle'), opened],
      [
        'a thread change closes it, and the new thread has nothing to show',
        () =>
          page.evaluate(() => {
            window.__thread = 'another-thread';
            document.dispatchEvent(new CustomEvent('selka:thread', { detail: { thread_id: 'another-thread' } }));
          }),
        { open: 'false', hidden: true, toggle: null, sections: [] },
      ],
    ];
    for (const [name, act, expected] of steps) {
      await act();
      assert.deepEqual(await pane(), expected, name);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('shows a chip, a tile or a mini chip by the room the conversation leaves', async () => {
    const page = await open();
    await mountDock(page, [work(1, { status: 'STARTED' })]);
    const cases = [
      ['a wide conversation', 1200, { room: 'chip', tile: '' }],
      ['a middling one', 700, { room: 'tile', tile: '175px' }],
      ['a narrow one', 400, { room: 'mini', tile: '' }],
    ];
    for (const [name, width, expected] of cases) {
      await page.evaluate((w) => {
        document.querySelector('.conversation').style.width = `${w}px`;
      }, width);
      const seen = await until(() => dockState(page), (s) => s.room === expected.room);
      assert.deepEqual({ room: seen.room, tile: seen.tile, shown: seen.shown }, { ...expected, shown: true }, name);
      const chipWidth = await page.evaluate(() => document.querySelector('.td-chip').getBoundingClientRect().width);
      if (expected.room === 'tile') assert.ok(chipWidth >= 132 && chipWidth <= 196, `${name}: tile ${chipWidth}px`);
      if (expected.room === 'tile') {
        // A long title (an Arabic step title, say) gives way before the clock and the open
        // mark would wrap under it: the three stay on one line.
        const middles = await page.evaluate(() => {
          const chip = document.querySelector('.td-chip');
          chip.querySelector('.td-chip-title').textContent = 'رُفضت الموافقة. لم يُنفَّذ أي شيء على الإطلاق.';
          return ['.td-chip-title', '.td-chip-clock', '.td-chip-expand'].map((selector) => {
            const box = chip.querySelector(selector).getBoundingClientRect();
            return (box.top + box.bottom) / 2;
          });
        });
        assert.ok(Math.max(...middles) - Math.min(...middles) < 4, `${name}: one line ${middles}`);
      }
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('copies a line and the whole trace, and says so when the clipboard refuses', async () => {
    const page = await open();
    const origin = new URL(server.url('/')).origin;
    const cdp = await browser.context.newCDPSession(page);
    const clipboard = (setting) =>
      cdp.send('Browser.setPermission', { origin, permission: { name: 'clipboard-write', allowWithoutSanitization: false }, setting });
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await mountDock(page, [work(1, { status: 'STARTED' }), work(2)]);
    await page.click('.td-chip');
    const expected = await page.evaluate(() => ({
      line: window.OrminSelkaUI.workTraceCopyText(window.__trace(), { lineId: 'ev-2' }),
      trace: window.OrminSelkaUI.workTraceCopyText(window.__trace(), {}),
      receipts: window.__trace().receiptIds.join('\n'),
    }));
    const cases = [
      ['a line, allowed', 'granted', '.td-line[data-line-id="ev-2"] .td-text', 'Line copied', expected.line],
      ['the whole trace, allowed', 'granted', '.td-copy-trace', 'Whole trace copied', expected.trace],
      ['the receipts, allowed', 'granted', '.td-copy-receipts', 'Receipts copied', expected.receipts],
      ['a line, refused', 'denied', '.td-line[data-line-id="ev-1"] .td-text', 'Copy failed', null],
      ['the whole trace, refused', 'denied', '.td-copy-trace', 'Copy failed', null],
    ];
    for (const [name, setting, selector, notice, copied] of cases) {
      await clipboard(setting);
      await page.evaluate(() => {
        document.querySelector('.td-notice').hidden = true;
      });
      await page.click(selector);
      const seen = await until(() => dockState(page), (s) => s.notice !== null);
      assert.equal(seen.notice, notice, name);
      if (copied !== null) {
        await clipboard('granted');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copied, name);
      }
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('collects lines by a sweep and drags them into the composer without sending', async () => {
    const page = await open();
    await mountDock(page, [work(1, { op: 'op-a', summary: 'Read the brief' }), work(2, { op: 'op-b', verb: 'WAIT', status: 'HELD', summary: 'Wait for the owner' }), work(3, { op: 'op-c', summary: 'Write the note' })]);
    await page.click('.td-chip');
    assert.equal((await dockState(page)).collected, 'Nothing collected');
    assert.equal((await dockState(page)).waiting, '1', 'the WAIT line counts as waiting');
    const box = async (id) => page.locator(`.td-line[data-line-id="${id}"] .td-text`).boundingBox();
    const first = await box('ev-1');
    const last = await box('ev-3');
    await page.mouse.move(first.x + 4, first.y + first.height / 2);
    await page.mouse.down();
    await page.mouse.move(first.x + 4, last.y + last.height / 2, { steps: 6 });
    await page.mouse.up();
    const swept = await until(() => dockState(page), (s) => s.collected === '3 lines collected');
    assert.equal(swept.collected, '3 lines collected');
    const expected = await page.evaluate(() =>
      ['ev-1', 'ev-2', 'ev-3'].map((lineId) => window.OrminSelkaUI.workTraceCopyText(window.__trace(), { lineId })).join('\n'),
    );
    await page.dragAndDrop('.td-line[data-line-id="ev-2"]', '#input');
    const composer = await until(
      () => page.evaluate(() => ({ value: document.getElementById('input').value, submits: window.__submits })),
      (s) => s.value !== '',
    );
    assert.deepEqual(composer, { value: expected, submits: 0 });
    // "Paste to Selka" adds the collection after what the field holds; still nothing sent.
    await page.click('.td-paste');
    const pasted = await page.evaluate(() => ({ value: document.getElementById('input').value, submits: window.__submits }));
    assert.deepEqual(pasted, { value: `${expected}\n${expected}`, submits: 0 });
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  it('opens Quarry from a work line and says "Unavailable" when it does not open', async () => {
    const page = await open();
    await mountDock(page, [work(1)], { quarry: false });
    await page.click('.td-chip');
    await page.click('.td-line[data-line-id="ev-1"] .td-quarry');
    const seen = await until(
      () => page.evaluate(() => ({ text: document.querySelector('.td-quarry').textContent, opened: window.__opened.length })),
      (s) => s.text === 'Unavailable',
    );
    assert.deepEqual(seen, { text: 'Unavailable', opened: 1 });
    await page.close();
  });

  it('repaints the clock every 250 ms while the trace is active, and stops when it ends', async () => {
    const page = await open({ clock: true });
    await page.evaluate(() => {
      const native = window.setInterval.bind(window);
      window.__ticks = 0;
      window.setInterval = (callback, ms, ...rest) => native(() => {
        if (ms === 250) window.__ticks += 1;
        callback(...rest);
      }, ms);
    });
    await mountDock(page, [work(1, { status: 'STARTED' })]);
    const clock = () => page.evaluate(() => ({ text: document.querySelector('.td-chip-clock').textContent, ticks: window.__ticks }));
    assert.deepEqual(await clock(), { text: '00:10', ticks: 0 }, 'ten seconds since the work started');
    await page.clock.runFor(1000);
    assert.deepEqual(await clock(), { text: '00:11', ticks: 4 }, 'four ticks a second');
    await page.clock.runFor(500);
    assert.deepEqual(await clock(), { text: '00:11', ticks: 6 });
    // The work ends: the clock shows the trace's own elapsed time and stops ticking.
    await page.evaluate((script) => {
      window.__events.push(...(0, eval)(script));
      window.__dock.update(window.__trace());
    }, eventsScript([work(5)]));
    const ended = await clock();
    await page.clock.runFor(5000);
    assert.deepEqual(await clock(), ended, 'nothing repaints after the end');
    assert.equal(ended.text, '00:05');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
