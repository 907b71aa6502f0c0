'use strict';
// The exchange strip's projection (exchange-cycle.js): which phases count, which
// events are visible, stops and answers ending a turn, provisional answers, busy and
// active, the web countdown at fixed clocks, and which turn the strip shows.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');

const window = loadScript('exchange-cycle.js');
const Exchange = window.SelkaExchange;

const SCHEMA = 'ormin.selka.exchange.v1';
const T0 = 1767258000; // epoch seconds of the fixtures' phase events
const NOW_MS = T0 * 1000;
const CHECKING = 'Checking local sources and email for recent changes…';
const ANSWERING = 'Putting the answer together…';
const STOPPED = 'Stopped.';
const FAILED = 'This exchange stopped before it completed.';
const BASIS_LABEL = 'From existing context · checking recent sources';
const PRIOR_ANSWER = 'The build box was restarted on Monday.';

// Small event builders; every event lands on the current thread unless told otherwise.
const owner = (seq, extra = {}) => ({ seq, type: 'user.message.committed', text: `question ${seq}`, ...extra });
const answer = (seq, replyTo, extra = {}) => ({ seq, type: 'selka.response.committed', reply_to: replyTo, text: PRIOR_ANSWER, ...extra });
const phase = (seq, replyTo, name, extra = {}) => ({
  seq,
  schema: SCHEMA,
  type: 'selka.exchange.phase',
  turn_id: 'turn-a',
  reply_to: replyTo,
  phase: name,
  at: T0,
  ...extra,
});
const provisional = (seq, replyTo, extra = {}) => ({
  seq,
  schema: SCHEMA,
  type: 'selka.exchange.provisional',
  turn_id: 'turn-a',
  reply_to: replyTo,
  text: PRIOR_ANSWER,
  basis: { kind: 'prior_answer', verified: false, reply_to: 1, answer_seq: 2 },
  ...extra,
});
const stop = (seq, replyTo, type, extra = {}) => ({ seq, type, reply_to: replyTo, turn_id: 'turn-a', ...extra });

const view = (events, nowMs = NOW_MS, threadId = 'current') => plain(Exchange.project(events, threadId, nowMs));

const EMPTY = { active: false, busy: false, phase: null, label: '', provisional: null, reply_to: null, detail: '', stages: [] };

describe('the SelkaExchange global', () => {
  it('is the one frozen global the script adds, and the module export', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaExchange']);
    assert.ok(Object.isFrozen(Exchange));
    assert.ok(Object.isFrozen(Exchange.PHASE_LABELS));
    const exported = require(path.join(uiDir(), 'exchange-cycle.js'));
    assert.equal(exported.project([owner(1), phase(2, 1, 'answering')], 'current', NOW_MS).label, ANSWERING);
    assert.equal(typeof globalThis.SelkaExchange, 'undefined');
  });

  it('returns a frozen view, and the empty view for no events', () => {
    assert.ok(Object.isFrozen(Exchange.project([owner(1), phase(2, 1, 'answering')], 'current', NOW_MS)));
    assert.deepEqual(view([]), EMPTY);
    assert.deepEqual(view(null), EMPTY);
  });
});

describe('phase validity', () => {
  const cases = [
    { name: 'checking_local', extra: { phase: 'checking_local' }, label: CHECKING },
    { name: 'refreshing', extra: { phase: 'refreshing' }, label: 'One second… I found newer context.' },
    { name: 'searching_web', extra: { phase: 'searching_web' }, label: 'Surfing for a better answer… hang tight!' },
    { name: 'answering', extra: { phase: 'answering' }, label: ANSWERING },
    { name: 'updating_records', extra: { phase: 'updating_records' }, label: 'Updating the relevant records…' },
    { name: 'updates_done', extra: { phase: 'updates_done' }, label: 'Relevant records updated.' },
    { name: 'updates_error', extra: { phase: 'updates_error' }, label: 'The answer is ready; some record updates need attention.' },
    { name: 'cancelled', extra: { phase: 'cancelled' }, label: STOPPED },
    { name: 'failed', extra: { phase: 'failed' }, label: FAILED },
    { name: 'web_countdown 0', extra: { phase: 'web_countdown', countdown: 0 }, label: null },
    { name: 'web_countdown 1', extra: { phase: 'web_countdown', countdown: 1 }, label: 'Surfing for a better answer in 1… hang tight!' },
    { name: 'web_countdown 3', extra: { phase: 'web_countdown', countdown: 3 }, label: 'Surfing for a better answer in 3… hang tight!' },
    { name: 'web_countdown 4', extra: { phase: 'web_countdown', countdown: 4 }, label: null },
    { name: 'web_countdown 2.5', extra: { phase: 'web_countdown', countdown: 2.5 }, label: null },
    { name: 'web_countdown "2"', extra: { phase: 'web_countdown', countdown: '2' }, label: null },
    { name: 'web_countdown without a count', extra: { phase: 'web_countdown' }, label: null },
    { name: 'an unknown phase', extra: { phase: 'thinking' }, label: null },
    { name: 'another schema', extra: { phase: 'answering', schema: 'ormin.selka.exchange.v2' }, label: null },
    { name: 'no turn id', extra: { phase: 'answering', turn_id: undefined }, label: null },
    { name: 'an empty turn id', extra: { phase: 'answering', turn_id: '' }, label: null },
    { name: 'a turn id of 257 characters', extra: { phase: 'answering', turn_id: 't'.repeat(257) }, label: null },
    { name: 'a turn id of 256 characters', extra: { phase: 'answering', turn_id: 't'.repeat(256) }, label: ANSWERING },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.label === null ? 'ignored' : c.label}`, () => {
      const shown = view([owner(1), phase(2, 1, 'x', c.extra)]);
      if (c.label === null) assert.deepEqual(shown, EMPTY, c.name);
      else assert.equal(shown.label, c.label, c.name);
    });
  }
});

describe('events that count', () => {
  const cases = [
    { name: 'a visible owner message', message: {}, event: {}, counts: true },
    { name: 'a message owner-visible', message: { privacy_scope: 'OWNER_VISIBLE' }, event: {}, counts: true },
    { name: 'a message Manor-visible', message: { privacy_scope: 'MANOR_VISIBLE' }, event: {}, counts: true },
    { name: 'a message in another scope', message: { privacy_scope: 'HOUSEHOLD' }, event: {}, counts: false },
    { name: 'a redacted message', message: { redacted: true }, event: {}, counts: false },
    { name: 'a private message', message: { visibility: 'PRIVATE' }, event: {}, counts: false },
    { name: 'a redacted phase', message: {}, event: { redacted: true }, counts: false },
    { name: 'a private phase', message: {}, event: { visibility: 'PRIVATE' }, counts: false },
    { name: 'a phase in another scope', message: {}, event: { privacy_scope: 'SYSTEM_ONLY' }, counts: false },
    { name: 'a phase answering a Manor answer', message: { type: 'selka.response.committed' }, event: {}, counts: false },
    { name: 'a phase answering a missing message', message: {}, event: { reply_to: 7 }, counts: false },
    { name: 'a phase answering a later message', message: {}, event: { reply_to: 9 }, counts: false },
    { name: 'a phase answering itself', message: {}, event: { reply_to: 4 }, counts: false },
    { name: 'a phase with reply_to_seq', message: {}, event: { reply_to: undefined, reply_to_seq: 3 }, counts: true },
    { name: 'a phase with a text reply_to', message: {}, event: { reply_to: '3' }, counts: false },
    { name: 'a phase on another thread', message: {}, event: { thread_id: 'other' }, counts: false },
    { name: 'a phase naming the current thread', message: {}, event: { thread_id: 'current' }, counts: true },
    { name: 'a phase with seq 0', message: {}, event: { seq: 0 }, counts: false },
    { name: 'a phase with a fractional seq', message: {}, event: { seq: 4.5 }, counts: false },
    { name: 'a phase with an unsafe seq', message: {}, event: { seq: 2 ** 53 }, counts: false },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.counts ? 'shown' : 'ignored'}`, () => {
      const events = [owner(9), owner(3, c.message), phase(4, 3, 'answering', c.event)];
      const shown = view(events);
      assert.equal(shown.label === ANSWERING && shown.reply_to === 3, c.counts, c.name);
    });
  }

  it('takes events in seq order whatever order they arrive in', () => {
    const shown = view([phase(5, 1, 'answering'), phase(3, 1, 'checking_local'), owner(1)]);
    assert.deepEqual(shown.stages, [
      { seq: 3, phase: 'checking_local', label: CHECKING },
      { seq: 5, phase: 'answering', label: ANSWERING },
    ]);
  });

  it('reads another thread only when asked for it', () => {
    const events = [owner(1, { thread_id: 't2' }), phase(2, 1, 'answering', { thread_id: 't2' })];
    assert.equal(view(events, NOW_MS, 't2').label, ANSWERING);
    assert.deepEqual(view(events), EMPTY);
  });
});

describe('stops, answers and the end of a turn', () => {
  const cases = [
    {
      name: 'a cancel, then phases for that turn',
      events: [owner(1), phase(2, 1, 'checking_local'), stop(3, 1, 'selka.turn.cancelled'), phase(4, 1, 'answering'), phase(5, 1, 'updating_records')],
      expect: { active: false, busy: false, phase: 'cancelled', label: STOPPED },
    },
    {
      name: 'a failure',
      events: [owner(1), phase(2, 1, 'answering', { detail: 'Reading your notes.' }), stop(3, 1, 'selka.turn.failed')],
      expect: { active: false, busy: false, phase: 'failed', label: FAILED, detail: '' },
    },
    {
      name: 'a supersession',
      events: [owner(1), phase(2, 1, 'answering'), stop(3, 1, 'selka.turn.superseded')],
      expect: { active: false, busy: false, phase: 'failed', label: FAILED },
    },
    {
      name: 'a stop without turn id ends every turn of its message',
      events: [owner(1), phase(2, 1, 'answering'), stop(3, 1, 'selka.turn.cancelled', { turn_id: undefined }), phase(4, 1, 'answering')],
      expect: { active: false, busy: false, phase: 'cancelled', label: STOPPED },
    },
    {
      name: 'a stop for another turn of the message',
      events: [owner(1), phase(2, 1, 'answering'), stop(3, 1, 'selka.turn.cancelled', { turn_id: 'turn-b' })],
      expect: { active: true, busy: true, phase: 'answering', label: ANSWERING },
    },
    {
      name: 'a stop with an empty turn id',
      events: [owner(1), phase(2, 1, 'answering'), stop(3, 1, 'selka.turn.cancelled', { turn_id: '' })],
      expect: { active: true, busy: true, phase: 'answering', label: ANSWERING },
    },
    {
      name: 'a stop for another message',
      events: [owner(1), owner(2), phase(3, 2, 'answering'), stop(4, 1, 'selka.turn.cancelled')],
      expect: { active: true, busy: true, phase: 'answering', label: ANSWERING },
    },
    {
      name: 'a phase for another turn of the same message',
      events: [owner(1), phase(2, 1, 'answering'), phase(3, 1, 'updates_done', { turn_id: 'turn-b' })],
      expect: { active: true, busy: true, phase: 'answering', label: ANSWERING },
    },
    {
      name: 'nothing after a terminal phase',
      events: [owner(1), phase(2, 1, 'updates_done'), phase(3, 1, 'answering')],
      expect: { active: false, busy: false, phase: 'updates_done', label: 'Relevant records updated.' },
    },
    {
      name: 'a committed answer keeps the phase',
      events: [owner(1), phase(2, 1, 'updating_records'), answer(3, 1)],
      expect: { active: true, busy: true, phase: 'updating_records', label: 'Updating the relevant records…' },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const shown = view(c.events);
      const { active, busy, phase: shownPhase, label, detail } = shown;
      const got = { active, busy, phase: shownPhase, label };
      if ('detail' in c.expect) got.detail = detail;
      assert.deepEqual(got, c.expect, c.name);
      assert.equal(shown.reply_to, c.events.find((event) => event.type !== 'user.message.committed').reply_to, c.name);
    });
  }
});

describe('provisional answers', () => {
  // Message 1 was answered by 2; message 3 is being answered now.
  const base = [owner(1), answer(2, 1), owner(3), phase(4, 3, 'checking_local')];
  const shownAnswer = { text: PRIOR_ANSWER, label: BASIS_LABEL };
  const cases = [
    { name: 'a valid provisional answer', events: [...base, provisional(5, 3)], shown: true },
    { name: 'a blank text', events: [...base, provisional(5, 3, { text: ' \n\t ' })], shown: false },
    { name: 'an empty text', events: [...base, provisional(5, 3, { text: '' })], shown: false },
    {
      name: 'a text of 32,001 characters',
      events: [owner(1), answer(2, 1, { text: 'a'.repeat(32001) }), owner(3), provisional(5, 3, { text: 'a'.repeat(32001) })],
      shown: false,
    },
    {
      name: 'a text of 32,000 characters',
      events: [owner(1), answer(2, 1, { text: 'a'.repeat(32000) }), owner(3), provisional(5, 3, { text: 'a'.repeat(32000) })],
      shown: { text: 'a'.repeat(32000), label: BASIS_LABEL },
    },
    { name: 'a verified basis', events: [...base, provisional(5, 3, { basis: { kind: 'prior_answer', verified: true, reply_to: 1, answer_seq: 2 } })], shown: false },
    { name: 'another basis kind', events: [...base, provisional(5, 3, { basis: { kind: 'web', verified: false, reply_to: 1, answer_seq: 2 } })], shown: false },
    { name: 'no basis', events: [...base, provisional(5, 3, { basis: undefined })], shown: false },
    { name: 'the answer before its message', events: [...base, provisional(5, 3, { basis: { kind: 'prior_answer', verified: false, reply_to: 2, answer_seq: 1 } })], shown: false },
    { name: 'the answer after the message it serves', events: [...base, provisional(5, 3, { basis: { kind: 'prior_answer', verified: false, reply_to: 1, answer_seq: 4 } })], shown: false },
    { name: 'cited answer text one character off', events: [...base, provisional(5, 3, { text: PRIOR_ANSWER.slice(0, -1) + '!' })], shown: false },
    { name: 'cited answer redacted', events: [owner(1), answer(2, 1, { redacted: true }), owner(3), provisional(5, 3)], shown: false },
    { name: 'cited message private', events: [owner(1, { visibility: 'PRIVATE' }), answer(2, 1), owner(3), provisional(5, 3)], shown: false },
    { name: 'cited answer answering another message', events: [owner(1), answer(2, 0), owner(3), provisional(5, 3)], shown: false },
    { name: 'cited answer of another type', events: [owner(1), owner(2, { text: PRIOR_ANSWER }), owner(3), provisional(5, 3)], shown: false },
    { name: 'cited message and answer not loaded', events: [owner(3), phase(4, 3, 'checking_local'), provisional(5, 3)], shown: true },
    {
      name: 'an earlier stop of the cited exchange',
      events: [owner(1), answer(2, 1), stop(3, 1, 'selka.turn.failed', { turn_id: undefined }), owner(4), provisional(5, 4)],
      shown: false,
    },
    { name: 'the same without the stop', events: [owner(1), answer(2, 1), owner(4), provisional(5, 4)], shown: true },
    { name: 'after the answer is committed', events: [...base, provisional(5, 3), answer(6, 3, { text: 'Fresh answer.' })], shown: false },
    { name: 'a committed answer before it', events: [...base, answer(5, 3, { text: 'Fresh answer.' }), provisional(6, 3)], shown: false },
    { name: 'after a stop', events: [...base, provisional(5, 3), stop(6, 3, 'selka.turn.cancelled')], shown: false },
    { name: 'another turn id', events: [...base, provisional(5, 3, { turn_id: 'turn-b' })], shown: false },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.shown ? 'shown' : 'not shown'}`, () => {
      const expected = c.shown === true ? shownAnswer : c.shown || null;
      assert.deepEqual(view(c.events).provisional, expected, c.name);
    });
  }
});

describe('busy and active', () => {
  const cases = [
    { name: 'checking_local without a provisional answer', events: [owner(1), phase(2, 1, 'checking_local')], active: true, busy: true },
    {
      name: 'checking_local with a provisional answer',
      events: [owner(1), answer(2, 1), owner(3), phase(4, 3, 'checking_local'), provisional(5, 3)],
      active: true,
      busy: false,
    },
    {
      name: 'answering with a provisional answer',
      events: [owner(1), answer(2, 1), owner(3), phase(4, 3, 'answering'), provisional(5, 3)],
      active: true,
      busy: true,
    },
    { name: 'updates_error', events: [owner(1), phase(2, 1, 'updates_error')], active: false, busy: false },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.active ? 'active' : 'not active'}, ${c.busy ? 'busy' : 'not busy'}`, () => {
      const shown = view(c.events);
      assert.deepEqual([shown.active, shown.busy], [c.active, c.busy], c.name);
    });
  }
});

describe('which turn is shown', () => {
  const cases = [
    {
      name: 'a newer failed turn never hides an older one still working',
      events: [owner(1), owner(2), phase(3, 1, 'answering'), phase(4, 2, 'checking_local', { turn_id: 'turn-b' }), stop(5, 2, 'selka.turn.failed', { turn_id: 'turn-b' })],
      reply_to: 1,
      label: ANSWERING,
    },
    {
      name: 'the newest of two working turns',
      events: [owner(1), owner(2), phase(3, 2, 'answering', { turn_id: 'turn-b' }), phase(4, 1, 'checking_local')],
      reply_to: 2,
      label: ANSWERING,
    },
    {
      name: 'the newest turn when none works',
      events: [owner(1), owner(2), phase(3, 2, 'updates_done', { turn_id: 'turn-b' }), stop(4, 1, 'selka.turn.cancelled')],
      reply_to: 2,
      label: 'Relevant records updated.',
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const shown = view(c.events);
      assert.deepEqual([shown.reply_to, shown.label], [c.reply_to, c.label], c.name);
    });
  }
});

describe('the web countdown', () => {
  const cases = [
    { name: 'at its own second', at: T0, nowMs: NOW_MS, left: 3 },
    { name: 'just before a second passes', at: T0, nowMs: NOW_MS + 999, left: 3 },
    { name: 'one second later', at: T0, nowMs: NOW_MS + 1000, left: 2 },
    { name: 'two and a half seconds later', at: T0, nowMs: NOW_MS + 2500, left: 1 },
    { name: 'a minute later, never below one', at: T0, nowMs: NOW_MS + 60000, left: 1 },
    { name: 'a clock running behind', at: T0, nowMs: NOW_MS - 5000, left: 3 },
    { name: 'an at that is text', at: String(T0), nowMs: NOW_MS + 2000, left: 3 },
    { name: 'no at', at: undefined, nowMs: NOW_MS + 2000, left: 3 },
    { name: 'an infinite at', at: Infinity, nowMs: NOW_MS + 2000, left: 3 },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.left} left`, () => {
      const shown = view([owner(1), phase(2, 1, 'web_countdown', { countdown: 3, at: c.at })], c.nowMs);
      const label = `Surfing for a better answer in ${c.left}… hang tight!`;
      assert.equal(shown.label, label, c.name);
      assert.equal(shown.stages[0].label, label, c.name);
    });
  }
});

describe('detail and stages', () => {
  it('cuts the detail to 400 characters and keeps a shorter one whole', () => {
    const long = view([owner(1), phase(2, 1, 'answering', { detail: 'd'.repeat(401) })]);
    assert.equal(long.detail, 'd'.repeat(400));
    const short = view([owner(1), phase(2, 1, 'answering', { detail: 'Reading your notes.' })]);
    assert.equal(short.detail, 'Reading your notes.');
    const none = view([owner(1), phase(2, 1, 'answering', { detail: 42 })]);
    assert.equal(none.detail, '');
  });

  it('keeps the last 12 of 13 stages', () => {
    const phases = ['checking_local', 'refreshing', 'searching_web', 'answering'];
    const events = [owner(1)];
    for (let seq = 2; seq <= 14; seq += 1) events.push(phase(seq, 1, phases[seq % phases.length]));
    const shown = view(events);
    assert.equal(shown.stages.length, 12);
    assert.deepEqual(
      shown.stages.map((stage) => stage.seq),
      Array.from({ length: 12 }, (_, index) => index + 3),
    );
    assert.deepEqual(shown.stages[11], { seq: 14, phase: 'searching_web', label: 'Surfing for a better answer… hang tight!' });
  });
});
