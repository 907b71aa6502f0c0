'use strict';
// The Home intelligence panel and the cockpit on the real main page in Chromium: where
// the panel stands, a reading that ages out under Playwright's clock, the explain
// question with and without the owner's hook, the Build Wall and the doors, the two
// splitters by keys and by pointer at a zoom of 1.25 with their widths kept across a
// reload, the cockpit's size by window width, grips on a table that arrives later, and
// the panel sheet's container steps.

const assert = require('node:assert/strict');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { showView } = require('../lib/main-page.js');
const { until, untilWithin } = require('../lib/poll.js');
const { holdPageClock } = require('../lib/page-clock.js');
const { startHarness } = require('../harness');

const WIDTHS_KEY = 'selka.cockpit.widths.v1';
// As the owner reads them in English: the English pack's rewrites of the view's lines.
const UNAVAILABLE = "Readings from this computer aren't available. Waiting for fresh ones.";

describe('the Home intelligence panel and the cockpit', () => {
  let harness;
  let browser;
  const pageErrors = [];

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: {}, cache: true });
    browser = await launchBrowser({ viewport: { width: 1600, height: 1000 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
    assert.deepEqual(pageErrors, []);
  });

  // A fresh page: storage is emptied once per tab, so a reload keeps what it stored.
  async function open({ clock = true, storage = {} } = {}) {
    const page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Nothing here is about motion: under reduced motion Selka's faces draw no frames,
    // which the clock would otherwise run by the hundred on each stretch it skips.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    if (clock) await page.clock.install({ time: new Date(2026, 11, 14, 10, 0, 0) });
    await page.addInitScript((seed) => {
      if (sessionStorage.getItem('selka.test.kept')) return;
      localStorage.clear();
      for (const [key, value] of Object.entries(seed)) localStorage.setItem(key, value);
      sessionStorage.setItem('selka.test.kept', '1');
    }, storage);
    await harness.attach(page);
    await page.goto(harness.url('/index.html'), { waitUntil: 'load' });
    await until(() => page.evaluate(() => document.body.dataset.selkaView || null), (view) => view !== null);
    // The page's clock stands still from here, so a reading's age is exactly what the
    // test gives it.
    if (clock) await holdPageClock(page);
    await showView(page, 'view-realm');
    return page;
  }

  const reading = (ageMs, fields = {}) => ({
    schema: 'ormin.selka.host-readings.v1',
    source: 'desktop',
    ageMs,
    cpu_percent: 37.4,
    memory: { used_bytes: 8 * 2 ** 30, total_bytes: 16 * 2 ** 30 },
    network: {
      state: 'available',
      source: 'desktop',
      interfaces: [{ name: 'eth0', operstate: 'up', rx_bytes: 1234567, tx_bytes: 42, rx_bytes_per_second: 12.6, tx_bytes_per_second: null }],
    },
    ...fields,
  });

  // Pushes a reading observed `ageMs` before the page's now.
  const push = (page, raw) =>
    page.evaluate((given) => {
      const { ageMs, ...rest } = given;
      const value = ageMs === undefined ? given : Object.assign(rest, { observed_at: Date.now() - ageMs });
      window.SelkaHomeIntelligence.mount(document).updateDesktop(value);
    }, raw);

  const panelState = (page) =>
    page.evaluate(() => {
      const panel = document.getElementById('selka-home-intelligence');
      const text = (selector) => {
        const element = panel.querySelector(selector);
        return element ? element.textContent : null;
      };
      return {
        state: panel.querySelector('.shi-systems').getAttribute('data-source-state'),
        source: text('.shi-systems > .shi-source'),
        evidence: text('.shi-evidence-text'),
        explainDisabled: panel.querySelector('.shi-explain').disabled,
        meters: Array.from(panel.querySelectorAll('.shi-meter'), (m) => [m.querySelector('.shi-name').textContent, m.querySelector('.shi-value').textContent, m.querySelector('.shi-track > i').style.width]),
        network: text('.shi-network > p'),
        caption: text('.shi-network caption'),
        headers: Array.from(panel.querySelectorAll('.shi-network th'), (th) => th.textContent),
        cells: Array.from(panel.querySelectorAll('.shi-network tbody td'), (td) => td.textContent),
        notice: text('.shi-notice'),
        projects: text('.shi-projects > p'),
        protection: [text('.shi-protection-state'), text('.shi-vault')],
      };
    });

  it('stands in the Today view before the older boards, with the overview beside it', async () => {
    const page = await open();
    const placed = await page.evaluate(() => {
      const panel = document.getElementById('selka-home-intelligence');
      const main = document.querySelector('#panel-today .selka-lf-main');
      const overview = document.getElementById('selka-command-today');
      return {
        parent: panel.parentElement === main,
        beforeLegacy: panel.nextElementSibling === main.querySelector('.selka-lf-legacy'),
        overviewAfterGrid: overview.previousElementSibling === main.querySelector('.selka-lf-overview'),
        heading: document.getElementById('selka-intelligence-title').textContent,
        labelledBy: panel.getAttribute('aria-labelledby'),
        panels: Array.from(panel.querySelectorAll('.shi-panel'), (p) => [p.querySelector('h3').textContent, p.classList.contains('shi-wide')]),
        scope: Array.from(panel.querySelectorAll('.shi-scope li'), (li) => li.textContent),
        doors: Array.from(panel.querySelectorAll('.shi-door'), (b) => b.textContent),
        same: window.SelkaHomeIntelligence.mount(document) === window.SelkaHomeIntelligence.mount(document),
      };
    });
    assert.deepEqual(placed, {
      parent: true,
      beforeLegacy: true,
      overviewAfterGrid: true,
      heading: 'Your connected world',
      labelledBy: 'selka-intelligence-title',
      panels: [['Systems · this desktop', true], ['Build Wall', false], ['Life Streams', false], ['Data protection', true]],
      scope: ['GatewaySource unavailable', 'DNSSource unavailable', 'FleetSource unavailable'],
      doors: ['Open communications', 'Open Money', 'Open Family'],
      same: true,
    });
    const state = await panelState(page);
    assert.equal(state.source, UNAVAILABLE);
    assert.equal(state.projects, 'Project source unavailable.');
    assert.deepEqual(state.protection, ['Encryption status not verified.', 'Vault lock status unavailable.']);
    await page.close();
  });

  it('shows a fresh reading and drops it to unavailable within a second of 15 s', async () => {
    const page = await open();
    const cases = [
      ['a reading 14,999 ms old', reading(14999), 'observed'],
      ['a reading 15,000 ms old', reading(15000), 'unavailable'],
      ['a reading from the future', reading(-1), 'unavailable'],
      ['an interface in capitals', reading(0, { network: { state: 'available', source: 'desktop', interfaces: [{ name: 'eth0', operstate: 'UP', rx_bytes: 0, tx_bytes: 0, rx_bytes_per_second: null, tx_bytes_per_second: null }] } }), 'observed'],
    ];
    for (const [name, raw, expected] of cases) {
      await push(page, raw);
      assert.equal((await panelState(page)).state, expected, name);
    }

    await push(page, reading(14999));
    const shown = await panelState(page);
    assert.equal(shown.state, 'observed');
    assert.match(shown.source, /^Source · Desktop OS · /);
    assert.match(shown.evidence, /^Desktop OS observation · \d{4}-\d\d-\d\dT.*Z · freshness limit 15 seconds\. Local measurements do not establish fleet health\.$/);
    assert.equal(shown.explainDisabled, false);
    assert.deepEqual(shown.meters, [['CPU', '37%', '37.4%'], ['RAM', '8.0 / 16.0 GiB', '50%']]);
    assert.equal(shown.caption, 'Local network interfaces');
    assert.deepEqual(shown.headers, ['Interface', 'Link', 'Received', 'Sent', 'Receive rate', 'Send rate']);
    assert.deepEqual(shown.cells, ['eth0', 'up', '1,234,567 B', '42 B', '13 B/s', 'Not measured']);

    await page.clock.runFor(1000);
    const dropped = await panelState(page);
    assert.deepEqual(
      [dropped.state, dropped.source, dropped.evidence, dropped.explainDisabled, dropped.network],
      ['unavailable', UNAVAILABLE, 'No fresh reading from this computer. Missing measurements are unavailable.', true, 'Local network readings unavailable.']
    );
    assert.deepEqual(dropped.meters, [['CPU', 'Unavailable', '0%'], ['RAM', 'Unavailable', '0%']]);

    await push(page, reading(0, { network: { state: 'available', source: 'desktop', interfaces: [] } }));
    assert.equal((await panelState(page)).network, 'No interfaces in the supplied local reading.');
    await page.close();
  });

  it('prepares the explain question only with a fresh reading and the owner hook', async () => {
    const page = await open();
    const cases = [
      ['no hook', null, 'Conversation unavailable.'],
      ['a hook with a notice', { notice: 'Question added to your existing conversation. Review it and press Send when ready.' }, 'Question added to your existing conversation. Review it and press Send when ready.'],
      ['a hook with no answer', undefined, 'Question prepared. Review it before sending.'],
    ];
    for (const [name, answer, notice] of cases) {
      await page.evaluate((given) => {
        window.SelkaHomeIntelligence.mount(document).destroy();
        window.__questions = [];
        const hooks = given.hook ? { prepareQuestion: (text) => (window.__questions.push(text), given.answer) } : {};
        window.SelkaHomeIntelligence.mount(document, hooks);
      }, { hook: answer !== null, answer });
      await push(page, reading(2000, { cpu_percent: 12.5, memory: { used_bytes: 1, total_bytes: 3 } }));
      await page.click('#selka-home-intelligence summary');
      await page.click('#selka-home-intelligence .shi-explain');
      const seen = await page.evaluate(() => ({
        notice: document.querySelector('#selka-home-intelligence .shi-notice').textContent,
        questions: window.__questions,
        iso: new Date(Date.now() - 2000).toISOString(),
      }));
      assert.equal(seen.notice, notice, name);
      const expected = answer === null ? [] : [
        'Explain these desktop observations and suggest a read-only next check. Do not execute changes.\n' +
          `Source: Desktop OS; observed ${seen.iso}.\n` +
          'CPU: 13%; RAM: 33%. Fleet, gateway and DNS are not measured here.',
      ];
      assert.deepEqual(seen.questions, expected, name);
    }
    // Without a reading the button is disabled, and the overview beside the panel went
    // with the panel it belongs to.
    await page.clock.runFor(15000);
    assert.equal((await panelState(page)).explainDisabled, true);
    const count = await page.evaluate(() => document.querySelectorAll('#selka-command-today, #selka-home-intelligence').length);
    assert.equal(count, 2);
    await page.close();
  });

  it('opens projects and destinations through the owner hooks only', async () => {
    const page = await open();
    await page.evaluate(() => {
      window.SelkaHomeIntelligence.mount(document).destroy();
      window.__opened = [];
      const handle = window.SelkaHomeIntelligence.mount(document, {
        openProject: (id) => window.__opened.push(['project', id]),
        openDestination: (name) => window.__opened.push(['destination', name]),
      });
      const row = (id, title) => ({ id, kind: 'project', title, status: 'Active', source: 'Manor', freshness: 'today', updatedAt: 1765700000 });
      handle.updateProjects({ timeline: [], comingUp: [], unavailable: [], recentWork: [row('p-1', 'Harbour'), row('p-2', 'Lumenfold')] });
    });
    const cards = await page.evaluate(() =>
      Array.from(document.querySelectorAll('#selka-home-intelligence .shi-project'), (card) => ({
        ring: card.querySelector('.shi-state-ring').getAttribute('aria-hidden'),
        title: card.querySelector('h4').textContent,
        status: card.querySelector('.shi-status').textContent,
        source: card.querySelector('.shi-source').textContent,
        open: card.querySelector('button').textContent,
      }))
    );
    assert.deepEqual(cards[0], { ring: 'true', title: 'Harbour', status: 'State · Active', source: 'Source · Manor · today', open: 'Open project · Harbour' });
    assert.equal(cards.length, 2);
    for (const text of ['Open project · Lumenfold', 'Open Money', 'Open communications', 'Open Family']) await page.getByRole('button', { name: text, exact: true }).click();
    assert.deepEqual(await page.evaluate(() => window.__opened), [
      ['project', 'p-2'],
      ['destination', 'money'],
      ['destination', 'mail'],
      ['destination', 'family'],
    ]);
    // The overview beside it takes the same records.
    assert.equal(await page.evaluate(() => document.querySelector('#selka-command-today .stc-build-card:first-child .stc-build-status').textContent), 'Recorded state: Active');

    const boards = [
      ['an empty board', { timeline: [], comingUp: [], unavailable: [], recentWork: [] }, 'No verified projects in the supplied source.'],
      ['a task row', { timeline: [], comingUp: [], unavailable: [], recentWork: [{ id: 't', kind: 'task', title: 'T', status: 's', source: 's', freshness: 'f', updatedAt: 1 }] }, 'Project source unavailable.'],
    ];
    for (const [name, board, text] of boards) {
      await page.evaluate((given) => window.SelkaHomeIntelligence.mount(document).updateProjects(given), board);
      assert.equal((await panelState(page)).projects, text, name);
    }
    await page.close();
  });

  const cockpit = (page) =>
    page.evaluate(() => {
      const realm = document.getElementById('view-realm');
      const splitter = (kind) => {
        const handle = realm.querySelector(`[data-cockpit-splitter="${kind}"]`);
        return { label: handle.getAttribute('aria-label'), role: handle.getAttribute('role'), min: handle.getAttribute('aria-valuemin'), max: handle.getAttribute('aria-valuemax'), now: handle.getAttribute('aria-valuenow') };
      };
      return {
        mark: realm.getAttribute('data-cockpit'),
        size: realm.getAttribute('data-cockpit-size'),
        nav: realm.style.getPropertyValue('--cockpit-nav'),
        right: realm.style.getPropertyValue('--cockpit-right'),
        navSplitter: splitter('nav'),
        rightSplitter: splitter('right'),
        navBeforeWorkspace: realm.querySelector('[data-cockpit-splitter="nav"]').nextElementSibling === realm.querySelector(':scope > .workspace'),
        rightBeforeRail: realm.querySelector('[data-cockpit-splitter="right"]').nextElementSibling === document.getElementById('activity-rail'),
        stored: localStorage.getItem('selka.cockpit.widths.v1'),
        sidebar: realm.querySelector(':scope > .context-sidebar').offsetWidth,
      };
    });

  it('resizes the columns by keys and by pointer at a zoom of 1.25 and keeps them across a reload', async () => {
    const page = await open({ clock: false });
    await page.evaluate(() => (document.documentElement.style.zoom = '1.25'));
    // 1,600 px at 1.25 is a realm of 1,280 layout pixels: the band below 1,800. The page
    // settles on it from its resize observer, whose turn a loaded machine can hold back
    // for seconds: the wait is the browser's own bound, which grows with the machine's pace.
    const settled = () => untilWithin(browser.actionWaitMs, () => cockpit(page), (s) => s.size === 'wide');
    let state = await settled();
    assert.deepEqual(
      [state.mark, state.size, state.nav, state.right, state.navBeforeWorkspace, state.rightBeforeRail],
      ['v1', 'wide', '180px', '280px', true, true]
    );
    assert.deepEqual(state.navSplitter, { label: 'Resize navigation', role: 'separator', min: '130', max: '420', now: '180' });
    assert.deepEqual(state.rightSplitter, { label: 'Resize the right cockpit', role: 'separator', min: '220', max: '420', now: '280' });

    // The stored preference is the width asked for; it is bounded when applied.
    const keys = [
      ['ArrowRight on the navigation', 'nav', 'ArrowRight', ['196px', '280px'], { nav: 196, right: 280 }],
      ['ArrowLeft on the right cockpit widens it', 'right', 'ArrowLeft', ['196px', '296px'], { nav: 196, right: 296 }],
      ['End on the navigation stops at its band', 'nav', 'End', ['220px', '296px'], { nav: 1196, right: 296 }],
      ['ArrowRight on the right cockpit narrows it', 'right', 'ArrowRight', ['220px', '280px'], { nav: 220, right: 280 }],
      ['Home on the navigation', 'nav', 'Home', ['130px', '280px'], { nav: -780, right: 280 }],
    ];
    for (const [name, kind, key, applied, stored] of keys) {
      await page.focus(`[data-cockpit-splitter="${kind}"]`);
      await page.keyboard.press(key);
      state = await cockpit(page);
      assert.deepEqual([state.nav, state.right], applied, name);
      assert.deepEqual(JSON.parse(state.stored), stored, name);
      assert.equal(state[`${kind}Splitter`].now, String(parseFloat(applied[kind === 'nav' ? 0 : 1])), name);
    }

    // A pointer drag of 50 window pixels is 40 layout pixels at 1.25. The splitter is
    // hovered first, so the drag starts once it is stable and takes the pointer; the page
    // notes what each pointer event reached, which a failed drag's message shows.
    await page.evaluate(() => {
      window.__pointer = [];
      for (const type of ['pointerdown', 'pointermove', 'pointerup', 'lostpointercapture'])
        document.addEventListener(type, (e) => window.__pointer.push(`${type} ${e.target.className || e.target.tagName} ${Math.round(e.clientX)}`), true);
    });
    const drag = async (kind, dx) => {
      const splitter = page.locator(`[data-cockpit-splitter="${kind}"]`);
      await splitter.hover({ position: { x: 3, y: 100 } });
      const box = await splitter.boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + 100;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y, { steps: 5 });
      await page.mouse.up();
      return page.evaluate(() => window.__pointer.splice(0).join('; '));
    };
    let events = await drag('nav', 50);
    state = await cockpit(page);
    assert.equal(state.nav, '170px', `the navigation follows the pointer (${events})`);
    assert.equal(state.sidebar, 170);
    events = await drag('right', -50);
    state = await cockpit(page);
    assert.equal(state.right, '320px', `dragging left widens the right cockpit (${events})`);
    assert.deepEqual(JSON.parse(state.stored), { nav: 170, right: 320 });

    await page.reload({ waitUntil: 'load' });
    await showView(page, 'view-realm');
    await page.evaluate(() => (document.documentElement.style.zoom = '1.25'));
    state = await settled();
    assert.deepEqual([state.size, state.nav, state.right, state.navSplitter.now, state.rightSplitter.now], ['wide', '170px', '320px', '170', '320']);
    await page.close();
  });

  it('names the cockpit size by the window and the realm width', async () => {
    const page = await open({ clock: false, storage: { [WIDTHS_KEY]: '{"nav":220,"right":340}' } });
    const cases = [
      [800, 'narrow', '180px', '280px'],
      [1100, 'compact', '180px', '280px'],
      [1300, 'wide', '220px', '340px'],
      [1900, 'wide', '220px', '340px'],
    ];
    for (const [width, size, nav, right] of cases) {
      await page.setViewportSize({ width, height: 900 });
      const state = await until(() => cockpit(page), (s) => s.size === size && s.nav === nav);
      assert.deepEqual([state.size, state.nav, state.right], [size, nav, right], `${width} px`);
    }
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.close();
  });

  it('gives grips to tables added to the realm later and never stores their widths', async () => {
    const page = await open({ clock: false });
    await page.evaluate(() => {
      const table = document.createElement('table');
      table.id = 'later-table';
      table.innerHTML = '<thead><tr><th>Name</th><th>Size</th></tr></thead><tbody><tr><td>a</td><td>1</td></tr></tbody>';
      // Its own width, not the board's, so its columns can narrow.
      const holder = document.createElement('div');
      holder.style.display = 'inline-block';
      holder.append(table);
      document.querySelector('#panel-today .selka-lf-main').prepend(holder);
      const outside = document.createElement('table');
      outside.id = 'outside-table';
      outside.innerHTML = '<thead><tr><th>Outside</th></tr></thead>';
      document.body.append(outside);
    });
    const grips = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#later-table th, #outside-table th'), (th) => {
          const grip = th.querySelector(':scope > .table-column-grip');
          return grip ? [grip.getAttribute('aria-label'), grip.getAttribute('role'), grip.getAttribute('aria-orientation')] : null;
        })
      );
    const seen = await until(grips, (list) => list[0] !== null && list[1] !== null);
    assert.deepEqual(seen, [
      ['Resize Name column', 'separator', 'vertical'],
      ['Resize Size column', 'separator', 'vertical'],
      null,
    ]);
    const before = await page.evaluate(() => document.querySelector('#later-table th').offsetWidth);
    await page.focus('#later-table th .table-column-grip');
    await page.keyboard.press('ArrowRight');
    const after = await page.evaluate(() => {
      const th = document.querySelector('#later-table th');
      return { width: th.style.width, now: th.querySelector('.table-column-grip').getAttribute('aria-valuenow'), anchored: getComputedStyle(th).position, grip: th.querySelector('.table-column-grip').offsetHeight };
    });
    assert.deepEqual([after.width, after.now, after.anchored], [`${before + 16}px`, String(before + 16), 'relative']);
    assert.ok(after.grip <= 40, `a grip is at most 40 px tall: ${after.grip}`);
    for (let i = 0; i < 20; i += 1) await page.keyboard.press('ArrowLeft');
    assert.equal(await page.evaluate(() => document.querySelector('#later-table th').style.width), '45px');
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((key) => key !== 'selka.cockpit.widths.v1' && /width|grip|column/i.test(key)));
    assert.deepEqual(stored, []);
    // One grip per header cell, however often the realm changes.
    await page.evaluate(() => document.querySelector('#panel-today .selka-lf-main').append(document.createElement('div')));
    assert.equal(await page.evaluate(() => document.querySelectorAll('#later-table .table-column-grip').length), 2);
    await page.close();
  });

  it('styles the small cards of other views and the rail panels on fixtures of their markup', async () => {
    const page = await open({ clock: false });
    const seen = await page.evaluate(() => {
      // Fixtures standing in for the views that fill these hosts.
      const clocks = document.getElementById('selka-profile-clocks');
      clocks.innerHTML = '<details><summary>Edit clocks</summary><form><button>Add world clock</button></form></details>';
      const review = document.getElementById('selka-module-review');
      review.innerHTML = '<section><p>Review modules</p><button>Review</button></section>';
      const rail = document.getElementById('activity-rail');
      const panel = document.createElement('section');
      panel.className = 'system-panel';
      panel.innerHTML = '<div data-hue="mem"><b>RAM</b><i></i></div><div data-hue="cpu"><b>CPU</b></div><p class="live-line">Live from this machine</p>';
      rail.prepend(panel);
      const summary = clocks.querySelector('summary');
      const closedMark = getComputedStyle(summary, '::before').content;
      clocks.querySelector('details').open = true;
      const style = (element) => getComputedStyle(element);
      return {
        closedMark,
        openMark: getComputedStyle(summary, '::before').content,
        railScrollbar: style(rail).scrollbarWidth,
        card: [style(review.firstElementChild).backgroundColor, style(review.firstElementChild).borderTopColor, style(review.firstElementChild).borderTopLeftRadius, style(review.firstElementChild).color],
        button: [style(review.querySelector('button')).minHeight, style(review.querySelector('button')).backgroundColor],
        panelFlex: [style(panel).flexGrow, style(panel).flexShrink],
        memory: style(panel.querySelector('[data-hue="mem"] b')).color,
        cpu: style(panel.querySelector('[data-hue="cpu"] b')).color,
        liveLine: [style(panel.querySelector('.live-line')).display, (panel.dataset.state = 'live', style(panel.querySelector('.live-line')).display)],
      };
    });
    assert.deepEqual(seen, {
      closedMark: '"+ "',
      openMark: '"– "',
      railScrollbar: 'none',
      card: ['rgb(10, 24, 48)', 'rgb(37, 80, 127)', '14px', 'rgb(255, 255, 255)'],
      button: ['40px', 'rgb(16, 43, 72)'],
      panelFlex: ['0', '0'],
      memory: 'rgb(124, 192, 255)',
      cpu: 'rgb(79, 209, 197)',
      liveLine: ['none', 'block'],
    });
    await page.close();
  });

  it('steps the panel by its own width and tightens it in small windows', async () => {
    const page = await open({ clock: false });
    const layout = (width) =>
      page.evaluate((w) => {
        const panel = document.getElementById('selka-home-intelligence');
        // The container's width is its content box: the padding and border come on top.
        const style = getComputedStyle(panel);
        const content = panel.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        panel.style.width = `${w + panel.offsetWidth - content}px`;
        const tracks = (selector) => getComputedStyle(panel.querySelector(selector)).gridTemplateColumns.split(' ').length;
        return { grid: tracks('.shi-grid'), metrics: tracks('.shi-metrics'), heading: getComputedStyle(panel.querySelector('h2')).color, padding: getComputedStyle(panel).paddingTop };
      }, width);
    const cases = [
      [1000, 2, 2],
      [851, 2, 2],
      [850, 2, 1],
      [551, 2, 1],
      [550, 1, 1],
    ];
    for (const [width, grid, metrics] of cases) {
      const seen = await layout(width);
      assert.deepEqual([seen.grid, seen.metrics], [grid, metrics], `${width} px`);
      assert.equal(seen.heading, 'rgb(255, 106, 31)', `${width} px: the heading is the one orange`);
    }
    await page.setViewportSize({ width: 740, height: 900 });
    assert.equal((await layout(500)).padding, '12px');
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.close();
  });
});
