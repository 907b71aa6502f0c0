'use strict';
// Answers of the local profile command as the view expects them: one enabled source
// "People" (id "src") and one disabled source "Old" (id "off"), each observed once.

const SCHEMA = 'ormin.selka.local-profile.v1';
const SHA = 'a'.repeat(64);
const OBSERVED = 1765700000;

function source(id, label, enabled, path = `/home/owner/${id}`) {
  return {
    id,
    label,
    path,
    kind: 'file',
    enabled,
    observations: [{ sha256: SHA, record_ref: 'people.json', parser: 'json-v1', observed_at: OBSERVED }],
  };
}

// A fact backed `count` times by the source `sourceId`.
function fact(id, value, sourceId = 'src', count = 1, recordRef = 'people.json') {
  const provenance = Array.from({ length: count }, () => ({
    source_id: sourceId,
    source_sha256: SHA,
    record_ref: recordRef,
    parser: 'json-v1',
    observed_at: OBSERVED,
  }));
  return { id, value, status: 'DERIVED', provenance };
}

function emptyProfile() {
  return { name: null, place: null, family: [], interests: [], payments: [], events: [], projects: [], timezones: [] };
}

function answer({ permission = 'ALLOW', generation = 1 } = {}) {
  const profile = emptyProfile();
  profile.name = fact('name', 'Ada');
  return {
    ok: true,
    data: {
      schema: SCHEMA,
      permission_version: 'local-profile-consent-v1',
      generation,
      permission,
      sources: [source('src', 'People', true), source('off', 'Old', false)],
      profile,
      last_refresh: {
        status: 'READY',
        observed_at: OBSERVED,
        files_read: 2,
        bytes_read: 300,
        records_read: 5,
        skipped: 0,
        limits: [],
      },
    },
  };
}

function payments(count) {
  return Array.from({ length: count }, (_, index) =>
    fact(`pay${index}`, { title: `Bill ${index}`, due_date: '2026-01-15', amount: '10', currency: 'EUR', status: 'RECORDED' }),
  );
}

module.exports = { SCHEMA, SHA, OBSERVED, answer, fact, payments, source };
