'use strict';
// The pure parts of the Home intelligence panel and the cockpit: the admission of desktop
// readings, the desktop, board and protection projections, the cockpit's sample and its
// column widths by the realm's width.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

const intelligenceWindow = loadScript('selka-home-intelligence.js');
const cockpitWindow = loadScript('selka-cockpit.js');
const { SelkaHomeIntelligence } = intelligenceWindow;
const { SelkaCockpit } = cockpitWindow;

const NOW = Date.UTC(2026, 11, 14, 12, 0, 0);

const reading = (fields = {}) => ({
  schema: 'ormin.selka.host-readings.v1',
  source: 'desktop',
  observed_at: NOW - 1000,
  cpu_percent: 37.4,
  memory: { used_bytes: 8 * 2 ** 30, total_bytes: 16 * 2 ** 30 },
  network: {
    state: 'available',
    source: 'desktop',
    interfaces: [{ name: 'eth0', operstate: 'up', rx_bytes: 1024, tx_bytes: 2048, rx_bytes_per_second: 12.6, tx_bytes_per_second: null }],
  },
  ...fields,
});

const row = (index, fields = {}) => ({
  name: `if${index}`,
  operstate: 'up',
  rx_bytes: 0,
  tx_bytes: 0,
  rx_bytes_per_second: null,
  tx_bytes_per_second: 0,
  ...fields,
});
const network = (interfaces) => ({ network: { state: 'available', source: 'desktop', interfaces } });

describe('each script publishes one global', () => {
  it('adds only its own name', () => {
    assert.deepEqual(publishedGlobals(intelligenceWindow), ['SelkaHomeIntelligence']);
    assert.deepEqual(publishedGlobals(cockpitWindow), ['SelkaCockpit']);
    assert.ok(Object.isFrozen(SelkaHomeIntelligence) && Object.isFrozen(SelkaCockpit));
  });
});

describe('admitting a desktop reading', () => {
  it('takes only a fresh, named desktop observation', () => {
    const cases = [
      ['1 s old', reading(), NOW, true, true],
      ['14,999 ms old', reading({ observed_at: NOW - 14999 }), NOW, true, true],
      ['15,000 ms old', reading({ observed_at: NOW - 15000 }), NOW, false, false],
      ['observed exactly now', reading({ observed_at: NOW }), NOW, true, true],
      ['1 ms in the future', reading({ observed_at: NOW + 1 }), NOW, false, false],
      ['another schema', reading({ schema: 'ormin.selka.host-readings.v2' }), NOW, false, false],
      ['another source', reading({ source: 'fleet' }), NOW, false, false],
      ['a fractional time', reading({ observed_at: NOW - 1000.5 }), NOW, false, true],
      ['a negative time', reading({ observed_at: -1 }), 1000, false, true],
      ['a time as text', reading({ observed_at: String(NOW) }), NOW, false, false],
      ['now not finite', reading(), Number.NaN, false, false],
      ['no reading', null, NOW, false, false],
      ['a list', [], NOW, false, false],
    ];
    for (const [name, raw, now, panel, cockpit] of cases) {
      assert.equal(SelkaHomeIntelligence.admitDesktop(raw, now), panel, `panel: ${name}`);
      assert.equal(SelkaCockpit.admit(raw, now), cockpit, `cockpit: ${name}`);
    }
  });
});

describe('the desktop projection', () => {
  it('keeps each figure only within its bounds', () => {
    const cases = [
      ['a full reading', reading(), 37.4, { usedBytes: 8 * 2 ** 30, totalBytes: 16 * 2 ** 30 }],
      ['CPU above 100', reading({ cpu_percent: 100.5 }), null, { usedBytes: 8 * 2 ** 30, totalBytes: 16 * 2 ** 30 }],
      ['CPU negative', reading({ cpu_percent: -1 }), null, { usedBytes: 8 * 2 ** 30, totalBytes: 16 * 2 ** 30 }],
      ['used above total', reading({ memory: { used_bytes: 17, total_bytes: 16 } }), 37.4, null],
      ['a total of 0', reading({ memory: { used_bytes: 0, total_bytes: 0 } }), 37.4, null],
      ['a fractional byte count', reading({ memory: { used_bytes: 1.5, total_bytes: 16 } }), 37.4, null],
      ['used equal to total', reading({ memory: { used_bytes: 16, total_bytes: 16 } }), 37.4, { usedBytes: 16, totalBytes: 16 }],
    ];
    for (const [name, raw, cpu, memory] of cases) {
      const projection = plain(SelkaHomeIntelligence.projectDesktop(raw, NOW));
      assert.equal(projection.available, true, name);
      assert.equal(projection.observedAt, raw.observed_at, name);
      assert.equal(projection.cpuPercent, cpu, name);
      assert.deepEqual(projection.memory, memory, name);
    }
  });

  it('shows the network only when every interface row holds', () => {
    const cases = [
      ['one sound row', network([row(0)]), [{ name: 'if0', link: 'up', rxBytes: 0, txBytes: 0, rxBytesPerSecond: null, txBytesPerSecond: 0 }]],
      ['no rows', network([]), []],
      ['32 rows', network(Array.from({ length: 32 }, (_, i) => row(i))), 32],
      ['33 rows', network(Array.from({ length: 33 }, (_, i) => row(i))), null],
      ['operstate "UP" in capitals', network([row(0), row(1, { operstate: 'UP' })]), null],
      ['every other operstate', network(['down', 'unknown', 'dormant', 'notpresent', 'lowerlayerdown', 'testing'].map((s, i) => row(i, { operstate: s }))), 6],
      ['a name of 64 characters', network([row(0, { name: 'n'.repeat(64) })]), 1],
      ['a name of 65 characters', network([row(0, { name: 'n'.repeat(65) })]), null],
      ['an empty name', network([row(0, { name: '' })]), null],
      ['two rows of one name', network([row(0), row(0)]), null],
      ['a negative byte count', network([row(0, { rx_bytes: -1 })]), null],
      ['an unsafe byte count', network([row(0, { tx_bytes: 2 ** 53 })]), null],
      ['an infinite rate', network([row(0, { rx_bytes_per_second: Infinity })]), null],
      ['a missing rate', network([row(0, { tx_bytes_per_second: undefined })]), null],
      ['state not available', { network: { state: 'unavailable', source: 'desktop', interfaces: [] } }, null],
      ['a fleet source', { network: { state: 'available', source: 'fleet', interfaces: [] } }, null],
      ['no network', { network: undefined }, null],
    ];
    for (const [name, fields, expected] of cases) {
      const { network: shown } = plain(SelkaHomeIntelligence.projectDesktop(reading(fields), NOW));
      if (expected === null) assert.deepEqual(shown, { available: false, interfaces: [] }, name);
      else if (typeof expected === 'number') assert.deepEqual([shown.available, shown.interfaces.length], [true, expected], name);
      else assert.deepEqual(shown, { available: true, interfaces: expected }, name);
    }
  });

  it('is wholly unavailable for a reading it does not admit', () => {
    assert.deepEqual(plain(SelkaHomeIntelligence.projectDesktop(reading({ observed_at: NOW - 15000 }), NOW)), {
      available: false,
      observedAt: null,
      cpuPercent: null,
      memory: null,
      network: { available: false, interfaces: [] },
    });
  });
});

const project = (id, fields = {}) => ({
  id,
  kind: 'project',
  title: `Project ${id}`,
  status: 'Active',
  source: 'Manor',
  freshness: 'today',
  updatedAt: 1765700000,
  dueAt: null,
  ...fields,
});
const board = (recentWork, fields = {}) => ({ timeline: [], comingUp: [], unavailable: [], recentWork, ...fields });

describe('the Build Wall projection', () => {
  it('takes a board only whole', () => {
    const cases = [
      ['no rows', board([]), true, 0],
      ['four rows', board(['a', 'b', 'c', 'd'].map((id) => project(id))), true, 4],
      ['five recent-work rows', board(['a', 'b', 'c', 'd', 'e'].map((id) => project(id))), false, 0],
      ['a row of kind "task"', board([project('a'), project('b', { kind: 'task' })]), false, 0],
      ['projects named unavailable', board([project('a')], { unavailable: ['projects'] }), false, 0],
      ['reminders unavailable', board([project('a')], { unavailable: ['reminders'] }), true, 1],
      ['a list missing', { timeline: [], comingUp: [], recentWork: [] }, false, 0],
      ['two rows of one id', board([project('a'), project('a')]), false, 0],
      ['an id of 160 characters', board([project('i'.repeat(160))]), true, 1],
      ['an id of 161 characters', board([project('i'.repeat(161))]), false, 0],
      ['a title of 500 characters', board([project('a', { title: 't'.repeat(500) })]), true, 1],
      ['a title of 501 characters', board([project('a', { title: 't'.repeat(501) })]), false, 0],
      ['a status of 81 characters', board([project('a', { status: 's'.repeat(81) })]), false, 0],
      ['a blank source', board([project('a', { source: '  ' })]), false, 0],
      ['a freshness with a tab', board([project('a', { freshness: 'to\tday' })]), false, 0],
      ['a title with U+007F', board([project('a', { title: 'A\u007f' })]), false, 0],
      ['a negative time', board([project('a', { updatedAt: -1 })]), false, 0],
      ['a time as text', board([project('a', { updatedAt: '1' })]), false, 0],
      ['no board', null, false, 0],
    ];
    for (const [name, given, available, count] of cases) {
      const projection = plain(SelkaHomeIntelligence.projectProjects(given));
      assert.deepEqual([projection.available, projection.projects.length], [available, count], name);
    }
  });

  it('keeps the record fields the overview reads', () => {
    assert.deepEqual(plain(SelkaHomeIntelligence.projectProjects(board([project('p1')]))).projects, [
      { id: 'p1', title: 'Project p1', status: 'Active', source: 'Manor', freshness: 'today', updatedAt: 1765700000 },
    ]);
  });
});

describe('the protection projection', () => {
  it('reports what the Manor says and never claims verification', () => {
    const cases = [
      ['a reported root and a locked vault', { encryption_root: 'present', vault: 'locked' }, true, 'locked'],
      ['a ready vault', { vault: 'ready' }, false, 'ready'],
      ['an unknown vault word', { encryption_root: 'present', vault: 'open' }, true, null],
      ['a root in other words', { encryption_root: 'PRESENT' }, false, null],
      ['no status', null, false, null],
    ];
    for (const [name, status, rootReported, vault] of cases) {
      const projection = plain(SelkaHomeIntelligence.projectProtection(status));
      assert.deepEqual([projection.rootReported, projection.verified, projection.vault], [rootReported, false, vault], name);
      assert.equal(
        projection.message,
        rootReported ? 'Encryption root reported by Manor. Storage coverage is not independently verified.' : 'Encryption status not verified.',
        name
      );
    }
  });
});

describe('the cockpit sample', () => {
  it('bounds each figure and gives nothing for an unadmitted reading', () => {
    const cases = [
      ['all in bounds', reading({ load: { one: 2.5 }, temperature_c: 48 }), { at: NOW - 1000, cpu: 37.4, load: 2.5, temperature: 48 }],
      ['edges', reading({ cpu_percent: 100, load: { one: 100000 }, temperature_c: -30 }), { at: NOW - 1000, cpu: 100, load: 100000, temperature: -30 }],
      ['beyond the edges', reading({ cpu_percent: 101, load: { one: 100001 }, temperature_c: 150.5 }), { at: NOW - 1000, cpu: null, load: null, temperature: null }],
      ['no load or temperature', reading(), { at: NOW - 1000, cpu: 37.4, load: null, temperature: null }],
      ['15 s old', reading({ observed_at: NOW - 15000 }), undefined],
    ];
    for (const [name, raw, expected] of cases) {
      const sampled = SelkaCockpit.sample(raw, NOW);
      assert.deepEqual(sampled === undefined ? undefined : plain(sampled), expected, name);
    }
  });
});

describe('the cockpit widths', () => {
  it('bounds a preference into the band of the realm width and keeps the centre', () => {
    const cases = [
      ['1300, stored 220/420', { nav: 220, right: 420 }, 1300, { nav: 220, right: 340 }],
      ['1000, stored 220/340', { nav: 220, right: 340 }, 1000, { nav: 180, right: 280 }],
      ['1000, nothing stored', null, 1000, { nav: 180, right: 280 }],
      ['1259, stored 130/220', { nav: 130, right: 220 }, 1259, { nav: 130, right: 220 }],
      ['1800, nothing stored', null, 1800, { nav: 260, right: 340 }],
      ['1800, stored 100/500', { nav: 100, right: 500 }, 1800, { nav: 200, right: 420 }],
      ['2559, stored 320/420', { nav: 320, right: 420 }, 2559, { nav: 320, right: 420 }],
      ['2560, nothing stored', null, 2560, { nav: 270, right: 400 }],
      ['2560, stored 300/300', { nav: 300, right: 300 }, 2560, { nav: 280, right: 340 }],
      ['1260, stored 220/340', { nav: 220, right: 340 }, 1260, { nav: 220, right: 340 }],
      ['1800, stored 320/420', { nav: 320, right: 420 }, 1800, { nav: 320, right: 420 }],
      ['a value that is not a number', { nav: 'wide', right: Infinity }, 1300, { nav: 180, right: 280 }],
      ['no width', { nav: 220, right: 420 }, Number.NaN, { nav: 180, right: 280 }],
    ];
    for (const [name, preference, total, expected] of cases) {
      assert.deepEqual(plain(SelkaCockpit.widths(preference, total)), expected, name);
    }
  });
});
