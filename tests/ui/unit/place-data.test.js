'use strict';
// The shipped place data (lf-gaz-core.js and the six lf-gaz-postal-XX.js), loaded with
// the place search the way the page loads them: its invariants, and a few places it
// must find.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts, plain, publishedGlobals } = require('../lib/load-script.js');

const PAYLOAD = 'modules/selka.weather/payload/';
const POSTAL = ['US', 'CA', 'GB', 'AU', 'DE', 'FR'];

const window = loadScripts([`${PAYLOAD}lf-place-search.js`, `${PAYLOAD}lf-gaz-core.js`]);
const { LFGAZ: gaz, LfPlaceSearch: Search } = window;

describe('the place data files', () => {
  it('publish LFGAZ, and each postal file its country under LFGAZ_POSTAL in any order', () => {
    assert.deepEqual(publishedGlobals(window), ['LFGAZ', 'LfPlaceSearch']);
    const orders = [POSTAL, [...POSTAL].reverse()];
    for (const order of orders) {
      const postal = loadScripts(order.map((cc) => `${PAYLOAD}lf-gaz-postal-${cc}.js`));
      assert.deepEqual(publishedGlobals(postal), ['LFGAZ_POSTAL'], order.join());
      for (const cc of POSTAL) {
        assert.deepEqual(plain(postal.LFGAZ_POSTAL[cc]), { cc, admins: [], rows: [] }, `${order.join()}: ${cc}`);
      }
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
      assert.ok(Number.isSafeInteger(population) && population >= 15000 && population <= previous, `${place}: size order`);
      previous = population;
      for (const value of [lat, lon]) assert.equal(Number(value.toFixed(3)), value, `${place}: ${value} to 3 decimals`);
      assert.ok(Math.abs(lat) <= 90 && Math.abs(lon) <= 180, `${place}: on the globe`);
    }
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

  it('answers a postal code with no match, the shipped postal files holding no rows', () => {
    const postal = loadScripts(POSTAL.map((cc) => `${PAYLOAD}lf-gaz-postal-${cc}.js`)).LFGAZ_POSTAL;
    const search = Search.create(gaz);
    const cases = [
      { name: 'a ZIP code', query: '10115' },
      { name: 'a British code', query: 'SW1A 1AA' },
      { name: 'a Canadian code', query: 'K1A 0B1' },
    ];
    for (const c of cases) {
      for (const cc of search.postalNeeds(c.query)) search.setPostal(cc, postal[cc]);
      assert.deepEqual(plain(search.postalNeeds(c.query)), [], c.name);
      assert.deepEqual(plain(search.search(c.query)), [], c.name);
    }
  });
});
