'use strict';
// The family ledger's and the Today calendar card's pure cores: safe product addresses,
// mail answers, the display form, the data test, the request of every form, blacklist
// lines, the review plan, and the card's dates, snapshot and day's view.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain } = require('../lib/load-script.js');

const Family = loadScript('ormin-family.js').SelkaFamily;
const Calendar = loadScript('selka-calendar.js').SelkaCalendar;

describe('SelkaFamily.safeUrl', () => {
  const hosts = ['shop.example', 'reviews.example'];
  const cases = [
    ['a plain https address', 'https://shop.example/item?id=1#top', 'https://shop.example/item?id=1#top'],
    ['an upper-case host', 'https://SHOP.Example/item', 'https://shop.example/item'],
    ['a user name', 'https://owner@shop.example/item', null],
    ['a port', 'https://shop.example:443/item', null],
    ['a percent sign', 'https://shop%2eexample/item', null],
    ['a backslash', 'https://shop.example\\evil.example/item', null],
    ['http', 'http://shop.example/item', null],
    ['no authority', 'https:///item', null],
    ['another host', 'https://evil.example/item', null],
    ['a lookalike host', 'https://shop.example.evil.example/', null],
    ['not text', 42, null],
  ];
  for (const [name, value, expected] of cases) {
    it(name, () => assert.equal(Family.safeUrl(value, hosts), expected));
  }
  it('needs the host among the allowed ones', () => {
    assert.equal(Family.safeUrl('https://shop.example/', []), null);
    assert.equal(Family.safeUrl('https://shop.example/', undefined), null);
  });
});

describe('SelkaFamily.normalizeMail', () => {
  it('fails for unavailable mail, a refusal and data without rows', () => {
    assert.throws(() => Family.normalizeMail({ availability: 'UNAVAILABLE' }), /^Error: Admitted mail unavailable\.$/);
    assert.throws(() => Family.normalizeMail({ feed: { availability: 'UNAVAILABLE', messages: [] } }), /Admitted mail unavailable\./);
    assert.throws(() => Family.normalizeMail({ ok: false, error: 'MAIL_HELD' }), /MAIL_HELD/);
    assert.throws(() => Family.normalizeMail({ ok: false }), /Mail unavailable/);
    assert.throws(() => Family.normalizeMail({ data: {} }), /Mail reader returned unsupported data\./);
  });
  it('takes the first list and copies each row with its ids as text', () => {
    const rows = plain(
      Family.normalizeMail({
        feed: { messages: [{ message_id: 7, account_id: 3, snippet: 'Hello' }] },
        data: { messages: [{ id: 'ignored' }] },
      }),
    );
    assert.deepEqual(rows, [{ message_id: 7, account_id: '3', snippet: 'Hello', id: '7', subject: '(No subject)', body_excerpt: 'Hello' }]);
    const direct = plain(Family.normalizeMail([{ id: 'm1', account_id: 'a', subject: 'Hi', preview: 'p' }]));
    assert.equal(direct[0].id, 'm1');
    assert.equal(direct[0].subject, 'Hi');
    assert.equal(direct[0].body_excerpt, 'p');
  });
});

describe('SelkaFamily core', () => {
  it('writes codes in display form', () => {
    assert.equal(Family.displayForm('AWAITING_REVIEW'), 'Awaiting review');
    assert.equal(Family.displayForm('MEMORIES'), 'Memories');
    assert.equal(Family.displayForm(''), 'Unknown');
    assert.equal(Family.displayForm(undefined), 'Unknown');
  });

  it('accepts only the family schema with a safe generation from 0', () => {
    const data = (generation) => ({ schema: 'ormin.selka.family.v1', generation });
    for (const good of [0, 1, Number.MAX_SAFE_INTEGER]) assert.equal(Family.acceptsData(data(good)), true, String(good));
    for (const bad of [-1, 2 ** 53, 1.5, '1', null, Number.NaN]) assert.equal(Family.acceptsData(data(bad)), false, String(bad));
    assert.equal(Family.acceptsData({ schema: 'other', generation: 1 }), false);
    assert.equal(Family.acceptsData([]), false);
  });

  it('reads an answer error as text, message or the fixed line', () => {
    assert.equal(Family.answerError({ ok: false, error: 'FAMILY_STALE_GENERATION' }), 'FAMILY_STALE_GENERATION');
    assert.equal(Family.answerError({ ok: false, error: { message: 'Held' } }), 'Held');
    assert.equal(Family.answerError({ ok: false, error: 3 }), 'Native operation unavailable.');
    assert.equal(Family.answerError(null), 'Native operation unavailable.');
  });

  it('keeps blacklist lines once, trimmed, in first order', () => {
    assert.deepEqual(plain(Family.blacklistLines(' a@x.example \n\n b@x.example\r\na@x.example\n   \n')), ['a@x.example', 'b@x.example']);
    assert.deepEqual(plain(Family.blacklistLines('')), []);
  });

  it('builds each request of the table', () => {
    const R = Family.requests;
    const cases = [
      [R.get(), { op: 'get' }],
      [R.learnMail(4), { op: 'learn_mail', expected_generation: 4 }],
      [
        R.accountPut(4, { id: '', name: 'Home', address: 'me@x.example', provider: 'Gmail', category: 'PERSONAL' }),
        { op: 'account_put', expected_generation: 4, account: { name: 'Home', address: 'me@x.example', provider: 'Gmail', category: 'PERSONAL' } },
      ],
      [
        R.accountPut(4, { id: 'c1', name: 'Home', address: 'me@x.example', provider: 'Other', category: 'WORK' }),
        { op: 'account_put', expected_generation: 4, account: { id: 'c1', name: 'Home', address: 'me@x.example', provider: 'Other', category: 'WORK' } },
      ],
      [R.interestPut(4, { id: 'i1', topic: 'boats', label: 'Boats' }), { op: 'interest_put', expected_generation: 4, interest: { id: 'i1', topic: 'boats', label: 'Boats' } }],
      [
        R.projectPut(4, { id: '', title: 'T', next_step: 'N', status: 'IDEA', interest_ids: ['i1'], product_ids: [] }),
        { op: 'project_put', expected_generation: 4, project: { title: 'T', next_step: 'N', status: 'IDEA', interest_ids: ['i1'], product_ids: [] } },
      ],
      [R.policyPut(4, { auto_reply: true }), { op: 'policy_put', expected_generation: 4, policy: { auto_reply: true } }],
      [
        R.queue(4, 'JUNK', {}, { account_id: 'a', message_id: 'm' }),
        { op: 'queue', expected_generation: 4, action: 'JUNK', payload: {}, account_id: 'a', message_id: 'm' },
      ],
      [R.queue(4, 'MOBILE_SYNC', { note: 'n' }, null), { op: 'queue', expected_generation: 4, action: 'MOBILE_SYNC', payload: { note: 'n' } }],
      [R.approve(4, 'q1', 'tok'), { op: 'approve', expected_generation: 4, id: 'q1', token: 'tok' }],
      [R.cancel(4, 'q1'), { op: 'cancel', expected_generation: 4, id: 'q1' }],
      [R.retry(4, 'q1'), { op: 'retry', expected_generation: 4, id: 'q1' }],
      [R.remove(4, 'interest', 'i1'), { op: 'interest_remove', expected_generation: 4, id: 'i1' }],
      [R.pluginPut(4, 'p1'), { op: 'plugin_put', expected_generation: 4, plugin: { id: 'p1', status: 'DISABLED' } }],
      [R.exportOf(4, 'calendar'), { op: 'calendar_export', expected_generation: 4 }],
      [R.exportOf(4, 'mobile'), { op: 'mobile_export', expected_generation: 4 }],
    ];
    for (const [built, expected] of cases) assert.deepEqual(plain(built), expected);
  });

  it('builds each payload and refuses an unreadable time', () => {
    assert.deepEqual(plain(Family.payloadFor('JUNK', {})), { payload: {} });
    assert.deepEqual(plain(Family.payloadFor('WRITE_EMAIL', { text: ' hi ' })), { payload: { text: 'hi' } });
    assert.deepEqual(plain(Family.payloadFor('FILE_MEMORY', { title: 't', text: 'x' })), { payload: { title: 't', text: 'x' } });
    assert.deepEqual(plain(Family.payloadFor('MOBILE_SYNC', { note: 'n' })), { payload: { note: 'n' } });
    assert.deepEqual(plain(Family.payloadFor('CALENDAR_EVENT', { title: 't', start: '2026-12-14T09:00', end: 'soon' })), {
      error: 'Supply a valid event time.',
    });
  });

  it('lists the review plan terms of a planned and an unplanned item', () => {
    const planned = plain(
      Family.reviewPlan({
        action: 'WRITE_EMAIL',
        review_plan: { action: 'WRITE_EMAIL', account_id: 'a', message_id: 'm', source: { mailbox: 'INBOX' }, payload: { recipient: 'r@x.example', subject: 'S', text: 'D' } },
      }),
    );
    assert.equal(planned.heading, 'Immutable transport plan');
    assert.deepEqual(planned.terms, [
      ['Action', 'Write email'],
      ['Account', 'a'],
      ['Message', 'm'],
      ['Recipient', 'r@x.example'],
      ['Subject', 'S'],
      ['Draft', 'D'],
      ['Source mailbox', 'INBOX'],
    ]);
    assert.equal(planned.transportNote, false);
    const local = plain(Family.reviewPlan({ action: 'JUNK', account_id: 'a', payload: { target: 'Junk' } }));
    assert.equal(local.heading, 'Queued local review');
    assert.deepEqual(local.terms, [['Action', 'Junk'], ['Account', 'a'], ['Destination mailbox', 'Junk']]);
    assert.equal(local.transportNote, true);
    assert.equal(plain(Family.reviewPlan({ action: 'FILE_MEMORY' })).transportNote, false);
  });

  it('reads the day as one utterance', () => {
    const text = Family.dayText({
      events: [{ title: 'Dentist' }],
      projects: [{ title: 'Boat', next_step: 'Sand it', status: 'ACTIVE' }, { title: 'Old', next_step: 'x', status: 'DONE' }],
    });
    assert.equal(text, 'Your day. Dentist Boat. Sand it');
  });

  it('refuses to mount outside a browser window', () => {
    assert.throws(() => Family.mountFamily(null, {}), /Family container unavailable/);
  });
});

describe('SelkaCalendar core', () => {
  it('reads only real dates written in full', () => {
    assert.equal(Calendar.date('2026-04-31'), null);
    assert.equal(Calendar.date('2026-02-29'), null);
    assert.equal(Calendar.key(Calendar.date('2028-02-29')), '2028-02-29');
    for (const bad of ['2026-4-30', '2026-04-30T00:00', ' 2026-04-30', '', null]) assert.equal(Calendar.date(bad), null, String(bad));
    assert.equal(Calendar.key(new Date(2026, 0, 5)), '2026-01-05');
  });

  it('takes positive finite seconds only', () => {
    assert.equal(Calendar.epochSeconds(1765700000), 1765700000);
    for (const bad of [0, -5, Number.NaN, Number.POSITIVE_INFINITY, '100', null, 1e20]) assert.equal(Calendar.epochSeconds(bad), null, String(bad));
  });

  it('builds the snapshot from connected sources of a ready workspace', () => {
    const ready = { availability: 'READY' };
    const reminders = { label: '1 reminder', items: [{ title: 'Call', due_at: 100 }] };
    const todos = { label: 'Not connected', items: [{ title: 'Hidden' }] };
    assert.deepEqual(plain(Calendar.fromSources(ready, [reminders, todos])), {
      available: true,
      partial: true,
      rows: [{ title: 'Call', kind: 'Commitment', source: undefined, at: 100 }].map((row) => plain(row)),
    });
    const notReady = plain(Calendar.fromSources({ availability: 'STALE' }, [reminders, { label: '2 to-dos', items: [] }]));
    assert.deepEqual(notReady, { available: false, partial: false, rows: [] });
    assert.equal(Calendar.fromSources(ready, [{ label: 'Stale', items: [] }, { label: 'Unavailable', items: [] }]).available, false);
  });

  it('projects a day: the last minute belongs, zero and missing times are unscheduled', () => {
    const day = new Date(2026, 11, 14);
    const at = (hours, minutes) => new Date(2026, 11, 14, hours, minutes).getTime() / 1000;
    const snapshot = {
      available: true,
      partial: 'yes',
      rows: [
        { title: 'Late', at: at(23, 59) },
        { title: 'Early', at: at(7, 0) },
        { title: 'Tomorrow', at: at(24, 0) },
        { title: 'Zero', at: 0 },
        { title: 'None', at: null },
        { title: '  ', at: at(9, 0) },
      ],
    };
    const view = plain(Calendar.project(snapshot, day));
    assert.deepEqual(view.rows.map((row) => row.title), ['Early', 'Late']);
    assert.deepEqual(view.unscheduled.map((row) => row.title), ['Zero', 'None']);
    assert.equal(view.available, true);
    assert.equal(view.partial, false);
    assert.equal(Calendar.project(snapshot, new Date(Number.NaN)), null);
  });
});
