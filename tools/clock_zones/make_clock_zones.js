#!/usr/bin/env node
'use strict';
// Makes ui/modules/selka.clocks/payload/lf-clocks-data.js, the world clocks' zone table
// (`LFCLK_ZONES`), from Debian's tzdata: zone.tab names each zone and its country,
// iso3166.tab the country's English name.
//
//   node tools/clock_zones/make_clock_zones.js          writes the table
//   node tools/clock_zones/make_clock_zones.js --check  exits 1 when the committed table
//                                                       differs from what tzdata makes
//   --zoneinfo <dir>                                    reads the two files from <dir>
//                                                       (default /usr/share/zoneinfo)
//
// The table is part of the clocks module's sealed payload, so it is made here and
// committed, never at build time: a tzdata update then shows up as a failing check,
// not as a module seal that changed on its own.

const fs = require('node:fs');
const path = require('node:path');

const { writeOrCheck } = require('../lib/generated_script.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..');
const OUTPUT = path.join(REPO_ROOT, 'ui', 'modules', 'selka.clocks', 'payload', 'lf-clocks-data.js');
const SHOWN_OUTPUT = 'ui/modules/selka.clocks/payload/lf-clocks-data.js';
const DEFAULT_ZONEINFO = '/usr/share/zoneinfo';
const COUNTRY_CODE = /^[A-Z]{2}$/;
const ZONE_NAME = /^[A-Za-z0-9_+-]+(?:\/[A-Za-z0-9_+-]+)+$/;
// Fixed so that the committed order never depends on the machine's default locale.
const COLLATOR = new Intl.Collator('en', { sensitivity: 'base' });

// The data lines of a tzdata table, split at tabs; comments and blank lines dropped.
function dataLines(text) {
  return text
    .split('\n')
    .map((line) => line.replace(/\r$/, ''))
    .filter((line) => line.trim() !== '' && !line.startsWith('#'))
    .map((line) => line.split('\t'));
}

function countryNames(isoText) {
  const names = new Map();
  for (const [code, name] of dataLines(isoText)) {
    if (!COUNTRY_CODE.test(code) || typeof name !== 'string' || name.trim() === '') {
      throw new Error(`iso3166.tab: malformed line for ${JSON.stringify(code)}`);
    }
    names.set(code, name.trim());
  }
  return names;
}

function cityLabel(zone) {
  const parts = zone.split('/');
  return parts[parts.length - 1].replace(/_/g, ' ');
}

function compareRows(a, b) {
  return (
    COLLATOR.compare(a[3], b[3]) ||
    COLLATOR.compare(a[2], b[2]) ||
    (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0)
  );
}

// [country code, zone, city label, country name] rows, sorted by country name and then
// city; throws naming the first fault of either source.
function buildTable(zoneText, isoText) {
  const names = countryNames(isoText);
  const seen = new Set();
  const rows = [];
  for (const fields of dataLines(zoneText)) {
    const [code, , zone] = fields;
    if (!COUNTRY_CODE.test(code || '') || !ZONE_NAME.test(zone || '')) {
      throw new Error(`zone.tab: malformed line ${JSON.stringify(fields.join('\t'))}`);
    }
    if (!names.has(code)) throw new Error(`zone.tab: ${zone} names the unknown country code ${code}`);
    if (seen.has(zone)) throw new Error(`zone.tab: ${zone} is listed twice`);
    seen.add(zone);
    rows.push([code, zone, cityLabel(zone), names.get(code)]);
  }
  if (rows.length === 0) throw new Error('zone.tab: no zone');
  return rows.sort(compareRows);
}

function renderScript(rows) {
  const lines = rows.map((row) => `  ${JSON.stringify(row)},`);
  return [
    '// The world clocks\' zone table: [country code, IANA zone, city, country], sorted by',
    '// country and then city. Made by tools/clock_zones/make_clock_zones.js from tzdata\'s',
    '// zone.tab and iso3166.tab; run the tool rather than editing this file.',
    'window.LFCLK_ZONES = Object.freeze([',
    ...lines,
    '].map(Object.freeze));',
    '',
  ].join('\n');
}

function zoneinfoDir(argv) {
  const at = argv.indexOf('--zoneinfo');
  return at >= 0 && argv[at + 1] ? argv[at + 1] : DEFAULT_ZONEINFO;
}

function main(argv) {
  const dir = zoneinfoDir(argv);
  return writeOrCheck({
    tool: 'make_clock_zones',
    output: OUTPUT,
    shownOutput: SHOWN_OUTPUT,
    sources: `${dir}/zone.tab and iso3166.tab`,
    build: () => {
      const zoneText = fs.readFileSync(path.join(dir, 'zone.tab'), 'utf8');
      const isoText = fs.readFileSync(path.join(dir, 'iso3166.tab'), 'utf8');
      return renderScript(buildTable(zoneText, isoText));
    },
    argv,
  });
}

module.exports = { buildTable, renderScript, cityLabel };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
