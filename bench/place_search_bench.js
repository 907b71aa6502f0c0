'use strict';
// The weather sheet's place search over the shipped place data, one keystroke at a
// time, beside a plain `includes` scan of the same pre-folded place names in the same
// run. `make bench` runs it through the place_search_bench wrapper; by hand:
//
//   node bench/place_search_bench.js
//
// The scripts are loaded the way the page loads them, each postal file once a query
// needs it. Each query is the text in the search box after one more keystroke of a
// typical search (from two characters on, as the sheet searches), postal codes among
// them. Every round times every query both ways, alternating, so a
// busy machine weighs on both alike; a query's time is its median over the rounds and
// the figures are the medians over the queries. Targets: at most 4 times the scan, and
// within one frame (16 ms).

const path = require('node:path');

const { loadScripts } = require(path.join(__dirname, '..', 'tests', 'ui', 'lib', 'load-script.js'));

const kPayload = 'modules/selka.weather/payload/';
const kTypedSearches = [
  'paris texas', 'sao paulo', 'berlin', 'springfield', 'new york', 'london ontario',
  'tokyo', 'munchen', 'toronto', 'los angeles', 'mexico city', 'cape town', 'germany',
  '10001', '90210', '2000', '75001', 'SW1A 1AA', 'M5V 3L9',
];
const kWarmRounds = 10;
const kRounds = 41;
const kRatioTarget = 4;
const kFrameMs = 16;

function keystrokeQueries() {
  const queries = [];
  for (const text of kTypedSearches) {
    for (let length = 2; length <= text.length; length += 1) queries.push(text.slice(0, length));
  }
  return queries;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function timeMs(run) {
  const start = process.hrtime.bigint();
  const result = run();
  const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  if (result.length < 0) throw new Error('unreachable'); // keeps the result alive
  return elapsed;
}

function main() {
  const window = loadScripts([`${kPayload}lf-place-search.js`, `${kPayload}lf-gaz-core.js`]);
  const created = process.hrtime.bigint();
  const engine = window.LfPlaceSearch.create(window.LFGAZ);
  const createMs = Number(process.hrtime.bigint() - created) / 1e6;
  const names = window.LFGAZ.cities.map((row) => engine.fold(row[0]));

  const queries = keystrokeQueries().map((query) => ({ query, folded: engine.fold(query) }));
  let postalRows = 0;
  for (const { query } of queries) {
    for (const cc of engine.postalNeeds(query)) {
      const data = loadScripts([`${kPayload}lf-gaz-postal-${cc}.js`]).LFGAZ_POSTAL[cc];
      engine.setPostal(cc, data);
      postalRows += data.rows.length;
    }
  }
  const scan = (folded) => {
    const found = [];
    for (let i = 0; i < names.length; i += 1) if (names[i].includes(folded)) found.push(i);
    return found;
  };
  const searchTimes = queries.map(() => []);
  const scanTimes = queries.map(() => []);
  for (let round = 0; round < kWarmRounds + kRounds; round += 1) {
    queries.forEach(({ query, folded }, at) => {
      const searched = timeMs(() => engine.search(query));
      const scanned = timeMs(() => scan(folded));
      if (round >= kWarmRounds) {
        searchTimes[at].push(searched);
        scanTimes[at].push(scanned);
      }
    });
  }
  const searchMs = median(searchTimes.map(median));
  const scanMs = median(scanTimes.map(median));
  const slowest = Math.max(...searchTimes.map(median));
  const ratio = searchMs / scanMs;
  const verdict = (met) => (met ? 'met' : 'NOT MET');
  console.log(`place search over ${names.length.toLocaleString('en')} places and ` +
    `${postalRows.toLocaleString('en')} postal codes, ${queries.length} keystroke queries ` +
    `(engine created in ${createMs.toFixed(1)} ms)`);
  console.log(`  search, median per query:        ${searchMs.toFixed(3)} ms (slowest query ${slowest.toFixed(3)} ms)`);
  console.log(`  includes scan, median per query: ${scanMs.toFixed(3)} ms`);
  console.log(`  search / scan: ${ratio.toFixed(2)} (target at most ${kRatioTarget}: ${verdict(ratio <= kRatioTarget)})`);
  console.log(`  search within one frame: ${searchMs.toFixed(3)} ms (target at most ${kFrameMs} ms: ` +
    `${verdict(searchMs <= kFrameMs)})`);
}

main();
