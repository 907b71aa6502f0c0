// The synthetic preview: with `?preview=a68` in the page's address the page runs as a
// design preview without the native side. Every view that talks to native commands
// builds its command function through `createAdapter`; in preview that function answers
// a few read commands of the hub session from one fixed, clearly labelled synthetic data
// set and refuses everything else, so nothing of the owner's real state is read or
// changed. Outside preview it forwards to the shell's invoke function untouched.
//
// Nothing here keeps state after load, touches a page element or starts a timer. The
// data set is built once, when the script loads, and deep-frozen.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const PREVIEW_PARAMETER = 'preview';
  const PREVIEW_VALUE = 'a68';
  const CONTEXT_PARAMETER = 'context';
  const DEFAULT_CONTEXT = 'today';
  const CONTEXTS = new Set(['today', 'home', 'work', 'life', 'selka', 'realm']);

  const NATIVE_UNAVAILABLE = 'Native bridge unavailable.';
  const REFUSE_NO_PAGE = 'No synthetic page for that thread.';
  const REFUSE_DECISION_SURFACE = 'Synthetic preview cannot open a decision surface.';
  const REFUSE_READ_ONLY = 'Synthetic preview is read-only.';
  const REFUSE_UNAVAILABLE = 'Unavailable in synthetic preview.';

  const LABEL = 'Synthetic preview';
  const SUBSCRIPTION_ID = 'synthetic-preview';
  const CONN = 'Connected';
  const WORKSPACE_SCHEMA = 'ormin.selka.desktop.workspace.v1';
  const THREAD_PAGE_SCHEMA = 'ormin.selka.desktop.thread-page.v1';
  const OPEN_PROPOSALS_SCHEMA = 'ormin.selka.desktop.open-proposals.v1';
  const WORK_EVENT_SCHEMA = 'SELKA_WORK_EVENT_V1';
  const WORK_EVENT_TYPE = 'selka.work_event.committed';
  const PROPOSAL_CREATED = 'quarry.proposal.created';
  const QUARRY_PREFIX = 'quarry.';

  // Names reserved for examples: the preview must never point at a real host, not even
  // in a link the owner might follow.
  const SYNTHETIC_NODE = 'synthetic-node.example';
  const REVIEW_GUIDE_URL = 'https://review-guide.example/scope-first';

  function isObject(value) {
    return value !== null && typeof value === 'object';
  }

  function hasOwn(value, key) {
    return Object.prototype.hasOwnProperty.call(value, key);
  }

  // Every object and list, however deep: a view that tried to annotate a synthetic
  // record in place would otherwise change what every later answer shows. The data is
  // plain JSON without cycles, so a shared record is simply visited twice.
  function deepFreeze(value) {
    if (!isObject(value)) return value;
    Object.freeze(value);
    for (const key of Object.keys(value)) deepFreeze(value[key]);
    return value;
  }

  function isoText(seconds) {
    return new Date(seconds * 1000).toISOString();
  }

  // ---- The fixture -----------------------------------------------------------------

  const THREADS = [
    { id: 'current', title: 'Launch readiness', ago: 0, lastSequence: 10, messageCount: 2 },
    { id: 'planning', title: 'Planning note', ago: 406, lastSequence: 7, messageCount: 2 },
    { id: 'held', title: 'Held safely', ago: 3594, lastSequence: 9, messageCount: 0 },
    { id: 'failed', title: 'Failed reply', ago: 7192, lastSequence: 11, messageCount: 0 },
  ];

  // Each page holds one run of stream positions under its own page sequence.
  const PAGES = [
    { thread: 'current', head: 10, before: 1, first: 1, last: 10 },
    { thread: 'planning', head: 7, before: 5, first: 11, last: 13 },
    { thread: 'held', head: 9, before: 8, first: 14, last: 15 },
    { thread: 'failed', head: 11, before: 10, first: 16, last: 17 },
  ];

  const SELKA_ACTOR = { kind: 'AGENT', id: 'selka', display_name: 'Selka' };
  const QUARRY_ACTOR = { kind: 'SERVICE', id: 'quarry', display_name: 'Quarry' };

  const PLANNING_REPLY =
    'The decision is **scope first**. ' +
    `The [review guide](${REVIEW_GUIDE_URL}) lists what the next planning pass should settle.`;

  const LIFE_SUMMARIES = {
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
  };

  function threadHeads(now) {
    return THREADS.map((thread) => ({
      id: thread.id,
      context: 'selka',
      title: thread.title,
      updated_at: now - thread.ago,
      last_sequence: thread.lastSequence,
      message_count: thread.messageCount,
    }));
  }

  function lifeItem(id, kind, fields, source, updatedAt) {
    return {
      id,
      kind,
      ...fields,
      freshness: 'current',
      privacy_class: 'MANOR_PRIVATE',
      source,
      updated_at: updatedAt,
    };
  }

  function homeItem(id, kind, title, status, updatedAt) {
    return lifeItem(id, kind, { title, status }, 'synthetic.atlantis', updatedAt);
  }

  // Work items are counts only: a title would carry work detail into the home views.
  function workItem(id, kind, count, status, updatedAt) {
    return lifeItem(id, kind, { counts_only: true, count, status }, 'synthetic.atlantis', updatedAt);
  }

  // A board card's `kind` is its section, the way the life board tells cards apart.
  function boardCard(section, id, title, source, updatedAt, basis, why, extra) {
    return { ...lifeItem(id, section, { title, status: 'open' }, source, updatedAt), basis, why, ...extra };
  }

  function lifeSection(now) {
    return {
      home: {
        reminders: [
          homeItem('synthetic-home-reminder-1', 'reminder', 'Review the synthetic launch note', 'open', now - 30),
          homeItem('synthetic-home-reminder-2', 'reminder', 'Check the synthetic renewal', 'open', now - 60),
        ],
        todos: [homeItem('synthetic-home-todo-1', 'todo', 'Finish the preview court', 'open', now - 45)],
        alerts: [],
        projects: [homeItem('synthetic-home-project-1', 'project', 'Interface candidate', 'active', now - 90)],
      },
      work: {
        reminders: [workItem('synthetic-work-reminders', 'reminder', 1, 'open', now - 20)],
        todos: [workItem('synthetic-work-todos', 'todo', 4, 'open', now - 20)],
        alerts: [workItem('synthetic-work-alerts', 'alert', 1, 'open', now - 20)],
        projects: [workItem('synthetic-work-projects', 'project', 3, 'active', now - 20)],
      },
      life: {
        fun: [
          boardCard(
            'fun', 'synthetic-life-fun-1', 'Synthetic: observatory sketch', 'synthetic.atlantis', now - 50, 'inference',
            'Synthetic example of a read by Selka: a pattern in committed notes, labelled as a read.',
          ),
          boardCard(
            'fun', 'synthetic-life-fun-2', 'Synthetic: weekend trail map', 'synthetic.atlantis', now - 80, 'verified',
            'Synthetic example of a verified card: a committed note you saved yourself.',
          ),
        ],
        eye: [
          boardCard(
            'eye', 'synthetic-life-eye-1', 'Synthetic: renewal in 6 days', 'synthetic.ledger', now - 40, 'verified',
            'Synthetic example: a committed renewal notice. Money surfaces are read-only.',
            { read_only: true },
          ),
        ],
        kids: [
          boardCard(
            'kids', 'synthetic-life-kids-1', 'Synthetic: science fair Friday', 'synthetic.parent-note', now - 70, 'verified',
            'Synthetic example: a note the parent added. Kids never shows observed or inferred child data.',
            { origin: 'parent' },
          ),
        ],
      },
    };
  }

  // One record of the turn's work; `finished` is null for work still held.
  function workRecord(now, row) {
    const started = now - row.ago;
    return {
      schema: WORK_EVENT_SCHEMA,
      event_id: row.id,
      conversation_id: 'current',
      turn_id: 'synthetic-turn-1',
      event_seq: row.seq,
      operation_id: row.operation,
      parent_operation_id: null,
      actor: row.actor,
      source: row.source,
      verb: row.verb,
      status: row.status,
      target_host: row.host === undefined ? SYNTHETIC_NODE : row.host,
      target_resource: row.resource,
      started_at: isoText(started),
      emitted_at: isoText(started),
      finished_at: row.finished === null ? null : isoText(started),
      duration_ms: row.durationMs,
      summary: row.summary,
      privacy_scope: 'OWNER_VISIBLE',
      ...row.extra,
    };
  }

  function workRecords(now) {
    const record = (row) => workRecord(now, row);
    return {
      W1: record({
        id: 'synthetic-work-1', seq: 1, operation: 'synthetic-brief-read', actor: SELKA_ACTOR, source: 'ORMINRC',
        verb: 'READ', status: 'SUCCEEDED', resource: 'synthetic launch brief', ago: 9, durationMs: 420,
        summary: 'Read the synthetic launch brief.', extra: { metrics: { files_read: 1, bytes_read: 2847 } },
      }),
      W2: record({
        id: 'synthetic-work-2', seq: 2, operation: 'synthetic-brief-search', actor: SELKA_ACTOR, source: 'ORMINRC',
        verb: 'SEARCH', status: 'SUCCEEDED', resource: 'synthetic launch brief', ago: 8, durationMs: 180,
        summary: 'Checked three synthetic sections.', extra: { metrics: { items_processed: 3 } },
      }),
      W3: record({
        id: 'synthetic-work-3', seq: 3, operation: 'synthetic-brief-check', actor: SELKA_ACTOR, source: 'SELKA',
        verb: 'THINK', status: 'SUCCEEDED', host: null, resource: 'synthetic launch decision', ago: 7, durationMs: 96,
        summary: 'Marked the dated approval item for review.',
      }),
      W4: record({
        id: 'synthetic-work-4', seq: 4, operation: 'synthetic-brief-verify', actor: QUARRY_ACTOR, source: 'QUARRY',
        verb: 'VERIFY', status: 'SUCCEEDED', resource: 'synthetic launch brief', ago: 6, durationMs: 74,
        summary: 'Bound the synthetic brief evidence.',
        extra: { receipt_ref: 'receipt://synthetic/synthetic-receipt-1' },
      }),
      W5: record({
        id: 'synthetic-work-5', seq: 5, operation: 'synthetic-folder-approval', actor: QUARRY_ACTOR, source: 'QUARRY',
        verb: 'APPROVAL', status: 'HELD', resource: 'synthetic notes folder', ago: 0, finished: null, durationMs: 0,
        summary: 'Waiting for approval to read the synthetic notes folder.',
        extra: { reason_code: 'AWAITING_HUMAN_APPROVAL', detail_ref: 'quarry://approval/synthetic-proposal-1' },
      }),
    };
  }

  // The stream in order. `thread` is null for the proposal, which the stream leaves
  // unstamped; a work event's thread is its record's conversation and its `at` the
  // record's emission time in whole seconds, as the native side stamps it.
  function streamPlan(now) {
    const work = workRecords(now);
    const said = (type, thread, ago, content) => ({ type, thread, at: now - ago, content: content || {} });
    const worked = (record) => ({
      type: WORK_EVENT_TYPE,
      thread: record.conversation_id,
      at: Math.floor(Date.parse(record.emitted_at) / 1000),
      work: record,
    });
    return [
      said('user.message.committed', 'current', 12, { text: 'Can you check the launch brief and call out what needs me?' }),
      said('selka.continuation.admitted', 'current', 10),
      worked(work.W1),
      worked(work.W2),
      worked(work.W3),
      worked(work.W4),
      said('selka.response.committed', 'current', 1, {
        brain: 'manor-local',
        text: 'The synthetic brief has one dated approval item. I marked it for review and kept the detail in Quarry.',
        receipt_id: 'synthetic-receipt-1',
      }),
      worked(work.W5),
      said('selka.waiting_human', 'current', 0, {
        text: 'Allow the notes folder read',
        work_id: 'synthetic-folder',
        proposal_id: 'synthetic-proposal-1',
      }),
      said(PROPOSAL_CREATED, null, 0, {
        proposal_id: 'synthetic-proposal-1',
        work_id: 'synthetic-folder',
        payload: {
          description: 'Selka wants to read the synthetic notes folder.',
          action: 'read',
          target: 'Synthetic notes folder',
          risk: 'Read-only',
        },
      }),
      said('user.message.committed', 'planning', 420, { text: 'Give me the short version of the planning note.' }),
      said('selka.continuation.admitted', 'planning', 418),
      said('selka.response.committed', 'planning', 406, { brain: 'manor-local', text: PLANNING_REPLY }),
      said('selka.continuation.admitted', 'held', 3600),
      said('selka.response.held', 'held', 3594),
      said('selka.continuation.admitted', 'failed', 7200),
      said('selka.response.failed', 'failed', 7192),
    ];
  }

  function titleOf(threadId) {
    return THREADS.find((thread) => thread.id === threadId).title;
  }

  function streamEvent(entry, position) {
    const sequences = { stream_seq: position, journal_seq: position };
    if (entry.work !== undefined) {
      return { ...sequences, type: entry.type, at: entry.at, work_event: entry.work };
    }
    if (entry.thread === null) return { ...sequences, type: entry.type, at: entry.at, ...entry.content };
    return {
      ...sequences,
      type: entry.type,
      thread_id: entry.thread,
      thread_title: titleOf(entry.thread),
      at: entry.at,
      ...entry.content,
    };
  }

  // A page numbers its events by page sequence and stamps every one with its thread,
  // the proposal included, as the native page reader does.
  function pageEvent(entry, seq, threadId) {
    if (entry.work !== undefined) {
      return { seq, type: entry.type, at: entry.at, thread_id: threadId, work_event: entry.work };
    }
    if (entry.thread === null) return { seq, type: entry.type, thread_id: threadId, at: entry.at, ...entry.content };
    return { seq, type: entry.type, thread_id: threadId, thread_title: titleOf(threadId), at: entry.at, ...entry.content };
  }

  function threadPages(plan) {
    const pages = {};
    for (const page of PAGES) {
      const entries = plan.slice(page.first - 1, page.last);
      pages[page.thread] = {
        schema: THREAD_PAGE_SCHEMA,
        thread_id: page.thread,
        head: page.head,
        before: page.before,
        has_older: false,
        events: entries.map((entry, index) => pageEvent(entry, page.before + index, page.thread)),
      };
    }
    return pages;
  }

  function buildFixture(now) {
    const plan = streamPlan(now);
    const events = plan.map((entry, index) => streamEvent(entry, index + 1));
    return deepFreeze({
      label: LABEL,
      life: LIFE_SUMMARIES,
      workspace: {
        schema: WORKSPACE_SCHEMA,
        generation: 'synthetic-generation-1',
        availability: 'READY',
        subscription_id: SUBSCRIPTION_ID,
        stream_seq: events.length,
        journal_seq: events.length,
        generated_at: now,
        policy_version: 'synthetic-preview-v1',
        authorization_set_digest: 'synthetic-not-authority',
        thread_heads: threadHeads(now),
        life: lifeSection(now),
        counts: { needs_you: 1, coming_up: 2, recent_projects: 4 },
      },
      pages: threadPages(plan),
      events,
    });
  }

  // Built once: synthetic times stand still while the page stays open, and a reload
  // moves them all to the new load time.
  const fixture = buildFixture(Math.floor(Date.now() / 1000));
  const STREAM_HEAD = fixture.events.length;

  // ---- The query -------------------------------------------------------------------

  function queryParameters(query) {
    if (typeof query !== 'string') return null;
    try {
      return new URLSearchParams(query);
    } catch (_) {
      return null;
    }
  }

  function isPreview(query) {
    const parameters = queryParameters(query);
    return parameters !== null && parameters.get(PREVIEW_PARAMETER) === PREVIEW_VALUE;
  }

  function initialContext(query) {
    if (!isPreview(query)) return DEFAULT_CONTEXT;
    const context = queryParameters(query).get(CONTEXT_PARAMETER);
    return CONTEXTS.has(context) ? context : DEFAULT_CONTEXT;
  }

  // ---- Answers in preview ----------------------------------------------------------
  // Every answer is a fresh envelope, with fresh lists where a command selects from
  // the stream; what it carries (events, pages, the snapshot, the life summaries) are
  // the fixture's frozen records themselves. A caller may change its own envelope, but
  // no record another caller or a later poll will see: an attempt to change one is
  // refused (and throws in strict code) instead of quietly leaking into later answers.

  function refusal(error) {
    return { ok: false, error };
  }

  // A page argument, read without letting a hostile value (a throwing getter or
  // conversion) turn a refusal into a rejection.
  function argument(args, key) {
    try {
      return isObject(args) ? args[key] : undefined;
    } catch (_) {
      return undefined;
    }
  }

  function sinceOf(args) {
    let since;
    try {
      const value = argument(args, 'since');
      since = typeof value === 'symbol' ? NaN : Number(value);
    } catch (_) {
      since = NaN;
    }
    if (!Number.isFinite(since) || since < 0) return 0;
    return since;
  }

  function textOf(value) {
    try {
      return String(value);
    } catch (_) {
      return '';
    }
  }

  function appState() {
    return { conn: CONN, drafts: [], preview: true, life: fixture.life };
  }

  function workspaceSnapshot() {
    return { ok: true, workspace: fixture.workspace };
  }

  // `before` and `limit` are not read: each synthetic thread fits on one page.
  function threadPage(args) {
    const threadId = textOf(argument(args, 'threadId'));
    if (!hasOwn(fixture.pages, threadId)) return refusal(REFUSE_NO_PAGE);
    return { ok: true, page: fixture.pages[threadId] };
  }

  function approvalState() {
    const events = fixture.events.filter((event) => event.type.startsWith(QUARRY_PREFIX));
    const proposals = events
      .filter((event) => event.type === PROPOSAL_CREATED)
      .map((event) => ({ proposal_id: event.proposal_id, payload: event.payload }));
    return { ok: true, events, queue: { schema: OPEN_PROPOSALS_SCHEMA, proposals } };
  }

  // The stream never grows, so the same `since` always gives the same events.
  function poll(args) {
    const since = sinceOf(args);
    return {
      ok: true,
      conn: CONN,
      status: { selka: 'awake', tessil: 'connected', quarry: 'available', intake_sources: 2 },
      subscription_id: SUBSCRIPTION_ID,
      head: STREAM_HEAD,
      events: fixture.events.filter((event) => event.stream_seq >= since + 1),
    };
  }

  const PREVIEW_COMMANDS = new Map([
    ['app_state', appState],
    ['workspace_snapshot', workspaceSnapshot],
    ['thread_page', threadPage],
    ['approval_state', approvalState],
    ['open_quarry_approval', () => refusal(REFUSE_DECISION_SURFACE)],
    ['poll', poll],
    ['save_draft', () => refusal(REFUSE_READ_ONLY)],
  ]);

  function previewAnswer(name, args) {
    const command = PREVIEW_COMMANDS.get(name);
    return command === undefined ? refusal(REFUSE_UNAVAILABLE) : command(args === undefined || args === null ? {} : args);
  }

  // ---- Adapters --------------------------------------------------------------------

  // In preview the native function is never called, whatever is asked, and no command
  // fails by rejection: refusals resolve with `ok` false.
  function previewInvoke(name, args) {
    return Promise.resolve(previewAnswer(name, args));
  }

  // Outside preview the native promise is handed back as it is, so its answers and
  // failures reach the caller unchanged; a native function that throws instead of
  // rejecting is reported the same way, as a rejection.
  function nativeInvoke(nativeInvokeFn) {
    if (typeof nativeInvokeFn !== 'function') {
      return () => Promise.reject(new Error(NATIVE_UNAVAILABLE));
    }
    return (name, args) => {
      try {
        return nativeInvokeFn(name, args);
      } catch (error) {
        return Promise.reject(error);
      }
    };
  }

  // The mode follows the query given here and never changes for this adapter.
  function createAdapter(query, nativeInvokeFn) {
    const preview = isPreview(query);
    return Object.freeze({ preview, invoke: preview ? previewInvoke : nativeInvoke(nativeInvokeFn) });
  }

  // ---- The global --------------------------------------------------------------------

  const SelkaPreview = Object.freeze({
    isPreview,
    initialContext,
    createAdapter,
    fixture,
  });

  if (root) root.SelkaPreview = SelkaPreview;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaPreview;
  }
})(typeof window !== 'undefined' ? window : undefined);
