'use strict';
// The first-contact and morning views' pure parts: the names a completed onboarding record
// gives, and the morning checks over a workspace.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const firstContact = require('../../../ui/first-contact.js');
const morning = require('../../../ui/morning-wake.js');
const { answer } = require('../lib/onboarding-fixture.js');

describe('the names of a completed record', () => {
  const completed = (preferences) => answer({ phase: 'welcome', sub: 'review', completed: true, completedAt: 1, preferences });
  const cases = [
    ['a completed record', completed({ user_name: ' Robin ', selka_name: 'Wren', pronouns: 'SHE' }), { user_name: 'Robin', selka_name: 'Wren', pronouns: 'SHE' }],
    ['a blank assistant name is Selka', completed({ selka_name: '  ' }), { user_name: '', selka_name: 'Selka', pronouns: 'THEY' }],
    ['unknown pronouns are THEY', completed({ pronouns: 'IT' }), { user_name: '', selka_name: 'Selka', pronouns: 'THEY' }],
    ['a record not yet completed gives none', answer(), null],
    ['a refused answer gives none', { ok: false, error: 'ONBOARDING_STORE_BUSY' }, null],
    ['another schema gives none', Object.assign(completed({}), { data: Object.assign(completed({}).data, { schema: 'x' }) }), null],
  ];
  for (const [name, given, expected] of cases) {
    it(name, () => assert.deepEqual(firstContact.namesOf(given), expected, name));
  }
});

describe('the morning checks', () => {
  const model = {
    summarizeLife: () => ({
      reminders: { label: '2 reminders', items: [{}, {}] },
      todos: { label: 'Not connected', items: [] },
      alerts: { label: '0 alerts', items: [] },
    }),
  };
  const cases = [
    ['a ready workspace', model, { availability: 'READY' }, ['pass', 'attention', 'pass', 'attention']],
    ['a stale workspace gives no rows', model, { availability: 'STALE' }, []],
    ['no workspace gives no rows', model, null, []],
    ['no model gives no rows', null, { availability: 'READY' }, []],
  ];
  for (const [name, hub, workspace, results] of cases) {
    it(name, () => assert.deepEqual(morning.checks(hub, workspace).map((row) => row.result), results, name));
  }
});
