'use strict';
// The page controller pairs this device through the application's real dispatcher and
// the stand-in Manor on 127.0.0.1:7433: refused until this computer's setup is complete,
// then Ask, Pair, the code, the stand-in's approval and the realm, all by clicks.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { startStandinManor } = require('../lib/standin.js');
const { setSetupAside } = require('../lib/main-page.js');
const { startHarness } = require('../harness');

const screen = (page) =>
  page.evaluate(() => {
    const problem = document.getElementById('pair-problem');
    return {
      view: document.body.dataset.selkaView || null,
      label: document.getElementById('conn').textContent,
      who: !document.getElementById('pair-who').hidden,
      manor: document.getElementById('who-id').textContent,
      fingerprint: document.getElementById('who-fp').textContent,
      wait: !document.getElementById('pair-wait').hidden,
      code: document.getElementById('pair-code').textContent,
      problem: problem.hidden ? null : problem.textContent,
    };
  });

async function until(page, predicate) {
  let last;
  for (let i = 0; i < 1000; i += 1) {
    last = await screen(page);
    if (predicate(last)) return last;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return last;
}

describe('pairing by the page controller', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let manor;
  let browser;
  let page;

  before(async () => {
    harness = await startHarness({ native: 'prepared' });
    manor = await startStandinManor({ port: 7433, stateDir: path.join(harness.userDir, 'manor') });
    browser = await launchBrowser({ locale: 'en-US' });
    page = await browser.newPage();
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
  });

  after(async () => {
    await browser?.close();
    await manor?.close();
    await harness?.close();
  });

  it('pairs end to end once setup is complete', async () => {
    const start = await until(page, (s) => s.view === 'view-pair');
    assert.deepEqual([start.view, start.label], ['view-pair', 'Not paired']);
    // The setup dialog holds a fresh owner's page (its own tests walk it); the pairing
    // view beneath is what this test presses, so the dialog is set aside once shown.
    await page.waitForSelector('#selka-core-root .scs-content button');
    await setSetupAside(page);

    await page.click('#btn-local-manor');
    await page.click('#btn-ask');
    const refused = await until(page, (s) => s.problem !== null);
    assert.equal(refused.problem, "Finish this computer's setup before checking the Manor.");

    assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
    const identity = await manor.control('manor');
    await page.click('#btn-ask');
    const asked = await until(page, (s) => s.who);
    assert.deepEqual([asked.manor, asked.fingerprint, asked.problem], [identity.manor_id, identity.fingerprint, null]);

    await page.click('#btn-pair');
    const waiting = await until(page, (s) => s.wait);
    assert.equal(waiting.label, 'Waiting for approval');
    assert.match(waiting.code, /^[0-9]{6}$/);

    await manor.control('pairings/approve', {});
    // The realm opens at "Checking Manor", then reads the workspace and the first poll.
    const realm = await until(page, (s) => s.view === 'view-realm' && s.label === 'Manor ready');
    assert.deepEqual([realm.view, realm.label], ['view-realm', 'Manor ready']);
  });
});
