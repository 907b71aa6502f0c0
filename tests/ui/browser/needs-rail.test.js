'use strict';
// The needs rail (needs-rail.js) in Chromium on a page of its own under Playwright's
// clock: the status lines, the badge only for a verified count, positions, priority
// order, "+N more", the hour's snooze that still counts, one Quarry opening however
// often it is clicked, the risk words and the closing rows.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { holdPageClockAt } = require('../lib/page-clock.js');
const { until } = require('../lib/poll.js');

const START = new Date(2026, 11, 10, 12, 0, 0).getTime();

const proposal = (id, payload = {}) => ({ proposal_id: id, payload: { description: `Proposal ${id}`, ...payload } });

function model(proposals, status = 'ready', extra = {}) {
  return {
    proposals,
    status,
    count: status === 'ready' ? proposals.length : null,
    badgeVisible: status === 'ready' && proposals.length > 0,
    comingUp: null,
    recentWork: null,
    working: false,
    ...extra,
  };
}

const PAGE = `<!doctype html><html><body>
<section id="rail-needs-you"><div class="rail-heading"><span>Needs you</span><span class="count">0</span></div></section>
<div id="rail-atlantis">old rows</div>
<details id="activity"><summary>Done</summary><ol id="receipts"></ol></details>
</body></html>`;

// The rail mounted with recording openers: `window.opens` lists each opening, which
// waits until the test calls `window.finishOpen(reply)`; `window.outcomes` answers the
// outcome reader.
async function mountRail(page) {
  await holdPageClockAt(page, START + 1000);
  await page.setContent(PAGE);
  await page.addScriptTag({ path: path.join(uiDir(), 'directive-words.js') });
  await page.addScriptTag({ path: path.join(uiDir(), 'needs-rail.js') });
  await page.evaluate(() => {
    window.opens = [];
    window.outcomes = {};
    window.decided = [];
    window.rail = window.SelkaNeedsRail.mount({
      rail: document.getElementById('rail-needs-you'),
      replaces: [document.getElementById('rail-atlantis'), document.getElementById('activity')],
      activity: document.getElementById('activity'),
      formatTime: (seconds) => `t${seconds}`,
      readOutcome: (id) => window.outcomes[id] ?? null,
      open: (id) =>
        new Promise((resolve) => {
          window.opens.push(id);
          window.finishOpen = resolve;
        }),
      decide: (id) => window.decided.push(id),
    });
  });
}

const shown = (page) =>
  page.evaluate(() => {
    const rail = document.getElementById('rail-needs-you');
    const text = (selector) => rail.querySelector(selector)?.textContent ?? null;
    return {
      status: text('.nr-status') ?? text('.nr-all-clear'),
      allClear: rail.querySelector('.nr-all-clear') !== null,
      badge: text('.nr-badge'),
      cards: Array.from(rail.querySelectorAll('.nr-card'), (card) => ({
        id: card.dataset.proposalId,
        top: card.querySelector('.nr-card-top')?.textContent ?? null,
        rows: Array.from(card.querySelectorAll('.nr-row'), (row) => row.textContent),
        note: card.querySelector('.nr-note')?.textContent ?? null,
      })),
      closing: Array.from(rail.querySelectorAll('.nr-closing'), (row) => row.textContent),
      more: text('.nr-more'),
      fold: text('.nr-fold-count') && rail.querySelector('.nr-fold').textContent,
      lists: Array.from(rail.querySelectorAll('.nr-list'), (list) => list.textContent),
      replaced: document.getElementById('rail-atlantis').hidden,
      activity: document.getElementById('activity').hidden,
      opens: window.opens.slice(),
      decided: window.decided.slice(),
    };
  });

describe('the needs rail', () => {
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser({ viewport: { width: 900, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
  });

  async function fresh() {
    if (page) await page.close();
    page = await browser.newPage();
    await mountRail(page);
  }

  const render = (m) => page.evaluate((value) => window.rail.render(value), m);

  it('says what the queue status allows, with a badge only for a verified count', async () => {
    const cases = [
      { name: 'loading, nothing known', model: model([], 'loading'), status: 'Checking approvals…', badge: null, cards: 0 },
      { name: 'unavailable, nothing known', model: model([], 'unavailable'), status: "Couldn't verify approvals.", badge: null, cards: 0 },
      { name: 'verified and empty', model: model([]), status: 'Nothing needs your approval.', badge: null, cards: 0, allClear: true },
      { name: 'verified and empty with the page text', model: model([], 'ready', { emptyText: 'All clear.' }), status: 'All clear.', badge: null, cards: 0, allClear: true },
      {
        name: 'loading, one from the conversation',
        model: model([proposal('p-1')], 'loading'),
        status: 'Checking the approval queue. These came in through the conversation; the total is not verified yet.',
        badge: null,
        cards: 1,
      },
      {
        name: 'unavailable, one from the conversation',
        model: model([proposal('p-1')], 'unavailable'),
        status: "The approval queue didn't answer. These came in through the conversation; the total is not verified. The Quarry window has the full list.",
        badge: null,
        cards: 1,
      },
      { name: 'verified, two', model: model([proposal('p-1'), proposal('p-2')]), status: null, badge: '2', cards: 2 },
    ];
    for (const c of cases) {
      await fresh();
      await render(c.model);
      const view = await shown(page);
      assert.equal(view.status, c.status, c.name);
      assert.equal(view.badge, c.badge, c.name);
      assert.equal(view.cards.length, c.cards, c.name);
      assert.equal(view.allClear, c.allClear === true, c.name);
      assert.deepEqual([view.replaced, view.activity], [true, true], c.name);
    }
  });

  it('orders cards by priority, equal ranks in the Manor order, with positions only when verified', async () => {
    const list = [
      proposal('p-low'),
      proposal('p-high', { priority: 'high' }),
      proposal('p-other'),
      proposal('p-critical', { priority: 'Critical' }),
      proposal('p-urgent', { priority: 'urgent' }),
    ];
    const cases = [
      {
        name: 'verified',
        model: model(list),
        ids: ['p-critical', 'p-urgent', 'p-high'],
        tops: ['Priority1 of 5', 'Priority2 of 5', 'Priority3 of 5'],
        more: '+2 more',
        expanded: ['p-critical', 'p-urgent', 'p-high', 'p-low', 'p-other'],
      },
      { name: 'unverified', model: model(list, 'unavailable'), ids: ['p-critical', 'p-urgent', 'p-high'], tops: ['Priority', 'Priority', 'Priority'], more: 'Show more', expanded: null },
      { name: 'equal ranks', model: model([proposal('p-b'), proposal('p-a')]), ids: ['p-b', 'p-a'], tops: ['Up next1 of 2', '2 of 2'], more: null, expanded: null },
    ];
    for (const c of cases) {
      await fresh();
      await render(c.model);
      const view = await shown(page);
      assert.deepEqual(view.cards.map((card) => card.id), c.ids, c.name);
      assert.deepEqual(view.cards.map((card) => card.top), c.tops, c.name);
      assert.equal(view.more, c.more, c.name);
      if (c.expanded) {
        await page.click('.nr-more');
        const open = await shown(page);
        assert.deepEqual(open.cards.map((card) => card.id), c.expanded, c.name);
        assert.equal(open.more, 'Show fewer', c.name);
      }
    }
  });

  it('reads the risk in plain words with its hint', async () => {
    const cases = [
      { name: 'read only', risk: 'read-only', row: 'RiskRead onlyLow risk' },
      { name: 'local mutation with a blank', risk: 'Local Mutation', row: 'RiskChanges local filesReview' },
      { name: 'destructive', risk: 'destructive', row: 'RiskDeletes or overwritesHighest risk' },
      { name: 'external', risk: 'external_communication', row: 'RiskSends outside the ManorHigher risk' },
      { name: 'another value', risk: 'spicy', row: 'Riskspicy' },
      { name: 'none', risk: undefined, row: 'RiskRisk not stated' },
    ];
    await fresh();
    await render(model(cases.map((c, i) => proposal(`p-${i}`, { risk: c.risk }))));
    await page.click('.nr-more');
    const view = await shown(page);
    for (const [i, c] of cases.entries()) assert.deepEqual(view.cards[i].rows, [c.row], c.name);
  });

  it('hides a card for an hour that still counts, until the hour ends or the proposal leaves', async () => {
    await fresh();
    await render(model([proposal('p-1'), proposal('p-2')]));
    await page.click('.nr-card[data-proposal-id="p-1"] .nr-not-now');
    const snoozed = await shown(page);
    assert.deepEqual(snoozed.cards.map((card) => card.id), ['p-2']);
    assert.equal(snoozed.badge, '2', 'a snoozed card still counts');
    assert.equal(snoozed.fold, '1 hidden here for an hour — still open in QuarryShow');
    await page.clock.runFor(59 * 60 * 1000);
    await render(model([proposal('p-1'), proposal('p-2')]));
    assert.deepEqual((await shown(page)).cards.map((card) => card.id), ['p-2'], 'within the hour');
    await page.clock.runFor(60 * 1000);
    await render(model([proposal('p-1'), proposal('p-2')]));
    assert.deepEqual((await shown(page)).cards.map((card) => card.id), ['p-1', 'p-2'], 'after the hour');
  });

  it('opens the Quarry window once however often "Review in Quarry" is clicked while it opens', async () => {
    const cases = [
      { name: 'opened', reply: { ok: true }, note: 'Opened in Quarry on this proposal — approve or decline it there.' },
      { name: 'refused', reply: { ok: false, error: 'nope' }, note: 'The Quarry approval window could not open.' },
    ];
    for (const c of cases) {
      await fresh();
      await render(model([proposal('p-1')]));
      await page.click('.nr-review');
      await page.click('.nr-review');
      assert.deepEqual((await shown(page)).opens, ['p-1'], c.name);
      await page.evaluate((reply) => window.finishOpen(reply), c.reply);
      const view = await until(() => shown(page), (v) => v.cards[0].note !== null);
      assert.equal(view.cards[0].note, c.note, c.name);
      assert.deepEqual(view.decided, [], `${c.name}: decide is never called`);
    }
  });

  it('shows a closed proposal with its outcome for three seconds', async () => {
    const cases = [
      { name: 'declined', outcome: 'declined', label: 'Declined' },
      { name: 'approved', outcome: 'approved', label: 'Approved' },
      { name: 'failed', outcome: 'failed', label: "Didn't run" },
      { name: 'unknown', outcome: null, label: 'Closed' },
    ];
    for (const c of cases) {
      await fresh();
      await render(model([proposal('p-1'), proposal('p-2')]));
      await page.evaluate((outcome) => {
        window.outcomes['p-1'] = outcome;
      }, c.outcome);
      await render(model([proposal('p-2')]));
      assert.deepEqual((await shown(page)).closing, [`Proposal p-1${c.label}`], c.name);
      await page.clock.runFor(2999);
      assert.equal((await shown(page)).closing.length, 1, `${c.name}: still shown`);
      await page.clock.runFor(1);
      assert.deepEqual((await shown(page)).closing, [], `${c.name}: gone after 3 s`);
    }
  });

  it('closes nothing when only an unverified list shrinks', async () => {
    await fresh();
    await render(model([proposal('p-1')]));
    await render(model([], 'unavailable'));
    assert.deepEqual((await shown(page)).closing, []);
  });

  it('writes the coming-up and recent rows and reveals the activity', async () => {
    await fresh();
    await render(model([], 'ready', { working: true, comingUp: [{ title: 'Dentist', meta: 'calendar' }], recentWork: null }));
    const view = await shown(page);
    assert.deepEqual(view.lists, ['Coming up1Dentistcalendar', 'Recent projectsNo verified projects.']);
    const next = await page.evaluate(() => document.querySelector('.nr-next-up').textContent);
    assert.equal(next, 'Next upMore may appear here as Selka keeps working.');
    await page.click('.nr-activity');
    assert.equal((await shown(page)).activity, false);
    assert.equal(await page.evaluate(() => document.querySelector('.nr-activity').textContent), 'Hide activity');
  });
});
