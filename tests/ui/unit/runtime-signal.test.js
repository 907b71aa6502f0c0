'use strict';
// The runtime signal of runtime-signal.js: wire validation of events and render
// acknowledgements, the checks against the state, the section reductions (roll-up,
// supersession, cache holes, exact acknowledged ids), the scheduler over a simulated
// clock, the projection of Manor events, and the immutability of every state.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');

const window = loadScript('runtime-signal.js');
const S = window.OrminSelkaSignals;

const DEVICE = 'desktop-test';
const HASH = 'a'.repeat(64);

function deepFreeze(value) {
  if (value !== null && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}

// A valid runtime event at `seq`; `change` overrides members (signal members merge).
function ev(seq, change = {}) {
  const { signal, ...rest } = change;
  return {
    schema: 'SELKA_RUNTIME_EVENT_V1',
    event_id: `ev-${seq}`,
    event_seq: seq,
    recorded_at_ns: `${1760000000 + seq}000000000`,
    selka_person_id: 'local',
    selka_lineage_id: 'local',
    tessil_cell_id: 'local',
    install_id: 'local',
    event_type: 'test.event',
    subject: { kind: 'TEST', subject_id: `subject-${seq}` },
    commit: { state: 'COMMITTED', receipt_id: `receipt-${seq}`, receipt_sha256: HASH },
    supersedes_event_id: null,
    signal: {
      eligible: true,
      priority: 'NEW_INFORMATION',
      attention_class: 'UNSEEN_UPDATE',
      section_targets: ['WORK'],
      surface_targets: [],
      dedup_key: `dedup-${seq}`,
      ...signal,
    },
    payload_ref: { object_id: `object-${seq}`, content_sha256: HASH },
    ...rest,
  };
}

function ack(section, events, change = {}) {
  const seqs = events.map((event) => event.event_seq);
  const through = seqs.length > 0 ? Math.max(...seqs) : 0;
  return {
    schema: 'SELKA_RENDER_ACK_V1',
    section_id: section,
    ack_id: `ack-${section}-${through}`,
    client_id: 'client-1',
    device_id: DEVICE,
    selka_person_id: 'local',
    route_id: 'route-1',
    render_state: 'PAINTED',
    visible: true,
    document_visible: true,
    render_generation: 1,
    rendered_from_seq: seqs.length > 0 ? Math.min(...seqs) : 0,
    rendered_through_seq: through,
    section_head_at_render: through,
    acknowledged_at_ns: '1760000100000000000',
    committed_event_ids: events.map((event) => event.event_id),
    ...change,
  };
}

// Applies one action to a deep-frozen state and proves the input unchanged.
function step(state, action, label) {
  const before = JSON.stringify(state);
  const result = S.apply(deepFreeze(state), deepFreeze(action));
  assert.equal(JSON.stringify(state), before, `${label}: the input state changed`);
  return result;
}

function accept(state, action, label = action.type) {
  const result = step(state, action, label);
  assert.ok(result.ok, `${label}: refused ${JSON.stringify(result.issues)}`);
  return result.value;
}

function refuse(state, action, label = action.type) {
  const result = step(state, action, label);
  assert.equal(result.ok, false, `${label}: accepted`);
  return plain(result.issues);
}

function codes(issues) {
  return issues.map((entry) => entry.code);
}

function ingestAll(state, events) {
  return events.reduce((next, event) => accept(next, { type: 'INGEST_EVENT', event }, event.event_id), state);
}

// A state showing `section` at generation 1, document visible, route "route-1".
function painted(state, section) {
  let next = accept(state, { type: 'SET_PRESENTATION', document_visible: true, active_section_id: section, route_id: 'route-1' });
  next = accept(next, { type: 'REGISTER_RENDER_GENERATION', section_id: section, generation: 1 });
  return next;
}

function fresh(identity) {
  return S.createState(DEVICE, undefined, identity);
}

function view(state, section) {
  return plain(S.getSignalView(state, section));
}

describe('the global', () => {
  it('is the one window global the script adds, frozen, and the module export', () => {
    assert.deepEqual(publishedGlobals(window), ['OrminSelkaSignals']);
    assert.ok(Object.isFrozen(S));
    const exported = require(path.join(uiDir(), 'runtime-signal.js'));
    assert.deepEqual(Object.keys(exported), Object.keys(S));
    assert.equal(typeof globalThis.OrminSelkaSignals, 'undefined');
  });

  it('holds the section, priority and policy tables, frozen', () => {
    assert.deepEqual(plain(S.ALL_SECTIONS), [
      'TODAY', 'HOME', 'WORK', 'LIFE', 'SELKA',
      'LIFE_FUN', 'LIFE_NEEDS_EYE', 'LIFE_KIDS', 'SELKA_TODAY', 'SELKA_CONVERSATION', 'SELKA_CONSCIOUSNESS',
    ]);
    assert.equal(S.SECTION_PARENT.LIFE_KIDS, 'LIFE');
    assert.deepEqual(plain(S.DEFAULT_POLICY), {
      schema: 'SELKA_RUNTIME_SIGNAL_POLICY_V1',
      signal_interval_ms: 8000,
      signal_duration_ms: 720,
      signal_min_gap_ms: 900,
      max_consecutive_noncritical_signals: 3,
      today_cross_section_ack: false,
    });
    for (const name of ['ROOT_SECTIONS', 'SUBSECTIONS', 'ALL_SECTIONS', 'SECTION_PARENT', 'SECTION_CHILDREN', 'PRIORITIES', 'ATTENTION_CLASSES', 'DEFAULT_POLICY', 'MANOR_SIGNAL_RULES']) {
      assert.ok(Object.isFrozen(S[name]), name);
    }
  });

  it('answers the small helpers', () => {
    const cases = [
      { name: 'root of a child', got: S.rootForSection('SELKA_TODAY'), expected: 'SELKA' },
      { name: 'a root is its own', got: S.rootForSection('WORK'), expected: 'WORK' },
      { name: 'unknown section', got: S.rootForSection('NOWHERE'), expected: null },
      { name: 'CRITICAL before AMBIENT', got: S.comparePriority('CRITICAL', 'AMBIENT'), expected: -6 },
      { name: 'nanoseconds "0"', got: S.isSelkaNs('0'), expected: true },
      { name: 'nanoseconds with a leading zero', got: S.isSelkaNs('01'), expected: false },
      { name: 'nanoseconds as a number', got: S.isSelkaNs(5), expected: false },
      { name: 'nowNs is nanoseconds', got: S.isSelkaNs(S.nowNs()) && S.nowNs().endsWith('000000'), expected: true },
      { name: 'roll-up targets the root', got: S.eventTargetsSection(ev(1, { signal: { section_targets: ['LIFE_KIDS'] } }), 'LIFE'), expected: true },
      { name: 'roll-up is no direct target', got: S.eventDirectlyTargets(ev(1, { signal: { section_targets: ['LIFE_KIDS'] } }), 'LIFE'), expected: false },
      { name: 'a root never targets its child', got: S.eventTargetsSection(ev(1, { signal: { section_targets: ['LIFE'] } }), 'LIFE_KIDS'), expected: false },
      { name: 'ineligible is not signalable', got: S.isSignalable(ev(1, { signal: { eligible: false } })), expected: false },
      { name: 'reduced motion is STILL', got: S.effectiveMotionMode({ motion_mode: 'ALIVE', prefers_reduced_motion: true }), expected: 'STILL' },
    ];
    for (const c of cases) assert.deepEqual(c.got, c.expected, c.name);
  });
});

describe('wire validation', () => {
  it('reports every event fault in table order', () => {
    const bad = {
      schema: 'OTHER', event_id: '', event_seq: 0, recorded_at_ns: '007', selka_person_id: '', selka_lineage_id: 1,
      tessil_cell_id: null, install_id: '', event_type: '', subject: [], commit: { state: 'DRAFT', receipt_id: '', receipt_sha256: 'A'.repeat(64) },
      supersedes_event_id: '', evidence_class: 3,
      signal: { eligible: 'yes', priority: 'LOUD', attention_class: 'SHOUT', section_targets: ['today'], surface_targets: [1], dedup_key: '' },
      payload_ref: { content_sha256: 'abc' },
    };
    assert.deepEqual(codes(plain(S.validateRuntimeEvent(bad).issues)), [
      'SCHEMA_INVALID', 'EVENT_ID_INVALID', 'EVENT_SEQ_INVALID', 'TIMESTAMP_INVALID',
      'REQUIRED_STRING_INVALID', 'REQUIRED_STRING_INVALID', 'REQUIRED_STRING_INVALID', 'REQUIRED_STRING_INVALID', 'REQUIRED_STRING_INVALID',
      'SUBJECT_INVALID', 'EVENT_NOT_COMMITTED', 'RECEIPT_ID_INVALID', 'RECEIPT_HASH_INVALID', 'SUPERSEDES_INVALID', 'EVIDENCE_CLASS_INVALID',
      'SIGNAL_ELIGIBILITY_INVALID', 'PRIORITY_INVALID', 'ATTENTION_CLASS_INVALID', 'SECTION_TARGET_INVALID', 'SURFACE_TARGET_INVALID',
      'DEDUP_KEY_INVALID', 'PAYLOAD_HASH_INVALID',
    ]);
    assert.deepEqual(plain(S.validateRuntimeEvent(bad).issues)[4], { code: 'REQUIRED_STRING_INVALID', path: '$.selka_person_id', message: 'selka_person_id is required.' });
  });

  it('checks each event member alone', () => {
    const cases = [
      { name: 'valid', value: ev(1), expected: [] },
      { name: 'not an object: alone', value: [ev(1)], expected: [['EVENT_NOT_OBJECT', '$']] },
      { name: 'null: alone', value: null, expected: [['EVENT_NOT_OBJECT', '$']] },
      { name: 'commit not an object skips its members', value: ev(1, { commit: null }), expected: [['COMMIT_INVALID', '$.commit']] },
      { name: 'signal a list skips its members', value: { ...ev(1), signal: [] }, expected: [['SIGNAL_INVALID', '$.signal']] },
      { name: 'payload missing', value: { ...ev(1), payload_ref: undefined }, expected: [['PAYLOAD_REF_INVALID', '$.payload_ref']] },
      { name: 'unsafe sequence', value: ev(2 ** 53), expected: [['EVENT_SEQ_INVALID', '$.event_seq']] },
      { name: 'supersedes absent is fine', value: (({ supersedes_event_id, ...rest }) => rest)(ev(1)), expected: [] },
      { name: 'evidence class absent is fine', value: ev(1, { evidence_class: 'X' }), expected: [] },
      { name: 'uncommitted', value: ev(1, { commit: { state: 'PROPOSED', receipt_id: 'r', receipt_sha256: HASH } }), expected: [['EVENT_NOT_COMMITTED', '$.commit.state']] },
    ];
    for (const c of cases) {
      const result = plain(S.validateRuntimeEvent(c.value));
      const got = result.ok ? [] : result.issues.map((entry) => [entry.code, entry.path]);
      assert.deepEqual(got, c.expected, c.name);
    }
  });

  it('checks render acknowledgements', () => {
    const good = ack('WORK', [ev(1)]);
    const cases = [
      { name: 'valid', value: good, expected: [] },
      { name: 'not an object: alone', value: 'ack', expected: ['ACK_NOT_OBJECT'] },
      {
        name: 'every member fault in order',
        value: {
          schema: 'X', section_id: 'NOWHERE', ack_id: '', client_id: '', device_id: '', selka_person_id: '', route_id: '',
          render_state: 'DRAFT', visible: false, document_visible: 'true', render_generation: -1, rendered_from_seq: 1.5,
          rendered_through_seq: '3', section_head_at_render: null, acknowledged_at_ns: 12, committed_event_ids: [1],
        },
        expected: [
          'SCHEMA_INVALID', 'SECTION_INVALID', 'ACK_IDENTITY_INVALID', 'ACK_IDENTITY_INVALID', 'ACK_IDENTITY_INVALID',
          'ACK_IDENTITY_INVALID', 'ACK_IDENTITY_INVALID', 'ACK_NOT_PAINTED', 'SECTION_NOT_VISIBLE', 'DOCUMENT_NOT_VISIBLE',
          'INTEGER_INVALID', 'INTEGER_INVALID', 'INTEGER_INVALID', 'INTEGER_INVALID', 'TIMESTAMP_INVALID', 'ACK_EVENT_IDS_INVALID',
        ],
      },
      { name: 'repeated ids', value: { ...good, committed_event_ids: ['a', 'a'] }, expected: ['ACK_EVENT_IDS_DUPLICATE'] },
      { name: 'non-string ids', value: { ...good, committed_event_ids: ['a', null, 'a'] }, expected: ['ACK_EVENT_IDS_INVALID'] },
      { name: 'ids not a list', value: { ...good, committed_event_ids: 'a' }, expected: ['ACK_EVENT_IDS_INVALID'] },
    ];
    for (const c of cases) {
      const result = plain(S.validateRenderAck(c.value));
      assert.deepEqual(result.ok ? [] : codes(result.issues), c.expected, c.name);
    }
  });

  it('refuses malformed actions with their codes', () => {
    const state = fresh();
    const cases = [
      { name: 'generation of unknown section', action: { type: 'REGISTER_RENDER_GENERATION', section_id: 'X', generation: 1 }, expected: ['SECTION_UNKNOWN'] },
      { name: 'negative generation', action: { type: 'REGISTER_RENDER_GENERATION', section_id: 'WORK', generation: -1 }, expected: ['RENDER_GENERATION_INVALID'] },
      { name: 'tick at NaN', action: { type: 'SCHEDULER_TICK', now_ms: NaN }, expected: ['SCHEDULER_TIME_INVALID'] },
      { name: 'tick below zero', action: { type: 'SCHEDULER_TICK', now_ms: -1 }, expected: ['SCHEDULER_TIME_INVALID'] },
      { name: 'signal ended at Infinity', action: { type: 'SIGNAL_ENDED', section_id: 'WORK', ended_at_ms: Infinity }, expected: ['SIGNAL_END_TIME_INVALID'] },
      { name: 'ingest without an event', action: { type: 'INGEST_EVENT' }, expected: ['EVENT_NOT_OBJECT'] },
      { name: 'ack without an ack', action: { type: 'APPLY_RENDER_ACK' }, expected: ['ACK_NOT_OBJECT'] },
    ];
    for (const c of cases) assert.deepEqual(codes(refuse(state, c.action, c.name)), c.expected, c.name);
    const moved = accept(state, { type: 'REGISTER_RENDER_GENERATION', section_id: 'WORK', generation: 4 });
    assert.deepEqual(refuse(moved, { type: 'REGISTER_RENDER_GENERATION', section_id: 'WORK', generation: 3 }), [
      { code: 'STALE_RENDER_GENERATION', path: '$.generation', message: 'Render generation cannot move backwards.' },
    ]);
    assert.equal(accept(state, { type: 'UNKNOWN_ACTION' }), state);
  });
});

describe('events against the state', () => {
  it('takes the identity scope from the bound identity, then the stream, then the first event', () => {
    const cases = [
      { name: 'bound person', state: fresh({ selka_person_id: 'ada' }), event: ev(1), expected: [['EVENT_PERSON_MISMATCH', '$.selka_person_id']] },
      { name: 'bound lineage', state: fresh({ selka_lineage_id: 'line-a' }), event: ev(1), expected: [['EVENT_SCOPE_MISMATCH', '$.selka_lineage_id']] },
      { name: 'no scope yet', state: fresh(), event: ev(1, { install_id: 'other' }), expected: [] },
      { name: 'stream shows the install', state: ingestAll(fresh(), [ev(1)]), event: ev(2, { install_id: 'other' }), expected: [['EVENT_SCOPE_MISMATCH', '$.install_id']] },
      {
        name: 'first event when no stream identity',
        state: { ...ingestAll(fresh(), [ev(1)]), stream_identity: null },
        event: ev(2, { tessil_cell_id: 'other', selka_person_id: 'other' }),
        expected: [['EVENT_PERSON_MISMATCH', '$.selka_person_id'], ['EVENT_SCOPE_MISMATCH', '$.tessil_cell_id']],
      },
      { name: 'bound beats stream', state: ingestAll(fresh({ install_id: 'local' }), [ev(1)]), event: ev(2), expected: [] },
    ];
    for (const c of cases) {
      const got = plain(S.validateEventAgainstState(c.state, c.event)).map((entry) => [entry.code, entry.path]);
      assert.deepEqual(got, c.expected, c.name);
    }
  });

  it('refuses a changed event under a known id or sequence, also against persisted boundaries', () => {
    const base = ingestAll(fresh(), [ev(3)]);
    // A rebuilt cache: the events are gone, the head and its hole survive.
    const rebuilt = { ...base, events: [] };
    const cases = [
      { name: 'same id, other priority', state: base, event: ev(3, { signal: { priority: 'CRITICAL' } }), expected: [['EVENT_IDENTITY_CONFLICT', 'Existing event_id resolves to different event identity.']] },
      { name: 'same sequence, other id', state: base, event: ev(3, { event_id: 'other' }), expected: [['EVENT_SEQUENCE_CONFLICT', 'event_seq is already owned by another event.']] },
      { name: 'replay', state: base, event: ev(3), expected: [] },
      { name: 'boundary owns the sequence', state: rebuilt, event: ev(3, { event_id: 'other' }), expected: [['EVENT_SEQUENCE_CONFLICT', 'A persisted boundary owns this sequence with another event ID.']] },
      { name: 'boundary owns the id', state: rebuilt, event: ev(4, { event_id: 'ev-3' }), expected: [['EVENT_IDENTITY_CONFLICT', 'A persisted boundary owns this event ID at another sequence.']] },
      { name: 'the boundary event returns', state: rebuilt, event: ev(3), expected: [] },
    ];
    for (const c of cases) {
      const got = plain(S.validateEventAgainstState(c.state, c.event)).map((entry) => [entry.code, entry.message]);
      assert.deepEqual(got, c.expected, c.name);
    }
  });
});

describe('scenarios', () => {
  it('a projected proposal at seq 7, replayed, then another id at 7', () => {
    const proposal = S.projectManorEvent({ type: 'quarry.proposal.created', seq: 7, at: 1760000000.5, proposal_id: 'p-1' });
    const state = accept(fresh(), { type: 'INGEST_EVENT', event: proposal });
    for (const section of ['TODAY', 'WORK']) {
      assert.equal(state.sections[section].signal_state, 'NEEDS_USER', section);
      assert.deepEqual(view(state, section), {
        available: true, pending: true, priority: 'NEEDS_USER', attention_class: 'ACTION_REQUIRED', unseen_count: 1,
        oldest_unseen_seq: 7, newest_unseen_seq: 7, static_marker_required: false,
      }, section);
    }
    assert.equal(state.sections.HOME.signal_state, 'QUIET');
    assert.deepEqual(plain(state.sections.WORK.head), { event_seq: 7, event_id: 'manor:7:quarry.proposal.created', advanced_at_ns: '1760000000500000000' });
    assert.deepEqual(plain(state.stream_identity), { selka_person_id: 'local', selka_lineage_id: 'local', tessil_cell_id: 'local', install_id: 'local' });
    assert.equal(accept(state, { type: 'INGEST_EVENT', event: proposal }), state, 'a replay changes nothing');
    const other = { ...proposal, event_id: 'manor:7:quarry.other' };
    assert.deepEqual(codes(refuse(state, { type: 'INGEST_EVENT', event: other })), ['EVENT_SEQUENCE_CONFLICT']);
  });

  it('rolls a child up into its root, quieted only by the child', () => {
    const kid = ev(5, { signal: { section_targets: ['LIFE_KIDS'] } });
    const state = ingestAll(fresh({ client_id: 'client-1' }), [kid]);
    const cases = [
      { name: 'acknowledged in the child', section: 'LIFE_KIDS', expected: { LIFE_KIDS: false, LIFE: false } },
      { name: 'acknowledged in the root only', section: 'LIFE', expected: { LIFE_KIDS: true, LIFE: true } },
    ];
    assert.equal(state.sections.LIFE.signal_state, 'UPDATE_PENDING');
    for (const c of cases) {
      const shown = c.section === 'LIFE_KIDS' ? accept(painted(state, 'LIFE'), { type: 'REGISTER_RENDER_GENERATION', section_id: 'LIFE_KIDS', generation: 1 }) : painted(state, 'LIFE');
      const next = accept(shown, { type: 'APPLY_RENDER_ACK', ack: ack(c.section, [kid]) }, c.name);
      for (const [section, pending] of Object.entries(c.expected)) {
        assert.equal(view(next, section).pending, pending, `${c.name}: ${section}`);
      }
    }
  });

  it('never makes ineligible or uncommitted events pending', () => {
    const cases = [
      { name: 'ineligible', event: ev(1, { signal: { eligible: false } }) },
    ];
    for (const c of cases) {
      const state = ingestAll(fresh(), [c.event]);
      assert.equal(view(state, 'WORK').pending, false, c.name);
      assert.equal(state.sections.WORK.head.event_seq, 0, c.name);
    }
    const uncommitted = ev(2, { commit: { state: 'PROPOSED', receipt_id: 'r', receipt_sha256: HASH } });
    assert.deepEqual(codes(refuse(fresh(), { type: 'INGEST_EVENT', event: uncommitted })), ['EVENT_NOT_COMMITTED']);
    assert.deepEqual(plain(S.effectivePendingEvents(fresh(), 'WORK')), []);
  });

  it('lowers a superseded call to action to news, still pending until seen', () => {
    const subject = { kind: 'PROPOSAL', subject_id: 'p-9' };
    const asked = ev(1, { subject, signal: { attention_class: 'ACTION_REQUIRED' } });
    const cases = [
      { name: 'same subject supersedes', later: ev(2, { subject, supersedes_event_id: 'ev-1' }), expected: 'NEW_INFORMATION' },
      { name: 'other subject does not', later: ev(2, { subject: { kind: 'PROPOSAL', subject_id: 'p-8' }, supersedes_event_id: 'ev-1' }), expected: 'NEEDS_USER' },
      { name: 'ineligible later does not', later: ev(2, { subject, supersedes_event_id: 'ev-1', signal: { eligible: false } }), expected: 'NEEDS_USER' },
    ];
    for (const c of cases) {
      const state = ingestAll(fresh(), [asked, c.later]);
      const first = state.events.find((event) => event.event_id === 'ev-1');
      assert.equal(S.effectiveEventPriority(state, first), c.expected, c.name);
      assert.equal(view(state, 'WORK').priority, c.expected, c.name);
      assert.deepEqual(plain(S.effectivePendingEvents(state, 'WORK')).map((event) => event.event_seq), c.later.signal.eligible ? [1, 2] : [1], c.name);
    }
    const blocked = ingestAll(fresh(), [ev(1, { signal: { priority: 'AMBIENT', attention_class: 'BLOCKED' } })]);
    assert.equal(blocked.sections.WORK.signal_state, 'BLOCKED');
  });

  it('keeps a cache hole UNAVAILABLE and refuses acknowledgements until the event returns', () => {
    const head = ev(3);
    const base = painted(ingestAll(fresh(), [head]), 'WORK');
    // A rebuilt cache without the head event: the next change of events sees the hole.
    const rebuilt = accept({ ...base, events: [] }, { type: 'INGEST_EVENT', event: ev(1, { signal: { eligible: false } }) });
    assert.equal(rebuilt.sections.WORK.signal_state, 'UNAVAILABLE');
    assert.deepEqual(view(rebuilt, 'WORK'), {
      available: false, pending: false, priority: null, attention_class: null, unseen_count: 0,
      oldest_unseen_seq: null, newest_unseen_seq: null, static_marker_required: true,
    });
    assert.deepEqual(plain(rebuilt.sections.WORK.cache_missing_boundaries).map((c) => c.event_id), ['ev-3']);
    const serialized = JSON.parse(JSON.stringify(rebuilt));
    assert.deepEqual(codes(refuse(serialized, { type: 'APPLY_RENDER_ACK', ack: ack('WORK', [], { rendered_through_seq: 0 }) })), ['ACK_CACHE_INCOMPLETE']);
    const returned = accept(serialized, { type: 'INGEST_EVENT', event: head });
    assert.equal(returned.sections.WORK.cache_missing_boundaries.length, 0);
    assert.equal(view(returned, 'WORK').available, true);
    accept(returned, { type: 'APPLY_RENDER_ACK', ack: ack('WORK', [head]) });
  });

  it('refuses acknowledgements that do not fit the state', () => {
    const events = [ev(3), ev(4), ev(5)];
    const state = painted(ingestAll(fresh({ client_id: 'client-1' }), events), 'WORK');
    const hidden = accept(state, { type: 'SET_PRESENTATION', document_visible: false, active_section_id: 'WORK' });
    const cases = [
      { name: 'a gap names seq 4', state, ack: ack('WORK', [events[0], events[2]]), expected: [['RENDER_ACK_GAP', 'Missing relevant event ev-4 (seq 4).']] },
      { name: 'hidden document', state: hidden, ack: ack('WORK', events), expected: [['DOCUMENT_HIDDEN', 'Hidden document cannot advance seen state.']] },
      { name: 'old generation', state, ack: ack('WORK', events, { render_generation: 0 }), expected: [['STALE_RENDER_GENERATION', 'ACK does not match the current render generation.']] },
      { name: 'other device', state, ack: ack('WORK', events, { device_id: 'desktop-other' }), expected: [['ACK_DEVICE_MISMATCH', 'Render ACK does not belong to this local device.']] },
      { name: 'other person', state, ack: ack('WORK', events, { selka_person_id: 'other' }), expected: [['ACK_PERSON_MISMATCH', "Render ACK does not belong to the session's identity scope."]] },
      { name: 'other client', state, ack: ack('WORK', events, { client_id: 'client-2' }), expected: [['ACK_CLIENT_MISMATCH', 'Render ACK does not belong to the bound client.']] },
      { name: 'other route', state, ack: ack('WORK', events, { route_id: 'route-2' }), expected: [['ACK_ROUTE_MISMATCH', 'Render ACK does not match the active route.']] },
      { name: 'section not shown', state, ack: ack('HOME', [], { render_generation: 0 }), expected: [['SECTION_NOT_ACTIVE', 'Only the active section (or a child it painted) may acknowledge rendering.']] },
      { name: 'range reversed', state, ack: ack('WORK', events, { rendered_from_seq: 6 }), expected: [['ACK_RANGE_INVALID', 'rendered_from_seq cannot exceed rendered_through_seq.'], ['ACK_EVENT_OUTSIDE_RANGE', 'Event ev-3 lies outside the ACK range.'], ['ACK_EVENT_OUTSIDE_RANGE', 'Event ev-4 lies outside the ACK range.'], ['ACK_EVENT_OUTSIDE_RANGE', 'Event ev-5 lies outside the ACK range.']] },
      { name: 'beyond its rendered head', state, ack: ack('WORK', events, { section_head_at_render: 4 }), expected: [['ACK_EXCEEDS_RENDER_HEAD', 'ACK claims content newer than its rendered head.']] },
      { name: 'a head not known', state, ack: ack('WORK', events, { section_head_at_render: 9 }), expected: [['ACK_FUTURE_HEAD', 'ACK references a section head not known locally.']] },
      { name: 'unknown id', state, ack: ack('WORK', events, { committed_event_ids: ['ev-3', 'ev-4', 'ev-5', 'ghost'] }), expected: [['ACK_EVENT_NOT_FOUND', 'Unknown acknowledged event ghost.']] },
      { name: 'a partial ack ending at a relevant event', state, ack: ack('WORK', [events[0]], { section_head_at_render: 5 }), expected: [] },
    ];
    for (const c of cases) {
      const result = step(c.state, { type: 'APPLY_RENDER_ACK', ack: c.ack }, c.name);
      const got = result.ok ? [] : plain(result.issues).map((entry) => [entry.code, entry.message]);
      assert.deepEqual(got, c.expected, c.name);
    }
    const mixed = painted(ingestAll(fresh(), [ev(3), ev(4, { signal: { section_targets: ['HOME'] } }), ev(5)]), 'WORK');
    const mixedCases = [
      { name: 'an event of another section', ack: ack('WORK', [ev(3), ev(4)], { section_head_at_render: 5 }), expected: [['ACK_EVENT_WRONG_SECTION', 'Event ev-4 is not relevant to WORK.'], ['ACK_BOUNDARY_NOT_RELEVANT_EVENT', 'Seen cursor may terminate only at a relevant event.']] },
      { name: 'ending between relevant events', ack: ack('WORK', [ev(3)], { rendered_through_seq: 4, section_head_at_render: 5 }), expected: [['ACK_BOUNDARY_NOT_RELEVANT_EVENT', 'Seen cursor may terminate only at a relevant event.']] },
    ];
    for (const c of mixedCases) {
      assert.deepEqual(refuse(mixed, { type: 'APPLY_RENDER_ACK', ack: c.ack }, c.name).map((entry) => [entry.code, entry.message]), c.expected, c.name);
    }
  });

  it('moves seen by the exact acknowledged ids, never by a high-water mark', () => {
    const state = painted(ingestAll(fresh(), [ev(3), ev(5)]), 'WORK');
    const seen = accept(state, { type: 'APPLY_RENDER_ACK', ack: ack('WORK', [ev(3), ev(5)]) });
    assert.deepEqual(plain(seen.sections.WORK.seen.person), { event_seq: 5, event_id: 'ev-5', advanced_at_ns: '1760000100000000000' });
    assert.deepEqual(plain(seen.sections.WORK.seen.devices[DEVICE]), plain(seen.sections.WORK.seen.person));
    assert.equal(seen.sections.WORK.signal_state, 'QUIET');
    // A late arrival beneath the seen cursor is still news.
    const late = accept(seen, { type: 'INGEST_EVENT', event: ev(4) });
    assert.deepEqual(plain(late.sections.WORK.pending), { count: 1, highest_priority: 'NEW_INFORMATION', oldest_unseen_seq: 4, newest_unseen_seq: 4 });
    assert.equal(late.sections.WORK.head.event_seq, 5);
    const closed = accept(late, { type: 'APPLY_RENDER_ACK', ack: ack('WORK', [ev(4)], { rendered_through_seq: 5, section_head_at_render: 5 }) });
    assert.equal(closed.sections.WORK.seen.person.event_seq, 5, 'only the set changes');
    assert.equal(closed.sections.WORK.signal_state, 'QUIET');
  });

  it('syncs a person seen cursor only onto a known relevant event', () => {
    const state = ingestAll(fresh(), [ev(3), ev(4, { signal: { section_targets: ['HOME'] } }), ev(5)]);
    const cases = [
      { name: 'unknown section', section: 'X', cursor: { event_seq: 3, event_id: 'ev-3' }, expected: ['SECTION_UNKNOWN'] },
      { name: 'malformed', section: 'WORK', cursor: { event_seq: -1, event_id: null }, expected: ['CURSOR_INVALID'] },
      { name: 'bad time', section: 'WORK', cursor: { event_seq: 3, event_id: 'ev-3', advanced_at_ns: '1.5' }, expected: ['CURSOR_INVALID'] },
      { name: 'past the head', section: 'WORK', cursor: { event_seq: 6, event_id: 'ev-6' }, expected: ['SEEN_EXCEEDS_HEAD'] },
      { name: 'names no relevant event', section: 'WORK', cursor: { event_seq: 4, event_id: 'ev-4' }, expected: ['SEEN_SYNC_BOUNDARY_INVALID'] },
      { name: 'wrong id at a relevant sequence', section: 'WORK', cursor: { event_seq: 3, event_id: 'ev-x' }, expected: ['SEEN_SYNC_BOUNDARY_INVALID'] },
      { name: 'a relevant event', section: 'WORK', cursor: { event_seq: 3, event_id: 'ev-3', advanced_at_ns: '5' }, expected: [] },
      { name: 'not ahead is ignored', section: 'WORK', cursor: { event_seq: 0, event_id: null }, expected: [] },
    ];
    for (const c of cases) {
      assert.deepEqual(codes(plain(S.validatePersonSeenSync(state, c.section, c.cursor))), c.expected, c.name);
    }
    const synced = accept(state, { type: 'SYNC_PERSON_SEEN', section_id: 'WORK', cursor: { event_seq: 3, event_id: 'ev-3', advanced_at_ns: '5' } });
    assert.deepEqual(plain(synced.sections.WORK.seen.person), { event_seq: 3, event_id: 'ev-3', advanced_at_ns: '5' });
    assert.deepEqual(plain(S.effectivePendingEvents(synced, 'WORK')).map((event) => event.event_id), ['ev-5']);
    assert.equal(accept(synced, { type: 'SYNC_PERSON_SEEN', section_id: 'WORK', cursor: { event_seq: 3, event_id: 'ev-3' } }), synced);
  });
});

describe('the scheduler', () => {
  // Sections pending at the given priorities, visible, no signal yet.
  function pendingState(entries, policy) {
    let state = S.createState(DEVICE, policy);
    entries.forEach(([section, priority], at) => {
      state = accept(state, { type: 'INGEST_EVENT', event: ev(at + 1, { signal: { section_targets: [section], priority } }) });
    });
    return state;
  }
  // Ticks through a simulated clock and lists which section started at which time.
  function run(state, times) {
    const starts = [];
    for (const now of times) {
      const next = accept(state, { type: 'SCHEDULER_TICK', now_ms: now });
      const active = next.scheduler.active_signal;
      if (active && active !== state.scheduler.active_signal) starts.push([active.section_id, now]);
      state = next;
    }
    return { state, starts };
  }
  const clock = (until, every = 100) => Array.from({ length: until / every + 1 }, (_, at) => at * every);

  it('keeps the gap and the interval, yields after three, and lets CRITICAL repeat', () => {
    const cases = [
      {
        name: 'one section: 720 ms signal, then 8,000 ms from its end',
        entries: [['WORK', 'NEW_INFORMATION']],
        until: 18000,
        expected: [['WORK', 0], ['WORK', 8800], ['WORK', 17600]],
      },
      {
        name: 'two sections: the 900 ms global gap',
        entries: [['WORK', 'NEEDS_USER'], ['HOME', 'NEW_INFORMATION']],
        until: 2000,
        expected: [['WORK', 0], ['HOME', 1700]],
      },
      {
        name: 'three in a row yield to the never-served candidate',
        entries: [['WORK', 'NEEDS_USER'], ['HOME', 'AMBIENT']],
        policy: { signal_interval_ms: 0 },
        until: 6500,
        expected: [['WORK', 0], ['WORK', 1700], ['WORK', 3400], ['HOME', 5100]],
      },
      {
        name: 'the least recently served alternate',
        entries: [['WORK', 'NEEDS_USER'], ['HOME', 'AMBIENT'], ['SELKA', 'AMBIENT']],
        policy: { signal_interval_ms: 0 },
        until: 13000,
        expected: [['WORK', 0], ['WORK', 1700], ['WORK', 3400], ['HOME', 5100], ['WORK', 6800], ['WORK', 8500], ['WORK', 10200], ['SELKA', 11900]],
      },
      {
        name: 'CRITICAL repeats',
        entries: [['WORK', 'CRITICAL'], ['HOME', 'AMBIENT']],
        policy: { signal_interval_ms: 0 },
        until: 7000,
        expected: [['WORK', 0], ['WORK', 1700], ['WORK', 3400], ['WORK', 5100], ['WORK', 6800]],
      },
    ];
    for (const c of cases) {
      const { starts } = run(pendingState(c.entries, c.policy), clock(c.until));
      assert.deepEqual(starts, c.expected, c.name);
    }
  });

  it('starts nothing while hidden or still, and ends a signal on losing eligibility', () => {
    const base = pendingState([['WORK', 'NEW_INFORMATION']]);
    const started = accept(base, { type: 'SCHEDULER_TICK', now_ms: 100 });
    assert.deepEqual(plain(started.scheduler.active_signal), { section_id: 'WORK', priority: 'NEW_INFORMATION', started_at_ms: 100, ends_at_ms: 820 });
    const cases = [
      { name: 'reduced motion', action: { type: 'SET_REDUCED_MOTION', reduced: true }, marker: true },
      { name: 'still motion mode', action: { type: 'SET_MOTION_MODE', mode: 'STILL' }, marker: true },
      { name: 'hidden document', action: { type: 'SET_PRESENTATION', document_visible: false, active_section_id: null }, marker: false },
    ];
    for (const c of cases) {
      const next = accept(started, c.action, c.name);
      assert.equal(next.scheduler.active_signal, null, c.name);
      assert.equal(next.scheduler.last_signal_ended_at_ms.WORK, 820, c.name);
      assert.equal(next.scheduler.last_global_signal_ended_at_ms, 820, c.name);
      assert.equal(view(next, 'WORK').pending, true, c.name);
      assert.equal(view(next, 'WORK').static_marker_required, c.marker, c.name);
      assert.equal(run(next, clock(20000, 1000)).starts.length, 0, c.name);
    }
    const calm = accept(started, { type: 'SET_MOTION_MODE', mode: 'ALIVE' });
    assert.notEqual(calm.scheduler.active_signal, null, 'ALIVE keeps the signal');
    const ended = accept(started, { type: 'SIGNAL_ENDED', section_id: 'WORK', ended_at_ms: 500 });
    assert.equal(ended.scheduler.last_signal_ended_at_ms.WORK, 500);
    assert.equal(accept(started, { type: 'SIGNAL_ENDED', section_id: 'HOME', ended_at_ms: 500 }), started);
  });
});

describe('projectManorEvent', () => {
  it('projects every rule of the table', () => {
    const cases = [
      ['quarry.proposal.created', ['TODAY', 'WORK'], 'NEEDS_USER', 'ACTION_REQUIRED'],
      ['quarry.receipt.committed', ['TODAY', 'WORK'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['work.step', ['TODAY', 'WORK'], 'ACTIVE_WORK', 'UNSEEN_UPDATE'],
      ['selka.work.started', ['TODAY', 'WORK'], 'ACTIVE_WORK', 'UNSEEN_UPDATE'],
      ['life.kids.note', ['TODAY', 'LIFE_KIDS'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['life.eye.alert', ['TODAY', 'LIFE_NEEDS_EYE'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['life.fun.plan', ['TODAY', 'LIFE_FUN'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['life.other', ['TODAY', 'LIFE'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['home.bill', ['TODAY', 'HOME'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['lumecrest.dawn', ['TODAY', 'SELKA_TODAY'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['selka.reflection.saved', ['TODAY', 'SELKA_TODAY'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['selka.response.committed', ['SELKA_CONVERSATION'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['selka.brain.route_closed', ['SELKA_CONVERSATION'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'],
      ['receipt.issued', ['TODAY'], 'AMBIENT', 'INFORMATIONAL'],
    ];
    for (const [type, sections, priority, attention] of cases) {
      const projected = plain(S.projectManorEvent({ type, seq: 9 }));
      assert.deepEqual(
        [projected.signal.section_targets, projected.signal.priority, projected.signal.attention_class],
        [sections, priority, attention],
        type
      );
      assert.ok(S.validateRuntimeEvent(projected).ok, type);
    }
  });

  it('builds the whole runtime event', () => {
    assert.deepEqual(plain(S.projectManorEvent({ type: 'quarry.proposal.created', seq: 7, at: 1760000000.5, proposal_id: 'p-1' })), {
      schema: 'SELKA_RUNTIME_EVENT_V1',
      event_id: 'manor:7:quarry.proposal.created',
      event_seq: 7,
      recorded_at_ns: '1760000000500000000',
      selka_person_id: 'local',
      selka_lineage_id: 'local',
      tessil_cell_id: 'local',
      install_id: 'local',
      event_type: 'quarry.proposal.created',
      subject: { kind: 'MANOR_EVENT', subject_id: 'p-1' },
      commit: { state: 'COMMITTED', receipt_id: 'journal', receipt_sha256: '0'.repeat(64) },
      evidence_class: 'CLIENT_PROJECTION',
      supersedes_event_id: null,
      signal: {
        eligible: true, priority: 'NEEDS_USER', attention_class: 'ACTION_REQUIRED', section_targets: ['TODAY', 'WORK'],
        surface_targets: [], dedup_key: 'quarry.proposal.created',
      },
      payload_ref: { object_id: 'journal:7', content_sha256: '0'.repeat(64) },
    });
  });

  it('gives null or the fallbacks for the edges', () => {
    const cases = [
      { name: 'user message', event: { type: 'user.message.committed', seq: 3 }, expected: null },
      { name: 'continuation', event: { type: 'selka.continuation.admitted', seq: 3 }, expected: null },
      { name: 'waiting human', event: { type: 'selka.waiting_human', seq: 3 }, expected: null },
      { name: 'no sequence', event: { type: 'home.bill' }, expected: null },
      { name: 'sequence 0', event: { type: 'home.bill', seq: 0 }, expected: null },
      { name: 'a fractional seq, no stream_seq', event: { type: 'home.bill', seq: 1.5 }, expected: null },
      { name: 'no rule', event: { type: 'desktop.route.consent', seq: 3 }, expected: null },
      { name: 'not an object', event: [1], expected: null },
      { name: 'no type', event: { seq: 3 }, expected: null },
      { name: 'stream_seq when seq is missing', event: { type: 'home.bill', stream_seq: 4 }, expected: 'manor:4:home.bill|0|4' },
      { name: 'turn id as subject', event: { type: 'work.x', seq: 5, turn_id: 't-1', at: 'soon' }, expected: 'manor:5:work.x|0|t-1' },
      { name: 'whole microseconds', event: { type: 'work.x', seq: 6, at: 1.0000005 }, expected: 'manor:6:work.x|1000001000|6' },
    ];
    for (const c of cases) {
      const projected = S.projectManorEvent(c.event);
      const got = projected === null ? null : `${projected.event_id}|${projected.recorded_at_ns}|${projected.subject.subject_id}`;
      assert.equal(got, c.expected, c.name);
    }
  });
});

describe('immutability', () => {
  it('returns frozen states and leaves every input as it was, accepted or refused', () => {
    const start = fresh();
    assert.ok(Object.isFrozen(start) && Object.isFrozen(start.sections.WORK.seen));
    // step() deep-freezes each input and compares it before and after.
    let state = ingestAll(start, [ev(1), ev(2, { signal: { section_targets: ['LIFE_KIDS'] } })]);
    state = painted(state, 'WORK');
    state = accept(state, { type: 'APPLY_RENDER_ACK', ack: ack('WORK', [ev(1)]) });
    refuse(state, { type: 'INGEST_EVENT', event: ev(1, { event_type: 'changed' }) });
    refuse(state, { type: 'APPLY_RENDER_ACK', ack: ack('WORK', [ev(1)], { render_generation: 7 }) });
    state = accept(state, { type: 'SCHEDULER_TICK', now_ms: 0 });
    state = accept(state, { type: 'SET_REDUCED_MOTION', reduced: true });
    assert.ok(Object.isFrozen(state.events) && Object.isFrozen(state.events[0].signal));
    assert.ok(Object.isFrozen(state.scheduler.last_signal_ended_at_ms));
    assert.equal(start.events.length, 0);
  });
});
