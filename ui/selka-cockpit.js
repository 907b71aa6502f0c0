// The cockpit: the realm as three columns (navigation, work, right cockpit) with two
// splitters, operable by keys and pointer, whose widths are remembered; a resize grip on
// every table header cell; and the admission rule for desktop host readings.
//
// Widths are kept in layout pixels. Engines differ on whether a zoomed page's boxes and
// pointer positions come in zoomed pixels, so the realm's width is read as its layout
// width and a pointer's movement is divided by the measured rendered-to-layout ratio.
(function (root) {
  'use strict';

  const READING_SCHEMA = 'ormin.selka.host-readings.v1';
  const FRESHNESS_LIMIT_MS = 15000;
  const STORAGE_KEY = 'selka.cockpit.widths.v1';
  const SPLITTERS_PX = 14;
  const CENTRE_MIN_PX = 480;
  const COMPACT_BELOW_PX = 1260;
  const NARROW_WINDOW_PX = 900;
  const COMPACT_NAV_MAX_PX = 180;
  const COMPACT_RIGHT_MAX_PX = 280;
  const STEP_PX = 16;
  const FAR_PX = 1000;
  const GRIP_MIN_PX = 45;

  // Column bands by the realm's width, widest first.
  const BANDS = Object.freeze([
    Object.freeze({ from: 2560, nav: [260, 280], right: [340, 420], defaults: { nav: 270, right: 400 } }),
    Object.freeze({ from: 1800, nav: [200, 320], right: [240, 420], defaults: { nav: 260, right: 340 } }),
    Object.freeze({ from: -Infinity, nav: [130, 220], right: [220, 340], defaults: { nav: 180, right: 280 } }),
  ]);

  const SPLITTERS = Object.freeze({
    nav: Object.freeze({ label: 'Resize navigation', min: 130, max: 420, sign: 1 }),
    right: Object.freeze({ label: 'Resize the right cockpit', min: 220, max: 420, sign: -1 }),
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const own = (value, key) => (isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined);
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
  const within = (value, low, high) => (isFiniteNumber(value) && value >= low && value <= high ? value : null);
  const clamp = (value, [low, high]) => Math.min(high, Math.max(low, value));

  // ---- Readings ----------------------------------------------------------------------

  function admit(value, now) {
    if (own(value, 'schema') !== READING_SCHEMA || own(value, 'source') !== 'desktop') return false;
    const observed = own(value, 'observed_at');
    if (!isFiniteNumber(observed) || !isFiniteNumber(now)) return false;
    return observed <= now && now - observed < FRESHNESS_LIMIT_MS;
  }

  function sample(value, now) {
    if (!admit(value, now)) return undefined;
    return {
      at: value.observed_at,
      cpu: within(own(value, 'cpu_percent'), 0, 100),
      load: within(own(own(value, 'load'), 'one'), 0, 100000),
      temperature: within(own(value, 'temperature_c'), -30, 150),
    };
  }

  // ---- Column widths -----------------------------------------------------------------

  function bandOf(total) {
    return BANDS.find((band) => total >= band.from);
  }

  function widths(preference, total) {
    const width = isFiniteNumber(total) ? total : 0;
    const band = bandOf(width);
    let nav = band.defaults.nav;
    let right = band.defaults.right;
    if (isFiniteNumber(own(preference, 'nav'))) nav = clamp(preference.nav, band.nav);
    if (isFiniteNumber(own(preference, 'right'))) right = clamp(preference.right, band.right);
    if (width >= COMPACT_BELOW_PX) {
      // The work column keeps room to read: the right cockpit gives way first.
      let excess = nav + right + SPLITTERS_PX + CENTRE_MIN_PX - width;
      if (excess > 0) {
        const fromRight = Math.min(excess, right - band.right[0]);
        right -= fromRight;
        excess -= fromRight;
        nav -= Math.min(excess, nav - band.nav[0]);
      }
    } else {
      nav = Math.min(nav, COMPACT_NAV_MAX_PX);
      right = Math.min(right, COMPACT_RIGHT_MAX_PX);
    }
    return { nav, right };
  }

  // ---- The stored preference ---------------------------------------------------------

  // Unreadable or refusing storage leaves the widths at their defaults for this page.
  function readPreference(view) {
    try {
      const value = JSON.parse(view.localStorage.getItem(STORAGE_KEY));
      return isObject(value) ? value : null;
    } catch (_) {
      return null;
    }
  }

  function writePreference(view, preference) {
    try {
      view.localStorage.setItem(STORAGE_KEY, JSON.stringify(preference));
    } catch (_) {
      // The page keeps the widths for its own life.
    }
  }

  // ---- Mounting ----------------------------------------------------------------------

  const mounts = new WeakMap();

  function computedZoom(doc, view) {
    const zoom = parseFloat(view.getComputedStyle(doc.documentElement).zoom);
    return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  }

  // Rendered pixels per layout pixel of an element, the page's zoom when it has no box.
  function scaleOf(element, fallback) {
    const layout = element.offsetWidth;
    return layout > 0 ? element.getBoundingClientRect().width / layout : fallback;
  }

  // Horizontal pointer dragging of a separator: each move reports its movement in
  // layout pixels.
  function bindDrag(handle, scale, change) {
    let lastX = null;
    handle.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      handle.setPointerCapture(event.pointerId);
      lastX = event.clientX;
    });
    handle.addEventListener('pointermove', (event) => {
      if (lastX === null) return;
      const moved = event.clientX - lastX;
      lastX = event.clientX;
      if (moved !== 0) change(moved / scale());
    });
    const end = () => {
      lastX = null;
    };
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
    handle.addEventListener('lostpointercapture', end);
  }

  function separator(doc, className, label) {
    const element = doc.createElement('button');
    element.type = 'button';
    element.className = className;
    element.setAttribute('role', 'separator');
    element.setAttribute('aria-orientation', 'vertical');
    element.setAttribute('aria-label', label);
    return element;
  }

  function mount(doc) {
    if (!doc || doc.nodeType !== 9) return null;
    if (mounts.has(doc)) return mounts.get(doc);
    const realm = doc.getElementById('view-realm');
    const rail = doc.getElementById('activity-rail');
    if (!realm || !rail) return null;
    const view = doc.defaultView || root;

    realm.setAttribute('data-cockpit', 'v1');
    let preference = readPreference(view);
    let applied = widths(preference, 0);
    const handles = {};

    const zoom = () => computedZoom(doc, view);
    const realmScale = () => scaleOf(realm, zoom());

    function apply() {
      const factor = zoom();
      const total = realm.offsetWidth;
      const size = view.innerWidth / factor <= NARROW_WINDOW_PX ? 'narrow' : total < COMPACT_BELOW_PX ? 'compact' : 'wide';
      if (realm.getAttribute('data-cockpit-size') !== size) realm.setAttribute('data-cockpit-size', size);
      applied = widths(preference, total);
      const nav = `${applied.nav}px`;
      const right = `${applied.right}px`;
      if (realm.style.getPropertyValue('--cockpit-nav') !== nav) realm.style.setProperty('--cockpit-nav', nav);
      if (realm.style.getPropertyValue('--cockpit-right') !== right) realm.style.setProperty('--cockpit-right', right);
      for (const [kind, handle] of Object.entries(handles)) {
        const now = String(Math.round(applied[kind]));
        if (handle.getAttribute('aria-valuenow') !== now) handle.setAttribute('aria-valuenow', now);
      }
    }

    function change(kind, delta) {
      preference = Object.assign({}, applied, { [kind]: applied[kind] + delta });
      apply();
      handles[kind].setAttribute('aria-valuenow', String(Math.round(applied[kind])));
      writePreference(view, preference);
    }

    for (const [kind, spec] of Object.entries(SPLITTERS)) {
      const handle = separator(doc, 'cockpit-splitter', spec.label);
      handle.setAttribute('data-cockpit-splitter', kind);
      handle.setAttribute('aria-valuemin', String(spec.min));
      handle.setAttribute('aria-valuemax', String(spec.max));
      handle.addEventListener('keydown', (event) => {
        let delta = null;
        if (event.key === 'Home') delta = -FAR_PX;
        else if (event.key === 'End') delta = FAR_PX;
        else if (event.key === 'ArrowRight') delta = STEP_PX * spec.sign;
        else if (event.key === 'ArrowLeft') delta = -STEP_PX * spec.sign;
        if (delta === null) return;
        event.preventDefault();
        change(kind, delta);
      });
      // Dragging the right splitter leftwards widens the right cockpit.
      bindDrag(handle, realmScale, (moved) => change(kind, moved * spec.sign));
      handles[kind] = handle;
    }
    const workspace = realm.querySelector(':scope > .workspace');
    if (workspace) realm.insertBefore(handles.nav, workspace);
    else realm.insertBefore(handles.nav, rail);
    rail.before(handles.right);

    // ---- Column grips --------------------------------------------------------------

    function addGrip(cell) {
      const name = cell.textContent.replace(/\s+/g, ' ').trim();
      const grip = separator(doc, 'table-column-grip', `Resize ${name} column`);
      const resize = (delta) => {
        const width = Math.max(GRIP_MIN_PX, cell.offsetWidth + delta);
        cell.style.width = `${width}px`;
        grip.setAttribute('aria-valuenow', String(Math.round(width)));
      };
      grip.addEventListener('keydown', (event) => {
        const delta = event.key === 'ArrowRight' ? STEP_PX : event.key === 'ArrowLeft' ? -STEP_PX : null;
        if (delta === null) return;
        event.preventDefault();
        resize(delta);
      });
      bindDrag(grip, () => scaleOf(cell, zoom()), resize);
      cell.append(grip);
    }

    // Header cells that already carry a grip are passed over, so a scan costs only the
    // new tables.
    function gripTables(scope) {
      for (const cell of scope.querySelectorAll('table th')) {
        if (!Array.from(cell.children).some((child) => child.classList.contains('table-column-grip'))) addGrip(cell);
      }
    }

    const holdsTable = (node) =>
      node.nodeType === 1 && (node.matches('table, thead, tbody, tr, th') || node.querySelector('table') !== null);

    gripTables(doc);
    new view.MutationObserver((records) => {
      if (records.some((record) => Array.from(record.addedNodes).some(holdsTable))) gripTables(realm);
    }).observe(realm, { childList: true, subtree: true });

    view.addEventListener('resize', apply);
    if (typeof view.ResizeObserver === 'function') new view.ResizeObserver(apply).observe(realm);
    new view.MutationObserver(apply).observe(doc.documentElement, { attributes: true, attributeFilter: ['style'] });
    apply();

    mounts.set(doc, realm);

    // Until a native source speaks, the panel says its readings are unavailable; it is
    // mounted without owner actions when the page controller has not mounted it.
    const intelligence = root.SelkaHomeIntelligence;
    if (intelligence && typeof intelligence.mount === 'function') {
      const panel = intelligence.mount(doc);
      if (panel && typeof panel.updateDesktop === 'function') panel.updateDesktop(null);
    }
    return realm;
  }

  const SelkaCockpit = Object.freeze({ STORAGE_KEY, admit, sample, widths, mount });
  root.SelkaCockpit = SelkaCockpit;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = SelkaCockpit;

  const doc = root.document;
  if (!doc || typeof doc.getElementById !== 'function') return;
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', () => mount(doc), { once: true });
  else mount(doc);
})(typeof window !== 'undefined' ? window : globalThis);
