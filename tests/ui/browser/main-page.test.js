'use strict';
// The main page and its two companion documents in Chromium, served under the
// application's policy: they load without a page error, every referenced file either
// loads or is one the lint lists as still to come, and the page starts in the state
// its views rely on.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { startPageServer, loadPage, showView } = require('../lib/main-page.js');
const { lintUi } = require('../lint/page-lint.js');
const manifest = require('../lint/main-page-manifest.js');

describe('main page in Chromium', () => {
  let server;
  let browser;
  let load;
  let page;

  before(async () => {
    server = await startPageServer();
    browser = await launchBrowser({ viewport: { width: 1366, height: 768 } });
    page = await browser.newPage();
    load = await loadPage(page, server, '/index.html');
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('is served under the application policy and throws nothing', () => {
    assert.equal(load.status, 200);
    assert.equal(load.headers['content-security-policy'], server.policy);
    assert.deepEqual(load.pageErrors, []);
    assert.deepEqual(load.violations, []);
    assert.deepEqual(load.consoleErrors, []);
  });

  it('misses exactly the files still to come, and loads every file of its own', async () => {
    const stillToCome = lintUi().absent.filter((entry) => entry.kind !== 'script (frame)').map((entry) => `/${entry.file}`);
    assert.deepEqual([...load.missing].sort(), [...stillToCome].sort());
    for (const sheet of manifest.SHEETS.filter((entry) => entry.page)) assert.equal(load.statuses.get(`/${sheet.file}`), 200, sheet.file);
    // The icon and manifest links, as the page names them.
    const links = await page.evaluate(() =>
      Promise.all(
        Array.from(document.querySelectorAll('link:not([rel="stylesheet"])')).map((link) =>
          fetch(link.href).then((response) => [link.getAttribute('href'), response.status, response.headers.get('content-type')]),
        ),
      ),
    );
    assert.deepEqual(links, [
      ['ormin-brand/favicon.svg', 200, 'image/svg+xml'],
      ['ormin-brand/favicon.ico', 200, 'image/x-icon'],
      ['ormin-brand/icon-180.png', 200, 'image/png'],
      ['site.webmanifest', 200, 'application/manifest+json'],
    ]);
  });

  it('has its title, language and character set', async () => {
    assert.equal(await page.title(), 'ORMIN.SELKA');
    assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.characterSet, document.compatMode]), [
      'en',
      'UTF-8',
      'CSS1Compat',
    ]);
  });

  it('loads the sans faces and the wordmark face from its own origin', async () => {
    const faces = await page.evaluate(async () => {
      await document.fonts.load('400 15px "Selka Sans"');
      await document.fonts.load('700 15px "Selka Sans"');
      await document.fonts.load('400 18px "Vellumark"', 'ORMIN.SELKA');
      return Array.from(document.fonts)
        .map((face) => `${face.family.replace(/"/g, '')} ${face.weight} ${face.status}`)
        .sort();
    });
    assert.deepEqual(faces, ['Selka Sans 400 loaded', 'Selka Sans 700 loaded', 'Vellumark 400 loaded']);
    const fonts = server.served().filter((entry) => entry.path.startsWith('/assets/') && /\.(ttf|woff2)$/.test(entry.path));
    assert.deepEqual(fonts.map((entry) => `${entry.path} ${entry.status}`).sort(), [
      '/assets/WorkSans-Bold.ttf 200',
      '/assets/WorkSans-Regular.ttf 200',
      '/assets/vellumark-thin-wordmark.woff2 200',
    ]);
  });

  it('carries no inline script, style element or event-handler attribute once parsed', async () => {
    const found = await page.evaluate(() => ({
      inlineScripts: document.querySelectorAll('script:not([src])').length,
      styleElements: document.querySelectorAll('style').length,
      handlerAttributes: Array.from(document.querySelectorAll('*')).flatMap((element) =>
        Array.from(element.attributes)
          .filter((attribute) => attribute.name.startsWith('on'))
          .map((attribute) => `${element.tagName.toLowerCase()}[${attribute.name}]`),
      ),
    }));
    assert.deepEqual(found, { inlineScripts: 0, styleElements: 0, handlerAttributes: [] });
  });

  it('shows only the top bar and the core setup root at first paint', async () => {
    // First paint is the page before any script past the head has run: the body's
    // scripts are answered empty here, so the page stays as its markup left it.
    const first = await browser.newPage();
    const headScripts = new Set(
      await page.evaluate(() => Array.from(document.head.querySelectorAll('script[src]'), (script) => script.src)),
    );
    await first.route(/\.js$/, (route) =>
      headScripts.has(route.request().url()) ? route.continue() : route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }),
    );
    await first.goto(server.url('/index.html'), { waitUntil: 'load' });
    const shown = await first.evaluate(() => {
      const painted = (element) => element.getClientRects().length > 0;
      return {
        bodyChildren: Array.from(document.body.children)
          .filter((element) => element.tagName !== 'SCRIPT' && painted(element))
          .map((element) => element.id || `${element.tagName.toLowerCase()}.${element.className}`),
        views: Array.from(document.querySelectorAll('#stage > section')).map((view) => [view.id, view.hidden, view.inert, painted(view)]),
        tabs: painted(document.getElementById('contexts')),
      };
    });
    // The core setup root is shown but empty; main is the empty stage.
    assert.deepEqual(shown.bodyChildren, ['header.bar', 'selka-core-root', 'stage']);
    assert.deepEqual(shown.views, manifest.STAGE_VIEWS.map((id) => [id, true, true, false]));
    assert.equal(shown.tabs, false);
    await first.close();
  });

  it('gives the micro bars their heights from the inline custom property alone', async () => {
    await showView(page, 'view-realm');
    const ratios = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.micro-bars > i')).map((bar) =>
        Math.round((bar.getBoundingClientRect().height / bar.parentElement.getBoundingClientRect().height) * 100),
      ),
    );
    assert.deepEqual(ratios, [28, 44, 36, 60, 48, 72]);
  });

  it('shows no count on the Today pulse cards that has no source behind it', async () => {
    // The Communities card has no source at all: a number there would be a made-up fact
    // under a page that says missing records are never made up.
    await showView(page, 'view-realm');
    const values = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.selka-lf-overview .pulse-card'), (card) => [
        card.querySelector('.pulse-source').textContent.trim(),
        card.querySelector('.pulse-value').textContent,
      ]),
    );
    assert.deepEqual(values, [['Life', '—'], ['Communities', '—']]);
  });

  it('shows the default board of each context and hides the rest', async () => {
    const boards = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.context-panel .dashboard-board')).map((board) => [
        board.closest('.context-panel').id,
        board.dataset.section || '(life)',
        board.hidden,
      ]),
    );
    assert.deepEqual(boards.filter(([, , hidden]) => !hidden).map(([panel, section]) => `${panel} ${section}`), [
      'panel-today today-overview',
      'panel-home home-today',
      'panel-work work-today',
      'panel-life (life)',
      'panel-selka selka-thread',
    ]);
    assert.ok(boards.some(([, section, hidden]) => section === 'work-postwell' && hidden));
  });
});

describe('companion documents in Chromium', () => {
  let server;
  let browser;

  before(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('frames the particle face under its own stricter policy', async () => {
    // The core setup view embeds the frame in the main page; do the same.
    const page = await browser.newPage();
    await loadPage(page, server, '/index.html');
    const servedBefore = server.served().length;
    const messages = [];
    page.on('console', (message) => {
      if (message.type() === 'error' && message.location().url.endsWith('/selka-core-face.html')) messages.push(message.text());
    });
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const frame = document.createElement('iframe');
          frame.title = 'Selka canonical 6000 atoms';
          frame.src = 'selka-core-face.html';
          frame.addEventListener('load', () => resolve());
          document.getElementById('selka-core-root').append(frame);
        }),
    );
    const frame = page.frames().find((candidate) => candidate.url().endsWith('/selka-core-face.html'));
    assert.ok(frame);
    const missing = server.served().slice(servedBefore).filter((entry) => entry.status === 404).map((entry) => entry.path);
    const expectedMissing = ['/selka-core-setup.css', '/selka-home-face.js'].filter((file) => !fs.existsSync(path.join(uiDir(), file.slice(1))));
    assert.deepEqual([...new Set(missing)].sort(), expectedMissing.sort());
    const state = await frame.evaluate(() => ({
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
      face: document.getElementById('face').getAttribute('aria-label'),
      classes: [document.documentElement.className, document.body.className],
      violations: window.__policyViolations.slice(),
    }));
    assert.equal(state.policy, "default-src 'none'; img-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'");
    assert.equal(state.face, 'Selka canonical 6000 atoms');
    assert.deepEqual(state.classes, ['scs-frame-body', 'scs-frame-body']);
    assert.deepEqual(state.violations, []);
    // Only the browser's reports of the files still to come.
    assert.deepEqual(messages.filter((text) => !expectedMissing.some((file) => text.includes(file))), []);
    // The frame refuses any connection, even to its own origin.
    assert.equal(await frame.evaluate(() => fetch('/site.webmanifest').then(() => 'connected', () => 'refused')), 'refused');
    if (!expectedMissing.includes('/selka-home-face.js')) assert.equal(await frame.evaluate(() => typeof window.SELKA_FACE), 'object');
    await page.close();
  });

  it('serves the retired approval stub with its one sentence', async () => {
    const page = await browser.newPage();
    const load = await loadPage(page, server, '/approval.html', { waitForFonts: false });
    // A document without an icon link gets the browser's own request for /favicon.ico;
    // that is the browser's, not the stub's.
    const missing = load.missing.filter((file) => file !== '/favicon.ico');
    assert.deepEqual([load.pageErrors, load.violations, missing], [[], [], []]);
    assert.equal(await page.title(), 'Selka');
    assert.equal(await page.evaluate(() => document.body.innerText.trim()), 'Decisions now appear in the main Selka app\u2019s right pane.');
    await page.close();
  });
});
