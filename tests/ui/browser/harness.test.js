'use strict';
// The browser-test harness in Chromium: pages get the shell's script API and channel
// global before their scripts, under the application's policy on the test origin, and
// their calls reach a scripted fake or the application's real dispatcher.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { emit, invokeFromPage: invoke, reject, startHarness } = require('../harness');

const FIXTURE = path.join(__dirname, '..', 'harness', 'fixture');

describe('harness with a scripted fake', () => {
  let harness;
  let browser;
  let page;

  before(async () => {
    harness = await startHarness({
      root: FIXTURE,
      commands: {
        app_state: (args, { label }) => ({ z: 1, conn: 'Unpaired', label, args }),
        selka_modules_list: () => {
          throw reject('Modules are available only in the main Selka window.');
        },
        slow: () => new Promise((resolve) => setTimeout(() => resolve({ later: true }), 10)),
      },
    });
    browser = await launchBrowser();
    page = await browser.newPage();
    await harness.attach(page);
    const response = await page.goto(harness.url('/index.html'));
    assert.equal(response.status(), 200);
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  it('gives the page the frozen script API and the channel global before its scripts', async () => {
    const facts = await page.evaluate(() => ({
      fixture: { atLoad: [window.fixture.sawShellAtLoad, window.fixture.sawChannelAtLoad] },
      frozen: Object.isFrozen(window.__SELKA_SHELL__),
      keys: Object.keys(window.__SELKA_SHELL__).sort(),
      channel: Object.getOwnPropertyDescriptor(window, '__selkaNativeChannel'),
    }));
    assert.deepEqual(facts, {
      fixture: { atLoad: [true, true] },
      frozen: true,
      keys: ['invoke', 'listen'],
      channel: { value: 'sprig', writable: false, enumerable: false, configurable: false },
    });
  });

  it('resolves and rejects with JSON values written in byte order', async () => {
    assert.deepEqual(await invoke(page, 'app_state', { b: [1, null] }), {
      resolved: { args: { b: [1, null] }, conn: 'Unpaired', label: 'main', z: 1 },
    });
    const order = await page.evaluate(async () => {
      const response = await fetch('/ipc/app_state', { method: 'POST', body: '{}' });
      return response.text();
    });
    assert.equal(order, '{"args":{},"conn":"Unpaired","label":"main","z":1}');
    assert.deepEqual(await invoke(page, 'selka_modules_list'), {
      rejected: 'Modules are available only in the main Selka window.',
    });
    assert.deepEqual(await invoke(page, 'slow'), { resolved: { later: true } });
    assert.deepEqual(await invoke(page, 'pair', {}), { rejected: 'Command pair not found' });
    assert.deepEqual(harness.calls.map((call) => call.command), ['app_state', 'app_state', 'selka_modules_list', 'slow', 'pair']);
  });

  it('refuses an argument that is not an object, as the shell does', async () => {
    const answer = await page.evaluate(async () => {
      const response = await fetch('/ipc/app_state', { method: 'POST', body: '[1]' });
      return [response.status, await response.json()];
    });
    assert.deepEqual(answer, [400, 'the argument object must be a JSON object']);
  });

  it('serves the page under the policy with the bridge on its own origin only', async () => {
    const response = await page.goto(harness.url('/index.html'));
    assert.match(response.headers()['content-security-policy'], /connect-src 'self'; /);
    const facts = await page.evaluate(async () => {
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true;';
      document.head.appendChild(inline);
      let other = 'reached';
      try {
        await fetch('http://127.0.0.1:9/elsewhere');
      } catch (error) {
        other = error.name;
      }
      return { inline: window.inlineRan === true, other };
    });
    assert.deepEqual(facts, { inline: false, other: 'TypeError' });
  });

  it('delivers native events to the listeners of their name', async () => {
    await page.evaluate(async () => {
      const unlisten = await window.__SELKA_SHELL__.listen('other', (event) => window.fixture.heard.push(event));
      unlisten();
      await window.__SELKA_SHELL__.listen('selka-modules-changed', (event) => window.fixture.heard.push(event));
    });
    await emit(page, 'other', { no: true });
    await emit(page, 'selka-modules-changed', null);
    assert.deepEqual(await page.evaluate(() => window.fixture.heard), [{ event: 'selka-modules-changed', payload: null }]);
  });
});

describe('harness with the real dispatcher', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let browser;
  let page;

  before(async () => {
    harness = await startHarness({ root: FIXTURE, native: true });
    browser = await launchBrowser();
    page = await browser.newPage();
    await harness.attach(page);
    await page.goto(harness.url('/index.html'));
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  it('answers with the commands of the application', async () => {
    assert.deepEqual(await invoke(page, 'ormin_kill_ready'), { resolved: false });
    assert.deepEqual(await invoke(page, 'selka_recovered_mail', {}), {
      rejected: 'invalid args `request` for command `selka_recovered_mail`: command selka_recovered_mail missing required key request',
    });
    assert.deepEqual(await invoke(page, 'no_such_command'), { rejected: 'Command no_such_command not found' });
    assert.deepEqual(await invoke(page, 'ormin_kill'), { rejected: 'Local stop route requires Linux systemd.' });
    // The bridge runs no setup step, so no hub session is managed.
    assert.deepEqual(await invoke(page, 'app_state'), {
      rejected: 'state `ormin_selka::Manor` is not managed for command `app_state`',
    });
  });

  it('applies the main-window rule to the label the harness calls from', async () => {
    harness.label = 'mainx';
    try {
      assert.deepEqual(await invoke(page, 'ormin_kill'), {
        rejected: 'Owner stop is available only in the main window.',
      });
      assert.deepEqual(await invoke(page, 'selka_owner_display_name'), {
        rejected: 'The owner name is available only in the main Selka window.',
      });
    } finally {
      harness.label = 'main';
    }
  });
});
