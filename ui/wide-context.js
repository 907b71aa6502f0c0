// The work context beside the conversation: the events the poll and thread pages
// delivered, kept once each per thread, and what they say of the thread's current
// work, its files, its evidence and the records-refresh reports the Manor relays.
//
// The global is the page's one context source (the page controller hands it every
// workspace, accepted batch and thread page) and the pane mounted in `selka-context`.
// `createSource` makes a separate source over the same rules for tests. Nothing here
// fetches, routes or runs anything; a report the Manor relays is shown only as what it
// is, an unconfirmed report.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,95}$/;
  const TEXT_MAX = 240;
  const CURRENT_THREAD = 'current';
  const TASKS_MAX = 6;
  const ARTIFACTS_MAX = 12;
  const EVIDENCE_MAX = 12;
  const NOTIFICATIONS_MAX = 3;
  const WORK_ITEMS_MAX = 8;
  const VISIBLE_SCOPES = new Set(['OWNER_VISIBLE', 'MANOR_VISIBLE']);
  const OLDER_WORK_TYPES = new Set([
    'selka.work.step.committed',
    'selka.work.item.committed',
    'selka.work.completed',
    'quarry.action.committed',
  ]);
  const RECEIPT = 'quarry.receipt.committed';
  const USER_MESSAGE = 'user.message.committed';
  const RECEIPT_STATUSES = new Set(['SUCCEEDED', 'FAILED', 'BLOCKED', 'REFUSED', 'STOPPED']);
  const RECEIPT_FALLBACK_STATUS = 'Committed';
  const ARTIFACT_KINDS = new Set(['resource', 'artifact', 'code']);

  // ---- Records-refresh reports -----------------------------------------------------
  //
  // The one report shape this client accepts: every member set is exact, and a report
  // that differs in any way shows nothing. An update commits once and moves the records
  // head; every other outcome commits nothing and leaves the head where it was.

  const REFRESH_TYPE = 'SCRUB_RECORDS_EXO_REFRESH_V1';
  const REFRESH_RUN_ID = /^scrub-refresh-[A-Za-z0-9._:-]{8,128}$/;
  const CONVERSATION_ID = /^recc1-[0-9a-f]{64}$/;
  const HEX64 = /^[0-9a-f]{64}$/;
  const UTC_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z$/;
  const SELECTION_SIZE = 20;
  const FILES_READ_MAX = 20;
  const REFRESH_STARTED = 'REFRESH_STARTED';
  const REPORT_ROW = 'Context refresh report · not verified';
  const REFRESH_LABELS = Object.freeze({
    REFRESH_STARTED: 'Reported refresh start; confirmation unavailable.',
    UPDATED: 'Reported update; confirmation unavailable.',
    UPDATED_WITH_CONFLICTS: 'Reported update with conflicts; confirmation unavailable.',
    NO_MATERIAL_CHANGE: 'Reported check with no change; confirmation unavailable.',
    CONFLICT_HELD: 'Reported conflicts held; confirmation unavailable.',
    RECORDS_INTEGRITY_HOLD: 'Reported refresh paused; confirmation unavailable.',
    RECORDS_UNAVAILABLE: 'Reported refresh paused; confirmation unavailable.',
    FAILED: 'Reported refresh paused; confirmation unavailable.',
    CANCELLED: 'Reported refresh cancelled; confirmation unavailable.',
  });
  // Per outcome: whether it commits (and so moves the head) and how many conflicts it
  // may name.
  const OUTCOMES = Object.freeze({
    UPDATED: { commits: 1, conflicts: 'none' },
    UPDATED_WITH_CONFLICTS: { commits: 1, conflicts: 'some' },
    NO_MATERIAL_CHANGE: { commits: 0, conflicts: 'none' },
    CONFLICT_HELD: { commits: 0, conflicts: 'some' },
    RECORDS_INTEGRITY_HOLD: { commits: 0, conflicts: 'none' },
    RECORDS_UNAVAILABLE: { commits: 0, conflicts: 'none' },
    FAILED: { commits: 0, conflicts: 'none' },
    CANCELLED: { commits: 0, conflicts: 'none' },
  });
  const REPORT_MEMBERS = Object.freeze({
    scope: ['owner', 'records_namespace', 'records_root_id'],
    trigger: ['eligible_unprocessed_count', 'kind', 'threshold'],
    catalog_snapshot: ['catalog_sha256', 'captured_at'],
    selection: ['batch_sha256', 'conversation_ids'],
    watermarks: ['head_after_sha256', 'head_before_sha256'],
    result: ['commits', 'conflicts', 'files_read', 'prime_writes', 'records_writes', 'status'],
    receipt: ['batch_sha256', 'durable', 'receipt_id', 'result_status', 'run_id'],
    notification: ['entered_at', 'notification_id', 'status'],
  });

  const SECTIONS = Object.freeze({
    tasks: 'Current work',
    artifacts: 'Files & artifacts',
    evidence: 'Receipts & evidence',
    notifications: 'Context refresh',
  });

  // ---- Small helpers ---------------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function own(value, key) {
    return isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  }

  function isId(value) {
    return typeof value === 'string' && ID.test(value);
  }

  function isText(value) {
    return typeof value === 'string' && value.trim() !== '';
  }

  function isPositiveSeq(value) {
    return Number.isSafeInteger(value) && value > 0;
  }

  // Trimmed, every run of control characters one blank, at most 240 characters kept
  // (counted in code points, so a pair is never split).
  function cleanText(value) {
    if (typeof value !== 'string') return '';
    // eslint-disable-next-line no-control-regex
    const text = value.replace(/[\u0000-\u001f\u007f]+/g, ' ').trim();
    const points = Array.from(text);
    return points.length > TEXT_MAX ? points.slice(0, TEXT_MAX).join('') : text;
  }

  function model() {
    const ui = root && root.OrminSelkaUI;
    return ui && typeof ui.normalizeWorkEvent === 'function' ? ui : null;
  }

  function workOf(event) {
    const ui = model();
    return ui ? ui.normalizeWorkEvent(event) : null;
  }

  function timeOf(event) {
    const ui = model();
    return ui ? ui.eventTimeSeconds(event) : null;
  }

  // A work record names its conversation; otherwise the native side's stamp does.
  function threadOf(event, fallback) {
    const ui = model();
    const record = ui ? ui.workEventOf(event) : null;
    const conversation = own(record, 'conversation_id');
    if (isText(conversation)) return conversation;
    const stamp = own(event, 'thread_id');
    if (isText(stamp)) return stamp;
    return isText(fallback) ? fallback : CURRENT_THREAD;
  }

  function journalSeq(event) {
    const seq = own(event, 'seq');
    if (Number.isSafeInteger(seq)) return seq;
    const journal = own(event, 'journal_seq');
    return Number.isSafeInteger(journal) ? journal : null;
  }

  function isVisible(event, work) {
    if (!isObject(event) || event.redacted === true) return false;
    const scope = own(event, 'privacy_scope');
    if (scope !== undefined && !VISIBLE_SCOPES.has(scope)) return false;
    return work === null || work === undefined || work.restricted !== true;
  }

  function sameLocalDay(seconds, nowMs) {
    const ui = model();
    return ui !== null && typeof seconds === 'number' && ui.sameLocalDay(seconds, nowMs);
  }

  // ---- Identities ----------------------------------------------------------------------

  // The keys an event is known by: the journal one, then the first of the others that
  // applies.
  function eventIdentities(event, thread) {
    if (!isObject(event)) return [];
    const keys = [];
    const seq = journalSeq(event);
    if (seq !== null) keys.push(JSON.stringify(['journal', thread, seq]));
    const ui = model();
    const record = ui ? ui.workEventOf(event) : null;
    const conversation = own(record, 'conversation_id');
    const turn = own(record, 'turn_id');
    const type = own(event, 'type');
    if (record !== null && isId(conversation) && isId(turn)) {
      const eventId = own(record, 'event_id');
      const eventSeq = own(record, 'event_seq');
      if (isId(eventId)) keys.push(JSON.stringify(['work', conversation, turn, eventId]));
      else if (isPositiveSeq(eventSeq)) keys.push(JSON.stringify(['work-seq', conversation, turn, eventSeq]));
    } else if (type === RECEIPT && isId(own(event, 'receipt_id'))) {
      keys.push(JSON.stringify(['receipt', thread, event.receipt_id]));
    } else if (type === REFRESH_TYPE && REFRESH_RUN_ID.test(String(own(event, 'run_id')))) {
      keys.push(JSON.stringify(['scrub', thread, event.run_id]));
    } else if (type === USER_MESSAGE && keys.length === 0) {
      keys.push(JSON.stringify(['user', thread, own(event, 'at'), own(event, 'text')]));
    }
    return keys;
  }

  // ---- Records-refresh reports ---------------------------------------------------------

  function hasExactly(value, members) {
    if (!isObject(value)) return false;
    const names = Object.keys(value).sort();
    const wanted = members.slice().sort();
    return names.length === wanted.length && names.every((name, index) => name === wanted[index]);
  }

  function utcSeconds(text) {
    const match = typeof text === 'string' ? UTC_TIME.exec(text) : null;
    if (!match) return null;
    const [year, month, day, hour, minute, second] = match.slice(1).map(Number);
    const ms = Date.UTC(year, month - 1, day, hour, minute, second);
    const back = new Date(ms);
    // A date that does not exist (31 April) rolls over and is refused.
    if (back.getUTCFullYear() !== year || back.getUTCMonth() !== month - 1 || back.getUTCDate() !== day) return null;
    if (hour > 23 || minute > 59 || second > 59) return null;
    return ms / 1000;
  }

  function isCount(value, min, max) {
    return Number.isSafeInteger(value) && value >= min && value <= max;
  }

  function validSelection(selection) {
    if (!hasExactly(selection, REPORT_MEMBERS.selection) || !HEX64.test(String(selection.batch_sha256))) return false;
    const ids = selection.conversation_ids;
    return (
      Array.isArray(ids) &&
      ids.length === SELECTION_SIZE &&
      ids.every((id) => typeof id === 'string' && CONVERSATION_ID.test(id)) &&
      new Set(ids).size === SELECTION_SIZE
    );
  }

  function validResult(result, watermarks) {
    if (!hasExactly(result, REPORT_MEMBERS.result) || !hasExactly(watermarks, REPORT_MEMBERS.watermarks)) return false;
    const outcome = OUTCOMES[result.status];
    if (!outcome) return false;
    if (!HEX64.test(String(watermarks.head_before_sha256)) || !HEX64.test(String(watermarks.head_after_sha256))) return false;
    const moved = watermarks.head_after_sha256 !== watermarks.head_before_sha256;
    if (result.commits !== outcome.commits || moved !== (outcome.commits === 1)) return false;
    if (result.prime_writes !== 0 || result.records_writes !== 0) return false;
    if (!isCount(result.files_read, 0, FILES_READ_MAX)) return false;
    return outcome.conflicts === 'some' ? isCount(result.conflicts, 1, Number.MAX_SAFE_INTEGER) : result.conflicts === 0;
  }

  // The rows a report gives, or null when any rule fails.
  function refreshReportRows(event) {
    if (!isObject(event) || event.type !== REFRESH_TYPE || !isVisible(event, null)) return null;
    if (event.schema_version !== 1 || !REFRESH_RUN_ID.test(String(event.run_id)) || event.mode !== 'AUTOMATIC_20') return null;
    const { scope, trigger, catalog_snapshot: snapshot, selection, watermarks, result, receipt, notifications } = event;
    if (!hasExactly(scope, REPORT_MEMBERS.scope) || scope.owner !== 'SELKA') return null;
    if (scope.records_namespace !== 'CONVERSATION' || !isId(scope.records_root_id)) return null;
    if (!hasExactly(trigger, REPORT_MEMBERS.trigger) || trigger.kind !== 'TWENTY_CLOSED_CHATS') return null;
    if (trigger.threshold !== SELECTION_SIZE || !isCount(trigger.eligible_unprocessed_count, SELECTION_SIZE, Number.MAX_SAFE_INTEGER)) return null;
    if (!hasExactly(snapshot, REPORT_MEMBERS.catalog_snapshot) || !HEX64.test(String(snapshot.catalog_sha256))) return null;
    const capturedAt = utcSeconds(snapshot.captured_at);
    if (capturedAt === null || !validSelection(selection) || !validResult(result, watermarks)) return null;
    if (!hasExactly(receipt, REPORT_MEMBERS.receipt) || receipt.durable !== true || !isId(receipt.receipt_id)) return null;
    if (receipt.run_id !== event.run_id || receipt.batch_sha256 !== selection.batch_sha256) return null;
    if (receipt.result_status !== result.status) return null;
    if (!Array.isArray(notifications) || notifications.length !== 2) return null;
    if (!notifications.every((note) => hasExactly(note, REPORT_MEMBERS.notification) && isId(note.notification_id))) return null;
    const [first, second] = notifications;
    if (first.notification_id === second.notification_id) return null;
    if (first.status !== REFRESH_STARTED || second.status !== result.status) return null;
    const startedAt = utcSeconds(first.entered_at);
    const endedAt = utcSeconds(second.entered_at);
    if (startedAt === null || endedAt === null || capturedAt > startedAt || startedAt > endedAt) return null;
    return [
      { title: REPORT_ROW, label: REFRESH_LABELS[first.status], status: first.status, at: startedAt },
      { title: REPORT_ROW, label: REFRESH_LABELS[second.status], status: second.status, at: endedAt },
    ];
  }

  // ---- The source ---------------------------------------------------------------------

  function createSource() {
    const state = {
      generation: 0,
      available: false,
      live: [],
      pages: new Map(),
      identities: new Map(),
      lowest: new Map(),
      version: 0,
    };

    function noteLowest(thread, event) {
      const seq = journalSeq(event);
      if (!isPositiveSeq(seq)) return;
      const known = state.lowest.get(thread);
      if (known === undefined || seq < known) state.lowest.set(thread, seq);
    }

    // Admits one event into `holder` (a list of rows): a new row, the row first seen
    // when the event comes again after its row was let go, or nothing.
    function admit(event, thread, holder) {
      if (!isObject(event)) return;
      const keys = eventIdentities(event, thread);
      const rows = keys.map((key) => state.identities.get(key));
      const first = rows.find((row) => row !== undefined);
      if (first === undefined) {
        const row = { event: JSON.parse(JSON.stringify(event)), thread, held: true };
        for (const key of keys) state.identities.set(key, row);
        holder.push(row);
        noteLowest(thread, event);
        return;
      }
      if (!rows.every((row) => row === first) || first.held) return;
      first.held = true;
      holder.push(first);
      noteLowest(thread, event);
    }

    function replace(ready) {
      state.generation += 1;
      state.available = ready === true;
      state.live = [];
      state.pages = new Map();
      state.identities = new Map();
      state.lowest = new Map();
      state.version += 1;
      return state.generation;
    }

    function accept(batch) {
      if (!state.available || !Array.isArray(batch)) return false;
      for (const event of batch) admit(event, threadOf(event, null), state.live);
      state.version += 1;
      return true;
    }

    // A first page (not `earlier`) replaces the thread's pages: their rows are let go
    // first, so the events the new page brings again take their old rows back.
    function page(thread, events, earlier) {
      if (!state.available || !isText(thread) || !Array.isArray(events)) return false;
      let held = state.pages.get(thread) || [];
      if (earlier !== true) {
        for (const row of held) row.held = false;
        held = [];
      }
      const added = [];
      for (const event of events) admit(event, threadOf(event, thread), added);
      state.pages.set(thread, earlier === true ? added.concat(held) : added);
      state.version += 1;
      return true;
    }

    function threadEvents(thread) {
      const wanted = isText(thread) ? thread : CURRENT_THREAD;
      const paged = [];
      for (const rows of state.pages.values()) for (const row of rows) if (row.thread === wanted) paged.push(row.event);
      const live = state.live.filter((row) => row.thread === wanted).map((row) => row.event);
      return paged.concat(live);
    }

    function history(thread) {
      const cursor = state.available ? state.lowest.get(isText(thread) ? thread : CURRENT_THREAD) : undefined;
      return { events: threadEvents(thread), cursor: cursor === undefined ? null : cursor };
    }

    function allThreads() {
      const threads = new Set(state.live.map((row) => row.thread));
      for (const rows of state.pages.values()) for (const row of rows) threads.add(row.thread);
      return Array.from(threads);
    }

    // One projection per thread and change: the pane, the work items and the activity
    // all read it after each batch.
    const projections = new Map();
    function projected(thread, nowMs) {
      const wanted = isText(thread) ? thread : CURRENT_THREAD;
      const kept = projections.get(wanted);
      if (kept && kept.version === state.version) return kept.projection;
      const projection = projectEvents(threadEvents(wanted), wanted, nowMs);
      projections.set(wanted, { version: state.version, projection });
      return projection;
    }

    return Object.freeze({
      replace,
      accept,
      page,
      history,
      project: (thread, nowMs) => projected(thread, nowMs),
      workItems: (todayOnly, nowMs, status, thread) => workItemsOf(projected(thread, nowMs), todayOnly, nowMs, status),
      activityItems: (nowMs) => activityOf(allThreads().map((thread) => projected(thread, nowMs))),
      model: (thread, nowMs) => contextModel(projected(thread, nowMs), threadEvents(thread), thread),
      get available() {
        return state.available;
      },
      get generation() {
        return state.generation;
      },
      get version() {
        return state.version;
      },
    });
  }

  // ---- Projection ------------------------------------------------------------------------

  // The work the thread's events show: the work events the conversation's trace accepts
  // (the same order and terminal checks), older work records with a title, and receipts.
  // Operations are keyed by turn and operation; a later event replaces the earlier.
  function projectEvents(events, thread, nowMs) {
    const ui = model();
    const now = typeof nowMs === 'number' ? nowMs : Date.now();
    const operations = new Map();
    const receipts = [];
    const lines = [];
    const refs = [];
    if (!ui) return { operations: [], receipts, lines, refs };
    const wanted = isText(thread) ? thread : CURRENT_THREAD;
    // Which work events the trace accepts depends on the work events alone (their order,
    // ids and terminal states), so the trace is derived over those: the whole
    // conversation would cost far more on a long thread for the same answer.
    const trace = ui.deriveWorkTrace(events.filter((event) => workOf(event) !== null), now, wanted);
    const accepted = new Set();
    for (const group of trace.groups) {
      for (const line of group.lines) if (line.operationId !== null) accepted.add(`${line.turnId}\u0000${line.id}`);
    }
    let order = 0;
    for (const event of events) {
      if (threadOf(event, wanted) !== wanted) continue;
      order += 1;
      const at = timeOf(event);
      const work = workOf(event);
      if (work !== null) {
        const key = `${work.turnId}\u0000${work.id}`;
        if (!accepted.has(key)) continue;
        accepted.delete(key);
        const visible = isVisible(event, work);
        const opKey = `${work.turnId}\u0000${work.operationId}`;
        const known = operations.get(opKey);
        const shown = visible ? { title: work.summary, verb: work.verb, source: work.source } : known ? known.shown : null;
        operations.set(opKey, { key: opKey, order, at, status: work.status, shown });
        if (visible) {
          lines.push({ at, title: work.summary, status: work.status });
          if (work.targetResource) refs.push({ kind: 'resource', value: cleanText(work.targetResource) });
          for (const ref of work.refs) refs.push({ kind: ref.kind, value: cleanText(ref.value) });
        }
        continue;
      }
      const type = own(event, 'type');
      if (OLDER_WORK_TYPES.has(type)) {
        const title = cleanText(own(event, 'title'));
        if (title === '' || !isVisible(event, null)) continue;
        const turn = isId(own(event, 'turn_id')) ? event.turn_id : 'unknown';
        const operation = isId(own(event, 'work_id')) ? event.work_id : isId(own(event, 'operation_id')) ? event.operation_id : `#${order}`;
        const opKey = `${turn}\u0000${operation}`;
        const status = cleanText(own(event, 'status')) || RECEIPT_FALLBACK_STATUS;
        const verb = cleanText(own(event, 'action')) || cleanText(own(event, 'verb')) || cleanText(own(event, 'kind'));
        const shown = { title, verb, source: cleanText(own(event, 'source')) };
        operations.set(opKey, { key: opKey, order, at, status, shown });
        lines.push({ at, title, status });
        continue;
      }
      if (type === RECEIPT && isId(own(event, 'receipt_id')) && isVisible(event, null)) {
        const status = RECEIPT_STATUSES.has(own(event, 'status')) ? event.status : RECEIPT_FALLBACK_STATUS;
        receipts.push({ id: event.receipt_id, at, status });
      }
    }
    const list = Array.from(operations.values()).sort((a, b) => b.order - a.order);
    return { operations: list, receipts, lines, refs };
  }

  function operationItem(operation) {
    return {
      title: operation.shown.title,
      status: operation.status,
      verb: operation.shown.verb,
      source: operation.shown.source,
      at: operation.at,
    };
  }

  function workItemsOf(projection, todayOnly, nowMs, status) {
    const now = typeof nowMs === 'number' ? nowMs : Date.now();
    return projection.operations
      .filter((operation) => operation.shown !== null)
      .filter((operation) => todayOnly !== true || sameLocalDay(operation.at, now))
      .filter((operation) => !isText(status) || operation.status === status)
      .slice(0, WORK_ITEMS_MAX)
      .map(operationItem);
  }

  function activityOf(projections) {
    const items = [];
    const receiptsSeen = new Set();
    for (const projection of projections) {
      for (const line of projection.lines) items.push({ at: line.at, title: line.title, kind: 'Work', status: line.status });
      for (const receipt of projection.receipts) {
        if (receiptsSeen.has(receipt.id)) continue;
        receiptsSeen.add(receipt.id);
        items.push({ at: receipt.at, title: receipt.id, kind: 'Receipt', status: receipt.status });
      }
    }
    return items;
  }

  // The last `max` distinct values, newest first.
  function lastDistinct(values, max) {
    const seen = new Set();
    const out = [];
    for (let index = values.length - 1; index >= 0 && out.length < max; index -= 1) {
      const key = `${values[index].kind}\u0000${values[index].value}`;
      if (values[index].value === '' || seen.has(key)) continue;
      seen.add(key);
      out.push(values[index]);
    }
    return out;
  }

  function contextModel(projection, events, thread) {
    const tasks = projection.operations.filter((operation) => operation.shown !== null).slice(0, TASKS_MAX).map(operationItem);
    const artifacts = lastDistinct(projection.refs.filter((ref) => ARTIFACT_KINDS.has(ref.kind)), ARTIFACTS_MAX);
    const others = projection.refs.filter((ref) => !ARTIFACT_KINDS.has(ref.kind));
    const evidence = lastDistinct(others.concat(projection.receipts.map((receipt) => ({ kind: 'receipt', value: receipt.id }))), EVIDENCE_MAX);
    const wanted = isText(thread) ? thread : CURRENT_THREAD;
    const reportRows = [];
    for (const event of events) {
      const stamp = own(event, 'thread_id');
      if (stamp !== undefined && threadOf(event, wanted) !== wanted) continue;
      const rows = refreshReportRows(event);
      if (rows) reportRows.push(...rows);
    }
    const notifications = reportRows.slice(-NOTIFICATIONS_MAX);
    const useful = tasks.length > 0 || artifacts.length > 0 || evidence.length > 0 || notifications.length > 0;
    return { tasks, artifacts, evidence, notifications, useful };
  }

  // ---- The pane ----------------------------------------------------------------------------

  const source = createSource();
  const pane = { host: null, toggle: null, close: null, content: null, open: false, thread: null, key: null, document: null };

  function currentThread() {
    const read = root && typeof root.SelkaCurrentThread === 'function' ? root.SelkaCurrentThread : null;
    const thread = read ? read() : null;
    return isText(thread) ? thread : CURRENT_THREAD;
  }

  function formatTime(seconds) {
    const ui = model();
    return ui && typeof seconds === 'number' ? ui.formatEventTime(seconds) : '';
  }

  // Manor words and ids are the owner's content: set as text, kept from the language
  // layer. Our own words are page lines.
  function textElement(doc, tag, text, ours, className) {
    const element = doc.createElement(tag);
    if (className) element.className = className;
    element.textContent = text;
    if (!ours) element.setAttribute('data-i18n-skip', '');
    return element;
  }

  function sectionElement(doc, name, rows) {
    const section = doc.createElement('section');
    section.className = 'swc-section';
    section.dataset.section = name;
    section.append(textElement(doc, 'h3', SECTIONS[name], true, 'swc-heading'));
    const list = doc.createElement('ul');
    list.className = 'swc-rows';
    list.append(...rows);
    section.append(list);
    return section;
  }

  function rowElement(doc, parts) {
    const item = doc.createElement('li');
    item.className = 'swc-row';
    item.append(...parts.filter(Boolean));
    return item;
  }

  function metaOf(values) {
    return values.filter((value) => isText(value)).join(' · ');
  }

  function paneSections(doc, context) {
    const sections = [];
    if (context.tasks.length > 0) {
      const rows = context.tasks.map((task) =>
        rowElement(doc, [
          textElement(doc, 'strong', task.title, false),
          textElement(doc, 'small', metaOf([task.verb, task.status, task.source]), false),
        ]),
      );
      sections.push(sectionElement(doc, 'tasks', rows));
    }
    for (const name of ['artifacts', 'evidence']) {
      if (context[name].length === 0) continue;
      const rows = context[name].map((ref) =>
        rowElement(doc, [textElement(doc, 'small', ref.kind, false, 'swc-kind'), textElement(doc, 'span', ref.value, false)]),
      );
      sections.push(sectionElement(doc, name, rows));
    }
    if (context.notifications.length > 0) {
      const rows = context.notifications.map((note) =>
        rowElement(doc, [
          textElement(doc, 'strong', note.title, true),
          textElement(doc, 'span', note.label, true),
          textElement(doc, 'time', formatTime(note.at), false),
        ]),
      );
      sections.push(sectionElement(doc, 'notifications', rows));
    }
    return sections;
  }

  function paint() {
    if (!pane.host) return;
    const thread = currentThread();
    if (pane.thread !== null && thread !== pane.thread) pane.open = false;
    pane.thread = thread;
    const context = source.model(thread, Date.now());
    // A pane with nothing useful to show is closed, not shown empty.
    if (!context.useful) pane.open = false;
    const key = JSON.stringify([context, pane.open]);
    if (key === pane.key) return;
    pane.key = key;
    pane.content.replaceChildren(...paneSections(pane.document, context));
    if (pane.toggle) {
      pane.toggle.hidden = !context.useful;
      pane.toggle.setAttribute('aria-expanded', String(pane.open));
    }
    pane.host.setAttribute('data-open', String(pane.open));
    pane.host.hidden = !pane.open;
  }

  function setOpen(open) {
    pane.open = open === true;
    pane.key = null;
    paint();
  }

  function mount(host, options) {
    if (!host || pane.host) return pane.host === host ? handle : null;
    const doc = host.ownerDocument;
    pane.document = doc;
    pane.host = host;
    pane.toggle = doc.getElementById('selka-context-toggle');
    pane.close = doc.getElementById('selka-context-close');
    pane.content = host.querySelector('.selka-context-content');
    if (!pane.content) {
      pane.content = doc.createElement('div');
      pane.content.className = 'selka-context-content';
      host.append(pane.content);
    }
    if (pane.toggle) pane.toggle.addEventListener('click', () => setOpen(!pane.open));
    if (pane.close) pane.close.addEventListener('click', () => setOpen(false));
    doc.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !pane.open) return;
      setOpen(false);
    });
    // A new thread on screen closes the pane: its rows were the old thread's.
    doc.addEventListener('selka:thread', () => {
      pane.open = false;
      pane.key = null;
      paint();
    });
    void options;
    paint();
    return handle;
  }

  const handle = Object.freeze({ paint, setOpen });

  // The page's source: every change repaints the pane.
  function withPaint(method) {
    return (...args) => {
      const result = method(...args);
      paint();
      return result;
    };
  }

  const SelkaWideContext = Object.freeze({
    createSource,
    eventIdentities,
    refreshReportRows,
    cleanText,
    REFRESH_LABELS,
    replace: withPaint(source.replace),
    accept: withPaint(source.accept),
    page: withPaint(source.page),
    history: source.history,
    project: source.project,
    workItems: source.workItems,
    activityItems: source.activityItems,
    model: source.model,
    mount,
  });

  if (root) root.SelkaWideContext = SelkaWideContext;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaWideContext;
  }
})(typeof window !== 'undefined' ? window : undefined);
