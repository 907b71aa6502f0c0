'use strict';
// The recovered-mail reader on the real main page in Chromium: opened by the top bar's
// "Recovered mail" as the page controller mounts it, with scripted answers (this
// platform's answer, and a native side serving 45 items), then through the harness's
// prepared bridge, the application's real dispatcher on the setup step's state.

const assert = require('node:assert/strict');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { setSetupAside } = require('../lib/main-page.js');
const { closeWalkthrough } = require('../lib/paired-standin.js');
const { startHarness } = require('../harness');
const fx = require('../lib/recovered-mail-fixture.js');

const PLATFORM = 'Recovered mail is not available on this platform yet.';
const SETUP = 'Finish Core setup before opening recovered mail.';
const CHANGED = 'Recovered mail changed. Refresh the list before continuing.';
const UNCONFIRMED = 'The export could not be confirmed. Check Selka local recovery exports before exporting again.';
const VIEWPORT = { width: 1600, height: 1000 };

// What the reader shows, as the owner would read it.
const shown = (page) =>
  page.evaluate(() => {
    const host = document.getElementById('view-recovered-mail');
    const text = (selector) => {
      const found = host.querySelector(selector);
      return found ? found.textContent : null;
    };
    const back = [...host.querySelectorAll('.recovered-mail-controls button')].find((b) => b.textContent === 'Back');
    return {
      view: document.body.getAttribute('data-selka-view'),
      hidden: host.hidden,
      empty: host.childElementCount === 0,
      heading: text('.recovered-mail-heading'),
      focused: document.activeElement === host.querySelector('.recovered-mail-heading'),
      alert: text('[role="alert"]'),
      status: text('[role="status"]'),
      busy: text('.recovered-mail-busy'),
      list: host.querySelector('.recovered-mail-list') !== null,
      items: host.querySelectorAll('.recovered-mail-item').length,
      range: text('.recovered-mail-range'),
      subject: text('.recovered-mail-subject'),
      backDisabled: back ? back.disabled : null,
    };
  });

// A call that stays open until the test lets it go.
function gate() {
  let release;
  const opened = new Promise((resolve) => {
    release = resolve;
  });
  return { opened, release };
}

describe('the recovered-mail reader with scripted answers', () => {
  let harness;
  let browser;
  let answer = () => fx.failure('RECOVERED_PLATFORM_HELD', PLATFORM);
  const pageErrors = [];
  const pages = [];

  before(async () => {
    harness = await startHarness({ commands: { selka_recovered_mail: (args) => answer(args) } });
    browser = await launchBrowser({ viewport: VIEWPORT, locale: 'en-US' });
  });
  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
    harness.calls.length = 0;
  });

  const requests = () => harness.calls.filter((call) => call.command === 'selka_recovered_mail').map((call) => call.args.request);

  async function open() {
    const page = await browser.newPage();
    pages.push(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    await setSetupAside(page);
    const before = await page.evaluate(() => document.body.dataset.selkaView);
    await page.click('#selka-open-recovered-mail');
    return { page, before };
  }

  it('shows this platform\'s sentence as an alert and no list, and Escape goes back', async () => {
    answer = () => fx.failure('RECOVERED_PLATFORM_HELD', PLATFORM);
    const { page, before } = await open();
    const view = await until(() => shown(page), (v) => v.alert !== null);
    assert.equal(view.view, 'view-recovered-mail');
    assert.equal(view.hidden, false);
    assert.equal(view.heading, 'Recovered mail');
    assert.equal(view.focused, true);
    assert.equal(view.alert, PLATFORM);
    assert.equal(view.list, false);
    assert.equal(view.busy, null);
    assert.deepEqual(requests(), [{ action: 'list', offset: 0, expected_view: null, selector: null }]);

    await page.keyboard.press('Escape');
    const after = await shown(page);
    assert.equal(after.view, before);
    assert.equal(after.hidden, true);
    assert.equal(after.empty, true, 'suspended: the host is empty');
    // Opening again mounts nothing new and asks afresh.
    await page.click('#selka-open-recovered-mail');
    await until(() => shown(page), (v) => v.alert === PLATFORM);
    assert.equal(requests().length, 2);
  });

  it('lists, pages, reads and exports from a native side that serves recovered mail', async () => {
    answer = fx.serving(45);
    const { page } = await open();
    let view = await until(() => shown(page), (v) => v.items === 20);
    assert.equal(view.range, 'Items 1–20 of 45');
    assert.equal(view.alert, null);
    await page.getByRole('button', { name: 'Next page' }).click();
    view = await until(() => shown(page), (v) => v.range === 'Items 21–40 of 45');
    assert.deepEqual(requests().at(-1), { action: 'list', offset: 20, expected_view: fx.VIEW, selector: null });
    await page.getByRole('button', { name: 'Next page' }).click();
    view = await until(() => shown(page), (v) => v.range === 'Items 41–45 of 45');
    assert.equal(view.items, 5);
    assert.equal(await page.getByRole('button', { name: 'Next page' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Previous page' }).click();
    await until(() => shown(page), (v) => v.range === 'Items 21–40 of 45');

    // Item 21 is outgoing (every third item is), 20 a reply.
    assert.equal(await page.locator('.recovered-mail-item').first().textContent(), 'Saved draft · historicalSaved reply1020 saved bytes');
    const outgoing = page.locator('.recovered-mail-item').nth(1);
    assert.equal(await outgoing.textContent(), 'Recovered reply draftOutgoing message1021 saved bytes');
    await outgoing.click();
    view = await until(() => shown(page), (v) => v.subject !== null);
    assert.deepEqual(requests().at(-1), { action: 'read', recovery_id: fx.recoveryId(21), expected_view: fx.VIEW });
    assert.equal(view.subject, 'Quarterly <b>plans</b>', 'the subject is text, never markup');
    assert.equal(await outgoing.getAttribute('aria-pressed'), 'true');
    const reader = await page.evaluate(() => {
      const article = document.querySelector('.recovered-mail-reader');
      return {
        lines: [...article.querySelectorAll('.recovered-mail-address')].map((line) => line.textContent),
        skipped: [...article.querySelectorAll('.recovered-mail-subject, .recovered-mail-text, .recovered-mail-filename, .recovered-mail-address > span + span')]
          .every((element) => element.hasAttribute('data-i18n-skip')),
        authored: article.querySelector('.recovered-mail-text').textContent,
        preview: article.querySelector('details > summary') ? article.querySelector('details > summary').textContent : null,
        buttons: [...article.querySelectorAll('button')].map((button) => button.textContent),
        attachments: [...article.querySelectorAll('.recovered-mail-attachments li')].map((row) => row.textContent),
      };
    });
    assert.deepEqual(reader.lines, ['From: robin@example.org', 'To: ada@example.org, bea@example.org', 'Bcc: Back']);
    assert.equal(reader.skipped, true);
    assert.equal(reader.authored, 'Dear Ada,\n\tthe plans are attached.\nSend');
    assert.equal(reader.preview, 'Saved full message preview');
    assert.deepEqual(reader.buttons, ['Export text', 'Export draft data', 'Export saved email (.eml)', 'Export attachment plans.pdf', 'Export attachment Close']);
    assert.deepEqual(reader.attachments, ['plans.pdf · 2048 bytes Export attachment plans.pdf', 'Close · 12 bytes Export attachment Close']);

    await page.getByRole('button', { name: 'Export attachment plans.pdf' }).click();
    view = await until(() => shown(page), (v) => v.status !== null);
    assert.deepEqual(requests().at(-1), {
      action: 'export',
      recovery_id: fx.recoveryId(21),
      expected_view: fx.VIEW,
      part: { kind: 'ATTACHMENT', attachment_id: fx.hex(0xa1) },
    });
    assert.equal(view.status, `Saved recovered-mail-${fx.hex(7, 32)}.bin to Selka local recovery exports on this computer.`);
    assert.equal(view.subject, 'Quarterly <b>plans</b>', 'the item stays after an export');

    // A reply offers no .eml.
    await page.locator('.recovered-mail-item').nth(2).click();
    await until(() => page.locator('.recovered-mail-reader button').allTextContents(), (texts) => texts.length > 0 && !texts.includes('Export saved email (.eml)'));
  });

  it('holds Back and Escape while an export runs, and says when it cannot be confirmed', async () => {
    const serve = fx.serving(45);
    let exportGate = null;
    answer = async (args) => {
      if (args.request.action !== 'export') return serve(args);
      exportGate = gate();
      await exportGate.opened;
      return fx.failure('RECOVERED_CUSTODY_HELD', 'x');
    };
    const { page } = await open();
    await until(() => shown(page), (v) => v.items === 20);
    await page.locator('.recovered-mail-item').first().click();
    await until(() => shown(page), (v) => v.subject !== null);
    await page.getByRole('button', { name: 'Export text' }).click();
    let view = await until(() => shown(page), (v) => v.busy !== null);
    assert.equal(view.busy, 'Saving a local export…');
    assert.equal(view.backDisabled, true);
    await page.keyboard.press('Escape');
    view = await shown(page);
    assert.equal(view.view, 'view-recovered-mail', 'Escape is ignored during an export');
    exportGate.release();
    view = await until(() => shown(page), (v) => v.busy === null);
    assert.equal(view.alert, UNCONFIRMED);
    assert.equal(view.list, false, 'a failure drops the page');
    assert.equal(view.subject, null);
    assert.equal(view.backDisabled, false);
  });

  // Records in the page whether the reader ever painted while hidden ('hidden'), or ever
  // showed an empty list ('empty').
  const watchFor = (page, what) =>
    page.evaluate((kind) => {
      const host = document.getElementById('view-recovered-mail');
      const painted = () =>
        kind === 'hidden' ? host.hidden && host.childElementCount > 0 : host.querySelector('.recovered-mail-empty') !== null;
      window.__recoveredPainted = false;
      new MutationObserver(() => {
        if (painted()) window.__recoveredPainted = true;
      }).observe(host, { childList: true, subtree: true });
    }, what);
  const everPainted = (page) => page.evaluate(() => window.__recoveredPainted);

  it('drops an answer that comes after the view was suspended', async () => {
    const gates = [];
    answer = async (args) => {
      const held = gate();
      gates.push(held);
      await held.opened;
      return fx.listAnswer({ offset: args.request.offset });
    };
    const { page, before } = await open();
    let view = await until(() => shown(page), (v) => v.busy !== null);
    assert.equal(view.busy, 'Reading local recovered mail…');
    assert.equal(view.backDisabled, false);
    await page.getByRole('button', { name: 'Back' }).click();
    view = await shown(page);
    assert.equal(view.view, before);
    assert.equal(view.empty, true);
    await watchFor(page, 'hidden');
    const landed = page.waitForEvent('requestfinished', (request) => request.url().endsWith('/ipc/selka_recovered_mail'));
    await until(() => gates.length, (count) => count === 1);
    gates[0].release();
    await landed;
    // Opened again, the reader paints its own answer; the late one never painted.
    await page.click('#selka-open-recovered-mail');
    await until(() => gates.length, (count) => count === 2);
    gates[1].release();
    await until(() => shown(page), (v) => v.items === 20);
    assert.equal(await everPainted(page), false, 'nothing was painted while the reader was suspended');
  });

  it('paints nothing of an answer from before it was opened again', async () => {
    const gates = [];
    answer = async (args) => {
      const held = gate();
      gates.push(held);
      await held.opened;
      // The first view's answer would show an absent list.
      return held === gates[0] ? fx.listAnswer({ total: 0, status: 'ABSENT' }) : fx.listAnswer({ offset: args.request.offset });
    };
    const { page } = await open();
    await until(() => gates.length, (count) => count === 1);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.click('#selka-open-recovered-mail');
    await until(() => gates.length, (count) => count === 2);
    await watchFor(page, 'empty');
    const landed = page.waitForEvent('requestfinished', (request) => request.url().endsWith('/ipc/selka_recovered_mail'));
    gates[0].release();
    await landed;
    assert.equal((await shown(page)).list, false);
    gates[1].release();
    const view = await until(() => shown(page), (v) => v.items === 20);
    assert.equal(view.busy, null);
    assert.equal(await everPainted(page), false, "the first view's answer was dropped");
  });

  it('tells the owner when the list changed under a read', async () => {
    const serve = fx.serving(45);
    answer = (args) => (args.request.action === 'read' ? fx.failure('RECOVERED_VIEW_CHANGED', 'Changed.') : serve(args));
    const { page } = await open();
    await until(() => shown(page), (v) => v.items === 20);
    await page.locator('.recovered-mail-item').first().click();
    const view = await until(() => shown(page), (v) => v.alert !== null);
    assert.equal(view.alert, CHANGED);
    assert.equal(view.list, false);
    await page.getByRole('button', { name: 'Refresh recovered list' }).click();
    await until(() => shown(page), (v) => v.items === 20 && v.alert === null);
    assert.deepEqual(requests().at(-1), { action: 'list', offset: 0, expected_view: null, selector: null });
  });

  it('writes its composed lines again in the language chosen', async () => {
    answer = fx.serving(45);
    const { page } = await open();
    await until(() => shown(page), (v) => v.items === 20);
    await page.locator('.recovered-mail-item').nth(1).click();
    await until(() => shown(page), (v) => v.subject !== null);
    const composed = () =>
      page.evaluate(() => [...document.querySelectorAll('#view-recovered-mail [data-i18n-composed]')].map((element) => element.textContent));
    const english = await composed();
    assert.ok(english.includes('Items 1–20 of 45'), english.join(' | '));
    assert.ok(english.includes('Export attachment plans.pdf'), english.join(' | '));
    // The browser keeps the pick for later pages: English is chosen again whatever happens.
    try {
      await page.evaluate(() => window.SelkaI18n.setLanguage('es'));
      const spanish = await until(composed, (lines) => lines.includes('Elementos 1–20 de 45'));
      assert.ok(spanish.includes('1001 bytes guardados'), spanish.join(' | '));
      assert.ok(spanish.includes('Exportar adjunto plans.pdf'), spanish.join(' | '));
      assert.equal(await page.locator('.recovered-mail-subject').textContent(), 'Quarterly <b>plans</b>');
    } finally {
      await page.evaluate(() => window.SelkaI18n.setLanguage('en'));
    }
    assert.deepEqual(await until(composed, (lines) => lines.includes('Items 1–20 of 45')), english);
  });

  it('words an empty and an absent list, and lays the reader out by its sheet', async () => {
    answer = () => fx.listAnswer({ total: 0, status: 'ABSENT' });
    let { page } = await open();
    let view = await until(() => shown(page), (v) => v.list);
    assert.equal(view.range, '0 items of 0');
    assert.equal(await page.locator('.recovered-mail-empty').textContent(), 'No recovered mail is available on this computer.');
    answer = () => fx.listAnswer({ total: 0 });
    await page.getByRole('button', { name: 'Refresh recovered list' }).click();
    await until(() => page.locator('.recovered-mail-empty').textContent(), (text) => text === 'The recovered mail list is empty.');
    await page.close();

    answer = fx.serving(45);
    ({ page } = await open());
    await until(() => shown(page), (v) => v.items === 20);
    await page.locator('.recovered-mail-item').first().click();
    await until(() => shown(page), (v) => v.subject !== null);
    const styles = await page.evaluate(() => {
      const host = document.getElementById('view-recovered-mail');
      const items = getComputedStyle(host.querySelector('.recovered-mail-items'));
      const text = getComputedStyle(host.querySelector('.recovered-mail-text'));
      const view = getComputedStyle(host);
      return {
        display: items.display,
        columns: items.gridTemplateColumns.split(' ').map(parseFloat),
        itemsWidth: host.querySelector('.recovered-mail-items').clientWidth,
        maxHeight: parseFloat(text.maxHeight),
        overflow: view.overflowY,
        padding: view.paddingTop,
        innerHeight: window.innerHeight,
      };
    });
    assert.equal(styles.display, 'grid');
    assert.ok(styles.columns.length >= 2, `several columns at ${VIEWPORT.width}px: ${styles.columns}`);
    assert.ok(styles.columns.every((width) => width >= 240), `each column at least 240px: ${styles.columns}`);
    assert.equal(styles.columns.length, Math.floor((styles.itemsWidth + 8) / (240 + 8)), 'as many columns as fit');
    assert.equal(Math.round(styles.maxHeight), Math.round(styles.innerHeight * 0.55));
    assert.equal(styles.overflow, 'auto');
    assert.equal(styles.padding, '40px');
  });
});

describe('the recovered-mail reader on the prepared bridge', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    harness = await startHarness({ native: 'prepared' });
    browser = await launchBrowser({ viewport: VIEWPORT, locale: 'en-US' });
  });
  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  async function openReader(page) {
    await page.click('#selka-open-recovered-mail');
    return until(() => shown(page), (v) => v.alert !== null);
  }

  it('asks for core setup first, then says this platform serves none', async () => {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => window.SelkaCoreSetup && document.getElementById('selka-core-root').childElementCount > 0);
    await setSetupAside(page);
    assert.equal((await openReader(page)).alert, SETUP);

    assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
    await page.reload({ waitUntil: 'load' });
    await closeWalkthrough(page);
    const view = await openReader(page);
    assert.equal(view.alert, PLATFORM);
    assert.equal(view.list, false);
    await page.close();
  });
});
