'use strict';
// The page controller in Chromium on the real page, with scripted commands: the view it
// shows at start, the pairing screen's sentences, one Ask at a time, Copy code, the
// approval wait on a fake clock, the one-view rule, contexts, and the design preview.

const assert = require('node:assert/strict');
const { describe, it, before, after, beforeEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { reject, startHarness } = require('../harness');
const { pause, until: untilRead, untilWithin } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { scenarioCommands } = require('../lib/scenario.js');

const LOCAL = 'http://127.0.0.1:7433';
const VIEWS = ['view-local-mail', 'view-recovered-mail', 'view-first-contact', 'view-pair', 'view-alarm', 'view-realm'];
const CLIENT = { channel: 'sprig', app_id: 'org.ormin.selka.sprig' };

function status(conn, extra = {}) {
  return { approval_code: null, client: CLIENT, conn, core_build: false, device_id: 'device-1', drafts: [], manor_url: null, ...extra };
}

// What the page shows of the controller's doing.
function shown(page) {
  return page.evaluate((views) => {
    const text = (id) => {
      const element = document.getElementById(id);
      return element ? element.textContent : null;
    };
    const visible = (id) => {
      const element = document.getElementById(id);
      return Boolean(element) && !element.hidden;
    };
    const open = views.filter((id) => {
      const view = document.getElementById(id);
      return !view.hidden && !view.inert;
    });
    const closed = views.filter((id) => {
      const view = document.getElementById(id);
      return view.hidden && view.inert;
    });
    const message = document.getElementById('pair-problem');
    return {
      view: document.body.getAttribute('data-selka-view'),
      open,
      closedCount: closed.length,
      paneInert: document.getElementById('decision-pane').inert,
      label: text('conn'),
      bad: document.getElementById('conn').classList.contains('bad'),
      message: message.hidden ? null : message.textContent,
      messageSkipped: message.hasAttribute('data-i18n-skip'),
      address: document.getElementById('manor-url').value,
      who: visible('pair-who'),
      wait: visible('pair-wait'),
      code: text('pair-code'),
      context: document.body.getAttribute('data-context'),
      askButton: text('btn-ask'),
    };
  }, VIEWS);
}

// Exactly one view open, the other five hidden and inert, the body naming it, and the
// decision pane inert outside the realm.
function assertOneView(state, id) {
  assert.equal(state.view, id);
  assert.deepEqual(state.open, [id]);
  assert.equal(state.closedCount, 5);
  assert.equal(state.paneInert, id !== 'view-realm');
}

describe('page controller', () => {
  let harness;
  let browser;
  const pageErrors = [];

  // Every command answers from the current scenario; a missing one is not found.
  const scripted = scenarioCommands();

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: scripted.commands, cache: true });
    browser = await launchBrowser({ viewport: { width: 1366, height: 768 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  beforeEach(() => {
    harness.calls.length = 0;
  });

  async function open(setup, { query = '', clock = false } = {}) {
    // The realm's workspace is another test's business: here it never answers, so the
    // realm stays at "Checking Manor".
    scripted.use({ workspace_snapshot: () => new Promise(() => {}), ...setup });
    // The clock would stay with the browser for every later page (lib/browser.js):
    // a page under it gets a browser of its own.
    const page = clock ? await browser.newPageAlone() : await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Nothing here is about motion: under reduced motion Selka's faces draw no frames,
    // which the clock would otherwise run by the hundred on each stretch it skips.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    if (clock) await page.clock.install();
    await harness.attach(page);
    await page.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    // From here on the page's timers move only when the test says so.
    if (clock) await holdPageClock(page);
    return page;
  }

  const callsOf = (name) => harness.calls.filter((call) => call.command === name);
  // Waits on the test's own clock: the page's timers may be paused.
  const settle = async (page) => {
    await page.evaluate(() => Promise.resolve());
    await pause(50);
  };
  const until = (page, predicate) => untilRead(() => shown(page), predicate, 200);

  it('shows the view that fits the status at start', async () => {
    const cases = [
      // [name, app_state (or a thrower), query, view, label, check]
      ['connected', () => status('Connected'), '', 'view-realm', 'Checking Manor', (s) => assert.equal(s.context, 'today')],
      ['connected, conversation asked for', () => status('Connected'), '?context=selka', 'view-realm', 'Checking Manor', (s) => assert.equal(s.context, 'selka')],
      ['pairing with a code', () => status('Pairing', { approval_code: '123456', manor_url: LOCAL }), '', 'view-pair', 'Waiting for approval',
        (s) => assert.deepEqual([s.wait, s.code, s.address], [true, '123456', LOCAL])],
      ['pairing without a code', () => status('Pairing', { manor_url: LOCAL }), '', 'view-pair', 'Pairing needs a fresh code',
        (s) => assert.equal(s.message, 'This request began before Selka could restore the code. Ask the Manor again to start a fresh pairing.')],
      ['revoked', () => status('Revoked'), '', 'view-alarm', "This device's access was revoked.", null],
      ['repair required', () => status('RepairRequired'), '', 'view-alarm', 'Pairing needs repair.', null],
      ['unpaired', () => status('Unpaired'), '', 'view-pair', 'Not paired', (s) => assert.deepEqual([s.who, s.wait, s.message], [false, false, null])],
      ['another edition\'s channel', () => status('Connected', { client: { channel: 'tamber' } }), '', 'view-pair', 'Starting',
        (s) => assert.deepEqual([s.bad, s.message], [true, 'Selka startup could not complete. Close and reopen the app to try again.'])],
      ['no channel in the reply', () => status('Connected', { client: null }), '', 'view-pair', 'Starting', (s) => assert.equal(s.bad, true)],
      ['status refused', () => { throw reject('app_state unavailable'); }, '', 'view-pair', 'Starting',
        (s) => assert.equal(s.message, 'Selka startup could not complete. Close and reopen the app to try again.')],
    ];
    for (const [name, appState, query, view, label, check] of cases) {
      const page = await open({ app_state: appState, poll_pairing: () => ({ ok: true, conn: 'Pairing' }) }, { query });
      const state = await until(page, (s) => s.view !== null && s.label !== 'Starting' || s.bad);
      assertOneView(state, view);
      assert.equal(state.label, label, name);
      if (check) check(state);
      await page.close();
    }
    const alarm = await open({ app_state: () => status('Revoked') });
    await until(alarm, (s) => s.view === 'view-alarm');
    assert.deepEqual(
      await alarm.evaluate(() => [document.getElementById('alarm-title').textContent, document.getElementById('alarm-body').textContent]),
      ["This device's access was revoked.", 'Your Manor revoked this desktop. Pair again to continue.'],
    );
    // Repair returns to the pairing view.
    await alarm.click('#btn-repair');
    const repaired = await shown(alarm);
    assertOneView(repaired, 'view-pair');
    assert.equal(repaired.label, 'Not paired');
    await alarm.close();
    assert.deepEqual(pageErrors, []);
  });

  it('hands the Today card a workspace read before the card\'s script ran', async () => {
    // The start's first answers may come while the scripts after the page controller
    // still load: here the card's script is held until the page has read the workspace
    // and polled once, which it does only after painting its boards.
    const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
    const subscription = 'selka-desktop-local-v1';
    const workspace = {
      schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-1', availability: 'READY',
      subscription_id: subscription, stream_seq: 1, journal_seq: 1, policy_version: 'selka-manor/v1',
      authorization_set_digest: 'ab12-cd34-ef56-0789', counts: { needs_you: 0 }, thread_heads: [],
      life: { home: list(), work: list() },
    };
    scripted.use({
      app_state: () => status('Connected'),
      workspace_snapshot: () => ({ ok: true, workspace }),
      poll: () => ({ ok: true, conn: 'Connected', status: {}, subscription_id: subscription, head: 1, events: [] }),
    });
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.route('**/selka-calendar.js', async (route) => {
      await untilWithin(browser.actionWaitMs, () => callsOf('poll').length, (polls) => polls > 0);
      await route.continue();
    });
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    const card = await untilWithin(
      browser.actionWaitMs,
      () => page.evaluate(() => [document.getElementById('conn').textContent, document.getElementById('selka-next-label').textContent]),
      ([label]) => label === 'Manor ready',
    );
    assert.deepEqual(card, ['Manor ready', '0 scheduled']);
    await page.close();
    assert.deepEqual(pageErrors, []);
  });

  it('tells the owner what each answer of the Manor means', async () => {
    const cases = [
      ['offline', () => ({ ok: false, conn: 'Offline', error: 'connection refused' }), 'No Manor answered at that address.', false],
      ['another Manor', () => ({ ok: false, error: 'TWIN_LOCAL_MANOR_REQUIRED' }),
        'This edition connects to the Manor on this computer. Choose "Use the Manor on this computer", then ask again.', false],
      ['setup unfinished', () => ({ ok: false, error: 'CORE_SETUP_INCOMPLETE' }), "Finish this computer's setup before checking the Manor.", false],
      ['the Manor\'s own words', () => ({ ok: false, conn: 'Degraded', error: '500 Send' }), '500 Send', true],
      ['no error at all', () => ({ ok: false }), "Selka couldn't check the Manor. Try again.", false],
      ['the call fails', () => { throw reject('bridge down'); }, "Selka couldn't check the Manor. Try again.", false],
    ];
    const page = await open({ app_state: () => status('Unpaired') });
    await until(page, (s) => s.view === 'view-pair');
    // An empty address asks nothing.
    await page.click('#btn-ask');
    assert.equal((await shown(page)).message, 'Enter your Manor address, or choose "Use the Manor on this computer" below.');
    assert.equal(callsOf('ask_manor').length, 0);
    await page.click('#btn-local-manor');
    assert.equal(await page.evaluate(() => [document.getElementById('manor-url').value, document.activeElement.id].join(' ')), `${LOCAL} btn-ask`);
    for (const [name, answer, sentence, skipped] of cases) {
      scripted.current.ask_manor = answer;
      await page.click('#btn-ask');
      const state = await until(page, (s) => s.message !== null && s.askButton === 'Ask the Manor who it is');
      assert.equal(state.message, sentence, name);
      assert.equal(state.messageSkipped, skipped, name);
      assert.equal(state.who, false, name);
    }
    // Enter in the address field asks as well; a confirmed Manor shows its id and
    // fingerprint, set as the Manor's text.
    scripted.current.ask_manor = () => ({ ok: true, manor_id: 'manor-under-the-stairs', fingerprint: 'ab12-cd34-ef56-0789' });
    await page.focus('#manor-url');
    await page.keyboard.press('Enter');
    const confirmed = await until(page, (s) => s.who);
    assert.equal(confirmed.message, null);
    assert.deepEqual(
      await page.evaluate(() => ['who-id', 'who-fp'].map((id) => [document.getElementById(id).textContent, document.getElementById(id).closest('[data-i18n-skip], code') !== null])),
      [['manor-under-the-stairs', true], ['ab12-cd34-ef56-0789', true]],
    );
    assert.deepEqual(callsOf('ask_manor').at(-1).args, { url: LOCAL });
    await page.close();
  });

  it('asks once while an Ask is running', async () => {
    let answer;
    const page = await open({
      app_state: () => status('Unpaired'),
      ask_manor: () => new Promise((resolve) => { answer = resolve; }),
    });
    await until(page, (s) => s.view === 'view-pair');
    await page.click('#btn-local-manor');
    await page.evaluate(() => {
      const ask = document.getElementById('btn-ask');
      ask.click();
      ask.click();
      document.getElementById('manor-url').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await untilWithin(browser.actionWaitMs, () => answer, Boolean);
    assert.ok(answer, 'the ask reached the native side');
    assert.equal((await shown(page)).askButton, 'Asking the Manor…');
    answer({ ok: true, manor_id: 'manor-1', fingerprint: 'ff' });
    await until(page, (s) => s.who);
    assert.equal(callsOf('ask_manor').length, 1);
    assert.equal((await shown(page)).askButton, 'Ask the Manor who it is');
    await page.close();
  });

  it('pairs, hands the code to the approval application and enters the realm once approved', async () => {
    let approved = false;
    const page = await open(
      {
        app_state: () => status('Unpaired'),
        ask_manor: () => ({ ok: true, manor_id: 'manor-1', fingerprint: 'ab12' }),
        pair: () => ({ ok: true, approval_code: '042917', pairing_id: 'p-1', status: 'pending' }),
        poll_pairing: () => ({ ok: true, conn: approved ? 'Connected' : 'Pairing' }),
        open_cairn_approval: () => ({ ok: true }),
      },
      { clock: true },
    );
    await until(page, (s) => s.view === 'view-pair');
    await page.click('#btn-local-manor');
    await page.click('#btn-ask');
    await until(page, (s) => s.who);
    await page.click('#btn-pair');
    const waiting = await until(page, (s) => s.wait && callsOf('poll_pairing').length === 1);
    assert.deepEqual([waiting.label, waiting.code, waiting.who], ['Waiting for approval', '042917', false]);
    assert.deepEqual(callsOf('pair')[0].args, { url: LOCAL, fingerprint: 'ab12' });
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('pair-manor-name').textContent, document.getElementById('pair-approval-hint').textContent]),
      ['manor-1', "Copy opens manor-1's approval box with this code and the matching device. Approve there only if both match."],
    );
    await page.click('#btn-copy-code');
    assert.equal(
      (await until(page, (s) => s.message !== null)).message,
      'Code copied. Check that manor-1 shows the same code and your Ormin.Selka device, then click Approve this device.',
    );
    // The next question comes 2 s later, not before.
    await page.clock.runFor(1999);
    await settle(page);
    assert.equal(callsOf('poll_pairing').length, 1);
    await page.clock.runFor(1);
    await until(page, () => callsOf('poll_pairing').length === 2);
    approved = true;
    await page.clock.runFor(2000);
    const realm = await until(page, (s) => s.view === 'view-realm');
    assertOneView(realm, 'view-realm');
    assert.equal(realm.label, 'Checking Manor');
    assert.equal(callsOf('poll_pairing').length, 3);
    // Nothing more is asked once the realm shows.
    await page.clock.runFor(10000);
    await settle(page);
    assert.equal(callsOf('poll_pairing').length, 3);
    await page.close();
  });

  it('hides an expired code and shows the failure of any other wait', async () => {
    const cases = [
      ['expired', { ok: false, conn: 'Degraded', error: 'PAIRING_EXPIRED: ask again' }, 'This code expired. Ask the Manor who it is to start a fresh pairing.'],
      ['refused', { ok: false, error: 'pairing refused' }, 'pairing refused'],
    ];
    for (const [name, answer, sentence] of cases) {
      let expired = false;
      const page = await open(
        {
          app_state: () => status('Pairing', { approval_code: '123456', manor_url: LOCAL }),
          poll_pairing: () => (expired ? answer : { ok: true, conn: 'Pairing' }),
        },
        { clock: true },
      );
      await until(page, (s) => s.wait);
      expired = true;
      await page.clock.runFor(2000);
      const state = await until(page, (s) => s.message !== null);
      assert.deepEqual([state.wait, state.message, state.view], [false, sentence, 'view-pair'], name);
      await page.clock.runFor(10000);
      await settle(page);
      assert.equal(callsOf('poll_pairing').length, 2, name);
      harness.calls.length = 0;
      await page.close();
    }
  });

  it('checks the code and says how the approval window answered', async () => {
    const cases = [
      ['not six digits', '12345', () => ({ ok: true }), 'Ask the Manor for a fresh six-digit code.', 0],
      ['refused with a reason', '123456', () => ({ ok: false, error: 'Approval application missing.' }), 'Approval application missing.', 1],
      ['refused without one', '123456', () => ({ ok: false }), "your Manor's approval window could not open.", 1],
      ['the call fails', '123456', () => { throw reject('bridge down'); }, "your Manor's approval window could not open. bridge down", 1],
    ];
    for (const [name, code, answer, sentence, calls] of cases) {
      const page = await open({
        app_state: () => status('Pairing', { approval_code: code, manor_url: LOCAL }),
        poll_pairing: () => ({ ok: true, conn: 'Pairing' }),
        open_cairn_approval: answer,
      });
      await until(page, (s) => s.wait);
      await page.click('#btn-copy-code');
      const state = await until(page, (s) => s.message !== null);
      assert.equal(state.message, sentence, name);
      assert.equal(callsOf('open_cairn_approval').length, calls, name);
      harness.calls.length = 0;
      await page.close();
    }
  });

  it('switches contexts and sections, and opens destinations', async () => {
    const page = await open({ app_state: () => status('Connected') });
    await until(page, (s) => s.view === 'view-realm');
    const layout = () =>
      page.evaluate(() => ({
        context: document.body.getAttribute('data-context'),
        panels: ['today', 'home', 'work', 'life', 'selka'].filter((c) => !document.getElementById(`panel-${c}`).hidden),
        menus: ['today', 'home', 'work', 'life', 'selka'].filter((c) => !document.getElementById(`nav-${c}`).hidden),
        tabs: ['today', 'home', 'work', 'life', 'selka'].filter((c) => document.getElementById(`context-${c}`).getAttribute('aria-selected') === 'true'),
        heading: [document.getElementById('nav-kicker').textContent, document.getElementById('nav-title').textContent],
        boards: Array.from(document.querySelectorAll('.context-panel:not([hidden]) .dashboard-board[data-section]:not([hidden])'), (b) => b.dataset.section),
        active: Array.from(document.querySelectorAll('.context-menu:not([hidden]) .menu-item.active'), (item) => item.dataset.menu),
        current: Array.from(document.querySelectorAll('[data-selka-destination][aria-current="page"]'), (b) => b.dataset.selkaDestination),
      }));
    await page.click('[data-selka-destination="projects"]');
    assert.deepEqual(await layout(), {
      context: 'work', panels: ['work'], menus: ['work'], tabs: ['work'], heading: ['Work', 'Work today'],
      boards: ['work-projects'], active: ['work-projects'], current: ['projects'],
    });
    await page.click('#nav-work [data-menu="work-clients"]');
    assert.deepEqual((await layout()).boards, ['work-clients']);
    // Each shortcut's context lights the rail's item it belongs under; both boards headed
    // "Home" light "Home", the one the markup lights at load.
    const shortcuts = [
      ['1', 'today', ['home']],
      ['2', 'home', ['home']],
      ['3', 'work', ['projects']],
      ['4', 'life', ['life']],
      ['5', 'selka', ['conversation']],
    ];
    for (const [key, context, current] of shortcuts) {
      await page.keyboard.press(`Control+${key}`);
      const shown = await layout();
      assert.deepEqual([shown.context, shown.current], [context, current], `Ctrl+${key}`);
    }
    await page.click('[data-selka-destination="home"]');
    assert.deepEqual([(await layout()).context, (await layout()).current], ['today', ['home']]);
    await page.click('[data-selka-destination="projects"]');
    await page.click('#nav-work [data-menu="work-clients"]');
    await page.evaluate(() => document.getElementById('context-home').click());
    assert.deepEqual((await layout()).boards, ['home-today']);
    await page.evaluate(() => document.getElementById('context-work').click());
    assert.deepEqual((await layout()).boards, ['work-clients'], 'each context keeps its section');
    // The realm's own empty texts are written at boot.
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('work-alerts-state').textContent, document.getElementById('home-projects-meta').textContent]),
      ['Not connected', 'Nothing checked from the Manor yet.'],
    );
    await page.close();
  });

  it('runs as a design preview without calling the native side', async () => {
    const page = await open({}, { query: '?preview=a68&context=work' });
    const state = await until(page, (s) => s.view === 'view-realm');
    assertOneView(state, 'view-realm');
    assert.deepEqual([state.label, state.context], ['Synthetic preview', 'work']);
    assert.deepEqual(
      await page.evaluate(() => ({
        banner: [document.getElementById('preview-banner').hidden, document.getElementById('preview-banner').textContent],
        source: document.getElementById('conversation-source').textContent,
        composer: [document.getElementById('input').disabled, document.getElementById('btn-send').disabled],
        thread: window.SelkaCurrentThread(),
      })),
      { banner: [false, 'Synthetic preview · no Manor connection'], source: 'Synthetic · not Manor data', composer: [true, true], thread: 'current' },
    );
    assert.deepEqual(harness.calls, []);
    await page.close();
    assert.deepEqual(pageErrors, []);
  });
});
