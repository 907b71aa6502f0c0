'use strict';
// The page against the application's real dispatcher on the managed state the setup
// step makes, and the stand-in Manor on the local Manor's own address: the owner
// finishes setup and pairs this device from the page, and the stand-in approves. The
// suite holds 127.0.0.1:7433 (CTest's manor7433 lock), one test file at a time.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { startStandinManor } = require('../lib/standin.js');
const { invokeFromPage: invoke, startHarness } = require('../harness');

const LOCAL_MANOR = 'http://127.0.0.1:7433';

describe('pairing from the page with the prepared bridge', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let manor;
  let browser;
  let page;

  before(async () => {
    harness = await startHarness({ native: 'prepared' });
    manor = await startStandinManor({ port: 7433, stateDir: path.join(harness.userDir, 'manor') });
    browser = await launchBrowser();
    page = await browser.newPage();
    await harness.attach(page);
    const response = await page.goto(harness.url('/index.html'));
    assert.equal(response.status(), 200);
  });

  after(async () => {
    await browser?.close();
    await manor?.close();
    await harness?.close();
  });

  it('starts unpaired, with the Manor closed to it until setup is complete', async () => {
    const state = await invoke(page, 'app_state');
    assert.equal(state.resolved?.conn, 'Unpaired', JSON.stringify(state));
    assert.match(state.resolved.device_id, /^dev-/);

    const incomplete = { resolved: { error: 'CORE_SETUP_INCOMPLETE', ok: false } };
    assert.deepEqual(await invoke(page, 'ask_manor', { url: LOCAL_MANOR }), incomplete);
    assert.deepEqual(await harness.seedCorePhase('Sideways'), { error: "no core setup phase is named 'Sideways'" });
    assert.deepEqual(await harness.seedCorePhase('DisclosuresAccepted'), { seeded: 'DisclosuresAccepted' });
    assert.deepEqual(await invoke(page, 'ask_manor', { url: LOCAL_MANOR }), incomplete);
  });

  it('pairs once setup is complete and the Manor approves', async () => {
    assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
    const identity = await manor.control('manor');
    assert.deepEqual(await invoke(page, 'ask_manor', { url: LOCAL_MANOR }), {
      resolved: { fingerprint: identity.fingerprint, manor_id: identity.manor_id, ok: true },
    });

    const paired = await invoke(page, 'pair', { url: LOCAL_MANOR, fingerprint: identity.fingerprint });
    assert.equal(paired.resolved?.ok, true, JSON.stringify(paired));
    const { device_id: deviceId } = (await invoke(page, 'app_state')).resolved;
    const { pairings } = await manor.control('pairings');
    assert.deepEqual(
      pairings.map(({ approval_code: code, device_id: device, status }) => ({ code, device, status })),
      [{ code: paired.resolved.approval_code, device: deviceId, status: 'PENDING' }],
    );

    await manor.control('pairings/approve', {});
    assert.deepEqual(await invoke(page, 'poll_pairing'), { resolved: { conn: 'Connected', ok: true } });
    const state = (await invoke(page, 'app_state')).resolved;
    assert.deepEqual([state.conn, state.manor_id, state.manor_url], ['Connected', identity.manor_id, LOCAL_MANOR]);
  });
});
