'use strict';
// Our RFC 8785 writer against the npm package `canonicalize` (an independent
// implementation on ECMAScript's own number and string formatting), on generated JSON
// texts: random member order, names that sort differently in UTF-16 and UTF-8, numbers
// in many spellings, strings with escapes, controls and characters above U+FFFF.

const test = require('node:test');
const assert = require('node:assert/strict');
const { cliPath, runLines, seededRandom, testSeed } = require('./lib/cli.js');

const NAMES = [
  '', ' ', 'a', 'A', 'aa', 'ab', 'b', 'z', '1', '10', '2', '\r', '\u0080', '\u00f6', '\u00e9', '\u20ac',
  '\u2028', '\ud7ff', '\ue000', '\ufb33', '\ufb33x', '\uff21', '\uffff', '\ud83d\ude00', '\ud83d\ude00a',
  '\ud800\udc00', '\udbff\udfff', 'receipt_sha256', '"', '\\', '\u0000',
];

function randomCodePoint(random) {
  switch (random.int(6)) {
    case 0: return random.int(0x20); // controls
    case 1: return random.pick([0x22, 0x5c, 0x2f, 0x7f, 0x2028, 0x2029]);
    case 2: return 0x20 + random.int(0x5f);
    case 3: return 0x80 + random.int(0xd800 - 0x80);
    case 4: return 0xe000 + random.int(0x2000);
    default: return 0x10000 + random.int(0x100000);
  }
}

function randomString(random) {
  let text = '';
  const length = random.int(8);
  for (let i = 0; i < length; i += 1) text += String.fromCodePoint(randomCodePoint(random));
  return text;
}

function randomDouble(random) {
  switch (random.int(4)) {
    case 0: {
      // Any finite bit pattern.
      const view = new DataView(new ArrayBuffer(8));
      for (;;) {
        view.setUint32(0, Math.floor(random.next() * 2 ** 32));
        view.setUint32(4, Math.floor(random.next() * 2 ** 32));
        const value = view.getFloat64(0);
        if (Number.isFinite(value)) return value;
      }
    }
    case 1: return (random.next() - 0.5) * 10 ** (random.int(60) - 30);
    case 2: return random.pick([0, -0, 0.1, 1e21, 1e-6, 1e-7, 9.999999999999997e22, 5e-324, 1.7976931348623157e308]);
    default: return random.int(2000) / random.pick([1, 2, 4, 10, 1000]);
  }
}

// A number as JSON text, spelled one of several ways that read back to the same double.
function numberText(random) {
  switch (random.int(6)) {
    case 0: return String(random.int(2 ** 31) - 2 ** 30);
    case 1: return String((random.chance(0.5) ? -1 : 1) * random.int(2 ** 53));
    case 2: {
      // Integers past 2^53 and past 64 bits: a reader of doubles rounds them.
      let digits = String(1 + random.int(9));
      const length = 15 + random.int(12);
      while (digits.length < length) digits += String(random.int(10));
      return (random.chance(0.3) ? '-' : '') + digits;
    }
    case 3: {
      const value = randomDouble(random);
      return random.pick([String(value), value.toExponential(20), value.toExponential(20).toUpperCase()]);
    }
    case 4: return `${random.int(100)}${random.pick(['.0', '.000', 'e0', 'E+0', '0e-1'])}`;
    default: return String(randomDouble(random));
  }
}

// A string as JSON text, with some characters escaped the long way round.
function stringText(random, text) {
  let out = '"';
  for (const char of text) {
    const code = char.codePointAt(0);
    if (char === '"' || char === '\\' || code < 0x20 || random.chance(0.15)) {
      if (code > 0xffff) {
        const high = 0xd800 + ((code - 0x10000) >> 10);
        const low = 0xdc00 + ((code - 0x10000) & 0x3ff);
        out += `\\u${high.toString(16)}\\u${low.toString(16).toUpperCase()}`;
      } else if (char === '/' && random.chance(0.5)) {
        out += '\\/';
      } else {
        out += `\\u${code.toString(16).padStart(4, '0')}`;
      }
    } else {
      out += char;
    }
  }
  return `${out}"`;
}

function space(random) {
  return random.chance(0.2) ? random.pick([' ', '  ', '\t', ' \t ']) : '';
}

function valueText(random, depth) {
  const kind = depth > 3 ? random.int(4) : random.int(6);
  switch (kind) {
    case 0: return random.pick(['null', 'true', 'false']);
    case 1: return numberText(random);
    case 2: return stringText(random, randomString(random));
    case 3: return stringText(random, random.pick(NAMES));
    case 4: {
      const count = random.int(5);
      const items = [];
      for (let i = 0; i < count; i += 1) items.push(space(random) + valueText(random, depth + 1) + space(random));
      return `[${items.join(',')}]`;
    }
    default: return objectText(random, depth);
  }
}

function objectText(random, depth) {
  const count = random.int(7);
  const names = new Set();
  while (names.size < count) names.add(random.chance(0.7) ? random.pick(NAMES) : randomString(random));
  const members = [...names].map(
    (name) => `${space(random)}${stringText(random, name)}${space(random)}:${space(random)}${valueText(random, depth + 1)}`,
  );
  return `{${members.join(',')}}`;
}

test('our canonical text equals canonicalize on generated JSON texts', async () => {
  const { default: canonicalize } = await import('canonicalize');
  const random = seededRandom(testSeed(8785));
  const inputs = [];
  for (let i = 0; i < 4000; i += 1) inputs.push(random.chance(0.8) ? objectText(random, 0) : valueText(random, 0));
  const ours = runLines(cliPath('SELKA_JCS_CLI'), [], inputs);
  inputs.forEach((input, i) => assert.equal(ours[i], canonicalize(JSON.parse(input)), `input: ${input}`));
});

test('the published samples come out the same on both sides', async () => {
  const { default: canonicalize } = await import('canonicalize');
  const samples = [
    '{"numbers":[333333333.33333329,1E30,4.50,2e-3,0.000000000000000000000000001],' +
      '"string":"\\u20ac$\\u000F\\u000aA\'\\u0042\\u0022\\u005c\\\\\\"\\/","literals":[null,true,false]}',
    '{"\\u20ac":"Euro Sign","\\r":"Carriage Return","\\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One",' +
      '"\\ud83d\\ude00":"Emoji: Grinning Face","\\u0080":"Control","\\u00f6":"Latin Small Letter O With Diaeresis"}',
  ];
  const ours = runLines(cliPath('SELKA_JCS_CLI'), [], samples);
  assert.equal(
    ours[0],
    '{"literals":[null,true,false],"numbers":[333333333.3333333,1e+30,4.5,0.002,1e-27],' +
      '"string":"\u20ac$\\u000f\\nA\'B\\"\\\\\\\\\\"/"}',
  );
  samples.forEach((sample, i) => assert.equal(ours[i], canonicalize(JSON.parse(sample))));
});
