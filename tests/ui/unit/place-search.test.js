'use strict';
// The offline place search (lf-place-search.js) on a small gazetteer built here:
// folding, the postal files a query needs, postal and text results with their order,
// labels and short names, and the browse lists.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');

const SCRIPT = 'modules/selka.weather/payload/lf-place-search.js';
const window = loadScript(SCRIPT);
const Search = window.LfPlaceSearch;

// Largest first, as the shipped data is.
function gazetteer() {
  return {
    countries: [
      ['AU', 'Australia'],
      ['BR', 'Brazil'],
      ['CA', 'Canada'],
      ['FR', 'France'],
      ['DE', 'Germany'],
      ['GB', 'United Kingdom'],
      ['US', 'United States'],
    ],
    regions: {
      AU: { NSW: 'New South Wales' },
      BR: { SP: 'São Paulo' },
      CA: { ON: 'Ontario' },
      DE: { BE: 'Berlin', BY: 'Bavaria', NW: 'North Rhine-Westphalia' },
      FR: { IDF: 'Île-de-France' },
      GB: { ENG: 'England' },
      US: { TX: 'Texas', IL: 'Illinois', MO: 'Missouri', X1A2B3C: 'District of Columbia' },
    },
    cities: [
      ['São Paulo', 'BR', 'SP', -23.548, -46.636, 10021295],
      ['London', 'GB', 'ENG', 51.509, -0.126, 7556900],
      ['Berlin', 'DE', 'BE', 52.524, 13.411, 3426354],
      ['Paris', 'FR', 'IDF', 48.853, 2.349, 2138551],
      ['Munich', 'DE', 'BY', 48.137, 11.575, 1260391],
      ['Toronto', 'CA', 'ON', 43.701, -79.416, 2600000],
      ['Sydney', 'AU', 'NSW', -33.868, 151.207, 4627345],
      ['Washington', 'US', 'X1A2B3C', 38.895, -77.036, 601723],
      ['Bonn', 'DE', 'NW', 50.733, 7.1, 313958],
      ['Springfield', 'US', 'MO', 37.215, -93.298, 166810],
      ['Springfield', 'US', 'IL', 39.802, -89.644, 116250],
      ['Springfield', 'US', 'IL', 39.81, -89.65, 20000],
      ['Austin', 'US', 'TX', 30.267, -97.743, 931830],
      ['Paris', 'US', 'TX', 33.661, -95.556, 24782],
      ['10115 Testplatz', 'DE', 'BE', 52.53, 13.38, 15000],
    ],
  };
}

function engine() {
  return Search.create(gazetteer());
}

function labels(items) {
  return plain(items.map((item) => item.label));
}

describe('the LfPlaceSearch global', () => {
  it('is the one frozen global the script adds, and the module export', () => {
    assert.deepEqual(publishedGlobals(window), ['LfPlaceSearch']);
    assert.ok(Object.isFrozen(Search));
    assert.ok(Object.isFrozen(engine()));
    const exported = require(path.join(uiDir(), SCRIPT));
    assert.equal(exported.fold('Zürich'), 'zurich');
    assert.equal(typeof globalThis.LfPlaceSearch, 'undefined');
  });
});

describe('fold', () => {
  const cases = [
    { name: 'accents', input: 'São Paulo', folded: 'sao paulo' },
    { name: 'upper case and punctuation', input: 'SAO-PAULO!!', folded: 'sao paulo' },
    { name: 'runs of other characters become one blank', input: '  St. John’s,  NL ', folded: 'st john s nl' },
    { name: 'dotted capital I', input: 'İstanbul', folded: 'istanbul' },
    { name: 'digits stay', input: 'SW1A 1AA', folded: 'sw1a 1aa' },
    { name: 'letters outside a-z become blanks', input: 'Łódź', folded: 'odz' },
    { name: 'nothing', input: undefined, folded: '' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.equal(engine().fold(c.input), c.folded, c.name);
      assert.equal(Search.fold(c.input), c.folded, c.name);
    });
  }
});

describe('postalNeeds', () => {
  const cases = [
    { name: 'five digits', query: '10115', needs: ['US', 'DE', 'FR', 'AU'] },
    { name: 'ZIP+4', query: '10115-1234', needs: ['US', 'DE', 'FR', 'AU'] },
    { name: 'three digits', query: '101', needs: ['US', 'DE', 'FR', 'AU'] },
    { name: 'two digits', query: '10', needs: [] },
    { name: 'six digits', query: '101150', needs: [] },
    { name: 'full British code', query: 'SW1A 1AA', needs: ['GB'] },
    { name: 'British outward code', query: 'm1', needs: ['GB'] },
    { name: 'Canadian first three', query: 'K1A', needs: ['CA', 'GB'] },
    { name: 'full Canadian code', query: 'k1a 0b1', needs: ['CA'] },
    { name: 'a place name', query: 'paris', needs: [] },
    { name: 'loaded countries left out', query: '10115', loaded: ['US', 'FR'], needs: ['DE', 'AU'] },
    { name: 'loaded with no rows still counts', query: 'SW1A 1AA', loaded: ['GB'], needs: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const search = engine();
      for (const cc of c.loaded || []) search.setPostal(cc, { cc, admins: [], rows: [] });
      assert.deepEqual(plain(search.postalNeeds(c.query)), c.needs, c.name);
    });
  }
});

describe('postal results', () => {
  const postal = {
    US: { cc: 'US', admins: ['Texas'], rows: [['10101', 'Alpha (North)', 0, 30.1, -97.1], ['10102', 'Beta', 0, 30.2, -97.2], ['75460', 'Paris', 0, 33.66, -95.55]] },
    AU: { cc: 'AU', admins: ['New South Wales'], rows: [['1010', 'Delta', 0, -33.1, 151.1]] },
    DE: { cc: 'DE', admins: ['Berlin'], rows: [['101', 'Gamma', 0, 52.1, 13.1], ['10115', 'Berlin', 0, 52.532, 13.385]] },
    GB: { cc: 'GB', admins: ['England'], rows: [['SW1A', 'Westminster', 0, 51.501, -0.142], ['SW1', 'Pimlico', 9, 51.49, -0.14]] },
    CA: { cc: 'CA', admins: ['Ontario'], rows: [['K1A', 'Ottawa (Parliament Hill)', 0, 45.42, -75.7]] },
  };
  const cases = [
    {
      name: 'exact matches of every country before prefix matches',
      query: '101',
      labels: ['101 · Gamma, Berlin, Germany', '10101 · Alpha, Texas, United States', '10102 · Beta, Texas, United States', '1010 · Delta, New South Wales, Australia', '10115 · Berlin, Berlin, Germany'],
    },
    {
      name: 'a digit query with postal hits shows no text hits',
      query: '10115',
      labels: ['10115 · Berlin, Berlin, Germany'],
    },
    {
      name: 'a British code is looked up by its outward code',
      query: 'sw1a 1aa',
      labels: ['SW1A · Westminster, England, United Kingdom'],
    },
    {
      name: 'an unknown region index leaves the region out',
      query: 'SW1',
      labels: ['SW1 · Pimlico, United Kingdom', 'SW1A · Westminster, England, United Kingdom'],
    },
    { name: 'a Canadian code by its first three', query: 'K1A 0B1', labels: ['K1A · Ottawa, Ontario, Canada'] },
    { name: 'no row falls through to text results', query: '99999', labels: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const search = engine();
      for (const cc of Object.keys(postal)) search.setPostal(cc, postal[cc]);
      assert.deepEqual(labels(search.search(c.query)), c.labels, c.name);
    });
  }

  it('gives postal items with the code, the short name and the units', () => {
    const search = engine();
    for (const cc of Object.keys(postal)) search.setPostal(cc, postal[cc]);
    const cases = [
      {
        name: 'US',
        query: '75460',
        item: { kind: 'postal', label: '75460 · Paris, Texas, United States', short: 'Paris, TX', lat: 33.66, lon: -95.55, cc: 'US', units: 'fahrenheit', code: '75460' },
      },
      {
        name: 'CA',
        query: 'K1A',
        item: { kind: 'postal', label: 'K1A · Ottawa, Ontario, Canada', short: 'Ottawa, ON', lat: 45.42, lon: -75.7, cc: 'CA', units: 'celsius', code: 'K1A' },
      },
    ];
    for (const c of cases) assert.deepEqual(plain(search.search(c.query)[0]), c.item, c.name);
  });

  it('keeps at most 40 prefix matches per country', () => {
    const search = engine();
    const rows = [];
    for (let i = 0; i < 45; i += 1) rows.push([`200${String(i).padStart(2, '0')}`, `Town ${i}`, 0, 30, -97]);
    search.setPostal('US', { cc: 'US', admins: ['Texas'], rows });
    assert.equal(search.search('200', { limit: 100 }).length, 40);
  });

  it('without postal hits a digit query still gets text hits', () => {
    assert.deepEqual(labels(engine().search('10115')), ['10115 Testplatz, Berlin, Germany']);
  });
});

describe('text results', () => {
  const cases = [
    { name: 'a whole country lists its places largest first', query: 'germany', labels: ['Berlin, Germany', 'Munich, Bavaria, Germany', 'Bonn, North Rhine-Westphalia, Germany', '10115 Testplatz, Berlin, Germany'] },
    { name: 'a country alias lists that country', query: 'Deutschland', labels: ['Berlin, Germany', 'Munich, Bavaria, Germany', 'Bonn, North Rhine-Westphalia, Germany', '10115 Testplatz, Berlin, Germany'] },
    { name: 'the second token must match the place', query: 'paris texas', labels: ['Paris, Texas, United States'] },
    { name: 'a region code matches', query: 'paris tx', labels: ['Paris, Texas, United States'] },
    { name: 'an alias of the country matches', query: 'paris usa', labels: ['Paris, Texas, United States'] },
    { name: 'the larger of equal names first', query: 'paris', labels: ['Paris, Île-de-France, France', 'Paris, Texas, United States'] },
    { name: 'duplicate labels are listed once', query: 'springfield', labels: ['Springfield, Missouri, United States', 'Springfield, Illinois, United States'] },
    { name: 'a word of the country name', query: 'springfield united', labels: ['Springfield, Missouri, United States', 'Springfield, Illinois, United States'] },
    { name: 'a region word', query: 'springfield illinois', labels: ['Springfield, Illinois, United States'] },
    { name: 'a country word needs three characters', query: 'paris st', labels: [] },
    { name: 'accents fold in the query', query: 'sao paulo', labels: ['São Paulo, Brazil'] },
    { name: 'accents fold in the query, written with them', query: 'SÃO-PAULO', labels: ['São Paulo, Brazil'] },
    { name: 'a word inside the name', query: 'paulo', labels: ['São Paulo, Brazil'] },
    { name: 'a one-character query gives nothing', query: 'b', labels: [] },
    { name: 'a query folding to one character gives nothing', query: 'é!', labels: [] },
    { name: 'no match', query: 'zzz', labels: [] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.deepEqual(labels(engine().search(c.query)), c.labels, c.name);
    });
  }

  it('a whole place name beats a larger place it only starts', () => {
    const search = Search.create({
      countries: [['US', 'United States']],
      regions: { US: { TX: 'Texas' } },
      cities: [['Austinville', 'US', 'TX', 1, 1, 5000000], ['Austin', 'US', 'TX', 2, 2, 900000]],
    });
    assert.deepEqual(labels(search.search('austin')), ['Austin, Texas, United States', 'Austinville, Texas, United States']);
  });

  it('cuts to the limit, 8 when none is given', () => {
    const cities = [];
    for (let i = 0; i < 20; i += 1) cities.push([`Town ${i}`, 'US', 'TX', 30, -97, 100000 - i]);
    const search = Search.create({ countries: [['US', 'United States']], regions: { US: { TX: 'Texas' } }, cities });
    const cases = [
      { name: 'default', options: undefined, count: 8 },
      { name: 'three', options: { limit: 3 }, count: 3 },
      { name: 'zero', options: { limit: 0 }, count: 0 },
      { name: 'more than there are', options: { limit: 50 }, count: 20 },
    ];
    for (const c of cases) assert.equal(search.search('town', c.options).length, c.count, c.name);
  });

  it('gives city items with the short name and units of their country', () => {
    const cases = [
      { name: 'US state code', query: 'austin', short: 'Austin, TX', units: 'fahrenheit' },
      { name: 'CA province code', query: 'toronto', short: 'Toronto, ON', units: 'celsius' },
      { name: 'AU state code of three', query: 'sydney', short: 'Sydney, NSW', units: 'celsius' },
      { name: 'a code longer than three is left out', query: 'washington', short: 'Washington', units: 'fahrenheit' },
      { name: 'other countries have no code', query: 'munich', short: 'Munich', units: 'celsius' },
    ];
    for (const c of cases) {
      const [item] = engine().search(c.query);
      assert.deepEqual(Object.keys(item), ['kind', 'label', 'short', 'lat', 'lon', 'cc', 'units'], c.name);
      assert.equal(item.kind, 'city', c.name);
      assert.equal(item.short, c.short, c.name);
      assert.equal(item.units, c.units, c.name);
    }
  });
});

describe('browsing', () => {
  it('lists the countries as the data gives them', () => {
    assert.deepEqual(plain(engine().countries()), gazetteer().countries);
  });

  it('lists the regions of a country sorted by name', () => {
    const cases = [
      { name: 'US', cc: 'US', regions: [['X1A2B3C', 'District of Columbia'], ['IL', 'Illinois'], ['MO', 'Missouri'], ['TX', 'Texas']] },
      { name: 'DE', cc: 'DE', regions: [['BY', 'Bavaria'], ['BE', 'Berlin'], ['NW', 'North Rhine-Westphalia']] },
      { name: 'unknown country', cc: 'ZZ', regions: [] },
    ];
    for (const c of cases) assert.deepEqual(plain(engine().regions(c.cc)), c.regions, c.name);
  });

  it('lists the first places of a country or region sorted by short name', () => {
    const cases = [
      { name: 'whole country', args: ['US'], shorts: ['Austin, TX', 'Paris, TX', 'Springfield, IL', 'Springfield, IL', 'Springfield, MO', 'Washington'] },
      { name: 'one region', args: ['US', 'TX'], shorts: ['Austin, TX', 'Paris, TX'] },
      { name: 'the first two in data order', args: ['US', '', 2], shorts: ['Springfield, MO', 'Washington'] },
      { name: 'unknown country', args: ['ZZ'], shorts: [] },
    ];
    for (const c of cases) assert.deepEqual(plain(engine().cities(...c.args).map((item) => item.short)), c.shorts, c.name);
  });

  it('chooses the units by country', () => {
    const cases = [
      ['US', 'fahrenheit'], ['BS', 'fahrenheit'], ['BZ', 'fahrenheit'], ['KY', 'fahrenheit'], ['PW', 'fahrenheit'], ['LR', 'fahrenheit'],
      ['GB', 'celsius'], ['CA', 'celsius'], ['', 'celsius'],
    ];
    for (const [cc, units] of cases) assert.equal(engine().units(cc), units, cc);
  });
});
