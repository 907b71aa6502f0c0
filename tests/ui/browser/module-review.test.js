'use strict';
// The review card for modules shipped after setup (selka-module-review.js) in Chromium,
// with a scripted preview and review, the saved place of onboarding and the shell's
// event subscription, under Playwright's clock for the echo guard: what the card says,
// the prefilled place, the review of exactly what was drawn, a failed review, the
// guard's 2 s window, and a dispose whose stop function arrives late.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { until } = require('../lib/poll.js');

const START = new Date('2026-12-14T10:00:00Z').getTime();
const PAGE = '<!doctype html><html lang="en"><body><div id="review"></div></body></html>';

const addition = (id, permissions, extra = {}) => ({
  module_id: id, display_name: id, module_version: '1.0.0', module_sha256: 'c'.repeat(64),
  permissions, asset_count: 2, verified: true, ...extra,
});
const WEATHER = addition('selka.weather', ['weather.local_profile', 'weather.provider_after_owner_enable', 'network:api.forecast.example']);
const NOTES = addition('selka.notes_app-v2', ['filesystem-write:notes folder', 'authority:NONE', 'mystery:thing\u0001here']);
const preview = (additions, changes) => ({ ok: true, core: { phase: 'COMPLETE', additions, permission_changes: changes } });

// `window.answers` scripts each command: a value, or a list taken one per call;
// {reject} rejects. `window.listenStop` holds the stop function back until released.
async function openPage(browser) {
  const page = await browser.newPage();
  await page.clock.install({ time: START });
  await page.setContent(PAGE);
  await page.addScriptTag({ path: path.join(uiDir(), 'selka-module-review.js') });
  await page.evaluate(() => {
    window.calls = [];
    window.answers = {};
    window.handlers = [];
    window.stopped = 0;
    window.reviewed = [];
    window.holdStop = false;
    window.releaseStop = null;
    window.reviewInvoke = (name, args) => {
      window.calls.push({ name, args: structuredClone(args) });
      const key = name === 'selka_core_request' ? args.request.action : name;
      let given = window.answers[key];
      if (Array.isArray(given)) given = given.length > 1 ? given.shift() : given[0];
      if (given === undefined) return Promise.reject(`Command ${name} not found`);
      if (given.reject !== undefined) return Promise.reject(given.reject);
      return Promise.resolve(structuredClone(given));
    };
    window.reviewListen = (event, handler) => {
      window.handlers.push({ event, handler });
      const stop = () => {
        window.stopped += 1;
      };
      if (!window.holdStop) return Promise.resolve(stop);
      return new Promise((resolve) => {
        window.releaseStop = () => resolve(stop);
      });
    };
  });
  return page;
}

async function mount(page, answers) {
  await page.evaluate((given) => {
    Object.assign(window.answers, given);
    window.card = window.SelkaModuleReview.mount(document.getElementById('review'), {
      invoke: window.reviewInvoke,
      listen: window.reviewListen,
      onReviewed: (reviewed) => window.reviewed.push(reviewed),
    });
  }, answers);
}

const card = (page) =>
  page.evaluate(() => {
    const host = document.getElementById('review');
    const field = host.querySelector('input');
    return {
      hidden: host.hidden,
      label: host.getAttribute('aria-label'),
      lines: Array.from(host.querySelectorAll('h2, h3, p, li, label > span, button'), (n) => n.textContent),
      place: field ? field.value : null,
      skipped: Array.from(host.querySelectorAll('[data-i18n-skip]'), (n) => n.textContent),
    };
  });

const previews = (page) => page.evaluate(() => window.calls.filter((c) => c.name === 'selka_core_request' && c.args.request.action === 'preview_additions').length);

describe('the module review card', () => {
  let browser;
  const pages = [];
  const pageErrors = [];

  before(async () => {
    browser = await launchBrowser({ viewport: { width: 900, height: 800 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    assert.deepEqual(pageErrors, []);
  });

  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });

  async function open() {
    const page = await openPage(browser);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    pages.push(page);
    return page;
  }

  it('says each permission in plain words', async () => {
    const page = await open();
    const cases = [
      ['clocks.local_store', 'Keeps your world clock choices on this computer.'],
      ['weather.local_profile', 'Keeps your weather place and the last forecast on this computer.'],
      ['weather.provider_after_owner_enable', 'Connects to the weather forecast service only after you turn it on.'],
      ['network:api.example:443', 'Connects to api.example:443 only after you turn it on.'],
      ['filesystem-write:exports', 'Saves exports on this computer.'],
      ['local_storage:settings', 'Keeps its settings on this computer.'],
      ['authority:NONE', 'Gets no authority to act for you.'],
      ['authority:ALL', 'authority:ALL'],
      ['mystery\u0007kind', 'mystery kind'],
      [null, ''],
      ['x'.repeat(250), 'x'.repeat(200)],
    ];
    for (const [permission, expected] of cases) {
      assert.equal(await page.evaluate((given) => window.SelkaModuleReview.say(given), permission), expected, String(permission));
    }
  });

  it('stays empty and hidden without additions, and when the preview fails', async () => {
    const cases = [
      { name: 'no additions', answer: preview([], []) },
      { name: 'additions not a list', answer: preview(null, null) },
      { name: 'a failed preview', answer: { ok: false, error: 'CORE_BUNDLES_UNAVAILABLE' } },
      { name: 'a rejected preview', answer: { reject: 'Module registry lock failed.' } },
    ];
    for (const c of cases) {
      const page = await open();
      await mount(page, { preview_additions: c.answer });
      await until(() => previews(page), (n) => n === 1);
      const shown = await until(() => card(page), (v) => v.hidden === true);
      assert.deepEqual(shown, { hidden: true, label: null, lines: [], place: null, skipped: [] }, c.name);
    }
  });

  it('lists what a changed module may do, and says when a module keeps its permissions', async () => {
    const page = await open();
    await mount(page, { preview_additions: preview([NOTES, addition('selka.clocks', ['clocks.local_store'])], ['selka.notes_app-v2']) });
    const shown = await until(() => card(page), (v) => v.lines.length > 0);
    assert.deepEqual(shown, {
      hidden: false,
      label: 'New on your computer',
      lines: [
        'New on your computer',
        'Notes app v2', 'Saves notes folder on this computer.', 'Gets no authority to act for you.', 'mystery:thing here',
        'World clocks', 'Permissions already reviewed. This update keeps the same permissions.',
        'Nothing turns on until you allow it. You can turn it off again.',
        'Review and allow',
      ],
      place: null,
      skipped: ['Notes app v2', 'Saves notes folder on this computer.', 'mystery:thing here'],
    });
  });

  it('prefills a saved postal code, never a city, and reviews exactly what it drew', async () => {
    const cases = [
      { name: 'ZIP+4', location: ' 12345-6789 ', place: '12345-6789' },
      { name: 'a city', location: 'Springfield', place: '' },
      { name: 'no saved place', location: undefined, place: '' },
    ];
    for (const c of cases) {
      const page = await open();
      const onboarding = c.location === undefined ? { reject: 'ONBOARDING_UNAVAILABLE' } : { ok: true, data: { preferences: { location: c.location } } };
      await mount(page, { preview_additions: preview([WEATHER], null), selka_onboarding: onboarding, review_additions: preview([], []) });
      const shown = await until(() => card(page), (v) => v.place !== null);
      assert.equal(shown.place, c.place, c.name);
      assert.deepEqual(shown.lines.slice(-3), ['Nothing turns on until you allow it. You can turn it off again.', 'Your ZIP or city (optional)', 'Review and set up weather'], c.name);
      await page.fill('#review input', ' 02139 ');
      await page.click('#review button');
      const after = await until(() => page.evaluate(() => window.reviewed), (v) => v.length === 1);
      assert.deepEqual(after, [{ weather: true, postal: '02139' }], c.name);
      const review = await page.evaluate(() => window.calls.find((call) => call.args.request && call.args.request.action === 'review_additions').args);
      assert.deepEqual(review, { request: { action: 'review_additions', acknowledged: true, reviewed: [WEATHER] } }, c.name);
      assert.equal((await card(page)).hidden, true, c.name);
    }
  });

  it('keeps the card with the failure code under it, and the next preview shows the new additions', async () => {
    const page = await open();
    await mount(page, {
      preview_additions: [preview([WEATHER], null), preview([NOTES], null)],
      selka_onboarding: { ok: true, data: {} },
      review_additions: [{ ok: false, error: 'CORE_BUNDLED_PREVIEW_CHANGED' }],
    });
    await until(() => card(page), (v) => v.lines.length > 0);
    await page.click('#review button');
    const failed = await until(() => card(page), (v) => v.lines.includes('CORE_BUNDLED_PREVIEW_CHANGED'));
    assert.equal(failed.lines.at(-1), 'CORE_BUNDLED_PREVIEW_CHANGED');
    assert.equal(await page.isEnabled('#review button'), true);
    await page.evaluate(() => window.card.refresh());
    const next = await until(() => card(page), (v) => v.lines.includes('Notes app v2'));
    assert.equal(next.lines[1], 'Notes app v2');
    assert.deepEqual(await page.evaluate(() => window.reviewed), []);
  });

  it('takes a change event within 2 s of its own preview as that preview\'s echo', async () => {
    const page = await open();
    await page.clock.pauseAt(START + 60_000);
    await mount(page, { preview_additions: preview([], []) });
    await until(() => page.evaluate(() => window.handlers.length), (n) => n === 1);
    await until(() => previews(page), (n) => n === 1);
    const fire = () => page.evaluate(() => window.handlers[0].handler());
    const cases = [
      { name: '1 s after the preview ended', advance: 1000, previews: 1 },
      { name: '3 s after the preview ended', advance: 2000, previews: 2 },
    ];
    for (const c of cases) {
      await page.clock.runFor(c.advance);
      await fire();
      assert.equal(await until(() => previews(page), (n) => n === c.previews), c.previews, c.name);
    }
    assert.equal(await page.evaluate(() => window.handlers[0].event), 'selka-modules-changed');
  });

  it('stops listening on dispose, even when the stop function arrives later', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.holdStop = true;
    });
    await mount(page, { preview_additions: preview([WEATHER], null), selka_onboarding: { ok: true, data: {} } });
    await until(() => card(page), (v) => v.lines.length > 0);
    await until(() => page.evaluate(() => typeof window.releaseStop), (v) => v === 'function');
    await page.evaluate(() => window.card.dispose());
    assert.equal(await page.evaluate(() => [document.getElementById('review').children.length, window.stopped].join()), '0,0');
    await page.evaluate(() => window.releaseStop());
    assert.equal(await until(() => page.evaluate(() => window.stopped), (n) => n === 1), 1);
    assert.equal(await page.evaluate(() => window.SelkaModuleReview.mount(null, { invoke: window.reviewInvoke })), undefined);
  });
});
