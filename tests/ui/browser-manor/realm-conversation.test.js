'use strict';
// The page controller follows the stand-in Manor on 127.0.0.1:7433 through the
// application's real dispatcher, with this device paired: lines said on the Manor
// appear within a tick, a gap holds the stream, a dropped thread request shows the
// offline banner until the stream resumes, and another Manor key or a revoked device
// raises its alarm and stops the polling.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { startPairedStandin } = require('../lib/paired-standin.js');
const { until: untilRead } = require('../lib/poll.js');

const THREAD_PATH = '/desktop/v1/selka/thread';
// More hellos than a case can make.
const EVERY_HELLO = 1000;
// Longer than the 2.5 s between polls: long enough for a stopped loop to show itself.
const QUIET_MS = 3500;

const screen = (page) =>
  page.evaluate(() => ({
    view: document.body.dataset.selkaView || null,
    label: document.getElementById('conn').textContent,
    messages: Array.from(document.querySelectorAll('#thread .message-body'), (body) => body.textContent),
    offline: !document.getElementById('offline').hidden,
    alarm: [document.getElementById('alarm-title').textContent, document.getElementById('alarm-body').textContent],
  }));

// Generous for a loaded machine; a passing wait returns at once.
const WAIT_ATTEMPTS = 6000;

async function until(page, predicate, what) {
  const last = await untilRead(() => screen(page), predicate, WAIT_ATTEMPTS);
  if (!predicate(last)) assert.fail(`${what}: ${JSON.stringify(last)}`);
  return last;
}

describe('the realm against the stand-in Manor', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let manor;
  let browser;
  let page;

  const threadRequests = async () => (await manor.control(`requests?path=${encodeURIComponent(THREAD_PATH)}`)).requests.length;

  // A fresh page on the paired device: the realm, its workspace and its first poll.
  async function openRealm() {
    await page?.close();
    page = await browser.newPage();
    await harness.attach(page);
    await page.goto(harness.url('/index.html?context=selka'), { waitUntil: 'load' });
    return until(page, (s) => s.view === 'view-realm' && s.label === 'Manor ready', 'the realm');
  }

  before(async () => {
    ({ harness, manor, browser, page } = await startPairedStandin());
    await manor.control('thread/say', { text: 'Said before the page opened.', from: 'owner' });
  });

  after(async () => {
    await browser?.close();
    await manor?.close();
    await harness?.close();
  });

  it('shows the thread and the lines said on the Manor', async () => {
    await openRealm();
    await until(page, (s) => s.messages.includes('Said before the page opened.'), 'the first page');
    await manor.control('thread/say', { text: 'A line from the Manor.', from: 'selka' });
    const said = await until(page, (s) => s.messages.includes('A line from the Manor.'), 'the said line');
    assert.equal(said.label, 'Manor ready');
  });

  it('shows the offline banner while a thread request is dropped, then resumes', async () => {
    // The decision pane reads the same path after each accepted poll, and one of its
    // reads may be the request the first drop meets: the second then meets the poll's.
    await manor.control('fault', { path: THREAD_PATH, drop: true, count: 2 });
    const offline = await until(page, (s) => s.offline, 'the offline banner');
    assert.equal(offline.label, 'Manor offline');
    await manor.control('thread/say', { text: 'Back after the drop.', from: 'selka' });
    const back = await until(page, (s) => !s.offline && s.messages.includes('Back after the drop.'), 'the resumed stream');
    assert.equal(back.label, 'Manor ready');
  });

  it('holds the stream at a gap', async () => {
    const { head } = await manor.control('thread');
    await manor.control('thread/events', { raw: true, events: [{ seq: head + 2, type: 'selka.response.committed', text: 'After a gap.' }] });
    const held = await until(page, (s) => s.label === 'Manor stream held · STREAM_GAP', 'the held stream');
    assert.equal(held.messages.includes('After a gap.'), false);
  });

  it('raises the alarm for another Manor key, and for a revoked device, and stops polling', async () => {
    const cases = [
      // Another Manor at the address answers every hello, the routing panel's reads as
      // well as the poll's, so the fault stands until the case ends.
      ['another key', () => manor.control('fault', { kind: 'hello_other_key', count: EVERY_HELLO }), 'This is not your Manor.', / Nothing was sent\. Your Manor's pin was not changed\.$/],
      ['revoked', () => manor.control('devices/revoke', {}), "This device's access was revoked.", /^Your Manor revoked this desktop\. Pair again to continue\.$/],
    ];
    for (const [name, act, title, body] of cases) {
      await openRealm();
      await act();
      const alarm = await until(page, (s) => s.view === 'view-alarm', name);
      assert.equal(alarm.alarm[0], title, name);
      assert.match(alarm.alarm[1], body, name);
      const asked = await threadRequests();
      await new Promise((resolve) => setTimeout(resolve, QUIET_MS));
      assert.equal(await threadRequests(), asked, `${name}: polling stopped`);
      await manor.control('reset', {});
    }
  });
});
