'use strict';
// The main page with its real language packs in Chromium through the harness: every
// catalogue line the page shows is translated in each language, English comes back
// exactly, Arabic turns the text but not the window, and the catalogue holds every
// line the page shows.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { showView } = require('../lib/main-page.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { openMainPage } = require('../harness');
const { collectLines } = require('../../../tools/i18n/collect.js');

const TOOLS = path.join(__dirname, '..', '..', '..', 'tools', 'i18n');
const catalogue = JSON.parse(fs.readFileSync(path.join(TOOLS, 'catalogue.json'), 'utf8'));
const tables = Object.fromEntries(
  ['en', 'zh', 'hi', 'es', 'ar'].map((code) => [code, JSON.parse(fs.readFileSync(path.join(TOOLS, 'tables', `${code}.json`), 'utf8'))]),
);

// Every line the page shows outside the never-translated places, normalised.
function shownLines(page) {
  return page.evaluate(() => {
    const never = '[data-i18n-skip], textarea, input, script, style, code, pre, [contenteditable], .wm, .ormin-wordmark, [data-wordmark]';
    const lines = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest(never)) continue;
      const line = node.data.replace(/\s+/g, ' ').trim();
      if (line) lines.push(line);
    }
    for (const element of document.body.querySelectorAll('[placeholder], [aria-label], [title], [alt]')) {
      if (element.closest('[data-i18n-skip]')) continue;
      for (const name of ['placeholder', 'aria-label', 'title', 'alt']) {
        if (element.hasAttribute(name)) lines.push(element.getAttribute(name).replace(/\s+/g, ' ').trim());
      }
    }
    return lines;
  });
}

function fullSnapshot(page) {
  return page.evaluate(() => {
    const texts = [];
    const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === Node.TEXT_NODE) texts.push(node.data);
      else for (const name of ['placeholder', 'aria-label', 'title', 'alt']) if (node.hasAttribute(name)) texts.push(`@${name}=${node.getAttribute(name)}`);
    }
    return texts;
  });
}

describe('main page with its language packs', () => {
  let opened;
  let page;

  before(async () => {
    // The clock is installed before the page loads, so the round trip below can hold it:
    // the header's clock and the foot's date would otherwise change with the minute.
    opened = await openMainPage({ viewport: { width: 1366, height: 768 }, beforeLoad: (page) => page.clock.install() });
    ({ page } = opened);
  });

  after(async () => {
    await opened?.close();
  });

  it('registers all five packs and starts in English', async () => {
    const state = await page.evaluate(() => ({
      language: window.SelkaI18n.language,
      coverage: window.SelkaI18n.languages.map((language) => window.SelkaI18n.coverage(language.code)),
    }));
    assert.equal(state.language, 'en');
    assert.deepEqual(state.coverage, ['en', 'zh', 'hi', 'es', 'ar'].map((code) => Object.keys(tables[code]).length));
    assert.deepEqual(opened.pageErrors, []);
  });

  it('shows every catalogue line of the page in the chosen language, and English again exactly', async () => {
    await holdPageClock(page);
    const english = await fullSnapshot(page);
    const known = new Set(catalogue);
    for (const code of ['zh', 'hi', 'es', 'ar']) {
      assert.equal(await page.evaluate((chosen) => window.SelkaI18n.setLanguage(chosen), code), true);
      const untranslated = (await shownLines(page)).filter((line) => known.has(line) && tables[code][line] !== line);
      assert.deepEqual(untranslated, [], `${code}: lines still in English`);
      assert.equal(await page.evaluate(() => document.querySelector('#btn-ask').textContent), tables[code]['Ask the Manor who it is']);
      // The foot copies the connection line: it follows the switch at once, not at its next tick.
      const [conn, foot] = await page.evaluate(() => ['conn', 'lf-foot-right'].map((id) => document.getElementById(id).textContent.trim()));
      assert.ok(foot.includes(` · ${conn} · `), `${code}: ${foot}`);
    }
    assert.equal(await page.evaluate(() => window.SelkaI18n.setLanguage('en')), true);
    assert.deepEqual(await fullSnapshot(page), english);
    await page.clock.resume();
  });

  it('keeps the panes in their places in Arabic', async () => {
    await showView(page, 'view-realm');
    const boxes = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#view-realm > *, .bar, #stage'), (element) => {
          const box = element.getBoundingClientRect();
          return [element.id || element.className, Math.round(box.left), Math.round(box.right)];
        }),
      );
    const english = await boxes();
    assert.ok(english.length >= 4, JSON.stringify(english));
    await page.evaluate(() => window.SelkaI18n.setLanguage('ar'));
    assert.deepEqual(
      await page.evaluate(() => [document.documentElement.getAttribute('data-selka-dir'), document.documentElement.getAttribute('dir'), document.body.getAttribute('dir')]),
      ['rtl', null, null],
    );
    assert.deepEqual(await boxes(), english);
    await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
  });

  it('has every line the page shows in the catalogue', async () => {
    const collected = await collectLines();
    const known = new Set(catalogue);
    assert.deepEqual(
      collected.filter((line) => !known.has(line)),
      [],
      'run node tools/i18n/collect.js, then translate the new lines in tools/i18n/tables/',
    );
  });
});
