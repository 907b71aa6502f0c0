'use strict';
// The product's names record and the identity lines rendered from it: the record the
// generator makes from the naming document, and the test a record must pass before
// any line is shown.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, loadScripts, plain, publishedGlobals } = require('../lib/load-script.js');
const { recordFrom, scriptText } = require('../../../tools/product_names/make_product_names.js');

const TOOL_DIR = path.join(__dirname, '..', '..', '..', 'tools', 'product_names');

// Just enough of an element for `render`: children, attributes and text.
class FakeElement {
  constructor(document, localName) {
    this.ownerDocument = document;
    this.localName = localName;
    this.children = [];
    this.attributes = new Map();
    this.textContent = '';
  }
  get firstChild() {
    return this.children[0] || null;
  }
  appendChild(child) {
    this.children.push(child);
    return child;
  }
  removeChild(child) {
    this.children.splice(this.children.indexOf(child), 1);
    return child;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
}

function fakeHost() {
  const document = { createElement: (name) => new FakeElement(document, name) };
  return new FakeElement(document, 'section');
}

const shown = (host) => ({
  attributes: Object.fromEntries(host.attributes),
  lines: host.children.map((child) => [child.localName, Object.fromEntries(child.attributes), child.textContent]),
});

describe('names record', () => {
  const window = loadScript('product-names.js');
  const names = window.SelkaProductNames;

  it('is one frozen record, members in order, with the digest of the naming document', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaProductNames']);
    assert.ok(Object.isFrozen(names) && Object.isFrozen(names.PUBLIC_FOOTER_LINES));
    assert.deepEqual(Object.keys(names), [
      'AWARENESS_NAME', 'COLLECTIVE_NAME', 'COMPANY_NAME', 'CONNECTOR_NAME', 'ENGINE_AWARENESS_COPY', 'ENGINE_NAME',
      'MODULES_ADD_IDENTITIES', 'NAMING_LAW_ID', 'NAMING_LAW_SHA256', 'PUBLIC_FOOTER', 'PUBLIC_FOOTER_LINES',
      'PUBLIC_IDENTITY', 'RESEARCH_NAME', 'WORDMARK_AUTHORITY_ID',
    ]);
    const law = fs.readFileSync(path.join(TOOL_DIR, 'naming-law.json'));
    assert.equal(names.NAMING_LAW_SHA256, crypto.createHash('sha256').update(law).digest('hex'));
    assert.equal(names.CONNECTOR_NAME, fs.readFileSync(path.join(TOOL_DIR, 'connector-name.txt'), 'utf8').trim());
    assert.deepEqual(plain(names.PUBLIC_FOOTER_LINES).slice(0, 6), [
      'We Are Ormins',
      'Built by people who believe intelligence should remain yours.',
      'Norrowmere builds the Ormin product family.',
      'Mirrowen tests the intelligence underneath it.',
      'ORMIN.SELKA is the engine.',
      'Selka is the awareness.',
    ]);
    assert.equal(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'ui', 'product-names.js'), 'utf8'),
      scriptText(recordFrom(law, fs.readFileSync(path.join(TOOL_DIR, 'connector-name.txt')))));
  });

  it('is refused by the generator when the naming document breaks a rule', () => {
    const law = JSON.parse(fs.readFileSync(path.join(TOOL_DIR, 'naming-law.json'), 'utf8'));
    const cases = [
      ['another document id', { ...law, id: 'ORMIN_PUBLIC_NAMING_LAW_V2' }, 'OrminRC\n', /id must be/],
      ['modules adding identities', { ...law, modules_add_identities: 'false' }, 'OrminRC\n', /modules_add_identities/],
      ['six footer lines', { ...law, public_footer_lines: law.public_footer_lines.slice(1) }, 'OrminRC\n', /public_footer_lines/],
      ['an empty footer line', { ...law, public_footer_lines: [...law.public_footer_lines.slice(1), ' '] }, 'OrminRC\n', /public_footer_lines/],
      ['no company name', { ...law, names: { ...law.names, company: '' } }, 'OrminRC\n', /names\.company/],
      ['two connector names', law, 'OrminRC\nOther\n', /connector-name\.txt/],
    ];
    for (const [name, document, connector, fault] of cases) {
      assert.throws(() => recordFrom(Buffer.from(JSON.stringify(document)), Buffer.from(connector)), fault, name);
    }
  });
});

describe('identity lines', () => {
  function identityWith(record) {
    return loadScripts(['product-identity.js'], { globals: record === undefined ? {} : { SelkaProductNames: record } });
  }
  const names = plain(loadScript('product-names.js').SelkaProductNames);

  it('renders the seven lines as text under the naming attributes', () => {
    const record = { ...names, PUBLIC_FOOTER_LINES: [...names.PUBLIC_FOOTER_LINES.slice(0, 6), 'Made <b>here</b> & there'] };
    const window = identityWith(record);
    assert.deepEqual(publishedGlobals(window).filter((name) => name !== 'SelkaProductNames'), ['SelkaProductIdentity']);
    const host = fakeHost();
    assert.equal(window.SelkaProductIdentity.render(host), true);
    assert.deepEqual(shown(host), {
      attributes: { 'data-naming-law': 'ORMIN_PUBLIC_NAMING_LAW_V1', 'data-naming-law-sha256': names.NAMING_LAW_SHA256 },
      lines: record.PUBLIC_FOOTER_LINES.map((line, index) => [index === 0 ? 'h2' : 'p', { 'data-identity-line': '' }, line]),
    });
    // Again on the same host: replaced, not added to.
    assert.equal(window.SelkaProductIdentity.render(host), true);
    assert.equal(host.children.length, 7);
    assert.equal(window.SelkaProductIdentity.render(null), false);
  });

  it('shows only the status line, without naming attributes, for a record that fails its test', () => {
    const unavailable = { attributes: {}, lines: [['p', { role: 'status' }, 'Product identity unavailable.']] };
    const cases = [
      ['six lines', { ...names, PUBLIC_FOOTER_LINES: names.PUBLIC_FOOTER_LINES.slice(0, 6) }],
      ['an empty line', { ...names, PUBLIC_FOOTER_LINES: [...names.PUBLIC_FOOTER_LINES.slice(0, 6), ''] }],
      ['a line that is no text', { ...names, PUBLIC_FOOTER_LINES: [...names.PUBLIC_FOOTER_LINES.slice(0, 6), 7] }],
      ['an upper-case digest', { ...names, NAMING_LAW_SHA256: names.NAMING_LAW_SHA256.toUpperCase() }],
      ['a short digest', { ...names, NAMING_LAW_SHA256: names.NAMING_LAW_SHA256.slice(1) }],
      ['modules flag not false', { ...names, MODULES_ADD_IDENTITIES: 0 }],
      ['another naming document', { ...names, NAMING_LAW_ID: 'ORMIN_PUBLIC_NAMING_LAW_V2' }],
      ['another wordmark authority', { ...names, WORDMARK_AUTHORITY_ID: 'ORMIN_SELKA_WORDMARK_PRIMARY_V1' }],
      ['no record', undefined],
    ];
    for (const [name, record] of cases) {
      const window = identityWith(record);
      const host = fakeHost();
      host.setAttribute('data-naming-law', 'stale');
      host.setAttribute('data-naming-law-sha256', 'stale');
      host.appendChild(new FakeElement(host.ownerDocument, 'p'));
      assert.equal(window.SelkaProductIdentity.render(host), false, name);
      assert.deepEqual(shown(host), unavailable, name);
    }
  });
});
