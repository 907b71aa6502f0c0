'use strict';
// The capability catalogue the page carries inline (selka-capability-catalog.js): the
// same document as the asset selka-capability-catalog.json, published frozen to its
// last leaf.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, uiDir } = require('../lib/load-script.js');

describe('the capability catalogue', () => {
  const window = loadScript('selka-capability-catalog.js');
  const catalogue = window.SelkaCapabilityCatalog;

  it('carries exactly the JSON asset', () => {
    const asset = JSON.parse(fs.readFileSync(path.join(uiDir(), 'selka-capability-catalog.json'), 'utf8'));
    assert.deepEqual(plain(catalogue), asset);
  });

  it('is frozen at every level', () => {
    const cases = [
      { name: 'the catalogue', value: catalogue },
      { name: 'the core rights', value: catalogue.core_rights },
      { name: 'the entries', value: catalogue.entries },
    ];
    for (const c of cases) assert.equal(Object.isFrozen(c.value), true, c.name);
    assert.throws(() => catalogue.core_rights.push('More'), { name: 'TypeError' });
  });
});
