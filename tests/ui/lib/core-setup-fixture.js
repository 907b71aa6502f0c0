'use strict';
// Core setup answers as the native side gives them, for page tests: a computer whose
// setup is complete, with the two shipped modules reviewed.
//
//   const { completedCore, coreAnswer } = require('../lib/core-setup-fixture.js');
//   coreAnswer(completedCore())   // {ok: true, core}, the selka_core_request reply

const CLOCKS_SHA = 'a'.repeat(64);
const WEATHER_SHA = 'b'.repeat(64);

function shippedRecord(id, sha, permissions) {
  return {
    module_id: id,
    display_name: id,
    module_version: '1.0.0',
    module_sha256: sha,
    permissions,
    asset_count: 3,
    verified: true,
  };
}

function completedCore() {
  return {
    schema: 'SELKA_CORE_ONBOARDING_V1',
    phase: 'COMPLETE',
    complete: true,
    machine: {
      os: 'linux',
      os_version: null,
      architecture: 'x86_64',
      cpu_model: null,
      logical_cpus: 4,
      memory_bytes: 8589934592,
      display_available: true,
      display_backend: 'x11',
      gpus: [],
    },
    array: { mode: 'LOCAL_ONLY', devices: [] },
    bundled: [
      shippedRecord('selka.clocks', CLOCKS_SHA, ['clocks.local_store']),
      shippedRecord('selka.weather', WEATHER_SHA, ['weather.local_profile', 'weather.provider_after_owner_enable']),
    ],
  };
}

function coreAnswer(core) {
  return { ok: true, core };
}

module.exports = { completedCore, coreAnswer, shippedRecord, CLOCKS_SHA, WEATHER_SHA };
