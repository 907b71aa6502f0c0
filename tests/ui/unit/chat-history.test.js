'use strict';
// The pure members of the history controls (chat-history.js): the message key the page
// anchors nodes by, stepping by the selector's depth names, and the plain projection of
// the live thread (its user turns and its evidence links).

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts, plain } = require('../lib/load-script.js');

const { SelkaChatHistory: History } = loadScripts(['conversation-navigator.js', 'chat-history.js']);

function row(id, start) {
  return { conversation_id: id, start_utc: start };
}

const ROWS = [
  row('a', '2026-01-01T00:00:00Z'),
  row('b', '2026-01-01T05:00:00Z'),
  row('c', '2026-01-01T07:00:00Z'),
  row('d', '2026-01-01T12:00:00Z'),
  row('e', '2026-01-02T12:00:00Z'),
];

// A small stand-in for the shared UI model: every event carries what the model would
// derive from it.
const FAKE_UI = {
  eventTimeSeconds: (event) => event.at,
  deriveConversation: (events) => ({
    messages: events
      .filter((event) => event.type === 'user.message.committed' || event.type === 'selka.response.committed')
      .map((event) => ({
        role: event.type === 'user.message.committed' ? 'user' : 'selka',
        at: event.at,
        text: event.text,
        messageKey: Number.isSafeInteger(event.seq) ? `seq:${event.seq}` : null,
      })),
  }),
  deriveWorkTrace: (events) => ({
    groups: [{ lines: events.filter((event) => event.work && event.traced).map((event) => ({ turnId: 't', operationId: 'o', id: event.work.id, seq: 1 })) }],
  }),
  normalizeWorkEvent: (event) =>
    event.work
      ? { turnId: 't', operationId: 'o', id: event.work.id, eventSeq: 1, status: event.work.status, restricted: event.work.restricted === true,
          summary: event.work.summary, refs: event.work.refs || [], targetResource: event.work.target || '', source: 'manor', emittedAt: event.at }
      : null,
  safeLink: (value) => (typeof value === 'string' && value.startsWith('https://') ? new URL(value).href : null),
};

describe('chat history pure members', () => {
  it('keys a message by its messageKey, else by its time and text', () => {
    const cases = [
      { name: 'named', message: { messageKey: 'seq:4', at: 1, text: 'x' }, expected: 'seq:4' },
      { name: 'unnamed', message: { at: 17, text: 'hello' }, expected: '[17,"hello"]' },
      { name: 'empty name', message: { messageKey: '', at: 2, text: 'y' }, expected: '[2,"y"]' },
    ];
    for (const c of cases) assert.equal(History.messageKey(c.message), c.expected, c.name);
  });

  it('steps with the depth names and the modes', () => {
    const view = { conversations: ROWS };
    const cases = [
      { name: 'chat back', args: ['c', 'chat', -1], expected: 'b' },
      { name: 'five back clamps', args: ['c', 'five', -1], expected: 'a' },
      { name: 'five forward clamps', args: ['c', 'five', 1], expected: 'e' },
      { name: '6h tie takes the first in row order', args: ['d', '6h', -1], expected: 'b' },
      { name: '12h back', args: ['d', '12h', -1], expected: 'a' },
      { name: 'day forward', args: ['d', 'day', 1], expected: 'e' },
      { name: 'mode name', args: ['b', 'LAST_CHAT', 1], expected: 'c' },
      { name: 'hours from the first row', args: ['a', '6h', -1], expected: 'a' },
    ];
    for (const c of cases) assert.equal(History.step(view, ...c.args).conversation_id, c.expected, c.name);
    assert.throws(() => History.step(view, 'zz', 'chat', -1), /navigator:stale_cursor/);
    assert.throws(() => History.step(view, 'a', 'week', -1), /navigator:invalid_step/);
  });

  it('projects the user turns and the evidence links of the thread', () => {
    const events = [
      { type: 'user.message.committed', seq: 1, at: 100, text: 'first' },
      { type: 'user.message.committed', seq: 1, at: 100, text: 'first again' },
      { type: 'selka.response.committed', seq: 2, at: 101, text: 'reply' },
      { type: 'user.message.committed', seq: 3, at: 102, text: 'secret', redacted: true },
      { type: 'user.message.committed', seq: 4, at: 103, text: 'private', privacy_scope: 'OWNER_ONLY' },
      { type: 'user.message.committed', seq: 5, at: 104, text: 'manor', privacy_scope: 'MANOR_VISIBLE' },
      { type: 'user.message.committed', at: 105, text: 'no seq' },
      { at: 106, traced: true, work: { id: 'w1', status: 'SUCCEEDED', summary: 'pushed', target: 'https://code.example/r/commit/ABCDEF1', refs: [{ kind: 'artifact', value: 'https://site.example/a' }, { kind: 'note', value: 'https://site.example/n' }] } },
      { at: 107, traced: true, work: { id: 'w2', status: 'SUCCEEDED', summary: 'again', target: 'https://site.example/a' } },
      { at: 108, traced: true, work: { id: 'w3', status: 'FAILED', summary: 'failed', target: 'https://site.example/f' } },
      { at: 109, traced: true, work: { id: 'w4', status: 'SUCCEEDED', summary: 'restricted', target: 'https://site.example/r', restricted: true } },
      { at: 110, traced: false, work: { id: 'w5', status: 'SUCCEEDED', summary: 'untraced', target: 'https://site.example/u' } },
      { at: 111, traced: true, work: { id: 'w6', status: 'SUCCEEDED', summary: 'credentials', target: 'https://me:pw@site.example/c' } },
    ];
    const view = plain(History.project({ UI: FAKE_UI, available: true, thread: 'current', events, hasMore: true }));
    assert.deepEqual(view.anchors, [
      { key: 'seq:1', at: 100 },
      { key: 'seq:5', at: 104 },
      { key: '[105,"no seq"]', at: 105 },
    ]);
    assert.deepEqual(view.evidence, [
      { href: 'https://code.example/r/commit/ABCDEF1', title: 'pushed', source: 'manor', at: 106, kind: 'Commit evidence' },
      { href: 'https://site.example/a', title: 'pushed', source: 'manor', at: 106, kind: 'Site / artifact evidence' },
    ]);
    assert.equal(view.available, true);
    assert.equal(view.hasMore, true);
    assert.equal(view.thread, 'current');
  });
});
