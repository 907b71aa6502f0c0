// The owner's keyboard stays where the owner put it when a press lands on something that
// cannot take it. The engine moves the focus on every press: onto what was pressed when
// that can be focused, else off the field being typed into. So a press on a greyed
// control (a disabled button takes no focus of its own) or beside a modal sheet left the
// field without the focus: the next words went nowhere and their spaces scrolled the
// view. Here such a press is cancelled before the engine acts on it, in the capture
// phase on the document, for every view and every sheet a view or a module adds later:
//   - a control that shows as unavailable (`:disabled`, or `aria-disabled="true"` on it
//     or around it) takes no focus and no press: its pointer down is cancelled (a
//     disabled control gets no mouse down at all, and a cancelled pointer down is what
//     keeps the focus there) and so is its mouse down; a click or a key that would
//     activate an `aria-disabled` control reaches no handler;
//   - a press on a modal sheet's own box or its backdrop (the press beside the sheet
//     lands on the sheet itself, a `dialog:modal` or an `aria-modal` surface) leaves the
//     caret in the sheet's field.
// Presses on anything else go on untouched, so text selection, drags and the page's own
// pointer handlers behave as before.
(function (root) {
  'use strict';

  const UNAVAILABLE = ':disabled, [aria-disabled="true"]';
  const MODAL = '[aria-modal="true"]';

  function isModalSheet(target) {
    if (target.matches(MODAL)) return true;
    if (target.localName !== 'dialog' || !target.open) return false;
    try {
      return target.matches(':modal');
    } catch (_) {
      // An engine without `:modal`: an open dialog that makes the rest inert is modal.
      return false;
    }
  }

  // Whether a press on `target` must leave the focus where it is.
  function keepsFocus(target) {
    if (!target || typeof target.closest !== 'function') return false;
    return target.closest(UNAVAILABLE) !== null || isModalSheet(target);
  }

  // Whether a click on `target` is a press on a control that shows as unavailable but
  // would still act (a disabled control is never clicked by the engine).
  function refusesClick(target) {
    return Boolean(target && typeof target.closest === 'function' && target.closest('[aria-disabled="true"]'));
  }

  const api = Object.freeze({ UNAVAILABLE, keepsFocus, refusesClick });
  root.SelkaPressGuard = api;

  const doc = root.document;
  if (!doc || typeof doc.addEventListener !== 'function') return;

  const options = { capture: true };
  const hold = (event) => {
    if (keepsFocus(event.target)) event.preventDefault();
  };
  doc.addEventListener('pointerdown', hold, options);
  doc.addEventListener('mousedown', hold, options);
  doc.addEventListener(
    'click',
    (event) => {
      if (!refusesClick(event.target)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    },
    options,
  );
})(typeof window !== 'undefined' ? window : globalThis);
