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
const MARKS = /^\uE000+/;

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
  { name: 'the design preview', path: '/index.html?preview=a68', commands: {}, act: async () => {} },
];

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
  const sweep = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return keep(node.data);
    if (node.nodeType !== Node.ELEMENT_NODE && node.nodeType !== Node.DOCUMENT_NODE) return;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let visited = node; visited; visited = walker.nextNode()) {
      if (visited.nodeType === Node.TEXT_NODE) keep(visited.data);
      else if (visited.nodeType === Node.ELEMENT_NODE) for (const name of attributes) keep(visited.getAttribute(name));
    }
  };
  window.__selkaCatalogueSweep = () => {
    keep(document.title);
    sweep(document);
  };
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData') keep(record.target.data);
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
