'use strict';
// The setup view and the module review card on the real page against the application's
// real dispatcher, on the managed state the setup step makes for a throwaway user (the
// harness's prepared bridge). No shipped catalogue lies beside the bridge, so its module
// host answers every request for the shipped modules with its failure: the owner's walk
// stops, worded, at the bundled review, and the card stays hidden.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { invokeFromPage: invoke, startHarness } = require('../harness');

const GENERAL = 'Setup is held · Setup could not be checked. Your progress stays held; try again.';

const shown = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('#selka-core-root .scs-root');
    const text = (selector) => view?.querySelector(selector)?.textContent ?? null;
    const review = document.getElementById('selka-module-review');
    return {
      role: view?.getAttribute('role') ?? null,
      step: text('.scs-step'),
      alert: text('.scs-error'),
      facts: Array.from(view ? view.querySelectorAll('.scs-checks .scs-fact') : [], (n) => n.textContent),
      notes: Array.from(view ? view.querySelectorAll('.scs-inventory > .scs-note') : [], (n) => n.textContent),
      stageInert: document.getElementById('stage').inert,
      reviewHidden: review.hidden,
      reviewChildren: review.children.length,
    };
  });

describe('core setup on the prepared bridge', { skip: !process.env.SELKA_HARNESS_BRIDGE && 'SELKA_HARNESS_BRIDGE is not set' }, () => {
  let harness;
  let browser;
  let page;
  const pageErrors = [];

  before(async () => {
    harness = await startHarness({ native: 'prepared' });
    browser = await launchBrowser({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
    page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  it('walks through the real dispatcher until the module host fails the bundled review', async () => {
    let view = await until(() => shown(page), (v) => v.step === 'Step 1 of 4');
    assert.equal(view.role, 'dialog');
    assert.equal(view.stageInert, true);
    await page.getByRole('button', { name: 'Check this machine', exact: true }).click();
    view = await until(() => shown(page), (v) => v.step === 'Step 2 of 4');
    // The bridge runs without a display.
    assert.deepEqual(view.facts.filter((line) => /^(OS|Display) · /.test(line)), ['OS · linux', 'Display · none']);

    await page.getByRole('button', { name: 'Review this plan', exact: true }).click();
    view = await until(() => shown(page), (v) => v.alert !== null);
    assert.equal(view.alert, GENERAL);
    const failure = await invoke(page, 'selka_core_request', { request: { action: 'prepare_bundled' } });
    assert.equal(failure.resolved?.ok, false, JSON.stringify(failure));

    // The plan was stored before the review failed: a retry shows the next step.
    await page.getByRole('button', { name: 'Retry setup status', exact: true }).click();
    view = await until(() => shown(page), (v) => v.step === 'Step 3 of 4');
    assert.deepEqual(view.notes.slice(0, 1), ['Bundled assets have not been verified yet.']);
    assert.equal(await page.getByRole('checkbox').isDisabled(), true);
  });

  it('keeps the review card hidden while the preview of new modules fails', async () => {
    assert.deepEqual(await harness.seedCorePhase('Complete'), { seeded: 'Complete' });
    await page.reload({ waitUntil: 'load' });
    const view = await until(() => shown(page), (v) => v.role === 'complementary');
    assert.equal(view.role, 'complementary');
    const preview = await invoke(page, 'selka_core_request', { request: { action: 'preview_additions' } });
    assert.equal(preview.resolved?.ok, false, JSON.stringify(preview));
    assert.equal(view.reviewHidden, true);
    assert.equal(view.reviewChildren, 0);
  });
});
