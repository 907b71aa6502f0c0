'use strict';
// The pure parts of the work beside the conversation: the context source (admission by
// identities, pages, the cursor, operations), the records-refresh reports, the activity
// calendar, the trace dock's room and notes, and the workspace regimes.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts, plain } = require('../lib/load-script.js');

const window = loadScripts(['ui-model.js', 'wide-context.js', 'today-activity.js', 'trace-dock.js', 'wide-workspace.js']);
const { SelkaWideContext, SelkaTodayActivity, SelkaTraceDock, SelkaWideWorkspace } = window;

const THREAD = 'journal-thread-1';
const hex = (digit) => digit.repeat(64);

function say(seq, text, extra = {}) {
  return { type: 'user.message.committed', seq, stream_seq: seq, thread_id: THREAD, at: 1765700000 + seq, text, ...extra };
}

function work(seq, { turn = 'turn-1', op = 'op-1', eventSeq = seq, status = 'SUCCEEDED', summary = 'Read the brief', id, extra = {}, record = {} } = {}) {
  const ended = ['SUCCEEDED', 'FAILED', 'CANCELLED'].includes(status);
  return {
    type: 'selka.work_event.committed',
    seq,
    stream_seq: seq,
    thread_id: THREAD,
    ...extra,
    work_event: {
      schema: 'SELKA_WORK_EVENT_V1',
      event_id: id || `ev-${turn}-${eventSeq}`,
      conversation_id: THREAD,
      turn_id: turn,
      event_seq: eventSeq,
      operation_id: op,
      parent_operation_id: null,
      actor: { kind: 'AGENT', id: 'selka', display_name: 'Selka' },
      source: 'SELKA',
      verb: 'READ',
      status,
      target_host: null,
      target_resource: 'brief.md',
      started_at: '2026-01-01T09:00:00Z',
      emitted_at: `2026-01-01T09:00:${String(eventSeq).padStart(2, '0')}Z`,
      finished_at: ended ? `2026-01-01T09:00:${String(eventSeq).padStart(2, '0')}Z` : null,
      duration_ms: 1000,
      summary,
      privacy_scope: 'OWNER_VISIBLE',
      ...(status === 'HELD' || status === 'FAILED' || status === 'CANCELLED' ? { reason_code: 'HELD_BY_POLICY' } : {}),
      ...record,
    },
  };
}

function receipt(seq, id, status = 'SUCCEEDED') {
  return { type: 'quarry.receipt.committed', seq, stream_seq: seq, thread_id: THREAD, at: 1765700000 + seq, receipt_id: id, status };
}

const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);

function readySource() {
  const source = SelkaWideContext.createSource();
  source.replace(true);
  return source;
}

const seqsOf = (events) => Array.from(events, (event) => event.seq);

describe('the context source', () => {
  it('keeps an event once however the poll and the pages bring it', () => {
    const cases = [
      ['poll then page', [['accept', [say(3, 'hi')]], ['page', [say(2, 'a'), say(3, 'hi')], false]], [2, 3]],
      ['page then poll', [['page', [say(2, 'a'), say(3, 'hi')], false], ['accept', [say(3, 'hi')]]], [2, 3]],
      ['the same poll twice', [['accept', [say(3, 'hi')]], ['accept', [say(3, 'hi')]]], [3]],
      ['an earlier page before the first', [['page', [say(5, 'e')], false], ['page', [say(3, 'c'), say(4, 'd')], true]], [3, 4, 5]],
      ['an earlier page overlapping the first', [['page', [say(4, 'd'), say(5, 'e')], false], ['page', [say(3, 'c'), say(4, 'd')], true]], [3, 4, 5]],
    ];
    for (const [name, steps, expected] of cases) {
      const source = readySource();
      for (const [kind, events, earlier] of steps) {
        if (kind === 'accept') source.accept(events);
        else source.page(THREAD, events, earlier);
      }
      assert.deepEqual(seqsOf(source.history(THREAD).events), expected, name);
    }
  });

  it('lets a new first page replace the old one, events it brings again included', () => {
    const source = readySource();
    source.page(THREAD, [say(2, 'b'), say(3, 'c')], false);
    source.page(THREAD, [say(1, 'earlier')], true);
    source.page(THREAD, [say(3, 'c'), say(4, 'd')], false);
    const history = source.history(THREAD);
    assert.deepEqual(seqsOf(history.events), [3, 4]);
    // The lowest sequence seen stays the cursor, as the history navigator reads it.
    assert.equal(history.cursor, 1);
  });

  it('acts only while available, and a new workspace empties it', () => {
    const source = SelkaWideContext.createSource();
    assert.equal(source.accept([say(2, 'x')]), false, 'before any workspace');
    source.replace(false);
    assert.equal(source.page(THREAD, [say(2, 'x')], false), false, 'an unready workspace');
    assert.equal(source.history(THREAD).cursor, null);
    source.replace(true);
    source.accept([say(7, 'y')]);
    assert.equal(source.history(THREAD).cursor, 7);
    source.replace(true);
    assert.deepEqual(plain(source.history(THREAD)), { events: [], cursor: null });
  });

  it('knows an event by its identities', () => {
    const id = (...parts) => JSON.stringify(parts);
    const cases = [
      ['a journal event', say(4, 'hi'), [id('journal', THREAD, 4), id('user', THREAD, 1765700004, 'hi')].slice(0, 1)],
      ['a journal_seq stands for seq', { type: 'x', journal_seq: 9 }, [id('journal', THREAD, 9)]],
      ['a work event', work(5, { id: 'ev-a' }), [id('journal', THREAD, 5), id('work', THREAD, 'turn-1', 'ev-a')]],
      ['a work event with a bad id uses its sequence', work(6, { id: 'bad id' }), [id('journal', THREAD, 6), id('work-seq', THREAD, 'turn-1', 6)]],
      ['a receipt', receipt(7, 'rcpt-1'), [id('journal', THREAD, 7), id('receipt', THREAD, 'rcpt-1')]],
      ['a receipt with a bad id', receipt(8, '-bad'), [id('journal', THREAD, 8)]],
      ['a refresh report', { type: 'SCRUB_RECORDS_EXO_REFRESH_V1', run_id: 'scrub-refresh-abcdefgh' }, [id('scrub', THREAD, 'scrub-refresh-abcdefgh')]],
      ['a refresh report with a short run id', { type: 'SCRUB_RECORDS_EXO_REFRESH_V1', run_id: 'scrub-refresh-abc' }, []],
      ['an owner message without a sequence', { type: 'user.message.committed', at: 5, text: 'hello' }, [id('user', THREAD, 5, 'hello')]],
      ['not an object', 'text', []],
    ];
    for (const [name, event, expected] of cases) {
      assert.deepEqual(plain(SelkaWideContext.eventIdentities(event, THREAD)), expected, name);
    }
  });

  it('refuses an event whose identities point to different rows', () => {
    const source = readySource();
    source.accept([work(5, { id: 'ev-a' }), work(6, { id: 'ev-b', eventSeq: 7 })]);
    // Journal 5 is ev-a's row, but the work identity ev-b is another row's.
    source.accept([work(5, { id: 'ev-b', eventSeq: 7 })]);
    assert.deepEqual(seqsOf(source.history(THREAD).events), [5, 6]);
  });

  it('keys operations by turn and operation, a later event replacing the earlier', () => {
    const cases = [
      ['started then succeeded', [work(2, { status: 'STARTED' }), work(3, { status: 'SUCCEEDED' })], [['Read the brief', 'SUCCEEDED']]],
      ['two operations, newest first', [work(2, { op: 'op-a', summary: 'A' }), work(3, { op: 'op-b', summary: 'B' })], [['B', 'SUCCEEDED'], ['A', 'SUCCEEDED']]],
      ['one operation id in two turns', [work(2, { turn: 't-1', summary: 'A' }), work(3, { turn: 't-2', summary: 'B' })], [['B', 'SUCCEEDED'], ['A', 'SUCCEEDED']]],
      ['an event after the end is dropped', [work(2, { status: 'SUCCEEDED', summary: 'done' }), work(3, { status: 'PROGRESS', summary: 'late' })], [['done', 'SUCCEEDED']]],
      [
        'a restricted end closes the operation but keeps the shown title',
        [work(2, { status: 'STARTED', summary: 'Open' }), work(3, { status: 'SUCCEEDED', record: { privacy_scope: 'SECRET' } })],
        [['Open', 'SUCCEEDED']],
      ],
      ['a restricted operation alone is not shown', [work(2, { record: { privacy_scope: 'RESTRICTED' } })], []],
    ];
    for (const [name, events, expected] of cases) {
      const source = readySource();
      source.accept(events);
      const tasks = source.model(THREAD, NOW).tasks.map((task) => [task.title, task.status]);
      assert.deepEqual(plain(tasks), expected, name);
      const items = source.workItems(false, NOW, null, THREAD).map((item) => [item.title, item.status]);
      assert.deepEqual(plain(items), expected, `${name}: work items`);
    }
  });

  it('lists work items of one status, and the activity of every work line and receipt once', () => {
    const source = readySource();
    source.accept([
      work(2, { op: 'op-a', status: 'STARTED', summary: 'A' }),
      work(3, { op: 'op-b', summary: 'B' }),
      receipt(4, 'rcpt-1'),
      receipt(5, 'rcpt-1', 'FAILED'),
      receipt(6, 'rcpt-2', 'ODD'),
    ]);
    assert.deepEqual(plain(source.workItems(false, NOW, 'STARTED', THREAD).map((item) => item.title)), ['A']);
    const activity = source.activityItems(NOW).map((item) => [item.kind, item.title, item.status]);
    assert.deepEqual(plain(activity), [
      ['Work', 'A', 'STARTED'],
      ['Work', 'B', 'SUCCEEDED'],
      ['Receipt', 'rcpt-1', 'SUCCEEDED'],
      ['Receipt', 'rcpt-2', 'Committed'],
    ]);
  });

  it('collects artifacts and evidence from visible work and receipts', () => {
    const source = readySource();
    source.accept([
      work(2, { record: { artifact_ref: 'artifact://out/report.pdf', detail_ref: 'quarry://detail/d-1' } }),
      receipt(3, 'rcpt-9'),
    ]);
    const model = plain(source.model(THREAD, NOW));
    assert.deepEqual(model.artifacts, [{ kind: 'artifact', value: 'artifact://out/report.pdf' }, { kind: 'resource', value: 'brief.md' }]);
    assert.deepEqual(model.evidence, [{ kind: 'receipt', value: 'rcpt-9' }, { kind: 'detail', value: 'quarry://detail/d-1' }]);
    assert.equal(model.useful, true);
    assert.equal(source.model('another-thread', NOW).useful, false);
  });

  it('cleans texts: trimmed, control runs one blank, 240 characters at most', () => {
    const cases = [
      ['trimmed', '  a  ', 'a'],
      ['control runs', 'a\u0000\u0007\nb', 'a b'],
      ['cut', 'x'.repeat(300), 'x'.repeat(240)],
      ['not text', 5, ''],
    ];
    for (const [name, value, expected] of cases) assert.equal(SelkaWideContext.cleanText(value), expected, name);
  });
});

// ---- Records-refresh reports --------------------------------------------------------------

const IDS = Array.from({ length: 20 }, (_, i) => `recc1-${i.toString(16).padStart(2, '0')}${'a'.repeat(62)}`);

function refresh(status, change = (report) => report) {
  const commits = status === 'UPDATED' || status === 'UPDATED_WITH_CONFLICTS' ? 1 : 0;
  const conflicts = status === 'UPDATED_WITH_CONFLICTS' || status === 'CONFLICT_HELD' ? 2 : 0;
  const report = {
    type: 'SCRUB_RECORDS_EXO_REFRESH_V1',
    seq: 30,
    thread_id: THREAD,
    schema_version: 1,
    run_id: 'scrub-refresh-run-0001',
    mode: 'AUTOMATIC_20',
    scope: { owner: 'SELKA', records_namespace: 'CONVERSATION', records_root_id: 'root-1' },
    trigger: { kind: 'TWENTY_CLOSED_CHATS', threshold: 20, eligible_unprocessed_count: 23 },
    catalog_snapshot: { catalog_sha256: hex('c'), captured_at: '2026-01-01T08:00:00Z' },
    selection: { conversation_ids: IDS.slice(), batch_sha256: hex('b') },
    watermarks: { head_before_sha256: hex('1'), head_after_sha256: commits === 1 ? hex('2') : hex('1') },
    result: { status, commits, conflicts, files_read: 20, prime_writes: 0, records_writes: 0 },
    receipt: { receipt_id: 'rcpt-refresh-1', durable: true, run_id: 'scrub-refresh-run-0001', batch_sha256: hex('b'), result_status: status },
    notifications: [
      { notification_id: 'note-1', status: 'REFRESH_STARTED', entered_at: '2026-01-01T08:00:01Z' },
      { notification_id: 'note-2', status, entered_at: '2026-01-01T08:00:09Z' },
    ],
  };
  return change(report);
}

describe('records-refresh reports', () => {
  it('shows a valid report of every outcome with its label, as not verified', () => {
    const cases = [
      ['UPDATED', 'Reported update; confirmation unavailable.'],
      ['UPDATED_WITH_CONFLICTS', 'Reported update with conflicts; confirmation unavailable.'],
      ['NO_MATERIAL_CHANGE', 'Reported check with no change; confirmation unavailable.'],
      ['CONFLICT_HELD', 'Reported conflicts held; confirmation unavailable.'],
      ['RECORDS_INTEGRITY_HOLD', 'Reported refresh paused; confirmation unavailable.'],
      ['RECORDS_UNAVAILABLE', 'Reported refresh paused; confirmation unavailable.'],
      ['FAILED', 'Reported refresh paused; confirmation unavailable.'],
      ['CANCELLED', 'Reported refresh cancelled; confirmation unavailable.'],
    ];
    for (const [status, label] of cases) {
      const rows = plain(SelkaWideContext.refreshReportRows(refresh(status)));
      assert.deepEqual(
        rows.map((row) => [row.title, row.label]),
        [
          ['Context refresh report · not verified', 'Reported refresh start; confirmation unavailable.'],
          ['Context refresh report · not verified', label],
        ],
        status,
      );
    }
  });

  it('shows nothing for a report that breaks any rule', () => {
    const cases = [
      ['19 conversation ids', (r) => ({ ...r, selection: { ...r.selection, conversation_ids: IDS.slice(1) } })],
      ['a duplicate id', (r) => ({ ...r, selection: { ...r.selection, conversation_ids: [IDS[0], ...IDS.slice(0, 19)] } })],
      ['one notification', (r) => ({ ...r, notifications: r.notifications.slice(0, 1) })],
      ['a bad batch digest', (r) => ({ ...r, selection: { ...r.selection, batch_sha256: 'B'.repeat(64) } })],
      ['a bad catalogue digest', (r) => ({ ...r, catalog_snapshot: { ...r.catalog_snapshot, catalog_sha256: hex('c').slice(1) } })],
      ['a conversation id of another form', (r) => ({ ...r, selection: { ...r.selection, conversation_ids: [`recc2-${hex('a')}`, ...IDS.slice(1)] } })],
      ['another schema version', (r) => ({ ...r, schema_version: 2 })],
      ['a short run id', (r) => ({ ...r, run_id: 'scrub-refresh-short', receipt: { ...r.receipt, run_id: 'scrub-refresh-short' } })],
      ['a manual mode', (r) => ({ ...r, mode: 'MANUAL' })],
      ['an extra scope member', (r) => ({ ...r, scope: { ...r.scope, extra: 1 } })],
      ['a threshold of 19', (r) => ({ ...r, trigger: { ...r.trigger, threshold: 19 } })],
      ['19 eligible', (r) => ({ ...r, trigger: { ...r.trigger, eligible_unprocessed_count: 19 } })],
      ['a local capture time', (r) => ({ ...r, catalog_snapshot: { ...r.catalog_snapshot, captured_at: '2026-01-01T08:00:00+01:00' } })],
      ['an update that leaves the head', (r) => ({ ...r, watermarks: { ...r.watermarks, head_after_sha256: hex('1') } })],
      ['an update that commits twice', (r) => ({ ...r, result: { ...r.result, commits: 2 } })],
      ['a prime write', (r) => ({ ...r, result: { ...r.result, prime_writes: 1 } })],
      ['21 files read', (r) => ({ ...r, result: { ...r.result, files_read: 21 } })],
      ['a receipt that is not durable', (r) => ({ ...r, receipt: { ...r.receipt, durable: false } })],
      ['a receipt for another batch', (r) => ({ ...r, receipt: { ...r.receipt, batch_sha256: hex('d') } })],
      ['a receipt for another result', (r) => ({ ...r, receipt: { ...r.receipt, result_status: 'FAILED' } })],
      ['notifications out of time order', (r) => ({ ...r, notifications: [r.notifications[0], { ...r.notifications[1], entered_at: '2026-01-01T08:00:00Z' }] })],
      ['one notification id twice', (r) => ({ ...r, notifications: [r.notifications[0], { ...r.notifications[1], notification_id: 'note-1' }] })],
      ['a notification without its start', (r) => ({ ...r, notifications: [{ ...r.notifications[0], status: 'UPDATED' }, r.notifications[1]] })],
      ['an extra result member', (r) => ({ ...r, result: { ...r.result, note: 'x' } })],
      ['a redacted event', (r) => ({ ...r, redacted: true })],
      ['a restricted event', (r) => ({ ...r, privacy_scope: 'RESTRICTED' })],
    ];
    for (const [name, change] of cases) {
      assert.equal(SelkaWideContext.refreshReportRows(refresh('UPDATED', change)), null, name);
    }
    assert.equal(SelkaWideContext.refreshReportRows(refresh('NO_MATERIAL_CHANGE', (r) => ({ ...r, result: { ...r.result, conflicts: 1 } }))), null, 'no change with conflicts');
    assert.equal(SelkaWideContext.refreshReportRows(refresh('CONFLICT_HELD', (r) => ({ ...r, result: { ...r.result, conflicts: 0 } }))), null, 'conflicts held without any');
  });

  it('keeps only the last three rows for the selected thread', () => {
    const source = readySource();
    source.accept([
      refresh('UPDATED', (r) => ({ ...r, seq: 30 })),
      refresh('FAILED', (r) => ({ ...r, seq: 31, run_id: 'scrub-refresh-run-0002', receipt: { ...r.receipt, run_id: 'scrub-refresh-run-0002' } })),
      refresh('CANCELLED', (r) => ({ ...r, seq: 32, thread_id: 'another-thread', run_id: 'scrub-refresh-run-0003', receipt: { ...r.receipt, run_id: 'scrub-refresh-run-0003' } })),
    ]);
    const labels = plain(source.model(THREAD, NOW).notifications.map((row) => row.label));
    assert.deepEqual(labels, [
      'Reported update; confirmation unavailable.',
      'Reported refresh start; confirmation unavailable.',
      'Reported refresh paused; confirmation unavailable.',
    ]);
  });
});

// ---- The activity calendar ----------------------------------------------------------------

const local = (...parts) => new Date(...parts).getTime();
const at = (ms) => ms / 1000;

describe('the activity calendar', () => {
  it('finds the range of each period', () => {
    const { periodRange } = SelkaTodayActivity;
    const cases = [
      ['an hour', 'hour', local(2026, 0, 7, 9, 30), local(2026, 0, 7, 9), local(2026, 0, 7, 10)],
      ['a day', 'day', local(2026, 0, 7, 9, 30), local(2026, 0, 7), local(2026, 0, 8)],
      ["a Sunday's week starts the Monday before", 'week', local(2026, 0, 11, 18), local(2026, 0, 5), local(2026, 0, 12)],
      ["a Monday's week starts that day", 'week', local(2026, 0, 12, 0, 0), local(2026, 0, 12), local(2026, 0, 19)],
      ['a month', 'month', local(2026, 1, 14), local(2026, 1, 1), local(2026, 2, 1)],
    ];
    for (const [name, period, anchor, start, end] of cases) {
      assert.deepEqual(plain(periodRange(period, anchor)), { start, end }, name);
    }
    assert.equal(periodRange('year', local(2026, 0, 1)), null, 'an unknown period');
  });

  it('reads date keys of the years 1000 to 9999 only', () => {
    const { parseDateKey, dateKeyOf } = SelkaTodayActivity;
    const cases = [
      ['a plain date', '2026-01-31', '2026-01-31'],
      ['the first year', '1000-01-01', '1000-01-01'],
      ['the last year', '9999-12-31', '9999-12-31'],
      ['year 999', '0999-12-31', null],
      ['year 10000', '10000-01-01', null],
      ['30 February', '2026-02-30', null],
      ['29 February of a leap year', '2024-02-29', '2024-02-29'],
      ['not a date', 'today', null],
    ];
    for (const [name, key, expected] of cases) {
      const date = parseDateKey(key);
      assert.equal(date === null ? null : dateKeyOf(date.getTime()), expected, name);
    }
    const year999 = new Date(2000, 0, 1);
    year999.setFullYear(999);
    const year10000 = new Date(2000, 0, 1);
    year10000.setFullYear(10000);
    for (const [name, date] of [['year 999', year999], ['year 10000', year10000]]) {
      const view = SelkaTodayActivity.project({ available: true, items: [], period: 'day', anchorMs: date.getTime() });
      assert.equal(view.message, 'Choose a valid date and period.', name);
    }
  });

  it('moves by the period, a month keeping the day capped at the month end', () => {
    const { moveAnchor } = SelkaTodayActivity;
    const cases = [
      ['31 January plus a month', 'month', local(2026, 0, 31, 9), 1, local(2026, 1, 28, 9)],
      ['31 January plus a month in a leap year', 'month', local(2024, 0, 31, 9), 1, local(2024, 1, 29, 9)],
      ['31 March minus a month', 'month', local(2026, 2, 31, 9), -1, local(2026, 1, 28, 9)],
      ['15 December plus a month', 'month', local(2026, 11, 15), 1, local(2027, 0, 15)],
      ['a week back', 'week', local(2026, 0, 11, 8), -1, local(2026, 0, 4, 8)],
      ['a day on', 'day', local(2026, 0, 31, 8), 1, local(2026, 1, 1, 8)],
      ['an hour on', 'hour', local(2026, 0, 31, 8), 1, local(2026, 0, 31, 8) + 3600000],
    ];
    for (const [name, period, anchor, step, expected] of cases) assert.equal(moveAnchor(period, anchor, step), expected, name);
  });

  it('shows the period rows in time order, the latest 200, with its messages', () => {
    const day = local(2026, 0, 7, 12);
    const item = (ms, title, kind = 'Work') => ({ at: at(ms), title, kind, status: 'SUCCEEDED' });
    const many = Array.from({ length: 201 }, (_, i) => item(local(2026, 0, 7, 10, 0, i), `row ${i}`));
    const cases = [
      ['unavailable', { available: false, items: [] }, { message: 'Manor activity is not available.', titles: [], coverage: null }],
      ['nothing in the period', { available: true, items: [item(local(2026, 0, 8, 1), 'tomorrow')] }, { message: 'No activity in loaded history for this period.', titles: [], coverage: '' }],
      [
        'in time order, blank titles and other days left out',
        { available: true, items: [item(local(2026, 0, 7, 11), 'second'), item(local(2026, 0, 7, 9), 'first'), item(local(2026, 0, 7, 10), '  '), item(local(2026, 0, 6, 23), 'yesterday')] },
        { message: null, titles: ['first', 'second'], coverage: '' },
      ],
      [
        '201 rows show the latest 200',
        { available: true, items: many },
        { message: null, titles: many.slice(1).map((row) => row.title), coverage: ' Showing the latest 200 of 201 loaded items in this period.' },
      ],
    ];
    for (const [name, input, expected] of cases) {
      const view = SelkaTodayActivity.project({ ...input, period: 'day', anchorMs: day });
      assert.equal(view.message, expected.message, name);
      assert.deepEqual(plain(view.rows.map((row) => row.title)), expected.titles, name);
      if (expected.coverage !== null) assert.equal(SelkaTodayActivity.cutNote(view), expected.coverage, name);
    }
  });

  it('groups by local day, or by local hour for an hour', () => {
    const items = [
      { at: at(local(2026, 0, 5, 9)), title: 'monday', kind: 'Work' },
      { at: at(local(2026, 0, 7, 9, 10)), title: 'wednesday a', kind: 'Receipt' },
      { at: at(local(2026, 0, 7, 9, 50)), title: 'wednesday b', kind: 'Work' },
    ];
    const cases = [
      ['a week by day', 'week', local(2026, 0, 7, 9, 30), [['2026-01-05', 1], ['2026-01-07', 2]]],
      ['an hour by hour', 'hour', local(2026, 0, 7, 9, 30), [['2026-01-07 09:00', 2]]],
    ];
    for (const [name, period, anchorMs, expected] of cases) {
      const view = SelkaTodayActivity.project({ available: true, items, period, anchorMs });
      assert.deepEqual(plain(view.groups.map((group) => [group.key, group.rows.length])), expected, name);
    }
  });
});

// ---- The trace dock -----------------------------------------------------------------------

describe('the trace dock', () => {
  it('fits a chip, a tile or a mini chip to the room', () => {
    const cases = [
      ['wide', 1200, { kind: 'chip', width: null }],
      ['just a chip', 960, { kind: 'chip', width: null }],
      ['just under a chip', 956, { kind: 'tile', width: 196 }],
      ['a tile', 700, { kind: 'tile', width: 175 }],
      ['the smallest tile', 528, { kind: 'tile', width: 132 }],
      ['under a tile', 524, { kind: 'mini', width: null }],
      ['no box', 0, { kind: 'mini', width: null }],
    ];
    for (const [name, width, expected] of cases) assert.deepEqual(plain(SelkaTraceDock.roomOf(width)), expected, name);
  });

  it('counts WAIT, HOLD and APPROVAL lines as waiting and says how many lines are collected', () => {
    const trace = { groups: [{ id: 'g', lines: ['WAIT', 'HOLD', 'APPROVAL', 'READ', 'approval'].map((tag, i) => ({ id: `l${i}`, tag, text: tag })) }] };
    assert.equal(SelkaTraceDock.waitingCount(trace), 4);
    const notes = [[0, 'Nothing collected', null], [1, '1 line collected', null], [3, '{n} lines collected', 3]];
    for (const [count, line, n] of notes) assert.deepEqual(plain(SelkaTraceDock.collectedNote(count)), { line, count: n }, `${count}`);
    assert.deepEqual(plain(SelkaTraceDock.filterLines(trace, 'hold', '').map((entry) => entry.line.id)), ['l1']);
    assert.deepEqual(plain(SelkaTraceDock.filterLines(trace, '', 'READ').map((entry) => entry.line.id)), ['l3']);
  });
});

// ---- Workspace regimes ----------------------------------------------------------------------

describe('the workspace measure', () => {
  const sizes = (overrides) => ({
    windowWidth: 1500,
    windowHeight: 900,
    stageWidth: 1500,
    centre: { width: 1000, height: 800 },
    ...overrides,
  });

  it('puts each threshold on the right side', () => {
    const cases = [
      ['ultra at 2560', { stageWidth: 2560 }, ['body', 'data-selka-width-regime'], 'ultra'],
      ['wide at 2559', { stageWidth: 2559 }, ['body', 'data-selka-width-regime'], 'wide'],
      ['wide at 1800', { stageWidth: 1800 }, ['stage', 'data-selka-width-regime'], 'wide'],
      ['desktop at 1799', { stageWidth: 1799 }, ['stage', 'data-selka-width-regime'], 'desktop'],
      ['desktop at 1440', { stageWidth: 1440 }, ['body', 'data-selka-width-regime'], 'desktop'],
      ['compact-desktop at 1439', { stageWidth: 1439 }, ['body', 'data-selka-width-regime'], 'compact-desktop'],
      ['compact-desktop at 1100', { stageWidth: 1100 }, ['body', 'data-selka-width-regime'], 'compact-desktop'],
      ['compact at 1099', { stageWidth: 1099 }, ['body', 'data-selka-width-regime'], 'compact'],
      ['narrow header at 700', { windowWidth: 700 }, ['body', 'data-selka-header-layout'], 'narrow'],
      ['compact header at 701', { windowWidth: 701 }, ['body', 'data-selka-header-layout'], 'compact'],
      ['compact header at 1200', { windowWidth: 1200 }, ['body', 'data-selka-header-layout'], 'compact'],
      ['wide header at 1201', { windowWidth: 1201 }, ['body', 'data-selka-header-layout'], 'wide'],
      ['decisions below at 1365', { windowWidth: 1365 }, ['body', 'data-selka-decision-layout'], 'bottom'],
      ['decisions beside at 1366', { windowWidth: 1366 }, ['body', 'data-selka-decision-layout'], 'side'],
      ['a narrow stage at 900', { stageWidth: 900 }, ['stage', 'data-selka-narrow'], 'true'],
      ['a stage at 901', { stageWidth: 901 }, ['stage', 'data-selka-narrow'], 'false'],
      ['context split at 1100', { centre: { width: 1100, height: 800 } }, ['workspace', 'data-selka-context-layout'], 'split'],
      ['context drawer at 1099', { centre: { width: 1099, height: 800 } }, ['workspace', 'data-selka-context-layout'], 'drawer'],
      ['coder split at 2560 and 1560', { windowWidth: 2560, centre: { width: 1560, height: 800 } }, ['workspace', 'data-selka-coder-layout'], 'split'],
      ['coder stacked at 2559', { windowWidth: 2559, centre: { width: 1560, height: 800 } }, ['workspace', 'data-selka-coder-layout'], 'stack'],
      ['coder stacked with a centre of 1559', { windowWidth: 2560, centre: { width: 1559, height: 800 } }, ['workspace', 'data-selka-coder-layout'], 'stack'],
      ['coder short at 599', { centre: { width: 1000, height: 599 } }, ['workspace', 'data-selka-coder-short'], 'true'],
      ['coder not short at 600', { centre: { width: 1000, height: 600 } }, ['workspace', 'data-selka-coder-short'], 'false'],
      ['chat short at a height of 599', { windowHeight: 599 }, ['workspace', 'data-selka-chat-short'], 'true'],
      ['chat not short at 600', { windowHeight: 600 }, ['workspace', 'data-selka-chat-short'], 'false'],
      ['chat short with a centre of 519', { centre: { width: 519, height: 800 } }, ['workspace', 'data-selka-chat-short'], 'true'],
      ['chat not short with a centre of 520', { centre: { width: 520, height: 800 } }, ['workspace', 'data-selka-chat-short'], 'false'],
    ];
    for (const [name, overrides, [where, attribute], expected] of cases) {
      const result = SelkaWideWorkspace.measure(sizes(overrides));
      assert.equal(result[where][attribute], expected, name);
    }
  });

  it('leaves the workspace alone while it has no box, and writes its properties in pixels', () => {
    assert.equal(SelkaWideWorkspace.measure(sizes({ centre: null })).workspace, null);
    const properties = plain(SelkaWideWorkspace.measure(sizes({ windowHeight: 500, composerHeight: 90.4, composerClearance: 130, drawerTop: 210 })).properties);
    assert.deepEqual(properties, {
      '--selka-logical-window-height': '500px',
      '--selka-bottom-chat-height': '90px',
      '--selka-composer-clearance': '130px',
      '--selka-drawer-top': '210px',
      '--selka-chat-head-max': '100px',
    });
  });
});
