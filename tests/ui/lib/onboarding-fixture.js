'use strict';
// Answers of the onboarding command as the native side writes them (the default record
// with its fixed status fields, changed by the caller where a test needs it), and
// scripted onboarding and local profile commands that keep their records as the native
// side does.

const path = require('node:path');

const onboarding = require('../../../ui/selka-onboarding.js');
const { reject } = require('../harness');

const MACHINE_ID = 'b'.repeat(64);
const PROFILE_SCHEMA = 'ormin.selka.local-profile.v1';
// A fixed moment for a page's injected clock and the scripted store's completion.
const NOW = 1_800_000_000_000;

function record({ generation = 0, phase = 'machine', sub = 'identity', completed = false, completedAt = null, preferences = {} } = {}) {
  return {
    schema: onboarding.SCHEMA,
    generation,
    phase,
    sub,
    completed,
    completed_at_ms: completedAt,
    preferences: Object.assign(onboarding.defaults(), preferences),
  };
}

function answer(options = {}) {
  return {
    ok: true,
    authority: 'NOT_GRANTED',
    completion_scope: 'LOCAL_PREFERENCES_ONLY',
    connection_status: 'NOT_CONNECTED',
    data: record(options),
    machine_id: MACHINE_ID,
    protection: 'UNVERIFIED',
    protection_gate: 'HOLD',
  };
}

// The onboarding store as the native command keeps it: generation checks, merge, reopen.
function scriptedStore() {
  const store = { record: record(), sent: [], completedAt: NOW };
  store.handle = ({ request }) => {
    store.sent.push(JSON.parse(JSON.stringify(request)));
    const current = store.record;
    if (request.op === 'get') return Object.assign(answer(), { data: JSON.parse(JSON.stringify(current)) });
    if (request.expected_generation !== current.generation) throw reject('ONBOARDING_STALE_GENERATION');
    if (request.op === 'save') {
      store.record = Object.assign({}, current, {
        generation: current.generation + 1,
        phase: request.phase,
        sub: request.sub,
        completed: false,
        completed_at_ms: null,
        preferences: Object.assign({}, current.preferences, request.preferences),
      });
    } else if (request.op === 'complete') {
      if (current.phase !== 'welcome' || current.sub !== 'review') throw reject('ONBOARDING_REVIEW_REQUIRED');
      if (!current.completed) {
        store.record = Object.assign({}, current, { generation: current.generation + 1, completed: true, completed_at_ms: store.completedAt });
      }
    }
    return Object.assign(answer(), { data: JSON.parse(JSON.stringify(store.record)) });
  };
  return store;
}

function scriptedProfile() {
  const profile = { generation: 0, permission: 'UNSET', sources: [], sent: [], override: null };
  const data = () => ({
    schema: PROFILE_SCHEMA,
    permission_version: 'local-profile-consent-v1',
    generation: profile.generation,
    permission: profile.permission,
    sources: profile.sources.map((source) => Object.assign({}, source)),
    profile: { name: null, place: null, family: [], interests: [], payments: [], events: [], projects: [], timezones: [] },
    last_refresh: null,
  });
  profile.handle = ({ request }) => {
    profile.sent.push(JSON.parse(JSON.stringify(request)));
    return profile.override ? profile.override(request) : profile.answer(request);
  };
  profile.answer = (request) => {
    if (request.op !== 'get') {
      if (request.expected_generation !== profile.generation) throw reject('LOCAL_PROFILE_STALE_GENERATION');
      profile.generation += 1;
      if (request.op === 'allow') profile.permission = 'ALLOW';
      if (request.op === 'deny') profile.permission = 'DENY';
      if (request.op === 'select_source') {
        profile.sources.push({ id: 'c'.repeat(64), label: path.basename(request.path), path: request.path, kind: 'directory', enabled: true, observations: [] });
      }
    }
    return { ok: true, authority: 'LOCAL_READ_ONLY', connection_status: 'LOCAL_ONLY', data: data() };
  };
  return profile;
}

// The commands the walk-through calls, answered by a scripted store and profile that
// `reset(options)` makes anew (the store holding the record `options` describe). The core
// status answers with `machine` when one is given; else the harness's own completed setup
// answers it.
function scriptedWorld({ machine } = {}) {
  const world = { store: null, profile: null };
  world.reset = (options) => {
    world.store = scriptedStore();
    world.profile = scriptedProfile();
    if (options) world.store.record = record(options);
    return world;
  };
  world.commands = {
    selka_onboarding: (args) => world.store.handle(args),
    selka_local_profile: (args) => world.profile.handle(args),
  };
  if (machine !== undefined) world.commands.selka_core_request = () => ({ ok: true, core: { machine } });
  return world.reset();
}

module.exports = { MACHINE_ID, NOW, PROFILE_SCHEMA, answer, record, scriptedProfile, scriptedStore, scriptedWorld };
