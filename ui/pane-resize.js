// Drag handles that resize the left navigation, the activity rail and the thread side
// panel. Sizes are unzoomed pixels kept in local storage as a convenience: with storage
// missing, damaged or refusing, the sheet's own columns hold. The centre column always
// keeps room to read; the handles act only on desktop-wide layouts and never while a
// decision is pending.
(function (root) {
  'use strict';

  const STORAGE_KEY = 'selka.panes.v1';
  const KINDS = Object.freeze(['nav', 'rail', 'inspector']);
  const limits = Object.freeze({
    nav: Object.freeze({ min: 160, max: 420 }),
    rail: Object.freeze({ min: 240, max: 720 }),
    inspector: Object.freeze({ min: 260, max: 720 }),
  });
  const LABELS = Object.freeze({
    nav: 'Resize the navigation',
    rail: 'Resize the activity panel',
    inspector: 'Resize the thread panel',
  });
  const STEP_PX = 16;
  const LARGE_STEP_PX = 64;
  const CENTRE_MIN_PX = 480;
  const HANDLE_OFFSET_PX = 4;
  const ACTIVE_REGIMES = new Set(['compact-desktop', 'desktop', 'wide', 'ultra']);

  const clamp = (kind, px) => Math.min(limits[kind].max, Math.max(limits[kind].min, px));

  function readSaved() {
    try {
      const value = JSON.parse(root.localStorage.getItem(STORAGE_KEY));
      const saved = {};
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        KINDS.forEach((kind) => {
          if (typeof value[kind] === 'number' && Number.isFinite(value[kind])) saved[kind] = value[kind];
        });
      }
      return saved;
    } catch (_) {
      return {};
    }
  }

  function writeSaved(saved) {
    try {
      root.localStorage.setItem(STORAGE_KEY, JSON.stringify(saved));
    } catch (_) {
      // Remembering sizes is a convenience; the session keeps them.
    }
  }

  function start() {
    const doc = root.document;
    const stage = doc.getElementById('stage');
    const realm = doc.getElementById('view-realm');
    if (!stage || !realm) return;
    const lane = doc.querySelector('.selka-conversation-lanes');
    const panes = {
      nav: () => realm.querySelector(':scope > .context-sidebar'),
      rail: () => doc.getElementById('activity-rail'),
      inspector: () => doc.getElementById('selka-side'),
    };
    let saved = readSaved();

    // Rendered pixels per layout pixel. Engines differ on whether a zoomed page's boxes
    // and pointer positions come in zoomed pixels, so the ratio is measured rather than
    // read from the zoom: sizes are always kept in unzoomed layout pixels.
    const scaleOf = (element) => {
      const layout = element.offsetWidth;
      return layout > 0 ? element.getBoundingClientRect().width / layout : 1;
    };
    const zoom = () => scaleOf(realm);
    const cockpit = () => realm.getAttribute('data-cockpit') === 'v1';
    const active = () =>
      ACTIVE_REGIMES.has(stage.getAttribute('data-selka-width-regime')) &&
      stage.getAttribute('data-selka-narrow') !== 'true' &&
      !doc.body.classList.contains('has-decisions');
    const allowed = (kind) => !cockpit() || kind === 'inspector';
    const widthOf = (kind) => {
      const pane = panes[kind]();
      return pane ? pane.getBoundingClientRect().width / zoom() : 0;
    };

    // The sheet's columns for this layout, read with our inline template lifted.
    function defaultColumns() {
      const inline = realm.style.gridTemplateColumns;
      realm.style.gridTemplateColumns = '';
      const computed = root.getComputedStyle(realm).gridTemplateColumns;
      realm.style.gridTemplateColumns = inline;
      const tracks = computed.trim().split(/\s+/);
      if (tracks.length !== 3 || !tracks.every((track) => /^-?[\d.]+px$/.test(track))) return null;
      return tracks.map((track) => parseFloat(track));
    }

    function applyColumns() {
      const hasSaved = saved.nav !== undefined || saved.rail !== undefined;
      if (!active() || cockpit() || !hasSaved) {
        realm.style.removeProperty('grid-template-columns');
        return;
      }
      const defaults = defaultColumns();
      if (!defaults) {
        realm.style.removeProperty('grid-template-columns');
        return;
      }
      let nav = saved.nav !== undefined ? clamp('nav', saved.nav) : defaults[0];
      let rail = saved.rail !== undefined ? clamp('rail', saved.rail) : defaults[2];
      const centre = realm.getBoundingClientRect().width / zoom() - nav - rail;
      if (centre < CENTRE_MIN_PX) {
        const shortfall = CENTRE_MIN_PX - centre;
        if (saved.rail !== undefined) rail = Math.max(limits.rail.min, rail - shortfall);
        else nav = Math.max(limits.nav.min, nav - shortfall);
      }
      realm.style.gridTemplateColumns = `${nav}px minmax(0, 1fr) ${rail}px`;
    }

    function applyInspector() {
      if (!lane) return;
      if (saved.inspector !== undefined && active()) lane.style.setProperty('--pane-inspector', `${clamp('inspector', saved.inspector)}px`);
      else lane.style.removeProperty('--pane-inspector');
    }

    const handles = {};
    function makeHandle(kind, container) {
      const handle = doc.createElement('div');
      handle.className = 'pane-handle';
      handle.setAttribute('role', 'separator');
      handle.setAttribute('aria-orientation', 'vertical');
      handle.setAttribute('aria-label', LABELS[kind]);
      handle.setAttribute('data-pane', kind);
      handle.tabIndex = 0;
      handle.hidden = true;
      container.appendChild(handle);
      handles[kind] = { handle, container };
      bindHandle(kind, handle);
    }

    function placeHandles() {
      Object.entries(handles).forEach(([kind, { handle, container }]) => {
        const factor = scaleOf(container);
        const pane = panes[kind]();
        const paneBox = pane ? pane.getBoundingClientRect() : null;
        const show = active() && allowed(kind) && paneBox !== null && paneBox.width > 0;
        handle.hidden = !show;
        if (!show) return;
        const origin = container.getBoundingClientRect();
        const edge = kind === 'nav' ? paneBox.right : paneBox.left;
        handle.style.left = `${(edge - origin.left) / factor - HANDLE_OFFSET_PX}px`;
        handle.setAttribute('aria-valuemin', String(limits[kind].min));
        handle.setAttribute('aria-valuemax', String(limits[kind].max));
        handle.setAttribute('aria-valuenow', String(Math.round(clamp(kind, paneBox.width / factor))));
      });
    }

    function reapply() {
      applyColumns();
      applyInspector();
      placeHandles();
    }

    function setSize(kind, px, persist) {
      saved = Object.assign({}, saved, { [kind]: clamp(kind, px) });
      if (persist) writeSaved(saved);
      reapply();
    }

    function resetSize(kind) {
      saved = Object.assign({}, saved);
      delete saved[kind];
      writeSaved(saved);
      reapply();
    }

    // Widening the navigation moves its edge right; the rail and panel widen leftwards.
    const direction = (kind) => (kind === 'nav' ? 1 : -1);

    function bindHandle(kind, handle) {
      let drag = null;
      handle.addEventListener('pointerdown', (event) => {
        if (event.button !== 0) return;
        event.preventDefault();
        handle.setPointerCapture(event.pointerId);
        drag = { x: event.clientX, width: saved[kind] !== undefined ? clamp(kind, saved[kind]) : widthOf(kind) };
        handle.classList.add('is-dragging');
        doc.body.classList.add('pane-resizing');
      });
      handle.addEventListener('pointermove', (event) => {
        if (!drag) return;
        setSize(kind, drag.width + (direction(kind) * (event.clientX - drag.x)) / zoom(), false);
      });
      const end = () => {
        if (!drag) return;
        drag = null;
        handle.classList.remove('is-dragging');
        doc.body.classList.remove('pane-resizing');
        writeSaved(saved);
      };
      handle.addEventListener('pointerup', end);
      handle.addEventListener('pointercancel', end);
      handle.addEventListener('keydown', (event) => {
        if (event.key === 'Home' || event.key === 'Escape') {
          event.preventDefault();
          resetSize(kind);
          return;
        }
        const sign = event.key === 'ArrowRight' ? 1 : event.key === 'ArrowLeft' ? -1 : 0;
        if (sign === 0) return;
        event.preventDefault();
        const step = event.shiftKey ? LARGE_STEP_PX : STEP_PX;
        const current = saved[kind] !== undefined ? clamp(kind, saved[kind]) : widthOf(kind);
        setSize(kind, current + sign * direction(kind) * step, true);
      });
      handle.addEventListener('dblclick', () => resetSize(kind));
    }

    makeHandle('nav', realm);
    makeHandle('rail', realm);
    if (lane) makeHandle('inspector', lane);

    if (typeof root.ResizeObserver === 'function') {
      const resized = new root.ResizeObserver(reapply);
      resized.observe(realm);
      if (lane) resized.observe(lane);
    }
    const watch = (element, attributes) => {
      if (element) new root.MutationObserver(reapply).observe(element, { attributes: true, attributeFilter: attributes });
    };
    watch(stage, ['data-selka-width-regime', 'data-selka-narrow']);
    watch(realm, ['data-cockpit', 'data-cockpit-size']);
    watch(doc.body, ['class']);
    watch(doc.getElementById('selka-side'), ['hidden', 'data-open']);
    reapply();

    root.SelkaPaneResize = Object.freeze({
      sizes: () => Object.assign({}, saved),
      set: (kind, px) => {
        if (KINDS.includes(kind) && Number.isFinite(px)) setSize(kind, px, true);
      },
      reset: (kind) => {
        if (KINDS.includes(kind)) resetSize(kind);
      },
      limits,
    });
  }

  if (!root.document) return;
  if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})(typeof window !== 'undefined' ? window : globalThis);
