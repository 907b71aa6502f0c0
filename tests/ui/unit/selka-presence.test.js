'use strict';
// The presence projection (selka-presence.js) over the real hub event model, and the
// orb's caption layer (presence-work.js) on a small element tree with a fake clock:
// its wrapper, the three-second settle, the allowed states and the motion stamp.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { fakeClock } = require('../lib/fake-clock.js');
const { fakeDocument } = require('../lib/fake-dom.js');
const { loadScript, loadScripts, plain, publishedGlobals } = require('../lib/load-script.js');

const window = loadScripts(['ui-model.js', 'selka-presence.js']);
const { SelkaPresence, OrminSelkaUI } = window;

// A work event as the Manor commits it into the thread, stamped by the native poll.
function workEvent(streamSeq, members = {}, actor = {}) {
  const status = members.status || 'STARTED';
  const ended = ['SUCCEEDED', 'FAILED', 'CANCELLED'].includes(status);
  const record = {
    schema: 'SELKA_WORK_EVENT_V1',
    event_id: `ev-${streamSeq}`,
    conversation_id: 'thread-1',
    turn_id: 'turn-1',
    event_seq: streamSeq,
    operation_id: 'op-1',
    parent_operation_id: null,
    actor: { kind: 'AGENT', id: 'selka', display_name: 'Selka', ...actor },
    source: 'SELKA',
    verb: 'READ',
    status,
    target_host: null,
    target_resource: 'brief.md',
    started_at: '2026-01-01T09:00:00Z',
    emitted_at: '2026-01-01T09:00:01Z',
    finished_at: ended ? '2026-01-01T09:00:05Z' : null,
    duration_ms: ended ? 5000 : 1000,
    summary: 'Read the brief',
    privacy_scope: 'OWNER_VISIBLE',
    ...members,
  };
  if (['HELD', 'FAILED', 'CANCELLED'].includes(status) && !('reason_code' in members)) record.reason_code = 'SOMETHING';
  return { seq: streamSeq, stream_seq: streamSeq, type: 'selka.work_event.committed', work_event: record };
}

const hub = (streamSeq, type, extra = {}) => ({ seq: streamSeq, stream_seq: streamSeq, type, ...extra });
const helper = { kind: 'AGENT', id: 'scout-1', display_name: 'Scout' };
const helperId = (turn) => JSON.stringify(['thread-1', turn, 'op-7']);

describe('the SelkaPresence global', () => {
  it('is the frozen global the script adds', () => {
    assert.deepEqual(publishedGlobals(loadScript('selka-presence.js')), ['SelkaPresence']);
    assert.ok(Object.isFrozen(SelkaPresence));
  });
});

describe('projection', () => {
  it('turns accepted hub events into at most one presence event', () => {
    const cases = [
      { name: 'an owner message', event: hub(3, 'user.message.committed'), out: { seq: 3, type: 'think' } },
      { name: 'a continuation', event: hub(3, 'selka.continuation.admitted'), out: { seq: 3, type: 'think' } },
      { name: 'a degraded brain', event: hub(3, 'selka.brain.degraded'), out: { seq: 3, type: 'think' } },
      { name: 'a wait', event: hub(3, 'selka.waiting_human'), out: { seq: 3, type: 'waiting_human' } },
      { name: 'a proposal', event: hub(3, 'quarry.proposal.created'), out: { seq: 3, type: 'waiting_human' } },
      { name: 'a decision', event: hub(3, 'quarry.decision.committed'), out: { seq: 3, type: 'think' } },
      { name: 'a superseded proposal', event: hub(3, 'quarry.proposal.superseded'), out: { seq: 3, type: 'idle' } },
      { name: 'a refused proposal', event: hub(3, 'quarry.proposal.refused'), out: { seq: 3, type: 'refused' } },
      { name: 'a held response', event: hub(3, 'selka.response.held'), out: { seq: 3, type: 'refused' } },
      { name: 'a failed response', event: hub(3, 'selka.response.failed'), out: { seq: 3, type: 'error' } },
      { name: 'a closed route', event: hub(3, 'selka.route.closed'), out: { seq: 3, type: 'error' } },
      { name: 'a closed brain route', event: hub(3, 'selka.brain.route_closed'), out: { seq: 3, type: 'error' } },
      { name: 'an answer', event: hub(3, 'selka.response.committed'), out: { seq: 3, type: 'idle' } },
      { name: 'a receipt', event: hub(3, 'quarry.receipt.committed', { receipt_id: 'r-1' }), out: { seq: 3, type: 'receipt', receipt: 'r-1' } },
      { name: 'a receipt with a blank id', event: hub(3, 'quarry.receipt.committed', { receipt_id: ' ' }), out: null },
      { name: 'another type', event: hub(3, 'selka.exchange.phase'), out: null },
      { name: 'no stream sequence', event: { seq: 3, type: 'user.message.committed' }, out: null },
      { name: 'stream sequence 0', event: hub(0, 'user.message.committed'), out: null },
      { name: 'a text stream sequence', event: { stream_seq: '3', type: 'user.message.committed' }, out: null },
      { name: 'no type', event: { stream_seq: 3 }, out: null },
      { name: 'not an object', event: 'user.message.committed', out: null },
      { name: 'reading', event: workEvent(5), out: { seq: 5, type: 'read' } },
      { name: 'searching in progress', event: workEvent(5, { verb: 'SEARCH', status: 'PROGRESS' }), out: { seq: 5, type: 'read' } },
      { name: 'thinking', event: workEvent(5, { verb: 'THINK' }), out: { seq: 5, type: 'think' } },
      { name: 'running a test', event: workEvent(5, { verb: 'TEST' }), out: { seq: 5, type: 'tool.running' } },
      { name: 'waiting', event: workEvent(5, { verb: 'WAIT' }), out: null },
      { name: 'held for approval', event: workEvent(5, { status: 'HELD', reason_code: 'AWAITING_HUMAN_APPROVAL' }), out: { seq: 5, type: 'waiting_human' } },
      { name: 'held for another reason', event: workEvent(5, { status: 'HELD', reason_code: 'POLICY_BLOCK' }), out: { seq: 5, type: 'refused' } },
      { name: 'failed work', event: workEvent(5, { status: 'FAILED' }), out: { seq: 5, type: 'error' } },
      { name: 'cancelled work', event: workEvent(5, { status: 'CANCELLED' }), out: { seq: 5, type: 'error' } },
      { name: 'done with a receipt', event: workEvent(5, { status: 'SUCCEEDED', receipt_ref: 'rcpt-5' }), out: { seq: 5, type: 'receipt', receipt: 'rcpt-5' } },
      { name: 'done with a blank receipt', event: workEvent(5, { status: 'SUCCEEDED', receipt_ref: ' ' }), out: { seq: 5, type: 'idle' } },
      { name: 'a record the model refuses', event: workEvent(5, { verb: 'DANCE' }), out: null },
      { name: 'a helper starting', event: workEvent(6, { operation_id: 'op-7', parent_operation_id: 'op-1', verb: 'SEARCH' }, helper), out: { seq: 6, type: 'subagent.spawned', id: helperId('turn-1'), work: 'search' } },
      { name: 'a helper succeeding', event: workEvent(6, { operation_id: 'op-7', parent_operation_id: 'op-1', status: 'SUCCEEDED' }, helper), out: { seq: 6, type: 'subagent.finished', id: helperId('turn-1'), ok: true } },
      { name: 'a helper failing', event: workEvent(6, { operation_id: 'op-7', parent_operation_id: 'op-1', status: 'FAILED' }, helper), out: { seq: 6, type: 'subagent.finished', id: helperId('turn-1'), ok: false } },
      { name: 'a helper in progress', event: workEvent(6, { operation_id: 'op-7', parent_operation_id: 'op-1', status: 'PROGRESS' }, helper), out: null },
      { name: 'a helper in another turn', event: workEvent(6, { operation_id: 'op-7', parent_operation_id: 'op-1', turn_id: 'turn-2' }, helper), out: { seq: 6, type: 'subagent.spawned', id: helperId('turn-2'), work: 'read' } },
      { name: 'Selka itself under a parent', event: workEvent(6, { parent_operation_id: 'op-1' }), out: { seq: 6, type: 'read' } },
      { name: 'a person under a parent', event: workEvent(6, { parent_operation_id: 'op-1' }, { kind: 'HUMAN', id: 'owner' }), out: { seq: 6, type: 'read' } },
    ];
    for (const c of cases) assert.deepEqual(plain(SelkaPresence.project(c.event, OrminSelkaUI)), c.out, c.name);
  });

  it('projects no work without the hub event model', () => {
    assert.equal(SelkaPresence.project(workEvent(5), null), null);
    assert.equal(SelkaPresence.project(workEvent(5), {}), null);
  });
});

// ---- The caption layer ---------------------------------------------------------------

function mountLayer(options = {}) {
  const win = loadScript('presence-work.js');
  const document = fakeDocument(null);
  const block = document.createElement('div');
  block.className = 'selka-presence';
  const canvas = block.appendChild(document.createElement('canvas'));
  const caption = block.appendChild(document.createElement('span'));
  caption.textContent = 'Thinking';
  const clock = fakeClock();
  const work = win.SelkaPresenceWork.mount({ canvas, caption, ...clock.options, ...options });
  const wrapper = block.querySelector('.pw');
  const layer = block.querySelector('.pw-caption');
  const shown = () => ({
    state: wrapper.getAttribute('data-state'),
    work: block.getAttribute('data-work-state'),
    text: layer.hidden ? null : layer.textContent,
    caption: caption.hidden ? null : caption.textContent,
    name: canvas.getAttribute('aria-label'),
  });
  return { win, work, block, canvas, caption, wrapper, layer, clock, shown };
}

describe('the caption layer', () => {
  it('refuses a canvas without a parent', () => {
    const win = loadScript('presence-work.js');
    assert.deepEqual(publishedGlobals(win), ['SelkaPresenceWork']);
    for (const canvas of [undefined, fakeDocument().createElement('canvas')]) {
      assert.throws(() => win.SelkaPresenceWork.mount({ canvas }), { message: 'SelkaPresenceWork.mount needs the orb canvas' });
    }
  });

  it('wraps the canvas and puts its caption after the existing one', () => {
    const { block, canvas, wrapper, layer, caption } = mountLayer();
    assert.deepEqual(block.children.map((child) => child.className || child.localName), ['pw', 'span', 'pw-caption']);
    assert.equal(canvas.parentNode, wrapper);
    assert.equal(caption.nextSibling, layer);
    assert.equal(layer.getAttribute('role'), 'status');
    assert.equal(layer.hidden, true);
  });

  it('settles on "Work complete" for three seconds after work', () => {
    const working = { state: 'working', settle: true };
    const waiting = { state: 'waiting', settle: true };
    const cases = [
      {
        name: 'working, then waiting with settle',
        steps: [[working, 0], [waiting, 0]],
        at: [
          [2999, { state: 'done', work: 'done', text: 'Work complete', caption: null, name: 'Selka · Work complete' }],
          [1, { state: 'waiting', work: 'waiting', text: 'Waiting on you', caption: null, name: 'Selka · Waiting on you' }],
        ],
      },
      {
        name: 'working again during the settle ends it at once',
        steps: [[working, 0], [waiting, 1000], [working, 0]],
        at: [[0, { state: 'working', work: 'working', text: 'Working', caption: null, name: 'Selka · Working' }]],
      },
      {
        name: 'rest after the settle shows the existing caption',
        steps: [[working, 0], [{ state: 'rest', settle: true }, 0]],
        at: [
          [1000, { state: 'done', work: 'done', text: 'Work complete', caption: null, name: 'Selka · Work complete' }],
          [2000, { state: 'rest', work: 'rest', text: null, caption: 'Thinking', name: 'Selka · Thinking' }],
        ],
      },
      {
        name: 'without settle no completion shows',
        steps: [[working, 0], [{ state: 'waiting', label: 'Your yes is needed' }, 0]],
        at: [[0, { state: 'waiting', work: 'waiting', text: 'Your yes is needed', caption: null, name: 'Selka · Your yes is needed' }]],
      },
      {
        name: 'only the page\'s allowed states show',
        options: { states: ['waiting', 'done'] },
        steps: [[working, 0]],
        at: [[0, { state: 'rest', work: 'working', text: null, caption: 'Thinking', name: 'Selka · Thinking' }]],
      },
    ];
    for (const c of cases) {
      const { work, clock, shown } = mountLayer(c.options);
      for (const [next, wait] of c.steps) {
        work.set(next);
        clock.advance(wait);
      }
      c.at.forEach(([wait, expected], i) => {
        clock.advance(wait);
        assert.deepEqual(shown(), expected, `${c.name}, reading ${i + 1}`);
      });
    }
  });

  it('stamps the chosen motion without touching the work state, and goes cleanly', () => {
    let chosen = 'alive';
    const { work, block, wrapper, canvas, caption, layer, clock } = mountLayer({ motion: () => chosen });
    work.set({ state: 'waiting' });
    assert.equal(block.getAttribute('data-motion'), 'alive');
    assert.equal(wrapper.getAttribute('data-motion'), 'alive');
    chosen = 'fast';
    work.set({ state: 'waiting' });
    assert.equal(block.getAttribute('data-motion'), 'calm', 'an unknown mode is calm');
    assert.equal(block.getAttribute('data-work-state'), 'waiting');
    work.set({ state: 'working' });
    work.set({ state: 'rest', settle: true });
    work.destroy();
    assert.equal(clock.pendingTimers(), 0, 'the settle timer goes with the layer');
    assert.equal(canvas.parentNode, block);
    assert.deepEqual(block.children.map((child) => child.localName), ['canvas', 'span']);
    assert.equal(layer.parentNode, null);
    assert.equal(caption.hidden, false);
    work.set({ state: 'waiting' });
    assert.equal(canvas.parentNode, block, 'a destroyed layer ignores requests');
  });
});
