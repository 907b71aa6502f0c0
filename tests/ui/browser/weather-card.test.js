'use strict';
// The weather card (modules/selka.weather/payload/lf-weather.js and its sheet) in
// Chromium, loaded into a page of its own by the real module registry controller from a
// scripted module list, with the harness's fake `selka_weather` and Playwright's clock:
// nothing is sent while weather is off, late answers after `quiet` change nothing, each
// status draws its note and reason, owner text stays text, the sheet's search, pick,
// typed coordinates and save, the place data loaded once per file after the registry
// vouched for it, and the profile's prefill finding the open sheet.

const assert = require('node:assert/strict');
const { describe, it, before, after, afterEach } = require('node:test');

const { emit, invokeFromPage, reject, startHarness } = require('../harness');
const { launchBrowser } = require('../lib/browser.js');
const { until: untilSoon } = require('../lib/poll.js');
const { moduleList, moduleRow } = require('../lib/module-map-fixture.js');

// A loaded machine may take seconds to load and fold the place data: polls are bounded
// by attempts, generously.
const ATTEMPTS = 3000;
const until = (read, predicate) => untilSoon(read, predicate, ATTEMPTS);

const START = new Date('2026-12-14T10:00:00Z').getTime();
const NOW_S = START / 1000;
const POLL_MS = 600000;
const HOSTILE = '<img src=x onerror=alert(1)>';
const PAGE_PATH = '/weather-card-test.html';
const PAYLOAD = '/modules/selka.weather/payload/';
const PAYLOAD_FILES = [
  'lf-gaz-core.js', 'lf-gaz-postal-AU.js', 'lf-gaz-postal-CA.js', 'lf-gaz-postal-DE.js', 'lf-gaz-postal-FR.js',
  'lf-gaz-postal-GB.js', 'lf-gaz-postal-US.js', 'lf-place-search.js', 'lf-weather.css', 'lf-weather.js',
];
const PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>weather card</title></head><body>
<div class="selka-lf-context"><div class="lf-weather-slot" data-lf-weather-slot data-selka-module-slot="selka.weather" aria-label="Weather"></div></div>
<script src="/selka-profile-weather.js"></script>
<script src="/selka-module-registry.js"></script>
</body></html>`;

// The weather module as the registry lists it: sealed, bound and running.
function weatherRow(state = 'READY') {
  const files = Object.fromEntries(PAYLOAD_FILES.map((file) => [`payload/${file}`, 'b'.repeat(64)]));
  return moduleRow('selka.weather', 'b', { module_version: '1.2.1', state }, {
    entrypoints: { ui: ['payload/lf-weather.css', 'payload/lf-weather.js'] },
    files,
  });
}

function hour(offset, temp, kind = 'clear', night = false) {
  const at = new Date(START + offset * 3600000).toISOString().slice(0, 16);
  return { time: at, temp, cond: { kind, label: kind === 'rain' ? 'Rain' : 'Clear', night } };
}

const SNAPSHOT = Object.freeze({
  fetched_at: NOW_S - 600,
  observed: '2026-12-14T10:00',
  temp: 4,
  cond: { kind: 'partly', label: 'Partly cloudy', night: false },
  high: 6,
  low: -1,
  hours: [hour(1, 5), hour(2, 6, 'rain'), hour(3, 7), hour(6, 3, 'clear', true)],
  days: ['2026-12-15', '2026-12-16', '2026-12-17', '2026-12-18', '2026-12-19'].map((date, i) => ({
    date, high: 5 + i, low: -2 + i, cond: { kind: 'snow', label: 'Snow', night: false },
  })),
});

const PLACE = Object.freeze({ label: 'Harbour', latitude: 52.52, longitude: 13.41, units: 'celsius' });

// A weather state answer; `status` off unless given.
function weather(extra = {}) {
  return {
    status: 'off', enabled: false, place: null, snapshot: null, last_attempt: null, next_attempt_at: null, now: NOW_S,
    ...extra,
  };
}
const ok = (extra = {}) => weather({ status: 'ok', enabled: true, place: PLACE, snapshot: SNAPSHOT, last_error: null, ...extra });

// What the card shows, read from its DOM.
const shown = (page) =>
  page.evaluate(() => {
    const slot = document.querySelector('[data-lf-weather-slot]');
    const card = slot.querySelector('.lfw-card');
    const text = (selector) => {
      const node = card && card.querySelector(selector);
      return node ? node.textContent : null;
    };
    // The compact summary's first line, without the line that says why.
    const compactLine = () => {
      const node = card && card.querySelector('.lfw-compact');
      if (!node) return null;
      return Array.from(node.childNodes, (child) => (child.classList && child.classList.contains('lfw-compact-why') ? '' : child.textContent)).join('');
    };
    const sheet = document.querySelector('.lfw-dialog[open]');
    return {
      slotEmpty: slot.children.length === 0,
      state: card ? card.getAttribute('data-lfw-state') : null,
      note: text('.lfw-note-title'),
      noteText: text('.lfw-note-text'),
      reason: text('.lfw-reason'),
      foot: text('.lfw-foot'),
      stale: text('.lfw-stale'),
      temp: text('.lfw-temp'),
      cond: text('.lfw-cond'),
      place: text('.lfw-place'),
      compact: compactLine(),
      compactWhy: text('.lfw-compact-why'),
      dim: card ? !!card.querySelector('.lfw-now[data-dim]') : null,
      forecastButton: !!(card && card.querySelector('.lfw-open')),
      bubble: card ? !card.querySelector('.lfw-mini').hidden : null,
      hours: card ? Array.from(card.querySelectorAll('.lfw-mini-hr'), (h) => [h.querySelector('.lfw-mini-t').textContent, h.querySelector('.lfw-mini-v').textContent]) : [],
      days: card ? Array.from(card.querySelectorAll('.lfw-day'), (d) => d.textContent) : [],
      glyph: card && card.querySelector('.lfw-now svg.lfw-glyph') ? card.querySelector('.lfw-now svg.lfw-glyph').getAttribute('data-kind') : null,
      images: document.querySelectorAll('img').length,
      dialog: sheet ? sheet.getAttribute('aria-label') : null,
      dialogs: document.querySelectorAll('.lfw-dialog').length,
    };
  });

describe('the weather card', () => {
  let browser;
  let harness;
  const pages = [];
  const pageErrors = [];
  const alerts = [];
  // The fake service: `reply(request)` answers each weather request (a value, or
  // {reject: text}); while `held`, answers wait in `pending` until the test lets them go.
  const world = { reply: () => weather(), held: false, pending: [], list: () => moduleList(weatherRow()) };

  before(async () => {
    harness = await startHarness({
      commands: {
        selka_modules_list: () => world.list(),
        selka_module_transition: () => ({ ok: true }),
        selka_weather: async (args) => {
          const answer = world.reply(args.request);
          if (world.held) await new Promise((resolve) => world.pending.push(resolve));
          if (answer && answer.reject !== undefined) throw reject(answer.reject);
          return answer;
        },
      },
    });
    browser = await launchBrowser({ viewport: { width: 1500, height: 1000 }, locale: 'en-US', timezoneId: 'UTC' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(alerts, []);
  });

  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
    world.reply = () => weather();
    world.held = false;
    world.pending.splice(0);
    world.list = () => moduleList(weatherRow());
  });

  const weatherCalls = () => harness.calls.filter((call) => call.command === 'selka_weather').map((call) => call.args.request);

  // The page with the card mounted by the registry, under an installed clock.
  async function open(reply) {
    world.reply = reply;
    harness.calls.splice(0);
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('dialog', (dialog) => {
      alerts.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    pages.push(page);
    await page.route(harness.url(PAGE_PATH), (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', headers: { 'Content-Security-Policy': harness.policy }, body: PAGE }),
    );
    await harness.attach(page);
    await page.clock.install({ time: START });
    await page.goto(harness.url(PAGE_PATH), { waitUntil: 'load' });
    await until(() => shown(page), (s) => s.state !== null && s.state !== 'loading' || weatherCalls().length > 0);
    return page;
  }

  const settled = (page, predicate) => until(() => shown(page), predicate);

  it('sends nothing on the ten-minute tick while off, and refreshes while on', async () => {
    const cases = [
      { name: 'off', reply: () => weather(), start: ['state'], tick: [] },
      // The card sends no refresh while one is unanswered, so the tick comes only once the
      // first refresh's answer is drawn (it brings another temperature).
      { name: 'on', reply: (request) => (request.action === 'refresh' ? ok({ snapshot: { ...SNAPSHOT, temp: 5 } }) : ok()),
        start: ['state', 'refresh'], tick: ['refresh'], taken: (s) => /^5\b/.test(s.temp || '') },
      { name: 'no status (the host answered)', reply: () => ({ enabled: false, unavailable: true, module_running: false }), start: ['state'], tick: [] },
    ];
    for (const c of cases) {
      const page = await open(c.reply);
      await until(() => weatherCalls().length, (n) => n >= c.start.length);
      await settled(page, (s) => s.state !== null && s.state !== 'loading' && (!c.taken || c.taken(s)));
      assert.deepEqual(weatherCalls().map((r) => r.action), c.start, c.name);
      await page.clock.runFor(POLL_MS);
      // A later call from the page: whatever the tick sent went out before it.
      await invokeFromPage(page, 'selka_modules_list', {});
      await until(() => weatherCalls().length, (n) => n >= c.start.length + c.tick.length);
      assert.deepEqual(weatherCalls().map((r) => r.action), [...c.start, ...c.tick], `${c.name}: after the tick`);
      await page.close();
    }
  });

  it('drops an answer that arrives after the module went quiet', async () => {
    world.held = true;
    const page = await open(() => ok());
    await until(() => world.pending.length, (n) => n === 1);
    world.list = () => moduleList(weatherRow('QUIET'));
    await emit(page, 'selka-modules-changed', null);
    const quiet = await until(() => page.evaluate(() => document.querySelector('[data-lf-weather-slot]').textContent), (t) => /Module is quiet/.test(t));
    assert.match(quiet, /Module is quiet/);
    let finished = 0;
    page.on('requestfinished', (request) => {
      if (request.url().endsWith('/ipc/selka_weather')) finished += 1;
    });
    world.held = false;
    for (const release of world.pending.splice(0)) release();
    // The late answer has reached the page once its exchange finished; had it been
    // taken, it would have drawn a card and asked for a refresh.
    assert.equal(await until(() => finished, (n) => n === 1), 1);
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await page.clock.runFor(POLL_MS);
    const after = await shown(page);
    assert.equal(after.state, null, 'no card after quiet');
    assert.equal(after.dialogs, 0);
    assert.deepEqual(weatherCalls().map((r) => r.action), ['state']);
  });

  it('draws each status with its note and reason sentence', async () => {
    const cases = [
      { name: 'off',
        reply: () => weather(),
        want: { state: 'off', note: 'Weather is off', noteText: 'Nothing is sent until you turn it on.', compact: 'Weather off · Set up', forecastButton: false },
      },
      { name: 'loading',
        reply: () => weather({ status: 'loading', enabled: true, place: PLACE }),
        want: { state: 'loading', note: 'Reading conditions…', compact: 'Reading weather…' },
      },
      { name: 'waiting',
        reply: () => weather({ status: 'waiting', enabled: true, place: PLACE, next_attempt_at: NOW_S + 1800 }),
        want: { state: 'waiting', note: 'Waiting for the next hourly update', noteText: 'Next update at 10:30 AM.', compact: 'Weather unavailable', compactWhy: 'Waiting for the next hourly update' },
      },
      { name: 'unavailable, unreachable',
        reply: () => weather({ status: 'unavailable', enabled: true, place: PLACE, last_error: 'request' }),
        want: { state: 'unavailable', note: 'Conditions unavailable', reason: 'The weather service could not be reached. It tries again soon.', foot: 'No last observation yet', compact: 'Weather unavailable', compactWhy: 'The weather service could not be reached. It tries again soon.' },
      },
      { name: 'unavailable, status',
        reply: () => weather({ status: 'unavailable', enabled: true, place: PLACE, last_error: 'status:503' }),
        want: { state: 'unavailable', reason: 'The weather service answered with an error (503). It tries again soon.' },
      },
      { name: 'unavailable, response',
        reply: () => weather({ status: 'unavailable', enabled: true, place: PLACE, last_error: 'response' }),
        want: { state: 'unavailable', reason: "The weather service's answer could not be used. It tries again soon." },
      },
      { name: 'unavailable, unknown label',
        reply: () => weather({ status: 'unavailable', enabled: true, place: PLACE, last_error: 'other' }),
        want: { state: 'unavailable', note: 'Conditions unavailable', reason: null },
      },
      { name: 'the host without a status',
        reply: () => ({ enabled: false, unavailable: true, module_running: false }),
        want: { state: 'unavailable', note: 'Conditions unavailable', foot: 'No last observation yet', compact: 'Weather unavailable', compactWhy: 'No last observation yet' },
      },
      { name: 'ok',
        reply: () => ok(),
        want: { state: 'ok', temp: '4°', cond: 'Partly cloudy', place: 'Harbour', glyph: 'partly', dim: false, compact: '4° · Partly cloudy', compactWhy: null, forecastButton: true, bubble: true, hours: [['11:00 AM', '5°'], ['12:00 PM', '6°'], ['1:00 PM', '7°']] },
      },
      { name: 'last known',
        reply: () => ok({ status: 'last_known', last_error: 'status:503' }),
        want: { state: 'unavailable', temp: '4°', dim: true, stale: 'Conditions unavailable, last seen 9:50 AM The weather service answered with an error (503). It tries again soon.', compact: 'Last known · 4°', compactWhy: 'The weather service answered with an error (503). It tries again soon.', forecastButton: true },
      },
      { name: 'ok without a snapshot',
        reply: () => ok({ snapshot: null }),
        want: { state: 'ok', note: 'Conditions unavailable', forecastButton: false, bubble: false },
      },
    ];
    for (const c of cases) {
      const page = await open(c.reply);
      const seen = await settled(page, (s) => s.state === c.want.state && (c.want.note === undefined || s.note === c.want.note));
      for (const [key, value] of Object.entries(c.want)) assert.deepEqual(seen[key], value, `${c.name}: ${key}`);
      await page.close();
    }
  });

  it('says why there is no reading on a window narrow enough to show only the summary', async () => {
    // At 1200 px and below the summary is all the card shows: the reason the wide card
    // gives under its note must be in it, seen, not only in the hidden note.
    const cases = [
      { name: 'unreachable', reply: () => weather({ status: 'unavailable', enabled: true, place: PLACE, last_error: 'request' }),
        lines: ['Weather unavailable', 'The weather service could not be reached. It tries again soon.'] },
      { name: 'error status', reply: () => weather({ status: 'unavailable', enabled: true, place: PLACE, last_error: 'status:502' }),
        lines: ['Weather unavailable', 'The weather service answered with an error (502). It tries again soon.'] },
      { name: 'nothing seen yet', reply: () => ({ enabled: false, unavailable: true, module_running: false }),
        lines: ['Weather unavailable', 'No last observation yet'] },
      { name: 'last known', reply: () => ok({ status: 'last_known', last_error: 'request' }),
        lines: ['Last known · 4°', 'The weather service could not be reached. It tries again soon.'] },
    ];
    for (const width of [1000, 1200]) {
      for (const c of cases) {
        const page = await open(c.reply);
        await page.setViewportSize({ width, height: 800 });
        await settled(page, (s) => s.compact === c.lines[0]);
        const seen = await page.evaluate(() => {
          const card = document.querySelector('.lfw-card');
          const visible = (node) => !!node && node.getClientRects().length > 0;
          const summary = card.querySelector('.lfw-compact');
          return {
            summaryShown: visible(summary),
            noteShown: visible(card.querySelector('.lfw-note')),
            lines: summary.innerText.split('\n').map((line) => line.trim()).filter(Boolean),
          };
        });
        assert.equal(seen.summaryShown, true, `${c.name} at ${width}: the summary shows`);
        assert.equal(seen.noteShown, false, `${c.name} at ${width}: the wide note is hidden`);
        assert.deepEqual(seen.lines, c.lines, `${c.name} at ${width}`);
        await page.close();
      }
    }
  });

  it('draws a card without the command bridge that asks nothing', async () => {
    const page = await open(() => weather());
    await settled(page, (s) => s.state === 'off');
    const calls = weatherCalls().length;
    const seen = await page.evaluate(() => {
      const slot = document.createElement('div');
      document.body.append(slot);
      const card = window.LfWeather.mount(slot, { invoke: null });
      card.open('settings');
      const text = (selector) => slot.querySelector(selector).textContent;
      return {
        again: window.LfWeather.mount(slot, { invoke: null }) === card,
        state: slot.querySelector('.lfw-card').getAttribute('data-lfw-state'),
        note: text('.lfw-note-text'),
        // The summary's first line, without the line that says why.
        compact: Array.from(slot.querySelector('.lfw-compact').childNodes, (child) =>
          child.classList && child.classList.contains('lfw-compact-why') ? '' : child.textContent).join(''),
        compactDisabled: slot.querySelector('.lfw-compact').disabled,
        settingsDisabled: slot.querySelector('.lfw-settings').disabled,
        turnOn: !!slot.querySelector('.lfw-turn-on'),
        dialogs: document.querySelectorAll('.lfw-dialog').length,
      };
    });
    await page.clock.runFor(POLL_MS);
    assert.deepEqual(seen, {
      again: true, state: 'off', note: 'Weather needs the desktop app.', compact: 'Weather needs desktop',
      compactDisabled: true, settingsDisabled: true, turnOn: false, dialogs: 0,
    });
    assert.equal(weatherCalls().length, calls, 'no call');
  });

  it('draws the day strip with today and four days of the place', async () => {
    const page = await open(() => ok());
    const seen = await settled(page, (s) => s.state === 'ok');
    assert.deepEqual(seen.days, ['Today6°-1°', 'Tue5°-2°', 'Wed6°-1°', 'Thu7°0°', 'Fri8°1°']);
  });

  it('shows owner and service text as text', async () => {
    const cases = [
      { name: 'a hostile label', reply: () => ok({ place: { ...PLACE, label: HOSTILE } }), read: (s) => s.place, want: HOSTILE },
      { name: 'a hostile condition', reply: () => ok({ snapshot: { ...SNAPSHOT, cond: { kind: 'clear', label: HOSTILE, night: false } } }), read: (s) => s.cond, want: HOSTILE },
      { name: 'no label', reply: () => ok({ place: { ...PLACE, label: '' } }), read: (s) => s.place, want: 'Your place' },
    ];
    for (const c of cases) {
      const page = await open(c.reply);
      const seen = await settled(page, (s) => s.state === 'ok');
      assert.equal(c.read(seen), c.want, c.name);
      assert.equal(seen.images, 0, `${c.name}: no markup`);
      await page.close();
    }
  });

  it('opens the settings sheet for the forecast while weather is off, and the forecast while on', async () => {
    const cases = [
      { name: 'off', reply: () => weather(), dialog: 'Weather settings' },
      { name: 'waiting', reply: () => weather({ status: 'waiting', enabled: true, place: PLACE }), dialog: 'Weather settings' },
      { name: 'on', reply: () => ok(), dialog: 'Weather forecast' },
    ];
    for (const c of cases) {
      const page = await open(c.reply);
      await settled(page, (s) => s.state !== null && s.state !== 'loading');
      await page.evaluate(() => document.querySelector('[data-lf-weather-slot]').__lfw.open('forecast'));
      const seen = await shown(page);
      assert.equal(seen.dialog, c.dialog, c.name);
      // One dialog at a time.
      await page.evaluate(() => document.querySelector('[data-lf-weather-slot]').__lfw.open('settings'));
      assert.equal((await shown(page)).dialogs, 1, `${c.name}: one dialog`);
      await page.keyboard.press('Escape');
      assert.equal((await settled(page, (s) => s.dialogs === 0)).dialogs, 0, `${c.name}: Escape closes`);
      await page.close();
    }
  });

  it('shows the forecast dialog with every hour and day, and gives the focus back', async () => {
    const page = await open(() => ok());
    await settled(page, (s) => s.state === 'ok');
    await page.click('.lfw-open');
    const dialog = await page.evaluate(() => {
      const box = document.querySelector('.lfw-dialog[open]');
      return {
        title: box.querySelector('h2').textContent,
        hours: box.querySelectorAll('.lfw-hour').length,
        days: box.querySelector('.lfw-week').getAttribute('aria-label'),
        foot: box.querySelector('.lfw-dialog-foot').textContent,
      };
    });
    assert.deepEqual(dialog, { title: 'Weather forecast', hours: 4, days: 'Next 5 days', foot: 'Updated 9:50 AM · Forecast data by Open-Meteo.com' });
    await page.click('.lfw-dialog .lfw-close');
    const focused = await page.evaluate(() => document.activeElement.className);
    assert.equal(focused, 'lfw-open');
  });

  // The sheet open on the given state; `type` fills the search box.
  async function sheet(reply) {
    const page = await open(reply);
    await settled(page, (s) => s.state !== null && s.state !== 'loading');
    // An enabled card refreshes at once; its answer is on its way before the test
    // changes the fake's answers.
    if (reply({ action: 'state' }).enabled === true) await until(() => weatherCalls().length, (n) => n >= 2);
    await page.click('.lfw-card .lfw-settings');
    return page;
  }

  const sheetFields = (page) =>
    page.evaluate(() => {
      const box = document.querySelector('.lfw-dialog[open] .lfw-sheet');
      const field = (name) => box.querySelector(`[name="${name}"]`).value;
      return {
        find: field('place_find'),
        label: field('label'),
        lat: field('lat'),
        lon: field('lon'),
        units: box.querySelector('[name="units"]:checked').value,
        picked: box.querySelector('.lfw-picked').textContent,
        error: box.querySelector('.lfw-error').textContent,
        options: Array.from(box.querySelectorAll('.lfw-sugg [role="option"]'), (o) => o.textContent),
        listHidden: box.querySelector('.lfw-sugg').hidden,
        empty: box.querySelector('.lfw-sugg-empty') ? box.querySelector('.lfw-sugg-empty').textContent : null,
      };
    });

  it('says what is sent and to which host', async () => {
    const page = await sheet(() => weather());
    const consent = await page.evaluate(() => document.querySelector('.lfw-dialog[open] .lfw-consent').textContent);
    assert.equal(consent, await page.evaluate(() => window.LfWeather.leaves));
    assert.match(consent, /sent to api\.open-meteo\.com, at most once an hour\.$/);
  });

  it('refuses typed coordinates out of range with the pick-your-place error, and nothing is sent', async () => {
    const cases = [
      { name: 'latitude 91', lat: '91', lon: '0', error: 'Pick your place from the list, or open "I know my coordinates".', sent: false },
      { name: 'a text', lat: '5a', lon: '0', error: 'Pick your place from the list, or open "I know my coordinates".', sent: false },
      { name: 'the edge', lat: '-90', lon: '180', error: '', sent: true },
    ];
    for (const c of cases) {
      const page = await sheet(() => weather());
      await page.click('.lfw-coords > summary');
      await page.fill('.lfw-dialog [name="lat"]', c.lat);
      await page.fill('.lfw-dialog [name="lon"]', c.lon);
      world.reply = (request) => (request.action === 'set' ? ok({ place: { ...PLACE, latitude: -90, longitude: 180 } }) : ok());
      await page.click('.lfw-dialog .lfw-save');
      const sets = await until(() => weatherCalls().filter((r) => r.action === 'set'), (list) => !c.sent || list.length === 1);
      assert.equal(sets.length, c.sent ? 1 : 0, c.name);
      if (c.sent) {
        assert.deepEqual(sets[0], { action: 'set', label: '', latitude: -90, longitude: 180, units: 'fahrenheit', consent: true }, c.name);
        await settled(page, (s) => s.dialogs === 0);
      } else {
        assert.equal((await sheetFields(page)).error, c.error, c.name);
      }
      await page.close();
    }
  });

  it('keeps a name the owner typed across a pick, and lets an auto-filled one follow', async () => {
    const page = await sheet(() => weather());
    await page.fill('.lfw-dialog [name="label"]', 'Home');
    await page.fill('.lfw-dialog [name="place_find"]', 'Berlin');
    let fields = await until(() => sheetFields(page), (f) => f.options.length > 0);
    assert.equal(fields.options[0], 'Berlin, Germany');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    fields = await sheetFields(page);
    assert.equal(fields.label, 'Home', 'the owner\u2019s name stays');
    assert.equal(fields.find, 'Berlin, Germany');
    assert.equal(fields.picked, 'Weather for Berlin, Germany (the point 52.52, 13.41, about 1 km).');
    assert.equal(fields.units, 'celsius', 'the units follow the country');
    assert.deepEqual([fields.lat, fields.lon], ['52.524', '13.411']);

    // Emptied, the name follows the next pick, and the one after it.
    await page.fill('.lfw-dialog [name="label"]', '');
    for (const [query, short] of [['Paris', 'Paris'], ['Hamburg', 'Hamburg']]) {
      await page.fill('.lfw-dialog [name="place_find"]', query);
      await until(() => sheetFields(page), (f) => f.options.length > 0 && f.options[0].startsWith(query));
      await page.click('.lfw-dialog .lfw-sugg [role="option"]');
      assert.equal((await sheetFields(page)).label, short, query);
    }

    // Escape closes the list and leaves the sheet open; a query with no match says so.
    await page.fill('.lfw-dialog [name="place_find"]', 'Ber');
    await until(() => sheetFields(page), (f) => !f.listHidden);
    await page.keyboard.press('Escape');
    fields = await sheetFields(page);
    assert.equal(fields.listHidden, true);
    assert.equal((await shown(page)).dialog, 'Weather settings');
    await page.fill('.lfw-dialog [name="place_find"]', 'qqzzqq');
    fields = await until(() => sheetFields(page), (f) => f.empty !== null);
    assert.equal(fields.empty, 'No match yet. Try a city, a ZIP or postal code, or a country.');
  });

  it('saves with set then refresh, and says when the place was not accepted', async () => {
    const cases = [
      { name: 'accepted', set: () => ok({ status: 'loading', snapshot: null }), refresh: () => ok(), closed: true },
      { name: 'set refused', set: () => ({ reject: 'That place is not valid.' }), refresh: () => ok(), closed: false },
      { name: 'refresh refused', set: () => ok({ status: 'loading', snapshot: null }), refresh: () => ({ reject: 'MODULE_NETWORK_INACTIVE' }), closed: false },
    ];
    for (const c of cases) {
      const page = await sheet(() => weather());
      world.reply = (request) => (request.action === 'set' ? c.set() : request.action === 'refresh' ? c.refresh() : weather());
      await page.fill('.lfw-dialog [name="place_find"]', 'Berlin');
      await until(() => sheetFields(page), (f) => f.options.length > 0);
      await page.keyboard.press('Enter');
      await page.click('.lfw-dialog .lfw-save');
      if (c.closed) {
        const seen = await settled(page, (s) => s.dialogs === 0 && s.state === 'ok');
        assert.equal(seen.temp, '4°', c.name);
        const focused = await page.evaluate(() => document.activeElement.className);
        assert.equal(focused, 'lfw-settings', `${c.name}: the focus goes back to Settings`);
      } else {
        const fields = await until(() => sheetFields(page), (f) => f.error !== '');
        assert.equal(fields.error, 'That place was not accepted.', c.name);
        assert.equal(await page.evaluate(() => document.querySelector('.lfw-dialog .lfw-save').disabled), false, `${c.name}: enabled again`);
      }
      const actions = weatherCalls().map((r) => r.action);
      assert.deepEqual(actions.slice(1), c.name === 'set refused' ? ['set'] : ['set', 'refresh'], c.name);
      await page.close();
    }
  });

  it('turns weather off and forgets the place from the sheet', async () => {
    for (const action of ['off', 'forget']) {
      const page = await sheet(() => ok());
      world.reply = () => weather({ place: action === 'off' ? PLACE : null });
      const fields = await sheetFields(page);
      assert.equal(fields.picked, 'Saved place: Harbour (the point 52.52, 13.41).', action);
      assert.equal(fields.units, 'celsius', action);
      // "Weather On" is a switch in its on position (a lit track with its knob), not a
      // button whose words order weather on.
      const drawn = await page.evaluate(() => {
        const toggle = document.querySelector('.lfw-dialog .lfw-switch');
        const state = toggle.querySelector('.lfw-switch-state');
        return {
          role: toggle.getAttribute('role'),
          checked: toggle.getAttribute('aria-checked'),
          words: toggle.textContent,
          track: getComputedStyle(state).backgroundColor,
          knob: getComputedStyle(state, '::after').content,
        };
      });
      assert.deepEqual(drawn, { role: 'switch', checked: 'true', words: 'Weather On', track: 'rgb(255, 106, 31)', knob: '""' }, action);
      await page.click(action === 'off' ? '.lfw-dialog .lfw-switch' : '.lfw-dialog .lfw-forget');
      const seen = await settled(page, (s) => s.dialogs === 0);
      assert.equal(seen.state, 'off', action);
      assert.equal(weatherCalls().at(-1).action, action);
      await page.close();
    }
  });

  it('loads the postal files a query needs, each once, after the registry vouched for them', async () => {
    const cases = [
      { name: 'a German or American code', query: '10115', files: ['lf-gaz-postal-US.js', 'lf-gaz-postal-DE.js', 'lf-gaz-postal-FR.js', 'lf-gaz-postal-AU.js'] },
      { name: 'a British code', query: 'SW1A 1AA', files: ['lf-gaz-postal-GB.js'] },
      { name: 'a Canadian code', query: 'K1A', files: ['lf-gaz-postal-CA.js'] },
    ];
    for (const c of cases) {
      const served = harness.served().length;
      const page = await sheet(() => weather());
      // Typed one character at a time: every keystroke asks again.
      await page.type('.lfw-dialog [name="place_find"]', c.query);
      await until(() => sheetFields(page), (f) => !f.listHidden);
      await page.type('.lfw-dialog [name="place_find"]', ' ');
      await until(() => sheetFields(page), (f) => !f.listHidden);
      const loaded = harness.served().slice(served).map((entry) => entry.path).filter((p) => p.startsWith(PAYLOAD) && !/lf-weather\./.test(p));
      const counted = (file) => loaded.filter((p) => p === PAYLOAD + file).length;
      for (const file of ['lf-place-search.js', 'lf-gaz-core.js', ...c.files]) assert.equal(counted(file), 1, `${c.name}: ${file}`);
      await page.close();
    }
  });

  it('finds places by postal code and by name in the shipped place data', async () => {
    const page = await sheet(() => weather());
    const cases = [
      { name: 'a ZIP code', query: '10001', options: ['10001 · New York, New York, United States'] },
      { name: 'a British outward code, no British codes shipping', query: 'SW1A', none: true },
      { name: 'five digits: the US ZIP code alone, no French codes shipping', query: '75001', options: ['75001 · Addison, Texas, United States'] },
      { name: 'the first three characters of a Canadian code, no Canadian codes shipping', query: 'M5V', none: true },
      { name: 'four digits: the US ZIP codes they start, no Australian codes shipping', query: '2000', every: /^2000\d · Washington, District of Columbia, United States$/ },
      { name: 'a city the older list lacked', query: 'Kaohsiung', first: 'Kaohsiung, Takao, Taiwan' },
      { name: 'a capital of fewer than 15,000 people', query: 'Vaduz', options: ['Vaduz, Liechtenstein'] },
    ];
    const shows = (c, f) => {
      if (c.none) return f.empty !== null && f.options.length === 0;
      if (f.options.length === 0) return false;
      if (c.options) return f.options.join('\n') === c.options.join('\n');
      if (c.first) return f.options[0] === c.first;
      return f.options.length === 8 && f.options.every((option) => c.every.test(option));
    };
    for (const c of cases) {
      await page.fill('.lfw-dialog [name="place_find"]', c.query);
      const fields = await until(() => sheetFields(page), (f) => shows(c, f));
      if (c.none) assert.equal(fields.empty, 'No match yet. Try a city, a ZIP or postal code, or a country.', c.name);
    }
  });

  it('falls back to the thirty cities when the registry does not vouch for the place data', async () => {
    // A manifest that declares only the card's own two files.
    world.list = () => {
      const list = moduleList(weatherRow());
      const files = list.modules[0].manifest.files;
      for (const key of Object.keys(files)) if (!/lf-weather\./.test(key)) delete files[key];
      return list;
    };
    const served = harness.served().length;
    const page = await sheet(() => weather());
    await page.fill('.lfw-dialog [name="place_find"]', 'an');
    const fields = await until(() => sheetFields(page), (f) => f.options.length > 0);
    assert.deepEqual(fields.options, ['Los Angeles', 'Johannesburg', 'Auckland']);
    const loaded = harness.served().slice(served).map((entry) => entry.path).filter((p) => /lf-(gaz|place)/.test(p));
    assert.deepEqual(loaded, []);
    const count = await page.evaluate(() => window.LfWeather.cities.length);
    assert.equal(count, 30);
  });

  it('lets a caller find the open sheet and fill it without saving', async () => {
    const page = await open(() => weather());
    await settled(page, (s) => s.state === 'off');
    // What the profile view does: the slot, then its place.
    const answered = await page.evaluate(() =>
      window.SelkaProfileWeather.open(document.querySelector('[data-selka-module-slot="selka.weather"]'), {
        postal: ' 10115 ',
        label: 'Flat',
        latitude: 52.53,
        longitude: 13.38,
      }),
    );
    assert.equal(answered, true);
    const fields = await sheetFields(page);
    assert.equal(fields.find, '10115');
    assert.equal(fields.label, 'Flat');
    assert.deepEqual([fields.lat, fields.lon], ['52.53', '13.38']);
    assert.equal(fields.picked, 'Weather for the point 52.53, 13.38 (about 1 km).');
    const sheetState = await page.evaluate(() => ({
      coords: document.querySelector('.lfw-dialog[open] .lfw-coords').open,
      focused: document.activeElement.getAttribute('name'),
    }));
    assert.deepEqual(sheetState, { coords: true, focused: 'place_find' });
    assert.deepEqual(weatherCalls().map((r) => r.action), ['state'], 'nothing was saved');
  });

  it('opens the sheet with the postal code the setup review hands over, and finds its place', async () => {
    const page = await open(() => weather());
    await settled(page, (s) => s.state === 'off');
    // What the page controller does after the module review: the postal code alone.
    const answered = await page.evaluate(() =>
      window.SelkaProfileWeather.open(document.querySelector('[data-selka-module-slot="selka.weather"]'), { postal: '02139' }),
    );
    assert.equal(answered, true);
    let fields = await until(() => sheetFields(page), (f) => f.options.length > 0);
    assert.equal(fields.find, '02139');
    assert.deepEqual(fields.options, ['02139 · Cambridge, Massachusetts, United States']);
    await page.keyboard.press('Enter');
    fields = await sheetFields(page);
    assert.equal(fields.picked, 'Weather for 02139 · Cambridge, Massachusetts, United States (the point 42.36, -71.10, about 1 km).');
    assert.deepEqual([fields.label, fields.units, fields.lat, fields.lon], ['Cambridge, MA', 'fahrenheit', '42.3647', '-71.1042']);
    assert.deepEqual(weatherCalls().map((r) => r.action), ['state'], 'nothing was saved');
  });
});
