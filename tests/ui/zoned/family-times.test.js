'use strict';
// Local times of the family ledger and the calendar card under the zones CTest runs
// (UTC, UTC+14, New York with summer time): an event's local start as its UTC instant,
// and the local day a due time falls on.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain } = require('../lib/load-script.js');

const Family = loadScript('ormin-family.js').SelkaFamily;
const Calendar = loadScript('selka-calendar.js').SelkaCalendar;

const ZONES = ['UTC', 'Pacific/Kiritimati', 'America/New_York'];
const ZONE = process.env.TZ;
const inZone = (values) => values[ZONES.indexOf(ZONE)];

describe(`family times in ${ZONE}`, () => {
  it('writes a local event time as its UTC instant with whole seconds', () => {
    assert.ok(ZONES.includes(ZONE), `set TZ to one of ${ZONES.join(', ')}`);
    assert.equal(Family.localToUtc('2026-07-01T09:30'), inZone(['2026-07-01T09:30:00Z', '2026-06-30T19:30:00Z', '2026-07-01T13:30:00Z']));
    assert.equal(Family.localToUtc('2026-01-15T23:05:07'), inZone(['2026-01-15T23:05:07Z', '2026-01-15T09:05:07Z', '2026-01-16T04:05:07Z']));
    assert.equal(Family.localToUtc('2026-01-15T23:05:07.999'), inZone(['2026-01-15T23:05:07Z', '2026-01-15T09:05:07Z', '2026-01-16T04:05:07Z']));
    for (const bad of ['2026-02-30T10:00', '2026-01-15T24:00', '2026-01-15', 'tomorrow', '']) assert.equal(Family.localToUtc(bad), null, bad);
  });

  it('puts a due time on its local day', () => {
    // 2026-12-14T10:30:00Z: the 14th in UTC and New York, the 15th in Kiritimati.
    const snapshot = { available: true, partial: false, rows: [{ title: 'Due', at: Date.parse('2026-12-14T10:30:00Z') / 1000 }] };
    const on14 = plain(Calendar.project(snapshot, Calendar.date('2026-12-14'))).rows.length;
    const on15 = plain(Calendar.project(snapshot, Calendar.date('2026-12-15'))).rows.length;
    assert.deepEqual([on14, on15], inZone([[1, 0], [0, 1], [1, 0]]));
  });
});
