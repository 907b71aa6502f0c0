'use strict';
// The place data generator (tools/gazetteer/make_gazetteer.js) on places, postal rows
// and ISO lists built here: which places are kept and in what order, how coordinates are
// cut, which code a region gets, the country list, and the order of postal rows.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { buildGazetteer, buildPostal, madeRegionCode } = require('../../../tools/gazetteer/make_gazetteer.js');

// A place as the generator reads it from the dump, `index` in the dump's order.
function place(index, name, region, cc, population, lat = 10, lon = 20, capital = false) {
  return { index, name, region, cc, capital, lat, lon, population };
}

const ISO_3166 = [
  { alpha_2: 'US', name: 'United States' },
  { alpha_2: 'BO', name: 'Bolivia, Plurinational State of', common_name: 'Bolivia' },
  { alpha_2: 'GB', name: 'United Kingdom' },
  { alpha_2: 'FR', name: 'France' },
];
const ISO_3166_2 = [
  { code: 'US-ME', name: 'Maine', type: 'State' },
  { code: 'US-TX', name: 'Texas', type: 'State' },
  { code: 'GB-WLS', name: 'Wales [Cymru GB-CYM]', type: 'Country' },
  { code: 'FR-IDF', name: 'Île-de-France', type: 'Metropolitan region' },
  { code: 'FR-75C', name: 'Paris', type: 'Metropolitan collectivity with special status' },
  { code: 'FR-75', name: 'Paris', parent: '75C', type: 'Metropolitan department' },
];

describe('the place data generator', () => {
  const built = buildGazetteer(
    [
      place(0, 'Small', 'Texas', 'US', 14999),
      place(1, 'Austin', 'Texas', 'US', 900000, 30.26715, -97.74306),
      place(2, 'Portland', 'State of Maine', 'US', 66000, 43.65737, -70.2589),
      place(3, 'Cardiff', 'Wales', 'GB', 300000, 51.48, -3.18),
      place(4, 'Paris', 'Île-de-France Region', 'FR', 2100000, 48.85341, 2.3488),
      place(5, 'Paris', 'Paris', 'FR', 15000),
      place(6, 'Austin', 'Texas', 'US', 20000),
      place(7, 'Sucre', 'Chuquisaca', 'BO', 900000, -19.03332, -65.26274),
      place(8, 'Pristina', 'Pristina', 'XK', 200000, 42.6727, 21.16688),
      place(9, 'Zeta', 'Texas', 'US', 900000, -0.0004, 0.0005),
      place(10, 'Vaduz', 'Vaduz', 'LI', 5500, 47.14, 9.52, true),
      place(11, 'Schaan', 'Schaan', 'LI', 6000),
    ],
    ISO_3166,
    ISO_3166_2
  );

  it('keeps places of 15,000 or more and capitals, largest first, equals in dump order, one per label', () => {
    assert.deepEqual(
      built.cities.map((row) => `${row[0]} ${row[1]}`),
      ['Paris FR', 'Austin US', 'Sucre BO', 'Zeta US', 'Cardiff GB', 'Pristina XK', 'Portland US', 'Paris FR', 'Vaduz LI']
    );
    assert.equal(built.dropped, 1);
  });

  it('cuts coordinates to 3 decimals, never to a negative zero', () => {
    const cases = [
      { name: 'Austin', lat: 30.267, lon: -97.743 },
      { name: 'Sucre', lat: -19.033, lon: -65.263 },
      { name: 'Zeta', lat: 0, lon: 0.001 },
    ];
    for (const c of cases) {
      const row = built.cities.find((candidate) => candidate[0] === c.name);
      assert.ok(Object.is(row[3], c.lat) && Object.is(row[4], c.lon), `${c.name}: ${row[3]}, ${row[4]}`);
    }
  });

  it('gives a region its ISO code where a name matches, else a made code', () => {
    const regions = Object.fromEntries(built.regions.map(([cc, byCode]) => [cc, Object.fromEntries(byCode)]));
    const cases = [
      { name: 'same name', cc: 'US', code: 'TX', region: 'Texas' },
      { name: '"State of" left off', cc: 'US', code: 'ME', region: 'State of Maine' },
      { name: 'bracketed local name left off', cc: 'GB', code: 'WLS', region: 'Wales' },
      { name: '"Region" left off, accents folded', cc: 'FR', code: 'IDF', region: 'Île-de-France Region' },
      { name: 'the top-level subdivision of a shared name', cc: 'FR', code: '75C', region: 'Paris' },
      { name: 'no ISO subdivision', cc: 'BO', code: madeRegionCode('BO', 'Chuquisaca'), region: 'Chuquisaca' },
      { name: 'no ISO country', cc: 'XK', code: madeRegionCode('XK', 'Pristina'), region: 'Pristina' },
    ];
    for (const c of cases) assert.equal(regions[c.cc][c.code], c.region, c.name);
    assert.match(madeRegionCode('BO', 'Chuquisaca'), /^X[0-9A-F]{6}$/);
  });

  it('lists the countries with places by their everyday name, in name order', () => {
    assert.deepEqual(built.countries, [
      ['BO', 'Bolivia'],
      ['FR', 'France'],
      ['XK', 'Kosovo'],
      ['LI', 'Liechtenstein'],
      ['GB', 'United Kingdom'],
      ['US', 'United States'],
    ]);
  });

  it('orders postal rows by code, equal codes as listed, and points a row without a region at none', () => {
    const row = (index, code, place, admin) => ({ index, code, place, admin, lat: 40.5, lon: -73.25 });
    const postal = buildPostal([
      row(0, '99553', 'Akutan', 'Alaska'),
      row(1, '10001', 'New York', 'New York'),
      row(2, '09001', 'APO', ''),
      row(3, '10001', 'Manhattan', 'New York'),
      row(4, '35004', 'Moody', 'Alabama'),
    ]);
    assert.deepEqual(postal, {
      admins: ['Alabama', 'Alaska', 'New York'],
      rows: [
        ['09001', 'APO', -1, 40.5, -73.25],
        ['10001', 'New York', 2, 40.5, -73.25],
        ['10001', 'Manhattan', 2, 40.5, -73.25],
        ['35004', 'Moody', 0, 40.5, -73.25],
        ['99553', 'Akutan', 1, 40.5, -73.25],
      ],
    });
  });
});
