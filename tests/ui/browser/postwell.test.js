'use strict';
// The mail area on the real main page in Chromium, mounted by the page controller on the
// first show of Postwell, against a scripted `selka_postwell`: notices and refusals, the
// owner-loss codes, provider paging with its 32-page memory, search, full messages,
// attachments handed to the downloads with their exact bytes, reply drafts, the 25 s
// timer and a late answer after an account change under the page's clock, the local mail
// view, and pictures at four widths.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const { startHarness, reject } = require('../harness');
const fx = require('../lib/postwell-fixture.js');
const ox = require('../lib/postwell-outgoing-fixture.js');

const VIEWPORT = { width: 1600, height: 1000 };
const TEXT = {
  reading: 'Reading your mail…',
  hold: 'Mail connections need attention.',
  paged: 'Gmail updated. This page is ready.',
  partial: 'Showing available mail. Some source coverage is incomplete.',
  cached: 'Available cached mail is ready.',
  readFailed: 'Mail could not complete this request. Refresh your connections and try again.',
  fullLoaded: 'Full message text loaded.',
  attachmentSaved: 'Attachment handed to your downloads.',
  attachmentFailed: 'The attachment could not be saved. Refresh this message and try again.',
  started: 'Write a reply. Keeping a draft does not send it.',
  restored: 'Kept reply restored for its original account.',
  kept: 'Draft saved on this computer. It has not been sent.',
  keepFailed: 'The reply could not be kept on this computer. Your text is still here.',
  discarded: 'Reply discarded.',
  unsaved: 'Keep or discard this reply before changing the mail view.',
  ownerLost: 'Access to your profile on this computer changed. Refresh to check access again.',
  accountsChanged: 'Mail connections changed. Refreshing the source view…',
};
const ARTEFACTS = path.join(process.env.SELKA_TEST_ARTEFACTS || path.join(__dirname, '..', '..', '..', 'build', 'test-artefacts', 'ui'), 'postwell');

// What the mail area shows, as the owner reads it.
const shown = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('.selka-postwell');
    if (!view) return null;
    const text = (selector) => {
      const found = view.querySelector(selector);
      return found ? found.textContent : null;
    };
    const buttonNamed = (name) => [...view.querySelectorAll('button')].find((b) => b.textContent === name) || null;
    return {
      host: view.parentElement ? view.parentElement.id : null,
      busy: view.getAttribute('aria-busy'),
      notice: text('.postwell-notice'),
      alert: text('.postwell-alert'),
      rows: [...view.querySelectorAll('.postwell-row')].map((row) => [
        row.querySelector('.postwell-sender')?.textContent,
        row.querySelector('.postwell-title')?.textContent,
      ]),
      skipped: [...view.querySelectorAll('.postwell-row .postwell-title')].every((t) => t.hasAttribute('data-i18n-skip')),
      subject: text('.postwell-subject-line'),
      body: text('.postwell-body'),
      files: [...view.querySelectorAll('.postwell-file')].map((f) => f.textContent),
      previous: buttonNamed('Previous page')?.disabled ?? null,
      next: buttonNamed('Next page')?.disabled ?? null,
      editor: view.querySelector('.postwell-reply') ? view.querySelector('.postwell-reply').value : null,
      editorSubject: view.querySelector('.postwell-subject') ? view.querySelector('.postwell-subject').value : null,
      surface: document.getElementById('view-realm').getAttribute('data-product-surface'),
    };
  });

describe('the mail area with a scripted native side', () => {
  let harness;
  let browser;
  // The answer to each request; a function receives the request.
  let answer = () => fx.mailAnswer();
  const pageErrors = [];
  const pages = [];

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: { selka_postwell: ({ request }) => answer(request) }, cache: true });
    browser = await launchBrowser({ viewport: VIEWPORT, locale: 'en-US', acceptDownloads: true });
  });
  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
    harness.calls.length = 0;
    answer = () => fx.mailAnswer();
  });

  const sent = () => harness.calls.filter((call) => call.command === 'selka_postwell').map((call) => call.args.request);
  const settled = (page, predicate) => until(() => shown(page), (v) => v !== null && v.busy === 'false' && predicate(v));
  const click = (page, name) => page.locator('.selka-postwell').getByRole('button', { name, exact: true }).first().click();

  // The page prefers reduced motion unless `motion`: Selka's faces then draw no frames,
  // which the clock would otherwise run by the hundred on each stretch it skips.
  async function open({ clock = false, init = null, motion = false } = {}) {
    // The clock would stay with the browser for every later page (lib/browser.js):
    // a page under it gets a browser of its own.
    const page = clock ? await browser.newPageAlone() : await browser.newPage();
    pages.push(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.emulateMedia({ reducedMotion: motion ? 'no-preference' : 'reduce' });
    if (clock) await page.clock.install();
    if (init) await page.addInitScript(init);
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    await setSetupAside(page);
    await showView(page, 'view-realm');
    // Held before the mail area opens: its first read's 25 s are page time from here,
    // however long a loaded machine takes to come back to the test.
    if (clock) await holdPageClock(page);
    await page.click('[data-selka-destination="postwell"]');
    return page;
  }

  it('opens from the left pane, lists what the answer holds and moves to the local mail view', async () => {
    const page = await open();
    const view = await settled(page, (v) => v.notice === TEXT.paged);
    assert.deepEqual(sent(), [{ action: 'inbox', offset: 0 }]);
    assert.equal(view.host, 'selka-postwell');
    assert.equal(view.surface, 'mail');
    assert.deepEqual(view.rows, [0, 1, 2].map((n) => [`Sender ${n} <sender${n}@example.com>`, `Subject ${n}`]));
    assert.equal(view.skipped, true, 'mail text is the owner\'s content');

    await page.click('[data-selka-destination="home"]');
    assert.equal((await shown(page)).surface, null);
    await showView(page, 'view-pair');
    const entry = await page.evaluate(() => ({
      hidden: document.getElementById('local-mail-entry').hidden,
      disabled: document.getElementById('btn-open-local-mail').disabled,
    }));
    assert.deepEqual(entry, { hidden: false, disabled: false });
    await page.click('#btn-open-local-mail');
    const local = await until(() => shown(page), (v) => v.host === 'local-mail-slot');
    assert.equal(local.host, 'local-mail-slot');
    assert.equal(await page.evaluate(() => document.body.dataset.selkaView), 'view-local-mail');
    assert.equal(local.rows.length, 3, 'the same view, mounted once');
    assert.equal(sent().length, 1);
    await page.click('#btn-local-mail-pair');
    assert.equal(await page.evaluate(() => document.body.dataset.selkaView), 'view-pair');
  });

  it('says what each answer is and drops what it cannot trust', async () => {
    const cached = (options) => () => fx.mailAnswer({ providerPaging: false, ...options });
    const complete = [fx.inventoryEntry(fx.ACCOUNT, { status: 'READY', coverage: { complete: true } })];
    const cases = [
      ['HOLD', () => fx.mailAnswer({ status: 'HOLD', messages: [] }), TEXT.hold, null, 0],
      ['cached, complete', cached({ status: 'READY', inventory: complete }), TEXT.cached, null, 3],
      ['cached, one account partial', cached({ status: 'READY' }), TEXT.partial, null, 3],
      ['41 messages', () => fx.mailAnswer({ messages: Array.from({ length: 41 }, (_, n) => fx.preview(n)) }), null, TEXT.readFailed, 0],
      ['HOLD with a message', () => fx.mailAnswer({ status: 'HOLD' }), null, TEXT.readFailed, 0],
      ['observed 301 s ago', () => fx.mailAnswer({ observedAt: Date.now() / 1000 - 301 }), null, TEXT.readFailed, 0],
      ['the source changed', () => { throw reject('POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED'); }, null, TEXT.readFailed, 0],
      ['an ok false answer', () => ({ ok: false, code: 'POSTWELL_LOCAL_GMAIL_UNAVAILABLE' }), null, TEXT.readFailed, 0],
    ];
    const page = await open();
    await settled(page, (v) => v.rows.length === 3);
    for (const [name, scripted, notice, alert, rows] of cases) {
      // Each case reads after a good answer, so a failure visibly drops the rows.
      answer = () => fx.mailAnswer();
      await click(page, 'Refresh');
      await settled(page, (v) => v.notice === TEXT.paged);
      answer = scripted;
      await click(page, 'Refresh');
      const view = await settled(page, (v) => v.notice !== TEXT.reading && v.notice !== TEXT.paged);
      assert.equal(view.notice, notice, name);
      assert.equal(view.alert, alert, name);
      assert.equal(view.rows.length, rows, name);
    }
  });

  it('clears everything on each owner-loss code and reads only when asked again', async () => {
    const codes = [
      'POSTWELL_WINDOW_HIDDEN',
      'POSTWELL_NATIVE_PROFILE_CHANGED',
      'POSTWELL_NATIVE_PROFILE_UNAVAILABLE',
      'POSTWELL_OWNER_WINDOW_CHANGED',
      'POSTWELL_SETUP_REQUIRED',
      'POSTWELL_MAIN_WINDOW_REQUIRED',
    ];
    const page = await open();
    await settled(page, (v) => v.rows.length === 3);
    for (const code of codes) {
      // A narrowed view first: owner loss forgets the folder and the query too.
      answer = (request) => fx.mailAnswer({ request });
      await click(page, 'Sent');
      await settled(page, (v) => v.notice === TEXT.paged);
      answer = () => {
        throw reject(code);
      };
      await click(page, 'Refresh');
      const view = await settled(page, (v) => v.alert !== null);
      assert.equal(view.alert, TEXT.ownerLost, code);
      assert.equal(view.rows.length, 0, code);
      assert.equal(await page.locator('.postwell-folders [aria-current="page"]').textContent(), 'Inbox', code);
    }
    answer = () => fx.mailAnswer();
    await click(page, 'Refresh');
    await settled(page, (v) => v.rows.length === 3);
    assert.deepEqual(sent().at(-1), { action: 'inbox', offset: 0 }, 'the view starts over');
  });

  it('remembers 32 provider pages and still reaches the first page back from the 33rd', async () => {
    const PAGES = 34;
    answer = (request) => {
      // Page n offers cursorOf(n) for page n + 1.
      const index = request.cursor ? [...Array(PAGES).keys()].find((n) => fx.cursorOf(n) === request.cursor) + 1 : 0;
      return fx.mailAnswer({
        request,
        messages: [fx.preview(index)],
        page: { page_index: index, has_more: index + 1 < PAGES, next_cursor: index + 1 < PAGES ? fx.cursorOf(index) : null },
      });
    };
    const page = await open();
    let view = await settled(page, (v) => v.rows.length === 1);
    assert.equal(view.previous, true);
    for (let n = 1; n <= 32; n += 1) {
      await click(page, 'Next page');
      view = await settled(page, (v) => v.rows[0][1] === `Subject ${n}`);
      assert.equal(view.previous, false, `page ${n} has a previous page`);
    }
    assert.deepEqual(sent().at(-1), { action: 'inbox', cursor: fx.cursorOf(31), generation: fx.GENERATION });
    // 33 pages read (0 to 32): page 0's request is forgotten, yet the first page is a
    // read of the scope without a cursor, so "Previous page" leads there too.
    for (let n = 31; n >= 0; n -= 1) {
      await click(page, 'Previous page');
      view = await settled(page, (v) => v.rows[0][1] === `Subject ${n}`);
      assert.equal(view.alert, null);
    }
    assert.equal(view.previous, true, 'no page before the first');
    assert.deepEqual(sent().at(-2), { action: 'inbox', cursor: fx.cursorOf(0), generation: fx.GENERATION }, 'page 1 replays its own request');
    assert.deepEqual(sent().at(-1), { action: 'inbox' }, 'the first page, read afresh');
  });

  // The native side honours a cursor for 300 s from its making. Pages read long ago are
  // reached again by reading forward from the first page, never by a cursor it refuses;
  // one refused all the same is walked past the same way.
  it('turns to pages whose cursors are past their time without a failure', async () => {
    const PAGES = 8;
    let made = 0;
    let refusedBefore = 0;
    const cursors = new Map(); // cursor -> [page it leads to, when it was made]
    // The page's clock is held from its opening and moves only by `lapse`: answers are
    // observed at its time.
    let pageNow = Date.now();
    const lapse = async (page, ms) => {
      pageNow += ms;
      await page.clock.runFor(ms);
      refusedBefore = made;
    };
    answer = (request) => {
      if (request.cursor && (!cursors.has(request.cursor) || cursors.get(request.cursor)[1] < refusedBefore)) {
        throw reject('POSTWELL_CURSOR_HELD');
      }
      const index = request.cursor ? cursors.get(request.cursor)[0] : 0;
      const more = index + 1 < PAGES;
      const next = more ? fx.cursorOf(1000 + made) : null;
      if (more) cursors.set(next, [index + 1, made++]);
      return fx.mailAnswer({
        request,
        observedAt: pageNow / 1000,
        messages: [fx.preview(index)],
        page: { page_index: index, has_more: more, next_cursor: next },
      });
    };
    const page = await open({ clock: true });
    let view = await settled(page, (v) => v.rows.length === 1);
    for (let n = 1; n <= 6; n += 1) {
      await click(page, 'Next page');
      view = await settled(page, (v) => v.rows[0][1] === `Subject ${n}`);
    }
    // Five minutes on page 6: every cursor made so far has lapsed.
    await lapse(page, 301_000);
    const before = sent().length;
    await click(page, 'Previous page');
    view = await settled(page, (v) => v.rows[0]?.[1] === 'Subject 5' || v.alert !== null);
    assert.equal(view.alert, null);
    assert.equal(view.notice, TEXT.paged);
    assert.equal(sent().length - before, 6, 'the first page, then five fresh cursors');
    await click(page, 'Previous page');
    view = await settled(page, (v) => v.rows[0]?.[1] === 'Subject 4' || v.alert !== null);
    assert.equal(view.alert, null);
    // Five minutes more on page 4, then Next on its lapsed cursor.
    await lapse(page, 301_000);
    await click(page, 'Next page');
    view = await settled(page, (v) => v.rows[0]?.[1] === 'Subject 5' || v.alert !== null);
    assert.equal(view.alert, null);
    // A cursor the view still takes for usable, refused: walked past as well.
    refusedBefore = made;
    await click(page, 'Previous page');
    view = await settled(page, (v) => v.rows[0]?.[1] === 'Subject 4' || v.alert !== null);
    assert.equal(view.alert, null);
    assert.equal(view.notice, TEXT.paged);
  });

  it('searches only from the mail view and only for a query', async () => {
    answer = (request) => (request.action === 'drafts' ? fx.draftsAnswer([]) : fx.mailAnswer({ request }));
    const page = await open();
    await settled(page, (v) => v.rows.length === 3);
    const search = page.locator('.selka-postwell .postwell-search');
    await search.fill('   ');
    await search.press('Enter');
    await click(page, 'Drafts');
    await settled(page, (v) => v.rows.length === 0);
    await search.fill('plans');
    await search.press('Enter');
    await settled(page, () => true);
    assert.deepEqual(sent().map((r) => r.action), ['inbox', 'drafts']);
    await click(page, 'Mail');
    await search.fill('  plans ');
    await search.press('Enter');
    await settled(page, (v) => v.notice === TEXT.paged && sent().length === 3);
    assert.deepEqual(sent().at(-1), { action: 'search', q: 'plans', folder: 'INBOX' });
  });

  it('opens a full message and hands its attachment to the downloads with the exact bytes', async () => {
    const bytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 7) % 256));
    const part = fx.attachment(1, bytes);
    const full = fx.fullMessage(1, fx.ACCOUNT, { attachments: [part] });
    let digest = null;
    answer = (request) => {
      if (request.action === 'message') return fx.mailAnswer({ request, messages: [full] });
      if (request.action === 'attachment') {
        const value = fx.attachmentAnswer(full, part, bytes);
        if (digest) value.attachment.sha256 = digest;
        return value;
      }
      return fx.mailAnswer({ request, messages: [fx.preview(0), fx.preview(1, fx.ACCOUNT, { id: full.id })] });
    };
    const page = await open();
    await settled(page, (v) => v.rows.length === 2);
    await page.locator('.selka-postwell .postwell-row').nth(1).click();
    let view = await settled(page, (v) => v.notice === TEXT.fullLoaded);
    assert.equal(view.body, full.text);
    assert.deepEqual(view.files, ['plan-1.pdf']);
    assert.deepEqual(sent().at(-1), {
      action: 'message', account_id: fx.ACCOUNT, id: full.id, generation: fx.GENERATION, source_revision: fx.preview(1).source_revision,
    });

    const [download] = await Promise.all([page.waitForEvent('download'), click(page, 'Save attachment')]);
    assert.equal(download.suggestedFilename(), 'plan-1.pdf');
    assert.deepEqual(fs.readFileSync(await download.path()), bytes);
    view = await settled(page, (v) => v.notice === TEXT.attachmentSaved);

    // A digest that does not match the bytes: nothing is handed over.
    digest = fx.sha('other bytes');
    let downloads = 0;
    page.on('download', () => (downloads += 1));
    await click(page, 'Save attachment');
    view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.alert, TEXT.attachmentFailed);
    assert.equal(downloads, 0);
  });

  it('keeps a reply only as typed and restores it for its message', async () => {
    const full = fx.fullMessage(1);
    let drafts = [];
    let alter = (text) => text;
    answer = (request) => {
      if (request.action === 'drafts') return fx.draftsAnswer(drafts);
      if (request.action === 'draft_save') {
        const draft = fx.draftOf(full, { text: alter(request.text), subject: request.subject });
        drafts = [draft];
        return fx.draftAnswer(draft);
      }
      if (request.action === 'draft_discard') {
        drafts = [];
        return { ok: true, delivery_available: false, drafts_available: true };
      }
      return fx.mailAnswer({ request, messages: [full, fx.preview(2)] });
    };
    const page = await open();
    await settled(page, (v) => v.rows.length === 2);
    await page.locator('.selka-postwell .postwell-row').first().click();
    await click(page, 'Write a reply');
    let view = await settled(page, (v) => v.notice === TEXT.started);
    assert.equal(view.editorSubject, 'Re: Subject 1');
    assert.equal(view.editor, '');

    await page.locator('.selka-postwell .postwell-reply').fill('Thanks, see you then.');
    await click(page, 'Sent');
    view = await settled(page, (v) => v.notice === TEXT.unsaved);
    assert.equal(sent().filter((r) => r.action === 'inbox').length, 1, 'no read while a reply is unsaved');

    alter = (text) => `${text} (changed)`;
    await click(page, 'Keep draft');
    view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.alert, TEXT.keepFailed);
    assert.equal(view.editor, 'Thanks, see you then.', 'the typed reply stays');

    alter = (text) => text;
    await click(page, 'Keep draft');
    view = await settled(page, (v) => v.notice === TEXT.kept);
    assert.deepEqual(sent().at(-1), {
      action: 'draft_save', id: full.id, generation: fx.GENERATION, source_revision: full.source_revision, text: 'Thanks, see you then.', subject: 'Re: Subject 1',
    });

    // Another message and back again: the kept reply comes back.
    await page.locator('.selka-postwell .postwell-row').nth(1).click();
    await settled(page, (v) => v.editor === null && v.subject === 'Subject 2');
    await page.locator('.selka-postwell .postwell-row').first().click();
    await click(page, 'Write a reply');
    view = await settled(page, (v) => v.notice === TEXT.restored);
    assert.equal(view.editor, 'Thanks, see you then.');
    await click(page, 'Discard reply');
    view = await settled(page, (v) => v.notice === TEXT.discarded);
    assert.equal(view.editor, null);
    assert.deepEqual(sent().at(-1), { action: 'draft_discard', id: full.id });
  });

  it('reads a kept draft\'s account first while the mail is on hold', async () => {
    const full = fx.fullMessage(1);
    const draft = fx.draftOf(full);
    let preRead = () => fx.mailAnswer({ request: { action: 'inbox', account_id: fx.ACCOUNT }, providerPaging: false, messages: [full] });
    answer = (request) => {
      if (request.action === 'drafts') return fx.draftsAnswer([draft]);
      if (request.account_id) return preRead(request);
      return fx.mailAnswer({ request, status: 'HOLD', messages: [] });
    };
    const page = await open();
    await settled(page, (v) => v.notice === TEXT.hold);
    await click(page, 'Drafts');
    await settled(page, (v) => v.rows.length === 1);
    await page.locator('.selka-postwell .postwell-row').first().click();
    let view = await settled(page, (v) => v.notice === TEXT.restored);
    assert.equal(view.editor, draft.text);
    assert.deepEqual(sent().at(-1), { action: 'inbox', account_id: fx.ACCOUNT, offset: 0 });

    // Still on hold for that account: the draft does not open.
    await click(page, 'Discard reply');
    await settled(page, (v) => v.notice === TEXT.discarded);
    await click(page, 'Mail');
    answer = (request) => {
      if (request.action === 'drafts') return fx.draftsAnswer([draft]);
      if (request.account_id) return fx.mailAnswer({ request, status: 'HOLD', providerPaging: false, messages: [] });
      return fx.mailAnswer({ request, status: 'HOLD', messages: [] });
    };
    await click(page, 'Refresh');
    await settled(page, (v) => v.notice === TEXT.hold);
    await click(page, 'Drafts');
    await settled(page, (v) => v.rows.length === 1);
    await page.locator('.selka-postwell .postwell-row').first().click();
    view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.editor, null);
  });

  it('hands a reply to the outgoing editor when outgoing mail is offered', async () => {
    const full = fx.fullMessage(1);
    answer = (request) =>
      request.action === 'outgoing_status' ? ox.statusAnswer() : fx.mailAnswer({ request, messages: [full], outgoing_available: true });
    const page = await open();
    await settled(page, (v) => v.rows.length === 1);
    await page.locator('.selka-postwell .postwell-row').first().click();
    await click(page, 'Write a reply');
    // The outgoing editor opens on the message, its recipient the sender's and locked.
    const editor = await until(
      () =>
        page.evaluate(() => {
          const to = document.querySelector('.postwell-outgoing .postwell-outgoing-to');
          return to ? { to: to.value, locked: to.readOnly } : null;
        }),
      (found) => found !== null,
    );
    assert.deepEqual(editor, { to: full.recipient, locked: true });
    assert.equal(sent().some((r) => r.action === 'drafts'), false, 'no local draft read');
  });

  it('gives up after 25 s and ignores an answer that arrives after an account change', async () => {
    let release = null;
    answer = (request) =>
      new Promise((resolve) => {
        release = () => resolve(fx.mailAnswer({ request }));
      });
    const page = await open({ clock: true });
    await until(() => Promise.resolve(sent().length), (n) => n === 1);
    await page.clock.runFor(24_000);
    assert.equal((await shown(page)).notice, TEXT.reading);
    await page.clock.runFor(1_500);
    let view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.alert, TEXT.readFailed);
    release();

    // A read under way, then an account change: its late answer is dropped, and the view
    // reads again once the change settles.
    answer = (request) =>
      new Promise((resolve) => {
        release = () => resolve(fx.mailAnswer({ request, messages: [fx.preview(7)] }));
      });
    await click(page, 'Refresh');
    await until(() => Promise.resolve(sent().length), (n) => n === 2);
    const first = release;
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'started' } })));
    view = await settled(page, (v) => v.notice === TEXT.accountsChanged);
    first();
    // Nothing may change: a bounded look at the view after the answer is delivered.
    view = await until(() => shown(page), (v) => v.rows.length > 0, 50);
    assert.equal(view.rows.length, 0, 'the late answer is not shown');
    assert.equal(view.notice, TEXT.accountsChanged);
    answer = (request) => fx.mailAnswer({ request });
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'settled' } })));
    view = await settled(page, (v) => v.rows.length === 3);
    assert.deepEqual(sent().at(-1), { action: 'inbox', offset: 0 }, 'the inbox of all accounts, afresh');
  });

  // At 1400 x 900 the list and reader fill the mail area: none of them reaches past it
  // or under the window's edge, nothing is drawn over them, and keeping a reply leaves
  // every scroll where the owner left it.
  it('fills the mail area at 1400 x 900 and keeps the owner\'s place through an action', async () => {
    const full = fx.fullMessage(1);
    const messages = [full, ...Array.from({ length: 19 }, (_, i) => fx.preview(i + 2))];
    answer = (request) => {
      if (request.action === 'drafts') return fx.draftsAnswer([]);
      if (request.action === 'draft_save') return fx.draftAnswer(fx.draftOf(full, { text: request.text, subject: request.subject }));
      if (request.action === 'message') return fx.mailAnswer({ request, messages: [full] });
      return fx.mailAnswer({ request, messages });
    };
    const page = await open();
    await page.setViewportSize({ width: 1400, height: 900 });
    await settled(page, (v) => v.rows.length === 20);
    const layout = () =>
      page.evaluate(() => {
        const box = (element) => {
          const r = element.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height };
        };
        const area = box(document.getElementById('selka-postwell'));
        const parts = {};
        for (const name of ['list', 'reader']) {
          const element = document.querySelector(`.selka-postwell .postwell-${name}`);
          const r = box(element);
          // What the owner sees at nine points of the box (clear of the frame's rounded
          // corners) is the box itself.
          const covered = [];
          for (const x of [r.left + 16, (r.left + r.right) / 2, r.right - 16]) {
            for (const y of [r.top + 16, (r.top + r.bottom) / 2, r.bottom - 16]) {
              const hit = document.elementFromPoint(x, y);
              if (!hit || !element.contains(hit)) covered.push(hit ? hit.className || hit.id || hit.tagName : 'nothing');
            }
          }
          parts[name] = { ...r, covered };
        }
        const row = document.querySelector('.selka-postwell .postwell-row').getBoundingClientRect().height;
        return { area, parts, row, window: window.innerHeight };
      });
    const seen = await layout();
    for (const [name, part] of Object.entries(seen.parts)) {
      assert.deepEqual(part.covered, [], `nothing over the ${name}`);
      assert.ok(part.bottom <= seen.area.bottom + 0.5 && part.bottom <= seen.window, `${name} inside the area and the window: ${JSON.stringify(part)} ${JSON.stringify(seen.area)}`);
    }
    assert.ok(seen.parts.list.height >= 2 * seen.row, `at least two whole rows: ${seen.parts.list.height} for rows of ${seen.row}`);

    // The owner reads a message, scrolls down the list, writes a reply and keeps it.
    await page.locator('.selka-postwell .postwell-row').first().click();
    await settled(page, (v) => v.subject === 'Subject 1');
    await click(page, 'Write a reply');
    await settled(page, (v) => v.notice === TEXT.started);
    await page.locator('.selka-postwell .postwell-reply').fill('Thanks, see you then.');
    const places = () =>
      page.evaluate(() => ({
        list: document.querySelector('.selka-postwell .postwell-list').scrollTop,
        reader: document.querySelector('.selka-postwell .postwell-reader').scrollTop,
        area: document.getElementById('selka-postwell').scrollTop,
        realm: document.querySelector('#view-realm .workspace')?.scrollTop ?? 0,
        page: document.scrollingElement.scrollTop,
      }));
    await page.evaluate(() => {
      document.querySelector('.selka-postwell .postwell-list').scrollTop = 500;
      const reader = document.querySelector('.selka-postwell .postwell-reader');
      reader.scrollTop = reader.scrollHeight;
    });
    const before = await places();
    assert.ok(before.list > 0 && before.reader > 0, JSON.stringify(before));
    await click(page, 'Keep draft');
    await settled(page, (v) => v.notice === TEXT.kept);
    assert.deepEqual(await places(), before);
    assert.deepEqual((await layout()).parts.list.covered, []);
  });

  it('keeps the page where the owner was while a message opens and a reply starts in the local mail view', async () => {
    const full = fx.fullMessage(1);
    const messages = [full, ...Array.from({ length: 19 }, (_, i) => fx.preview(i + 2))];
    // The drafts come only when the test lets them: the view is drawn busy meanwhile.
    let release = null;
    const later = (value) => new Promise((resolve) => { release = () => resolve(value); });
    answer = (request) => {
      if (request.action === 'drafts') return later(fx.draftsAnswer([]));
      return fx.mailAnswer({ request, messages });
    };
    const page = await open();
    await settled(page, (v) => v.rows.length === 20);
    await showView(page, 'view-pair');
    await page.click('#btn-open-local-mail');
    await until(() => shown(page), (v) => v.host === 'local-mail-slot' && v.rows.length === 20);
    await page.setViewportSize({ width: 1200, height: 680 });
    // The page scrolled down to the list, as the owner does in a short window.
    const scroller = () =>
      page.evaluate(() => {
        let node = document.querySelector('.selka-postwell').parentElement;
        for (; node; node = node.parentElement) {
          const overflow = getComputedStyle(node).overflowY;
          if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) break;
        }
        return Math.round((node || document.scrollingElement).scrollTop);
      });
    await page.evaluate(() => document.querySelector('.selka-postwell .postwell-list').scrollIntoView({ block: 'start' }));
    const before = await scroller();
    assert.ok(before > 0, `the page scrolled to the list: ${before}`);
    for (const [step, act, done, waits] of [
      ['opening a message', () => page.locator('.selka-postwell .postwell-row').first().click(), (v) => v.subject === 'Subject 1', false],
      ['starting a reply', () => click(page, 'Write a reply'), (v) => v.notice === TEXT.started, true],
    ]) {
      release = null;
      await act();
      if (waits) {
        await until(() => Promise.resolve(release !== null), (asked) => asked);
        release();
      }
      await settled(page, done);
      assert.equal(await scroller(), before, `the page stays after ${step}`);
    }
  });

  it('draws the board at four widths', async () => {
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    const full = fx.fullMessage(1);
    answer = (request) => (request.action === 'message' ? fx.mailAnswer({ request, messages: [full] }) : fx.mailAnswer({ request, messages: [fx.preview(0), fx.preview(1, fx.ACCOUNT, { id: full.id }), fx.preview(2)] }));
    // The board is drawn as it shows in motion, and its motion is checked last.
    const page = await open({ motion: true });
    await settled(page, (v) => v.rows.length === 3);
    await page.locator('.selka-postwell .postwell-row').nth(1).click();
    await settled(page, (v) => v.notice === TEXT.fullLoaded);
    for (const width of [640, 960, 1366, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      const layout = await page.evaluate(() => {
        const list = document.querySelector('.selka-postwell .postwell-list').getBoundingClientRect();
        const reader = document.querySelector('.selka-postwell .postwell-reader').getBoundingClientRect();
        const view = document.querySelector('.selka-postwell');
        return { side: reader.left >= list.right - 1, listShown: list.width > 0, font: getComputedStyle(view).fontSize };
      });
      assert.equal(layout.font, '15px', `${width}`);
      if (width >= 1366) assert.equal(layout.side, true, `list beside the reader at ${width}`);
      await page.screenshot({ path: path.join(ARTEFACTS, `postwell-${width}.png`) });
    }
    // Under reduced motion nothing in the mail area moves.
    const duration = () => page.evaluate(() => getComputedStyle(document.querySelector('.selka-postwell button')).transitionDuration);
    assert.notEqual(await duration(), '0s');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await duration(), '0s');
  });
});
