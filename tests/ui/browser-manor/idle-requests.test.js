'use strict';
// The page at rest after pairing asks the Manor only what its timers call for: through
// the application's real dispatcher and the stand-in Manor on 127.0.0.1:7433, with the
// page's clock moved by the test one poll interval at a time, a minute of quiet costs
// exactly 24 rounds of the poll loop. Each round is the poll (the Manor's status and the
// thread since the page's position), the routing panel's read of its state and the
// approval queue's read of the thread from its start; every signed request comes right
// after its own hello, and nothing else reaches the Manor.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { holdPageClockAt } = require('../lib/page-clock.js');
const { startPairedStandin } = require('../lib/paired-standin.js');
const { until } = require('../lib/poll.js');

const NOON = new Date('2026-03-02T12:00:00').getTime();
const POLL_MS = 2500;
const MINUTE_MS = 60000;
const ROUNDS = MINUTE_MS / POLL_MS;
// Generous for a loaded machine; a passing wait returns at once.
const WAIT_ATTEMPTS = 6000;

const HELLO = 'GET /desktop/v1/hello';
const STATUS = 'GET /desktop/v1/manor/status';
const THREAD = 'GET /desktop/v1/selka/thread';
const ROUTING = 'POST /desktop/v1/routing-consent';

// What one round of the loop asks, by endpoint; the thread twice (the poll from its
// position, the approval queue from the start).
const ROUND = { [HELLO]: 4, [STATUS]: 1, [THREAD]: 2, [ROUTING]: 1 };

const endpoint = (request) => `${request.method} ${request.path}`;
const since = (request) => new URLSearchParams(request.query).get('since');

function countByEndpoint(requests) {
  const counts = {};
  for (const request of requests) counts[endpoint(request)] = (counts[endpoint(request)] || 0) + 1;
  return counts;
}

describe('the page at rest', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let manor;
  let browser;
  let page;

  before(async () => {
    ({ harness, manor, browser, page } = await startPairedStandin());
    // One line in the thread, so that the poll's position (1) and the approval queue's
    // read from the start (0) tell the two thread requests apart.
    await manor.control('thread/say', { text: 'Said before the quiet minute.', from: 'owner' });
  });

  after(async () => {
    await browser?.close();
    await manor?.close();
    await harness?.close();
  });

  const requests = async () => (await manor.control('requests')).requests;

  // Waits until the round that ends the log is complete: the poll's thread request and,
  // after it, the routing read and the approval queue's read.
  async function roundDone(polls) {
    const done = (log) => {
      const pollAt = log.map((r, i) => (endpoint(r) === THREAD && since(r) !== '0' ? i : -1)).filter((i) => i >= 0);
      if (pollAt.length < polls) return false;
      const after = log.slice(pollAt[polls - 1] + 1);
      return after.some((r) => endpoint(r) === ROUTING) && after.some((r) => endpoint(r) === THREAD && since(r) === '0');
    };
    const log = await until(requests, done, WAIT_ATTEMPTS);
    assert.ok(done(log), `round ${polls} did not complete: ${JSON.stringify(log.map(endpoint))}`);
  }

  it('asks the Manor a minute of poll rounds and nothing else', async () => {
    await page.close();
    page = await browser.newPage();
    await holdPageClockAt(page, NOON + 1000);
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    const label = () => page.evaluate(() => document.getElementById('conn').textContent);
    assert.equal(await until(label, (text) => text === 'Manor ready', WAIT_ATTEMPTS), 'Manor ready');

    // The entry's own reads (workspace, first page, the panels' first reads) are over
    // once a round on the page's clock has completed after them.
    const entered = (await requests()).filter((r) => endpoint(r) === THREAD && since(r) !== '0').length;
    await roundDone(entered);
    await page.clock.runFor(POLL_MS);
    await roundDone(entered + 1);
    await manor.control('reset', {});

    for (let round = 1; round <= ROUNDS; round += 1) {
      await page.clock.runFor(POLL_MS);
      await roundDone(round);
    }
    const log = await requests();
    const expected = Object.fromEntries(Object.entries(ROUND).map(([name, count]) => [name, count * ROUNDS]));
    assert.deepEqual(countByEndpoint(log), expected);

    // The poll asks from its position, the approval queue from the start; the routing
    // panel only reads its state.
    assert.deepEqual(
      log.filter((r) => endpoint(r) === THREAD).map(since),
      Array.from({ length: ROUNDS }, () => ['1', '0']).flat(),
    );
    for (const request of log.filter((r) => endpoint(r) === ROUTING))
      assert.equal(JSON.parse(request.body).schema, 'RC_GET_STATE_V1');
    // Every signed request follows a hello of its own.
    log.forEach((request, i) => {
      if (endpoint(request) !== HELLO) assert.equal(endpoint(log[i - 1] || {}), HELLO, `request ${i} (${endpoint(request)})`);
    });
  });
});
