'use strict';
// The conversation navigator on the real main page in Chromium: the script loads under
// the page's policy, and with the page's own digest service and shared UI model it gives
// the same stable identifiers, catalogue rows and semantic index as node does for the
// same inputs.

const assert = require('node:assert/strict');
const { webcrypto } = require('node:crypto');
const { describe, it, before, after } = require('node:test');

const { loadScripts } = require('../lib/load-script.js');
const { openMainPage } = require('../harness');
const { CATALOG, INDEX_INPUT, STABLE_IDS, THREAD } = require('../fixtures/conversation-navigator-cases.js');

// The same three answers, from whichever engine runs `N` with `ui` and `subtle`.
async function answers(N, ui, subtle, fixtures) {
  const ids = [];
  for (const c of fixtures.STABLE_IDS) ids.push(await N.stableId(c.prefix, c.parts, subtle));
  const rows = N.catalogRows(fixtures.CATALOG);
  const index = await N.buildIndex({ ...fixtures.INDEX_INPUT, events: fixtures.THREAD, ui, subtle });
  return JSON.parse(JSON.stringify({ ids, rows, index }));
}

describe('the conversation navigator on the main page', () => {
  let opened;
  let page;

  before(async () => {
    opened = await openMainPage();
    ({ page } = opened);
  });

  after(async () => {
    await opened?.close();
  });

  it('loads under the page\'s policy without a page error, as one frozen global', async () => {
    const loaded = await page.evaluate(() => ({
      frozen: Object.isFrozen(window.SelkaConversationNavigator),
      members: Object.keys(window.SelkaConversationNavigator || {}),
      digest: typeof window.crypto?.subtle?.digest,
    }));
    assert.deepEqual(loaded, {
      frozen: true,
      members: ['MODES', 'visible', 'validId', 'messageKey', 'parseUtc', 'stableId', 'eventOrder', 'buildIndex',
        'catalogRows', 'step', 'createNitro', 'resolveJump'],
      digest: 'function',
    });
    assert.deepEqual(opened.pageErrors, []);
  });

  it('gives node\'s stable identifiers, catalogue rows and index', async () => {
    const fixtures = { CATALOG, INDEX_INPUT, STABLE_IDS, THREAD };
    const scripts = loadScripts(['ui-model.js', 'conversation-navigator.js']);
    const inNode = await answers(scripts.SelkaConversationNavigator, scripts.OrminSelkaUI, webcrypto.subtle, fixtures);
    // The same function's text, run in the page's own world.
    const inPage = await page.evaluate(
      `(${answers})(window.SelkaConversationNavigator, window.OrminSelkaUI, window.crypto.subtle, ${JSON.stringify(fixtures)})`,
    );
    assert.deepEqual(inNode.ids, STABLE_IDS.map((c) => c.expected));
    assert.equal(inNode.index.events.length, 4, 'two turns and two milestones');
    assert.deepEqual(inPage, inNode);
  });
});
