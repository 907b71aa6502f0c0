'use strict';
// The clocks module's pure members and its zone table: ISO weeks across year ends,
// flags, what survives of a stored clock list, what a picker query finds, and the
// generator that makes the table from tzdata's files.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts, plain } = require('../lib/load-script.js');
const { buildTable, renderScript } = require('../../../tools/clock_zones/make_clock_zones.js');

const DATA = 'modules/selka.clocks/payload/lf-clocks-data.js';
const window = loadScripts([DATA, 'modules/selka.clocks/payload/lf-clocks.js']);
const { LFClocks, LFCLK_ZONES } = window;
const zones = new Set(LFCLK_ZONES.map((row) => row[1]));

describe('clocks module, pure members', () => {
  it('gives the ISO week-year and week of the local calendar date', () => {
    const cases = [
      { name: '31 Dec 2024 is week 1 of 2025', date: [2024, 11, 31], want: { year: 2025, week: 1 } },
      { name: '1 Jan 2027 is week 53 of 2026', date: [2027, 0, 1], want: { year: 2026, week: 53 } },
      { name: '28 Dec 2026 is in week 53', date: [2026, 11, 28], want: { year: 2026, week: 53 } },
      { name: '28 Dec 2025 (a Sunday) ends week 52', date: [2025, 11, 28], want: { year: 2025, week: 52 } },
      { name: '29 Dec 2025 starts week 1 of 2026', date: [2025, 11, 29], want: { year: 2026, week: 1 } },
      { name: '4 Jan is always week 1', date: [2021, 0, 4], want: { year: 2021, week: 1 } },
      { name: '3 Jan 2021 belongs to 2020', date: [2020 + 1, 0, 3], want: { year: 2020, week: 53 } },
      { name: 'a mid-year Monday', date: [2026, 5, 15], want: { year: 2026, week: 25 } },
      { name: 'late in the evening', date: [2024, 11, 31, 23, 59], want: { year: 2025, week: 1 } },
    ];
    for (const { name, date, want } of cases) assert.deepEqual(plain(LFClocks.isoWeek(new Date(...date))), want, name);
    assert.equal(LFClocks.isoWeek(new Date(NaN)), null, 'invalid date');
    assert.equal(LFClocks.isoWeek('2026-01-01'), null, 'not a date');
  });

  it('shows a flag only for two upper-case letters', () => {
    const cases = [
      { name: 'GB', code: 'GB', want: '\u{1F1EC}\u{1F1E7}' },
      { name: 'JP', code: 'JP', want: '\u{1F1EF}\u{1F1F5}' },
      { name: 'lower case', code: 'gb', want: '' },
      { name: 'three letters', code: 'GBR', want: '' },
      { name: 'digits', code: '12', want: '' },
      { name: 'empty', code: '', want: '' },
      { name: 'not text', code: null, want: '' },
    ];
    for (const { name, code, want } of cases) assert.equal(LFClocks.flag(code), want, name);
  });

  it('keeps only table zones of a stored list, each once, six at most', () => {
    const cases = [
      { name: 'nothing stored', stored: null, want: [] },
      { name: 'not JSON', stored: '[Europe/London', want: [] },
      { name: 'not a list', stored: '{"0":"Europe/London"}', want: [] },
      { name: 'a text', stored: '"Europe/London"', want: [] },
      { name: 'in order', stored: '["Asia/Tokyo","Europe/London"]', want: ['Asia/Tokyo', 'Europe/London'] },
      { name: 'unknown zone dropped', stored: '["Mars/Olympus","Europe/London","UTC"]', want: ['Europe/London'] },
      { name: 'non-texts dropped', stored: '[1,null,["Europe/London"],"Asia/Tokyo"]', want: ['Asia/Tokyo'] },
      { name: 'duplicates dropped', stored: '["Asia/Tokyo","Asia/Tokyo","Europe/London"]', want: ['Asia/Tokyo', 'Europe/London'] },
      {
        name: 'first six',
        stored: JSON.stringify(['Asia/Tokyo', 'Europe/London', 'Europe/Paris', 'America/New_York', 'Australia/Sydney', 'Asia/Kolkata', 'Europe/Berlin']),
        want: ['Asia/Tokyo', 'Europe/London', 'Europe/Paris', 'America/New_York', 'Australia/Sydney', 'Asia/Kolkata'],
      },
    ];
    for (const { name, stored, want } of cases) assert.deepEqual(plain(LFClocks.parseChosen(stored, zones)), want, name);
  });

  it('finds places by city, country or zone in any case, from two characters', () => {
    const found = (query, chosen = []) => plain(LFClocks.searchZones(LFCLK_ZONES, query, chosen)).map((row) => row[1]);
    const cases = [
      { name: 'one character', query: 'l', check: (zonesFound) => zonesFound.length === 0 },
      { name: 'one character with spaces', query: '  l ', check: (zonesFound) => zonesFound.length === 0 },
      { name: 'city in upper case', query: 'LONDON', check: (zonesFound) => zonesFound.includes('Europe/London') },
      { name: 'country', query: 'japan', check: (zonesFound) => zonesFound.length === 1 && zonesFound[0] === 'Asia/Tokyo' },
      { name: 'zone name', query: 'europe/par', check: (zonesFound) => zonesFound.includes('Europe/Paris') },
      { name: 'city with a space', query: 'new york', check: (zonesFound) => zonesFound.includes('America/New_York') },
      { name: 'at most eight', query: 'america', check: (zonesFound) => zonesFound.length === 8 },
      { name: 'nothing', query: 'zzzz', check: (zonesFound) => zonesFound.length === 0 },
    ];
    for (const { name, query, check } of cases) assert.ok(check(found(query)), `${name}: ${JSON.stringify(found(query))}`);
    assert.deepEqual(found('japan', ['Asia/Tokyo']), [], 'a chosen zone is not offered again');
  });
});

describe('clocks zone table and its generator', () => {
  const ISO = '# comment\nGB\tBritain (UK)\nFR\tFrance\nAX\tÅland Islands\nUS\tUnited States\n';

  it('makes sorted rows with city labels from tzdata lines', () => {
    const zoneTab = [
      '# TZ zone descriptions',
      'US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)',
      'GB\t+513030-0000731\tEurope/London',
      'FR\t+4852+00220\tEurope/Paris',
      'AX\t+6006+01957\tEurope/Mariehamn',
      'US\t+394421-1045903\tAmerica/Denver\tMountain (most areas)',
      'US\t+415100-0873900\tAmerica/Indiana/Knox',
      '',
    ].join('\n');
    assert.deepEqual(buildTable(zoneTab, ISO), [
      ['AX', 'Europe/Mariehamn', 'Mariehamn', 'Åland Islands'],
      ['GB', 'Europe/London', 'London', 'Britain (UK)'],
      ['FR', 'Europe/Paris', 'Paris', 'France'],
      ['US', 'America/Denver', 'Denver', 'United States'],
      ['US', 'America/Indiana/Knox', 'Knox', 'United States'],
      ['US', 'America/New_York', 'New York', 'United States'],
    ]);
  });

  it('refuses sources it cannot trust', () => {
    const cases = [
      { name: 'unknown country', zoneTab: 'DE\t+5230+01322\tEurope/Berlin\n', iso: ISO, message: /unknown country code DE/ },
      { name: 'zone twice', zoneTab: 'FR\t+4852+00220\tEurope/Paris\nFR\t+4852+00220\tEurope/Paris\n', iso: ISO, message: /listed twice/ },
      { name: 'no zone', zoneTab: '# nothing\n', iso: ISO, message: /no zone/ },
      { name: 'zone without a region', zoneTab: 'FR\t+4852+00220\tParis\n', iso: ISO, message: /malformed/ },
      { name: 'lower-case code', zoneTab: 'fr\t+4852+00220\tEurope/Paris\n', iso: ISO, message: /malformed/ },
      { name: 'broken country line', zoneTab: 'FR\t+4852+00220\tEurope/Paris\n', iso: 'FRA\tFrance\n', message: /iso3166/ },
    ];
    for (const { name, zoneTab, iso, message } of cases) assert.throws(() => buildTable(zoneTab, iso), message, name);
  });

  it('writes a table the page can load', () => {
    const script = renderScript([['FR', 'Europe/Paris', 'Paris', 'France']]);
    const page = {};
    require('node:vm').runInNewContext(script, { window: page });
    assert.deepEqual(plain(page.LFCLK_ZONES), [['FR', 'Europe/Paris', 'Paris', 'France']]);
    assert.ok(Object.isFrozen(page.LFCLK_ZONES) && Object.isFrozen(page.LFCLK_ZONES[0]));
  });

  it('ships a sorted table of distinct zones with two-letter codes', () => {
    const collator = new Intl.Collator('en', { sensitivity: 'base' });
    assert.ok(LFCLK_ZONES.length > 0);
    assert.equal(zones.size, LFCLK_ZONES.length, 'no zone repeated');
    for (let i = 0; i < LFCLK_ZONES.length; i += 1) {
      const row = LFCLK_ZONES[i];
      assert.ok(row.length === 4 && /^[A-Z]{2}$/.test(row[0]) && !row[2].includes('_'), JSON.stringify(row));
      if (i > 0) {
        const before = LFCLK_ZONES[i - 1];
        const order = collator.compare(before[3], row[3]) || collator.compare(before[2], row[2]);
        assert.ok(order <= 0, `${JSON.stringify(before)} before ${JSON.stringify(row)}`);
      }
    }
  });
});
