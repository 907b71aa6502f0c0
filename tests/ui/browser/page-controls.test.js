'use strict';
// The page's controls under the owner's own pointer on the real main page in Chromium,
// with scripted mail, profile and module commands and the real clocks and weather
// payloads: a press on any control that shows as unavailable, in every view of the
// realm, leaves the keyboard in the field being typed into; a press beside a modal sheet
// leaves the caret in the sheet's field; and the side bar's clock names wrap between
// their parts, never inside one.

const assert = require('node:assert/strict');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { setSetupAside, showView } = require('../lib/main-page.js');
const { until } = require('../lib/poll.js');
const { startHarness } = require('../harness');
const { answer } = require('../lib/life-profile-fixture.js');
const { shippedModules } = require('../lib/module-map-fixture.js');
const fx = require('../lib/postwell-fixture.js');

const WEATHER_OFF = { status: 'off', enabled: false, place: null, snapshot: null, last_attempt: null, next_attempt_at: null };
const LONG_ZONE = 'America/Argentina/Buenos_Aires';

describe('the page under the owner pointer', () => {
  let harness;
  let browser;
  const pageErrors = [];
  const pages = [];

  before(async () => {
    const modules = shippedModules();
    harness = await startHarness({
      commands: {
        selka_postwell: ({ request }) => fx.mailAnswer({ request }),
        selka_local_profile: () => answer(),
        selka_modules_list: () => modules,
        selka_module_transition: () => ({ ok: true }),
        selka_weather: () => ({ ...WEATHER_OFF, now: Math.floor(Date.now() / 1000) }),
      },
      cache: true,
    });
    browser = await launchBrowser({ viewport: { width: 1400, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });

  // The realm on Home once both modules are drawn, with the side bar's clocks `stored`.
  async function open({ clocks = [] } = {}) {
    const page = await browser.newPage();
    pages.push(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.addInitScript((stored) => {
      if (window.top !== window) return;
      localStorage.clear();
      localStorage.setItem('selka.profile.clocks.v1', JSON.stringify(stored));
    }, clocks);
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await page.waitForFunction(() => document.body.dataset.selkaView !== undefined);
    await setSetupAside(page);
    await showView(page, 'view-realm');
    await page.click('[data-selka-destination="home"]');
    const ready = () =>
      page.evaluate(() => ({
        weather: !!document.querySelector('[data-selka-module-slot="selka.weather"] .lfw-card[data-lfw-state="off"]'),
        clocks: !!document.querySelector('#lfk-add'),
      }));
    assert.deepEqual(await until(ready, (seen) => seen.weather && seen.clocks, 3000), { weather: true, clocks: true });
    return page;
  }

  // A real press and release of the first button at the middle of `box`.
  const pressAt = (page, box) => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);

  it('leaves the keyboard in the field when a greyed control is pressed, in every view', async () => {
    const page = await open();
    // What each view holds: a text field the owner types into, and the greyed controls
    // it shows; every greyed control shown is pressed between two typed words.
    const views = [
      { destination: 'postwell', field: '.selka-postwell .postwell-search', expect: ['Previous page', 'Next page'] },
      { destination: 'conversation', field: '#thread-search', expect: ['New thread'] },
      { destination: 'home', field: '#selka-profile-clocks input[name="zone"]', expect: [] },
      { destination: 'life', field: '#selka-profile-clocks input[name="zone"]', expect: [] },
    ];
    for (const view of views) {
      await page.click(`[data-selka-destination="${view.destination}"]`);
      if (view.destination === 'postwell') {
        await until(() => page.evaluate(() => document.querySelector('.selka-postwell')?.getAttribute('aria-busy')), (busy) => busy === 'false');
      }
      if (view.field.includes('zone')) await page.evaluate(() => { document.querySelector('#selka-profile-clocks details').open = true; });
      const greyed = await page.evaluate(() => {
        for (const marked of document.querySelectorAll('[data-greyed-probe]')) marked.removeAttribute('data-greyed-probe');
        return Array.from(document.querySelectorAll(':disabled, [aria-disabled="true"]'))
          .filter((node) => !node.matches('fieldset, option, optgroup') && node.getClientRects().length > 0 && !node.closest('[inert], details:not([open]) > :not(summary)'))
          .map((node, index) => {
            node.setAttribute('data-greyed-probe', String(index));
            return { probe: String(index), name: (node.getAttribute('aria-label') || node.textContent).trim() };
          });
      });
      for (const name of view.expect) assert.ok(greyed.some((control) => control.name === name), `${view.destination}: ${name} is shown greyed`);
      const lost = [];
      for (const control of greyed) {
        await page.locator(`[data-greyed-probe="${control.probe}"]`).scrollIntoViewIfNeeded();
        const box = await page.locator(`[data-greyed-probe="${control.probe}"]`).boundingBox();
        if (box === null) continue;
        await page.locator(view.field).fill('');
        await page.locator(view.field).focus();
        await page.keyboard.type('lunch ');
        await pressAt(page, box);
        await page.keyboard.type('friday');
        const after = await page.evaluate((selector) => {
          const field = document.querySelector(selector);
          return { value: field.value, focused: document.activeElement === field };
        }, view.field);
        if (after.value !== 'lunch friday' || !after.focused) lost.push(`${control.name}: ${JSON.stringify(after)}`);
      }
      assert.deepEqual(lost, [], `${view.destination}: presses on greyed controls`);
    }
  });

  it('keeps the caret in a modal sheet field when a press lands beside the sheet', async () => {
    const sheets = [
      { name: 'the world clocks picker', open: '#lfk-add', field: '#lfk-q', dialog: '#lfk-dialog' },
      { name: 'the weather settings sheet', open: '.lfw-card .lfw-turn-on', field: '.lfw-dialog[open] [name="place_find"]', dialog: '.lfw-dialog[open]' },
    ];
    for (const sheet of sheets) {
      const page = await open();
      await page.click(sheet.open);
      await page.locator(sheet.field).click();
      await page.keyboard.type('ber');
      const box = await page.locator(sheet.dialog).boundingBox();
      // Beside the sheet: on its backdrop, left of it, and in its own margin.
      await page.mouse.click(Math.max(4, box.x - 40), box.y + box.height / 2);
      await page.keyboard.type('li');
      await page.mouse.click(box.x + 3, box.y + 3);
      await page.keyboard.type('n');
      const after = await page.evaluate(([field, dialog]) => {
        const node = document.querySelector(field);
        return { value: node.value, focused: document.activeElement === node, open: document.querySelector(dialog)?.open === true };
      }, [sheet.field, sheet.dialog]);
      assert.deepEqual(after, { value: 'berlin', focused: true, open: true }, sheet.name);
    }
  });

  it('names every control by its label, the same while the owner types, and folds as buttons with their state', async () => {
    const page = await open();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Accessibility.enable');
    const FIELDS = new Set(['textbox', 'searchbox', 'combobox', 'listbox', 'spinbutton']);
    // The controls the screen reader hears: role, name, where the name came from, and
    // a fold's state, each by its element's probe mark.
    const heard = async () => {
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const out = new Map();
      for (const node of nodes) {
        if (node.ignored || node.backendDOMNodeId === undefined) continue;
        const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: node.backendDOMNodeId }).catch(() => ({}));
        if (!object) continue;
        const { result } = await cdp.send('Runtime.callFunctionOn', {
          objectId: object.objectId,
          functionDeclaration: 'function () { return this.nodeType === 1 ? this.getAttribute("data-name-probe") : null; }',
          returnByValue: true,
        });
        if (!result.value) continue;
        const sources = (node.name && node.name.sources) || [];
        const used = sources.find((source) => source.value && source.value.value && !source.superseded) || {};
        const expanded = (node.properties || []).find((property) => property.name === 'expanded');
        out.set(result.value, {
          role: node.role.value,
          name: node.name ? node.name.value : '',
          from: used.attribute || used.type || '',
          expanded: expanded ? expanded.value.value : null,
        });
      }
      return out;
    };
    const faults = [];
    let newThread = null;
    for (const destination of ['conversation', 'postwell']) {
      await page.click(`[data-selka-destination="${destination}"]`);
      if (destination === 'postwell') {
        await until(() => page.evaluate(() => document.querySelector('.selka-postwell')?.getAttribute('aria-busy')), (busy) => busy === 'false');
      }
      const probes = await page.evaluate(() => {
        const marked = [];
        for (const node of document.querySelectorAll('[data-name-probe]')) node.removeAttribute('data-name-probe');
        const controls = document.querySelectorAll('input:not([type="hidden"]), textarea, select, button, summary');
        controls.forEach((node, index) => {
          if (node.getClientRects().length === 0 && !node.closest('details')) return;
          node.setAttribute('data-name-probe', `${index}`);
          marked.push({ probe: `${index}`, tag: node.localName, text: node.localName === 'summary' || node.localName === 'button' ? node.textContent.trim() : '', fold: node.localName === 'summary' ? node.parentElement.open : null });
        });
        return marked;
      });
      const before = await heard();
      if (destination === 'conversation') {
        const probe = await page.evaluate(() => document.getElementById('new-thread').getAttribute('data-name-probe'));
        newThread = before.has(probe) ? before.get(probe).name : null;
      }
      // Words typed into every text field (and a choice in every list) must not rename it.
      await page.evaluate(() => {
        for (const node of document.querySelectorAll('[data-name-probe]')) {
          if (node.localName === 'select' && node.options.length > 1) node.selectedIndex = node.options.length - 1;
          else if ((node.localName === 'textarea' || (node.localName === 'input' && /^(text|search|email|url|tel|)$/.test(node.type))) && !node.readOnly && !node.disabled) node.value = 'typed words';
        }
      });
      const after = await heard();
      for (const probe of probes) {
        const seen = before.get(probe.probe);
        if (!seen) continue;
        const what = `${destination} ${probe.tag} "${seen.name}"`;
        if (FIELDS.has(seen.role)) {
          if (!seen.name || ['placeholder', 'title', 'value'].includes(seen.from)) faults.push(`${what}: named from ${seen.from || 'nothing'}`);
          if (after.get(probe.probe) && after.get(probe.probe).name !== seen.name) faults.push(`${what}: renamed "${after.get(probe.probe).name}" by typing`);
        }
        if (probe.tag === 'button' && /^[+×✕]$/.test(seen.name)) faults.push(`${what}: a sign for a name`);
        if (probe.tag === 'summary' && (seen.role !== 'button' || seen.expanded !== probe.fold)) faults.push(`${what}: ${seen.role}, expanded ${seen.expanded}`);
      }
    }
    assert.deepEqual(faults, []);
    assert.equal(newThread, 'New thread', 'the + button');
  });

  it('keeps the focus on the mail control it was on when Postwell draws itself again', async () => {
    const page = await open();
    await page.click('[data-selka-destination="postwell"]');
    await until(() => page.evaluate(() => document.querySelector('.selka-postwell')?.getAttribute('aria-busy')), (busy) => busy === 'false');
    const controls = ['.postwell-toolbar button[type="submit"]', '.postwell-list .postwell-row', '.postwell-toolbar [data-keep="refresh"]'];
    const lost = [];
    for (const selector of controls) {
      await page.locator(selector).first().focus();
      const held = await page.evaluate((wanted) => {
        const before = document.activeElement.textContent;
        // A redraw with nothing else changed, as a change of language makes one.
        window.dispatchEvent(new Event('selka-language'));
        const now = document.activeElement;
        return now.matches(wanted) && now.textContent === before;
      }, selector);
      if (!held) lost.push(selector);
    }
    assert.deepEqual(lost, []);
  });

  it('wraps a clock name in the side bar between its parts, never inside one', async () => {
    const page = await open({ clocks: [{ zone: LONG_ZONE, country: 'AR', label: LONG_ZONE }] });
    const label = () =>
      page.evaluate(() => {
        const node = document.querySelector('#selka-profile-clocks .slp-clock:not(.slp-clock-local) .slp-clock-label');
        if (!node) return null;
        // The lines each text piece is drawn on: one for a piece that is never broken.
        const lines = Array.from(node.childNodes)
          .filter((child) => child.nodeType === Node.TEXT_NODE)
          .map((child) => {
            const range = document.createRange();
            range.selectNodeContents(child);
            return [child.data, new Set(Array.from(range.getClientRects(), (rect) => Math.round(rect.top))).size];
          });
        return { text: node.textContent, height: node.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(node).lineHeight) || 18, lines };
      });
    const shown = await until(label, (seen) => seen !== null);
    assert.equal(shown.text, LONG_ZONE);
    assert.ok(shown.height > shown.lineHeight * 1.5, `the name takes more than one line in the side bar: ${JSON.stringify(shown)}`);
    assert.deepEqual(shown.lines, [['America/', 1], ['Argentina/', 1], ['Buenos_', 1], ['Aires', 1]]);
  });
});
