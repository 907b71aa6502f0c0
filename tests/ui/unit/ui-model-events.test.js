'use strict';
// The hub event model of ui-model.js: event times, the thread an event belongs to, the
// stream cursor, the conversation with its turn activity (journal and queue), the
// reply's brain and model identity, and owner decisions.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');

const window = loadScript('ui-model.js');
const UI = window.OrminSelkaUI;

// 2026-01-01T09:00:00Z.
const T0 = 1767258000;
const WORK_SCHEMA = 'SELKA_WORK_EVENT_V1';

const THINKING = 'Selka is thinking…';
const PUTTING_TOGETHER = 'Putting it together…';
const WAITING = 'Waiting on your approval…';
const FALLBACK = "Selka's brain is unreachable — trying fallback…";
const FINISHING = 'Finishing the current task…';
const QUEUED = 'Queued — waiting for current task';

const IDLE = Object.freeze({ active: false, phase: null, startedAt: null, elapsedSeconds: null, terminal: null });

function owner(seq, at, extra = {}) {
  return { type: 'user.message.committed', seq, at, text: `owner ${seq}`, ...extra };
}
function event(type, at, extra = {}) {
  return { type, at, ...extra };
}
function reply(at, extra = {}) {
  return { type: 'selka.response.committed', at, text: 'reply', ...extra };
}
function derive(events, nowSeconds, thread) {
  return plain(UI.deriveConversation(events, nowSeconds === undefined ? undefined : nowSeconds * 1000, thread));
}
function deepFreeze(value) {
  if (value !== null && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

describe('the global', () => {
  // Every member of the model, exactly these, in the order the global lists them.
  const MEMBERS = [
    ['formatEventTime', 'function'], ['formatDayDivider', 'function'], ['sameLocalDay', 'function'],
    ['eventTimeSeconds', 'function'], ['workEventOf', 'function'], ['normalizeWorkEvent', 'function'],
    ['deriveConversation', 'function'], ['filterThreads', 'function'], ['safeLink', 'function'],
    ['detectComposerIntent', 'function'], ['deriveWorkTrace', 'function'], ['workTraceCopyText', 'function'],
    ['createSelkaWorkStore', 'function'], ['finalizeTurnAfterRender', 'function'], ['createElapsedClock', 'function'],
    ['parseWorkspace', 'function'], ['projectThreadHeads', 'function'], ['summarizeLife', 'function'],
    ['projectLifeBoard', 'function'], ['projectTodayBoard', 'function'], ['projectHomeBoard', 'function'],
    ['parseThreadPage', 'function'], ['createWorkspaceSurface', 'function'], ['composeWorkspacePaint', 'function'],
    ['createStreamCursor', 'function'], ['openProposalEvents', 'function'], ['PROPOSAL_CLOSE_TYPES', 'object'],
    ['deriveActionableApprovals', 'function'], ['deriveApprovalQueueView', 'function'],
    ['derivePresenceState', 'function'], ['presenceCaption', 'function'], ['createScrollModel', 'function'],
    ['userMessageCollapse', 'function'], ['formatByteCount', 'function'], ['USER_PASTE_COLLAPSE_BYTES', 'number'],
    ['keepableComposerText', 'function'], ['composerKeepNotice', 'function'],
  ];

  it('is the one window global the script adds, frozen', () => {
    assert.deepEqual(publishedGlobals(window), ['OrminSelkaUI']);
    assert.ok(Object.isFrozen(UI));
    assert.throws(() => {
      UI.safeLink = () => 'https://elsewhere.example/';
    }, TypeError);
  });

  it('lists its members in the table order, each of its kind', () => {
    assert.deepEqual(Object.keys(UI), MEMBERS.map(([name]) => name));
    for (const [name, kind] of MEMBERS) assert.equal(typeof UI[name], kind, name);
    assert.equal(UI.USER_PASTE_COLLAPSE_BYTES, 4096);
  });

  it('is also the module export when loaded as a module, touching no window', () => {
    const exported = require(path.join(uiDir(), 'ui-model.js'));
    assert.deepEqual(Object.keys(exported), Object.keys(UI));
    assert.ok(Object.isFrozen(exported));
    assert.equal(typeof globalThis.OrminSelkaUI, 'undefined');
  });
});

describe('event time', () => {
  const cases = [
    { name: 'at in epoch seconds', event: { at: T0 + 0.25 }, expected: T0 + 0.25 },
    { name: 'at wins over emitted_at', event: { at: T0, emitted_at: '2030-01-01T00:00:00Z' }, expected: T0 },
    { name: 'at 0 falls back to emitted_at', event: { at: 0, emitted_at: '2026-01-01T09:00:00Z' }, expected: T0 },
    { name: 'a negative at falls back', event: { at: -5, emitted_at: '2026-01-01T09:00:00Z' }, expected: T0 },
    { name: 'a string at falls back', event: { at: String(T0 + 60), emitted_at: '2026-01-01T09:00:00Z' }, expected: T0 },
    { name: '30 February is no date', event: { emitted_at: '2026-02-30T10:00:00Z' }, expected: null },
    { name: 'second 60 is refused', event: { emitted_at: '2026-01-01T10:00:60Z' }, expected: null },
    { name: 'the written wall clock less its offset, fraction dropped', event: { emitted_at: '2026-01-01T10:00:00.999+01:00' }, expected: T0 },
    { name: 'a negative offset', event: { emitted_at: '2026-01-01T03:30:00-05:30' }, expected: T0 },
    { name: 'lower-case t and z', event: { emitted_at: '2026-01-01t09:00:00z' }, expected: T0 },
    { name: '29 February of a common year', event: { emitted_at: '2025-02-29T00:00:00Z' }, expected: null },
    { name: '29 February of a leap year', event: { emitted_at: '2024-02-29T00:00:00Z' }, expected: Date.UTC(2024, 1, 29) / 1000 },
    { name: '29 February of a century that is not a leap year', event: { emitted_at: '2100-02-29T00:00:00Z' }, expected: null },
    { name: '29 February of a 400th year', event: { emitted_at: '2000-02-29T12:00:00Z' }, expected: Date.UTC(2000, 1, 29, 12) / 1000 },
    { name: '31 April', event: { emitted_at: '2026-04-31T00:00:00Z' }, expected: null },
    { name: 'month 13', event: { emitted_at: '2026-13-01T00:00:00Z' }, expected: null },
    { name: 'month 00', event: { emitted_at: '2026-00-10T00:00:00Z' }, expected: null },
    { name: 'day 00', event: { emitted_at: '2026-01-00T00:00:00Z' }, expected: null },
    { name: 'hour 24', event: { emitted_at: '2026-01-01T24:00:00Z' }, expected: null },
    { name: 'minute 60', event: { emitted_at: '2026-01-01T10:60:00Z' }, expected: null },
    { name: 'offset hour 24', event: { emitted_at: '2026-01-01T10:00:00+24:00' }, expected: null },
    { name: 'offset minute 60', event: { emitted_at: '2026-01-01T10:00:00+01:60' }, expected: null },
    { name: 'no seconds', event: { emitted_at: '2026-01-01T10:00Z' }, expected: null },
    { name: 'a space for T', event: { emitted_at: '2026-01-01 10:00:00Z' }, expected: null },
    { name: 'no zone', event: { emitted_at: '2026-01-01T10:00:00' }, expected: null },
    { name: 'an empty fraction', event: { emitted_at: '2026-01-01T10:00:00.Z' }, expected: null },
    { name: 'text after the time', event: { emitted_at: '2026-01-01T10:00:00Z ' }, expected: null },
    { name: 'non-ASCII digits', event: { emitted_at: '٢٠٢٦-01-01T10:00:00Z' }, expected: null },
    { name: 'the epoch itself is no event time', event: { emitted_at: '1970-01-01T00:00:00Z' }, expected: null },
    { name: 'a time before the epoch is no event time', event: { emitted_at: '1969-12-31T23:59:59Z' }, expected: null },
    {
      name: "the work record's emitted_at",
      event: { type: 'x', work_event: { schema: WORK_SCHEMA, emitted_at: '2026-01-01T09:00:00Z', started_at: '2025-01-01T00:00:00Z' } },
      expected: T0,
    },
    {
      name: "the work record's started_at when its emitted_at is unusable",
      event: { emitted_at: 'soon', work_event: { schema: WORK_SCHEMA, emitted_at: 'never', started_at: '2026-01-01T09:00:00Z' } },
      expected: T0,
    },
    { name: 'a nested record without the schema is not read', event: { work_event: { emitted_at: '2026-01-01T09:00:00Z' } }, expected: null },
    { name: 'nothing usable', event: { at: null }, expected: null },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(UI.eventTimeSeconds(c.event), c.expected));
  }

  it('is null for a value that is not an event object', () => {
    for (const value of [null, undefined, 5, 'x', [], [T0]]) assert.equal(UI.eventTimeSeconds(value), null, String(value));
  });
});

describe('work events', () => {
  const record = { schema: WORK_SCHEMA, work_id: 'w-1' };
  const cases = [
    { name: 'the event is its own record', event: { ...record, type: 'anything' }, expected: 'self' },
    { name: 'under work_event', event: { type: 'x', work_event: record }, expected: record },
    { name: 'under workEvent when work_event is absent', event: { type: 'x', workEvent: record }, expected: record },
    { name: 'under workEvent when work_event is null', event: { work_event: null, workEvent: record }, expected: record },
    { name: 'under workEvent when work_event is false', event: { work_event: false, workEvent: record }, expected: record },
    { name: 'a work_event without the schema hides workEvent', event: { work_event: { work_id: 'w-2' }, workEvent: record }, expected: null },
    { name: 'another schema', event: { work_event: { schema: 'SELKA_WORK_EVENT_V2' } }, expected: null },
    { name: 'a nested array', event: { work_event: [record] }, expected: null },
    { name: 'no record', event: { type: 'user.message.committed' }, expected: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const found = UI.workEventOf(c.event);
      assert.equal(found, c.expected === 'self' ? c.event : c.expected);
    });
  }
  it('is null for a value that is not an object', () => {
    for (const value of [null, 'SELKA_WORK_EVENT_V1', 3, [record]]) assert.equal(UI.workEventOf(value), null);
  });
});

describe('the thread rule', () => {
  const events = [
    owner(1, T0, { thread_id: 't-1', text: 'stamped t-1' }),
    owner(2, T0, { thread_id: 't-2', text: 'stamped t-2' }),
    owner(3, T0, { thread_id: '', text: 'empty thread id' }),
    owner(4, T0, { text: 'no thread id' }),
    owner(5, T0, { thread_id: 't-1', work_event: { schema: WORK_SCHEMA, conversation_id: 't-9' }, text: 'work record names t-9' }),
    owner(6, T0, { thread_id: 't-1', work_event: { schema: WORK_SCHEMA, conversation_id: '' }, text: 'empty conversation id' }),
    owner(7, T0, { thread_id: 7, text: 'a number for a thread id' }),
  ];
  const cases = [
    { selected: 't-1', texts: ['stamped t-1', 'empty conversation id'] },
    { selected: 't-9', texts: ['work record names t-9'] },
    { selected: 'current', texts: ['empty thread id', 'no thread id', 'a number for a thread id'] },
    { selected: undefined, texts: ['empty thread id', 'no thread id', 'a number for a thread id'] },
    { selected: 42, texts: ['empty thread id', 'no thread id', 'a number for a thread id'] },
    { selected: 't-3', texts: [] },
  ];
  for (const c of cases) {
    it(`selects the events of ${String(c.selected)}`, () => {
      assert.deepEqual(derive(events, T0, c.selected).messages.map((m) => m.text), c.texts);
    });
  }
});

describe('the stream cursor', () => {
  const stamped = (...seqs) => seqs.map((seq) => ({ type: 'x', stream_seq: seq }));

  it('refuses a missing subscription id or an unusable start', () => {
    for (const id of [undefined, null, '', 7, ['sub']]) {
      assert.throws(() => UI.createStreamCursor(id), { name: 'TypeError', message: 'subscription id required' }, String(id));
    }
    for (const initial of [-1, 1.5, '3', null, NaN, 2 ** 53, Infinity]) {
      assert.throws(
        () => UI.createStreamCursor('sub', initial),
        { name: 'TypeError', message: 'initial stream sequence must be a non-negative integer' },
        String(initial),
      );
    }
  });

  it('starts at 0 by default, is frozen and cannot be moved from outside', () => {
    const cursor = UI.createStreamCursor('sub');
    assert.equal(cursor.last, 0);
    assert.equal(cursor.subscriptionId, 'sub');
    assert.ok(Object.isFrozen(cursor));
    assert.throws(() => {
      cursor.last = 9;
    }, TypeError);
    assert.equal(cursor.last, 0);
    assert.equal(UI.createStreamCursor('sub', 2 ** 53 - 1).last, 2 ** 53 - 1);
  });

  it('applies only new events, then refuses a regression and tells already applied and empty batches apart', () => {
    const cursor = UI.createStreamCursor('sub', 5);
    const batch = stamped(5, 6, 7);
    const applied = cursor.acceptBatch('sub', batch);
    assert.deepEqual(plain(applied), { ok: true, reason: 'APPLIED', events: stamped(6, 7) });
    assert.equal(applied.events[0], batch[1], 'the accepted events are the batch’s own');
    assert.equal(cursor.last, 7);
    const steps = [
      { batch: stamped(5, 6, 7), expected: { ok: false, reason: 'STREAM_REGRESSION', events: [] } },
      { batch: stamped(7), expected: { ok: true, reason: 'ALREADY_APPLIED', events: [] } },
      { batch: [], expected: { ok: true, reason: 'NO_NEW_EVENTS', events: [] } },
      { batch: null, expected: { ok: true, reason: 'NO_NEW_EVENTS', events: [] } },
      { batch: { stream_seq: 8 }, expected: { ok: true, reason: 'NO_NEW_EVENTS', events: [] } },
    ];
    for (const step of steps) {
      assert.deepEqual(plain(cursor.acceptBatch('sub', step.batch)), step.expected, JSON.stringify(step.batch));
      assert.equal(cursor.last, 7);
    }
  });

  const refusals = [
    { name: 'another subscription', subscription: 'other', batch: stamped(1), expected: { reason: 'STREAM_SUBSCRIPTION_MISMATCH' } },
    { name: 'an event without stream_seq', batch: [{ type: 'x', seq: 1 }], expected: { reason: 'NO_STREAM_SEQ' } },
    { name: 'an inherited stream_seq', batch: [Object.create({ stream_seq: 1 })], expected: { reason: 'NO_STREAM_SEQ' } },
    { name: 'a null event after a good one', batch: [...stamped(1), null], expected: { reason: 'NO_STREAM_SEQ' } },
    { name: 'an array event', batch: [[1]], expected: { reason: 'NO_STREAM_SEQ' } },
    { name: 'stream_seq 0', batch: stamped(0), expected: { reason: 'INVALID_STREAM_SEQ' } },
    { name: 'a negative stream_seq', batch: stamped(-1), expected: { reason: 'INVALID_STREAM_SEQ' } },
    { name: 'a fractional stream_seq', batch: stamped(1.5), expected: { reason: 'INVALID_STREAM_SEQ' } },
    { name: 'stream_seq as text', batch: stamped('1'), expected: { reason: 'INVALID_STREAM_SEQ' } },
    { name: 'a stream_seq beyond 2^53 − 1', batch: stamped(2 ** 53), expected: { reason: 'INVALID_STREAM_SEQ' } },
    { name: 'a gap at 4', batch: stamped(4), expected: { reason: 'STREAM_GAP', missing: [1, 2, 3] } },
    { name: 'a gap of 100 listed', batch: stamped(101), expected: { reason: 'STREAM_GAP', missing: Array.from({ length: 100 }, (_, i) => i + 1) } },
    { name: 'a gap at 103 as a range', batch: stamped(103), expected: { reason: 'STREAM_GAP', missing: { from: 1, to: 102, count: 102 } } },
    { name: '1, 2, 4', batch: stamped(1, 2, 4), expected: { reason: 'STREAM_GAP', missing: [3] } },
  ];
  for (const c of refusals) {
    it(`refuses the whole batch for ${c.name} and stays where it was`, () => {
      const cursor = UI.createStreamCursor('sub');
      const result = plain(cursor.acceptBatch(c.subscription || 'sub', c.batch));
      assert.deepEqual(result, { ok: false, ...c.expected, events: [] });
      assert.equal(cursor.last, 0);
      assert.equal(cursor.acceptBatch('sub', stamped(1, 2)).reason, 'APPLIED', 'the stream continues from where it was');
    });
  }
});

describe('the conversation of one turn', () => {
  it('keeps a turn in flight after an owner message with no other event, its clock growing', () => {
    const events = [owner(1, T0)];
    const thinking = { active: true, phase: THINKING, startedAt: T0, terminal: null };
    assert.deepEqual(derive(events, T0 + 12.7).activity, { ...thinking, elapsedSeconds: 12 });
    assert.deepEqual(derive(events, T0 + 30).activity, { ...thinking, elapsedSeconds: 30 });
    assert.deepEqual(derive(events, undefined).activity, { ...thinking, elapsedSeconds: null });
    assert.deepEqual(derive(events, T0 - 1).activity, { ...thinking, elapsedSeconds: null }, 'a clock behind the message');
  });

  it('writes the owner message and the reply with its response and model times', () => {
    const events = [
      owner(1, T0, { turn_id: 'turn-1', thread_id: 't-1' }),
      event('selka.continuation.admitted', T0 + 2, { reply_to: 1, turn_id: 'turn-1', thread_id: 't-1' }),
      reply(T0 + 9.5, { reply_to: 1, turn_id: 'turn-1', thread_id: 't-1', seq: 3, redacted: false, brain: 'qim' }),
    ];
    assert.deepEqual(derive(events, T0 + 60, 't-1'), {
      messages: [
        { role: 'user', messageKey: 'seq:1', text: 'owner 1', at: T0, timeLabel: UI.formatEventTime(T0) },
        {
          role: 'selka',
          messageKey: 'seq:3',
          sourceContext: { redacted: false, turn_id: 'turn-1', reply_to: 1 },
          text: 'reply',
          at: T0 + 9.5,
          timeLabel: UI.formatEventTime(T0 + 9.5),
          responseSeconds: 9,
          modelSeconds: 7,
          brain: 'qim',
          model: null,
          providerObservedModelId: null,
          requestedModelId: null,
          configuredModelId: null,
          modelProvenance: 'unverified',
        },
      ],
      activity: { ...IDLE, elapsedSeconds: 9 },
    });
  });

  it('adds a reply to an older owner message with its own time, leaving the newer turn running', () => {
    const events = [owner(1, T0), owner(2, T0 + 10), reply(T0 + 25, { reply_to: 1 })];
    const { messages, activity } = derive(events, T0 + 30);
    assert.deepEqual(messages.map((m) => [m.role, m.responseSeconds, m.modelSeconds]), [
      ['user', undefined, undefined],
      ['user', undefined, undefined],
      ['selka', 25, null],
    ]);
    assert.deepEqual(activity, { active: true, phase: THINKING, startedAt: T0 + 10, elapsedSeconds: 20, terminal: null });
  });

  it('keys messages by seq, journal_seq or stream_seq, and takes text only as text', () => {
    const cases = [
      { event: owner(4, T0), key: 'seq:4', text: 'owner 4' },
      { event: owner('4', T0, { journal_seq: 5, stream_seq: 9 }), key: 'seq:5', text: 'owner 4' },
      { event: owner(null, T0, { stream_seq: 9, text: 12 }), key: 'stream:9', text: '' },
      { event: owner(2 ** 53, T0, { text: undefined }), key: null, text: '' },
    ];
    for (const c of cases) {
      const [message] = derive([c.event], T0).messages;
      assert.deepEqual([message.messageKey, message.text], [c.key, c.text], JSON.stringify(c.event));
    }
    assert.equal(derive([owner(1, null)], T0).messages[0].timeLabel, 'Time unknown');
  });

  // Which events count for the current turn: the phase after an admission tells.
  const belonging = [
    { name: 'no reference and no turn id', extra: {}, phase: PUTTING_TOGETHER },
    { name: 'reply_to the latest owner message', extra: { reply_to: 1 }, phase: PUTTING_TOGETHER },
    { name: 'reply_to_seq the latest owner message', extra: { reply_to_seq: 1 }, phase: PUTTING_TOGETHER },
    { name: 'reply_to wins over reply_to_seq', extra: { reply_to: 2, reply_to_seq: 1 }, phase: THINKING },
    { name: 'a reference as text', extra: { reply_to: '1' }, phase: THINKING },
    { name: 'a null reference', extra: { reply_to: null }, phase: THINKING },
    { name: 'the same turn id', extra: { turn_id: 'turn-a' }, phase: PUTTING_TOGETHER },
    { name: 'another turn id', extra: { turn_id: 'turn-b' }, phase: THINKING },
    { name: 'an empty turn id', extra: { turn_id: '' }, phase: THINKING },
  ];
  for (const c of belonging) {
    it(`admits work for ${c.name}: ${c.phase}`, () => {
      const events = [owner(1, T0, { turn_id: 'turn-a' }), event('selka.continuation.admitted', T0 + 1, c.extra)];
      assert.equal(derive(events, T0 + 2).activity.phase, c.phase);
    });
  }

  it('reads any turn id as belonging when the owner message had none, and a reference with no owner message as not', () => {
    assert.equal(derive([owner(1, T0), event('selka.continuation.admitted', T0, { turn_id: 'x' })], T0).activity.phase, PUTTING_TOGETHER);
    assert.deepEqual(derive([event('selka.continuation.admitted', T0, { reply_to: 1 })], T0).activity, IDLE);
  });

  it('starts an activity at an admission without an owner message', () => {
    assert.deepEqual(derive([event('selka.continuation.admitted', T0)], T0 + 4).activity, {
      active: true,
      phase: PUTTING_TOGETHER,
      startedAt: T0,
      elapsedSeconds: 4,
      terminal: null,
    });
  });

  it('waits on the owner while the turn waits for an approval', () => {
    const events = [owner(1, T0), event('selka.continuation.admitted', T0 + 1), event('selka.waiting_human', T0 + 2, { reply_to: 1 })];
    assert.equal(derive(events, T0 + 3).activity.phase, WAITING);
    assert.equal(derive(events.slice(1), T0 + 3).activity.phase, PUTTING_TOGETHER, 'a reference with no owner message is not the turn');
  });

  it('ignores phase events while nothing runs', () => {
    const events = [event('selka.waiting_human', T0), event('selka.brain.degraded', T0, { reason_code: 'QIM_RATE_LIMITED' }), event('selka.turn.failed', T0)];
    assert.deepEqual(derive(events, T0), { messages: [], activity: IDLE });
  });

  it('takes malformed input as empty, never throwing', () => {
    for (const events of [null, undefined, {}, 'events', 7]) {
      assert.deepEqual(derive(events, T0), { messages: [], activity: IDLE }, String(events));
    }
    assert.deepEqual(derive([null, 5, 'x', [owner(1, T0)], owner(2, T0)], T0).messages.map((m) => m.text), ['owner 2']);
  });
});

describe('terminal and failure texts', () => {
  const plain401 = 'x'.repeat(401);
  // Astral characters: 400 code points are 800 UTF-16 units.
  const astral400 = ` ${'🙂'.repeat(398)} `;
  const terminals = [
    { type: 'selka.response.failed', terminal: 'Selka could not finish that reply.' },
    { type: 'selka.response.held', terminal: 'Selka held that reply safely.' },
    { type: 'selka.route.closed', terminal: 'That route closed without a reply.' },
    { type: 'selka.brain.route_closed', terminal: 'Selka could not reach her brain — no reply was produced.' },
    { type: 'selka.turn.canceled', terminal: 'That queued turn was canceled.' },
    { type: 'selka.turn.cancelled', terminal: 'That queued turn was canceled.' },
    { type: 'selka.turn.failed', terminal: 'Selka could not finish that turn. The Manor did not report a reason.' },
    { type: 'selka.turn.superseded', terminal: 'That queued turn was replaced.' },
  ];
  for (const c of terminals) {
    it(`${c.type} ends the turn with its own text`, () => {
      const { activity } = derive([owner(1, T0), event(c.type, T0 + 8, { reply_to: 1 })], T0 + 100);
      assert.deepEqual(activity, { ...IDLE, elapsedSeconds: 8, terminal: c.terminal });
    });
  }

  const reasons = [
    { name: 'a named code with its plain reason, trimmed', fields: { reason_code: 'TURN_TIMED_OUT', reason_plain: '  The brain took too long.  ' }, text: 'The brain took too long.' },
    { name: '400 code points of plain reason', fields: { reason_code: 'REFUSAL', reason_plain: astral400 }, text: astral400.trim() },
    { name: 'a 401-code-point plain reason falls back to the public table', fields: { reason_code: 'TURN_TIMED_OUT', reason_plain: plain401, code: 'QIM_RATE_LIMITED' }, text: 'Qim is temporarily rate limited.' },
    { name: 'a 401-code-point plain reason falls back to the terminal text', fields: { reason_code: 'TURN_TIMED_OUT', reason_plain: plain401 }, text: null },
    { name: 'a blank plain reason', fields: { reason_code: 'AUTH_FAILED', reason_plain: ' \n ' }, text: null },
    { name: 'a plain reason under a code that is not named', fields: { reason_code: 'UPSTREAM_500', reason_plain: 'key sk-123 rejected' }, text: null },
    { name: 'a public code', fields: { reason_code: 'QIM_QUOTA_EXHAUSTED' }, text: "Qim's allowance is used up." },
    { name: 'a public code with a provider detail after a colon', fields: { reason_code: 'ROUTE_CLOSED_SONNET_BILLING: card 4242 declined' }, text: "Sonnet's provider reported a billing problem." },
    { name: 'a public code followed by white space', fields: { reason: 'SONNET_KEY_MISSING\tsee logs' }, text: 'Sonnet has no key yet.' },
    { name: 'a code word that runs on', fields: { reason_code: 'QIM_QUOTA_EXHAUSTED_SOON' }, text: null },
    { name: 'a code word followed by other punctuation', fields: { reason_code: 'QIM_QUOTA_EXHAUSTED-1' }, text: null },
    { name: 'a lower-case code', fields: { reason_code: 'qim_quota_exhausted' }, text: null },
    { name: 'a provider message that mentions a code', fields: { reason: 'Error: QIM_QUOTA_EXHAUSTED' }, text: null },
    { name: 'the first public code among reason_code, code and reason', fields: { reason_code: 'UNLISTED', code: 'REFUSED_INVALID_RESPONSE', reason: 'QIM_RATE_LIMITED' }, text: 'The brain returned an empty or invalid reply.' },
    { name: 'a code that is not text', fields: { reason_code: ['QIM_RATE_LIMITED'], code: 7 }, text: null },
  ];
  for (const c of reasons) {
    it(`a failed turn with ${c.name}`, () => {
      const { activity } = derive([owner(1, T0), event('selka.turn.failed', T0 + 1, c.fields)], T0 + 2);
      assert.equal(activity.terminal, c.text === null ? terminals[6].terminal : c.text);
    });
  }

  it('remembers a degraded brain’s public reason for a route that then closes without one', () => {
    const degraded = event('selka.brain.degraded', T0 + 1, { reason_code: 'ROUTE_CLOSED_SONNET_TIMEOUT: upstream read timed out after 60s' });
    const closed = event('selka.brain.route_closed', T0 + 5);
    const during = derive([owner(1, T0), degraded], T0 + 2).activity;
    assert.deepEqual(during, { active: true, phase: FALLBACK, startedAt: T0, elapsedSeconds: 2, terminal: null });
    assert.equal(derive([owner(1, T0), degraded, closed], T0 + 6).activity.terminal, 'Sonnet did not answer before the timeout.');
    const ownReason = event('selka.brain.route_closed', T0 + 5, { reason_code: 'SONNET_RATE_LIMITED' });
    assert.equal(derive([owner(1, T0), degraded, ownReason], T0 + 6).activity.terminal, 'Sonnet is temporarily rate limited.', 'its own reason first');
    const silent = event('selka.brain.degraded', T0 + 1);
    assert.equal(derive([owner(1, T0), silent, closed], T0 + 6).activity.terminal, 'Selka could not reach her brain — no reply was produced.');
    assert.equal(
      derive([owner(1, T0), degraded, event('selka.response.held', T0 + 5)], T0 + 6).activity.terminal,
      'Selka held that reply safely.',
      'a held reply keeps its fixed text',
    );
    assert.equal(
      derive([owner(1, T0), degraded, owner(2, T0 + 3), closed], T0 + 6).activity.terminal,
      'Selka could not reach her brain — no reply was produced.',
      'a new owner message forgets the reason',
    );
  });

  it('changes nothing for a terminal after the turn has ended', () => {
    const answered = [owner(1, T0), reply(T0 + 4)];
    assert.deepEqual(derive([...answered, event('selka.turn.failed', T0 + 9)], T0 + 10), derive(answered, T0 + 10));
  });
});

describe('the queue of turns', () => {
  const steps = [
    { event: owner(1, T0), activity: { active: true, phase: THINKING, startedAt: T0, elapsedSeconds: 100, terminal: null } },
    { event: owner(2, T0 + 1), activity: { active: true, phase: THINKING, startedAt: T0 + 1, elapsedSeconds: 99, terminal: null } },
    { event: event('selka.turn.queued', T0 + 2, { reply_to: 1 }), phase: QUEUED, queuedCount: 1, startedAt: T0 },
    { event: event('selka.turn.dispatched', T0 + 3, { reply_to: 1 }), phase: THINKING, queuedCount: 0, startedAt: T0 },
    { event: event('selka.turn.queued', T0 + 4, { reply_to: 2 }), phase: `${THINKING} · 1 queued`, queuedCount: 1, startedAt: T0 },
    { event: event('selka.continuation.admitted', T0 + 5, { reply_to: 1 }), phase: `${PUTTING_TOGETHER} · 1 queued`, queuedCount: 1, startedAt: T0 },
    { event: reply(T0 + 20, { reply_to: 1 }), phase: `${FINISHING} · 1 queued`, queuedCount: 1, startedAt: T0, reply: [20, 15] },
    { event: event('selka.turn.work_completed', T0 + 30, { reply_to: 1 }), phase: QUEUED, queuedCount: 1, startedAt: T0 + 1 },
    { event: event('selka.turn.dispatched', T0 + 31, { reply_to: 2 }), phase: THINKING, queuedCount: 0, startedAt: T0 + 1 },
    { event: event('selka.continuation.admitted', T0 + 32, { reply_to: 2 }), phase: PUTTING_TOGETHER, queuedCount: 0, startedAt: T0 + 1 },
    { event: event('selka.brain.degraded', T0 + 33, { reason_code: 'QIM_PROVIDER_UNREACHABLE' }), phase: FALLBACK, queuedCount: 0, startedAt: T0 + 1 },
    { event: reply(T0 + 41, { reply_to: 2 }), phase: FINISHING, queuedCount: 0, startedAt: T0 + 1, reply: [40, 9] },
    { event: event('selka.turn.work_completed', T0 + 45, { reply_to: 2 }), activity: { ...IDLE, elapsedSeconds: 44, queuedCount: 0 } },
  ];

  it('follows the turns first in, first out, one event at a time', () => {
    const events = [];
    for (const step of steps) {
      events.push(step.event);
      const { messages, activity } = derive(events, T0 + 100);
      const label = `after ${step.event.type} at +${step.event.at - T0}`;
      const expected = step.activity || {
        active: true,
        phase: step.phase,
        startedAt: step.startedAt,
        elapsedSeconds: T0 + 100 - step.startedAt,
        terminal: null,
        queuedCount: step.queuedCount,
      };
      assert.deepEqual(activity, expected, label);
      if (step.reply) {
        const last = messages[messages.length - 1];
        assert.deepEqual([last.responseSeconds, last.modelSeconds], step.reply, label);
      }
    }
  });

  it('ends a turn with its terminal text and the failure reason it carried', () => {
    const running = [owner(1, T0), event('selka.turn.queued', T0 + 1, { reply_to: 1 }), event('selka.turn.dispatched', T0 + 2, { reply_to: 1 })];
    const degraded = event('selka.brain.degraded', T0 + 3, { reason_code: 'QIM_PROVIDER_TIMEOUT' });
    assert.deepEqual(derive([...running, degraded, event('selka.route.closed', T0 + 7)], T0 + 10).activity, {
      ...IDLE,
      elapsedSeconds: 7,
      terminal: 'Qim did not answer before the timeout.',
      queuedCount: 0,
    });
    const queued = steps.slice(0, 5).map((step) => step.event);
    const canceled = [event('selka.turn.work_completed', T0 + 6, { reply_to: 1 }), event('selka.turn.canceled', T0 + 9, { reply_to: 2 })];
    assert.deepEqual(derive([...queued, ...canceled], T0 + 10).activity, {
      ...IDLE,
      elapsedSeconds: 8,
      terminal: 'That queued turn was canceled.',
      queuedCount: 0,
    });
  });

  it('keeps a turn running after its reply until its work completes', () => {
    const running = [owner(1, T0), event('selka.turn.dispatched', T0 + 1, { reply_to: 1 }), reply(T0 + 4, { reply_to: 1 })];
    const { messages, activity } = derive(running, T0 + 10);
    assert.deepEqual(activity, { active: true, phase: FINISHING, startedAt: T0, elapsedSeconds: 10, terminal: null, queuedCount: 0 });
    assert.equal(messages[1].responseSeconds, 4);
  });

  it('counts whole seconds between fractional times without losing one to rounding', () => {
    for (const [from, to, seconds] of [[1765650000.1, 1765650007.1, 7], [0.3, 7.3, 7], [1765650000.9, 1765650007.899, 6]]) {
      const { messages } = derive([owner(1, from), reply(to, { reply_to: 1 })], to + 1);
      assert.equal(messages[1].responseSeconds, seconds, `${from} → ${to}`);
    }
  });

  it('does not change the events it is given', () => {
    const events = deepFreeze(steps.map((step) => structuredClone(step.event)));
    const before = JSON.stringify(events);
    const first = derive(events, T0 + 100);
    assert.equal(JSON.stringify(events), before);
    assert.deepEqual(derive(events, T0 + 100), first, 'the same events give the same conversation');
  });
});

describe('the reply’s brain and model', () => {
  const long = (n) => 'm'.repeat(n);
  const cases = [
    { name: 'brain_selected null hides brain', fields: { brain_selected: null, brain: 'QIM' }, brain: null },
    { name: 'an unknown brain_selected hides brain', fields: { brain_selected: 'gpt', brain: 'qim' }, brain: null },
    { name: 'brain ollama', fields: { brain: 'ollama' }, brain: 'manor-local' },
    { name: 'brain manor-local', fields: { brain: 'manor-local' }, brain: 'manor-local' },
    { name: 'brain_selected SONNET_5_5', fields: { brain_selected: 'SONNET_5_5' }, brain: 'sonnet-5.5' },
    { name: 'brain sonnet', fields: { brain: 'sonnet' }, brain: 'sonnet-5.5' },
    { name: 'brain sonnet-5.5', fields: { brain: 'sonnet-5.5' }, brain: 'sonnet-5.5' },
    { name: 'brain qim', fields: { brain: 'qim' }, brain: 'qim' },
    { name: 'brain matched exactly', fields: { brain: 'Qim' }, brain: null },
    {
      name: 'a model of 129 characters',
      fields: { model: long(129) },
      identity: { model: null, providerObservedModelId: null, requestedModelId: null, configuredModelId: null, modelProvenance: 'unverified' },
    },
    {
      name: 'a model of 128 characters stands for the configured one',
      fields: { model: long(128) },
      identity: { model: long(128), providerObservedModelId: null, requestedModelId: null, configuredModelId: long(128), modelProvenance: 'unverified' },
    },
    {
      name: 'an unusable configured id is not replaced by the model',
      fields: { model: 'qim-4', configured_model_id: 'bad id' },
      identity: { model: 'qim-4', providerObservedModelId: null, requestedModelId: null, configuredModelId: null, modelProvenance: 'unverified' },
    },
    {
      name: 'every field usable',
      fields: { model: 'qim-4', configured_model_id: 'qim/4:latest', requested_model_id: 'qim_4.1', provider_observed_model_id: long(256) },
      identity: { model: 'qim-4', providerObservedModelId: long(256), requestedModelId: 'qim_4.1', configuredModelId: 'qim/4:latest', modelProvenance: 'provider-observed' },
    },
    {
      name: 'ids that break the grammar',
      fields: { model: '-qim', provider_observed_model_id: long(257), requested_model_id: 'qím', configured_model_id: 4 },
      identity: { model: null, providerObservedModelId: null, requestedModelId: null, configuredModelId: null, modelProvenance: 'unverified' },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const [message] = derive([reply(T0, c.fields)], T0).messages;
      if ('brain' in c) assert.equal(message.brain, c.brain);
      if (c.identity) {
        const { model, providerObservedModelId, requestedModelId, configuredModelId, modelProvenance } = message;
        assert.deepEqual({ model, providerObservedModelId, requestedModelId, configuredModelId, modelProvenance }, c.identity);
      }
    });
  }

  it('never takes the model that answered from another reply', () => {
    const messages = derive([reply(T0, { provider_observed_model_id: 'qim-4' }), reply(T0 + 1, { model: 'qim-4' })], T0).messages;
    assert.deepEqual(messages.map((m) => [m.providerObservedModelId, m.modelProvenance]), [
      ['qim-4', 'provider-observed'],
      [null, 'unverified'],
    ]);
  });
});

describe('owner decisions in the transcript', () => {
  const created = { type: 'quarry.proposal.created', proposal_id: 'p-1', payload: { description: 'Pay the plumber', action: 'pay' } };
  const receipt = { type: 'quarry.receipt.committed', proposal_id: 'p-1', receipt_id: 'r-1', status: 'SUCCEEDED' };

  it('states the decision with the proposal’s description and the receipt as its result', () => {
    const decision = { type: 'quarry.decision.committed', proposal_id: 'p-1', decision: 'approve', papa_note: 'ok', at: T0 };
    const [message] = derive([created, decision, receipt], T0).messages;
    assert.deepEqual(message, {
      role: 'decision',
      approved: true,
      text: 'Pay the plumber',
      note: 'ok',
      at: T0,
      timeLabel: UI.formatEventTime(T0),
      context: { ...decision, payload: created.payload, result: receipt },
    });
  });

  const cases = [
    { name: 'its own payload wins', events: [created, { type: 'quarry.proposal.refused', proposal_id: 'p-1', decision: 'refuse', payload: { description: 'Own words' } }], expected: { approved: false, text: 'Own words', note: '', result: null } },
    { name: 'the action without a description', events: [{ type: 'quarry.decision.committed', decision: 'approve', payload: { action: 'archive' } }], expected: { approved: true, text: 'archive', note: '', result: null } },
    { name: 'a route consent without any payload', events: [{ type: 'desktop.route.consent', proposal_id: 'route-1', decision: 'deny', papa_note: 'not now' }], expected: { approved: false, text: 'Model route', note: 'not now', result: null } },
    {
      name: 'a failed execution as the result',
      events: [{ type: 'quarry.proposal.execution_failed', proposal_id: 'p-2' }, { type: 'quarry.decision.committed', proposal_id: 'p-2', decision: 'approve' }],
      expected: { approved: true, text: 'Model route', note: '', result: { type: 'quarry.proposal.execution_failed', proposal_id: 'p-2' } },
    },
    { name: 'no proposal id, so nothing to look up', events: [receipt, { ...receipt, type: 'quarry.receipt.committed', proposal_id: undefined }, { type: 'quarry.decision.committed', decision: 'Approve' }], expected: { approved: false, text: 'Model route', note: '', result: null } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const decision = derive(c.events, T0).messages.find((m) => m.role === 'decision');
      assert.deepEqual({ approved: decision.approved, text: decision.text, note: decision.note, result: decision.context.result }, c.expected);
    });
  }

  it('keeps a member named __proto__ of the Manor’s event a plain member of the context', () => {
    const decision = JSON.parse('{"type":"quarry.decision.committed","decision":"approve","__proto__":{"polluted":true}}');
    const [message] = UI.deriveConversation([decision], T0 * 1000).messages;
    assert.equal(message.context.polluted, undefined);
    assert.deepEqual(Object.getOwnPropertyDescriptor(message.context, '__proto__').value, { polluted: true });
  });

  it('leaves the running turn alone', () => {
    const { activity } = derive([owner(1, T0), created, { type: 'quarry.decision.committed', proposal_id: 'p-1', decision: 'approve', at: T0 + 1 }], T0 + 2);
    assert.equal(activity.phase, THINKING);
  });
});

describe('clock times', () => {
  const cases = [
    { name: 'hour and two-digit minute', value: T0 + 5 * 60, options: { locale: 'en-US', timeZone: 'UTC' }, expected: /^9:05\sAM$/ },
    { name: 'in the given zone', value: T0, options: { locale: 'en-US', timeZone: 'Asia/Kolkata' }, expected: /^2:30\sPM$/ },
    { name: 'in the given locale', value: T0 + 13 * 3600, options: { locale: 'de-DE', timeZone: 'UTC' }, expected: /^22:00$/ },
    { name: 'an unknown zone', value: T0, options: { timeZone: 'Mars/Olympus' }, expected: 'Time unknown' },
    { name: 'a malformed locale', value: T0, options: { locale: '!!' }, expected: 'Time unknown' },
    { name: 'zero', value: 0, expected: 'Time unknown' },
    { name: 'a negative time', value: -60, expected: 'Time unknown' },
    { name: 'text', value: String(T0), expected: 'Time unknown' },
    { name: 'beyond representable dates', value: 1e300, expected: 'Time unknown' },
    { name: 'infinity', value: Infinity, expected: 'Time unknown' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const text = UI.formatEventTime(c.value, c.options);
      if (c.expected instanceof RegExp) assert.match(text, c.expected);
      else assert.equal(text, c.expected);
    });
  }
});
