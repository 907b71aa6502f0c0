'use strict';
// The module registry controller (selka-module-registry.js) and the clocks module in
// Chromium, on a page of their own with the Home slots and dates, through the harness's
// scripted module commands: what each list row shows in its slot, which rows let a
// module's files into the page, the hooks in order, a seal that changes within one page
// life, the recovery buttons and the one automatic recovery, and the clocks' picker.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after, beforeEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { until } = require('../lib/poll.js');
const { moduleList, moduleRow } = require('../lib/module-map-fixture.js');
const { emit, reject, startHarness } = require('../harness');

const PROBE = 'selka.probe';
const CLOCKS = 'selka.clocks';
const DIGEST = 'c'.repeat(64);
// Outside the zone table: the local row has no flag to show.
const BROWSER_ZONE = 'Etc/GMT+3';
// 17:00 on 31 December 2024 in that zone, already 1 January 2025 in Tokyo: the date that
// ends ISO week 1 of 2025.
const NEW_YEARS_EVE = new Date('2024-12-31T20:00:00Z');
const MINUTE_MS = 60000;
const REDRAW_MS = 15000;

const PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><link rel="stylesheet" href="selka-module-shell.css"></head>
<body>
  <div class="lf-clock"><strong id="lf-time"></strong><span id="lf-date">Monday</span></div>
  <div class="welcome-context selka-lf-context">
    <div class="welcome-date"><small id="lf-now-date">14 December</small>
      <div class="selka-clocks-slot" data-selka-module-slot="selka.clocks" aria-label="World clocks"></div>
    </div>
    <div class="lf-weather-slot" data-lf-weather-slot data-selka-module-slot="selka.weather" aria-label="Weather"></div>
    <div data-selka-module-slot="selka.probe"></div>
  </div>
  <script src="preview.js"></script>
  <script src="selka-module-registry.js"></script>
</body></html>
`;

// A module that records its hooks and what it was given, and draws one line.
const PROBE_SCRIPT = `(function () {
  window.probeLog = window.probeLog || [];
  window.probeLog.push('loaded');
  const slot = () => document.querySelector('[data-selka-module-slot="selka.probe"]');
  window.SelkaModuleLifecycle.register('selka.probe', {
    mount() {
      window.probeLog.push('mount');
      const line = document.createElement('p');
      line.className = 'probe-ui';
      line.textContent = 'probe';
      slot().append(line);
    },
    quiet() { window.probeLog.push('quiet'); slot().querySelectorAll('.probe-ui').forEach((e) => e.remove()); },
    disconnect() { window.probeLog.push('disconnect'); slot().querySelectorAll('.probe-ui').forEach((e) => e.remove()); },
  });
})();
`;

const PROBE_ENTRIES = ['payload/probe.css', 'payload/probe.js'];
const CLOCKS_ENTRIES = ['payload/lf-clocks.css', 'payload/lf-clocks-data.js', 'payload/lf-clocks.js'];
const declared = (entries) => Object.fromEntries(entries.map((entry) => [entry, DIGEST]));

// A started, sealed module row; `extra` replaces row members, `manifest` manifest ones.
function probe(extra = {}, manifest = {}) {
  return moduleRow(PROBE, extra.sealDigit || 'a', extra, {
    entrypoints: { service: '', ui: PROBE_ENTRIES },
    files: declared(PROBE_ENTRIES),
    ...manifest,
  });
}

function clocks(extra = {}) {
  return moduleRow(CLOCKS, 'b', extra, { entrypoints: { service: '', ui: CLOCKS_ENTRIES }, files: declared(CLOCKS_ENTRIES) });
}

// The page's folder: our page, the scripts under test and both modules' payloads.
function layPageRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-module-slots-'));
  fs.writeFileSync(path.join(root, 'index.html'), PAGE);
  for (const file of ['preview.js', 'selka-module-registry.js', 'selka-module-shell.css']) {
    fs.copyFileSync(path.join(uiDir(), file), path.join(root, file));
  }
  const probeDir = path.join(root, 'modules', PROBE, 'payload');
  fs.mkdirSync(probeDir, { recursive: true });
  fs.writeFileSync(path.join(probeDir, 'probe.js'), PROBE_SCRIPT);
  fs.writeFileSync(path.join(probeDir, 'probe.css'), '.probe-ui { color: rgb(1, 2, 3); }\n');
  fs.writeFileSync(path.join(probeDir, 'stray.js'), 'window.strayRan = true;\n');
  const clocksDir = path.join(root, 'modules', CLOCKS, 'payload');
  fs.mkdirSync(clocksDir, { recursive: true });
  for (const entry of CLOCKS_ENTRIES) {
    fs.copyFileSync(path.join(uiDir(), 'modules', CLOCKS, entry), path.join(root, 'modules', CLOCKS, entry));
  }
  return root;
}

// What one slot shows: its status line (name, text, button) and the module's own UI.
function readSlot(page, moduleId) {
  return page.evaluate((id) => {
    const slot = [...document.querySelectorAll('[data-selka-module-slot]')].find((s) => s.getAttribute('data-selka-module-slot') === id);
    const line = slot.querySelector('.selka-module-status');
    const button = line ? line.querySelector('.selka-module-action') : null;
    return {
      name: line ? line.querySelector('.selka-module-name').textContent : null,
      text: line ? line.querySelector('.selka-module-status-text').textContent : null,
      attribute: slot.getAttribute('data-module-status'),
      button: button ? button.textContent : null,
      disabled: button ? button.disabled : null,
      ui: slot.querySelectorAll('.probe-ui, .lfk-world').length,
    };
  }, moduleId);
}

function moduleFilesInPage(page) {
  return page.evaluate(() =>
    [...document.head.querySelectorAll('script[src*="modules/"], link[href*="modules/"]')].map((e) =>
      (e.getAttribute('src') || e.getAttribute('href')),
    ),
  );
}

const settled = (page, moduleId, want) => until(() => readSlot(page, moduleId), (slot) => slot.text === want);

describe('module slots and the registry controller', () => {
  let harness;
  let browser;
  let page;
  let pageRoot;
  const world = { list: null, transition: null };

  before(async () => {
    pageRoot = layPageRoot();
    harness = await startHarness({
      root: pageRoot,
      commands: {
        selka_modules_list: () => {
          const answer = typeof world.list === 'function' ? world.list() : world.list;
          if (answer && answer.reject !== undefined) throw reject(answer.reject);
          return answer;
        },
        selka_module_transition: (args) => world.transition(args),
      },
    });
    browser = await launchBrowser({ timezoneId: BROWSER_ZONE });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    fs.rmSync(pageRoot, { recursive: true, force: true });
  });

  beforeEach(async () => {
    await page?.close();
    page = await browser.newPage();
    await harness.attach(page);
    harness.calls.length = 0;
    world.transition = () => ({ ok: true });
  });

  async function open(list) {
    world.list = list;
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(harness.url('/index.html'));
    return errors;
  }

  const transitions = () => harness.calls.filter((call) => call.command === 'selka_module_transition').map((call) => call.args);

  it('shows in the slot why a row is not loaded, with the one button that could help', async () => {
    const HELD = 'Module verification or permissions are incomplete';
    const UNSAFE = 'Undeclared or unsafe module asset';
    const cases = [
      { name: 'READY with health HOLD', list: moduleList(probe({ health: 'HOLD' })), want: HELD, button: 'Retry module' },
      {
        name: 'setup incomplete',
        list: moduleList(probe({ state: 'HOLD', lifecycle_state: 'READY', hold_reason: 'CORE_SETUP_INCOMPLETE', permissions_bound: false })),
        want: HELD,
        button: null,
      },
      { name: 'AVAILABLE without hash_verified', list: moduleList(probe({ state: 'AVAILABLE', health: 'AVAILABLE', hash_verified: false, permissions_bound: false })), want: HELD, button: null },
      { name: 'AVAILABLE verified', list: moduleList(probe({ state: 'AVAILABLE', health: 'AVAILABLE', permissions_bound: false })), want: 'Module is off', button: 'Start module' },
      { name: 'QUIET', list: moduleList(probe({ state: 'QUIET', health: 'STOPPED' })), want: 'Module is quiet', button: 'Resume module' },
      { name: 'DISCONNECTED', list: moduleList(probe({ state: 'DISCONNECTED', health: 'STOPPED' })), want: 'Module is disconnected', button: 'Reinstall module' },
      { name: 'manifest of another seal', list: moduleList(probe({}, { module_sha256: 'd'.repeat(64) })), want: 'Module seal does not match its registry identity', button: 'Retry module' },
      { name: 'entry with a parent part', list: moduleList(probe({}, { entrypoints: { service: '', ui: ['payload/../payload/probe.js'] }, files: declared(['payload/../payload/probe.js']) })), want: UNSAFE, button: 'Retry module' },
      { name: 'undeclared entry', list: moduleList(probe({}, { entrypoints: { service: '', ui: ['payload/probe.js', 'payload/stray.js'] } })), want: UNSAFE, button: 'Retry module' },
      { name: 'entry that is no script or sheet', list: moduleList(probe({}, { entrypoints: { service: '', ui: ['payload/probe.json'] }, files: declared(['payload/probe.json']) })), want: UNSAFE, button: 'Retry module' },
      { name: 'entry listed twice', list: moduleList(probe({}, { entrypoints: { service: '', ui: ['payload/probe.js', 'payload/probe.js'] } })), want: 'Duplicate module asset', button: 'Retry module' },
      { name: 'encoded parent part names no other file', list: moduleList(probe({}, { entrypoints: { service: '', ui: ['payload/%2e%2e/payload/probe.js'] }, files: declared(['payload/%2e%2e/payload/probe.js']) })), want: 'Module asset verification failed', button: 'Retry module' },
      { name: 'entry missing on disk', list: moduleList(probe({}, { entrypoints: { service: '', ui: ['payload/gone.js'] }, files: declared(['payload/gone.js']) })), want: 'Module asset verification failed', button: 'Retry module' },
      { name: 'duplicate ids', list: moduleList(probe(), probe()), want: 'Duplicate or malformed module identity', button: null },
      { name: 'no modules list', list: { ok: false, error: 'Unavailable in synthetic preview.' }, want: 'Module registry is unavailable', button: null },
      { name: 'native refusal', list: { reject: 'JOURNAL_BUSY' }, want: 'Module registry is unavailable: JOURNAL_BUSY', button: null },
    ];
    for (const { name, list, want, button } of cases) {
      const errors = await open(list);
      const slot = await settled(page, PROBE, want);
      assert.deepEqual(
        { text: slot.text, attribute: slot.attribute, button: slot.button, ui: slot.ui, name: slot.name },
        { text: want, attribute: want, button, ui: 0, name: 'Probe' },
        name,
      );
      const loaded = await moduleFilesInPage(page);
      assert.ok(!loaded.some((file) => file.endsWith('.js')), `${name}: ${loaded}`);
      assert.equal(await page.evaluate(() => window.strayRan === undefined && window.probeLog === undefined), true, name);
      assert.deepEqual(errors, [], name);
      await page.close();
      page = await browser.newPage();
      await harness.attach(page);
    }
  });

  it('holds every slot when the registry repeats an id', async () => {
    await open(moduleList(clocks({ state: 'AVAILABLE', health: 'AVAILABLE', permissions_bound: false }), probe(), probe()));
    await settled(page, PROBE, 'Duplicate or malformed module identity');
    assert.equal((await readSlot(page, CLOCKS)).text, 'Duplicate or malformed module identity');
    assert.deepEqual(await moduleFilesInPage(page), []);
  });

  it('loads a vouched-for module in manifest order and calls its hooks as its state moves', async () => {
    const errors = await open(moduleList(probe()));
    await until(() => readSlot(page, PROBE), (slot) => slot.ui === 1);
    assert.deepEqual(await readSlot(page, PROBE), { name: null, text: null, attribute: null, button: null, disabled: null, ui: 1 });
    assert.deepEqual(await moduleFilesInPage(page), ['modules/selka.probe/payload/probe.css', 'modules/selka.probe/payload/probe.js']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.probe-ui')).color), 'rgb(1, 2, 3)');
    assert.deepEqual(
      await page.evaluate(() => {
        const check = (path) => {
          try {
            return window.SelkaModuleLifecycle.assetIntegrity('selka.probe', path);
          } catch (error) {
            return error.message;
          }
        };
        return [check('payload/probe.js'), check('payload/stray.js'), check('payload/../probe.js'), window.SelkaModuleLifecycle.isLoaded('selka.probe')];
      }),
      ['', 'Undeclared local module asset', 'Undeclared local module asset', true],
    );

    const steps = [
      { name: 'quiet', list: moduleList(probe({ state: 'QUIET', health: 'STOPPED' })), text: 'Module is quiet', log: ['loaded', 'mount', 'quiet'] },
      { name: 'back to ready', list: moduleList(probe({ state: 'ACTIVE' })), text: null, log: ['loaded', 'mount', 'quiet', 'mount'] },
      { name: 'still active', list: moduleList(probe({ state: 'ACTIVE' })), text: null, log: ['loaded', 'mount', 'quiet', 'mount'] },
      {
        name: 'new seal in the same page life',
        list: moduleList(probe({ module_sha256: 'e'.repeat(64) }, { module_sha256: 'e'.repeat(64) })),
        text: 'Module build changed during one Selka session',
        log: ['loaded', 'mount', 'quiet', 'mount', 'disconnect'],
      },
      { name: 'gone from the list', list: moduleList(), text: 'Module is unavailable', log: ['loaded', 'mount', 'quiet', 'mount', 'disconnect', 'disconnect'] },
    ];
    for (const { name, list, text, log } of steps) {
      world.list = list;
      const before = harness.calls.length;
      await emit(page, 'selka-modules-changed', null);
      await until(() => harness.calls.length, (count) => count > before);
      const slot = await until(() => readSlot(page, PROBE), (found) => found.text === text);
      assert.equal(slot.text, text, name);
      assert.deepEqual(await until(() => page.evaluate(() => window.probeLog), (found) => found.length === log.length), log, name);
    }
    assert.equal((await moduleFilesInPage(page)).length, 2, 'files are loaded once per page life');
    assert.deepEqual(errors, []);
  });

  it('refreshes on the setup view\'s completion event', async () => {
    await open(moduleList(probe({ state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE', permissions_bound: false })));
    await settled(page, PROBE, 'Module verification or permissions are incomplete');
    world.list = moduleList(probe({ state: 'AVAILABLE', health: 'AVAILABLE', permissions_bound: false }));
    await page.evaluate(() => document.dispatchEvent(new CustomEvent('selka:core-complete', { detail: { core: {} } })));
    assert.equal((await settled(page, PROBE, 'Module is off')).button, 'Start module');
  });

  it('disables a pressed button while its transition runs and shows our own words when it fails', async () => {
    await open(moduleList(probe({ state: 'AVAILABLE', health: 'AVAILABLE', permissions_bound: false })));
    await settled(page, PROBE, 'Module is off');
    let refuse;
    world.transition = () => new Promise((resolve, rejectCall) => {
      refuse = () => rejectCall(reject('MODULE_OWNED_ELSEWHERE'));
    });
    await page.click('[data-selka-module-slot="selka.probe"] .selka-module-action');
    const pressed = await until(() => readSlot(page, PROBE), (slot) => slot.disabled === true);
    assert.equal(pressed.disabled, true);
    await until(() => transitions().length, (count) => count === 1);
    assert.deepEqual(transitions(), [{ moduleId: PROBE, state: 'READY' }]);
    refuse();
    const failed = await settled(page, PROBE, 'Module is unavailable');
    assert.deepEqual({ text: failed.text, button: failed.button, disabled: failed.disabled }, { text: 'Module is unavailable', button: 'Start module', disabled: false });

    world.transition = () => {
      world.list = moduleList(probe());
      return { ok: true };
    };
    await page.click('[data-selka-module-slot="selka.probe"] .selka-module-action');
    const started = await until(() => readSlot(page, PROBE), (slot) => slot.ui === 1);
    assert.equal(started.text, null);
  });

  it('sends one automatic READY per page life for a running row that needs recovery', async () => {
    let listed = 0;
    world.list = () => {
      listed += 1;
      return moduleList(probe({ health: listed === 1 ? 'RECOVERY_REQUIRED' : 'RUNNING' }), clocks({ health: 'HOLD' }));
    };
    await open(world.list);
    await until(() => readSlot(page, PROBE), (slot) => slot.ui === 1);
    assert.deepEqual(transitions(), [{ moduleId: PROBE, state: 'READY' }], 'a HOLD row waits for the owner');
    assert.equal((await readSlot(page, CLOCKS)).button, 'Retry module');

    world.list = moduleList(probe({ health: 'RECOVERY_REQUIRED' }));
    const before = harness.calls.length;
    await emit(page, 'selka-modules-changed', null);
    await until(() => harness.calls.length, (count) => count > before);
    const held = await settled(page, PROBE, 'Module verification or permissions are incomplete');
    assert.equal(held.button, 'Retry module');
    assert.deepEqual(transitions(), [{ moduleId: PROBE, state: 'READY' }], 'no second automatic recovery');
  });
});

describe('the clocks module in its slot', () => {
  let list = moduleList(clocks());
  let harness;
  let browser;
  let page;
  let pageRoot;

  before(async () => {
    pageRoot = layPageRoot();
    harness = await startHarness({ root: pageRoot, commands: { selka_modules_list: () => list } });
    browser = await launchBrowser({ timezoneId: BROWSER_ZONE });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    fs.rmSync(pageRoot, { recursive: true, force: true });
  });

  async function openClocks(stored, { running = false } = {}) {
    page = await browser.newPage();
    await harness.attach(page);
    if (running) await page.clock.install({ time: new Date(NEW_YEARS_EVE.getTime() - MINUTE_MS / 6) });
    else await page.clock.setFixedTime(NEW_YEARS_EVE);
    if (stored !== undefined) {
      await page.addInitScript((value) => window.localStorage.setItem('lf.worldclocks.v1', value), stored);
    }
    await page.goto(harness.url('/index.html'));
    await until(() => page.evaluate(() => document.getElementById('lfk-add') !== null), (shown) => shown);
  }

  const box = () =>
    page.evaluate(() => ({
      rows: [...document.querySelectorAll('#lfk-world .lfk-row')].map((row) => ({
        kind: row.classList.contains('lfk-local') ? 'local' : 'other',
        tz: row.dataset.tz || null,
        flag: row.querySelector('.lfk-flag').textContent,
        name: row.querySelector('.lfk-name').textContent,
      })),
      add: document.getElementById('lfk-add').textContent,
      addName: document.getElementById('lfk-add').getAttribute('aria-label'),
      week: document.getElementById('lf-week')?.textContent,
      nowWeek: document.getElementById('lf-now-week')?.textContent,
      weekAfterDate: document.getElementById('lf-date').nextElementSibling?.id,
    }));

  it('starts with the week labels and only the add button, the box named for the picker', async () => {
    await openClocks();
    assert.deepEqual(await box(), {
      rows: [],
      add: '+ World clocks',
      addName: 'Add or remove world clocks',
      week: 'Week 1',
      nowWeek: 'Week 1 of 2025',
      weekAfterDate: 'lf-week',
    });
    await page.close();
  });

  it('loads the stored clocks without unknown zones or repeats, the local row without a flag', async () => {
    await openClocks(JSON.stringify(['Asia/Tokyo', 'Mars/Olympus', 'Asia/Tokyo', 'Europe/London']));
    const shown = await box();
    assert.equal(shown.add, 'Clocks');
    assert.deepEqual(
      shown.rows.map(({ kind, tz, flag }) => ({ kind, tz, flag })),
      [
        { kind: 'local', tz: null, flag: '' },
        { kind: 'other', tz: 'Asia/Tokyo', flag: '\u{1F1EF}\u{1F1F5}' },
        { kind: 'other', tz: 'Europe/London', flag: '\u{1F1EC}\u{1F1E7}' },
      ],
    );
    assert.deepEqual(shown.rows.map((row) => row.name), ['Local', 'Tokyo +1d', 'London']);
    const colours = await page.evaluate(() => [...document.querySelectorAll('#lfk-world .lfk-time')].map((time) => getComputedStyle(time).color));
    assert.deepEqual(colours, ['rgb(255, 118, 0)', 'rgb(124, 192, 255)', 'rgb(124, 192, 255)']);
    await page.close();
  });

  it('redraws the times every 15 s, without rebuilding the rows', async () => {
    await openClocks(JSON.stringify(['Asia/Tokyo']), { running: true });
    const read = () => page.evaluate(() => {
      const row = document.querySelector('#lfk-world .lfk-other');
      row.dataset.seen = row.dataset.seen || 'first';
      return { seen: row.dataset.seen, name: row.querySelector('.lfk-name').textContent, time: row.querySelector('.lfk-time').textContent };
    });
    const before = await read();
    assert.deepEqual(before, { seen: 'first', name: 'Tokyo +1d', time: '4:59 AM' });
    await page.clock.runFor(REDRAW_MS);
    assert.deepEqual(await read(), { seen: 'first', name: 'Tokyo +1d', time: '5:00 AM' });
    // A name with little room beside a long time keeps one line and its whole text as
    // its title, never broken inside a word.
    const narrow = await page.evaluate(() => {
      const row = document.querySelector('#lfk-world .lfk-other');
      document.getElementById('lfk-world').style.width = '90px';
      const name = row.querySelector('.lfk-name');
      const lineHeight = parseFloat(getComputedStyle(name).lineHeight);
      return { title: name.title, oneLine: name.getBoundingClientRect().height <= lineHeight + 1 };
    });
    assert.deepEqual(narrow, { title: 'Tokyo +1d', oneLine: true });
    await page.close();
  });

  it('picks places from the dialog, six at most, and tidies up when the module goes quiet', async () => {
    const six = ['Asia/Tokyo', 'Europe/Paris', 'America/New_York', 'Australia/Sydney', 'Asia/Kolkata', 'Europe/Berlin'];
    await openClocks(JSON.stringify(six.slice(0, 5)));
    await page.click('#lfk-add');
    assert.equal(await page.evaluate(() => document.getElementById('lfk-dialog').open), true);
    const results = () => page.evaluate(() => [...document.querySelectorAll('#lfk-results button')].map((b) => b.dataset.tz));
    const queries = [
      { name: 'one character', query: 'b', check: (found) => found.length === 0 },
      { name: 'city in upper case', query: 'BERLIN', check: (found) => found.includes('Europe/Berlin') },
      { name: 'country in mixed case', query: 'bRITAIN (uk', check: (found) => found.join() === 'Europe/London' },
      { name: 'zone name', query: 'europe/lon', check: (found) => found.join() === 'Europe/London' },
      { name: 'a chosen zone is not offered', query: 'tokyo', check: (found) => found.length === 0 },
    ];
    for (const { name, query, check } of queries) {
      await page.fill('#lfk-q', query);
      const found = await results();
      assert.ok(check(found), `${name}: ${JSON.stringify(found)}`);
    }
    await page.fill('#lfk-q', 'berlin');
    await page.click('#lfk-results button[data-tz="Europe/Berlin"]');
    // A picked place empties the search for the next one; a refused pick keeps its text.
    assert.equal(await page.inputValue('#lfk-q'), '');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#lfk-results button').length), 0);
    await page.fill('#lfk-q', 'london');
    await page.click('#lfk-results button[data-tz="Europe/London"]');
    assert.equal(await page.inputValue('#lfk-q'), 'london');
    const after = await page.evaluate(() => ({
      message: document.getElementById('lfk-msg')?.textContent,
      stored: JSON.parse(window.localStorage.getItem('lf.worldclocks.v1')),
      zones: window.LFClocks.zones(),
      chips: [...document.querySelectorAll('#lfk-current button')].map((b) => b.getAttribute('aria-label')),
    }));
    assert.deepEqual(after, {
      message: 'Six clocks at most. Remove one to add another.',
      stored: six,
      zones: six,
      chips: ['Remove Tokyo', 'Remove Paris', 'Remove New York', 'Remove Sydney', 'Remove Kolkata', 'Remove Berlin'],
    });
    await page.click('#lfk-current button[aria-label="Remove Paris"]');
    assert.deepEqual(await page.evaluate(() => window.LFClocks.zones()), six.filter((zone) => zone !== 'Europe/Paris'));
    // The removed chip took the focus with it: the search has it back, and keys land there.
    await page.keyboard.type('oslo');
    assert.equal(await page.inputValue('#lfk-q'), 'londonoslo');
    await page.click('#lfk-close');

    list = moduleList(clocks({ state: 'QUIET', health: 'STOPPED' }));
    await emit(page, 'selka-modules-changed', null);
    const left = await until(
      () => page.evaluate(() => ['lf-week', 'lf-now-week', 'lfk-world', 'lfk-dialog'].filter((id) => document.getElementById(id))),
      (ids) => ids.length === 0,
    );
    assert.deepEqual(left, []);
    assert.equal((await readSlot(page, CLOCKS)).text, 'Module is quiet');
    list = moduleList(clocks());
    await page.close();
  });
});
