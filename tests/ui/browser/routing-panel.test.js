'use strict';
// The routing panel (routing-panel.js with native-routing.js and routing-panel.css) in
// Chromium through the harness: the routing commands are scripted fakes the test
// answers, the panel is mounted on a page of the harness's origin with the page's own
// command function, and clicks are Playwright's pointer clicks (trusted, as the owner's).
// Each painted state is kept as a screenshot under test-artefacts/ui/routing-panel.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { until } = require('../lib/poll.js');
const { reject, startHarness } = require('../harness');

const ARTEFACTS = path.join(
  process.env.SELKA_TEST_ARTEFACTS || path.join(__dirname, '..', '..', '..', 'build', 'test-artefacts', 'ui'),
  'routing-panel',
);
const ORANGE = 'rgb(255, 106, 31)';
const GREEN = 'rgb(65, 209, 140)';
const NAVY_INK = 'rgb(5, 14, 31)';
const CYAN = 'rgb(124, 192, 255)';
const HOVER_WASH = 'rgba(247, 249, 252, 0.07)';

const ROUTE = Object.freeze({ brain: 'QIM', provider: 'stand-in', model_id: 'model-a', route_generation: 'gen-1' });
const MANOR = Object.freeze({
  active_route: ROUTE,
  lease: { state: 'ACTIVE', lease_id: 'lease-1', started_at_utc: '2026-12-13T00:00:00Z', deadline_at_utc: '2026-12-20T00:00:00Z' },
  target_brain: 'SONNET_5_5',
  target_available: true,
  guard_state: 'LIVE',
  flash_state: 'OFF',
  hands_state: 'CLOSED',
  model_id_verified: true,
});

function measured(extra = {}) {
  return {
    manor_available: true,
    manor_state: MANOR,
    current_consent: 'NONE',
    next_send_override: 'NONE',
    session_generation: 'session-1',
    thread_id: 'thread-1',
    thread_consent: 'NONE',
    consent_hold: false,
    pending_revocation: null,
    consent_retry_available: false,
    cloud_choices_enabled: true,
    turn_bindings: [],
    ...extra,
  };
}

const UNMEASURED = Object.freeze({
  manor_available: false,
  manor_state: null,
  current_consent: 'CONSENT_HOLD',
  next_send_override: 'NONE',
  session_generation: 'session-1',
  thread_id: 'thread-1',
  thread_consent: 'NONE',
  consent_hold: true,
  pending_revocation: null,
  consent_retry_available: false,
  cloud_choices_enabled: false,
  turn_bindings: [],
});

function reply(value, extra = {}) {
  return {
    failure_code: null,
    local_receipts: [],
    manor_receipts: [],
    manor_state: value.manor_state === undefined ? null : value.manor_state,
    retry_allowed: false,
    safe_detail: null,
    status: 'OK',
    value,
    ...extra,
  };
}

const BODY = `
<main style="display: grid; grid-template-columns: 360px 1fr; gap: 24px; padding: 16px;">
  <aside><section id="routing-panel" class="rail-section" aria-label="Routing and consent"></section></aside>
  <form id="composer" class="composer"><textarea id="input"></textarea></form>
</main>`;

// What the panel shows: its host's data, its parts, each line and each button.
const shown = (page) =>
  page.evaluate(() => {
    const host = document.getElementById('routing-panel');
    const text = (selector) => {
      const element = host.querySelector(selector);
      return element ? element.textContent : null;
    };
    const buttons = {};
    for (const item of host.querySelectorAll('button[data-choice], button[data-brain], button[data-action]')) {
      buttons[item.dataset.choice || item.dataset.brain || item.dataset.action] = {
        enabled: !item.disabled && !item.hidden,
        hidden: item.hidden,
        pressed: item.getAttribute('aria-pressed'),
        label: item.textContent,
        hint: item.getAttribute('title'),
      };
    }
    const disclosure = document.getElementById('outbound-disclosure');
    return {
      classes: Array.from(host.classList),
      role: host.dataset.role,
      open: host.dataset.open,
      state: host.dataset.state,
      brain: host.dataset.brain,
      parts: Array.from(host.querySelectorAll('.rp-head > *, .rp-body > *'), (el) => el.classList[0]),
      summary: text('.rp-summary'),
      fact: text('.rp-fact'),
      message: text('.rp-message'),
      held: host.querySelectorAll('.rp-held')[1].hidden ? null : host.querySelectorAll('.rp-held')[1].textContent,
      evidence: text('.rp-evidence'),
      lease: text('.rp-lease'),
      guard: text('.rp-guard'),
      receipts: Array.from(host.querySelectorAll('.rp-receipt'), (item) => item.textContent),
      disclosure: disclosure ? disclosure.textContent : null,
      disclosureInComposer: disclosure ? disclosure.parentElement.id : null,
      bodyHidden: host.querySelector('.rp-body').hidden,
      folding: host.querySelector('.rp-body').classList.contains('rp-folding'),
      decided: host.classList.contains('rp-decided'),
      buttons,
    };
  });

describe('the routing panel with scripted routing commands', () => {
  let harness;
  let browser;
  const pageErrors = [];
  // The fakes answer `fake.answers[command]` (a value or a function of the arguments),
  // else the panel state in `fake.state`; a command in `fake.hold` waits in `fake.held`
  // until the test settles it.
  const fake = { state: null, answers: {}, hold: new Set(), held: [] };
  const answerer = (command) => (args) => {
    if (fake.hold.has(command)) return new Promise((resolve, fail) => fake.held.push({ command, args, resolve, fail }));
    const answer = fake.answers[command];
    if (typeof answer === 'function') return answer(args);
    return answer !== undefined ? answer : fake.state;
  };
  const calls = (command) => harness.calls.filter((call) => call.command === command).map((call) => call.args.input);

  before(async () => {
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    harness = await startHarness({
      commands: Object.fromEntries(
        ['selka_routing_state_get', 'selka_routing_consent_set', 'selka_routing_consent_revoke', 'selka_brain_rotate'].map((name) => [
          name,
          answerer(name),
        ]),
      ),
    });
    browser = await launchBrowser({ viewport: { width: 1000, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  // A fresh page with the panel's sheets and scripts, storage as given, and the panel
  // mounted once its first read settled.
  async function open({ state, storage = {}, thread = 'thread-1', reducedMotion = 'no-preference' }) {
    harness.calls.length = 0;
    Object.assign(fake, { state: reply(state), answers: {}, hold: new Set(), held: [] });
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.emulateMedia({ reducedMotion });
    await harness.attach(page);
    await page.goto(harness.url('/routing-panel-test-page'), { waitUntil: 'load' });
    await page.setContent(`<!doctype html><html><head></head><body>${BODY}</body></html>`);
    for (const sheet of ['realm.css', 'routing-panel.css', 'ormin-orange-glass.css', 'lumenfold-source-palette.css'])
      await page.addStyleTag({ url: harness.url(`/${sheet}`) });
    await page.addScriptTag({ url: harness.url('/native-routing.js') });
    await page.addScriptTag({ url: harness.url('/routing-panel.js') });
    await page.evaluate(
      ([stored, onScreen]) => {
        localStorage.clear();
        for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
        window.thread = onScreen;
        window.SelkaCurrentThread = () => window.thread;
        window.routingEvents = [];
        document.addEventListener('selka:routing', (event) => window.routingEvents.push(event.detail));
        window.SelkaRoutingPanel.mount(document.getElementById('routing-panel'), {
          invoke: (command, args) => window.__SELKA_SHELL__.invoke(command, args),
        });
      },
      [storage, thread],
    );
    await until(() => page.evaluate(() => window.routingEvents.length), (n) => n >= 1);
    return page;
  }

  const openStorage = { 'selka.routing-panel.open': '1' };

  it('paints each routing state with its words and enabled buttons', async () => {
    const enabled = (view) => Object.keys(view.buttons).filter((name) => view.buttons[name].enabled).sort();
    const cases = [
      {
        name: 'unmeasured',
        state: UNMEASURED,
        summary: 'Model route unavailable',
        fact: 'Waiting for verified Manor routing.',
        disclosure: 'Model route unmeasured · your draft stays here',
        lease: 'Lease · UNMEASURED',
        guard: 'Guard, Flash and hands · UNMEASURED',
        message: '',
        enabled: ['LOCAL_PRIVATE'],
        hints: { FOREVER: 'The Manor must verify this route before cloud consent.' },
      },
      {
        name: 'held',
        state: measured({ consent_hold: true, current_consent: 'CONSENT_HOLD', cloud_choices_enabled: false }),
        summary: 'CX · Qim · Consent on hold',
        fact: 'Configured model · model-a',
        disclosure: 'Routing is on hold · your draft stays here',
        lease: 'Lease · ACTIVE · ends 2026-12-20T00:00:00Z',
        guard: 'Guard · LIVE · Flash OFF · Hands CLOSED',
        message: '',
        enabled: ['LOCAL_PRIVATE', 'QIM'],
        hints: { SONNET_5_5: 'The Manor must verify the opposing route before switching.' },
      },
      {
        name: 'forever-measured',
        state: measured({ current_consent: 'FOREVER' }),
        summary: 'CX · Qim · Forever',
        disclosure: 'This turn leaves the machine · model-a · Forever',
        message: '',
        pressed: 'FOREVER',
        enabled: ['FOREVER', 'LOCAL_PRIVATE', 'ONCE', 'QIM', 'SONNET_5_5', 'THIS_THREAD', 'revoke', 'rotate'],
        labels: { revoke: 'Revoke', rotate: 'Switch to CC · Sonnet 5.5' },
      },
      {
        name: 'local-private',
        state: measured({ next_send_override: 'LOCAL_PRIVATE' }),
        summary: 'Local / private · next send stays here',
        disclosure: 'Local / private · nothing leaves this machine',
        message: '',
        pressed: 'LOCAL_PRIVATE',
        enabled: ['FOREVER', 'LOCAL_PRIVATE', 'ONCE', 'QIM', 'SONNET_5_5', 'THIS_THREAD', 'clear', 'rotate'],
      },
      {
        name: 'retry-offered',
        state: measured({ consent_hold: true, current_consent: 'CONSENT_HOLD', cloud_choices_enabled: false, consent_retry_available: true }),
        summary: 'CX · Qim · Consent on hold',
        disclosure: 'Routing is on hold · your draft stays here',
        message: 'The model route changed. Review this route and choose permission again. Sending remains on hold.',
        enabled: ['FOREVER', 'LOCAL_PRIVATE', 'ONCE', 'QIM', 'THIS_THREAD'],
      },
      {
        name: 'route-changed',
        state: measured({ thread_consent: 'ROUTE_CHANGED' }),
        summary: 'CX · Qim · Ask every time',
        message: 'This thread was allowed for a different model route. Choose again to allow this one.',
        enabled: ['FOREVER', 'LOCAL_PRIVATE', 'ONCE', 'QIM', 'SONNET_5_5', 'THIS_THREAD', 'rotate'],
      },
      {
        name: 'grant-pending',
        state: measured({
          consent_hold: true,
          current_consent: 'CONSENT_HOLD',
          cloud_choices_enabled: false,
          pending_revocation: { scope: 'FOREVER', expected_route: ROUTE, reason: 'GRANT_PENDING' },
        }),
        summary: 'CX · Qim · Consent on hold',
        enabled: ['LOCAL_PRIVATE', 'QIM', 'revoke'],
        labels: { revoke: 'Cancel pending consent' },
      },
      {
        name: 'revoke-pending-unmeasured',
        state: { ...UNMEASURED, pending_revocation: { scope: 'FOREVER', expected_route: ROUTE, reason: 'REVOKE_PENDING' } },
        summary: 'Model route unavailable',
        enabled: ['LOCAL_PRIVATE', 'revoke'],
        labels: { revoke: 'Try revocation again' },
      },
      {
        name: 'no-thread-on-screen',
        state: measured(),
        thread: 'current',
        summary: 'CX · Qim · Ask every time',
        enabled: ['FOREVER', 'LOCAL_PRIVATE', 'ONCE', 'QIM', 'SONNET_5_5', 'rotate'],
        hints: { THIS_THREAD: 'Open a conversation before allowing this thread.' },
      },
    ];
    for (const c of cases) {
      const page = await open({ state: c.state, storage: openStorage, thread: c.thread });
      const view = await until(() => shown(page), (v) => v.summary === c.summary);
      assert.equal(view.summary, c.summary, c.name);
      assert.deepEqual(
        { classes: view.classes.includes('routing-panel'), role: view.role, open: view.open },
        { classes: true, role: 'SELKA', open: 'true' },
        c.name,
      );
      assert.deepEqual(view.parts, [
        'rp-title', 'rp-chevron', 'rp-summary', 'rp-held', 'rp-held', 'rp-models', 'rp-fact', 'rp-choices',
        'rp-message', 'rp-actions', 'rp-facts', 'rp-receipts',
      ], c.name);
      assert.equal(view.disclosureInComposer, 'composer', c.name);
      for (const key of ['fact', 'disclosure', 'lease', 'guard', 'message'])
        if (c[key] !== undefined) assert.equal(view[key], c[key], `${c.name}: ${key}`);
      assert.deepEqual(enabled(view), c.enabled, `${c.name}: enabled buttons`);
      if (c.pressed) assert.equal(view.buttons[c.pressed].pressed, 'true', `${c.name}: pressed`);
      for (const [name, label] of Object.entries(c.labels || {})) assert.equal(view.buttons[name].label, label, `${c.name}: ${name}`);
      for (const [name, hint] of Object.entries(c.hints || {})) assert.equal(view.buttons[name].hint, hint, `${c.name}: ${name} hint`);
      await page.locator('#routing-panel').screenshot({ path: path.join(ARTEFACTS, `${c.name}.png`) });
      await page.close();
    }
  });

  it('keeps a read asked during an action for after it, once, and keeps the action\u2019s notice', async () => {
    const page = await open({ state: measured(), storage: openStorage });
    await until(() => shown(page), (v) => v.buttons.FOREVER.enabled);
    fake.hold.add('selka_routing_consent_set');
    await page.evaluate(() => document.querySelector('[data-choice="FOREVER"]').click());
    await page.focus('[data-choice="FOREVER"]');
    await page.keyboard.press('Enter');
    assert.equal(calls('selka_routing_consent_set').length, 0, 'a script click and a key send nothing');

    await page.click('[data-choice="FOREVER"]');
    await until(() => fake.held.length, (n) => n === 1);
    assert.deepEqual(fake.held[0].args.input, { choice: 'FOREVER', expected_route: ROUTE });
    const busy = await shown(page);
    assert.deepEqual(Object.keys(busy.buttons).filter((name) => busy.buttons[name].enabled), [], 'nothing acts while busy');
    const readsBefore = calls('selka_routing_state_get').length;
    await page.evaluate(() => Promise.all([window.SelkaRoutingPanel.refresh(), window.SelkaRoutingPanel.refresh()]));
    assert.equal(calls('selka_routing_state_get').length, readsBefore, 'no read while the choice runs');

    const refusal = { code: 'CONSENT_HOLD', message: 'Consent is held on this computer. Your draft stays here.', retry_allowed: false, outcome_ambiguous: false };
    fake.held[0].fail(reject(refusal));
    const after = await until(() => shown(page), (v) => calls('selka_routing_state_get').length === readsBefore + 1 && v.buttons.FOREVER.enabled);
    assert.equal(calls('selka_routing_state_get').length, readsBefore + 1, 'the asked read runs once');
    assert.equal(after.message, refusal.message);
    assert.equal(await page.evaluate(() => document.querySelector('.rp-message span').hasAttribute('data-i18n-skip')), true);
    await page.close();
  });

  it('answers a choice request from the next choice, Escape, or not at all while one is open', async () => {
    const page = await open({ state: measured(), storage: {} });
    await until(() => shown(page), (v) => v.buttons.FOREVER.enabled);
    assert.equal((await shown(page)).open, 'false');
    const first = await page.evaluate(() => {
      window.answers = [];
      window.SelkaRoutingPanel.requestChoice().then((value) => window.answers.push(value));
      return window.SelkaRoutingPanel.requestChoice().then(
        () => 'resolved',
        (error) => error.message,
      );
    });
    assert.equal(first, 'A routing choice is already waiting.');
    const waiting = await shown(page);
    assert.deepEqual(
      { open: waiting.open, state: waiting.state, held: waiting.held, needs: waiting.classes.includes('needs-choice') },
      { open: 'true', state: 'choice', held: 'Your draft is held here. Choose where this turn may go.', needs: true },
    );
    assert.equal(await page.evaluate(() => localStorage.getItem('selka.routing-panel.open')), null, 'the request opens without remembering');
    await page.keyboard.press('Escape');
    assert.deepEqual(await until(() => page.evaluate(() => window.answers), (a) => a.length === 1), [null]);

    fake.answers.selka_routing_consent_set = reply(measured({ current_consent: 'FOREVER' }));
    await page.evaluate(() => {
      window.SelkaRoutingPanel.requestChoice().then((value) => window.answers.push(value));
    });
    await page.click('[data-choice="FOREVER"]');
    assert.deepEqual(await until(() => page.evaluate(() => window.answers), (a) => a.length === 2), [null, true]);
    const chosen = await until(() => shown(page), (v) => v.bodyHidden);
    assert.deepEqual({ state: chosen.state, held: chosen.held, open: chosen.open }, { state: 'forever', held: null, open: 'false' });
    assert.equal(await page.evaluate(() => localStorage.getItem('selka.routing-panel.preference')), 'FOREVER');
    await page.close();
  });

  it('makes a stored Local / private choice again after the first read, and never a stored cloud choice', async () => {
    const cases = [
      { name: 'Local / private stored', stored: 'LOCAL_PRIVATE', state: measured(), sent: [{ choice: 'LOCAL_PRIVATE', expected_route: null }] },
      { name: 'Local / private already in force', stored: 'LOCAL_PRIVATE', state: measured({ next_send_override: 'LOCAL_PRIVATE' }), sent: [] },
      { name: 'Local / private after a failed read', stored: 'LOCAL_PRIVATE', state: null, sent: [{ choice: 'LOCAL_PRIVATE', expected_route: null }] },
      { name: 'Forever stored', stored: 'FOREVER', state: measured(), sent: [] },
      { name: 'This thread stored', stored: 'THIS_THREAD', state: measured(), sent: [] },
    ];
    for (const c of cases) {
      const page = await open({ state: c.state || measured(), storage: { 'selka.routing-panel.preference': c.stored } });
      if (c.state === null) {
        // The first read fails: nothing is known, and the local choice is still made.
        fake.answers.selka_routing_state_get = () => { throw reject({ code: 'MANOR_OFFLINE', message: 'MANOR_OFFLINE', retry_allowed: true, outcome_ambiguous: false }); };
      }
      fake.answers.selka_routing_consent_set = reply(measured({ next_send_override: 'LOCAL_PRIVATE' }));
      await until(() => calls('selka_routing_consent_set'), (sent) => sent.length >= c.sent.length, 100);
      // Give a wrongly re-sent choice its chance to show: one more read settles first.
      await page.evaluate(() => window.SelkaRoutingPanel.refresh());
      assert.deepEqual(calls('selka_routing_consent_set'), c.sent, c.name);
      if (c.sent.length > 0) {
        const view = await until(() => shown(page), (v) => v.summary === 'Local / private · next send stays here');
        assert.equal(view.open, 'false', `${c.name}: the card does not fold open or shut`);
      }
      assert.equal(await page.evaluate(() => localStorage.getItem('selka.routing-panel.preference')), c.stored, c.name);
      await page.close();
    }
  });

  it('reads at once, without waiting, when the thread on screen changes', async () => {
    const page = await open({ state: measured(), storage: openStorage });
    await until(() => shown(page), (v) => v.buttons.FOREVER.enabled);
    fake.hold.add('selka_routing_consent_set');
    await page.click('[data-choice="THIS_THREAD"]');
    await until(() => fake.held.length, (n) => n === 1);
    const reads = calls('selka_routing_state_get').length;
    await page.evaluate(() => {
      window.thread = 'thread-2';
      document.dispatchEvent(new CustomEvent('selka:thread', { detail: { thread_id: 'thread-2' } }));
    });
    const sent = await until(() => calls('selka_routing_state_get'), (all) => all.length === reads + 1);
    assert.deepEqual(sent.at(-1), { thread_id: 'thread-2' });
    fake.held[0].resolve(reply(measured({ current_consent: 'THIS_THREAD', thread_consent: 'ACTIVE' })));
    const view = await until(() => shown(page), (v) => v.message !== '');
    assert.equal(view.message, 'The conversation changed while consent was pending. Your draft stays here.');
    await page.close();
  });

  it('folds after a choice, and at once under reduced motion', async () => {
    const cases = [
      { name: 'motion welcome', reducedMotion: 'no-preference', animated: true },
      { name: 'reduced motion', reducedMotion: 'reduce', animated: false },
    ];
    for (const c of cases) {
      const page = await open({ state: measured(), storage: openStorage, reducedMotion: c.reducedMotion });
      await until(() => shown(page), (v) => v.buttons.ONCE.enabled);
      fake.answers.selka_routing_consent_set = reply(measured({ next_send_override: 'ONCE' }));
      await page.evaluate(() => {
        const body = document.querySelector('.rp-body');
        const host = document.getElementById('routing-panel');
        window.seen = { folding: false, decided: false };
        new MutationObserver(() => {
          window.seen.folding ||= body.classList.contains('rp-folding');
          window.seen.decided ||= host.classList.contains('rp-decided');
        }).observe(host, { subtree: true, attributes: true, attributeFilter: ['class'] });
      });
      await page.click('[data-choice="ONCE"]');
      const folded = await until(() => shown(page), (v) => v.bodyHidden && !v.decided && !v.folding, 500);
      assert.deepEqual({ hidden: folded.bodyHidden, open: folded.open }, { hidden: true, open: 'false' }, c.name);
      assert.deepEqual(await page.evaluate(() => window.seen), { folding: c.animated, decided: c.animated }, c.name);
      assert.equal(await page.evaluate(() => localStorage.getItem('selka.routing-panel.open')), '0', c.name);
      assert.equal(folded.summary, 'CX · Qim · Once · next send', c.name);
      await page.close();
    }
  });

  it('draws selection orange, standing consent green, hover neutral, focus visible and no animation under reduced motion', async () => {
    const page = await open({ state: measured({ current_consent: 'FOREVER' }), storage: openStorage, reducedMotion: 'reduce' });
    await until(() => shown(page), (v) => v.buttons.FOREVER.pressed === 'true');
    const style = (selector, props) =>
      page.evaluate(
        ([where, names]) => {
          const computed = getComputedStyle(document.querySelector(where));
          return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name)]));
        },
        [selector, props],
      );
    assert.deepEqual(await style('[data-choice="FOREVER"]', ['background-color', 'color']), { 'background-color': ORANGE, color: NAVY_INK });
    assert.deepEqual(await style('.rp-summary', ['color']), { color: GREEN });
    assert.deepEqual(await style('.rp-guard', ['color']), { color: GREEN });
    await page.hover('[data-choice="ONCE"]');
    assert.deepEqual(await style('[data-choice="ONCE"]', ['background-color']), { 'background-color': HOVER_WASH });
    await page.focus('[data-choice="LOCAL_PRIVATE"]');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    assert.deepEqual(await style('[data-choice="LOCAL_PRIVATE"]', ['outline-style', 'outline-width', 'outline-color']), {
      'outline-style': 'solid',
      'outline-width': '2px',
      'outline-color': CYAN,
    });
    const animations = await page.evaluate(() => {
      document.querySelector('.rp-body').classList.add('rp-folding');
      document.getElementById('routing-panel').classList.add('rp-decided');
      return [getComputedStyle(document.querySelector('.rp-body')).animationName, getComputedStyle(document.querySelector('.rp-summary')).animationName];
    });
    assert.deepEqual(animations, ['none', 'none']);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(
      await page.evaluate(() => [getComputedStyle(document.querySelector('.rp-body')).animationName, getComputedStyle(document.querySelector('.rp-summary')).animationName]),
      ['rp-fold', 'rp-landed'],
    );
    await page.close();
  });

  it('shows the receipts and the evidence of the newest replies as the Manor\u2019s text', async () => {
    const page = await open({ state: measured(), storage: openStorage });
    await until(() => shown(page), (v) => v.buttons.rotate.enabled);
    const receipt = { receipt_id: 'rcpt-<b>1</b>', receipt_type: 'OWNER_ROTATE_REQUESTED_V1', journal_seq: 7 };
    fake.answers.selka_brain_rotate = reply(measured({ model_route_mismatch: { expected_model_id: 'model-a', observed_model_id: 'model-<i>b</i>' } }), {
      manor_receipts: [receipt],
    });
    await page.click('[data-action="rotate"]');
    const view = await until(() => shown(page), (v) => v.receipts.length === 1);
    assert.deepEqual(calls('selka_brain_rotate'), [{ target_brain: 'SONNET_5_5' }]);
    assert.equal(view.receipts[0], 'OK' + 'Model mismatch: requested model-a; provider reported model-<i>b</i>.' + 'OWNER_ROTATE_REQUESTED_V1 · journal 7 · rcpt-<b>1</b>');
    assert.equal(view.evidence, 'Model mismatch: requested model-a; provider reported model-<i>b</i>.');
    assert.equal(view.summary, 'CX · Qim · Ask every time · Model mismatch');
    const markup = await page.evaluate(() => document.querySelectorAll('#routing-panel b, #routing-panel i').length);
    assert.equal(markup, 0, 'Manor text is never markup');
    const skipped = await page.evaluate(() =>
      Array.from(document.querySelectorAll('#routing-panel .rp-receipt-line, #routing-panel .rp-receipt-head'), (el) => el.hasAttribute('data-i18n-skip')),
    );
    assert.deepEqual(skipped, [true, true]);
    const events = await page.evaluate(() => window.routingEvents.map((detail) => detail.manor_receipts.length));
    assert.ok(events.includes(1), 'selka:routing carries the reply\u2019s receipts');
    await page.close();
  });
});
