#!/usr/bin/env node
'use strict';
// Checks the UI's language packs the way the page meets them: each file is run, not
// parsed, so what counts is what it actually hands to the language layer.
//
//   node tools/i18n/validate.js [--packs DIR] [--catalogue FILE]
//
// Defaults: ui/locales and tools/i18n/catalogue.json. Each of the five packs runs in a
// context whose only global is `window`, once with a stand-in SelkaI18n that records
// its register calls and once with none (the page can load a pack before or without
// the layer, and that must be harmless). Every fault is reported, one per line naming
// its file; exit status 1 when there is any.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { parseArgs } = require('node:util');

const { CODES, TRANSLATED, RULE_COUNT, normaliseLine, isText, quote, readIfPresent, packFileName } = require('./generate.js');

const RUN_TIMEOUT_MS = 2000;
function describe(value) {
  if (value === undefined) return 'undefined';
  if (typeof value === 'string') return quote(value);
  return `a ${value === null ? 'null' : typeof value}`;
}

function errorText(error) {
  return error && typeof error === 'object' && 'message' in error ? error.message : String(error);
}

// ---- Running a pack ------------------------------------------------------------------------

function registerCalls(code, text) {
  const calls = [];
  const layer = { register: (...args) => calls.push({ code: args[0], entries: args[1], rules: args[2] }) };
  vm.runInContext(text, vm.createContext({ window: { SelkaI18n: layer } }), {
    filename: packFileName(code),
    timeout: RUN_TIMEOUT_MS,
  });
  return calls;
}

// What a pack leaves behind when the layer is absent: it must throw nothing and set
// nothing up on its own.
function traceWithoutLayer(code, text) {
  const window = {};
  const context = vm.createContext({ window });
  vm.runInContext(text, context, { filename: packFileName(code), timeout: RUN_TIMEOUT_MS });
  return [...Object.keys(window).map((name) => `window.${name}`), ...Object.keys(context).filter((name) => name !== 'window')];
}

// ---- Checks ---------------------------------------------------------------------------------

// One pack's own faults. Returns {keys: Map(normalised key -> raw key), rules} for the
// comparisons between packs, with null in place of what cannot be compared: a fault already
// reported is not reported again as a difference from the other packs.
function checkPack(code, text, report) {
  if (typeof text !== 'string') {
    report('missing');
    return null;
  }
  let calls;
  try {
    calls = registerCalls(code, text);
  } catch (error) {
    report(`does not load (${errorText(error)})`);
    return null;
  }
  try {
    const left = traceWithoutLayer(code, text);
    if (left.length > 0) report(`sets ${left.join(', ')} when the page has no SelkaI18n`);
  } catch (error) {
    report(`throws when the page has no SelkaI18n (${errorText(error)})`);
  }
  if (calls.length !== 1) {
    report(`registers ${calls.length} times; a pack registers exactly once`);
    return null;
  }
  const [call] = calls;
  if (call.code !== code) report(`registers as ${describe(call.code)}; this file is the ${code} pack`);
  return { keys: checkEntries(code, call.entries, report), rules: checkRules(call.rules, report) };
}

function checkEntries(code, entries, report) {
  if (entries === null || typeof entries !== 'object' || Array.isArray(entries)) {
    report(`registers ${describe(entries)} where its entries (source line -> text) belong`);
    return null;
  }
  const keys = new Map();
  for (const key of Object.keys(entries)) {
    const normal = normaliseLine(key);
    if (normal === '') report('has an empty source line');
    else if (normal !== key) report(`source line ${quote(key)} is not normalised (it should read ${quote(normal)})`);
    if (normal !== '' && !keys.has(normal)) keys.set(normal, key);
    const value = entries[key];
    if (!isText(value)) report(`the text for ${quote(key)} is not a non-empty string (${describe(value)})`);
    else if (code === 'en' && value === key) report(`${quote(key)} is rewritten to itself; English entries are rewrites only`);
  }
  return keys;
}

// The rules' from list when it can be compared with the other packs', else null.
function checkRules(rules, report) {
  if (!Array.isArray(rules)) {
    report(`registers ${describe(rules)} where its list of rules belongs`);
    return null;
  }
  if (rules.length !== RULE_COUNT) report(`registers ${rules.length} rules; a pack holds exactly ${RULE_COUNT}`);
  let comparable = rules.length === RULE_COUNT;
  rules.forEach((rule, index) => {
    const at = `rule ${index + 1}`;
    const from = rule && typeof rule === 'object' ? rule.from : undefined;
    const to = rule && typeof rule === 'object' ? rule.to : undefined;
    if (!isText(from)) {
      report(`${at}: from is not a non-empty string (${describe(from)})`);
      comparable = false;
    } else {
      try {
        new RegExp(from);
      } catch (error) {
        report(`${at}: from ${quote(from)} does not compile (${errorText(error)})`);
        comparable = false;
      }
    }
    if (!isText(to)) report(`${at}: to is not a non-empty string (${describe(to)})`);
  });
  return comparable ? rules.map((rule) => rule.from) : null;
}

// The rules match the source lines, which are the same in every language, so every
// pack must carry the same from list. The list most packs share is taken as the right
// one, so a single stray pack is the one named.
function compareRules(results, report) {
  const lists = CODES.filter((code) => results[code] && results[code].rules).map((code) => ({ code, list: results[code].rules }));
  const tally = new Map();
  for (const { list } of lists) {
    const key = JSON.stringify(list);
    tally.set(key, (tally.get(key) || 0) + 1);
  }
  let common = null;
  for (const [key, count] of tally) if (common === null || count > tally.get(common)) common = key;
  for (const { code, list } of lists) {
    if (JSON.stringify(list) === common) continue;
    const expected = JSON.parse(common);
    const index = list.findIndex((from, i) => from !== expected[i]);
    const others = lists.filter((other) => JSON.stringify(other.list) === common).map((other) => other.code);
    report(code, `its rules' from list differs from the other packs': rule ${index + 1} has ${quote(list[index])} where ${others.join(', ')} have ${quote(expected[index])}`);
  }
}

// Every catalogue line and every line English rewrites is translated in each of the
// four languages, and the four hold the same lines.
function compareKeys(results, catalogue, report) {
  const held = TRANSLATED.filter((code) => results[code] && results[code].keys);
  const en = results.en && results.en.keys;
  const keys = new Set([...catalogue, ...(en ? en.keys() : []), ...held.flatMap((code) => Array.from(results[code].keys.keys()))]);
  const inCatalogue = new Set(catalogue);
  for (const key of Array.from(keys).sort()) {
    const lacking = held.filter((code) => !results[code].keys.has(key));
    if (lacking.length === 0) continue;
    const holding = held.filter((code) => results[code].keys.has(key));
    if (inCatalogue.has(key)) {
      for (const code of lacking) report(code, `lacks catalogue line ${quote(key)}`);
    } else if (en && en.has(key)) {
      for (const code of lacking) report(code, `lacks ${quote(key)}, which the English pack rewrites`);
    } else if (holding.length < lacking.length) {
      for (const code of holding) report(code, `holds ${quote(results[code].keys.get(key))}, which ${lacking.join(', ')} lack`);
    } else {
      for (const code of lacking) report(code, `lacks ${quote(key)}, which ${holding.join(', ')} hold`);
    }
  }
}

// `packs` maps a language code to its file's text (undefined when the file is missing);
// `catalogue` is the list of source lines. Returns one fault string per fault.
function validatePacks({ packs, catalogue }) {
  const faults = [];
  const report = (code, message) => faults.push(`${packFileName(code)}: ${message}`);
  const lines = [];
  if (!Array.isArray(catalogue)) {
    faults.push('catalogue: is not a list of source lines');
  } else {
    for (const line of catalogue) {
      if (typeof line !== 'string' || normaliseLine(line) === '') faults.push(`catalogue: ${describe(line)} is not a source line`);
      else if (normaliseLine(line) !== line) faults.push(`catalogue: line ${quote(line)} is not normalised`);
      else lines.push(line);
    }
  }
  const results = {};
  for (const code of CODES) results[code] = checkPack(code, packs[code], (message) => report(code, message));
  compareRules(results, report);
  compareKeys(results, lines, report);
  return faults;
}

// ---- Command line ----------------------------------------------------------------------------

function main(argv) {
  let options;
  try {
    options = parseArgs({ args: argv, options: { packs: { type: 'string' }, catalogue: { type: 'string' } } }).values;
  } catch (error) {
    process.stderr.write(`validate.js: ${error.message}\nusage: validate.js [--packs DIR] [--catalogue FILE]\n`);
    return 2;
  }
  const root = path.join(__dirname, '..', '..');
  const packDir = path.resolve(options.packs || path.join(root, 'ui', 'locales'));
  const catalogueFile = path.resolve(options.catalogue || path.join(root, 'tools', 'i18n', 'catalogue.json'));
  const catalogueText = readIfPresent(catalogueFile);
  if (catalogueText === undefined) {
    process.stderr.write(`validate.js: cannot read the catalogue ${catalogueFile}\n`);
    return 1;
  }
  let catalogue;
  try {
    catalogue = JSON.parse(catalogueText);
  } catch (error) {
    process.stderr.write(`validate.js: the catalogue ${catalogueFile} is not JSON (${error.message})\n`);
    return 1;
  }
  const packs = {};
  for (const code of CODES) packs[code] = readIfPresent(path.join(packDir, packFileName(code)));
  const faults = validatePacks({ packs, catalogue });
  for (const fault of faults) process.stderr.write(`${fault}\n`);
  const where = path.relative(process.cwd(), packDir) || '.';
  process.stdout.write(`validate.js: ${faults.length === 0 ? `the ${CODES.length} packs in ${where} are sound` : `${faults.length} fault(s) in ${where}`}\n`);
  return faults.length === 0 ? 0 : 1;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { validatePacks };
