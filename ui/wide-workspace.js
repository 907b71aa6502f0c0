// The workspace geometry: the stage, the centre column and the window measured in
// logical pixels (painted size over the root's zoom), published as the data attributes
// and custom properties the sheets lay the realm out by. A resize observer re-measures;
// a measure that finds nothing changed writes nothing, so the layout its own writes
// cause settles instead of feeding back.
//
// `measure` is pure and tested in node; `mount` measures the page.
(function (root) {
  'use strict';

  const REGIMES = Object.freeze([
    ['ultra', 2560],
    ['wide', 1800],
    ['desktop', 1440],
    ['compact-desktop', 1100],
  ]);
  const HEADER_NARROW_MAX_PX = 700;
  const HEADER_COMPACT_MAX_PX = 1200;
  const DECISION_SIDE_MIN_PX = 1366;
  const STAGE_NARROW_MAX_PX = 900;
  const CONTEXT_SPLIT_MIN_PX = 1100;
  const CODER_WINDOW_MIN_PX = 2560;
  const CODER_CENTRE_MIN_PX = 1560;
  const SHORT_HEIGHT_PX = 600;
  const CHAT_NARROW_PX = 520;
  // The conversation head may take a fifth of a short window, within these bounds.
  const HEAD_SHARE = 0.2;
  const HEAD_MIN_PX = 72;
  const HEAD_MAX_PX = 128;

  function regimeOf(stageWidth) {
    for (const [name, min] of REGIMES) if (stageWidth >= min) return name;
    return 'compact';
  }

  function px(value) {
    return `${Math.max(0, Math.round(value))}px`;
  }

  // What the page gets from one measure, in logical pixels. `centre` is null while the
  // workspace has no box (the realm not shown): its attributes are then left alone.
  function measure(sizes) {
    const windowWidth = sizes.windowWidth;
    const windowHeight = sizes.windowHeight;
    const stageWidth = sizes.stageWidth;
    const regime = regimeOf(stageWidth);
    const result = {
      body: {
        'data-selka-width-regime': regime,
        'data-selka-header-layout': windowWidth <= HEADER_NARROW_MAX_PX ? 'narrow' : windowWidth <= HEADER_COMPACT_MAX_PX ? 'compact' : 'wide',
        'data-selka-decision-layout': windowWidth < DECISION_SIDE_MIN_PX ? 'bottom' : 'side',
      },
      stage: {
        'data-selka-width-regime': regime,
        'data-selka-narrow': String(stageWidth <= STAGE_NARROW_MAX_PX),
      },
      workspace: null,
      properties: null,
    };
    const centre = sizes.centre;
    if (!centre) return result;
    result.workspace = {
      'data-selka-context-layout': centre.width >= CONTEXT_SPLIT_MIN_PX ? 'split' : 'drawer',
      'data-selka-coder-layout': windowWidth >= CODER_WINDOW_MIN_PX && centre.width >= CODER_CENTRE_MIN_PX ? 'split' : 'stack',
      'data-selka-coder-short': String(centre.height < SHORT_HEIGHT_PX),
      'data-selka-chat-short': String(windowHeight < SHORT_HEIGHT_PX || centre.width < CHAT_NARROW_PX),
    };
    result.properties = {
      '--selka-logical-window-height': px(windowHeight),
      '--selka-bottom-chat-height': px(sizes.composerHeight || 0),
      '--selka-composer-clearance': px(sizes.composerClearance || 0),
      '--selka-drawer-top': px(sizes.drawerTop || 0),
      '--selka-chat-head-max': px(Math.min(HEAD_MAX_PX, Math.max(HEAD_MIN_PX, windowHeight * HEAD_SHARE))),
    };
    return result;
  }

  // ---- On the page -----------------------------------------------------------------

  function mount(doc, options = {}) {
    const view = doc.defaultView || root;
    const stage = doc.getElementById('stage');
    const realm = doc.getElementById('view-realm');
    if (!stage) return null;
    const workspace = realm ? realm.querySelector('.workspace') : doc.querySelector('.workspace');

    function rootZoom() {
      const zoom = parseFloat(view.getComputedStyle(doc.documentElement).zoom);
      return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
    }

    // Painted pixels per layout pixel of an element: engines differ on whether boxes
    // under a zoomed root come zoomed, so the ratio is measured.
    function scaleOf(element) {
      const layout = element.offsetWidth;
      return layout > 0 ? element.getBoundingClientRect().width / layout : 1;
    }

    function conversationSizes() {
      const lane = doc.querySelector('.selka-conversation-lanes');
      const thread = doc.getElementById('thread');
      const composer = doc.getElementById('composer');
      if (!lane || !thread || !composer || lane.offsetWidth === 0) return {};
      const scale = scaleOf(lane);
      const laneBox = lane.getBoundingClientRect();
      const threadBox = thread.getBoundingClientRect();
      const composerBox = composer.getBoundingClientRect();
      // What stands between the transcript and the lane's foot: the composer, and while
      // drafts wait, the drafts and the routing choice above it. Drawers and the trace
      // dock stop above all of it, so they never cover a draft's line or its choice.
      const foot = thread.offsetHeight > 0 ? Math.min(threadBox.bottom, composerBox.top) : composerBox.top;
      return {
        composerHeight: composer.offsetHeight,
        composerClearance: (laneBox.bottom - foot) / scale,
        drawerTop: (threadBox.top - laneBox.top) / scale,
      };
    }

    function sizesNow() {
      const zoom = rootZoom();
      const centre =
        workspace && workspace.offsetWidth > 0 ? { width: workspace.offsetWidth, height: workspace.offsetHeight } : null;
      return {
        windowWidth: view.innerWidth / zoom,
        windowHeight: view.innerHeight / zoom,
        stageWidth: stage.offsetWidth > 0 ? stage.offsetWidth : view.innerWidth / zoom,
        centre,
        ...conversationSizes(),
      };
    }

    function writeAttributes(element, attributes) {
      if (!element || !attributes) return;
      for (const [name, value] of Object.entries(attributes)) {
        if (element.getAttribute(name) !== value) element.setAttribute(name, value);
      }
    }

    function apply() {
      const result = measure(sizesNow());
      writeAttributes(doc.body, result.body);
      writeAttributes(stage, result.stage);
      writeAttributes(workspace, result.workspace);
      if (workspace && result.properties) {
        for (const [name, value] of Object.entries(result.properties)) {
          if (workspace.style.getPropertyValue(name) !== value) workspace.style.setProperty(name, value);
        }
      }
      if (typeof options.onMeasure === 'function') options.onMeasure(result);
      return result;
    }

    let observer = null;
    if (typeof view.ResizeObserver === 'function') {
      observer = new view.ResizeObserver(() => apply());
      // The thread too: it shrinks when drafts or the routing choice come under it, with
      // the lane's size unchanged.
      for (const element of [doc.documentElement, stage, workspace, doc.querySelector('.selka-conversation-lanes'), doc.getElementById('thread')]) {
        if (element) observer.observe(element);
      }
    }
    // A zoom change keeps the window's size but changes its logical size.
    view.addEventListener('resize', apply);
    apply();
    return Object.freeze({
      apply,
      destroy() {
        if (observer) observer.disconnect();
        view.removeEventListener('resize', apply);
      },
    });
  }

  const SelkaWideWorkspace = Object.freeze({ measure, regimeOf, mount });

  if (root) root.SelkaWideWorkspace = SelkaWideWorkspace;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaWideWorkspace;
  }
})(typeof window !== 'undefined' ? window : undefined);
