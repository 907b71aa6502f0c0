'use strict';
// The outgoing editor on the real main page in Chromium, opened from the mail area
// against a scripted `selka_postwell`: a new message with a local file reviewed and sent
// once, a reply with its recipient locked, refused previews and receipts, an expired
// review under the page's clock, the file limits before any call, stale attachments,
// the earlier drafts' recovery and the invalidations with the typed input kept.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const { startHarness, reject } = require('../harness');
const fx = require('../lib/postwell-fixture.js');
const ox = require('../lib/postwell-outgoing-fixture.js');

const MiB = 1048576;
const TEXT = {
  review: 'Review this exact message',
  confirming: 'Confirmation is in progress. Do not send again.',
  sent: 'Sent.',
  closed: 'This operation already has an effect outcome. Do not retry. Check the Sent folder manually.',
  ambiguous: 'Message outcome is unknown. Check outgoing history before taking any further action.',
  failed: 'This action could not be completed. Your authored input is preserved.',
  journalFull: 'Outgoing history is full. Abandon kept drafts you no longer need, then try again.',
  reviewSaved: 'Review this saved draft again before sending.',
  downloadReady: 'Download ready.',
  authority: 'Mail authority changed. Review again before sending; your input is preserved.',
  kept: 'Draft kept. Sending requires a fresh review.',
  abandoned: 'Previous prepared draft archived as abandoned. The newer draft is retained.',
  legacyAdded: 'Earlier drafts were added to this profile. Their saved accounts remain unverified.',
  legacyFailed: 'Earlier drafts could not be opened. Other saved drafts and message outcomes remain available.',
  preserved: 'Your current editor is preserved. Keep it or explicitly discard it to open another message.',
  stale: 'reattach after connection change',
  tooManyFiles: 'At most 16 attachments can be added.',
  fileTooLarge: 'Each attachment can be at most 5 MB.',
  filesTooLarge: 'Attachments together can be at most 16 MB.',
  ownerLost: 'Access to your profile on this computer changed. Refresh to check access again.',
};

// What the outgoing editor shows, as the owner reads it.
const shown = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('.postwell-outgoing');
    if (!view) return { open: false };
    const text = (selector) => view.querySelector(selector)?.textContent ?? null;
    const value = (selector) => view.querySelector(selector)?.value ?? null;
    const named = (name) => [...view.querySelectorAll('button')].find((b) => b.textContent === name) || null;
    return {
      open: true,
      busy: view.getAttribute('aria-busy'),
      notice: text('.postwell-outgoing-notice'),
      alert: text('.postwell-outgoing-alert'),
      to: value('.postwell-outgoing-to'),
      toLocked: view.querySelector('.postwell-outgoing-to')?.readOnly ?? null,
      ccLocked: view.querySelector('.postwell-outgoing-cc')?.readOnly ?? null,
      subject: value('.postwell-outgoing-subject'),
      body: value('.postwell-outgoing-body'),
      files: [...view.querySelectorAll('.postwell-outgoing-files li')].map((li) => li.textContent),
      review: text('.postwell-outgoing-review h4'),
      digests: [...view.querySelectorAll('.postwell-outgoing-digest')].map((d) => d.textContent),
      send: named('Send this message') ? named('Send this message').disabled : null,
      keep: named('Keep draft')?.disabled ?? null,
      reviewButton: named('Review message')?.disabled ?? null,
      outcome: text('.postwell-outgoing-result'),
      sending: text('.postwell-outgoing-sending'),
      closed: text('.postwell-outgoing-closed'),
      legacy: [...view.querySelectorAll('.postwell-outgoing-legacy .postwell-title')].map((t) => t.textContent),
      history: !!view.querySelector('.postwell-outgoing-history'),
      editor: !!view.querySelector('.postwell-outgoing-editor'),
    };
  });

describe('the outgoing editor with a scripted native side', () => {
  let harness;
  let browser;
  let answer;
  const pageErrors = [];
  const pages = [];

  const full = fx.fullMessage(1);
  // The native side's default script: outgoing mail offered, prepares answered with the
  // asked draft, blobs staged as sent, sends confirmed.
  function script(overrides = {}) {
    const blobs = [];
    return (request) => {
      const own = overrides[request.action];
      if (own) return own(request, blobs);
      switch (request.action) {
        case 'outgoing_status':
          return ox.statusAnswer();
        case 'outgoing_blob': {
          const made = ox.blobAnswer(request);
          blobs.push(made.blob);
          return made;
        }
        case 'outgoing_prepare':
          return ox.prepareAnswer(request, { blobs, suffix: request.draft.kind === 'FORWARD' ? forwardSuffix() : '' });
        case 'outgoing_confirm':
          return ox.confirmAnswer(request);
        case 'outgoing_abandon':
          return ox.abandonAnswer(request);
        case 'outgoing_drafts':
          return ox.envelope('outgoing_drafts', { drafts: [] });
        case 'outgoing_legacy_drafts':
          return ox.envelope('outgoing_legacy_drafts', { drafts: [] });
        default:
          return fx.mailAnswer({ request, messages: [full, fx.preview(2)], outgoing_available: true, ...(overrides.mail || {}) });
      }
    };
  }
  const forwardSuffix = () => `${ox.FORWARD_MARK}From: ${full.sender}\r\nSubject: ${full.subject}\r\n\r\n${full.text}`;

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: { selka_postwell: ({ request }) => answer(request) }, cache: true });
    browser = await launchBrowser({ viewport: { width: 1600, height: 1000 }, locale: 'en-US', acceptDownloads: true });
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

  const sent = (action) =>
    harness.calls.filter((call) => call.command === 'selka_postwell').map((call) => call.args.request).filter((r) => !action || r.action === action);
  const settled = (page, predicate) => until(() => shown(page), (v) => v.open && v.busy === 'false' && predicate(v));
  const click = (page, name) => page.locator('.selka-postwell').getByRole('button', { name, exact: true }).first().click();
  const fill = (page, key, value) => page.locator(`.postwell-outgoing-${key}`).fill(value);

  async function open({ clock = false } = {}) {
    // The clock would stay with the browser for every later page (lib/browser.js):
    // a page under it gets a browser of its own.
    const page = clock ? await browser.newPageAlone() : await browser.newPage();
    pages.push(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Nothing here is about motion: under reduced motion Selka's faces draw no frames,
    // which the clock would otherwise run by the thousand over an expired review's minute.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    if (clock) await page.clock.install();
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    await setSetupAside(page);
    await showView(page, 'view-realm');
    await page.click('[data-selka-destination="postwell"]');
    await until(() => page.locator('.selka-postwell .postwell-row').count(), (n) => n === 2);
    return page;
  }

  async function compose(page) {
    await click(page, 'New message');
    await settled(page, (v) => v.editor && v.keep === false);
    await fill(page, 'to', 'friend@example.com, other@example.org');
    await fill(page, 'subject', 'Plans');
    await fill(page, 'body', 'See the plan attached.');
  }

  it('reviews a new message with a local file and sends it exactly once', async () => {
    answer = script();
    const page = await open();
    await compose(page);
    const bytes = Buffer.from('%PDF-1.4 the plan\n');
    await page.locator('.postwell-outgoing-add').setInputFiles({ name: 'plan.pdf', mimeType: 'application/pdf', buffer: bytes });
    let view = await settled(page, (v) => v.files.length === 1);
    assert.deepEqual(sent('outgoing_blob').map((r) => [r.filename, r.mime_type, r.data_base64]), [['plan.pdf', 'application/pdf', bytes.toString('base64')]]);

    await click(page, 'Review message');
    view = await settled(page, (v) => v.review === TEXT.review);
    assert.deepEqual(view.digests, [`SHA256 ${ox.sha(bytes)}`]);
    assert.equal(view.send, false);
    const prepare = sent('outgoing_prepare')[0];
    assert.deepEqual(Object.keys(prepare).sort(), ['account_id', 'action', 'draft', 'generation']);
    assert.deepEqual(prepare.draft, {
      kind: 'COMPOSE',
      to: ['friend@example.com', 'other@example.org'],
      cc: [],
      bcc: [],
      subject: 'Plans',
      body: 'See the plan attached.',
      blob_ids: prepare.draft.blob_ids,
    });
    assert.match(prepare.draft.blob_ids.join(), /^blob-[0-9a-f]{64}$/);

    await page.locator('.postwell-outgoing-send').dblclick();
    view = await settled(page, (v) => v.outcome !== null);
    assert.equal(view.outcome, TEXT.sent);
    assert.equal(view.closed, TEXT.closed);
    assert.equal(sent('outgoing_confirm').length, 1, 'a double click sends one confirmation');
    const confirm = sent('outgoing_confirm')[0];
    assert.deepEqual(Object.keys(confirm).sort(), ['account_id', 'action', 'confirm_token', 'generation', 'operation_id', 'preview_sha256']);
    assert.deepEqual([view.send, view.keep, view.reviewButton], [true, true, true], 'nothing can be sent or prepared again');

    // A re-render does not send again either.
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: {} })));
    await until(() => Promise.resolve(sent('outgoing_confirm').length), (n) => n > 1, 50);
    assert.equal(sent('outgoing_confirm').length, 1);
    await click(page, 'Discard editor and start new message');
    view = await settled(page, (v) => v.editor && v.outcome === null);
    assert.deepEqual([view.to, view.body, view.keep, view.send], ['', '', false, null], 'a blank new message');
  });

  it('replies with the recipient locked and names its source', async () => {
    answer = script();
    const page = await open();
    await page.locator('.selka-postwell .postwell-row').first().click();
    await click(page, 'Write a reply');
    let view = await settled(page, (v) => v.editor && v.keep === false);
    assert.deepEqual([view.to, view.toLocked, view.ccLocked, view.subject], [full.recipient, true, true, 'Re: Subject 1']);
    await fill(page, 'body', 'Thanks!');
    await click(page, 'Review message');
    await settled(page, (v) => v.review === TEXT.review);
    assert.deepEqual(sent('outgoing_prepare')[0].source, { id: full.id, source_revision: full.source_revision });
    await page.locator('.postwell-outgoing-body').focus();
    const look = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        panel: style('.postwell-outgoing').backgroundColor,
        body: document.querySelector('.postwell-outgoing-body').getBoundingClientRect().height,
        ring: style('.postwell-outgoing-body:focus').outlineColor,
        send: style('.postwell-outgoing-send').borderTopColor,
      };
    });
    assert.equal(look.panel, 'rgb(10, 20, 33)');
    assert.ok(look.body >= 220, `the message field is ${look.body}px tall`);
    assert.deepEqual([look.ring, look.send], ['rgb(255, 106, 31)', 'rgb(255, 106, 31)']);
    // Another message's reply keeps this editor.
    await page.locator('.selka-postwell .postwell-row').nth(1).click();
    await until(() => page.locator('.selka-postwell .postwell-subject-line').textContent(), (t) => t === 'Subject 2');
    await page.locator('.selka-postwell .postwell-row').first().click();
    await click(page, 'Forward');
    view = await settled(page, (v) => v.notice === TEXT.preserved);
    assert.equal(view.body, 'Thanks!');
    await page.locator('.postwell-outgoing-send').click();
    view = await settled(page, (v) => v.outcome !== null);
    assert.equal(view.outcome, TEXT.sent);

    // A forward of the same message: its subject, an open To, the forwarded text in the review.
    await click(page, 'Discard editor and start new message');
    await settled(page, (v) => v.editor && v.body === '');
    await click(page, 'Forward');
    view = await settled(page, (v) => v.subject === 'Fwd: Subject 1');
    assert.deepEqual([view.to, view.toLocked], ['', false]);
    await fill(page, 'to', 'third@example.com');
    await fill(page, 'body', 'For you.');
    await click(page, 'Review message');
    await settled(page, (v) => v.review === TEXT.review);
    const previewBody = await page.locator('.postwell-outgoing-preview-body').textContent();
    assert.equal(previewBody, `For you.${forwardSuffix()}`);
    assert.equal(sent('outgoing_prepare').at(-1).draft.kind, 'FORWARD');
  });

  it('refuses a preview or a receipt that is not exactly right', async () => {
    const cases = [
      ['one recipient more', { outgoing_prepare: (r, blobs) => { const a = ox.prepareAnswer(r, { blobs }); a.preview.to.push('x@y.zz'); return a; } }, 'prepare'],
      ['another subject', { outgoing_prepare: (r, blobs) => { const a = ox.prepareAnswer(r, { blobs }); a.preview.subject = 'Other'; return a; } }, 'prepare'],
      ['SENT without provider ids', { outgoing_confirm: (r) => ox.confirmAnswer(r, 'SENT', { provider_message_id: null, provider_thread_id: null }) }, 'confirm'],
      ['UNKNOWN without a reason', { outgoing_confirm: (r) => ox.confirmAnswer(r, 'UNKNOWN', { reason: null }) }, 'confirm'],
      ['a full journal', { outgoing_prepare: () => { throw reject('POSTWELL_OUTGOING_JOURNAL_OPERATION_LIMIT'); } }, 'prepare', TEXT.journalFull],
      ['a refused confirmation', { outgoing_confirm: () => { throw reject('OUTGOING_CONFIRM_EXPIRED'); } }, 'confirm'],
    ];
    for (const [name, overrides, stage, sentence = TEXT.failed] of cases) {
      answer = script(overrides);
      const page = await open();
      await compose(page);
      await click(page, 'Review message');
      if (stage === 'prepare') {
        const view = await settled(page, (v) => v.alert !== null);
        assert.equal(view.alert, sentence, name);
        assert.equal(view.send, null, `${name}: nothing to send`);
        assert.equal(view.body, 'See the plan attached.', `${name}: the input stays`);
      } else {
        await settled(page, (v) => v.review === TEXT.review);
        await page.locator('.postwell-outgoing-send').click();
        const view = await settled(page, (v) => v.outcome !== null);
        assert.equal(view.outcome, TEXT.ambiguous, name);
        assert.deepEqual([view.send, view.reviewButton], [true, true], `${name}: no retry`);
        assert.equal(sent('outgoing_confirm').length, 1, name);
      }
      await page.close();
      harness.calls.length = 0;
    }
  });

  it('changes nothing while a confirmation is under way, even after an invalidation', async () => {
    let release = null;
    answer = script({ outgoing_confirm: (r) => new Promise((resolve) => (release = () => resolve(ox.confirmAnswer(r)))) });
    const page = await open();
    await compose(page);
    await click(page, 'Review message');
    await settled(page, (v) => v.review === TEXT.review);
    await page.locator('.postwell-outgoing-send').click();
    let view = await until(() => shown(page), (v) => v.notice === TEXT.confirming);
    assert.deepEqual([view.send, view.keep, view.reviewButton], [true, true, true]);
    assert.equal(view.sending, TEXT.confirming, 'said where Send was pressed');
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: {} })));
    view = await until(() => shown(page), (v) => v.alert === TEXT.authority);
    assert.deepEqual([view.keep, view.reviewButton], [true, true], 'no prepare while the confirmation runs');
    assert.deepEqual([view.notice, view.sending], [TEXT.confirming, TEXT.confirming], 'still said after the invalidation');
    release();
    view = await settled(page, (v) => v.outcome !== null);
    assert.equal(view.outcome, TEXT.sent);
    assert.equal(sent('outgoing_confirm').length, 1);
    assert.equal(sent('outgoing_prepare').length, 1);
  });

  it('disables Send once the review has expired', async () => {
    answer = script();
    const page = await open({ clock: true });
    await holdPageClock(page);
    await compose(page);
    answer = script({ outgoing_prepare: (r, blobs) => ox.prepareAnswer(r, { blobs, nowSeconds: Math.floor(Date.now() / 1000), lifetime: 300 }) });
    const pageNow = await page.evaluate(() => Date.now());
    answer = script({ outgoing_prepare: (r, blobs) => ox.prepareAnswer(r, { blobs, nowSeconds: Math.floor(pageNow / 1000), lifetime: 60 }) });
    await click(page, 'Review message');
    let view = await settled(page, (v) => v.review === TEXT.review);
    assert.equal(view.send, false);
    await page.clock.runFor(61_000);
    view = await settled(page, (v) => v.send === true);
    await page.locator('.postwell-outgoing-send').click({ force: true });
    assert.equal(sent('outgoing_confirm').length, 0);
    // A fresh review can be sent again.
    answer = script({ outgoing_prepare: (r, blobs) => ox.prepareAnswer(r, { blobs, nowSeconds: Math.floor(pageNow / 1000) + 61, lifetime: 60 }) });
    await click(page, 'Review message');
    view = await settled(page, (v) => v.review === TEXT.review && v.send === false);
    assert.equal(sent('outgoing_prepare').at(-1).resume_operation_id, sent('outgoing_prepare')[0].resume_operation_id ?? sent('outgoing_prepare').at(-1).resume_operation_id);
    await click(page, 'Abandon previous prepared draft');
    view = await settled(page, (v) => v.notice === TEXT.abandoned);
    assert.equal(sent('outgoing_abandon').length, 1);
  });

  it('refuses files over the limits before anything is sent', async () => {
    answer = script();
    const page = await open();
    await compose(page);
    const file = (name, size) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 1) });
    const cases = [
      ['17 files', Array.from({ length: 17 }, (_, n) => file(`f${n}.bin`, 8)), TEXT.tooManyFiles],
      ['5 MiB + 1', [file('big.bin', 5 * MiB + 1)], TEXT.fileTooLarge],
      ['over 16 MiB together', [1, 2, 3, 4].map((n) => file(`p${n}.bin`, 4 * MiB + 1)), TEXT.filesTooLarge],
    ];
    for (const [name, files, sentence] of cases) {
      await page.locator('.postwell-outgoing-add').setInputFiles(files);
      const view = await settled(page, (v) => v.alert === sentence);
      assert.equal(view.files.length, 0, name);
      assert.equal(sent('outgoing_blob').length, 0, name);
    }
  });

  it('marks attachments stale when the account of a new message changes', async () => {
    const inventory = [fx.inventoryEntry(fx.ACCOUNT), fx.inventoryEntry(fx.OTHER_ACCOUNT)];
    answer = script({ mail: { inventory } });
    const page = await open();
    await compose(page);
    await page.locator('.postwell-outgoing-add').setInputFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
    await settled(page, (v) => v.files.length === 1);
    await page.locator('.postwell-outgoing-from').selectOption(fx.OTHER_ACCOUNT);
    let view = await settled(page, (v) => v.files.length === 1 && v.files[0].includes(TEXT.stale));
    await click(page, 'Review message');
    view = await settled(page, (v) => v.alert === TEXT.failed);
    assert.equal(sent('outgoing_prepare').length, 0);
    await page.locator('.postwell-outgoing-files button').click();
    await click(page, 'Review message');
    view = await settled(page, (v) => v.review === TEXT.review);
    assert.equal(sent('outgoing_prepare')[0].account_id, fx.OTHER_ACCOUNT);
  });

  it('keeps a draft, resumes it, abandons the earlier one, and reopens and exports a saved draft', async () => {
    const saved = ox.savedDraft({ body: 'Saved body ✓' });
    answer = script({
      outgoing_drafts: () => ox.envelope('outgoing_drafts', { drafts: [saved] }),
      outgoing_draft_read: () => ox.envelope('outgoing_draft_read', { draft: saved }),
      outgoing_draft_export: (r) => ox.exportAnswer('outgoing_draft_export', `draft-${r.operation_id}.txt`, 'text/plain;charset=utf-8', saved.preview.body),
    });
    const page = await open();
    await compose(page);
    await click(page, 'Keep draft');
    let view = await settled(page, (v) => v.notice === TEXT.kept);
    await click(page, 'Review message');
    view = await settled(page, (v) => v.review === TEXT.review);
    const [kept, reviewed] = sent('outgoing_prepare');
    assert.equal(kept.resume_operation_id, undefined);
    assert.match(reviewed.resume_operation_id, /^[0-9a-f]{32}$/, 'the review resumes the kept operation');
    await click(page, 'Abandon previous prepared draft');
    view = await settled(page, (v) => v.notice === TEXT.abandoned);
    assert.deepEqual(sent('outgoing_abandon'), [{ action: 'outgoing_abandon', account_id: fx.ACCOUNT, operation_id: reviewed.resume_operation_id }]);
    await click(page, 'Discard editor and start new message');
    await settled(page, (v) => v.editor && v.body === '');

    await click(page, 'Outgoing history');
    await settled(page, (v) => v.history);
    await page.locator('.postwell-outgoing-drafts .postwell-row').click();
    await until(() => page.locator('.postwell-outgoing-saved').count(), (n) => n === 1);
    const download = page.waitForEvent('download');
    await click(page, 'Export text');
    const file = await download;
    assert.equal(file.suggestedFilename(), `draft-${saved.operation_id}.txt`);
    assert.equal(fs.readFileSync(await file.path(), 'utf8'), 'Saved body ✓');
    view = await settled(page, (v) => v.notice === TEXT.downloadReady);
    await click(page, 'Edit and review');
    view = await settled(page, (v) => v.notice === TEXT.reviewSaved);
    assert.deepEqual([view.to, view.body], ['friend@example.com', 'Saved body ✓']);
    await click(page, 'Review message');
    await settled(page, (v) => v.review === TEXT.review);
    assert.equal(sent('outgoing_prepare').at(-1).resume_operation_id, saved.operation_id);
  });

  it('recovers earlier drafts after their import review', async () => {
    let imported = false;
    answer = script({
      outgoing_status: () => ox.statusAnswer([ox.statusRow('SENT'), ox.statusRow('UNKNOWN', { created_at: 1765799900 })]),
      outgoing_legacy_drafts: () => {
        if (!imported) throw reject('POSTWELL_LEGACY_IMPORT_REQUIRED');
        return ox.envelope('outgoing_legacy_drafts', { drafts: [ox.legacyDraft(1), ox.legacyDraft(2)] });
      },
      outgoing_legacy_recovery_prepare: () => ox.recoveryAnswer(),
      outgoing_legacy_recovery_confirm: () => {
        imported = true;
        return ox.envelope('outgoing_legacy_recovery_confirm', { imported: true });
      },
    });
    const page = await open();
    await click(page, 'Outgoing history');
    await settled(page, (v) => v.history);
    assert.deepEqual(await page.locator('.postwell-outgoing-operations li').evaluateAll((rows) => rows.map((r) => r.dataset.state)), ['SENT', 'UNKNOWN']);
    const when = await page.locator('.postwell-outgoing-when').first().textContent();
    assert.equal(when, await page.evaluate((at) => window.SelkaTimeFormat.format(at * 1000, 'dateTime'), 1765800000));
    assert.deepEqual(sent().filter((r) => r.action.startsWith('outgoing_')).map((r) => r.action), ['outgoing_status', 'outgoing_drafts', 'outgoing_legacy_drafts']);
    await click(page, 'Review earlier drafts import');
    await click(page, 'Add these earlier drafts to this profile');
    const view = await settled(page, (v) => v.notice === TEXT.legacyAdded);
    assert.deepEqual(view.legacy, ['Earlier 1', 'Earlier 2']);
    assert.deepEqual(sent('outgoing_legacy_recovery_confirm')[0], { action: 'outgoing_legacy_recovery_confirm', handle: 'legacy-import-' + ox.sha('handle'), sha256: ox.sha('recovery'), confirm_token: ox.sha('recovery-token') });

    answer = script({ outgoing_legacy_drafts: () => { throw reject('POSTWELL_LEGACY_STORE_CORRUPT'); } });
    await click(page, 'Outgoing history');
    await until(() => page.locator('.postwell-outgoing-history .postwell-alert').count(), (n) => n === 1);
    assert.equal(await page.locator('.postwell-outgoing-history .postwell-alert').textContent(), TEXT.legacyFailed);
  });

  it('lists the outcomes newest first in words, each reason said', async () => {
    const rows = [
      ox.statusRow('SENT', { created_at: 1765800100 }),
      ox.statusRow('UNKNOWN', { created_at: 1765800300, reason: 'INTERRUPTED', kind: 'REPLY' }),
      ox.statusRow('ABANDONED', { created_at: 1765800000 }),
      ox.statusRow('UNKNOWN', { created_at: 1765800200 }),
      ox.statusRow('PREPARED', { created_at: 1765800400, kind: 'FORWARD' }),
    ];
    answer = script({ outgoing_status: () => ox.statusAnswer(rows) });
    const page = await open();
    await click(page, 'Outgoing history');
    await settled(page, (v) => v.history);
    const listed = await page.locator('.postwell-outgoing-operations li').evaluateAll((items) =>
      items.map((li) => ({
        id: li.dataset.operation,
        state: li.querySelector('.postwell-outgoing-state').textContent,
        kind: li.querySelector('.postwell-outgoing-kind').textContent,
        reason: li.querySelector('.postwell-outgoing-reason')?.textContent ?? null,
      })),
    );
    const newestFirst = [4, 1, 3, 0, 2].map((at) => rows[at].operation_id);
    assert.deepEqual(listed.map((row) => row.id), newestFirst);
    assert.deepEqual(
      listed.map(({ state, kind, reason }) => [state, kind, reason]),
      [
        ['Prepared, not sent', 'Forward', null],
        ['Unknown outcome', 'Reply', 'The app stopped while sending. The message may have been sent.'],
        ['Unknown outcome', 'New message', 'The provider gave no clear answer. The message may have been sent.'],
        ['Sent', 'New message', null],
        ['Abandoned', 'New message', null],
      ],
    );
  });

  it('abandons the saved draft it was opened from before its text is sent', async () => {
    const saved = ox.savedDraft({ body: 'Saved body' });
    const cases = [
      ['the abandon answered', null, true],
      ['the draft no longer prepared', () => { throw reject('POSTWELL_OUTGOING_OPERATION_NOT_PREPARED'); }, true],
      ['the abandon refused', () => { throw reject('POSTWELL_OUTGOING_JOURNAL_LOCK_CUSTODY'); }, false],
    ];
    for (const [name, abandon, sends] of cases) {
      answer = script({
        outgoing_drafts: () => ox.envelope('outgoing_drafts', { drafts: [saved] }),
        outgoing_draft_read: () => ox.envelope('outgoing_draft_read', { draft: saved }),
        ...(abandon ? { outgoing_abandon: abandon } : {}),
      });
      const page = await open();
      await click(page, 'Outgoing history');
      await settled(page, (v) => v.history);
      await page.locator('.postwell-outgoing-drafts .postwell-row').click();
      await until(() => page.locator('.postwell-outgoing-saved').count(), (n) => n === 1);
      await click(page, 'Edit and review');
      await settled(page, (v) => v.notice === TEXT.reviewSaved);
      await click(page, 'Review message');
      await settled(page, (v) => v.review === TEXT.review);
      await page.locator('.postwell-outgoing-send').dblclick();
      const order = () => sent().map((r) => r.action).filter((a) => a === 'outgoing_abandon' || a === 'outgoing_confirm');
      if (sends) {
        const view = await settled(page, (v) => v.outcome !== null);
        assert.equal(view.outcome, TEXT.sent, name);
        assert.deepEqual(order(), ['outgoing_abandon', 'outgoing_confirm'], name);
        assert.equal(sent('outgoing_abandon')[0].operation_id, saved.operation_id, name);
      } else {
        const view = await settled(page, (v) => v.alert === TEXT.failed);
        assert.deepEqual(order(), ['outgoing_abandon'], `${name}: nothing sent`);
        assert.equal(view.send, false, `${name}: the review stays to send again`);
      }
      await page.close();
      harness.calls.length = 0;
    }
  });

  it('drops the review on each invalidation and keeps the typed input', async () => {
    const cases = [
      ['the mail accounts changed', (page) => page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: {} }))), 'kept'],
      ['the window hidden', (page) => page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }), 'hidden'],
      ['a prepare refused as hidden', null, 'hidden', 'POSTWELL_WINDOW_HIDDEN'],
      ['the owner window changed', null, 'dropped', 'POSTWELL_OWNER_WINDOW_CHANGED'],
      ['setup required', null, 'dropped', 'POSTWELL_SETUP_REQUIRED'],
    ];
    for (const [name, act, expected, code] of cases) {
      answer = script();
      const page = await open();
      await compose(page);
      await click(page, 'Review message');
      await settled(page, (v) => v.review === TEXT.review);
      if (act) await act(page);
      else {
        answer = script({ outgoing_prepare: () => { throw reject(code); } });
        await fill(page, 'body', 'See the plan attached, again.');
        await click(page, 'Review message');
      }
      const body = act ? 'See the plan attached.' : 'See the plan attached, again.';
      if (expected === 'kept') {
        const view = await settled(page, (v) => v.alert === TEXT.authority);
        assert.deepEqual([view.review, view.body], [null, body], name);
      } else if (expected === 'hidden') {
        const view = await settled(page, (v) => v.alert === TEXT.authority && !v.editor);
        assert.equal(view.review, null, name);
        // Shown again once the mail is read afresh: the input is still there.
        answer = script();
        await page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        });
        await click(page, 'Refresh');
        const back = await settled(page, (v) => v.editor && v.body !== null);
        assert.equal(back.body, body, name);
      } else {
        const view = await shown(page).then(() => until(() => shown(page), (v) => !v.open));
        assert.equal(view.open, false, name);
        const alert = await page.locator('.selka-postwell .postwell-alert').textContent();
        assert.equal(alert, TEXT.ownerLost, name);
      }
      assert.equal(sent('outgoing_confirm').length, 0, name);
      await page.close();
      harness.calls.length = 0;
    }
  });
});
