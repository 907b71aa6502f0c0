'use strict';
// The synthetic preview (preview.js): its one global, the query tests, the adapter in
// and out of preview, the fixture's data set as the preview delivers it, and that data
// set read through the page's own model (ui-model.js), which must take it as it would
// take the Manor's.
//
// The script reads the clock once, when it loads, so every test loads it into a fresh
// context whose Date is a fake with a clock the test moves by hand.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, loadScripts, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');

// 2026-01-01T09:00:00Z, read 750 ms into that second: the fixture's "now" is T0.
const T0 = 1767258000;
const LOAD_MS = T0 * 1000 + 750;
const MINUTE_MS = 60 * 1000;

const REFUSE_NO_PAGE = 'No synthetic page for that thread.';
const REFUSE_DECISION_SURFACE = 'Synthetic preview cannot open a decision surface.';
const REFUSE_READ_ONLY = 'Synthetic preview is read-only.';
const REFUSE_UNAVAILABLE = 'Unavailable in synthetic preview.';
const NATIVE_UNAVAILABLE = 'Native bridge unavailable.';
const WAITING = 'Waiting on your approval…';

// Loads the scripts with a clock the test holds; `clock.ms` may be moved afterwards.
function loadAt(ms, files = ['preview.js', 'ui-model.js']) {
  const clock = { ms };
  const RealDate = Date;
  class FakeDate extends RealDate {
    static now() {
      return clock.ms;
    }
  }
  const window = loadScripts(files, { globals: { Date: FakeDate } });
  return { window, clock, Preview: window.SelkaPreview, UI: window.OrminSelkaUI };
}

const { window, clock, Preview, UI } = loadAt(LOAD_MS);
const { fixture } = Preview;
const PREVIEW_QUERY = '?preview=a68';

function spyNative(answer = () => Promise.resolve({ ok: true })) {
  const calls = [];
  const invoke = (...args) => {
    calls.push(args);
    return answer(...args);
  };
  return { calls, invoke };
}

function iso(secondsAgo) {
  return new Date((T0 - secondsAgo) * 1000).toISOString();
}

// Built in this realm, so it compares with the test's own arrays.
function seqsOf(events) {
  return Array.from(events, (event) => (event.seq !== undefined ? event.seq : event.stream_seq));
}

// Every object and array reachable from `value`, with its path.
function* nodesOf(value, at = 'fixture') {
  if (value === null || typeof value !== 'object') return;
  yield [at, value];
  for (const key of Object.keys(value)) yield* nodesOf(value[key], `${at}.${key}`);
}

describe('the SelkaPreview global', () => {
  it('is the one window global the script adds, frozen, with its four members in order', () => {
    const alone = loadScript('preview.js');
    assert.deepEqual(publishedGlobals(alone), ['SelkaPreview']);
    assert.deepEqual(Object.keys(alone.SelkaPreview), ['isPreview', 'initialContext', 'createAdapter', 'fixture']);
    assert.ok(Object.isFrozen(alone.SelkaPreview));
    assert.throws(() => {
      alone.SelkaPreview.isPreview = () => true;
    }, TypeError);
  });

  it('is also the module export when loaded as a module, touching no window', () => {
    const exported = require(path.join(uiDir(), 'preview.js'));
    assert.deepEqual(Object.keys(exported), ['isPreview', 'initialContext', 'createAdapter', 'fixture']);
    assert.ok(Object.isFrozen(exported));
    assert.equal(exported.isPreview('preview=a68'), true);
    assert.equal(typeof globalThis.SelkaPreview, 'undefined');
  });
});

describe('the query', () => {
  const throwingText = {
    toString() {
      throw new Error('no text');
    },
  };
  const cases = [
    { name: 'preview a68 with context work', query: 'preview=a68&context=work', preview: true, context: 'work' },
    { name: 'preview a68 with context settings', query: 'preview=a68&context=settings', preview: true, context: 'today' },
    { name: 'a leading "?"', query: '?context=life&preview=a68', preview: true, context: 'life' },
    { name: 'preview a68 with each known context', query: '?preview=a68&context=realm', preview: true, context: 'realm' },
    { name: 'preview a68 without context', query: '?preview=a68', preview: true, context: 'today' },
    { name: 'a context in another case', query: '?preview=a68&context=Work', preview: true, context: 'today' },
    { name: 'preview a69', query: '?preview=a69&context=work', preview: false, context: 'today' },
    { name: 'preview A68', query: '?preview=A68', preview: false, context: 'today' },
    { name: 'an empty preview', query: '?preview=&context=work', preview: false, context: 'today' },
    { name: 'context work without preview', query: '?context=work', preview: false, context: 'today' },
    { name: 'the first of two preview values counts', query: '?preview=a68&preview=a69', preview: true, context: 'today' },
    { name: 'an encoded value', query: '?preview=%61%36%38', preview: true, context: 'today' },
    { name: 'an empty text', query: '', preview: false, context: 'today' },
    { name: 'no query', query: undefined, preview: false, context: 'today' },
    { name: 'null', query: null, preview: false, context: 'today' },
    { name: 'a parameter object instead of text', query: new URLSearchParams('preview=a68'), preview: false, context: 'today' },
    { name: 'a value that cannot be read as text', query: throwingText, preview: false, context: 'today' },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.preview ? 'preview' : 'no preview'}, first context ${c.context}`, () => {
      assert.equal(Preview.isPreview(c.query), c.preview);
      assert.equal(Preview.initialContext(c.query), c.context);
      assert.equal(Preview.createAdapter(c.query).preview, c.preview);
    });
  }
});

describe('the adapter in preview', () => {
  const adapter = Preview.createAdapter(PREVIEW_QUERY, spyNative().invoke);

  it('is frozen and says it is in preview', () => {
    assert.ok(Object.isFrozen(adapter));
    assert.deepEqual(Object.keys(adapter), ['preview', 'invoke']);
    assert.equal(adapter.preview, true);
  });

  describe('poll', () => {
    const all = Array.from({ length: 17 }, (_, index) => index + 1);
    const cases = [
      { name: 'since 15', args: { since: 15 }, seqs: [16, 17] },
      { name: 'since "15" as text', args: { since: '15' }, seqs: [16, 17] },
      { name: 'since "abc"', args: { since: 'abc' }, seqs: all },
      { name: 'since -3', args: { since: -3 }, seqs: all },
      { name: 'no since', args: {}, seqs: all },
      { name: 'no arguments at all', args: undefined, seqs: all },
      { name: 'since 0', args: { since: 0 }, seqs: all },
      {
        name: 'a since that throws when read',
        args: {
          get since() {
            throw new Error('unreadable');
          },
        },
        seqs: all,
      },
      { name: 'a since that cannot become a number', args: { since: Symbol('since') }, seqs: all },
      { name: 'since 17', args: { since: 17 }, seqs: [] },
      { name: 'since 400', args: { since: 400 }, seqs: [] },
    ];
    for (const c of cases) {
      it(`${c.name} gives stream events ${c.seqs.length === 17 ? '1 to 17' : JSON.stringify(c.seqs)}, head 17`, async () => {
        const answer = await adapter.invoke('poll', c.args);
        assert.deepEqual(seqsOf(answer.events), c.seqs);
        assert.equal(answer.head, 17);
        answer.events.forEach((event) => assert.equal(event, fixture.events[event.stream_seq - 1]));
      });
    }

    it('answers in the form of the real poll, the same every time', async () => {
      const first = await adapter.invoke('poll', { since: 15 });
      assert.deepEqual(plain({ ...first, events: [] }), {
        ok: true,
        conn: 'Connected',
        status: { selka: 'awake', tessil: 'connected', quarry: 'available', intake_sources: 2 },
        subscription_id: 'synthetic-preview',
        head: 17,
        events: [],
      });
      const again = await adapter.invoke('poll', { since: 15 });
      assert.notEqual(again, first);
      assert.deepEqual(plain(again), plain(first));
    });
  });

  describe('thread_page', () => {
    const cases = [
      { name: 'held', args: { threadId: 'held' }, seqs: [8, 9] },
      {
        name: 'current, before and limit unused',
        args: { threadId: 'current', before: 3, limit: 1 },
        seqs: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10],
      },
      { name: 'archive', args: { threadId: 'archive' }, refused: true },
      { name: 'an inherited name', args: { threadId: 'constructor' }, refused: true },
      { name: 'no threadId', args: {}, refused: true },
      { name: 'no arguments at all', args: undefined, refused: true },
    ];
    for (const c of cases) {
      it(`${c.name} ${c.refused ? 'is refused' : `gives the page with seq ${c.seqs.join(', ')}`}`, async () => {
        const answer = await adapter.invoke('thread_page', c.args);
        if (c.refused) {
          assert.deepEqual(plain(answer), { ok: false, error: REFUSE_NO_PAGE });
          return;
        }
        assert.equal(answer.ok, true);
        assert.equal(answer.page, fixture.pages[c.args.threadId]);
        assert.deepEqual(seqsOf(answer.page.events), c.seqs);
      });
    }
  });

  describe('refusals', () => {
    const cases = [
      { name: 'save_draft', args: { text: 'hello' }, error: REFUSE_READ_ONLY },
      { name: 'open_quarry_approval', args: { proposalId: 'synthetic-proposal-1' }, error: REFUSE_DECISION_SURFACE },
      { name: 'approval_decide', args: { proposal: {}, approve: true }, error: REFUSE_UNAVAILABLE },
      { name: 'pair', args: undefined, error: REFUSE_UNAVAILABLE },
      { name: 'toString', args: {}, error: REFUSE_UNAVAILABLE },
      { name: undefined, args: undefined, error: REFUSE_UNAVAILABLE },
    ];
    for (const c of cases) {
      it(`${String(c.name)} resolves ok false with "${c.error}", the native function never called`, async () => {
        const native = spyNative();
        const preview = Preview.createAdapter(PREVIEW_QUERY, native.invoke);
        const pending = preview.invoke(c.name, c.args);
        assert.equal(typeof pending.then, 'function');
        assert.deepEqual(plain(await pending), { ok: false, error: c.error });
        assert.deepEqual(native.calls, []);
      });
    }

    it('calls the native function for no command at all', async () => {
      const native = spyNative();
      const preview = Preview.createAdapter(PREVIEW_QUERY, native.invoke);
      for (const name of ['app_state', 'workspace_snapshot', 'thread_page', 'approval_state', 'poll']) {
        await preview.invoke(name, { threadId: 'current', since: 0 });
      }
      assert.deepEqual(native.calls, []);
    });
  });

  it('approval_state lists synthetic-proposal-1 with its payload and the one quarry event', async () => {
    const answer = await adapter.invoke('approval_state');
    assert.equal(answer.ok, true);
    assert.deepEqual(seqsOf(answer.events), [10]);
    assert.equal(answer.events[0], fixture.events[9]);
    assert.deepEqual(plain(answer.queue), {
      schema: 'ormin.selka.desktop.open-proposals.v1',
      proposals: [
        {
          proposal_id: 'synthetic-proposal-1',
          payload: {
            description: 'Selka wants to read the synthetic notes folder.',
            action: 'read',
            target: 'Synthetic notes folder',
            risk: 'Read-only',
          },
        },
      ],
    });
  });

  it('app_state answers the fixture life summaries in preview, with no drafts', async () => {
    const answer = await adapter.invoke('app_state');
    assert.deepEqual(Object.keys(answer), ['conn', 'drafts', 'preview', 'life']);
    assert.equal(answer.conn, 'Connected');
    assert.deepEqual(plain(answer.drafts), []);
    assert.equal(answer.preview, true);
    assert.equal(answer.life, fixture.life);
  });

  it('workspace_snapshot answers the fixture snapshot', async () => {
    const answer = await adapter.invoke('workspace_snapshot', {});
    assert.deepEqual(Object.keys(answer), ['ok', 'workspace']);
    assert.equal(answer.ok, true);
    assert.equal(answer.workspace, fixture.workspace);
  });

  it('hands each caller its own envelope and lists, never a shared changeable one', async () => {
    const first = await adapter.invoke('app_state');
    first.drafts.push({ text: 'mine' });
    first.conn = 'Offline';
    const again = await adapter.invoke('app_state');
    assert.deepEqual(plain(again.drafts), []);
    assert.equal(again.conn, 'Connected');
    const polled = await adapter.invoke('poll', { since: 0 });
    polled.events.length = 0;
    assert.equal((await adapter.invoke('poll', { since: 0 })).events.length, 17);
  });

  it('keeps its mode: the query at creation decides, not a later one', async () => {
    const native = spyNative();
    const outside = Preview.createAdapter('?context=work', native.invoke);
    assert.equal(outside.preview, false);
    await outside.invoke('poll', { since: 1 });
    assert.deepEqual(native.calls, [['poll', { since: 1 }]]);
  });
});

describe('the adapter outside preview', () => {
  it('passes name and arguments to the native function and gives back its very promise', async () => {
    const args = { since: 4 };
    const answer = { ok: true, head: 4, events: [] };
    const promise = Promise.resolve(answer);
    const native = spyNative(() => promise);
    const adapter = Preview.createAdapter('?preview=a69', native.invoke);
    assert.ok(Object.isFrozen(adapter));
    assert.equal(adapter.preview, false);
    const pending = adapter.invoke('poll', args);
    assert.equal(pending, promise);
    assert.equal(await pending, answer);
    assert.equal(native.calls.length, 1);
    assert.equal(native.calls[0][0], 'poll');
    assert.equal(native.calls[0][1], args);
    adapter.invoke('app_state');
    assert.deepEqual(native.calls[1], ['app_state', undefined]);
  });

  it('passes the native failures through unchanged', async () => {
    const failure = new Error('SHELL_DOWN');
    const refused = spyNative(() => Promise.reject(failure));
    await assert.rejects(Preview.createAdapter('', refused.invoke).invoke('app_state'), (error) => error === failure);
    const thrown = spyNative(() => {
      throw failure;
    });
    await assert.rejects(Preview.createAdapter('', thrown.invoke).invoke('app_state'), (error) => error === failure);
  });

  const withoutNative = [
    ['no native function', undefined],
    ['null', null],
    ['an object that is no function', { invoke() {} }],
  ];
  for (const [name, native] of withoutNative) {
    it(`with ${name}, rejects every command with "${NATIVE_UNAVAILABLE}"`, async () => {
      const adapter = Preview.createAdapter('?context=work', native);
      assert.equal(adapter.preview, false);
      for (const command of ['app_state', 'poll', 'save_draft', 'anything']) {
        await assert.rejects(adapter.invoke(command, {}), (error) => {
          assert.equal(error.message, NATIVE_UNAVAILABLE);
          assert.ok(error instanceof window.Error, 'an Error');
          return true;
        });
      }
    });
  }
});

describe('the fixture', () => {
  it('is deep-frozen: every object and list in it', () => {
    const unfrozen = Array.from(nodesOf(fixture))
      .filter(([, node]) => !Object.isFrozen(node))
      .map(([at]) => at);
    assert.deepEqual(unfrozen, []);
  });

  const mutations = [
    ['an event text', () => (fixture.events[0].text = 'changed')],
    ['a work record summary', () => (fixture.events[2].work_event.summary = 'changed')],
    ['a work record metric', () => (fixture.events[2].work_event.metrics.files_read = 9)],
    ["a page's events list", () => fixture.pages.current.events.push({ seq: 11 })],
    ['a page list emptied', () => (fixture.pages.held.events.length = 0)],
    ['a new page', () => (fixture.pages.archive = {})],
    ['the snapshot time', () => (fixture.workspace.generated_at = 0)],
    ['a life card', () => (fixture.workspace.life.life.kids[0].origin = 'observed')],
    ['a life summary', () => delete fixture.life.home.todos],
    ['the stream', () => fixture.events.pop()],
  ];
  for (const [name, mutate] of mutations) {
    // The list methods belong to the script's realm and throw its TypeError.
    it(`refuses a change to ${name}`, () => {
      assert.throws(mutate, { name: 'TypeError' });
    });
  }
  it('was left as built after those attempts', () => {
    assert.equal(fixture.events.length, 17);
    assert.equal(fixture.pages.current.events.length, 10);
    assert.equal(fixture.events[0].text, 'Can you check the launch brief and call out what needs me?');
  });

  it('carries its label and the life summaries', () => {
    assert.deepEqual(Object.keys(fixture), ['label', 'life', 'workspace', 'pages', 'events']);
    assert.equal(fixture.label, 'Synthetic preview');
    assert.deepEqual(plain(fixture.life), {
      home: {
        reminders: '2 synthetic reminders',
        todos: '3 synthetic to-dos',
        alerts: 'No material alerts',
        projects: '2 synthetic projects',
      },
      work: {
        reminders: '1 synthetic reminder',
        todos: '4 synthetic to-dos',
        alerts: '1 synthetic alert',
        projects: '3 synthetic projects',
      },
    });
  });

  it('holds a snapshot stamped with the load time in whole seconds', () => {
    const { thread_heads: heads, life, ...scalars } = plain(fixture.workspace);
    assert.deepEqual(scalars, {
      schema: 'ormin.selka.desktop.workspace.v1',
      generation: 'synthetic-generation-1',
      availability: 'READY',
      subscription_id: 'synthetic-preview',
      stream_seq: 17,
      journal_seq: 17,
      generated_at: T0,
      policy_version: 'synthetic-preview-v1',
      authorization_set_digest: 'synthetic-not-authority',
      counts: { needs_you: 1, coming_up: 2, recent_projects: 4 },
    });
    const head = (id, title, ago, lastSequence, messageCount) => ({
      id, context: 'selka', title, updated_at: T0 - ago, last_sequence: lastSequence, message_count: messageCount,
    });
    assert.deepEqual(heads, [
      head('current', 'Launch readiness', 0, 10, 2),
      head('planning', 'Planning note', 406, 7, 2),
      head('held', 'Held safely', 3594, 9, 0),
      head('failed', 'Failed reply', 7192, 11, 0),
    ]);
    assert.deepEqual(Object.keys(life), ['home', 'work', 'life']);
  });

  it("holds the snapshot's life section item by item", () => {
    const base = (id, kind, status, source, ago) => ({
      id, kind, status, source, freshness: 'current', privacy_class: 'MANOR_PRIVATE', updated_at: T0 - ago,
    });
    const home = (id, kind, title, status, ago) => ({ ...base(id, kind, status, 'synthetic.atlantis', ago), title });
    const work = (id, kind, count, status) => ({ ...base(id, kind, status, 'synthetic.atlantis', 20), counts_only: true, count });
    const card = (id, section, title, source, ago, basis, why, extra = {}) => ({
      ...base(id, section, 'open', source, ago), title, basis, why, ...extra,
    });
    const { life } = plain(fixture.workspace);
    assert.deepEqual(life.home, {
      reminders: [
        home('synthetic-home-reminder-1', 'reminder', 'Review the synthetic launch note', 'open', 30),
        home('synthetic-home-reminder-2', 'reminder', 'Check the synthetic renewal', 'open', 60),
      ],
      todos: [home('synthetic-home-todo-1', 'todo', 'Finish the preview court', 'open', 45)],
      alerts: [],
      projects: [home('synthetic-home-project-1', 'project', 'Interface candidate', 'active', 90)],
    });
    assert.deepEqual(life.work, {
      reminders: [work('synthetic-work-reminders', 'reminder', 1, 'open')],
      todos: [work('synthetic-work-todos', 'todo', 4, 'open')],
      alerts: [work('synthetic-work-alerts', 'alert', 1, 'open')],
      projects: [work('synthetic-work-projects', 'project', 3, 'active')],
    });
    const fun1 = life.life.fun[0];
    assert.match(fun1.why, /^Synthetic example of a read by Selka\b.*committed notes.*labelled as a read/);
    assert.deepEqual(life.life, {
      fun: [
        card('synthetic-life-fun-1', 'fun', 'Synthetic: observatory sketch', 'synthetic.atlantis', 50, 'inference', fun1.why),
        card(
          'synthetic-life-fun-2', 'fun', 'Synthetic: weekend trail map', 'synthetic.atlantis', 80, 'verified',
          'Synthetic example of a verified card: a committed note you saved yourself.',
        ),
      ],
      eye: [
        card(
          'synthetic-life-eye-1', 'eye', 'Synthetic: renewal in 6 days', 'synthetic.ledger', 40, 'verified',
          'Synthetic example: a committed renewal notice. Money surfaces are read-only.', { read_only: true },
        ),
      ],
      kids: [
        card(
          'synthetic-life-kids-1', 'kids', 'Synthetic: science fair Friday', 'synthetic.parent-note', 70, 'verified',
          'Synthetic example: a note the parent added. Kids never shows observed or inferred child data.',
          { origin: 'parent' },
        ),
      ],
    });
  });

  // Position, type, stamped thread (null: none on the event itself), seconds before now.
  const STREAM = [
    [1, 'user.message.committed', 'current', 12],
    [2, 'selka.continuation.admitted', 'current', 10],
    [3, 'selka.work_event.committed', null, 9],
    [4, 'selka.work_event.committed', null, 8],
    [5, 'selka.work_event.committed', null, 7],
    [6, 'selka.work_event.committed', null, 6],
    [7, 'selka.response.committed', 'current', 1],
    [8, 'selka.work_event.committed', null, 0],
    [9, 'selka.waiting_human', 'current', 0],
    [10, 'quarry.proposal.created', null, 0],
    [11, 'user.message.committed', 'planning', 420],
    [12, 'selka.continuation.admitted', 'planning', 418],
    [13, 'selka.response.committed', 'planning', 406],
    [14, 'selka.continuation.admitted', 'held', 3600],
    [15, 'selka.response.held', 'held', 3594],
    [16, 'selka.continuation.admitted', 'failed', 7200],
    [17, 'selka.response.failed', 'failed', 7192],
  ];
  const TITLES = { current: 'Launch readiness', planning: 'Planning note', held: 'Held safely', failed: 'Failed reply' };

  it('holds the seventeen stream events in stream order, stamped as the stream stamps them', () => {
    assert.equal(fixture.events.length, STREAM.length);
    for (const [position, type, thread, ago] of STREAM) {
      const event = fixture.events[position - 1];
      const label = `event ${position}`;
      assert.equal(event.stream_seq, position, label);
      assert.equal(event.journal_seq, position, label);
      assert.equal(event.type, type, label);
      assert.equal(event.at, T0 - ago, label);
      assert.equal(event.thread_id, thread === null ? undefined : thread, label);
      assert.equal(event.thread_title, thread === null ? undefined : TITLES[thread], label);
      assert.equal('seq' in event, false, label);
    }
  });

  it('gives the message, reply, wait and proposal events their contents', () => {
    const content = (position) => {
      const { stream_seq: _s, journal_seq: _j, type: _t, thread_id: _id, thread_title: _title, at: _at, ...rest } =
        plain(fixture.events[position - 1]);
      return rest;
    };
    const empty = {};
    const cases = [
      [1, { text: 'Can you check the launch brief and call out what needs me?' }],
      [2, empty],
      [
        7,
        {
          brain: 'manor-local',
          text: 'The synthetic brief has one dated approval item. I marked it for review and kept the detail in Quarry.',
          receipt_id: 'synthetic-receipt-1',
        },
      ],
      [9, { text: 'Allow the notes folder read', work_id: 'synthetic-folder', proposal_id: 'synthetic-proposal-1' }],
      [
        10,
        {
          proposal_id: 'synthetic-proposal-1',
          work_id: 'synthetic-folder',
          payload: {
            description: 'Selka wants to read the synthetic notes folder.',
            action: 'read',
            target: 'Synthetic notes folder',
            risk: 'Read-only',
          },
        },
      ],
      [11, { text: 'Give me the short version of the planning note.' }],
      [12, empty], [14, empty], [15, empty], [16, empty], [17, empty],
    ];
    for (const [position, expected] of cases) assert.deepEqual(content(position), expected, `event ${position}`);
    const { text, ...planning } = content(13);
    assert.deepEqual(planning, { brain: 'manor-local' });
    assert.ok(text.startsWith('The decision is **scope first**. '), text);
    const link = /^The decision is \*\*scope first\*\*\. [^.[]*\[review guide\]\(([^)\s]+)\)[^.]*\.$/.exec(text);
    assert.ok(link, text);
    const url = new URL(link[1]);
    assert.equal(url.protocol, 'https:');
    assert.match(url.hostname, /(^|\.)example$/);
  });

  it('wraps the five work records W1 to W5 of the one turn', () => {
    const selka = { kind: 'AGENT', id: 'selka', display_name: 'Selka' };
    const quarry = { kind: 'SERVICE', id: 'quarry', display_name: 'Quarry' };
    const records = [3, 4, 5, 6, 8].map((position) => plain(fixture.events[position - 1]));
    for (const wrapper of records) {
      assert.deepEqual(Object.keys(wrapper), ['stream_seq', 'journal_seq', 'type', 'at', 'work_event']);
      assert.equal(wrapper.at, Date.parse(wrapper.work_event.emitted_at) / 1000);
    }
    const host = records[0].work_event.target_host;
    assert.match(host, /^[a-z0-9-]+(\.[a-z0-9-]+)*\.example$/);
    const record = (id, seq, operation, actor, source, verb, status, resource, ago, durationMs, summary, extra) => ({
      schema: 'SELKA_WORK_EVENT_V1',
      event_id: id,
      conversation_id: 'current',
      turn_id: 'synthetic-turn-1',
      event_seq: seq,
      operation_id: operation,
      parent_operation_id: null,
      actor,
      source,
      verb,
      status,
      target_host: host,
      target_resource: resource,
      started_at: iso(ago),
      emitted_at: iso(ago),
      finished_at: status === 'HELD' ? null : iso(ago),
      duration_ms: durationMs,
      summary,
      privacy_scope: 'OWNER_VISIBLE',
      ...extra,
    });
    assert.equal(iso(9), '2026-01-01T08:59:51.000Z');
    assert.deepEqual(
      records.map((wrapper) => wrapper.work_event),
      [
        record('synthetic-work-1', 1, 'synthetic-brief-read', selka, 'ORMINRC', 'READ', 'SUCCEEDED', 'synthetic launch brief',
          9, 420, 'Read the synthetic launch brief.', { metrics: { files_read: 1, bytes_read: 2847 } }),
        record('synthetic-work-2', 2, 'synthetic-brief-search', selka, 'ORMINRC', 'SEARCH', 'SUCCEEDED', 'synthetic launch brief',
          8, 180, 'Checked three synthetic sections.', { metrics: { items_processed: 3 } }),
        record('synthetic-work-3', 3, 'synthetic-brief-check', selka, 'SELKA', 'THINK', 'SUCCEEDED', 'synthetic launch decision',
          7, 96, 'Marked the dated approval item for review.', { target_host: null }),
        record('synthetic-work-4', 4, 'synthetic-brief-verify', quarry, 'QUARRY', 'VERIFY', 'SUCCEEDED', 'synthetic launch brief',
          6, 74, 'Bound the synthetic brief evidence.', { receipt_ref: 'receipt://synthetic/synthetic-receipt-1' }),
        record('synthetic-work-5', 5, 'synthetic-folder-approval', quarry, 'QUARRY', 'APPROVAL', 'HELD', 'synthetic notes folder',
          0, 0, 'Waiting for approval to read the synthetic notes folder.',
          { reason_code: 'AWAITING_HUMAN_APPROVAL', detail_ref: 'quarry://approval/synthetic-proposal-1' }),
      ],
    );
  });

  // Page, head, before, the stream positions it holds (as seq `before` onwards).
  const PAGES = [
    ['current', 10, 1, [1, 10]],
    ['planning', 7, 5, [11, 13]],
    ['held', 9, 8, [14, 15]],
    ['failed', 11, 10, [16, 17]],
  ];
  for (const [thread, head, before, [first, last]] of PAGES) {
    it(`holds the ${thread} page: stream events ${first} to ${last} as seq ${before} onwards, each stamped with its thread`, () => {
      const page = plain(fixture.pages[thread]);
      const { events, ...frame } = page;
      assert.deepEqual(frame, {
        schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, head, before, has_older: false,
      });
      const expected = plain(fixture.events.slice(first - 1, last)).map((event, index) => {
        const { stream_seq: _s, journal_seq: _j, ...rest } = event;
        return { ...rest, seq: before + index, thread_id: thread };
      });
      assert.deepEqual(events, expected);
    });
  }
  it('holds exactly those four pages, the proposal stamped but untitled in its page', () => {
    assert.deepEqual(Object.keys(fixture.pages), ['current', 'planning', 'held', 'failed']);
    const proposal = fixture.pages.current.events[9];
    assert.equal(proposal.type, 'quarry.proposal.created');
    assert.equal(proposal.thread_id, 'current');
    assert.equal('thread_title' in proposal, false);
    assert.deepEqual(Object.keys(fixture.pages.current.events[2]), ['seq', 'type', 'at', 'thread_id', 'work_event']);
  });
});

describe('the clock', () => {
  it('is read once: a minute later the snapshot, the stream and the pages carry the load time', async () => {
    const later = loadAt(LOAD_MS);
    const adapter = later.Preview.createAdapter(PREVIEW_QUERY);
    const before = plain((await adapter.invoke('poll', { since: 0 })).events.map((event) => event.at));
    later.clock.ms += MINUTE_MS;
    const snapshot = (await adapter.invoke('workspace_snapshot')).workspace;
    assert.equal(snapshot.generated_at, T0);
    assert.equal(snapshot.thread_heads[0].updated_at, T0);
    const fresh = later.Preview.createAdapter(PREVIEW_QUERY);
    assert.deepEqual(plain((await fresh.invoke('poll')).events.map((event) => event.at)), before);
    assert.equal((await fresh.invoke('thread_page', { threadId: 'current' })).page.events[9].at, T0);
    assert.equal(later.Preview.fixture.events[7].work_event.emitted_at, '2026-01-01T09:00:00.000Z');
  });

  it('moves with a reload: a load a minute later stamps the new load time', () => {
    const reloaded = loadAt(LOAD_MS + MINUTE_MS).Preview.fixture;
    assert.equal(reloaded.workspace.generated_at, T0 + 60);
    assert.equal(reloaded.events[0].at, T0 + 60 - 12);
    assert.equal(reloaded.events[7].work_event.emitted_at, '2026-01-01T09:01:00.000Z');
  });

  it('leaves the test-wide fixture at the load time', () => {
    assert.equal(clock.ms, LOAD_MS);
    assert.equal(fixture.workspace.generated_at, T0);
  });
});

describe('the fixture through the page model', () => {
  const nowMs = (T0 + 30) * 1000;

  it('passes the snapshot check, and every list in it passes its projection', () => {
    assert.equal(UI.parseWorkspace(fixture.workspace), fixture.workspace);
    const labels = (summary) => Object.fromEntries(Object.entries(plain(summary)).map(([kind, { label }]) => [kind, label]));
    assert.deepEqual(labels(UI.summarizeLife(fixture.workspace, 'home')), {
      reminders: '2 reminders', todos: '1 to-do', alerts: 'None verified', projects: '1 project',
    });
    assert.deepEqual(labels(UI.summarizeLife(fixture.workspace, 'work')), {
      reminders: '1 reminder', todos: '4 to-dos', alerts: '1 alert', projects: '3 projects',
    });
    assert.deepEqual(labels(UI.projectLifeBoard(fixture.workspace)), { fun: '2 items', eye: '1 item', kids: '1 item' });
    assert.deepEqual(
      plain(UI.projectThreadHeads(fixture.workspace)).map((head) => head.id),
      ['current', 'planning', 'held', 'failed'],
    );
  });

  for (const thread of ['current', 'planning', 'held', 'failed']) {
    it(`passes the thread-page check for ${thread}, and only for that thread`, () => {
      const page = fixture.pages[thread];
      assert.equal(UI.parseThreadPage(page, thread), page);
      assert.equal(UI.parseThreadPage(page, thread === 'current' ? 'held' : 'current'), null);
    });
  }

  it("gives the current thread's message and reply, the reply 11 s after it and 9 s after admission", () => {
    const { messages, activity } = plain(UI.deriveConversation(fixture.events, nowMs, 'current'));
    assert.deepEqual(
      messages.map((message) => [message.role, message.text, message.at]),
      [
        ['user', 'Can you check the launch brief and call out what needs me?', T0 - 12],
        ['selka', 'The synthetic brief has one dated approval item. I marked it for review and kept the detail in Quarry.', T0 - 1],
      ],
    );
    const reply = messages[1];
    assert.deepEqual([reply.brain, reply.responseSeconds, reply.modelSeconds], ['manor-local', 11, 9]);
    // The reply ended the turn; the wait that follows it is the work trace's to show.
    assert.deepEqual(activity, { active: false, phase: null, startedAt: null, elapsedSeconds: 11, terminal: null });
  });

  const OTHER_THREADS = [
    ['planning', 2, null],
    ['held', 0, 'Selka held that reply safely.'],
    ['failed', 0, 'Selka could not finish that reply.'],
  ];
  for (const [thread, messageCount, terminal] of OTHER_THREADS) {
    it(`gives the ${thread} thread ${messageCount} messages and ${terminal === null ? 'a finished turn' : `"${terminal}"`}`, () => {
      const fromStream = plain(UI.deriveConversation(fixture.events, nowMs, thread));
      assert.equal(fromStream.messages.length, messageCount);
      assert.equal(fromStream.activity.active, false);
      assert.equal(fromStream.activity.terminal, terminal);
      assert.deepEqual(plain(UI.deriveConversation(fixture.pages[thread].events, nowMs, thread)).activity, fromStream.activity);
    });
  }

  it('renders the planning reply with its link as one the transcript opens', () => {
    const [, reply] = plain(UI.deriveConversation(fixture.events, nowMs, 'planning')).messages;
    const [, address] = /\[review guide\]\(([^)]+)\)/.exec(reply.text);
    assert.equal(UI.safeLink(address), address);
  });

  it("shows the current turn's work waiting on approval, with its five work lines", () => {
    for (const events of [fixture.events, fixture.pages.current.events]) {
      const trace = plain(UI.deriveWorkTrace(events, nowMs, 'current'));
      assert.equal(trace.status, 'waiting');
      assert.equal(trace.active, true);
      assert.equal(trace.phase, WAITING);
      assert.equal(trace.terminal, null);
      assert.equal(trace.elapsedSeconds, 39);
      const lines = trace.groups.flatMap((group) => group.lines);
      const work = lines.filter((line) => line.status !== null);
      assert.deepEqual(
        work.map((line) => [line.id, line.tag, line.text, line.status]),
        [
          ['synthetic-work-1', 'READ', 'Read the synthetic launch brief. · 1 file · 2847 bytes', 'SUCCEEDED'],
          ['synthetic-work-2', 'SEARCH', 'Checked three synthetic sections. · 3 items', 'SUCCEEDED'],
          ['synthetic-work-3', 'THINK', 'Marked the dated approval item for review.', 'SUCCEEDED'],
          ['synthetic-work-4', 'VERIFY', 'Bound the synthetic brief evidence.', 'SUCCEEDED'],
          ['synthetic-work-5', 'APPROVAL', 'Waiting for approval to read the synthetic notes folder. · held', 'HELD'],
        ],
      );
      assert.equal(work[3].receiptId, 'synthetic-receipt-1');
      assert.equal(work[4].proposalId, 'synthetic-proposal-1');
      assert.deepEqual(
        lines.filter((line) => line.status === null).map((line) => [line.tag, line.text]),
        [
          ['THINK', 'Work started.'],
          ['DONE', 'Response committed with receipt.'],
          ['WAIT', 'Waiting on your approval.'],
          ['HOLD', 'Selka wants to read the synthetic notes folder.'],
        ],
      );
    }
  });

  it('gives the approval queue one item from the preview approval_state answer', async () => {
    const answer = await Preview.createAdapter(PREVIEW_QUERY).invoke('approval_state');
    const view = plain(
      UI.deriveApprovalQueueView({
        status: 'ready',
        queue: answer.queue.proposals,
        events: answer.events,
        workspaceSnapshot: fixture.workspace,
      }),
    );
    assert.equal(view.verified, true);
    assert.equal(view.count, 1);
    assert.equal(view.badgeVisible, true);
    assert.deepEqual(view.items.map((item) => item.proposal_id), ['synthetic-proposal-1']);
    assert.equal(view.workspaceCountIgnored, 1);
  });

  it('lets the stream cursor take the whole poll after the snapshot, and nothing more', async () => {
    const adapter = Preview.createAdapter(PREVIEW_QUERY);
    const { workspace } = await adapter.invoke('workspace_snapshot');
    const cursor = UI.createStreamCursor(workspace.subscription_id, 0);
    const first = await adapter.invoke('poll', { since: cursor.last });
    assert.equal(cursor.acceptBatch(first.subscription_id, first.events).events.length, 17);
    assert.equal(cursor.last, workspace.stream_seq);
    const next = await adapter.invoke('poll', { since: cursor.last });
    assert.equal(plain(cursor.acceptBatch(next.subscription_id, next.events)).reason, 'NO_NEW_EVENTS');
  });
});
