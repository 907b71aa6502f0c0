'use strict';
// The module registry controller's pure rules: the status line any failure becomes
// (`reasonOf`), which asset paths may name a module file, and which registrations a
// payload may make.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, publishedGlobals } = require('../lib/load-script.js');

const window = loadScript('selka-module-registry.js');
const { SelkaModuleLifecycle } = window;
const { reasonOf, isSafeAssetPath, register, assetIntegrity } = SelkaModuleLifecycle;

const UNAVAILABLE = 'Module registry is unavailable';

describe('module registry controller, pure rules', () => {
  it('publishes one frozen global', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaModuleLifecycle']);
    assert.ok(Object.isFrozen(SelkaModuleLifecycle));
  });

  it('turns any failure into one clean status line', () => {
    const long = 'x'.repeat(250);
    const cases = [
      { name: 'native string', failure: 'JOURNAL_BUSY', want: `${UNAVAILABLE}: JOURNAL_BUSY` },
      { name: 'error message unchanged', failure: new Error('Module asset verification failed'), want: 'Module asset verification failed' },
      { name: 'control characters and runs of space', failure: 'A\u0000B\t\tC\n\u007fD  ', want: `${UNAVAILABLE}: A B C D` },
      { name: 'error with control characters', failure: new Error(' one\r\ntwo '), want: 'one two' },
      { name: 'cut to 200 characters', failure: long, want: `${UNAVAILABLE}: ${'x'.repeat(200)}` },
      { name: 'empty string', failure: '', want: UNAVAILABLE },
      { name: 'blank string', failure: ' \n\t', want: UNAVAILABLE },
      { name: 'error without message', failure: new Error(''), want: UNAVAILABLE },
      { name: 'object whose message is not text', failure: { message: 42 }, want: UNAVAILABLE },
      { name: 'message getter that throws', failure: Object.defineProperty({}, 'message', { get() { throw new Error('no'); } }), want: UNAVAILABLE },
      { name: 'undefined', failure: undefined, want: UNAVAILABLE },
      { name: 'number', failure: 7, want: UNAVAILABLE },
    ];
    for (const { name, failure, want } of cases) assert.equal(reasonOf(failure), want, name);
  });

  it('lets only relative paths inside the module folder name a module file', () => {
    const cases = [
      { name: 'payload script', path: 'payload/lf-clocks.js', safe: true },
      { name: 'plain file', path: 'lf.css', safe: true },
      { name: 'dots inside a name', path: 'payload/a..b.js', safe: true },
      { name: '255 characters', path: `p/${'a'.repeat(253)}`, safe: true },
      { name: '256 characters', path: `p/${'a'.repeat(254)}`, safe: false },
      { name: 'absolute', path: '/payload/a.js', safe: false },
      { name: 'parent part', path: 'payload/../a.js', safe: false },
      { name: 'leading parent', path: '../a.js', safe: false },
      { name: 'dot part', path: './a.js', safe: false },
      { name: 'empty part', path: 'payload//a.js', safe: false },
      { name: 'trailing slash', path: 'payload/', safe: false },
      { name: 'backslash', path: 'payload\\a.js', safe: false },
      { name: 'colon', path: 'c:a.js', safe: false },
      { name: 'empty', path: '', safe: false },
      { name: 'not text', path: ['a.js'], safe: false },
    ];
    for (const { name, path, safe } of cases) assert.equal(isSafeAssetPath(path), safe, name);
  });

  it('refuses a malformed or repeated registration', () => {
    register('selka.probe', { mount() {} });
    const cases = [
      { name: 'repeated', id: 'selka.probe' },
      { name: 'no prefix', id: 'probe' },
      { name: 'upper case', id: 'selka.Probe' },
      { name: 'digit first', id: 'selka.1probe' },
      { name: 'not text', id: 7 },
    ];
    for (const { name, id } of cases) {
      assert.throws(() => register(id, {}), { message: 'Duplicate module UI registration' }, name);
    }
    assert.doesNotThrow(() => register('selka.other-one.b2', undefined));
  });

  it('vouches for no asset of a module whose UI is not loaded', () => {
    assert.throws(() => assetIntegrity('selka.probe', 'payload/a.js'), { message: 'Undeclared local module asset' });
  });
});
