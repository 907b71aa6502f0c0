'use strict';
// Starts Debian's Chromium through Playwright for browser tests. Never a downloaded
// browser: the one the system package installs is the one under test.
//
//   const browser = await launchBrowser();
//   const page = await browser.newPage();
//   const held = await browser.newPageAlone(); // a browser of its own, for the clock
//   ...
//   await browser.close();   // also removes the profile directory

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
// Quiet and offline: nothing but the page under test may reach the network. The
// sandbox is off because tests run as root in CI, where Chromium refuses it.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
  '--disable-quic',
];
// Bounds, never waits: a step ends as soon as its condition holds, and a bound only says
// when a condition that never comes is reported. Playwright's own bound for one action
// or wait, 30 s, is met on a machine where the browser starts in about two seconds; where
// the launch here took longer, the machine is that much slower for every page too, and
// each page of this browser gets that bound grown in the same proportion (never less).
const ACTION_WAIT_MS = 30_000;
const QUIET_LAUNCH_MS = 2_000;
// The launch's own bound, before anything here has been measured: a minute, times the
// processes waiting for each core where the machine is busier than one a core (on a
// loaded two-core run the launch alone took 13-26 s).
const LAUNCH_WAIT_MS = 60_000;

function launchWait() {
  const waitingPerCore = os.loadavg()[0] / os.cpus().length;
  return Math.round(LAUNCH_WAIT_MS * Math.max(1, waitingPerCore));
}

// `options` are passed to launchPersistentContext (viewport, locale...); the browser
// binary, headless mode and the profile directory are not negotiable.
async function launchBrowser(options = {}) {
  // Playwright refuses --user-data-dir among the args: the persistent context's own
  // directory is the fresh profile, so no state carries over between launches.
  const userDataDir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'selka-chromium-'));
  const removeProfile = () => fs.promises.rm(userDataDir, { recursive: true, force: true, maxRetries: 3 });
  let context;
  const started = performance.now();
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      timeout: launchWait(),
      ...options,
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_ARGS, ...(options.args || [])],
    });
  } catch (error) {
    await removeProfile();
    throw error;
  }
  const pace = Math.max(1, (performance.now() - started) / QUIET_LAUNCH_MS);
  const actionWaitMs = Math.round(ACTION_WAIT_MS * pace);
  context.setDefaultTimeout(actionWaitMs);
  let closing = null;
  const handedOut = new WeakSet();
  const alone = new Set();
  return {
    context,
    userDataDir,
    // The bound of every action and wait on this browser's pages.
    actionWaitMs,
    // The persistent context opens with one blank tab; hand that out first.
    async newPage() {
      const blank = context.pages().find((page) => page.url() === 'about:blank' && !handedOut.has(page));
      const page = blank || (await context.newPage());
      handedOut.add(page);
      return page;
    },
    // A page in a browser of its own, launched with the same options; closing the page
    // closes that browser. Playwright's clock belongs to a whole browser context: once
    // a page has installed it, every page opened there later starts on that clock, held
    // or moved as the last page left it. So a page that installs the clock beside pages
    // that run on the machine's time takes one of these (or they do), and answers
    // stamped with the machine's time are not judged against a held page time.
    async newPageAlone() {
      const own = await launchBrowser(options);
      alone.add(own);
      const page = await own.newPage();
      page.once('close', () => own.close().catch(() => {}));
      return page;
    },
    close() {
      closing ??= Promise.allSettled([...alone].map((own) => own.close()))
        .then(() => context.close())
        .finally(removeProfile);
      return closing;
    },
  };
}

module.exports = { CHROMIUM, CHROMIUM_ARGS, launchBrowser };
