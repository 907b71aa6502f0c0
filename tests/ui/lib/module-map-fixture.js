'use strict';
// What the module map is given, as the native side and the Manor give it: rows of the
// module list answer and committed work events of an agent's task.

const fs = require('node:fs');
const path = require('node:path');

const LIST_SCHEMA = 'SELKA_SKYWEAVE_REGISTRY_V1';

// A list row of a sealed, started module (digest `digit` × 64); `extra` replaces members
// of the row, `manifest` members of its manifest. The manifest names the row's version.
function moduleRow(id, digit, extra = {}, manifest = {}) {
  const sha = extra.module_sha256 ?? digit.repeat(64);
  const version = extra.module_version ?? '1.0.0';
  return {
    module_id: id,
    module_sha256: sha,
    module_version: version,
    state: 'READY',
    health: 'RUNNING',
    instance: 1,
    hash_verified: true,
    permissions_bound: true,
    manifest_status: 'VERIFIED',
    service_pid: null,
    manifest: { module_id: id, module_sha256: sha, module_version: version, authority_effect: 'NONE', ...manifest },
    ...extra,
  };
}

const moduleList = (...modules) => ({ schema: LIST_SCHEMA, modules });

// A shipped module as the registry lists it: sealed, bound and running, with the entry
// points and files its manifest template (under modules/) declares.
function shippedModuleRow(id, template, digit) {
  const manifest = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'modules', template), 'utf8'));
  const files = Object.fromEntries(Object.keys(manifest.files).map((file) => [file, digit.repeat(64)]));
  return moduleRow(id, digit, { module_version: manifest.module_version }, { entrypoints: manifest.entrypoints, files });
}

// The two shipped modules, weather and clocks, as the registry lists them.
const shippedModules = () =>
  moduleList(
    shippedModuleRow('selka.weather', 'selka.weather.module.json.in', 'b'),
    shippedModuleRow('selka.clocks', 'selka.clocks.module.json', 'c'),
  );

// A committed work event of the agent "scout" in conversation c-1, turn t-1; `work`
// replaces members of the work event, `outer` members of the hub event.
function workEvent(seq, operation, status, work = {}, outer = {}) {
  return {
    stream_seq: seq,
    type: 'selka.work_event.committed',
    work_event: {
      schema: 'SELKA_WORK_EVENT_V1',
      conversation_id: 'c-1',
      turn_id: 't-1',
      operation_id: operation,
      parent_operation_id: 'op-0',
      actor: { kind: 'AGENT', id: 'scout', display_name: 'Scout' },
      verb: 'READ',
      status,
      privacy_scope: 'OWNER_VISIBLE',
      receipt_ref: `rcpt-${operation}`,
      ...work,
    },
    ...outer,
  };
}

// The lane id the map gives an operation of workEvent.
const laneId = (operation) => JSON.stringify(['c-1', 't-1', operation]);

module.exports = { moduleRow, moduleList, shippedModules, workEvent, laneId };
