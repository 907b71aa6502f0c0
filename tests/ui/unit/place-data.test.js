'use strict';
// The shipped place data (lf-gaz-core.js and the six lf-gaz-postal-XX.js), loaded with
// the place search the way the page loads them: its invariants, its counts beside the
// counts of the full GeoNames data, and a few places and postal codes it must find.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts, plain, publishedGlobals } = require('../lib/load-script.js');

const PAYLOAD = 'modules/selka.weather/payload/';
const POSTAL = ['US', 'CA', 'GB', 'AU', 'DE', 'FR'];
// The countries whose GeoNames postal codes a package here carries; the others ship
// with no rows.
const POSTAL_SHIPPED = ['US'];

const window = loadScripts([`${PAYLOAD}lf-place-search.js`, `${PAYLOAD}lf-gaz-core.js`]);
const { LFGAZ: gaz, LfPlaceSearch: Search } = window;

const postal = loadScripts(POSTAL.map((cc) => `${PAYLOAD}lf-gaz-postal-${cc}.js`)).LFGAZ_POSTAL;

describe('the place data files', () => {
  it('publish LFGAZ, and each postal file its country under LFGAZ_POSTAL in any order', () => {
    assert.deepEqual(publishedGlobals(window), ['LFGAZ', 'LfPlaceSearch']);
    for (const order of [POSTAL, [...POSTAL].reverse()]) {
      const loaded = loadScripts(order.map((cc) => `${PAYLOAD}lf-gaz-postal-${cc}.js`));
      assert.deepEqual(publishedGlobals(loaded), ['LFGAZ_POSTAL'], order.join());
      assert.deepEqual(Object.keys(loaded.LFGAZ_POSTAL).sort(), [...POSTAL].sort(), order.join());
      for (const cc of POSTAL) assert.equal(loaded.LFGAZ_POSTAL[cc].rows.length, postal[cc].rows.length, `${order.join()}: ${cc}`);
    }
  });

  it('hold postal rows of code, place, region index and point, in code order', () => {
    for (const cc of POSTAL) {
      const { cc: named, admins, rows } = postal[cc];
      assert.equal(named, cc);
      assert.ok(admins.every((name) => typeof name === 'string' && name !== ''), `${cc}: region names`);
      let previous = '';
      for (const row of rows) {
        const [code, place, admin, lat, lon] = row;
        const where = `${cc} ${JSON.stringify(row)}`;
        assert.equal(row.length, 5, where);
        assert.ok(typeof code === 'string' && code !== '' && code >= previous, `${where}: code order`);
        assert.ok(typeof place === 'string' && place !== '', `${where}: place`);
        assert.ok(Number.isInteger(admin) && admin >= -1 && admin < admins.length, `${where}: region index`);
        assert.ok(Math.abs(lat) <= 90 && Math.abs(lon) <= 180, `${where}: on the globe`);
        previous = code;
      }
    }
  });

  // The full GeoNames data has these counts; the packages here carry an older dump of
  // the places (GeoNames' cities500 of March 2023, from which the places of 15,000 people
  // or more and the capitals are taken; places GeoNames gave such a population since are
  // missing) and the current US postal file, and no postal file of the other countries.
  it('come as close to the counts of the full GeoNames data as their sources allow', () => {
    const regionCountries = Object.keys(gaz.regions).filter((cc) => Object.keys(gaz.regions[cc]).length > 0);
    const cases = [
      { name: 'countries', count: gaz.countries.length, full: 244, within: 0 },
      { name: 'places', count: gaz.cities.length, full: 34152, within: 0.25 },
      { name: 'countries with regions', count: regionCountries.length, full: 226, within: 0.02 },
      { name: 'regions', count: Object.values(gaz.regions).reduce((sum, r) => sum + Object.keys(r).length, 0), full: 2764, within: 0.05 },
      { name: 'US postal rows', count: postal.US.rows.length, full: 41490, within: 0 },
    ];
    for (const c of cases) {
      assert.ok(c.count <= c.full && c.count >= Math.floor(c.full * (1 - c.within)), `${c.name}: ${c.count} of ${c.full}`);
    }
    const missing = { CA: 1657, GB: 27450, AU: 18521, DE: 23297, FR: 51611 };
    for (const cc of POSTAL.filter((code) => !POSTAL_SHIPPED.includes(code))) {
      assert.ok(cc in missing, cc);
      assert.deepEqual(plain(postal[cc]), { cc, admins: [], rows: [] }, `${cc}: no source, no rows`);
    }
  });
});

describe('the core place data', () => {
  const listed = new Map(gaz.countries.map(([cc, name]) => [cc, name]));

  it('lists countries once each, sorted by name', () => {
    assert.equal(listed.size, gaz.countries.length);
    for (let i = 1; i < gaz.countries.length; i += 1) {
      const [before, after] = [gaz.countries[i - 1], gaz.countries[i]];
      assert.ok(Search.compareNames(before[1], after[1]) < 0, `${before[1]} before ${after[1]}`);
    }
  });

  it('holds places largest first, in listed countries and known regions, on a 3-decimal grid', () => {
    let previous = Infinity;
    for (const [name, cc, region, lat, lon, population] of gaz.cities) {
      const place = `${name} (${cc})`;
      assert.ok(listed.has(cc), `${place}: country listed`);
      assert.ok(region === '' || Object.hasOwn(gaz.regions[cc] || {}, region), `${place}: region ${region} known`);
      assert.ok(Number.isSafeInteger(population) && population >= 0 && population <= previous, `${place}: size order`);
      previous = population;
      for (const value of [lat, lon]) assert.equal(Number(value.toFixed(3)), value, `${place}: ${value} to 3 decimals`);
      assert.ok(Math.abs(lat) <= 90 && Math.abs(lon) <= 180, `${place}: on the globe`);
    }
  });

  // Below 15,000 people only capitals are kept: a few, at the end.
  it('keeps few places of fewer than 15,000 people', () => {
    const small = gaz.cities.filter((row) => row[5] < 15000);
    assert.ok(small.length > 0 && small.length < gaz.countries.length / 4, `${small.length} small places`);
  });

  it('has no duplicate label within a country', () => {
    const seen = new Set();
    for (const [name, cc, region] of gaz.cities) {
      const label = `${cc}\n${Search.placeLabel(name, (gaz.regions[cc] || {})[region], listed.get(cc))}`;
      assert.ok(!seen.has(label), label);
      seen.add(label);
    }
  });

  it('gives every region of the US, Canada and Australia its ISO code of at most 3 characters', () => {
    const cases = [
      { cc: 'US', known: { TX: 'Texas', NY: 'New York', CA: 'California' } },
      { cc: 'CA', known: { ON: 'Ontario', QC: 'Quebec', BC: 'British Columbia' } },
      { cc: 'AU', known: { NSW: 'New South Wales', VIC: 'Victoria', QLD: 'Queensland' } },
    ];
    for (const c of cases) {
      const regions = gaz.regions[c.cc];
      for (const code of Object.keys(regions)) assert.match(code, /^[A-Z0-9]{1,3}$/, `${c.cc} ${regions[code]}`);
      for (const [code, name] of Object.entries(c.known)) assert.equal(regions[code], name, `${c.cc}-${code}`);
    }
  });
});

describe('searching the shipped data', () => {
  const engine = Search.create(gaz);

  it('finds the places everyone expects', () => {
    const cases = [
      { name: 'paris texas is the US Paris alone', query: 'paris texas', labels: ['Paris, Texas, United States'] },
      { name: 'sao paulo first', query: 'sao paulo', first: 'São Paulo, Brazil' },
      { name: 'São Paulo written with accents', query: 'São Paulo', first: 'São Paulo, Brazil' },
      { name: 'berlin first in Germany', query: 'berlin', first: 'Berlin, Germany', firstCc: 'DE' },
      { name: 'springfield lists US places', query: 'springfield', allCc: 'US', atLeast: 5 },
      { name: 'germany lists German places', query: 'germany', allCc: 'DE', atLeast: 8 },
      { name: 'deutschland lists German places', query: 'deutschland', allCc: 'DE', atLeast: 8 },
      { name: 'a city the older list lacked', query: 'kaohsiung', first: 'Kaohsiung, Takao, Taiwan' },
      { name: 'a capital of fewer than 15,000 people', query: 'vaduz', labels: ['Vaduz, Liechtenstein'] },
    ];
    for (const c of cases) {
      const found = engine.search(c.query);
      const labels = plain(found.map((item) => item.label));
      if (c.labels) assert.deepEqual(labels, c.labels, c.name);
      if (c.first) assert.equal(labels[0], c.first, c.name);
      if (c.firstCc) assert.equal(found[0].cc, c.firstCc, c.name);
      if (c.allCc) assert.ok(found.every((item) => item.cc === c.allCc), `${c.name}: ${labels.join(' | ')}`);
      if (c.atLeast) assert.ok(found.length >= c.atLeast, `${c.name}: ${found.length} found`);
    }
  });

  it('lists a whole country in data order, largest first', () => {
    const found = plain(engine.search('germany', { limit: 50 }).map((item) => item.label));
    const german = gaz.cities.filter((row) => row[1] === 'DE').slice(0, 50);
    const expected = plain(german).map(([name, cc, region]) => Search.placeLabel(name, gaz.regions[cc][region], 'Germany'));
    assert.deepEqual(found, expected);
  });

  it('finds a place by its postal code, and no postal place of a country shipped without codes', () => {
    const search = Search.create(gaz);
    const cases = [
      { name: 'a ZIP code', query: '10001', first: { label: '10001 · New York, New York, United States', short: 'New York, NY', code: '10001', units: 'fahrenheit' } },
      { name: 'a ZIP+4 code', query: '02139-4307', first: { label: '02139 · Cambridge, Massachusetts, United States', short: 'Cambridge, MA', code: '02139', units: 'fahrenheit' } },
      { name: 'the capital district', query: '20500', first: { label: '20500 · Washington, District of Columbia, United States', short: 'Washington, DC', code: '20500', units: 'fahrenheit' } },
      { name: 'the start of ZIP codes', query: '902', prefix: '902' },
      { name: 'a British code', query: 'SW1A 1AA', none: true },
      { name: 'a Canadian code', query: 'M5V 3L9', none: true },
    ];
    for (const c of cases) {
      for (const cc of search.postalNeeds(c.query)) search.setPostal(cc, postal[cc]);
      assert.deepEqual(plain(search.postalNeeds(c.query)), [], c.name);
      const found = plain(search.search(c.query));
      if (c.none) assert.deepEqual(found, [], c.name);
      if (c.first) {
        const { label, short, code, units } = found[0];
        assert.deepEqual({ label, short, code, units }, c.first, c.name);
        assert.ok(found.every((item) => item.kind === 'postal' && item.cc === 'US'), `${c.name}: postal places only`);
      }
      if (c.prefix) {
        assert.equal(found.length, 8, c.name);
        assert.ok(found.every((item) => item.code.startsWith(c.prefix)), `${c.name}: ${found.map((item) => item.code).join()}`);
      }
    }
  });
});
