'use strict';
// The page's routing client (native-routing.js) in node with a scripted `invoke`: each
// call waits until the test answers it, so the order of replies is the test's to choose.
// Revision tickets, reads that wait for a running choice, the thread choice's checks,
// the turn's evidence, the failure sentences and the history of replies with receipts.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

const window = loadScript('native-routing.js');
const { SelkaNativeRouting } = window;

const ROUTE = Object.freeze({ brain: 'QIM', provider: 'stand-in', model_id: 'model-a', route_generation: 'gen-1' });
const OTHER_ROUTE = Object.freeze({ ...ROUTE, route_generation: 'gen-2' });
const UNVERIFIED = 'Routing could not be verified. Your draft stays here.';

function panelValue(extra = {}) {
  return {
    manor_available: true,
    current_consent: 'NONE',
    next_send_override: 'NONE',
    manor_state: { active_route: ROUTE },
    consent_hold: false,
    thread_id: 'thread-1',
    thread_consent: 'NONE',
    ...extra,
  };
}

function reply(value, extra = {}) {
  return { status: 'OK', value, manor_receipts: [], local_receipts: [], ...extra };
}

function receipt(n) {
  return { receipt_id: `rcpt-${n}`, receipt_type: 'ROUTE_CONSENT_GRANTED_V1', journal_seq: n };
}

// An invoke whose calls wait for the test: `answer(i, value)` resolves the i-th call,
// `refuse(i, value)` rejects it.
function scripted() {
  const calls = [];
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), resolve, reject });
    });
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return {
    calls,
    invoke,
    settle,
    async answer(i, value) {
      calls[i].resolve(value);
      await settle();
    },
    async refuse(i, value) {
      calls[i].reject(value);
      await settle();
    },
  };
}

function client(script, thread = () => 'thread-1') {
  const changes = [];
  const made = SelkaNativeRouting.create(script.invoke, { thread, onChange: (state, r) => changes.push({ state, reply: r }) });
  return { made, changes };
}

// A promise's outcome without waiting for it: pending, resolved or rejected.
function track(promise) {
  const seen = { done: false, value: undefined, error: undefined };
  promise.then(
    (value) => Object.assign(seen, { done: true, value }),
    (error) => Object.assign(seen, { done: true, error }),
  );
  return seen;
}

describe('the routing client', () => {
  it('publishes one frozen global with exactly its six members and the seven commands', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaNativeRouting']);
    assert.ok(Object.isFrozen(SelkaNativeRouting));
    assert.deepEqual(Object.keys(SelkaNativeRouting).sort(), ['COMMANDS', 'commandError', 'create', 'failureInfo', 'turnEvidence', 'validRoute']);
    assert.deepEqual(plain(SelkaNativeRouting.COMMANDS), [
      'selka_routing_state_get', 'selka_routing_consent_set', 'selka_routing_consent_revoke', 'selka_turn_send',
      'selka_brain_rotate', 'selka_session_end', 'selka_turn_status_get',
    ]);
    assert.ok(Object.isFrozen(SelkaNativeRouting.COMMANDS));
  });

  it('never lets an older reply replace a newer state', async () => {
    const cases = [
      { name: 'two reads answered newest first', second: 'read', order: [1, 0], kept: 'FOREVER' },
      { name: 'two reads answered in order', second: 'read', order: [0, 1], kept: 'FOREVER' },
      { name: 'a forced read overtakes a choice', second: 'choice-then-forced', order: [1, 0], kept: 'FOREVER' },
    ];
    for (const c of cases) {
      const script = scripted();
      const { made } = client(script);
      let older;
      let newer;
      if (c.second === 'read') {
        older = track(made.refresh());
        newer = track(made.refresh());
      } else {
        older = track(made.choose('ONCE', ROUTE));
        newer = track(made.refresh({ force: true }));
      }
      await script.settle();
      assert.equal(script.calls.length, 2, c.name);
      const answers = [reply(panelValue({ current_consent: 'NONE' })), reply(panelValue({ current_consent: 'FOREVER' }))];
      for (const i of c.order) await script.answer(i, answers[i]);
      assert.equal(made.state.current_consent, c.kept, c.name);
      assert.equal(made.state.status, 'OK', c.name);
      assert.ok(older.done && newer.done, c.name);
      assert.equal(older.error, undefined, c.name);
    }
  });

  it('makes an unforced read wait for a running choice, and a forced one not', async () => {
    const cases = [
      { name: 'unforced, the choice succeeds', force: false, outcome: 'answer', readBeforeSettle: 0 },
      { name: 'unforced, the choice fails', force: false, outcome: 'refuse', readBeforeSettle: 0 },
      { name: 'forced', force: true, outcome: 'answer', readBeforeSettle: 1 },
    ];
    for (const c of cases) {
      const script = scripted();
      const { made } = client(script);
      const choice = track(made.choose('FOREVER', ROUTE));
      await script.settle();
      const read = track(made.refresh({ force: c.force }));
      await script.settle();
      const reads = () => script.calls.filter((call) => call.command === 'selka_routing_state_get').length;
      assert.equal(reads(), c.readBeforeSettle, c.name);
      if (c.outcome === 'answer') await script.answer(0, reply(panelValue({ current_consent: 'FOREVER' })));
      else await script.refuse(0, { code: 'CONSENT_HOLD', message: 'CONSENT_HOLD', retry_allowed: false, outcome_ambiguous: false });
      assert.ok(choice.done, c.name);
      assert.equal(reads(), 1, `${c.name}: the read runs once`);
      await script.answer(1, reply(panelValue({ current_consent: 'NONE' })));
      assert.ok(read.done && read.error === undefined, c.name);
      assert.deepEqual(script.calls[1].args, { input: { thread_id: 'thread-1' } }, c.name);
    }
  });

  it('verifies a This thread choice against the thread and route the owner saw', async () => {
    const confirmed = panelValue({ current_consent: 'THIS_THREAD', thread_consent: 'ACTIVE', thread_id: 'thread-1' });
    const cases = [
      { name: 'confirmed', move: null, value: confirmed, code: null },
      { name: 'the thread moved', move: 'thread', value: confirmed, code: 'THREAD_CHANGED', message: 'The conversation changed while consent was pending. Your draft stays here.' },
      { name: 'a forced read started meanwhile', move: 'read', value: confirmed, code: 'THREAD_CHANGED' },
      { name: 'another route acknowledged', move: null, value: { ...confirmed, manor_state: { active_route: OTHER_ROUTE } }, code: 'CONSENT_ACK_MISMATCH', message: 'The chosen thread and model route could not be verified. Your draft stays here.' },
      { name: 'another thread acknowledged', move: null, value: { ...confirmed, thread_id: 'thread-2' }, code: 'CONSENT_ACK_MISMATCH' },
      { name: 'still held', move: null, value: { ...confirmed, consent_hold: true }, code: 'CONSENT_ACK_MISMATCH' },
      { name: 'a blocked answer is taken as it is', move: null, value: panelValue(), status: 'BLOCKED', code: null },
    ];
    for (const c of cases) {
      const script = scripted();
      let thread = 'thread-1';
      const { made } = client(script, () => thread);
      const choice = track(made.choose('THIS_THREAD', ROUTE));
      await script.settle();
      assert.deepEqual(script.calls[0].args, { input: { choice: 'THIS_THREAD', expected_route: plain(ROUTE), thread_id: 'thread-1' } }, c.name);
      if (c.move === 'thread') thread = 'thread-2';
      if (c.move === 'read') track(made.refresh({ force: true }));
      await script.answer(0, reply(c.value, { status: c.status || 'OK' }));
      assert.ok(choice.done, c.name);
      if (c.code === null) {
        assert.equal(choice.error, undefined, c.name);
        continue;
      }
      assert.equal(choice.error.code, c.code, c.name);
      if (c.message) assert.equal(choice.error.message, c.message, c.name);
      if (c.move !== 'read') assert.equal(made.state, null, `${c.name}: a failed newest choice leaves no state`);
    }
  });

  it('refuses a choice it cannot send without sending anything', async () => {
    const cases = [
      { name: 'This thread with no thread on screen', choice: 'THIS_THREAD', thread: () => 'current' },
      { name: 'This thread when the thread function throws', choice: 'THIS_THREAD', thread: () => { throw new Error('gone'); } },
      { name: 'an unknown choice', choice: 'ALWAYS', thread: () => 'thread-1' },
    ];
    for (const c of cases) {
      const script = scripted();
      const { made } = client(script, c.thread);
      await assert.rejects(made.choose(c.choice, ROUTE), (error) => error.code === 'INVALID_INPUT' && error.message === UNVERIFIED, c.name);
      assert.equal(script.calls.length, 0, c.name);
    }
  });

  it('checks a turn send and a status read for proof of the outcome', async () => {
    const turnResult = { turn_id: 'turn-1', payload_sha256: 'a'.repeat(64) };
    const cases = [
      { name: 'OK without receipts', status: 'OK', value: { current_consent: 'NONE', turn_result: turnResult }, receipts: [], code: 'SEND_OUTCOME_UNKNOWN' },
      { name: 'TERMINAL without a turn id', status: 'TERMINAL', value: { current_consent: 'NONE', turn_result: { payload_sha256: 'a'.repeat(64) } }, receipts: [receipt(1)], code: 'SEND_OUTCOME_UNKNOWN' },
      { name: 'TERMINAL with receipts and the turn', status: 'TERMINAL', value: { current_consent: 'NONE', turn_result: turnResult }, receipts: [receipt(1)], code: null },
      { name: 'BLOCKED is no claim of delivery', status: 'BLOCKED', value: { current_consent: 'NONE' }, receipts: [], code: null },
      { name: 'a reply with an unknown status', status: 'IN_PROGRESS', value: { current_consent: 'NONE' }, receipts: [], code: 'MANOR_RESPONSE_INVALID' },
    ];
    for (const send of [true, false]) {
      for (const c of cases) {
        const name = `${send ? 'send' : 'status'}: ${c.name}`;
        const script = scripted();
        const { made } = client(script);
        const call = track(send ? made.send({ thread_id: 'thread-1', client_message_id: 'm-1', payload: 'hello', extra: 1 }) : made.status('turn-1'));
        await script.settle();
        assert.deepEqual(
          script.calls[0].args,
          send ? { input: { thread_id: 'thread-1', client_message_id: 'm-1', payload: 'hello' } } : { input: { turn_id: 'turn-1' } },
          name,
        );
        await script.answer(0, reply(c.value, { status: c.status, manor_receipts: c.receipts }));
        assert.ok(call.done, name);
        if (c.code === null) {
          assert.equal(call.error, undefined, name);
          continue;
        }
        assert.equal(call.error.code, c.code, name);
        assert.equal(call.error.outcome_ambiguous, c.code === 'SEND_OUTCOME_UNKNOWN', name);
        if (c.code === 'SEND_OUTCOME_UNKNOWN')
          assert.equal(call.error.message, 'Delivery is unconfirmed. Check this turn\u2019s status before sending again.', name);
        else assert.equal(call.error.message, UNVERIFIED, name);
      }
    }
  });

  it('refuses a read whose reply or panel state is not the expected shape, and then knows nothing', async () => {
    const cases = [
      { name: 'no manor_receipts', answer: { status: 'OK', value: panelValue(), local_receipts: [] } },
      { name: 'an unknown status', answer: reply(panelValue(), { status: 'IN_PROGRESS' }) },
      { name: 'no current_consent', answer: reply(panelValue({ current_consent: null })) },
      { name: 'an available Manor without a valid route', answer: reply(panelValue({ manor_state: { active_route: { ...ROUTE, brain: 'OTHER' } } })) },
    ];
    for (const c of cases) {
      const script = scripted();
      const { made, changes } = client(script);
      const first = track(made.refresh());
      await script.settle();
      await script.answer(0, reply(panelValue()));
      assert.ok(first.done && made.state !== null, c.name);
      const second = track(made.refresh());
      await script.settle();
      await script.answer(1, c.answer);
      assert.equal(second.error.code, 'MANOR_RESPONSE_INVALID', c.name);
      assert.equal(second.error.message, UNVERIFIED, c.name);
      assert.equal(made.state, null, c.name);
      assert.equal(changes.at(-1).reply, undefined, `${c.name}: listeners hear the reset without a reply`);
    }
  });

  it('keeps the three newest replies that carried Manor receipts', async () => {
    const script = scripted();
    const { made } = client(script);
    const sent = [
      { receipts: [receipt(1)], turn: 'turn-a' },
      { receipts: [], turn: 'turn-none' },
      { receipts: [receipt(2)], turn: 'turn-b' },
      { receipts: [receipt(3), receipt(4)], turn: 'turn-c' },
      { receipts: [receipt(5)], turn: 'turn-d' },
    ];
    for (const [i, s] of sent.entries()) {
      const call = track(made.status(s.turn));
      await script.settle();
      const value = { current_consent: 'NONE', turn_result: { turn_id: s.turn, payload_sha256: 'b'.repeat(64) } };
      await script.answer(i, reply(value, { status: s.receipts.length > 0 ? 'TERMINAL' : 'BLOCKED', manor_receipts: s.receipts }));
      assert.ok(call.done, s.turn);
    }
    const history = plain(made.history);
    assert.deepEqual(history.map((entry) => entry.turn_id), ['turn-d', 'turn-c', 'turn-b']);
    assert.deepEqual(history[1].receipts, [receipt(3), receipt(4)]);
    assert.deepEqual(history[0].evidence, { modelMismatch: false, handoffUnknown: false, notice: '' });
    made.history.length = 0;
    assert.equal(made.history.length, 3, 'the history handed out is a copy');
  });

  it('reads the turn evidence of a reply value', () => {
    const cases = [
      { name: 'nothing', value: {}, expected: { modelMismatch: false, handoffUnknown: false, notice: '' } },
      { name: 'not an object', value: null, expected: { modelMismatch: false, handoffUnknown: false, notice: '' } },
      {
        name: 'both',
        value: { dispatch_outcome_unknown: true, model_route_mismatch: { expected_model_id: 'model-a', observed_model_id: 'model-b' } },
        expected: {
          modelMismatch: true,
          handoffUnknown: true,
          notice: 'Handoff could not be confirmed. This turn will not be resent. Model mismatch: requested model-a; provider reported model-b.',
        },
      },
      { name: 'the same model', value: { model_route_mismatch: { expected_model_id: 'm', observed_model_id: 'm' } }, expected: { modelMismatch: false, handoffUnknown: false, notice: '' } },
      { name: 'an id too long', value: { model_route_mismatch: { expected_model_id: 'm'.repeat(257), observed_model_id: 'n' } }, expected: { modelMismatch: false, handoffUnknown: false, notice: '' } },
      { name: 'unknown only when exactly true', value: { dispatch_outcome_unknown: 'true' }, expected: { modelMismatch: false, handoffUnknown: false, notice: '' } },
    ];
    for (const c of cases) assert.deepEqual(plain(SelkaNativeRouting.turnEvidence(c.value)), c.expected, c.name);
  });

  it('words every failure for the owner, never showing a code', () => {
    const closed = 'This Once attempt is closed. Your draft stays here. To try again, create a new message and review its model permission.';
    const stale = 'The model route changed. Review the updated route and choose permission again. Your draft stays here.';
    const unconfirmed = 'Delivery is unconfirmed. Check this turn\u2019s status before sending again.';
    const cases = [
      { name: 'a code-like message', raw: { code: 'CONSENT_HOLD', message: 'CONSENT_HOLD' }, expected: { code: 'CONSENT_HOLD', stale: false, closed: false, notice: UNVERIFIED } },
      { name: 'a code with a colon and blanks', raw: { code: 'X', message: 'MANOR_ROUTING_HOLD: RC_RECEIPT_ORDER - TWO' }, expected: { code: 'X', stale: false, closed: false, notice: UNVERIFIED } },
      { name: 'a sentence message', raw: { code: 'LOCAL_STATE_POISONED', message: 'Native routing state is held. Your draft stays here.' }, expected: { code: 'LOCAL_STATE_POISONED', stale: false, closed: false, notice: 'Native routing state is held. Your draft stays here.' } },
      { name: 'a safe_detail that is a code wins over a sentence', raw: { failure_code: 'MANOR_HOLD', safe_detail: 'MANOR_HOLD', message: 'A sentence.' }, expected: { code: 'MANOR_HOLD', stale: false, closed: false, notice: UNVERIFIED } },
      { name: 'a safe_detail code with blanks around it', raw: { code: 'A', safe_detail: '  HELD_X  ' }, expected: { code: 'A', stale: false, closed: false, notice: UNVERIFIED } },
      { name: 'a sentence safe_detail', raw: { failure_code: 'PROVIDER_REFUSED', safe_detail: 'The provider refused.' }, expected: { code: 'PROVIDER_REFUSED', stale: false, closed: false, notice: 'The provider refused.' } },
      { name: 'an empty safe_detail falls back to the message', raw: { code: 'A', safe_detail: '', message: 'Said here.' }, expected: { code: 'A', stale: false, closed: false, notice: 'Said here.' } },
      { name: 'a blank message', raw: { code: 'A', message: '   ' }, expected: { code: 'A', stale: false, closed: false, notice: UNVERIFIED } },
      { name: 'stale', raw: { failure_code: 'ROUTE_STALE', message: 'A sentence.' }, expected: { code: 'ROUTE_STALE', stale: true, closed: false, notice: stale } },
      { name: 'stale revocation', raw: { code: 'X_REVOKE_ROUTE_MISMATCH' }, expected: { code: 'X_REVOKE_ROUTE_MISMATCH', stale: true, closed: false, notice: stale } },
      { name: 'closed', raw: { code: 'TURN_ATTEMPT_CLOSED' }, expected: { code: 'TURN_ATTEMPT_CLOSED', stale: false, closed: true, notice: closed } },
      { name: 'closed once invalidated', raw: { code: 'ONCE_INVALIDATED_ROUTE_CHANGED' }, expected: { code: 'ONCE_INVALIDATED_ROUTE_CHANGED', stale: false, closed: true, notice: closed } },
      { name: 'ambiguous by flag, a code message', raw: { code: 'TURN_OUTCOME_AMBIGUOUS', outcome_ambiguous: true, message: 'TURN_OUTCOME_AMBIGUOUS' }, expected: { code: 'TURN_OUTCOME_AMBIGUOUS', stale: false, closed: false, notice: unconfirmed } },
      { name: 'ambiguous by flag with a sentence', raw: { code: 'A', outcome_ambiguous: true, message: 'We do not know.' }, expected: { code: 'A', stale: false, closed: false, notice: 'We do not know.' } },
      { name: 'ambiguous over stale', raw: { code: 'ROUTE_STALE', outcome_ambiguous: true }, expected: { code: 'ROUTE_STALE', stale: false, closed: false, notice: unconfirmed } },
      { name: 'ambiguous by evidence', raw: { failure_code: 'X', value: { dispatch_outcome_unknown: true } }, expected: { code: 'X', stale: false, closed: false, notice: 'Handoff could not be confirmed. This turn will not be resent.' } },
      { name: 'a plain text rejection', raw: 'Command selka_routing_state_get not found', expected: { code: '', stale: false, closed: false, notice: UNVERIFIED } },
      { name: 'nothing at all', raw: undefined, expected: { code: '', stale: false, closed: false, notice: UNVERIFIED } },
    ];
    for (const c of cases) assert.deepEqual(plain(SelkaNativeRouting.failureInfo(c.raw)), c.expected, c.name);
  });

  it('makes an error of a refusal with its code and flags', () => {
    const cases = [
      { name: 'a routing error', raw: { code: 'MANOR_OFFLINE', message: 'The Manor is offline.', retry_allowed: true, outcome_ambiguous: false }, expected: { message: 'The Manor is offline.', code: 'MANOR_OFFLINE', retry_allowed: true, outcome_ambiguous: false } },
      { name: 'flags only when exactly true', raw: { code: 'A', retry_allowed: 'true', outcome_ambiguous: 1 }, expected: { message: UNVERIFIED, code: 'A', retry_allowed: false, outcome_ambiguous: false } },
      { name: 'a reply without a code', raw: { failure_code: 'X', status: 'HELD' }, expected: { message: UNVERIFIED, code: 'MANOR_RESPONSE_INVALID', retry_allowed: false, outcome_ambiguous: false } },
    ];
    for (const c of cases) {
      const error = SelkaNativeRouting.commandError(c.raw);
      assert.ok(error instanceof window.Error, c.name);
      assert.deepEqual({ message: error.message, code: error.code, retry_allowed: error.retry_allowed, outcome_ambiguous: error.outcome_ambiguous }, c.expected, c.name);
    }
  });

  it('checks a route member by member', () => {
    const cases = [
      { name: 'valid', route: ROUTE, valid: true },
      { name: 'the other brain', route: { ...ROUTE, brain: 'SONNET_5_5' }, valid: true },
      { name: 'an unknown brain', route: { ...ROUTE, brain: 'qim' }, valid: false },
      { name: 'an empty provider', route: { ...ROUTE, provider: '' }, valid: false },
      { name: 'a numeric generation', route: { ...ROUTE, route_generation: 1 }, valid: false },
      { name: 'null', route: null, valid: false },
    ];
    for (const c of cases) assert.equal(SelkaNativeRouting.validRoute(c.route), c.valid, c.name);
  });
});
