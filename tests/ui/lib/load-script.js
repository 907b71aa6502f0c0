'use strict';
// Loads the UI's classic scripts into a fresh vm context, the way a page would run
// them, so that node tests can call the pure functions each script publishes on
// `window` without a browser.
//
// The context is its own realm: arrays and objects made by the script have that
// realm's prototypes, so compare them with `plain(value)` (a structured clone into
// the test's realm) before using assert.deepStrictEqual.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const REPO_ROOT = path.resolve(__dirname, '..', '..', '..');

function uiDir() {
  return process.env.SELKA_UI_DIR ? path.resolve(process.env.SELKA_UI_DIR) : path.join(REPO_ROOT, 'ui');
}

class ScriptLoadError extends Error {
  constructor(file, cause) {
    const detail = cause && typeof cause === 'object' && 'message' in cause ? cause.message : String(cause);
    super(`${file} failed to load: ${detail}`, { cause });
    this.name = 'ScriptLoadError';
    this.file = file;
  }
}

// An inert stand-in for the page's document: enough for a script that looks things
// up or registers listeners at load time, never a DOM. Tests that need more pass
// their own `document`.
function minimalDocument() {
  const events = new EventTarget();
  return {
    readyState: 'complete',
    documentElement: { lang: 'en', dataset: {} },
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
    dispatchEvent: events.dispatchEvent.bind(events),
    getElementById: () => null,
    querySelector: () => null,
    querySelectorAll: () => [],
  };
}

const baselineNames = new WeakMap();

function resolveScript(file) {
  return path.isAbsolute(file) ? file : path.join(uiDir(), file);
}

// Runs `files` in order in one new context and returns its window.
//   options.globals   properties set on window before any script runs (a fake
//                     __SELKA_SHELL__, say)
//   options.document  the document to expose; null for none; default minimalDocument()
function loadScripts(files, options = {}) {
  const context = vm.createContext({});
  const window = vm.runInContext('globalThis', context);
  const events = new EventTarget();
  Object.assign(window, {
    window,
    self: window,
    console,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    queueMicrotask,
    structuredClone,
    TextEncoder,
    TextDecoder,
    URL,
    URLSearchParams,
    atob,
    btoa,
    addEventListener: events.addEventListener.bind(events),
    removeEventListener: events.removeEventListener.bind(events),
    dispatchEvent: events.dispatchEvent.bind(events),
  });
  const document = options.document === undefined ? minimalDocument() : options.document;
  if (document !== null) window.document = document;
  Object.assign(window, options.globals || {});
  baselineNames.set(window, new Set(Object.getOwnPropertyNames(window)));

  for (const file of files) {
    const fullPath = resolveScript(file);
    let source;
    try {
      source = fs.readFileSync(fullPath, 'utf8');
    } catch (error) {
      throw new ScriptLoadError(fullPath, error);
    }
    try {
      new vm.Script(source, { filename: fullPath }).runInContext(context);
    } catch (error) {
      throw new ScriptLoadError(fullPath, error);
    }
  }
  return window;
}

function loadScript(file, options = {}) {
  return loadScripts([file], options);
}

// The names the loaded scripts added to window, sorted: each UI script should add
// exactly one.
function publishedGlobals(window) {
  const before = baselineNames.get(window) || new Set();
  return Object.getOwnPropertyNames(window)
    .filter((name) => !before.has(name))
    .sort();
}

// Copies a value made in the script's realm into the test's realm.
function plain(value) {
  return structuredClone(value);
}

module.exports = { ScriptLoadError, loadScript, loadScripts, minimalDocument, plain, publishedGlobals, uiDir };
