// The caption layer of the activity rail's orb: "Waiting on you" or "Work complete" in
// place of the presence engine's caption, a three-second settle after work ends, and
// the semantic work state and motion preference stamped on the presence block. It adds
// no shape or animation of its own; the particle face stays the orb's only body.
(function (root) {
  'use strict';

  const SETTLE_MS = 3000;
  const LABELS = Object.freeze({ working: 'Working', waiting: 'Waiting on you', done: 'Work complete' });
  const NAME_PREFIX = 'Selka · ';
  const MOUNT_ERROR = 'SelkaPresenceWork.mount needs the orb canvas';
  const REDUCED_QUERY = '(prefers-reduced-motion: reduce)';
  const CHOSEN_MOTIONS = new Set(['still', 'alive']);

  // options: canvas, caption, states (allowed non-rest states; all when none), motion
  // (a function giving the chosen motion mode); now, setTimeout, clearTimeout for tests.
  function mount(options = {}) {
    const canvas = options && options.canvas;
    if (!canvas || !canvas.parentNode) throw new Error(MOUNT_ERROR);
    const doc = canvas.ownerDocument;
    const view = doc.defaultView || root;
    const now = typeof options.now === 'function' ? options.now : () => Date.now();
    const setTimer = options.setTimeout || ((fn, ms) => view.setTimeout(fn, ms));
    const clearTimer = options.clearTimeout || ((id) => view.clearTimeout(id));
    const caption = options.caption || null;
    const allowed = Array.isArray(options.states) && options.states.length > 0 ? new Set(options.states) : null;
    const chosenMotion = typeof options.motion === 'function' ? options.motion : null;

    const wrapper = doc.createElement('div');
    wrapper.className = 'pw';
    wrapper.setAttribute('data-state', 'rest');
    canvas.parentNode.insertBefore(wrapper, canvas);
    wrapper.appendChild(canvas);

    const layerCaption = doc.createElement('p');
    layerCaption.className = 'pw-caption';
    layerCaption.setAttribute('role', 'status');
    layerCaption.hidden = true;
    const anchor = caption && caption.parentNode ? caption : wrapper;
    anchor.parentNode.insertBefore(layerCaption, anchor.nextSibling);

    const block = typeof wrapper.closest === 'function' ? wrapper.closest('.selka-presence') : null;
    const reducedQuery = typeof view.matchMedia === 'function' ? view.matchMedia(REDUCED_QUERY) : null;

    const layer = { state: 'rest', deadline: 0, timer: null, remembered: null, destroyed: false };

    function motion() {
      if (reducedQuery && reducedQuery.matches) return 'still';
      let chosen = null;
      try {
        chosen = chosenMotion ? chosenMotion() : null;
      } catch (error) {
        chosen = null;
      }
      return CHOSEN_MOTIONS.has(chosen) ? chosen : 'calm';
    }

    // Every poll sets the layer again; only what changed is written, so a presence at
    // rest costs the page no style or paint work.
    function setAttr(element, name, value) {
      if (element.getAttribute(name) !== value) element.setAttribute(name, value);
    }
    function setHidden(element, hidden) {
      if (element.hidden !== hidden) element.hidden = hidden;
    }

    // A motion-only restamp leaves the work state as it is.
    function stamp(state) {
      const mode = motion();
      setAttr(wrapper, 'data-motion', mode);
      if (!block) return;
      setAttr(block, 'data-motion', mode);
      if (state !== undefined) setAttr(block, 'data-work-state', state);
    }
    const restampMotion = () => {
      if (!layer.destroyed) stamp(undefined);
    };

    let observer = null;
    const group = block ? block.querySelector('.presence-motion') : null;
    if (group && typeof view.MutationObserver === 'function') {
      observer = new view.MutationObserver(restampMotion);
      observer.observe(group, { attributes: true, subtree: true, attributeFilter: ['aria-pressed'] });
    }
    if (reducedQuery) {
      if (typeof reducedQuery.addEventListener === 'function') reducedQuery.addEventListener('change', restampMotion);
      else if (typeof reducedQuery.addListener === 'function') reducedQuery.addListener(restampMotion);
    }

    function clearSettle() {
      if (layer.timer !== null) clearTimer(layer.timer);
      layer.timer = null;
      layer.deadline = 0;
    }

    function endSettle() {
      layer.timer = null;
      layer.deadline = 0;
      if (layer.destroyed || layer.state !== 'done') return;
      set({ ...(layer.remembered || {}), settle: false });
    }

    function labelFor(state, next) {
      if (state === 'done') return LABELS.done;
      if (state === 'rest') return '';
      if (typeof next.label === 'string' && next.label !== '') return next.label;
      return LABELS[state];
    }

    function set(next) {
      if (layer.destroyed) return;
      const asked = next && typeof next === 'object' ? next : {};
      let state = asked.state === 'working' || asked.state === 'waiting' ? asked.state : 'rest';
      if (state === 'working') {
        clearSettle();
      } else {
        if (layer.state === 'working' && asked.settle) {
          clearSettle();
          layer.deadline = now() + SETTLE_MS;
          layer.timer = setTimer(endSettle, SETTLE_MS);
        }
        if (layer.deadline > now()) {
          state = 'done';
          layer.remembered = asked;
        }
      }
      const label = labelFor(state, asked);
      layer.state = state;
      stamp(state);
      const shown = state !== 'rest' && allowed !== null && !allowed.has(state) ? 'rest' : state;
      setAttr(wrapper, 'data-state', shown);
      if (shown === 'rest') {
        setHidden(layerCaption, true);
        if (caption) setHidden(caption, false);
      } else {
        if (layerCaption.textContent !== label) layerCaption.textContent = label;
        setAttr(layerCaption, 'data-state', state);
        setHidden(layerCaption, false);
        if (caption) setHidden(caption, true);
      }
      layer.named = shown === 'rest' ? caption : layerCaption;
      writeName();
    }

    // The name joins the product's name to the caption shown (the page's at rest, the
    // layer's own otherwise), in whatever language the page shows it: it is composed,
    // so the language layer leaves it alone, and it follows the caption's every change
    // (a new line, or the same line in another language).
    function writeName() {
      if (layer.destroyed || layer.named === undefined) return;
      setAttr(canvas, 'data-i18n-composed', '');
      setAttr(canvas, 'aria-label', NAME_PREFIX + (layer.named ? layer.named.textContent : ''));
    }
    let captionWatch = null;
    if (typeof view.MutationObserver === 'function') {
      captionWatch = new view.MutationObserver(writeName);
      for (const shown of [caption, layerCaption]) {
        if (shown) captionWatch.observe(shown, { subtree: true, childList: true, characterData: true });
      }
    }

    function destroy() {
      if (layer.destroyed) return;
      layer.destroyed = true;
      clearSettle();
      if (observer) observer.disconnect();
      if (captionWatch) captionWatch.disconnect();
      canvas.removeAttribute('data-i18n-composed');
      if (reducedQuery) {
        if (typeof reducedQuery.removeEventListener === 'function') reducedQuery.removeEventListener('change', restampMotion);
        else if (typeof reducedQuery.removeListener === 'function') reducedQuery.removeListener(restampMotion);
      }
      if (wrapper.parentNode) wrapper.parentNode.insertBefore(canvas, wrapper);
      wrapper.remove();
      layerCaption.remove();
      if (caption) caption.hidden = false;
    }

    stamp('rest');
    return Object.freeze({ set, destroy });
  }

  const SelkaPresenceWork = Object.freeze({ mount });
  if (root) root.SelkaPresenceWork = SelkaPresenceWork;
})(typeof window !== 'undefined' ? window : undefined);
