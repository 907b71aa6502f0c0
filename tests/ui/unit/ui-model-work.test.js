'use strict';
// The work trace and presence of ui-model.js: work records and their normalization,
// the trace's lines, groups and status, its copy text, the presence state and caption,
// and the per-turn work store with its guarded finalization.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain } = require('../lib/load-script.js');

const UI = loadScript('ui-model.js').OrminSelkaUI;

// 2026-01-01T09:00:00Z.
const T0 = 1767258000;
const WAITING = 'Waiting on your approval…';

function record(extra = {}) {
  const status = extra.status || 'SUCCEEDED';
  const terminal = ['SUCCEEDED', 'FAILED', 'CANCELLED'].includes(status);
  return {
    schema: 'SELKA_WORK_EVENT_V1',
    event_id: 'ev-1',
    conversation_id: 'current',
    turn_id: 'turn-1',
    event_seq: 1,
    operation_id: 'op-1',
    parent_operation_id: null,
    actor: { kind: 'AGENT', id: 'selka', display_name: ' Selka ' },
    source: 'SELKA',
    verb: 'READ',
    status,
    target_host: null,
    target_resource: 'brief.md',
    started_at: '2026-01-01T09:00:00Z',
    emitted_at: '2026-01-01T09:00:05Z',
    finished_at: terminal ? '2026-01-01T09:00:05Z' : null,
    duration_ms: 5000,
    summary: 'Read the brief',
    privacy_scope: 'OWNER_VISIBLE',
    ...extra,
  };
}
function work(extra = {}, envelope = {}) {
  return { type: 'selka.work_event.committed', ...envelope, work_event: record(extra) };
}
function owner(seq, at) {
  return { type: 'user.message.committed', seq, at, text: 'go' };
}
function trace(events, nowSeconds = T0 + 60) {
  return plain(UI.deriveWorkTrace(events, nowSeconds * 1000));
}
function lines(result) {
  return result.groups.flatMap((group) => group.lines.map((line) => `${line.tag} ${line.text}`));
}

describe('work records', () => {
  const invalid = [
    ['SUCCEEDED without finished_at', { status: 'SUCCEEDED', finished_at: null }],
    ['PROGRESS with a finished_at', { status: 'PROGRESS', finished_at: '2026-01-01T09:00:05Z' }],
    ['HELD without a reason code', { status: 'HELD' }],
    ['FAILED with a lower-case reason code', { status: 'FAILED', reason_code: 'timeout' }],
    ['a 97-character event id', { event_id: 'e'.repeat(97) }],
    ['event_seq 0', { event_seq: 0 }],
    ['an unknown verb', { verb: 'DANCE' }],
    ['an actor with a blank name', { actor: { kind: 'AGENT', id: 'selka', display_name: ' ' } }],
    ['a blank summary', { summary: ' \n ' }],
    ['a started_at that is no time', { started_at: '2026-02-30T00:00:00Z' }],
    ['a missing member', { target_host: undefined }],
  ];
  for (const [name, change] of invalid) {
    it(`refuses ${name}`, () => {
      const value = record(change);
      for (const key of Object.keys(value)) if (value[key] === undefined) delete value[key];
      assert.equal(UI.normalizeWorkEvent({ work_event: value }), null);
    });
  }
  it('accepts a 96-character id and a held record with its code', () => {
    assert.equal(UI.normalizeWorkEvent(work({ event_id: 'e'.repeat(96) })).id, 'e'.repeat(96));
    assert.equal(UI.normalizeWorkEvent(work({ status: 'HELD', reason_code: 'NEEDS_OWNER' })).reasonCode, 'NEEDS_OWNER');
  });

  it('withholds every detail of restricted work, even under an owner-visible record', () => {
    const normalized = plain(UI.normalizeWorkEvent(work(
      { target_host: 'files.local', metrics: { files_read: 2 }, detail_ref: 'quarry://approval/p-7' },
      { privacy_scope: 'RESTRICTED' },
    )));
    assert.deepEqual(
      [normalized.restricted, normalized.summary, normalized.targetHost, normalized.targetResource, normalized.metricsText, normalized.refs],
      [true, 'Restricted work detail withheld.', null, null, '', []],
    );
    for (const [change, envelope] of [[{ privacy_scope: 'SECRET' }, {}], [{ redacted: true }, {}], [{}, { redacted: true }]]) {
      assert.equal(UI.normalizeWorkEvent(work(change, envelope)).restricted, true);
    }
    assert.equal(UI.normalizeWorkEvent(work({}, { privacy_scope: 'MANOR_VISIBLE' })).restricted, false);
  });

  it('bounds the summary by code points, never splitting a pair', () => {
    assert.equal(UI.normalizeWorkEvent(work({ summary: 'x'.repeat(300) })).summary, `${'x'.repeat(239)}…`);
    const emoji = '😀'.repeat(300);
    const cut = UI.normalizeWorkEvent(work({ summary: emoji })).summary;
    assert.equal(cut, `${'😀'.repeat(239)}…`);
    assert.equal(UI.normalizeWorkEvent(work({ summary: ' a\u0000\u0001b \t\n c ' })).summary, 'a b c');
  });

  it('reads references and metrics', () => {
    const normalized = plain(UI.normalizeWorkEvent(work({
      detail_ref: 'quarry://approval/p-7/',
      receipt_ref: 'quarry://receipt/r 1',
      output_ref: '  ',
      code_ref: { host: 'repo', path: 'src/a.js', start_line: 3, end_line: 3 },
    })));
    assert.deepEqual(normalized.refs, [
      { kind: 'detail', value: 'quarry://approval/p-7/', id: 'p-7' },
      { kind: 'receipt', value: 'quarry://receipt/r 1', id: null },
      { kind: 'code', value: 'repo:src/a.js:L3-L3', id: null },
    ]);
    const metrics = [
      [{ files_changed: 2, bytes_read: 1 }, '2 files changed · 1 byte'],
      [{ tests_failed: 1 }, '0 passed · 1 failed · 0 skipped'],
      [{ items_processed: null, files_read: '3', bytes_written: -1, tests_passed: 1.5 }, '0 items · 3 files'],
    ];
    for (const [value, text] of metrics) assert.equal(UI.normalizeWorkEvent(work({ metrics: value })).metricsText, text);
  });
});

describe('the work trace', () => {
  const started = work({ status: 'STARTED', event_seq: 1, event_id: 'ev-1' });
  const succeeded = work({ status: 'SUCCEEDED', event_seq: 2, event_id: 'ev-2', metrics: { files_read: 1 } });

  it('gives one line per event of an operation until it ends', () => {
    const result = trace([owner(1, T0), started, succeeded, work({ event_seq: 3, event_id: 'ev-3' }), work({ status: 'PROGRESS', finished_at: null, event_seq: 2, event_id: 'ev-4' })]);
    assert.deepEqual(lines(result), ['READ Read the brief', 'READ Read the brief · 1 file']);
    assert.equal(result.lineCount, 2);
    assert.equal(result.groups[0].title, 'Read the brief');
  });

  it('is active while the operation runs and done when it ended', () => {
    const running = trace([owner(1, T0), started], T0 + 60);
    assert.deepEqual([running.status, running.active, running.phase, running.elapsedSeconds], ['active', true, 'Working…', 60]);
    const ended = trace([owner(1, T0), started, succeeded, { type: 'selka.response.committed', at: T0 + 9, text: 'ok' }]);
    assert.deepEqual([ended.status, ended.active, ended.terminal, ended.elapsedSeconds], ['done', false, null, 5]);
  });

  it('keeps waiting for a decided proposal without a receipt', () => {
    const result = trace([
      owner(1, T0),
      { type: 'quarry.proposal.created', proposal_id: 'p-1', at: T0 + 1, payload: { description: 'Send the invoice' } },
      { type: 'quarry.decision.committed', proposal_id: 'p-1', decision: 'approve', at: T0 + 2 },
    ]);
    assert.deepEqual([result.status, result.phase, result.active], ['waiting', WAITING, true]);
    assert.deepEqual(lines(result), ['HOLD Send the invoice']);
  });

  it('holds after a failed receipt until the next owner message', () => {
    const failed = [
      owner(1, T0),
      { type: 'quarry.proposal.created', proposal_id: 'p-1', at: T0 + 1 },
      { type: 'quarry.receipt.committed', proposal_id: 'p-1', receipt_id: 'r-1', status: 'FAILED', at: T0 + 2 },
      { type: 'selka.response.committed', at: T0 + 3, receipt_id: 'r-1', text: 'It failed.' },
    ];
    const held = trace(failed);
    assert.equal(held.status, 'held');
    assert.deepEqual(held.receiptIds, ['r-1']);
    assert.deepEqual(lines(held), ['HOLD Approval requested', 'HOLD Receipt committed · FAILED', 'DONE Response committed with receipt.']);
    assert.equal(held.groups.length, 1);
    assert.equal(trace([...failed, owner(2, T0 + 4)]).status, 'active');
  });

  it('says a failed operation did not finish cleanly', () => {
    const result = trace([owner(1, T0), work({ status: 'FAILED', reason_code: 'DISK_FULL' }), { type: 'selka.response.committed', at: T0 + 9 }]);
    assert.deepEqual([result.status, result.terminal], ['held', 'Work did not finish cleanly.']);
    assert.deepEqual(lines(result), ['READ Read the brief · failed', 'DONE Response committed.']);
  });

  it('joins an approval line to its proposal through its detail reference', () => {
    const result = trace([
      owner(1, T0),
      { type: 'quarry.proposal.created', proposal_id: 'p-7', work_id: 'w-7', at: T0 + 1, payload: { description: 'Pay' } },
      work({ verb: 'APPROVAL', status: 'HELD', reason_code: 'OWNER', finished_at: null, detail_ref: 'quarry://approval/p-7', summary: 'Ask the owner' }),
    ]);
    assert.equal(result.groups.length, 1);
    assert.equal(result.groups[0].id, 'work:w-7');
    assert.deepEqual(result.groups[0].proposalIds, ['p-7']);
    assert.equal(result.groups[0].lines[1].proposalId, 'p-7');
  });

  const entries = [
    { name: 'admission', event: { type: 'selka.continuation.admitted' }, line: 'THINK Work started.', title: 'Work started' },
    { name: 'a route closed', event: { type: 'selka.brain.route_closed', route: 'qim' }, line: 'HOLD Route closed: qim', title: 'Route closed' },
    { name: 'a superseded status approval', event: { type: 'quarry.proposal.superseded', proposal_id: 'p-2', reason: 'ROUTE_CLOSED_SERVICE_TARGET_UNSUPPORTED' }, line: 'HOLD Status request closed; no check ran for that target.', title: 'Status target unsupported' },
    { name: 'a terminal', event: { type: 'selka.turn.superseded' }, line: 'HOLD That queued turn was replaced.', title: 'Turn held' },
    { name: 'an explicit step by alias', event: { type: 'selka.work.step.committed', action: 'tool.Find', title: 'Look', detail: 'in the drawer' }, line: 'SEARCH Look — in the drawer', title: 'Look' },
    { name: 'an explicit completion without a tag', event: { type: 'selka.work.completed', action: 'dance' }, line: 'DONE done committed', title: 'Work completed' },
    { name: 'a redacted explicit step', event: { type: 'quarry.action.committed', verb: 'copy', redacted: true }, line: 'TRANSFER transfer committed · detail withheld', title: 'Manor work' },
    { name: 'a restricted explicit step', event: { type: 'selka.work.item.committed', title: 'Secret', privacy_scope: 'SECRET' }, line: 'RUN Restricted work detail withheld.', title: 'Current turn' },
  ];
  for (const c of entries) {
    it(`shows ${c.name}`, () => {
      const result = trace([owner(1, T0), { at: T0 + 1, ...c.event }]);
      assert.deepEqual(lines(result), [c.line]);
      assert.equal(result.groups[0].title, c.title);
    });
  }

  it('copies a group with its title, or one line without it', () => {
    const result = UI.deriveWorkTrace([owner(1, T0), started, { ...succeeded, proposal_id: 'p-1' }], (T0 + 60) * 1000);
    const group = result.groups[0];
    const label = group.lines[0].timeLabel;
    const second = `[READ] ${label} · Read the brief · 1 file · SUCCEEDED · 5000 ms · proposal p-1`;
    assert.equal(UI.workTraceCopyText(result, { groupId: group.id }), [`Read the brief`, `[READ] ${label} · Read the brief · STARTED · 5000 ms`, second].join('\n'));
    assert.equal(UI.workTraceCopyText(result, { lineId: 'ev-2' }), second);
    assert.equal(UI.workTraceCopyText(result, { lineId: 'nope' }), '');
    assert.equal(UI.workTraceCopyText(null), '');
  });
});

describe('presence', () => {
  const tagged = (tag, extra = {}) => ({ groups: [{ lines: [{ tag: 'READ' }, { tag }] }], lineCount: 2, ...extra });
  const cases = [
    { name: 'an active trace ending in WAIT', trace: tagged('WAIT', { active: true, status: 'active' }), state: 'waiting' },
    { name: 'an active working trace despite an open approval', trace: tagged('READ', { active: true, status: 'active' }), extra: { needs: 2 }, state: 'working' },
    { name: 'an inactive trace with two open approvals', trace: tagged('DONE', { active: false, status: 'done' }), extra: { needs: 2 }, state: 'waiting' },
    { name: 'an inactive done trace', trace: tagged('DONE', { active: false, status: 'done' }), state: 'done' },
    { name: 'a settle', trace: {}, extra: { settle: true }, state: 'done' },
    { name: 'a waiting phase', trace: tagged('READ', { active: true, status: 'active' }), extra: { waitingPhase: 'yes' }, state: 'waiting' },
    { name: 'an empty trace', trace: {}, state: 'rest' },
    { name: 'the trace of no events at all', trace: UI.deriveWorkTrace([], 0), state: 'rest' },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(UI.derivePresenceState(c.trace, c.extra), c.state));
  }
  it('captions each state', () => {
    const captions = [
      [['working', 'read the brief'], 'Working · Read the brief'],
      [['working', ''], 'Working · Manor work'],
      [['working'], 'Working · Manor work'],
      [['working', 'ébauche'], 'Working · Ébauche'],
      [['waiting'], 'Waiting for your decision'],
      [['done'], 'Work complete'],
      [['rest'], 'At rest'],
      [[undefined], 'At rest'],
    ];
    for (const [args, caption] of captions) assert.equal(UI.presenceCaption(...args), caption);
  });
});

describe('the work store', () => {
  function step(seq, extra = {}) {
    return work({ event_seq: seq, event_id: `ev-${seq}`, ...extra });
  }
  function codeOf(act) {
    try {
      act();
      return null;
    } catch (error) {
      return error.message;
    }
  }

  it('refuses in its order', () => {
    const store = UI.createSelkaWorkStore();
    store.ingest(step(2, { status: 'STARTED', finished_at: null }));
    store.ingest(step(3));
    const refusals = [
      [{ type: 'x' }, 'work:invalid_event'],
      [step(3, { event_id: 'ev-new', operation_id: 'op-2' }), 'work:non_monotonic_event_seq'],
      [step(4, { event_id: 'ev-2', operation_id: 'op-2' }), 'work:duplicate_event_id'],
      [step(4), 'work:event_after_terminal_operation'],
    ];
    for (const [event, code] of refusals) assert.equal(codeOf(() => store.ingest(event)), code);
    assert.equal(store.events('turn-1').length, 2);
  });

  it('projects by visibility', () => {
    const store = UI.createSelkaWorkStore();
    store.ingest(step(1, { status: 'STARTED', finished_at: null }));
    store.ingest(step(2, { operation_id: 'op-2', status: 'PROGRESS', finished_at: null }));
    store.ingest(step(3));
    const ids = (visibility) => plain(store.projection('turn-1', visibility).map((r) => r.event_id));
    assert.deepEqual(ids('action'), ['ev-1', 'ev-2', 'ev-3']);
    assert.deepEqual(ids('final'), ['ev-3']);
    assert.deepEqual(ids('batch'), ['ev-2', 'ev-3']);
    assert.equal(codeOf(() => store.projection('turn-1', 'all')), 'work:unknown_visibility');
    assert.equal(store.turnTerminal('turn-1'), false);
    assert.deepEqual(plain(store.events('other')), []);
  });

  function finishedStore() {
    const store = UI.createSelkaWorkStore();
    store.ingest(step(1, { status: 'STARTED', finished_at: null }));
    store.ingest(step(2));
    return store;
  }
  const detached = { dataset: { selkaWorkTurn: 'turn-1' }, isConnected: false, getAttribute: () => null };

  it('refuses a detached uncommitted footer and keeps the records', () => {
    const store = finishedStore();
    assert.equal(codeOf(() => UI.finalizeTurnAfterRender(store, 'turn-1', () => {}, () => detached)), 'conversation:final_footer_not_committed');
    assert.equal(store.events('turn-1').length, 2);
    store.ingest(step(3, { operation_id: 'op-2' }));
  });

  it('retires the turn after a committed footer; later events are refused', () => {
    const store = finishedStore();
    let painted = null;
    const done = UI.finalizeTurnAfterRender(store, 'turn-1', (final) => { painted = plain(final.map((r) => r.event_id)); }, () => ({ turnId: 'turn-1', committed: true }));
    assert.equal(done, true);
    assert.deepEqual(painted, ['ev-2']);
    assert.deepEqual(plain(store.events('turn-1')), []);
    assert.equal(codeOf(() => store.ingest(step(9, { operation_id: 'op-9' }))), 'work:turn_finalized');
  });

  it('refuses a render that feeds the store', () => {
    const store = finishedStore();
    const feed = () => store.ingest(step(3, { operation_id: 'op-2' }));
    assert.equal(codeOf(() => UI.finalizeTurnAfterRender(store, 'turn-1', feed, () => ({ turn_id: 'turn-1', committed: true }))), 'conversation:work_state_changed_during_render');
    const other = finishedStore();
    const feedRunning = () => other.ingest(step(3, { operation_id: 'op-2', status: 'STARTED', finished_at: null }));
    assert.equal(codeOf(() => UI.finalizeTurnAfterRender(other, 'turn-1', feedRunning, () => ({}))), 'conversation:turn_not_terminal');
    assert.equal(store.events('turn-1').length, 3);
  });

  it('finalizes only its own stores, terminal turns and named footers', () => {
    const store = finishedStore();
    const committed = () => ({ turnId: 'turn-1', committed: true });
    const cases = [
      [() => UI.finalizeTurnAfterRender({ ...store }, 'turn-1', () => {}, committed), 'conversation:invalid_finalization'],
      [() => UI.finalizeTurnAfterRender(store, 'turn-1', null, committed), 'conversation:invalid_finalization'],
      [() => UI.finalizeTurnAfterRender(store, 'turn-2', () => {}, committed), 'conversation:turn_not_terminal'],
      [() => UI.finalizeTurnAfterRender(store, 'turn-1', () => {}, () => ({ turnId: 'turn-2', committed: true })), 'conversation:final_footer_not_committed'],
      [() => UI.finalizeTurnAfterRender(store, 'turn-1', () => {}, () => null), 'conversation:final_footer_not_committed'],
    ];
    for (const [act, code] of cases) assert.equal(codeOf(act), code);
    const attributes = { 'data-turn-id': 'turn-1', 'data-committed': 'true' };
    assert.equal(UI.finalizeTurnAfterRender(store, 'turn-1', () => {}, () => ({ getAttribute: (name) => attributes[name] ?? null })), true);
  });
});
