'use strict';
// The browser harness end to end: Debian's Chromium, driven by Playwright, loads the
// UI's main page from the static server on loopback.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { startStaticServer } = require('../lib/static-server.js');

describe('main page in Chromium', () => {
  let server;
  let browser;
  let page;
  const pageErrors = [];

  before(async () => {
    server = await startStaticServer();
    browser = await launchBrowser();
    page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error));
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('loads with its title, language and stage', async () => {
    const response = await page.goto(server.url('/index.html'));
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'ORMIN.SELKA');
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#stage > section').length), 6);
    assert.deepEqual(pageErrors, []);
  });

  it('carries no inline script, style element or event-handler attribute', async () => {
    await page.goto(server.url('/'));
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
});
