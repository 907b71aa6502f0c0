'use strict';
// The foundation and layout sheets as Chromium computes them on the main page: the
// effective tokens, the colour rules, the calm pause and reduced motion, right to left,
// and the geometry the window-fit rules fix.

const assert = require('node:assert/strict');
const { describe, it, before, after, beforeEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { startPageServer, loadPage, showView, setSetupAside } = require('../lib/main-page.js');

const SHEEN = 'linear-gradient(180deg, rgba(247,249,252,.30) 0%, rgba(247,249,252,.08) 48%, rgba(247,249,252,0) 52%, rgba(37,80,127,.10) 100%)';

// Effective values of the design tokens on :root. Colours are compared as the browser
// resolves them; other values as written, spaces aside.
const COLOUR_TOKENS = {
  '--lfp-ink': '#050e1f',
  '--lfp-ink-soft': '#071325',
  '--lfp-panel': 'rgba(10,24,48,.96)',
  '--lfp-panel-solid': '#0a1830',
  '--lfp-panel-raised': '#0f2242',
  '--lfp-line': '#1b3a63',
  '--lfp-line-strong': '#25507f',
  '--lfp-text': '#f7f9fc',
  '--lfp-muted': '#9db2ce',
  '--lfp-muted-2': '#6c86a8',
  '--lfp-blue': '#3d8fe0',
  '--lfp-blue2': '#7cc0ff',
  '--lfp-amber': '#ff9a4d',
  '--lfp-copper': '#ff6a1f',
  '--lfp-danger': '#e02424',
  '--void': '#050e1f',
  '--deep': '#071325',
  '--panel': '#0a1830',
  '--panel-2': '#0f2242',
  '--raised': '#0f2242',
  '--line': '#1b3a63',
  '--line-soft': 'rgba(27,58,99,.55)',
  '--ink': '#f7f9fc',
  '--soft': '#9db2ce',
  '--muted': '#6c86a8',
  '--saffron': '#ff6a1f',
  '--saffron-soft': 'rgba(255,106,31,.12)',
  '--cyan': '#7cc0ff',
  '--cyan-soft': 'rgba(124,192,255,.12)',
  '--fire': '#e02424',
  '--red': '#e02424',
  '--fire-soft': 'rgba(224,36,36,.14)',
  '--red-soft': 'rgba(224,36,36,.12)',
  '--ok': '#3d8fe0',
  '--ok-soft': 'rgba(61,143,224,.10)',
  '--selected-fill': '#ff6a1f',
  '--selected-ink': '#050e1f',
  '--ormin-orange': '#ff6a1f',
  '--ormin-orange-hi': '#ff9a4d',
  '--ormin-glass-edge': 'rgba(255,154,77,.9)',
  '--ormin-on-glass': '#050e1f',
  '--ormin-hover-wash': 'rgba(247,249,252,.07)',
  '--ormin-hover-ink': '#f7f9fc',
};
const OTHER_TOKENS = {
  '--selected-sheen': SHEEN,
  '--ormin-glass-sheen-img': SHEEN,
  '--wordmark': '"Vellumark", "Selka Sans", system-ui, sans-serif',
  '--display': '"Selka Sans", system-ui, sans-serif',
  '--body': '"Selka Sans", system-ui, sans-serif',
  '--conversation-gutter': 'clamp(26px, 3%, 64px)',
  '--lf-rim': 'linear-gradient(140deg, #3d8fe0 0%, #1b3a63 36%, #1b3a63 68%, #3d8fe0 140%)',
  '--lf-glass': 'linear-gradient(165deg, #1b3a63 0%, #0f2242 55%, #0a1830 100%)',
  '--lf-chat-fs': 'clamp(15px, .25vw + 10.4px, 22px)',
  '--lf-prose': '118ch',
  '--ormin-glass-sheen': 'inset 0 1px 0 rgba(247,249,252,.55), inset 0 -1px 0 rgba(5,14,31,.25)',
  '--ormin-glass-glow': '0 0 0 1px rgba(255,106,31,.18), 0 6px 22px -8px rgba(255,106,31,.7)',
  '--ormin-glass-blur': 'blur(14px) saturate(140%)',
  '--ormin-on-glass-shadow': '0 1px 0 rgba(247,249,252,.22)',
};

const squash = (text) => text.replace(/\s+/g, '').replace(/(\D)0\./g, '$1.');

describe('foundation and layout sheets in Chromium', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    // The cockpit's script lays the realm out by itself; these tests set its attributes
    // by hand to check the sheets alone, so the page comes without it (the cockpit has
    // tests of its own): the server answers its path with an empty script. Every case
    // loads the same page: its files may be cached, so the browser compiles their code once.
    server = await startPageServer({ replace: { '/selka-cockpit.js': '' }, cache: true });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 } });
    page = await browser.newPage();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  beforeEach(async () => {
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    await page.setViewportSize({ width: 1366, height: 900 });
    const load = await loadPage(page, server, '/index.html');
    await setSetupAside(page);
    assert.deepEqual(load.pageErrors, []);
  });

  // Resolves colours through the browser, so #3d8fe0 and rgb(61, 143, 224) compare equal.
  const resolveColours = (values) =>
    page.evaluate((list) => {
      const probe = document.createElement('i');
      document.body.append(probe);
      const out = list.map((value) => {
        probe.style.color = '';
        probe.style.color = value;
        return getComputedStyle(probe).color;
      });
      probe.remove();
      return out;
    }, values);

  const rootTokens = (names) =>
    page.evaluate((list) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(list.map((name) => [name, style.getPropertyValue(name).trim()]));
    }, names);

  it('resolves every colour token to its effective value', async () => {
    const names = Object.keys(COLOUR_TOKENS);
    const actual = await rootTokens(names);
    const expected = await resolveColours(names.map((name) => COLOUR_TOKENS[name]));
    const resolved = await resolveColours(names.map((name) => actual[name]));
    assert.deepEqual(
      Object.fromEntries(names.map((name, i) => [name, resolved[i]])),
      Object.fromEntries(names.map((name, i) => [name, expected[i]])),
    );
  });

  it('resolves the other tokens to their effective values', async () => {
    const actual = await rootTokens(Object.keys(OTHER_TOKENS));
    for (const [name, value] of Object.entries(OTHER_TOKENS)) assert.equal(squash(actual[name]), squash(value), name);
  });

  it('falls back to the base values of --ok and --red without the source palette', async () => {
    await page.evaluate(() => {
      document.querySelector('link[href="lumenfold-source-palette.css"]').sheet.disabled = true;
    });
    const tokens = await rootTokens(['--ok', '--red']);
    assert.deepEqual(await resolveColours([tokens['--ok'], tokens['--red']]), await resolveColours(['#41d18c', '#ff9a4d']));
  });

  it('paints the page navy with light text in the dark scheme', async () => {
    const frame = await page.evaluate(() => {
      const html = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      return [html.backgroundColor, body.backgroundColor, body.color, html.colorScheme, body.fontSize, body.lineHeight];
    });
    assert.deepEqual(frame, ['rgb(5, 14, 31)', 'rgb(5, 14, 31)', 'rgb(247, 249, 252)', 'dark', '15px', '23.25px']);
  });

  it('draws the wordmark in its own face and three colours', async () => {
    const mark = await page.evaluate(() => {
      const name = document.querySelector('.bar .brand-name');
      const style = getComputedStyle(name);
      const colour = (selector) => getComputedStyle(name.querySelector(selector)).color;
      return {
        family: style.fontFamily,
        size: style.fontSize,
        tracking: style.letterSpacing,
        synthesis: style.fontSynthesis,
        transform: style.textTransform,
        colours: [colour('.wm-t'), colour('.wm-d'), colour('.wm-a')],
      };
    });
    assert.deepEqual(mark, {
      family: 'Vellumark, "Selka Sans", system-ui, sans-serif',
      size: '18px',
      tracking: '0.72px',
      synthesis: 'none',
      transform: 'uppercase',
      colours: ['rgb(255, 118, 0)', 'rgb(61, 143, 224)', 'rgb(255, 255, 255)'],
    });
  });

  it('keeps a hidden element hidden whatever display its classes give it', async () => {
    const displays = await page.evaluate(() =>
      ['preview-banner', 'lf-bell-dot', 'contexts', 'view-realm', 'selka-life-streams'].map((id) => getComputedStyle(document.getElementById(id)).display),
    );
    assert.deepEqual(displays, ['none', 'none', 'none', 'none', 'none']);
  });

  describe('colour rules', () => {
    const buttonColours = (id) =>
      page.evaluate((target) => {
        const style = getComputedStyle(document.getElementById(target));
        return {
          background: style.backgroundColor,
          image: style.backgroundImage,
          colour: style.color,
          border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
          shadow: style.boxShadow,
          filter: style.filter,
          opacity: style.opacity,
          cursor: style.cursor,
        };
      }, id);

    const NAVY_GLASS = {
      background: 'rgb(27, 58, 99)',
      image: 'none',
      colour: 'rgb(157, 178, 206)',
      border: '1px solid rgb(27, 58, 99)',
      shadow: 'none',
      filter: 'none',
      opacity: '1',
      cursor: 'not-allowed',
    };

    it('turns a disabled primary button navy, never translucent orange', async () => {
      await showView(page, 'view-pair');
      await page.evaluate(() => {
        document.getElementById('pair-who').hidden = false;
        document.getElementById('btn-pair').disabled = true;
      });
      assert.deepEqual(await buttonColours('btn-pair'), NAVY_GLASS);
    });

    it('turns aria-disabled controls and the idle send button navy too', async () => {
      await page.evaluate(() => {
        document.getElementById('btn-ask').setAttribute('aria-disabled', 'true');
        document.getElementById('btn-send').disabled = true;
      });
      assert.deepEqual(await buttonColours('btn-ask'), NAVY_GLASS);
      assert.deepEqual(await buttonColours('btn-send'), NAVY_GLASS);
      // A busy exchange hands the send button to the exchange strip's own colours.
      await page.evaluate(() => document.getElementById('composer').setAttribute('data-exchange-busy', 'true'));
      assert.notEqual((await buttonColours('btn-send')).cursor, 'not-allowed');
    });

    it('keeps an enabled primary solid orange with navy ink, lighter under the pointer', async () => {
      await showView(page, 'view-pair');
      await page.evaluate(() => {
        document.getElementById('pair-who').hidden = false;
      });
      const rest = await buttonColours('btn-pair');
      assert.deepEqual([rest.background, rest.colour, rest.opacity], ['rgb(255, 106, 31)', 'rgb(27, 58, 99)', '1']);
      await page.hover('#btn-pair');
      assert.equal((await buttonColours('btn-pair')).background, 'rgb(255, 154, 77)');
      await page.evaluate(() => document.getElementById('btn-pair').setAttribute('data-intent', 'code'));
      await page.mouse.move(0, 0);
      const code = await buttonColours('btn-pair');
      assert.deepEqual([code.background, code.colour], ['rgb(224, 36, 36)', 'rgb(255, 255, 255)']);
    });

    it('gives a selection the solid orange glass with navy ink', async () => {
      await page.evaluate(() => {
        document.getElementById('contexts').hidden = false;
        document.documentElement.dataset.lfTabs = 'show';
      });
      // The page controller mounts the glass slider on the tab row: the thumb carries the
      // glass and the selected tab itself is clear with navy ink over it.
      const look = await page.evaluate(() => {
        const thumb = document.querySelector('#contexts > .og-thumb');
        const glass = getComputedStyle(thumb);
        const tab = getComputedStyle(document.getElementById('context-today'));
        return [glass.backgroundColor, glass.backgroundImage.startsWith('linear-gradient'), tab.color, tab.fontWeight, glass.borderTopColor, tab.backgroundColor];
      });
      assert.deepEqual(look, ['rgb(255, 106, 31)', true, 'rgb(5, 14, 31)', '700', 'rgba(255, 154, 77, 0.9)', 'rgba(0, 0, 0, 0)']);
      // The unselected tab answers the pointer with a neutral wash, not orange.
      await page.hover('#context-home');
      const hover = await page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('context-home'));
        return [style.backgroundColor, style.color, style.cursor];
      });
      assert.deepEqual(hover, ['rgba(247, 249, 252, 0.07)', 'rgb(247, 249, 252)', 'pointer']);
    });

    it('marks the current destination of the left pane as an orange card, the others white', async () => {
      await showView(page, 'view-realm');
      const items = await page.evaluate(() =>
        Array.from(document.querySelectorAll('#selka-shell-nav > [data-selka-destination]')).map((item) => {
          const style = getComputedStyle(item);
          const icon = getComputedStyle(item, '::before');
          return [item.dataset.selkaDestination, style.backgroundColor, style.color, icon.filter];
        }),
      );
      assert.deepEqual(items, [
        ['conversation', 'rgba(0, 0, 0, 0)', 'rgb(255, 255, 255)', 'brightness(0) invert(1)'],
        ['home', 'rgb(255, 106, 31)', 'rgb(5, 14, 31)', 'brightness(0)'],
        ['projects', 'rgba(0, 0, 0, 0)', 'rgb(255, 255, 255)', 'brightness(0) invert(1)'],
        ['postwell', 'rgba(0, 0, 0, 0)', 'rgb(255, 255, 255)', 'brightness(0) invert(1)'],
        ['life', 'rgba(0, 0, 0, 0)', 'rgb(255, 255, 255)', 'brightness(0) invert(1)'],
      ]);
    });

    it('keeps the home controls that would read the port\'s navy ink white', async () => {
      await showView(page, 'view-realm');
      const colours = await page.evaluate(() => {
        const port = document.querySelector('.selka-lf-port');
        return [
          getComputedStyle(port).getPropertyValue('--ink').trim(),
          ...Array.from(port.querySelectorAll('.lf-gate-list dt, .calendar-controls button')).map((element) => getComputedStyle(element).color),
        ];
      });
      assert.equal(colours[0], '#050e1f');
      assert.deepEqual(new Set(colours.slice(1)), new Set(['rgb(247, 249, 252)']));
      assert.equal(colours.length, 1 + 3 + 3);
    });

    it('rings the focused field in light blue', async () => {
      await showView(page, 'view-pair');
      await page.click('#manor-url');
      const ring = await page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('manor-url'));
        return [style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
      });
      assert.deepEqual(ring, ['solid', '2px', 'rgb(124, 192, 255)', '3px']);
    });

    it('paints a bad connection and a bad delivery in warm text, and verified health in blue', async () => {
      const colours = await page.evaluate(() => {
        document.getElementById('conn').classList.add('bad');
        document.getElementById('delivery-status').classList.add('bad');
        return [
          getComputedStyle(document.getElementById('conn')).color,
          getComputedStyle(document.getElementById('delivery-status')).color,
          getComputedStyle(document.querySelector('.privacy-dot')).backgroundColor,
        ];
      });
      assert.deepEqual(colours, ['rgb(255, 154, 77)', 'rgb(255, 154, 77)', 'rgb(61, 143, 224)']);
    });
  });

  describe('motion', () => {
    // Every animated thing the page holds at load, with the one pseudo-element case.
    const animations = () =>
      page.evaluate(() => {
        document.getElementById('selka-today-menu').classList.add('sig-sweep');
        const read = (element, pseudo) => {
          const style = getComputedStyle(element, pseudo);
          return {
            name: style.animationName,
            state: style.animationPlayState,
            timing: style.animationTimingFunction,
            opacity: style.opacity,
            shadow: style.boxShadow,
          };
        };
        return {
          dots: read(document.querySelector('.onesec .pulse i')),
          bellDot: read(document.getElementById('lf-bell-dot')),
          badge: read(document.getElementById('lf-inbox-n')),
          sweep: read(document.getElementById('selka-today-menu'), '::after'),
        };
      });

    it('runs the calm animations slowly: blinking dots, soft pulses in steps, one sweep', async () => {
      const running = await animations();
      assert.deepEqual(
        [running.dots.name, running.bellDot.name, running.badge.name, running.sweep.name],
        ['blink', 'lf-soft-pulse', 'lf-soft-pulse', 'selka-sweep'],
      );
      for (const item of Object.values(running)) assert.equal(item.state, 'running');
      // The slow attention glows step about twice a second rather than every frame.
      assert.match(running.bellDot.timing, /^steps\(10(, end)?\)$/);
      assert.match(running.badge.timing, /^steps\(10(, end)?\)$/);
    });

    it('pauses every animation, pseudo-elements included, while the root is calm, and resumes after', async () => {
      await page.evaluate(() => document.documentElement.setAttribute('data-selka-calm', '1'));
      const calm = await animations();
      for (const [what, item] of Object.entries(calm)) assert.equal(item.state, 'paused', what);
      await page.evaluate(() => document.documentElement.removeAttribute('data-selka-calm'));
      const resumed = await animations();
      for (const [what, item] of Object.entries(resumed)) assert.equal(item.state, 'running', what);
    });

    it('stills the motion under reduced motion', async () => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      const still = await animations();
      assert.deepEqual([still.dots.name, still.dots.opacity], ['none', '0.8']);
      assert.equal(still.bellDot.name, 'none');
      assert.equal(still.badge.name, 'none');
      assert.deepEqual([still.sweep.name, still.sweep.opacity], ['none', '0.55']);
      const settled = await page.evaluate(() => {
        const pending = document.getElementById('selka-today-menu');
        pending.classList.add('sig-pending');
        return {
          glow: getComputedStyle(pending, '::before').boxShadow,
          transition: getComputedStyle(document.querySelector('.pulse-card')).transitionDuration,
          scroll: getComputedStyle(document.documentElement).scrollBehavior,
        };
      });
      assert.deepEqual(settled, { glow: 'none', transition: '0s', scroll: 'auto' });
    });
  });

  describe('right to left', () => {
    const layout = () =>
      page.evaluate(() => {
        const box = (selector) => {
          const rect = document.querySelector(selector).getBoundingClientRect();
          return [Math.round(rect.left), Math.round(rect.right)];
        };
        // The wordmark loses its Latin tracking in Arabic, so only the brand's start is fixed.
        return { pane: box('#selka-left-pane'), workspace: box('.workspace'), rail: box('#activity-rail'), bar: box('.bar'), brandStart: box('.brand')[0] };
      });

    it('turns the text blocks but keeps the panes, rail and bar in their places', async () => {
      await showView(page, 'view-realm');
      const before = await layout();
      await page.evaluate(() => {
        const root = document.documentElement;
        root.lang = 'ar';
        root.dataset.selkaLang = 'ar';
        root.dataset.selkaDir = 'rtl';
        // The needs rail stands in for these placeholders once it mounts; shown again
        // here, they are the rail's plainest paragraphs.
        const replaced = document.getElementById('rail-atlantis');
        replaced.hidden = false;
        replaced.removeAttribute('data-nr-replaced');
        // A placeholder after translation into Arabic, and one left in English.
        const placeholders = document.querySelectorAll('#rail-atlantis .rail-empty');
        placeholders[0].textContent = 'التذكيرات غير متصلة.';
      });
      assert.deepEqual(await layout(), before);
      assert.ok(before.pane[1] <= before.workspace[0] && before.workspace[1] <= before.rail[0], 'pane, workspace, rail from left to right');
      const text = await page.evaluate(() => {
        const [arabic, english] = document.querySelectorAll('#rail-atlantis .rail-empty');
        const ends = (element) => {
          const range = document.createRange();
          range.selectNodeContents(element);
          const textBox = range.getBoundingClientRect();
          const box = element.getBoundingClientRect();
          return { leftGap: Math.round(textBox.left - box.left), rightGap: Math.round(box.right - textBox.right) };
        };
        const style = getComputedStyle(arabic);
        return { bidi: style.unicodeBidi, align: style.textAlign, direction: getComputedStyle(document.documentElement).direction, arabic: ends(arabic), english: ends(english) };
      });
      assert.deepEqual([text.bidi, text.align, text.direction], ['plaintext', 'start', 'ltr']);
      // Each paragraph aligns to the start of its own text.
      assert.equal(text.arabic.rightGap, 0);
      assert.ok(text.arabic.leftGap > 0);
      assert.equal(text.english.leftGap, 0);
      assert.ok(text.english.rightGap > 0);
    });

    it('drops Latin tracking and forced capitals for Arabic, but keeps the wordmark\'s colours and face', async () => {
      await page.evaluate(() => {
        document.documentElement.dataset.selkaLang = 'ar';
        document.documentElement.dataset.selkaDir = 'rtl';
      });
      const styles = await page.evaluate(() => {
        const eyebrow = getComputedStyle(document.querySelector('#view-pair .eyebrow'));
        const mark = document.querySelector('.bar .brand-name');
        return {
          eyebrow: [eyebrow.letterSpacing, eyebrow.textTransform],
          mark: [getComputedStyle(mark).fontFamily.split(',')[0], getComputedStyle(mark.querySelector('.wm-t')).color, getComputedStyle(mark).letterSpacing],
          body: getComputedStyle(document.body).fontFamily,
        };
      });
      assert.deepEqual(styles, {
        eyebrow: ['normal', 'none'],
        mark: ['Vellumark', 'rgb(255, 118, 0)', 'normal'],
        body: '"Work Sans", "Noto Sans Arabic", "Segoe UI", sans-serif',
      });
    });
  });

  describe('window fit', () => {
    const barAt = async (width) => {
      await page.setViewportSize({ width, height: 900 });
      return page.evaluate(() => {
        const shown = (id) => {
          const element = document.getElementById(id);
          const rect = element.getBoundingClientRect();
          return getComputedStyle(element).display !== 'none' && rect.width > 1 && rect.height > 1;
        };
        return {
          search: shown('lf-search'),
          bell: shown('lf-bell'),
          weather: shown('lf-glance-wx'),
          date: shown('lf-bar-date'),
          world: shown('lf-world'),
          tabs: shown('contexts'),
          tabsInPage: document.getElementById('contexts').getClientRects().length > 0,
        };
      });
    };

    it('steps the top bar with the window width', async () => {
      await page.evaluate(() => {
        document.getElementById('contexts').hidden = false;
        document.getElementById('lf-world').append(...['UTC', 'NYC', 'TYO', 'SYD'].map((label) => Object.assign(document.createElement('span'), { textContent: label })));
      });
      const table = [
        // width: search, bell, weather pill, date, world clocks, tab row painted
        [990, { search: false, bell: false, weather: false, date: false, world: false, tabs: true }],
        [1000, { search: false, bell: false, weather: true, date: false, world: false, tabs: true }],
        [1200, { search: false, bell: false, weather: true, date: false, world: false, tabs: false }],
        [1300, { search: false, bell: true, weather: true, date: false, world: false, tabs: false }],
        [1600, { search: true, bell: true, weather: true, date: true, world: false, tabs: false }],
        [2200, { search: true, bell: true, weather: true, date: true, world: true, tabs: false }],
      ];
      for (const [width, expected] of table) {
        const actual = await barAt(width);
        // The date is empty until the clock script fills it; judge it by its box rule.
        const dateRule = await page.evaluate(() => getComputedStyle(document.getElementById('lf-bar-date')).position !== 'absolute');
        assert.deepEqual({ ...actual, date: dateRule, tabsInPage: undefined }, { ...expected, tabsInPage: undefined }, `${width}px`);
        // From 1100px the tab row leaves the bar but stays in the page.
        assert.equal(actual.tabsInPage, true, `${width}px`);
      }
    });

    it('shows the first three world clocks between 1751 and 2100 pixels', async () => {
      // The top line draws its six clocks into the bar once the page has loaded.
      await page.waitForFunction(() => document.querySelectorAll('#lf-world > span').length === 6);
      await page.setViewportSize({ width: 1900, height: 900 });
      const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#lf-world > span')).map((clock) => getComputedStyle(clock).display !== 'none'));
      assert.deepEqual(shown, [true, true, true, false, false, false]);
    });

    const columns = (setup) =>
      page.evaluate((steps) => {
        const realm = document.getElementById('view-realm');
        for (const [selector, attribute, value] of steps) {
          const element = selector === 'realm' ? realm : document.querySelector(selector);
          if (attribute.startsWith('--')) element.style.setProperty(attribute, value);
          else if (value === null) element.removeAttribute(attribute);
          else element.setAttribute(attribute, value);
        }
        const style = getComputedStyle(realm);
        return { display: style.display, columns: style.gridTemplateColumns };
      }, setup);

    it('sets the realm columns by width regime, and the cockpit grid over them', async () => {
      await showView(page, 'view-realm');
      await page.setViewportSize({ width: 1800, height: 900 });
      // The geometry script has measured the stage; without its regime the base columns apply.
      const table = [
        [[['#stage', 'data-selka-width-regime', null]], '190px 1fr 260px'],
        [[['#stage', 'data-selka-width-regime', 'desktop']], '220px 1fr 320px'],
        [[['#stage', 'data-selka-width-regime', 'wide']], '260px 1fr 400px'],
        [[['#stage', 'data-selka-width-regime', 'ultra']], '280px 1fr 420px'],
        [[['realm', 'data-cockpit', 'v1']], '180px 7px 1fr 7px 300px'],
        [[['realm', 'data-cockpit-size', 'compact']], '170px 7px 1fr 7px 260px'],
        [[['realm', '--cockpit-nav', '240px'], ['realm', '--cockpit-right', '360px']], '240px 7px 1fr 7px 360px'],
        [[['realm', 'data-left-pane', 'collapsed']], '56px 7px 1fr 7px 360px'],
      ];
      for (const [setup, expected] of table) {
        const { columns: actual } = await columns(setup);
        const tracks = actual.split(' ');
        const pattern = expected.split(' ');
        assert.equal(tracks.length, pattern.length, `${JSON.stringify(setup)}: ${actual}`);
        pattern.forEach((track, i) => {
          if (track !== '1fr') assert.equal(tracks[i], track, `${JSON.stringify(setup)}: ${actual}`);
        });
      }
    });

    it('drops the grid at the narrow cockpit size, but never paints a hidden realm', async () => {
      await showView(page, 'view-realm');
      const narrow = await columns([['realm', 'data-cockpit', 'v1'], ['realm', 'data-cockpit-size', 'narrow']]);
      assert.equal(narrow.display, 'block');
      await showView(page, 'view-pair');
      assert.equal((await columns([])).display, 'none');
      const mail = await columns([['realm', 'data-product-surface', 'mail']]);
      assert.equal(mail.display, 'none');
    });

    it('reshapes the realm into two columns for the mail surface', async () => {
      await showView(page, 'view-realm');
      await page.setViewportSize({ width: 1500, height: 900 });
      const mail = await columns([['realm', 'data-cockpit', 'v1'], ['realm', 'data-product-surface', 'mail']]);
      assert.equal(mail.display, 'grid');
      assert.equal(mail.columns.split(' ')[0], '180px');
      assert.equal(mail.columns.split(' ').length, 2);
      const rail = await page.evaluate(() => getComputedStyle(document.getElementById('activity-rail')).display);
      assert.equal(rail, 'none');
    });

    it('lays the home port out by its own width', async () => {
      await showView(page, 'view-realm');
      await page.setViewportSize({ width: 2560, height: 1200 });
      const table = [
        // port width: welcome columns, face width, face out of flow, overview columns
        [1300, 3, 192, true, 5],
        [1000, 3, 192, true, 4],
        [800, 2, 128, false, 2],
        [500, 2, 128, false, 2],
        [400, 2, 80, false, 1],
      ];
      for (const [width, welcomeColumns, faceWidth, faceAbsolute, overviewColumns] of table) {
        const actual = await page.evaluate((portWidth) => {
          const port = document.querySelector('.selka-lf-port');
          port.style.width = `${portWidth}px`;
          const face = document.getElementById('lf-home-face');
          return [
            getComputedStyle(document.querySelector('.selka-lf-welcome')).gridTemplateColumns.split(' ').length,
            Math.round(face.getBoundingClientRect().width),
            getComputedStyle(face).position === 'absolute',
            getComputedStyle(document.querySelector('.selka-lf-overview')).gridTemplateColumns.split(' ').length,
          ];
        }, width);
        assert.deepEqual(actual, [welcomeColumns, faceWidth, faceAbsolute, overviewColumns], `port ${width}px`);
      }
    });

    it('opens the work-context drawer over the transcript only when open and filled', async () => {
      await showView(page, 'view-realm');
      const drawer = (open, filled) =>
        page.evaluate(
          ([isOpen, isFilled]) => {
            document.getElementById('panel-today').hidden = true;
            document.getElementById('panel-selka').hidden = false;
            const pane = document.getElementById('selka-context');
            pane.hidden = false;
            pane.dataset.open = String(isOpen);
            pane.querySelector('.selka-context-content').replaceChildren(...(isFilled ? [Object.assign(document.createElement('p'), { textContent: 'context' })] : []));
            const style = getComputedStyle(pane);
            return [style.display, style.position, style.zIndex];
          },
          [open, filled],
        );
      assert.deepEqual(await drawer(true, true), ['block', 'absolute', '42']);
      assert.equal((await drawer(false, true))[0], 'none');
      assert.equal((await drawer(true, false))[0], 'none');
    });
  });
});
