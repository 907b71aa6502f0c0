'use strict';
// The language layer in Chromium on a small page of its own: lookups and their
// fallbacks, the whitespace of a line, what is never touched, switching back, the
// choice at load, the picker, and an observer that never feeds on its own writes.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { startPageServer, loadPage } = require('../lib/main-page.js');

const RULES = {
  en: ['$1 took too long to answer. Nothing was lost — send it again.', 'Searching the web for a better answer in $1…', 'Playing in $1'],
  es: ['$1 tardó demasiado en responder. No se perdió nada; vuelve a enviarlo.', 'Buscando en la web una mejor respuesta en $1…', 'Reproduciendo en $1'],
  zh: ['$1 回答超时。没有丢失任何内容，请重新发送。', '将在 $1 内在网上搜索更好的答案…', '正在 $1 播放'],
  ar: ['استغرق $1 وقتًا طويلًا للرد. لم يُفقد شيء، أرسله مرة أخرى.', 'البحث في الويب عن إجابة أفضل خلال $1…', 'يعمل في $1'],
};
const FROM = [
  '^(.+?) took longer than (\\d+) seconds to answer, so I stopped waiting\\. Nothing was resent; ask again\\.$',
  '^Surfing for a better answer in (\\d+)… hang tight!$',
  '^Playing in (.+)$',
];
const ENTRIES = {
  en: {
    '1 waiting on you': '1 needs you',
    '(candidate record only)': '(preview record only)',
    'Unavailable in synthetic preview.': 'Not available in the sample preview.',
  },
  es: {
    Send: 'Enviar',
    Close: 'Cerrar',
    Cancel: 'Cancelar',
    Search: 'Buscar',
    'Message Selka': 'Escribe a Selka',
    'Fixture title': 'Título de prueba',
    '1 needs you': '1 te necesita',
    'Two words here': 'Dos palabras aquí',
  },
  zh: { Send: '发送', Close: '关闭', Search: '搜索', 'Message Selka': '给 Selka 发消息', '1 waiting on you': '1 项需要你' },
  ar: { Send: 'إرسال', Close: 'إغلاق', Search: 'بحث', 'Message Selka': 'راسل Selka' },
};

const FIXTURE_PAGE = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Fixture title</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="selka-i18n.css">
<script src="selka-i18n.js"></script>
<script src="locales/selka-locale-en.js"></script>
<script src="locales/selka-locale-zh.js"></script>
<script src="locales/selka-locale-hi.js"></script>
<script src="locales/selka-locale-es.js"></script>
<script src="locales/selka-locale-ar.js"></script>
</head>
<body>
<p id="send"> Send </p>
<p id="spread">Two
   words    here</p>
<p id="waiting">1 waiting on you</p>
<p id="candidate">(candidate record only)</p>
<p id="preview">Unavailable in synthetic preview.</p>
<p id="surf">Surfing for a better answer in 12… hang tight!</p>
<p id="number">42</p>
<p id="dash">—</p>
<p id="unknown">A line no pack knows</p>
<textarea id="box" placeholder="Message Selka">Send</textarea>
<input id="field" placeholder="Search" value="Send">
<div data-i18n-skip><p id="skipped" title="Close">Send</p><input id="skipped-field" placeholder="Search"></div>
<pre id="pre">Send</pre>
<span class="wm" id="wordmark">Send</span>
<div id="thread"><div class="message-body" id="message">Send<b id="in-message">Send</b></div></div>
<div class="draft"><p id="draft">Send<span id="draft-label">Send</span></p></div>
<button id="close" type="button" title="Close" aria-label="Close">Close</button>
<img id="picture" alt="Close" src="data:,">
<div id="view"><span id="live">Close</span></div>
<div id="selka-language-picker"></div>
</body>
</html>
`;

function packText(code, entries, rules) {
  return `/* fixture pack */\nif (window.SelkaI18n) window.SelkaI18n.register(${JSON.stringify(code)}, ${JSON.stringify(entries)}, ${JSON.stringify(rules)});\n`;
}

function makeFixtureRoot() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-i18n-fixture-'));
  for (const file of ['selka-i18n.js', 'selka-i18n.css']) fs.copyFileSync(path.join(uiDir(), file), path.join(root, file));
  fs.mkdirSync(path.join(root, 'locales'));
  for (const code of ['en', 'zh', 'es', 'ar']) {
    const rules = FROM.map((from, index) => ({ from, to: RULES[code][index] }));
    fs.writeFileSync(path.join(root, 'locales', `selka-locale-${code}.js`), packText(code, ENTRIES[code], rules));
  }
  // Hindi's pack is missing on purpose: a pack that fails to load is a language
  // without entries, nothing worse.
  fs.writeFileSync(path.join(root, 'index.html'), FIXTURE_PAGE);
  return root;
}

// The visible state the tests compare: every text and attribute the fixture holds.
function snapshot(page) {
  return page.evaluate(() => {
    const texts = {};
    for (const element of document.body.querySelectorAll('[id]')) {
      texts[element.id] = Array.from(element.childNodes, (node) => (node.nodeType === Node.TEXT_NODE ? node.data : '<>')).join('');
      for (const name of ['placeholder', 'aria-label', 'title', 'alt']) {
        if (element.hasAttribute(name)) texts[`${element.id}@${name}`] = element.getAttribute(name);
      }
      if (element.localName === 'textarea' || element.localName === 'input') texts[`${element.id}.value`] = element.value;
    }
    return texts;
  });
}

const setLanguage = (page, code) => page.evaluate((chosen) => window.SelkaI18n.setLanguage(chosen), code);

describe('language layer on a fixture page', () => {
  let root;
  let server;
  let browser;
  let page;
  let english;

  before(async () => {
    root = makeFixtureRoot();
    server = await startPageServer({ root });
    browser = await launchBrowser({ locale: 'en-US' });
    page = await browser.newPage();
    const load = await loadPage(page, server, '/index.html', { waitForFonts: false });
    assert.deepEqual(load.pageErrors, []);
    assert.deepEqual(load.missing, ['/locales/selka-locale-hi.js']);
    english = await snapshot(page);
  });

  after(async () => {
    await browser?.close();
    await server?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  it('starts in English with the rewrites of the English pack and its rules', async () => {
    assert.equal(await page.evaluate(() => window.SelkaI18n.language), 'en');
    assert.equal(english.waiting, '1 needs you');
    assert.equal(english.candidate, '(preview record only)');
    assert.equal(english.surf, 'Searching the web for a better answer in 12…');
    assert.equal(english.send, ' Send ');
    assert.equal(english.unknown, 'A line no pack knows');
    assert.deepEqual(
      await page.evaluate(() => [window.SelkaI18n.coverage('en'), window.SelkaI18n.coverage('hi'), window.SelkaI18n.coverage('fr')]),
      [3, 0, 0],
    );
  });

  it('shows each line as the chosen language has it, falling back through the English rewrite', async () => {
    const cases = [
      // [language, element, shown]
      ['es', 'send', ' Enviar '],
      ['es', 'spread', 'Dos palabras aquí'],
      ['es', 'waiting', '1 te necesita'], // the Spanish entry for the English rewrite
      ['es', 'candidate', '(preview record only)'], // the English rewrite itself
      ['es', 'preview', 'Not available in the sample preview.'],
      ['es', 'surf', 'Buscando en la web una mejor respuesta en 12…'],
      ['es', 'unknown', 'A line no pack knows'],
      ['es', 'close@title', 'Cerrar'],
      ['es', 'close@aria-label', 'Cerrar'],
      ['es', 'picture@alt', 'Cerrar'],
      ['es', 'box@placeholder', 'Escribe a Selka'],
      ['es', 'field@placeholder', 'Buscar'],
      ['zh', 'waiting', '1 项需要你'], // its own entry for the source line comes first
      ['zh', 'candidate', '(preview record only)'],
      ['zh', 'send', ' 发送 '],
      ['hi', 'send', ' Send '], // no pack: only the English rewrites
      ['hi', 'waiting', '1 needs you'],
      ['hi', 'surf', 'Surfing for a better answer in 12… hang tight!'],
    ];
    for (const [code, key, shown] of cases) {
      assert.equal(await setLanguage(page, code), true);
      const now = await snapshot(page);
      assert.equal(now[key], shown, `${code} ${key}`);
    }
    // The title follows the language and comes back with it, also from a language
    // that has no word for it.
    const titles = [];
    for (const code of ['es', 'hi', 'en']) {
      await setLanguage(page, code);
      titles.push(await page.evaluate(() => document.title));
    }
    assert.deepEqual(titles, ['Título de prueba', 'Fixture title', 'Fixture title']);
  });

  it('never touches typed text, marked content, people\'s words or lines without a Latin letter', async () => {
    assert.equal(await setLanguage(page, 'es'), true);
    const now = await snapshot(page);
    for (const key of ['number', 'dash', 'box', 'box.value', 'field.value', 'skipped', 'skipped@title', 'skipped-field@placeholder', 'pre', 'wordmark', 'message', 'in-message']) {
      assert.equal(now[key], english[key], key);
    }
    // Text directly in a draft is the person's own; its label beside it is ours.
    assert.equal(now.draft, 'Send<>');
    assert.equal(now['draft-label'], 'Enviar');
    // A rule that rewrites anything at all still meets no "42" or "—" (Hindi has no
    // pack in this fixture, so this rule is its only one).
    await page.evaluate(() => window.SelkaI18n.register('hi', {}, [{ from: '^(.*)$', to: 'X' }]));
    assert.equal(await setLanguage(page, 'hi'), true);
    const marked = await snapshot(page);
    assert.deepEqual([marked.number, marked.dash, marked.unknown, marked.waiting], ['42', '—', 'X', '1 needs you']);
  });

  it('restores every source line when it switches back', async () => {
    for (const code of ['zh', 'ar', 'es']) {
      assert.equal(await setLanguage(page, code), true);
      assert.equal(await setLanguage(page, 'en'), true);
      assert.deepEqual(await snapshot(page), english, `${code} back to en`);
    }
  });

  it('translates what a view writes later, and leaves a translated line written back alone', async () => {
    assert.equal(await setLanguage(page, 'es'), true);
    const settle = () => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    const cases = [
      ['a new line into the translated node', () => { document.querySelector('#live').firstChild.data = 'Cancel'; }, 'Cancelar'],
      ['the translated text written back', () => { const node = document.querySelector('#live').firstChild; node.data = node.data; }, 'Cancelar'],
      ['the element\'s text replaced', () => { const live = document.querySelector('#live'); live.textContent = live.textContent; }, 'Cancelar'],
      ['a line the pack lacks', () => { document.querySelector('#live').textContent = 'Nothing to see'; }, 'Nothing to see'],
      ['a new element', () => { document.querySelector('#live').replaceChildren(Object.assign(document.createElement('b'), { textContent: 'Send', title: 'Close' })); }, 'Enviar'],
    ];
    for (const [name, write, shown] of cases) {
      await page.evaluate(write);
      await settle();
      assert.equal(await page.evaluate(() => document.querySelector('#live').textContent), shown, name);
    }
    assert.equal(await page.evaluate(() => document.querySelector('#live b').title), 'Cerrar');
    // A hint changed on a text box is translated; the box's value never is.
    await page.evaluate(() => {
      const box = document.querySelector('#box');
      box.value = 'Send';
      box.placeholder = 'Close';
    });
    await settle();
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#box').placeholder, document.querySelector('#box').value]), ['Cerrar', 'Send']);
    await setLanguage(page, 'en');
    assert.equal(await page.evaluate(() => document.querySelector('#box').placeholder), 'Close');
  });

  it('handles one batch per change and never loops on its own writes', async () => {
    // A second observer on the same body sees what the layer saw; the layer's
    // callbacks are counted by wrapping MutationObserver before the page loads.
    const counted = await browser.newPage();
    await counted.addInitScript(() => {
      const Native = window.MutationObserver;
      window.__layerBatches = 0;
      window.MutationObserver = class extends Native {
        constructor(callback) {
          super((records, observer) => {
            window.__layerBatches += 1;
            callback(records, observer);
          });
        }
      };
    });
    await loadPage(counted, server, '/index.html', { waitForFonts: false });
    await setLanguage(counted, 'es');
    const batches = await counted.evaluate(async () => {
      const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const results = [];
      for (const line of ['Cancel', 'Nothing to see', 'Close']) {
        await frames();
        window.__layerBatches = 0;
        document.querySelector('#live').firstChild.data = line;
        await frames();
        await new Promise((resolve) => setTimeout(resolve, 50));
        results.push([line, window.__layerBatches, document.querySelector('#live').textContent]);
      }
      return results;
    });
    // A translated change: the change, then the echo of the layer's own write, passed
    // over. A change with nothing to translate: the change alone.
    assert.deepEqual(batches, [
      ['Cancel', 2, 'Cancelar'],
      ['Nothing to see', 1, 'Nothing to see'],
      ['Close', 2, 'Cerrar'],
    ]);
    await counted.close();
  });
});

describe('language layer: the choice at load, the picker and storage', () => {
  let root;
  let server;

  before(async () => {
    root = makeFixtureRoot();
    server = await startPageServer({ root });
  });

  after(async () => {
    await server?.close();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  // A page of a fresh browser with `locale`, its storage seeded before the first load.
  async function openPage(locale, { stored, storageThrows = false } = {}) {
    const browser = await launchBrowser({ locale });
    const page = await browser.newPage();
    await page.addInitScript(
      ({ value, throws }) => {
        if (throws) {
          Object.defineProperty(window, 'localStorage', {
            get() {
              throw new DOMException('storage is off', 'SecurityError');
            },
          });
        } else if (value !== undefined && !sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem('selka.language.v1', value);
        }
      },
      { value: stored, throws: storageThrows },
    );
    const load = await loadPage(page, server, '/index.html', { waitForFonts: false });
    assert.deepEqual(load.pageErrors, []);
    return { browser, page };
  }

  const rootState = (page) =>
    page.evaluate(() => {
      const html = document.documentElement;
      return {
        language: window.SelkaI18n.language,
        lang: html.getAttribute('lang'),
        code: html.getAttribute('data-selka-lang'),
        dir: html.getAttribute('data-selka-dir'),
        rootDir: html.getAttribute('dir'),
        bodyDir: document.body.getAttribute('dir'),
        stored: localStorage.getItem('selka.language.v1'),
      };
    });

  it('chooses a stored pick, else the browser language, else English; only a pick is stored', async () => {
    const cases = [
      // [name, browser locale, stored, language, stored after load]
      ['browser language with a region', 'es-MX', undefined, 'es', null],
      ['a stored pick wins', 'es-MX', 'ar', 'ar', 'ar'],
      ['a stored code not offered is ignored', 'en-US', 'fr', 'en', 'fr'],
      ['a browser language not offered', 'de-DE', undefined, 'en', null],
      ['Chinese by its primary subtag', 'zh-TW', undefined, 'zh', null],
    ];
    for (const [name, locale, stored, language, storedAfter] of cases) {
      const { browser, page } = await openPage(locale, { stored });
      try {
        const state = await rootState(page);
        assert.equal(state.language, language, name);
        assert.equal(state.code, language, name);
        assert.equal(state.stored, storedAfter, name);
      } finally {
        await browser.close();
      }
    }
  });

  it('sets the root for Arabic without a dir attribute, keeps it on reload, and refuses a code it lacks', async () => {
    const { browser, page } = await openPage('en-US');
    try {
      const events = await page.evaluate(() => {
        window.__events = [];
        window.addEventListener('selka-language', (event) => window.__events.push(event.detail));
        return window.SelkaI18n.setLanguage('ar');
      });
      assert.equal(events, true);
      assert.deepEqual(await rootState(page), { language: 'ar', lang: 'ar', code: 'ar', dir: 'rtl', rootDir: null, bodyDir: null, stored: 'ar' });
      assert.deepEqual(await page.evaluate(() => window.__events), [{ lang: 'ar' }]);
      const before = await snapshot(page);
      assert.equal(await setLanguage(page, 'de'), false);
      assert.deepEqual(await snapshot(page), before);
      assert.equal((await rootState(page)).language, 'ar');
      // Stored, so the next load starts in Arabic: the direction is on the root
      // before the body is parsed.
      await page.addInitScript(() => {
        document.addEventListener('readystatechange', () => {
          if (!window.__atBody) window.__atBody = document.documentElement.getAttribute('data-selka-dir');
        });
        new MutationObserver((records, observer) => {
          if (document.body) {
            window.__atBody = document.documentElement.getAttribute('data-selka-dir');
            observer.disconnect();
          }
        }).observe(document.documentElement, { childList: true });
      });
      await page.reload({ waitUntil: 'load' });
      assert.equal(await page.evaluate(() => window.__atBody), 'rtl');
      assert.equal((await snapshot(page)).send, ' إرسال ');
    } finally {
      await browser.close();
    }
  });

  it('builds a picker that is never translated and marks the current language', async () => {
    const { browser, page } = await openPage('en-US');
    try {
      const pickerOf = () =>
        page.evaluate(() =>
          Array.from(document.querySelectorAll('#selka-language-picker > button'), (button) => ({
            code: button.dataset.selkaLanguagePick,
            lang: button.lang,
            pressed: button.getAttribute('aria-pressed'),
            skip: button.hasAttribute('data-i18n-skip'),
            type: button.type,
            title: button.title,
            flag: button.querySelector('.selka-lang-flag').textContent,
            hidden: button.querySelector('.selka-lang-flag').getAttribute('aria-hidden'),
            name: button.querySelector('.selka-lang-name').textContent,
            dir: button.querySelector('.selka-lang-name').dir,
          })),
        );
      const expected = (pressed) => [
        { code: 'en', lang: 'en', title: 'English · United States', flag: '🇺🇸', name: 'English', dir: 'ltr' },
        { code: 'zh', lang: 'zh-Hans', title: 'Chinese (Mandarin) · China', flag: '🇨🇳', name: '中文（简体）', dir: 'ltr' },
        { code: 'hi', lang: 'hi', title: 'Hindi · India', flag: '🇮🇳', name: 'हिन्दी', dir: 'ltr' },
        { code: 'es', lang: 'es', title: 'Spanish · Mexico', flag: '🇲🇽', name: 'Español', dir: 'ltr' },
        { code: 'ar', lang: 'ar', title: 'Arabic · Saudi Arabia', flag: '🇸🇦', name: 'العربية', dir: 'rtl' },
      ].map((button) => ({ ...button, pressed: String(button.code === pressed), skip: true, type: 'button', hidden: 'true' }));
      assert.deepEqual(await pickerOf(), expected('en'));
      // Register lines equal to the picker's own texts: still never translated.
      await page.evaluate(() => window.SelkaI18n.register('es', { English: 'Inglés', 'English · United States': 'Inglés · Estados Unidos' }, []));
      for (const code of ['es', 'ar', 'zh']) {
        await page.click(`[data-selka-language-pick="${code}"]`);
        assert.deepEqual(await pickerOf(), expected(code), code);
      }
      assert.deepEqual(
        await page.evaluate(() => window.SelkaI18n.languages),
        [
          { code: 'en', name: 'English', native: 'English', dir: 'ltr' },
          { code: 'zh', name: 'Chinese (Mandarin)', native: '中文（简体）', dir: 'ltr' },
          { code: 'hi', name: 'Hindi', native: 'हिन्दी', dir: 'ltr' },
          { code: 'es', name: 'Spanish', native: 'Español', dir: 'ltr' },
          { code: 'ar', name: 'Arabic', native: 'العربية', dir: 'rtl' },
        ],
      );
      assert.deepEqual(
        await page.evaluate(() => {
          'use strict';
          const layer = window.SelkaI18n;
          let refused = false;
          try {
            layer.language = 'ar';
          } catch (error) {
            refused = error instanceof TypeError;
          }
          return [layer.language, refused, layer.t('Send'), layer.t('Not a line'), layer.t('  Send  ')];
        }),
        ['zh', true, '发送', 'Not a line', '发送'],
      );
    } finally {
      await browser.close();
    }
  });

  it('works the same when storage refuses every read and write', async () => {
    const { browser, page } = await openPage('es-MX', { storageThrows: true });
    try {
      assert.equal((await page.evaluate(() => window.SelkaI18n.language)), 'es');
      assert.equal((await snapshot(page)).send, ' Enviar ');
      assert.equal(await setLanguage(page, 'zh'), true);
      assert.equal((await snapshot(page)).send, ' 发送 ');
      await page.reload({ waitUntil: 'load' });
      assert.equal((await page.evaluate(() => window.SelkaI18n.language)), 'es');
    } finally {
      await browser.close();
    }
  });
});
