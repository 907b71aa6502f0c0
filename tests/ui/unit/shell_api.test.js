'use strict';
// The shell's script API (src/context/shell_api.js) as a page sees it: the one frozen
// global, commands carried to the command bridge, and native events to listeners.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

const SCRIPT = path.resolve(__dirname, '..', '..', '..', 'src', 'context', 'shell_api.js');

// A fetch that records each request and answers with the given status and body.
function bridge(status, body) {
  const requests = [];
  const fetch = (url, init) => {
    requests.push({ url, init });
    return Promise.resolve({ status, ok: status >= 200 && status < 300, text: () => Promise.resolve(body) });
  };
  return { fetch, requests };
}

function nativeEvent(window, detail) {
  window.dispatchEvent(new CustomEvent('selka-shell-event', { detail }));
}

describe('shell script API', () => {
  it('publishes one frozen, fixed global', () => {
    const window = loadScript(SCRIPT, { globals: bridge(200, 'null') });
    assert.deepEqual(publishedGlobals(window), ['__SELKA_SHELL__']);
    const api = window.__SELKA_SHELL__;
    assert.ok(Object.isFrozen(api));
    assert.deepEqual(Object.keys(api).sort(), ['invoke', 'listen']);
    assert.throws(() => {
      window.__SELKA_SHELL__ = null;
    }, TypeError);
    assert.equal(window.__SELKA_SHELL__, api);
  });

  it('posts the arguments as JSON to the command bridge and resolves a 200 answer', async () => {
    const { fetch, requests } = bridge(200, '{"ok":true,"conn":"Connected"}');
    const window = loadScript(SCRIPT, { globals: { fetch } });
    const value = await window.__SELKA_SHELL__.invoke('poll', { since: 4 });
    assert.deepEqual(plain(value), { ok: true, conn: 'Connected' });
    assert.equal(requests.length, 1);
    assert.equal(requests[0].url, 'ipc://localhost/poll');
    assert.equal(requests[0].init.method, 'POST');
    assert.equal(requests[0].init.body, '{"since":4}');
  });

  it('sends an empty object when no arguments are given', async () => {
    const { fetch, requests } = bridge(200, 'null');
    const window = loadScript(SCRIPT, { globals: { fetch } });
    assert.equal(await window.__SELKA_SHELL__.invoke('app_state'), null);
    assert.equal(requests[0].init.body, '{}');
  });

  it('rejects with the JSON value of any other answer', async () => {
    const cases = [
      { status: 400, body: '"Commits are available only in the main Selka window."' },
      { status: 500, body: '{"error":"x"}' },
    ];
    for (const c of cases) {
      const window = loadScript(SCRIPT, { globals: bridge(c.status, c.body) });
      await assert.rejects(window.__SELKA_SHELL__.invoke('selka_recent_commits', {}), (error) => {
        assert.deepEqual(plain(error), JSON.parse(c.body));
        return true;
      });
    }
  });

  it('delivers native events to their listeners until they unlisten', async () => {
    const window = loadScript(SCRIPT, { globals: bridge(200, 'null') });
    const seen = [];
    const unlisten = await window.__SELKA_SHELL__.listen('selka-modules-changed', (event) => seen.push(plain(event)));
    nativeEvent(window, { event: 'selka-modules-changed', payload: null });
    nativeEvent(window, { event: 'another-event', payload: 1 });
    unlisten();
    nativeEvent(window, { event: 'selka-modules-changed', payload: null });
    assert.deepEqual(seen, [{ event: 'selka-modules-changed', payload: null }]);
  });

  it('refuses a listener that is not a function', async () => {
    const window = loadScript(SCRIPT, { globals: bridge(200, 'null') });
    await assert.rejects(window.__SELKA_SHELL__.listen('selka-modules-changed', 'not a function'), { name: 'TypeError' });
  });
});
