'use strict';
// The page lint itself: the real UI folder passes, and each rule catches the change
// that breaks it, on a scratch copy of the folder.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { uiDir } = require('../lib/load-script.js');
const { lintUi, idsLookedUpIn } = require('../lint/page-lint.js');
const manifest = require('../lint/main-page-manifest.js');

function replaceOnce(text, from, to) {
  const at = text.indexOf(from);
  assert.notEqual(at, -1, `fixture text not found: ${from}`);
  assert.equal(text.indexOf(from, at + 1), -1, `fixture text is not unique: ${from}`);
  return text.slice(0, at) + to + text.slice(at + from.length);
}

describe('page lint', () => {
  let scratch;

  before(() => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-page-lint-'));
  });

  after(() => {
    fs.rmSync(scratch, { recursive: true, force: true });
  });

  // A fresh copy of the UI folder, changed by `change(dir)`.
  let copies = 0;
  function copyOfUi(change) {
    copies += 1;
    const dir = path.join(scratch, `ui-${copies}`);
    fs.cpSync(uiDir(), dir, { recursive: true });
    change(dir);
    return dir;
  }
  function editFile(dir, file, edit) {
    const full = path.join(dir, file);
    fs.writeFileSync(full, edit(fs.readFileSync(full, 'utf8')));
  }

  it('passes the UI as it is', () => {
    const { errors } = lintUi(uiDir());
    assert.deepEqual(errors, []);
  });

  it('lists each absent file once, with the area that provides it, and never a file of the page', () => {
    const { absent } = lintUi(uiDir());
    const present = (file) => fs.existsSync(path.join(uiDir(), file));
    for (const entry of absent) {
      assert.equal(present(entry.file), false, entry.file);
      assert.ok(entry.owner && entry.owner.name, entry.file);
    }
    const pageFiles = manifest.SHEETS.filter((sheet) => sheet.page).map((sheet) => sheet.file);
    assert.deepEqual(absent.filter((entry) => pageFiles.includes(entry.file)), []);
    const mainPageEntries = absent.filter((entry) => entry.kind !== 'script (frame)').map((entry) => entry.file);
    assert.equal(new Set(mainPageEntries).size, mainPageEntries.length);
  });

  it('stops listing a script once its file lands', () => {
    const dir = copyOfUi((d) => fs.writeFileSync(path.join(d, 'realm.js'), '(function () {}());\n'));
    const { errors, absent } = lintUi(dir);
    assert.deepEqual(errors, []);
    assert.equal(absent.some((entry) => entry.file === 'realm.js'), false);
  });

  const cases = [
    {
      name: 'an inline script',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '</body>', '<script>window.x = 1;</script>\n</body>')),
      expect: /index\.html:\d+: inline script/,
    },
    {
      name: 'text inside a script with src',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '<script src="realm.js"></script>', '<script src="realm.js">go()</script>')),
      expect: /script with src also holds inline text/,
    },
    {
      name: 'an event-handler attribute',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '<button id="btn-repair">', '<button id="btn-repair" onclick="go()">')),
      expect: /event-handler attribute onclick/,
    },
    {
      name: 'a style element',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '</head>', '<style>body{}</style>\n</head>')),
      expect: /<style> element/,
    },
    {
      name: 'a repeated id',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, 'id="lf-orb-label"', 'id="lf-time"')),
      expect: /id "lf-time" is used again/,
    },
    {
      name: 'two sheets swapped',
      change: (d) => editFile(d, 'index.html', (t) =>
        replaceOnce(replaceOnce(t, 'href="realm.css"', 'href="@@"'), 'href="trace-dock.css"', 'href="realm.css"').replace('href="@@"', 'href="trace-dock.css"')),
      expect: /head, position 8: expected sheet realm\.css, found sheet trace-dock\.css/,
    },
    {
      name: 'a body script moved into the head',
      change: (d) => editFile(d, 'index.html', (t) =>
        replaceOnce(replaceOnce(t, '<script src="kill-button.js"></script>\n', ''), '</head>', '<script src="kill-button.js"></script>\n</head>')),
      expect: /head, position 60: expected nothing more, found script kill-button\.js/,
    },
    {
      name: 'a deferred script',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '<script src="shortcuts.js">', '<script src="shortcuts.js" defer>')),
      expect: /shortcuts\.js must be a plain classic script \(has defer\)/,
    },
    {
      name: 'a stage view that is not inert',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, 'class="card alarm" hidden inert', 'class="card alarm" hidden')),
      expect: /stage view view-alarm must start hidden and inert/,
    },
    {
      name: 'a stage view shown at load',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, 'class="realm" hidden inert', 'class="realm" inert')),
      expect: /stage view view-realm must start hidden and inert/,
    },
    {
      name: 'an element a script looks up, gone',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '<span id="zoom-status" role="status">', '<span role="status">')),
      expect: /shortcuts\.js looks up #zoom-status, which the page does not hold/,
    },
    {
      name: 'an attribute a script looks for, gone',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, 'data-selka-module-slot="selka.weather"', '')),
      expect: /selka-module-registry\.js looks up \[data-selka-module-slot="selka\.weather"\]/,
    },
    {
      name: 'an id looked up by a script that has landed',
      change: (d) => fs.writeFileSync(path.join(d, 'kill-button.js'), "document.getElementById('selka-kill-missing');\n"),
      expect: /kill-button\.js looks up #selka-kill-missing/,
    },
    {
      name: 'a reference to no element',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, 'aria-controls="panel-work"', 'aria-controls="panel-gone"')),
      expect: /aria-controls="panel-gone" names no element/,
    },
    {
      name: 'a seventh inline style',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '<div id="conn" class="conn"', '<div id="conn" style="color:red" class="conn"')),
      expect: /the only style attributes are the micro bars'/,
    },
    {
      name: 'an element left open',
      change: (d) => editFile(d, 'index.html', (t) => replaceOnce(t, '<div class="lf-rail-tools"', '<div><div class="lf-rail-tools"')),
      expect: /closes <div>|is never closed/,
    },
    {
      name: 'a sheet of the page itself missing',
      change: (d) => fs.rmSync(path.join(d, 'lumenfold.css')),
      expect: /lumenfold\.css is referenced but missing, and the page itself provides it/,
    },
    {
      name: 'an icon missing',
      change: (d) => fs.rmSync(path.join(d, 'ormin-brand', 'icon-180.png')),
      expect: /ormin-brand\/icon-180\.png is referenced but missing/,
    },
    {
      name: 'a frame policy loosened',
      change: (d) => editFile(d, 'selka-core-face.html', (t) => replaceOnce(t, "connect-src 'none'", "connect-src 'self'")),
      expect: /selka-core-face\.html:\d+: the frame needs exactly one policy meta element/,
    },
    {
      name: 'a face script whose digest no longer matches',
      change: (d) => fs.writeFileSync(path.join(d, 'selka-home-face.js'), 'window.SelkaParticleFace = {};\n'),
      expect: new RegExp(
        `integrity must be "sha256-${crypto.createHash('sha256').update('window.SelkaParticleFace = {};\n').digest('base64').replace(/[+/]/g, '\\$&')}"`,
      ),
    },
    {
      name: 'the approval stub given a script',
      change: (d) => editFile(d, 'approval.html', (t) => replaceOnce(t, '</body>', '<script src="approval.js"></script>\n</body>')),
      expect: /approval\.html:\d+: the retired stub holds no <script>/,
    },
    {
      name: 'the approval stub reworded',
      change: (d) => editFile(d, 'approval.html', (t) => replaceOnce(t, 'app\u2019s', "app's")),
      expect: /the stub's body is one paragraph/,
    },
  ];

  for (const c of cases) {
    it(`catches ${c.name}`, () => {
      const { errors } = lintUi(copyOfUi(c.change));
      const lines = errors.map((error) => `${error.file}:${error.line}: ${error.message}`);
      assert.ok(lines.some((line) => c.expect.test(line)), `expected ${c.expect}, got:\n${lines.join('\n')}`);
    });
  }

  it('reads the ids a script looks up literally', () => {
    const cases2 = [
      { text: "document.getElementById('thread')", ids: ['thread'] },
      { text: 'document.getElementById( "btn-send" )', ids: ['btn-send'] },
      { text: "root.querySelector('#selka-kill')", ids: ['selka-kill'] },
      { text: "root.querySelectorAll('#a, #b')", ids: [] },
      { text: 'document.getElementById(name)', ids: [] },
    ];
    for (const c of cases2) assert.deepEqual(Array.from(idsLookedUpIn(c.text)), c.ids, c.text);
  });
});
