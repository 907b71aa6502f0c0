// The calm marker: while the owner types, or while the window is not the one in use,
// `data-selka-calm` on the root element lets the calm sheet pause every animation (the
// window is drawn in software, so a running glow redraws it all the time). Only the
// fact that a key or input event happened is noted: never which key, never a value.
(function (root) {
  'use strict';

  const TYPING_QUIET_MS = 2500;
  const ATTRIBUTE = 'data-selka-calm';

  const doc = root.document;
  if (!doc || !doc.documentElement) return;

  let typingTimer = null;

  const inUse = () => typeof doc.hasFocus === 'function' && doc.hasFocus();
  const mark = () => doc.documentElement.setAttribute(ATTRIBUTE, '1');
  const unmark = () => doc.documentElement.removeAttribute(ATTRIBUTE);

  function typed() {
    mark();
    if (typingTimer !== null) root.clearTimeout(typingTimer);
    typingTimer = root.setTimeout(() => {
      typingTimer = null;
      if (inUse()) unmark();
    }, TYPING_QUIET_MS);
  }

  const options = { capture: true, passive: true };
  doc.addEventListener('keydown', typed, options);
  doc.addEventListener('input', typed, options);
  root.addEventListener('blur', mark);
  root.addEventListener('focus', () => {
    if (typingTimer === null) unmark();
  });
  if (!inUse()) mark();
})(typeof window !== 'undefined' ? window : globalThis);
