'use strict';
// The module map (selka-module-skyweave.js and its sheet) in Chromium, mounted into a
// container of a page of its own with a fake command call and event subscription,
// under Playwright's clock: the lane feed's limits and sweep, a change of hub source,
// hub and registry text shown as text, refreshes one behind the other, what is drawn
// (cards, stages, circuits, the one-column step, held and dashed shapes, stillness)
// and a dispose that leaves nothing running.

const assert = require('node:assert/strict');
const path = require('node:path');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { holdPageClockAt } = require('../lib/page-clock.js');
const { until } = require('../lib/poll.js');
const { laneId, moduleList, moduleRow, workEvent } = require('../lib/module-map-fixture.js');

const START = new Date('2026-12-14T10:00:00Z').getTime();
const SWEEP_MS = 1000;
const HOSTILE = '<img src=x onerror=alert(1)>';
const PAGE = '<!doctype html><html lang="en"><body><main id="host"></main></body></html>';

const list = moduleList;
const clocks = (extra) => moduleRow('selka.clocks', 'a', extra);
const weather = (extra) => moduleRow('selka.weather', 'b', { module_version: '1.2.1', state: 'BOUND', permissions_bound: false, health: 'STOPPED', ...extra });
const work = workEvent;

// Puts the map's page up under a paused clock, with the fakes the map is given:
// `window.skyAnswer` answers the list (an Error-like {reject} rejects with its value),
// `window.skyHold` keeps calls open in `window.skyPending` until the test lets them
// go, `window.skyListenFails` refuses the subscription.
async function openPage(browser, { width = 1400 } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize({ width, height: 1000 });
  await holdPageClockAt(page, START + 1000);
  await page.setContent(PAGE);
  await page.addStyleTag({ path: path.join(uiDir(), 'selka-module-skyweave.css') });
  await page.addScriptTag({ path: path.join(uiDir(), 'selka-module-skyweave.js') });
  await page.evaluate(() => {
    window.skyCalls = [];
    window.skyPending = [];
    window.skyHold = false;
    window.skyListenFails = false;
    window.skyHandlers = [];
    window.skyUnlistened = 0;
    window.skyIntervals = { set: [], cleared: [] };
    const setInterval = window.setInterval.bind(window);
    const clearInterval = window.clearInterval.bind(window);
    window.setInterval = (fn, ms) => {
      const id = setInterval(fn, ms);
      window.skyIntervals.set.push(id);
      return id;
    };
    window.clearInterval = (id) => {
      window.skyIntervals.cleared.push(id);
      clearInterval(id);
    };
    window.skyInvoke = (name, args) => {
      window.skyCalls.push({ name, args });
      const answer = () => {
        const given = window.skyAnswer;
        if (given && given.reject !== undefined) return Promise.reject(given.reject);
        return Promise.resolve(structuredClone(given));
      };
      if (!window.skyHold) return answer();
      return new Promise((resolve) => window.skyPending.push(() => resolve(answer())));
    };
    window.skyListen = (event, handler) => {
      if (window.skyListenFails) return Promise.reject(new Error('no events here'));
      window.skyHandlers.push({ event, handler });
      return Promise.resolve(() => {
        window.skyUnlistened += 1;
      });
    };
  });
  return page;
}

async function mount(page, answer, options = {}) {
  await page.evaluate(
    async ([given, motion]) => {
      window.skyAnswer = given;
      const host = document.getElementById('host');
      window.sky = window.SelkaModuleSkyweave.mount(host, { invoke: window.skyInvoke, listen: window.skyListen, motion });
      await window.sky.ready;
    },
    [answer, options.motion],
  );
}

const feed = (page, event) => page.evaluate((given) => window.sky.feedAccepted(given), event);
const lanes = (page) => page.evaluate(() => window.sky.snapshot().lanes);

// What the map shows, read from its DOM.
const shown = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('#host .selka-module-skyweave');
    if (!view) return null;
    const text = (node, selector) => node.querySelector(selector)?.textContent ?? null;
    return {
      status: text(view, '.skw-status-line'),
      statusNote: text(view, '.skw-status-note'),
      refreshDisabled: view.querySelector('.skw-refresh').disabled,
      empty: Array.from(view.querySelectorAll('.skw-empty'), (node) => node.textContent),
      cards: Array.from(view.querySelectorAll('.skw-card'), (card) => ({
        id: card.dataset.moduleId,
        name: text(card, '.skw-card-name'),
        state: text(card, '.skw-card-state'),
        claim: text(card, '.skw-card-claim'),
        facts: text(card, '.skw-card-facts'),
        side: card.dataset.side,
        border: getComputedStyle(card).borderTopStyle,
      })),
      circuits: Array.from(view.querySelectorAll('.skw-circuit'), (node) => node.dataset.moduleId),
      source: text(view, '.skw-source'),
      lanes: Array.from(view.querySelectorAll('.skw-lane'), (lane) => ({
        state: lane.dataset.state,
        lines: Array.from(lane.children, (line) => line.textContent),
        border: getComputedStyle(lane).borderTopStyle,
      })),
      motion: view.dataset.motion,
    };
  });

describe('the module map', () => {
  let browser;
  const pages = [];
  const pageErrors = [];
  const dialogs = [];

  before(async () => {
    browser = await launchBrowser({ viewport: { width: 1400, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(dialogs, []);
  });

  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });

  async function open(options) {
    const page = await openPage(browser, options);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    pages.push(page);
    return page;
  }

  async function withSource(answer = list()) {
    const page = await open();
    await mount(page, answer);
    await page.evaluate(() => window.sky.setSource('manor-local'));
    return page;
  }

  it('refuses a mount without a container', async () => {
    const page = await open();
    const cases = [
      { name: 'nothing', target: 'null' },
      { name: 'a text node', target: 'text' },
      { name: 'a selector string', target: 'selector' },
    ];
    for (const c of cases) {
      const thrown = await page.evaluate((target) => {
        const given = target === 'text' ? document.createTextNode('x') : target === 'selector' ? '#host' : null;
        try {
          window.SelkaModuleSkyweave.mount(given, { invoke: window.skyInvoke, listen: window.skyListen });
          return null;
        } catch (error) {
          return error.message;
        }
      }, c.target);
      assert.equal(thrown, 'Skyweave container unavailable', c.name);
    }
  });

  it('draws the header, the status count, the cards around the awareness box and their evidence', async () => {
    const page = await open();
    await mount(page, list(clocks(), weather(), moduleRow('selka.notes', 'c', { state: 'AVAILABLE', health: 'AVAILABLE', hash_verified: false, permissions_bound: false })));
    const view = await shown(page);
    const header = await page.evaluate(() => Array.from(document.querySelectorAll('#host .skw-header p, #host .skw-header h2, #host .skw-header button'), (n) => n.textContent));
    assert.deepEqual(header, [
      'Your capability skyweave',
      'One awareness. Added abilities.',
      'Modules and local execution lanes follow native registry and admitted Manor evidence.',
      'Refresh modules',
      'Show learning notes',
    ]);
    assert.equal(view.status, 'Native module observations · 3 modules');
    assert.deepEqual(view.cards, [
      { id: 'selka.clocks', name: 'clocks', state: 'Ready', claim: 'Verified package · bound permissions · running health', facts: 'Version 1.0.0 · Declared authority NONE', side: 'left', border: 'solid' },
      { id: 'selka.weather', name: 'weather', state: 'Bound', claim: 'Native lifecycle observation; no active connection claimed', facts: 'Version 1.2.1 · Declared authority NONE', side: 'right', border: 'solid' },
      { id: 'selka.notes', name: 'notes', state: 'Available', claim: 'Native lifecycle observation; no active connection claimed', facts: 'Version 1.0.0 · Declared authority NONE', side: 'left', border: 'solid' },
    ]);
    assert.deepEqual(view.circuits, ['selka.clocks']);
    const layout = await page.evaluate(() => {
      const box = document.querySelector('#host .skw-awareness');
      const cards = Array.from(document.querySelectorAll('#host .skw-card'), (card) => {
        const style = getComputedStyle(card);
        return `${style.gridColumnStart}/${style.gridRowStart}`;
      });
      return { box: Array.from(box.children, (n) => n.textContent).slice(0, 3), rowEnd: getComputedStyle(box).gridRowEnd, cards };
    });
    assert.deepEqual(layout, { box: ['SELKA AWARENESS', 'Selka', 'Continuous awareness'], rowEnd: 'span 2', cards: ['1/1', '3/1', '1/2'] });

    // Three straight segments: from the box's side facing the card at its middle, to
    // halfway, to the card's middle height, into the card.
    const geometry = await page.evaluate(() => {
      const box = document.querySelector('#host .skw-awareness');
      const card = document.querySelector('#host .skw-card[data-module-id="selka.clocks"]');
      const d = document.querySelector('#host .skw-circuit').getAttribute('d');
      const numbers = d.match(/-?\d+(\.\d+)?/g).map(Number);
      return {
        commands: d.replace(/[-\d. ]/g, ''),
        numbers,
        want: [box.offsetLeft, box.offsetTop + box.offsetHeight / 2, card.offsetLeft + card.offsetWidth, card.offsetTop + card.offsetHeight / 2],
      };
    });
    assert.equal(geometry.commands, 'MLLL');
    const [x0, y0, x1, y1, x2, y2, x3, y3] = geometry.numbers;
    const [boxX, boxY, cardX, cardY] = geometry.want;
    const near = (a, b) => Math.abs(a - b) <= 0.1;
    assert.ok(near(x0, boxX) && near(y0, boxY), `starts at the box: ${geometry.numbers}`);
    assert.ok(near(y1, y0) && near(x1, (boxX + cardX) / 2), `across to halfway: ${geometry.numbers}`);
    assert.ok(near(x2, x1) && near(y2, cardY), `to the card's height: ${geometry.numbers}`);
    assert.ok(near(y3, y2) && near(x3, cardX), `into the card: ${geometry.numbers}`);

    // The stages stay open across a redraw.
    await page.click('#host .skw-card[data-module-id="selka.clocks"] summary');
    await page.evaluate(() => window.sky.refresh());
    const stagesShown = await page.evaluate(() => {
      const details = document.querySelector('#host .skw-card[data-module-id="selka.clocks"] details');
      return { open: details.open, stages: Array.from(details.querySelectorAll('.skw-stage'), (s) => `${s.dataset.stage} ${s.dataset.status}`) };
    });
    assert.equal(stagesShown.open, true);
    assert.deepEqual(stagesShown.stages, [
      'M00 NOT_OBSERVED', 'M01 UNAVAILABLE', 'M02 OBSERVED', 'M03 NOT_OBSERVED', 'M04 OBSERVED', 'M05 UNAVAILABLE',
      'M06 UNAVAILABLE', 'M07 OBSERVED', 'M08 NOT_OBSERVED', 'M09 NOT_OBSERVED', 'M10 NOT_OBSERVED',
    ]);
    // A redraw that comes before the details' toggle event (in the click's own task)
    // keeps the owner's choice too, closing as well as opening.
    for (const want of [false, true]) {
      const open = await page.evaluate(async () => {
        document.querySelector('#host .skw-card[data-module-id="selka.clocks"] summary').click();
        await window.sky.refresh();
        return document.querySelector('#host .skw-card[data-module-id="selka.clocks"] details').open;
      });
      assert.equal(open, want, `redrawn in the click's task, the evidence is ${want ? 'open' : 'closed'}`);
    }

    await page.click('#host .skw-notes-toggle');
    const notes = await page.evaluate(() => ({
      button: document.querySelector('#host .skw-notes-toggle').textContent,
      lines: Array.from(document.querySelectorAll('#host .skw-notes > *'), (n) => n.textContent),
    }));
    assert.equal(notes.button, 'Hide learning notes');
    assert.equal(notes.lines[0], 'Do you know what just happened?');
    assert.equal(notes.lines.length, 3);
  });

  it('holds a module the registry cannot fully vouch for, dashed and without a circuit', async () => {
    const cases = [
      { name: 'recovery required', row: clocks({ health: 'RECOVERY_REQUIRED' }), claim: 'Verification, permission binding or health is incomplete' },
      { name: 'setup incomplete', row: clocks({ state: 'HOLD', hold_reason: 'CORE_SETUP_INCOMPLETE', permissions_bound: false }), claim: 'CORE_SETUP_INCOMPLETE' },
    ];
    for (const c of cases) {
      const page = await open();
      await mount(page, list(c.row));
      const view = await shown(page);
      assert.deepEqual([view.cards[0].state, view.cards[0].claim, view.cards[0].border], ['Hold', c.claim, 'dashed'], c.name);
      assert.deepEqual(view.circuits, [], c.name);
    }
  });

  it('says what failed: a list it cannot trust, a refused call, events it cannot follow', async () => {
    const cases = [
      { name: 'a repeated id', answer: list(clocks(), clocks()), status: 'Module registry identity is invalid', empty: 'Module connections unavailable.' },
      { name: 'no list', answer: { schema: 'SELKA_SKYWEAVE_REGISTRY_V1' }, status: 'Module registry unavailable', empty: 'Module connections unavailable.' },
      { name: 'a refusal', answer: { reject: 'Modules are available only in the main Selka window.' }, status: 'Modules are available only in the main Selka window.', empty: 'Module connections unavailable.' },
      { name: 'a refusal without words', answer: { reject: null }, status: 'Module registry unavailable', empty: 'Module connections unavailable.' },
      { name: 'an empty registry', answer: list(), status: 'Native module observations · 0 modules', empty: 'No native modules reported.' },
      { name: 'one module', answer: list(clocks()), status: 'Native module observations · 1 module', empty: null },
    ];
    for (const c of cases) {
      const page = await open();
      await mount(page, c.answer);
      const view = await shown(page);
      assert.equal(view.status, c.status, c.name);
      assert.equal(view.empty.includes(c.empty), c.empty !== null, c.name);
      assert.equal(view.statusNote, null, c.name);
    }
    const page = await open();
    await page.evaluate(() => {
      window.skyListenFails = true;
    });
    await mount(page, list(clocks()));
    const view = await shown(page);
    assert.equal(view.status, 'Native module observations · 1 module');
    assert.equal(view.statusNote, 'Native module events unavailable; refresh manually.');

    // Given neither a command call nor a subscription, it says so and reaches for no other.
    const bare = await open();
    await bare.evaluate(() => window.SelkaModuleSkyweave.mount(document.getElementById('host'), null).ready);
    const unreached = await shown(bare);
    assert.deepEqual([unreached.status, unreached.statusNote], ['Module registry unavailable', 'Native module events unavailable; refresh manually.']);
  });

  it('queues refreshes one behind the other and refreshes on the change event', async () => {
    const page = await open();
    await mount(page, list(weather()));
    assert.deepEqual(await page.evaluate(() => window.skyHandlers.map((h) => h.event)), ['selka-modules-changed']);
    await page.evaluate(() => {
      window.skyHold = true;
      window.skyAnswer = { schema: 'SELKA_SKYWEAVE_REGISTRY_V1', modules: [] };
      window.sky.refresh();
      window.skyHandlers[0].handler({ event: 'selka-modules-changed', payload: null });
    });
    await until(() => page.evaluate(() => window.skyPending.length), (n) => n === 1);
    assert.equal(await page.evaluate(() => window.skyCalls.length), 2, 'one call in flight after the first');
    let view = await shown(page);
    assert.deepEqual([view.status, view.refreshDisabled], ['Reading native module registry…', true]);

    await page.evaluate(() => window.skyPending.shift()());
    await until(() => page.evaluate(() => window.skyCalls.length), (n) => n === 3);
    assert.equal(await page.evaluate(() => window.skyPending.length), 1, 'the second starts only after the first');
    view = await shown(page);
    assert.equal(view.status, 'Reading native module registry…');

    await page.evaluate(() => {
      window.skyPending.shift()();
      return window.sky.whenIdle();
    });
    view = await shown(page);
    assert.deepEqual([view.status, view.refreshDisabled], ['Native module observations · 0 modules', false]);
    assert.deepEqual(await page.evaluate(() => window.skyCalls.map((call) => [call.name, call.args])), [
      ['selka_modules_list', {}],
      ['selka_modules_list', {}],
      ['selka_modules_list', {}],
    ]);
  });

  it('draws a changed module circuit dashed for its transition window, and still while motion is unwelcome', async () => {
    const page = await open();
    await mount(page, list(clocks({ state: 'BOUND', permissions_bound: false, health: 'STOPPED' })));
    await page.evaluate(() => {
      window.skyAnswer.modules[0] = { ...window.skyAnswer.modules[0], state: 'READY', permissions_bound: true, health: 'RUNNING' };
      return window.sky.refresh();
    });
    const during = await page.evaluate(() => {
      const path = document.querySelector('#host .skw-circuit');
      const style = getComputedStyle(path);
      return { transition: path.classList.contains('is-transition'), dash: style.strokeDasharray, animation: style.animationName, until: window.sky.snapshot().modules[0].transitionUntil - Date.now() };
    });
    assert.deepEqual(during, { transition: true, dash: '6px, 6px', animation: 'skw-signal-draw', until: 1200 });
    await page.clock.runFor(3 * SWEEP_MS);
    const afterwards = await page.evaluate(() => ({
      transition: document.querySelector('#host .skw-circuit').classList.contains('is-transition'),
      until: window.sky.snapshot().modules[0].transitionUntil,
    }));
    assert.deepEqual(afterwards, { transition: false, until: 0 });

    const motionCases = [
      { name: 'calm by default', act: () => {}, motion: 'calm' },
      { name: 'the option', act: () => window.sky.setMotion('still'), motion: 'still' },
      { name: 'back to calm', act: () => window.sky.setMotion('calm'), motion: 'calm' },
      { name: 'an unknown value is ignored', act: () => window.sky.setMotion('wild'), motion: 'calm' },
    ];
    for (const c of motionCases) {
      await page.evaluate(c.act);
      assert.equal((await shown(page)).motion, c.motion, c.name);
    }
    // The preference's change event arrives in a task of its own.
    const motionOnceSettled = (want) => until(async () => (await shown(page)).motion, (motion) => motion === want);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal(await motionOnceSettled('still'), 'still', 'the reduced-motion wish');
    const stillTransition = await page.evaluate(async () => {
      window.skyAnswer.modules[0].state = 'ACTIVE';
      await window.sky.refresh();
      const path = document.querySelector('#host .skw-circuit');
      return { transition: path.classList.contains('is-transition'), animation: getComputedStyle(path).animationName };
    });
    assert.deepEqual(stillTransition, { transition: true, animation: 'none' }, 'a transition drawn still');
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal(await motionOnceSettled('calm'), 'calm', 'the wish withdrawn');
  });

  it('becomes one column without circuits at 660px or less', async () => {
    const cases = [
      { name: '661px', width: 661, columns: 3, circuits: 1 },
      { name: '660px', width: 660, columns: 1, circuits: 0 },
      { name: '420px', width: 420, columns: 1, circuits: 0 },
    ];
    for (const c of cases) {
      const page = await open();
      await page.evaluate((width) => {
        document.body.style.margin = '0';
        document.getElementById('host').style.width = `${width}px`;
      }, c.width);
      await mount(page, list(clocks(), weather()));
      const seen = await page.evaluate(() => ({
        columns: getComputedStyle(document.querySelector('#host .skw-map')).gridTemplateColumns.split(' ').length,
        circuits: document.querySelectorAll('#host .skw-circuit').length,
        svg: getComputedStyle(document.querySelector('#host .skw-circuits')).display,
      }));
      assert.deepEqual([seen.columns, seen.circuits, seen.svg === 'none'], [c.columns, c.circuits, c.circuits === 0], c.name);
    }
  });

  it('takes lanes only from a set source, a rising sequence and a STARTED for a new id', async () => {
    const page = await open();
    await mount(page, list());
    assert.equal(await feed(page, work(1, 'op-1', 'STARTED')), false, 'no source');
    await page.evaluate(() => window.sky.setSource('manor-local'));
    const steps = [
      { name: 'a start', event: work(2, 'op-1', 'STARTED'), taken: true },
      { name: 'progress for a lane never started', event: work(3, 'op-9', 'PROGRESS'), taken: false },
      { name: 'a sequence equal to the last', event: work(2, 'op-2', 'STARTED'), taken: false },
      { name: 'a sequence below the last', event: work(1, 'op-3', 'STARTED'), taken: false },
      { name: 'a second start of a current lane', event: work(4, 'op-1', 'STARTED'), taken: false },
      { name: 'progress', event: work(5, 'op-1', 'PROGRESS'), taken: true },
      { name: 'an event that is no agent task', event: work(6, 'op-4', 'STARTED', { actor: { kind: 'AGENT', id: 'selka' } }), taken: false },
      { name: 'success', event: work(7, 'op-1', 'SUCCEEDED'), taken: true },
      { name: 'progress after the end', event: work(8, 'op-1', 'PROGRESS'), taken: false },
    ];
    for (const step of steps) assert.equal(await feed(page, step.event), step.taken, step.name);
    assert.deepEqual(
      (await lanes(page)).map((lane) => [lane.id, lane.seq, lane.state]),
      [[laneId('op-1'), 7, 'SUCCEEDED']],
    );
    // A closed id cannot start again, even once it has retired.
    await page.clock.runFor(3 * SWEEP_MS);
    assert.deepEqual(await lanes(page), []);
    assert.equal(await feed(page, work(9, 'op-1', 'STARTED')), false, 'a start of a closed id');
  });

  it('ignores the 65th new lane', async () => {
    const page = await withSource();
    const taken = await page.evaluate((events) => events.map((event) => window.sky.feedAccepted(event)), Array.from({ length: 65 }, (_, i) => work(i + 1, `op-${i + 1}`, 'STARTED')));
    assert.equal(taken.filter(Boolean).length, 64);
    assert.equal(taken[64], false);
    const current = await lanes(page);
    assert.equal(current.length, 64);
    assert.equal(current.some((lane) => lane.id === laneId('op-65')), false);
    // One that ends makes room only once it has retired.
    assert.equal(await feed(page, work(66, 'op-1', 'FAILED', { reason_code: 'X' })), true);
    assert.equal(await feed(page, work(67, 'op-65', 'STARTED')), false, 'the ended lane still counts');
    await page.clock.runFor(3 * SWEEP_MS);
    assert.equal(await feed(page, work(68, 'op-65', 'STARTED')), true, 'room after it retired');
  });

  it('retires a terminal lane 1.8 s after it was last seen and marks a silent running lane stale', async () => {
    const page = await withSource();
    await feed(page, work(1, 'op-done', 'STARTED'));
    await feed(page, work(2, 'op-quiet', 'STARTED'));
    await feed(page, work(3, 'op-done', 'CANCELLED'));
    const states = async () => Object.fromEntries((await lanes(page)).map((lane) => [JSON.parse(lane.id)[2], lane.state]));
    const timeline = [
      { name: 'at once', advance: 0, want: { 'op-done': 'CANCELLED', 'op-quiet': 'RUNNING' } },
      { name: 'after 1.7 s', advance: 1700, want: { 'op-done': 'CANCELLED', 'op-quiet': 'RUNNING' } },
      { name: 'after 2.8 s', advance: 1100, want: { 'op-quiet': 'RUNNING' } },
      { name: 'after 29.9 s', advance: 27100, want: { 'op-quiet': 'RUNNING' } },
      { name: 'after 31 s', advance: 1100, want: { 'op-quiet': 'STALE' } },
    ];
    for (const step of timeline) {
      await page.clock.runFor(step.advance);
      assert.deepEqual(await states(), step.want, step.name);
    }
    const view = await shown(page);
    assert.deepEqual([view.lanes[0].state, view.lanes[0].border], ['STALE', 'dashed']);
    assert.equal(view.lanes[0].lines[1], 'Stale');
    // News brings a stale lane back.
    assert.equal(await feed(page, work(4, 'op-quiet', 'PROGRESS')), true);
    assert.deepEqual(await states(), { 'op-quiet': 'RUNNING' });
  });

  it('pauses running lanes for an approval and waits for news after the decision', async () => {
    const page = await withSource();
    await feed(page, work(1, 'op-1', 'STARTED'));
    const approval = (seq, type) => ({ stream_seq: seq, type });
    const steps = [
      { name: 'waiting for the owner', event: approval(2, 'selka.waiting_human'), taken: true, state: 'PAUSED_APPROVAL', motion: 'still' },
      { name: 'an old approval', event: approval(2, 'quarry.proposal.created'), taken: false, state: 'PAUSED_APPROVAL', motion: 'still' },
      { name: 'a proposal', event: approval(3, 'quarry.proposal.created'), taken: true, state: 'PAUSED_APPROVAL', motion: 'still' },
      { name: 'the decision', event: approval(4, 'quarry.decision.committed'), taken: true, state: 'AWAITING_UPDATE', motion: 'calm' },
      { name: 'news', event: work(5, 'op-1', 'PROGRESS'), taken: true, state: 'RUNNING', motion: 'calm' },
    ];
    for (const step of steps) {
      assert.equal(await feed(page, step.event), step.taken, step.name);
      const view = await shown(page);
      assert.deepEqual([view.lanes[0].state, view.motion], [step.state, step.motion], step.name);
      assert.equal(view.lanes[0].border, step.state === 'RUNNING' ? 'solid' : 'dashed', step.name);
    }
    // A lane that starts while an approval is pending is paused from the start.
    await feed(page, approval(6, 'selka.waiting_human'));
    await feed(page, work(7, 'op-2', 'STARTED'));
    assert.deepEqual((await lanes(page)).map((lane) => lane.state), ['PAUSED_APPROVAL', 'PAUSED_APPROVAL']);
  });

  it('clears every lane at once when the hub source changes', async () => {
    const page = await withSource();
    await feed(page, work(10, 'op-1', 'STARTED'));
    await feed(page, work(11, 'op-2', 'STARTED'));
    await feed(page, work(12, 'op-2', 'SUCCEEDED'));
    const cases = [
      { name: 'the same source again', source: 'manor-local', lanes: 2, text: 'Admitted Manor source available' },
      { name: 'another source', source: 'manor-other', lanes: 0, text: 'Admitted Manor source available' },
    ];
    for (const c of cases) {
      await page.evaluate((source) => window.sky.setSource(source), c.source);
      const view = await shown(page);
      assert.deepEqual([view.lanes.length, view.source], [c.lanes, c.text], c.name);
    }
    // The closed ids and the sequence went with it: the same events count again.
    assert.equal(await feed(page, work(10, 'op-2', 'STARTED')), true, 'a closed id of the old source');
    await page.evaluate(() => window.sky.setSource(''));
    const view = await shown(page);
    assert.deepEqual([view.lanes.length, view.source, view.empty.includes('No admitted helper lanes.')], [0, 'Manor source unavailable · execution lanes cleared', true]);
    assert.deepEqual(await page.evaluate(() => window.sky.snapshot().source), null);
    assert.equal(await feed(page, work(11, 'op-3', 'STARTED')), false, 'no source, no lane');
  });

  it('shows hub and registry text as text', async () => {
    const page = await open();
    await mount(page, list(clocks({ state: 'HOLD', hold_reason: HOSTILE, permissions_bound: false }, {}), weather({ module_version: HOSTILE, manifest: undefined })));
    await page.evaluate(() => window.sky.setSource('manor-local'));
    await feed(page, work(1, 'op-1', 'STARTED', { actor: { kind: 'AGENT', id: HOSTILE }, verb: HOSTILE, parent_operation_id: HOSTILE, receipt_ref: HOSTILE, operation_id: HOSTILE }));
    const view = await shown(page);
    assert.equal(view.cards[0].claim, HOSTILE);
    assert.equal(view.cards[1].facts, `Version ${HOSTILE} · Declared authority UNKNOWN`);
    assert.deepEqual(view.lanes[0].lines, [
      `${HOSTILE} · ${HOSTILE.toLowerCase()}`,
      'Running',
      'Task state · STARTED',
      'Role unavailable · Runtime unavailable',
      `Parent ${HOSTILE}`,
      `Receipt reference · ${HOSTILE}`,
      'Temporary lane · retained only while this Manor source is available',
    ]);
    const found = await page.evaluate(() => ({
      images: document.querySelectorAll('#host img').length,
      skipped: Array.from(document.querySelectorAll('#host [data-i18n-skip]'), (n) => n.textContent).filter((t) => t.includes('<img')).length,
    }));
    assert.deepEqual(found, { images: 0, skipped: 5 });
  });

  it('leaves the container empty and nothing running after dispose', async () => {
    const page = await withSource(list(clocks()));
    await feed(page, work(1, 'op-1', 'STARTED'));
    await feed(page, work(2, 'op-1', 'SUCCEEDED'));
    const before = await page.evaluate(() => ({ intervals: window.skyIntervals.set.slice(), children: document.getElementById('host').childElementCount }));
    assert.deepEqual([before.intervals.length, before.children], [1, 1]);
    await page.evaluate(() => window.sky.dispose());
    const afterwards = await page.evaluate(() => ({
      children: document.getElementById('host').childNodes.length,
      cleared: window.skyIntervals.cleared.slice(),
      unlistened: window.skyUnlistened,
    }));
    assert.deepEqual(afterwards, { children: 0, cleared: before.intervals, unlistened: 1 });
    // Nothing comes back: no sweep draws, no late refresh, no fed event.
    await page.evaluate(() => {
      window.sky.refresh();
      window.sky.feedAccepted({ stream_seq: 3, type: 'selka.waiting_human' });
    });
    await page.clock.runFor(5 * SWEEP_MS);
    assert.equal(await page.evaluate(() => document.getElementById('host').childNodes.length), 0);
    // The snapshot still tells what it last held, and a new mount starts afresh.
    await mount(page, list(clocks()));
    assert.equal((await shown(page)).cards.length, 1);
  });
});
