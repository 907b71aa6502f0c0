'use strict';
// The outgoing editor's pure core as tables: addresses and the list limits, default
// subjects, the authored draft, the preview that must be exactly the draft, receipts,
// each action's exact members, saved and earlier draft rows, and exports.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

require('../../../ui/selka-postwell-contract.js');
require('../../../ui/selka-postwell.js');
const out = globalThis.SelkaPostwellOutgoing;
const fx = require('../lib/postwell-fixture.js');
const ox = require('../lib/postwell-outgoing-fixture.js');

const NOW = 1_800_000_000_000;
const SECONDS = NOW / 1000;
const copy = (value) => JSON.parse(JSON.stringify(value));
const changed = (value, change) => {
  const next = copy(value);
  change(next);
  return next;
};
const outcome = (run) => {
  try {
    run();
    return 'ok';
  } catch (error) {
    assert.ok(error instanceof out.Held, String(error));
    return 'held';
  }
};
const CONTEXT = { generation: fx.GENERATION, inventory: [{ account_id: fx.ACCOUNT, address: ox.ADDRESS }], account: null };

describe('addresses', () => {
  const long = (n) => 'a'.repeat(n - '@example.com'.length) + '@example.com';
  const cases = [
    ['plain', 'a@b.co', true],
    ['every allowed local character', "x.!#$%&'*+-/=?^_`{|}~y@b.co", true],
    ['a leading dot', '.a@b.co', false],
    ['two dots', 'a..b@c.de', false],
    ['254 characters', long(254), true],
    ['255 characters', long(255), false],
    ['a domain without a dot', 'a@localhost', false],
    ['two at signs', 'a@b@c.de', false],
    ['a space', 'a b@c.de', false],
    ['nothing before the at', '@c.de', false],
  ];
  for (const [name, address, valid] of cases) it(name, () => assert.equal(out.isAddress(address), valid));

  it('splits at commas and line breaks and holds the list limits', () => {
    assert.deepEqual(out.splitRecipients(' a@b.co,\nc@d.ef , ,'), ['a@b.co', 'c@d.ef']);
    const many = (n, tag) => Array.from({ length: n }, (_, i) => `${tag}${i}@example.com`).join(',');
    const table = [
      ['100 in To', { to: many(100, 't'), cc: '', bcc: '' }, 'ok'],
      ['101 in To', { to: many(101, 't'), cc: '', bcc: '' }, 'held'],
      ['101 in all', { to: many(50, 't'), cc: many(50, 'c'), bcc: many(1, 'b') }, 'held'],
      ['none', { to: '', cc: '', bcc: '' }, 'held'],
      ['twice in another case', { to: 'A@b.co', cc: 'a@B.co', bcc: '' }, 'held'],
      ['one invalid', { to: 'a@b.co, nope', cc: '', bcc: '' }, 'held'],
    ];
    for (const [name, lists, expected] of table) assert.equal(outcome(() => out.recipientsOf(lists)), expected, name);
  });
});

describe('default subjects and the forward suffix', () => {
  const cases = [
    ['REPLY', 'Lunch', 'Re: Lunch'],
    ['REPLY', '  RE: Lunch', '  RE: Lunch'],
    ['REPLY', 'Fwd: Lunch', 'Re: Fwd: Lunch'],
    ['FORWARD', 'Lunch', 'Fwd: Lunch'],
    ['FORWARD', 'fw: Lunch', 'fw: Lunch'],
    ['FORWARD', ' FWD: Lunch', ' FWD: Lunch'],
    ['FORWARD', 'Re: Lunch', 'Fwd: Re: Lunch'],
  ];
  for (const [kind, subject, expected] of cases) {
    it(`${kind} of "${subject}"`, () => assert.deepEqual(out.defaultSubject(kind, subject), { subject: expected, shortened: false }));
  }
  it('cuts at 512 characters and says so', () => {
    const made = out.defaultSubject('REPLY', 'x'.repeat(510));
    assert.equal(Array.from(made.subject).length, 512);
    assert.equal(made.shortened, true);
    assert.equal(out.defaultSubject('REPLY', 'x'.repeat(508)).shortened, false);
  });
  it('carries the forwarded message', () => {
    assert.equal(
      out.forwardSuffix({ sender: 'S <s@e.com>', subject: 'Hi', text: 'Body' }),
      '\r\n\r\n---------- Forwarded message ----------\r\nFrom: S <s@e.com>\r\nSubject: Hi\r\n\r\nBody',
    );
  });
});

describe('the authored draft', () => {
  const editor = (change = {}) => ({ kind: 'COMPOSE', to: 'a@b.co', cc: '', bcc: '', subject: 'S', body: 'Hello', attachments: [], ...change });
  const blob = ox.blobOf('a.txt', 'text/plain', Buffer.from('a'));
  it('is exactly the editor', () => {
    assert.deepEqual(out.authoredDraft(editor({ attachments: [{ ...blob, stale: false }] })), {
      kind: 'COMPOSE',
      to: ['a@b.co'],
      cc: [],
      bcc: [],
      subject: 'S',
      body: 'Hello',
      blob_ids: [blob.blob_id],
    });
  });
  const cases = [
    ['a blank body', editor({ body: ' \n\t' }), 'held'],
    ['tabs and line breaks', editor({ body: 'a\tb\r\nc' }), 'ok'],
    ['a control character', editor({ body: 'a\u0007b' }), 'held'],
    ['16,385 characters', editor({ body: 'x'.repeat(16385) }), 'held'],
    ['a stale attachment', editor({ attachments: [{ ...blob, stale: true }] }), 'held'],
    ['the same blob twice', editor({ attachments: [blob, blob] }), 'held'],
    ['an unknown kind', editor({ kind: 'SEND' }), 'held'],
  ];
  for (const [name, made, expected] of cases) it(name, () => assert.equal(outcome(() => out.authoredDraft(made)), expected));
});

describe('the prepare answer is exactly the draft', () => {
  const blob = ox.blobOf('plan.pdf', 'application/pdf', Buffer.from('%PDF'));
  const draft = { kind: 'FORWARD', to: ['a@b.co', 'c@d.ef'], cc: [], bcc: ['e@f.gh'], subject: 'Fwd: S', body: 'See below', blob_ids: [blob.blob_id] };
  const suffix = out.forwardSuffix({ sender: 'x@y.zz', subject: 'S', text: 'T' });
  const expected = { from: ox.ADDRESS, suffix, blobs: [blob] };
  const asked = { action: 'outgoing_prepare', account_id: fx.ACCOUNT, generation: fx.GENERATION, draft };
  const good = ox.prepareAnswer(asked, { nowSeconds: SECONDS, suffix, blobs: [blob] });
  const preview = (change) => changed(good, (a) => change(a.preview));
  const cases = [
    ['as asked', good, asked, 'ok'],
    ['one recipient fewer', preview((p) => p.to.pop()), asked, 'held'],
    ['the subject', preview((p) => (p.subject += '!')), asked, 'held'],
    ['one attachment digest', preview((p) => (p.attachments[0].sha256 = ox.sha('other'))), asked, 'held'],
    ['no forward suffix', preview((p) => (p.body = draft.body)), asked, 'held'],
    ['another from', preview((p) => (p.from = 'other@example.com')), asked, 'held'],
    ['delivery not available', changed(good, (a) => (a.delivery_available = false)), asked, 'held'],
    ['another generation', changed(good, (a) => (a.generation = fx.NEXT_GENERATION)), asked, 'held'],
    ['another account', changed(good, (a) => (a.account_id = fx.OTHER_ACCOUNT)), asked, 'held'],
    ['already expired', changed(good, (a) => (a.expires_at = SECONDS)), asked, 'held'],
    ['301 s ahead', changed(good, (a) => (a.expires_at = SECONDS + 301)), asked, 'ok'],
    ['302 s ahead', changed(good, (a) => (a.expires_at = SECONDS + 302)), asked, 'held'],
    ['the resumed operation again', good, { ...asked, resume_operation_id: good.operation_id }, 'held'],
    ['an extra member', changed(good, (a) => (a.note = 1)), asked, 'held'],
    ['confirmation not required', changed(good, (a) => (a.requires_confirmation = false)), asked, 'held'],
  ];
  for (const [name, answer, request, result] of cases) {
    it(name, () => assert.equal(outcome(() => out.prepareChecked(answer, request, expected, NOW)), result));
  }
});

describe('receipts', () => {
  const op = ox.operationId();
  const cases = [
    ['SENT', ox.receipt(op, 'SENT'), 'ok'],
    ['SENT without provider ids', ox.receipt(op, 'SENT', { provider_message_id: null, provider_thread_id: null }), 'held'],
    ['SENT not durable', ox.receipt(op, 'SENT', { durable: false }), 'held'],
    ['SENT with a reason', ox.receipt(op, 'SENT', { reason: 'TRANSPORT_PANIC' }), 'held'],
    ['UNKNOWN', ox.receipt(op, 'UNKNOWN'), 'ok'],
    ['UNKNOWN without a reason', ox.receipt(op, 'UNKNOWN', { reason: null }), 'held'],
    ['UNKNOWN with an unlisted reason', ox.receipt(op, 'UNKNOWN', { reason: 'LOST' }), 'held'],
    ['PREPARED with a provider id', ox.receipt(op, 'PREPARED', { provider_message_id: 'm', provider_thread_id: 't' }), 'held'],
    ['ABANDONED', ox.receipt(op, 'ABANDONED'), 'ok'],
    ['one provider id only', ox.receipt(op, 'UNKNOWN', { provider_message_id: 'm' }), 'held'],
    ['a provider id with a dot', ox.receipt(op, 'SENT', { provider_message_id: 'm.1' }), 'held'],
    ['another operation', ox.receipt(ox.operationId(), 'SENT'), 'held'],
  ];
  for (const [name, receipt, expected] of cases) it(name, () => assert.equal(outcome(() => out.receiptChecked(receipt, op)), expected));

  it('says each outcome', () => {
    assert.equal(out.outcomeSentence(ox.receipt(op, 'SENT')), 'Sent.');
    assert.equal(out.outcomeSentence(ox.receipt(op, 'UNKNOWN', { durable: true })), 'Unknown outcome. Do not retry. Check the Sent folder manually.');
    assert.equal(out.outcomeSentence(ox.receipt(op, 'UNKNOWN')), 'Unknown outcome · durability uncertain. Do not retry. Check the Sent folder manually.');
  });
});

describe('each action\'s exact members', () => {
  const draft = { kind: 'COMPOSE', to: ['a@b.co'], cc: [], bcc: [], subject: '', body: 'x', blob_ids: [] };
  const requests = [
    ['status', 'outgoing_status', {}, 'ok'],
    ['status with a member', 'outgoing_status', { account_id: fx.ACCOUNT }, 'held'],
    ['prepare', 'outgoing_prepare', { account_id: fx.ACCOUNT, generation: fx.GENERATION, draft }, 'ok'],
    ['prepare resuming', 'outgoing_prepare', { account_id: fx.ACCOUNT, generation: fx.GENERATION, draft, resume_operation_id: 'x' }, 'ok'],
    ['prepare resuming and a source', 'outgoing_prepare', { account_id: fx.ACCOUNT, generation: fx.GENERATION, draft, resume_operation_id: 'x', source: {} }, 'held'],
    ['prepare without a draft', 'outgoing_prepare', { account_id: fx.ACCOUNT, generation: fx.GENERATION }, 'held'],
    ['confirm without its token', 'outgoing_confirm', { account_id: 'a', generation: 'g', operation_id: 'o', preview_sha256: 'p' }, 'held'],
    ['abandon', 'outgoing_abandon', { account_id: 'a', operation_id: 'o' }, 'ok'],
    ['blob with an extra member', 'outgoing_blob', { account_id: 'a', generation: 'g', filename: 'f', mime_type: 'm', data_base64: '', size: 0 }, 'held'],
    ['an unknown action', 'outgoing_send', {}, 'held'],
  ];
  for (const [name, action, members, expected] of requests) it(`request: ${name}`, () => assert.equal(outcome(() => out.request(action, members)), expected));

  const op = ox.operationId();
  const answers = [
    ['confirm', ox.confirmAnswer({ account_id: fx.ACCOUNT, operation_id: op }), 'ok'],
    ['confirm with an extra member', changed(ox.confirmAnswer({ account_id: fx.ACCOUNT, operation_id: op }), (a) => (a.extra = true)), 'held'],
    ['confirm missing retry_available', changed(ox.confirmAnswer({ account_id: fx.ACCOUNT, operation_id: op }), (a) => delete a.retry_available), 'held'],
    ['confirm another schema', changed(ox.confirmAnswer({ account_id: fx.ACCOUNT, operation_id: op }), (a) => (a.schema = 'SELKA_POSTWELL_MAIL_V1')), 'held'],
    ['confirm answering another action', changed(ox.confirmAnswer({ account_id: fx.ACCOUNT, operation_id: op }), (a) => (a.action = 'outgoing_prepare')), 'held'],
    ['confirm PREPARED', ox.confirmAnswer({ account_id: fx.ACCOUNT, operation_id: op }, 'PREPARED'), 'held'],
  ];
  const asked = { action: 'outgoing_confirm', account_id: fx.ACCOUNT, operation_id: op };
  for (const [name, answer, expected] of answers) it(`answer: ${name}`, () => assert.equal(outcome(() => out.confirmChecked(answer, asked)), expected));

  it('local answers carry the local flags', () => {
    const asked = { action: 'outgoing_drafts' };
    assert.equal(outcome(() => out.draftsChecked(ox.envelope('outgoing_drafts', { drafts: [] }), asked)), 'ok');
    assert.equal(outcome(() => out.draftsChecked(changed(ox.envelope('outgoing_drafts', { drafts: [] }), (a) => delete a.owner_local), asked)), 'held');
    assert.equal(outcome(() => out.draftsChecked(changed(ox.envelope('outgoing_drafts', { drafts: [] }), (a) => (a.delivery_available = true)), asked)), 'held');
  });

  it('a staged blob is the file as sent under a new id', () => {
    const asked = { action: 'outgoing_blob', account_id: fx.ACCOUNT, generation: fx.GENERATION, filename: 'a.txt', mime_type: 'text/plain', data_base64: Buffer.from('abc').toString('base64') };
    const answer = ox.blobAnswer(asked);
    const expected = { filename: 'a.txt', mime_type: 'text/plain', size: 3, sha256: ox.sha('abc') };
    assert.equal(outcome(() => out.blobChecked(answer, asked, expected, [])), 'ok');
    assert.equal(outcome(() => out.blobChecked(answer, asked, expected, [answer.blob.blob_id])), 'held');
    assert.equal(outcome(() => out.blobChecked(answer, asked, { ...expected, sha256: ox.sha('abd') }, [])), 'held');
    assert.equal(outcome(() => out.blobChecked(changed(answer, (a) => (a.blob.filename = 'a/b.txt')), asked, {}, [])), 'held');
  });
});

describe('saved and earlier draft rows', () => {
  const blob = ox.blobOf('a.txt', 'text/plain', Buffer.from('a'));
  const cases = [
    ['a new message', ox.savedDraft(), 'ok'],
    ['with an attachment', ox.savedDraft({ blobs: [blob] }), 'ok'],
    ['a forward with the suffix', ox.savedDraft({ kind: 'FORWARD' }), 'ok'],
    ['a forward without the suffix', ox.savedDraft({ kind: 'FORWARD', suffix: '' }), 'held'],
    ['a new message with a suffix', ox.savedDraft({ suffix: '\r\n\r\nmore' }), 'held'],
    ['a reply', ox.savedDraft({ kind: 'REPLY' }), 'ok'],
    ['from another address', changed(ox.savedDraft(), (r) => (r.preview.from = 'x@y.zz')), 'held'],
    ['another recipient', changed(ox.savedDraft(), (r) => (r.preview.to = ['x@y.zz'])), 'held'],
    ['a source on a new message', changed(ox.savedDraft(), (r) => (r.source = ox.savedDraft({ kind: 'REPLY' }).source)), 'held'],
    ['not requiring a fresh review', changed(ox.savedDraft(), (r) => (r.requires_fresh_review = false)), 'held'],
  ];
  for (const [name, row, expected] of cases) it(name, () => assert.equal(outcome(() => out.savedDraftChecked(row)), expected));

  const legacy = [
    ['an earlier draft', ox.legacyDraft(), 'ok'],
    ['blank text', ox.legacyDraft(1, { text: '  ' }), 'held'],
    ['offering delivery', ox.legacyDraft(1, { delivery_available: true }), 'held'],
    ['another id', ox.legacyDraft(1, { draft_id: 'legacy-1' }), 'held'],
  ];
  for (const [name, row, expected] of legacy) it(name, () => assert.equal(outcome(() => out.legacyDraftChecked(row)), expected));

  it('an earlier saved draft reopens with its attachments and its forward suffix', () => {
    const row = ox.savedDraft({ kind: 'FORWARD', blobs: [blob] });
    const editor = out.editorFromSaved(row, CONTEXT);
    assert.equal(editor.resume, row.operation_id);
    assert.equal(editor.to, 'friend@example.com');
    assert.equal(editor.attachments[0].blob_id, blob.blob_id);
    const draft = out.authoredDraft(editor);
    const asked = out.prepareRequest(editor, CONTEXT, draft);
    assert.equal(asked.resume_operation_id, row.operation_id);
    assert.equal(out.previewMatches(row.preview, draft, out.expectedOf(editor, CONTEXT)), true);
    assert.throws(() => out.editorFromSaved(row, { ...CONTEXT, inventory: [{ account_id: fx.OTHER_ACCOUNT, address: 'other@example.com' }] }), out.Held);
  });
});

describe('exports', () => {
  const op = ox.operationId();
  const text = 'Saved body ✓';
  const id = ox.legacyDraft().draft_id;
  const cases = [
    ['text', { operation_id: op, format: 'TEXT' }, ox.exportAnswer('outgoing_draft_export', `draft-${op}.txt`, 'text/plain;charset=utf-8', text), 'ok'],
    ['text not the body', { operation_id: op, format: 'TEXT' }, ox.exportAnswer('outgoing_draft_export', `draft-${op}.txt`, 'text/plain;charset=utf-8', 'Saved body'), 'held'],
    ['eml', { operation_id: op, format: 'EML' }, ox.exportAnswer('outgoing_draft_export', `draft-${op}.eml`, 'message/rfc822', 'Subject: x\r\n\r\nx'), 'ok'],
    ['eml under a text name', { operation_id: op, format: 'EML' }, ox.exportAnswer('outgoing_draft_export', `draft-${op}.txt`, 'message/rfc822', 'x'), 'held'],
    ['a size that is not the bytes', { operation_id: op, format: 'EML' }, changed(ox.exportAnswer('outgoing_draft_export', `draft-${op}.eml`, 'message/rfc822', 'abc'), (a) => (a.export.size = 4)), 'held'],
    ['text over 65,536 bytes', { operation_id: op, format: 'TEXT' }, ox.exportAnswer('outgoing_draft_export', `draft-${op}.txt`, 'text/plain;charset=utf-8', 'x'.repeat(65537)), 'held'],
  ];
  for (const [name, members, answer, expected] of cases) {
    it(name, () => assert.equal(outcome(() => out.exportChecked(answer, { action: 'outgoing_draft_export', ...members }, text)), expected));
  }
  it('an earlier draft as JSON, never as EML', () => {
    const asked = { action: 'outgoing_legacy_export', draft_id: id, format: 'JSON' };
    const answer = ox.exportAnswer('outgoing_legacy_export', `${id}.json`, 'application/json', '{}');
    assert.equal(outcome(() => out.exportChecked(answer, asked, '')), 'ok');
    assert.equal(outcome(() => out.exportChecked(answer, { ...asked, format: 'EML' }, '')), 'held');
  });
});

describe('opening editors and attachments', () => {
  const full = fx.fullMessage(1);
  it('a reply locks its recipient and prefixes the subject', () => {
    const editor = out.newEditor('REPLY', CONTEXT, full);
    assert.deepEqual([editor.to, editor.locked, editor.subject, editor.account], [full.recipient, true, 'Re: Subject 1', fx.ACCOUNT]);
    const asked = out.prepareRequest({ ...editor, body: 'ok' }, CONTEXT, out.authoredDraft({ ...editor, body: 'ok' }));
    assert.deepEqual(asked.source, { id: full.id, source_revision: full.source_revision });
  });
  const cases = [
    ['a reply to an ineligible message', 'REPLY', { ...full, reply_eligible: false }, 'held'],
    ['a reply without a valid recipient', 'REPLY', { ...full, recipient: 'nobody' }, 'held'],
    ['a forward of a preview', 'FORWARD', fx.preview(1), 'held'],
    ['a forward of another account', 'FORWARD', fx.fullMessage(1, fx.OTHER_ACCOUNT), 'held'],
    ['a forward', 'FORWARD', full, 'ok'],
    ['a new message with one account', 'COMPOSE', null, 'ok'],
  ];
  for (const [name, kind, message, expected] of cases) it(name, () => assert.equal(outcome(() => out.newEditor(kind, CONTEXT, message)), expected));

  it('refuses files over the limits before anything is sent', () => {
    const MiB = 1048576;
    const held = Array.from({ length: 16 }, () => ({ size: 1 }));
    assert.equal(out.filesRefusal([], [5 * MiB]), null);
    assert.equal(out.filesRefusal([], [5 * MiB + 1]), out.TEXT.fileTooLarge);
    assert.equal(out.filesRefusal(held, [1]), out.TEXT.tooManyFiles);
    assert.equal(out.filesRefusal([{ size: 4 * MiB }, { size: 4 * MiB }, { size: 4 * MiB }], [4 * MiB + 1]), out.TEXT.filesTooLarge);
    assert.equal(out.filesRefusal([{ size: 4 * MiB }, { size: 4 * MiB }, { size: 4 * MiB }], [4 * MiB]), null);
  });
});

describe('the unsent words kept', () => {
  const full = fx.fullMessage(1);
  const blob = ox.blobOf('a.txt', 'text/plain', Buffer.from('a'));
  const op = ox.operationId();
  const earlier = ox.operationId();
  const typed = (kind, change) => {
    const editor = out.newEditor(kind, CONTEXT, kind === 'COMPOSE' ? null : full);
    change(editor);
    return editor;
  };
  const reply = typed('REPLY', (e) => (e.body = 'Saturday wörks, see you 🙂'));
  const through = (editor, previous = []) => JSON.parse(JSON.stringify(out.keptForm(editor, previous)));

  it('nothing is kept of a blank editor', () => {
    for (const kind of ['COMPOSE', 'REPLY', 'FORWARD']) assert.equal(out.keptForm(typed(kind, () => {}), []), null, kind);
    assert.equal(out.keptForm(null, []), null);
  });

  it('nothing is kept while the saved drafts hold exactly the words, and what is typed since is', () => {
    const saved = out.editorFromSaved(ox.savedDraft({ kind: 'FORWARD', blobs: [blob] }), CONTEXT);
    assert.equal(out.keptForm(saved, []), null);
    const prepared = { ...reply, resume: op, held: JSON.stringify(out.authoredDraft(reply)) };
    assert.equal(out.keptForm(prepared, []), null);
    const typedOn = { ...prepared, body: `${prepared.body} And more.` };
    assert.equal(out.editorFromKept(through(typedOn), CONTEXT).body, typedOn.body);
    assert.equal(out.editorFromKept(through(typedOn), CONTEXT).resume, op);
  });

  it('a half-typed reply comes back as it was, without the source text, and prepares the same draft', () => {
    const form = through(reply);
    assert.deepEqual(form.source, { id: full.id, source_revision: full.source_revision, sender: full.sender, subject: full.subject });
    const editor = out.editorFromKept(form, CONTEXT);
    assert.deepEqual([editor.kind, editor.to, editor.locked, editor.subject, editor.body], ['REPLY', full.recipient, true, 'Re: Subject 1', reply.body]);
    const draft = out.authoredDraft(editor);
    assert.deepEqual(draft, out.authoredDraft(reply));
    assert.deepEqual(out.prepareRequest(editor, CONTEXT, draft), out.prepareRequest(reply, CONTEXT, draft));
  });

  it('a forward keeps the part it appends', () => {
    const forward = typed('FORWARD', (e) => Object.assign(e, { to: 'friend@example.com', body: 'For you.' }));
    const editor = out.editorFromKept(through(forward), CONTEXT);
    assert.deepEqual(out.expectedOf(editor, CONTEXT), out.expectedOf(forward, CONTEXT));
  });

  it('a resumed draft keeps its operations, and only the files it holds come back usable', () => {
    const staged = { ...ox.blobOf('b.txt', 'text/plain', Buffer.from('b')), stale: false };
    const resumed = typed('COMPOSE', (e) => {
      e.to = 'friend@example.com';
      e.resume = op;
      e.attachments = [{ ...blob, stale: false, journaled: true }, staged];
    });
    const form = through(resumed, [earlier]);
    assert.deepEqual([form.resume, form.previous], [op, [earlier]]);
    const editor = out.editorFromKept(form, CONTEXT);
    assert.deepEqual(editor.attachments.map((part) => [part.filename, part.stale]), [['a.txt', false], ['b.txt', true]]);
    assert.equal(out.prepareRequest({ ...editor, body: 'x' }, CONTEXT, {}).resume_operation_id, op);
    const unprepared = out.editorFromKept({ ...form, resume: null }, CONTEXT);
    assert.deepEqual(unprepared.attachments.map((part) => part.stale), [true, true]);
  });

  const form = through(reply);
  const cases = [
    ['as kept', form, 'ok'],
    ['an account no longer connected', { ...form, account: fx.OTHER_ACCOUNT }, 'held'],
    ['a member more', { ...form, review: {} }, 'held'],
    ['a member less', changed(form, (f) => delete f.previous), 'held'],
    ['an unknown kind', { ...form, kind: 'HISTORY' }, 'held'],
    ['a reply without its source', { ...form, source: null }, 'held'],
    ['a source with its text', { ...form, source: { ...form.source, text: 'x' } }, 'held'],
    ['a new message with a source', { ...form, kind: 'COMPOSE' }, 'held'],
    ['a body over 16,384 characters', { ...form, body: 'x'.repeat(16385) }, 'held'],
    ['a subject over 512 characters', { ...form, subject: 'x'.repeat(513) }, 'held'],
    ['a suffix on a reply', { ...form, suffix: 'x' }, 'held'],
    ['an operation that is no id', { ...form, resume: 'nope' }, 'held'],
    ['an earlier operation twice', { ...form, previous: [earlier, earlier] }, 'held'],
    ['a file without its digest', { ...form, attachments: [{ ...blob, sha256: 'x', journaled: false }] }, 'held'],
    ['no object', 'words', 'held'],
  ];
  for (const [name, kept, expected] of cases) it(name, () => assert.equal(outcome(() => out.editorFromKept(kept, CONTEXT)), expected));
});
