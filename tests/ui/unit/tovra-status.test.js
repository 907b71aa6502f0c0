'use strict';
// The build-time forecast-court status record and its generator: the published record,
// and the data faults the generator refuses.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');
const { recordFrom } = require('../../../tools/tovra_status/make_tovra_status.js');

const window = loadScript('tovra-status.js');
const STATUS = window.__SELKA_TOVRA_STATUS;

const NO_DATA = {
  module: 'TOVRA', stage: 'NO_COURT_DATA', source: 'no court data', as_of: '2026-12-13T00:00:00Z', chain_ok: false,
  domains_on_hold: [], records: 0, forecasts: 0, live_forecasts: 0, resolved: 0, scored_binary: 0,
  brier: null, ece: null, hit_rate: null, hit_rate_lo90: null, hit_rate_hi90: null,
};

describe('the forecast-court status record', () => {
  it('is one frozen global that claims no figures', () => {
    assert.deepEqual(publishedGlobals(window), ['__SELKA_TOVRA_STATUS']);
    assert.ok(Object.isFrozen(STATUS) && Object.isFrozen(STATUS.domains_on_hold));
    assert.deepEqual(Object.keys(STATUS), [
      'brier', 'chain_ok', 'domains_on_hold', 'ece', 'forecasts', 'hit_rate', 'hit_rate_hi90', 'hit_rate_lo90',
      'live_forecasts', 'module', 'records', 'resolved', 'scored_binary', 'stage', 'as_of', 'source',
    ]);
    assert.equal(STATUS.module, 'TOVRA');
    assert.equal(STATUS.records + STATUS.forecasts + STATUS.resolved + STATUS.scored_binary, 0);
    assert.equal(STATUS.brier, null);
    assert.match(STATUS.source, /no court data/);
  });

  it('refuses data that would misstate the court', () => {
    const cases = [
      { name: 'the record without figures', data: NO_DATA, fault: null },
      { name: 'a score with nothing scored', data: { ...NO_DATA, brier: 0 }, fault: /every score must be null/ },
      { name: 'scored figures missing a score', data: { ...NO_DATA, scored_binary: 4, brier: 0.2, ece: 0.1, hit_rate: 0.5, hit_rate_lo90: 0.3 }, fault: /need every score/ },
      { name: 'another module', data: { ...NO_DATA, module: 'OTHER' }, fault: /module must be "TOVRA"/ },
      { name: 'a negative count', data: { ...NO_DATA, records: -1 }, fault: /records must be a non-negative integer/ },
      { name: 'a local time', data: { ...NO_DATA, as_of: '2026-12-13 00:00' }, fault: /as_of must be an RFC 3339 UTC time/ },
      { name: 'an unknown member', data: { ...NO_DATA, score: 1 }, fault: /unknown member score/ },
      { name: 'not an object', data: [], fault: /must hold one object/ },
    ];
    for (const c of cases) {
      const bytes = Buffer.from(JSON.stringify(c.data));
      if (c.fault === null) assert.deepEqual(plain(recordFrom(bytes)).length, 16, c.name);
      else assert.throws(() => recordFrom(bytes), c.fault, c.name);
    }
  });
});
