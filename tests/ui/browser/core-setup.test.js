'use strict';
// The core setup view (selka-core-setup.js and its sheet) in Chromium, mounted into a
// page of its own that holds the regions it holds, with a scripted selka_core_request
// that walks the phases as the native side does: the walk from the machine check to the
// companion, the view's own check of every answer, the failures of the plan and the
// bundled review, the page hold and its release, the sources' freshness, and the local
// modules with their widget slots.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { until } = require('../lib/poll.js');

const SHA_CLOCKS = 'a'.repeat(64);
const SHA_WEATHER = 'b'.repeat(64);
const HELD_SENTENCE = 'Setup is held · ';
const INVALID = `${HELD_SENTENCE}Setup returned incomplete information. Retry to check it again.`;
const PAGE = `<!doctype html><html lang="en"><body>
<header><div class="manor-health"><button id="other">Other</button><div id="conn">Not paired</div></div></header>
<div id="root"></div>
<main id="stage"><div class="selka-clocks-slot" data-selka-module-slot="selka.clocks"><button>Clock settings</button></div>
<div data-selka-module-slot="selka.weather"><button>Weather settings</button></div></main>
<aside id="decision-pane"></aside>
</body></html>`;

const record = (id, sha, extra = {}) => ({
  module_id: id, display_name: id, module_version: '1.0.0', module_sha256: sha,
  permissions: ['network:api.example'], asset_count: 3, verified: true, ...extra,
});
const HOST_LIST = [record('selka.clocks', SHA_CLOCKS, { permissions: ['clocks.local_store'] }), record('selka.weather', SHA_WEATHER)];
const MACHINE = {
  os: 'linux', os_version: '6.1', architecture: 'x86_64', cpu_model: null, logical_cpus: 8,
  memory_bytes: 17179869184, display_available: true, display_backend: 'x11',
  gpus: [{ model: 'Sample Adapter', vendor: null, driver: 'i915', vram_bytes: 8589934592, compute_engines: 1, vram_source: 'sysfs' }],
};
const core = (phase, extra = {}) => ({
  schema: 'SELKA_CORE_ONBOARDING_V1', phase, complete: phase === 'COMPLETE',
  machine: phase === 'WELCOME' ? null : MACHINE, array: { mode: 'LOCAL_ONLY', devices: [] },
  bundled: ['ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED', 'COMPLETE'].includes(phase) ? HOST_LIST : [], ...extra,
});

// Puts the page up with a scripted native side: `window.native.core` is the stored
// state, each action moves it as the dispatcher would; `window.native.fail[action]`
// answers that action with {ok: false, error} (or rejects with {reject}) once per
// entry; `window.native.hold` keeps calls open until `window.native.release()`.
async function openPage(browser, { withModel = false } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.setContent(PAGE);
  await page.addStyleTag({ path: path.join(uiDir(), 'selka-core-setup.css') });
  if (withModel) await page.addScriptTag({ path: path.join(uiDir(), 'ui-model.js') });
  await page.addScriptTag({ path: path.join(uiDir(), 'selka-core-setup.js') });
  await page.evaluate(
    ([hostList]) => {
      const clone = (value) => structuredClone(value);
      const order = ['WELCOME', 'DEVICE_CHECKED', 'ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED', 'COMPLETE'];
      const native = {
        core: null,
        machine: null,
        hostList,
        fail: {},
        hold: false,
        pending: [],
        calls: [],
        modules: { modules: [] },
        transitions: [],
        release() {
          for (const go of native.pending.splice(0)) go();
        },
      };
      const answer = (request) => {
        const action = request.action;
        const queued = native.fail[action];
        if (Array.isArray(queued) && queued.length > 0) {
          const failure = queued.shift();
          if (failure.reject !== undefined) throw failure.reject;
          return failure;
        }
        const state = native.core;
        const before = state.phase;
        const at = (phase) => order.indexOf(state.phase) >= order.indexOf(phase);
        if (action === 'check_machine' && state.phase === 'WELCOME') {
          state.machine = clone(native.machine);
          state.phase = 'DEVICE_CHECKED';
        } else if (action === 'configure_array') {
          if (!at('DEVICE_CHECKED')) return { ok: false, error: 'CORE_PHASE_REQUIRED' };
          state.array = { mode: request.mode, devices: clone(request.devices) };
          if (state.phase === 'DEVICE_CHECKED') state.phase = 'ARRAY_REVIEWED';
        } else if (action === 'prepare_bundled') {
          state.bundled = clone(native.hostList);
        } else if (action === 'accept_disclosures') {
          if (state.phase === 'ARRAY_REVIEWED') state.phase = 'DISCLOSURES_ACCEPTED';
        } else if (action === 'complete') {
          if (!at('DISCLOSURES_ACCEPTED')) return { ok: false, error: 'CORE_PHASE_REQUIRED' };
          state.phase = 'COMPLETE';
        }
        if (state.phase !== before) state.complete = state.phase === 'COMPLETE';
        return { ok: true, core: clone(state) };
      };
      const respond = (name, args) => {
        if (name === 'selka_core_request') return answer(args.request);
        if (name === 'selka_modules_list') {
          const given = native.modules;
          if (given && given.reject !== undefined) throw given.reject;
          return clone(given);
        }
        if (name === 'selka_module_transition') {
          native.transitions.push(clone(args));
          if (native.transitionRefusal !== undefined) throw native.transitionRefusal;
          const row = native.modules.modules.find((item) => item.module_id === args.moduleId);
          if (row) row.state = args.state;
          return { ok: true };
        }
        throw `Command ${name} not found`;
      };
      window.native = native;
      window.nativeInvoke = (name, args) => {
        native.calls.push({ name, args: clone(args) });
        const settle = () => new Promise((resolve) => resolve(respond(name, args)));
        if (!native.hold) return settle();
        return new Promise((resolve, reject) => native.pending.push(() => settle().then(resolve, reject)));
      };
      window.done = [];
      window.completions = 0;
      window.resizes = 0;
      document.addEventListener('selka:core-complete', (event) => {
        window.completions += 1;
        window.lastCompletion = event.detail.core.phase;
      });
      window.addEventListener('resize', () => {
        window.resizes += 1;
      });
    },
    [HOST_LIST],
  );
  return page;
}

async function mount(page, stored, { machine = MACHINE, chat } = {}) {
  await page.evaluate(
    ([given, probe, chatMode]) => {
      window.native.core = given;
      window.native.machine = probe;
      const onChat =
        chatMode === 'ok'
          ? (text) => ({ ok: true, notice: `Sent ${text.length} characters.` })
          : chatMode === 'throws'
            ? () => Promise.reject(new Error('conversation closed'))
            : undefined;
      window.view = window.SelkaCoreSetup.mount({
        container: document.getElementById('root'),
        invoke: window.nativeInvoke,
        onDone: (answer) => window.done.push(answer.phase),
        onChat,
      });
    },
    [stored, machine, chat],
  );
}

// What the owner sees of the view, read from its DOM.
const shown = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('#root .scs-root');
    if (!view) return null;
    const text = (selector) => view.querySelector(selector)?.textContent ?? null;
    return {
      role: view.getAttribute('role'),
      modal: view.getAttribute('aria-modal'),
      label: view.getAttribute('aria-label'),
      companion: view.classList.contains('scs-companion'),
      step: text('.scs-step'),
      status: text('.scs-status-line'),
      alert: text('.scs-error'),
      heading: text('h1, .scs-companion-heading'),
      facts: Array.from(view.querySelectorAll('.scs-machine > .scs-checks .scs-fact'), (n) => n.textContent),
      gpus: Array.from(view.querySelectorAll('.scs-gpu'), (card) => Array.from(card.children, (n) => n.textContent)),
      inventory: Array.from(view.querySelectorAll('.scs-module-entry'), (n) => n.textContent),
      notes: Array.from(view.querySelectorAll('.scs-inventory > .scs-note'), (n) => n.textContent),
      buttons: Array.from(view.querySelectorAll('button'), (b) => `${b.textContent}${b.disabled ? ' (disabled)' : ''}`),
      held: ['body > header', '#stage', '#decision-pane'].map((s) => document.querySelector(s).inert),
    };
  });

// Screenshots are kept as test artefacts (SELKA_TEST_ARTEFACTS, under the build tree in
// CTest).
function artefactsDir() {
  const dir = process.env.SELKA_TEST_ARTEFACTS
    ? path.join(process.env.SELKA_TEST_ARTEFACTS, 'core-setup')
    : path.join(os.tmpdir(), 'selka-test-artefacts', 'core-setup');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The sheet's decisions as the engine computes them.
const styles = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('#root .scs-root');
    const style = getComputedStyle(view);
    const face = getComputedStyle(view.querySelector('.scs-face'));
    const content = getComputedStyle(view.querySelector('.scs-content'));
    return {
      position: style.position,
      zIndex: style.zIndex,
      columns: style.gridTemplateColumns.split(' ').length,
      padding: style.paddingTop,
      facePosition: face.position,
      faceWidth: face.width,
      contentColumns: content.gridTemplateColumns,
      radius: content.borderTopLeftRadius,
    };
  });

const settled = (page, predicate) => until(() => shown(page), predicate);
const calls = (page) => page.evaluate(() => window.native.calls.filter((c) => c.name === 'selka_core_request').map((c) => c.args.request));
const click = (page, name) => page.getByRole('button', { name, exact: true }).click();

describe('the core setup view', () => {
  let browser;
  const pages = [];
  const pageErrors = [];

  before(async () => {
    browser = await launchBrowser({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    assert.deepEqual(pageErrors, []);
  });

  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });

  async function open(options) {
    const page = await openPage(browser, options);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    pages.push(page);
    return page;
  }

  it('refuses a mount without a container', async () => {
    const page = await open();
    const thrown = await page.evaluate(() => {
      try {
        window.SelkaCoreSetup.mount({ invoke: window.nativeInvoke });
        return null;
      } catch (error) {
        return error.message;
      }
    });
    assert.equal(thrown, 'Core setup container required');
  });

  it('walks the owner from the machine check to the companion, holding the page until then', async () => {
    const page = await open();
    await page.evaluate(() => {
      document.getElementById('decision-pane').inert = true;
    });
    await mount(page, core('WELCOME'));
    let view = await settled(page, (v) => v.step === 'Step 1 of 4');
    assert.equal(view.role, 'dialog');
    assert.equal(view.modal, 'true');
    assert.equal(view.label, 'Selka Sprig setup');
    assert.equal(view.heading, 'Make this place yours');
    assert.deepEqual(view.held, [true, true, true]);
    assert.deepEqual(view.buttons, ['Check this machine']);

    await click(page, 'Check this machine');
    view = await settled(page, (v) => v.step === 'Step 2 of 4');
    assert.deepEqual(view.facts, ['OS · linux', 'Version · 6.1', 'Architecture · x86_64', 'CPU · Unavailable', 'Logical CPUs · 8', 'Memory · 16 GiB', 'Display · x11']);
    assert.deepEqual(view.gpus, [[
      'Sample Adapter', 'Vendor · Unavailable', 'Driver · i915', 'VRAM capacity · 8 GiB reported VRAM',
      'Compute capability · 1 compute engine reported by the kernel',
    ]]);

    // A remote plan with one device, typed by the owner.
    await page.selectOption('.scs-mode', 'PLAN_REMOTE');
    await click(page, 'Add a device');
    await page.getByRole('combobox', { name: 'Device kind 1' }).selectOption('router');
    await page.getByRole('textbox', { name: 'Device label 1' }).fill('  Hall router ');
    await page.getByRole('textbox', { name: 'Device address 1' }).fill('192.168.1.1');
    await click(page, 'Review this plan');
    view = await settled(page, (v) => v.step === 'Step 3 of 4');
    assert.deepEqual((await calls(page)).slice(-2), [
      { action: 'configure_array', mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: 'Hall router', address: '192.168.1.1' }] },
      { action: 'prepare_bundled' },
    ]);
    assert.deepEqual(view.inventory, [
      'selka.clocks · 1.0.0Bundled bytes verified · 3 assets. Activation is a separate choice.clocks.local_store',
      'selka.weather · 1.0.0Bundled bytes verified · 3 assets. Activation is a separate choice.network:api.example',
    ]);
    assert.deepEqual(view.buttons.slice(-1), ['Accept disclosures (disabled)']);
    await page.getByRole('checkbox').check();
    await click(page, 'Accept disclosures');
    view = await settled(page, (v) => v.step === 'Step 4 of 4');
    assert.equal(await page.evaluate(() => window.done.length), 0);
    await click(page, 'Finish Core setup');
    view = await settled(page, (v) => v.companion);
    assert.equal(view.role, 'complementary');
    assert.equal(view.modal, null);
    assert.equal(view.label, 'Selka companion');
    assert.equal(view.heading, 'Selka beside you');
    // The hold is lifted: the pane gets back the inert value it had before.
    assert.deepEqual(view.held, [false, false, true]);
    const after = await page.evaluate(() => ({ done: window.done, completions: window.completions, phase: window.lastCompletion, resizes: window.resizes }));
    assert.deepEqual(after.done, ['COMPLETE']);
    assert.equal(after.completions, 1);
    assert.equal(after.phase, 'COMPLETE');
    assert.ok(after.resizes >= 6, `a resize after each render, ${after.resizes} seen`);
  });

  it('refuses every answer that fails its own check of the setup state', async () => {
    const gpu = { model: 'G', vendor: null, driver: null, vram_bytes: null, compute_engines: null, vram_source: null };
    const cases = [
      { name: 'complete true at ARRAY_REVIEWED', core: core('ARRAY_REVIEWED', { complete: true }) },
      { name: 'windows with x11', core: core('DEVICE_CHECKED', { machine: { ...MACHINE, os: 'windows' } }) },
      { name: 'nine GPUs', core: core('DEVICE_CHECKED', { machine: { ...MACHINE, gpus: Array(9).fill(gpu) } }) },
      { name: 'a 63-digit digest', core: core('ARRAY_REVIEWED', { bundled: [record('selka.clocks', 'a'.repeat(63))] }) },
      { name: 'asset_count 0', core: core('ARRAY_REVIEWED', { bundled: [record('selka.clocks', SHA_CLOCKS, { asset_count: 0 })] }) },
      { name: 'a control character in a label', core: core('ARRAY_REVIEWED', { array: { mode: 'PLAN_REMOTE', devices: [{ kind: 'router', label: 'hall\u0007', address: '' }] } }) },
      { name: 'a machine at WELCOME', core: core('WELCOME', { machine: MACHINE }) },
      { name: 'devices with LOCAL_ONLY', core: core('ARRAY_REVIEWED', { array: { mode: 'LOCAL_ONLY', devices: [{ kind: 'router', label: 'hall', address: '' }] } }) },
      { name: 'display_available against no display', core: core('DEVICE_CHECKED', { machine: { ...MACHINE, display_backend: 'none' } }) },
      { name: 'an unsafe memory size', core: core('DEVICE_CHECKED', { machine: { ...MACHINE, memory_bytes: 2 ** 53 } }) },
      { name: 'another schema', core: core('WELCOME', { schema: 'SELKA_CORE_ONBOARDING_V2' }) },
    ];
    const page = await open();
    for (const c of cases) {
      await page.evaluate(() => window.view && window.view.destroy());
      await mount(page, c.core);
      const view = await settled(page, (v) => v.alert !== null);
      assert.equal(view.alert, INVALID, c.name);
      assert.equal(view.role, 'dialog', c.name);
      assert.deepEqual(view.buttons, ['Retry setup status'], c.name);
      assert.equal(await page.evaluate((given) => window.SelkaCoreSetup.valid(given), c.core), false, c.name);
    }
    // The cases differ from a sound answer only where they say.
    assert.equal(await page.evaluate((given) => window.SelkaCoreSetup.valid(given), core('ARRAY_REVIEWED')), true);
  });

  it('words each failure and keeps what was shown; a plan stored before a failed review shows after a retry', async () => {
    const page = await open();
    await mount(page, core('DEVICE_CHECKED'));
    await settled(page, (v) => v.step === 'Step 2 of 4');
    await page.evaluate(() => {
      window.native.fail.configure_array = [{ ok: false, error: 'CORE_ARRAY_INVALID' }];
    });
    await click(page, 'Review this plan');
    let view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.alert, `${HELD_SENTENCE}Review the device names and addresses. Use shorter entries and remove control characters.`);
    await click(page, 'Retry setup status');
    view = await settled(page, (v) => v.step === 'Step 2 of 4');

    // Only the review fails: the plan is stored, the phase moved on.
    await page.evaluate(() => {
      window.native.fail.prepare_bundled = [{ reject: 'Module registry lock failed.' }];
    });
    await click(page, 'Review this plan');
    view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.alert, `${HELD_SENTENCE}Setup could not be checked. Your progress stays held; try again.`);
    await click(page, 'Retry setup status');
    view = await settled(page, (v) => v.step === 'Step 3 of 4');
    assert.deepEqual(view.notes.slice(0, 1), ['Bundled assets have not been verified yet.']);
    assert.deepEqual(view.buttons, ['Refresh machine check', 'Verify bundled modules', 'Accept disclosures (disabled)']);
    assert.equal(await page.getByRole('checkbox').isDisabled(), true);
    await click(page, 'Verify bundled modules');
    view = await settled(page, (v) => v.inventory.length === 2);
    assert.equal(await page.getByRole('checkbox').isDisabled(), false);

    const sentences = [
      ['CORE_PHASE_REQUIRED', 'Setup needs an earlier step. Retry to return to the current step.'],
      ['CORE_STATE_CUSTODY', 'Saved setup could not be safely checked. Setup stays closed until its storage is available.'],
      ['CORE_BUSY', 'Setup could not be checked. Your progress stays held; try again.'],
      ['CORE_BUNDLED_REVIEW_CHANGED', 'Setup could not be checked. Your progress stays held; try again.'],
    ];
    for (const [code, sentence] of sentences) {
      assert.equal(await page.evaluate((given) => window.SelkaCoreSetup.explainError(new Error(given)), code), sentence, code);
    }
  });

  it('refuses a blank device name in the form before anything is sent', async () => {
    const page = await open();
    await mount(page, core('DEVICE_CHECKED', { array: { mode: 'PLAN_REMOTE', devices: [{ kind: 'switch', label: 'desk', address: '' }] } }));
    await settled(page, (v) => v.step === 'Step 2 of 4');
    const before = (await calls(page)).length;
    const cases = [
      { name: 'spaces', label: '   ', expected: 'Device 1 name is required. Enter a short name.' },
      { name: 'too long', label: 'é'.repeat(41), expected: 'Device 1 name is too long. Use a shorter entry.' },
    ];
    for (const c of cases) {
      await page.getByRole('textbox', { name: 'Device label 1' }).fill(c.label);
      await click(page, 'Review this plan');
      const fault = await page.evaluate(() => ({
        message: document.querySelector('.scs-form-error').textContent,
        invalid: document.activeElement.getAttribute('aria-invalid'),
        focused: document.activeElement.getAttribute('aria-label'),
      }));
      assert.deepEqual(fault, { message: c.expected, invalid: 'true', focused: 'Device label 1' }, c.name);
    }
    await page.getByRole('textbox', { name: 'Device label 1' }).fill('desk');
    assert.equal(await page.evaluate(() => document.querySelector('.scs-form-error').hidden), true);
    assert.equal((await calls(page)).length, before);

    // Two more rows, then the first removed: the rest are renumbered and told.
    await click(page, 'Add a device');
    await click(page, 'Add a device');
    await page.getByRole('button', { name: 'Remove device 1' }).click();
    const after = await page.evaluate(() => ({
      said: document.querySelector('.scs-announce').textContent,
      labels: Array.from(document.querySelectorAll('.scs-device-label'), (n) => n.getAttribute('aria-label')),
      focused: document.activeElement.getAttribute('aria-label'),
    }));
    assert.deepEqual(after, { said: 'Device 1 removed. 2 devices remain.', labels: ['Device label 1', 'Device label 2'], focused: 'Device kind 1' });
  });

  it('returns to the held dialog while a later request runs, and sends the completion again but calls onDone once', async () => {
    const page = await open();
    await mount(page, core('COMPLETE'));
    await settled(page, (v) => v.companion);
    await page.evaluate(() => {
      window.native.hold = true;
      window.view.refresh();
    });
    let view = await settled(page, (v) => v.status !== null);
    assert.equal(view.status, 'Checking native setup status…');
    assert.equal(view.role, 'dialog');
    assert.deepEqual(view.held, [true, true, true]);
    await page.evaluate(() => {
      window.native.hold = false;
      window.native.release();
    });
    view = await settled(page, (v) => v.companion);
    assert.deepEqual(view.held, [false, false, false]);
    assert.deepEqual(await page.evaluate(() => [window.done, window.completions]), [['COMPLETE'], 2]);

    // A request failing after completion holds the page again until one succeeds.
    await page.evaluate(() => {
      window.native.fail.status = [{ ok: false }];
      window.view.refresh();
    });
    view = await settled(page, (v) => v.alert !== null);
    assert.equal(view.alert, `${HELD_SENTENCE}Setup could not be checked. Your progress stays held; try again.`);
    assert.deepEqual(view.held, [true, true, true]);
  });

  it('gives the hold back as it found it when destroyed', async () => {
    const cases = [
      { name: 'nothing inert before', before: [false, false, false] },
      { name: 'the stage and pane inert before', before: [false, true, true] },
    ];
    const page = await open();
    for (const c of cases) {
      await page.evaluate((given) => {
        ['body > header', '#stage', '#decision-pane'].forEach((s, i) => {
          document.querySelector(s).inert = given[i];
        });
      }, c.before);
      await mount(page, core('WELCOME'));
      const view = await settled(page, (v) => v.step !== null);
      assert.deepEqual(view.held, [true, true, true], c.name);
      const gone = await page.evaluate(() => {
        window.view.destroy();
        return {
          held: ['body > header', '#stage', '#decision-pane'].map((s) => document.querySelector(s).inert),
          left: document.getElementById('root').children.length,
        };
      });
      assert.deepEqual(gone, { held: c.before, left: 0 }, c.name);
    }
  });

  it('shows the sources only while the workspace is fresh, through the toggle before the connection line', async () => {
    const page = await open({ withModel: true });
    await page.clock.install({ time: new Date('2026-12-14T10:00:00Z') });
    await mount(page, core('COMPLETE'));
    await settled(page, (v) => v.companion);
    const toggle = await page.evaluate(() => {
      const button = document.querySelector('header .scs-sources-toggle');
      return { text: button.textContent, title: button.title, next: button.nextElementSibling.id, expanded: button.getAttribute('aria-expanded') };
    });
    assert.deepEqual(toggle, { text: 'Sources', title: 'Your current sources', next: 'conn', expanded: 'false' });
    const item = (kind, id, extra = {}) => ({ id, kind, title: `${id} title`, status: 'open', source: 'manor', freshness: 'fresh', privacy_class: 'owner', updated_at: 1767258000, ...extra });
    const lists = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
    const workspace = {
      schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-7', availability: 'READY', subscription_id: 'selka-desktop-local-v1',
      stream_seq: 7, journal_seq: 7, policy_version: 'selka-manor/v1', authorization_set_digest: 'ab', counts: { needs_you: 0 }, thread_heads: [],
      life: { home: { ...lists(), todos: [item('todo', 'milk'), item('todo', 'old', { freshness: 'stale' })], projects: [item('project', 'roof')] }, work: lists() },
    };
    await page.evaluate((given) => window.view.updateWorkspace(given), workspace);
    await page.click('header .scs-sources-toggle');
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('.scs-source'), (n) => Array.from(n.children, (c) => c.textContent)));
    assert.deepEqual(await rows(), [
      ['Financial position', 'Financial source unavailable.'],
      ['To-dos', 'milk titlemanor · open'],
      ['Family locations', 'Consent-bound family location source unavailable.'],
      ['Projects', 'roof titlemanor · openProgress not supplied.'],
    ]);
    await page.clock.runFor(15001);
    assert.deepEqual(await rows(), [
      ['Financial position', 'Financial source unavailable.'],
      ['To-dos', 'Current to-do source unavailable.'],
      ['Family locations', 'Consent-bound family location source unavailable.'],
      ['Projects', 'Current project source unavailable.'],
    ]);
    const projected = await page.evaluate(
      (given) => [
        window.SelkaCoreSetup.projectWorkspace(given, 1000, 16001),
        window.SelkaCoreSetup.projectWorkspace(given, 1000, 999),
        window.SelkaCoreSetup.projectWorkspace({ ...given, availability: 'STALE' }, 1000, 1000),
      ],
      workspace,
    );
    for (const answer of projected) assert.deepEqual(answer, { todos: [], projects: [] });
    await page.evaluate(() => window.view.destroy());
    assert.equal(await page.evaluate(() => document.querySelector('.scs-sources-toggle')), null);
  });

  it('hands a message to the conversation and shows its notice', async () => {
    const cases = [
      { name: 'no conversation yet', chat: undefined, status: 'Conversation unavailable. Pair your Manor to continue.', kept: 'Hello there' },
      { name: 'a sent message', chat: 'ok', status: 'Sent 11 characters.', kept: '' },
      { name: 'a failing conversation', chat: 'throws', status: 'conversation closed', kept: 'Hello there' },
    ];
    for (const c of cases) {
      const page = await open();
      await mount(page, core('COMPLETE'), { chat: c.chat });
      await settled(page, (v) => v.companion);
      await page.getByRole('textbox', { name: 'Talk to Selka' }).fill('Hello there');
      await click(page, 'Send through conversation');
      const after = await until(
        () => page.evaluate(() => ({ status: document.querySelector('.scs-status').textContent, kept: document.querySelector('.scs-chat-field').value, disabled: document.querySelector('.scs-chat button').disabled })),
        (v) => v.status !== 'Messages use the existing Manor connection and permission gates.' && !v.disabled,
      );
      assert.deepEqual(after, { status: c.status, kept: c.kept, disabled: false }, c.name);
    }
  });

  it('offers a start only to a reviewed module the registry vouches for, with its widget slot', async () => {
    const row = (id, sha, state, extra = {}) => ({ module_id: id, state, hash_verified: true, module_sha256: sha, ...extra });
    const cases = [
      { name: 'an unreadable list', list: { rows: [] }, lines: ['Local module registry returned an unreadable list.', 'Read module status again'] },
      {
        name: 'a malformed id', list: { modules: [row('Selka.Clocks', SHA_CLOCKS, 'READY')] },
        lines: ['Local module registry returned a duplicate or malformed list.',
          'Clocks', 'Held · the module list reports a duplicate or malformed module identity. No module can be started until the registry reports cleanly.',
          'Weather', 'Held · the module list reports a duplicate or malformed module identity. No module can be started until the registry reports cleanly.',
          'Read module status again'],
      },
      {
        name: 'a duplicate id', list: { modules: [row('selka.clocks', SHA_CLOCKS, 'READY'), row('selka.clocks', SHA_CLOCKS, 'READY')] },
        lines: ['Local module registry returned a duplicate or malformed list.',
          'Clocks', 'Held · the module list reports a duplicate or malformed module identity. No module can be started until the registry reports cleanly.',
          'Weather', 'Held · the module list reports a duplicate or malformed module identity. No module can be started until the registry reports cleanly.',
          'Read module status again'],
      },
      { name: 'a refusal', list: { reject: 'Modules are\u0007 held\n  here' }, lines: ['Local module request was refused: Modules are held here', 'Read module status again'] },
      {
        name: 'each state', list: { modules: [row('selka.clocks', SHA_CLOCKS, 'AVAILABLE'), row('selka.weather', SHA_WEATHER, 'QUIET')] },
        lines: ['Clocks', 'Clocks is installed, verified and off. Starting it is a separate choice.', 'Start Clocks',
          'Weather', 'Weather is quiet. Resuming it is a separate choice.', 'Resume Weather'],
      },
      {
        name: 'held states', list: { modules: [row('selka.clocks', SHA_CLOCKS, 'DISCONNECTED'), row('selka.weather', SHA_WEATHER, 'HOLD')] },
        lines: ['Clocks', 'Held · Clocks is disconnected. Reinstall is not offered from this list.',
          'Weather', 'Held · Weather is held by the system; resolve the hold before starting.'],
      },
      {
        name: 'an unknown state and no row', list: { modules: [row('selka.clocks', SHA_CLOCKS, 'SUMMONED')] },
        lines: ['Clocks', 'Held · unrecognized reported state — Clocks stays held.',
          'Weather', 'Held · the registry reports no row for Weather. Reopen this list to read again.'],
      },
      {
        name: 'another digest, an unverified hash', list: { modules: [row('selka.clocks', SHA_WEATHER, 'AVAILABLE'), row('selka.weather', SHA_WEATHER, 'AVAILABLE', { hash_verified: false })] },
        lines: ['Clocks', 'Held · Clocks does not match its reviewed bundled declaration, so it cannot be started here.',
          'Weather', 'Held · Weather does not match its reviewed bundled declaration, so it cannot be started here.'],
      },
      {
        name: 'running, one slot missing', list: { modules: [row('selka.clocks', SHA_CLOCKS, 'READY'), row('selka.weather', SHA_WEATHER, 'ACTIVE')] },
        removeSlot: 'selka.weather',
        lines: ['Clocks', 'Clocks is ready — observed from the native registry.', 'Clock settings',
          'Weather', 'Weather is active — observed from the native registry.', 'Held · the Weather widget slot is missing; its actual controls cannot be shown safely.'],
      },
    ];
    for (const c of cases) {
      const page = await open();
      if (c.removeSlot) await page.evaluate((id) => document.querySelector(`[data-selka-module-slot="${id}"]`).remove(), c.removeSlot);
      await page.evaluate((given) => {
        window.native.modules = given;
      }, c.list);
      await mount(page, core('COMPLETE'));
      await settled(page, (v) => v.companion);
      await page.click('.scs-modules summary');
      const lines = await until(
        () => page.evaluate(() => Array.from(document.querySelectorAll('.scs-module-list :is(p, h3, button)'), (n) => n.textContent)),
        (v) => v.length > 0 && !v.includes('Reading local module status…'),
      );
      assert.deepEqual(lines, c.lines, c.name);
    }
  });

  it('draws the setup layer and the companion by the window width', async () => {
    const cases = [
      { name: 'setup at 1280 px', width: 1280, stored: core('DEVICE_CHECKED'), expected: { position: 'fixed', zIndex: '1000', columns: 2, facePosition: 'sticky', radius: '22px' } },
      { name: 'setup at 700 px', width: 700, stored: core('DEVICE_CHECKED'), expected: { position: 'fixed', zIndex: '1000', columns: 1, padding: '20px', facePosition: 'static', faceWidth: '160px' } },
      { name: 'companion at 1280 px', width: 1280, stored: core('COMPLETE'), expected: { position: 'relative', zIndex: '5', faceWidth: '36px' } },
      { name: 'companion at 700 px', width: 700, stored: core('COMPLETE'), expected: { position: 'relative', zIndex: '5', faceWidth: '32px' } },
    ];
    const dir = artefactsDir();
    for (const c of cases) {
      const page = await open();
      await page.setViewportSize({ width: c.width, height: 900 });
      await mount(page, c.stored);
      await settled(page, (v) => v.step !== null || v.companion);
      const computed = await styles(page);
      for (const [key, value] of Object.entries(c.expected)) assert.equal(computed[key], value, `${c.name}: ${key}`);
      await page.screenshot({ path: path.join(dir, `${c.name.replace(/ /g, '-')}.png`), fullPage: true });
    }
  });

  it('starts a module, moves its widget slot in and back, and asks the module views to refresh', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.refreshed = 0;
      window.SelkaModuleLifecycle = { refresh: () => { window.refreshed += 1; return Promise.resolve(); } };
      window.native.modules = { modules: [{ module_id: 'selka.clocks', state: 'AVAILABLE', hash_verified: true, module_sha256: 'a'.repeat(64) }] };
    });
    await mount(page, core('COMPLETE', { bundled: [HOST_LIST[0]] }));
    await settled(page, (v) => v.companion);
    await page.click('.scs-modules summary');
    await click(page, 'Start Clocks');
    const started = await until(
      () => page.evaluate(() => ({
        transitions: window.native.transitions,
        refreshed: window.refreshed,
        slotInPanel: document.querySelector('.scs-module-list [data-selka-module-slot="selka.clocks"]') !== null,
        status: document.querySelector('.scs-module-status')?.textContent,
      })),
      (v) => v.slotInPanel,
    );
    assert.deepEqual(started, {
      transitions: [{ moduleId: 'selka.clocks', state: 'READY' }],
      refreshed: 1,
      slotInPanel: true,
      status: 'Clocks is ready — observed from the native registry.',
    });
    await page.click('.scs-modules summary');
    const back = await until(
      () => page.evaluate(() => document.querySelector('#stage > [data-selka-module-slot="selka.clocks"]') !== null),
      (v) => v,
    );
    assert.equal(back, true);
  });
});
