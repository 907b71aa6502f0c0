'use strict';
// The browser-test harness against the application itself: the policy it serves pages
// with is the shell's with connect-src on the test origin, its channel script is the
// main window's, and its script API is the shell's with only the bridge's address
// changed. Prepared, it answers on the managed state the setup step makes for a
// throwaway user that is gone when the harness closes.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { CHANNEL_SCRIPT, NativeBridge, harnessScriptApi, sortedJson, startHarness } = require('../harness');
const { pagePolicy } = require('../lib/main-page.js');
const { uiDir } = require('../lib/load-script.js');

const SHELL_API = path.join(__dirname, '..', '..', '..', 'src', 'context', 'shell_api.js');

describe('harness script API', () => {
  it('is the shell API with the bridge on the page origin', () => {
    const native = fs.readFileSync(SHELL_API, 'utf8');
    const harness = harnessScriptApi();
    assert.equal(harness, native.replace("'ipc://localhost/'", "'/ipc/'"));
  });

  it('writes replies with members in byte order at every depth', () => {
    assert.equal(sortedJson({ b: 1, a: { d: [{ z: 0, y: 1 }], c: null } }), '{"a":{"c":null,"d":[{"y":1,"z":0}]},"b":1}');
    assert.equal(sortedJson(undefined), 'null');
  });
});

describe('harness fake commands swapped for a page of their own', () => {
  const http = require('node:http');
  // One call the way the page makes it, on `agent`'s connections.
  const call = (harness, command, agent) =>
    new Promise((resolve, reject) => {
      const body = '{}';
      const req = http.request(
        `${harness.origin}/ipc/${command}`,
        { method: 'POST', agent, headers: { Origin: harness.origin, 'Content-Type': 'application/json', 'Content-Length': body.length } },
        (res) => {
          const { socket } = res;
          const chunks = [];
          res.on('data', (chunk) => chunks.push(chunk));
          res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString('utf8')), socket }));
        },
      );
      req.on('error', reject);
      req.end(body);
    });

  it('answers from the commands in force, ending the connections of the page before', async () => {
    const harness = await startHarness({ commands: { first: () => 'one', both: () => 'first both' } });
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const before = await call(harness, 'first', agent);
      assert.deepEqual([before.status, before.body], [200, 'one']);
      const ended = new Promise((resolve) => before.socket.once('close', resolve));
      harness.useCommands({ second: () => 'two', both: () => 'second both' });
      await ended;
      const cases = [
        { command: 'second', status: 200, body: 'two' },
        { command: 'both', status: 200, body: 'second both' },
        { command: 'first', status: 400, body: 'Command first not found' },
      ];
      for (const c of cases) {
        const answer = await call(harness, c.command, agent);
        assert.deepEqual([answer.status, answer.body], [c.status, c.body], c.command);
      }
      assert.deepEqual(harness.calls.map((entry) => entry.command), ['first', 'second', 'both', 'first']);
    } finally {
      agent.destroy();
      await harness.close();
    }
  });
});

describe('harness beside the native shell', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let bridge;
  before(async () => {
    bridge = await NativeBridge.start(process.env.SELKA_HARNESS_BRIDGE);
  });
  after(async () => {
    await bridge?.close();
  });

  it('serves every page with the native policy, connect-src moved to the test origin', async () => {
    const pages = fs.readdirSync(uiDir()).filter((name) => name.endsWith('.html'));
    assert.ok(pages.includes('index.html'));
    for (const name of pages) {
      const native = await bridge.policy(`/${name}`);
      assert.match(native, /connect-src ipc: ipc:\/\/localhost;/, name);
      assert.equal(pagePolicy(uiDir()), native.replace('connect-src ipc: ipc://localhost', "connect-src 'self'"), name);
    }
  });

  it('defines the channel global with the main window script', async () => {
    assert.equal(await bridge.channelScript(), CHANNEL_SCRIPT);
  });

  it('answers calls through the real dispatcher', async () => {
    const cases = [
      { command: 'ormin_kill_ready', label: 'Main', body: '{}', status: 200, reply: 'false' },
      { command: 'ormin_kill', label: 'mainx', body: '{}', status: 400,
        reply: '"Owner stop is available only in the main window."' },
      { command: 'poll', label: 'main', body: '{"since":-1}', status: 400,
        reply: '"invalid args `since` for command `poll`: invalid value: integer `-1`, expected u64"' },
      { command: 'App_state', label: 'main', body: '{}', status: 400, reply: '"Command App_state not found"' },
      { command: 'app_state', label: 'main', body: '{"a":1,"a":2}', status: 400 },
    ];
    for (const c of cases) {
      const answer = await bridge.call(c.command, c.label, c.body);
      assert.equal(answer.status, c.status, c.command);
      if (c.reply !== undefined) assert.equal(answer.body, c.reply, c.command);
    }
  });

  it('seeds core setup only when prepared', async () => {
    assert.deepEqual(await bridge.seedCorePhase('Complete'), { error: 'core setup is managed only with --prepared' });
  });
});

describe('prepared native bridge', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  const modeOf = (file) => fs.statSync(file).mode & 0o7777;
  const askManor = (harness) => harness.bridge.call('ask_manor', 'main', '{"url":"http://127.0.0.1:9"}');

  it('runs the setup step for a throwaway user, gates on the seeded phase and removes the user', async () => {
    const harness = await startHarness({ native: 'prepared' });
    let userDir;
    try {
      userDir = harness.userDir;
      for (const dir of [userDir, ...['home', 'config', 'data'].map((sub) => path.join(userDir, sub))])
        assert.equal(modeOf(dir), 0o700, dir);
      assert.ok(fs.existsSync(path.join(userDir, 'config', 'org.ormin.selka.sprig', 'device.json')));

      const state = await harness.bridge.call('app_state', 'main', '{}');
      assert.equal(state.status, 200);
      assert.equal(JSON.parse(state.body).conn, 'Unpaired');
      assert.match(JSON.parse(state.body).device_id, /^dev-/);

      // The gate comes before the address check, so the address shows which one answered.
      const before = await askManor(harness);
      assert.deepEqual([before.status, before.body], [200, '{"error":"CORE_SETUP_INCOMPLETE","ok":false}']);
      assert.deepEqual(await harness.seedCorePhase('complete'), { error: "no core setup phase is named 'complete'" });
      assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
      assert.equal((await askManor(harness)).body, '{"error":"TWIN_LOCAL_MANOR_REQUIRED","ok":false}');
    } finally {
      await harness.close();
    }
    assert.equal(fs.existsSync(userDir), false);
  });

  it('refuses to prepare any folders but the throwaway user it is given', async () => {
    const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'selka-bridge-refusal-'));
    try {
      for (const sub of ['home', 'config', 'data']) fs.mkdirSync(path.join(userDir, sub), { mode: 0o700 });
      const bridge = await NativeBridge.start(process.env.SELKA_HARNESS_BRIDGE, { prepared: userDir, env: process.env });
      assert.deepEqual(await bridge.seedCorePhase('Complete'), { error: 'the native bridge ended' });
      await bridge.close();
      assert.equal(bridge.exitCode, 2);
      assert.deepEqual(fs.readdirSync(path.join(userDir, 'config')), []);
    } finally {
      fs.rmSync(userDir, { recursive: true, force: true });
    }
    await assert.rejects(startHarness({ native: 'yes' }), /native must be true or 'prepared'/);
  });
});
