#!/usr/bin/env node
'use strict';
// Makes the UI's language packs, ui/locales/selka-locale-<code>.js, from the sources
// kept beside this file: the catalogue of the UI's lines, the three rules that rewrite
// lines built at run time, and one table per language.
//
//   node tools/i18n/generate.js [--check] [--root DIR]
//
// The packs are generated, never edited: a wording fix goes into a table and the packs
// are made again. While any source is at fault nothing is written, so a bad table can
// never leave a half-updated set of packs behind; every fault is listed with its file
// and line. --check writes nothing and fails when a committed pack is not byte for byte
// what the sources make.
//
// Each pack is one header comment and one statement that hands the entries (source
// line -> shown text, keys in JS string order) and the language's three rules to
// window.SelkaI18n when the language layer is on the page.

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'zh', name: 'Chinese (Mandarin)' },
  { code: 'hi', name: 'Hindi' },
  { code: 'es', name: 'Spanish' },
  { code: 'ar', name: 'Arabic' },
];
const CODES = LANGUAGES.map((language) => language.code);
// English is the source language: its table only rewrites lines into plainer speech,
// while the other four must translate every line.
const TRANSLATED = CODES.filter((code) => code !== 'en');
const RULE_COUNT = 3;

const SOURCE_DIR = 'tools/i18n';
const CATALOGUE_FILE = `${SOURCE_DIR}/catalogue.json`;
const RULES_FILE = `${SOURCE_DIR}/rules.json`;
const PACK_DIR = 'ui/locales';

function tableFile(code) {
  return `${SOURCE_DIR}/tables/${code}.json`;
}

function packFileName(code) {
  return `selka-locale-${code}.js`;
}

// The layer looks lines up by this form, so a key in any other form could never match.
function normaliseLine(text) {
  return text.replace(/\s+/g, ' ').trim();
}

function isText(value) {
  return typeof value === 'string' && value.trim() !== '';
}

function has(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

const quote = (text) => JSON.stringify(text);

// The problem with a source line as a key, or null when it is sound.
function keyProblem(key) {
  if (typeof key !== 'string') return `${quote(key)} is not a string`;
  if (normaliseLine(key) === '') return 'an empty source line';
  if (normaliseLine(key) !== key) return `source line ${quote(key)} is not normalised (it should read ${quote(normaliseLine(key))})`;
  // In an object literal "__proto__" sets the prototype instead of making an entry, so
  // the pack would silently drop the line.
  if (key === '__proto__') return 'the source line "__proto__" cannot be carried by a pack';
  return null;
}

// ---- Reading JSON with line numbers ----------------------------------------------------

function lineAt(text, position) {
  let line = 1;
  for (let i = 0; i < position && i < text.length; i += 1) if (text[i] === '\n') line += 1;
  return line;
}

const COLON_AHEAD = /[ \t\r\n]*:/y;

// Where the members of a JSON document's top-level object or array start: for an
// object, [{key, line}] in file order (repeats included); for an array, [{line}] per
// element. The text must already be known to be JSON.
function topLevelPlaces(text) {
  const places = [];
  const open = [];
  let line = 1;
  let awaitingElement = false;
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (ch === '\n') line += 1;
    if (ch === ' ' || ch === '\t' || ch === '\r' || ch === '\n') continue;
    const inTopArray = open.length === 1 && open[0] === '[';
    if (inTopArray && awaitingElement && ch !== ']') {
      places.push({ line });
      awaitingElement = false;
    }
    if (ch === '"') {
      const start = i;
      for (i += 1; text[i] !== '"'; i += 1) if (text[i] === '\\') i += 1;
      COLON_AHEAD.lastIndex = i + 1;
      if (open.length === 1 && open[0] === '{' && COLON_AHEAD.test(text)) {
        places.push({ key: JSON.parse(text.slice(start, i + 1)), line });
      }
    } else if (ch === '{' || ch === '[') {
      open.push(ch);
      if (open.length === 1 && ch === '[') awaitingElement = true;
    } else if (ch === '}' || ch === ']') {
      open.pop();
    } else if (ch === ',' && inTopArray) {
      awaitingElement = true;
    }
  }
  return places;
}

// {value, places} for a source file's text, or null after recording why it is unusable.
function parseSource(file, text, faults) {
  if (typeof text !== 'string') {
    faults.push(`${file}: cannot be read`);
    return null;
  }
  try {
    const value = JSON.parse(text);
    return { value, places: topLevelPlaces(text) };
  } catch (error) {
    const at = /at position (\d+)/.exec(error.message);
    faults.push(`${file}:${at ? lineAt(text, Number(at[1])) : 1}: not JSON (${error.message})`);
    return null;
  }
}

// ---- Checking the sources -----------------------------------------------------------------

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A table as {entries: Map(key -> text), lines: Map(key -> line)}, holding only its sound
// keys, so that one bad key is reported once rather than again as a missing line.
function checkTable(code, parsed, faults) {
  const file = tableFile(code);
  if (!isPlainObject(parsed.value)) {
    faults.push(`${file}:1: must be a JSON object of source line -> text`);
    return null;
  }
  const entries = new Map();
  const lines = new Map();
  for (const { key, line } of parsed.places) {
    if (lines.has(key)) {
      faults.push(`${file}:${line}: ${quote(key)} appears again (first on line ${lines.get(key)})`);
      continue;
    }
    lines.set(key, line);
    const problem = keyProblem(key);
    if (problem) {
      faults.push(`${file}:${line}: ${problem}`);
      continue;
    }
    const text = parsed.value[key];
    if (!isText(text)) {
      faults.push(`${file}:${line}: the text for ${quote(key)} must be a non-empty string`);
    } else if (code === 'en' && text === key) {
      faults.push(`${file}:${line}: ${quote(key)} is rewritten to itself; the English table holds rewrites only`);
    }
    entries.set(key, text);
  }
  return { entries, lines };
}

function checkCatalogue(parsed, faults) {
  if (!Array.isArray(parsed.value)) {
    faults.push(`${CATALOGUE_FILE}:1: must be a JSON array of source lines`);
    return null;
  }
  const lines = new Map();
  parsed.value.forEach((item, index) => {
    const line = parsed.places[index].line;
    const problem = keyProblem(item);
    if (problem) faults.push(`${CATALOGUE_FILE}:${line}: ${problem}`);
    else if (!lines.has(item)) lines.set(item, line);
  });
  return lines;
}

function checkRules(parsed, faults) {
  const rules = parsed.value;
  if (!Array.isArray(rules)) {
    faults.push(`${RULES_FILE}:1: must be a JSON array of ${RULE_COUNT} rules`);
    return null;
  }
  if (rules.length !== RULE_COUNT) {
    faults.push(`${RULES_FILE}:1: must hold exactly ${RULE_COUNT} rules; it holds ${rules.length}`);
  }
  rules.forEach((rule, index) => {
    const at = `${RULES_FILE}:${parsed.places[index].line}: rule ${index + 1}`;
    if (!isPlainObject(rule)) {
      faults.push(`${at}: must be an object {"from": ..., "to": {...}}`);
      return;
    }
    if (!isText(rule.from)) {
      faults.push(`${at}: from must be a non-empty string (the source of a regular expression)`);
    } else {
      try {
        new RegExp(rule.from);
      } catch (error) {
        faults.push(`${at}: from ${quote(rule.from)} does not compile (${error.message})`);
      }
    }
    const to = isPlainObject(rule.to) ? rule.to : {};
    const lacking = CODES.filter((code) => !isText(to[code]));
    if (lacking.length > 0) faults.push(`${at}: to needs a non-empty text for ${lacking.join(', ')}`);
  });
  return rules;
}

// Every line the catalogue lists or English rewrites must be translated into each of
// the four languages, and the four must hold the same lines: a line shown in Hindi but
// left in English under Arabic is a gap the reader sees.
function checkCoverage(catalogue, tables, faults) {
  const held = TRANSLATED.filter((code) => tables[code]);
  const en = tables.en;
  const keys = new Set([
    ...(catalogue ? catalogue.keys() : []),
    ...(en ? en.entries.keys() : []),
    ...held.flatMap((code) => Array.from(tables[code].entries.keys())),
  ]);
  for (const key of Array.from(keys).sort()) {
    const lacking = held.filter((code) => !tables[code].entries.has(key));
    if (lacking.length === 0) continue;
    const holding = held.filter((code) => tables[code].entries.has(key));
    if (catalogue && catalogue.has(key)) {
      for (const code of lacking) {
        faults.push(`${tableFile(code)}: lacks ${quote(key)}, a line of the catalogue (${CATALOGUE_FILE}:${catalogue.get(key)})`);
      }
    } else if (en && en.entries.has(key)) {
      for (const code of lacking) {
        faults.push(`${tableFile(code)}: lacks ${quote(key)}, which the English table rewrites (${tableFile('en')}:${en.lines.get(key)})`);
      }
    } else if (holding.length < lacking.length) {
      for (const code of holding) {
        faults.push(`${tableFile(code)}:${tables[code].lines.get(key)}: ${quote(key)} is not in ${lacking.join(', ')}; the four translation tables must hold the same lines`);
      }
    } else {
      for (const code of lacking) {
        faults.push(`${tableFile(code)}: lacks ${quote(key)}, which ${holding.join(', ')} hold; the four translation tables must hold the same lines`);
      }
    }
  }
}

// `sources` holds the source files' texts: {catalogue, rules, tables: {code: text}};
// a missing file is undefined. Returns the faults and, when there are none, what the
// packs are made from.
function checkSources(sources) {
  const faults = [];
  const catalogueSource = parseSource(CATALOGUE_FILE, sources.catalogue, faults);
  const catalogue = catalogueSource && checkCatalogue(catalogueSource, faults);
  const rulesSource = parseSource(RULES_FILE, sources.rules, faults);
  const rules = rulesSource && checkRules(rulesSource, faults);
  const tables = {};
  for (const code of CODES) {
    const parsed = parseSource(tableFile(code), (sources.tables || {})[code], faults);
    tables[code] = parsed && checkTable(code, parsed, faults);
  }
  checkCoverage(catalogue, tables, faults);
  return { faults, rules, tables };
}

// ---- Making the packs ------------------------------------------------------------------------

// The entries and rules reach the page as JSON text that it parses: the engine reads a
// string much faster than an object literal of thousands of properties, and keeps no
// compiled code for it afterwards. Each entry still stands on a line of its own, the
// lines joined by the string literal's line continuations, so a change reads as before.
function jsonLiteral(lines) {
  const escaped = lines.map((line) => line.replace(/\\/g, '\\\\').replace(/'/g, "\\'"));
  return `JSON.parse('${escaped.join('\\\n')}')`;
}

function packText(code, entries, rules) {
  const language = LANGUAGES.find((candidate) => candidate.code === code);
  const entryLines = Array.from(entries.keys())
    .sort()
    .map((key, index, keys) => `${quote(key)}: ${quote(entries.get(key))}${index + 1 < keys.length ? ',' : ''}`);
  const ruleLines = rules.map(
    (rule, index) => `{"from": ${quote(rule.from)}, "to": ${quote(rule.to[code])}}${index + 1 < rules.length ? ',' : ''}`,
  );
  return [
    `/* Selka language pack: ${code} (${language.name}). Generated by tools/i18n/generate.js from ${tableFile(code)} and ${RULES_FILE}; do not edit. */`,
    `if (window.SelkaI18n) window.SelkaI18n.register(${quote(code)}, ${jsonLiteral(['{', ...entryLines, '}'])}, ${jsonLiteral(['[', ...ruleLines, ']'])});`,
    '',
  ].join('\n');
}

class SourceFaults extends Error {
  constructor(faults) {
    super(`the language sources have ${faults.length} fault(s):\n${faults.join('\n')}`);
    this.name = 'SourceFaults';
    this.faults = faults;
  }
}

// {code: pack text} for the five languages; throws SourceFaults listing every fault.
function buildPacks(sources) {
  const { faults, rules, tables } = checkSources(sources);
  if (faults.length > 0) throw new SourceFaults(faults);
  const packs = {};
  for (const code of CODES) packs[code] = packText(code, tables[code].entries, rules);
  return packs;
}

// ---- Files ------------------------------------------------------------------------------------

function readIfPresent(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    throw error;
  }
}

function readSources(root) {
  const tables = {};
  for (const code of CODES) tables[code] = readIfPresent(path.join(root, tableFile(code)));
  return {
    catalogue: readIfPresent(path.join(root, CATALOGUE_FILE)),
    rules: readIfPresent(path.join(root, RULES_FILE)),
    tables,
  };
}

// Every changed pack is written in full to a temporary file beside it before any is
// renamed into place, so a reader never sees a partly written pack and a failed write
// leaves the old set as it was.
function writePacks(dir, packs) {
  fs.mkdirSync(dir, { recursive: true });
  const changed = CODES.filter((code) => readIfPresent(path.join(dir, packFileName(code))) !== packs[code]);
  const staged = [];
  try {
    for (const code of changed) {
      const temp = path.join(dir, `.${packFileName(code)}.${process.pid}.tmp`);
      staged.push({ temp, file: path.join(dir, packFileName(code)) });
      fs.writeFileSync(temp, packs[code]);
    }
  } catch (error) {
    for (const { temp } of staged) fs.rmSync(temp, { force: true });
    throw error;
  }
  for (const { temp, file } of staged) fs.renameSync(temp, file);
  return changed;
}

function main(argv) {
  let options;
  try {
    options = parseArgs({ args: argv, options: { check: { type: 'boolean' }, root: { type: 'string' } } }).values;
  } catch (error) {
    process.stderr.write(`generate.js: ${error.message}\nusage: generate.js [--check] [--root DIR]\n`);
    return 2;
  }
  const root = path.resolve(options.root || path.join(__dirname, '..', '..'));
  let packs;
  try {
    packs = buildPacks(readSources(root));
  } catch (error) {
    if (!(error instanceof SourceFaults)) throw error;
    for (const fault of error.faults) process.stderr.write(`${fault}\n`);
    process.stderr.write(`generate.js: ${error.faults.length} fault(s) in the language sources; no pack written\n`);
    return 1;
  }
  const dir = path.join(root, PACK_DIR);
  if (options.check) {
    let stale = 0;
    for (const code of CODES) {
      const current = readIfPresent(path.join(dir, packFileName(code)));
      if (current === packs[code]) continue;
      stale += 1;
      const state = current === undefined ? 'is missing' : 'differs from what the sources make';
      process.stderr.write(`${PACK_DIR}/${packFileName(code)} ${state}; run node tools/i18n/generate.js\n`);
    }
    if (stale === 0) process.stdout.write(`generate.js: the ${CODES.length} packs in ${PACK_DIR} are current\n`);
    return stale === 0 ? 0 : 1;
  }
  const changed = writePacks(dir, packs);
  process.stdout.write(`generate.js: ${changed.length} of ${CODES.length} packs in ${PACK_DIR} rewritten${changed.length > 0 ? ` (${changed.join(', ')})` : ''}\n`);
  return 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = {
  LANGUAGES,
  CODES,
  TRANSLATED,
  RULE_COUNT,
  normaliseLine,
  isText,
  quote,
  readIfPresent,
  packFileName,
  checkSources,
  buildPacks,
  readSources,
  SourceFaults,
};
