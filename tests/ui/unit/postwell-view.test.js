'use strict';
// The mail area's pure core: the reply subject, the sorting of failures, the notice after
// an answer, the read requests, and the provider page memory.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const view = require('../../../ui/selka-postwell.js');
const fx = require('../lib/postwell-fixture.js');

describe('the reply subject', () => {
  const cases = [
    ['Plans', 'Re: Plans'],
    ['Re: Plans', 'Re: Plans'],
    ['RE: plans', 'RE: plans'],
    ['re:plans', 're:plans'],
    ['Regarding plans', 'Re: Regarding plans'],
    ['', 'Re: '],
    ['x'.repeat(512), `Re: ${'x'.repeat(508)}`],
    ['\u{1F600}'.repeat(600), `Re: ${'\u{1F600}'.repeat(508)}`],
  ];
  for (const [subject, expected] of cases) it(JSON.stringify(subject.slice(0, 12)), () => assert.equal(view.replySubject(subject), expected));
});

describe('sorting failures', () => {
  const cases = [
    ['POSTWELL_WINDOW_HIDDEN', 'inbox', null, 'owner'],
    ['POSTWELL_MAIN_WINDOW_REQUIRED', 'draft_save', null, 'owner'],
    ['POSTWELL_SETUP_REQUIRED', 'search', null, 'owner'],
    ['POSTWELL_STALE_READ', 'inbox', null, 'authority'],
    ['POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED', 'message', null, 'authority'],
    ['', 'draft_save', { status: 'HOLD' }, 'authority'],
    ['', 'inbox', { status: 'HOLD' }, 'plain'],
    ['POSTWELL_REQUEST_HELD', 'drafts', null, 'plain'],
    ['mail timed out', 'inbox', null, 'plain'],
  ];
  for (const [code, action, answer, expected] of cases) {
    it(`${code || 'HOLD'} on ${action}`, () => assert.equal(view.classify(code, action, answer), expected));
  }
  it('reads the code of a refusal or an ok false answer', () => {
    assert.equal(view.codeOf('POSTWELL_STALE_READ'), 'POSTWELL_STALE_READ');
    assert.equal(view.codeOf({ ok: false, code: 'X' }), 'X');
    assert.equal(view.codeOf({ ok: false, error: 'Y' }), 'Y');
    assert.equal(view.codeOf(null), '');
  });
});

describe('the notice after an answer', () => {
  const complete = [fx.inventoryEntry(fx.ACCOUNT, { status: 'READY', coverage: { complete: true } })];
  const cases = [
    ['HOLD', fx.mailAnswer({ status: 'HOLD', messages: [] }), view.TEXT.hold],
    ['provider paged', fx.mailAnswer(), view.TEXT.paged],
    ['cached, partial', fx.mailAnswer({ providerPaging: false, status: 'PARTIAL', inventory: complete }), view.TEXT.partial],
    ['cached, an account unavailable', fx.mailAnswer({ providerPaging: false, status: 'READY', inventory: [fx.inventoryEntry(fx.ACCOUNT, { status: 'UNAVAILABLE', coverage: { complete: true } })] }), view.TEXT.partial],
    ['cached, an empty account', fx.mailAnswer({ providerPaging: false, status: 'READY', inventory: [fx.inventoryEntry(fx.ACCOUNT, { status: 'EMPTY', coverage: { complete: true } })] }), view.TEXT.cached],
    ['cached, incomplete coverage', fx.mailAnswer({ providerPaging: false, status: 'READY', inventory: [fx.inventoryEntry(fx.ACCOUNT, { status: 'READY' })] }), view.TEXT.partial],
    ['cached, complete', fx.mailAnswer({ providerPaging: false, status: 'READY', inventory: complete }), view.TEXT.cached],
    ['provider paged, one message passed over', fx.mailAnswer({ inventory: [passed(1)] }), view.TEXT.partial],
    ['cached, complete but one message passed over', fx.mailAnswer({ providerPaging: false, status: 'READY', inventory: [passed(1, { status: 'READY', complete: true })] }), view.TEXT.partial],
  ];
  for (const [name, answer, notice] of cases) it(name, () => assert.equal(view.noticeFor(answer), notice));
});

function passed(count, { status = 'PARTIAL', complete = false, account = fx.ACCOUNT } = {}) {
  return fx.inventoryEntry(account, { status, coverage: { complete, message_count: 19, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY', passed_over: count } });
}

describe('the line about messages left out of a page', () => {
  const cases = [
    ['none left out', [fx.inventoryEntry(fx.ACCOUNT)], null],
    ['one', [passed(1)], { pattern: view.TEXT.passedOverOne, count: 1 }],
    ['one in each of two accounts', [passed(1), passed(1, { account: fx.OTHER_ACCOUNT })], { pattern: view.TEXT.passedOverMany, count: 2 }],
  ];
  for (const [name, inventory, expected] of cases) it(name, () => assert.deepEqual(view.passedOverLine(fx.mailAnswer({ inventory })), expected));
  it('says how many and why in words', () => {
    assert.match(view.TEXT.passedOverOne, /^One message could not be listed: its header is larger than 1 MB/);
    assert.match(view.TEXT.passedOverMany, /^\{count\} messages could not be listed/);
  });
});

describe('attachment sizes', () => {
  const cases = [
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [5242881, '5.0 MB'],
    [30828134, '29.4 MB'],
  ];
  for (const [size, expected] of cases) it(String(size), () => assert.equal(view.sizeLabel(size), expected));
});

describe('read requests', () => {
  const state = (change) => ({ ...view.initialState(), ...change });
  const paged = fx.mailAnswer();
  const cached = fx.mailAnswer({ providerPaging: false });
  const cases = [
    ['the first read', state({}), { action: 'inbox', offset: 0 }],
    ['after a provider-paged answer', state({ data: paged }), { action: 'inbox', folder: 'INBOX' }],
    ['a folder after a cached answer', state({ data: cached, folder: 'SENT' }), { action: 'inbox', folder: 'SENT' }],
    ['one account', state({ data: cached, account: fx.ACCOUNT }), { action: 'inbox', account_id: fx.ACCOUNT, offset: 0 }],
    ['a search with provider search', state({ data: paged, query: 'plans' }), { action: 'search', q: 'plans', folder: 'INBOX' }],
    ['a search without it', state({ data: { ...cached, provider_search_available: false }, query: 'plans' }), { action: 'search', q: 'plans' }],
    ['a search after a failed read dropped a provider-paged answer', state({ offers: paged, query: 'plans' }), { action: 'search', q: 'plans', folder: 'INBOX' }],
    ['the inbox after a failed read dropped a provider-paged answer', state({ offers: paged }), { action: 'inbox', folder: 'INBOX' }],
  ];
  for (const [name, value, expected] of cases) it(name, () => assert.deepEqual(view.readRequest(value), expected));

  it('pages a cached inbox by 40 either way', () => {
    const page = { ...cached, pagination: { ...cached.pagination, offset: 40, next_offset: 80, total_cached: 85 } };
    const at = state({ data: page, currentRequest: { action: 'inbox', offset: 40 } });
    assert.deepEqual(view.nextPageRequest(at), { action: 'inbox', offset: 80 });
    assert.deepEqual(view.previousPageRequest(at), { action: 'inbox', offset: 0 });
  });
});

describe('the provider page memory', () => {
  it('keeps 32 pages of one scope, the oldest dropped first, and forgets another scope', () => {
    const scope = view.pageScope({ action: 'inbox' }, fx.GENERATION);
    let history = [];
    for (let index = 0; index <= 32; index += 1) history = view.recordPage(history, scope, index, { action: 'inbox', n: index });
    assert.equal(history.length, 32);
    assert.deepEqual(history.map((entry) => entry.index), Array.from({ length: 32 }, (_, n) => n + 1));
    history = view.recordPage(history, scope, 5, { action: 'inbox', again: true });
    assert.equal(history.filter((entry) => entry.index === 5).length, 1);
    const other = view.pageScope({ action: 'search', q: 'x' }, fx.GENERATION);
    assert.deepEqual(view.recordPage(history, other, 0, { action: 'search' }).map((entry) => entry.index), [0]);
  });
});

describe('turning provider pages', () => {
  const NOW = 1_000_000_000;
  const first = { action: 'inbox', folder: 'INBOX' };
  const onPage = (index) => ({ ...first, cursor: fx.cursorOf(index - 1), generation: fx.GENERATION });
  const scope = view.pageScope(first, fx.GENERATION);
  // The view on page `index`, pages `recorded` remembered with their cursors made `age` ms ago.
  const at = (index, { recorded = [], age = 0, acceptedAgo = 0, more = true } = {}) => ({
    ...view.initialState(),
    data: fx.mailAnswer({ request: onPage(index), page: { page_index: index, has_more: more, next_cursor: more ? fx.cursorOf(index) : null } }),
    currentRequest: index === 0 ? first : onPage(index),
    acceptedAt: NOW - acceptedAgo,
    pageHistory: recorded.map((n) => ({ scope, index: n, request: n === 0 ? first : onPage(n), issued: NOW - age })),
  });
  const next = (index) => ({ ...first, cursor: fx.cursorOf(index), generation: fx.GENERATION });
  const cases = [
    ['no page before the first', at(0), -1, null],
    ['the first page from the second, remembered or not', at(1), -1, { request: first }],
    ['a remembered page whose cursor is fresh', at(5, { recorded: [0, 4, 5], age: 270000 }), -1, { request: onPage(4), first, index: 4 }],
    ['a remembered page whose cursor is past its time', at(5, { recorded: [0, 4, 5], age: 270001 }), -1, { first, index: 4 }],
    ['a page no longer remembered, after 33', at(2, { recorded: [3, 4] }), -1, { first, index: 1 }],
    ['the next page on a fresh cursor', at(3, { acceptedAgo: 1000 }), 1, { request: next(3), first, index: 4 }],
    ['the next page on a cursor past its time', at(3, { acceptedAgo: 270001 }), 1, { first, index: 4 }],
    ['no next page after the last', at(3, { more: false }), 1, null],
  ];
  for (const [name, state, step, expected] of cases) it(name, () => assert.deepEqual(view.pagePlan(state, step, NOW), expected));
});

describe('received times', () => {
  const cases = [
    ['Mon, 14 Dec 2026 10:00:00 +0000', Date.UTC(2026, 11, 14, 10, 0, 0)],
    ['14 Dec 2026 10:00 +0130', Date.UTC(2026, 11, 14, 8, 30, 0)],
    ['Tue, 1 Dec 2026 23:59:59 -0800 (PST)', Date.UTC(2026, 11, 2, 7, 59, 59)],
    ['Mon, 31 Feb 2026 10:00:00 +0000', null],
    ['Mon, 14 Dez 2026 10:00:00 +0000', null],
    ['2026-12-14T10:00:00Z', null],
    ['', null],
  ];
  for (const [text, expected] of cases) {
    it(JSON.stringify(text), () => {
      const instant = view.receivedInstant(text);
      assert.equal(instant === null ? null : instant.getTime(), expected);
    });
  }
});
