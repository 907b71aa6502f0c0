'use strict';
// The module map's pure members: what a module list answer lets the map claim of each
// module (`observe`, `stages`) and which hub events make a helper lane
// (`laneProjection`), with the receipt shown only where privacy and redaction allow.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

const window = loadScript('selka-module-skyweave.js');
const { SelkaModuleSkyweave } = window;
const { observe, laneProjection, stages } = SelkaModuleSkyweave;

const { moduleList, moduleRow, workEvent } = require('../lib/module-map-fixture.js');

const CLOCKS_SHA = 'a'.repeat(64);
const WEATHER_SHA = 'b'.repeat(64);
const INCOMPLETE = 'Verification, permission binding or health is incomplete';

// A list row of the clocks module, sealed and started; `extra` replaces members of the
// row, `manifest` members of its manifest.
const row = (extra = {}, manifest = {}) => moduleRow(extra.module_id ?? 'selka.clocks', 'a', extra, manifest);
const list = moduleList;
const seen = (document) => plain(observe(document));
const only = (document) => {
  const result = seen(document);
  assert.equal(result.error, '', JSON.stringify(result));
  assert.equal(result.modules.length, 1);
  return result.modules[0];
};

describe('module map, pure members', () => {
  it('publishes one frozen global', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaModuleSkyweave']);
    assert.ok(Object.isFrozen(SelkaModuleSkyweave));
  });

  it('voids the whole list for a missing list or an invalid or repeated id', () => {
    const cases = [
      { name: 'no document', document: null, error: 'Module registry unavailable' },
      { name: 'no modules member', document: { schema: 'SELKA_SKYWEAVE_REGISTRY_V1' }, error: 'Module registry unavailable' },
      { name: 'modules not a list', document: { modules: {} }, error: 'Module registry unavailable' },
      { name: 'a repeated id', document: list(row(), row({ state: 'AVAILABLE' })), error: 'Module registry identity is invalid' },
      { name: 'an id outside the selka namespace', document: list(row({ module_id: 'other.clocks' })), error: 'Module registry identity is invalid' },
      { name: 'an id with a capital', document: list(row({ module_id: 'selka.Clocks' })), error: 'Module registry identity is invalid' },
      { name: 'an id starting with a digit', document: list(row({ module_id: 'selka.1clocks' })), error: 'Module registry identity is invalid' },
      { name: 'an id that is not text', document: list(row({ module_id: 7 })), error: 'Module registry identity is invalid' },
      { name: 'a row that is not an object', document: list(row(), 'selka.weather'), error: 'Module registry identity is invalid' },
      { name: 'the registry hold document', document: { schema: 'SELKA_SKYWEAVE_REGISTRY_V1', modules: [], health: 'HOLD', error: 'JOURNAL_BUSY' }, error: '' },
    ];
    for (const c of cases) assert.deepEqual(seen(c.document), { modules: [], error: c.error }, c.name);
  });

  it('claims a connection only for a sealed, bound and running module', () => {
    const cases = [
      { name: 'ready and running', row: row(), want: { state: 'READY', sealed: true, bound: true, connected: true, reason: '' } },
      { name: 'active and running', row: row({ state: 'ACTIVE' }), want: { state: 'ACTIVE', sealed: true, bound: true, connected: true, reason: '' } },
      { name: 'ready with recovery required', row: row({ health: 'RECOVERY_REQUIRED' }),
        want: { state: 'HOLD', sealed: true, bound: true, connected: false, reason: INCOMPLETE } },
      { name: 'active with permissions not bound', row: row({ state: 'ACTIVE', permissions_bound: false }),
        want: { state: 'HOLD', sealed: true, bound: false, connected: false, reason: INCOMPLETE } },
      { name: 'ready with its hash unverified', row: row({ hash_verified: false }),
        want: { state: 'HOLD', sealed: false, bound: false, connected: false, reason: INCOMPLETE } },
      { name: 'ready with a manifest for another build', row: row({}, { module_sha256: WEATHER_SHA }),
        want: { state: 'HOLD', sealed: false, bound: false, connected: false, reason: INCOMPLETE } },
      { name: 'ready with a manifest for another module', row: row({}, { module_id: 'selka.weather' }),
        want: { state: 'HOLD', sealed: false, bound: false, connected: false, reason: INCOMPLETE } },
      { name: 'ready with a digest in capitals', row: row({ module_sha256: CLOCKS_SHA.toUpperCase() }),
        want: { state: 'HOLD', sealed: false, bound: false, connected: false, reason: INCOMPLETE } },
      { name: 'ready without a manifest', row: row({ manifest: undefined }),
        want: { state: 'HOLD', sealed: false, bound: false, connected: false, reason: INCOMPLETE } },
      { name: 'bound, sealed', row: row({ state: 'BOUND', permissions_bound: false, health: 'STOPPED' }),
        want: { state: 'BOUND', sealed: true, bound: true, connected: false, reason: '' } },
      { name: 'bound, not sealed', row: row({ state: 'BOUND', permissions_bound: false, hash_verified: false }),
        want: { state: 'BOUND', sealed: false, bound: false, connected: false, reason: '' } },
      { name: 'quiet, bound but not connected', row: row({ state: 'QUIET' }),
        want: { state: 'QUIET', sealed: true, bound: true, connected: false, reason: '' } },
      { name: 'an unknown state', row: row({ state: 'SUMMONED' }),
        want: { state: 'HOLD', sealed: true, bound: true, connected: false, reason: 'Stage evidence unavailable in this native registry' } },
      { name: 'no state at all', row: row({ state: undefined }),
        want: { state: 'HOLD', sealed: true, bound: true, connected: false, reason: 'Stage evidence unavailable in this native registry' } },
      { name: 'held by the host before setup', row: row({ state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE', lifecycle_state: 'READY', permissions_bound: false }),
        want: { state: 'HOLD', sealed: true, bound: false, connected: false, reason: 'CORE_SETUP_INCOMPLETE' } },
    ];
    for (const c of cases) {
      const { state, sealed, bound, connected, reason } = only(list(c.row));
      assert.deepEqual({ state, sealed, bound, connected, reason }, c.want, c.name);
    }
  });

  it('takes version, authority, health and instance from the manifest and the row', () => {
    const cases = [
      { name: 'all present', row: row({ module_version: '0.9.0' }, { module_version: '1.0.0' }),
        want: { version: '1.0.0', authority: 'NONE', health: 'RUNNING', instance: 1 } },
      { name: 'no manifest', row: row({ manifest: undefined, manifest_status: 'HOLD', module_version: '1.2.1', instance: 0, health: 'AVAILABLE' }),
        want: { version: '1.2.1', authority: 'UNKNOWN', health: 'AVAILABLE', instance: 0 } },
      { name: 'nothing to tell', row: row({ manifest: undefined, module_version: undefined, instance: undefined, health: undefined }),
        want: { version: '', authority: 'UNKNOWN', health: 'UNKNOWN', instance: null } },
    ];
    for (const c of cases) {
      const { version, authority, health, instance } = only(list(c.row));
      assert.deepEqual({ version, authority, health, instance }, c.want, c.name);
    }
  });

  it('lists the eleven stages with what the registry vouches for in each state', () => {
    const U = 'UNAVAILABLE';
    const O = 'OBSERVED';
    const N = 'NOT_OBSERVED';
    // Statuses of M00 … M10.
    const cases = [
      { name: 'available', row: row({ state: 'AVAILABLE', hash_verified: false, permissions_bound: false }), want: [O, U, N, N, N, U, U, N, N, N, N] },
      { name: 'verified, sealed', row: row({ state: 'VERIFIED', permissions_bound: false }), want: [N, U, O, N, N, U, U, N, N, N, N] },
      { name: 'verified, not sealed', row: row({ state: 'VERIFIED', hash_verified: false, permissions_bound: false }), want: [N, U, N, N, N, U, U, N, N, N, N] },
      { name: 'permissions', row: row({ state: 'PERMISSIONS', permissions_bound: false }), want: [N, U, O, O, N, U, U, N, N, N, N] },
      { name: 'bound, sealed', row: row({ state: 'BOUND', permissions_bound: false }), want: [N, U, O, N, O, U, U, N, N, N, N] },
      { name: 'bound, not sealed', row: row({ state: 'BOUND', hash_verified: false, permissions_bound: false }), want: [N, U, N, N, N, U, U, N, N, N, N] },
      { name: 'ready and running', row: row(), want: [N, U, O, N, O, U, U, O, N, N, N] },
      { name: 'active and running', row: row({ state: 'ACTIVE' }), want: [N, U, O, N, O, U, U, N, O, N, N] },
      { name: 'quiet', row: row({ state: 'QUIET' }), want: [N, U, O, N, O, U, U, N, N, O, N] },
      { name: 'disconnected', row: row({ state: 'DISCONNECTED', permissions_bound: false }), want: [N, U, O, N, N, U, U, N, N, N, O] },
      { name: 'ready, held for its health', row: row({ health: 'HOLD' }), want: [N, U, O, N, O, U, U, N, N, N, N] },
    ];
    const codes = ['M00', 'M01', 'M02', 'M03', 'M04', 'M05', 'M06', 'M07', 'M08', 'M09', 'M10'];
    const names = ['AVAILABLE', 'SUMMONED', 'VERIFIED', 'PERMISSIONS', 'BOUND', 'SYNAPSE', 'INDEXING', 'READY', 'ACTIVE', 'QUIET', 'DISCONNECTED'];
    for (const c of cases) {
      const list11 = plain(stages(only(list(c.row))));
      assert.deepEqual(list11.map((stage) => stage.code), codes, c.name);
      assert.deepEqual(list11.map((stage) => stage.name), names, c.name);
      assert.deepEqual(list11.map((stage) => stage.status), c.want, c.name);
    }
  });

  it('words each stage by its evidence', () => {
    const details = plain(stages(only(list(row())))).map((stage) => `${stage.code} ${stage.detail}`);
    assert.deepEqual(details, [
      'M00 Not observed in the current snapshot',
      'M01 Unavailable · no native stage evidence',
      'M02 Observed · package digest matches its declaration',
      'M03 Not observed in the current snapshot',
      'M04 Observed · native package permission binding',
      'M05 Unavailable · no native stage evidence',
      'M06 Unavailable · no native stage evidence',
      'M07 Observed · current native lifecycle',
      'M08 Not observed in the current snapshot',
      'M09 Not observed in the current snapshot',
      'M10 Not observed in the current snapshot',
    ]);
  });
});

// Operation op-1 of the agent "scout", started, at stream position 5.
const taskEvent = (work = {}, outer = {}) => workEvent(5, 'op-1', 'STARTED', work, outer);

describe('module map, helper lanes', () => {
  it('makes a lane of an agent task event', () => {
    assert.deepEqual(plain(laneProjection(taskEvent())), {
      id: '["c-1","t-1","op-1"]',
      seq: 5,
      status: 'STARTED',
      verb: 'READ',
      actor: 'scout',
      parent: 'op-0',
      receipt: 'rcpt-op-1',
    });
    // The id is the JSON text of the three ids, so no id can pose as two others.
    assert.equal(laneProjection(taskEvent({ conversation_id: 'c","t' })).id, '["c\\",\\"t","t-1","op-1"]');
  });

  it('refuses every event that is not an agent task of the work event contract', () => {
    const withoutWork = (key) => {
      const event = taskEvent();
      delete event.work_event[key];
      return event;
    };
    const cases = [
      { name: 'not an object', event: 'event' },
      { name: 'no stream sequence', event: taskEvent({}, { stream_seq: undefined }) },
      { name: 'stream sequence 0', event: taskEvent({}, { stream_seq: 0 }) },
      { name: 'stream sequence as text', event: taskEvent({}, { stream_seq: '5' }) },
      { name: 'stream sequence beyond safe integers', event: taskEvent({}, { stream_seq: 2 ** 53 }) },
      { name: 'stream sequence with a fraction', event: taskEvent({}, { stream_seq: 5.5 }) },
      { name: 'another event type', event: taskEvent({}, { type: 'selka.response.committed' }) },
      { name: 'no work event', event: taskEvent({}, { work_event: undefined }) },
      { name: 'another schema', event: taskEvent({ schema: 'SELKA_WORK_EVENT_V2' }) },
      { name: 'a human actor', event: taskEvent({ actor: { kind: 'HUMAN', id: 'owner' } }) },
      { name: 'a service actor', event: taskEvent({ actor: { kind: 'SERVICE', id: 'relay' } }) },
      { name: 'Selka herself', event: taskEvent({ actor: { kind: 'AGENT', id: 'selka' } }) },
      { name: 'an agent without an id', event: taskEvent({ actor: { kind: 'AGENT' } }) },
      { name: 'an agent with a blank id', event: taskEvent({ actor: { kind: 'AGENT', id: '  ' } }) },
      { name: 'no actor', event: taskEvent({ actor: null }) },
      { name: 'no conversation', event: withoutWork('conversation_id') },
      { name: 'a blank turn', event: taskEvent({ turn_id: ' ' }) },
      { name: 'no operation', event: withoutWork('operation_id') },
      { name: 'no parent operation', event: taskEvent({ parent_operation_id: null }) },
      { name: 'an empty verb', event: taskEvent({ verb: '' }) },
      { name: 'a held status', event: taskEvent({ status: 'HELD' }) },
      { name: 'a status in lower case', event: taskEvent({ status: 'started' }) },
    ];
    for (const c of cases) assert.equal(laneProjection(c.event), null, c.name);
  });

  it('keeps the receipt reference only where privacy and redaction allow', () => {
    const cases = [
      { name: 'owner visible', event: taskEvent(), receipt: 'rcpt-op-1' },
      { name: 'Manor visible', event: taskEvent({ privacy_scope: 'MANOR_VISIBLE' }), receipt: 'rcpt-op-1' },
      { name: 'the event in the same scope', event: taskEvent({}, { privacy_scope: 'OWNER_VISIBLE' }), receipt: 'rcpt-op-1' },
      { name: '256 characters', event: taskEvent({ receipt_ref: 'r'.repeat(256) }), receipt: 'r'.repeat(256) },
      { name: 'restricted work', event: taskEvent({ privacy_scope: 'RESTRICTED' }), receipt: null },
      { name: 'secret work', event: taskEvent({ privacy_scope: 'SECRET' }), receipt: null },
      { name: 'no scope on the work', event: taskEvent({ privacy_scope: undefined }), receipt: null },
      { name: 'a restricted event', event: taskEvent({}, { privacy_scope: 'RESTRICTED' }), receipt: null },
      { name: 'an event scope of null', event: taskEvent({}, { privacy_scope: null }), receipt: null },
      { name: 'redacted work', event: taskEvent({ redacted: true }), receipt: null },
      { name: 'a redacted event', event: taskEvent({}, { redacted: true }), receipt: null },
      { name: 'no reference', event: taskEvent({ receipt_ref: undefined }), receipt: null },
      { name: 'a blank reference', event: taskEvent({ receipt_ref: '   ' }), receipt: null },
      { name: '257 characters', event: taskEvent({ receipt_ref: 'r'.repeat(257) }), receipt: null },
      { name: 'a reference that is not text', event: taskEvent({ receipt_ref: { id: 'rcpt-1' } }), receipt: null },
    ];
    for (const c of cases) {
      const lane = laneProjection(c.event);
      assert.notEqual(lane, null, c.name);
      assert.equal(lane.receipt, c.receipt, c.name);
    }
  });
});
