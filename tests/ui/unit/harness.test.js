'use strict';
// The script loader the UI unit tests stand on: a script's global must come out as
// the page would see it, and a script that breaks at load must fail the test loudly.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, after } = require('node:test');

const { ScriptLoadError, loadScript, loadScripts, plain, publishedGlobals } = require('../lib/load-script.js');

const FIXTURES = path.join(__dirname, '..', 'fixtures');
const SAMPLE = path.join(FIXTURES, 'sample-global.js');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-ui-unit-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

function scratchScript(name, source) {
  const file = path.join(scratch, name);
  fs.writeFileSync(file, source);
  return file;
}

describe('loadScript', () => {
  it('returns the window with the frozen global the script published', () => {
    const window = loadScript(SAMPLE);
    assert.equal(typeof window.SelkaSample, 'object');
    assert.ok(Object.isFrozen(window.SelkaSample));
    assert.deepEqual(publishedGlobals(window), ['SelkaSample']);
    assert.equal(window.window, window);
  });

  it("runs the published global's pure functions", () => {
    const { SelkaSample } = loadScript(SAMPLE);
    const cases = [
      { name: 'two words', input: 'Ada Lovelace', expected: 'AL' },
      { name: 'three words use first and last', input: 'Grace Brewster Hopper', expected: 'GH' },
      { name: 'one word', input: 'plato', expected: 'P' },
      { name: 'extra spaces', input: '  ada   lovelace ', expected: 'AL' },
      { name: 'non-ASCII letter', input: 'émile zola', expected: 'ÉZ' },
      { name: 'empty', input: '   ', expected: '' },
    ];
    for (const c of cases) {
      assert.equal(SelkaSample.initials(c.input), c.expected, c.name);
    }
  });

  it('lets values from the script realm be compared deeply through plain()', () => {
    const { SelkaSample } = loadScript(SAMPLE);
    const labels = SelkaSample.sortedLabels([{ label: 'b' }, { label: 'a' }]);
    assert.notEqual(Object.getPrototypeOf(labels), Array.prototype);
    assert.deepStrictEqual(plain(labels), ['a', 'b']);
  });

  it('gives every load a fresh window', () => {
    const first = loadScript(SAMPLE);
    const second = loadScript(SAMPLE);
    assert.notEqual(first, second);
    assert.notEqual(first.SelkaSample, second.SelkaSample);
    first.SelkaExtra = 1;
    assert.equal(second.SelkaExtra, undefined);
  });

  it('exposes the given globals before the script runs and resolves relative names under the UI directory', () => {
    scratchScript('reads-shell.js', 'window.SelkaSeen = Object.freeze({ name: window.__SELKA_SHELL__.name });\n');
    const saved = process.env.SELKA_UI_DIR;
    process.env.SELKA_UI_DIR = scratch;
    try {
      const window = loadScript('reads-shell.js', { globals: { __SELKA_SHELL__: { name: 'fake shell' } } });
      assert.equal(window.SelkaSeen.name, 'fake shell');
      assert.deepEqual(publishedGlobals(window), ['SelkaSeen']);
    } finally {
      if (saved === undefined) delete process.env.SELKA_UI_DIR;
      else process.env.SELKA_UI_DIR = saved;
    }
  });

  it('runs several scripts in order in one window', () => {
    const user = scratchScript('uses-sample.js', 'window.SelkaUser = Object.freeze({ me: window.SelkaSample.initials("Ada Lovelace") });\n');
    const window = loadScripts([SAMPLE, user]);
    assert.equal(window.SelkaUser.me, 'AL');
    assert.deepEqual(publishedGlobals(window), ['SelkaSample', 'SelkaUser']);
  });

  it('reports a script that fails to load as a ScriptLoadError naming the file', () => {
    const cases = [
      { name: 'throws at load', file: path.join(FIXTURES, 'throws-at-load.js'), message: /sample failure at load/ },
      { name: 'does not parse', file: path.join(FIXTURES, 'syntax-error.js'), message: /Unexpected token/ },
      { name: 'does not exist', file: path.join(FIXTURES, 'no-such-script.js'), message: /ENOENT/ },
    ];
    for (const c of cases) {
      assert.throws(
        () => loadScript(c.file),
        (error) => {
          assert.ok(error instanceof ScriptLoadError, `${c.name}: ${error}`);
          assert.equal(error.file, c.file, c.name);
          assert.match(error.message, c.message, c.name);
          assert.ok(error.message.includes(c.file), c.name);
          return true;
        },
        c.name,
      );
    }
  });
});
