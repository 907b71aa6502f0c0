'use strict';
// The records adapter (records-archive.js): its bounds are checked before any command
// is sent, it finds its command call through the preview adapter or the shell, the
// "m40" preview leaves it without one, and answers and rejections reach the caller
// exactly as the command gave them.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScripts } = require('../lib/load-script.js');

const ID = `recc1-${'ab'.repeat(32)}`;
const BAD_PAGE = 'Invalid RECORDS index page.';
const BAD_READ = 'Invalid bounded RECORDS read.';
const UNAVAILABLE = 'RECORDS archive unavailable.';

// The adapter over a recording shell call; `search` is the page's query.
function load({ search = '', preview = false, shell = true, answer } = {}) {
  const sent = [];
  const invoke = (name, args) => {
    sent.push({ name, args: JSON.parse(JSON.stringify(args)) });
    return answer ? answer(name, args) : Promise.resolve({ name });
  };
  const globals = { location: { search } };
  if (shell) globals.__SELKA_SHELL__ = { invoke };
  const window = loadScripts(preview ? ['preview.js', 'records-archive.js'] : ['records-archive.js'], { globals });
  return { Archive: window.SelkaRecordsArchive, sent };
}

async function outcome(promise) {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error instanceof Error || (error && error.message) ? error.message : error };
  }
}

describe('records adapter', () => {
  it('is one frozen global with four members', () => {
    const { Archive } = load();
    assert.ok(Object.isFrozen(Archive));
    assert.deepEqual(Object.keys(Archive), ['available', 'list', 'catalog', 'read']);
  });

  it('refuses out-of-bounds calls before sending anything', async () => {
    const cases = [
      { name: 'list limit 0', call: (A) => A.list({ limit: 0 }), message: BAD_PAGE },
      { name: 'list limit 101', call: (A) => A.list({ limit: 101 }), message: BAD_PAGE },
      { name: 'list fractional limit', call: (A) => A.list({ limit: 2.5 }), message: BAD_PAGE },
      { name: 'list empty after', call: (A) => A.list({ after: '' }), message: BAD_PAGE },
      { name: 'list after upper-case hex', call: (A) => A.list({ after: ID.toUpperCase() }), message: BAD_PAGE },
      { name: 'read offset 20971521', call: (A) => A.read({ conversation_id: ID, offset: 20971521 }), message: BAD_READ },
      { name: 'read negative offset', call: (A) => A.read({ conversation_id: ID, offset: -1 }), message: BAD_READ },
      { name: 'read limit 3', call: (A) => A.read({ conversation_id: ID, limit: 3 }), message: BAD_READ },
      { name: 'read limit 262145', call: (A) => A.read({ conversation_id: ID, limit: 262145 }), message: BAD_READ },
      { name: 'read short id', call: (A) => A.read({ conversation_id: 'recc1-ab' }), message: BAD_READ },
      { name: 'read no id', call: (A) => A.read({}), message: BAD_READ },
    ];
    for (const c of cases) {
      const { Archive, sent } = load();
      assert.deepEqual(await outcome(c.call(Archive)), { rejected: c.message }, c.name);
      assert.deepEqual(sent, [], `${c.name}: nothing sent`);
    }
  });

  it('sends the commands with their defaults and bounds', async () => {
    const cases = [
      { name: 'list defaults', call: (A) => A.list(), sent: { name: 'selka_local_records_list', args: { limit: 20, after: null } } },
      { name: 'list bounds', call: (A) => A.list({ limit: 100, after: ID }), sent: { name: 'selka_local_records_list', args: { limit: 100, after: ID } } },
      { name: 'catalog', call: (A) => A.catalog(), sent: { name: 'selka_local_records_catalog', args: {} } },
      { name: 'read defaults', call: (A) => A.read({ conversation_id: ID }), sent: { name: 'selka_local_records_read', args: { conversationId: ID, offset: 0, limit: 65536 } } },
      { name: 'read bounds', call: (A) => A.read({ conversation_id: ID, offset: 20971520, limit: 4 }), sent: { name: 'selka_local_records_read', args: { conversationId: ID, offset: 20971520, limit: 4 } } },
    ];
    for (const c of cases) {
      const { Archive, sent } = load();
      await c.call(Archive);
      assert.deepEqual(sent, [c.sent], c.name);
    }
  });

  it('passes answers and rejections through unchanged', async () => {
    const answer = { conversations: [], next_after: null };
    const refusal = 'RECORDS index read failed.';
    const cases = [
      { name: 'answer', answer: () => Promise.resolve(answer), expected: (value) => value.resolved === answer },
      { name: 'rejection text', answer: () => Promise.reject(refusal), expected: (value) => value.rejected === refusal },
    ];
    for (const c of cases) {
      const { Archive } = load({ answer: c.answer });
      let value;
      try {
        value = { resolved: await Archive.list() };
      } catch (error) {
        value = { rejected: error };
      }
      assert.ok(c.expected(value), `${c.name}: ${JSON.stringify(value)}`);
    }
  });

  it('knows when it has a command call', async () => {
    const cases = [
      { name: 'shell', options: {}, available: true, listed: { resolved: { name: 'selka_local_records_list' } } },
      { name: 'no shell', options: { shell: false }, available: false, listed: { rejected: UNAVAILABLE } },
      { name: 'preview m40', options: { search: '?preview=m40' }, available: false, listed: { rejected: UNAVAILABLE } },
      { name: 'm40 with the preview script', options: { search: '?preview=m40', preview: true }, available: false, listed: { rejected: UNAVAILABLE } },
      { name: 'preview adapter outside preview', options: { preview: true }, available: true, listed: { resolved: { name: 'selka_local_records_list' } } },
      {
        name: 'synthetic preview',
        options: { search: '?preview=a68', preview: true },
        available: false,
        listed: { resolved: { ok: false, error: 'Unavailable in synthetic preview.' } },
      },
    ];
    for (const c of cases) {
      const { Archive, sent } = load(c.options);
      assert.equal(Archive.available, c.available, c.name);
      const listed = await outcome(Archive.list());
      assert.deepEqual(JSON.parse(JSON.stringify(listed)), c.listed, c.name);
      if (c.name === 'synthetic preview' || c.listed.rejected) assert.deepEqual(sent, [], `${c.name}: the shell saw nothing`);
    }
  });
});
