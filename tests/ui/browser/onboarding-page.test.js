'use strict';
// The onboarding walk-through as the page controller opens it on the real page, with
// scripted commands: it opens when core setup reports completion unless its record was
// finished 8 s or more ago, and from "Your Selka" (hidden in the design preview); the
// regions behind it are inert while it is open and get their state back; the local
// profile panel follows what the walk-through read; finishing leads Home.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { reject, startHarness } = require('../harness');
const { scriptedWorld } = require('../lib/onboarding-fixture.js');

const CLIENT = { channel: 'sprig', app_id: 'org.ormin.selka.sprig' };
const HELD = ['stage', 'selka-core-root', 'decision-pane'];

const dialog = (page) =>
  page.evaluate((held) => {
    const root = document.getElementById('selka-onboarding-root');
    const body = root.querySelector('.sob-body');
    return {
      open: !root.hidden && root.getAttribute('role') === 'dialog',
      busy: root.getAttribute('aria-busy') === 'true',
      sub: body ? body.dataset.sub : null,
      inert: held.map((id) => document.getElementById(id).inert),
      context: document.body.getAttribute('data-context'),
      opener: !document.getElementById('selka-onboarding-open').hidden,
    };
  }, HELD);
const coreComplete = (page) =>
  page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:core-complete', { detail: { core: null } })));

describe('the onboarding walk-through on the page', () => {
  let harness;
  let browser;
  let store;
  let profile;
  const world = scriptedWorld();
  const pageErrors = [];

  before(async () => {
    const appState = () => ({ approval_code: null, client: CLIENT, conn: 'Unpaired', device_id: 'device-1', drafts: [], manor_url: null });
    harness = await startHarness({ commands: Object.assign({ app_state: appState }, world.commands) });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  async function open(options, query = '') {
    ({ store, profile } = world.reset(options));
    harness.calls.length = 0;
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    // The core setup view holds the page while it reads its own state; these tests send
    // its completion themselves.
    await page.route(/\/selka-core-setup\.js$/, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
    await page.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    return page;
  }

  const gets = () => harness.calls.filter((call) => call.command === 'selka_onboarding' && call.args.request.op === 'get').length;
  const openIdle = (page) => until(() => dialog(page), (d) => d.open && !d.busy);

  it('opens when setup completes unless the record was finished 8 s or more ago', async () => {
    const cases = [
      { name: 'a fresh record', options: () => ({}), opens: true, sub: 'identity' },
      { name: 'completed just now', options: () => ({ phase: 'welcome', sub: 'review', completed: true, completedAt: 1 }), opens: true, sub: 'settle', now: true },
      { name: 'completed 9 s ago', options: () => ({ phase: 'welcome', sub: 'review', completed: true, completedAt: Date.now() - 9000 }), opens: false },
      { name: 'a record that cannot be read', options: () => ({}), opens: false, unreadable: true },
    ];
    for (const { name, options, opens, sub, now, unreadable } of cases) {
      const page = await open(options());
      const before = await dialog(page);
      if (now) store.record.completed_at_ms = Date.now();
      if (unreadable) {
        store.handle = () => {
          throw reject('ONBOARDING_STORE_CORRUPT');
        };
      }
      await coreComplete(page);
      // The walk-through reads the record again as it opens, which can come before this
      // poll looks: the counts are taken once the page has settled either way.
      assert.ok((await until(gets, (count) => count >= 1)) >= 1, `${name}: the page reads the record`);
      if (opens) {
        const shown = await openIdle(page);
        // The pause may already be over on a slow machine; either way the dialog is open.
        const subs = sub === 'settle' ? ['settle', 'done'] : [sub];
        assert.deepEqual([shown.open, subs.includes(shown.sub), shown.inert], [true, true, [true, true, true]], name);
        assert.equal(gets(), 2, `${name}: once to decide, once by the walk-through as it opens`);
        await coreComplete(page);
        assert.equal((await dialog(page)).open, true, `${name}: a second completion leaves it open`);
        assert.equal(gets(), 2, `${name}: and reads nothing more`);
        if (sub !== 'settle') {
          await page.getByRole('button', { name: 'Close setup', exact: true }).first().click();
          const closed = await until(() => dialog(page), (d) => !d.open);
          assert.deepEqual(closed.inert, before.inert, `${name}: the regions get their state back`);
          await coreComplete(page);
          const again = await until(() => dialog(page), (d) => d.open, 50);
          assert.equal(again.open, false, `${name}: a later completion does not open it again`);
        }
      } else {
        // The page stays as it was for as long as the test keeps looking.
        const stayed = await until(() => dialog(page), (d) => d.open, 50);
        assert.equal(stayed.open, false, name);
        assert.equal(gets(), 1, `${name}: the record is read once`);
      }
      await page.close();
    }
  });

  it('opens from "Your Selka", which the design preview hides', async () => {
    const preview = await open({}, '?preview=a68');
    assert.equal((await dialog(preview)).opener, false);
    await preview.close();

    const page = await open({ phase: 'welcome', sub: 'review', completed: true, completedAt: Date.now() - 60_000 });
    assert.equal((await dialog(page)).opener, true);
    await page.evaluate(() => document.getElementById('context-work').click());
    assert.equal((await dialog(page)).context, 'work');
    await page.getByRole('button', { name: 'Your Selka', exact: true }).click();
    const shown = await openIdle(page);
    assert.equal(shown.sub, 'done');
    const localReads = () => harness.calls.filter((call) => call.command === 'selka_local_profile').length;
    const readsBefore = localReads();
    await page.getByRole('button', { name: 'Open Selka', exact: true }).click();
    const closed = await until(() => dialog(page), (d) => !d.open);
    assert.equal(closed.open, false);
    // The page has the mail area: finishing opens the local mail view, with the mail in it.
    assert.equal(await page.evaluate(() => document.body.getAttribute('data-selka-view')), 'view-local-mail');
    await page.waitForFunction(() => document.querySelector('#local-mail-slot .selka-postwell') !== null);
    assert.ok((await until(localReads, (count) => count > readsBefore)) > readsBefore, 'the profile panel reads again');
    await page.close();
  });

  it('hands what the walk-through reads of the local profile to the profile panel', async () => {
    const page = await open({ generation: 2, phase: 'you', sub: 'profile' });
    await page.getByRole('button', { name: 'Your Selka', exact: true }).click();
    await openIdle(page);
    const panel = () => page.evaluate(() => document.getElementById('selka-profile-home').innerText);
    await page.getByRole('button', { name: 'Allow local profile', exact: true }).click();
    const text = await until(panel, (shown) => shown.includes('Stop local reading'));
    assert.ok(text.includes('Stop local reading'), text);
    await page.close();
  });
});
