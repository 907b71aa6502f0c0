'use strict';
// The composer's kept words in ui-model.js: the words as the native keeper can hold
// them, and the one notice the composer shows when they cannot be kept or read back.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript } = require('../lib/load-script.js');

const UI = loadScript('ui-model.js').OrminSelkaUI;

describe('keepableComposerText', () => {
  it('puts U+FFFD for each lone half of a surrogate pair and keeps everything else', () => {
    const cases = [
      ['plain words', 'Half a thought', 'Half a thought'],
      ['a whole emoji', 'ok \ud83d\ude00 fine', 'ok \ud83d\ude00 fine'],
      ['a lone high half at the end', 'broken \ud83d', 'broken \ufffd'],
      ['a lone high half before a letter', '\ud83dx', '\ufffdx'],
      ['a lone low half', 'a\ude00b', 'a\ufffdb'],
      ['two high halves, then a low one', '\ud83d\ud83d\ude00', '\ufffd\ud83d\ude00'],
      ['a low half before a high one', '\ude00\ud83d', '\ufffd\ufffd'],
      ['nothing typed', '', ''],
      ['not a text', null, ''],
    ];
    for (const [name, text, kept] of cases) {
      assert.equal(UI.keepableComposerText(text), kept, name);
      // What is kept crosses to the native side intact: JSON holds no lone half.
      assert.doesNotMatch(JSON.stringify(UI.keepableComposerText(text)), /\\ud[89a-f]/i, name);
    }
  });
});

describe('composerKeepNotice', () => {
  const MiB = 1048576;
  it('names a failure once, until a keep works again', () => {
    const steps = [
      // [name, outcome, the notice standing afterwards]
      ['the start reads the words back', { step: 'read', ok: true }, null],
      ['a keep works', { step: 'keep', ok: true, text: 'a' }, null],
      ['a keep fails', { step: 'keep', ok: false, text: 'ab' }, 'notKept'],
      ['the next keep fails the same way', { step: 'keep', ok: false, text: 'abc' }, 'notKept'],
      ['a read that works changes nothing', { step: 'read', ok: true }, 'notKept'],
      ['a keep of more than the keeper takes', { step: 'keep', ok: false, text: 'w'.repeat(MiB + 1) }, 'tooLong'],
      ['a keep works again', { step: 'keep', ok: true, text: 'w' }, null],
      ['the read fails', { step: 'read', ok: false }, 'notRead'],
      ['an answer of no known step', { step: 'send', ok: true }, 'notRead'],
      ['no answer at all', null, 'notRead'],
      ['the words fit the bound exactly', { step: 'keep', ok: false, text: 'w'.repeat(MiB) }, 'notKept'],
      ['counted in bytes of UTF-8', { step: 'keep', ok: false, text: '\u00e9'.repeat(MiB / 2 + 1) }, 'tooLong'],
    ];
    let shown = null;
    for (const [name, outcome, expected] of steps) {
      shown = UI.composerKeepNotice(shown, outcome);
      assert.equal(shown, expected, name);
    }
  });

  it('takes an unknown standing notice for none', () => {
    assert.equal(UI.composerKeepNotice('elsewhere', { step: 'read', ok: true }), null);
  });
});
