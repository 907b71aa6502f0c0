'use strict';
// The history controls as the page controller mounts them, against the real dispatcher
// (selka_harness_bridge --records), the shipped records-store script and a fixture
// archive of 2,000 finalized conversations plus a long newest one: load the catalogue,
// open the newest, read its next part, return live.

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const poll = require('../lib/poll.js');
const { startHarness } = require('../harness');

const PYTHON = process.env.SELKA_PYTHON3 || '/usr/bin/python3';
const RECORDS_FIXTURE = path.resolve(__dirname, '..', '..', 'standins', 'records_fixture.py');
const GENERATED = 2000;
const NEWEST_ID = `recc1-${'e'.repeat(64)}`;
const NEWEST_START = '2027-01-01T00:00:00Z';
const NEWEST_TEXT = Array.from({ length: 4000 }, (_, i) => `${i} Gespräch · 記録 · 🚀 line\n`).join('');

describe('history controls over the real records commands', () => {
  let archiveDir;
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    archiveDir = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-history-archive-'));
    const description = {
      snapshot_id: 'snap-history-window',
      captured_at_utc: '2027-02-01T00:00:00Z',
      conversations: [{ conversation_id: NEWEST_ID, start_utc: NEWEST_START, text: NEWEST_TEXT }],
      generate: { count: GENERATED },
    };
    execFileSync(PYTHON, [RECORDS_FIXTURE, archiveDir], { input: JSON.stringify(description) });
    harness = await startHarness({ native: true, records: archiveDir });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    if (archiveDir) fs.rmSync(archiveDir, { recursive: true, force: true });
  });

  function shown(p) {
    return p.evaluate(() => ({
      position: document.getElementById('chat-history-position').textContent,
      notice: document.getElementById('chat-history-notice').textContent,
      busy: document.getElementById('chat-history-controls').getAttribute('aria-busy'),
      liveHidden: document.getElementById('chat-history-live').hidden,
      offsets: [...document.querySelectorAll('#thread .records-file-page')].map((page) => Number(page.dataset.recordsOffset)),
      text: [...document.querySelectorAll('#thread .records-file-text')].map((pre) => pre.textContent).join(''),
      heading: document.querySelector('#thread .records-file-heading')?.textContent || null,
    }));
  }

  async function until(p, predicate, what) {
    const last = await poll.until(() => shown(p), predicate, 1500);
    if (!predicate(last)) assert.fail(`${what}: never reached; last ${JSON.stringify({ ...last, text: last.text.slice(0, 80) })}`);
    return last;
  }

  const click = (p, selector) => p.evaluate((target) => document.querySelector(target).click(), selector);

  it('opens the newest conversation, reads its next part and returns live', async () => {
    const p = await browser.newPage();
    p.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(p);
    await p.goto(harness.url('/index.html'), { waitUntil: 'load' });
    // Setup is not complete on this home, so its dialog holds the page; the history
    // controls beneath are what this test presses.
    await p.waitForSelector('#selka-core-root .scs-content button');
    await setSetupAside(p);
    await showView(p, 'view-realm');
    await p.evaluate(() => { document.getElementById('panel-selka').hidden = false; });

    const first = await until(p, (s) => / · 20 index entries loaded/.test(s.position), 'the first index page through the real list command');
    assert.match(first.position, /^Finalized RECORDS not loaded/);

    await click(p, '#chat-history-load');
    await until(p, (s) => s.busy === 'false' && s.position === `Current conversation · ${GENERATED + 1} finalized RECORDS files available`, 'the catalogue');

    await click(p, '#chat-history-up');
    const opened = await until(p, (s) => s.busy === 'false' && s.offsets.length === 1, 'the newest opens');
    assert.equal(opened.position, `RECORDS conversation ${GENERATED + 1} of ${GENERATED + 1} · ${NEWEST_START}`);
    assert.equal(opened.heading, `Finalized RECORDS conversation · ${NEWEST_ID}`);
    assert.equal(opened.notice, '');
    assert.ok(NEWEST_TEXT.startsWith(opened.text), 'the first part is the start of the text');

    await p.evaluate(() => [...document.querySelectorAll('#thread .records-file-more')].find((b) => b.textContent === 'Load next part of this conversation').click());
    const both = await until(p, (s) => s.busy === 'false' && s.offsets.length === 2, 'the next part');
    assert.equal(both.offsets[1], Buffer.byteLength(opened.text));
    assert.ok(NEWEST_TEXT.startsWith(both.text), 'two parts are the start of the text, exactly');

    await click(p, '#chat-history-live');
    const live = await until(p, (s) => s.liveHidden && s.offsets.length === 0, 'live again');
    assert.equal(live.position, `Current conversation · ${GENERATED + 1} finalized RECORDS files available`);
    await p.close();
    assert.deepEqual(pageErrors, []);
  });
});
