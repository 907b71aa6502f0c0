'use strict';
// Local days in ui-model.js: day dividers, same-day tests and clock times. CTest runs
// this file once per time zone (TZ) with the en-US locale; each zone has its own
// expected texts, so a rule that mixes local and universal days, or counts yesterday
// as 24 hours back, fails in at least one of them.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript } = require('../lib/load-script.js');

const UI = loadScript('ui-model.js').OrminSelkaUI;

const ZONES = ['UTC', 'Pacific/Kiritimati', 'America/New_York'];
const ZONE = process.env.TZ;

const seconds = (iso) => Date.parse(iso) / 1000;
const ms = (iso) => Date.parse(iso);
// The expected value in the zone this run is in.
const inZone = (values) => values[ZONES.indexOf(ZONE)];

describe(`local days in ${ZONE}`, () => {
  it('runs in a zone it has texts for, in the en-US locale', () => {
    assert.ok(ZONES.includes(ZONE), `set TZ to one of ${ZONES.join(', ')}`);
    const offsets = [0, -840, 240]; // minutes behind UTC on 10 March 2026
    assert.equal(new Date(ms('2026-03-10T11:00:00Z')).getTimezoneOffset(), inZone(offsets));
    assert.equal(new Intl.DateTimeFormat().resolvedOptions().locale, 'en-US');
  });

  // Same local day: [UTC, Kiritimati (UTC+14), New York (UTC−4 in March)].
  const sameDay = [
    { a: '2026-03-10T11:00:00Z', b: '2026-03-10T09:00:00Z', expected: [true, false, true] },
    { a: '2026-03-10T11:00:00Z', b: '2026-03-10T23:30:00Z', expected: [true, true, true] },
    { a: '2026-03-10T11:00:00Z', b: '2026-03-11T02:00:00Z', expected: [false, true, true] },
    { a: '2026-03-10T11:00:00Z', b: '2026-03-11T11:00:00Z', expected: [false, false, false] },
  ];
  for (const c of sameDay) {
    it(`${c.a} and ${c.b} ${inZone(c.expected) ? 'share' : 'do not share'} a local day`, () => {
      assert.equal(UI.sameLocalDay(seconds(c.a), ms(c.b)), inZone(c.expected));
    });
  }

  it('is no same day for an instant that is not a valid time', () => {
    const at = seconds('2026-03-10T11:00:00Z');
    const cases = [[0, 0], [-1, ms('1969-12-31T23:59:59Z')], ['x', 0], [at, NaN], [at, '2026-03-10'], [1e300, 1e300 * 1000], [at, 9e15]];
    for (const [a, b] of cases) assert.equal(UI.sameLocalDay(a, b), false, `${a} ${b}`);
  });

  const dividers = [
    { now: '2026-03-10T11:00:00Z', at: '2026-03-10T10:00:00Z', expected: ['Today', 'Today', 'Today'] },
    { now: '2026-03-10T11:00:00Z', at: '2026-03-10T09:00:00Z', expected: ['Today', 'Yesterday', 'Today'] },
    { now: '2026-03-10T11:00:00Z', at: '2026-03-09T12:00:00Z', expected: ['Yesterday', 'Yesterday', 'Yesterday'] },
    { now: '2026-03-10T11:00:00Z', at: '2026-03-09T08:00:00Z', expected: ['Yesterday', 'Monday, March 9', 'Yesterday'] },
    { now: '2026-03-10T11:00:00Z', at: '2026-03-08T12:00:00Z', expected: ['Sunday, March 8', 'Monday, March 9', 'Sunday, March 8'] },
    { now: '2026-03-10T11:00:00Z', at: '2026-03-11T12:00:00Z', expected: ['Wednesday, March 11', 'Thursday, March 12', 'Wednesday, March 11'] },
    // Half past midnight after New York's 23-hour day: yesterday is the calendar day
    // before, not the day 24 hours back.
    { now: '2026-03-09T04:30:00Z', at: '2026-03-08T16:00:00Z', expected: ['Yesterday', 'Today', 'Yesterday'] },
    { now: '2026-03-09T04:30:00Z', at: '2026-03-08T04:00:00Z', expected: ['Yesterday', 'Yesterday', 'Saturday, March 7'] },
    { now: '2026-01-01T10:00:00Z', at: '2025-12-31T12:00:00Z', expected: ['Yesterday', 'Yesterday', 'Yesterday'] },
    { now: '2026-03-01T12:00:00Z', at: '2026-02-28T12:00:00Z', expected: ['Yesterday', 'Yesterday', 'Yesterday'] },
  ];
  for (const c of dividers) {
    it(`${c.at} seen at ${c.now} is "${inZone(c.expected)}"`, () => {
      assert.equal(UI.formatDayDivider(seconds(c.at), ms(c.now)), inZone(c.expected));
    });
  }

  it('is "Earlier" for a time it cannot place, and a date when now is unknown', () => {
    const now = ms('2026-03-10T11:00:00Z');
    for (const at of [0, -5, '1773140400', null, NaN, 1e300]) assert.equal(UI.formatDayDivider(at, now), 'Earlier', String(at));
    const at = seconds('2026-03-08T12:00:00Z');
    assert.equal(UI.formatDayDivider(at, NaN), inZone(['Sunday, March 8', 'Monday, March 9', 'Sunday, March 8']));
    assert.equal(UI.formatDayDivider(at), inZone(['Sunday, March 8', 'Monday, March 9', 'Sunday, March 8']));
  });

  it('writes clock times in the local zone unless one is given', () => {
    const at = seconds('2026-03-10T11:00:00Z');
    assert.match(UI.formatEventTime(at), inZone([/^11:00\sAM$/, /^1:00\sAM$/, /^7:00\sAM$/]));
    assert.match(UI.formatEventTime(at, { timeZone: 'UTC' }), /^11:00\sAM$/);
  });
});
