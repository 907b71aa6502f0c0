'use strict';
// The language packs' generator and validator, on small source and pack sets made
// here in scratch folders: the generator turns sound sources into packs that load and
// register exactly the tables, and refuses faulty sources without writing; the
// validator passes a sound pack set and names each kind of fault on its own.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { spawnSync } = require('node:child_process');
const { describe, it, before, after } = require('node:test');

const TOOLS = path.resolve(__dirname, '..', '..', '..', 'tools', 'i18n');
const GENERATE = path.join(TOOLS, 'generate.js');
const VALIDATE = path.join(TOOLS, 'validate.js');
const { buildPacks, normaliseLine } = require(GENERATE);
const { validatePacks } = require(VALIDATE);

const CODES = ['en', 'zh', 'hi', 'es', 'ar'];
const NAMES = { en: 'English', zh: 'Chinese (Mandarin)', hi: 'Hindi', es: 'Spanish', ar: 'Arabic' };

const CATALOGUE = ['Close', 'Open the mail'];
const TABLES = {
  en: { 'Open the mail': 'Open your mail', 'Retry later': 'Try again later' },
  zh: { Close: '关闭', 'Open the mail': '打开邮件', 'Retry later': '稍后重试', 'Say "hi" \\ now': '现在说“你好” \\' },
  hi: { Close: 'बंद करें', 'Open the mail': 'मेल खोलें', 'Retry later': 'बाद में फिर कोशिश करें', 'Say "hi" \\ now': 'अभी "नमस्ते" कहें \\' },
  es: { Close: 'Cerrar', 'Open the mail': 'Abrir el correo', 'Retry later': 'Reintentar más tarde', 'Say "hi" \\ now': 'Di "hola" \\ ahora' },
  ar: { Close: 'إغلاق', 'Open the mail': 'افتح البريد', 'Retry later': 'أعد المحاولة لاحقًا', 'Say "hi" \\ now': 'قل "مرحبًا" \\ الآن' },
};
const RULES = [
  {
    from: '^(.+?) took longer than (\\d+) seconds$',
    to: { en: '$1 was slow', zh: '$1 太慢了', hi: '$1 धीमा था', es: '$1 fue lento', ar: '$1 كان بطيئًا' },
  },
  {
    from: '^Waiting (\\d+)…$',
    to: { en: 'Waiting $1…', zh: '等待 $1…', hi: '$1 प्रतीक्षा…', es: 'Esperando $1…', ar: 'انتظار $1…' },
  },
  {
    from: '^Playing in (.+)$',
    to: { en: 'Playing in $1', zh: '正在 $1 播放', hi: '$1 में चल रहा है', es: 'Reproduciendo en $1', ar: 'قيد التشغيل في $1' },
  },
];

const clone = (value) => JSON.parse(JSON.stringify(value));

// Runs a pack as the page would, with a layer that records what it is handed. The
// pack's objects belong to the context's realm; they are copied out for comparison.
function registered(text) {
  const calls = [];
  const SelkaI18n = { register: (code, entries, rules) => calls.push(clone({ code, entries, rules })) };
  vm.runInContext(text, vm.createContext({ window: { SelkaI18n } }));
  return calls;
}

function run(script, args) {
  return spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });
}

function readPacks(dir) {
  return Object.fromEntries(CODES.map((code) => [code, fs.readFileSync(path.join(dir, `selka-locale-${code}.js`), 'utf8')]));
}

// A snapshot of a folder: file name -> contents, or null when the folder is absent.
function snapshot(dir) {
  if (!fs.existsSync(dir)) return null;
  return Object.fromEntries(fs.readdirSync(dir).sort().map((name) => [name, fs.readFileSync(path.join(dir, name), 'utf8')]));
}

let scratch;
let roots = 0;

before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-i18n-packs-'));
});

after(() => {
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A fresh root holding the sources: {catalogue, rules, tables}, each a value to write
// as JSON or, when a string, the file's literal text.
function rootWith(sources) {
  roots += 1;
  const root = path.join(scratch, `root-${roots}`);
  const write = (file, value) => {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), typeof value === 'string' ? value : `${JSON.stringify(value, null, 2)}\n`);
  };
  write('tools/i18n/catalogue.json', sources.catalogue);
  write('tools/i18n/rules.json', sources.rules);
  for (const code of CODES) write(`tools/i18n/tables/${code}.json`, sources.tables[code]);
  return root;
}

const soundSources = () => ({ catalogue: clone(CATALOGUE), rules: clone(RULES), tables: clone(TABLES) });

// What the generator makes of the sound sources, made in this process.
function soundPacks() {
  return buildPacks({
    catalogue: JSON.stringify(CATALOGUE),
    rules: JSON.stringify(RULES),
    tables: Object.fromEntries(CODES.map((code) => [code, JSON.stringify(TABLES[code])])),
  });
}

describe('normaliseLine', () => {
  it('turns every run of white space into one space and trims both ends', () => {
    const cases = [
      ['Open the mail', 'Open the mail'],
      ['  Open \t the\n\nmail ', 'Open the mail'],
      ['\u00a0Open\u2003the\u2028mail\ufeff', 'Open the mail'],
      [' \n\t ', ''],
    ];
    for (const [input, expected] of cases) assert.equal(normaliseLine(input), expected, JSON.stringify(input));
  });
});

describe('generate.js', () => {
  it('writes five packs that register exactly what the tables and rules hold', () => {
    const root = rootWith(soundSources());
    const result = run(GENERATE, ['--root', root]);
    assert.equal(result.status, 0, result.stderr);
    const packs = readPacks(path.join(root, 'ui', 'locales'));
    for (const code of CODES) {
      const calls = registered(packs[code]);
      assert.deepEqual(calls, [{ code, entries: TABLES[code], rules: RULES.map((rule) => ({ from: rule.from, to: rule.to[code] })) }], code);
      const header = `/* Selka language pack: ${code} (${NAMES[code]}). Generated by tools/i18n/generate.js from tools/i18n/tables/${code}.json and tools/i18n/rules.json; do not edit. */\n`;
      assert.ok(packs[code].startsWith(header), packs[code].split('\n')[0]);
      assert.ok(packs[code].endsWith(');\n'), code);
      assert.deepEqual(registered(packs[code].replace('window.SelkaI18n)', 'window.NoLayerHere)')), [], code);
    }
    assert.deepEqual(validatePacks({ packs, catalogue: CATALOGUE }), []);
  });

  it('makes the same bytes from the same content, whatever order the tables are written in', () => {
    const first = rootWith(soundSources());
    const reordered = soundSources();
    for (const code of CODES) reordered.tables[code] = Object.fromEntries(Object.entries(reordered.tables[code]).reverse());
    const second = rootWith(reordered);
    for (const root of [first, first, second]) assert.equal(run(GENERATE, ['--root', root]).status, 0);
    const expected = soundPacks();
    assert.deepEqual(readPacks(path.join(first, 'ui', 'locales')), expected);
    assert.deepEqual(readPacks(path.join(second, 'ui', 'locales')), expected);
  });

  it('--check passes on the packs it just wrote and names a pack that was changed or removed', () => {
    const root = rootWith(soundSources());
    assert.equal(run(GENERATE, ['--root', root]).status, 0);
    const dir = path.join(root, 'ui', 'locales');
    const passed = run(GENERATE, ['--check', '--root', root]);
    assert.equal(passed.status, 0, passed.stderr);

    const tamperings = [
      { file: 'selka-locale-es.js', change: (file) => fs.writeFileSync(file, fs.readFileSync(file, 'utf8').replace('Cerrar', 'Cerrar ya')) },
      { file: 'selka-locale-hi.js', change: (file) => fs.rmSync(file) },
    ];
    for (const { file, change } of tamperings) {
      const original = fs.readFileSync(path.join(dir, file), 'utf8');
      change(path.join(dir, file));
      const before = snapshot(dir);
      const failed = run(GENERATE, ['--check', '--root', root]);
      assert.equal(failed.status, 1, file);
      assert.match(failed.stderr, new RegExp(`ui/locales/${file.replace(/\./g, '\\.')} (differs|is missing)`));
      assert.deepEqual(snapshot(dir), before, `--check wrote to ${dir}`);
      fs.writeFileSync(path.join(dir, file), original);
    }
  });

  const refusals = [
    {
      name: 'a key that is not normalised',
      change: (s) => { s.tables.es['Retry  later'] = s.tables.es['Retry later']; },
      expect: /tools\/i18n\/tables\/es\.json:\d+: source line "Retry  later" is not normalised/,
    },
    {
      name: 'an empty text',
      change: (s) => { s.tables.hi.Close = ''; },
      expect: /tools\/i18n\/tables\/hi\.json:\d+: the text for "Close" must be a non-empty string/,
    },
    {
      name: 'an English entry equal to its key',
      change: (s) => { s.tables.en['Retry later'] = 'Retry later'; },
      expect: /tools\/i18n\/tables\/en\.json:\d+: "Retry later" is rewritten to itself/,
    },
    {
      name: 'a catalogue line missing in Hindi',
      change: (s) => { delete s.tables.hi.Close; },
      expect: /tools\/i18n\/tables\/hi\.json: lacks "Close", a line of the catalogue \(tools\/i18n\/catalogue\.json:2\)/,
    },
    {
      name: 'translation tables holding different lines',
      change: (s) => { s.tables.zh['Only in Chinese'] = '只有中文'; },
      expect: /tools\/i18n\/tables\/zh\.json:\d+: "Only in Chinese" is not in hi, es, ar/,
    },
    {
      name: 'two rules only',
      change: (s) => { s.rules.pop(); },
      expect: /tools\/i18n\/rules\.json:1: must hold exactly 3 rules; it holds 2/,
    },
    {
      name: 'a rule that does not compile',
      change: (s) => { s.rules[1].from = '^Waiting (\\d+$'; },
      expect: /tools\/i18n\/rules\.json:\d+: rule 2: from "\^Waiting \(\\\\d\+\$" does not compile/,
    },
    {
      name: 'a rule without its Arabic text',
      change: (s) => { delete s.rules[2].to.ar; },
      expect: /tools\/i18n\/rules\.json:\d+: rule 3: to needs a non-empty text for ar/,
    },
    {
      name: 'a catalogue that is not JSON',
      change: (s) => { s.catalogue = '[\n  "Close",\n  "Open the mail",\n]\n'; },
      expect: /tools\/i18n\/catalogue\.json:\d+: not JSON/,
    },
  ];

  for (const refusal of refusals) {
    it(`refuses ${refusal.name} and writes nothing`, () => {
      // The packs the sound sources make stand in the folder already; the broken
      // sources must leave them exactly as they are.
      const sources = soundSources();
      refusal.change(sources);
      const root = rootWith(sources);
      const dir = path.join(root, 'ui', 'locales');
      fs.mkdirSync(dir, { recursive: true });
      for (const [code, text] of Object.entries(soundPacks())) fs.writeFileSync(path.join(dir, `selka-locale-${code}.js`), text);
      const before = snapshot(dir);
      const result = run(GENERATE, ['--root', root]);
      assert.equal(result.status, 1, result.stdout);
      assert.match(result.stderr, refusal.expect);
      assert.match(result.stderr, /no pack written/);
      assert.deepEqual(snapshot(dir), before);
    });
  }

  it('finds the line of each table entry in the file as written', () => {
    const sources = soundSources();
    sources.tables.es = '{\n  "Close": "Cerrar",\n\n  "Open the mail":\n    "",\n  "Retry later": "Reintentar", "Say \\"hi\\" \\\\ now": "Di"\n}\n';
    sources.tables.ar = '{"Close": "إغلاق", "Open the mail": "افتح", "Retry later": "لاحقًا", "Say \\"hi\\" \\\\ now": "قل", "Close": "أغلق"}';
    const result = run(GENERATE, ['--root', rootWith(sources)]);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /tools\/i18n\/tables\/es\.json:4: the text for "Open the mail" must be a non-empty string/);
    assert.match(result.stderr, /tools\/i18n\/tables\/ar\.json:1: "Close" appears again/);
  });
});

describe('validate.js', () => {
  // A pack set as data, so that one case can change one thing; rendered into the text
  // the files would hold.
  function soundData() {
    return {
      entries: clone(TABLES),
      rules: Object.fromEntries(CODES.map((code) => [code, RULES.map((rule) => ({ from: rule.from, to: rule.to[code] }))])),
    };
  }
  function packText(code, entries, rules) {
    return `/* test pack */\nif (window.SelkaI18n) window.SelkaI18n.register(${JSON.stringify(code)}, ${JSON.stringify(entries)}, ${JSON.stringify(rules)});\n`;
  }
  function render(data) {
    return Object.fromEntries(CODES.map((code) => [code, packText(code, data.entries[code], data.rules[code])]));
  }
  // The sound set, changed as data by `changeData` and then as text by `changeTexts`.
  function packsWith(changeData, changeTexts = () => {}) {
    const data = soundData();
    changeData(data);
    const packs = render(data);
    changeTexts(packs, data);
    return packs;
  }

  it('passes a sound pack set', () => {
    assert.deepEqual(validatePacks({ packs: render(soundData()), catalogue: CATALOGUE }), []);
  });

  const none = () => {};
  const faults = [
    {
      name: 'a missing file',
      packs: () => packsWith(none, (p) => { delete p.hi; }),
      expect: /^selka-locale-hi\.js: missing$/,
    },
    {
      name: 'a file that does not load',
      packs: () => packsWith(none, (p) => { p.es = p.es.replace('register(', 'register(('); }),
      expect: /^selka-locale-es\.js: does not load \(/,
    },
    {
      name: 'a file that fails when the page has no SelkaI18n',
      packs: () => packsWith(none, (p) => { p.zh = p.zh.replace('if (window.SelkaI18n) ', ''); }),
      expect: /^selka-locale-zh\.js: throws when the page has no SelkaI18n/,
    },
    {
      name: 'a file that sets something up when the page has no SelkaI18n',
      packs: () => packsWith(none, (p) => { p.ar += 'window.SelkaI18nQueue = [];\n'; }),
      expect: /^selka-locale-ar\.js: sets window\.SelkaI18nQueue when the page has no SelkaI18n$/,
    },
    {
      name: 'a file that registers twice',
      packs: () => packsWith(none, (p) => { p.ar += p.ar; }),
      expect: /^selka-locale-ar\.js: registers 2 times; a pack registers exactly once$/,
    },
    {
      name: 'a file that never registers',
      packs: () => packsWith(none, (p) => { p.hi = '/* nothing here */\n'; }),
      expect: /^selka-locale-hi\.js: registers 0 times/,
    },
    {
      name: 'a file that registers another language',
      packs: () => packsWith(none, (p, d) => { p.hi = packText('zh', d.entries.hi, d.rules.hi); }),
      expect: /^selka-locale-hi\.js: registers as "zh"; this file is the hi pack$/,
    },
    {
      name: 'a key that is not normalised',
      packs: () => packsWith((d) => { d.entries.es['Close '] = d.entries.es.Close; delete d.entries.es.Close; }),
      expect: /^selka-locale-es\.js: source line "Close " is not normalised \(it should read "Close"\)$/,
    },
    {
      name: 'an empty text',
      packs: () => packsWith((d) => { d.entries.ar.Close = ''; }),
      expect: /^selka-locale-ar\.js: the text for "Close" is not a non-empty string \(""\)$/,
    },
    {
      name: 'a text that is not a string',
      packs: () => packsWith((d) => { d.entries.zh['Retry later'] = 7; }),
      expect: /^selka-locale-zh\.js: the text for "Retry later" is not a non-empty string \(a number\)$/,
    },
    {
      name: 'a line only one translation holds',
      packs: () => packsWith((d) => { d.entries.zh['Only in Chinese'] = '只有中文'; }),
      expect: /^selka-locale-zh\.js: holds "Only in Chinese", which hi, es, ar lack$/,
    },
    {
      name: 'a line one translation lacks',
      packs: () => packsWith((d) => { delete d.entries.es['Say "hi" \\ now']; }),
      expect: /^selka-locale-es\.js: lacks "Say \\"hi\\" \\\\ now", which zh, hi, ar hold$/,
    },
    {
      name: 'an English line a translation lacks',
      packs: () => packsWith((d) => { delete d.entries.hi['Retry later']; }),
      expect: /^selka-locale-hi\.js: lacks "Retry later", which the English pack rewrites$/,
    },
    {
      name: 'an English entry equal to its key',
      packs: () => packsWith((d) => { d.entries.en['Open the mail'] = 'Open the mail'; }),
      expect: /^selka-locale-en\.js: "Open the mail" is rewritten to itself/,
    },
    {
      name: 'two rules only',
      packs: () => packsWith((d) => { d.rules.es.pop(); }),
      expect: /^selka-locale-es\.js: registers 2 rules; a pack holds exactly 3$/,
    },
    {
      name: 'a rule that does not compile',
      packs: () => packsWith((d) => { d.rules.ar[1].from = '^Waiting (\\d+$'; }),
      expect: /^selka-locale-ar\.js: rule 2: from "\^Waiting \(\\\\d\+\$" does not compile/,
    },
    {
      name: 'a rule with an empty replacement',
      packs: () => packsWith((d) => { d.rules.zh[2].to = ''; }),
      expect: /^selka-locale-zh\.js: rule 3: to is not a non-empty string \(""\)$/,
    },
    {
      name: 'a from list that differs from the other packs\'',
      packs: () => packsWith((d) => { d.rules.hi[2].from = '^Playing on (.+)$'; }),
      expect: /^selka-locale-hi\.js: its rules' from list differs from the other packs': rule 3 has "\^Playing on \(\.\+\)\$" where en, zh, es, ar have/,
    },
    {
      name: 'a catalogue line a translation lacks',
      packs: () => packsWith((d) => { delete d.entries.ar.Close; }),
      expect: /^selka-locale-ar\.js: lacks catalogue line "Close"$/,
    },
  ];

  for (const fault of faults) {
    it(`reports ${fault.name}, and nothing else`, () => {
      const found = validatePacks({ packs: fault.packs(), catalogue: CATALOGUE });
      assert.equal(found.length, 1, `expected one fault, got:\n${found.join('\n')}`);
      assert.match(found[0], fault.expect);
    });
  }

  it('from the command line, passes a sound folder and reports every fault of a broken one', () => {
    const dir = path.join(scratch, 'validate-cli');
    fs.mkdirSync(dir);
    const catalogue = path.join(dir, 'catalogue.json');
    fs.writeFileSync(catalogue, JSON.stringify(CATALOGUE));
    const packs = render(soundData());
    for (const code of CODES) fs.writeFileSync(path.join(dir, `selka-locale-${code}.js`), packs[code]);
    const passed = run(VALIDATE, ['--packs', dir, '--catalogue', catalogue]);
    assert.equal(passed.status, 0, passed.stderr);

    fs.rmSync(path.join(dir, 'selka-locale-es.js'));
    const broken = packsWith((d) => { d.entries.ar.Close = ''; });
    fs.writeFileSync(path.join(dir, 'selka-locale-ar.js'), broken.ar);
    const failed = run(VALIDATE, ['--packs', dir, '--catalogue', catalogue]);
    assert.equal(failed.status, 1);
    assert.match(failed.stderr, /^selka-locale-es\.js: missing$/m);
    assert.match(failed.stderr, /^selka-locale-ar\.js: the text for "Close" is not a non-empty string/m);
  });
});
