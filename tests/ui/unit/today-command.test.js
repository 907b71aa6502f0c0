'use strict';
// The pure parts of the Home greeting and the Today command view: the page's check of
// the owner's name, the overview's projection of fleet, desktop and project records,
// the seven-day activity counts and the decisions ring.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, uiDir } = require('../lib/load-script.js');

const { acceptOwnerName, timeWords } = require(path.join(uiDir(), 'lumenfold.js'));
const { ring } = require(path.join(uiDir(), 'selka-topline.js'));
const { SelkaCommandToday } = loadScript('selka-command-today.js');
const { SelkaHomeActivity } = loadScript('selka-home-activity.js');

const NOW = Date.UTC(2026, 11, 14, 12, 0, 0);
const iso = (ms) => new Date(ms).toISOString();

describe('the owner name on the page', () => {
  it('accepts only a short, trimmed name without control characters or angle brackets', () => {
    const cases = [
      ['a plain name', 'Ada Lovelace', true],
      ['128 UTF-16 units', 'a'.repeat(128), true],
      ['129 UTF-16 units', 'a'.repeat(129), false],
      ['a pair of surrogates counts two units', `${'a'.repeat(126)}😀`, true],
      ['empty', '', false],
      ['a trailing blank', 'Ada ', false],
      ['a leading blank', ' Ada', false],
      ['U+0085 inside', 'Ada\u0085Byron', false],
      ['U+001F inside', 'Ada\u001fB', false],
      ['U+007F inside', 'Ada\u007f', false],
      ['a "<"', 'Ada <b>', false],
      ['a ">"', 'Ada>', false],
      ['not a string', null, false],
    ];
    for (const [name, value, expected] of cases) assert.equal(acceptOwnerName(value), expected, name);
  });

  it('names the time of day by the local hour', () => {
    const cases = [[0, 'Good night'], [4, 'Good night'], [5, 'Good morning'], [11, 'Good morning'], [12, 'Good afternoon'], [17, 'Good afternoon'], [18, 'Good evening'], [23, 'Good evening']];
    for (const [hour, expected] of cases) assert.equal(timeWords(hour), expected, `hour ${hour}`);
  });
});

const fleetRow = (fields) => ({
  id: 'n1',
  name: 'North',
  source: 'registry',
  observed_at: iso(NOW - 60000),
  state: 'OBSERVED',
  cpu_busy_percent: 12.5,
  memory_used_percent: 40,
  root_disk_used_percent: 70,
  ...fields,
});

describe('the fleet source', () => {
  it('binds each row to a state only with identity, source, time and freshness', () => {
    const fleet = (rows, limit = 300) => ({ fleet: rows, freshness_limit_seconds: limit });
    const cases = [
      ['a fresh observation', fleet([fleetRow({})]), [['OBSERVED', true, 12.5]]],
      ['older than the limit', fleet([fleetRow({ observed_at: iso(NOW - 301000) })]), [['STALE', true, 12.5]]],
      ['reported stale', fleet([fleetRow({ state: 'STALE' })]), [['STALE', true, 12.5]]],
      ['observed in the future', fleet([fleetRow({ observed_at: iso(NOW + 1000) })]), [['UNAVAILABLE', true, null]]],
      ['no source', fleet([fleetRow({ source: '  ' })]), [['UNAVAILABLE', true, null]]],
      ['no freshness limit', fleet([fleetRow({})], 0), [['UNAVAILABLE', true, null]]],
      ['a limit over a day', fleet([fleetRow({})], 86401), [['UNAVAILABLE', true, null]]],
      ['a date that does not exist', fleet([fleetRow({ observed_at: '2026-02-30T10:00:00Z' })]), [['UNAVAILABLE', true, null]]],
      ['a time without its zone', fleet([fleetRow({ observed_at: '2026-12-14T11:59:00' })]), [['UNAVAILABLE', true, null]]],
      ['an unknown state', fleet([fleetRow({ state: 'observed' })]), [['UNAVAILABLE', true, null]]],
      ['duplicate ids are shown but not inspectable', fleet([fleetRow({}), fleetRow({ name: 'Twin' })]), [['UNAVAILABLE', false, null], ['UNAVAILABLE', false, null]]],
      ['thirteen rows are ignored whole', fleet(Array.from({ length: 13 }, (_, i) => fleetRow({ id: `n${i}` }))), []],
      ['not a list', { fleet: 'n1' }, []],
    ];
    for (const [name, input, expected] of cases) {
      const nodes = plain(SelkaCommandToday.fleetSource(input, NOW));
      assert.deepEqual(nodes.map((node) => [node.state, node.inspectable, node.readings.CPU]), expected, name);
    }
  });

  it('fills names, sources and reasons where the row has none', () => {
    const [node] = plain(SelkaCommandToday.fleetSource({ fleet: [{ id: 'x\u0000y' }] }, NOW));
    assert.deepEqual(node, {
      id: 'xy',
      inspectable: true,
      name: 'Node 1',
      source: 'Source unbound',
      observedAt: null,
      state: 'UNAVAILABLE',
      reason: 'Source identity, observation time or freshness is unavailable.',
      readings: { CPU: null, RAM: null, Disk: null },
    });
  });
});

describe('the desktop source', () => {
  it('admits only an available projection and derives the memory share', () => {
    const cases = [
      ['not available', { available: false }, null],
      ['nothing', null, null],
      [
        'a reading',
        { available: true, observedAt: NOW, cpuPercent: 20, memory: { usedBytes: 1, totalBytes: 4 } },
        { observedAt: iso(NOW), readings: { CPU: 20, RAM: 25, Disk: null } },
      ],
      [
        'a time before 2000 and no memory',
        { available: true, observedAt: 946684799999, cpuPercent: 101, memory: null },
        { observedAt: null, readings: { CPU: null, RAM: null, Disk: null } },
      ],
    ];
    for (const [name, projection, expected] of cases) {
      const node = plain(SelkaCommandToday.desktopSource(projection));
      if (expected === null) assert.equal(node, null, name);
      else assert.deepEqual({ observedAt: node.observedAt, readings: node.readings }, expected, name);
    }
  });
});

describe('the overview projection', () => {
  const projectDesktop = (raw) => raw;
  const projectProjects = (board) => board;
  const record = (title, updatedAt, status) => ({ id: title, title, status, source: 'board', freshness: 'today', updatedAt });

  it('counts the fleet, falls back to this machine and marks fixtures', () => {
    const desktop = { available: true, observedAt: NOW, cpuPercent: 5, memory: null };
    const thirteen = { fleet: Array.from({ length: 13 }, (_, i) => fleetRow({ id: `n${i}` })), freshness_limit_seconds: 300 };
    const cases = [
      ['nothing connected', {}, [[], 0, 0]],
      ['thirteen rows and no desktop', { fleet: thirteen }, [[], 0, 0]],
      ['thirteen rows and a desktop reading', { fleet: thirteen, desktop }, [['This machine'], 1, 1]],
      ['a fleet replaces the desktop', { fleet: { fleet: [fleetRow({})], freshness_limit_seconds: 300 }, desktop }, [['North'], 1, 1]],
      ['fixture data has no counts', { desktop, fixture: true }, [['This machine'], null, null]],
    ];
    for (const [name, sources, expected] of cases) {
      const result = plain(SelkaCommandToday.project({ projectDesktop, projectProjects, ...sources }, NOW));
      assert.deepEqual([result.nodes.map((node) => node.name), result.knownCount, result.observedCount], expected, name);
      assert.equal(result.status, 'SOURCE OBSERVATIONS · NOT INDEPENDENTLY VERIFIED', name);
      if (sources.fixture) assert.deepEqual(result.nodes.map((node) => [node.state, node.source]), [['FIXTURE', 'SYNTHETIC FIXTURE · NOT A MACHINE READING']], name);
    }
  });

  it('matches program rows by normalised title, the newer record winning', () => {
    const cases = [
      ['no board', undefined, ['UNAVAILABLE', null]],
      ['an unavailable board', { available: false, projects: [record('Lumenfold', 5, 'old')] }, ['UNAVAILABLE', null]],
      [
        'case and punctuation differ; the newer supplies the row',
        { available: true, projects: [record('lumen-fold', 1000, 'older'), record('LUMENFOLD!', 2000, 'newer')] },
        ['RECORDED · NOT VERIFIED', 'newer'],
      ],
      [
        'equal times: the first supplied wins',
        { available: true, projects: [record('Lumenfold', 5, 'first'), record('lumenfold', 5, 'second')] },
        ['RECORDED · NOT VERIFIED', 'first'],
      ],
      ['a record without a finite time', { available: true, projects: [record('Lumenfold', NaN, 'x')] }, ['UNAVAILABLE', null]],
      [
        'only the first four records with a title count',
        { available: true, projects: [record('a', 1), { id: 'x', title: '' }, record('b', 1), record('c', 1), record('d', 1), record('Lumenfold', 9, 'late')] },
        ['UNAVAILABLE', null],
      ],
    ];
    for (const [name, projects, [state, status]] of cases) {
      const result = plain(SelkaCommandToday.project({ projects, projectProjects }, NOW));
      const row = result.productRows[0];
      assert.deepEqual([row.name, row.state, row.status, row.percent], ['Lumenfold', state, status, null], name);
      assert.deepEqual(result.productRows.map((r) => r.name), plain(SelkaCommandToday.PRODUCTS), name);
    }
  });
});

describe('the seven-day activity', () => {
  // Local noon of today, so that a day back is a calendar day back in every zone.
  const today = new Date(2026, 11, 14, 12, 0, 0).getTime();
  const daysAgo = (n) => new Date(2026, 11, 14 - n, 12, 0, 0).getTime() / 1000;

  it('counts rows by local day within the seven days ending today', () => {
    const cases = [
      ['a receipt eight days old', [{ at: daysAgo(8), title: 'x', kind: 'Receipt' }], [0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0], false],
      ['six days old is the first day', [{ at: daysAgo(6), title: 'x', kind: 'Receipt' }], [0, 0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0], true],
      ['a blank title', [{ at: daysAgo(1), title: '  ', kind: 'Work' }], [0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0], false],
      ['exactly now', [{ at: today / 1000, title: 'x', kind: 'Work' }], [0, 0, 0, 0, 0, 0, 1], [0, 0, 0, 0, 0, 0, 0], true],
      ['one second after now', [{ at: today / 1000 + 1, title: 'x', kind: 'Work' }], [0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0], false],
      ['not a row, a zero time', [null, 'x', { at: 0, title: 'x' }], [0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0], false],
    ];
    for (const [name, rows, work, receipts, observed] of cases) {
      const result = plain(SelkaHomeActivity.project({ available: true, rows }, today));
      assert.deepEqual([result.work, result.receipts, result.observed], [work, receipts, observed], name);
      assert.deepEqual([result.days[0], result.days[6]], ['2026-12-08', '2026-12-14'], name);
    }
    const unavailable = plain(SelkaHomeActivity.project({ available: false, rows: [{ at: daysAgo(1), title: 'x' }] }, today));
    assert.deepEqual([unavailable.available, unavailable.observed, unavailable.work[5]], [false, false, 0]);
  });
});

describe('the decisions ring', () => {
  it('draws the committed and owed shares and names the state', () => {
    const cases = [
      ['nothing', [0, 0, 0], { progress: '0.0%', owed: '0.0%', state: 'empty' }],
      ['all done', [0, 3, 0], { progress: '100.0%', owed: '100.0%', state: 'clear' }],
      ['a decision waits', [1, 1, 2], { progress: '25.0%', owed: '100.0%', state: 'urgent' }],
      ['only open work', [0, 0, 2], { progress: '0.0%', owed: '100.0%', state: 'progress' }],
      ['a third done', [0, 1, 2], { progress: '33.3%', owed: '100.0%', state: 'progress' }],
    ];
    for (const [name, [needs, done, waiting], expected] of cases) assert.deepEqual(ring(needs, done, waiting), expected, name);
  });
});
