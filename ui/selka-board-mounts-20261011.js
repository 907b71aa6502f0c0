// Mounts a board's view the first time the board is shown and tells the view when the
// board is hidden again, so views that draw continuously cost nothing while unseen.
(function (root) {
  'use strict';

  const doc = root.document;
  if (!doc) return;

  function watchBoard(selector, mount) {
    const board = doc.querySelector(selector);
    if (!board) return;
    let view = null;
    const check = () => {
      const shown = !board.hidden;
      if (shown && !view) {
        try {
          view = mount(board) || null;
        } catch (_) {
          view = null;
        }
      }
      if (view && typeof view.setVisible === 'function') view.setVisible(shown);
    };
    new root.MutationObserver(check).observe(board, { attributes: true, attributeFilter: ['hidden'] });
    check();
  }

  // The value meter board: its view, when a build carries it, is drawn on its own stage
  // and may adapt to the forecast court's build-time status.
  function mountValueMeter() {
    const view = root.SelkaFusionValue;
    const stage = doc.getElementById('fusion-value-stage');
    if (!view || typeof view.mount !== 'function' || !stage) return null;
    const mounted = view.mount(stage);
    const status = root.__SELKA_TOVRA_STATUS;
    if (mounted && typeof mounted.setAdapt === 'function' && status && status.module === 'TOVRA') mounted.setAdapt(status);
    return mounted;
  }

  const start = () => watchBoard('[data-section="realm-value"]', mountValueMeter);
  if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})(typeof window !== 'undefined' ? window : globalThis);
