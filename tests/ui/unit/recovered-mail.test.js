'use strict';
// The recovered-mail reader's answer checks: each shape the native side may answer, and
// every rule a served answer must keep, as tables.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const reader = require('../../../ui/selka-recovered-mail.js');
const fx = require('../lib/recovered-mail-fixture.js');

const HELD = 'RECOVERED_RESPONSE_HELD';
const first = reader.listRequest(0, null);
const second = reader.listRequest(20, fx.VIEW);
const readOf = (n) => ({ action: 'read', recovery_id: fx.recoveryId(n), expected_view: fx.VIEW });
const exportOf = (part) => ({ action: 'export', recovery_id: fx.recoveryId(0), expected_view: fx.VIEW, part });
const changed = (answer, change) => {
  const copy = JSON.parse(JSON.stringify(answer));
  change(copy);
  return copy;
};
const codeOf = (request, answer) => {
  const result = reader.checkAnswer(request, answer);
  return result.ok ? 'ok' : result.code;
};

describe('well-formed answers pass', () => {
  const cases = [
    ['the first page of 45', first, fx.listAnswer()],
    ['the second page of its view', second, fx.listAnswer({ offset: 20 })],
    ['the last page of 45', reader.listRequest(40, fx.VIEW), fx.listAnswer({ offset: 40 })],
    ['an empty list', first, fx.listAnswer({ total: 0 })],
    ['an absent list', first, fx.listAnswer({ total: 0, status: 'ABSENT' })],
    ['1,124 items from the last offset', reader.listRequest(1124, fx.VIEW), fx.listAnswer({ offset: 1124, total: 1124 })],
    ['a served list names its own view on a refresh', first, fx.listAnswer({ view: 'b'.repeat(64) })],
    ['an outgoing item', readOf(0), fx.readAnswer(0)],
    ['a reply', readOf(1), fx.readAnswer(1)],
    ['a reply without a preview', readOf(2), fx.readAnswer(2, { saved_preview_text: null })],
    ['40 attachments of 16 MiB together', readOf(0), fx.readAnswer(0, {
      attachments: Array.from({ length: 40 }, (_, i) => ({ attachment_id: fx.hex(0x100 + i), filename: `f${i}`, media_type: 'x/y', bytes: i < 2 ? 8388608 : 0, sha256: fx.hex(1) })),
    })],
    ['export TEXT', exportOf('TEXT'), fx.exportAnswer('TEXT')],
    ['export AUTHORED_JSON', exportOf('AUTHORED_JSON'), fx.exportAnswer('AUTHORED_JSON')],
    ['export EML', exportOf('EML'), fx.exportAnswer('EML')],
    ['export an attachment', exportOf({ kind: 'ATTACHMENT', attachment_id: fx.hex(0xa1) }), fx.exportAnswer({ kind: 'ATTACHMENT' })],
  ];
  for (const [name, request, answer] of cases) it(name, () => assert.equal(codeOf(request, answer), 'ok'));
});

describe('answers that break a rule are held', () => {
  const list = fx.listAnswer();
  const read = fx.readAnswer(0);
  const reply = fx.readAnswer(1);
  const attachments = (count, bytes) => Array.from({ length: count }, (_, i) => ({ attachment_id: fx.hex(0x100 + i), filename: 'f', media_type: 'x/y', bytes: bytes(i), sha256: fx.hex(1) }));
  const cases = [
    ['limit 19', first, changed(list, (a) => { a.limit = 19; })],
    ['a next offset that does not follow', first, changed(list, (a) => { a.next_offset = 21; })],
    ['a next offset on the last page', reader.listRequest(40, fx.VIEW), changed(fx.listAnswer({ offset: 40 }), (a) => { a.next_offset = 45; })],
    ['no next offset before the end', first, changed(list, (a) => { a.next_offset = null; })],
    ['a repeated id', first, changed(list, (a) => { a.items[3].recovery_id = a.items[2].recovery_id; })],
    ['one item too few', first, changed(list, (a) => { a.items.pop(); })],
    ['one item too many', reader.listRequest(40, fx.VIEW), changed(fx.listAnswer({ offset: 40 }), (a) => { a.items.push(fx.listItem(99)); })],
    ['EMPTY with a total', first, changed(fx.listAnswer({ total: 0 }), (a) => { a.total = 3; })],
    ['READY with no items', first, changed(fx.listAnswer({ total: 0 }), (a) => { a.status = 'READY'; })],
    ['ABSENT with a view', first, changed(fx.listAnswer({ total: 0, status: 'ABSENT' }), (a) => { a.view_revision = fx.VIEW; })],
    ['EMPTY without a view', first, changed(fx.listAnswer({ total: 0 }), (a) => { a.view_revision = null; })],
    ['another view revision', second, fx.listAnswer({ offset: 20, view: 'b'.repeat(64) })],
    ['another offset', second, fx.listAnswer({ offset: 0 })],
    ['a total above 1,124', first, changed(list, (a) => { a.total = 1125; })],
    ['an item of 64 MiB + 1', first, changed(list, (a) => { a.items[0].bytes = 67108865; })],
    ['an item with a fifth member', first, changed(list, (a) => { a.items[0].subject = 'x'; })],
    ['an upper-case recovery id', first, changed(list, (a) => { a.items[0].recovery_id = 'A'.repeat(64); })],
    ['"UNSENT" with "MANOR_REPLY"', first, changed(list, (a) => { a.items[0].variant = 'MANOR_REPLY'; })],
    ['"SENT" with "OUTGOING_AUTHORED"', first, changed(list, (a) => { a.items[1].variant = 'OUTGOING_AUTHORED'; })],
    ['an unknown state', first, changed(list, (a) => { a.items[1].source_state = 'QUEUED'; })],
    ['a missing common member', first, changed(list, (a) => { delete a.passive; })],
    ['delivery said available', first, changed(list, (a) => { a.delivery_available = true; })],
    ['a member too many', first, changed(list, (a) => { a.extra = 1; })],
    ['another action', first, changed(list, (a) => { a.action = 'read'; })],
    ['ok as a string', first, changed(list, (a) => { a.ok = 'true'; })],
    ['eml_available on a reply', readOf(1), changed(reply, (a) => { a.item.eml_available = true; })],
    ['another recovery id', readOf(0), changed(read, (a) => { a.item.recovery_id = fx.recoveryId(5); })],
    ['a read of another view', readOf(0), fx.readAnswer(0, {}, 'b'.repeat(64))],
    ['a subject with a control', readOf(0), changed(read, (a) => { a.item.subject = 'a\u0085b'; })],
    ['a subject of 513 characters', readOf(0), changed(read, (a) => { a.item.subject = '😀'.repeat(513); })],
    ['authored text with a bell', readOf(0), changed(read, (a) => { a.item.authored_text = 'a\u0007'; })],
    ['authored text of 16,385 characters', readOf(0), changed(read, (a) => { a.item.authored_text = 'x'.repeat(16385); })],
    ['101 addressees', readOf(0), changed(read, (a) => { a.item.historical_to = Array(101).fill('a@b'); })],
    ['an address of 513 characters', readOf(0), changed(read, (a) => { a.item.historical_cc = ['x'.repeat(513)]; })],
    ['41 attachments', readOf(0), changed(read, (a) => { a.item.attachments = attachments(41, () => 1); })],
    ['16 MiB + 1 together', readOf(0), changed(read, (a) => { a.item.attachments = attachments(3, (i) => (i < 2 ? 8388608 : 1)); })],
    ['an attachment of 8 MiB + 1', readOf(0), changed(read, (a) => { a.item.attachments = attachments(1, () => 8388609); })],
    ['a repeated attachment id', readOf(0), changed(read, (a) => { a.item.attachments[1].attachment_id = a.item.attachments[0].attachment_id; })],
    ['a filename of 181 characters', readOf(0), changed(read, (a) => { a.item.attachments[0].filename = 'f'.repeat(181); })],
    ['eml_available missing', readOf(0), changed(read, (a) => { delete a.item.eml_available; })],
    ['an export filename of the wrong part', exportOf('TEXT'), fx.exportAnswer('EML')],
    ['a .bin for a text part', exportOf('AUTHORED_JSON'), fx.exportAnswer({ kind: 'ATTACHMENT' })],
    ['a .txt for an attachment', exportOf({ kind: 'ATTACHMENT', attachment_id: fx.hex(1) }), fx.exportAnswer('TEXT')],
    ['an export filename of 31 digits', exportOf('TEXT'), changed(fx.exportAnswer('TEXT'), (a) => { a.artifact.filename = `recovered-mail-${fx.hex(7, 31)}.txt`; })],
    ['an export elsewhere', exportOf('TEXT'), changed(fx.exportAnswer('TEXT'), (a) => { a.artifact.location = 'DOWNLOADS'; })],
    ['a failure message of 1,001 characters', first, fx.failure('RECOVERED_PLATFORM_HELD', 'x'.repeat(1001))],
    ['a failure message with a control', first, fx.failure('RECOVERED_PLATFORM_HELD', 'a\nb')],
    ['a failure of another schema', first, { ...fx.failure('RECOVERED_PLATFORM_HELD'), schema: 'X' }],
    ['a failure with a member too many', first, { ...fx.failure('RECOVERED_PLATFORM_HELD'), detail: 1 }],
    ['an unknown code', first, fx.failure('RECOVERED_SOMETHING_ELSE')],
    ['the native request refusal', first, fx.failure('RECOVERED_REQUEST_REFUSED')],
    ['null', first, null],
    ['an array', first, []],
  ];
  for (const [name, request, answer] of cases) it(name, () => assert.equal(codeOf(request, answer), HELD));
});

describe('failure codes and their sentences', () => {
  const cases = [
    ['RECOVERED_CUSTODY_HELD', 'Recovered mail custody is held.'],
    ['CORE_SETUP_INCOMPLETE', 'Finish Core setup before opening recovered mail.'],
    ['RECOVERED_PLATFORM_HELD', 'Recovered mail is not available on this platform yet.'],
    ['RECOVERED_VIEW_CHANGED', 'Recovered mail changed. Refresh the list before continuing.'],
    [HELD, 'Recovered mail could not be verified. Your saved files have not been changed.'],
    [null, 'Recovered mail could not be verified. Your saved files have not been changed.'],
  ];
  for (const [code, sentence] of cases) {
    it(String(code), () => {
      if (code !== null && code !== HELD) assert.equal(codeOf(first, fx.failure(code, 'x'.repeat(1000))), code);
      assert.equal(reader.problemFor(code, false), sentence);
      assert.equal(reader.problemFor(code, true), 'The export could not be confirmed. Check Selka local recovery exports before exporting again.');
    });
  }
  it('the native answer of this platform', () => {
    const native = { code: 'RECOVERED_PLATFORM_HELD', message: 'Recovered mail is not available on this platform yet.', ok: false, schema: fx.SCHEMA };
    assert.equal(codeOf(first, native), 'RECOVERED_PLATFORM_HELD');
  });
});

describe('mount', () => {
  it('refuses without a host or an invoker', () => {
    const host = { appendChild() {}, ownerDocument: {} };
    assert.throws(() => reader.mount(null, () => {}), { message: 'Recovered mail native reader unavailable.' });
    assert.throws(() => reader.mount(host, null), { message: 'Recovered mail native reader unavailable.' });
  });
  it('is frozen', () => assert.ok(Object.isFrozen(reader)));
});
