'use strict';
// The conversation navigator (conversation-navigator.js): identifiers, visibility,
// message keys and UTC times; stable identifiers over Node's WebCrypto; the catalogue
// and stepping; the page cache's bounds, checks, epochs and eviction; the semantic
// index over a small fake of the shared UI model and over the real one; and the
// resolution of a jump.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { describe, it } = require('node:test');

const { loadScript, loadScripts, plain, publishedGlobals, uiDir } = require('../lib/load-script.js');
const { CATALOG, INDEX_INPUT, STABLE_IDS, T0, THREAD, recc } = require('../fixtures/conversation-navigator-cases.js');

const window = loadScript('conversation-navigator.js');
const Navigator = window.SelkaConversationNavigator;
const realUi = loadScripts(['ui-model.js']).OrminSelkaUI;
const { subtle } = crypto.webcrypto;

const MEMBERS = [
  'MODES', 'visible', 'validId', 'messageKey', 'parseUtc', 'stableId', 'eventOrder', 'buildIndex', 'catalogRows',
  'step', 'createNitro', 'resolveJump',
];

// The outcome of a call as a comparable value (copied into this realm): its answer, or
// the code it failed with.
async function outcome(call) {
  try {
    return { value: plain(await call()) };
  } catch (error) {
    return { error: error.message };
  }
}

// The stable identifier computed here, independently of the script.
function expectedId(prefix, parts) {
  return prefix + crypto.createHash('sha256').update(JSON.stringify(parts), 'utf8').digest('hex').slice(0, 24);
}

describe('the SelkaConversationNavigator global', () => {
  it('is the one frozen global the script adds, with exactly its members, and the module export', () => {
    assert.deepEqual(publishedGlobals(window), ['SelkaConversationNavigator']);
    assert.ok(Object.isFrozen(Navigator));
    assert.deepEqual(Object.keys(Navigator), MEMBERS);
    assert.ok(Object.isFrozen(Navigator.MODES));
    assert.deepEqual(plain(Navigator.MODES), ['LAST_CHAT', 'LAST_5_CHATS', 'LAST_6_HOURS', 'LAST_12_HOURS', 'LAST_1_DAY']);
    const exported = require(path.join(uiDir(), 'conversation-navigator.js'));
    assert.deepEqual(Object.keys(exported), MEMBERS);
  });
});

describe('validId', () => {
  const cases = [
    ['one character', 'a', true],
    ['256 code points', 'x'.repeat(256), true],
    ['257 code points', 'x'.repeat(257), false],
    ['256 astral characters, each one code point', '\u{1F600}'.repeat(256), true],
    ['257 astral characters', '\u{1F600}'.repeat(257), false],
    ['the empty text', '', false],
    ['a lone high surrogate', 'id-\uD83D', false],
    ['a lone low surrogate', '\uDE00-id', false],
    ['a pair the wrong way round', '\uDE00\uD83D', false],
    ['a number', 12, false],
    ['null', null, false],
  ];
  for (const [name, value, expected] of cases) {
    it(name, () => assert.equal(Navigator.validId(value), expected, name));
  }
});

describe('visible', () => {
  const cases = [
    ['a plain record', {}, true],
    ['owner-visible', { privacy_scope: 'OWNER_VISIBLE' }, true],
    ['Manor-visible', { privacy_scope: 'MANOR_VISIBLE' }, true],
    ['a null scope', { privacy_scope: null, redacted: false }, true],
    ['a thread visibility', { visibility: 'THREAD' }, true],
    ['redacted', { redacted: true }, false],
    ['a restricted scope', { privacy_scope: 'RESTRICTED' }, false],
    ['a scope in lower case', { privacy_scope: 'owner_visible' }, false],
    ['private', { visibility: 'PRIVATE' }, false],
    ['no record', null, false],
    ['an array', [], false],
  ];
  for (const [name, record, expected] of cases) {
    it(name, () => assert.equal(Navigator.visible(record), expected, name));
  }
});

describe('messageKey', () => {
  const cases = [
    ['its own key first', { messageKey: 'm-1', seq: 4 }, 'm-1'],
    ['the sequence', { seq: 4, journal_seq: 9 }, 'seq:4'],
    ['the journal sequence', { journal_seq: 9, stream_seq: 2 }, 'seq:9'],
    ['the stream sequence', { stream_seq: 2 }, 'stream:2'],
    ['an empty key falls through', { messageKey: '', seq: 3 }, 'seq:3'],
    ['a fractional sequence falls through', { seq: 1.5, journal_seq: 2 }, 'seq:2'],
    ['an unsafe sequence', { seq: 2 ** 53 }, null],
    ['a sequence as text', { seq: '4' }, null],
    ['nothing to key by', {}, null],
    ['no event', null, null],
  ];
  for (const [name, event, expected] of cases) {
    it(name, () => assert.equal(Navigator.messageKey(event), expected, name));
  }
});

describe('parseUtc', () => {
  const cases = [
    ['a whole second', '2026-01-01T09:00:00Z', { value: 1767258000000000000n }],
    ['".5" is half a second past it', '2026-01-01T09:00:00.5Z', { value: 1767258000500000000n }],
    ['nine fraction digits', '2026-01-01T09:00:00.123456789Z', { value: 1767258000123456789n }],
    ['the epoch', '1970-01-01T00:00:00Z', { value: 0n }],
    ['year 0050 stays in the first century', '0050-06-15T12:00:00Z', { value: -60574996800n * 1000000000n }],
    ['a leap day', '2028-02-29T00:00:00Z', { value: 1835395200n * 1000000000n }],
    ['30 February', '2026-02-30T00:00:00Z', { error: 'navigator:time_calendar' }],
    ['29 February of 2100', '2100-02-29T00:00:00Z', { error: 'navigator:time_calendar' }],
    ['month 13', '2026-13-01T00:00:00Z', { error: 'navigator:time_calendar' }],
    ['hour 24', '2026-01-01T24:00:00Z', { error: 'navigator:time_calendar' }],
    ['a leap second', '2026-12-31T23:59:60Z', { error: 'navigator:time_calendar' }],
    ['a numeric offset', '2026-01-01T09:00:00+00:00', { error: 'navigator:time_format' }],
    ['a 10-digit fraction', '2026-01-01T09:00:00.1234567890Z', { error: 'navigator:time_format' }],
    ['an empty fraction', '2026-01-01T09:00:00.Z', { error: 'navigator:time_format' }],
    ['a lower-case z', '2026-01-01T09:00:00z', { error: 'navigator:time_format' }],
    ['a space for the T', '2026-01-01 09:00:00Z', { error: 'navigator:time_format' }],
    ['no seconds', '2026-01-01T09:00Z', { error: 'navigator:time_format' }],
    ['a five-digit year', '12026-01-01T09:00:00Z', { error: 'navigator:time_format' }],
    ['full-width digits', '\uFF12026-01-01T09:00:00Z', { error: 'navigator:time_format' }],
    ['a number', 1767258000, { error: 'navigator:time_format' }],
    ['null', null, { error: 'navigator:time_format' }],
  ];
  for (const [name, text, expected] of cases) {
    it(name, async () => assert.deepEqual(await outcome(() => Navigator.parseUtc(text)), expected, name));
  }

  it('writes year 0050 back as it was read', () => {
    const ms = Number(Navigator.parseUtc('0050-06-15T12:00:00Z') / 1000000n);
    assert.equal(new Date(ms).toISOString(), '0050-06-15T12:00:00.000Z');
  });
});

describe('stableId', () => {
  const failingDigest = { digest: () => Promise.reject(new Error('no engine')) };
  const cases = [
    ...STABLE_IDS.map((c) => [c.name, () => Navigator.stableId(c.prefix, c.parts, subtle), { value: c.expected }]),
    ['the same as hashing the UTF-8 JSON text here', () => Navigator.stableId('p-', ['a"b', '\\', '\u00e9'], subtle),
      { value: expectedId('p-', ['a"b', '\\', '\u00e9']) }],
    ['no digest service in the page', () => Navigator.stableId('a1-', ['x']), { error: 'navigator:hash_unavailable' }],
    ['a digest service without digest', () => Navigator.stableId('a1-', ['x'], {}), { error: 'navigator:hash_unavailable' }],
    ['a digest that fails', () => Navigator.stableId('a1-', ['x'], failingDigest), { error: 'navigator:hash_unavailable' }],
    ['a lone surrogate in a part', () => Navigator.stableId('a1-', ['ok', 'x\uD800'], subtle), { error: 'navigator:hash_unavailable' }],
    ['a part that is not a string', () => Navigator.stableId('a1-', ['ok', 7], subtle), { error: 'navigator:hash_unavailable' }],
    ['parts that are not an array', () => Navigator.stableId('a1-', 'x', subtle), { error: 'navigator:hash_unavailable' }],
  ];
  for (const [name, call, expected] of cases) {
    it(name, async () => assert.deepEqual(await outcome(call), expected, name));
  }
  it('the known values are what hashing here gives', () => {
    for (const c of STABLE_IDS) assert.equal(expectedId(c.prefix, c.parts), c.expected, c.name);
  });
});

describe('eventOrder', () => {
  const item = (at, seq, anchor) => ({ occurred_at_utc: at, source_seq: seq, anchor: { anchor_id: anchor } });
  const cases = [
    ['the earlier time first', item('2026-01-01T09:00:00Z', 9, 'a1-b'), item('2026-01-01T09:00:00.001Z', 1, 'a1-a'), -1],
    ['equal times by sequence', item('2026-01-01T09:00:00Z', 2, 'a1-a'), item('2026-01-01T09:00:00.000Z', 1, 'a1-b'), 1],
    ['no sequence sorts last', item('2026-01-01T09:00:00Z', null, 'a1-a'), item('2026-01-01T09:00:00Z', 5, 'a1-b'), 1],
    ['equal sequences by anchor', item('2026-01-01T09:00:00Z', 3, 'a1-a'), item('2026-01-01T09:00:00Z', 3, 'a1-b'), -1],
    ['the same item', item('2026-01-01T09:00:00Z', null, 'a1-a'), item('2026-01-01T09:00:00Z', null, 'a1-a'), 0],
  ];
  for (const [name, a, b, expected] of cases) {
    it(name, () => {
      assert.equal(Math.sign(Navigator.eventOrder(a, b)), expected, name);
      assert.equal(Math.sign(Navigator.eventOrder(b, a)), -expected || 0, `${name}, reversed`);
    });
  }
});

describe('catalogRows', () => {
  const row = (digit, start, extra = {}) => ({ conversation_id: recc(digit), start_utc: start, ...extra });
  const snapshot = (conversations, extra = {}) => ({ ...CATALOG, conversations, ...extra });
  const ids = (rows) => rows.map((r) => r.conversation_id.slice(0, 7));
  const cases = [
    ['ordered by start, equal starts by id', CATALOG, { value: ['recc1-d', 'recc1-a', 'recc1-b', 'recc1-c'] }],
    ['an empty catalogue', snapshot([]), { value: [] }],
    ['no snapshot', null, { error: 'navigator:catalog_unavailable' }],
    ['an empty snapshot id', snapshot([], { snapshot_id: '' }), { error: 'navigator:catalog_unavailable' }],
    ['a digest in upper case', snapshot([], { catalog_sha256: 'AB'.repeat(32) }), { error: 'navigator:catalog_unavailable' }],
    ['a short digest', snapshot([], { catalog_sha256: 'ab'.repeat(31) }), { error: 'navigator:catalog_unavailable' }],
    ['conversations not a list', snapshot({}), { error: 'navigator:catalog_unavailable' }],
    ['a bad captured_at_utc', snapshot([], { captured_at_utc: '2026-01-02' }), { error: 'navigator:time_format' }],
    ['an impossible captured_at_utc', snapshot([], { captured_at_utc: '2026-02-30T00:00:00Z' }), { error: 'navigator:time_calendar' }],
    ['one redacted row', snapshot([row('a', '2026-01-01T00:00:00Z'), row('b', '2026-01-01T00:00:00Z', { redacted: true })]),
      { error: 'navigator:catalog_identity' }],
    ['a PRIVATE row', snapshot([row('a', '2026-01-01T00:00:00Z', { visibility: 'PRIVATE' })]), { error: 'navigator:catalog_identity' }],
    ['a scope other than the visible ones', snapshot([row('a', '2026-01-01T00:00:00Z', { privacy_scope: 'SECRET' })]),
      { error: 'navigator:catalog_identity' }],
    ['a duplicate id', snapshot([row('a', '2026-01-01T00:00:00Z'), row('a', '2026-01-02T00:00:00Z')]),
      { error: 'navigator:catalog_identity' }],
    ['an id of 257 code points', snapshot([{ conversation_id: 'x'.repeat(257), start_utc: '2026-01-01T00:00:00Z' }]),
      { error: 'navigator:catalog_identity' }],
    ['a row that is not a record', snapshot(['recc1-']), { error: 'navigator:catalog_identity' }],
    ['a bad start', snapshot([row('a', '2026-01-01T00:00:00+01:00')]), { error: 'navigator:time_format' }],
  ];
  for (const [name, input, expected] of cases) {
    it(name, async () => {
      const got = await outcome(() => ids(Navigator.catalogRows(input)));
      assert.deepEqual(got, expected, name);
    });
  }

  it('copies the rows and leaves the snapshot as it was', () => {
    const before = JSON.stringify(CATALOG);
    const rows = Navigator.catalogRows(CATALOG);
    assert.equal(JSON.stringify(CATALOG), before);
    assert.ok(rows.every((r) => !CATALOG.conversations.includes(r)));
    assert.deepEqual(plain(rows[3]), CATALOG.conversations[0]);
  });
});

describe('step', () => {
  const rows = [
    { conversation_id: 'c-0000', start_utc: '2026-01-01T00:00:00Z' },
    { conversation_id: 'c-0500', start_utc: '2026-01-01T05:00:00Z' },
    { conversation_id: 'c-0700', start_utc: '2026-01-01T07:00:00Z' },
    { conversation_id: 'c-1200', start_utc: '2026-01-01T12:00:00Z' },
  ];
  const cases = [
    ['LAST_5_CHATS back from the third row clamps to the first', rows, 'c-0700', 'LAST_5_CHATS', -1, { value: 'c-0000' }],
    ['LAST_CHAT back one row', rows, 'c-0700', 'LAST_CHAT', -1, { value: 'c-0500' }],
    ['LAST_CHAT on from the last row stays', rows, 'c-1200', 'LAST_CHAT', 1, { value: 'c-1200' }],
    ['LAST_6_HOURS back from the first row gives the first', rows, 'c-0000', 'LAST_6_HOURS', -1, { value: 'c-0000' }],
    ['LAST_6_HOURS back from 12:00: a tie, the first in row order', rows, 'c-1200', 'LAST_6_HOURS', -1, { value: 'c-0500' }],
    ['LAST_6_HOURS on from 00:00: a tie, the first in row order', rows, 'c-0000', 'LAST_6_HOURS', 1, { value: 'c-0500' }],
    ['LAST_12_HOURS on from 00:00', rows, 'c-0000', 'LAST_12_HOURS', 1, { value: 'c-1200' }],
    ['LAST_1_DAY back from 12:00: the nearest earlier row', rows, 'c-1200', 'LAST_1_DAY', -1, { value: 'c-0000' }],
    ['LAST_1_DAY on from the last row stays', rows, 'c-1200', 'LAST_1_DAY', 1, { value: 'c-1200' }],
    ['no rows', [], 'c-0000', 'LAST_CHAT', -1, { value: null }],
    ['a stale cursor', rows, 'c-gone', 'LAST_CHAT', -1, { error: 'navigator:stale_cursor' }],
    ['an unknown mode', rows, 'c-0000', 'LAST_2_CHATS', -1, { error: 'navigator:invalid_step' }],
    ['a bad mode even without rows', [], 'c-0000', 'last_chat', -1, { error: 'navigator:invalid_step' }],
    ['a direction of 0', rows, 'c-0000', 'LAST_CHAT', 0, { error: 'navigator:invalid_step' }],
    ['a direction of 2', rows, 'c-0000', 'LAST_CHAT', 2, { error: 'navigator:invalid_step' }],
    ['a direction as text', rows, 'c-0000', 'LAST_CHAT', '1', { error: 'navigator:invalid_step' }],
  ];
  for (const [name, list, current, mode, direction, expected] of cases) {
    it(name, async () => {
      const got = await outcome(() => {
        const found = Navigator.step(list, current, mode, direction);
        return found === null ? null : found.conversation_id;
      });
      assert.deepEqual(got, expected, name);
    });
  }
});

// ---- The page cache -------------------------------------------------------------------

const CONVERSATION = recc('a');
const OTHER = recc('b');
const DIGEST = 'cd'.repeat(32);
const CATALOGUE = { ...CATALOG, conversations: [{ conversation_id: CONVERSATION }, { conversation_id: OTHER }] };

// A records answer for the bytes [offset, offset + text) of a conversation.
function page(conversationId, offset, text, extra = {}) {
  const end = offset + Buffer.byteLength(text, 'utf8');
  return {
    conversation_id: conversationId,
    source_pointer: { conversation_id: conversationId, sha256: DIGEST },
    offset,
    end_offset: end,
    text,
    next_offset: end,
    eof: false,
    ...extra,
  };
}

// A records adapter whose reads answer from `answer` and are remembered.
function recordsSource(answer) {
  const calls = [];
  return {
    calls,
    read(request) {
      calls.push(request);
      return Promise.resolve(answer(request));
    },
  };
}

function nitroOver(answer, options) {
  const source = recordsSource(answer);
  const nitro = Navigator.createNitro(options);
  nitro.replace(source, CATALOGUE);
  return { nitro, source };
}

const offsets = (nitro) => Array.from(nitro.pages(), (p) => `${p.conversation_id.slice(6, 7)}@${p.offset}`);

describe('createNitro bounds', () => {
  const cases = [
    ['the defaults', undefined, { value: 'made' }],
    ['8 pages of 256 KiB', { maxPages: 8, pageBytes: 262144 }, { value: 'made' }],
    ['1 page of 1 byte', { maxPages: 1, pageBytes: 1 }, { value: 'made' }],
    ['0 pages', { maxPages: 0 }, { error: 'nitro:bounds' }],
    ['9 pages', { maxPages: 9 }, { error: 'nitro:bounds' }],
    ['a fractional page count', { maxPages: 2.5 }, { error: 'nitro:bounds' }],
    ['pages of 0 bytes', { pageBytes: 0 }, { error: 'nitro:bounds' }],
    ['pages over 256 KiB', { pageBytes: 262145 }, { error: 'nitro:bounds' }],
    ['a page size as text', { pageBytes: '4096' }, { error: 'nitro:bounds' }],
  ];
  for (const [name, options, expected] of cases) {
    it(name, async () => assert.deepEqual(await outcome(() => Navigator.createNitro(options) && 'made'), expected, name));
  }

  it('asks the source for its page size', async () => {
    const { nitro, source } = nitroOver((r) => page(r.conversation_id, r.offset, 'abcd'), { pageBytes: 4 });
    await nitro.read(CONVERSATION, 8);
    assert.deepEqual(plain(source.calls), [{ conversation_id: CONVERSATION, offset: 8, limit: 4 }]);
  });
});

describe('createNitro page checks', () => {
  const refused = { error: 'nitro:exact_source_unavailable' };
  const accepted = (extra) => ({ value: { offset: 0, ...extra } });
  const base = (extra) => page(CONVERSATION, 0, 'abcdefghij', extra);
  const cases = [
    ['an exact page', base(), accepted({ end_offset: 10, next_offset: 10 })],
    ['the last page: no next offset once at the end', base({ eof: true }), accepted({ end_offset: 10, next_offset: null })],
    ['a page without a next offset', base({ next_offset: null }), accepted({ end_offset: 10, next_offset: null })],
    ['the alternative member names', {
      conversation_id: CONVERSATION, pointer: { conversation_id: CONVERSATION, content_sha256: DIGEST },
      start_offset: 0, byte_end: 10, text: 'abcdefghij',
    }, accepted({ end_offset: 10, next_offset: null })],
    ['a file digest and a byte start', {
      conversation_id: CONVERSATION, source_pointer: null, pointer: { conversation_id: CONVERSATION, file_sha256: DIGEST },
      byte_start: 0, end_offset: 10, text: 'abcdefghij',
    }, accepted({ end_offset: 10, next_offset: null })],
    ['text counted in UTF-8 bytes', page(CONVERSATION, 0, '\u00e9\u{1F600}'), accepted({ end_offset: 6, next_offset: 6 })],
    ['10 bytes of text over an 11-byte span', base({ end_offset: 11, next_offset: 11 }), refused],
    ['a redacted page', base({ redacted: true }), refused],
    ['a private page', base({ visibility: 'PRIVATE' }), refused],
    ['another conversation', base({ conversation_id: OTHER }), refused],
    ['a pointer to another conversation', base({ source_pointer: { conversation_id: OTHER, sha256: DIGEST } }), refused],
    ['no pointer', base({ source_pointer: undefined }), refused],
    ['a digest in upper case', base({ source_pointer: { conversation_id: CONVERSATION, sha256: DIGEST.toUpperCase() } }), refused],
    ['another start', base({ offset: 1, end_offset: 11, next_offset: 11 }), refused],
    ['an end before the start', { ...base(), end_offset: -1, text: '' }, refused],
    ['an end that is not an integer', base({ end_offset: 10.5 }), refused],
    ['no text', base({ text: undefined }), refused],
    ['a next offset past the end', base({ next_offset: 12 }), refused],
    ['a page larger than asked for', page(CONVERSATION, 0, 'x'.repeat(9), { eof: true }), refused, { pageBytes: 8 }],
  ];
  for (const [name, answer, expected, options] of cases) {
    it(name, async () => {
      // A page of another conversation is cached first, so a refusal shows emptying it.
      const { nitro } = nitroOver((r) => (r.conversation_id === OTHER ? page(OTHER, 0, 'seed') : answer), options);
      await nitro.read(OTHER, 0);
      const got = await outcome(async () => {
        const stored = await nitro.read(CONVERSATION, 0);
        return { offset: stored.offset, end_offset: stored.end_offset, next_offset: stored.next_offset };
      });
      assert.deepEqual(got, expected, name);
      assert.equal(nitro.pages().length, expected.error ? 0 : 2, `${name}: pages kept`);
    });
  }

  it('refuses a second page with another digest and empties the cache', async () => {
    const { nitro } = nitroOver((r) =>
      r.offset === 0
        ? page(CONVERSATION, 0, 'first')
        : page(CONVERSATION, 5, 'second', { source_pointer: { conversation_id: CONVERSATION, sha256: 'ef'.repeat(32) } }));
    await nitro.read(CONVERSATION, 0);
    assert.deepEqual(await outcome(() => nitro.read(CONVERSATION, 5)), { error: 'nitro:exact_source_unavailable' });
    assert.equal(nitro.pages().length, 0);
  });

  it('stores a copy that does not change with the answer', async () => {
    const answer = page(CONVERSATION, 0, 'abc', { title: 'kept' });
    const { nitro } = nitroOver(() => answer);
    const stored = await nitro.read(CONVERSATION, 0);
    answer.source_pointer.sha256 = 'ef'.repeat(32);
    assert.ok(Object.isFrozen(stored) && Object.isFrozen(stored.source_pointer));
    assert.equal(stored.source_pointer.sha256, DIGEST);
    assert.equal(stored.title, 'kept');
  });
});

describe('createNitro sources, epochs and eviction', () => {
  const unavailable = { error: 'nitro:source_unavailable' };
  const echo = (r) => page(r.conversation_id, r.offset, 'abcd');
  const cases = [
    ['no source', (nitro) => nitro.replace(null, CATALOGUE), CONVERSATION, 0, unavailable],
    ['a source without read', (nitro) => nitro.replace({}, CATALOGUE), CONVERSATION, 0, unavailable],
    ['no catalogue', (nitro) => nitro.replace(recordsSource(echo)), CONVERSATION, 0, unavailable],
    ['never replaced', () => {}, CONVERSATION, 0, unavailable],
    ['a conversation outside the catalogue', (nitro) => nitro.replace(recordsSource(echo), CATALOGUE), recc('f'), 0, unavailable],
    ['a negative offset', (nitro) => nitro.replace(recordsSource(echo), CATALOGUE), CONVERSATION, -1, unavailable],
    ['a fractional offset', (nitro) => nitro.replace(recordsSource(echo), CATALOGUE), CONVERSATION, 0.5, unavailable],
    ['a page of the catalogue', (nitro) => nitro.replace(recordsSource(echo), CATALOGUE), CONVERSATION, 4, { value: 4 }],
  ];
  for (const [name, prepare, id, offset, expected] of cases) {
    it(name, async () => {
      const nitro = Navigator.createNitro();
      prepare(nitro);
      assert.deepEqual(await outcome(async () => (await nitro.read(id, offset)).offset), expected, name);
    });
  }

  const late = [
    ['an answer', (release) => release.resolve(page(CONVERSATION, 0, 'late'))],
    ['a failure', (release) => release.reject(new Error('Record read failed.'))],
  ];
  for (const [name, settle] of late) {
    it(`drops ${name} that arrives after replace`, async () => {
      let release;
      const source = { read: () => new Promise((resolve, reject) => { release = { resolve, reject }; }) };
      const nitro = Navigator.createNitro();
      nitro.replace(source, CATALOGUE);
      const pending = nitro.read(CONVERSATION, 0);
      nitro.replace(source, CATALOGUE);
      settle(release);
      assert.equal(await pending, null, name);
      assert.equal(nitro.pages().length, 0);
    });
  }

  it('passes a failing read on unchanged', async () => {
    const nitro = Navigator.createNitro();
    nitro.replace({ read: () => Promise.reject(new Error('Invalid bounded RECORDS read.')) }, CATALOGUE);
    assert.deepEqual(await outcome(() => nitro.read(CONVERSATION, 0)), { error: 'Invalid bounded RECORDS read.' });
  });

  it('evicts the least recently used page, a cached read counting as use', async () => {
    const { nitro, source } = nitroOver(echo);
    for (const offset of [0, 4, 8]) await nitro.read(CONVERSATION, offset);
    assert.deepEqual(offsets(nitro), ['a@0', 'a@4', 'a@8']);
    const again = await nitro.read(CONVERSATION, 0);
    assert.equal(source.calls.length, 3, 'a cached page is not asked for again');
    assert.equal(again.offset, 0);
    assert.deepEqual(offsets(nitro), ['a@4', 'a@8', 'a@0']);
    await nitro.read(OTHER, 0);
    assert.deepEqual(offsets(nitro), ['a@8', 'a@0', 'b@0']);
  });

  it('replace empties the cache and the remembered digests', async () => {
    let digest = DIGEST;
    const { nitro, source } = nitroOver((r) => page(r.conversation_id, r.offset, 'abcd', {
      source_pointer: { conversation_id: r.conversation_id, sha256: digest },
    }));
    await nitro.read(CONVERSATION, 0);
    nitro.replace(source, CATALOGUE);
    assert.equal(nitro.pages().length, 0);
    digest = 'ef'.repeat(32);
    assert.equal((await nitro.read(CONVERSATION, 4)).source_pointer.sha256, digest);
  });
});

// ---- The semantic index ---------------------------------------------------------------

// The shared UI model's four members the index reads, over events that carry their
// answers: `work` is the normalised work (with its conversation), `at` the time in
// seconds, and `line: false` keeps the work out of the derived trace.
function fakeUi() {
  const traces = [];
  return {
    traces,
    workEventOf: (event) => (event.work ? { conversation_id: event.work.conversationId } : null),
    eventTimeSeconds: (event) => (event.at === undefined ? null : event.at),
    normalizeWorkEvent: (event) => (event.work ? { ...event.work } : null),
    deriveWorkTrace(events, nowMs, thread) {
      traces.push({ seqs: events.map((e) => e.seq), nowMs, thread });
      const lines = events
        .filter((e) => e.work && e.line !== false)
        .map((e) => ({ turnId: e.work.turnId, operationId: e.work.operationId, id: e.work.id, seq: e.work.eventSeq, status: e.work.status, restricted: e.work.restricted }));
      return { groups: [{ lines }] };
    },
  };
}

const user = (seq, extra = {}) => ({ seq, type: 'user.message.committed', turn_id: `turn-${seq}`, at: T0 + seq, ...extra });
const reply = (seq, extra = {}) => ({ seq, type: 'selka.response.committed', at: T0 + seq, ...extra });
function work(seq, status, extra = {}, envelope = {}) {
  return {
    seq,
    type: 'selka.work_event.committed',
    at: T0 + seq,
    work: {
      conversationId: 'current', turnId: 'turn-1', operationId: `op-${seq}`, id: `ev-${seq}`, eventSeq: seq,
      status, restricted: false, summary: `step ${seq}`, refs: [], ...extra,
    },
    ...envelope,
  };
}

async function index(events, extra = {}) {
  return Navigator.buildIndex({ ...INDEX_INPUT, events, ui: fakeUi(), subtle, ...extra });
}

// What a case compares: each item as kind, source id and state, and the reply bindings.
function shape(built) {
  return plain({
    items: built.events.map((e) =>
      e.event_kind === 'CHAT_TURN'
        ? `TURN ${e.evidence_refs[0].source_id} ${e.chat.turn_id} ${e.chat.reply_state}`
        : `MILESTONE ${e.jump_target.work_event_id} ${e.milestone.state} ${e.milestone.category}`),
    replies: { ...built.replyBindings },
  });
}

describe('buildIndex turns and milestones', () => {
  const cases = [
    ['a turn and its reply', [user(1), reply(2, { reply_to: 1, turn_id: 'turn-1' })],
      { items: ['TURN seq:1 turn-1 ANSWERED'], replies: { 'seq:2': 'turn-1' } }],
    ['two user events with one seq give one turn', [user(1), user(1, { turn_id: 'turn-again', at: T0 + 5 })],
      { items: ['TURN seq:1 turn-1 PENDING'], replies: {} }],
    ['an invisible first one suppresses the second', [user(1, { redacted: true }), user(1)], { items: [], replies: {} }],
    ['a reply matching turn_id but not reply_to_seq is not bound', [user(1), reply(2, { turn_id: 'turn-1', reply_to_seq: 7 })],
      { items: ['TURN seq:1 turn-1 PENDING'], replies: {} }],
    ['a reply naming the turn by reply_to_seq alone', [user(1), reply(2, { reply_to_seq: 1 })],
      { items: ['TURN seq:1 turn-1 ANSWERED'], replies: { 'seq:2': 'turn-1' } }],
    ['a reply that names no turn', [user(1), reply(2)], { items: ['TURN seq:1 turn-1 PENDING'], replies: {} }],
    ['a message key that is a prototype name', [user(1), reply(2, { reply_to: 1, messageKey: '__proto__' })],
      { items: ['TURN seq:1 turn-1 ANSWERED'], replies: { ['__proto__']: 'turn-1' } }],
    ['an invisible reply', [user(1), reply(2, { reply_to: 1, privacy_scope: 'RESTRICTED' })],
      { items: ['TURN seq:1 turn-1 PENDING'], replies: {} }],
    ['a time of 0 is skipped', [user(1, { at: 0 }), user(2, { at: -5 }), user(3, { at: Infinity }), user(4)],
      { items: ['TURN seq:4 turn-4 PENDING'], replies: {} }],
    ['a time beyond what can be written is skipped', [user(1, { at: 1e20 })], { items: [], replies: {} }],
    ['a turn without a usable id is a legacy turn', [user(1, { turn_id: undefined }), user(2, { turn_id: 'x'.repeat(257) })],
      { items: ['TURN seq:1 legacy-seq:1 PENDING', 'TURN seq:2 legacy-seq:2 PENDING'], replies: {} }],
    ['a user event without a key', [{ type: 'user.message.committed', at: T0 }], { items: [], replies: {} }],
    ['events of another thread', [user(1, { thread_id: 'other' }), work(2, 'FAILED', { conversationId: 'other' })],
      { items: [], replies: {} }],
    ['FAILED gives FAIL and INCIDENT', [work(1, 'FAILED')], { items: ['MILESTONE ev-1 FAIL INCIDENT'], replies: {} }],
    ['SUCCEEDED with a code reference gives COMPLETE and ARTIFACT_CREATED', [work(1, 'SUCCEEDED', { refs: [{ kind: 'code', value: 'h:p:L1-L2' }] })],
      { items: ['MILESTONE ev-1 COMPLETE ARTIFACT_CREATED'], replies: {} }],
    ['SUCCEEDED with an artifact reference', [work(1, 'SUCCEEDED', { refs: [{ kind: 'artifact', value: 'https://a.example/x' }] })],
      { items: ['MILESTONE ev-1 COMPLETE ARTIFACT_CREATED'], replies: {} }],
    ['SUCCEEDED with only a receipt', [work(1, 'SUCCEEDED', { refs: [{ kind: 'receipt', value: 'r-1' }] })],
      { items: ['MILESTONE ev-1 COMPLETE INCIDENT'], replies: {} }],
    ['FAILED with an artifact stays an incident', [work(1, 'FAILED', { refs: [{ kind: 'artifact', value: 'https://a.example/x' }] })],
      { items: ['MILESTONE ev-1 FAIL INCIDENT'], replies: {} }],
    ['HELD, BLOCKED and REFUSED hold', [work(1, 'HELD'), work(2, 'BLOCKED'), work(3, 'REFUSED')],
      { items: ['MILESTONE ev-1 HOLD INCIDENT', 'MILESTONE ev-2 HOLD INCIDENT', 'MILESTONE ev-3 HOLD INCIDENT'], replies: {} }],
    ['work still running is no milestone', [work(1, 'STARTED'), work(2, 'PROGRESS'), work(3, 'CANCELLED')], { items: [], replies: {} }],
    ['restricted work', [work(1, 'FAILED', { restricted: true })], { items: [], replies: {} }],
    ['an invisible work event', [work(1, 'FAILED', {}, { redacted: true })], { items: [], replies: {} }],
    ['work the trace did not accept', [{ ...work(1, 'FAILED'), line: false }], { items: [], replies: {} }],
    ['a hidden first copy uses up its line', [work(1, 'FAILED', {}, { redacted: true }), { ...work(1, 'FAILED'), line: false }],
      { items: [], replies: {} }],
    ['the same work twice is one milestone', [work(1, 'FAILED'), work(1, 'FAILED', { eventSeq: 2 })],
      { items: ['MILESTONE ev-1 FAIL INCIDENT'], replies: {} }],
    ['work without a time', [work(1, 'FAILED', {}, { at: 0 })], { items: [], replies: {} }],
    ['sorted by time, then sequence, an item without one last', [
      user(5, { at: T0 }), work(3, 'FAILED', { id: 'late' }, { at: T0 + 1 }), work(2, 'SUCCEEDED', {}, { at: T0 }),
      user(1, { seq: undefined, journal_seq: 1, turn_id: undefined, at: T0 }),
    ], {
      items: ['MILESTONE ev-2 COMPLETE INCIDENT', 'TURN seq:5 turn-5 PENDING', 'TURN seq:1 legacy-seq:1 PENDING', 'MILESTONE late FAIL INCIDENT'],
      replies: {},
    }],
  ];
  for (const [name, events, expected] of cases) {
    it(name, async () => assert.deepEqual(shape(await index(events)), expected, name));
  }

  it('derives the trace from the thread\'s events at the build time', async () => {
    const ui = fakeUi();
    await Navigator.buildIndex({ ...INDEX_INPUT, events: [user(1), user(2, { thread_id: 'other' }), work(3, 'FAILED')], ui, subtle });
    assert.deepEqual(ui.traces, [{ seqs: [1, 3], nowMs: INDEX_INPUT.observedAtMs, thread: 'current' }]);
  });
});

describe('buildIndex layout', () => {
  const gen = INDEX_INPUT.generation;
  const at = (seconds) => new Date(seconds * 1000).toISOString().replace('.000Z', 'Z');
  const observed = at(INDEX_INPUT.observedAtMs / 1000);

  function expectedItem(kind, workspace, sourceKind, sourceId, seq, time, target, extra) {
    const evidence = expectedId('evr1-', [sourceKind, sourceId, gen]);
    const anchor = expectedId('a1-', ['current', kind, sourceKind, sourceId, gen]);
    return {
      schema_version: 1,
      event_id: expectedId('evt1-', [workspace, 'current', kind, sourceKind, sourceId, gen]),
      event_kind: kind,
      workspace,
      thread_id: 'current',
      source_generation: gen,
      occurred_at_utc: time,
      observed_at_utc: observed,
      source_seq: seq,
      anchor: { anchor_id: anchor, anchor_kind: kind, primary_source_ref_id: evidence, dom_attribute: 'data-selka-anchor-id' },
      jump_target: {
        surface: target.surface, thread_id: 'current', anchor_id: anchor, source_generation: gen,
        turn_id: target.turn_id, message_id: target.message_id || null, work_event_id: target.work_event_id || null,
        receipt_id: null, artifact_id: null, fallback_occurred_at_utc: time, load_strategy: 'INDEX_LOOKUP_THEN_BACKFILL',
      },
      evidence_refs: [{
        evidence_ref_id: evidence, source_kind: sourceKind, source_id: sourceId, source_generation: gen,
        verification: 'RECORDED', visibility: 'THREAD', observed_at_utc: observed, journal_seq: seq, ...extra.evidence,
      }],
      ...extra.body,
    };
  }

  const turn = (workspace, surface) => expectedItem('CHAT_TURN', workspace, 'CHAT_EVENT', 'seq:1', 1, '2026-01-01T09:00:01.250Z',
    { surface, turn_id: 'turn-1', message_id: 'seq:1' },
    { body: { chat: { turn_id: 'turn-1', user_message_id: 'seq:1', assistant_message_id: null, reply_state: 'ANSWERED', label: 'Your turn' } } });
  const milestone = (workspace) => expectedItem('MILESTONE', workspace, 'WORK_EVENT', '["turn-1","op-3","ev-3"]', 3, at(T0 + 3),
    { surface: 'CODER_WORKBENCH', turn_id: 'turn-1', work_event_id: 'ev-3' },
    {
      evidence: { fact: { category: 'INCIDENT', state: 'FAIL', thread_id: 'current', source_generation: gen } },
      body: { milestone: { category: 'INCIDENT', state: 'FAIL', summary: 'step 3', detail: null, overlay_eligible: true, project_id: null, site_id: null } },
    });
  const events = [user(1, { at: T0 + 1.25 }), reply(2, { reply_to: 1 }), work(3, 'FAILED')];
  const cases = [
    ['the SELKA workspace', 'SELKA', [turn('SELKA', 'SELKA_CHAT'), milestone('SELKA')]],
    ['the CODER workspace', 'CODER', [turn('CODER', 'CODER_CHAT'), milestone('CODER')]],
  ];
  for (const [name, workspace, expected] of cases) {
    it(name, async () => {
      const built = plain(await index(events, { workspace }));
      assert.deepEqual(built, {
        schema_version: 1,
        workspace,
        thread_id: 'current',
        source_generation: gen,
        generated_at_utc: observed,
        events: expected,
        sourceKeyToAnchorId: { 'seq:1': expected[0].anchor.anchor_id },
        replyBindings: { 'seq:2': 'turn-1' },
      }, name);
    });
  }

  it('gives the same identifiers on every build, whenever it runs', async () => {
    const ids = (built) => built.events.map((e) => [e.event_id, e.anchor.anchor_id, e.evidence_refs[0].evidence_ref_id]);
    const first = await index(events);
    const second = await index(events.map((e) => ({ ...e })), { observedAtMs: INDEX_INPUT.observedAtMs + 86400000 });
    assert.deepEqual(ids(second), ids(first));
    assert.notEqual(second.generated_at_utc, first.generated_at_utc);
  });

  it('freezes what it builds', async () => {
    const built = await index(events);
    for (const value of [built, built.events, built.events[0].anchor, built.events[0].evidence_refs[0], built.replyBindings]) {
      assert.ok(Object.isFrozen(value));
    }
  });
});

describe('buildIndex refusals', () => {
  const ui = fakeUi();
  const withoutTrace = { ...ui, deriveWorkTrace: undefined };
  const cases = [
    ['a workspace other than SELKA or CODER', { workspace: 'HOME' }, 'navigator:source_unavailable'],
    ['an empty thread id', { threadId: '' }, 'navigator:source_unavailable'],
    ['a generation of 257 code points', { generation: 'g'.repeat(257) }, 'navigator:source_unavailable'],
    ['no UI model', { ui: null }, 'navigator:source_unavailable'],
    ['a UI model without the work trace', { ui: withoutTrace }, 'navigator:source_unavailable'],
    ['events that are not a list', { events: { 0: user(1) } }, 'navigator:source_unavailable'],
    ['a build time that cannot be written', { observedAtMs: Number.NaN }, 'navigator:source_unavailable'],
    ['no digest service', { subtle: undefined }, 'navigator:hash_unavailable'],
    ['a lone surrogate in the thread id', { threadId: 'current\uD800' }, 'navigator:source_unavailable'],
  ];
  for (const [name, extra, code] of cases) {
    it(name, async () => {
      const got = await outcome(() => Navigator.buildIndex({ ...INDEX_INPUT, events: [user(1)], ui, subtle, ...extra }));
      assert.deepEqual(got, { error: code }, name);
    });
  }
});

describe('buildIndex over the real UI model', () => {
  it('indexes the shared thread: two turns, a failure and a published artifact', async () => {
    const built = await Navigator.buildIndex({ ...INDEX_INPUT, events: THREAD, ui: realUi, subtle });
    assert.deepEqual(shape(built), {
      items: ['TURN seq:1 turn-1 ANSWERED', 'MILESTONE ev-1 FAIL INCIDENT', 'MILESTONE ev-2 COMPLETE ARTIFACT_CREATED', 'TURN seq:5 legacy-seq:5 PENDING'],
      replies: { 'seq:4': 'turn-1' },
    });
    assert.equal(built.sourceKeyToAnchorId['seq:1'], STABLE_IDS[0].expected);
  });
});

// ---- Jumps ---------------------------------------------------------------------------------

describe('resolveJump', () => {
  const gen = INDEX_INPUT.generation;
  const node = (generation) => ({ dataset: { indexGeneration: generation } });

  // A page of anchored nodes that backfill can add to, with what each callback saw.
  function world({ nodes = {}, afterBackfill = {}, current = true, currentAfterBackfill = current, withFallback = true } = {}) {
    const seen = { found: [], backfilled: [], fallback: [] };
    let isCurrent = current;
    const options = {
      expectedGeneration: gen,
      find: (anchorId) => {
        seen.found.push(anchorId);
        return nodes[anchorId] || null;
      },
      backfill: async (event) => {
        seen.backfilled.push(event.anchor.anchor_id);
        Object.assign(nodes, afterBackfill);
        isCurrent = currentAfterBackfill;
      },
      isCurrent: () => isCurrent,
    };
    if (withFallback) options.fallback = async (target) => seen.fallback.push(target.anchor_id);
    return { options, seen };
  }

  it('answers as the anchor and the page allow', async (t) => {
    const built = await Navigator.buildIndex({ ...INDEX_INPUT, events: THREAD, ui: realUi, subtle });
    const anchor = built.events[1].anchor.anchor_id;
    const here = node(gen);
    const cases = [
      ['no index', { index: null }, {}, 'STALE', { found: [], backfilled: [], fallback: [] }],
      ['an index of another generation', { expectedGeneration: 'index-g2-1-SELKA' }, {}, 'STALE', { found: [], backfilled: [], fallback: [] }],
      ['a caller no longer current', {}, { current: false }, 'STALE', { found: [], backfilled: [], fallback: [] }],
      ['an anchor the index lacks', { anchorId: 'a1-000000000000000000000000' }, {}, 'UNAVAILABLE', { found: [], backfilled: [], fallback: [] }],
      ['the node on the page', {}, { nodes: { [anchor]: here } }, 'EXACT', { found: [anchor], backfilled: [], fallback: [] }],
      ['the node after a backfill', {}, { afterBackfill: { [anchor]: here } }, 'EXACT', { found: [anchor, anchor], backfilled: [anchor], fallback: [] }],
      ['a node of an older index, then the right one', {}, { nodes: { [anchor]: node('index-g0-1-SELKA') }, afterBackfill: { [anchor]: here } },
        'EXACT', { found: [anchor, anchor], backfilled: [anchor], fallback: [] }],
      ['stale after the backfill', {}, { afterBackfill: { [anchor]: here }, currentAfterBackfill: false }, 'STALE',
        { found: [anchor], backfilled: [anchor], fallback: [] }],
      ['still missing: the jump target', {}, {}, 'FALLBACK', { found: [anchor, anchor], backfilled: [anchor], fallback: [anchor] }],
      ['still missing without a fallback', {}, { withFallback: false }, 'UNAVAILABLE', { found: [anchor, anchor], backfilled: [anchor], fallback: [] }],
    ];
    for (const [name, overrides, setting, status, calls] of cases) {
      await t.test(name, async () => {
        const { options, seen } = world(setting);
        const result = await Navigator.resolveJump({ anchorId: anchor, index: built, ...options, ...overrides });
        assert.equal(result.status, status, name);
        assert.deepEqual(seen, calls, `${name}: calls`);
        if (status === 'EXACT') assert.equal(result.node, here, `${name}: node`);
        if (status === 'EXACT' || status === 'FALLBACK') assert.equal(result.event, built.events[1], `${name}: event`);
      });
    }
  });

  it('defaults to a caller that stays current and runs without backfill', async () => {
    const built = await Navigator.buildIndex({ ...INDEX_INPUT, events: THREAD, ui: realUi, subtle });
    const anchor = built.events[0].anchor.anchor_id;
    const result = await Navigator.resolveJump({ anchorId: anchor, expectedGeneration: INDEX_INPUT.generation, index: built, find: () => node(INDEX_INPUT.generation) });
    assert.equal(result.status, 'EXACT');
  });
});
