// The page's keyboard shortcuts: zoom, the five contexts, search and the message box.
// (Keys typed ahead of a press reach the page before the press: the window keeps the
// owner's input in order, so the page needs no guard of its own.)
// Shortcuts: Ctrl (or Cmd on a Mac) with the key; Alt never; Shift only for "+" and "=",
// which many layouts type with Shift. Zoom is per page load and never stored.
(function (root) {
  'use strict';

  const ZOOM_MIN = 0.75;
  const ZOOM_MAX = 1.5;
  const ZOOM_STEP = 0.1;
  const IME_KEY_CODE = 229;

  const KEY_ACTIONS = Object.freeze({
    '+': 'zoom-in',
    '=': 'zoom-in',
    '-': 'zoom-out',
    0: 'zoom-reset',
    l: 'focus-message',
    L: 'focus-message',
    k: 'search',
    K: 'search',
    1: 'context-today',
    2: 'context-home',
    3: 'context-work',
    4: 'context-life',
    5: 'context-selka',
  });
  const SHIFTED_KEYS = new Set(['+', '=']);

  function action(event) {
    if (!event || event.isComposing || event.keyCode === IME_KEY_CODE) return null;
    if (event.altKey || !(event.ctrlKey || event.metaKey)) return null;
    if (event.shiftKey && !SHIFTED_KEYS.has(event.key)) return null;
    return Object.prototype.hasOwnProperty.call(KEY_ACTIONS, event.key) ? KEY_ACTIONS[event.key] : null;
  }

  const round2 = (value) => Math.round(value * 100) / 100;

  function nextZoom(current, name) {
    if (name === 'zoom-reset') return 1;
    const step = name === 'zoom-in' ? ZOOM_STEP : name === 'zoom-out' ? -ZOOM_STEP : 0;
    return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, round2(current + step)));
  }

  const usable = (element) => Boolean(element) && !element.disabled;

  function isHidden(element) {
    return element.hidden || element.closest('[hidden]') !== null || element.getClientRects().length === 0;
  }

  function mount(doc) {
    let zoom = 1;
    const apply = () => {
      doc.documentElement.style.zoom = String(zoom);
      const status = doc.getElementById('zoom-status');
      if (status) status.textContent = `Zoom ${Math.round(zoom * 100)}%`;
    };
    apply();

    doc.addEventListener('keydown', (event) => {
      const name = action(event);
      if (!name || event.defaultPrevented) return;
      if (name.startsWith('zoom-')) {
        event.preventDefault();
        zoom = nextZoom(zoom, name);
        apply();
        return;
      }
      if (doc.querySelector('dialog[open]')) return;
      const tabs = doc.getElementById('contexts');
      if (!tabs || isHidden(tabs)) return;
      if (name.startsWith('context-')) {
        const tab = doc.getElementById(name);
        if (!usable(tab)) return;
        event.preventDefault();
        tab.click();
        return;
      }
      const selka = doc.getElementById('context-selka');
      const target = doc.getElementById(name === 'search' ? 'thread-search' : 'input');
      if (!usable(selka) || !usable(target)) return;
      event.preventDefault();
      selka.click();
      target.focus();
    });
  }

  root.SelkaShortcuts = Object.freeze({ action, nextZoom, mount });
})(typeof window !== 'undefined' ? window : globalThis);
