'use strict';
// Selka's presence in Chromium on fixture pages built here: the particle face's canvas
// size, its rim timing, its pause while the owner types and its still frame under
// reduced motion (Playwright's clock and emulateMedia); the evidence engine's helper
// list on a real face; and the weather sheet's prefill on a stand-in of the weather
// module's settings dialog.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { startPageServer } = require('../lib/main-page.js');
const { holdPageClock } = require('../lib/page-clock.js');

const SCRIPTS = ['selka-home-face.js', 'selka-consciousness.js', 'selka-profile-weather.js'];

// The Home face's host as the main page has it, 100 px wide, beside a text field and an
// orb with its caption.
const FACE_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>face</title></head>
<body>
<input id="field" aria-label="Anything">
<div id="lf-home-face" style="width:100px;height:100px"><canvas style="width:100px;height:100px;display:block"></canvas></div>
<div id="rail"><canvas id="orb" style="width:120px;height:120px;display:block"></canvas></div>
<script src="selka-home-face.js"></script>
<script src="selka-consciousness.js"></script>
</body></html>
`;

// The Home face as the main page holds it at load: inside the realm, hidden until the
// page shows it.
const HIDDEN_FACE_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>hidden face</title></head>
<body>
<section id="realm" hidden>
<div id="lf-home-face" style="width:100px;height:100px"><canvas style="width:100px;height:100px;display:block"></canvas></div>
</section>
<script src="selka-home-face.js"></script>
</body></html>
`;

// The Home face inside a disclosure of the page, above a long page: the places where a
// face is not on screen.
const PLACED_FACE_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>placed face</title></head>
<body style="margin:0">
<details id="part" open><summary>Selka</summary>
<section id="section">
<div id="lf-home-face" style="width:100px;height:100px"><canvas style="width:100px;height:100px;display:block"></canvas></div>
</section>
</details>
<div style="height:4000px"></div>
<script src="selka-home-face.js"></script>
</body></html>
`;

// The face page in a frame of a page with a text field of its own, as the setup
// companion's face sits in the main page.
const FRAMED_FACE_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>framed face</title></head>
<body>
<input id="outer" aria-label="Page field">
<iframe src="face.html" title="Face" style="width:300px;height:300px"></iframe>
</body></html>
`;

// Counts the page's animation frame requests, on top of the installed clock's.
function countFrameRequests() {
  const request = window.requestAnimationFrame.bind(window);
  window.frameRequests = 0;
  window.requestAnimationFrame = (callback) => {
    window.frameRequests += 1;
    return request(callback);
  };
}

// The weather module's settings dialog as far as the prefill reaches into it: the
// module's own marks on its settings button and its sheet.
const WEATHER_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>weather</title></head>
<body>
<div data-selka-module-slot="selka.weather"><button type="button" id="gear" aria-label="Weather settings" data-lfw-part="settings">*</button></div>
<dialog class="lfw-dialog" aria-label="Weather settings">
  <form class="lfw-sheet" method="dialog" data-lfw-part="sheet">
    <input name="place_find" aria-label="Place">
    <input name="label" aria-label="Label">
    <details id="coords"><summary>Coordinates</summary><input name="lat" aria-label="Latitude"><input name="lon" aria-label="Longitude"></details>
  </form>
</dialog>
<script src="selka-profile-weather.js"></script>
</body></html>
`;

function makeFixtureRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-presence-fixture-'));
  for (const file of SCRIPTS) fs.copyFileSync(path.join(uiDir(), file), path.join(root, file));
  fs.writeFileSync(path.join(root, 'face.html'), FACE_PAGE);
  fs.writeFileSync(path.join(root, 'weather.html'), WEATHER_PAGE);
  fs.writeFileSync(path.join(root, 'hidden-face.html'), HIDDEN_FACE_PAGE);
  fs.writeFileSync(path.join(root, 'placed-face.html'), PLACED_FACE_PAGE);
  fs.writeFileSync(path.join(root, 'framed-face.html'), FRAMED_FACE_PAGE);
  return root;
}

const faceStats = (page) => page.evaluate(() => window.SELKA_HOME_FACE.stats());

describe('presence on fixture pages', () => {
  let root;
  let server;
  let browser;
  const pageErrors = [];

  before(async () => {
    root = makeFixtureRoot();
    server = await startPageServer({ root });
    browser = await launchBrowser({ viewport: { width: 800, height: 600 }, deviceScaleFactor: 3, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  // Opens a fixture with the page's clock installed and paused just after load.
  async function open(file, { reducedMotion = 'no-preference', initScript = null } = {}) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.emulateMedia({ reducedMotion });
    await page.clock.install();
    if (initScript) await page.addInitScript(initScript);
    await page.goto(server.url(`/${file}`), { waitUntil: 'load' });
    await holdPageClock(page, 1000);
    return page;
  }

  // Runs the page's clock in steps of `step` ms until `predicate` holds of the face's
  // stats, for at most `limit` ms.
  async function runUntil(page, predicate, step = 16, limit = 2000) {
    for (let ran = 0; ran <= limit; ran += step) {
      const stats = await faceStats(page);
      if (predicate(stats)) return stats;
      await page.clock.runFor(step);
    }
    return faceStats(page);
  }

  it('gives a 100 px canvas at device scale 3 a 240 px buffer', async () => {
    const page = await open('face.html');
    const stats = await faceStats(page);
    assert.deepEqual([stats.width, stats.height], [240, 240]);
    assert.equal(await page.evaluate(() => window.devicePixelRatio), 3);
    await page.close();
  });

  it('lights the rim no sooner than 260 ms into work and drops it on the next frame', async () => {
    const page = await open('face.html');
    await page.evaluate(() => window.SELKA_HOME_FACE.setBase('working'));
    const host = await page.evaluate(() => document.getElementById('lf-home-face').getAttribute('data-rim'));
    assert.equal(host, 'on', 'data-rim follows the state at once');
    const early = await runUntil(page, (stats) => stats.rim === 'on', 16, 240);
    assert.equal(early.rim, 'off', 'no rim in the first 240 ms');
    await page.clock.runFor(300);
    assert.equal((await faceStats(page)).rim, 'on');
    const drawn = (await faceStats(page)).drawn;
    await page.evaluate(() => window.SELKA_HOME_FACE.setBase('rest'));
    const next = await runUntil(page, (stats) => stats.drawn > drawn);
    assert.deepEqual([next.drawn, next.rim, next.state], [drawn + 1, 'off', 'rest']);
    await page.close();
  });

  it('draws nothing while the owner types, then at most 5 frames a second until 2.5 s', async () => {
    const page = await open('face.html');
    await page.clock.runFor(500);
    assert.ok((await faceStats(page)).drawn > 2, 'the face runs before typing');
    await page.focus('#field');
    const before = (await faceStats(page)).drawn;
    for (const key of 'selka') {
      await page.keyboard.press(key);
      await page.clock.runFor(150);
    }
    await page.clock.runFor(440);
    assert.equal((await faceStats(page)).drawn, before, 'no frame while typing and for 600 ms after');
    await page.clock.runFor(1900);
    const resumed = (await faceStats(page)).drawn - before;
    assert.ok(resumed >= 5 && resumed <= 11, `resumed at the typing cap: ${resumed} frames in 1.9 s`);
    assert.equal(await page.evaluate(() => document.getElementById('field').value), 'selka');
    await page.close();
  });

  it('draws nothing for 600 ms after each press of the owner, then runs again', async () => {
    const page = await open('face.html');
    await page.clock.runFor(500);
    const before = (await faceStats(page)).drawn;
    assert.ok(before > 2, 'the face runs before the presses');
    for (let press = 0; press < 3; press += 1) {
      await page.mouse.click(400, 300);
      await page.clock.runFor(300);
    }
    await page.clock.runFor(290);
    assert.equal((await faceStats(page)).drawn, before, 'no frame while pressing and for 600 ms after');
    // A press a script makes is not the owner's: it yields nothing.
    await page.evaluate(() => document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
    await page.clock.runFor(1000);
    assert.ok((await faceStats(page)).drawn - before >= 5, 'the face runs again');
    await page.close();
  });

  it('draws nothing in a frame of the page while the owner types or presses in the page', async () => {
    const page = await open('framed-face.html');
    const frame = page.frames().find((f) => f.url().endsWith('/face.html'));
    const drawn = async () => (await frame.evaluate(() => window.SELKA_HOME_FACE.stats())).drawn;
    await page.clock.runFor(500);
    const before = await drawn();
    assert.ok(before > 2, 'the framed face runs before typing');
    await page.focus('#outer');
    for (const key of 'abc') {
      await page.keyboard.press(key);
      await page.clock.runFor(150);
    }
    await page.mouse.click(400, 500);
    await page.clock.runFor(590);
    assert.equal(await drawn(), before, 'no frame while the page takes keys and a press, and for 600 ms after');
    await page.clock.runFor(1000);
    assert.ok((await drawn()) - before >= 5, 'the framed face runs again');
    await page.close();
  });

  it('draws one still frame under reduced motion and runs no loop', async () => {
    const page = await open('face.html', { reducedMotion: 'reduce' });
    const start = await faceStats(page);
    assert.deepEqual([start.drawn, start.reduced, start.running], [1, true, false]);
    await page.clock.runFor(1000);
    assert.equal((await faceStats(page)).drawn, 1);
    await page.evaluate(() => window.SELKA_HOME_FACE.setBase('deep'));
    const deep = await faceStats(page);
    assert.deepEqual([deep.drawn, deep.rim, deep.running], [2, 'on', false], 'a new state is one still frame at once');
    await page.close();
  });

  it('draws nothing inside a hidden part of the page until that part shows', async () => {
    for (const reducedMotion of ['no-preference', 'reduce']) {
      const page = await open('hidden-face.html', { reducedMotion });
      await page.clock.runFor(500);
      const hidden = await faceStats(page);
      assert.deepEqual([hidden.drawn, hidden.running, hidden.state], [0, false, 'rest'], `${reducedMotion}: while hidden`);
      await page.evaluate(() => {
        document.getElementById('realm').hidden = false;
      });
      const shown = await runUntil(page, (stats) => stats.drawn > 0);
      assert.equal(shown.drawn > 0, true, `${reducedMotion}: the still frame once shown`);
      if (reducedMotion === 'reduce') {
        await page.clock.runFor(1000);
        assert.deepEqual([(await faceStats(page)).drawn, (await faceStats(page)).running], [1, false], 'reduced: one still frame, no loop');
      } else {
        const running = await runUntil(page, (stats) => stats.drawn > shown.drawn);
        assert.equal(running.drawn > shown.drawn, true, 'the face runs once shown');
      }
      await page.close();
    }
  });

  it('asks for no animation frame while the face is hidden, closed away or off screen', async () => {
    const places = [
      ['in a hidden part of the page', () => (document.getElementById('section').hidden = true)],
      ['in a closed part of the page', () => (document.getElementById('part').open = false)],
      ['scrolled off screen', () => window.scrollTo(0, 3000)],
      ['moved off screen', () => (document.getElementById('section').style.transform = 'translateX(-2000px)')],
    ];
    for (const [place, move] of places) {
      const page = await open('placed-face.html', { initScript: countFrameRequests });
      const shown = await runUntil(page, (stats) => stats.drawn > 2);
      assert.equal(shown.running, true, `${place}: the face runs while shown`);
      await page.evaluate(move);
      const stopped = await runUntil(page, (stats) => !stats.running);
      assert.equal(stopped.running, false, `${place}: the face stops`);
      const asked = await page.evaluate(() => window.frameRequests);
      await page.clock.runFor(2000);
      const after = await faceStats(page);
      assert.equal(await page.evaluate(() => window.frameRequests), asked, `${place}: animation frames requested`);
      assert.equal(after.drawn, stopped.drawn, `${place}: frames drawn`);
      await page.close();
    }
  });

  it('shows a failed helper as " · Failed" for 1,250 ms', async () => {
    const page = await open('face.html');
    await page.evaluate(() => {
      const engine = window.SelkaConsciousness.mount(document.getElementById('orb'));
      window.engineUnderTest = engine;
      engine.feed({ seq: 1, type: 'subagent.spawned', id: 'h1', work: 'search' });
      engine.feed({ seq: 2, type: 'subagent.spawned', id: 'h2', work: 'verify' });
    });
    const helpers = () => page.evaluate(() => {
      const list = document.querySelector('#rail .selka-presence-helpers');
      return list.hidden ? [] : Array.from(list.children, (item) => item.textContent);
    });
    await page.clock.runFor(100);
    assert.deepEqual(await helpers(), ['search', 'verify']);
    await page.evaluate(() => window.engineUnderTest.feed({ seq: 3, type: 'subagent.finished', id: 'h1', ok: false }));
    await page.clock.runFor(1200);
    assert.deepEqual(await helpers(), ['search · Failed', 'verify']);
    await page.clock.runFor(100);
    assert.deepEqual(await helpers(), ['verify']);
    const stats = await page.evaluate(() => window.engineUnderTest.stats());
    assert.equal(stats.particle.state, 'working', 'a live helper makes the face work');
    assert.ok(stats.frames > 0 && stats.px !== '0x0', JSON.stringify(stats));
    await page.close();
  });

  it('prefills the weather sheet without submitting it', async () => {
    const cases = [
      {
        name: 'a postal code only',
        place: { postal: ' 90210 ' },
        answer: true,
        fields: { place_find: '90210', label: 'Home', lat: '', lon: '' },
        open: false,
        inputs: ['place_find', 'lat', 'lon'],
      },
      {
        name: 'coordinates only',
        place: { latitude: 48.85, longitude: 2.35 },
        answer: true,
        fields: { place_find: '', label: 'Home', lat: '48.85', lon: '2.35' },
        open: true,
        inputs: ['lat', 'lon'],
      },
      {
        name: 'a city and out-of-range coordinates',
        place: { label: 'Lyon', latitude: 91, longitude: 2 },
        answer: true,
        fields: { place_find: 'Lyon', label: 'Lyon', lat: '', lon: '' },
        open: false,
        inputs: ['place_find', 'label', 'lat', 'lon'],
      },
      {
        name: 'a disabled settings button',
        disabled: true,
        place: { postal: '90210' },
        answer: false,
        fields: { place_find: '', label: 'Home', lat: '1', lon: '2' },
        open: false,
        inputs: [],
      },
    ];
    for (const c of cases) {
      const page = await browser.newPage();
      page.on('pageerror', (error) => pageErrors.push(error.message));
      await page.goto(server.url('/weather.html'), { waitUntil: 'load' });
      const result = await page.evaluate(({ place, disabled }) => {
        const dialog = document.querySelector('.lfw-dialog');
        const gear = document.getElementById('gear');
        gear.disabled = disabled === true;
        gear.addEventListener('click', () => dialog.show());
        const sheet = dialog.querySelector('.lfw-sheet');
        sheet.elements.label.value = 'Home';
        sheet.elements.lat.value = '1';
        sheet.elements.lon.value = '2';
        const inputs = [];
        let submitted = 0;
        sheet.addEventListener('input', (event) => inputs.push(event.target.name));
        sheet.addEventListener('submit', () => {
          submitted += 1;
        });
        const answer = window.SelkaProfileWeather.open(document.querySelector('[data-selka-module-slot="selka.weather"]'), place);
        const fields = {};
        for (const name of ['place_find', 'label', 'lat', 'lon']) fields[name] = sheet.elements[name].value;
        return {
          answer,
          fields,
          open: document.getElementById('coords').open,
          inputs,
          submitted,
          dialogOpen: dialog.open,
          focused: answer ? document.activeElement.name : null,
        };
      }, c);
      assert.equal(result.answer, c.answer, c.name);
      assert.deepEqual(result.fields, c.fields, `${c.name}: fields`);
      assert.equal(result.open, c.open, `${c.name}: coordinates section`);
      assert.deepEqual(result.inputs, c.inputs, `${c.name}: input events`);
      assert.equal(result.submitted, 0, `${c.name}: never submitted`);
      assert.equal(result.dialogOpen, c.answer, `${c.name}: dialog`);
      if (c.answer) assert.equal(result.focused, 'place_find', `${c.name}: focus`);
      await page.close();
    }
  });
});
