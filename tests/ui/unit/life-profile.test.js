'use strict';
// The local profile view's pure core: what `admit` lets through, the ISO week, flags and
// the clock rows.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const profile = require('../../../ui/selka-life-profile.js');
const { answer, fact, SHA } = require('../lib/life-profile-fixture.js');

describe('admit', () => {
  const cases = [
    ['an allowed answer keeps its name', (a) => a, (s) => assert.equal(s.profile.name.value, 'Ada')],
    ['not ok is refused', (a) => Object.assign(a, { ok: false }), (s) => assert.equal(s, null)],
    ['another schema is refused', (a) => { a.data.schema = 'other'; return a; }, (s) => assert.equal(s, null)],
    ['another consent version is refused', (a) => { a.data.permission_version = 'v0'; return a; }, (s) => assert.equal(s, null)],
    ['a fractional generation is refused', (a) => { a.data.generation = 1.5; return a; }, (s) => assert.equal(s, null)],
    ['a negative generation is refused', (a) => { a.data.generation = -1; return a; }, (s) => assert.equal(s, null)],
    ['an unknown permission is refused', (a) => { a.data.permission = 'MAYBE'; return a; }, (s) => assert.equal(s, null)],
    [
      'DENY keeps sources and shows no readings',
      (a) => { a.data.permission = 'DENY'; return a; },
      (s) => {
        assert.equal(s.sources.length, 2);
        assert.equal(s.profile.name, null);
        assert.deepEqual(s.profile.payments, []);
      },
    ],
    [
      'a fact naming a disabled source is dropped',
      (a) => { a.data.profile.payments = [fact('p1', { title: 'Rent', due_date: '2026-01-01', status: 'PAID' }, 'off')]; return a; },
      (s) => assert.deepEqual(s.profile.payments, []),
    ],
    [
      'a fact naming an unknown source is dropped',
      (a) => { a.data.profile.name = fact('n', 'Ada', 'ghost'); return a; },
      (s) => assert.equal(s.profile.name, null),
    ],
    [
      '64 provenance entries pass',
      (a) => { a.data.profile.name = fact('n', 'Ada', 'src', 64); return a; },
      (s) => assert.equal(s.profile.name.provenance.length, 64),
    ],
    [
      '65 provenance entries fail',
      (a) => { a.data.profile.name = fact('n', 'Ada', 'src', 65); return a; },
      (s) => assert.equal(s.profile.name, null),
    ],
    [
      'a record reference below an observed one matches after "#"',
      (a) => { a.data.profile.name = fact('n', 'Ada', 'src', 1, 'people.json#3'); return a; },
      (s) => assert.equal(s.profile.name.value, 'Ada'),
    ],
    [
      'a record reference only sharing a prefix does not match',
      (a) => { a.data.profile.name = fact('n', 'Ada', 'src', 1, 'people.json3'); return a; },
      (s) => assert.equal(s.profile.name, null),
    ],
    [
      'a source without a label is not taken',
      (a) => { a.data.sources[0].label = ' '; return a; },
      (s) => { assert.equal(s.sources.length, 1); assert.equal(s.profile.name, null); },
    ],
    [
      'a failed refresh is not taken',
      (a) => { a.data.last_refresh.status = 'FAILED'; return a; },
      (s) => assert.equal(s.last_refresh, null),
    ],
  ];
  for (const [name, change, check] of cases) {
    it(name, () => check(profile.admit(change(answer()))));
  }

  const values = [
    ['name', '  ', false],
    ['name', 'x'.repeat(161), false],
    ['name', 'Ada\u0007', false],
    ['name', 'Ada\tLovelace', true],
    ['place', { country: 'GB', postal: 'N1', label: 'London', latitude: 51.5, longitude: -0.1 }, true],
    ['place', { country: 'gb', postal: '', label: '', latitude: null, longitude: null }, false],
    ['place', { country: '', postal: '', label: '', latitude: 91, longitude: null }, false],
    ['place', { country: '', postal: '', label: '', latitude: null, longitude: 180 }, true],
    ['family', { name: 'Bea', relation: null }, true],
    ['family', { name: '', relation: 'sister' }, false],
    ['interests', { topic: 'chess', label: '' }, true],
    ['interests', { topic: 'chess' }, false],
    ['payments', { title: 'Rent', due_date: '2024-02-29', status: 'RECORDED' }, true],
    ['payments', { title: 'Rent', due_date: '2023-02-29', status: 'RECORDED' }, false],
    ['payments', { title: 'Rent', due_date: '2024-02-01', status: 'LATE' }, false],
    ['events', { title: 'Talk', start: '2026-03-01T09:00:00Z', end: null, timezone: 'Europe/Paris' }, true],
    ['events', { title: 'Talk', start: '2026-03-01T25:00:00Z' }, false],
    ['events', { title: 'Talk', start: '2026-03-01', timezone: 'Mars/Base' }, false],
    ['projects', { title: 'Shed', next_step: 'wood', status: 'ACTIVE' }, true],
    ['projects', { title: 'Shed', status: 'PAUSED' }, false],
    ['timezones', { zone: 'Asia/Tokyo', country: 'JP', label: 'Tokyo' }, true],
    ['timezones', { zone: 'Asia/Nowhere', country: 'JP', label: 'Tokyo' }, false],
  ];
  for (const [category, value, admitted] of values) {
    it(`the ${category} value ${JSON.stringify(value)} is ${admitted ? 'admitted' : 'refused'}`, () => {
      const given = answer();
      const single = category === 'name' || category === 'place';
      if (single) given.data.profile[category] = fact('f', value);
      else given.data.profile[category] = [fact('f', value)];
      const state = profile.admit(given);
      const shown = single ? state.profile[category] !== null : state.profile[category].length === 1;
      assert.equal(shown, admitted, `${category} ${JSON.stringify(value)}`);
    });
  }

  it('copies what it admits', () => {
    const given = answer();
    const state = profile.admit(given);
    given.data.profile.name.value = 'Changed';
    given.data.sources[0].label = 'Changed';
    assert.equal(state.profile.name.value, 'Ada');
    assert.equal(state.sources[0].label, 'People');
    assert.equal(SHA.length, 64);
  });
});

describe('isoWeek', () => {
  const cases = [
    ['3 January 2021 is in the last week of 2020', new Date(2021, 0, 3), { year: 2020, week: 53 }],
    ['4 January 2021 starts week 1', new Date(2021, 0, 4), { year: 2021, week: 1 }],
    ['30 December 2024 is in week 1 of 2025', new Date(2024, 11, 30), { year: 2025, week: 1 }],
    ['29 December 2024 is in week 52', new Date(2024, 11, 29), { year: 2024, week: 52 }],
    ['1 January 2026 late in the day', new Date(2026, 0, 1, 23, 59), { year: 2026, week: 1 }],
    ['an invalid date', new Date(Number.NaN), null],
    ['not a date', '2026-01-01', null],
  ];
  for (const [name, date, expected] of cases) {
    it(name, () => assert.deepEqual(profile.isoWeek(date), expected, name));
  }
});

describe('flag', () => {
  const cases = [
    ['GB', 'GB', '\u{1F1EC}\u{1F1E7}'],
    ['JP', 'JP', '\u{1F1EF}\u{1F1F5}'],
    ['lower case', 'gb', ''],
    ['three letters', 'GBR', ''],
    ['empty', '', ''],
    ['not text', 7, ''],
  ];
  for (const [name, code, expected] of cases) {
    it(name, () => assert.equal(profile.flag(code), expected, name));
  }
});

describe('clockRows', () => {
  const now = new Date(Date.UTC(2026, 5, 1, 12, 5));
  const entry = (zone, country = '', label = zone) => ({ zone, country, label });
  const many = [
    'Asia/Tokyo', 'Asia/Kolkata', 'Asia/Dubai', 'Europe/Paris', 'Europe/Berlin', 'Europe/Madrid', 'America/New_York',
    'America/Chicago', 'America/Denver', 'America/Los_Angeles', 'Australia/Sydney', 'Pacific/Auckland', 'Africa/Cairo',
    'America/Sao_Paulo',
  ].map((zone) => entry(zone));
  const cases = [
    [
      'the local row comes first with its stored country',
      [entry('Asia/Tokyo', 'JP', 'Tokyo'), entry('Europe/London', 'GB', 'London')],
      'Europe/London',
      (rows) => {
        assert.deepEqual(rows.map((row) => row.label), ['Local', 'Tokyo']);
        assert.equal(rows[0].flag, '\u{1F1EC}\u{1F1E7}');
        assert.equal(rows[0].time, '13:05');
        assert.equal(rows[1].time, '21:05');
      },
    ],
    [
      'duplicates are dropped',
      [entry('Asia/Tokyo'), entry('Asia/Tokyo', 'JP', 'Again')],
      'UTC',
      (rows) => assert.deepEqual(rows.map((row) => row.zone), ['UTC', 'Asia/Tokyo']),
    ],
    ['13 rows at most', many, 'UTC', (rows) => assert.equal(rows.length, 13)],
    [
      'an invalid local zone falls back to the browser zone',
      [],
      'Nowhere/Else',
      (rows) => assert.equal(rows[0].zone, new Intl.DateTimeFormat().resolvedOptions().timeZone),
    ],
    [
      'an entry without a label shows its zone',
      [{ zone: 'Asia/Tokyo', country: 'JP', label: '' }],
      'UTC',
      (rows) => assert.equal(rows[1].label, 'Asia/Tokyo'),
    ],
  ];
  for (const [name, entries, zone, check] of cases) {
    it(name, () => check(profile.clockRows(now, entries, zone, 'en-GB')));
  }
});

describe('nameParts', () => {
  // Each piece ends after one of the name's own separators, so the name wraps between its
  // parts; the pieces joined give the name back.
  const cases = [
    ['a zone wraps after each slash and underscore', 'America/Argentina/Buenos_Aires', ['America/', 'Argentina/', 'Buenos_', 'Aires']],
    ['a name without a separator is one piece', 'Tokyo', ['Tokyo']],
    ['hyphens and dots are separators too', 'Etc/GMT-3 a.b', ['Etc/', 'GMT-', '3 a.', 'b']],
    ['a separator at the end leaves no empty piece', 'Europe/', ['Europe/']],
    ['separators in a row stay apart', 'a//b', ['a/', '/', 'b']],
    ['characters beyond the first plane stay whole', '\u{1F1E9}\u{1F1EA}/x', ['\u{1F1E9}\u{1F1EA}/', 'x']],
    ['an empty name is one empty piece', '', ['']],
  ];
  for (const [name, text, expected] of cases) {
    it(name, () => {
      const parts = Array.from(profile.nameParts(text));
      assert.deepEqual(parts, expected);
      assert.equal(parts.join(''), text);
    });
  }
});
