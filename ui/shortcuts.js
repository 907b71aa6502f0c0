// The page's keyboard: the shortcuts (zoom, the five contexts, search and the message
// box) and the keys that a click on a button or into another field overtakes.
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

  // ---- Keys that a click overtakes --------------------------------------------------
  // The engine hands key presses and mouse presses to the page through two queues of
  // their own. While the page lags behind the keyboard, a click on "Send" can reach it
  // before the last keys typed ahead of the click: the button would act on a cut-off
  // text, and the focus, gone to the button, would swallow the keys still to come. So
  // while the keys lag, or one has only just come, a press on a button keeps the focus in
  // the field, and its click waits until every key typed before it has arrived, then acts
  // once, as the owner's own. A press into another text field is held the same way: the
  // focus moves, and the caret goes where the owner pressed, only once the keys typed
  // before the press have landed in the field they were typed in; a key typed after the
  // press moves it at once and goes to the new field.

  // A key handled this much later than the quickest hand-over seen is lagging.
  const KEY_LAG_MS = 120;
  // The engine hands the keys over one at a time, each after the page took the last, so
  // even a page that keeps up can take a click before the next key: a press this soon
  // after a key is also held.
  const KEY_RECENT_MS = 300;
  // How long a held click waits after the last key typed before it: twice the gap
  // between the keys as they arrive, or twice how late the last one came if that is
  // longer (a queue that has fallen far behind can also pause long between two of its
  // keys), within these bounds.
  const QUIET_MIN_MS = 600;
  const QUIET_MAX_MS = 3000;
  const CONTROL_SELECTOR = 'button, [role="button"], input[type="submit"], input[type="button"], a[href], summary';
  const TEXT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);

  function isTextField(element) {
    if (!element || typeof element.tagName !== 'string') return false;
    if (element.isContentEditable) return true;
    const tag = element.tagName.toLowerCase();
    if (tag === 'textarea') return true;
    return tag === 'input' && TEXT_TYPES.has(String(element.type || 'text').toLowerCase());
  }

  // The text field an element is, or the editable region it lies in: what a press on it
  // gives the focus to.
  function textFieldOf(element) {
    if (!isTextField(element)) return null;
    let field = element;
    while (field.isContentEditable && field.parentElement && field.parentElement.isContentEditable) field = field.parentElement;
    return field;
  }

  // The caret at the point (x, y) of the view, inside `field`, where the engine can tell
  // it; at the end of the text otherwise, which is where a press on an empty field puts it.
  function placeCaret(doc, field, x, y) {
    const inField = (node) => node === field || (node && field.contains(node));
    if (typeof field.setSelectionRange === 'function') {
      const length = field.value.length;
      let offset = length;
      const position = typeof doc.caretPositionFromPoint === 'function' ? doc.caretPositionFromPoint(x, y) : null;
      if (position && position.offsetNode === field) offset = Math.min(length, position.offset);
      try {
        field.setSelectionRange(offset, offset);
      } catch {
        // A field kind without a caret (number, email in some engines): the focus is enough.
      }
      return;
    }
    const range = typeof doc.caretRangeFromPoint === 'function' ? doc.caretRangeFromPoint(x, y) : null;
    const selection = doc.getSelection ? doc.getSelection() : null;
    if (!selection) return;
    if (range && inField(range.startContainer)) {
      selection.removeAllRanges();
      selection.addRange(range);
      return;
    }
    selection.selectAllChildren(field);
    selection.collapseToEnd();
  }

  // How late a key arrived beside the quickest hand-over seen so far. Event stamps and
  // the clock do not share an origin exactly, so only the difference to the best seen
  // counts.
  function keyLag(best, handledAt, stamp) {
    const offset = handledAt - stamp;
    const nextBest = Math.min(best, offset);
    return { best: nextBest, lag: offset - nextBest };
  }

  function quietWindow(gapMs, lagMs) {
    const gap = Number.isFinite(gapMs) ? Math.min(QUIET_MAX_MS, 2 * gapMs) : QUIET_MIN_MS;
    const late = Number.isFinite(lagMs) ? Math.min(QUIET_MAX_MS, 2 * lagMs) : 0;
    return Math.max(QUIET_MIN_MS, gap, late);
  }

  // The clock of the page's events: a new event is stamped now on the same scale as the
  // owner's key and mouse events, and it keeps running when a test holds the page's
  // timers.
  function eventClock(view) {
    return () => new view.Event('selka-now').timeStamp;
  }

  function realTimer(view) {
    if (view.AbortSignal && typeof view.AbortSignal.timeout === 'function') {
      return (ms, callback) => {
        const signal = view.AbortSignal.timeout(ms);
        let live = true;
        signal.addEventListener('abort', () => {
          if (live) callback();
        });
        return () => {
          live = false;
        };
      };
    }
    return (ms, callback) => {
      const id = view.setTimeout(callback, ms);
      return () => view.clearTimeout(id);
    };
  }

  // Clicks this guard handed on after holding them: the owner's own, though the engine
  // no longer marks them so.
  const handedOn = new WeakSet();

  // The owner's own pointer: a trusted click with a click count, or one that the guard
  // held for the keys typed before it.
  function ownerPointer(event) {
    if (!event) return false;
    if (handedOn.has(event)) return true;
    return event.isTrusted === true && event.detail >= 1;
  }

  function mountKeyOrder(doc, options) {
    const view = doc.defaultView;
    const now = (options && options.now) || eventClock(view);
    const after = (options && options.after) || realTimer(view);
    let best = Infinity;
    let lastKey = { handledAt: -Infinity, lag: 0, gap: NaN };
    let pressed = null;
    let held = null;
    let lastUpAt = -Infinity;

    const lagging = () => {
      if (held !== null) return true;
      const since = now() - Math.max(lastKey.handledAt, lastUpAt);
      return since < KEY_RECENT_MS || (lastKey.lag > KEY_LAG_MS && since < QUIET_MAX_MS);
    };

    function note(event) {
      if (!event.isTrusted) return null;
      const handledAt = now();
      const seen = keyLag(best, handledAt, event.timeStamp);
      best = seen.best;
      return { handledAt, lag: seen.lag };
    }

    // What the owner's presses do once the keys typed before them have landed, in the
    // order they were made.
    function release() {
      if (!held) return;
      const { actions, cancel } = held;
      held = null;
      pressed = null;
      cancel();
      for (const act of actions) act();
    }

    // (Re)starts the held presses' quiet wait, measured on the last key seen.
    function wait() {
      held.cancel();
      held.cancel = after(quietWindow(lastKey.gap, lastKey.lag), release);
    }

    // Holds what a press made at `stamp` does; keys stamped later release it.
    function hold(stamp, act, isClick) {
      if (!held) held = { stamp, actions: [], click: false, cancel: () => {} };
      held.actions.push(act);
      if (isClick) held.click = true;
      wait();
    }

    function holdFocus(field, event) {
      const { clientX, clientY } = event;
      hold(event.timeStamp, () => {
        if (!field.isConnected || field.disabled) return;
        field.focus({ preventScroll: true });
        placeCaret(doc, field, clientX, clientY);
      }, false);
    }

    doc.addEventListener(
      'keydown',
      (event) => {
        const seen = note(event);
        if (!seen) return;
        const gap = seen.handledAt - lastKey.handledAt;
        lastKey = { ...seen, gap };
        if (!held) return;
        // A key typed after the click is not part of what the click acts on.
        if (event.timeStamp > held.stamp) release();
        else wait();
      },
      true,
    );
    doc.addEventListener(
      'keyup',
      (event) => {
        const seen = note(event);
        if (!seen) return;
        lastUpAt = seen.handledAt;
        // The release of a key typed before the click: more of the owner's keys may follow.
        if (held && event.timeStamp <= held.stamp) wait();
      },
      true,
    );
    doc.addEventListener('mousemove', note, { capture: true, passive: true });
    doc.addEventListener(
      'mousedown',
      (event) => {
        note(event);
        pressed = null;
        if (!event.isTrusted || event.button !== 0 || !lagging()) return;
        if (!isTextField(doc.activeElement)) return;
        const field = textFieldOf(event.target);
        // A press back into the field that has the focus, while another press waits, is
        // held too, so the last press decides where the focus ends.
        if (field && (field !== doc.activeElement || held)) {
          // The keys still on their way belong in the field that has the focus now.
          event.preventDefault();
          holdFocus(field, event);
          return;
        }
        const control = event.target && event.target.closest ? event.target.closest(CONTROL_SELECTOR) : null;
        if (!control) return;
        // The keys still on their way belong in the field the owner typed them into.
        event.preventDefault();
        pressed = control;
      },
      true,
    );
    doc.addEventListener(
      'click',
      (event) => {
        if (!event.isTrusted || !(event.detail >= 1)) return;
        const control = event.target && event.target.closest ? event.target.closest(CONTROL_SELECTOR) : null;
        if (!control || (control !== pressed && !held)) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        // A second click while one waits: the first acts for both.
        if (held && held.click) return;
        const target = event.target;
        const init = {
          bubbles: true, cancelable: true, composed: true, view, detail: event.detail,
          screenX: event.screenX, screenY: event.screenY, clientX: event.clientX, clientY: event.clientY,
          ctrlKey: event.ctrlKey, shiftKey: event.shiftKey, altKey: event.altKey, metaKey: event.metaKey,
          button: event.button, buttons: event.buttons,
        };
        hold(event.timeStamp, () => {
          if (!target.isConnected) return;
          const click = new view.MouseEvent('click', init);
          handedOn.add(click);
          target.dispatchEvent(click);
        }, true);
      },
      true,
    );
    return { release };
  }

  function mount(doc, options) {
    let zoom = 1;
    mountKeyOrder(doc, options);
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

  root.SelkaShortcuts = Object.freeze({ action, nextZoom, keyLag, quietWindow, isTextField, ownerPointer, mount });
})(typeof window !== 'undefined' ? window : globalThis);
