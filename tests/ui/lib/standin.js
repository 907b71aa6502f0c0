'use strict';
// The stand-in Manor (tests/standins, `python3 -m standins.manor`) as a child process on
// 127.0.0.1, for browser tests whose page talks to a Manor through the real dispatcher.
// It is started as the C++ tests start it (tests/support/standin_process.cpp): the
// stand-ins' folder on PYTHONPATH, no bytecode written into the source tree, and
// --exit-on-stdin-eof, so that it ends with this process even when a test dies without
// closing it.
//
//   const { startStandinManor } = require('../lib/standin.js');
//   const manor = await startStandinManor({
//     port: 7433,                            // default 0: an ephemeral port
//     stateDir,                              // default: its own temporary folder
//     // python,                             // default: $SELKA_PYTHON3 or /usr/bin/python3
//   });
//   manor.url;                               // 'http://127.0.0.1:7433'
//   await manor.control('pairings/approve', {}); // POST /__control/pairings/approve: its JSON
//   await manor.control('manor');            // no body: GET /__control/manor
//   await manor.close();
//
//   const provider = await startStandinMailProvider({ dir }); // HTTPS, a CA made in `dir`
//   provider.port; provider.caFile;          // what the prepared bridge's --mail-provider takes
//   await provider.control('fault', { path: '/o/oauth2/v2/auth', delay_ms: 1500 });
//
// The start resolves once the stand-in accepts connections, and rejects when it ends
// first (something else holds the port, say) or does not get there in time. A control
// call that does not answer 200 rejects with the stand-in's reply.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const STANDINS_DIR = path.resolve(__dirname, '..', '..', 'standins');
const DEFAULT_PYTHON = '/usr/bin/python3';
const HOST = '127.0.0.1';
const STARTUP_WAIT_MS = 10_000;
const STOP_WAIT_MS = 5_000;
const CONNECT_RETRY_MS = 20;

function describeEnd(code, signal) {
  return signal ? `killed by ${signal}` : `exited with status ${code}`;
}

// Resolves with the child's "PORT <n>" line, rejects when it ends or stays silent.
function portLine(child, ended) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`did not report its port within ${STARTUP_WAIT_MS} ms`)), STARTUP_WAIT_MS);
    lines.once('line', (line) => {
      clearTimeout(timer);
      // Nothing follows the PORT line; the rest of stdout is not read.
      lines.close();
      resolve(line);
    });
    ended.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${describeEnd(code, signal)} before reporting its port`));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: HOST, port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Polls until a connection to `port` is accepted.
async function untilAccepting(port, ended) {
  const deadline = Date.now() + STARTUP_WAIT_MS;
  let gone = null;
  ended.then((end) => {
    gone = end;
  });
  while (!(await accepts(port))) {
    if (gone) throw new Error(`${describeEnd(gone.code, gone.signal)} before accepting connections`);
    if (Date.now() >= deadline) throw new Error(`did not accept connections within ${STARTUP_WAIT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, CONNECT_RETRY_MS));
  }
}

// One request on its own connection, so no kept-alive socket outlives the stand-in.
function request(url, method, body, ca = null) {
  return new Promise((resolve, reject) => {
    const bytes = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = (ca ? https : http).request(
      url,
      {
        method,
        agent: false,
        ...(ca ? { ca } : {}),
        headers: {
          Connection: 'close',
          ...(bytes ? { 'Content-Type': 'application/json', 'Content-Length': bytes.length } : {}),
        },
      },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(bytes || undefined);
  });
}

async function startStandinManor(options = {}) {
  const args = options.stateDir ? ['--state', options.stateDir] : [];
  return startStandin('manor', { ...options, args });
}

// Any stand-in module, with its own arguments; `ca` (a PEM file) makes its control calls
// HTTPS trusting that authority, for a stand-in started with --tls-cert.
async function startStandin(module, options = {}) {
  const port = options.port ?? 0;
  const python = options.python || process.env.SELKA_PYTHON3 || DEFAULT_PYTHON;
  const args = ['-m', `standins.${module}`, '--port', String(port), '--exit-on-stdin-eof', ...(options.args || [])];
  const child = spawn(python, args, {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, PYTHONPATH: STANDINS_DIR, PYTHONDONTWRITEBYTECODE: '1' },
  });
  await new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', (error) => reject(new Error(`standins.${module}: cannot start ${python}: ${error.message}`)));
  });
  child.stdin.on('error', () => {});
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let exited = false;
  ended.then(() => {
    exited = true;
  });

  async function close() {
    if (!exited) {
      child.kill('SIGTERM');
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), STOP_WAIT_MS);
      await ended;
      clearTimeout(timer);
    }
    return ended;
  }

  let listening;
  try {
    const line = await portLine(child, ended);
    const match = /^PORT (\d+)\r?$/.exec(line);
    if (!match) throw new Error(`unexpected first line: ${line}`);
    listening = Number(match[1]);
    if (port !== 0 && listening !== port) throw new Error(`asked for port ${port}, got ${listening}`);
    await untilAccepting(listening, ended);
  } catch (error) {
    await close();
    throw new Error(`standins.${module}: ${error.message}`);
  }

  const ca = options.ca ? fs.readFileSync(options.ca) : null;
  const url = `${ca ? 'https' : 'http'}://${HOST}:${listening}`;
  return {
    url,
    port: listening,
    pid: child.pid,
    async control(action, body) {
      const reply = await request(`${url}/__control/${action}`, body === undefined ? 'GET' : 'POST', body, ca);
      if (reply.status !== 200) throw new Error(`control ${action}: ${reply.status} ${reply.text}`);
      return JSON.parse(reply.text);
    },
    close,
  };
}

// The stand-in mail provider over HTTPS with a certificate authority made for it in
// `dir` (every provider host and 127.0.0.1), the stand-in client registered: what the
// prepared bridge's --mail-provider routes every provider host to.
const PROVIDER_HOSTS = Object.freeze(['accounts.google.com', 'oauth2.googleapis.com', 'gmail.googleapis.com', '127.0.0.1']);
const STANDIN_CLIENT = Object.freeze({ client_id: '1234567890-standin.apps.googleusercontent.com', client_secret: 'GOCSPX-standin-secret' });

async function startStandinMailProvider({ dir, python = process.env.SELKA_PYTHON3 || DEFAULT_PYTHON } = {}) {
  const names = PROVIDER_HOSTS.flatMap((name) => ['--name', name]);
  await new Promise((resolve, reject) => {
    const child = spawn(python, ['-m', 'standins.test_ca', '--out', dir, ...names], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: { ...process.env, PYTHONPATH: STANDINS_DIR, PYTHONDONTWRITEBYTECODE: '1' },
    });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`standins.test_ca exited with ${code}`))));
  });
  const caFile = path.join(dir, 'ca.pem');
  const provider = await startStandin('mailprovider', {
    python,
    ca: caFile,
    args: ['--tls-cert', path.join(dir, 'server.pem'), '--tls-key', path.join(dir, 'server.key')],
  });
  try {
    await provider.control('reset', {});
    await provider.control('clients', STANDIN_CLIENT);
  } catch (error) {
    await provider.close();
    throw error;
  }
  return { ...provider, caFile };
}

module.exports = { startStandin, startStandinManor, startStandinMailProvider, STANDINS_DIR };
