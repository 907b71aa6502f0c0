'use strict';
// The account connections panel on the real main page in Chromium, mounted by the mail
// area in the work context's "Account connections" section, against a scripted
// `selka_gmail` under Playwright's clock: the state read on opening, connecting with the
// 900 ms poll while the flow waits and none after, the 25 s time-out, tickets, cancel,
// owner loss handed to the mail view, another panel's hold, the in-place disconnect
// confirmation, and a panel disposed with no timer left.

const assert = require('node:assert/strict');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const { startHarness, reject } = require('../harness');
const mail = require('../lib/postwell-fixture.js');
const fx = require('../lib/gmail-report-fixture.js');

const VIEWPORT = { width: 1600, height: 1000 };
const TEXT = {
  checking: 'Checking account connections…',
  waiting: 'Waiting for approval in your browser.',
  managed: 'Account connections are managed on this computer.',
  unverified: 'Account status has not been verified.',
  timedOut: 'Account request timed out. Refresh account status before trying again.',
  stateFailed: 'Account status could not be verified. Refresh account status to try again.',
  requestFailed: 'Account request could not be completed. Refresh account status to try again.',
  ownerLost: 'Access to your profile on this computer changed. Refresh the account status to check access.',
  changed: 'Account connections changed. Refresh account status to check current connections.',
  formProblem: 'Enter a valid email address, an account name of up to 100 bytes, and an account category.',
  viewOwnerLost: 'Access to your profile on this computer changed. Refresh to check access again.',
  pageParagraph: 'Connect Gmail by approving the account in your browser.',
  keyring: 'Account connections are kept in your desktop keyring.',
  ownerFiles: 'No desktop keyring answered: account connections are kept in files only you can read.',
};
const OWNER = 'owner@example.com';
const HOME = fx.account(OWNER, { state: 'CONNECTED' });

// What the panel shows, as the owner reads it.
const shown = (page) =>
  page.evaluate(() => {
    const section = document.getElementById('postwell-connections');
    const panel = section && section.querySelector('.postwell-connect');
    if (!panel) return null;
    const status = panel.querySelector('.postwell-connect-status');
    return {
      open: section.open,
      busy: panel.getAttribute('aria-busy'),
      status: status ? status.textContent : null,
      role: status ? status.getAttribute('role') : null,
      waiting: panel.querySelector('.postwell-connect-waiting')?.textContent ?? null,
      storage: panel.querySelector('.postwell-connect-storage')?.textContent ?? null,
      buttons: [...panel.querySelectorAll('button')].map((b) => [b.textContent, b.disabled || Boolean(b.closest('fieldset:disabled'))]),
      accounts: [...panel.querySelectorAll('.postwell-connection')].map((item) => [
        item.querySelector('.postwell-connection-name').textContent,
        item.querySelector('.postwell-connection-address').textContent,
        item.querySelector('.postwell-connection-meta').textContent,
      ]),
      skipped: [...panel.querySelectorAll('.postwell-connection-name, .postwell-connection-address, .postwell-connect-waiting')].every((n) => n.hasAttribute('data-i18n-skip')),
      form: panel.querySelector('fieldset').disabled,
      paragraph: section.querySelector(':scope > p')?.textContent ?? null,
      phases: window.__gmailPhases.slice(),
      viewAlert: document.querySelector('.selka-postwell .postwell-alert')?.textContent ?? null,
    };
  });

describe('the account connections panel with scripted answers', () => {
  let harness;
  let browser;
  // The answer to each `selka_gmail` request; a function receives the request.
  let answer = () => fx.report();
  const pageErrors = [];
  const pages = [];

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({
      commands: {
        selka_postwell: ({ request }) => mail.mailAnswer({ request }),
        selka_gmail: ({ request }) => answer(request),
      },
      cache: true,
    });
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
    answer = () => fx.report();
  });

  const sent = () => harness.calls.filter((call) => call.command === 'selka_gmail').map((call) => call.args.request);
  const sentCount = (n) => until(() => Promise.resolve(sent().length), (count) => count === n);
  const settled = (page, predicate) => until(() => shown(page), (v) => v !== null && v.busy === 'false' && predicate(v));
  // The mail view reads after every settled change, and no change starts while it reads.
  const mailIdle = (page) => until(() => page.evaluate(() => document.querySelector('.selka-postwell')?.getAttribute('aria-busy')), (busy) => busy === 'false');
  const press = async (page, name) => {
    await mailIdle(page);
    await page.locator('#postwell-connections .postwell-connect').getByRole('button', { name, exact: true }).click();
  };
  // A promise the test settles by hand, for answers that must wait.
  const gate = () => {
    let open;
    const promise = new Promise((resolve) => {
      open = resolve;
    });
    return { promise, open };
  };

  // The page with the mail area shown in the work context, as the owner opens it. The
  // clock would stay with the browser for every later page (lib/browser.js): a page
  // under it gets a browser of its own.
  async function arrive({ clock = false } = {}) {
    const page = clock ? await browser.newPageAlone() : await browser.newPage();
    pages.push(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Nothing here is about motion: under reduced motion Selka's faces draw no frames,
    // which the clock would otherwise run by the thousand on each stretch it skips.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    if (clock) await page.clock.install();
    await page.addInitScript(() => {
      window.__gmailPhases = [];
      window.addEventListener('selka:gmail-changed', (event) => window.__gmailPhases.push(event.detail.phase));
    });
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    await setSetupAside(page);
    await showView(page, 'view-realm');
    await page.click('[data-selka-destination="postwell"]');
    await until(() => shown(page), (v) => v !== null);
    return page;
  }

  async function open({ clock = false } = {}) {
    const page = await arrive({ clock });
    // The mail view's first show reads the state once, and a report with no saved
    // account opens the section; the cases below start from a folded section with
    // nothing sent, as an owner who folded it again would.
    await settled(page, () => sent().length === 1);
    await mailIdle(page);
    if ((await shown(page)).open) {
      await page.click('#postwell-connections > summary');
      await until(() => shown(page), (v) => !v.open);
    }
    harness.calls.length = 0;
    if (clock) await holdPageClock(page);
    return page;
  }

  // Opening reads the state. The toggle reaches the panel in a task after the click, so
  // the panel may still show the last read when the click returns: wait for the new read.
  async function openSection(page) {
    const before = sent().length;
    await page.click('#postwell-connections > summary');
    await until(() => Promise.resolve(sent().length), (count) => count > before);
    return settled(page, (v) => v.open && v.status !== TEXT.unverified);
  }

  it('reads the state when mail is first shown: no mail read the report says cannot succeed, the section open while no account is saved', async () => {
    const REASON = 'Gmail app registration is not configured yet.';
    const cases = [
      { name: 'no app registration', report: () => fx.report({ state: 'NOT_CONFIGURED', message: REASON }), open: true, reads: 0, status: REASON, notice: 'Mail connections need attention.' },
      { name: 'registration held', report: () => fx.report({ state: 'CONFIGURATION_HELD', message: 'The Gmail app registration file needs review.' }), open: true, reads: 0, status: 'The Gmail app registration file needs review.', notice: 'Mail connections need attention.' },
      { name: 'ready, no account saved', report: () => fx.report(), open: true, reads: 1, status: TEXT.managed },
      { name: 'ready, an account saved', report: () => fx.report({ accounts: [HOME] }), open: false, reads: 1, status: TEXT.managed },
      { name: 'the state unverified', report: () => ({ schema: 'other' }), open: false, reads: 1, status: TEXT.stateFailed },
    ];
    const mailReads = () => harness.calls.filter((call) => call.command === 'selka_postwell' && call.args.request.action === 'inbox');
    const notice = (page) => page.evaluate(() => document.querySelector('.selka-postwell .postwell-notice')?.textContent ?? null);
    const noticeReason = (page) => page.evaluate(() => document.querySelector('.selka-postwell .postwell-notice-reason')?.textContent ?? null);
    for (const c of cases) {
      answer = c.report;
      harness.calls.length = 0;
      const page = await arrive();
      const view = await settled(page, (v) => sent().length === 1 && v.status === c.status);
      await mailIdle(page);
      assert.deepEqual(sent(), [{ action: 'state' }], `${c.name}: one state read`);
      assert.equal(view.open, c.open, `${c.name}: the section's open state`);
      // The toggle of the panel's own opening reads nothing more.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.equal(sent().length, 1, `${c.name}: no second state read`);
      if (c.reads > 0) await until(() => Promise.resolve(mailReads().length), (n) => n === c.reads);
      assert.equal(mailReads().length, c.reads, `${c.name}: mail reads`);
      const seen = await shown(page);
      if (c.reads === 0) {
        assert.equal(seen.viewAlert, null, `${c.name}: no failure text above the reason`);
        assert.equal(await notice(page), c.notice, `${c.name}: the notice`);
        assert.equal(await noticeReason(page), c.status, `${c.name}: the reason under the notice`);
      }
      await page.close();
    }

    // Once the registration is repaired, refreshing the account status reads the mail.
    answer = cases[0].report;
    harness.calls.length = 0;
    const page = await arrive();
    await settled(page, (v) => v.status === REASON);
    assert.equal(mailReads().length, 0);
    answer = () => fx.report();
    await press(page, 'Refresh account status');
    await until(() => Promise.resolve(mailReads().length), (n) => n === 1);
    await mailIdle(page);
    assert.equal(await notice(page), 'Gmail updated. This page is ready.');
    assert.equal(await noticeReason(page), null, 'the reason goes with the hold');
  });

  it('reads the state on opening, connects, polls every 900 ms while the flow waits and stops after', async () => {
    const page = await open({ clock: true });
    let view = await shown(page);
    assert.equal(view.paragraph.startsWith(TEXT.pageParagraph), true, "the page's own paragraph stays");
    assert.deepEqual(sent(), [], 'nothing is read while the section is closed');
    view = await openSection(page);
    assert.deepEqual(sent(), [{ action: 'state' }]);
    assert.equal(view.status, TEXT.managed);
    assert.equal(view.form, false);

    // The form: an unknown shape is refused in place, a good one sent normalised.
    await page.fill('#postwell-connections input[type="email"]', 'not an address');
    await page.fill('#postwell-connections input[type="text"]', 'Home');
    await press(page, 'Connect Gmail');
    view = await settled(page, (v) => v.role === 'alert');
    assert.equal(view.status, TEXT.formProblem);
    assert.equal(sent().length, 1, 'nothing is sent for a bad form');

    const waiting = fx.report({ flow: fx.flow(OWNER) });
    answer = () => waiting;
    await page.fill('#postwell-connections input[type="email"]', '  Owner@Example.COM ');
    await page.selectOption('#postwell-connections select', 'WORK');
    await press(page, 'Connect Gmail');
    view = await settled(page, (v) => v.waiting !== null);
    assert.deepEqual(sent().at(-1), { action: 'connect', address: OWNER, name: 'Home', category: 'WORK' });
    assert.equal(view.waiting, `Waiting for ${OWNER}. You can cancel this account setup.`);
    assert.equal(view.status, TEXT.waiting);
    assert.equal(view.form, true, 'the form waits with the flow');
    assert.equal(view.skipped, true);
    assert.deepEqual(view.phases, ['started']);

    // The poll: one state read 900 ms after each answer while WAITING or CONNECTING.
    await page.clock.runFor(899);
    assert.equal((await sentCount(3)), 2, 'not before 900 ms');
    answer = () => fx.report({ flow: fx.flow(OWNER, { state: 'CONNECTING' }) });
    await page.clock.runFor(1);
    assert.equal(await sentCount(3), 3);
    assert.deepEqual(sent().at(-1), { action: 'state' });
    await settled(page, (v) => v.waiting !== null);
    answer = () => fx.report({ accounts: [fx.account(OWNER, { category: 'WORK' })], flow: fx.flow(OWNER, { state: 'CONNECTED', expires_in_seconds: 0 }) });
    await page.clock.runFor(900);
    assert.equal(await sentCount(4), 4);
    view = await settled(page, (v) => v.accounts.length === 1);
    assert.deepEqual(view.accounts, [['Home', OWNER, 'work · Connected']]);
    assert.equal(view.waiting, null);
    assert.deepEqual(view.phases, ['started', 'settled'], 'one start and one settling per change');
    await page.clock.runFor(5000);
    assert.equal(await sentCount(5), 4, 'no poll once the flow stopped waiting');

    // Disconnect asks in place first; keeping it connected sends nothing.
    await press(page, `Disconnect ${OWNER}`);
    view = await shown(page);
    assert.ok(view.buttons.some(([name]) => name === `Confirm disconnect ${OWNER}`));
    await press(page, 'Keep connected');
    view = await shown(page);
    assert.ok(view.buttons.some(([name, disabled]) => name === `Disconnect ${OWNER}` && !disabled));
    assert.equal(sent().length, 4);
    answer = () => fx.report();
    await press(page, `Disconnect ${OWNER}`);
    await press(page, `Confirm disconnect ${OWNER}`);
    view = await settled(page, (v) => v.accounts.length === 0 && v.phases.length === 4);
    assert.deepEqual(sent().at(-1), { action: 'disconnect', account_id: HOME.id });
    assert.equal(view.status, TEXT.managed);
    assert.deepEqual(view.phases, ['started', 'settled', 'started', 'settled']);
  });

  it('says where the connections are kept, as the report says', async () => {
    const cases = [
      ['the keyring', 'SYSTEM_KEYRING', TEXT.keyring],
      ['owner-only files', 'OWNER_ONLY_FILES', TEXT.ownerFiles],
      ['a value it does not know', 'ELSEWHERE', null],
    ];
    for (const [name, storage, line] of cases) {
      answer = () => fx.report({ secure_storage: storage });
      const page = await open();
      const view = await openSection(page);
      assert.equal(view.status, TEXT.managed, name);
      assert.equal(view.storage, line, name);
      await page.close();
    }
  });

  it('times out after 25 s, then reads the state after a change request; drops an older ticket', async () => {
    const page = await open({ clock: true });
    await openSection(page);
    const silent = gate();
    answer = (request) => (request.action === 'connect' ? silent.promise : fx.report());
    await page.fill('#postwell-connections input[type="email"]', OWNER);
    await page.fill('#postwell-connections input[type="text"]', 'Home');
    await press(page, 'Connect Gmail');
    await sentCount(2);
    await page.clock.runFor(24_999);
    assert.equal((await shown(page)).status, TEXT.checking);
    await page.clock.runFor(1);
    let view = await settled(page, (v) => v.role === 'alert' && sent().length === 3);
    assert.equal(view.status, TEXT.timedOut, 'the time-out stays shown through the state read');
    assert.deepEqual(sent().at(-1), { action: 'state' });
    assert.deepEqual(view.phases, ['started', 'settled'], 'the state read shows no waiting flow');
    silent.open(fx.report({ flow: fx.flow(OWNER) }));

    // A state read under way, then a change elsewhere: the first read's answer is dropped.
    const first = gate();
    const second = gate();
    answer = (request) => (sent().length === 4 ? first.promise : second.promise);
    await press(page, 'Refresh account status');
    await sentCount(4);
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:mail-changed')));
    await sentCount(5);
    second.open(fx.report({ accounts: [fx.account('second@example.com')] }));
    view = await settled(page, (v) => v.accounts.length === 1);
    first.open(fx.report({ accounts: [fx.account('first@example.com')] }));
    view = await until(() => shown(page), (v) => v.accounts[0][1] !== 'second@example.com', 50);
    assert.deepEqual(view.accounts.map((a) => a[1]), ['second@example.com'], 'the older ticket is dropped');
  });

  it('cancels a waiting connect and reads the state at once', async () => {
    const page = await open({ clock: true });
    answer = () => fx.report({ flow: fx.flow(OWNER) });
    await openSection(page);
    // The waiting flow is on screen before the answers change under it.
    await settled(page, (v) => v.waiting !== null);
    answer = (request) => (request.action === 'cancel' ? fx.cancelReply('CURRENT') : fx.report({ flow: fx.flow(OWNER, { state: 'CANCELLED', expires_in_seconds: 0, message: 'Account setup canceled.' }) }));
    await press(page, 'Cancel account setup');
    const view = await settled(page, (v) => v.status === 'Account setup canceled.');
    assert.deepEqual(sent().slice(1), [{ action: 'cancel', flow_id: 'flow_1-a' }, { action: 'state' }], 'no clock moved between them');
    assert.equal(view.waiting, null);
    assert.deepEqual(view.phases, ['started', 'settled']);
  });

  it('hands HIDDEN, WITHDRAWN and the owner-loss codes to the mail view and shows no code', async () => {
    const page = await open();
    await openSection(page);
    const cases = [
      ['cancel', () => fx.cancelReply('HIDDEN')],
      ['cancel', () => fx.cancelReply('WITHDRAWN')],
      ...['POSTWELL_WINDOW_HIDDEN', 'POSTWELL_NATIVE_PROFILE_CHANGED', 'POSTWELL_NATIVE_PROFILE_UNAVAILABLE', 'POSTWELL_OWNER_WINDOW_CHANGED', 'POSTWELL_SETUP_REQUIRED', 'POSTWELL_MAIN_WINDOW_REQUIRED'].map((code) => [
        'state',
        () => {
          throw reject(code);
        },
      ]),
    ];
    for (const [action, failing] of cases) {
      answer = () => (action === 'cancel' ? fx.report({ flow: fx.flow(OWNER) }) : fx.report());
      await press(page, 'Refresh account status');
      await settled(page, (v) => v.status === (action === 'cancel' ? TEXT.waiting : TEXT.managed));
      answer = failing;
      await press(page, action === 'cancel' ? 'Cancel account setup' : 'Refresh account status');
      const view = await settled(page, (v) => v.status === TEXT.ownerLost);
      assert.equal(view.status, TEXT.ownerLost, `${action} ${failing.toString()}`);
      assert.equal(view.viewAlert, TEXT.viewOwnerLost, 'the mail view is cleared too');
      assert.equal(view.form, true, 'unverified: the form waits');
      assert.ok(view.buttons.some(([name, disabled]) => name === 'Refresh account status' && !disabled), 'no hold is left counted');
    }
  });

  it("stops everything while another panel holds a change, and reads again when it settles", async () => {
    const page = await open();
    answer = () => fx.report({ accounts: [HOME] });
    await openSection(page);
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'started' }, bubbles: true })));
    let view = await settled(page, (v) => v.status === TEXT.changed);
    assert.deepEqual(view.buttons.filter(([, disabled]) => !disabled), [], 'every control waits');
    assert.equal(sent().length, 1, 'nothing is sent');
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:gmail-changed', { detail: { phase: 'settled' }, bubbles: true })));
    view = await settled(page, (v) => v.status === TEXT.changed && sent().length === 2);
    assert.deepEqual(sent().at(-1), { action: 'state' });
    assert.ok(view.buttons.some(([name, disabled]) => name === 'Refresh account status' && !disabled));
  });

  it('refuses an answer of another shape and keeps the native failure text out when it is unsafe', async () => {
    const page = await open();
    answer = () => {
      const report = fx.report({ accounts: [{ ...HOME }] });
      report.accounts[0].status = report.accounts[0].state;
      delete report.accounts[0].state;
      return report;
    };
    await page.click('#postwell-connections > summary');
    let view = await settled(page, (v) => v.role === 'alert');
    assert.equal(view.status, TEXT.stateFailed);
    assert.deepEqual(view.accounts, []);
    answer = (request) => {
      if (request.action === 'disconnect') throw reject('Removal failed: see https://example.com/help');
      return fx.report({ accounts: [HOME] });
    };
    await press(page, 'Refresh account status');
    await settled(page, (v) => v.accounts.length === 1);
    await press(page, `Disconnect ${OWNER}`);
    await press(page, `Confirm disconnect ${OWNER}`);
    view = await settled(page, (v) => v.role === 'alert' && sent().at(-1).action === 'state');
    assert.equal(view.status, TEXT.requestFailed);
    answer = (request) => {
      if (request.action === 'disconnect') throw reject('That account is busy. Try again.');
      return fx.report({ accounts: [HOME] });
    };
    await press(page, `Disconnect ${OWNER}`);
    await press(page, `Confirm disconnect ${OWNER}`);
    view = await settled(page, (v) => v.status === 'That account is busy. Try again.' && sent().at(-1).action === 'state');
    assert.equal(view.role, 'alert');
  });

  it('keeps the focused control and its selection across a redraw', async () => {
    const page = await open();
    await openSection(page);
    // Focus goes only to a control that takes it: none while a read holds the panel.
    await settled(page, (v) => v.busy === 'false' && v.buttons.every(([, off]) => !off));
    const redrawn = (focus) =>
      page.evaluate((selector) => {
        const target = document.querySelector(`#postwell-connections ${selector}`);
        target.focus();
        if (target.tagName === 'INPUT') {
          target.value = 'Household';
          target.dispatchEvent(new Event('input', { bubbles: true }));
          target.setSelectionRange(2, 5);
        }
        const before = document.querySelector('#postwell-connections .postwell-connect-status');
        window.dispatchEvent(new CustomEvent('selka-language', { detail: { language: 'en' } }));
        const active = document.activeElement;
        return {
          rebuilt: !before.isConnected,
          key: active.dataset.keep,
          selection: active.tagName === 'INPUT' ? [active.value, active.selectionStart, active.selectionEnd] : null,
        };
      }, focus);
    assert.deepEqual(await redrawn('.postwell-connect-state > button'), { rebuilt: true, key: 'gmail-refresh', selection: null });
    assert.deepEqual(await redrawn('input[type="text"]'), { rebuilt: true, key: 'gmail-name', selection: ['Household', 2, 5] });
  });

  it('gives the section its paragraph back and leaves no timer when disposed', async () => {
    const page = await open();
    const result = await page.evaluate(async () => {
      const section = document.createElement('details');
      section.open = true;
      const paragraph = document.createElement('p');
      paragraph.textContent = 'Connection setup and email delivery are unavailable in this build. Try later.';
      section.append(document.createElement('summary'), paragraph);
      document.body.append(section);
      const live = new Set();
      const report = {
        schema: 'SELKA_GMAIL_LOCAL_V1', state: 'READY', message: null, accounts: [],
        flow: { id: 'f1', address: 'owner@example.com', state: 'WAITING', expires_in_seconds: 60, message: null },
        source: 'LOCAL_GMAIL', mail_access: 'FULL_SCOPE_OWNER_GATED', preview_access: 'READ_ONLY',
        send_default: 'OWNER_REVIEW_REQUIRED', manor_admitted: false, configuration_required: false, secure_storage: 'SYSTEM_KEYRING',
      };
      let calls = 0;
      const panel = window.SelkaPostwell.accountPanel.mount(section, {
        invoke: () => {
          calls += 1;
          return calls === 1 ? Promise.resolve(report) : new Promise(() => {});
        },
        pendingConnections: () => 0,
        setTimeout: (f, ms) => {
          const id = setTimeout(() => {
            live.delete(id);
            f();
          }, ms);
          live.add(id);
          return id;
        },
        clearTimeout: (id) => {
          live.delete(id);
          clearTimeout(id);
        },
      });
      const replacedWith = section.querySelector(':scope > p').textContent;
      await panel.whenIdle;
      const polling = live.size;
      panel.dispose();
      return {
        replacedWith,
        polling,
        left: live.size,
        restored: section.querySelector(':scope > p') === paragraph,
        panelGone: section.querySelector('.postwell-connect') === null,
      };
    });
    assert.equal(result.replacedWith.startsWith('Connect Gmail on this computer below.'), true);
    assert.equal(result.polling, 1, 'the poll waits');
    assert.deepEqual({ left: result.left, restored: result.restored, panelGone: result.panelGone }, { left: 0, restored: true, panelGone: true });
  });
});

// The application's real dispatcher behind the page, on the setup step's state with core
// setup complete, the stand-in client's registration in the mail folder, every provider
// host routed to the stand-in provider and the stand-in browser as the throwaway user's
// only https handler: the panel connects an account (the consent page answers late, so
// the wait shows), cancels a connect whose browser never comes back, and disconnects.
describe('the account connections panel on the prepared bridge', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const { startStandinMailProvider, STANDINS_DIR } = require('../lib/standin.js');
  const { closeWalkthrough } = require('../lib/paired-standin.js');
  const REGISTRATION = path.join(__dirname, '..', '..', 'mail', 'fixtures', 'google-desktop-client.json');
  const HANDLER = 'selka-standin-browser.desktop';
  const CONSENT = '/o/oauth2/v2/auth';
  let provider;
  let harness;
  let browser;
  let certs;
  const pageErrors = [];

  const sortedCompact = (value) =>
    Array.isArray(value)
      ? `[${value.map(sortedCompact).join(',')}]`
      : value !== null && typeof value === 'object'
        ? `{${Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${sortedCompact(value[key])}`).join(',')}}`
        : JSON.stringify(value);

  // Only the throwaway user's folders name handlers: GIO finds the stand-in browser.
  async function installStandinBrowser(userDir, env) {
    const system = path.join(userDir, 'system');
    fs.mkdirSync(system, { mode: 0o700 });
    env.XDG_DATA_DIRS = system;
    env.XDG_CONFIG_DIRS = system;
    const python = process.env.SELKA_PYTHON3 || '/usr/bin/python3';
    fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { mode: 0o700 });
    fs.writeFileSync(
      path.join(env.XDG_DATA_HOME, 'applications', HANDLER),
      '[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\nMimeType=x-scheme-handler/https;\n' +
        `Exec=/usr/bin/env PYTHONPATH=${STANDINS_DIR} PYTHONDONTWRITEBYTECODE=1 ${python} -m standins.browser --port ${provider.port} --ca ${provider.caFile} %u\n`,
    );
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'), `[Default Applications]\nx-scheme-handler/https=${HANDLER}\n`);
  }

  before(async () => {
    certs = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-mailprovider-ca-'));
    provider = await startStandinMailProvider({ dir: certs });
    harness = await startHarness({ native: 'prepared', mailProvider: provider, prepareUser: installStandinBrowser });
    // The setup step made the mail folder; the registration goes in as it is installed.
    const gmail = path.join(harness.userDir, 'config', 'org.ormin.selka.sprig', 'gmail');
    const registration = sortedCompact(JSON.parse(fs.readFileSync(REGISTRATION, 'utf8')));
    fs.writeFileSync(path.join(gmail, 'google-desktop-client.json'), registration, { mode: 0o600, flag: 'wx' });
    assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
    browser = await launchBrowser({ viewport: VIEWPORT, locale: 'en-US' });
  });
  after(async () => {
    await browser?.close();
    await harness?.close();
    await provider?.close();
    if (certs) fs.rmSync(certs, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  const PANEL = '.postwell-local-connections .postwell-connect';
  const panelShown = (page) =>
    page.evaluate((selector) => {
      const panel = document.querySelector(selector);
      if (!panel) return null;
      return {
        busy: panel.getAttribute('aria-busy'),
        status: panel.querySelector('.postwell-connect-status').textContent,
        waiting: panel.querySelector('.postwell-connect-waiting')?.textContent ?? null,
        accounts: [...panel.querySelectorAll('.postwell-connection')].map((item) => [
          item.querySelector('.postwell-connection-address').textContent,
          item.querySelector('.postwell-connection-meta').textContent,
        ]),
        none: panel.querySelector('.postwell-connect-none') !== null,
        form: panel.querySelector('fieldset').disabled,
      };
    }, PANEL);
  // Waits are bounded: the stand-in browser and the loopback return take real time.
  const when = (page, predicate) => until(() => panelShown(page), (v) => v !== null && predicate(v), 2000);
  const press = async (page, name) => {
    await until(() => page.evaluate(() => document.querySelector('.selka-postwell').getAttribute('aria-busy')), (busy) => busy === 'false');
    await page.locator(PANEL).getByRole('button', { name, exact: true }).click();
  };
  const connect = async (page, address, name) => {
    await page.fill(`${PANEL} input[type="email"]`, address);
    await page.fill(`${PANEL} input[type="text"]`, name);
    await press(page, 'Connect Gmail');
  };

  // A page on the main window's mail area with the account connections open.
  const openConnections = async () => {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await closeWalkthrough(page);
    await page.waitForFunction(() => !document.getElementById('btn-open-local-mail').disabled);
    await page.click('#btn-open-local-mail');
    await page.waitForSelector(PANEL, { state: 'attached' });
    // The section opens by itself while no account is saved; else the owner opens it.
    const opened = await page
      .waitForFunction(() => document.querySelector('.postwell-local-connections')?.open === true, null, { timeout: 15000 })
      .then(() => true, () => false);
    if (!opened) await page.click('.postwell-local-connections > summary');
    return page;
  };

  it('connects with the wait shown, cancels a connect that never returns, and disconnects', async () => {
    const page = await openConnections();
    let view = await when(page, (v) => v.busy === 'false' && v.form === false);
    assert.equal(view.status, TEXT.managed);
    assert.equal(view.none, true);

    await provider.control('fault', { path: CONSENT, delay_ms: 1500 });
    await connect(page, ' Owner@Example.com ', 'Home');
    view = await when(page, (v) => v.waiting !== null);
    assert.equal(view.waiting, `Waiting for ${OWNER}. You can cancel this account setup.`);
    view = await when(page, (v) => v.accounts.length === 1 && v.busy === 'false');
    assert.deepEqual(view.accounts, [[OWNER, 'personal · Connected']]);
    assert.equal(view.waiting, null);

    // The browser shows the consent page but never returns to the app: cancelled here.
    await provider.control('consent', { redirect: false });
    await connect(page, 'second@example.com', 'Second');
    view = await when(page, (v) => v.waiting !== null && v.busy === 'false');
    assert.equal(view.waiting, 'Waiting for second@example.com. You can cancel this account setup.');
    await press(page, 'Cancel account setup');
    view = await when(page, (v) => v.waiting === null && v.busy === 'false' && v.status === 'Account setup canceled.');
    assert.equal(view.status, 'Account setup canceled.');
    assert.deepEqual(view.accounts, [[OWNER, 'personal · Connected']]);

    await press(page, `Disconnect ${OWNER}`);
    await press(page, `Confirm disconnect ${OWNER}`);
    view = await when(page, (v) => v.none && v.busy === 'false');
    assert.deepEqual(view.accounts, []);
    await page.close();
  });

  // Forty-five messages stored oldest first: the provider lists them newest first, and
  // the inbox keeps that order on every page, forward and back. The newest one's subject
  // is folded with a TAB and reads as words. Then the provider withdraws the grant: the
  // read fails with the view's one sentence, and the account is no longer "Connected".
  it('keeps the provider\'s newest-first order page after page, and a withdrawn grant is only saved', async () => {
    const two = (n) => String(n).padStart(2, '0');
    const messages = [];
    for (let n = 0; n < 45; n += 1) {
      messages.push({
        id: `m${two(n)}`,
        labelIds: ['INBOX'],
        internalDate: 1_765_000_000_000 + n * 60_000,
        raw: `From: Sender ${two(n)} <s${two(n)}@example.com>\r\nTo: ${OWNER}\r\n` +
          (n === 44 ? 'Subject: Message 44\r\n\tfolded with a tab\r\n' : `Subject: Message ${two(n)}\r\n`) +
          `Date: Mon, 14 Dec 2026 10:${two(n)}:00 +0000\r\nMessage-ID: <m${two(n)}@example.com>\r\n` +
          `Content-Type: text/plain; charset=utf-8\r\n\r\nBody ${two(n)}\r\n`,
      });
    }
    await provider.control('accounts', { address: OWNER, mailbox: { messages } });
    const titles = (from, to) => {
      const list = [];
      for (let n = from; n >= to; n -= 1) list.push(n === 44 ? 'Message 44 folded with a tab' : `Message ${two(n)}`);
      return list;
    };
    const mailShown = (page) =>
      page.evaluate(() => {
        const view = document.querySelector('.selka-postwell');
        const named = (name) => [...view.querySelectorAll('button')].find((b) => b.textContent === name) || null;
        return {
          busy: view.getAttribute('aria-busy'),
          notice: view.querySelector('.postwell-notice')?.textContent ?? null,
          alert: view.querySelector('.postwell-alert')?.textContent ?? null,
          titles: [...view.querySelectorAll('.postwell-row .postwell-title')].map((t) => t.textContent),
          next: named('Next page')?.disabled ?? null,
          previous: named('Previous page')?.disabled ?? null,
        };
      });
    const mailWhen = (page, predicate) => until(() => mailShown(page), (v) => v.busy === 'false' && predicate(v), 2000);
    const mailPress = async (page, name) => {
      await mailWhen(page, () => true);
      await page.locator('.selka-postwell').getByRole('button', { name, exact: true }).first().click();
    };

    const page = await openConnections();
    await when(page, (v) => v.busy === 'false' && v.form === false);
    await connect(page, OWNER, 'Home');
    let view = await when(page, (v) => v.accounts.length === 1 && v.busy === 'false');
    assert.deepEqual(view.accounts, [[OWNER, 'personal · Connected']]);

    let mail = await mailWhen(page, (v) => v.titles.length === 20);
    assert.deepEqual(mail.titles, titles(44, 25));
    await mailPress(page, 'Next page');
    mail = await mailWhen(page, (v) => v.titles[0] === 'Message 24');
    assert.deepEqual(mail.titles, titles(24, 5));
    await mailPress(page, 'Next page');
    mail = await mailWhen(page, (v) => v.titles[0] === 'Message 04');
    assert.deepEqual(mail.titles, titles(4, 0));
    assert.equal(mail.next, true);
    await mailPress(page, 'Previous page');
    mail = await mailWhen(page, (v) => v.titles[0] === 'Message 24');
    assert.deepEqual(mail.titles, titles(24, 5));

    await provider.control('revoke', { address: OWNER });
    await mailPress(page, 'Refresh');
    mail = await mailWhen(page, (v) => v.titles.length === 0 && (v.notice || v.alert || '').includes('Mail could not'));
    assert.equal(mail.alert ?? mail.notice, 'Mail could not complete this request. Refresh your connections and try again.');
    await press(page, 'Refresh account status');
    view = await when(page, (v) => v.busy === 'false' && v.accounts.length === 1 && !v.accounts[0][1].endsWith('Connected'));
    assert.deepEqual(view.accounts, [[OWNER, 'personal · Saved; access checked when mail is read']]);
    await page.close();
  });
});
