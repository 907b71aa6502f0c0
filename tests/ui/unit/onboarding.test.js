'use strict';
// The onboarding walk-through's pure core: the screens of each phase, where a stored
// screen resumes, the default preferences, the record's admission, the step order and
// the list rules.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const onboarding = require('../../../ui/selka-onboarding.js');
const { answer } = require('../lib/onboarding-fixture.js');

const UNSUPPORTED = 'Unsupported native onboarding state.';
const withPrefs = (preferences) => Object.assign(onboarding.defaults(), preferences);

describe('the screens of each phase', () => {
  const all = ['I-00', 'I-01', 'I-02', 'I-03', 'I-04', 'I-05', 'I-06', 'I-08', 'I-09', 'I-10', 'I-11'];
  const withoutMachine = all.filter((screen) => screen !== 'I-03');
  const cases = [
    ['you with NOT_NOW: welcome and profile', 'you', { human_intro: 'NOT_NOW' }, ['welcome', 'profile']],
    ['you with YES adds main and about', 'you', { human_intro: 'YES' }, ['welcome', 'main', 'about', 'profile']],
    ['you while UNSET shows every screen', 'you', {}, ['welcome', 'main', 'about', 'profile']],
    ['intelligence thinking ONLINE drops I-03', 'intelligence', { thinking: 'ONLINE' }, withoutMachine],
    ['intelligence thinking unset drops I-03', 'intelligence', {}, withoutMachine],
    ['intelligence thinking LOCAL keeps I-03', 'intelligence', { thinking: 'LOCAL' }, all],
    ['intelligence thinking BOTH keeps I-03', 'intelligence', { thinking: 'BOTH' }, all],
    ['machine', 'machine', {}, ['identity']],
    ['selka', 'selka', {}, ['meet', 'identity', 'protection']],
    ['mail', 'mail', {}, ['main']],
    ['people', 'people', {}, ['main']],
    ['trust never shows the vault', 'trust', {}, ['main']],
    ['welcome', 'welcome', {}, ['review']],
  ];
  for (const [name, phase, preferences, screens] of cases) {
    it(name, () => assert.deepEqual(onboarding.subs(phase, withPrefs(preferences)), screens, name));
  }

  it('intelligenceSteps follows thinking', () => {
    assert.deepEqual(onboarding.intelligenceSteps(withPrefs({ thinking: 'BOTH' })), all);
    assert.deepEqual(onboarding.intelligenceSteps(withPrefs({ thinking: 'ONLINE' })), withoutMachine);
  });
});

describe('resumeSub', () => {
  const cases = [
    ['a stored I-03 with ONLINE resumes at I-00', 'intelligence', 'I-03', { thinking: 'ONLINE' }, 'I-00'],
    ['a stored I-03 with LOCAL stays', 'intelligence', 'I-03', { thinking: 'LOCAL' }, 'I-03'],
    ['the native I-07A resumes at I-00', 'intelligence', 'I-07A', {}, 'I-00'],
    ['the trust vault resumes at main', 'trust', 'vault', {}, 'main'],
    ['you/about with NOT_NOW resumes at welcome', 'you', 'about', { human_intro: 'NOT_NOW' }, 'welcome'],
    ['you/profile with NOT_NOW stays', 'you', 'profile', { human_intro: 'NOT_NOW' }, 'profile'],
    ['an unknown screen takes the first', 'selka', 'nowhere', {}, 'meet'],
  ];
  for (const [name, phase, sub, preferences, expected] of cases) {
    it(name, () => assert.equal(onboarding.resumeSub(phase, sub, withPrefs(preferences)), expected, name));
  }
});

describe('defaults and constants', () => {
  it('gives the 21 default preferences, fresh each time', () => {
    const first = onboarding.defaults();
    assert.deepEqual(first, {
      selka_name: 'Selka', pronouns: 'THEY', user_name: '', location: '', thinking: null, sources: [],
      active_source_ids: [], route: 'SELKA_CHOOSES', plan: 'BASIC', workers: [],
      limits: { daily_budget: null, workers: 1, timeout_seconds: 30 }, mail: [], family: [], trust: 'ASK',
      plearn_teasers: false, profile_permission: 'UNSET', human_intro: 'UNSET', user_identity: '', user_age: null,
      tech_comfort: null, interests: [],
    });
    first.sources.push('changed');
    assert.deepEqual(onboarding.defaults().sources, []);
  });

  it('names the schema, the eight phases and the nine providers in order', () => {
    assert.equal(onboarding.SCHEMA, 'ormin.selka.onboarding.v1');
    assert.deepEqual(onboarding.PHASES.map((phase) => [phase.id, phase.title]), [
      ['machine', 'Our new home'], ['selka', 'Meeting Selka'], ['intelligence', "Selka's mind"], ['mail', 'Your mail'],
      ['you', 'You'], ['people', 'Your people'], ['trust', 'Trust'], ['welcome', 'Welcome home'],
    ]);
    assert.deepEqual(onboarding.PROVIDERS, ['OpenAI', 'Anthropic', 'Google', 'Mistral', 'DeepSeek', 'OpenRouter', 'Cohere', 'Local', 'Custom']);
    assert.ok(Object.isFrozen(onboarding.PHASES) && Object.isFrozen(onboarding.PHASES[0]));
  });
});

describe('normalize', () => {
  const refused = [
    ['a missing answer', () => null],
    ['ok false', (a) => Object.assign(a, { ok: false })],
    ['no data', (a) => { delete a.data; return a; }],
    ['another schema', (a) => { a.data.schema = 'ormin.selka.onboarding.v0'; return a; }],
    ['a fractional generation', (a) => { a.data.generation = 1.5; return a; }],
    ['a negative generation', (a) => { a.data.generation = -1; return a; }],
    ['a generation past 2^53 - 1', (a) => { a.data.generation = 2 ** 53; return a; }],
    ['a generation as text', (a) => { a.data.generation = '0'; return a; }],
    ['an unknown phase', (a) => { a.data.phase = 'garden'; return a; }],
    ['completed not a boolean', (a) => { a.data.completed = 'false'; return a; }],
    ['no preferences', (a) => { delete a.data.preferences; return a; }],
    ['sources not a list', (a) => { a.data.preferences.sources = {}; return a; }],
    ['mail not a list', (a) => { a.data.preferences.mail = null; return a; }],
    ['family not a list', (a) => { a.data.preferences.family = 'none'; return a; }],
    ['workers not a list', (a) => { delete a.data.preferences.workers; return a; }],
    ['active sources not a list', (a) => { a.data.preferences.active_source_ids = 'source-1'; return a; }],
    ['interests not a list', (a) => { a.data.preferences.interests = 'chess'; return a; }],
  ];
  for (const [name, spoil] of refused) {
    it(`refuses ${name}`, () => assert.throws(() => onboarding.normalize(spoil(answer())), { message: UNSUPPORTED }, name));
  }

  it('overlays the defaults with a copy of the stored preferences', () => {
    const given = answer({ generation: 4, preferences: { user_name: 'Robin' } });
    delete given.data.preferences.interests;
    const record = onboarding.normalize(given);
    assert.equal(record.generation, 4);
    assert.equal(record.preferences.user_name, 'Robin');
    assert.deepEqual(record.preferences.interests, []);
    record.preferences.sources.push({ id: 'x' });
    assert.deepEqual(given.data.preferences.sources, []);
  });
});

describe('Next and Back', () => {
  const cases = [
    ['next within a phase', 'next', 'selka', 'meet', {}, { phase: 'selka', sub: 'identity' }],
    ['next leaves a phase at its first screen', 'next', 'machine', 'identity', {}, { phase: 'selka', sub: 'meet' }],
    ['next skips I-03 when online', 'next', 'intelligence', 'I-02', { thinking: 'ONLINE' }, { phase: 'intelligence', sub: 'I-04' }],
    ['next from you/welcome with NOT_NOW is profile', 'next', 'you', 'welcome', { human_intro: 'NOT_NOW' }, { phase: 'you', sub: 'profile' }],
    ['the last phase stays the last', 'next', 'welcome', 'review', {}, { phase: 'welcome', sub: 'review' }],
    ['back within a phase', 'back', 'selka', 'protection', {}, { phase: 'selka', sub: 'identity' }],
    ['back enters the previous phase at its last screen', 'back', 'mail', 'main', {}, { phase: 'intelligence', sub: 'I-11' }],
    ['back from people lands on you/profile', 'back', 'people', 'main', {}, { phase: 'you', sub: 'profile' }],
    ['the first phase stays the first', 'back', 'machine', 'identity', {}, { phase: 'machine', sub: 'identity' }],
  ];
  for (const [name, way, phase, sub, preferences, expected] of cases) {
    it(name, () => {
      const step = way === 'next' ? onboarding.nextStep : onboarding.previousStep;
      assert.deepEqual(step(phase, sub, withPrefs(preferences)), expected, name);
    });
  }
});

describe('the recommendation and the easy choices', () => {
  const sources = (...providers) => providers.map((provider, index) => ({ id: `source-${index + 1}`, provider, label: provider }));
  const recommendations = [
    ['local and online sources think BOTH', { sources: sources('Local', 'OpenAI') }, { thinking: 'BOTH', active: ['source-1'] }],
    ['local sources only think LOCAL', { sources: sources('Local') }, { thinking: 'LOCAL', active: ['source-1'] }],
    ['online sources only think ONLINE', { sources: sources('Google') }, { thinking: 'ONLINE', active: ['source-1'] }],
    ['no source leaves thinking unset', {}, { thinking: null, active: [] }],
    ['a chosen thinking stays', { thinking: 'LOCAL', sources: sources('OpenAI') }, { thinking: 'LOCAL', active: ['source-1'] }],
    [
      'an active source stays the only one',
      { sources: sources('Local', 'OpenAI'), active_source_ids: ['source-2'] },
      { thinking: 'BOTH', active: ['source-2'] },
    ],
  ];
  for (const [name, preferences, expected] of recommendations) {
    it(name, () => {
      const given = withPrefs(Object.assign({ workers: [{ role: 'x', source_id: 'source-1' }], route: 'LOCAL_FIRST', plan: 'CODER', trust: 'HAND_OFF' }, preferences));
      const p = onboarding.recommended(given);
      assert.equal(p.thinking, expected.thinking, name);
      assert.deepEqual(p.active_source_ids, expected.active, name);
      assert.deepEqual([p.route, p.plan, p.workers, p.limits, p.trust],
        ['SELKA_CHOOSES', 'BASIC', [], { daily_budget: null, workers: 1, timeout_seconds: 30 }, 'ASK'], name);
    });
  }

  const easy = [
    ['I-01', { thinking: null }, (p) => p.thinking === 'BOTH'],
    ['I-04', { sources: sources('Local', 'OpenAI', 'Google') }, (p) => p.active_source_ids.join() === 'source-1,source-2'],
    ['I-05', { route: 'LOCAL_FIRST' }, (p) => p.route === 'SELKA_CHOOSES'],
    ['I-08', { trust: 'HAND_OFF' }, (p) => p.trust === 'ASK'],
    ['trust/main', { trust: 'PREAPPROVED' }, (p) => p.trust === 'ASK'],
    ['I-09', { limits: { daily_budget: 5, workers: 8, timeout_seconds: 120 } }, (p) => p.limits.workers === 1 && p.limits.timeout_seconds === 30 && p.limits.daily_budget === null],
  ];
  for (const [screen, preferences, holds] of easy) {
    it(`the easy choice on ${screen}`, () => assert.ok(holds(onboarding.easyChoice(screen, withPrefs(preferences))), screen));
  }
});

describe('the list rules', () => {
  it('gives the smallest free id', () => {
    const cases = [
      ['none yet', [], 'source-1'],
      ['after one', [{ id: 'source-1' }], 'source-2'],
      ['a removed first is used again', [{ id: 'source-2' }], 'source-1'],
      ['a gap is filled', [{ id: 'source-1' }, { id: 'source-3' }], 'source-2'],
    ];
    for (const [name, records, expected] of cases) assert.equal(onboarding.freeId('source-', records), expected, name);
  });

  it('removes a source from the active list and its workers with it', () => {
    const p = withPrefs({
      sources: [{ id: 'source-1', provider: 'Local', label: 'a' }, { id: 'source-2', provider: 'Google', label: 'b' }],
      active_source_ids: ['source-1', 'source-2'],
      workers: [{ role: 'r', source_id: 'source-1' }, { role: 's', source_id: 'source-2' }],
    });
    const next = onboarding.removeSource(p, 'source-1');
    assert.deepEqual(next.sources.map((source) => source.id), ['source-2']);
    assert.deepEqual(next.active_source_ids, ['source-2']);
    assert.deepEqual(next.workers, [{ role: 's', source_id: 'source-2' }]);
    assert.equal(p.sources.length, 2);
  });

  it('selects, deselects and asks which to replace at two', () => {
    const cases = [
      ['adds while there is room', [], 'source-1', ['source-1'], null],
      ['adds a second', ['source-1'], 'source-2', ['source-1', 'source-2'], null],
      ['deselects an active one', ['source-1', 'source-2'], 'source-1', ['source-2'], null],
      ['a third waits for the replace choice', ['source-1', 'source-2'], 'source-3', ['source-1', 'source-2'], 'source-3'],
    ];
    for (const [name, active, id, expected, replace] of cases) {
      const result = onboarding.toggleActive(withPrefs({ active_source_ids: active }), id);
      assert.deepEqual(result.p.active_source_ids, expected, name);
      assert.equal(result.replace, replace, name);
    }
  });

  it('judges an interest', () => {
    const eight = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'];
    const cases = [
      ['a plain interest', [], ' Chess ', null],
      ['forty characters', [], 'x'.repeat(40), null],
      ['forty-one characters', [], 'x'.repeat(41), 'Use 1 to 40 characters for an interest.'],
      ['only spaces', [], '   ', 'Use 1 to 40 characters for an interest.'],
      ['a control character', [], 'a\u0007b', 'Use 1 to 40 characters for an interest.'],
      ['a ninth', eight, 'i', 'You can save up to 8 interests.'],
      ['the same in other letter case', ['Chess'], 'cHESS', 'That interest is already here.'],
    ];
    for (const [name, list, text, expected] of cases) assert.equal(onboarding.interestProblem(list, text), expected, name);
  });

  it('pre-checks a profile path', () => {
    const cases = [
      ['a full path', '/home/owner/notes', true],
      ['the root', '/', true],
      ['a relative path', 'notes', false],
      ['a home shorthand', '~/notes', false],
      ['a .. segment', '/home/owner/../notes', false],
      ['a name holding two dots', '/home/owner/a..b', true],
      ['a control character', '/home/\u0001x', false],
      ['a drive path', 'C:\\Users\\owner', false],
    ];
    for (const [name, path, expected] of cases) assert.equal(onboarding.isLocalPath(path), expected, name);
  });
});

describe('the settle pause and the profile answer', () => {
  it('counts what is left of the eight seconds', () => {
    const now = 1_800_000_000_000;
    const cases = [
      ['completed 3 s ago', now - 3000, 5000],
      ['completed just now', now, 8000],
      ['completed 8 s ago', now - 8000, 0],
      ['completed long ago', now - 60_000, 0],
      ['a time in the future is held at 8 s', now + 5000, 8000],
      ['no time starts now', null, 8000],
    ];
    for (const [name, completedAt, expected] of cases) assert.equal(onboarding.settleRemaining(completedAt, now), expected, name);
  });

  it('admits a local profile answer only in its shape', () => {
    const good = () => ({
      ok: true,
      data: { schema: 'ormin.selka.local-profile.v1', permission_version: 'local-profile-consent-v1', generation: 2, permission: 'UNSET', sources: [] },
    });
    const cases = [
      ['the expected shape', (a) => a, null],
      ['ok false with an error', () => ({ ok: false, error: 'LOCAL_PROFILE_STORE_BUSY' }), 'LOCAL_PROFILE_STORE_BUSY'],
      ['another schema', (a) => { a.data.schema = 'x'; return a; }, 'Unsupported native local-profile state.'],
      ['another consent version', (a) => { a.data.permission_version = 'v0'; return a; }, 'Unsupported native local-profile state.'],
      ['an unknown permission', (a) => { a.data.permission = 'MAYBE'; return a; }, 'Unsupported native local-profile state.'],
      ['sources not a list', (a) => { a.data.sources = null; return a; }, 'Unsupported native local-profile state.'],
      ['a negative generation', (a) => { a.data.generation = -1; return a; }, 'Unsupported native local-profile state.'],
    ];
    for (const [name, shape, reason] of cases) {
      const result = onboarding.admitProfile(shape(good()));
      assert.equal(result.reason, reason, name);
      assert.equal(result.profile === null, reason !== null, name);
    }
  });
});

describe('mount', () => {
  it('refuses without a container or an invoke function', () => {
    const host = { appendChild() {}, ownerDocument: {} };
    for (const [name, container, options] of [
      ['no container', null, { invoke: () => null }],
      ['no invoke', host, {}],
      ['invoke not a function', host, { invoke: 'yes' }],
    ]) {
      assert.throws(() => onboarding.mount(container, options), { message: 'Native onboarding unavailable.' }, name);
    }
  });
});

describe('the headings after the pronoun choice', () => {
  it('speak of Selka as the owner chose, and read as written for SHE', () => {
    const cases = [
      ['you/welcome', 'SHE', 'She would like to welcome you, too.'],
      ['you/welcome', 'HE', 'He would like to welcome you, too.'],
      ['you/welcome', 'THEY', 'They would like to welcome you, too.'],
      ['you/about', 'SHE', 'A little about her human.'],
      ['you/about', 'HE', 'A little about his human.'],
      ['you/about', 'THEY', 'A little about their human.'],
      ['trust/main', 'SHE', 'How much should Selka do on her own?'],
      ['trust/main', 'HE', 'How much should Selka do on his own?'],
      ['trust/main', 'THEY', 'How much should Selka do on their own?'],
      // Before the choice, and on screens that name no one, the heading is the same.
      ['selka/meet', 'THEY', "Welcome home. She's been waiting to meet you."],
      ['I-01', 'HE', 'Where would you like Selka to think?'],
      ['no such screen', 'HE', null],
    ];
    for (const [screen, pronouns, heading] of cases) assert.equal(onboarding.headingOf(screen, pronouns), heading, `${screen} ${pronouns}`);
  });
});
