#!/usr/bin/env node
'use strict';
// Collects the UI catalogue: every line the language layer would look up, in the page
// as Chromium shows it through the test harness.
//
//   node tools/i18n/collect.js            rewrites tools/i18n/catalogue.json
//   node tools/i18n/collect.js --check    exits 1 when the page shows a line the
//                                         catalogue lacks (names each)
//
// The layer itself decides what is a line: the real packs are held back, the page is
// shown in a language whose only pack is one rule that marks every line it is asked
// about, and whatever shows up marked (at load, or later while a scene drives the
// views) is a line of the catalogue. So the catalogue can never disagree with the
// layer's own skip rules: text under `data-i18n-skip`, typed text, the wordmark and
// lines without a Latin letter are left out exactly as the layer leaves them alone.

const fs = require('node:fs');
const path = require('node:path');

const { writeAtomically } = require('../lib/generated_script.js');
const { normaliseLine } = require('./generate.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const CATALOGUE = path.join(__dirname, 'catalogue.json');

// A private-use character no UI line contains.
const MARK = '\uE000';
const COLLECTING_LANGUAGE = 'zh';
// Anywhere in a line: a view may build one line from another it read back translated.
const MARKS = /\uE000/g;

// The scenes the catalogue is harvested from: a page, the commands its calls meet,
// and what to do once it has loaded. Views that write lines of their own add the scenes
// that show them.
const LOCAL_MANOR = 'http://127.0.0.1:7433';
const status = (conn, extra = {}) => () => ({ client: { channel: 'sprig' }, conn, drafts: [], ...extra });
const click = (page, selector) => page.click(selector);
const answered = (page) => page.waitForFunction(() => document.getElementById('btn-ask').disabled === false);

// Answers a command with each of `replies` in turn, the last one from then on.
function inTurn(...replies) {
  let next = 0;
  return () => {
    const reply = replies[Math.min(next, replies.length - 1)];
    next += 1;
    if (reply instanceof Error) throw reply;
    return reply;
  };
}

const SCENES = [
  { name: 'the main page at load, with no native side', path: '/index.html', commands: {}, act: async () => {} },
  {
    name: 'the pairing screen and each answer of the Manor',
    path: '/index.html',
    commands: {
      app_state: status('Unpaired'),
      ask_manor: inTurn(
        { ok: false, conn: 'Offline' },
        { ok: false, error: 'TWIN_LOCAL_MANOR_REQUIRED' },
        { ok: false, error: 'CORE_SETUP_INCOMPLETE' },
        { ok: false },
      ),
    },
    act: async (page) => {
      await click(page, '#btn-ask');
      await click(page, '#btn-local-manor');
      for (let i = 0; i < 4; i += 1) {
        await click(page, '#btn-ask');
        await answered(page);
      }
    },
  },
  {
    name: 'the approval wait and Copy code',
    path: '/index.html',
    commands: {
      app_state: status('Pairing', { approval_code: '123456', manor_url: LOCAL_MANOR }),
      poll_pairing: inTurn({ ok: true, conn: 'Pairing' }, { ok: false, error: 'PAIRING_EXPIRED' }),
      open_cairn_approval: inTurn({ ok: false }, { ok: true }),
    },
    act: async (page) => {
      // Lines show marked here: wait for the words, wherever the mark sits.
      const message = (text) => page.waitForFunction((shown) => document.getElementById('pair-problem').textContent.includes(shown), text);
      await click(page, '#btn-copy-code');
      await message("your Manor's approval window could not open.");
      await click(page, '#btn-copy-code');
      await message('Code copied.');
      await page.evaluate(() => {
        document.getElementById('pair-code').textContent = '123';
      });
      await click(page, '#btn-copy-code');
      await message('Ask the Manor for a fresh six-digit code.');
      // The second question of the wait, 2 s on, finds the code expired.
      await page.waitForFunction(() => document.getElementById('pair-wait').hidden);
    },
  },
  { name: 'a pairing without its code', path: '/index.html', commands: { app_state: status('Pairing') }, act: async () => {} },
  { name: 'a revoked device', path: '/index.html', commands: { app_state: status('Revoked') }, act: async () => {} },
  { name: 'a pairing to repair', path: '/index.html', commands: { app_state: status('RepairRequired') }, act: async () => {} },
  {
    name: 'the realm and its contexts',
    path: '/index.html',
    commands: { app_state: status('Connected') },
    act: async (page) => {
      for (const context of ['home', 'work', 'life', 'selka', 'today']) {
        await page.evaluate((id) => document.getElementById(id).click(), `context-${context}`);
      }
    },
  },
  {
    name: 'the owner stop, the zoom and the folded left pane',
    path: '/index.html',
    commands: { ormin_kill_ready: () => true, ormin_kill: () => ({ confirmed: true, route: 'app' }) },
    act: async (page) => {
      await page.waitForFunction(() => document.getElementById('selka-kill').getAttribute('data-installed') === 'true');
      await page.evaluate(() => document.getElementById('selka-kill').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
      await page.waitForFunction(() => document.getElementById('selka-kill-status').textContent.includes('Hold again'));
      await page.evaluate(() => {
        window.SelkaShortcuts.mount(document);
        document.dispatchEvent(new KeyboardEvent('keydown', { key: '=', ctrlKey: true, bubbles: true }));
        document.getElementById('selka-left-toggle').click();
      });
    },
  },
  { name: 'the design preview', path: '/index.html?preview=a68', commands: {}, act: async () => {} },
  {
    // The engine mounted on the rail's orb and fed as the page controller feeds it, its
    // caption written where the controller writes it, then the orb's caption layer. The
    // layer reads a line once its batch of changes is done, so each step waits for its
    // line to show marked.
    name: "the orb's presence captions and its caption layer",
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => {
        const caption = document.getElementById('presence-caption');
        const engine = window.SelkaConsciousness.mount(document.getElementById('selka-orb'));
        engine.onChange((shown) => {
          caption.textContent = shown.caption;
        });
        let seq = 0;
        const feed = (type, extra) => engine.feed({ seq: (seq += 1), type, ...extra });
        window.__presenceSteps = [
          () => feed('think'), () => feed('read'), () => feed('tool.running'), () => feed('idle'),
          () => feed('receipt', { receipt: 'r-1' }), () => feed('refused'), () => feed('error'),
          () => feed('subagent.spawned', { id: 'h1' }), () => feed('subagent.finished', { id: 'h1', ok: true }),
          () => feed('subagent.spawned', { id: 'h2' }), () => feed('subagent.finished', { id: 'h2', ok: false }),
          () => feed('waiting_human'), () => engine.signalLost(), () => engine.link(false), () => engine.link(true),
          () => feed('think'), () => engine.link(false), () => engine.link(true), () => engine.setSession('collector'),
        ];
      });
      const stepCount = await page.evaluate(() => window.__presenceSteps.length);
      for (let step = 0; step < stepCount; step += 1) {
        await page.evaluate((at) => window.__presenceSteps[at](), step);
        await page.waitForFunction((mark) => document.getElementById('presence-caption').textContent.startsWith(mark), MARK);
      }
      const layerSteps = [{ state: 'waiting' }, { state: 'working' }, { state: 'waiting', settle: true }];
      await page.evaluate(() => {
        const orb = document.getElementById('selka-orb');
        window.__presenceLayer = window.SelkaPresenceWork.mount({ canvas: orb, caption: document.getElementById('presence-caption') });
      });
      for (const next of layerSteps) {
        await page.evaluate((asked) => window.__presenceLayer.set(asked), next);
        await page.waitForFunction(
          (mark) => (document.getElementById('selka-orb').getAttribute('aria-label') || '').startsWith(mark),
          MARK,
        );
      }
    },
  },
  { name: 'the design preview', path: '/index.html?preview=a68', commands: {}, act: async () => {} },
  {
    // The engine mounted on the rail's orb and fed as the page controller feeds it, its
    // caption written where the controller writes it, then the orb's caption layer.
    name: "the orb's presence captions and its caption layer",
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => {
        const orb = document.getElementById('selka-orb');
        const caption = document.getElementById('presence-caption');
        const engine = window.SelkaConsciousness.mount(orb);
        engine.onChange((shown) => {
          caption.textContent = shown.caption;
        });
        const events = [
          ['think'], ['read'], ['tool.running'], ['idle'], ['receipt', { receipt: 'r-1' }], ['refused'], ['error'],
          ['subagent.spawned', { id: 'h1' }], ['subagent.finished', { id: 'h1', ok: true }],
          ['subagent.spawned', { id: 'h2' }], ['subagent.finished', { id: 'h2', ok: false }], ['waiting_human'],
        ];
        events.forEach(([type, extra], i) => engine.feed({ seq: i + 1, type, ...extra }));
        engine.signalLost();
        engine.link(false);
        engine.link(true);
        engine.feed({ seq: 100, type: 'think' });
        engine.link(false);
        engine.link(true);
        engine.setSession('collector');
        engine.restoreApproval();
        const layer = window.SelkaPresenceWork.mount({ canvas: orb, caption });
        layer.set({ state: 'working' });
        layer.set({ state: 'waiting', settle: true });
        layer.destroy();
        const plain = window.SelkaPresenceWork.mount({ canvas: orb, caption });
        plain.set({ state: 'waiting' });
        plain.set({ state: 'rest' });
      });
    },
  },
  ...realmScenes(),
  ...greetingScenes(),
];

// The Home greeting at each time of day, without a name and with one, and the chrome
// mirroring what other views show: the Manor ready, a weather card on without a
// reading, and a verified commitment. A card with a reading is left out: the pill's
// title then carries the reading itself, which is no line of the page.
function greetingScenes() {
  const hours = [[3, 'night'], [9, 'morning'], [15, 'afternoon'], [20, 'evening']];
  const refuse = () => {
    throw require(path.join(REPO_ROOT, 'tests', 'ui', 'harness')).reject('The owner name is available only in the main Selka window.');
  };
  const greetings = hours.flatMap(([hour, words]) =>
    [['without a name', refuse], ['with a name', () => ({ display_name: 'Ada' })]].map(([how, answer]) => ({
      name: `the ${words} greeting ${how}`,
      path: '/index.html',
      commands: { selka_owner_display_name: answer },
      act: async (page) => {
        const at = new Date();
        at.setHours(hour, 0, 0, 0);
        await page.clock.setFixedTime(at);
        await page.reload({ waitUntil: 'load' });
        await page.waitForFunction(
          ([mark, selector]) => (document.querySelector(selector) || { textContent: '' }).textContent.includes(mark),
          [MARK, answer === refuse ? '#lf-greet .solo' : '#lf-greet .lf-g-s'],
        );
      },
    })),
  );
  const loadingWeatherCard = () => {
    const card = document.createElement('section');
    card.className = 'lfw-card';
    card.setAttribute('data-lfw-state', 'loading');
    document.querySelector('[data-lf-weather-slot]').replaceChildren(card);
  };
  const mirrors = {
    name: 'the chrome mirroring the Manor, the weather card and the calendar',
    path: '/index.html',
    commands: {},
    act: async (page) => {
      await page.evaluate(() => {
        document.getElementById('conn').textContent = 'Manor ready';
        document.dispatchEvent(new Event('visibilitychange'));
        const row = document.createElement('div');
        row.textContent = '09:00';
        document.getElementById('today-coming-up').append(row);
      });
      await page.waitForFunction(() => document.getElementById('lf-orb-label').textContent.endsWith('ONLINE'));
      await page.evaluate(loadingWeatherCard);
      await page.waitForFunction((mark) => document.getElementById('lf-glance-temp').textContent.startsWith(mark), MARK);
      await page.waitForFunction((mark) => document.getElementById('selka-next-label').textContent.startsWith(mark), MARK);
    },
  };
  return [...greetings, mirrors];
}

// The realm following the Manor: its boards, the conversation with its pages, and each
// answer of the poll the status line, the banner or an alarm speaks for.
function realmScenes() {
  const now = Date.now() / 1000;
  const thread = `manor-journal-${'c'.repeat(64)}`;
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  const item = (kind, id) => ({ id, kind, status: 'open', source: 'manor', freshness: 'fresh', privacy_class: 'private', updated_at: now, title: id });
  const workspace = (availability, life = { home: list(), work: list() }) => ({
    ok: true,
    workspace: {
      schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-4', availability, subscription_id: 'selka-desktop-local-v1',
      stream_seq: 4, journal_seq: 4, policy_version: 'selka-manor/v1', authorization_set_digest: 'ab12-cd34-ef56-0789',
      counts: { needs_you: 0 }, thread_heads: [{ id: thread, context: 'selka', title: 'Selka', updated_at: now, last_sequence: 4, message_count: 2 }], life,
    },
  });
  const event = (seq, type, extra) => ({ seq, stream_seq: seq, thread_id: thread, type, at: now - 100 + seq, ...extra });
  const history = [
    event(1, 'user.message.committed', { text: 'hello', at: now - 3 * 86400 }),
    event(2, 'quarry.decision.committed', { proposal_id: 'p-1', decision: 'approve', payload: { description: 'a plan' } }),
    event(3, 'quarry.proposal.refused', { proposal_id: 'p-2', decision: 'refuse', payload: { description: 'another plan' } }),
    event(4, 'selka.response.committed', { text: 'hi', reply_to: 1 }),
  ];
  const batch = (events, extra = {}) => ({ ok: true, conn: 'Connected', status: {}, subscription_id: 'selka-desktop-local-v1', head: 6, events, ...extra });
  const firstPage = { ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, events: history, has_more: true } };
  // The first page, then a failure for "Load earlier".
  const realm = (extra) => ({ app_state: status('Connected'), thread_page: inTurn(firstPage, { ok: false }), ...extra });
  const shows = (page, id, text) =>
    page.waitForFunction(([where, shown]) => document.getElementById(where).textContent.includes(shown), [id, text], { timeout: 15000 });
  const life = {
    home: { ...list(), reminders: [item('reminder', 'r-1')], todos: [item('todo', 't-1'), item('todo', 't-2')], alerts: [item('alert', 'a-1'), item('alert', 'a-2')] },
    work: list(),
  };
  return [
    {
      name: 'the realm with its boards and conversation, and the Manor away and back',
      path: '/index.html?context=selka',
      commands: realm({
        workspace_snapshot: () => workspace('READY', life),
        poll: inTurn(
          batch([event(5, 'user.message.committed', { text: 'more' })]),
          { ok: false, conn: 'Offline' },
          batch([event(7, 'user.message.committed', { text: 'gap' })]),
          { ok: false, conn: 'Degraded' },
          batch([], { subscription_id: 'another' }),
          batch([]),
        ),
      }),
      act: async (page) => {
        await shows(page, 'load-earlier', 'arlier');
        await page.evaluate(() => document.getElementById('load-earlier').click());
        await shows(page, 'conn', 'Manor offline');
        await shows(page, 'conn', 'held');
        await shows(page, 'conn', 'Manor degraded');
        await shows(page, 'conn', 'renewed');
        for (const context of ['home', 'work', 'life', 'today']) {
          await page.evaluate((id) => document.getElementById(id).click(), `context-${context}`);
        }
      },
    },
    {
      name: 'a stale workspace and the Manor answering with another key',
      path: '/index.html',
      commands: realm({ workspace_snapshot: () => workspace('STALE'), poll: inTurn(batch([]), { ok: false, conn: 'FakeManor', error: 'another key' }) }),
      act: async (page) => page.waitForFunction(() => document.body.dataset.selkaView === 'view-alarm', null, { timeout: 15000 }),
    },
    {
      name: 'an unavailable workspace and a device that needs repair',
      path: '/index.html',
      commands: realm({ workspace_snapshot: () => workspace('ERROR'), poll: inTurn(batch([]), { ok: false, conn: 'RepairRequired' }) }),
      act: async (page) => page.waitForFunction(() => document.body.dataset.selkaView === 'view-alarm', null, { timeout: 15000 }),
    },
    {
      name: 'a conversation of today with earlier pages',
      path: '/index.html?context=selka',
      commands: realm({
        workspace_snapshot: () => workspace('READY'),
        // Today's first page says "Earlier today" until the next page fails.
        thread_page: inTurn({ ...firstPage, page: { ...firstPage.page, events: history.slice(1) } }, { ok: false }),
        poll: () => batch([]),
      }),
      act: async (page) => shows(page, 'load-earlier', 'Retry'),
    },
    {
      name: 'no workspace, and a Manor that answers its status',
      path: '/index.html',
      commands: { app_state: status('Connected'), workspace_snapshot: () => ({ ok: false, error: 'no' }), poll: () => batch([]) },
      act: async (page) => shows(page, 'conn', 'Workspace not connected'),
    },
  ];
}

// Runs in the page before its scripts: chooses the collecting language and keeps every
// marked line that reaches the page, also those a view shows only for a moment.
function pageRecorder({ storageKey, language, mark }) {
  try {
    localStorage.setItem(storageKey, language);
  } catch (error) {
    // The collector then reports nothing and says so.
  }
  const seen = new Set();
  window.__selkaCatalogueSeen = seen;
  const attributes = ['placeholder', 'aria-label', 'title', 'alt'];
  const keep = (value) => {
    if (typeof value === 'string' && value.trimStart().startsWith(mark)) seen.add(value);
  };
  // The layer never looks up text under a skip mark, so a marked line there is a view's
  // copy of a line already shown elsewhere (a status line mirrored in a gate), not a
  // line of its own.
  const keepText = (node) => {
    const parent = node.parentElement;
    if (!parent || !parent.closest('[data-i18n-skip]')) keep(node.data);
  };
  const sweep = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return keepText(node);
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_NODE) return;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let visited = node; visited; visited = walker.nextNode()) {
      if (visited.nodeType === Node.TEXT_NODE) keepText(visited);
      else if (visited.nodeType === Node.ELEMENT_NODE) for (const name of attributes) keep(visited.getAttribute(name));
    }
  };
  window.__selkaCatalogueSweep = () => {
    keep(document.title);
    sweep(document);
  };
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData') keepText(record.target);
      else if (record.type === 'attributes') keep(record.target.getAttribute(record.attributeName));
      else for (const added of record.addedNodes) sweep(added);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: attributes });
}

// The one pack the page gets: every line asked about comes back marked.
function markingPack(language) {
  const rule = { from: '^(.+)$', to: `${MARK}$1` };
  return `if (window.SelkaI18n) window.SelkaI18n.register(${JSON.stringify(language)}, {}, [${JSON.stringify(rule)}]);\n`;
}

function sortLines(lines) {
  return [...new Set(lines)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// Shows each scene in Chromium and gives the sorted lines it marked.
async function collectLines({ root = path.join(REPO_ROOT, 'ui'), scenes = SCENES } = {}) {
  const { launchBrowser } = require(path.join(REPO_ROOT, 'tests', 'ui', 'lib', 'browser.js'));
  const { startHarness } = require(path.join(REPO_ROOT, 'tests', 'ui', 'harness'));
  const lines = [];
  const browser = await launchBrowser({ viewport: { width: 1366, height: 768 } });
  try {
    for (const scene of scenes) {
      const harness = await startHarness({ commands: scene.commands || {}, root });
      try {
        const page = await browser.newPage();
        await harness.attach(page);
        await page.addInitScript(pageRecorder, { storageKey: 'selka.language.v1', language: COLLECTING_LANGUAGE, mark: MARK });
        await page.route(/\/locales\/selka-locale-[a-z]+\.js$/, (route) => {
          const wanted = route.request().url().endsWith(`/selka-locale-${COLLECTING_LANGUAGE}.js`);
          return route.fulfill({ status: 200, contentType: 'text/javascript', body: wanted ? markingPack(COLLECTING_LANGUAGE) : '' });
        });
        await page.goto(harness.url(scene.path), { waitUntil: 'load' });
        if ((await page.evaluate(() => window.SelkaI18n && window.SelkaI18n.language)) !== COLLECTING_LANGUAGE) {
          throw new Error(`${scene.name}: the language layer did not start in the collecting language`);
        }
        await scene.act(page);
        const seen = await page.evaluate(() => {
          window.__selkaCatalogueSweep();
          return [...window.__selkaCatalogueSeen];
        });
        for (const value of seen) lines.push(normaliseLine(value.trim().replace(MARKS, '')));
        await page.close();
      } finally {
        await harness.close();
      }
    }
  } finally {
    await browser.close();
  }
  return sortLines(lines.filter((line) => /[A-Za-z]/.test(line)));
}

function readCatalogue(file = CATALOGUE) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

function writeCatalogue(lines, file = CATALOGUE) {
  writeAtomically(file, `${JSON.stringify(lines, null, 2)}\n`);
}

async function main(argv) {
  const check = argv.includes('--check');
  const lines = await collectLines();
  if (lines.length === 0) {
    process.stderr.write('collect.js: the page showed no line at all; is the language layer loading?\n');
    return 1;
  }
  if (check) {
    const known = new Set(readCatalogue());
    const missing = lines.filter((line) => !known.has(line));
    for (const line of missing) process.stderr.write(`not in tools/i18n/catalogue.json: ${JSON.stringify(line)}\n`);
    return missing.length === 0 ? 0 : 1;
  }
  writeCatalogue(lines);
  process.stdout.write(`collect.js: ${lines.length} lines in tools/i18n/catalogue.json\n`);
  return 0;
}

module.exports = { collectLines, SCENES, MARK };

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => {
      process.exitCode = code;
    },
    (error) => {
      process.stderr.write(`collect.js: ${error.stack || error}\n`);
      process.exitCode = 1;
    },
  );
}
