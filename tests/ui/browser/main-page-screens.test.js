'use strict';
// The main page at the window widths it must fit, from the 960 px minimum up: at
// first paint and with the realm shown as the controller shows it. Each screenshot is
// kept as a test artefact (SELKA_TEST_ARTEFACTS, under the build tree in CTest) and
// sampled: the dark theme is painted, the wordmark wears its saffron, nothing spills
// sideways.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { startPageServer, loadPage, showView } = require('../lib/main-page.js');
const { decodePng } = require('../lib/png.js');

const WINDOWS = [
  [960, 640],
  [1100, 720],
  [1366, 768],
  [1500, 900],
  [1800, 1000],
  [2560, 1440],
];

function artefactsDir() {
  const dir = process.env.SELKA_TEST_ARTEFACTS
    ? path.join(process.env.SELKA_TEST_ARTEFACTS, 'main-page')
    : path.join(os.tmpdir(), 'selka-test-artefacts', 'main-page');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const isNavy = ([r, g, b]) => r <= 24 && g <= 40 && b <= 64 && b >= r && b >= g;

describe('main page screenshots', () => {
  let server;
  let browser;
  let page;
  let dir;

  before(async () => {
    dir = artefactsDir();
    // Every window loads the same page: its files may be cached, so the browser
    // compiles their code once.
    server = await startPageServer({ cache: true });
    browser = await launchBrowser();
    page = await browser.newPage();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // The boxes to sample, in CSS pixels (the screenshots are at device scale 1).
  const boxes = () =>
    page.evaluate(() => {
      const rect = (selector) => {
        const element = document.querySelector(selector);
        if (!element || element.getClientRects().length === 0) return null;
        const box = element.getBoundingClientRect();
        return { left: box.left, top: box.top, right: box.right, bottom: box.bottom };
      };
      return {
        bar: rect('.bar'),
        mark: rect('.bar .wm-t'),
        stage: rect('#stage'),
        pane: rect('#selka-left-pane'),
        rail: rect('#activity-rail'),
        scrollWidth: document.scrollingElement.scrollWidth,
      };
    });

  function saffronInside(image, box) {
    for (let y = Math.floor(box.top); y < Math.min(image.height, Math.ceil(box.bottom)); y += 1) {
      for (let x = Math.floor(box.left); x < Math.min(image.width, Math.ceil(box.right)); x += 1) {
        const [r, g, b] = image.at(x, y);
        if (r > 150 && r > g + 50 && r > 2 * b) return true;
      }
    }
    return false;
  }

  for (const [width, height] of WINDOWS) {
    it(`fits a ${width} px window`, async () => {
      await page.setViewportSize({ width, height });
      const load = await loadPage(page, server, '/index.html');
      assert.deepEqual([load.pageErrors, load.consoleErrors], [[], []]);
      // With no native side the setup dialog holds the page over everything (its own
      // tests show it); the page beneath it is what is measured here.
      await page.evaluate(() => {
        document.getElementById('selka-core-root').hidden = true;
      });

      // First paint: the bar over the empty navy stage.
      const first = await page.screenshot({ path: path.join(dir, `first-paint-${width}.png`) });
      const firstImage = decodePng(first);
      const firstBoxes = await boxes();
      assert.equal(firstImage.width, width);
      assert.ok(firstBoxes.scrollWidth <= width, `no sideways scrolling at first paint (${firstBoxes.scrollWidth})`);
      assert.ok(firstBoxes.bar.bottom - firstBoxes.bar.top >= 70);
      assert.ok(isNavy(firstImage.at(2, 2)), `bar corner ${firstImage.at(2, 2)}`);
      // Beside the pairing card, which is centred and narrower than a tenth of each side
      // leaves: the card's own lines move as its offers come and go.
      const stageSide = [Math.floor(width / 10), Math.floor((firstBoxes.stage.top + firstBoxes.stage.bottom) / 2)];
      assert.ok(isNavy(firstImage.at(...stageSide)), `stage ${firstImage.at(...stageSide)}`);
      assert.ok(saffronInside(firstImage, firstBoxes.mark), 'the wordmark\'s ORMIN is saffron');

      // The realm as the controller shows it.
      await showView(page, 'view-realm');
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      const realm = await page.screenshot({ path: path.join(dir, `realm-${width}.png`) });
      const realmImage = decodePng(realm);
      const realmBoxes = await boxes();
      assert.ok(realmBoxes.scrollWidth <= width, `no sideways scrolling with the realm (${realmBoxes.scrollWidth})`);
      assert.ok(realmBoxes.pane.left <= 1 && realmBoxes.pane.right < realmBoxes.rail.left, 'pane at the left, rail to its right');
      assert.ok(Math.abs(realmBoxes.rail.right - width) <= 1, `the rail reaches the window edge (${realmBoxes.rail.right})`);
      const railSample = [Math.floor(realmBoxes.rail.right - 4), Math.floor(realmBoxes.rail.bottom - 4)];
      if (railSample[1] < height) assert.ok(isNavy(realmImage.at(...railSample)), `rail ${realmImage.at(...railSample)}`);
      assert.ok(saffronInside(realmImage, realmBoxes.mark), 'the wordmark keeps its saffron');
    });
  }
});
