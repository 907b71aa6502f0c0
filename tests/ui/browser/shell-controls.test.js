'use strict';
// The page's shell controls and shared controls on the real main page in Chromium:
// the owner stop (Playwright's clock for the one-second hold), the keyboard shortcuts,
// the pane handles, the folding left pane, the glass slider, the wordmark, the calm
// marker and the board mounter.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { uiDir } = require('../lib/load-script.js');
const { showView } = require('../lib/main-page.js');
const { until } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { reject, startHarness } = require('../harness');

const NOT_INSTALLED = 'STOP SWITCH NOT INSTALLED';
const IDLE = 'HOLD TO STOP SELKA';
const FAILED = 'Stop not confirmed. Use desktop STOP SELKA or the physical switch. ';

describe('shell controls on the main page', () => {
  let harness;
  let browser;
  const pageErrors = [];
  let stop = { ready: () => false, kill: () => ({ confirmed: true, route: 'app' }) };

  before(async () => {
    // The cockpit's script takes the realm's columns over, and the geometry script sets
    // the width regime from the window; these tests set both marks by hand where they
    // want them, so the server answers the two scripts empty (each has tests of its
    // own). Every case loads the same page: its files may be cached, so the browser
    // compiles their code once.
    harness = await startHarness({
      commands: {
        ormin_kill_ready: () => stop.ready(),
        ormin_kill: () => stop.kill(),
      },
      replace: { '/selka-cockpit.js': '', '/wide-workspace.js': '' },
      cache: true,
    });
    browser = await launchBrowser({ viewport: { width: 1400, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  async function open({ clock = false, storage = null, query = '' } = {}) {
    // The clock would stay with the browser for every later page (lib/browser.js):
    // a page under it gets a browser of its own.
    const page = clock ? await browser.newPageAlone() : await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    if (clock) await page.clock.install();
    // Pages of one browser share local storage: each starts from exactly what it is given.
    await page.addInitScript((entries) => {
      // In the top document only: the same-origin face frame, loaded later, must not
      // wipe what the page has stored by then.
      if (window.top !== window) return;
      localStorage.clear();
      entries.forEach(([k, v]) => localStorage.setItem(k, v));
    }, Object.entries(storage || {}));
    await harness.attach(page);
    await page.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    // The page controller shows its first view after its own start; a view the test
    // shows must come after that.
    await page.waitForFunction(() => Boolean(document.body.dataset.selkaView));
    if (clock) await holdPageClock(page);
    return page;
  }

  const killButton = (page) =>
    page.evaluate(() => {
      const button = document.getElementById('selka-kill');
      return {
        text: button.textContent,
        disabled: button.disabled,
        installed: button.getAttribute('data-installed'),
        arming: button.getAttribute('data-arming'),
        title: button.title,
        status: document.getElementById('selka-kill-status').textContent,
      };
    });
  const press = (page, type, init = {}) =>
    page.evaluate(
      ([name, options]) => {
        const button = document.getElementById('selka-kill');
        const event = name.startsWith('pointer') ? new PointerEvent(name, { button: 0, bubbles: true, ...options }) : new KeyboardEvent(name, { bubbles: true, cancelable: true, ...options });
        button.dispatchEvent(event);
      },
      [type, init]
    );
  const kills = () => harness.calls.filter((call) => call.command === 'ormin_kill').length;

  it('stays not installed unless the shell answers exactly true', async () => {
    const cases = [
      ['false, as this platform answers', () => false],
      ['the text "true"', () => 'true'],
      ['a rejection', () => {
        throw reject('no route');
      }],
      ['an object', () => ({ ready: true })],
    ];
    for (const [name, ready] of cases) {
      stop = { ready, kill: () => ({ confirmed: true }) };
      const page = await open();
      const state = await until(() => killButton(page), (s) => s.installed !== null);
      assert.deepEqual(
        [state.text, state.disabled, state.installed, state.title],
        // The page in English shows the plain-speech rewrite: no "kill kit" reaches the owner.
        [NOT_INSTALLED, true, 'false', 'The stop switch is not installed on this computer yet. Until it is, this button does nothing, so it is off.'],
        name
      );
      await page.close();
    }
  });

  it('stops only after a one-second hold, once, and reports the outcome', async () => {
    let release;
    stop = { ready: () => true, kill: () => new Promise((resolve) => (release = resolve)) };
    const page = await open({ clock: true });
    await until(() => killButton(page), (s) => s.installed === 'true');
    harness.calls.length = 0;

    await press(page, 'pointerdown');
    await page.clock.runFor(999);
    await press(page, 'pointerup');
    await page.clock.runFor(2000);
    assert.equal(kills(), 0, 'released at 999 ms');

    await press(page, 'pointerdown');
    assert.equal((await killButton(page)).arming, 'true');
    await page.clock.runFor(1000);
    await until(kills, (n) => n === 1);
    let state = await killButton(page);
    assert.deepEqual([state.text, state.disabled, state.status], ['STOPPING…', true, 'Stopping local Selka…']);

    // Busy: a second hold and an auto-repeating Space start nothing.
    await press(page, 'pointerdown');
    await press(page, 'keydown', { key: ' ' });
    await press(page, 'keydown', { key: ' ', repeat: true });
    await page.clock.runFor(3000);
    assert.equal(kills(), 1);

    release({ confirmed: true, route: 'app' });
    state = await until(() => killButton(page), (s) => !s.disabled);
    assert.deepEqual(
      [state.text, state.status],
      [IDLE, 'Last stop completed. Hold again whenever needed. Starting again needs the owner’s signed permission.']
    );

    // Space held with auto-repeat keeps one timer: released before a second, nothing.
    await press(page, 'keydown', { key: ' ' });
    await page.clock.runFor(600);
    await press(page, 'keydown', { key: ' ', repeat: true });
    await page.clock.runFor(399);
    await press(page, 'keyup', { key: ' ' });
    await page.clock.runFor(2000);
    assert.equal(kills(), 1);
    await page.close();
  });

  it('shows both failure forms', async () => {
    const cases = [
      ['a rejected text', () => {
        throw reject('Local stop route requires Linux systemd.');
      }, 'Local stop route requires Linux systemd.'],
      ['an unconfirmed result', () => ({ confirmed: 'true' }), 'Error: No confirmed result from the native stop route.'],
    ];
    for (const [name, kill, detail] of cases) {
      stop = { ready: () => true, kill };
      const page = await open({ clock: true });
      await until(() => killButton(page), (s) => s.installed === 'true');
      await press(page, 'keydown', { key: 'Enter' });
      await page.clock.runFor(1000);
      const state = await until(() => killButton(page), (s) => s.status.startsWith(FAILED));
      assert.deepEqual([state.text, state.disabled, state.status], [IDLE, false, FAILED + detail], name);
      await page.close();
    }
  });

  it('in preview sends nothing and says so', async () => {
    stop = { ready: () => false, kill: () => ({ confirmed: true }) };
    harness.calls.length = 0;
    const page = await open({ clock: true, query: '?preview=1' });
    await until(() => killButton(page), (s) => s.installed === 'true');
    await press(page, 'pointerdown');
    await page.clock.runFor(1000);
    const state = await until(() => killButton(page), (s) => s.status.startsWith(FAILED));
    assert.equal(state.status, `${FAILED}Error: Preview: no stop command was sent.`);
    assert.equal(harness.calls.filter((call) => call.command.startsWith('ormin_kill')).length, 0);
    await page.close();
  });

  it('zooms and switches contexts from the keyboard', async () => {
    const page = await open();
    await showView(page, 'view-realm');
    await page.evaluate(() => {
      // The search field and the message box as the conversation context shows them.
      for (const id of ['thread-search', 'input']) {
        for (let element = document.getElementById(id); element; element = element.parentElement) element.hidden = false;
      }
      document.getElementById('contexts').hidden = false;
      window.SelkaShortcuts.mount(document);
    });
    const read = () =>
      page.evaluate(() => ({
        zoom: document.documentElement.style.zoom,
        status: document.getElementById('zoom-status').textContent,
        clicked: window.__clicked.slice(),
        focus: document.activeElement && document.activeElement.id,
      }));
    await page.evaluate(() => {
      window.__clicked = [];
      for (const tab of document.querySelectorAll('#contexts > [role="tab"]')) tab.addEventListener('click', () => window.__clicked.push(tab.id));
    });
    assert.equal((await read()).status, 'Zoom 100%');
    const cases = [
      ['Ctrl+Shift+=', 'Control+Shift+Equal', (s) => assert.equal(s.status, 'Zoom 110%')],
      ['Ctrl+=', 'Control+Equal', (s) => assert.deepEqual([s.zoom, s.status], ['1.2', 'Zoom 120%'])],
      ['Ctrl+Shift+- does nothing', 'Control+Shift+Minus', (s) => assert.equal(s.status, 'Zoom 120%')],
      ['Ctrl+-', 'Control+Minus', (s) => assert.equal(s.status, 'Zoom 110%')],
      ['Ctrl+0', 'Control+Digit0', (s) => assert.equal(s.status, 'Zoom 100%')],
      ['Ctrl+Alt+1 does nothing', 'Control+Alt+Digit1', (s) => assert.deepEqual(s.clicked, [])],
      ['Ctrl+3', 'Control+Digit3', (s) => assert.deepEqual(s.clicked, ['context-work'])],
      ['Ctrl+K', 'Control+KeyK', (s) => assert.deepEqual([s.clicked.at(-1), s.focus], ['context-selka', 'thread-search'])],
      ['Ctrl+L', 'Control+KeyL', (s) => assert.deepEqual([s.clicked.at(-1), s.focus], ['context-selka', 'input'])],
    ];
    for (const [name, keys, check] of cases) {
      await page.keyboard.press(keys);
      check(await read(), name);
    }
    // An open dialog, then a hidden tab row: nothing clicked.
    await page.evaluate(() => {
      window.__clicked = [];
      const dialog = document.createElement('dialog');
      dialog.id = 'test-dialog';
      document.body.appendChild(dialog);
      dialog.show();
    });
    await page.keyboard.press('Control+Digit2');
    await page.evaluate(() => {
      document.getElementById('test-dialog').remove();
      document.getElementById('contexts').hidden = true;
    });
    await page.keyboard.press('Control+Digit2');
    assert.deepEqual((await read()).clicked, []);
    await page.close();
  });

  const paneState = (page) =>
    page.evaluate(() => {
      const realm = document.getElementById('view-realm');
      const handles = {};
      for (const handle of document.querySelectorAll('.pane-handle')) {
        handles[handle.dataset.pane] = { hidden: handle.hidden, now: handle.getAttribute('aria-valuenow'), label: handle.getAttribute('aria-label') };
      }
      return { template: realm.style.gridTemplateColumns, sizes: window.SelkaPaneResize.sizes(), handles };
    });

  it('clamps saved pane sizes and keeps the centre readable', async () => {
    const cases = [
      ['a navigation of 100 becomes 160', { nav: 100 }, null, '160px minmax(0px, 1fr) 320px'],
      ['a navigation of 900 becomes 420', { nav: 900 }, null, '420px minmax(0px, 1fr) 320px'],
      ['a 1,000 px realm cuts the saved rail to 240', { rail: 500 }, 1000, '300px minmax(0px, 1fr) 240px'],
      ['with only a navigation saved, the navigation gives way', { nav: 400 }, 1000, '280px minmax(0px, 1fr) 240px'],
    ];
    for (const [name, saved, width, template] of cases) {
      const page = await open({ storage: { 'selka.panes.v1': JSON.stringify(saved) } });
      await showView(page, 'view-realm');
      await page.addStyleTag({ content: '#stage[data-selka-width-regime="desktop"] .realm { grid-template-columns: 300px minmax(0, 1fr) 240px; }' });
      if (name.startsWith('a navigation')) await page.addStyleTag({ content: '#stage[data-selka-width-regime="desktop"] .realm { grid-template-columns: 220px minmax(0, 1fr) 320px; }' });
      // The realm spans the window.
      if (width) await page.setViewportSize({ width, height: 900 });
      await page.evaluate(() => document.getElementById('stage').setAttribute('data-selka-width-regime', 'desktop'));
      const state = await until(() => paneState(page), (s) => s.template !== '');
      assert.equal(state.template, template, name);
      await page.close();
    }
  });

  it('shows handles only where resizing is allowed, and resizes by keys', async () => {
    const page = await open();
    await showView(page, 'view-realm');
    const setRegime = (regime, extra = {}) =>
      page.evaluate(([r, e]) => {
        const stage = document.getElementById('stage');
        stage.setAttribute('data-selka-width-regime', r);
        document.body.classList.toggle('has-decisions', Boolean(e.decisions));
        if (e.narrow) stage.setAttribute('data-selka-narrow', 'true');
        else stage.removeAttribute('data-selka-narrow');
      }, [regime, extra]);
    const cases = [
      ['desktop', {}, false],
      ['wide', {}, false],
      ['compact', {}, true],
      ['desktop, narrow', { narrow: true }, true],
      ['desktop, a decision pending', { decisions: true }, true],
    ];
    for (const [name, extra, hidden] of cases) {
      await setRegime(name.split(',')[0], extra);
      const state = await until(() => paneState(page), (s) => s.handles.nav.hidden === hidden && s.handles.rail.hidden === hidden);
      assert.deepEqual([state.handles.nav.hidden, state.handles.rail.hidden], [hidden, hidden], name);
    }
    await setRegime('desktop');
    let state = await until(() => paneState(page), (s) => !s.handles.nav.hidden);
    assert.equal(state.handles.nav.label, 'Resize the navigation');
    const before = Number(state.handles.nav.now);
    await page.focus('.pane-handle[data-pane="nav"]');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    state = await paneState(page);
    assert.equal(state.sizes.nav, before + 16 + 64);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('selka.panes.v1'))).nav, before + 80);
    await page.focus('.pane-handle[data-pane="rail"]');
    await page.keyboard.press('ArrowLeft');
    state = await paneState(page);
    assert.equal(state.sizes.rail, 320 + 16, 'the rail widens leftwards');
    await page.keyboard.press('Home');
    state = await paneState(page);
    assert.deepEqual(Object.keys(state.sizes), ['nav']);
    await page.evaluate(() => document.getElementById('view-realm').setAttribute('data-cockpit', 'v1'));
    state = await until(() => paneState(page), (s) => s.handles.nav.hidden);
    assert.equal(state.template, '', 'the cockpit sizes its own columns');
    await page.close();
  });

  const leftPane = (page) =>
    page.evaluate(() => {
      const toggle = document.getElementById('selka-left-toggle');
      return {
        pane: document.getElementById('view-realm').getAttribute('data-left-pane'),
        label: toggle.getAttribute('aria-label'),
        word: toggle.querySelector('.lp-toggle-t').textContent,
        title: toggle.title,
        stored: localStorage.getItem('selka.leftpane.v1'),
        titled: Array.from(document.querySelectorAll('[data-lp-title="true"]')).map((item) => item.title),
        menu: document.getElementById('selka-shell-more-menu').hidden,
        focus: document.activeElement && document.activeElement.id,
        clocks: document.querySelector('details[data-lp-sec="clocks"]').open,
      };
    });

  async function openRealmWithPane(storage) {
    const page = await open({ storage });
    await showView(page, 'view-realm');
    await page.evaluate(() => {
      document.getElementById('view-realm').setAttribute('data-cockpit', 'v1');
      document.getElementById('stage').setAttribute('data-selka-width-regime', 'desktop');
    });
    return page;
  }

  it('reads the stored fold leniently', async () => {
    const cases = [
      ['"yes" is not collapsed', '{"collapsed":"yes"}', 'expanded', true],
      ['collapsed, a section closed', '{"collapsed":true,"sections":{"clocks":false}}', 'collapsed', false],
      ['a section key with a digit dropped', '{"sections":{"clocks2":false}}', 'expanded', true],
      ['damaged', '{', 'expanded', true],
    ];
    for (const [name, stored, pane, clocks] of cases) {
      const page = await openRealmWithPane({ 'selka.leftpane.v1': stored });
      const state = await leftPane(page);
      assert.deepEqual([state.pane, state.clocks], [pane, clocks], name);
      await page.close();
    }
  });

  it('folds by its toggle and by Ctrl+B, but not while typing', async () => {
    const page = await openRealmWithPane(null);
    let state = await leftPane(page);
    assert.deepEqual([state.pane, state.label, state.word], ['expanded', 'Collapse the left pane (Ctrl B)', 'Collapse']);

    await page.click('#selka-left-toggle');
    state = await leftPane(page);
    assert.deepEqual([state.pane, state.label, state.word], ['collapsed', 'Expand the left pane (Ctrl B)', 'Expand']);
    assert.deepEqual(JSON.parse(state.stored), { collapsed: true, sections: {} });
    assert.ok(state.titled.includes('Conversation') && state.titled.includes('Inbox'), state.titled.join(', '));

    // A waiting review card is named in the toggle's title.
    await page.evaluate(() => document.getElementById('selka-module-review').appendChild(document.createElement('div')));
    state = await until(() => leftPane(page), (s) => s.title.endsWith('waiting for your review'));
    assert.equal(state.title, 'Expand the left pane (Ctrl B) · something new is waiting for your review');

    // Escape closes the folded More menu and gives focus back to More. (The menu holds
    // an entry: an empty one keeps More out of the rail.)
    await page.evaluate(() => {
      const menu = document.getElementById('selka-shell-more-menu');
      menu.append(Object.assign(document.createElement('button'), { textContent: 'An entry' }));
      menu.hidden = false;
    });
    await page.keyboard.press('Escape');
    state = await leftPane(page);
    assert.deepEqual([state.menu, state.focus], [true, 'selka-shell-more']);

    await page.keyboard.press('Control+KeyB');
    state = await leftPane(page);
    assert.deepEqual([state.pane, state.titled], ['expanded', []]);

    await page.evaluate(() => {
      document.getElementById('context-selka').click();
      document.getElementById('nav-selka').hidden = false;
    });
    await page.focus('#thread-search');
    await page.keyboard.press('Control+KeyB');
    assert.equal((await leftPane(page)).pane, 'expanded', 'Ctrl+B in a text field');

    await page.click('details[data-lp-sec="selka"] > summary');
    state = await until(() => leftPane(page), (s) => s.stored.includes('selka'));
    assert.deepEqual(JSON.parse(state.stored).sections, { selka: false });
    await page.close();
  });

  it('slides the glass thumb by click, keys and drag', async () => {
    const page = await open({ clock: false });
    await page.evaluate(() => {
      const bar = document.createElement('div');
      bar.id = 'test-bar';
      bar.className = 'og-slider';
      bar.style.cssText = 'display:flex;position:fixed;top:10px;left:10px;z-index:99999';
      for (let i = 0; i < 4; i += 1) {
        const item = document.createElement('button');
        item.setAttribute('role', 'tab');
        item.style.cssText = 'width:100px;height:30px;flex:none';
        item.textContent = `Item ${i}`;
        bar.appendChild(item);
      }
      document.body.appendChild(bar);
      window.__selected = [];
      window.__slider = mountGlassSlider(bar, { onSelect: (index) => window.__selected.push(index) });
    });
    const read = () => page.evaluate(() => ({ index: window.__slider.index, selected: window.__selected.slice(), dragging: document.getElementById('test-bar').classList.contains('og-dragging') }));
    const item = (i) => page.locator('#test-bar > [role="tab"]').nth(i);

    await item(3).click();
    await page.keyboard.press('ArrowRight');
    let state = await read();
    assert.deepEqual([state.index, state.selected], [0, [3, 0]], 'wraps around');
    await page.keyboard.press('ArrowDown');
    assert.deepEqual((await read()).selected, [3, 0], 'ArrowDown on a horizontal bar');

    // 5 px is a click on the item pressed.
    const box = await item(1).boundingBox();
    await page.mouse.move(box.x + 50, box.y + 15);
    await page.mouse.down();
    await page.mouse.move(box.x + 55, box.y + 15);
    state = await read();
    assert.equal(state.dragging, false);
    await page.mouse.up();
    assert.deepEqual((await read()).selected, [3, 0, 1]);

    // A real drag snaps to the nearest item and swallows its click.
    await page.mouse.move(box.x + 50, box.y + 15);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 15, { steps: 4 });
    assert.equal((await read()).dragging, true);
    await page.mouse.move(box.x + 160, box.y + 15, { steps: 2 });
    await page.mouse.up();
    state = await read();
    assert.deepEqual([state.index, state.selected, state.dragging], [2, [3, 0, 1, 2], false]);

    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.evaluate(() => window.__slider.select(0));
    state = await page.evaluate(() => ({ moving: document.getElementById('test-bar').classList.contains('og-moving'), selected: window.__selected.slice() }));
    assert.deepEqual(state, { moving: false, selected: [3, 0, 1, 2, 0] });
    await page.close();
  });

  it('draws the wordmark only inside labelled mastheads', async () => {
    const page = await open();
    await page.evaluate(() => {
      const inside = document.createElement('div');
      inside.id = 'wm-inside';
      inside.setAttribute('data-selka-wordmark', '');
      document.body.appendChild(inside);
      inside.appendChild(document.createTextNode('Welcome to orMin.Selka today'));
      const outside = document.createElement('p');
      outside.id = 'wm-outside';
      outside.textContent = 'ormin.selka in running text';
      document.body.appendChild(outside);
    });
    const state = await until(
      () =>
        page.evaluate(() => ({
          inside: document.getElementById('wm-inside').textContent,
          parts: Array.from(document.querySelectorAll('#wm-inside .wm > span')).map((part) => `${part.className}:${part.textContent}`),
          marked: document.getElementById('wm-inside').classList.contains('has-wm'),
          outside: document.getElementById('wm-outside').innerHTML,
        })),
      (s) => s.marked
    );
    assert.deepEqual(state, {
      inside: 'Welcome to ORMIN.SELKA today',
      parts: ['wm-t:ORMIN', 'wm-d:.', 'wm-a:SELKA'],
      marked: true,
      outside: 'ormin.selka in running text',
    });
    // The masthead's own mark is not marked again.
    assert.equal(await page.evaluate(() => document.querySelectorAll('.brand-name .wm').length), 1);
    await page.close();
  });

  it('calms the page while the owner types', async () => {
    const page = await open({ clock: true });
    await page.bringToFront();
    const calm = () => page.evaluate(() => ({ calm: document.documentElement.getAttribute('data-selka-calm'), focus: document.hasFocus() }));
    await page.evaluate(() => document.getElementById('input').dispatchEvent(new Event('input', { bubbles: true })));
    assert.equal((await calm()).calm, '1');
    await page.clock.runFor(2499);
    assert.equal((await calm()).calm, '1');
    await page.clock.runFor(1);
    const state = await calm();
    assert.equal(state.calm, state.focus ? null : '1');
    await page.close();
  });

  it('holds the field being typed into at its own size while the keys come, and gives it back', async () => {
    const page = await browser.newPageAlone();
    await page.clock.install();
    const sheet = fs.readFileSync(path.join(uiDir(), 'selka-calm-20261014.css'), 'utf8');
    const script = fs.readFileSync(path.join(uiDir(), 'selka-calm.js'), 'utf8');
    // Fields in a flex row whose sizes come from the row, as the page's are.
    await page.setContent(`<style>${sheet}</style>
      <div style="display:flex;gap:8px;width:70%;padding:3.3px">
        <textarea id="note" rows="1" style="flex:1 1 auto;line-height:1.45"></textarea>
        <input id="name" type="text" style="width:31.7%">
        <input id="box" type="checkbox">
      </div>
      <p id="away">elsewhere</p>
      <script>${script}</script>`);
    await holdPageClock(page);
    await page.bringToFront();
    const state = () =>
      page.evaluate(() => {
        const box = (id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return [r.x, r.y, r.width, r.height];
        };
        return {
          held: Array.from(document.querySelectorAll('[data-selka-typing]')).map((field) => field.id),
          note: box('note'),
          name: box('name'),
          contain: getComputedStyle(document.getElementById('note')).contain,
        };
      });
    const rest = await state();
    assert.deepEqual(rest.held, []);

    await page.focus('#note');
    await page.keyboard.type('abc');
    const typing = await state();
    assert.deepEqual(typing.held, ['note']);
    assert.match(typing.contain, /size/);
    assert.deepEqual([typing.note, typing.name], [rest.note, rest.name], 'held at exactly the size it had');
    await page.clock.runFor(599);
    assert.deepEqual((await state()).held, ['note'], 'held until the keys have been quiet 600 ms');
    await page.clock.runFor(1);
    const quiet = await state();
    assert.deepEqual([quiet.held, quiet.note], [[], rest.note], 'given back after 600 ms');

    // Every way the owner stops typing gives it back at once.
    const stops = [
      ['a key that does not edit', () => page.keyboard.press('ArrowLeft')],
      ['a shortcut', () => page.keyboard.press('Control+a')],
      ['a press', () => page.mouse.click(5, 300)],
      ['the focus leaving', () => page.keyboard.press('Tab')],
      ['the window resized', () => page.setViewportSize({ width: 1000, height: 700 })],
    ];
    for (const [name, stop] of stops) {
      await page.focus('#note');
      await page.keyboard.press('d');
      assert.deepEqual((await state()).held, ['note'], name);
      await stop();
      // The engine tells the page of a new window size at its next frame.
      assert.deepEqual((await until(state, (now) => now.held.length === 0)).held, [], name);
    }
    // The resized window gave the field the row's new size.
    assert.notDeepEqual((await state()).note, rest.note);

    // The next field typed into takes the hold over; a checkbox or a script's key holds nothing.
    await page.focus('#note');
    await page.keyboard.press('e');
    await page.focus('#name');
    await page.keyboard.press('f');
    assert.deepEqual((await state()).held, ['name']);
    await page.focus('#box');
    await page.keyboard.press('Space');
    assert.deepEqual((await state()).held, []);
    await page.focus('#note');
    await page.evaluate(() =>
      document.getElementById('note').dispatchEvent(new KeyboardEvent('keydown', { key: 'g', bubbles: true }))
    );
    assert.deepEqual((await state()).held, []);
    await page.close();
  });

  it('mounts a board view the first time the board shows', async () => {
    const page = await browser.newPage();
    await page.setContent('<div data-section="realm-value" hidden><div id="fusion-value-stage"></div></div>');
    await page.evaluate(() => {
      window.__events = [];
      window.__SELKA_TOVRA_STATUS = { module: 'TOVRA', stage: 'NO_COURT_DATA' };
      window.SelkaFusionValue = {
        mount(stage) {
          window.__events.push(`mount:${stage.id}`);
          return { setVisible: (shown) => window.__events.push(`visible:${shown}`), setAdapt: (status) => window.__events.push(`adapt:${status.stage}`) };
        },
      };
    });
    await page.addScriptTag({ content: fs.readFileSync(path.join(uiDir(), 'selka-board-mounts-20261011.js'), 'utf8') });
    const events = () => page.evaluate(() => window.__events.slice());
    assert.deepEqual(await events(), []);
    await page.evaluate(() => {
      document.querySelector('[data-section="realm-value"]').hidden = false;
    });
    await until(events, (e) => e.length >= 3);
    await page.evaluate(() => {
      document.querySelector('[data-section="realm-value"]').hidden = true;
    });
    await until(events, (e) => e.length >= 4);
    assert.deepEqual(await events(), ['mount:fusion-value-stage', 'adapt:NO_COURT_DATA', 'visible:true', 'visible:false']);
    await page.close();
  });

  it('raised no page error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
