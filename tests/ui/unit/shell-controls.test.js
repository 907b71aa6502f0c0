'use strict';
// The pure parts of the page's shell controls and shared controls: which key does
// what, the zoom steps, the left pane's stored state and its typing test, the product
// catalogue's strict choice, and the globals each script publishes.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

const { SelkaShortcuts } = loadScript('shortcuts.js');
const { SelkaLeftPane } = loadScript('left-pane.js', { document: null });
const catalogWindow = loadScript('selka-product-catalog.js');
const { SelkaProductCatalog } = catalogWindow;

const key = (init) => Object.assign({ key: '', code: '', ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: false, keyCode: 0 }, init);

describe('shortcuts', () => {
  it('maps key events to actions', () => {
    const cases = [
      ['Ctrl +', key({ key: '+', ctrlKey: true }), 'zoom-in'],
      ['Ctrl =', key({ key: '=', ctrlKey: true }), 'zoom-in'],
      ['Ctrl Shift =', key({ key: '=', ctrlKey: true, shiftKey: true }), 'zoom-in'],
      ['Ctrl Shift +', key({ key: '+', ctrlKey: true, shiftKey: true }), 'zoom-in'],
      ['Ctrl -', key({ key: '-', ctrlKey: true }), 'zoom-out'],
      ['Ctrl Shift - does nothing', key({ key: '-', ctrlKey: true, shiftKey: true }), null],
      ['Ctrl 0', key({ key: '0', ctrlKey: true }), 'zoom-reset'],
      ['Cmd l', key({ key: 'l', metaKey: true }), 'focus-message'],
      ['Ctrl L', key({ key: 'L', ctrlKey: true }), 'focus-message'],
      ['Ctrl k', key({ key: 'k', ctrlKey: true }), 'search'],
      ['Ctrl 1', key({ key: '1', ctrlKey: true }), 'context-today'],
      ['Ctrl 5', key({ key: '5', ctrlKey: true }), 'context-selka'],
      ['Ctrl 6', key({ key: '6', ctrlKey: true }), null],
      ['Ctrl Alt 1', key({ key: '1', ctrlKey: true, altKey: true }), null],
      ['plain 1', key({ key: '1' }), null],
      ['Ctrl Shift K', key({ key: 'K', ctrlKey: true, shiftKey: true }), null],
      ['IME key code 229', key({ key: '1', ctrlKey: true, keyCode: 229 }), null],
      ['composing', key({ key: '1', ctrlKey: true, isComposing: true }), null],
      ['Ctrl b belongs to the left pane', key({ key: 'b', ctrlKey: true }), null],
    ];
    for (const [name, event, expected] of cases) assert.equal(SelkaShortcuts.action(event), expected, name);
  });

  it('steps the zoom within its bounds', () => {
    const cases = [
      [1, 'zoom-in', 1.1],
      [1.1, 'zoom-in', 1.2],
      [1.5, 'zoom-in', 1.5],
      [1.45, 'zoom-in', 1.5],
      [0.8, 'zoom-out', 0.75],
      [0.75, 'zoom-out', 0.75],
      [0.9, 'zoom-out', 0.8],
      [1.3, 'zoom-reset', 1],
    ];
    for (const [current, action, expected] of cases) {
      assert.equal(SelkaShortcuts.nextZoom(current, action), expected, `${current} ${action}`);
    }
  });
});

describe('the left pane', () => {
  it('reads its stored state strictly, falling back to the defaults', () => {
    const open = { collapsed: false, sections: {} };
    const cases = [
      ['nothing stored', null, open],
      ['not JSON', '{collapsed', open],
      ['an array', '[true]', open],
      ['collapsed true', '{"collapsed":true}', { collapsed: true, sections: {} }],
      ['collapsed "yes" opens', '{"collapsed":"yes"}', open],
      ['collapsed 1 opens', '{"collapsed":1}', open],
      [
        'only lower-case letter keys with boolean values',
        '{"collapsed":true,"sections":{"clocks":false,"selka":true,"Clocks":false,"clocks2":false,"language":"no","":true,"abcdefghijklmnopqrstuvwxy":false}}',
        { collapsed: true, sections: { clocks: false, selka: true } },
      ],
      ['sections an array', '{"sections":[false]}', open],
    ];
    for (const [name, text, expected] of cases) assert.deepEqual(plain(SelkaLeftPane.parse(text)), expected, name);
  });

  it('folds on Ctrl or Cmd with B, also on layouts without Latin letters', () => {
    const cases = [
      ['Ctrl b', key({ key: 'b', code: 'KeyB', ctrlKey: true }), true],
      ['Cmd B', key({ key: 'B', code: 'KeyB', metaKey: true }), true],
      ['Cyrillic layout', key({ key: 'и', code: 'KeyB', ctrlKey: true }), true],
      ['another Latin letter on the B key', key({ key: 'x', code: 'KeyB', ctrlKey: true }), false],
      ['Ctrl Shift b', key({ key: 'B', code: 'KeyB', ctrlKey: true, shiftKey: true }), false],
      ['Ctrl Alt b', key({ key: 'b', code: 'KeyB', ctrlKey: true, altKey: true }), false],
      ['b alone', key({ key: 'b', code: 'KeyB' }), false],
      ['composing', key({ key: 'b', code: 'KeyB', ctrlKey: true, isComposing: true }), false],
    ];
    for (const [name, event, expected] of cases) assert.equal(SelkaLeftPane.shortcut(event), expected, name);
  });

  it('tells typing elements apart', () => {
    const element = (tagName, extra) => Object.assign({ nodeType: 1, tagName, isContentEditable: false }, extra);
    const cases = [
      ['text input', element('INPUT', { type: 'text' }), true],
      ['search input', element('INPUT', { type: 'search' }), true],
      ['checkbox', element('INPUT', { type: 'checkbox' }), false],
      ['range', element('INPUT', { type: 'range' }), false],
      ['text area', element('TEXTAREA'), true],
      ['selection list', element('SELECT'), true],
      ['editable div', element('DIV', { isContentEditable: true }), true],
      ['button', element('BUTTON'), false],
      ['nothing focused', null, false],
    ];
    for (const [name, target, expected] of cases) assert.equal(SelkaLeftPane.typing(target), expected, name);
  });
});

describe('the product catalogue', () => {
  it('publishes one frozen catalogue', () => {
    assert.deepEqual(publishedGlobals(catalogWindow), ['SelkaProductCatalog']);
    assert.ok(Object.isFrozen(SelkaProductCatalog.catalog.products[0].segments[0].tiers[0]));
    assert.equal(SelkaProductCatalog.catalog.schema, 'SELKA_PRODUCT_CATALOG_V1');
    assert.deepEqual(plain(SelkaProductCatalog.tiers('APP', 'PERSONAL')), [{ id: 'starter', label: 'Starter' }]);
  });

  it('checks a choice strictly', () => {
    const cases = [
      ['the one valid choice', { product: 'APP', segment: 'PERSONAL', tier: 'starter' }, null],
      ['keys in another order', { tier: 'starter', product: 'APP', segment: 'PERSONAL' }, null],
      ['an extra key', { product: 'APP', segment: 'PERSONAL', tier: 'starter', seats: 2 }, 'SELECTION_INVALID'],
      ['a missing key', { product: 'APP', segment: 'PERSONAL' }, 'SELECTION_INVALID'],
      ['not an object', 'APP', 'SELECTION_INVALID'],
      ['an array', ['APP', 'PERSONAL', 'starter'], 'SELECTION_INVALID'],
      ['no such product', { product: 'PRO', segment: 'PERSONAL', tier: 'starter' }, 'PRODUCT_INVALID'],
      ['no such segment', { product: 'APP', segment: 'TEAM', tier: 'starter' }, 'SEGMENT_INVALID'],
      ['no such tier', { product: 'APP', segment: 'PERSONAL', tier: 'Starter' }, 'TIER_INVALID'],
    ];
    for (const [name, choice, code] of cases) {
      if (code === null) {
        const selected = SelkaProductCatalog.select(choice);
        assert.ok(Object.isFrozen(selected), name);
        assert.deepEqual(plain(selected), { product: 'APP', segment: 'PERSONAL', tier: 'starter' }, name);
      } else {
        assert.throws(() => SelkaProductCatalog.select(choice), (error) => error.message === code, name);
      }
    }
    assert.throws(() => SelkaProductCatalog.segments('NONE'), /PRODUCT_INVALID/);
  });
});
