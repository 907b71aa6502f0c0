// The calm marker: while the owner types, or while the window is not the one in use,
// `data-selka-calm` on the root element lets the calm sheet pause every animation (the
// window is drawn in software, so a running glow redraws it all the time). Only the
// fact that a key or input event happened is noted: never which key, never a value.
//
// The field being typed into also holds its size while the keys come in. The engine sizes
// a text field's ancestors again on every edit, and through the page's grid and flex rows
// that is the whole page: most of what a key costs. Held (`data-selka-typing`, the calm
// sheet's size containment at the size the field had), a key lays out the field alone.
// The size is measured at the first editing key of a run and given back after a short
// quiet, at any other key (Enter, Tab, a shortcut), at a press, when the field loses the
// focus and when the window changes size, so the field always shows the size the page
// gives it.
(function (root) {
  'use strict';

  const TYPING_QUIET_MS = 2500;
  const HOLD_QUIET_MS = 600;
  const ATTRIBUTE = 'data-selka-calm';
  const HELD = 'data-selka-typing';
  const WIDTH = '--selka-typing-width';
  const HEIGHT = '--selka-typing-height';
  // Inputs whose text the owner types; the others (checkboxes, ranges, colours) hold nothing.
  const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);

  const doc = root.document;
  if (!doc || !doc.documentElement) return;

  let held = null;

  const now = () => root.performance.now();
  const inUse = () => typeof doc.hasFocus === 'function' && doc.hasFocus();
  const mark = () => {
    if (!doc.documentElement.hasAttribute(ATTRIBUTE)) doc.documentElement.setAttribute(ATTRIBUTE, '1');
  };
  const unmark = () => doc.documentElement.removeAttribute(ATTRIBUTE);

  // A wait that ends `wait` ms after the last `touch`: one timer for a run of keys, which
  // looks at the last key's time when it fires and waits again for what is left, instead
  // of being cleared and set again on every key. Less than a millisecond left is no
  // wait: timers keep whole milliseconds.
  function quietTimer(wait, done) {
    let last = 0;
    let id = null;
    const fire = () => {
      const left = last + wait - now();
      if (left >= 1) {
        id = root.setTimeout(fire, left);
        return;
      }
      id = null;
      done();
    };
    return {
      touch() {
        last = now();
        if (id === null) id = root.setTimeout(fire, wait);
      },
      cancel() {
        if (id !== null) root.clearTimeout(id);
        id = null;
      },
      get pending() {
        return id !== null;
      },
    };
  }

  const typing = quietTimer(TYPING_QUIET_MS, () => {
    if (inUse()) unmark();
  });

  function typed() {
    mark();
    typing.touch();
  }

  const textField = (node) =>
    (root.HTMLTextAreaElement && node instanceof root.HTMLTextAreaElement) ||
    (root.HTMLInputElement && node instanceof root.HTMLInputElement && TEXT_INPUTS.has(node.type));

  // A key that only edits the text: a character, or a deletion, without a modifier.
  const editing = (event) =>
    !event.ctrlKey &&
    !event.metaKey &&
    !event.altKey &&
    (Array.from(event.key || '').length === 1 || event.key === 'Backspace' || event.key === 'Delete');

  function release() {
    holding.cancel();
    if (held === null) return;
    held.removeAttribute(HELD);
    held.style.removeProperty(WIDTH);
    held.style.removeProperty(HEIGHT);
    held = null;
  }

  const holding = quietTimer(HOLD_QUIET_MS, release);

  function hold(field) {
    if (held !== field) {
      release();
      const style = root.getComputedStyle(field);
      if (style.display === 'none' || !style.width.endsWith('px') || !style.height.endsWith('px')) return;
      field.style.setProperty(WIDTH, style.width);
      field.style.setProperty(HEIGHT, style.height);
      field.setAttribute(HELD, '');
      held = field;
    }
    holding.touch();
  }

  function keyed(event) {
    typed();
    if (event.isTrusted && editing(event) && textField(event.target) && doc.activeElement === event.target) hold(event.target);
    else release();
  }

  const options = { capture: true, passive: true };
  doc.addEventListener('keydown', keyed, options);
  doc.addEventListener('input', typed, options);
  doc.addEventListener('pointerdown', release, options);
  doc.addEventListener('focusout', release, options);
  root.addEventListener('resize', release);
  root.addEventListener('blur', mark);
  root.addEventListener('focus', () => {
    if (!typing.pending) unmark();
  });
  if (!inUse()) mark();
})(typeof window !== 'undefined' ? window : globalThis);
