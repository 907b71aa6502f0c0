// Folding the left pane into an icon rail, and remembering which of its sections are
// open. Folded, each destination keeps its word as a title so the icons stay named.
// The choice lives in local storage as a convenience; without storage the pane opens.
(function (root) {
  'use strict';

  const KEY = 'selka.leftpane.v1';
  const SECTION_KEY = /^[a-z]{1,24}$/;
  const MENU_MARGIN_PX = 8;
  const REVIEW_WAITING = ' · something new is waiting for your review';
  const NON_TEXT_INPUTS = new Set(['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file', 'image']);

  function parse(text) {
    const state = { collapsed: false, sections: {} };
    let value;
    try {
      value = JSON.parse(text);
    } catch (_) {
      return state;
    }
    if (!value || typeof value !== 'object' || Array.isArray(value)) return state;
    state.collapsed = value.collapsed === true;
    const sections = value.sections;
    if (sections && typeof sections === 'object' && !Array.isArray(sections)) {
      Object.keys(sections).forEach((key) => {
        if (SECTION_KEY.test(key) && typeof sections[key] === 'boolean') state.sections[key] = sections[key];
      });
    }
    return state;
  }

  function shortcut(event) {
    if (!event || event.isComposing || event.keyCode === 229) return false;
    if (event.altKey || event.shiftKey || !(event.ctrlKey || event.metaKey)) return false;
    if (event.key === 'b' || event.key === 'B') return true;
    // A layout without Latin letters still has the physical B key.
    return event.code === 'KeyB' && typeof event.key === 'string' && !/^[A-Za-z]$/.test(event.key);
  }

  function typing(element) {
    if (!element || element.nodeType !== 1) return false;
    if (element.isContentEditable) return true;
    const tag = element.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
    if (tag !== 'INPUT') return false;
    return !NON_TEXT_INPUTS.has(String(element.type || 'text').toLowerCase());
  }

  const collapse = (text) => text.replace(/\s+/g, ' ').trim();

  function label(item) {
    const own = collapse(
      Array.from(item.childNodes)
        .filter((node) => node.nodeType === 3)
        .map((node) => node.nodeValue)
        .join(' ')
    );
    let text = own || collapse(item.textContent || '');
    const note = item.querySelector('small');
    if (note) text += ` (${collapse(note.textContent || '').toLowerCase()})`;
    return text;
  }

  function readState(win) {
    try {
      return parse(win.localStorage.getItem(KEY));
    } catch (_) {
      return parse(null);
    }
  }

  function saveState(win, state) {
    try {
      win.localStorage.setItem(KEY, JSON.stringify(state));
    } catch (_) {
      // The fold is a convenience; the session keeps it.
    }
  }

  const isShown = (element) => Boolean(element) && element.getClientRects().length > 0;

  function mount(doc) {
    const win = doc && doc.defaultView;
    const realm = doc && doc.getElementById('view-realm');
    const pane = doc && doc.getElementById('selka-left-pane');
    const toggle = doc && doc.getElementById('selka-left-toggle');
    if (!win || !realm || !pane || !toggle) return null;
    if (toggle.getAttribute('data-lp-mounted') === 'true') return null;
    toggle.setAttribute('data-lp-mounted', 'true');

    const nav = doc.getElementById('selka-shell-nav');
    const more = doc.getElementById('selka-shell-more');
    const menu = doc.getElementById('selka-shell-more-menu');
    const review = doc.getElementById('selka-module-review');
    const word = toggle.querySelector('.lp-toggle-t');
    let state = readState(win);

    // Rendered pixels per layout pixel, measured: engines differ on whether a zoomed
    // page's boxes come in zoomed pixels.
    const zoom = () => {
      const layout = realm.offsetWidth;
      return layout > 0 ? realm.getBoundingClientRect().width / layout : 1;
    };
    const menuShown = () => Boolean(menu) && !menu.hidden;

    function navItems() {
      if (!nav) return [];
      return Array.from(nav.querySelectorAll(':scope > button, :scope > a, .lf-rail-tools > button'));
    }

    function placeMenu() {
      if (!menu) return;
      if (!state.collapsed || !menuShown() || !more) {
        menu.style.removeProperty('top');
        return;
      }
      const factor = zoom();
      const realmBox = realm.getBoundingClientRect();
      const top = (more.getBoundingClientRect().top - realmBox.top) / factor;
      const lowest = realmBox.height / factor - menu.getBoundingClientRect().height / factor - MENU_MARGIN_PX;
      menu.style.top = `${Math.max(0, Math.min(top, lowest))}px`;
    }

    // "More" opens a menu; while that menu has no entry and is closed, the button would
    // do nothing, so it stays out of the rail.
    function showMore() {
      if (!more || !menu) return;
      const absent = menu.hidden && menu.children.length === 0;
      if (more.hidden !== absent) more.hidden = absent;
    }

    // `relabel`: the words changed language, so the titles copied from them follow.
    function paint(relabel = false) {
      showMore();
      realm.setAttribute('data-left-pane', state.collapsed ? 'collapsed' : 'expanded');
      const verb = state.collapsed ? 'Expand' : 'Collapse';
      const name = `${verb} the left pane (Ctrl B)`;
      const waiting = state.collapsed && review && review.children.length > 0;
      toggle.setAttribute('aria-expanded', state.collapsed ? 'false' : 'true');
      toggle.setAttribute('aria-label', name);
      toggle.title = waiting ? name + REVIEW_WAITING : name;
      if (word) word.textContent = verb;
      navItems().forEach((item) => {
        if (state.collapsed) {
          if (!item.hasAttribute('title') || (relabel && item.getAttribute('data-lp-title') === 'true')) {
            item.title = label(item);
            item.setAttribute('data-lp-title', 'true');
          }
        } else if (item.getAttribute('data-lp-title') === 'true') {
          item.removeAttribute('title');
          item.removeAttribute('data-lp-title');
        }
      });
      placeMenu();
    }

    function set(collapsed) {
      state = Object.assign({}, state, { collapsed: collapsed === true });
      saveState(win, state);
      paint();
    }

    const toggleFold = () => set(!state.collapsed);
    const modalOpen = () => Boolean(doc.querySelector('dialog[open], [aria-modal="true"]:not([hidden])'));

    toggle.addEventListener('click', toggleFold);
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && state.collapsed && menuShown()) {
        menu.hidden = true;
        if (more) {
          more.setAttribute('aria-expanded', 'false');
          more.focus();
        }
        return;
      }
      if (!shortcut(event) || event.defaultPrevented) return;
      if (typing(doc.activeElement) || modalOpen()) return;
      if (!isShown(realm) || !isShown(toggle)) return;
      event.preventDefault();
      toggleFold();
    });
    doc.addEventListener('pointerdown', (event) => {
      if (!state.collapsed || !menuShown()) return;
      if (menu.contains(event.target) || (more && more.contains(event.target))) return;
      menu.hidden = true;
      if (more) more.setAttribute('aria-expanded', 'false');
    });

    pane.querySelectorAll('details.lp-sec[data-lp-sec]').forEach((section) => {
      const key = section.getAttribute('data-lp-sec');
      section.open = state.sections[key] !== false;
      section.addEventListener('toggle', () => {
        const open = section.open;
        if (state.sections[key] === open || (state.sections[key] === undefined && open)) return;
        state = Object.assign({}, state, { sections: Object.assign({}, state.sections, { [key]: open }) });
        saveState(win, state);
      });
    });

    if (review) new win.MutationObserver(paint).observe(review, { childList: true });
    if (menu) {
      new win.MutationObserver(() => {
        showMore();
        placeMenu();
      }).observe(menu, { attributes: true, attributeFilter: ['hidden'], childList: true });
    }
    pane.addEventListener('scroll', placeMenu, { passive: true });
    win.addEventListener('resize', placeMenu);
    win.addEventListener('selka-language', () => paint(true));
    paint();

    return Object.freeze({
      state: () => ({ collapsed: state.collapsed, sections: Object.assign({}, state.sections) }),
      set,
      toggle: toggleFold,
    });
  }

  root.SelkaLeftPane = Object.freeze({ KEY, parse, shortcut, typing, label, mount });
  root.SelkaLeftPaneMounted = null;

  const doc = root.document;
  if (!doc || typeof doc.getElementById !== 'function') return;
  const start = () => {
    root.SelkaLeftPaneMounted = mount(doc);
  };
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})(typeof window !== 'undefined' ? window : globalThis);
