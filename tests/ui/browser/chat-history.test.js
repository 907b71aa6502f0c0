'use strict';
// The conversation history controls (chat-history.js over records-archive.js and the
// conversation navigator) on the real main page in Chromium. The records commands are
// fakes over a deterministic archive of 5,000 conversations; the page controller is
// held back, so each case mounts the controls itself with a snapshot function, a
// `loadEarlier` and a live thread it draws, as the page controller does.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { showView } = require('../lib/main-page.js');
const poll = require('../lib/poll.js');

const { reject, startHarness } = require('../harness');
const { CONVERSATIONS, HOUR_MS, makeArchive, readSlice, recordsCommands } = require('../fixtures/records-archive-fixture.js');
const { mountControls, controlsState } = require('../fixtures/chat-history-page.js');

const PAGE_BYTES = 65536;
const ARCHIVE = makeArchive();
const NEWEST = ARCHIVE.rows[ARCHIVE.rows.length - 1];
const NEWEST_TEXT = ARCHIVE.texts.get(NEWEST.conversation_id);
const startSeconds = (index) => Date.parse(ARCHIVE.rows[index].start_utc) / 1000;

// A live thread of user turns (and optional milestones) whose first turn is at `at`.
function liveThread(at, { turns = 3, milestones = [] } = {}) {
  const events = [];
  for (let i = 0; i < turns; i += 1) {
    events.push({ type: 'user.message.committed', seq: i + 1, at: at + i * 60, text: `turn ${i + 1}`, turn_id: `turn-${i + 1}` });
  }
  milestones.forEach((m, i) => {
    events.push({ seq: 1000 + i, at: at + 3600 + i, work: { id: `work-${i}`, turnId: m.turnId, status: m.status || 'SUCCEEDED', summary: `milestone ${i}`, refs: [{ kind: 'code', value: `https://code.example/c/${i}` }] } });
  });
  return events;
}

const NOW_SECONDS = Math.floor(Date.now() / 1000);

describe('conversation history controls', () => {
  let harness;
  let browser;
  const hooks = {};
  const pageErrors = [];

  before(async () => {
    // The page controller is held back: its script is served empty. The files may be
    // cached: every case loads the same page, whose code the browser then compiles once.
    harness = await startHarness({ commands: recordsCommands(ARCHIVE, hooks), replace: { '/realm.js': '' }, cache: true });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  const sentOf = (name) => harness.calls.filter((call) => call.command === name);

  // The main page without its controller, the realm shown, the controls mounted.
  async function open(setup = {}, { query = '' } = {}) {
    for (const key of Object.keys(hooks)) delete hooks[key];
    harness.calls.length = 0;
    const p = await browser.newPage();
    p.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(p);
    await p.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    await showView(p, 'view-realm');
    // The conversation's context, as the page controller opens it.
    await p.evaluate(() => { document.getElementById('panel-selka').hidden = false; });
    const mounted = await p.evaluate(mountControls, { events: liveThread(NOW_SECONDS), available: true, hasMore: false, ...setup });
    assert.equal(mounted, true, 'the controls mount');
    return p;
  }

  // Polls what the controls show until `predicate` holds.
  async function until(p, predicate, what) {
    const last = await poll.until(() => p.evaluate(controlsState), predicate, 1000);
    if (!predicate(last)) assert.fail(`${what}: never reached; last ${JSON.stringify(last)}`);
    return last;
  }

  const idle = (state) => state.busy === 'false';
  const click = (p, id) => p.evaluate((target) => document.getElementById(target).click(), id);
  const choose = (p, mode) => p.evaluate((value) => { document.getElementById('chat-history-depth').value = value; }, mode);

  async function loadCatalog(p) {
    await click(p, 'chat-history-load');
    return until(p, (s) => idle(s) && s.position.startsWith('Current conversation'), 'the catalogue loads');
  }

  it('loads the catalogue and steps into the finalized conversations', async () => {
    const cases = [
      {
        name: 'LAST_CHAT up opens the newest, down is disabled there',
        live: NOW_SECONDS,
        steps: [['LAST_CHAT', 'up']],
        expected: { n: CONVERSATIONS, up: 'false', down: 'true' },
      },
      {
        name: 'LAST_5_CHATS up from live opens the fifth newest',
        live: NOW_SECONDS,
        steps: [['LAST_5_CHATS', 'up']],
        expected: { n: CONVERSATIONS - 4, up: 'false', down: 'false' },
      },
      {
        name: 'an hour step from live, then LAST_5_CHATS clamps at the first row, which disables up',
        live: startSeconds(2) + 6 * 3600,
        steps: [['LAST_6_HOURS', 'up', 3], ['LAST_5_CHATS', 'up']],
        expected: { n: 1, up: 'true', down: 'false' },
      },
      {
        name: 'a 6-hour step meeting two rows one hour away takes the first in row order',
        live: NOW_SECONDS,
        steps: [['LAST_CHAT', 'up'], ['LAST_6_HOURS', 'up']],
        expected: { n: CONVERSATIONS - 2, up: 'false', down: 'false' },
      },
      {
        name: 'down steps back towards the newest',
        live: NOW_SECONDS,
        steps: [['LAST_5_CHATS', 'up'], ['LAST_CHAT', 'down']],
        expected: { n: CONVERSATIONS - 3, up: 'false', down: 'false' },
      },
    ];
    for (const c of cases) {
      const p = await open({ events: liveThread(c.live) });
      const loaded = await loadCatalog(p);
      assert.equal(loaded.position, `Current conversation · ${CONVERSATIONS} finalized RECORDS files available`, c.name);
      assert.equal(loaded.loadHidden, true, `${c.name}: the load button goes once loaded`);
      assert.equal(loaded.down, 'true', `${c.name}: down is disabled in live mode`);
      for (const [mode, direction, n] of c.steps) {
        const before = await p.evaluate(controlsState);
        await choose(p, mode);
        await click(p, direction === 'up' ? 'chat-history-up' : 'chat-history-down');
        await until(p, (s) => idle(s) && s.position !== before.position && s.archive, `${c.name}: ${mode} ${direction}`);
        if (n !== undefined) assert.match((await p.evaluate(controlsState)).position, new RegExp(`^RECORDS conversation ${n} of`), c.name);
      }
      const shown = await p.evaluate(controlsState);
      const row = ARCHIVE.rows[c.expected.n - 1];
      assert.equal(shown.position, `RECORDS conversation ${c.expected.n} of ${CONVERSATIONS} · ${row.start_utc}`, c.name);
      assert.equal(shown.up, c.expected.up, `${c.name}: up`);
      assert.equal(shown.down, c.expected.down, `${c.name}: down`);
      assert.equal(shown.conversation, row.conversation_id, `${c.name}: the root names the conversation`);
      assert.equal(shown.liveHidden, false, `${c.name}: the live button shows`);
      assert.equal(shown.pageTexts[0], readSlice(ARCHIVE.texts, row.conversation_id, 0, PAGE_BYTES).text, `${c.name}: the first part`);
      await p.close();
    }
  });

  it('does nothing when no finalized conversation starts before the live thread', async () => {
    const p = await open({ events: liveThread(startSeconds(0) - 3600) });
    await loadCatalog(p);
    await choose(p, 'LAST_1_DAY');
    await click(p, 'chat-history-up');
    // The catalogue is loaded, so a target would be read at once; a round trip of the
    // page proves nothing was sent.
    await p.evaluate(() => window.SelkaRecordsArchive.catalog());
    const shown = await until(p, idle, 'settled');
    assert.equal(shown.archive, false);
    assert.equal(sentOf('selka_local_records_read').length, 0);
    assert.equal(shown.position, `Current conversation · ${CONVERSATIONS} finalized RECORDS files available`);
    await p.close();
  });

  it('reads a conversation part by part with at most three parts on screen', async () => {
    const p = await open();
    await loadCatalog(p);
    await click(p, 'chat-history-up');
    await until(p, (s) => idle(s) && s.archive, 'the newest opens');
    const starts = [0];
    while (true) {
      const slice = readSlice(ARCHIVE.texts, NEWEST.conversation_id, starts[starts.length - 1], PAGE_BYTES);
      if (slice.next_offset === null) break;
      starts.push(slice.next_offset);
    }
    assert.ok(starts.length >= 5, 'the newest is several parts long');
    for (let part = 1; part < starts.length; part += 1) {
      await p.evaluate(() => [...document.querySelectorAll('#thread .records-file-more')].find((b) => b.textContent === 'Load next part of this conversation').click());
      const shown = await until(p, (s) => idle(s) && s.offsets.includes(starts[part]), `part ${part}`);
      assert.deepEqual(shown.offsets, starts.slice(Math.max(0, part - 2), part + 1), `part ${part}: the last three parts`);
      assert.equal(shown.buttons.includes('Load previous part of this conversation'), part >= 3, `part ${part}: previous`);
      assert.equal(shown.buttons.includes('Load next part of this conversation'), part < starts.length - 1, `part ${part}: next`);
    }
    const last = await p.evaluate(controlsState);
    const shownBytes = Buffer.from(last.pageTexts.join(''));
    assert.deepEqual(shownBytes, NEWEST_TEXT.subarray(starts[starts.length - 3]), 'the parts are the exact bytes');
    await p.evaluate(() => [...document.querySelectorAll('#thread .records-file-more')].find((b) => b.textContent === 'Load previous part of this conversation').click());
    const back = await until(p, (s) => idle(s) && s.offsets[0] === starts[starts.length - 4], 'the previous part');
    assert.ok(back.offsets.length <= 3, 'still at most three parts');
    await p.close();
  });

  it('keeps at most 512 part starts, dropping the smallest non-zero ones', async () => {
    const id = NEWEST.conversation_id;
    const partBytes = 8;
    const parts = 520;
    // Short pages of a conversation of 520 parts: the cache accepts any page up to its size.
    const p = await open({ shortParts: { id, partBytes, parts } });
    await loadCatalog(p);
    await click(p, 'chat-history-up');
    await until(p, (s) => idle(s) && s.archive, 'opens');
    const walked = await p.evaluate(async ({ forward, back }) => {
      const settle = () => window.__history.settle();
      const press = async (text) => {
        const button = [...document.querySelectorAll('#thread .records-file-more')].find((b) => b.textContent === text);
        if (!button) return false;
        button.click();
        await settle();
        return true;
      };
      const firstOffset = () => Number(document.querySelector('#thread .records-file-page').dataset.recordsOffset);
      for (let i = 0; i < forward; i += 1) if (!(await press('Load next part of this conversation'))) return { stoppedAt: i };
      const seen = [firstOffset()];
      for (let i = 0; i < back && firstOffset() > 0; i += 1) {
        await press('Load previous part of this conversation');
        seen.push(firstOffset());
      }
      return { seen };
    }, { forward: parts - 1, back: parts });
    assert.ok(walked.seen, JSON.stringify(walked));
    // 520 starts plus 0 known; the 8 smallest non-zero ones went, so going back from
    // 9 parts in lands on 0.
    const tail = walked.seen.slice(-3);
    assert.deepEqual(tail, [10 * partBytes, 9 * partBytes, 0]);
    await p.close();
  });

  it('shows its notices for a changed catalogue and a page failing the checks', async () => {
    // The page in English shows the plain-speech rewrites of the notice and of the
    // native side's reason: why RECORDS is unavailable, and what would make it available.
    const UNAVAILABLE = 'Finished conversations (RECORDS) could not be loaded.';
    const NO_STORE =
      'Selka found no store of finished conversations (RECORDS) on this computer, so there is nothing to load. ' +
      'To load one, start Selka with SELKA_LOCAL_RECORDS_STORE naming the folder that holds it.';
    const cases = [
      {
        name: 'the same snapshot under another digest',
        run: async (p) => {
          await loadCatalog(p);
          hooks.catalog = (answer) => ({ ...answer, catalog_sha256: 'f'.repeat(64) });
          await p.evaluate(() => window.__history.controller.refreshCatalog());
        },
        notice: UNAVAILABLE,
        position: /^Finalized RECORDS not loaded/,
        pages: 0,
      },
      {
        name: 'a page whose end does not match its text',
        run: async (p) => {
          hooks.read = (slice) => {
            const page = slice();
            return { ...page, end_offset: page.end_offset + 1, next_offset: page.next_offset === null ? null : page.next_offset + 1 };
          };
          await loadCatalog(p);
          await click(p, 'chat-history-up');
        },
        notice: 'Exact RECORDS source unavailable. No neighboring file was opened.',
        position: /^Current conversation/,
        pages: 0,
      },
      {
        name: 'a catalogue with a redacted row',
        run: async (p) => {
          hooks.catalog = (answer) => ({ ...answer, conversations: [{ ...answer.conversations[0], redacted: true }, ...answer.conversations.slice(1)] });
          await click(p, 'chat-history-up');
        },
        notice: UNAVAILABLE,
        position: /^Finalized RECORDS not loaded · 20 index entries loaded · 3 loaded user turns$/,
        pages: 0,
      },
      {
        // What would make records available is the native side's to say: its sentence
        // follows the notice.
        name: 'a catalogue the native side refuses with its reason',
        run: async (p) => {
          hooks.catalog = () => {
            throw reject('RECORDS archive is unavailable. Configure an existing finalized local store.');
          };
          await click(p, 'chat-history-load');
        },
        notice: `${UNAVAILABLE} ${NO_STORE}`,
        position: /^Finalized RECORDS not loaded/,
        pages: 0,
      },
    ];
    for (const c of cases) {
      const p = await open();
      await c.run(p);
      const shown = await until(p, (s) => idle(s) && s.notice === c.notice, c.name);
      assert.match(shown.position, c.position, c.name);
      assert.equal(shown.offsets.length, c.pages, `${c.name}: no page shown`);
      assert.equal(shown.historyNotice, 'true', c.name);
      await p.close();
    }
  });

  it('returns live on a thread switch, dropping an answer that comes after it', async () => {
    const cases = [
      { name: 'switch in archive mode', hold: false },
      { name: 'switch while the first page is on its way', hold: true },
    ];
    for (const c of cases) {
      const p = await open();
      await loadCatalog(p);
      let release = null;
      if (c.hold) hooks.read = (slice) => new Promise((resolve) => { release = () => resolve(slice()); });
      await click(p, 'chat-history-up');
      if (c.hold) {
        await poll.untilWithin(browser.actionWaitMs, () => release, (set) => set !== null);
        assert.ok(release, `${c.name}: the read arrived`);
      } else {
        await until(p, (s) => idle(s) && s.archive, `${c.name}: opens`);
      }
      await p.evaluate(() => {
        const history = window.__history;
        // The page controller's part: a new selection is a render.
        history.snap = { ...history.snap, thread: 'thread-2', selection: history.snap.selection + 1 };
        history.controller.render();
      });
      if (release) release();
      await p.evaluate(() => window.SelkaRecordsArchive.catalog());
      const shown = await until(p, (s) => idle(s) && s.liveTurns === 3, `${c.name}: live again`);
      assert.equal(shown.archive, false, c.name);
      assert.equal(shown.offsets.length, 0, `${c.name}: no archive page`);
      assert.equal(shown.conversation, null, c.name);
      assert.equal(shown.liveHidden, true, c.name);
      assert.match(shown.position, /^Finalized RECORDS not loaded/, `${c.name}: the catalogue went with the reset`);
      await p.close();
    }
  });

  it('returns live from the live button', async () => {
    const p = await open();
    await loadCatalog(p);
    await click(p, 'chat-history-up');
    await until(p, (s) => idle(s) && s.archive, 'opens');
    await click(p, 'chat-history-live');
    const shown = await until(p, (s) => !s.archive && s.liveTurns === 3, 'live');
    assert.equal(shown.position, `Current conversation · ${CONVERSATIONS} finalized RECORDS files available`);
    assert.equal(shown.returnedLive, 1);
    await p.close();
  });

  it('lists at most 24 milestones newest first and closes on Escape, giving focus back', async () => {
    const milestones = Array.from({ length: 30 }, () => ({ turnId: 'turn-1' }));
    const p = await open({ events: liveThread(NOW_SECONDS - 7200, { milestones }) });
    const entries = await until(p, (s) => s.milestones.length > 0, 'the index is built');
    assert.equal(entries.milestones.length, 24);
    assert.deepEqual(entries.milestones.slice(0, 2).map((m) => m.summary), ['milestone 29', 'milestone 28']);
    assert.equal(entries.milestones[23].summary, 'milestone 6');
    await p.focus('#chat-achievements-toggle');
    await p.keyboard.press('Enter');
    let shown = await until(p, (s) => s.overlayOpen, 'the overlay opens');
    assert.equal(shown.focused, 'chat-achievements-close');
    await p.keyboard.press('Escape');
    shown = await until(p, (s) => !s.overlayOpen, 'the overlay closes');
    assert.equal(shown.focused, 'chat-achievements-toggle');
    assert.equal(shown.expanded, 'false');
    await p.close();
  });

  it('jumps to a loaded milestone turn, and backfills at most 12 pages before showing the evidence', async () => {
    const cases = [
      { name: 'turn loaded', turnId: 'turn-2', loadEarlier: 0, anchor: true, notice: '' },
      { name: 'turn never loaded', turnId: 'turn-elsewhere', loadEarlier: 12, anchor: false, notice: 'Chat anchor unavailable. Showing the exact recorded evidence.' },
    ];
    for (const c of cases) {
      const p = await open({ events: liveThread(NOW_SECONDS - 7200, { milestones: [{ turnId: c.turnId }] }), hasMore: true });
      await until(p, (s) => s.milestones.length === 1, `${c.name}: indexed`);
      await p.evaluate(() => document.querySelector('#chat-achievements-list button').click());
      const shown = await until(p, (s) => s.notice === c.notice && (c.anchor ? s.currentAnchor !== null : s.evidence !== null), c.name);
      assert.equal(shown.loadEarlierCalls, c.loadEarlier, `${c.name}: loadEarlier calls`);
      if (c.anchor) {
        const anchored = await p.evaluate((id) => document.querySelector(`#thread [data-selka-anchor-id="${id}"]`)?.dataset.turnKey, shown.currentAnchor);
        assert.equal(anchored, 'seq:2', c.name);
      } else {
        const evidence = JSON.parse(shown.evidence);
        assert.deepEqual(Object.keys(evidence), ['surface', 'thread_id', 'source_generation', 'work_event_id', 'receipt_id', 'artifact_id'], c.name);
        assert.equal(evidence.surface, 'CODER_WORKBENCH', c.name);
        assert.equal(evidence.work_event_id, 'work-0', c.name);
        assert.match(shown.evidenceText, /^\{\n {2}"surface"/, `${c.name}: indented by two spaces`);
      }
      await p.close();
    }
  });

  it('checks its bounds before sending and keeps the load button hidden under preview m40', async () => {
    const p = await open();
    const refusals = await p.evaluate(async () => {
      const outcome = (promise) => promise.then(() => 'resolved', (error) => error.message);
      const id = `recc1-${'a'.repeat(64)}`;
      return [
        await outcome(window.SelkaRecordsArchive.list({ limit: 0 })),
        await outcome(window.SelkaRecordsArchive.list({ after: '' })),
        await outcome(window.SelkaRecordsArchive.read({ conversation_id: id, offset: 20971521 })),
      ];
    });
    assert.deepEqual(refusals, ['Invalid RECORDS index page.', 'Invalid RECORDS index page.', 'Invalid bounded RECORDS read.']);
    // Only the controls' own first index page was sent (the controls ask for it on their
    // own time: wait until it arrived before judging what else went out).
    const recordsSent = () => harness.calls.filter((call) => call.command.startsWith('selka_local_records_'));
    await poll.until(async () => recordsSent().length, (count) => count > 0, 1000);
    const records = recordsSent();
    assert.deepEqual(records.map((call) => [call.command, call.args]), [['selka_local_records_list', { after: null, limit: 20 }]]);
    await p.close();

    const preview = await open({}, { query: '?preview=m40' });
    const shown = await until(preview, (s) => s.position.startsWith('Finalized RECORDS unavailable'), 'no archive under m40');
    assert.equal(shown.loadHidden, true);
    assert.equal(await preview.evaluate(() => window.SelkaRecordsArchive.available), false);
    assert.equal(harness.calls.filter((call) => call.command.startsWith('selka_local_records_')).length, 0, 'nothing sent under m40');
    await preview.close();
  });

  it('styles the controls from their state and steps at 700px', async () => {
    const style = (p) =>
      p.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const look = (element) => getComputedStyle(element);
        return {
          noticeDisplay: look($('chat-history-notice')).display,
          upColor: look($('chat-history-up')).color,
          downColor: look($('chat-history-down')).color,
          down: $('chat-history-down').getAttribute('aria-disabled'),
          direction: look($('chat-history-controls')).flexDirection,
          font: look($('chat-history-controls')).fontFamily === look(document.querySelector('.conversation')).fontFamily,
        };
      });
    const cases = [
      { name: 'wide, no notice', width: 1366, notice: '', expected: { noticeDisplay: 'none', direction: 'row' } },
      { name: 'wide, a notice', width: 1366, notice: 'Exact chat anchor unavailable.', expected: { direction: 'row' } },
      { name: 'at 700px', width: 700, notice: '', expected: { noticeDisplay: 'none', direction: 'column' } },
    ];
    for (const c of cases) {
      const p = await open();
      await p.setViewportSize({ width: c.width, height: 900 });
      await p.evaluate((text) => { document.getElementById('chat-history-notice').textContent = text; }, c.notice);
      const shown = await style(p);
      for (const [key, value] of Object.entries(c.expected)) assert.equal(shown[key], value, `${c.name}: ${key}`);
      if (c.notice !== '') assert.notEqual(shown.noticeDisplay, 'none', `${c.name}: the notice shows`);
      assert.equal(shown.down, 'true', `${c.name}: down is disabled in live mode`);
      assert.notEqual(shown.downColor, shown.upColor, `${c.name}: a disabled button looks disabled`);
      assert.equal(shown.font, true, `${c.name}: the conversation's font`);
      await p.close();
    }
  });

  it('raised no page error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
