'use strict';
// The packs check (`checkPacks`, tools/i18n/collect.js) over one part of the collector's
// scenes. Over all of them at once it was the browser suite's longest test, 25 minutes on
// two loaded cores and past its share's time limit with the rest of its file; so it runs
// as the files tests/ui/browser/i18n-scenes-<k>.test.js, one part each, and the browser
// shares take those files among themselves as they take any other. Part k of n holds
// every n-th scene from the k-th, in the collector's order, n being the number of those
// files; each part is judged as the whole was.
//
//   require('../lib/i18n-scenes.js').checkScenePart(__filename);

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const { checkPacks, SCENES } = require('../../../tools/i18n/collect.js');

const TOOLS = path.join(__dirname, '..', '..', '..', 'tools', 'i18n');
const BROWSER_TESTS = path.join(__dirname, '..', 'browser');
const PART_FILE = /^i18n-scenes-([1-9]\d*)\.test\.js$/;

const catalogue = JSON.parse(fs.readFileSync(path.join(TOOLS, 'catalogue.json'), 'utf8'));
const tables = Object.fromEntries(
  ['en', 'zh', 'hi', 'es', 'ar'].map((code) => [code, JSON.parse(fs.readFileSync(path.join(TOOLS, 'tables', `${code}.json`), 'utf8'))]),
);

// The numbers of the part files beside the browser tests, in order.
function partNumbers() {
  return fs
    .readdirSync(BROWSER_TESTS)
    .map((name) => PART_FILE.exec(name)?.[1])
    .filter((number) => number !== undefined)
    .map(Number)
    .sort((a, b) => a - b);
}

// The scenes of part `part` (from 1) of `count`.
function scenePart(part, count, scenes = SCENES) {
  return scenes.filter((_, index) => index % count === part - 1);
}

function checkScenePart(file) {
  const part = Number(PART_FILE.exec(path.basename(file))[1]);
  const parts = partNumbers();
  const scenes = scenePart(part, parts.length);
  describe(`the language packs over part ${part} of ${parts.length} of the collector's scenes`, () => {
    it('shows every line of every scene in each language as its entry, and each English rewrite', async () => {
      // A part file missing from the run of numbers would leave its scenes unchecked.
      assert.deepEqual(parts, Array.from(parts, (_, index) => index + 1), 'the part files are numbered 1 to n');
      assert.ok(scenes.length > 0, `part ${part} has scenes`);
      // Each scene of the part once, then its last state in zh, hi, es, ar and English.
      const { problems, lines } = await checkPacks({ catalogue, tables, scenes });
      assert.deepEqual(problems, [], 'translate the lines named in tools/i18n/tables/ (or mark people\'s words data-i18n-skip)');
      const known = new Set(catalogue);
      assert.deepEqual(
        lines.filter((line) => !known.has(line)),
        [],
        'run node tools/i18n/collect.js, then translate the new lines in tools/i18n/tables/',
      );
    });
  });
}

module.exports = { catalogue, tables, scenePart, checkScenePart };
