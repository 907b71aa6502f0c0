'use strict';
// The onboarding walk-through (selka-onboarding.js) in Chromium through the harness: a
// scripted onboarding store, local profile and core status behind the three commands,
// the dialog mounted on a page of the harness's origin with the page's own command
// function, and its clock injected. One suite walks the same way on the real dispatcher
// (the bridge's prepared mode).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { reject, startHarness } = require('../harness');
const { MACHINE_ID, PROFILE_SCHEMA, NOW, record, scriptedWorld } = require('../lib/onboarding-fixture.js');
const onboarding = require('../../../ui/selka-onboarding.js');

const ARTEFACTS = path.join(
  process.env.SELKA_TEST_ARTEFACTS || path.join(__dirname, '..', '..', '..', 'build', 'test-artefacts', 'ui'),
  'onboarding',
);
const PATH_HELP = 'Use the full path, starting with /, without ~ or .. segments. Copy it from your file manager.';
const MACHINE = { os: 'linux', logical_cpus: 8 };

const BODY = `
<button id="before">Before</button>
<div id="bar"><div id="stop" class="owner-stop"><button id="kill">HOLD TO STOP SELKA</button></div><span id="after-stop"></span></div>
<div id="selka-onboarding-root" hidden></div>`;

// ---- The page -----------------------------------------------------------------------------

async function openPage(browser, harness, errors, { viewport } = {}) {
  const page = await browser.newPage();
  page.on('pageerror', (error) => errors.push(error.message));
  if (viewport) await page.setViewportSize(viewport);
  await harness.attach(page);
  await page.goto(harness.url('/onboarding-test-page'), { waitUntil: 'load' });
  await page.setContent(`<!doctype html><html><head></head><body>${BODY}</body></html>`);
  for (const sheet of ['realm.css', 'selka-onboarding.css']) await page.addStyleTag({ url: harness.url(`/${sheet}`) });
  for (const script of ['product-names.js', 'selka-onboarding.js']) await page.addScriptTag({ url: harness.url(`/${script}`) });
  return page;
}

// The dialog mounted as the page mounts it; `window.events` records what it tells the
// page and `window.tick` is its settle timer, which the test runs.
async function mountDialog(page, { fixedNow = NOW } = {}) {
  await page.evaluate((fixed) => {
    window.events = { done: null, later: 0, profile: [], keys: 0 };
    window.fixedNow = fixed;
    window.tick = null;
    document.addEventListener('keydown', () => { window.events.keys += 1; });
    document.getElementById('before').focus();
    window.view = window.SelkaOnboarding.mount(document.getElementById('selka-onboarding-root'), {
      invoke: (command, args) => window.__SELKA_SHELL__.invoke(command, args),
      ownerStop: document.getElementById('stop'),
      onProfile: (given) => window.events.profile.push(given),
      onDone: (preferences) => { window.events.done = preferences; },
      onLater: () => { window.events.later += 1; },
      now: () => (window.fixedNow === null ? Date.now() : window.fixedNow),
      setInterval: (fn) => { window.tick = fn; return 1; },
      clearInterval: () => { window.tick = null; },
    });
  }, fixedNow);
  await idle(page);
}

const idle = (page) => page.evaluate(() => window.view.whenIdle());
const where = (page) =>
  page.evaluate(() => {
    const body = document.querySelector('.sob-body');
    const heading = document.querySelector('.sob-heading');
    const alert = document.querySelector('.sob-alert-text');
    return {
      phase: body && body.dataset.phase,
      sub: body && body.dataset.sub,
      heading: heading ? heading.textContent : null,
      focused: document.activeElement === heading,
      error: alert ? alert.textContent : '',
    };
  });
const press = (name) => (page) => page.getByRole('button', { name, exact: true }).click();
const fill = (label, value) => (page) => page.getByLabel(label, { exact: true }).fill(value);
const select = (label, value) => (page) => page.getByLabel(label, { exact: true }).selectOption(value);
const removeItem = (text) => (page) => page.locator('.sob-item', { hasText: text }).getByRole('button', { name: 'Remove' }).click();
const isDisabled = (page, name) => page.getByRole('button', { name, exact: true }).isDisabled();
const does = (...acts) => async (page) => {
  for (const act of acts) await act(page);
};

// The walk through all eight phases: each step acts, lands on a screen and, where it
// saves, changes the expected working preferences the save carries whole.
function walk(folder) {
  return [
    { name: 'machine', act: press('Continue'), at: ['selka', 'meet'] },
    { name: 'meet', act: press('Continue'), at: ['selka', 'identity'] },
    {
      name: 'identity',
      act: does(press('She'), fill('Name your Selka', '  Wren ')),
      then: press('Continue'),
      at: ['selka', 'protection'],
      change: (p) => Object.assign(p, { pronouns: 'SHE', selka_name: 'Wren' }),
    },
    { name: 'protection', act: press('Continue'), at: ['intelligence', 'I-00'] },
    { name: 'I-00', act: press('Continue'), at: ['intelligence', 'I-01'] },
    { name: 'I-01', gate: 'Continue', act: press('Local + online'), then: press('Continue'), at: ['intelligence', 'I-02'], change: (p) => Object.assign(p, { thinking: 'BOTH' }) },
    {
      name: 'I-02',
      act: does(
        fill('Label', 'Laptop'), select('Provider', 'Local'), press('Add source'),
        fill('Label', 'Work account'), press('Add source'),
        fill('Label', 'Spare'), select('Provider', 'Google'), press('Add source'),
        removeItem('Laptop'),
        fill('Label', 'Desk'), select('Provider', 'Local'), press('Add source'),
      ),
      then: press('Continue'),
      at: ['intelligence', 'I-03'],
      change: (p) => Object.assign(p, {
        sources: [
          { id: 'source-2', provider: 'OpenAI', label: 'Work account' },
          { id: 'source-3', provider: 'Google', label: 'Spare' },
          { id: 'source-1', provider: 'Local', label: 'Desk' },
        ],
      }),
    },
    { name: 'I-03', act: press('Continue'), at: ['intelligence', 'I-04'] },
    {
      name: 'I-04',
      gate: 'Continue',
      act: does(press('Work account'), press('Spare'), press('Desk')),
      shows: 'Choose one to replace.',
      then: does(press('Replace Spare with Desk'), press('Continue')),
      at: ['intelligence', 'I-05'],
      change: (p) => Object.assign(p, { active_source_ids: ['source-2', 'source-1'] }),
    },
    { name: 'I-05', act: press('Local first'), then: press('Continue'), at: ['intelligence', 'I-06'], change: (p) => Object.assign(p, { route: 'LOCAL_FIRST' }) },
    { name: 'I-06', act: press('Coder'), then: press('Continue'), at: ['intelligence', 'I-08'], change: (p) => Object.assign(p, { plan: 'CODER' }) },
    { name: 'I-08', act: press('Skip this step'), at: ['intelligence', 'I-09'] },
    {
      name: 'I-09',
      act: does(fill('Workers at once', '2'), fill('Daily budget', '12.5')),
      then: press('Continue'),
      at: ['intelligence', 'I-10'],
      change: (p) => Object.assign(p, { limits: { daily_budget: 12.5, workers: 2, timeout_seconds: 30 } }),
    },
    { name: 'I-10', act: press('Continue'), at: ['intelligence', 'I-11'] },
    { name: 'I-11', act: press('Continue'), at: ['mail', 'main'] },
    {
      name: 'mail',
      act: does(fill('Mail address', 'robin@example.org'), select('Kind', 'WORK'), press('Add address')),
      then: press('Continue'),
      at: ['you', 'welcome'],
      change: (p) => Object.assign(p, { mail: [{ id: 'mail-1', address: 'robin@example.org', kind: 'WORK' }] }),
    },
    { name: 'you/welcome', gate: 'Continue', act: press('Yes, let’s meet'), then: press('Continue'), at: ['you', 'main'], change: (p) => Object.assign(p, { human_intro: 'YES' }) },
    {
      name: 'you/main',
      act: does(fill('Your name', 'Robin'), fill('Where you are', ' Oslo ')),
      then: press('Continue'),
      at: ['you', 'about'],
      change: (p) => Object.assign(p, { user_name: 'Robin', location: 'Oslo' }),
    },
    {
      name: 'you/about',
      act: does(
        fill('How you describe yourself', 'Gardener'), fill('Your age', '41.7'), press('Advanced'),
        fill('Interests, skills or things to learn', 'Chess'), press('Add interest'),
        fill('Interests, skills or things to learn', 'chess'), press('Add interest'),
      ),
      shows: 'That interest is already here.',
      then: press('Continue'),
      at: ['you', 'profile'],
      change: (p) => Object.assign(p, { user_identity: 'Gardener', user_age: 41, tech_comfort: 'ADVANCED', interests: ['Chess'] }),
    },
    {
      name: 'you/profile',
      gate: 'Continue',
      act: does(press('Allow local profile')),
      profile: true,
      then: does(fill('Full path of a file or folder', folder), press('Add this source'), press('Continue')),
      at: ['people', 'main'],
      change: (p) => Object.assign(p, { profile_permission: 'ALLOW' }),
    },
    {
      name: 'people',
      act: does(fill('Name', 'Bea'), fill('Relation', 'sister'), press('Add person')),
      then: press('Continue'),
      at: ['trust', 'main'],
      change: (p) => Object.assign(p, { family: [{ name: 'Bea', relation: 'sister' }] }),
    },
    { name: 'trust', act: press('Pre-approved only'), then: press('Continue'), at: ['welcome', 'review'], change: (p) => Object.assign(p, { trust: 'PREAPPROVED' }) },
  ];
}

// Walks to the review; `check(step, expected)` runs after each step lands.
async function walkTo(page, folder, check) {
  const expected = onboarding.defaults();
  for (const step of walk(folder)) {
    if (step.gate) assert.equal(await isDisabled(page, step.gate), true, `${step.name}: ${step.gate} waits for a choice`);
    await step.act(page);
    await idle(page);
    if (step.shows) assert.ok((await page.locator('.sob-body').innerText()).includes(step.shows), `${step.name} shows ${step.shows}`);
    if (step.then) {
      await step.then(page);
      await idle(page);
    }
    if (step.change) step.change(expected);
    const now = await where(page);
    assert.deepEqual([now.phase, now.sub, now.error], [...step.at, ''], `${step.name} lands: ${JSON.stringify(now)}`);
    assert.equal(now.focused, true, `${step.name}: the heading holds the focus`);
    if (check) await check(step, JSON.parse(JSON.stringify(expected)));
  }
  return expected;
}

async function finishWalk(page) {
  await press('Save these local preferences')(page);
  await idle(page);
}

describe('the onboarding dialog with scripted commands', () => {
  let harness;
  let browser;
  let store;
  let profile;
  const world = scriptedWorld({ machine: MACHINE });
  const pageErrors = [];

  before(async () => {
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    harness = await startHarness({ commands: world.commands });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  function fresh(options) {
    ({ store, profile } = world.reset(options));
  }

  it('walks all eight phases to completion, sending every step exactly', async () => {
    fresh();
    const page = await openPage(browser, harness, pageErrors);
    await mountDialog(page);
    assert.deepEqual(store.sent, [{ op: 'get' }]);
    const first = await where(page);
    assert.deepEqual([first.phase, first.sub, first.heading], ['machine', 'identity', "Welcome home. Let's meet this computer."]);
    const opening = await page.evaluate(() => {
      const root = document.getElementById('selka-onboarding-root');
      return {
        role: root.getAttribute('role'),
        modal: root.getAttribute('aria-modal'),
        label: root.getAttribute('aria-label'),
        stopInside: root.contains(document.getElementById('stop')),
        current: Array.from(root.querySelectorAll('[aria-current]'), (item) => item.textContent),
        text: root.innerText,
      };
    });
    assert.deepEqual([opening.role, opening.modal, opening.label, opening.stopInside], ['dialog', 'true', 'Your Selka setup', true]);
    assert.deepEqual(opening.current, ['1Our new home']);
    for (const shown of ['Phase 1 of 8 · Our new home', 'Step 1 of 1', MACHINE_ID, '"logical_cpus": 8']) {
      assert.ok(opening.text.includes(shown), `the first screen shows ${shown}`);
    }
    await page.screenshot({ path: path.join(ARTEFACTS, 'machine-1366.png') });

    let generation = 0;
    await walkTo(page, '/home/owner/notes', async (step, expected) => {
      const saves = store.sent.filter((request) => request.op === 'save');
      const last = saves.at(-1);
      assert.deepEqual(
        last,
        { op: 'save', expected_generation: generation, phase: step.at[0], sub: step.at[1], preferences: expected },
        `${step.name} sends its step and the whole preferences`,
      );
      generation += 1;
      if (step.profile) {
        assert.deepEqual(profile.sent.map((request) => request.op), ['get', 'allow', 'select_source'], step.name);
        assert.deepEqual(profile.sent.find((request) => request.op === 'allow'), {
          op: 'allow', expected_generation: 0, acknowledgement: 'READ_SELECTED_LOCAL_PROFILE_SOURCES',
        });
        assert.deepEqual(profile.sent.find((request) => request.op === 'select_source'), {
          op: 'select_source', expected_generation: 1, path: '/home/owner/notes',
        });
      }
      if (step.name === 'I-04') await page.screenshot({ path: path.join(ARTEFACTS, 'replace-1366.png') });
    });

    await page.screenshot({ path: path.join(ARTEFACTS, 'review-1366.png') });
    await finishWalk(page);
    assert.deepEqual(store.sent.slice(-2).map((request) => request.op), ['save', 'complete']);
    assert.deepEqual(store.sent.at(-1), { op: 'complete', expected_generation: generation + 1, acknowledgement: 'LOCAL_PREFERENCES_ONLY' });
    const settle = await where(page);
    assert.deepEqual([settle.phase, settle.sub, settle.heading], ['welcome', 'settle', 'Meet Wren.']);
    assert.equal(await page.locator('.sob-seconds').textContent(), '8');
    assert.equal(await isDisabled(page, 'Open Selka'), true);
    await page.screenshot({ path: path.join(ARTEFACTS, 'settle-1366.png') });

    await page.evaluate((moment) => { window.fixedNow = moment; window.tick(); }, NOW + 7_001);
    assert.equal(await page.locator('.sob-seconds').textContent(), '1');
    assert.equal(await isDisabled(page, 'Open Selka'), true);
    await page.evaluate((moment) => { window.fixedNow = moment; window.tick(); }, NOW + 8_000);
    assert.equal(await page.locator('.sob-seconds').textContent(), '0');
    await press('Open Selka')(page);
    const closed = await page.evaluate(() => {
      const root = document.getElementById('selka-onboarding-root');
      return {
        hidden: root.hidden,
        role: root.getAttribute('role'),
        stopBack: document.getElementById('stop').nextElementSibling === document.getElementById('after-stop'),
        focus: document.activeElement.id,
        done: window.events.done,
      };
    });
    assert.deepEqual([closed.hidden, closed.role, closed.stopBack, closed.focus], [true, null, true, 'before']);
    assert.equal(closed.done.selka_name, 'Wren');
    assert.equal(closed.done.trust, 'PREAPPROVED');
    await page.close();
  });

  it('skips each whole section to its target', async () => {
    const cases = [
      { from: ['selka', 'identity'], to: ['intelligence', 'I-00'] },
      { from: ['intelligence', 'I-05'], to: ['mail', 'main'] },
      { from: ['mail', 'main'], to: ['you', 'welcome'] },
      { from: ['you', 'welcome'], to: ['people', 'main'], deny: true, change: { profile_permission: 'DENY' } },
      { from: ['people', 'main'], to: ['trust', 'main'] },
      { from: ['trust', 'main'], to: ['welcome', 'review'], preferences: { trust: 'HAND_OFF' }, change: { trust: 'ASK' } },
    ];
    for (const { from, to, deny, preferences = {}, change = {} } of cases) {
      const name = `from ${from.join('/')}`;
      fresh({ generation: 3, phase: from[0], sub: from[1], preferences });
      const page = await openPage(browser, harness, pageErrors);
      await mountDialog(page);
      assert.deepEqual((await where(page)).sub, from[1], name);
      await press('Skip this whole section')(page);
      await idle(page);
      const expected = Object.assign(onboarding.defaults(), preferences, change);
      assert.deepEqual(store.sent.at(-1), { op: 'save', expected_generation: 3, phase: to[0], sub: to[1], preferences: expected }, name);
      const denies = profile.sent.filter((request) => request.op === 'deny');
      assert.deepEqual(denies, deny ? [{ op: 'deny', expected_generation: 0 }] : [], name);
      assert.deepEqual([(await where(page)).phase, (await where(page)).sub], to, name);
      await page.close();
    }

    for (const [phase, sub] of [['machine', 'identity'], ['welcome', 'review']]) {
      fresh({ generation: 1, phase, sub });
      const page = await openPage(browser, harness, pageErrors);
      await mountDialog(page);
      assert.equal(await page.getByRole('button', { name: 'Skip this whole section' }).count(), 0, `${phase} offers no skip`);
      await page.close();
    }
  });

  it('says what the review counts, in words when nothing was chosen', async () => {
    const cases = [
      { name: 'nothing chosen', preferences: {}, sources: 'None chosen yet' },
      {
        name: 'two sources, one active',
        preferences: { sources: [{ id: 'source-1', provider: 'Local', label: 'Desk' }, { id: 'source-2', provider: 'Local', label: 'Shelf' }], active_source_ids: ['source-1'] },
        sources: 'Sources 2 · Active selections 1',
      },
    ];
    for (const c of cases) {
      fresh({ generation: 6, phase: 'welcome', sub: 'review', preferences: c.preferences });
      const page = await openPage(browser, harness, pageErrors);
      await mountDialog(page);
      const rows = await page.evaluate(() =>
        Object.fromEntries(Array.from(document.querySelectorAll('.sob-summary dt'), (dt) => [dt.textContent, dt.nextElementSibling.textContent])),
      );
      assert.equal(rows['Sources and selections'], c.sources, c.name);
      assert.ok(!Object.values(rows).some((value) => / · /.test(value) && !/[A-Za-z]/.test(value)), `${c.name}: no bare counts`);
      await page.close();
    }
  });

  it('keeps the screen on a stale generation and resumes from the stored record on reload', async () => {
    fresh({ generation: 5, phase: 'selka', sub: 'identity' });
    const page = await openPage(browser, harness, pageErrors);
    await mountDialog(page);
    await fill('Name your Selka', 'Moss')(page);
    // Another writer moves the record on after the dialog read it.
    store.record = record({ generation: 9, phase: 'mail', sub: 'main', preferences: { selka_name: 'Fern' } });
    await press('Continue')(page);
    await idle(page);
    const stale = await where(page);
    assert.deepEqual([stale.phase, stale.sub, stale.error], ['selka', 'identity', 'ONBOARDING_STALE_GENERATION']);
    assert.equal(await page.getByLabel('Name your Selka').inputValue(), 'Moss');
    assert.ok((await page.locator('.sob-alert').innerText()).includes('Reloading uses the latest saved setup and discards unsaved edits.'));
    await press('Reload saved setup')(page);
    await idle(page);
    const reloaded = await where(page);
    assert.deepEqual([reloaded.phase, reloaded.sub, reloaded.error], ['mail', 'main', '']);
    await press('Continue')(page);
    await idle(page);
    assert.equal(store.sent.at(-1).expected_generation, 9);
    assert.equal(store.sent.at(-1).preferences.selka_name, 'Fern');
    await page.close();
  });

  it('opens a completed record at settle or done by its completion time', async () => {
    const cases = [
      { name: 'completed 3 s ago', ago: 3000, sub: 'settle', seconds: '5', openDisabled: true },
      { name: 'completed 9 s ago', ago: 9000, sub: 'done', seconds: null, openDisabled: false },
    ];
    for (const { name, ago, sub, seconds, openDisabled } of cases) {
      fresh({ generation: 30, phase: 'welcome', sub: 'review', completed: true, completedAt: NOW - ago, preferences: { user_name: 'Robin', selka_name: 'Wren' } });
      const page = await openPage(browser, harness, pageErrors);
      await mountDialog(page);
      const now = await where(page);
      assert.equal(now.sub, sub, name);
      assert.equal(now.heading, sub === 'settle' ? 'Meet Wren.' : 'Welcome home, Robin.', name);
      if (seconds) assert.equal(await page.locator('.sob-seconds').textContent(), seconds, name);
      assert.equal(await isDisabled(page, 'Open Selka'), openDisabled, name);
      assert.equal(await page.getByRole('button', { name: 'Skip this whole section' }).count(), 0, name);
      if (sub === 'done') {
        await press('Review preferences')(page);
        await idle(page);
        assert.deepEqual(store.sent.at(-1), {
          op: 'save', expected_generation: 30, phase: 'machine', sub: 'identity', preferences: store.record.preferences,
        }, name);
        assert.deepEqual([(await where(page)).phase, (await where(page)).sub], ['machine', 'identity'], name);
      } else {
        await page.evaluate((moment) => { window.fixedNow = moment; window.tick(); }, NOW + 5000);
        assert.equal(await isDisabled(page, 'Open Selka'), false, name);
      }
      await page.close();
    }
  });

  it('reports a profile it cannot use and words a refused path as the path help', async () => {
    fresh({ generation: 2, phase: 'you', sub: 'profile' });
    profile.override = () => ({ ok: true, data: { schema: PROFILE_SCHEMA, permission: 'ALLOW' } });
    const page = await openPage(browser, harness, pageErrors);
    await mountDialog(page);
    const reported = await page.evaluate(() => window.events.profile);
    assert.deepEqual(reported, [{ ok: false, data: null, status: 'UNAVAILABLE', error: 'Unsupported native local-profile state.' }]);
    // The stored word is shown as words.
    assert.ok((await page.locator('.sob-status').innerText()).includes('Not chosen yet'));
    assert.equal(await isDisabled(page, 'Continue'), true);

    profile.override = null;
    await press('Allow local profile')(page);
    await idle(page);
    assert.deepEqual(profile.sent.slice(-2).map((request) => request.op), ['get', 'allow']);
    const pathCases = [
      { name: 'a relative path is refused without a call', path: 'notes', calls: 0, error: PATH_HELP },
      { name: 'a .. segment is refused without a call', path: '/home/../etc', calls: 0, error: PATH_HELP },
      { name: 'a refused path shows the path help and reads again', path: '/nowhere', calls: 2, error: PATH_HELP, refuse: 'LOCAL_PROFILE_PATH_INVALID' },
      {
        name: 'a path with nothing there says so, not its code', path: '/nothing/here', calls: 2,
        error: 'Nothing was found at that path on this computer.', refuse: 'LOCAL_PROFILE_SOURCE_NOT_FOUND',
      },
    ];
    for (const { name, path: given, calls, error, refuse } of pathCases) {
      const before = profile.sent.length;
      if (refuse) {
        profile.override = (request) => {
          if (request.op === 'select_source') throw reject(refuse);
          profile.override = null;
          return profile.answer(request);
        };
      }
      await fill('Full path of a file or folder', given)(page);
      await press('Add this source')(page);
      await idle(page);
      assert.equal(profile.sent.length - before, calls, name);
      assert.equal((await where(page)).error, error, name);
      if (refuse) {
        assert.deepEqual(profile.sent.slice(-2).map((request) => request.op), ['select_source', 'get'], name);
        assert.deepEqual(await page.evaluate(() => window.events.profile.at(-2)), {
          ok: false, data: null, status: 'UNAVAILABLE', error: refuse,
        }, name);
      }
    }
    await page.close();
  });

  it('keeps the field the owner types in when a late answer redraws it, so Add takes all they typed', async () => {
    fresh({ generation: 2, phase: 'you', sub: 'profile' });
    const page = await openPage(browser, harness, pageErrors);
    await mountDialog(page);
    await press('Allow local profile')(page);
    await idle(page);
    // The first source's answer is held, as on a busy computer, while the owner types
    // the next path; it arrives halfway through.
    let release = null;
    profile.override = (request) => {
      if (request.op !== 'select_source') return profile.answer(request);
      profile.override = null;
      return new Promise((resolve) => {
        release = () => resolve(profile.answer(request));
      });
    };
    await fill('Full path of a file or folder', '/home/owner/notes')(page);
    await press('Add this source')(page);
    await until(() => release !== null, (held) => held);
    const field = page.getByLabel('Full path of a file or folder', { exact: true });
    await field.fill('');
    await field.pressSequentially('/home/owner/Doc');
    const answered = profile.sent.length;
    release();
    await until(() => profile.sent.length > answered, (more) => more);
    await idle(page);
    await page.keyboard.type('uments');
    assert.equal(await field.inputValue(), '/home/owner/Documents');
    await press('Add this source')(page);
    await idle(page);
    assert.deepEqual(profile.sent.filter((request) => request.op === 'select_source').map((request) => request.path), [
      '/home/owner/notes',
      '/home/owner/Documents',
    ]);
    await page.close();
  });

  it('keeps Tab inside the dialog and no key reaches the page', async () => {
    fresh({ generation: 1, phase: 'selka', sub: 'identity' });
    const page = await openPage(browser, harness, pageErrors);
    await mountDialog(page);
    const inside = () => page.evaluate(() => document.getElementById('selka-onboarding-root').contains(document.activeElement));
    const presses = [];
    for (let n = 0; n < 40; n += 1) {
      await page.keyboard.press(n < 20 ? 'Tab' : 'Shift+Tab');
      presses.push(await inside());
    }
    assert.ok(presses.every(Boolean), `focus left the dialog: ${presses}`);
    await page.getByLabel('Name your Selka').focus();
    await page.keyboard.type('Ash');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.events.keys), 0);

    await press('Close setup')(page);
    const closed = await page.evaluate(() => ({
      hidden: document.getElementById('selka-onboarding-root').hidden,
      later: window.events.later,
      saves: 0,
    }));
    assert.deepEqual([closed.hidden, closed.later], [true, 1]);
    assert.equal(store.sent.filter((request) => request.op === 'save').length, 0);
    await page.evaluate(() => window.view.destroy());
    assert.equal(await page.evaluate(() => document.getElementById('selka-onboarding-root').childElementCount), 0);
    await page.close();
  });

  it('fits at 960 and 1366 pixels wide', async () => {
    for (const width of [960, 1366]) {
      fresh({ generation: 4, phase: 'intelligence', sub: 'I-02', preferences: { thinking: 'BOTH', sources: [{ id: 'source-1', provider: 'Local', label: 'Desk' }] } });
      const page = await openPage(browser, harness, pageErrors, { viewport: { width, height: 800 } });
      await mountDialog(page);
      const fit = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        shell: document.querySelector('.sob-shell').getBoundingClientRect().right,
        phases: getComputedStyle(document.querySelector('.sob-phase[aria-current="step"]')).borderColor,
      }));
      assert.ok(fit.scroll <= width && fit.shell <= width, `${width}: ${JSON.stringify(fit)}`);
      assert.equal(fit.phases, 'rgb(255, 106, 31)', `${width}: the current phase is orange`);
      await page.screenshot({ path: path.join(ARTEFACTS, `sources-${width}.png`) });
      await page.close();
    }
  });
});

describe('the onboarding dialog on the real dispatcher', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    harness = await startHarness({ native: 'prepared' });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  it('walks to completion with every request accepted by the real commands', async () => {
    const folder = path.join(harness.userDir, 'home', 'notes');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'notes.md'), 'My name: Robin\n');
    const page = await openPage(browser, harness, pageErrors);
    await mountDialog(page, { fixedNow: null });
    const first = await where(page);
    assert.deepEqual([first.phase, first.sub, first.error], ['machine', 'identity', '']);

    const expected = await walkTo(page, folder, async (step) => {
      const stored = await page.evaluate(() => window.__SELKA_SHELL__.invoke('selka_onboarding', { request: { op: 'get' } }));
      assert.deepEqual([stored.data.phase, stored.data.sub], step.at, `${step.name} is stored`);
    });
    await finishWalk(page);
    const stored = await page.evaluate(() => window.__SELKA_SHELL__.invoke('selka_onboarding', { request: { op: 'get' } }));
    assert.equal(stored.data.completed, true);
    assert.deepEqual(stored.data.preferences, expected);
    const local = await page.evaluate(() => window.__SELKA_SHELL__.invoke('selka_local_profile', { request: { op: 'get' } }));
    assert.equal(local.data.permission, 'ALLOW');
    assert.deepEqual(local.data.sources.map((source) => source.path), [folder]);

    await page.evaluate(() => { window.fixedNow = Date.now() + 60_000; if (window.tick) window.tick(); });
    await press('Open Selka')(page);
    assert.equal(await page.evaluate(() => window.events.done.user_name), 'Robin');
    await page.close();
  });
});
