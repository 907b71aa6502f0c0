'use strict';
// The identity lines at the foot of the real page in Chromium: rendered at load as
// text, replaced by a second render, reduced to the status line when the record fails,
// laid out by their sheet, and translated like any page text except the collective's
// name.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { showView } = require('../lib/main-page.js');
const { startHarness } = require('../harness');

const zh = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'tools', 'i18n', 'tables', 'zh.json'), 'utf8'));

const footer = (page) =>
  page.evaluate(() => {
    const host = document.querySelector('.lf-foot [data-product-identity]');
    return {
      law: host.getAttribute('data-naming-law'),
      digest: host.getAttribute('data-naming-law-sha256'),
      lines: Array.from(host.children, (child) => [child.localName, child.hasAttribute('data-identity-line'), child.textContent, child.children.length]),
    };
  });

describe('product identity on the main page', () => {
  let harness;
  let browser;
  let page;

  before(async () => {
    harness = await startHarness({ commands: {} });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
    page = await browser.newPage();
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  it('shows the seven lines of the names record at load, as text', async () => {
    const names = await page.evaluate(() => window.SelkaProductNames);
    const shown = await footer(page);
    assert.equal(shown.law, 'ORMIN_PUBLIC_NAMING_LAW_V1');
    assert.equal(shown.digest, names.NAMING_LAW_SHA256);
    assert.deepEqual(shown.lines, names.PUBLIC_FOOTER_LINES.map((line, index) => [index === 0 ? 'h2' : 'p', true, line, 0]));
  });

  it('replaces its lines on a second render and keeps only the status line once the record fails', async () => {
    const lines = await page.evaluate(() => {
      const host = document.querySelector('[data-product-identity]');
      const names = window.SelkaProductNames;
      window.SelkaProductNames = Object.freeze({ ...names, PUBLIC_FOOTER_LINES: [...names.PUBLIC_FOOTER_LINES.slice(0, 6), 'Kept <b>at home</b> & <script>x</script>'] });
      const again = window.SelkaProductIdentity.render(host);
      return [again, host.children.length, host.lastElementChild.textContent, host.querySelectorAll('b, script').length];
    });
    assert.deepEqual(lines, [true, 7, 'Kept <b>at home</b> & <script>x</script>', 0]);
    const failed = await page.evaluate(() => {
      const host = document.querySelector('[data-product-identity]');
      const names = window.SelkaProductNames;
      window.SelkaProductNames = Object.freeze({ ...names, NAMING_LAW_SHA256: names.NAMING_LAW_SHA256.toUpperCase() });
      return window.SelkaProductIdentity.render(host);
    });
    assert.equal(failed, false);
    // The status line is page text: English shows its plain-speech rewrite.
    assert.deepEqual(await footer(page), { law: null, digest: null, lines: [['p', false, "Product details aren't available right now.", 0]] });
    await page.reload({ waitUntil: 'load' });
    assert.equal((await footer(page)).lines.length, 7);
  });

  it('takes a whole row of at most 68rem, a weight-600 heading and a lower last line', async () => {
    await showView(page, 'view-realm');
    const style = await page.evaluate(() => {
      const host = document.querySelector('[data-product-identity]');
      const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
      const of = (element) => getComputedStyle(element);
      return {
        maxWidth: parseFloat(of(host).maxWidth) / rem,
        marginTop: of(host).marginTop,
        heading: [of(host.firstElementChild).fontWeight, of(host.firstElementChild).color, of(host.firstElementChild).marginBottom],
        line: [of(host.children[1]).lineHeight, parseFloat(of(host.children[1]).fontSize), of(host.children[1]).overflowWrap],
        last: [of(host.lastElementChild).marginTop, of(host.lastElementChild).fontWeight],
      };
    });
    assert.equal(style.maxWidth, 68);
    assert.equal(style.marginTop, '16px');
    assert.deepEqual(style.heading, ['600', 'rgb(247, 249, 252)', '8px']);
    assert.equal(parseFloat(style.line[0]) / style.line[1], 1.55);
    assert.equal(style.line[2], 'anywhere');
    assert.deepEqual(style.last, ['12px', '600']);
  });

  it('is translated like any page text, but for the collective\'s name', async () => {
    assert.equal(await page.evaluate(() => window.SelkaI18n.setLanguage('zh')), true);
    const names = await page.evaluate(() => window.SelkaProductNames);
    const shown = await footer(page);
    assert.deepEqual(shown.lines.map((line) => line[2]), names.PUBLIC_FOOTER_LINES.map((line, index) => (index === 0 ? line : zh[line])));
    assert.notEqual(shown.lines[1][2], names.PUBLIC_FOOTER_LINES[1]);
    await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
  });
});
