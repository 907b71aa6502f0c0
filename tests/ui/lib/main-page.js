'use strict';
// Serving and loading the main page for browser tests the way the shell serves it:
// every HTML page carries the application's content security policy as a response
// header, with one hash source per script of the folder added to script-src, on the
// test server's own origin. The shell's connect-src names its IPC scheme; here the
// command bridge is on the page's origin, so connect-src is 'self'.
//
//   const server = await startPageServer();
//   const load = await loadPage(page, server, '/index.html');
//   load.pageErrors, load.consoleErrors, load.missing  // see loadPage
//   await showView(page, 'view-realm');

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { uiDir } = require('./load-script.js');
const { startStaticServer } = require('./static-server.js');

// The application's policy, directive by directive and in its order (the application
// context's table; tests/ui/unit/main-page-policy.test.js keeps the two in step).
const APP_POLICY = Object.freeze([
  ['default-src', "'self'"],
  ['script-src', "'self'"],
  ['style-src', "'self' 'unsafe-inline'"],
  ['img-src', "'self' data:"],
  ['font-src', "'self'"],
  ['connect-src', 'ipc: ipc://localhost'],
  ['media-src', "'self' blob:"],
]);

function scriptHashSources(root) {
  const sources = [];
  const walk = (dir, prefix) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const key = `${prefix}/${entry.name}`;
      if (entry.isDirectory()) walk(path.join(dir, entry.name), key);
      else if (/\.m?js$/.test(entry.name)) {
        const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, entry.name))).digest('base64');
        sources.push({ key, source: `'sha256-${digest}'` });
      }
    }
  };
  walk(root, '');
  return sources.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0)).map((entry) => entry.source);
}

// The policy a served page carries on the test origin.
function pagePolicy(root = uiDir()) {
  const hashes = scriptHashSources(root);
  return APP_POLICY.map(([name, sources]) => {
    if (name === 'connect-src') return `${name} 'self'`;
    if (name === 'script-src' && hashes.length > 0) return `${name} ${sources} ${hashes.join(' ')}`;
    return `${name} ${sources}`;
  }).join('; ');
}

async function startPageServer(options = {}) {
  const root = options.root || uiDir();
  const policy = pagePolicy(root);
  const server = await startStaticServer({
    ...options,
    root,
    headers: (file) => (file.endsWith('.html') ? { 'Content-Security-Policy': policy } : {}),
  });
  return { ...server, policy };
}

const pagesWatched = new WeakSet();

// Loads a page of `server` and sorts what went wrong:
// - pageErrors: exceptions thrown by the page's own code;
// - missing: the paths the server answered 404 while the page loaded, each once;
// - consoleErrors: console errors that are not the browser's report of one of those
//   missing files (a missing classic script or sheet is a failed load, not a page
//   error; anything else, a policy refusal included, is one);
// - violations: content-policy violations the document reported;
// - statuses: what the server answered for each path.
async function loadPage(page, server, pathname, { waitForFonts = true } = {}) {
  const result = { pageErrors: [], consoleErrors: [], missing: [], violations: [], statuses: new Map() };
  const consoleMessages = [];
  const onPageError = (error) => result.pageErrors.push(error.message);
  const onConsole = (message) => {
    if (message.type() === 'error') consoleMessages.push({ text: message.text(), url: message.location().url });
  };
  page.on('pageerror', onPageError);
  page.on('console', onConsole);
  // Registered once per page; each new document starts its own list.
  if (!pagesWatched.has(page)) {
    pagesWatched.add(page);
    await page.addInitScript(() => {
      window.__policyViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
  }
  const servedBefore = server.served().length;
  try {
    const response = await page.goto(server.url(pathname), { waitUntil: 'load' });
    result.status = response.status();
    result.headers = response.headers();
    if (waitForFonts) await page.evaluate(() => document.fonts.ready.then(() => undefined));
    result.violations = await page.evaluate(() => window.__policyViolations.slice());
  } finally {
    page.off('pageerror', onPageError);
    page.off('console', onConsole);
  }
  for (const entry of server.served().slice(servedBefore)) {
    result.statuses.set(entry.path, entry.status);
    if (entry.status === 404 && !result.missing.includes(entry.path)) result.missing.push(entry.path);
  }
  const pathOf = (url) => {
    try {
      const parsed = new URL(url);
      return parsed.origin === server.origin ? parsed.pathname : null;
    } catch {
      return null;
    }
  };
  for (const message of consoleMessages) {
    const named = /'(https?:\/\/[^']+)'/.exec(message.text);
    const about = pathOf(named ? named[1] : message.url);
    const reportsLoad = /^Failed to load resource/.test(message.text) || /^Refused to (execute script|apply style) from '/.test(message.text);
    if (!(reportsLoad && result.missing.includes(about))) result.consoleErrors.push(message.text);
  }
  return result;
}

// Shows one stage view the way the page controller does: exactly one view loses
// `hidden` and `inert`, the other five keep both, and the body names the view.
async function showView(page, id) {
  await page.evaluate((shown) => {
    for (const view of document.querySelectorAll('#stage > section')) {
      const isShown = view.id === shown;
      view.hidden = !isShown;
      view.inert = !isShown;
    }
    document.body.dataset.selkaView = shown;
  }, id);
}

// Without a native side that reports setup complete, the core setup dialog holds the
// page (its own tests show it). Tests of what lies beneath set the dialog aside and give
// the held regions back, as the dialog itself does when setup completes.
function setSetupAside(page) {
  return page.evaluate(() => {
    const root = document.getElementById('selka-core-root');
    if (root) root.hidden = true;
    for (const selector of window.SelkaCoreSetup.heldRegions) {
      const region = document.querySelector(selector);
      if (region) region.inert = false;
    }
  });
}

module.exports = { APP_POLICY, pagePolicy, startPageServer, loadPage, showView, scriptHashSources, setSetupAside };
