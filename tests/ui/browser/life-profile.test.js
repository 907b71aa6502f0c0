'use strict';
// The local profile view (selka-life-profile.js) in Chromium through the harness: a
// scripted `selka_local_profile` that the test answers call by call, the view mounted on
// a page of the harness's origin with the page's own command function, and the clock
// injected so the tick is the test's to run. One suite runs the real dispatcher on the
// setup step's state (the bridge's prepared mode); one runs the main page with the real
// weather and clocks modules in each language and follows the view's hand-offs to them.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { reject, startHarness } = require('../harness');
const { answer, fact, payments } = require('../lib/life-profile-fixture.js');
const { shippedModules } = require('../lib/module-map-fixture.js');

const ARTEFACTS = path.join(process.env.SELKA_TEST_ARTEFACTS || path.join(__dirname, '..', '..', '..', 'build', 'test-artefacts', 'ui'), 'life-profile');
const LOCAL_SAFFRON = 'rgb(255, 118, 0)';
const FAILED = 'Local profile unavailable · Native request failed.';

const BODY = `
<main>
  <div id="home" class="host"></div>
  <div id="life" class="host"></div>
  <div id="work" class="host narrow"></div>
  <div id="menu"></div>
  <span id="date"></span>
</main>`;

// The view mounted in the page; `window.view` is its handle, `window.tick` its timer.
async function mountView(page, { storage = 'page', localZone = 'UTC' } = {}) {
  await page.evaluate(
    ([kind, zone]) => {
      window.tick = null;
      window.cleared = [];
      const throwing = {
        getItem() { throw new Error('storage refused'); },
        setItem() { throw new Error('storage refused'); },
      };
      window.view = window.SelkaLifeProfile.mount(
        {
          home: document.getElementById('home'),
          life: document.getElementById('life'),
          work: document.getElementById('work'),
          menu: document.getElementById('menu'),
          date: document.getElementById('date'),
        },
        {
          invoke: (command, args) => window.__SELKA_SHELL__.invoke(command, args),
          localZone: zone,
          locale: 'en-GB',
          storage: kind === 'throwing' ? throwing : window.localStorage,
          clock: {
            now: () => Date.UTC(2026, 0, 1, 12, 0),
            setInterval: (fn) => { window.tick = fn; return 7; },
            clearInterval: (id) => window.cleared.push(id),
          },
          onOpenClocks: () => { window.clocksOpened = true; },
        },
      );
    },
    [storage, localZone],
  );
}

const surfaceText = (page, id) => page.evaluate((host) => document.getElementById(host).innerText, id);
const readingCount = (page, id, category) =>
  page.evaluate(
    ([host, kind]) => document.querySelectorAll(`#${host} .slp-reading[data-slp-category="${kind}"]`).length,
    [id, category],
  );

describe('the local profile view with a scripted command', () => {
  let harness;
  let browser;
  const pageErrors = [];
  // Every call waits in `held` until the test answers it, unless `auto` answers it.
  const held = [];
  let auto = () => answer();

  before(async () => {
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    harness = await startHarness({
      commands: {
        selka_local_profile: (args) => {
          if (auto) return auto(args);
          return new Promise((resolve, fail) => held.push({ args, resolve, fail }));
        },
      },
    });
    browser = await launchBrowser({ viewport: { width: 1400, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  const sent = () => harness.calls.filter((call) => call.command === 'selka_local_profile').map((call) => call.args.request);

  async function open({ clocks = null } = {}) {
    harness.calls.length = 0;
    held.length = 0;
    auto = () => answer();
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    // A page of the harness's origin that is not the main page: the view alone.
    await page.goto(harness.url('/life-profile-test-page'), { waitUntil: 'load' });
    await page.setContent(`<!doctype html><html><head></head><body>${BODY}</body></html>`);
    await page.addStyleTag({ url: harness.url('/selka-life-profile.css') });
    await page.addStyleTag({ content: '.host { width: 900px; } .narrow { width: 600px; } #menu { width: 360px; }' });
    await page.addScriptTag({ url: harness.url('/selka-life-profile.js') });
    await page.evaluate((list) => {
      localStorage.clear();
      if (list) localStorage.setItem('selka.profile.clocks.v1', JSON.stringify(list));
    }, clocks);
    return page;
  }

  async function waitHeld(count) {
    assert.equal(await until(() => held.length, (length) => length >= count), count, `${count} held calls`);
  }

  async function settled(page) {
    await page.evaluate(() => window.view.whenIdle());
  }

  it('shows a refused request and a late or superseded answer as the newest request says', async () => {
    const cases = [
      {
        name: 'a rejected deny shows the failure and the reload button',
        async run(page) {
          await mountView(page);
          await settled(page);
          auto = () => { throw reject('LOCAL_PROFILE_STALE_GENERATION'); };
          await page.getByRole('button', { name: 'Stop local reading' }).first().click();
          await settled(page);
          const text = await surfaceText(page, 'home');
          assert.ok(text.includes(FAILED), text);
          assert.ok(text.includes('Reload local profile'), text);
          assert.equal(sent().at(-1).op, 'deny');
          assert.equal(sent().at(-1).expected_generation, 1);
        },
      },
      {
        name: 'a second action while one runs sends nothing',
        async run(page) {
          await mountView(page);
          await settled(page);
          auto = null;
          await page.getByRole('button', { name: 'Scrub selected local data' }).first().click();
          await waitHeld(1);
          const before = sent().length;
          await page.evaluate(() => {
            const form = document.querySelector('#home .slp-form');
            form.querySelector('input').value = '/home/owner/notes';
            form.requestSubmit();
          });
          const busy = await page.evaluate(() => document.querySelector('#home .slp-status').textContent);
          assert.equal(busy, 'Reading the requested native result…');
          held[0].resolve(answer({ generation: 2 }));
          await settled(page);
          assert.equal(sent().length, before);
          assert.deepEqual(sent().map((request) => request.op), ['get', 'refresh']);
        },
      },
      {
        name: 'an answer to an older request arriving late is ignored',
        async run(page) {
          auto = null;
          await mountView(page);
          await waitHeld(1);
          await page.evaluate(() => { window.second = window.view.refresh(); });
          await waitHeld(2);
          held[1].resolve(answer({ generation: 2 }));
          await page.evaluate(() => window.second);
          held[0].resolve(answer({ generation: 9, permission: 'DENY' }));
          // One page round trip after the late answer reached the page.
          await page.evaluate(() => window.view.ready);
          const text = await surfaceText(page, 'home');
          assert.ok(text.includes('Stop local reading'), text);
          assert.ok(!text.includes('Allow selected local reading'), text);
        },
      },
      {
        name: 'after dispose nothing remains and a late answer changes nothing',
        async run(page) {
          auto = null;
          await mountView(page);
          await waitHeld(1);
          await page.evaluate(() => window.view.dispose());
          held[0].resolve(answer());
          await page.evaluate(() => window.view.ready);
          const left = await page.evaluate(() => ({
            home: document.getElementById('home').childElementCount,
            menu: document.getElementById('menu').childElementCount,
            date: document.getElementById('date').childElementCount,
            cleared: window.cleared,
            refreshed: window.view.refresh(),
            updated: window.view.update({ ok: true }),
          }));
          assert.deepEqual(left, { home: 0, menu: 0, date: 0, cleared: [7], refreshed: {}, updated: false });
          assert.equal(sent().length, 1);
        },
      },
    ];
    for (const item of cases) {
      const page = await open();
      try {
        await item.run(page);
      } catch (error) {
        error.message = `${item.name}: ${error.message}`;
        throw error;
      } finally {
        await page.close();
      }
    }
  });

  it('is mounted by the page controller in its five hosts, and not in preview', async () => {
    const cases = [
      ['the page', '', { home: 1, life: 1, work: 1, clocks: 1, week: true }],
      ['the preview', '?preview=a68', { home: 0, life: 0, work: 0, clocks: 0, week: false }],
    ];
    for (const [name, query, expected] of cases) {
      harness.calls.length = 0;
      auto = () => answer();
      const page = await browser.newPage();
      page.on('pageerror', (error) => pageErrors.push(error.message));
      try {
        await harness.attach(page);
        await page.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
        await until(() => page.evaluate(() => document.body.dataset.selkaView || ''), (view) => view !== '');
        const read = () =>
          page.evaluate(() => ({
            home: document.querySelectorAll('#selka-profile-home > .slp').length,
            life: document.querySelectorAll('#selka-profile-life > .slp').length,
            work: document.querySelectorAll('#selka-profile-work > .slp').length,
            clocks: document.querySelectorAll('#selka-profile-clocks > .slp-clocks').length,
            week: /^Week \d+ · \d{4}$/.test(document.getElementById('selka-profile-week').textContent),
          }));
        assert.deepEqual(await until(read, (seen) => JSON.stringify(seen) === JSON.stringify(expected)), expected, name);
        if (!query) {
          await until(() => sent().length, (count) => count >= 1);
          assert.deepEqual(sent()[0], { op: 'get' }, name);
          const weatherReady = () =>
            page.evaluate(() =>
              Array.from(document.querySelectorAll('#selka-profile-home button')).some(
                (item) => item.textContent === 'Weather and forecast' && !item.disabled,
              ),
            );
          assert.equal(await until(weatherReady, Boolean), true, `${name}: the weather button is enabled`);
          const hint = await page.evaluate(async () => {
            const button = Array.from(document.querySelectorAll('#selka-profile-home button')).find(
              (item) => item.textContent === 'Weather and forecast',
            );
            button.click();
            const shown = document.querySelector('.slp-page-hint');
            return { text: shown ? shown.textContent : null, context: document.body.dataset.context };
          });
          assert.deepEqual(
            hint,
            { text: 'Open Weather in Modules, then choose its settings to approve the forecast connection.', context: 'today' },
            name,
          );
        } else {
          assert.equal(sent().length, 0, name);
        }
      } finally {
        await page.close();
      }
    }
  });

  it('caps readings per surface and refuses paths that are not absolute', async () => {
    const page = await open();
    auto = () => {
      const given = answer();
      given.data.profile.payments = payments(10);
      return given;
    };
    await mountView(page);
    await settled(page);
    const counts = [
      ['home', 3],
      ['life', 10],
      ['work', 10],
    ];
    for (const [host, expected] of counts) {
      assert.equal(await readingCount(page, host, 'payments'), expected, `payments on ${host}`);
    }
    const home = await surfaceText(page, 'home');
    assert.ok(home.includes('Local reading · People'), home);
    assert.ok(home.includes('Last local collection: ready · 2 files · 5 records'), home);

    const paths = [
      ['no leading slash', 'relative/notes', false],
      ['a parent step', '/home/owner/../root', false],
      ['a control character', '/home/owner/no\u0001tes', false],
      ['blank', '   ', false],
      ['an absolute path, trimmed', '  /home/owner/notes  ', true],
    ];
    for (const [name, typed, accepted] of paths) {
      const before = sent().length;
      await page.evaluate((value) => {
        const form = document.querySelector('#home .slp-form');
        form.querySelector('input').value = value;
        form.requestSubmit();
      }, typed);
      await settled(page);
      const text = await surfaceText(page, 'home');
      if (accepted) {
        assert.equal(sent().length, before + 1, name);
        assert.deepEqual(sent().at(-1), { op: 'select_source', path: '/home/owner/notes', expected_generation: 1 }, name);
      } else {
        assert.equal(sent().length, before, name);
        assert.ok(text.includes('Local profile unavailable · Choose an absolute local path.'), `${name}: ${text}`);
      }
    }
    await page.screenshot({ path: path.join(ARTEFACTS, 'surfaces.png'), fullPage: true });
    await page.close();
  });

  it('keeps the next path the owner types while the last one is being added, focus and all', async () => {
    const page = await open();
    await mountView(page);
    await settled(page);
    auto = null;
    const field = page.locator('#home .slp-form input');
    await field.fill('/home/owner/notes');
    await page.locator('#home .slp-form button[type="submit"]').click();
    await until(() => held.length, (n) => n === 1);
    // The answer arrives halfway through the next path.
    const next = page.locator('#home .slp-form input');
    await next.click();
    await next.pressSequentially('/home/owner/Doc');
    held.shift().resolve(answer());
    await settled(page);
    await page.keyboard.type('uments');
    assert.equal(await page.locator('#home .slp-form input').inputValue(), '/home/owner/Documents');
    auto = () => answer();
    await page.locator('#home .slp-form button[type="submit"]').click();
    await settled(page);
    assert.deepEqual(sent().filter((request) => request.op === 'select_source').map((request) => request.path), [
      '/home/owner/notes',
      '/home/owner/Documents',
    ]);
    await page.close();
  });

  it('keeps at most twelve clocks, ignores a refusing storage and draws the local time in saffron', async () => {
    const zones = Intl.supportedValuesOf('timeZone').filter((zone) => zone !== 'UTC').slice(0, 20);
    const stored = zones.map((zone) => ({ zone, country: '', label: zone }));
    const cases = [
      {
        name: 'twenty stored clocks load twelve and the thirteenth is refused',
        clocks: stored,
        storage: 'page',
        async run(page) {
          assert.equal(await page.locator('#menu .slp-clock').count(), 13);
          await page.locator('#menu summary', { hasText: 'Edit clocks' }).click();
          await page.getByLabel('IANA time zone').fill('Asia/Tokyo');
          await page.getByRole('button', { name: 'Add world clock' }).click();
          const note = await page.locator('#menu .slp-clock-edit .slp-note').textContent();
          assert.equal(note, 'Remove a clock before adding another.');
          assert.equal(await page.locator('#menu .slp-clock').count(), 13);
          await page.getByRole('button', { name: `Remove ${zones[0]}` }).click();
          const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('selka.profile.clocks.v1')).length);
          assert.equal(kept, 11);
        },
      },
      {
        name: 'a storage that throws is ignored',
        clocks: null,
        storage: 'throwing',
        async run(page) {
          assert.equal(await page.locator('#menu .slp-clock').count(), 1);
          await page.locator('#menu summary', { hasText: 'Edit clocks' }).click();
          await page.getByLabel('IANA time zone').fill('Asia/Tokyo');
          await page.getByLabel('Country code').fill('jp');
          await page.getByRole('button', { name: 'Add world clock' }).click();
          assert.equal(await page.locator('#menu .slp-clock').count(), 2);
          const row = await page.locator('#menu .slp-clock').nth(1).innerText();
          assert.ok(row.includes('\u{1F1EF}\u{1F1F5}') && row.includes('21:00'), row);
        },
      },
      {
        name: 'the local time is saffron and a narrow card is one column',
        clocks: null,
        storage: 'page',
        async run(page) {
          const styles = await page.evaluate(() => ({
            local: getComputedStyle(document.querySelector('.slp-clock-local .slp-clock-time')).color,
            other: document.querySelector('.slp-clock:not(.slp-clock-local)') === null,
            week: document.getElementById('date').textContent,
            narrow: getComputedStyle(document.querySelector('#work .slp-source')).gridTemplateColumns.split(' ').length,
            wide: getComputedStyle(document.querySelector('#home .slp-source')).gridTemplateColumns.split(' ').length,
          }));
          assert.deepEqual(styles, { local: LOCAL_SAFFRON, other: true, week: 'Week 1 · 2026', narrow: 1, wide: 2 });
          await page.evaluate(() => window.tick());
          assert.equal(await page.locator('.slp-clock-local .slp-clock-time').textContent(), '12:00');
          await page.getByRole('button', { name: 'More world clock settings' }).click();
          assert.equal(await page.evaluate(() => window.clocksOpened), true);
          await page.locator('#menu').screenshot({ path: path.join(ARTEFACTS, 'clocks.png') });
        },
      },
    ];
    for (const item of cases) {
      const page = await open({ clocks: item.clocks });
      try {
        await mountView(page, { storage: item.storage });
        await settled(page);
        await item.run(page);
      } catch (error) {
        error.message = `${item.name}: ${error.message}`;
        throw error;
      } finally {
        await page.close();
      }
    }
  });
});

describe('the local profile view on the real dispatcher', () => {
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    harness = await startHarness({ native: 'prepared' });
    browser = await launchBrowser({ viewport: { width: 1400, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  it('allows reading, adds a folder by its path, collects and shows the reading with its source', async () => {
    const folder = path.join(harness.userDir, 'home', 'notes');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'notes.md'), 'My name: Robin\n');

    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    await page.goto(harness.url('/life-profile-test-page'), { waitUntil: 'load' });
    await page.setContent(`<!doctype html><html><head></head><body>${BODY}</body></html>`);
    await page.addStyleTag({ url: harness.url('/selka-life-profile.css') });
    await page.addScriptTag({ url: harness.url('/selka-life-profile.js') });
    await mountView(page);
    const idle = () => page.evaluate(() => window.view.whenIdle());
    await idle();

    const steps = [
      ['allow', () => page.getByRole('button', { name: 'Allow selected local reading' }).first().click(), 'Stop local reading'],
      [
        'add the folder',
        async () => {
          await page.locator('#home .slp-form input').fill(folder);
          await page.locator('#home .slp-form button').click();
        },
        'notes · selected',
      ],
      ['collect', () => page.getByRole('button', { name: 'Scrub selected local data' }).first().click(), 'Local reading · notes'],
    ];
    for (const [name, act, shows] of steps) {
      await act();
      await idle();
      const text = await surfaceText(page, 'home');
      assert.ok(text.includes(shows), `${name}: ${text}`);
    }
    const title = await page.locator('#home .slp-reading-title').first().textContent();
    assert.equal(title, 'Robin');
    await page.screenshot({ path: path.join(ARTEFACTS, 'real-dispatcher.png'), fullPage: true });
    await page.close();
  });
});

describe("the local profile's hand-offs to the weather and clocks modules in every language", () => {
  const TABLES = path.join(__dirname, '..', '..', '..', 'tools', 'i18n', 'tables');
  const LANGUAGES = ['en', 'hi', 'zh', 'es', 'ar'];
  const tables = Object.fromEntries(LANGUAGES.map((code) => [code, JSON.parse(fs.readFileSync(path.join(TABLES, `${code}.json`), 'utf8'))]));
  // The line as the page shows it in `code`: its entry, else the line itself (English
  // holds only rewrites).
  const shownAs = (code, line) => tables[code][line] ?? line;
  const PLACE = { country: 'DE', postal: '10115', label: 'Flat', latitude: 52.53, longitude: 13.38 };
  const WEATHER_OFF = { status: 'off', enabled: false, place: null, snapshot: null, last_attempt: null, next_attempt_at: null };

  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    const modules = shippedModules();
    harness = await startHarness({
      commands: {
        selka_local_profile: () => {
          const given = answer();
          given.data.profile.place = fact('place', PLACE);
          return given;
        },
        selka_modules_list: () => modules,
        selka_module_transition: () => ({ ok: true }),
        selka_weather: () => ({ ...WEATHER_OFF, now: Math.floor(Date.now() / 1000) }),
      },
    });
    browser = await launchBrowser({ viewport: { width: 1400, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  // The main page started in `code` (the owner's stored pick), once the profile view and
  // both modules are drawn.
  async function openIn(code) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.addInitScript((chosen) => {
      localStorage.clear();
      localStorage.setItem('selka.language.v1', chosen);
    }, code);
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    const ready = () =>
      page.evaluate((weatherLine) => ({
        language: window.SelkaI18n.language,
        weather: !!document.querySelector('[data-selka-module-slot="selka.weather"] .lfw-card[data-lfw-state="off"]'),
        clocks: !!document.querySelector('[data-selka-module-slot="selka.clocks"] .lfk-world'),
        profile: Array.from(document.querySelectorAll('#selka-profile-home button')).some(
          (item) => item.textContent === weatherLine && !item.disabled,
        ),
      }), shownAs(code, 'Weather and forecast'));
    const expected = { language: code, weather: true, clocks: true, profile: true };
    assert.deepEqual(await until(ready, (seen) => JSON.stringify(seen) === JSON.stringify(expected), 3000), expected, `${code}: the page`);
    return page;
  }

  // Presses the profile's button shown as `line` in `host`.
  const press = (page, host, line) =>
    page.evaluate(([id, words]) => {
      Array.from(document.querySelectorAll(`#${id} button`)).find((item) => item.textContent === words).click();
    }, [host, line]);

  const hint = (page) => page.evaluate(() => document.querySelector('.slp-page-hint')?.textContent ?? null);

  it("opens the weather module's own settings sheet with the profile's place", async () => {
    for (const code of LANGUAGES) {
      const page = await openIn(code);
      try {
        await press(page, 'selka-profile-home', shownAs(code, 'Weather and forecast'));
        const sheet = () =>
          page.evaluate(() => {
            const form = document.querySelector('.lfw-dialog[open] .lfw-sheet');
            return form ? { find: form.querySelector('[name="place_find"]').value, label: form.querySelector('[name="label"]').value } : null;
          });
        assert.deepEqual(await until(sheet, Boolean), { find: '10115', label: 'Flat' }, `${code}: the weather sheet`);
        assert.equal(await hint(page), null, `${code}: no hint beside the weather card`);
      } finally {
        await page.close();
      }
    }
  });

  it("opens the clocks module's own picker", async () => {
    for (const code of LANGUAGES) {
      const page = await openIn(code);
      try {
        await press(page, 'selka-profile-clocks', shownAs(code, 'More world clock settings'));
        const picker = () => page.evaluate(() => document.getElementById('lfk-dialog')?.open === true);
        assert.equal(await until(picker, Boolean), true, `${code}: the clocks picker`);
        assert.equal(await hint(page), null, `${code}: no hint beside the clocks`);
      } finally {
        await page.close();
      }
    }
  });
});
