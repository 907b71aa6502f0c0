'use strict';
// The workspace and approval projections of ui-model.js: the snapshot and thread-page
// checks, the paint composition, thread heads, the life summaries and boards, the home
// and today boards, and the one proposal lifecycle behind the approval queue view.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain } = require('../lib/load-script.js');

const UI = loadScript('ui-model.js').OrminSelkaUI;

// 2026-01-01T09:00:00Z.
const T0 = 1767258000;
const DAY = 86400;
const KINDS = ['reminders', 'todos', 'alerts', 'projects'];

function lists() {
  return { reminders: [], todos: [], alerts: [], projects: [] };
}
function snapshot(extra = {}) {
  return {
    schema: 'ormin.selka.desktop.workspace.v1',
    generation: 'journal-7',
    availability: 'READY',
    subscription_id: 'selka-desktop-local-v1',
    stream_seq: 7,
    journal_seq: 7,
    policy_version: 'selka-manor/v1',
    authorization_set_digest: 'ab12-cd34-ef56-7890',
    counts: { needs_you: 0 },
    thread_heads: [],
    life: { home: lists(), work: lists() },
    ...extra,
  };
}
function homeItem(kind, id, extra = {}) {
  return {
    id, kind, title: `  ${id} title `, status: 'open', source: 'manor', freshness: 'fresh', privacy_class: 'owner',
    updated_at: T0, ...extra,
  };
}
function workItem(kind, id, count, extra = {}) {
  const item = { ...homeItem(kind, id, { counts_only: true, count, ...extra }) };
  delete item.title;
  return item;
}
function boardItem(section, id, extra = {}) {
  return { ...homeItem(section, id), basis: 'verified', why: 'You added it.', ...extra };
}
function withHome(home, extra = {}) {
  return snapshot({ life: { home: { ...lists(), ...home }, work: lists() }, ...extra });
}
function withWork(work) {
  return snapshot({ life: { home: lists(), work: { ...lists(), ...work } } });
}
function head(id, updatedAt, extra = {}) {
  return { id, context: 'selka', title: `Thread ${id}`, updated_at: updatedAt, last_sequence: 3, message_count: 2, ...extra };
}
function labels(summary) {
  return Object.fromEntries(KINDS.map((kind) => [kind, summary[kind].label]));
}

describe('the workspace snapshot', () => {
  const refused = [
    ['stream_seq -1', { stream_seq: -1 }],
    ['journal_seq 1.5', { journal_seq: 1.5 }],
    ['an unknown availability', { availability: 'MAYBE' }],
    ['an empty generation', { generation: '' }],
    ['a null digest', { authorization_set_digest: null }],
    ['no policy version', { policy_version: undefined }],
    ['an empty subscription', { subscription_id: '' }],
    ['another schema', { schema: 'ormin.selka.desktop.workspace.v2' }],
    ['thread heads that are no list', { thread_heads: {} }],
    ['no counts', { counts: undefined }],
    ['a home kind that is no list', { life: { home: { ...lists(), todos: null }, work: lists() } }],
    ['no work lists', { life: { home: lists() } }],
  ];
  for (const [name, change] of refused) {
    it(`refuses ${name}`, () => assert.equal(UI.parseWorkspace(snapshot(change)), null));
  }
  it('gives back the very snapshot it accepts, items untested', () => {
    const value = withHome({ todos: [{ not: 'an item' }] });
    assert.equal(UI.parseWorkspace(value), value);
    for (const value of [null, 'x', [], 7]) assert.equal(UI.parseWorkspace(value), null);
  });

  it('is stale everywhere when the Manor says STALE', () => {
    const stale = snapshot({ availability: 'STALE', thread_heads: [head('t-1', T0)] });
    assert.deepEqual(labels(UI.summarizeLife(stale, 'home')), Object.fromEntries(KINDS.map((k) => [k, 'Stale'])));
    assert.deepEqual(labels(UI.summarizeLife(stale, 'work')), Object.fromEntries(KINDS.map((k) => [k, 'Stale'])));
    assert.deepEqual(plain(UI.projectThreadHeads(stale)), []);
    assert.deepEqual(plain(UI.projectHomeBoard(stale).unavailable), KINDS);
    assert.equal(UI.summarizeLife(snapshot({ availability: 'ERROR' }), 'home').todos.label, 'Unavailable');
    assert.equal(UI.summarizeLife(snapshot({ availability: 'NOT_CONNECTED' }), 'home').todos.label, 'Not connected');
  });
});

describe('life summaries', () => {
  const cases = [
    { name: 'no snapshot', workspace: null, context: 'home', kind: 'todos', label: 'Not connected' },
    { name: 'an unknown context', workspace: snapshot(), context: 'kids', kind: 'todos', label: 'Not connected' },
    { name: 'an empty home list', workspace: snapshot(), context: 'home', kind: 'todos', label: 'None verified' },
    { name: 'one home to-do', workspace: withHome({ todos: [homeItem('todo', 'h1')] }), context: 'home', kind: 'todos', label: '1 to-do' },
    {
      name: 'work to-dos with counts 1, 2 and 0',
      workspace: withWork({ todos: [workItem('todo', 'w1', 1), workItem('todo', 'w2', 2), workItem('todo', 'w3', 0)] }),
      context: 'work', kind: 'todos', label: '3 to-dos', count: 3,
    },
    {
      name: 'a titled work reminder',
      workspace: withWork({ reminders: [workItem('reminder', 'w1', 1), { ...workItem('reminder', 'w2', 1), title: 'Payroll' }] }),
      context: 'work', kind: 'reminders', label: 'Not connected', count: 0,
    },
    {
      name: 'a work item that is not counts-only',
      workspace: withWork({ alerts: [workItem('alert', 'w1', 1, { counts_only: false })] }),
      context: 'work', kind: 'alerts', label: 'Not connected', count: 0,
    },
    {
      name: 'a home item of the wrong kind',
      workspace: withHome({ alerts: [homeItem('alert', 'a1'), homeItem('todo', 'a2')] }),
      context: 'home', kind: 'alerts', label: 'Not connected', count: 0,
    },
    {
      name: 'a home item with a blank title',
      workspace: withHome({ projects: [homeItem('project', 'p1', { title: '  ' })] }),
      context: 'home', kind: 'projects', label: 'Not connected', count: 0,
    },
    {
      name: 'a home item due at a text',
      workspace: withHome({ reminders: [homeItem('reminder', 'r1', { due_at: 'tomorrow' })] }),
      context: 'home', kind: 'reminders', label: 'Not connected', count: 0,
    },
    {
      name: 'two home alerts',
      workspace: withHome({ alerts: [homeItem('alert', 'a1'), homeItem('alert', 'a2')] }),
      context: 'home', kind: 'alerts', label: '2 alerts', count: 2,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const summary = UI.summarizeLife(c.workspace, c.context);
      assert.equal(summary[c.kind].label, c.label);
      if (c.count !== undefined) assert.equal(summary[c.kind].items.length, c.count);
    });
  }
});

describe('the life board', () => {
  function board(life) {
    return plain(UI.projectLifeBoard(snapshot({ life: { home: lists(), work: lists(), life } })));
  }
  it('shows only what the owner added under kids; the other sections still show', () => {
    const result = board({
      fun: [boardItem('fun', 'f1', { read_only: 'yes' })],
      eye: [boardItem('eye', 'e1'), boardItem('eye', 'e2', { basis: 'inference', due_at: T0 + DAY, read_only: true })],
      kids: [boardItem('kids', 'k1', { origin: 'parent' }), boardItem('kids', 'k2', { origin: 'observed' })],
    });
    assert.deepEqual(
      [result.fun.label, result.eye.label, result.kids.label],
      ['1 item', '2 items', 'Not connected'],
    );
    assert.deepEqual(result.kids.items, []);
    assert.deepEqual(result.eye.items[1], {
      id: 'e2', title: '  e2 title ', status: 'open', source: 'manor', freshness: 'fresh', updatedAt: T0,
      dueAt: T0 + DAY, basis: 'inference', why: 'You added it.', readOnly: true,
    });
    assert.equal(result.fun.items[0].readOnly, false);
  });
  it('counts a missing section as empty', () => {
    const result = board({ fun: [], kids: [boardItem('kids', 'k1', { origin: 'parent' })] });
    assert.deepEqual([result.fun.label, result.eye.label, result.kids.label], ['None verified', 'None verified', '1 item']);
  });
  it('is not connected without a ready snapshot or its life section', () => {
    for (const workspace of [null, snapshot(), snapshot({ availability: 'STALE', life: { home: lists(), work: lists(), life: {} } })]) {
      const result = plain(UI.projectLifeBoard(workspace));
      assert.deepEqual([result.fun.label, result.eye.label, result.kids.label], Array(3).fill('Not connected'));
    }
  });
});

describe('thread heads and the thread filter', () => {
  const heads = Array.from({ length: 120 }, (_, i) => head(`t-${i}`, T0 + i));
  const cases = [
    { name: 'limit 0 means the default 100', limit: 0, count: 100 },
    { name: 'limit 500 still stops at 100', limit: 500, count: 100 },
    { name: 'limit -3 gives at least one', limit: -3, count: 1 },
    { name: 'limit "5" as a number', limit: '5', count: 5 },
    { name: 'no limit', limit: undefined, count: 100 },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const projected = UI.projectThreadHeads(snapshot({ thread_heads: heads }), '', 'selka', c.limit);
      assert.equal(projected.length, c.count);
      assert.equal(projected[0].id, 't-119');
    });
  }
  it('keeps valid heads of the context whose title holds the query, newest first', () => {
    const workspace = snapshot({
      thread_heads: [
        head('a', T0, { title: ' Garden plans ' }),
        head('b', T0 + 5, { title: 'GARDEN shed' }),
        head('c', T0 + 9, { title: 'Garden', context: 'work' }),
        head('d', T0 + 7, { title: 'Garden', updated_at: 'soon' }),
        head('e', T0 + 3, { title: 'Taxes' }),
      ],
    });
    assert.deepEqual(plain(UI.projectThreadHeads(workspace, ' garden ')), [
      { id: 'b', context: 'selka', title: 'GARDEN shed', updatedAt: T0 + 5, lastSequence: 3, messageCount: 2 },
      { id: 'a', context: 'selka', title: 'Garden plans', updatedAt: T0, lastSequence: 3, messageCount: 2 },
    ]);
  });
  it('filters the threads the page built from events', () => {
    const threads = [
      { id: 1, context: 'selka', title: 'Plan', updatedAt: 5 },
      { id: 2, context: 'selka', title: 'plan B' },
      { id: 3, context: 'work', title: 'Plan', updatedAt: 9 },
      { id: 4, context: 'selka', title: 'Other', updatedAt: 7 },
    ];
    assert.deepEqual(UI.filterThreads(threads, ' PLAN', 'selka').map((t) => t.id), [1, 2]);
    assert.deepEqual(UI.filterThreads(threads, '', 'selka').map((t) => t.id), [4, 1, 2]);
    assert.deepEqual(plain(UI.filterThreads(null, '', 'selka')), []);
  });
});

describe('the home and today boards', () => {
  const nextWeek = T0 + 7 * DAY;
  const workspace = withHome({
    todos: [homeItem('todo', 'tomorrow', { due_at: T0 + DAY }), homeItem('todo', 'undated-old', { updated_at: T0 - 50 })],
    reminders: [homeItem('reminder', 'next-week', { due_at: nextWeek }), homeItem('reminder', 'undated-new', { updated_at: T0 + 50 })],
    alerts: [homeItem('alert', 'older', { updated_at: T0 - 10 }), homeItem('alert', 'newer', { updated_at: T0 + 10 })],
    projects: Array.from({ length: 5 }, (_, i) => homeItem('project', `p${i}`, { updated_at: T0 + i })),
  });

  it('orders dated items first and undated ones newest first', () => {
    const board = plain(UI.projectHomeBoard(workspace));
    assert.deepEqual(board.comingUp.map((i) => i.id), ['tomorrow', 'next-week', 'undated-new', 'undated-old']);
    assert.deepEqual(board.timeline.map((i) => i.id), ['newer', 'older', 'tomorrow', 'next-week', 'undated-new', 'undated-old']);
    assert.deepEqual(board.recentWork.map((i) => i.id), ['p4', 'p3', 'p2', 'p1']);
    assert.deepEqual(board.unavailable, []);
    assert.equal(board.timeline[2].title, 'tomorrow title');
  });

  it('moves a to-do from coming up to slipping once now passes its due time', () => {
    const before = plain(UI.projectTodayBoard(workspace, [], (T0 + 60) * 1000));
    assert.deepEqual(before.comingUp.map((i) => i.id), ['tomorrow', 'next-week', 'undated-new', 'undated-old']);
    assert.deepEqual(before.slipping, []);
    const after = plain(UI.projectTodayBoard(workspace, [], (T0 + 2 * DAY) * 1000));
    assert.deepEqual(after.comingUp.map((i) => i.id), ['next-week', 'undated-new', 'undated-old']);
    assert.deepEqual(after.slipping.map((i) => i.id), ['tomorrow']);
    assert.deepEqual(after.noticed.map((i) => i.id), ['newer', 'older']);
  });

  it('lists open proposals, today’s receipts and every kind and section label', () => {
    const events = [
      { type: 'quarry.proposal.created', proposal_id: 'p-1', payload: { description: '  Pay   the\u0007 plumber ' } },
      { type: 'quarry.proposal.created', proposal_id: 'p-2' },
      { type: 'quarry.proposal.created', proposal_id: 'p-3' },
      { type: 'quarry.proposal.superseded', proposal_id: 'p-3' },
      { type: 'quarry.receipt.committed', receipt_id: 'r-1', status: 'SUCCEEDED', at: T0 + 30 },
      { type: 'quarry.receipt.committed', at: T0 + 40 },
      { type: 'quarry.receipt.committed', receipt_id: 'r-old', at: T0 - 2 * DAY },
    ];
    const board = plain(UI.projectTodayBoard(workspace, events, (T0 + 60) * 1000));
    assert.deepEqual(board.needsYou, [{ id: 'p-1', title: 'Pay the plumber' }, { id: 'p-2', title: 'Approval requested' }]);
    assert.deepEqual(board.completedToday, [
      { id: 'r-1', status: 'SUCCEEDED', at: T0 + 30 },
      { id: 'Receipt', status: 'Committed', at: T0 + 40 },
    ]);
    assert.deepEqual(board.workNow, KINDS.map((kind) => ({ kind, label: 'None verified' })));
    assert.deepEqual(board.lifeNow, ['fun', 'eye', 'kids'].map((section) => ({ section, label: 'Not connected' })));
  });

  it('marks the kinds it could not show', () => {
    const broken = withHome({ todos: [homeItem('reminder', 'x')] });
    assert.deepEqual(plain(UI.projectHomeBoard(broken).unavailable), ['todos']);
    assert.deepEqual(plain(UI.projectHomeBoard(null).unavailable), KINDS);
  });
});

describe('surfaces and their composition', () => {
  const seven = snapshot();
  const eight = snapshot({ generation: 'journal-8' });
  const cases = [
    { name: 'one snapshot', surfaces: () => [UI.createWorkspaceSurface(seven, 'home', 1), UI.createWorkspaceSurface(seven, 'rail', 2)], expected: { ok: true, generation: 'journal-7', availability: 'READY' } },
    { name: 'two generations', surfaces: () => [UI.createWorkspaceSurface(seven, 'home', 1), UI.createWorkspaceSurface(eight, 'rail', 2)], expected: { ok: false, reason: 'MIXED_GENERATIONS', generations: ['journal-7', 'journal-8'] } },
    { name: 'two availabilities', surfaces: () => [UI.createWorkspaceSurface(seven, 'home', 1), UI.createWorkspaceSurface(snapshot({ availability: 'STALE' }), 'rail', 2)], expected: { ok: false, reason: 'MIXED_AVAILABILITY', availability: ['READY', 'STALE'] } },
    { name: 'a missing surface', surfaces: () => [UI.createWorkspaceSurface(seven, 'home', 1), UI.createWorkspaceSurface(seven, '', 2)], expected: { ok: false, reason: 'INVALID_SURFACE' } },
    { name: 'no surfaces', surfaces: () => [], expected: { ok: false, reason: 'INVALID_SURFACE' } },
    { name: 'no list', surfaces: () => 'home', expected: { ok: false, reason: 'INVALID_SURFACE' } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const composed = plain(UI.composeWorkspacePaint(c.surfaces()));
      const { surfaces, ...rest } = composed;
      assert.deepEqual(rest, c.expected);
      if (composed.ok) assert.equal(surfaces.length, 2);
    });
  }
  it('stamps the data with its snapshot, frozen', () => {
    const surface = UI.createWorkspaceSurface(seven, 'home', { rows: 1 });
    assert.ok(Object.isFrozen(surface));
    assert.deepEqual(plain(surface), { name: 'home', generation: 'journal-7', availability: 'READY', data: { rows: 1 } });
    assert.equal(UI.createWorkspaceSurface({ generation: 'x' }, 'home', 1), null);
  });
});

describe('thread pages', () => {
  const page = (events, extra = {}) => ({
    schema: 'ormin.selka.desktop.thread-page.v1', thread_id: 't-1', events, has_more: false, ...extra,
  });
  const ownEvent = (seq) => ({ type: 'user.message.committed', seq, thread_id: 't-1' });
  const cases = [
    { name: '50 events of the thread', value: page(Array.from({ length: 50 }, (_, i) => ownEvent(i + 1))), ok: true },
    { name: '51 events', value: page(Array.from({ length: 51 }, (_, i) => ownEvent(i + 1))), ok: false },
    { name: 'one event of another thread', value: page([ownEvent(1), { type: 'x', thread_id: 't-2' }]), ok: false },
    { name: 'a work record of another conversation', value: page([{ type: 'x', thread_id: 't-1', work_event: { schema: 'SELKA_WORK_EVENT_V1', conversation_id: 't-2' } }]), ok: false },
    { name: 'an event without a type', value: page([{ seq: 1, thread_id: 't-1' }]), ok: false },
    { name: 'another thread id', value: page([], { thread_id: 't-2' }), ok: false },
    { name: 'another schema', value: page([], { schema: 'thread-page.v2' }), ok: false },
    { name: 'no event list', value: page(null), ok: false },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(UI.parseThreadPage(c.value, 't-1'), c.ok ? c.value : null));
  }
});

describe('approvals', () => {
  const created = (id, extra = {}) => ({ type: 'quarry.proposal.created', proposal_id: id, ...extra });

  it('closes a proposal on any of the five close types and nothing else', () => {
    assert.deepEqual(Array.from(UI.PROPOSAL_CLOSE_TYPES).sort(), [
      'quarry.decision.committed', 'quarry.proposal.execution_failed', 'quarry.proposal.refused',
      'quarry.proposal.superseded', 'quarry.receipt.committed',
    ]);
    for (const type of UI.PROPOSAL_CLOSE_TYPES) {
      assert.deepEqual(plain(UI.openProposalEvents([created('p-1'), { type, proposal_id: 'p-1' }])), [], type);
    }
    const stillOpen = [created('p-1'), { type: 'desktop.route.consent', proposal_id: 'p-1' }, created('p-1')];
    assert.equal(UI.openProposalEvents(stillOpen).length, 2);
  });

  it('cannot be widened or narrowed by a view', () => {
    assert.throws(() => UI.PROPOSAL_CLOSE_TYPES.add('quarry.proposal.created'), /read-only/);
    assert.throws(() => UI.PROPOSAL_CLOSE_TYPES.delete('quarry.receipt.committed'), /read-only/);
    assert.throws(() => UI.PROPOSAL_CLOSE_TYPES.clear(), /read-only/);
    assert.equal(UI.PROPOSAL_CLOSE_TYPES.size, 5);
  });

  const actionable = [
    { name: 'a bare queue id and its event give one item', input: { queue: ['p-1'], events: [created('p-1', { payload: {} })] }, expected: [{ proposal_id: 'p-1' }] },
    { name: 'none once the page decided it', input: { queue: ['p-1'], events: [created('p-1')], decided: new Set(['p-1']) }, expected: [] },
    { name: 'a decided text is one id', input: { queue: ['p-1', 'p'], decided: 'p-1' }, expected: [{ proposal_id: 'p' }] },
    { name: 'an event-delivered proposal keeps its shape', input: { events: [created('p-2', { payload: { description: 'Pay' } })] }, expected: [created('p-2', { payload: { description: 'Pay' } })] },
    { name: 'queue objects by proposal_id or id; entries without an id are skipped', input: { queue: [{ id: 'p-3' }, { proposal_id: 'p-4' }, {}, 7, ''] }, expected: [{ id: 'p-3' }, { proposal_id: 'p-4' }] },
    { name: 'a closing event in the stream removes a queue entry', input: { queue: ['p-5'], events: [{ type: 'quarry.receipt.committed', proposal_id: 'p-5' }] }, expected: [] },
  ];
  for (const c of actionable) {
    it(c.name, () => assert.deepEqual(plain(UI.deriveActionableApprovals(c.input)), c.expected));
  }

  const views = [
    {
      name: 'ready with an empty queue ignores the snapshot’s count',
      input: { status: 'ready', queue: [], events: [], workspaceSnapshot: snapshot({ counts: { needs_you: 3 } }) },
      expected: { availability: 'ready', verified: true, count: 0, badgeVisible: false, allClear: true, message: 'Nothing needs your approval.', workspaceCountIgnored: 3, items: 0 },
    },
    {
      name: 'ready with one proposal shows the badge',
      input: { status: 'ready', queue: [{ proposal_id: 'p-1' }], events: [], workspaceSnapshot: { needsYou: 0 } },
      expected: { availability: 'ready', verified: true, count: 1, badgeVisible: true, allClear: false, message: null, workspaceCountIgnored: 0, items: 1 },
    },
    {
      name: 'loading by default',
      input: {},
      expected: { availability: 'loading', verified: false, count: null, badgeVisible: false, allClear: false, message: 'Checking approvals…', workspaceCountIgnored: null, items: 0 },
    },
    {
      name: 'an unknown status is unavailable and never all-clear',
      input: { status: 'READY', queue: [] },
      expected: { availability: 'unavailable', verified: false, count: null, badgeVisible: false, allClear: false, message: "Couldn't verify approvals.", workspaceCountIgnored: null, items: 0 },
    },
    {
      name: 'unavailable still lists delivered proposals, not the unverified queue',
      input: { status: 'unavailable', queue: ['p-9'], events: [created('p-1')] },
      expected: { availability: 'unavailable', verified: false, count: null, badgeVisible: false, allClear: false, message: "Couldn't verify the full approval list.", workspaceCountIgnored: null, items: 1 },
    },
  ];
  for (const c of views) {
    it(c.name, () => {
      const view = plain(UI.deriveApprovalQueueView(c.input));
      assert.deepEqual({ ...view, items: view.items.length }, c.expected);
    });
  }
  it('never claims nothing needs approval unless the queue was read', () => {
    for (const status of ['loading', 'unavailable', null, 'ok', 1]) {
      const view = UI.deriveApprovalQueueView({ status, queue: [], events: [] });
      assert.equal(view.allClear, false, String(status));
      assert.notEqual(view.message, 'Nothing needs your approval.', String(status));
    }
  });
});
