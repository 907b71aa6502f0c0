#!/usr/bin/env node
'use strict';
// Makes the weather module's place data from Debian packages, never from a download:
// lf-gaz-core.js (countries, their first-level regions and every place of 15,000
// people or more, largest first) and the six lf-gaz-postal-XX.js files.
//
//   node tools/gazetteer/make_gazetteer.js --dump <geonames-dump>          writes them
//   node tools/gazetteer/make_gazetteer.js --dump <geonames-dump> --check  exits 1 when
//       a committed file differs, 77 (skipped) when the packages installed are not the
//       versions the committed files were made from
//
// geonames-dump (tools/gazetteer/geonames_dump.cpp, built with the tools) reads the
// places of libgeonames0 through its C API. Country names and region codes come from
// iso-codes: a region takes its ISO 3166-2 code when a subdivision of its country has
// the same name, otherwise a code made from its name. No Debian package carries postal
// codes, so each postal file ships its country with no rows.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { writeOrCheckFiles } = require('../lib/generated_script.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const PAYLOAD = path.join(REPO_ROOT, 'ui', 'modules', 'selka.weather', 'payload');
const SHOWN_PAYLOAD = 'ui/modules/selka.weather/payload';
const ISO_CODES = '/usr/share/iso-codes/json';
const PACKAGES = Object.freeze(['libgeonames0', 'iso-codes']);
const POSTAL_COUNTRIES = Object.freeze(['US', 'CA', 'GB', 'AU', 'DE', 'FR']);
const SKIPPED = 77;

const MIN_POPULATION = 15000;
const COORDINATE_DECIMALS = 3;
// Made codes are longer than any ISO one (at most 3 characters), so a short name never
// shows one ("Portland, ME" but never "Portland, X1F2A3B").
const MADE_CODE_HEX = 6;

const { fold, compareNames, placeLabel } = require(path.join(PAYLOAD, 'lf-place-search.js'));

// ---- Sources ---------------------------------------------------------------------------

function installedVersions() {
  const versions = {};
  for (const name of PACKAGES) {
    let version = '';
    try {
      version = execFileSync('dpkg-query', ['-W', '-f=${Version}', name], {
        encoding: 'utf8',
        stdio: ['ignore', 'pipe', 'ignore'],
      }).trim();
    } catch (error) {
      // Not installed: an empty version, which matches no committed file.
    }
    versions[name] = version;
  }
  return versions;
}

function sourcesLine(versions) {
  return PACKAGES.map((name) => `${name} ${versions[name]}`).join(', ');
}

// The places as the library holds them, in its order.
function readPlaces(dumpProgram) {
  const text = execFileSync(dumpProgram, [], {
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
    env: { PATH: process.env.PATH || '/usr/bin:/bin', LC_ALL: 'C' },
  });
  const lines = text.split('\n');
  const count = Number(lines[0]);
  if (!Number.isSafeInteger(count) || lines.length !== count + 2 || lines[count + 1] !== '') {
    throw new Error('geonames-dump: the place count does not match its lines');
  }
  return lines.slice(1, count + 1).map((line, index) => {
    const fields = line.split('\t');
    if (fields.length !== 7) throw new Error(`geonames-dump: place ${index} has ${fields.length} fields`);
    const [name, region, countryName, cc, lat, lon, population] = fields;
    const place = { index, name, region, countryName, cc, lat: Number(lat), lon: Number(lon), population: Number(population) };
    if (!/^[A-Z]{2}$/.test(cc)) throw new Error(`geonames-dump: place ${index} has the country code "${cc}"`);
    if (name.trim() === '') throw new Error(`geonames-dump: place ${index} has no name`);
    if (!(Math.abs(place.lat) <= 90 && Math.abs(place.lon) <= 180)) {
      throw new Error(`geonames-dump: place ${index} lies outside the globe`);
    }
    if (!Number.isSafeInteger(place.population) || place.population < 0) {
      throw new Error(`geonames-dump: place ${index} has the population "${population}"`);
    }
    return place;
  });
}

function readIso(file, member) {
  const data = JSON.parse(fs.readFileSync(path.join(ISO_CODES, file), 'utf8'));
  if (!data || !Array.isArray(data[member])) throw new Error(`${file}: no "${member}" list`);
  return data[member];
}

// ---- Building the data -----------------------------------------------------------------

// The everyday name where ISO gives one ("Bolivia", not "Bolivia, Plurinational State
// of"); a country ISO does not list keeps the name GeoNames gives it.
function countryNames(places, iso3166) {
  const names = new Map();
  for (const entry of iso3166) names.set(entry.alpha_2, entry.common_name || entry.name);
  const result = new Map();
  for (const place of places) {
    if (!result.has(place.cc)) result.set(place.cc, names.get(place.cc) || place.countryName);
  }
  return result;
}

// The names a region may be known by, folded: GeoNames says "State of Maine" and
// "Yukon Territory" where ISO says "Maine" and "Yukon"; ISO adds a local name in
// brackets ("Wales [Cymru GB-CYM]").
function geonamesRegionKeys(name) {
  const folded = fold(name);
  const keys = new Set([folded]);
  const bare = folded.replace(/^state of /, '').replace(/ (?:region|territory)$/, '');
  if (bare !== '') keys.add(bare);
  return keys;
}

function isoRegionKey(name) {
  return fold(String(name).split(' [')[0]);
}

// ISO subdivisions by country and folded name; a top-level one wins over a subdivision
// of it with the same name, then the shorter code, then the code's order.
function isoRegionCodes(iso3166_2) {
  const byCountry = new Map();
  const ranked = iso3166_2
    .map((entry) => ({ cc: entry.code.slice(0, 2), code: entry.code.slice(3), key: isoRegionKey(entry.name), top: !entry.parent }))
    .sort((a, b) => Number(b.top) - Number(a.top) || a.code.length - b.code.length || (a.code < b.code ? -1 : a.code > b.code ? 1 : 0));
  for (const entry of ranked) {
    let names = byCountry.get(entry.cc);
    if (!names) byCountry.set(entry.cc, (names = new Map()));
    if (!names.has(entry.key)) names.set(entry.key, entry.code);
  }
  return byCountry;
}

function madeRegionCode(cc, name) {
  const digest = crypto.createHash('sha256').update(`${cc}\n${name}`, 'utf8').digest('hex');
  return `X${digest.slice(0, MADE_CODE_HEX).toUpperCase()}`;
}

// Region codes by country, then by GeoNames region name.
function regionCodes(places, isoCodes) {
  const namesByCountry = new Map();
  for (const place of places) {
    if (place.region === '') continue;
    let names = namesByCountry.get(place.cc);
    if (!names) namesByCountry.set(place.cc, (names = new Set()));
    names.add(place.region);
  }
  const result = new Map();
  for (const cc of [...namesByCountry.keys()].sort()) {
    const iso = isoCodes.get(cc) || new Map();
    const taken = new Set();
    const codes = new Map();
    for (const name of [...namesByCountry.get(cc)].sort(compareNames)) {
      let code = null;
      for (const key of geonamesRegionKeys(name)) {
        const candidate = iso.get(key);
        if (candidate !== undefined && !taken.has(candidate)) {
          code = candidate;
          break;
        }
      }
      if (code === null) code = madeRegionCode(cc, name);
      if (taken.has(code)) throw new Error(`two regions of ${cc} would share the code ${code}`);
      taken.add(code);
      codes.set(name, code);
    }
    result.set(cc, codes);
  }
  return result;
}

function toDecimals(value) {
  const rounded = Number(value.toFixed(COORDINATE_DECIMALS));
  return Object.is(rounded, -0) ? 0 : rounded;
}

function buildGazetteer(rawPlaces, iso3166, iso3166_2) {
  const places = rawPlaces.filter((place) => place.population >= MIN_POPULATION);
  const names = countryNames(places, iso3166);
  const codes = regionCodes(places, isoRegionCodes(iso3166_2));

  // Largest first; places of the same size keep the library's order.
  places.sort((a, b) => b.population - a.population || a.index - b.index);

  // A smaller place whose label repeats a larger one's in the same country could never
  // be told apart in the list, so only the larger is kept.
  const labels = new Set();
  const cities = [];
  for (const place of places) {
    const label = `${place.cc}\n${placeLabel(place.name, place.region, names.get(place.cc))}`;
    if (labels.has(label)) continue;
    labels.add(label);
    const code = place.region === '' ? '' : codes.get(place.cc).get(place.region);
    cities.push([place.name, place.cc, code, toDecimals(place.lat), toDecimals(place.lon), place.population]);
  }

  const countries = [...names.entries()].sort((a, b) => compareNames(a[1], b[1]) || (a[0] < b[0] ? -1 : 1));
  const regions = [...codes.keys()].sort().map((cc) => {
    const byCode = [...codes.get(cc).entries()].map(([name, code]) => [code, name]);
    byCode.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    return [cc, byCode];
  });
  return { countries, regions, cities, dropped: places.length - cities.length };
}

// ---- The files -------------------------------------------------------------------------

function licenceLines(sources) {
  return `// Place data from GeoNames (geonames.org), licensed under CC BY 4.0, as Debian packages
// it; country names and region codes from ISO 3166 as iso-codes packages it.
// Sources: ${sources}
// Generated by tools/gazetteer/make_gazetteer.js; do not edit.`;
}

function coreText(gazetteer, sources) {
  const json = JSON.stringify;
  const countries = gazetteer.countries.map(([cc, name]) => `    [${json(cc)}, ${json(name)}],`);
  const regions = gazetteer.regions.map(
    ([cc, byCode]) => `    ${json(cc)}: {${byCode.map(([code, name]) => `${json(code)}: ${json(name)}`).join(', ')}},`
  );
  const cities = gazetteer.cities.map((row) => `    ${json(row)},`);
  return `// The places of the offline place search: countries in name order, the first-level
// regions of each country by code, and every place of 15,000 people or more, largest
// first, as [name, country code, region code, latitude, longitude, population].
${licenceLines(sources)}
window.LFGAZ = {
  countries: [
${countries.join('\n')}
  ],
  regions: {
${regions.join('\n')}
  },
  cities: [
${cities.join('\n')}
  ],
};
`;
}

function postalText(cc) {
  return `// Postal codes of ${cc} for the offline place search, as {cc, admins: region names,
// rows: [code, place name, index into admins, latitude, longitude]}. No Debian package
// carries postal codes, so the country ships with none and a typed code of ${cc} finds
// no postal place.
// Generated by tools/gazetteer/make_gazetteer.js; do not edit.
window.LFGAZ_POSTAL = window.LFGAZ_POSTAL || {};
window.LFGAZ_POSTAL.${cc} = { cc: ${JSON.stringify(cc)}, admins: [], rows: [] };
`;
}

function buildFiles(dumpProgram, versions) {
  const gazetteer = buildGazetteer(
    readPlaces(dumpProgram),
    readIso('iso_3166-1.json', '3166-1'),
    readIso('iso_3166-2.json', '3166-2')
  );
  const sources = sourcesLine(versions);
  const file = (name, text) => ({ output: path.join(PAYLOAD, name), shownOutput: `${SHOWN_PAYLOAD}/${name}`, text });
  return [
    file('lf-gaz-core.js', coreText(gazetteer, sources)),
    ...POSTAL_COUNTRIES.map((cc) => file(`lf-gaz-postal-${cc}.js`, postalText(cc))),
  ];
}

function committedSources() {
  try {
    const text = fs.readFileSync(path.join(PAYLOAD, 'lf-gaz-core.js'), 'utf8');
    const match = /^\/\/ Sources: (.*)$/m.exec(text);
    return match ? match[1] : null;
  } catch (error) {
    return null;
  }
}

function main(argv) {
  const at = argv.indexOf('--dump');
  const dumpProgram = at >= 0 ? argv[at + 1] : undefined;
  const checking = argv.includes('--check');
  const versions = installedVersions();
  if (!dumpProgram || !fs.existsSync(dumpProgram)) {
    process.stderr.write('make_gazetteer.js: no geonames-dump program (build it with libgeonames-dev installed)\n');
    return checking ? SKIPPED : 2;
  }
  if (checking) {
    const committed = committedSources();
    if (committed !== null && committed !== sourcesLine(versions)) {
      process.stdout.write(
        `make_gazetteer.js: skipped: the place data was made from ${committed}; this machine has ${sourcesLine(versions)}\n`
      );
      return SKIPPED;
    }
  }
  return writeOrCheckFiles({
    tool: 'make_gazetteer.js',
    sources: `${sourcesLine(versions)}`,
    build: () => buildFiles(dumpProgram, versions),
    argv,
  });
}

module.exports = { buildGazetteer, madeRegionCode };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
