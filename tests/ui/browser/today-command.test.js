'use strict';
// The Home greeting, the page chrome and the Today command view on the real main page
// in Chromium. The views of other areas (connection line, decision count, weather card,
// activity rows, today boards) are filled in by the test with the markup those views
// write; Playwright's clock drives the chrome's timers.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { showView } = require('../lib/main-page.js');
const { until } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { reject, startHarness } = require('../harness');

const ON_TITLE = 'Outside weather is on, but there is no reading to show yet. The weather card on Home says why.';

describe('the greeting, the chrome and the Today command view', () => {
  let harness;
  let browser;
  const pageErrors = [];
  let displayName = () => ({ display_name: null });

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: { selka_owner_display_name: () => displayName() }, cache: true });
    browser = await launchBrowser({ viewport: { width: 1800, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  // A page whose clock starts at `time` (local) and stands still once loaded.
  async function open({ time = new Date(2026, 11, 14, 10, 0, 0), query = '' } = {}) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Under reduced motion Selka's faces draw no frames, which the clock would otherwise
    // run by the hundred on each stretch it skips; the one case about motion sets the
    // preference itself.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.clock.install({ time });
    await page.addInitScript(() => {
      // Init scripts run in every frame: the same-origin face frame, loaded later, must
      // not wipe what the page has stored by then.
      if (window.top !== window) return;
      localStorage.clear();
      window.__owners = [];
      document.addEventListener('lf-owner', (event) => window.__owners.push(event.detail));
    });
    await harness.attach(page);
    await page.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    await holdPageClock(page);
    return page;
  }

  const byId = (page, ids) =>
    page.evaluate((list) => Object.fromEntries(list.map((id) => {
      const element = document.getElementById(id);
      return [id, element ? { text: element.textContent, hidden: element.hidden, ok: element.getAttribute('data-ok') } : null];
    })), ids);

  it('greets by the time of day and by a name the page accepts', async () => {
    const cases = [
      ['04:59 with a name', new Date(2026, 11, 14, 4, 59), () => ({ display_name: 'Ada' }), 'Good night, Ada.', ['Ada'], 'A'],
      ['05:00 with a name', new Date(2026, 11, 14, 5, 0), () => ({ display_name: 'éva' }), 'Good morning, éva.', ['éva'], 'É'],
      ['18:00 without one', new Date(2026, 11, 14, 18, 0), () => ({ display_name: null }), 'Good evening.', [''], null],
      ['129 units', new Date(2026, 11, 14, 9, 0), () => ({ display_name: 'a'.repeat(129) }), 'Good morning.', [''], null],
      ['a trailing blank', new Date(2026, 11, 14, 9, 0), () => ({ display_name: 'Ada ' }), 'Good morning.', [''], null],
      ['a rejection', new Date(2026, 11, 14, 13, 0), () => {
        throw reject('The owner name is available only in the main Selka window.');
      }, 'Good afternoon.', [''], null],
    ];
    for (const [name, time, answer, greeting, owners, initial] of cases) {
      displayName = answer;
      const page = await open({ time });
      await until(() => page.evaluate(() => window.__owners.length), (n) => n > 0);
      const seen = await page.evaluate(() => {
        const greet = document.getElementById('lf-greet');
        const owner = greet.querySelector('.lf-g-b');
        return {
          text: greet.textContent,
          owners: window.__owners,
          ownerSkipped: owner.hasAttribute('data-i18n-skip'),
          chipHidden: document.getElementById('lf-user').hidden,
          chipName: document.getElementById('lf-user-name').textContent,
          chipInitial: document.getElementById('lf-user-ic').textContent,
        };
      });
      assert.equal(seen.text, greeting, name);
      assert.deepEqual(seen.owners, owners, name);
      // The name is a person's word, the solo greeting a line of the page.
      assert.equal(seen.ownerSkipped, initial !== null, name);
      assert.deepEqual([seen.chipHidden, seen.chipInitial], initial === null ? [true, ''] : [false, initial], name);
      await page.close();
    }
  });

  it('never asks for the name in the design preview', async () => {
    harness.calls.length = 0;
    displayName = () => ({ display_name: 'Ada' });
    const page = await open({ query: '?preview=a68', time: new Date(2026, 11, 14, 9, 0) });
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => document.getElementById('lf-greet').textContent), 'Good morning.');
    assert.deepEqual(harness.calls.filter((call) => call.command === 'selka_owner_display_name'), []);
    assert.deepEqual(await page.evaluate(() => window.__owners), []);
    await page.close();
  });

  it('mirrors the connection line, the stop button and the decision count', async () => {
    const page = await open();
    const cases = [
      ['the Manor ready', { conn: 'Manor ready' }, { 'lf-g-manor': ['Manor ready', 'true'], 'lf-orb-label': 'SELKA ONLINE', 'lf-orb-line': 'Manor ready' }],
      ['an empty line', { conn: '' }, { 'lf-g-manor': ['Starting', null], 'lf-orb-label': 'SELKA', 'lf-orb-line': 'Starting' }],
      ['offline', { conn: 'Offline' }, { 'lf-g-manor': ['Offline', null], 'lf-orb-label': 'SELKA', 'lf-orb-line': 'Offline' }],
      // The line's writer marks it; its words may be in another language by now.
      ['ready in Hindi', { conn: 'Manor तैयार', ready: 'true' }, { 'lf-g-manor': ['Manor तैयार', 'true'], 'lf-orb-label': 'SELKA ONLINE', 'lf-orb-line': 'Manor तैयार' }],
      ['a line that says ready, marked not ready', { conn: 'Manor ready', ready: 'false' }, { 'lf-g-manor': ['Manor ready', null], 'lf-orb-label': 'SELKA', 'lf-orb-line': 'Manor ready' }],
    ];
    for (const [name, { conn, ready }, expected] of cases) {
      await page.evaluate(([text, mark]) => {
        const line = document.getElementById('conn');
        line.textContent = text;
        if (mark === undefined) line.removeAttribute('data-selka-ready');
        else line.setAttribute('data-selka-ready', mark);
      }, [conn, ready]);
      await page.clock.runFor(15000);
      const seen = await byId(page, ['lf-g-manor', 'lf-orb-label', 'lf-orb-line']);
      assert.deepEqual(
        { 'lf-g-manor': [seen['lf-g-manor'].text, seen['lf-g-manor'].ok], 'lf-orb-label': seen['lf-orb-label'].text, 'lf-orb-line': seen['lf-orb-line'].text },
        expected,
        name
      );
    }
    // The stop button said "not installed" on its own (no stop route in this harness).
    const stop = await byId(page, ['lf-g-stop']);
    assert.deepEqual([stop['lf-g-stop'].text, stop['lf-g-stop'].ok], ['Not installed', 'false']);

    const counts = [
      ['hidden count, no rows', null, { badge: [true, ''], dot: true, needs: '0' }],
      ['shown "0"', '0', { badge: [true, ''], dot: true, needs: '0' }],
      ['shown "3"', '3', { badge: [false, '3'], dot: false, needs: '3' }],
      ['a word besides the digits', '3 waiting', { badge: [false, '3'], dot: false, needs: '0' }],
    ];
    for (const [name, text, expected] of counts) {
      await page.evaluate((value) => {
        const count = document.getElementById('today-needs-count');
        count.hidden = value === null;
        count.textContent = value || '';
      }, text);
      await page.clock.runFor(3000);
      const seen = await byId(page, ['lf-inbox-n', 'lf-bell-dot', 'selka-home-needs-number', 'selka-fact-needs']);
      assert.deepEqual(
        { badge: [seen['lf-inbox-n'].hidden, seen['lf-inbox-n'].text], dot: seen['lf-bell-dot'].hidden, needs: seen['selka-home-needs-number'].text },
        expected,
        name
      );
      assert.equal(seen['selka-fact-needs'].text, expected.needs, name);
    }
    await page.close();
  });

  it('shows the weather card\'s reading in the pill, or says why there is none', async () => {
    const page = await open();
    const card = (state, now) =>
      page.evaluate(([dataState, current]) => {
        const slot = document.querySelector('[data-lf-weather-slot]');
        slot.textContent = '';
        const section = document.createElement('section');
        section.className = 'lfw-card';
        section.setAttribute('data-lfw-state', dataState);
        const place = document.createElement('p');
        place.className = 'lfw-place';
        place.textContent = 'Pune';
        section.append(place);
        if (current) {
          const block = document.createElement('div');
          block.className = 'lfw-now';
          if (current.dim) block.setAttribute('data-dim', '');
          block.innerHTML = '<svg class="lfw-glyph" id="g-now" data-kind="clear" data-night="false" width="48" height="48"></svg><span class="lfw-temp">21°</span><span class="lfw-cond">Clear</span>';
          section.append(block);
          for (const [t, v] of [['11', '22°'], ['12', '23°'], ['13', '24°'], ['14', '25°']]) {
            const hour = document.createElement('div');
            hour.className = 'lfw-mini-hr';
            hour.innerHTML = `<span class="lfw-mini-t">${t}</span><svg class="lfw-glyph" id="g-${t}" data-kind="clear"></svg><span class="lfw-mini-v">${v}</span>`;
            section.append(hour);
          }
        }
        slot.append(section);
      }, [state, now]);
    const pill = () =>
      until(
        () =>
          page.evaluate(() => {
            const wx = document.getElementById('lf-glance-wx');
            const bubble = document.getElementById('lf-glance-next');
            const icon = document.querySelector('#lf-glance-ic svg');
            return {
              wx: wx.getAttribute('data-wx'),
              temp: document.getElementById('lf-glance-temp').textContent,
              cond: document.getElementById('lf-glance-cond').textContent,
              title: wx.title,
              icon: icon ? [icon.getAttribute('width'), icon.id] : null,
              hours: bubble && !bubble.hidden ? Array.from(bubble.children, (li) => li.textContent) : null,
              ids: document.querySelectorAll('[id^="g-"]').length,
            };
          }),
        (s) => s.title !== ''
      );
    const cases = [
      ['a loading card', ['loading', null], { wx: 'off', temp: 'No reading', cond: '', title: ON_TITLE, icon: null, hours: null, ids: 0 }],
      ['an off card', ['off', null], { wx: 'off', temp: 'Weather off', cond: '', title: 'Outside weather is off. Turn it on from the weather card on Home.', icon: null, hours: null, ids: 0 }],
      ['a reading', ['ok', {}], { wx: 'live', temp: '21°', cond: 'Clear', title: 'Outside at Pune: 21°, Clear', icon: ['24', ''], hours: ['1122°', '1223°', '1324°'], ids: 5 }],
      ['a last known reading', ['unavailable', { dim: true }], { wx: 'stale', temp: '21°', cond: 'Clear', title: 'Last known outside at Pune: 21°, Clear. There is no newer reading yet.', icon: ['24', ''], hours: ['1122°', '1223°', '1324°'], ids: 5 }],
    ];
    for (const [name, [state, now], expected] of cases) {
      await card(state, now);
      const seen = await until(pill, (s) => s.title === expected.title);
      assert.deepEqual(seen, expected, name);
    }
    // The title carries the service's place and reading, so a change of language writes
    // it again from the looked-up pattern rather than leaving the old language showing.
    const titleIn = async (code, expected) => {
      await page.evaluate((chosen) => window.SelkaI18n.setLanguage(chosen), code);
      return (await until(pill, (s) => s.title === expected)).title;
    };
    const spanish = 'Último dato exterior conocido en Pune: 21°, Clear. Todavía no hay una lectura más reciente.';
    assert.equal(await titleIn('es', spanish), spanish);
    const english = cases[cases.length - 1][2].title;
    assert.equal(await titleIn('en', english), english);
    await page.close();
  });

  it('rebuilds the recent list only when the activity rows change', async () => {
    const page = await open();
    const paintRows = (rows) =>
      page.evaluate((list) => {
        const host = document.getElementById('today-activity-rows');
        host.textContent = '';
        const ul = document.createElement('ul');
        for (const [bold, small] of list) {
          const li = document.createElement('li');
          const b = document.createElement('b');
          b.textContent = bold;
          const s = document.createElement('small');
          s.textContent = small;
          li.append(b, s);
          ul.append(li);
        }
        host.append(ul);
      }, rows);
    const rows = [['Receipt', '09:12 · Filed taxes · Committed'], ['Work', '08:00 · Éclair run · RUNNING'], ['Work', '07:00 · c · d'], ['Work', '06:00 · e · f'], ['Work', '05:00 · g · h']];
    await page.evaluate(() => {
      window.__rebuilds = 0;
      new MutationObserver((records) => {
        if (records.some((r) => r.removedNodes.length || r.addedNodes.length)) window.__rebuilds += 1;
      }).observe(document.getElementById('lf-recent-list'), { childList: true });
    });
    for (let i = 0; i < 3; i += 1) {
      await paintRows(rows);
      await page.clock.runFor(1500);
    }
    const seen = await page.evaluate(() => ({
      rebuilds: window.__rebuilds,
      items: Array.from(document.querySelectorAll('#lf-recent-list > li'), (li) => [
        li.querySelector('.ic').textContent,
        li.querySelector('.tx').textContent,
        li.querySelector('.tm').textContent,
        li.querySelector('.chip').getAttribute('data-state'),
        li.querySelector('.tx small').hasAttribute('data-i18n-skip'),
      ]),
    }));
    assert.equal(seen.rebuilds, 1);
    assert.deepEqual(seen.items, [
      ['F', 'ReceiptFiled taxes', '09:12', 'committed', true],
      ['É', 'WorkÉclair run', '08:00', 'running', true],
      ['c', 'Workc', '07:00', 'd', true],
      ['e', 'Worke', '06:00', 'f', true],
    ]);
    await page.close();
  });

  it('draws the decisions ring from the facts the greeting view writes', async () => {
    const page = await open();
    const cases = [
      ['three done, nothing owed', { completed: 3, open: 0 }, ['100.0%', '100.0%', 'clear', ['0', '3', '0']]],
      ['one done, one open', { completed: 1, open: 1 }, ['50.0%', '100.0%', 'progress', ['0', '1', '1']]],
      ['nothing', { completed: 0, open: 0 }, ['0.0%', '0.0%', 'empty', ['0', '0', '0']]],
    ];
    for (const [name, { completed, open: waiting }, expected] of cases) {
      await page.evaluate(([done, work]) => {
        const fill = (id, n) => {
          const list = document.getElementById(id);
          list.querySelectorAll(':scope > :not(.board-empty)').forEach((row) => row.remove());
          for (let i = 0; i < n; i += 1) list.append(Object.assign(document.createElement('div'), { textContent: `row ${i}` }));
        };
        fill('today-completed', done);
        fill('today-work', work);
      }, [completed, waiting]);
      await page.clock.runFor(1500);
      const seen = await until(
        () =>
          page.evaluate(() => {
            const ring = document.querySelector('.selka-lf-focus');
            return [
              ring.style.getPropertyValue('--progress'),
              ring.style.getPropertyValue('--owed'),
              ring.getAttribute('data-state'),
              ['selka-fact-needs', 'selka-fact-done', 'selka-fact-waiting'].map((id) => document.getElementById(id).textContent),
            ];
          }),
        (s) => s[2] === expected[2]
      );
      assert.deepEqual(seen, expected, name);
    }
    await page.close();
  });

  it('draws six world clocks, opens the forecast from the pill and answers its keys', async () => {
    const page = await open();
    const seen = await page.evaluate(() => {
      const opened = [];
      document.querySelector('[data-lf-weather-slot]').__lfw = { open: (what) => opened.push(what) };
      document.getElementById('lf-glance-temp').click();
      const keys = [];
      document.addEventListener('keydown', (event) => keys.push([event.key, event.ctrlKey, event.cancelable]));
      document.getElementById('lf-search').click();
      document.getElementById('lf-rail-search').click();
      const tabs = [];
      for (const key of ['t', 'T', 'T']) {
        const event = new KeyboardEvent('keydown', { key, ctrlKey: true, altKey: true, bubbles: true, cancelable: true });
        document.dispatchEvent(event);
        tabs.push([document.documentElement.getAttribute('data-lf-tabs'), event.defaultPrevented]);
      }
      const shifted = new KeyboardEvent('keydown', { key: 'T', ctrlKey: true, altKey: true, shiftKey: true, bubbles: true, cancelable: true });
      document.dispatchEvent(shifted);
      tabs.push([document.documentElement.getAttribute('data-lf-tabs'), shifted.defaultPrevented]);
      return {
        keys: keys.slice(0, 2),
        tabs,
        opened,
        clocks: Array.from(document.querySelectorAll('#lf-world .lfw-clock'), (c) => [c.querySelector('b').textContent, c.querySelector('time').title, /^\d{1,2}:\d{2}(am|pm)$/.test(c.querySelector('time').textContent)]),
      };
    });
    assert.deepEqual(seen.opened, ['forecast']);
    assert.deepEqual(seen.keys, [['k', true, true], ['k', true, true]], 'both search buttons press Ctrl+K');
    assert.deepEqual(seen.tabs, [['show', true], [null, true], ['show', true], ['show', false]], 'Ctrl+Alt+T toggles, with Shift it does not');
    assert.deepEqual(seen.clocks, [
      ['CA', 'America/Los_Angeles', true],
      ['NY', 'America/New_York', true],
      ['LON', 'Europe/London', true],
      ['DE', 'Europe/Berlin', true],
      ['DXB', 'Asia/Dubai', true],
      ['PNQ', 'Asia/Kolkata', true],
    ]);
    await page.close();
  });

  it('overview: nine slots, Escape only while a node is inspected, the chosen steps by width', async () => {
    const page = await open();
    await showView(page, 'view-realm');
    const mounted = await page.evaluate(() => {
      window.__prepared = [];
      // The Home intelligence panel mounted the overview at load with its own
      // projections; it goes, and the overview is mounted with the test's.
      if (window.SelkaHomeIntelligence) window.SelkaHomeIntelligence.mount(document).destroy();
      const host = document.querySelector('#panel-today .selka-lf-main');
      const handle = window.SelkaCommandToday.mount(document, {
        host,
        anchor: host.querySelector('.selka-lf-overview'),
        after: host.querySelector('.selka-lf-overview'),
        hooks: { prepareQuestion: (text) => (window.__prepared.push(text), {}) },
        projectDesktop: (raw) => raw,
        projectProjects: (board) => board,
      });
      window.__overview = handle;
      return {
        again: window.SelkaCommandToday.mount(document, { host }) === handle,
        afterOverview: handle.root.previousElementSibling.classList.contains('selka-lf-overview'),
        slots: Array.from(handle.root.querySelectorAll('.stc-fleet-card strong'), (s) => s.textContent),
        fleet: handle.root.querySelector('.stc-today-grid .stc-card:last-child .stc-meta').textContent,
        inbox: Array.from(handle.root.querySelector('.stc-breakdown-card').querySelectorAll('.stc-detail-row'), (row) =>
          Array.from(row.children, (cell) => cell.textContent)),
      };
    });
    // The overview reads no mail source: the account's state is unavailable, not "Not connected".
    assert.deepEqual(mounted.inbox, [['Unread', 'Unavailable'], ['Urgent', 'Unavailable'], ['Mail account', 'Unavailable']]);
    assert.deepEqual(mounted.slots, ['01', '02', '03', '04', '05', '06', '07', '08', '09'].map((n) => `Registry slot ${n}`));
    assert.deepEqual([mounted.again, mounted.afterOverview, mounted.fleet], [true, true, 'Fleet registry is not connected.']);

    const escape = () =>
      page.evaluate(() => {
        const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        const dock = document.querySelector('.stc-evidence-dock');
        return { prevented: event.defaultPrevented, dockHidden: dock.hidden, focus: document.activeElement.className };
      });
    assert.deepEqual(await escape(), { prevented: false, dockHidden: true, focus: '' }, 'nothing selected');

    const inspected = await page.evaluate(() => {
      window.__overview.updateDesktop({ available: true, observedAt: Date.now(), cpuPercent: 12.34, memory: { usedBytes: 1, totalBytes: 4 } });
      document.querySelector('.stc-inspect').click();
      const question = document.querySelector('.stc-question');
      document.querySelector('.stc-prepare').click();
      return {
        focus: document.activeElement.className,
        fleet: document.querySelector('.stc-today-grid .stc-card:last-child .stc-value').textContent,
        question: question.value.split('\n'),
        status: document.querySelector('.stc-dock-status').textContent,
      };
    });
    assert.equal(inspected.focus, 'stc-close');
    assert.equal(inspected.fleet, '1 / 1');
    assert.deepEqual(inspected.question.slice(1, 3).concat(inspected.question.slice(5)), ['Node: This machine', 'State: OBSERVED (unverified)', 'CPU: 12.3%', 'RAM: 25.0%', 'Disk: unavailable']);
    assert.equal(inspected.status, 'Question prepared; review before sending.');
    assert.deepEqual(await escape(), { prevented: true, dockHidden: true, focus: 'stc-inspect' }, 'a node selected');

    const columns = (width) =>
      page.evaluate((w) => {
        const root = window.__overview.root;
        root.style.boxSizing = 'content-box';
        root.style.width = `${w}px`;
        return ['.stc-today-grid', '.stc-fleet-grid'].map((s) => getComputedStyle(root.querySelector(s)).gridTemplateColumns.split(' ').length);
      }, width);
    const steps = [[1141, [5, 3]], [1140, [3, 3]], [701, [3, 3]], [700, [2, 2]], [461, [2, 2]], [460, [1, 1]]];
    for (const [width, expected] of steps) assert.deepEqual(await columns(width), expected, `${width}px`);
    await page.close();
  });

  it('stops the sheets\' motion under reduced motion', async () => {
    const page = await open();
    await showView(page, 'view-realm');
    const motion = () =>
      page.evaluate(() => {
        const host = document.querySelector('#panel-today .selka-lf-main');
        const overview = window.SelkaCommandToday.mount(document, { host });
        const panel = document.querySelector('.system-panel') || document.body.appendChild(Object.assign(document.createElement('div'), { className: 'system-panel' }));
        return {
          meter: getComputedStyle(overview.root.querySelector('.stc-meter-track > i')).transitionDuration,
          pill: getComputedStyle(document.getElementById('lf-glance-wx')).transitionDuration.split(',')[0].trim(),
          edge: getComputedStyle(panel, '::after').animationName,
          money: getComputedStyle(document.querySelector('.ormin-mod')).transitionDuration.split(',')[0].trim(),
        };
      });
    const cases = [
      ['motion welcome', 'no-preference', { meter: '0.4s', pill: '0.2s', edge: 'sys-breathe', money: '0.2s' }],
      ['reduced motion', 'reduce', { meter: '0s', pill: '0s', edge: 'none', money: '0s' }],
    ];
    for (const [name, reducedMotion, expected] of cases) {
      await page.emulateMedia({ reducedMotion });
      assert.deepEqual(await motion(), expected, name);
    }
    await page.close();
  });
});
