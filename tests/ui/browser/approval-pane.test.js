'use strict';
// The decision pane (approval-pane.js) in Chromium on a page of its own, mounted with a
// scripted command function: the owner-key test, read tokens, planning-only and closed
// cards, "NOT NOW" only on the owner's own pointer, the note's length in scalar values,
// the history rows and `__focusProposal`.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { until } = require('../lib/poll.js');

const SCHEMA = 'ormin.selka.desktop.open-proposals.v1';

function record(id, payload, extra = {}) {
  return { proposal_id: id, payload, payload_sha256: 'a'.repeat(64), ...extra };
}

function reply(proposals, events = []) {
  return { ok: true, events, queue: { schema: SCHEMA, proposals } };
}

function planning(id) {
  return record(id, { authority_class: 'PLANNING_ONLY', executable: false, route: 'r' }, { schema: 'ormin.selka.rc-proposal.v1', status: 'PLANNING_ONLY' });
}

// The pane on an empty page: `approval_state` answers `window.stateReply`, and
// `approval_decide` waits until the test releases it through `window.release(reply)`.
async function mountPane(page, first) {
  await page.setContent('<!doctype html><html><body><section id="decision-pane" hidden></section></body></html>');
  // As on the main page, the needs rail's script comes first: the pane words a risk as
  // the rail does.
  await page.addScriptTag({ path: path.join(uiDir(), 'needs-rail.js') });
  await page.addScriptTag({ path: path.join(uiDir(), 'approval-pane.js') });
  await page.evaluate((initial) => {
    window.stateReply = initial;
    window.calls = [];
    window.release = null;
    const invoke = (command, args) => {
      window.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (command === 'approval_state') return Promise.resolve(JSON.parse(JSON.stringify(window.stateReply)));
      return new Promise((resolve) => {
        window.release = resolve;
      });
    };
    window.pane = window.SelkaApprovalPane.mount({ document, invoke, host: document.getElementById('decision-pane') });
  }, first);
  await until(() => page.evaluate(() => window.calls.length), (n) => n >= 1);
}

const shown = (page) =>
  page.evaluate(() => {
    const host = document.getElementById('decision-pane');
    return {
      hidden: host.hidden,
      hasDecisions: document.body.classList.contains('has-decisions'),
      heading: Array.from(host.querySelectorAll('.ap-heading'), (h) => h.textContent),
      cards: Array.from(host.querySelectorAll('.ap-card'), (card) => card.dataset.proposalId),
      states: Array.from(host.querySelectorAll('.ap-state'), (p) => p.textContent),
      errors: Array.from(host.querySelectorAll('.ap-error'), (p) => p.textContent).filter(Boolean),
      unavailable: host.querySelector('.ap-unavailable')?.textContent ?? null,
      decides: window.calls.filter((call) => call.command === 'approval_decide'),
    };
  });

describe('the decision pane', () => {
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser({ viewport: { width: 900, height: 700 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
  });

  async function fresh(first) {
    if (page) await page.close();
    page = await browser.newPage();
    await mountPane(page, first);
    return page;
  }

  it('never shows a card whose action needs the owner key, read as the native check reads it', async () => {
    const cases = [
      { name: 'upper case with a hyphen', action: 'KILL-SWITCH', card: false },
      { name: 'capitalised', action: 'Resume', card: false },
      { name: 'a digit ends the word', action: 'grant2', card: false },
      { name: 'a longer word', action: 'killing', card: true },
      { name: 'a hyphen splits the word', action: 're-sume', card: true },
      { name: 'a suffix', action: 'unsealed', card: true },
      { name: 'a non-ASCII letter ends the run', action: 'éresume', card: false },
    ];
    await fresh(reply(cases.map((c, i) => record(`p-${i}`, { action: c.action }))));
    const view = await until(() => shown(page), (v) => v.cards.length > 0);
    for (const [i, c] of cases.entries()) {
      assert.equal(view.cards.includes(`p-${i}`), c.card, `${c.name}: ${c.action}`);
    }
  });

  it('words the risk under its own label and says whether the action can be undone', async () => {
    const cases = [
      { name: 'read only', payload: { action: 'fs.list', risk: 'read_only' }, undo: ['Not specified', false], risk: ['Read only', false] },
      { name: 'written another way', payload: { action: 'fs.list', risk: 'Read-Only' }, undo: ['Not specified', false], risk: ['Read only', false] },
      { name: 'destructive, reversible no', payload: { action: 'fs.rm', risk: 'destructive', reversible: false }, undo: ['Cannot be undone', false], risk: ['Deletes or overwrites', false] },
      { name: 'reversible yes', payload: { action: 'fs.mv', reversible: true }, undo: ['Can be undone', false], risk: ['Not specified', false] },
      { name: "the Manor's own undo words", payload: { action: 'fs.mv', undo: 'Move it back from the archive', risk: 'mutation' }, undo: ['Move it back from the archive', true], risk: ['Makes changes', false] },
      { name: 'a risk the rail does not know', payload: { action: 'x', risk: 'odd_thing' }, undo: ['Not specified', false], risk: ['odd_thing', true] },
    ];
    await fresh(reply(cases.map((c, i) => record(`r-${i}`, c.payload))));
    await until(() => shown(page), (v) => v.cards.length === cases.length);
    const facts = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.ap-card'), (card) => {
        const rows = {};
        for (const dt of card.querySelectorAll('.ap-facts dt')) {
          const dd = dt.nextElementSibling;
          rows[dt.textContent] = [dd.textContent, dd.hasAttribute('data-i18n-skip')];
        }
        return rows;
      }),
    );
    for (const [i, c] of cases.entries()) {
      assert.deepEqual(facts[i].Undo, c.undo, `${c.name}: Undo`);
      assert.deepEqual(facts[i].Risk, c.risk, `${c.name}: Risk`);
    }
  });

  it('refuses a stale read token and any update while a decision runs', async () => {
    await fresh(reply([record('p-1', { action: 'archive' })]));
    await until(() => shown(page), (v) => v.cards.length === 1);
    const tokens = await page.evaluate((next) => {
      const older = window.pane.beginRead();
      const newer = window.pane.beginRead();
      return { stale: window.pane.update(next, older), latest: window.pane.update(next, newer) };
    }, reply([record('p-2', { action: 'archive' })]));
    assert.deepEqual(tokens, { stale: false, latest: true });
    assert.deepEqual((await shown(page)).cards, ['p-2']);

    await page.click('.ap-not-now');
    await until(() => shown(page), (v) => v.decides.length === 1);
    const during = await page.evaluate((next) => ({
      withToken: window.pane.update(next, window.pane.beginRead()),
      withoutToken: window.pane.update(next),
    }), reply([]));
    assert.deepEqual(during, { withToken: false, withoutToken: false });
    // The button that is under way shows as unavailable, and says so to the page.
    assert.equal(await page.getAttribute('.ap-not-now', 'aria-disabled'), 'true');
    await page.evaluate(() => window.release({ ok: true, state: 'REFUSED' }));
  });

  it('shows planning-only and not-yet-open cards with DISMISS, and declinable ones with NOT NOW', async () => {
    const cases = [
      { name: 'planning only', records: [planning('prop-rc-1')], heading: 'PLANS RECORDED', state: 'Plan recorded. Approval is unavailable. Nothing has run.' },
      {
        name: 'not open yet',
        records: [record('p-closed', { action: 'archive', executable: false })],
        heading: 'NEEDS YOUR DECISION',
        state: 'Not open yet: this action is closed until its grant is promoted. Nothing can run, so there is nothing to approve.',
      },
      { name: 'declinable', records: [record('p-open', { action: 'archive' })], heading: 'NEEDS YOUR DECISION', state: 'This action is waiting for its consent connection. You can decline it now.' },
    ];
    for (const c of cases) {
      await fresh(reply(c.records));
      const view = await until(() => shown(page), (v) => v.cards.length === 1);
      assert.deepEqual(view.heading, [c.heading], c.name);
      assert.deepEqual(view.states, [c.state], c.name);
      const dismiss = await page.$('.ap-dismiss');
      assert.equal(dismiss !== null, c.name !== 'declinable', c.name);
      if (dismiss) {
        await dismiss.click();
        const gone = await until(() => shown(page), (v) => v.cards.length === 0);
        assert.deepEqual({ cards: gone.cards, hidden: gone.hidden, hasDecisions: gone.hasDecisions }, { cards: [], hidden: true, hasDecisions: false }, c.name);
        // The same record read again stays dismissed.
        await page.evaluate(() => window.pane.refresh());
        assert.deepEqual((await shown(page)).cards, [], c.name);
      }
    }
  });

  it('acts only on a trusted pointer click, and once for a double click', async () => {
    await fresh(reply([record('p-1', { action: 'archive', description: 'Archive' })]));
    await until(() => shown(page), (v) => v.cards.length === 1);
    await page.evaluate(() => document.querySelector('.ap-not-now').click());
    await page.focus('.ap-not-now');
    await page.keyboard.press('Enter');
    assert.equal((await shown(page)).decides.length, 0, 'a script click and a key send nothing');

    await page.fill('.ap-note', 'Later, please');
    await page.dblclick('.ap-not-now');
    const sent = await until(() => shown(page), (v) => v.decides.length === 1);
    assert.deepEqual(sent.decides[0].args, {
      proposal: record('p-1', { action: 'archive', description: 'Archive' }),
      approve: false,
      papaNote: 'Later, please',
    });
    await page.evaluate(() => window.release({ ok: false }));
    const refused = await until(() => shown(page), (v) => v.errors.length === 1);
    assert.deepEqual(refused.errors, ['The Manor did not accept this decision.']);
    assert.equal(refused.decides.length, 1);
  });

  it('counts the note in scalar values: 280 astral characters pass, 281 do not', async () => {
    const cases = [
      { name: '280 astral characters', note: '😀'.repeat(280), sent: true },
      { name: '281 astral characters', note: '😀'.repeat(281), sent: false },
    ];
    for (const c of cases) {
      await fresh(reply([record('p-1', { action: 'archive' })]));
      await until(() => shown(page), (v) => v.cards.length === 1);
      await page.fill('.ap-note', c.note);
      await page.click('.ap-not-now');
      const view = await until(() => shown(page), (v) => v.decides.length > 0 || v.errors.length > 0);
      assert.equal(view.decides.length === 1, c.sent, c.name);
      if (c.sent) assert.equal(view.decides[0].args.papaNote, c.note, c.name);
      else assert.deepEqual(view.errors, ['Note is too long.'], c.name);
    }
  });

  it('reads the history newest first with each result', async () => {
    const created = (id, payload) => ({ type: 'quarry.proposal.created', proposal_id: id, payload });
    const events = [
      created('p-a', { description: 'Archive mail', action: 'archive' }),
      { type: 'quarry.decision.committed', proposal_id: 'p-a', decision: 'approve', at: 1765000000, papa_note: 'ok', payload_sha256: 'b'.repeat(64) },
      { type: 'quarry.receipt.committed', proposal_id: 'p-a', receipt_id: 'r-1' },
      created('p-b', { action: 'sweep' }),
      { type: 'quarry.proposal.refused', proposal_id: 'p-b', decision: 'refuse', ts: 'yesterday' },
      { type: 'desktop.route.consent', scope: 'forever', decision: 'refuse' },
      { type: 'desktop.route.consent', scope: 'forever', decision: 'approve' },
      { type: 'desktop.route.consent', scope: 'once', decision: 'approve' },
      { type: 'quarry.decision.committed', proposal_id: 'p-c', decision: 'approve' },
    ];
    await fresh(reply([], events));
    const rows = await until(
      () => page.evaluate(() =>
        Array.from(document.querySelectorAll('.ap-history-row'), (row) => ({
          head: row.querySelector('.ap-history-head').textContent,
          meta: Array.from(row.querySelectorAll('.ap-history-meta dd'), (dd) => dd.textContent),
          result: row.querySelector('.ap-result').textContent,
        })),
      ),
      (list) => list.length === 6,
    );
    const expected = [
      { name: 'an approval with no result', head: 'APPROVED · p-c', result: 'Awaiting result.' },
      { name: 'an approved route consent', head: 'APPROVED · Model route', result: 'Route consent recorded. Turn results appear in the conversation.' },
      { name: 'an approved forever consent', head: 'APPROVED · Model route', result: 'Route consent recorded — always on this route.' },
      { name: 'an ended forever consent', head: 'NOT NOW · Model route', result: 'Forever consent ended.' },
      { name: 'a refusal with its proposal payload', head: 'NOT NOW · sweep', result: 'Nothing ran.', meta: ['yesterday', 'No note', 'Legacy record: hash not recorded'] },
      { name: 'an approval with its receipt', head: 'APPROVED · Archive mail', meta: [null, 'ok', 'b'.repeat(64)] },
    ];
    for (const [i, c] of expected.entries()) {
      assert.equal(rows[i].head, c.head, c.name);
      if (c.result) assert.equal(rows[i].result, c.result, c.name);
      if (c.meta) c.meta.forEach((value, k) => value !== null && assert.equal(rows[i].meta[k], value, `${c.name}: meta ${k}`));
    }
    assert.deepEqual(JSON.parse(rows[5].result), events[2], 'the receipt shown as JSON');
    assert.equal(rows[0].meta[0], 'Time not supplied');
    // Route consents make the pane show even without a card.
    assert.equal((await shown(page)).hidden, false);
  });

  it('focuses a known card by its id and the pane for an unknown one', async () => {
    const odd = 'p"]) , x';
    const cases = [
      { name: 'a known id', id: 'p-2', found: true },
      { name: 'an id no selector could hold', id: odd, found: true },
      { name: 'an unknown id', id: 'p-none', found: false },
    ];
    await fresh(reply([record('p-1', { action: 'archive' }), record('p-2', { action: 'archive' }), record(odd, { action: 'archive' })]));
    await until(() => shown(page), (v) => v.cards.length === 3);
    for (const c of cases) {
      const found = await page.evaluate((id) => window.__focusProposal(id), c.id);
      assert.equal(found, c.found, c.name);
      const view = await shown(page);
      assert.equal(view.hidden, false, c.name);
      assert.equal(view.hasDecisions, true, c.name);
    }
  });

  it('shows the unavailable line for a reply without a queue', async () => {
    await fresh({ ok: false, error: 'Approval queue is unavailable in this window.' });
    const view = await until(() => shown(page), (v) => v.unavailable !== null);
    assert.deepEqual({ unavailable: view.unavailable, cards: view.cards, hidden: view.hidden }, { unavailable: 'The Manor decision queue is unavailable.', cards: [], hidden: true });
  });
});
