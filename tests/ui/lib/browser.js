'use strict';
// Starts Debian's Chromium through Playwright for browser tests. Never a downloaded
// browser: the one the system package installs is the one under test.
//
//   const browser = await launchBrowser();
//   const page = await browser.newPage();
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
const LAUNCH_WAIT_MS = 60_000;

// `options` are passed to launchPersistentContext (viewport, locale...); the browser
// binary, headless mode and the profile directory are not negotiable.
async function launchBrowser(options = {}) {
  // Playwright refuses --user-data-dir among the args: the persistent context's own
  // directory is the fresh profile, so no state carries over between launches.
  const userDataDir = await fs.promises.mkdtemp(path.join(os.tmpdir(), 'selka-chromium-'));
  const removeProfile = () => fs.promises.rm(userDataDir, { recursive: true, force: true, maxRetries: 3 });
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      timeout: LAUNCH_WAIT_MS,
      ...options,
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_ARGS, ...(options.args || [])],
    });
  } catch (error) {
    await removeProfile();
    throw error;
  }
  let closing = null;
  const handedOut = new WeakSet();
  return {
    context,
    userDataDir,
    // The persistent context opens with one blank tab; hand that out first.
    async newPage() {
      const blank = context.pages().find((page) => page.url() === 'about:blank' && !handedOut.has(page));
      const page = blank || (await context.newPage());
      handedOut.add(page);
      return page;
    },
    close() {
      closing ??= context.close().finally(removeProfile);
      return closing;
    },
  };
}

module.exports = { CHROMIUM, CHROMIUM_ARGS, launchBrowser };
