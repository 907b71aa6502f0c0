'use strict';
// The catalogue collector on a page of its own: it keeps exactly the lines the language
// layer would look up, static or written by a view while a scene runs, and none of
// what the layer leaves alone.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { uiDir } = require('../lib/load-script.js');
const { collectLines } = require('../../../tools/i18n/collect.js');

const PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Collected title</title>
<link rel="icon" href="data:,">
<script src="selka-i18n.js"></script>
<script src="locales/selka-locale-en.js"></script>
<script src="locales/selka-locale-zh.js"></script>
</head>
<body>
<h1>  A heading
   over two lines </h1>
<button type="button" title="A hint" aria-label="A label">Press</button>
<img alt="A picture" src="data:,">
<p>42</p><p>—</p><p>12:30 · 7°</p>
<textarea placeholder="Type here">Typed words</textarea>
<input placeholder="Find" value="Typed value">
<div data-i18n-skip><p title="Marked title">Marked text</p></div>
<code>Code text</code>
<span class="wm">Wordmark text</span>
<div id="thread"><div class="message-body">A message</div></div>
<div class="draft"><p>Draft words<span>Draft label</span></p></div>
<div id="selka-language-picker"></div>
<div id="view"></div>
</body>
</html>
`;

describe('catalogue collector', () => {
  let root;

  before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-collect-fixture-'));
    fs.copyFileSync(path.join(uiDir(), 'selka-i18n.js'), path.join(root, 'selka-i18n.js'));
    fs.mkdirSync(path.join(root, 'locales'));
    // Packs the collector must hold back: were they used, "Press" would be collected
    // as its translation.
    for (const code of ['en', 'zh']) {
      fs.writeFileSync(path.join(root, 'locales', `selka-locale-${code}.js`), `if (window.SelkaI18n) window.SelkaI18n.register("${code}", {"Press": "Pressed ${code}"}, []);\n`);
    }
    fs.writeFileSync(path.join(root, 'index.html'), PAGE);
  });

  after(() => {
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  it('keeps every line the layer would look up, also one a view shows only for a moment', async () => {
    const scenes = [
      {
        name: 'a view writes lines',
        path: '/index.html',
        act: (page) =>
          page.evaluate(async () => {
            const view = document.querySelector('#view');
            const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
            view.textContent = 'Shown for a moment';
            await settle();
            view.textContent = 'Shown at the end';
            view.title = 'A later hint';
            const mine = document.createElement('p');
            mine.setAttribute('data-i18n-skip', '');
            mine.textContent = 'Written as the owner wrote it';
            view.append(mine);
            await settle();
          }),
      },
    ];
    const lines = await collectLines({ root, scenes });
    assert.deepEqual(lines, [
      'A heading over two lines',
      'A hint',
      'A label',
      'A later hint',
      'A picture',
      'Collected title',
      'Draft label',
      'Find',
      'Press',
      'Shown at the end',
      'Shown for a moment',
      'Type here',
    ]);
  });
});
