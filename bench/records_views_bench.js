'use strict';
// The history controls over the 5,000-conversation fixture archive in Chromium, each
// figure beside its own baseline measured in the same run. `make bench` runs it through
// the records_views_bench wrapper; by hand:
//
//   NODE_PATH=$PWD/node_modules SELKA_UI_DIR=$PWD/ui node bench/records_views_bench.js
//
// (1) From a press of "Load RECORDS" to the position line naming the loaded catalogue,
//     beside a bare invoke of the same catalogue command from the page: target at most 3×.
// (2) The 95th percentile of the frame intervals while stepping back through 50
//     conversations with the up button, beside reading the same 50 first parts and
//     inserting them into the thread list directly: target at most 1.5×.

const path = require('node:path');

const tests = path.join(__dirname, '..', 'tests', 'ui');
const { launchBrowser } = require(path.join(tests, 'lib', 'browser.js'));
const { showView } = require(path.join(tests, 'lib', 'main-page.js'));
const { startHarness } = require(path.join(tests, 'harness'));
const { makeArchive, recordsCommands } = require(path.join(tests, 'fixtures', 'records-archive-fixture.js'));
const { mountControls } = require(path.join(tests, 'fixtures', 'chat-history-page.js'));

const kLoadRounds = 15;
const kSteps = 50;
const kLoadTarget = 3;
const kFrameTarget = 1.5;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function p95(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.95) - 1)];
}

// In the page: one press of the load button until the position line names the
// catalogue, after a reset (a new selection) brings the button back.
async function timeLoadPress() {
  const history = window.__history;
  history.snap = { ...history.snap, selection: history.snap.selection + 1 };
  await history.controller.render();
  const position = document.getElementById('chat-history-position');
  const loaded = () => position.textContent.startsWith('Current conversation');
  const done = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (!loaded()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(position, { childList: true, subtree: true, characterData: true });
  });
  const start = performance.now();
  document.getElementById('chat-history-load').click();
  await done;
  return performance.now() - start;
}

async function timeBareInvoke() {
  const start = performance.now();
  await window.__SELKA_SHELL__.invoke('selka_local_records_catalog', {});
  return performance.now() - start;
}

// In the page: frame intervals while `work` runs.
async function frameIntervals({ steps, mode }) {
  const intervals = [];
  let last = null;
  let running = true;
  const frame = (now) => {
    if (last !== null) intervals.push(now - last);
    last = now;
    if (running) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const settle = () => window.__history.settle();
  const ids = [];
  if (mode === 'controls') {
    document.getElementById('chat-history-depth').value = 'LAST_CHAT';
    for (let i = 0; i < steps; i += 1) {
      document.getElementById('chat-history-up').click();
      await settle();
      ids.push(document.querySelector('.conversation').dataset.currentConversationId);
    }
  } else {
    const thread = document.getElementById('thread');
    for (const id of mode) {
      const page = await window.__SELKA_SHELL__.invoke('selka_local_records_read', { conversationId: id, offset: 0, limit: 65536 });
      const heading = document.createElement('li');
      heading.textContent = `Finalized RECORDS conversation · ${id}`;
      const item = document.createElement('li');
      const text = document.createElement('pre');
      text.textContent = page.text;
      item.append(text);
      thread.replaceChildren(heading, item);
    }
  }
  running = false;
  return { intervals, ids };
}

async function main() {
  const archive = makeArchive();
  const harness = await startHarness({ commands: recordsCommands(archive) });
  const browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  try {
    const page = await browser.newPage();
    await page.route('**/realm.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await showView(page, 'view-realm');
    await page.evaluate(() => { document.getElementById('panel-selka').hidden = false; });
    const events = [{ type: 'user.message.committed', seq: 1, at: Math.floor(Date.now() / 1000), text: 'now', turn_id: 'turn-1' }];
    if (!(await page.evaluate(mountControls, { events, available: true, hasMore: false }))) throw new Error('the controls did not mount');

    const pressMs = [];
    const invokeMs = [];
    for (let round = 0; round < kLoadRounds + 2; round += 1) {
      const pressed = await page.evaluate(timeLoadPress);
      const invoked = await page.evaluate(timeBareInvoke);
      if (round >= 2) {
        pressMs.push(pressed);
        invokeMs.push(invoked);
      }
    }

    const stepped = await page.evaluate(frameIntervals, { steps: kSteps, mode: 'controls' });
    const direct = await page.evaluate(frameIntervals, { steps: kSteps, mode: stepped.ids });
    const loadRatio = median(pressMs) / median(invokeMs);
    const frameRatio = p95(stepped.intervals) / p95(direct.intervals);
    const verdict = (met) => (met ? 'met' : 'NOT MET');
    console.log(`records views over ${archive.rows.length.toLocaleString('en')} finalized conversations`);
    console.log(`  load press to position line, median: ${median(pressMs).toFixed(1)} ms`);
    console.log(`  bare catalogue invoke, median:       ${median(invokeMs).toFixed(1)} ms`);
    console.log(`  press / invoke: ${loadRatio.toFixed(2)} (target at most ${kLoadTarget}: ${verdict(loadRatio <= kLoadTarget)})`);
    console.log(`  p95 frame interval stepping ${kSteps} conversations: ${p95(stepped.intervals).toFixed(1)} ms`);
    console.log(`  p95 frame interval inserting the same parts:    ${p95(direct.intervals).toFixed(1)} ms`);
    console.log(`  stepping / inserting: ${frameRatio.toFixed(2)} (target at most ${kFrameTarget}: ${verdict(frameRatio <= kFrameTarget)})`);
  } finally {
    await browser.close();
    await harness.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
