'use strict';
// The real page in each of the picker's other languages (zh, hi, es, ar), through the
// harness with scripted commands: the lines views write under `data-i18n-skip` or
// around owner data still follow the language (the clocks box's "Clocks" and "+1d",
// the profile's "Show clock …"), the calendar's date box shows the day in the chosen
// language, and Arabic does not mix Arabic-Indic and Western digits in one view.
//
// These lines escaped the catalogue's own check: the collector sees only what the layer
// would look up, and a line under `data-i18n-skip` it never looks up.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const { moduleList, moduleRow } = require('../lib/module-map-fixture.js');
const { answer, fact } = require('../lib/life-profile-fixture.js');
const { startHarness } = require('../harness');

const TABLES = {
  zh: require('../../../tools/i18n/tables/zh.json'),
  hi: require('../../../tools/i18n/tables/hi.json'),
  es: require('../../../tools/i18n/tables/es.json'),
  ar: require('../../../tools/i18n/tables/ar.json'),
};
// 20:00 in Lisbon, already the next day in Tokyo.
const AT = new Date('2026-12-15T20:00:00Z');
const CLOCKS_ENTRIES = ['payload/lf-clocks.css', 'payload/lf-clocks-data.js', 'payload/lf-clocks.js'];

function clocksRow() {
  const files = Object.fromEntries(CLOCKS_ENTRIES.map((file) => [file, 'b'.repeat(64)]));
  return moduleRow('selka.clocks', 'b', { state: 'ACTIVE' }, { entrypoints: { service: '', ui: CLOCKS_ENTRIES }, files });
}

function profileAnswer() {
  const reply = answer();
  reply.data.profile.timezones = [fact('tz-lisbon', { zone: 'Europe/Lisbon', country: 'PT', label: 'Europe/Lisbon' })];
  return reply;
}

// What the views show, read from the page: each line with where it stands.
const read = (page) =>
  page.evaluate(() => {
    const text = (selector) => document.querySelector(selector)?.textContent.trim() ?? null;
    const suggestion = document.querySelector('.slp-suggestion button');
    return {
      clocksButton: text('.lfk-add'),
      clocksName: text('.lfk-other .lfk-name'),
      clocksLabel: document.querySelector('.lfk-add')?.getAttribute('aria-label') ?? null,
      showClock: suggestion ? suggestion.firstChild.textContent.trim() : null,
      showClockPlace: suggestion ? suggestion.querySelector('span')?.textContent.trim() ?? null : null,
      dateShown: text('.selka-calendar-date-shown'),
      dateInput: document.getElementById('selka-calendar-date')?.value ?? null,
      // Every digit the Home view shows, visible or not.
      homeDigits: (document.getElementById('panel-today')?.innerText ?? '') + (document.querySelector('.lfk-world')?.innerText ?? ''),
      // The numbering the page's dates and numbers are written in: an engine whose ICU
      // gives Arabic Arabic-Indic digits by default would otherwise put them beside the
      // Western digits of every count the views write.
      numbering: new Intl.DateTimeFormat(window.SelkaTimeFormat.locale()).resolvedOptions().numberingSystem,
      expectedDate: window.SelkaTimeFormat.format(new Date(`${document.getElementById('selka-calendar-date').value}T12:00:00`), 'dateShort'),
    };
  });

describe('the page in every language', () => {
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    harness = await startHarness({
      commands: {
        selka_modules_list: () => moduleList(clocksRow()),
        selka_module_transition: () => ({ ok: true }),
        selka_local_profile: () => profileAnswer(),
      },
    });
    browser = await launchBrowser({ viewport: { width: 1500, height: 950 }, locale: 'en-US', timezoneId: 'Europe/Lisbon' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  it('shows each view-written line in the chosen language, the date box too, with one kind of digits', async () => {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.clock.install({ time: AT });
    // The clocks module's stored choice, in the top document only.
    await page.addInitScript(() => {
      if (window.top === window) localStorage.setItem('lf.worldclocks.v1', JSON.stringify(['Asia/Tokyo']));
    });
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await setSetupAside(page);
    await showView(page, 'view-realm');
    await page.evaluate(() => window.SelkaCalendar.update(null));
    const english = await until(() => read(page), (seen) => seen.clocksName !== null && seen.showClock !== null && seen.dateShown !== null);
    assert.equal(english.clocksButton, 'Clocks');
    assert.equal(english.clocksName, 'Tokyo +1d');
    assert.equal(english.showClock, 'Show clock');
    assert.equal(english.dateShown, english.expectedDate);
    // The code's own words never reach the owner, in text or in a tooltip.
    const internal = await until(
      () =>
        page.evaluate(() => {
          const kill = document.getElementById('selka-kill');
          const shown = [document.body.innerText, ...Array.from(document.querySelectorAll('[title], [aria-label]'), (node) => `${node.title} ${node.getAttribute('aria-label') || ''}`)];
          return { settled: !!kill && kill.title !== '', words: shown.join('\n').match(/kill kit|canonical 6000 atoms/gi) || [] };
        }),
      (seen) => seen.settled,
    );
    assert.deepEqual(internal.words, []);

    for (const code of ['zh', 'hi', 'es', 'ar']) {
      const table = TABLES[code];
      await page.evaluate((language) => window.SelkaI18n.setLanguage(language), code);
      const seen = await until(() => read(page), (now) => now.showClock === table['Show clock'] && now.clocksButton === table.Clocks);
      const cases = [
        { name: 'the clocks button', shown: seen.clocksButton, want: table.Clocks },
        { name: 'the clocks button name', shown: seen.clocksLabel, want: table['Add or remove world clocks'] },
        { name: "a clock a day ahead", shown: seen.clocksName, want: `Tokyo ${table['+1d']}` },
        { name: "the profile's clock suggestion", shown: seen.showClock, want: table['Show clock'] },
        { name: "the suggestion's place, as written", shown: seen.showClockPlace, want: 'Europe/Lisbon' },
        { name: 'the calendar date box', shown: seen.dateShown, want: seen.expectedDate },
      ];
      for (const c of cases) assert.equal(c.shown, c.want, `${code}: ${c.name}`);
      assert.notEqual(seen.dateShown, english.dateShown, `${code}: the date box is not the English date`);
      assert.equal(seen.numbering, 'latn', `${code}: the dates' digits are the counts' digits`);
      const arabicIndic = /[\u0660-\u0669\u06f0-\u06f9]/.test(seen.homeDigits);
      const western = /[0-9]/.test(seen.homeDigits);
      assert.ok(!(arabicIndic && western), `${code}: one kind of digits in the Home view`);
    }
    await page.close();
  });
});
