'use strict';
// The decision pane and the needs rail through the application's real dispatcher, with
// this device paired to the stand-in Manor on 127.0.0.1:7433 and the Manor naming the
// right-pane capability: a proposal made through the Manor's control shows in both with
// the verified count, and "NOT NOW" with a note reaches the Manor as a refusal; after
// the next poll the card is gone and the history reads "NOT NOW".

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { closeWalkthrough, startPairedStandin } = require('../lib/paired-standin.js');
const { until } = require('../lib/poll.js');

const surfaces = (page) =>
  page.evaluate(() => {
    const pane = document.getElementById('decision-pane');
    const rail = document.getElementById('rail-needs-you');
    return {
      label: document.getElementById('conn').textContent,
      pane: Array.from(pane.querySelectorAll('.ap-card'), (card) => card.dataset.proposalId),
      history: Array.from(pane.querySelectorAll('.ap-history-head strong'), (row) => row.textContent),
      rail: Array.from(rail.querySelectorAll('.nr-card'), (card) => card.dataset.proposalId),
      badge: rail.querySelector('.nr-badge')?.textContent ?? null,
    };
  });

describe('the approval surfaces against the stand-in Manor', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let manor;
  let browser;
  let page;

  before(async () => {
    ({ harness, manor, browser, page } = await startPairedStandin());
    await manor.control('status', { patch: { desktop_decision_context: 'right-pane.v1' } });
  });

  after(async () => {
    await browser?.close();
    await manor?.close();
    await harness?.close();
  });

  it('shows a proposal in pane and rail, and declines it with a note', async () => {
    await manor.control('proposals', { proposal_id: 'prop-archive-1', payload: { action: 'archive', description: 'Archive last year’s mail' } });
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await closeWalkthrough(page);
    const shown = await until(() => surfaces(page), (s) => s.pane.length === 1 && s.rail.length === 1 && s.badge === '1', 1500);
    assert.deepEqual({ pane: shown.pane, rail: shown.rail, badge: shown.badge }, { pane: ['prop-archive-1'], rail: ['prop-archive-1'], badge: '1' });

    await page.fill('#decision-pane .ap-note', 'After the audit');
    await page.click('#decision-pane .ap-not-now');
    const recorded = await until(() => manor.control('decisions'), (r) => r.decisions.length === 1, 1500);
    assert.equal(recorded.decisions[0].proposal_id, 'prop-archive-1');
    assert.equal(recorded.decisions[0].body.decision, 'refuse');
    assert.equal(recorded.decisions[0].body.papa_note, 'After the audit');

    const after = await until(() => surfaces(page), (s) => s.pane.length === 0 && s.rail.length === 0 && s.history.length === 1, 1500);
    assert.deepEqual({ pane: after.pane, rail: after.rail, history: after.history }, { pane: [], rail: [], history: ['NOT NOW'] });
  });
});
