// The presence evidence engine: what the activity rail's orb says Selka is doing, moved
// only by events the Manor committed, strictly in stream order. It keeps the presence
// state (rest, read, think, running, stopped, no signal, an approval wait), a caption
// and the running helpers, lets stale evidence expire, says plainly when the Manor link
// is lost, and drives one manual particle face with a frame driver that lowers the
// canvas resolution on a slow machine.
//
// Page texts are never evidence: only a presence event with a Manor sequence number
// above the last admitted one moves the engine.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const ROW_KEYS = ['speed', 'spin', 'swing', 'open', 'core', 'blue', 'saff', 'red', 'body', 'line', 'cool'];
  const row = (...values) => Object.freeze(Object.fromEntries(ROW_KEYS.map((key, i) => [key, values[i]])));
  const STATES = Object.freeze({
    rest: row(1.0, 0, 0.35, 1.0, 1.0, 1.0, 1.0, 1.0, 1, 0, 0),
    read: row(1.8, 5, 0.9, 1.06, 1.12, 1.45, 0.85, 0.85, 1, 0, 1),
    think: row(2.6, 16, 1.5, 1.16, 1.35, 1.1, 1.15, 1.15, 1, 0, 0),
    running: row(3.0, 9, 1.1, 1.12, 1.5, 1.0, 1.9, 1.0, 1, 0, 0),
    stopped: row(0.5, 0, 0.0, 0.9, 0.0, 0.0, 0.0, 0.0, 0, 1, 0),
    nosignal: row(0.5, 0, 0.0, 0.96, 0.35, 0.45, 0.45, 0.45, 0.55, 0.35, 0),
  });
  const SLOW_KEYS = new Set(['body', 'line']);
  const ACTIVE = new Set(['read', 'think', 'running']);
  const ADMITTED = new Set([
    'idle', 'read', 'think', 'tool.running', 'receipt', 'waiting_human', 'refused', 'error',
    'subagent.spawned', 'subagent.finished',
  ]);
  const MOTIONS = new Set(['still', 'calm', 'alive']);

  const WHY = Object.freeze({
    notEvent: 'not an event',
    startRow: 'a start row is not proof anything happened',
    noSeq: 'no Manor sequence number, so not evidence',
    notType: 'not a Manor event type',
    stale: 'stale or repeated sequence number',
    noReceipt: 'receipt event with no receipt',
    noHelperId: 'helper event with no id',
    noHelper: 'no such helper running',
  });
  const CAPTION = Object.freeze({
    start: 'Waiting for Manor signal',
    rest: 'At rest',
    reading: 'Reading',
    thinking: 'Thinking',
    running: 'Running',
    aTool: ' a tool',
    receipt: 'Receipt landed',
    waiting: 'Waiting for your yes',
    refused: 'Refused · stopped',
    error: 'Stopped on an error',
    helperStarted: 'Started a helper · ',
    helperOk: 'Helper finished · OK',
    helperFailed: 'Helper failed',
    update: 'Waiting for Manor update',
    lostWaiting: 'Manor signal lost · approval pending',
    noSignal: 'No Manor signal',
    back: 'Manor back',
  });
  const HELPERS_LABEL = 'Active and recently finished helpers';
  const HELPER_DEFAULT_WORK = 'helper';
  const HELPER_OK = ' · OK';
  const HELPER_FAILED = ' · Failed';
  const HELPERS_SHOWN = 5;

  const EVIDENCE_EXPIRY_MS = 30000;
  const STILL_RING = 0.45;
  const STILL_RING_MS = 900;
  const STILL_HELPER_REFRESH_MS = 1800;
  const HELPER_OK_KEPT_MS = 1700;
  const HELPER_FAIL_KEPT_MS = 1250;
  const HELPER_YOUNG_MS = 500;
  const SETTLED_WITHIN = 0.002;
  const FLASH_DECAY_S = 1.1;
  const STEP_MAX_S = 0.05;
  const EASE_RATE = 3.2;
  const EASE_RATE_SLOW = 2.4;
  const BUSY_FRAME_MS = 1000 / 30;
  const CALM_FRAME_MS = 1000 / 15;
  const BUDGET_SLACK_MS = 3;
  const PAUSE_GAP_MS = 250;
  const GAPS_KEPT = 30;
  const SCALE_MIN = 0.5;
  const SCALE_STEP = 0.8;
  const STREAK_START = 120;
  const STREAK_MAX = 1920;
  const FPS_WINDOW_MS = 1000;
  const DIMMED_OPACITY = '0.55';
  const REDUCED_QUERY = '(prefers-reduced-motion: reduce)';

  // ---- Helpers ---------------------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object';
  }

  function isNonBlank(value) {
    return typeof value === 'string' && value.trim() !== '';
  }

  function isHelperId(value) {
    return (typeof value === 'string' && value !== '') || (typeof value === 'number' && Number.isFinite(value));
  }

  function mediaQuery(view, query) {
    try {
      return typeof view.matchMedia === 'function' ? view.matchMedia(query) : null;
    } catch (error) {
      return null;
    }
  }

  // ---- The engine ------------------------------------------------------------------

  // options: motion (the preferred mode); now, setTimeout, clearTimeout,
  // requestAnimationFrame, cancelAnimationFrame (the page's own by default).
  function mount(canvas, options = {}) {
    const Face = root && root.SelkaParticleFace;
    if (!Face || typeof Face.mount !== 'function') throw new Error('Selka particle renderer unavailable');
    const doc = (canvas && canvas.ownerDocument) || (root && root.document) || null;
    const view = (doc && doc.defaultView) || root;
    const clock = {
      now: typeof options.now === 'function' ? options.now : () => (view.performance ? view.performance.now() : Date.now()),
      setTimeout: options.setTimeout || ((fn, ms) => view.setTimeout(fn, ms)),
      clearTimeout: options.clearTimeout || ((id) => view.clearTimeout(id)),
      frame: options.requestAnimationFrame || ((fn) => view.requestAnimationFrame(fn)),
      cancelFrame: options.cancelAnimationFrame || ((id) => view.cancelAnimationFrame(id)),
    };
    const reducedQuery = mediaQuery(view, REDUCED_QUERY);
    const preferred = MOTIONS.has(options.motion) ? options.motion : 'calm';

    const s = {
      state: 'rest',
      frozen: false,
      caption: CAPTION.start,
      linkLost: false,
      held: null,
      stale: false,
      lastSeq: -Infinity,
      source: null,
      evidenceAt: 0,
      preferred,
      systemReduced: Boolean(reducedQuery && reducedQuery.matches),
      mode: preferred,
      scale: 1,
      gaps: [],
      streak: 0,
      streakNeeded: STREAK_START,
      flash: 0,
      stillRing: 0,
      helpers: [],
      values: { ...STATES.rest, swing: preferred === 'alive' ? STATES.rest.swing : 0 },
      frameId: null,
      lastDrawAt: null,
      lastStepAt: null,
      dirty: false,
      visible: true,
      faceBase: null,
      opacity: null,
      paints: [],
      frames: 0,
      paintMs: 0,
      helperTexts: '',
      timers: new Set(),
    };
    s.mode = s.systemReduced ? 'still' : s.preferred;
    const listeners = [];

    const face = Face.mount(canvas, { manual: true, motion: s.mode, onResume: () => redraw() });
    if (!face) throw new Error('Selka particle canvas unavailable');

    let helperList = null;
    if (canvas.parentNode && doc && typeof doc.createElement === 'function') {
      helperList = doc.createElement('ul');
      helperList.className = 'selka-presence-helpers';
      helperList.setAttribute('aria-label', HELPERS_LABEL);
      helperList.hidden = true;
      canvas.parentNode.appendChild(helperList);
    }

    // ---- State ----

    function target(key) {
      if (key === 'swing' && s.state === 'rest' && s.mode !== 'alive') return 0;
      return STATES[s.state][key];
    }

    function snapValues() {
      for (const key of ROW_KEYS) s.values[key] = target(key);
    }

    const isActive = () => ACTIVE.has(s.state);
    const anyLive = () => s.helpers.some((helper) => helper.status === 'live');
    const shownHelpers = () => s.helpers.slice(-HELPERS_SHOWN);

    function settled() {
      const now = clock.now();
      if (ROW_KEYS.some((key) => Math.abs(s.values[key] - target(key)) > SETTLED_WITHIN)) return false;
      if (s.flash > 0) return false;
      return shownHelpers().every((helper) => helper.status === 'live' && now - helper.born >= HELPER_YOUNG_MS);
    }

    function snapshot() {
      return {
        state: s.linkLost ? 'nosignal' : s.frozen ? 'approval' : s.state,
        caption: s.caption,
        motion: s.mode,
        activeHelpers: anyLive(),
      };
    }

    function notify() {
      const shown = snapshot();
      for (const listener of listeners) listener({ ...shown });
    }

    function later(fn, ms) {
      const id = clock.setTimeout(() => {
        s.timers.delete(id);
        fn();
      }, ms);
      s.timers.add(id);
    }

    // ---- Helpers list ----

    function dropFinished(now) {
      s.helpers = s.helpers.filter((helper) => {
        if (helper.status === 'ok') return now - helper.endAt <= HELPER_OK_KEPT_MS;
        if (helper.status === 'fail') return now - helper.endAt <= HELPER_FAIL_KEPT_MS;
        return true;
      });
    }

    function helperText(helper) {
      if (helper.status === 'ok') return helper.work + HELPER_OK;
      if (helper.status === 'fail') return helper.work + HELPER_FAILED;
      return helper.work;
    }

    function renderHelpers() {
      if (helperList === null) return;
      const texts = shownHelpers().map(helperText);
      const joined = JSON.stringify(texts);
      if (joined === s.helperTexts) return;
      s.helperTexts = joined;
      while (helperList.firstChild) helperList.removeChild(helperList.firstChild);
      for (const text of texts) {
        const item = doc.createElement('li');
        // The work is the Manor's word for what the helper does.
        item.setAttribute('data-i18n-skip', '');
        item.textContent = text;
        helperList.appendChild(item);
      }
      helperList.hidden = texts.length === 0;
    }

    // ---- Painting ----

    function paint(timestamp) {
      const base = s.frozen ? 'attending' : !s.linkLost && (isActive() || anyLive()) ? 'working' : 'rest';
      if (base !== s.faceBase) {
        s.faceBase = base;
        face.setBase(base);
      }
      const moving = s.mode !== 'still' && !s.frozen && !s.linkLost && !s.stale && s.state !== 'stopped';
      const opacity = s.linkLost || s.state === 'stopped' ? DIMMED_OPACITY : '1';
      if (opacity !== s.opacity && canvas.style) {
        s.opacity = opacity;
        canvas.style.opacity = opacity;
      }
      const started = clock.now();
      face.paint(timestamp, moving, s.scale);
      const ended = clock.now();
      s.frames += 1;
      s.paintMs += ended - started;
      s.paints.push(ended);
      while (s.paints.length > 0 && ended - s.paints[0] > FPS_WINDOW_MS) s.paints.shift();
    }

    function paintStill() {
      snapValues();
      renderHelpers();
      paint(clock.now());
    }

    function hidden() {
      return !s.visible || Boolean(doc && doc.visibilityState === 'hidden');
    }

    function forgetTiming() {
      s.lastDrawAt = null;
      s.lastStepAt = null;
      s.gaps = [];
      s.streak = 0;
    }

    function cancelFrame() {
      if (s.frameId !== null) clock.cancelFrame(s.frameId);
      s.frameId = null;
    }

    function wantsFrames() {
      if (s.mode === 'still') return false;
      if (s.linkLost) return !settled();
      if (s.frozen) {
        const now = clock.now();
        return s.helpers.some((helper) => helper.status !== 'live' || now - helper.born < HELPER_YOUNG_MS);
      }
      if (s.stale || s.state === 'stopped') return !settled();
      if (s.state === 'rest' || isActive()) return true;
      if (anyLive()) return true;
      return !settled();
    }

    function schedule() {
      if (s.frameId !== null || s.mode === 'still') return;
      // Hidden, or giving way to the owner's keys and presses: no frame is asked for
      // (the face's `onResume` starts the loop again).
      if (hidden() || (typeof face.yielding === 'function' && face.yielding())) {
        forgetTiming();
        return;
      }
      if (!s.dirty && !wantsFrames()) {
        forgetTiming();
        return;
      }
      s.frameId = clock.frame(onFrame);
    }

    // Asks for one more drawn frame even when the engine has settled.
    function redraw() {
      if (s.mode === 'still') {
        paintStill();
        return;
      }
      s.dirty = true;
      schedule();
    }

    function adapt(gap, busy, budget) {
      if (gap === null) return;
      const calm = s.mode === 'calm';
      if (gap > PAUSE_GAP_MS) {
        s.gaps = [];
        s.streak = 0;
        return;
      }
      s.gaps.push(gap);
      if (s.gaps.length > GAPS_KEPT) s.gaps.shift();
      if (s.gaps.length === GAPS_KEPT && s.scale > SCALE_MIN) {
        const mean = s.gaps.reduce((sum, value) => sum + value, 0) / s.gaps.length;
        if (mean > Math.max(busy ? 30 : calm ? 85 : 45, 1.6 * budget)) {
          s.scale = Math.max(SCALE_MIN, SCALE_STEP * s.scale);
          s.gaps = [];
          s.streak = 0;
          s.streakNeeded = Math.min(STREAK_MAX, s.streakNeeded * 2);
          s.dirty = true;
          return;
        }
      }
      if (s.scale < 1) {
        if (gap <= Math.max(busy ? 20 : calm ? 75 : 40, 1.25 * budget)) s.streak += 1;
        else s.streak = 0;
        if (s.streak >= s.streakNeeded) {
          s.scale = Math.min(1, s.scale / SCALE_STEP);
          s.streak = 0;
          s.gaps = [];
        }
      }
    }

    function step(timestamp) {
      const dt = s.lastStepAt === null ? 0 : Math.min(STEP_MAX_S, Math.max(0, (timestamp - s.lastStepAt) / 1000));
      s.lastStepAt = timestamp;
      if (!s.frozen) {
        const fast = 1 - Math.exp(-EASE_RATE * dt);
        const slow = 1 - Math.exp(-EASE_RATE_SLOW * dt);
        for (const key of ROW_KEYS) s.values[key] += (target(key) - s.values[key]) * (SLOW_KEYS.has(key) ? slow : fast);
      }
      s.flash = Math.max(0, s.flash - dt / FLASH_DECAY_S);
      dropFinished(clock.now());
      renderHelpers();
    }

    function onFrame(timestamp) {
      s.frameId = null;
      if (hidden()) {
        forgetTiming();
        return;
      }
      expire();
      const busy = isActive() || s.flash > 0 || s.helpers.length > 0 || !settled();
      const idleBudget = s.mode === 'calm' ? CALM_FRAME_MS : BUSY_FRAME_MS;
      const budget = Math.max(busy ? BUSY_FRAME_MS : idleBudget, face.frameInterval()) - BUDGET_SLACK_MS;
      if (s.lastDrawAt !== null && timestamp - s.lastDrawAt < budget) {
        schedule();
        return;
      }
      const gap = s.lastDrawAt === null ? null : timestamp - s.lastDrawAt;
      adapt(gap, busy, budget);
      s.lastDrawAt = timestamp;
      s.dirty = false;
      step(timestamp);
      paint(timestamp);
      schedule();
    }

    // After every change of evidence: still mode paints at once, otherwise the driver
    // picks it up.
    function changed() {
      redraw();
      notify();
    }

    // ---- Evidence ----

    function expire() {
      if (s.linkLost || !(isActive() || anyLive()) || s.evidenceAt === 0) return false;
      if (clock.now() - s.evidenceAt <= EVIDENCE_EXPIRY_MS) return false;
      if (!s.frozen) {
        s.state = 'rest';
        s.caption = CAPTION.update;
      }
      s.stale = true;
      s.helpers = [];
      s.evidenceAt = 0;
      changed();
      return true;
    }

    function recover() {
      const held = s.held;
      s.held = null;
      s.linkLost = false;
      s.stale = false;
      s.helpers = [];
      s.evidenceAt = 0;
      if (held && held.frozen) {
        s.state = held.state;
        s.caption = held.caption;
        s.frozen = true;
        snapValues();
      } else if (held && held.state === 'stopped') {
        s.state = 'stopped';
        s.caption = held.caption;
        s.frozen = false;
      } else {
        s.state = 'rest';
        s.caption = CAPTION.back;
        s.frozen = false;
      }
    }

    function setState(name, caption) {
      s.state = name;
      s.frozen = false;
      s.caption = caption;
    }

    function refuse(why) {
      return { moved: false, why };
    }

    function admissionFailure(event) {
      if (!isObject(event)) return WHY.notEvent;
      if (event.type === 'work.started') return WHY.startRow;
      if (!Number.isInteger(event.seq)) return WHY.noSeq;
      if (!ADMITTED.has(event.type)) return WHY.notType;
      if (event.seq <= s.lastSeq) return WHY.stale;
      if (event.type === 'receipt' && !isNonBlank(event.receipt)) return WHY.noReceipt;
      if (event.type === 'subagent.spawned' && !isHelperId(event.id)) return WHY.noHelperId;
      if (event.type === 'subagent.finished' && !s.helpers.some((h) => h.id === event.id && h.status === 'live')) return WHY.noHelper;
      return null;
    }

    function feed(event) {
      const why = admissionFailure(event);
      if (why !== null) return refuse(why);
      const now = clock.now();
      s.lastSeq = event.seq;
      s.stale = false;
      if (s.linkLost) {
        recover();
        snapValues();
      }
      switch (event.type) {
        case 'idle':
          s.helpers = [];
          setState('rest', CAPTION.rest);
          break;
        case 'read':
          setState('read', isNonBlank(event.what) ? `${CAPTION.reading} · ${event.what}` : CAPTION.reading);
          break;
        case 'think':
          setState('think', CAPTION.thinking);
          break;
        case 'tool.running':
          setState('running', isNonBlank(event.tool) ? `${CAPTION.running} · ${event.tool}` : CAPTION.running + CAPTION.aTool);
          break;
        case 'receipt':
          s.helpers = [];
          setState('rest', CAPTION.receipt);
          if (s.mode === 'still') {
            s.stillRing = STILL_RING;
            later(() => {
              s.stillRing = 0;
            }, STILL_RING_MS);
          } else {
            s.flash = 1;
          }
          break;
        case 'waiting_human':
          s.frozen = true;
          s.flash = 0;
          s.caption = CAPTION.waiting;
          break;
        case 'refused':
          s.helpers = [];
          setState('stopped', CAPTION.refused);
          break;
        case 'error':
          s.helpers = [];
          setState('stopped', CAPTION.error);
          break;
        case 'subagent.spawned': {
          const work = isNonBlank(event.work) ? event.work : HELPER_DEFAULT_WORK;
          s.helpers.push({ id: event.id, work, born: now, status: 'live', endAt: 0 });
          if (!s.frozen) s.caption = CAPTION.helperStarted + work;
          break;
        }
        case 'subagent.finished': {
          const ok = event.ok === true;
          for (const helper of s.helpers) {
            if (helper.id !== event.id || helper.status !== 'live') continue;
            helper.status = ok ? 'ok' : 'fail';
            helper.endAt = now;
          }
          if (s.mode === 'still') {
            later(() => {
              dropFinished(clock.now());
              renderHelpers();
            }, STILL_HELPER_REFRESH_MS);
          }
          if (!s.frozen) s.caption = ok ? CAPTION.helperOk : CAPTION.helperFailed;
          break;
        }
        default:
          break;
      }
      s.evidenceAt = isActive() || anyLive() ? now : 0;
      changed();
      return { moved: true };
    }

    function setSession(key) {
      if (!isNonBlank(key) || key === s.source) return false;
      s.source = key;
      s.held = null;
      s.lastSeq = -Infinity;
      s.evidenceAt = 0;
      s.helpers = [];
      s.flash = 0;
      setState('rest', CAPTION.update);
      s.stale = true;
      changed();
      return true;
    }

    function restoreApproval() {
      if (s.source === null || s.linkLost || s.frozen || s.state !== 'rest') return { moved: false };
      s.frozen = true;
      s.caption = CAPTION.waiting;
      s.flash = 0;
      changed();
      return { moved: true };
    }

    function signalLost() {
      if (s.frozen) {
        s.caption = CAPTION.lostWaiting;
        notify();
        return;
      }
      if (!isActive()) return;
      setState('rest', CAPTION.noSignal);
      s.stale = true;
      s.helpers = [];
      s.evidenceAt = 0;
      changed();
    }

    function link(ok) {
      const up = ok === true;
      if (up === !s.linkLost) return { moved: false };
      if (up) {
        recover();
      } else {
        s.held = { state: s.state, frozen: s.frozen, caption: s.caption };
        s.linkLost = true;
        s.state = 'nosignal';
        s.frozen = false;
        s.caption = CAPTION.noSignal;
        s.flash = 0;
      }
      changed();
      return { moved: true };
    }

    function resetSequence(floor) {
      if (!Number.isInteger(floor)) return false;
      s.lastSeq = floor;
      return true;
    }

    function applyMotion() {
      const mode = s.systemReduced ? 'still' : s.preferred;
      if (mode === s.mode) return;
      s.mode = mode;
      forgetTiming();
      if (mode === 'still') {
        cancelFrame();
        paintStill();
      } else {
        redraw();
      }
      notify();
    }

    function setMotion(mode) {
      if (!MOTIONS.has(mode)) return;
      s.preferred = mode;
      applyMotion();
    }

    function sweep() {
      return { moved: expire() };
    }

    function onChange(listener) {
      if (typeof listener !== 'function') return;
      listeners.push(listener);
      listener(snapshot());
    }

    function stats() {
      return {
        fps: s.paints.filter((at) => clock.now() - at <= FPS_WINDOW_MS).length,
        frames: s.frames,
        motion: s.mode,
        state: s.state,
        caption: s.caption,
        receiptFlash: Math.max(s.flash, s.stillRing),
        rotation: { interior: 0, swirls: 0 },
        particle: face.stats(),
        helpers: s.helpers.length,
        lastSeq: s.lastSeq === -Infinity ? null : s.lastSeq,
        ms: s.frames === 0 ? 0 : Math.round((s.paintMs / s.frames) * 10) / 10,
        px: `${canvas.width}x${canvas.height}`,
        scale: Math.round(s.scale * 100) / 100,
      };
    }

    // ---- Page signals ----

    function listen(target, type, handler) {
      if (target && typeof target.addEventListener === 'function') target.addEventListener(type, handler);
    }

    if (reducedQuery) {
      const follow = () => {
        s.systemReduced = Boolean(reducedQuery.matches);
        applyMotion();
      };
      if (typeof reducedQuery.addEventListener === 'function') reducedQuery.addEventListener('change', follow);
      else if (typeof reducedQuery.addListener === 'function') reducedQuery.addListener(follow);
    }
    if (typeof view.IntersectionObserver === 'function') {
      new view.IntersectionObserver((entries) => {
        if (entries.length === 0) return;
        s.visible = entries[entries.length - 1].isIntersecting;
        forgetTiming();
        if (s.visible) redraw();
      }).observe(canvas);
    }
    listen(view, 'resize', () => redraw());
    listen(doc, 'visibilitychange', () => {
      if (doc.visibilityState === 'hidden') {
        cancelFrame();
        forgetTiming();
      } else {
        redraw();
      }
    });

    redraw();

    return Object.freeze({
      feed,
      setSession,
      restoreApproval,
      signalLost,
      link,
      resetSequence,
      setMotion,
      sweep,
      onChange,
      population: () => face.population(),
      stats,
    });
  }

  const SelkaConsciousness = Object.freeze({ mount, STATES });
  if (root) root.SelkaConsciousness = SelkaConsciousness;
})(typeof window !== 'undefined' ? window : undefined);
