'use strict';
// The page on the application's real dispatcher over a prepared home, paired from the
// page itself with the stand-in Manor on the local Manor's own address: setup complete,
// Ask, Pair, and the stand-in approves. What the suites against the stand-in share.
//
//   const { harness, manor, browser, page } = await startPairedStandin();
//   ...
//   await browser.close(); await manor.close(); await harness.close();

const assert = require('node:assert/strict');
const path = require('node:path');

const { launchBrowser } = require('./browser.js');
const { startStandinManor } = require('./standin.js');
const { invokeFromPage: invoke, startHarness } = require('../harness');

const LOCAL_MANOR = 'http://127.0.0.1:7433';

async function startPairedStandin({ browserOptions = { locale: 'en-US' } } = {}) {
  const harness = await startHarness({ native: 'prepared' });
  const manor = await startStandinManor({ port: 7433, stateDir: path.join(harness.userDir, 'manor') });
  const browser = await launchBrowser(browserOptions);
  const page = await browser.newPage();
  await harness.attach(page);
  await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
  assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
  const asked = await invoke(page, 'ask_manor', { url: LOCAL_MANOR });
  const paired = await invoke(page, 'pair', { url: LOCAL_MANOR, fingerprint: asked.resolved.fingerprint });
  assert.equal(paired.resolved?.ok, true, JSON.stringify(paired));
  await manor.control('pairings/approve', {});
  assert.equal((await invoke(page, 'poll_pairing')).resolved?.conn, 'Connected');
  return { harness, manor, browser, page };
}

// With setup complete the onboarding walk-through opens over a freshly loaded page and
// holds it; the owner closes it for later, as the suites that press the page need.
async function closeWalkthrough(page) {
  await page.waitForFunction(() => {
    const root = document.getElementById('selka-onboarding-root');
    return Boolean(root) && !root.hidden;
  });
  await page.getByRole('button', { name: 'Close setup' }).first().click();
  await page.waitForFunction(() => document.getElementById('selka-onboarding-root').hidden && !document.getElementById('stage').inert);
}

module.exports = { LOCAL_MANOR, closeWalkthrough, startPairedStandin };
