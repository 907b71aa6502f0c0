'use strict';
// The browser-test harness: the UI as the shell shows it, in Chromium on 127.0.0.1.
//
// Pages are served with the application's policy adapted to the test origin
// (lib/main-page.js), and every page gets the shell's own script API before its
// scripts run: window.__SELKA_SHELL__ from src/context/shell_api.js, posting to
// /ipc/<command> on the same origin instead of ipc://localhost/<command>, and the
// main window's read-only __selkaNativeChannel. Page scripts cannot tell the
// difference. The commands behind /ipc/ are either a scripted fake or the
// application's real dispatcher (tests/ui/harness/native_bridge.cpp).
//
//   const { startHarness, reject, emit } = require('../harness');
//   const harness = await startHarness({
//     commands: {                            // the scripted fake (the default)
//       app_state: (args, { label }) => ({ conn: 'Unpaired' }),
//       selka_modules_list: () => { throw reject('Modules are available only in the main Selka window.'); },
//     },
//     // native: true,                       // or: the real dispatcher ($SELKA_HARNESS_BRIDGE)
//     // native: 'prepared',                 // or: the real dispatcher on the setup step's state
//     // records: '/abs/archive',            // native only: the records store over this archive
//     // mailProvider: {port, caFile},       // prepared only: every provider host to this stand-in
//     // prepareUser: async (userDir, env) => {}, // prepared only: before the bridge starts
//     // label: 'main',                      // the calling window's label
//     // root,                               // default: the UI folder
//     // replace: { '/realm.js': '' },        // these paths' bodies instead of the files
//     // cache: true,                         // the files may be cached (lib/static-server.js)
//   });
//   await harness.attach(page);              // before the first page.goto
//   await page.goto(harness.url('/index.html'));
//   await emit(page, 'selka-modules-changed', null);
//   await invokeFromPage(page, 'app_state', {}); // {resolved} or {rejected}
//   harness.calls;                           // [{command, label, args}] the fake received
//   harness.useCommands({ ... });            // the fake answers from these from now on
//   await harness.seedCorePhase('Complete'); // prepared only: {seeded: 'Complete'} or {error}
//   harness.userDir;                         // prepared only: the throwaway user's folder
//   await harness.close();
//
// A fake command returns its value (or a promise of it) to resolve the page's call and
// throws reject(value) to reject it; a name without a fake is "Command <name> not
// found", as in the shell, except selka_core_request, which answers core setup as
// complete (lib/core-setup-fixture.js) unless the test scripts it. Replies are written
// with their members in byte order, as the shell writes them.
//
// With native: 'prepared' the bridge first does what the application's setup step does
// (directories, device identity, every managed object) for a throwaway user: a fresh
// owner-only folder with home/, config/ and data/ that HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME name, no display and a session bus nobody answers on, so no real keyring
// or desktop session is reached. The folder goes when the harness closes.
// seedCorePhase stores core setup in a phase (Welcome, DeviceChecked, ArrayReviewed,
// DisclosuresAccepted, Complete) as if the owner's flow had left it there.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const { readBody } = require('../lib/static-server.js');
const { completedCore, coreAnswer } = require('../lib/core-setup-fixture.js');
const { startPageServer } = require('../lib/main-page.js');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');
const SHELL_API = path.join(REPO_ROOT, 'src', 'context', 'shell_api.js');
const NATIVE_IPC_BASE = "'ipc://localhost/'";
const HARNESS_IPC_BASE = "'/ipc/'";
const NATIVE_EVENT = 'selka-shell-event';
const CORE_SETUP_COMMAND = 'selka_core_request';
// As the C++ tests' throwaway user (tests/support/scoped_env.hpp): nobody answers here.
const UNREACHABLE_SESSION_BUS = 'unix:path=/nonexistent/selka-test-bus';
const BRIDGE_ENDED = Object.freeze({ status: 500, body: '"the native bridge ended"' });
// The main window's initialization script, as the setup step writes it.
const CHANNEL_SCRIPT =
  "Object.defineProperty(window,'__selkaNativeChannel',{value:'sprig',writable:false,configurable:false});";

// The shell's own refusals (platform/shell/ipc_request.hpp).
const FOREIGN_CALLER = "commands are answered only for the application's own page";
const UNKNOWN_TARGET = 'no command is addressed by this URL';
const NOT_AN_OBJECT = 'the argument object must be a JSON object';

class Rejection {
  constructor(value) {
    this.value = value;
  }
}

// Thrown by a fake command: the page's promise rejects with `value`.
function reject(value) {
  return new Rejection(value);
}

// The script API exactly as the shell injects it, carried to the harness's endpoint.
function harnessScriptApi() {
  const source = fs.readFileSync(SHELL_API, 'utf8');
  const uses = source.split(NATIVE_IPC_BASE).length - 1;
  if (uses !== 1) throw new Error(`shell_api.js must name ${NATIVE_IPC_BASE} exactly once, found ${uses}`);
  return source.replace(NATIVE_IPC_BASE, HARNESS_IPC_BASE);
}

// The shell injects its scripts into the top document of a window only.
function topFrameOnly(source) {
  return `if (window.top === window) {\n${source}\n}\n`;
}

// JSON text with members in byte order at every depth, as the shell writes replies.
function sortedJson(value) {
  const sort = (item) => {
    if (Array.isArray(item)) return item.map(sort);
    if (item !== null && typeof item === 'object') {
      const sorted = {};
      for (const key of Object.keys(item).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))))
        sorted[key] = sort(item[key]);
      return sorted;
    }
    return item;
  };
  return JSON.stringify(sort(value === undefined ? null : value));
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function write(res, status, body) {
  const bytes = Buffer.from(body);
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': bytes.length,
    'Cache-Control': 'no-store',
  });
  res.end(bytes);
}

// A records-store child may run 10 s. On a loaded machine python's start alone takes
// seconds, so the bridge gives each child that bound times the processes waiting for each
// core this process may run on, where that is above one (a browser launch's bound grows
// the same way).
const RECORDS_RUN_MS = 10_000;

function recordsRunMs() {
  const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
  return Math.round(RECORDS_RUN_MS * Math.max(1, os.loadavg()[0] / cores));
}

// The real dispatcher in a child process, one JSON line each way. `prepared` is the
// throwaway user's folder for the bridge's --prepared mode, `env` its environment.
class NativeBridge {
  static async start(program, { prepared, records, env, mailProvider } = {}) {
    if (!program) throw new Error('the native bridge needs SELKA_HARNESS_BRIDGE (CTest sets it)');
    const provider = prepared && mailProvider ? ['--mail-provider', String(mailProvider.port), mailProvider.caFile] : [];
    const args = prepared ? ['--prepared', prepared, ...provider] : records ? ['--records', records, '--records-run-ms', String(recordsRunMs())] : [];
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'], ...(env ? { env } : {}) });
    await new Promise((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', reject);
    });
    return new NativeBridge(child);
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.waiting = new Map();
    this.exitCode = undefined;
    this.ended = new Promise((resolve) => child.once('exit', resolve));
    // A bridge that ended (a failed setup step, say) answers every call through the
    // exit handler; the write that found its pipe closed has nothing more to say.
    child.stdin.on('error', () => {});
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const settle = this.waiting.get(answer.id);
      this.waiting.delete(answer.id);
      if (settle) settle(answer);
    });
    child.once('exit', (code, signal) => {
      this.exitCode = signal || code;
      for (const settle of this.waiting.values()) settle(BRIDGE_ENDED);
      this.waiting.clear();
    });
  }

  request(fields) {
    if (this.exitCode !== undefined) return Promise.resolve(BRIDGE_ENDED);
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, ...fields })}\n`);
    });
  }

  call(command, label, body) {
    return this.request({ command, label, body });
  }

  async policy(page) {
    return (await this.request({ policy: page })).policy;
  }

  async channelScript() {
    return (await this.request({ channel_script: true })).channel_script;
  }

  // {seeded: phase}, or {error: why not}.
  async seedCorePhase(phase) {
    const { id, ...answer } = await this.request({ seed_core_phase: phase });
    if (id === undefined) return { error: JSON.parse(answer.body) };
    return answer;
  }

  async close() {
    this.child.stdin.end();
    await this.ended;
  }
}

// A fresh user for the prepared bridge: its folder, and the environment naming it.
async function makeThrowawayUser() {
  const userDir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'selka-harness-user-'));
  try {
    await fs.promises.chmod(userDir, 0o700);
    for (const sub of ['home', 'config', 'data']) {
      await fs.promises.mkdir(path.join(userDir, sub));
      // mkdir's mode passes through the umask; the bridge refuses anything but 0700.
      await fs.promises.chmod(path.join(userDir, sub), 0o700);
    }
  } catch (error) {
    await removeUserDir(userDir);
    throw error;
  }
  const env = {
    ...process.env,
    HOME: path.join(userDir, 'home'),
    XDG_CONFIG_HOME: path.join(userDir, 'config'),
    XDG_DATA_HOME: path.join(userDir, 'data'),
    DBUS_SESSION_BUS_ADDRESS: UNREACHABLE_SESSION_BUS,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return { userDir, env };
}

function removeUserDir(userDir) {
  return fs.promises.rm(userDir, { recursive: true, force: true, maxRetries: 3 });
}

async function startBridge(native, program, records, { mailProvider, prepareUser } = {}) {
  if (native === undefined || native === false) return { bridge: null, userDir: null };
  if (native === true) return { bridge: await NativeBridge.start(program, { records }), userDir: null };
  if (native !== 'prepared') throw new Error(`native must be true or 'prepared', not ${JSON.stringify(native)}`);
  const { userDir, env } = await makeThrowawayUser();
  // The setup step registers the records store from the environment, as the app does.
  if (records) env.SELKA_LOCAL_RECORDS_STORE = records;
  let bridge = null;
  try {
    if (prepareUser) await prepareUser(userDir, env);
    bridge = await NativeBridge.start(program, { prepared: userDir, env, mailProvider });
    // The setup step runs before the bridge reads its first line: an answer means it
    // succeeded, an end means it did not (the bridge said why on stderr).
    if ((await bridge.channelScript()) === undefined)
      throw new Error(`the prepared native bridge ended before answering (exit ${bridge.exitCode})`);
  } catch (error) {
    await bridge?.close();
    await removeUserDir(userDir);
    throw error;
  }
  return { bridge, userDir };
}

async function startHarness(options = {}) {
  let commands = options.commands || {};
  const calls = [];
  const { bridge, userDir } = await startBridge(
    options.native,
    options.nativeBridge || process.env.SELKA_HARNESS_BRIDGE,
    options.records,
    { mailProvider: options.mailProvider, prepareUser: options.prepareUser },
  );
  let origin = null;

  const harness = {
    label: options.label || 'main',
    calls,
    bridge,
    userDir,
  };

  async function closeBridge() {
    await bridge?.close();
    if (userDir) await removeUserDir(userDir);
  }

  async function answerFake(res, command, args, answering) {
    calls.push({ command, label: harness.label, args });
    let fake = Object.prototype.hasOwnProperty.call(answering, command) ? answering[command] : null;
    // The page's setup view holds every other view until core setup is complete: a
    // page test's computer has completed it, unless the test scripts the command itself.
    if (fake === null && command === CORE_SETUP_COMMAND) fake = () => coreAnswer(completedCore());
    if (typeof fake !== 'function') return write(res, 400, JSON.stringify(`Command ${command} not found`));
    try {
      const value = await fake(args, { label: harness.label, command });
      return write(res, 200, sortedJson(value));
    } catch (error) {
      if (error instanceof Rejection) return write(res, 400, sortedJson(error.value));
      throw error;
    }
  }

  async function answerIpc(req, res, { rest }) {
    // A call is answered from the commands in force when it arrived.
    const answering = commands;
    // Only the harness's own pages may call, as only the app's page may in the shell.
    if (req.headers.origin !== origin) return write(res, 403, JSON.stringify(FOREIGN_CALLER));
    let command;
    try {
      command = decodeURIComponent(rest);
    } catch {
      return write(res, 404, JSON.stringify(UNKNOWN_TARGET));
    }
    if (command === '' || rest.includes('/')) return write(res, 404, JSON.stringify(UNKNOWN_TARGET));
    const body = (await readBody(req)).toString('utf8');
    if (bridge) {
      const answer = await bridge.call(command, harness.label, body);
      return write(res, answer.status, answer.body);
    }
    let args;
    try {
      args = JSON.parse(body);
    } catch (error) {
      return write(res, 400, JSON.stringify(`the argument object is not valid JSON: ${error.message}`));
    }
    if (!isPlainObject(args)) return write(res, 400, JSON.stringify(NOT_AN_OBJECT));
    return answerFake(res, command, args, answering);
  }

  let server;
  try {
    server = await startPageServer({
      ...(options.root ? { root: options.root } : {}),
      replace: options.replace,
      cache: options.cache,
      routes: { 'POST /ipc/*': answerIpc },
    });
  } catch (error) {
    await closeBridge();
    throw error;
  }
  origin = server.origin;
  const injected = topFrameOnly(harnessScriptApi()) + topFrameOnly(CHANNEL_SCRIPT);

  return Object.assign(harness, server, {
    // Gives the page the shell's scripts before any of its own, on every load.
    attach: (page) => page.addInitScript({ content: injected }),
    // For a page of its own on the same origin: the fake answers from `next` from now on,
    // and a connection still open from an earlier page ends, so none of its calls can
    // reach `next`.
    useCommands: (next) => {
      commands = next;
      server.dropConnections();
    },
    seedCorePhase: async (phase) => {
      if (!userDir) throw new Error("seedCorePhase needs the harness started with native: 'prepared'");
      return bridge.seedCorePhase(phase);
    },
    close: async () => {
      await server.close();
      await closeBridge();
    },
  });
}

// The main page in Chromium on a harness of its own, its page errors collected: what a
// suite of the page opens before its cases and closes after them.
//   const opened = await openMainPage({ commands, viewport, beforeLoad: (page) => ... });
//   opened.page; opened.pageErrors; opened.harness; await opened.close();
async function openMainPage(options = {}) {
  // Required here, so the harness's unit tests never load Playwright.
  const { launchBrowser } = require('../lib/browser.js');
  const harness = await startHarness({ commands: options.commands || {} });
  let browser;
  try {
    browser = await launchBrowser({ viewport: options.viewport || { width: 1366, height: 900 }, locale: options.locale || 'en-US' });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    if (options.beforeLoad) await options.beforeLoad(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    const close = async () => {
      await browser.close();
      await harness.close();
    };
    return { harness, browser, page, pageErrors, close };
  } catch (error) {
    await browser?.close();
    await harness.close();
    throw error;
  }
}

// The page's own call of a command: {resolved: value} or {rejected: value}, with an
// Error rejection written as its name and message.
function invokeFromPage(page, command, args) {
  return page.evaluate(
    async ([name, values]) => {
      try {
        return { resolved: await window.__SELKA_SHELL__.invoke(name, values) };
      } catch (value) {
        return { rejected: value instanceof Error ? `${value.name}: ${value.message}` : value };
      }
    },
    [command, args],
  );
}

// Delivers a native event to the page's listeners, as the shell does.
function emit(page, event, payload) {
  return page.evaluate(
    ([name, eventName, data]) => window.dispatchEvent(new CustomEvent(name, { detail: { event: eventName, payload: data } })),
    [NATIVE_EVENT, event, payload === undefined ? null : payload],
  );
}

module.exports = {
  CHANNEL_SCRIPT, NativeBridge, emit, harnessScriptApi, invokeFromPage, openMainPage, reject, sortedJson, startHarness,
};
