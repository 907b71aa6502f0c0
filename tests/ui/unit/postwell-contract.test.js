'use strict';
// The mail area's answer contract as one table: each row an answer (or a part of one)
// and the request it answers, accepted as it is or held whole as "mail held".

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const contract = require('../../../ui/selka-postwell-contract.js');
const fx = require('../lib/postwell-fixture.js');

const NOW = 1_800_000_000_000;
const SECONDS = NOW / 1000;
const changed = (value, change) => {
  const copy = JSON.parse(JSON.stringify(value));
  change(copy);
  return copy;
};
const outcome = (run) => {
  try {
    run();
    return 'ok';
  } catch (error) {
    assert.equal(error.message, contract.HELD);
    return 'held';
  }
};

const BYTES = Buffer.from('%PDF-1.4 plan\n');
const PART = fx.attachment(1, BYTES);
const FULL = fx.fullMessage(1, fx.ACCOUNT, { attachments: [PART] });
const answer = (options = {}) => fx.mailAnswer({ observedAt: SECONDS, ...options });
const withPart = (change) => answer({ messages: [fx.fullMessage(1, fx.ACCOUNT, { attachments: [changed(PART, change)] })] });
const MESSAGE_REQUEST = { action: 'message', account_id: fx.ACCOUNT, id: FULL.id, generation: fx.GENERATION, source_revision: FULL.source_revision };

describe('the mail answer contract', () => {
  const inbox = { action: 'inbox' };
  const cases = [
    ['three previews, provider paged', answer(), inbox, 'ok'],
    ['forty messages', answer({ messages: Array.from({ length: 40 }, (_, n) => fx.preview(n)) }), inbox, 'ok'],
    ['41 messages', answer({ messages: Array.from({ length: 41 }, (_, n) => fx.preview(n)) }), inbox, 'held'],
    ['a message of an account not in the inventory', answer({ messages: [fx.preview(0, fx.OTHER_ACCOUNT)] }), inbox, 'held'],
    ['two messages with one id', answer({ messages: [fx.preview(0), fx.preview(0)] }), inbox, 'held'],
    ['a full message with its attachment', answer({ messages: [FULL] }), MESSAGE_REQUEST, 'ok'],
    ['an attachment of exactly 5 MiB marked readable', withPart((p) => Object.assign(p, { size: 5242880, read_available: true })), inbox, 'ok'],
    ['an attachment of 5 MiB + 1 marked readable', withPart((p) => Object.assign(p, { size: 5242881, read_available: true })), inbox, 'held'],
    ['an attachment of 5 MiB + 1 not readable', withPart((p) => Object.assign(p, { size: 5242881, read_available: false })), inbox, 'ok'],
    ['a HOLD answer with no message', answer({ status: 'HOLD', messages: [] }), inbox, 'ok'],
    ['a HOLD answer with one message', answer({ status: 'HOLD' }), inbox, 'held'],
    ['observed 300 s ago', fx.mailAnswer({ observedAt: SECONDS - 300 }), inbox, 'ok'],
    ['observed 301 s ago', fx.mailAnswer({ observedAt: SECONDS - 301 }), inbox, 'held'],
    ['observed 30 s ahead', fx.mailAnswer({ observedAt: SECONDS + 30 }), inbox, 'ok'],
    ['observed 31 s ahead', fx.mailAnswer({ observedAt: SECONDS + 31 }), inbox, 'held'],
    ['observed at a text', fx.mailAnswer({ observedAt: String(SECONDS) }), inbox, 'held'],
    ['has_more with a next cursor', answer({ page: { has_more: true, next_cursor: fx.cursorOf(1) } }), inbox, 'ok'],
    ['has_more without a next cursor', answer({ page: { has_more: true } }), inbox, 'held'],
    ['a next cursor without has_more', answer({ page: { next_cursor: fx.cursorOf(1) } }), inbox, 'held'],
    ['a cursor of the wrong form', answer({ page: { has_more: true, next_cursor: 'cursor-XYZ' } }), inbox, 'held'],
    ['a provider page of another folder', answer({ page: { folder: 'SENT' } }), inbox, 'held'],
    ['a provider page of the named folder', answer({ request: { action: 'inbox', folder: 'SENT' } }), { action: 'inbox', folder: 'SENT' }, 'ok'],
    ['a search without a folder, read in all mail', answer({ request: { action: 'search', folder: 'ALL' } }), { action: 'search', q: 'x' }, 'ok'],
    ['a search without a folder, answered from the inbox', answer({ request: { action: 'search', folder: 'INBOX' } }), { action: 'search', q: 'x' }, 'held'],
    ['a folder asked where folders are not offered', answer({ provider_folders_available: false, request: { action: 'inbox', folder: 'SENT' } }), { action: 'inbox', folder: 'SENT' }, 'held'],
    ['a further page of another generation', answer({ request: { action: 'inbox', folder: 'INBOX', cursor: fx.cursorOf(1) } }),
      { action: 'inbox', folder: 'INBOX', cursor: fx.cursorOf(1), generation: fx.NEXT_GENERATION }, 'held'],
    ['a further page of its generation', answer({ request: { action: 'inbox', folder: 'INBOX', cursor: fx.cursorOf(1) } }),
      { action: 'inbox', folder: 'INBOX', cursor: fx.cursorOf(1), generation: fx.GENERATION }, 'ok'],
    ['a page limit of 20', answer({ page: { limit: 20 } }), inbox, 'held'],
    ['an exact total', answer({ page: { total_is_exact: true } }), inbox, 'held'],
    ['a cached page at 100,000 with no next', answer({ providerPaging: false, request: { action: 'inbox', offset: 100000 }, page: { total_cached: 100100 } }),
      { action: 'inbox', offset: 100000 }, 'ok'],
    ['a cached next_offset of 100,040', answer({ providerPaging: false, request: { action: 'inbox', offset: 100000 }, page: { next_offset: 100040, total_cached: 100100 } }),
      { action: 'inbox', offset: 100000 }, 'held'],
    ['a cached next_offset of 80 below the total', answer({ providerPaging: false, request: { action: 'inbox', offset: 40 }, page: { next_offset: 80, total_cached: 85 } }),
      { action: 'inbox', offset: 40 }, 'ok'],
    ['a cached next_offset at the total', answer({ providerPaging: false, request: { action: 'inbox', offset: 40 }, page: { next_offset: 80, total_cached: 80 } }),
      { action: 'inbox', offset: 40 }, 'held'],
    ['a cached page of another offset', answer({ providerPaging: false }), { action: 'inbox', offset: 40 }, 'held'],
    ['an account asked, another answered', answer({ inventory: [fx.inventoryEntry(fx.ACCOUNT), fx.inventoryEntry(fx.OTHER_ACCOUNT)], messages: [fx.preview(0, fx.OTHER_ACCOUNT)], request: { action: 'search', account_id: fx.ACCOUNT } }),
      { action: 'search', q: 'x', account_id: fx.ACCOUNT }, 'held'],
    ['an account asked that is not in the inventory', answer({ messages: [], request: { action: 'search', account_id: fx.OTHER_ACCOUNT } }),
      { action: 'search', q: 'x', account_id: fx.OTHER_ACCOUNT }, 'held'],
    ['a preview with body available', answer({ messages: [fx.preview(0, fx.ACCOUNT, { body_available: true })] }), inbox, 'held'],
    ['an empty recipient marked reply eligible', answer({ messages: [fx.fullMessage(1, fx.ACCOUNT, { recipient: '', reply_eligible: true })] }), MESSAGE_REQUEST, 'held'],
    ['a full message where full messages are not offered', answer({ messages: [FULL], full_messages_available: false }), MESSAGE_REQUEST, 'held'],
    ['a full message without attachments on a paged answer', answer({ messages: [fx.fullMessage(1, fx.ACCOUNT, { attachments_available: false })] }), MESSAGE_REQUEST, 'held'],
    ['an attachment count that differs', answer({ messages: [fx.fullMessage(1, fx.ACCOUNT, { attachments: [PART], body_omitted_attachment_count: 0 })] }), MESSAGE_REQUEST, 'held'],
    ['a text with a form feed', answer({ messages: [fx.preview(0, fx.ACCOUNT, { text: 'a\fb' })] }), inbox, 'held'],
    ['a text with line breaks and tabs', answer({ messages: [fx.preview(0, fx.ACCOUNT, { text: 'a\r\n\tb' })] }), inbox, 'ok'],
    ['a flag that is a text', answer({ outgoing_available: 'false' }), inbox, 'held'],
    ['another schema', answer({ schema: 'SELKA_POSTWELL_MAIL_V2' }), inbox, 'held'],
    ['a page that passed over one message', answer({ inventory: [fx.inventoryEntry(fx.ACCOUNT, { coverage: { complete: false, message_count: 19, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY', passed_over: 1 } })] }), inbox, 'ok'],
    ['a passed-over count of 0', answer({ inventory: [fx.inventoryEntry(fx.ACCOUNT, { coverage: { complete: false, passed_over: 0 } })] }), inbox, 'held'],
    ['a passed-over count as text', answer({ inventory: [fx.inventoryEntry(fx.ACCOUNT, { coverage: { complete: false, passed_over: '1' } })] }), inbox, 'held'],
    ['a generation in capitals', answer({ generation: fx.GENERATION.toUpperCase() }), inbox, 'held'],
  ];
  for (const [name, value, request, expected] of cases) {
    it(name, () => assert.equal(outcome(() => contract.checked(value, request, NOW)), expected));
  }
});

describe('attachment file names', () => {
  const cases = [
    ['plan.pdf', true],
    ['CON.txt', false],
    ['con .txt', false],
    ['console.txt', true],
    ['com\u00b9.x', false],
    ['COM0.x', true],
    ['lpt9', false],
    ['clock$.log', false],
    ['a\u200bb.txt', false],
    ['a\u202eb.txt', false],
    ['x.', false],
    [' x.txt', false],
    ['x.txt ', false],
    ['a:b.txt', false],
    ['a\u0085b.txt', false],
    ['', false],
    ['a'.repeat(180), true],
    ['a'.repeat(181), false],
    ['\u{1F600}'.repeat(180), true],
    ['résumé.pdf', true],
  ];
  for (const [name, safe] of cases) {
    it(`${JSON.stringify(name.slice(0, 24))} (${[...name].length} characters) is ${safe ? 'safe' : 'refused'}`, () => {
      assert.equal(contract.isSafeFileName(name), safe);
      assert.equal(outcome(() => contract.checked(withPart((p) => { p.filename = name; }), { action: 'inbox' }, NOW)), safe ? 'ok' : 'held');
    });
  }
});

describe('attachment answers and base64', () => {
  const good = fx.attachmentAnswer(FULL, PART, BYTES);
  const run = (value, part = PART) => () => contract.attachmentChecked(value, { generation: fx.GENERATION }, FULL, part);
  const cases = [
    ['the listed attachment', good, 'ok'],
    ['base64 that does not encode back to itself', changed(good, (a) => { a.attachment.data_base64 = good.attachment.data_base64.replace(/.=$/, (m) => String.fromCharCode(m.charCodeAt(0) + 1) + '='); }), 'held'],
    ['base64 of one byte more', changed(good, (a) => { a.attachment.data_base64 = Buffer.concat([BYTES, Buffer.from('x')]).toString('base64'); }), 'held'],
    ['base64 not a multiple of four long', changed(good, (a) => { a.attachment.data_base64 = good.attachment.data_base64.replace(/=+$/, ''); }), 'held'],
    ['URL-safe base64', changed(good, (a) => { a.attachment.data_base64 = Buffer.from([0xfb, 0xff, 0xfe]).toString('base64url'); a.attachment.size = 3; }), 'held'],
    ['another generation', changed(good, (a) => { a.generation = fx.NEXT_GENERATION; }), 'held'],
    ['another message revision', changed(good, (a) => { a.source_revision = fx.sha('x'); }), 'held'],
    ['another file name', changed(good, (a) => { a.attachment.filename = 'other.pdf'; }), 'held'],
    ['a digest in capitals', changed(good, (a) => { a.attachment.sha256 = a.attachment.sha256.toUpperCase(); }), 'held'],
  ];
  for (const [name, value, expected] of cases) it(name, () => assert.equal(outcome(run(value)), expected));

  it('hands back exactly the bytes', () => {
    const { bytes, sha256 } = contract.attachmentChecked(good, { generation: fx.GENERATION }, FULL, PART);
    assert.deepEqual(Buffer.from(bytes), BYTES);
    assert.equal(sha256, fx.sha(BYTES));
  });
});

describe('reply drafts', () => {
  const mail = answer({ messages: [FULL] });
  const draft = fx.draftOf(FULL);
  const cases = [
    ['a kept draft', draft, 'ok'],
    ['a draft of another generation', { ...draft, generation: fx.NEXT_GENERATION }, 'held'],
    ['a draft whose projection differs from its id', { ...draft, projection_sha256: fx.sha('x') }, 'held'],
    ['a blank text', { ...draft, text: ' \n ' }, 'held'],
    ['a text of 16,385 characters', { ...draft, text: 'x'.repeat(16385) }, 'held'],
    ['no recipient', { ...draft, recipient: '' }, 'held'],
    ['marked deliverable', { ...draft, delivery_available: true }, 'held'],
    ['an account on hold', draft, 'held', answer({ messages: [FULL], inventory: [fx.inventoryEntry(fx.ACCOUNT, { status: 'HOLD' })] })],
  ];
  for (const [name, value, expected, against = mail] of cases) {
    it(name, () => assert.equal(outcome(() => contract.draftChecked(fx.draftAnswer(value), against)), expected));
  }
  it('a drafts answer with two of one id is held', () => {
    assert.equal(outcome(() => contract.draftsChecked(fx.draftsAnswer([draft]), mail)), 'ok');
    assert.equal(outcome(() => contract.draftsChecked(fx.draftsAnswer([draft, draft]), mail)), 'held');
    assert.equal(outcome(() => contract.draftsChecked({ ...fx.draftsAnswer([]), delivery_available: true }, mail)), 'held');
  });
});
