// The particle face: Selka's body as a sphere of 6000 drifting, twinkling atoms on a 2D
// canvas, in four looks (rest, attending, working, deep). Nothing orbits or spins; the
// thin red, white and blue rim is lit only in working and deep and always follows the
// state. Every position, colour and cycle comes from one seed, so every mount shows the
// same atoms.
//
// A face runs its own frame driver, or is "manual": another component (the presence
// engine on the activity rail's orb) hands it each frame through `paint`. Drawing
// yields entirely while the owner edits text, slows while the window is not in use, and
// stops while the face is hidden, off screen, or under reduced motion.
//
// At load: the Home face on `lf-home-face` (SELKA_HOME_FACE), else the frame page's face
// on `face` (SELKA_FACE), and a still face in every `.selka-consciousness` orb.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const SEED = 0x534c4b41;
  const DECK_SALT = 0x434f4c52;
  const REST_SALT = 0x52455354;
  const ATOMS = 6000;
  const CORE = 220;
  const PATH_START_FLOOR = 8;
  const PERIOD_FLOOR = 3.2;
  const FAMILY_NAMES = Object.freeze(['blue', 'white', 'gold', 'red', 'green']);
  const FAMILY_COUNTS = [2880, 1200, 720, 660, 540];

  const FRAME_IN_USE_MS = 1000 / 30;
  const FRAME_IDLE_MS = 1000 / 10;
  const FRAME_TYPING_MS = 1000 / 5;
  const TYPING_WINDOW_MS = 2500;
  const POINTER_WINDOW_MS = 8000;
  const INPUT_QUIET_MS = 600;
  const RIM_DELAY_MS = 260;
  const SIDE_MIN = 240;
  const SIDE_MAX = 1024;
  const PIXEL_RATIO_MAX = 2;
  const STILL_TIME_S = 2.0;
  const EASE_RATE = 2.4;
  const DT_MAX_S = 0.25;
  const PATH_CACHE_MAX = 60;
  const RIM_IMAGES_KEPT = 8;
  const PATH_VISIBLE_S = 5.2;
  const TAU = Math.PI * 2;
  // Local names for the per-atom arithmetic of every frame.
  const { sin, cos, exp, sqrt, round, min, max, abs, floor, pow } = Math;

  const BLUE = [59, 130, 246];
  const SKY = [105, 166, 255];
  const RED = [222, 38, 58];
  const GREEN = [109, 240, 168];
  const GOLD = [255, 240, 138];
  const WHITE = [223, 232, 255];
  const WARM = [255, 226, 194];
  const ORANGE = [255, 118, 0];
  const NAVY = [6, 11, 18];
  const FAMILY_COLOURS = [BLUE, WHITE, GOLD, RED, GREEN];
  const FAMILY_STYLES = FAMILY_COLOURS.map((colour) => `rgb(${colour.join(',')})`);

  const STATE_NAMES = Object.freeze(['rest', 'attending', 'working', 'deep']);
  const COLUMNS = ['dim', 'depth', 'drift', 'core', 'coh', 'paths', 'rim'];
  const TABLE = Object.freeze({
    rest: Object.freeze({ dim: 0.78, depth: 0.375, drift: 0.55, core: 0.25, coh: 0.0, paths: 1, rim: 0.0 }),
    attending: Object.freeze({ dim: 0.95, depth: 0.4, drift: 0.6, core: 0.65, coh: 1.0, paths: 0, rim: 0.0 }),
    working: Object.freeze({ dim: 1.05, depth: 0.55, drift: 1.0, core: 0.85, coh: 0.25, paths: 3, rim: 0.88 }),
    deep: Object.freeze({ dim: 1.15, depth: 0.7, drift: 1.4, core: 1.0, coh: 0.35, paths: 6, rim: 1.0 }),
  });
  const WORK_STATES = new Set(['working', 'deep']);
  const PROFILE = Object.freeze({ visibility: 1.3, midDepthContrast: 1.25, coreVisibility: 1.25, hotspot: 0.055, bloom: 0.17 });
  const MOTIONS = new Set(['still', 'calm', 'alive']);
  const TEXT_INPUT_EVENTS = ['keydown', 'beforeinput', 'input', 'compositionstart', 'compositionend', 'focusout'];
  const TEXT_FIELDS = 'input, textarea, [contenteditable], [role="textbox"]';
  const REDUCED_QUERY = '(prefers-reduced-motion: reduce)';

  // ---- Atoms -----------------------------------------------------------------------

  function mulberry32(seed) {
    let state = seed | 0;
    return function next() {
      state = (state + 0x6d2b79f5) | 0;
      let t = Math.imul(state ^ (state >>> 15), 1 | state);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // The families come from their own generator, so that the shuffle leaves every
  // position and cycle of the atoms where the main generator puts them.
  function shuffledDeck() {
    const deck = [];
    FAMILY_COUNTS.forEach((count, family) => {
      for (let i = 0; i < count; i += 1) deck.push(family);
    });
    const r = mulberry32(SEED ^ DECK_SALT);
    for (let i = deck.length - 1; i > 0; i -= 1) {
      const j = floor(r() * (i + 1));
      const swap = deck[i];
      deck[i] = deck[j];
      deck[j] = swap;
    }
    return deck;
  }

  function makeAtoms() {
    const deck = shuffledDeck();
    const columns = ['x', 'y', 'z', 'alpha0', 's0', 'dax', 'day', 'pdx', 'pdy', 'phx', 'phy', 'ptw', 'phw', 'rest', 'planar'];
    const a = {};
    for (const name of columns) a[name] = new Float64Array(ATOMS);
    a.family = new Uint8Array(ATOMS);
    const r = mulberry32(SEED);
    for (let i = 0; i < ATOMS; i += 1) {
      let x;
      let y;
      let z;
      if (i < CORE) {
        x = (r() + r() + r() + r() - 2) * 0.085;
        y = (r() + r() + r() + r() - 2) * 0.085;
        z = (r() + r() + r() + r() - 2) * 0.085;
      } else {
        const rho = 0.93 * Math.cbrt(r());
        const u = 2 * r() - 1;
        const angle = TAU * r();
        const ring = rho * sqrt(1 - u * u);
        x = ring * cos(angle);
        y = ring * sin(angle);
        z = rho * u;
      }
      const g = r();
      const q = r();
      const s = r();
      const big = g < 0.02 && i >= CORE;
      a.x[i] = x;
      a.y[i] = y;
      a.z[i] = z;
      a.alpha0[i] = (0.16 + 0.42 * pow(q, 1.8)) / 1.43;
      a.s0[i] = big && z > 0.35 ? 1.35 + 0.35 * s : 0.55 + 0.8 * s;
      a.dax[i] = 0.004 + 0.016 * r();
      a.day[i] = 0.004 + 0.016 * r();
      a.pdx[i] = 4.5 + 8.5 * r();
      a.pdy[i] = 4.5 + 8.5 * r();
      a.phx[i] = TAU * r();
      a.phy[i] = TAU * r();
      a.ptw[i] = 3.4 + 5.8 * r();
      a.phw[i] = TAU * r();
      a.family[i] = deck[i];
      a.planar[i] = sqrt(x * x + y * y);
      // The rest alpha depends only on the home depth, which drift never moves.
      const middle = max(0, 1 - abs(z) / 0.65);
      const rest = a.alpha0[i] * PROFILE.visibility * (0.86 + 0.28 * ((z + 1) / 2)) * (1 + (PROFILE.midDepthContrast - 1) * middle);
      a.rest[i] = clamp(rest, 0.16, 0.58);
    }
    // Drawn family by family, so the fill colour changes five times a frame rather than
    // at nearly every atom; the dots are small and translucent, so the order does not
    // show.
    a.order = Uint16Array.from(Array.from({ length: ATOMS }, (unused, i) => i).sort((p, q) => a.family[p] - a.family[q] || p - q));
    let minPeriod = Infinity;
    for (let i = 0; i < ATOMS; i += 1) minPeriod = min(minPeriod, a.pdx[i], a.pdy[i], a.ptw[i]);
    a.minPeriod = minPeriod;
    return a;
  }

  let sharedAtoms = null;
  function atoms() {
    if (sharedAtoms === null) sharedAtoms = makeAtoms();
    return sharedAtoms;
  }

  // ---- Helpers ---------------------------------------------------------------------

  function clamp(value, low, high) {
    return min(high, max(low, value));
  }

  function mix(colour, b) {
    const k = clamp(b, 0, 1);
    return colour.map((channel, i) => round(NAVY[i] + (channel - NAVY[i]) * k));
  }

  function rgb(colour) {
    return `rgb(${colour[0]},${colour[1]},${colour[2]})`;
  }

  function distance(a, i, j) {
    const dx = a.x[i] - a.x[j];
    const dy = a.y[i] - a.y[j];
    const dz = a.z[i] - a.z[j];
    return sqrt(dx * dx + dy * dy + dz * dz);
  }

  // A work path fans outward from a core atom: each hop to a nearby body atom further
  // from the axis than the one before.
  function workChain(a, slot, n) {
    const r = mulberry32((SEED + 7919 * slot + 104729 * n) | 0);
    let current = PATH_START_FLOOR + floor(r() * (CORE - PATH_START_FLOOR));
    const chain = [current];
    for (let hop = 0; hop < 5; hop += 1) {
      const near = [];
      for (let j = CORE; j < ATOMS; j += 1) {
        const d = distance(a, current, j);
        if (d > 0.07 && d < 0.2 && a.planar[j] > a.planar[current]) near.push(j);
      }
      if (near.length === 0) break;
      current = near[floor(r() * near.length)];
      chain.push(current);
    }
    return chain;
  }

  const REST_DRAW_LIMIT = 10000;
  function restPair(a, n) {
    const r = mulberry32(SEED ^ REST_SALT ^ (104729 * n));
    let first = -1;
    for (let tries = 0; tries < REST_DRAW_LIMIT && first < 0; tries += 1) {
      const candidate = CORE + floor(r() * (ATOMS - CORE));
      if (a.planar[candidate] >= 0.25) first = candidate;
    }
    if (first < 0) return [];
    const near = [];
    for (let j = CORE; j < ATOMS; j += 1) {
      if (j === first || a.planar[j] < 0.25) continue;
      const d = distance(a, first, j);
      if (d >= 0.07 && d <= 0.16) near.push(j);
    }
    return near.length === 0 ? [] : [first, near[floor(r() * near.length)]];
  }

  function isTextField(target) {
    return Boolean(target && typeof target.closest === 'function' && target.closest(TEXT_FIELDS));
  }

  function mediaQuery(query) {
    try {
      return typeof root.matchMedia === 'function' ? root.matchMedia(query) : null;
    } catch (error) {
      return null;
    }
  }

  function onMedia(list, handler) {
    if (!list) return () => {};
    if (typeof list.addEventListener === 'function') {
      list.addEventListener('change', handler);
      return () => list.removeEventListener('change', handler);
    }
    if (typeof list.addListener === 'function') {
      list.addListener(handler);
      return () => list.removeListener(handler);
    }
    return () => {};
  }

  // ---- The face --------------------------------------------------------------------

  function findCanvas(host, options) {
    if (options.canvas && typeof options.canvas.getContext === 'function') return options.canvas;
    if (typeof host.getContext === 'function') return host;
    return typeof host.querySelector === 'function' ? host.querySelector('canvas') : null;
  }

  function mount(host, options = {}) {
    if (!host || typeof host !== 'object') return null;
    const canvas = findCanvas(host, options);
    if (!canvas) return null;
    let ctx = null;
    try {
      ctx = canvas.getContext('2d');
    } catch (error) {
      ctx = null;
    }
    if (!ctx) return null;

    const a = atoms();
    const manual = options.manual === true;
    const onResume = typeof options.onResume === 'function' ? options.onResume : null;
    const doc = canvas.ownerDocument || root.document;
    const view = (doc && doc.defaultView) || root;
    const now = () => (view.performance ? view.performance.now() : Date.now());
    const reducedQuery = mediaQuery(REDUCED_QUERY);
    // A self-driven face that starts inside a hidden part of the page (the realm while
    // the owner pairs, or before the page's first state is shown) draws nothing until it
    // shows: the observer's first report says when, and the still frame is painted then.
    // Drawn at once, its still frame and first animation frame cost the page's start
    // about 30 ms of the engine's thread before anything reaches the screen.
    const startsHidden =
      !manual && typeof view.IntersectionObserver === 'function' && typeof host.closest === 'function' && host.closest('[hidden]') !== null;

    const face = {
      base: 'rest',
      holds: [],
      state: 'rest',
      eased: { ...TABLE.rest },
      workStartedAt: -Infinity,
      preference: MOTIONS.has(options.motion) ? options.motion : 'calm',
      reduced: false,
      side: 0,
      R: 0,
      resolution: 1,
      paths: new Map(),
      rims: new Map(),
      frames: 0,
      drawn: 0,
      shownPaths: 0,
      maxPathAge: 0,
      rimShown: false,
      frameId: null,
      lastDrawAt: null,
      lastPaintAt: null,
      visible: !startsHidden,
      inputPending: false,
      resumeAsked: false,
      composing: false,
      inputTimer: null,
      skipped: false,
      lastKeyAt: -Infinity,
      lastPointerAt: -Infinity,
      disposed: false,
    };
    face.reduced = face.preference === 'still' || Boolean(reducedQuery && reducedQuery.matches);
    const cleanups = [];

    function documentHidden() {
      return Boolean(doc && doc.visibilityState === 'hidden');
    }

    function frameInterval() {
      const t = now();
      if (t - face.lastKeyAt < TYPING_WINDOW_MS) return FRAME_TYPING_MS;
      let focused = true;
      if (doc && typeof doc.hasFocus === 'function') {
        try {
          focused = doc.hasFocus();
        } catch (error) {
          focused = true;
        }
      }
      if (focused || t - face.lastPointerAt < POINTER_WINDOW_MS) return FRAME_IN_USE_MS;
      return FRAME_IDLE_MS;
    }

    function resize() {
      const width = canvas.clientWidth || host.clientWidth || 600;
      const ratio = min(Number(view.devicePixelRatio) || 1, PIXEL_RATIO_MAX);
      const side = clamp(round(width * ratio * face.resolution), SIDE_MIN, SIDE_MAX);
      if (side === face.side) return false;
      face.side = side;
      face.R = 0.455 * side;
      canvas.width = side;
      canvas.height = side;
      return true;
    }

    function pathAtoms(slot, n, resting) {
      const key = resting ? `rest:${n}` : `${slot}:${n}`;
      let found = face.paths.get(key);
      if (found === undefined) {
        found = resting ? restPair(a, n) : workChain(a, slot, n);
        if (face.paths.size > PATH_CACHE_MAX) face.paths.delete(face.paths.keys().next().value);
        face.paths.set(key, found);
      }
      return found;
    }

    // One frame at `t` seconds; `motion` false is the still frame (no drift, twinkle or
    // paths).
    function draw(t, motion) {
      if (face.inputPending) {
        face.skipped = true;
        return false;
      }
      face.skipped = false;
      resize();
      const e = face.eased;
      const side = face.side;
      const R = face.R;
      const half = side / 2;
      const resting = face.state === 'rest';
      const attending = face.state === 'attending';
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, side, side);

      const ax = 0.34 * cos((TAU * t) / 29);
      const ay = 0.28 * sin((TAU * t) / 41);
      const c = e.coh * (motion ? 1 : 0.6);
      const awake = max(0, (e.dim - 0.78) / (1.05 - 0.78));
      const shellRadius = motion ? 0.52 + 0.06 * sin((TAU * t) / 8) : 0.52;
      const dotScale = R / 180;
      const drift = e.drift;
      let lastStyle = '';
      for (let k = 0; k < ATOMS; k += 1) {
        const i = a.order[k];
        let x = a.x[i];
        let y = a.y[i];
        const z = a.z[i];
        let tw;
        if (motion) {
          x += a.dax[i] * drift * sin((TAU * t) / a.pdx[i] + a.phx[i]);
          y += a.day[i] * drift * sin((TAU * t) / a.pdy[i] + a.phy[i]);
          tw = 0.5 + 0.5 * sin((TAU * t) / a.ptw[i] + a.phw[i]);
        } else {
          tw = 0.5 + 0.5 * sin(a.phw[i]);
        }
        const planar = sqrt(x * x + y * y);
        let alpha = min(0.92, a.rest[i] * (1 + awake * 0.85));
        if (!resting && c > 0.01) {
          const dx = x - ax;
          const dy = y - ay;
          const d = sqrt(dx * dx + dy * dy);
          const w = c * exp(-((d / 0.34) ** 2));
          const wave = motion ? 0.5 + 0.5 * sin((TAU * t) / 4 - 9 * d) : 0.75;
          alpha = min(0.92, alpha * (1 - 0.3 * w) + (0.5 + 0.42 * wave) * 0.3 * w);
        }
        if (motion) alpha *= 0.96 + 0.08 * tw;
        if (resting) alpha = clamp(alpha, 0.16, 0.58);

        const family = a.family[i];
        const heat = 0.9 * exp(-((planar / PROFILE.hotspot) ** 8));
        const shell = attending ? e.coh * exp(-(((planar - shellRadius) / 0.025) ** 2)) : 0;
        let style = FAMILY_STYLES[family];
        if (heat > 0.001 || shell > 0.05) {
          const base = FAMILY_COLOURS[family];
          let cr = base[0];
          let cg = base[1];
          let cb = base[2];
          if (heat > 0.001) {
            cr += (WARM[0] - cr) * heat;
            cg += (WARM[1] - cg) * heat;
            cb += (WARM[2] - cb) * heat;
          }
          if (shell > 0.05) {
            cr += (ORANGE[0] - cr) * shell;
            cg += (ORANGE[1] - cg) * shell;
            cb += (ORANGE[2] - cb) * shell;
          }
          style = `rgb(${round(cr)},${round(cg)},${round(cb)})`;
        }
        if (style !== lastStyle) {
          ctx.fillStyle = style;
          lastStyle = style;
        }
        ctx.globalAlpha = alpha;
        ctx.beginPath();
        ctx.arc(half + x * R, half + y * R, a.s0[i] * dotScale, 0, TAU);
        ctx.fill();
      }
      ctx.globalAlpha = 1;

      const bloom = PROFILE.bloom * R;
      const glow = ctx.createRadialGradient(half, half, 0, half, half, bloom);
      glow.addColorStop(0, `rgba(${WARM.join(',')},${(0.18 + 0.22 * e.core) * PROFILE.coreVisibility})`);
      glow.addColorStop(PROFILE.hotspot / PROFILE.bloom, `rgba(${WARM.join(',')},${(0.07 + 0.12 * e.core) * PROFILE.coreVisibility})`);
      glow.addColorStop(1, `rgba(${WARM.join(',')},0)`);
      ctx.fillStyle = glow;
      ctx.beginPath();
      ctx.arc(half, half, bloom, 0, TAU);
      ctx.fill();

      drawPaths(t, motion, half, R);
      drawRim(t, motion, side);
      face.drawn += 1;
      return true;
    }

    function screenPoint(i, t, half, R) {
      const drift = face.eased.drift;
      const x = a.x[i] + a.dax[i] * drift * sin((TAU * t) / a.pdx[i] + a.phx[i]);
      const y = a.y[i] + a.day[i] * drift * sin((TAU * t) / a.pdy[i] + a.phy[i]);
      return [half + x * R, half + y * R];
    }

    function drawPaths(t, motion, half, R) {
      face.shownPaths = 0;
      face.maxPathAge = 0;
      const state = face.state;
      const amountAll = face.eased.paths;
      if (!motion || state === 'attending' || amountAll <= 0.05) return;
      const resting = state === 'rest';
      const slots = resting ? 1 : 6;
      ctx.lineWidth = max(1, (R / 330) * 0.9);
      ctx.lineJoin = 'round';
      ctx.lineCap = 'round';
      for (let s = 0; s < slots; s += 1) {
        const amount = min(1, amountAll - s);
        if (amount <= 0) continue;
        const cycle = 7.3 + 1.1 * s;
        const tt = t + 1.7 * s;
        const n = floor(tt / cycle);
        const local = tt - n * cycle;
        if (local >= PATH_VISIBLE_S) continue;
        const envelope = pow(sin((Math.PI * local) / PATH_VISIBLE_S), 1.2) * amount;
        if (!(envelope >= 0.04)) continue;
        const path = pathAtoms(s, n, resting);
        if (path.length < 2) continue;
        let depth = 0;
        for (const i of path) depth += (a.z[i] + 1) / 2;
        depth /= path.length;
        ctx.strokeStyle = resting
          ? `rgba(${SKY.join(',')},${0.035 + 0.065 * envelope * depth})`
          : rgb(mix(SKY, envelope * (0.18 + 0.18 * depth)));
        ctx.beginPath();
        path.forEach((i, k) => {
          const [px, py] = screenPoint(i, t, half, R);
          if (k === 0) ctx.moveTo(px, py);
          else ctx.lineTo(px, py);
        });
        ctx.stroke();
        face.shownPaths += 1;
        face.maxPathAge = max(face.maxPathAge, local);
      }
    }

    function strokeRim(paint, side, deep, colours) {
      const half = side / 2;
      const radius = 1.035 * 0.455 * side;
      const gradient = paint.createLinearGradient(half - radius, half, half + radius, half);
      gradient.addColorStop(0, colours[0]);
      gradient.addColorStop(0.5, colours[1]);
      gradient.addColorStop(1, colours[2]);
      paint.save();
      paint.strokeStyle = gradient;
      paint.lineWidth = max(2, side * 0.0055 * (deep ? 1.25 : 1));
      paint.shadowColor = 'rgba(223,232,255,.35)';
      paint.shadowBlur = side * 0.012;
      paint.beginPath();
      paint.arc(half, half, radius, 0, TAU);
      paint.stroke();
      paint.restore();
    }

    // The rim's blurred shadow is the costliest stroke of a frame, and a settled rim
    // looks the same frame after frame, so each look (side, width and its three rounded
    // colours) is drawn once into a canvas of its own and copied from there; null where
    // no such canvas can be made.
    function rimImage(side, deep, colours) {
      const key = `${side}|${deep}|${colours.join('|')}`;
      const kept = face.rims.get(key);
      if (kept !== undefined) return kept;
      const image = doc && typeof doc.createElement === 'function' ? doc.createElement('canvas') : null;
      const paint = image && typeof image.getContext === 'function' ? image.getContext('2d') : null;
      if (!paint) return null;
      image.width = side;
      image.height = side;
      strokeRim(paint, side, deep, colours);
      if (face.rims.size >= RIM_IMAGES_KEPT) face.rims.delete(face.rims.keys().next().value);
      face.rims.set(key, image);
      return image;
    }

    function drawRim(t, motion, side) {
      face.rimShown = false;
      const deep = face.state === 'deep';
      if (!WORK_STATES.has(face.state) || face.eased.rim <= 0.01) return;
      if (motion && now() - face.workStartedAt < RIM_DELAY_MS) return;
      const pulse = deep && motion ? 0.9 + 0.1 * sin((TAU * t) / 4.4) : 1;
      const b = face.eased.rim * pulse;
      const colours = [RED, WHITE, BLUE].map((colour) => rgb(mix(colour, b)));
      const image = rimImage(side, deep, colours);
      if (image) ctx.drawImage(image, 0, 0);
      else strokeRim(ctx, side, deep, colours);
      face.rimShown = true;
    }

    function snap() {
      const row = TABLE[face.state];
      for (const column of COLUMNS) face.eased[column] = row[column];
    }

    function ease(k) {
      const row = TABLE[face.state];
      for (const column of COLUMNS) face.eased[column] += (row[column] - face.eased[column]) * k;
    }

    function paintStill() {
      face.frames += 1;
      return draw(STILL_TIME_S, false);
    }

    // ---- The driver ----

    function requestFrame(callback) {
      return typeof view.requestAnimationFrame === 'function' ? view.requestAnimationFrame(callback) : null;
    }

    function stopDriver() {
      if (face.frameId !== null && typeof view.cancelAnimationFrame === 'function') view.cancelAnimationFrame(face.frameId);
      face.frameId = null;
      face.lastDrawAt = null;
    }

    function startDriver() {
      if (face.disposed || manual || face.reduced || !face.visible || documentHidden() || face.inputPending) return;
      if (face.frameId !== null) return;
      face.frameId = requestFrame(onFrame);
    }

    function onFrame(timestamp) {
      face.frameId = null;
      if (face.disposed || face.reduced || !face.visible || documentHidden() || face.inputPending) return;
      face.frames += 1;
      if (face.lastDrawAt !== null && timestamp - face.lastDrawAt < frameInterval() - 1) {
        face.frameId = requestFrame(onFrame);
        return;
      }
      const dt = face.lastDrawAt === null ? 0 : min(DT_MAX_S, max(0, (timestamp - face.lastDrawAt) / 1000));
      face.lastDrawAt = timestamp;
      ease(min(1, EASE_RATE * dt));
      draw(timestamp / 1000, true);
      face.frameId = requestFrame(onFrame);
    }

    // ---- States ----

    function effective() {
      return face.holds.length > 0 ? face.holds[face.holds.length - 1][1] : face.base;
    }

    function applyState(name, atOnce, paint = true) {
      if (face.disposed || !Object.prototype.hasOwnProperty.call(TABLE, name)) return;
      if (WORK_STATES.has(name) && !WORK_STATES.has(face.state)) face.workStartedAt = now();
      face.state = name;
      if (typeof host.setAttribute === 'function') {
        host.setAttribute('data-state', name);
        host.setAttribute('data-rim', TABLE[name].rim > 0 ? 'on' : 'off');
      }
      if (atOnce || face.reduced) {
        snap();
        if (paint) paintStill();
        else face.skipped = true;
      } else {
        startDriver();
      }
    }

    function setBase(name) {
      if (!Object.prototype.hasOwnProperty.call(TABLE, name)) return;
      face.base = name;
      applyState(effective(), false);
    }

    function hold(key, name) {
      if (!Object.prototype.hasOwnProperty.call(TABLE, name)) return;
      face.holds = face.holds.filter(([held]) => held !== key);
      face.holds.push([key, name]);
      applyState(effective(), false);
    }

    function release(key) {
      face.holds = face.holds.filter(([held]) => held !== key);
      applyState(effective(), false);
    }

    function still(name) {
      stopDriver();
      applyState(name, true);
      return face.state;
    }

    function reconsiderMotion() {
      const reduced = face.preference === 'still' || Boolean(reducedQuery && reducedQuery.matches);
      const changed = reduced !== face.reduced;
      face.reduced = reduced;
      return changed;
    }

    function followReduced() {
      if (face.reduced) {
        stopDriver();
        snap();
        paintStill();
      } else {
        startDriver();
      }
    }

    function setMotion(mode) {
      if (!MOTIONS.has(mode) || face.disposed) return;
      const preferenceChanged = mode !== face.preference;
      face.preference = mode;
      const reducedChanged = reconsiderMotion();
      if (!preferenceChanged && !reducedChanged) return;
      followReduced();
    }

    function paint(timestamp, moving, scale) {
      if (!manual || face.disposed) return false;
      face.frames += 1;
      if (face.inputPending) {
        face.skipped = true;
        return false;
      }
      face.resolution = typeof scale === 'number' && !Number.isNaN(scale) ? clamp(scale, 0.5, 1) : 1;
      face.reduced = !moving;
      const dt = face.lastPaintAt === null ? 0 : clamp((timestamp - face.lastPaintAt) / 1000, 0, DT_MAX_S);
      face.lastPaintAt = timestamp;
      if (moving) ease(min(1, dt * EASE_RATE));
      else snap();
      if (moving) draw(timestamp / 1000, true);
      else draw(STILL_TIME_S, false);
      return true;
    }

    // ---- Listeners ----

    function listen(target, type, handler, options) {
      if (!target || typeof target.addEventListener !== 'function') return;
      target.addEventListener(type, handler, options);
      cleanups.push(() => target.removeEventListener(type, handler, options));
    }

    function shown() {
      return !face.disposed && face.visible && !documentHidden();
    }

    function inputQuiet() {
      face.inputTimer = null;
      face.inputPending = false;
      const resume = face.skipped || face.resumeAsked;
      face.resumeAsked = false;
      if (!shown()) return;
      if (manual) {
        if (resume && onResume) onResume();
        return;
      }
      if (face.skipped) paintStill();
      if (!face.reduced) startDriver();
    }

    // The owner's input goes first: no frame until it has been quiet a moment.
    function yieldToInput() {
      face.inputPending = true;
      stopDriver();
      if (face.inputTimer !== null) view.clearTimeout(face.inputTimer);
      face.inputTimer = face.composing ? null : view.setTimeout(inputQuiet, INPUT_QUIET_MS);
    }

    // Observed passively, by where the event lands: the text itself is never read.
    function onTextInput(event) {
      if (!isTextField(event.target)) return;
      if (event.type === 'compositionstart') face.composing = true;
      else if (event.type === 'compositionend' || event.type === 'focusout') face.composing = false;
      yieldToInput();
    }

    // A press of the owner's (not one a script made) yields the frames as a key does.
    function onPress(event) {
      if (event.isTrusted) yieldToInput();
    }

    function onKey() {
      face.lastKeyAt = now();
    }

    function onPointer() {
      face.lastPointerAt = now();
    }

    function onShownAgain() {
      if (!shown()) {
        stopDriver();
        return;
      }
      if (face.skipped && !face.inputPending) paintStill();
      if (!face.reduced) startDriver();
    }

    // A face in a frame of the page (the setup companion's) yields to the page's keys and
    // presses too: they land in the page's document, not in the frame's.
    let pageDoc = null;
    try {
      if (view.frameElement && view.parent && view.parent !== view) pageDoc = view.parent.document;
    } catch (error) {
      pageDoc = null;
    }
    for (const target of [doc, pageDoc]) {
      if (!target) continue;
      for (const type of TEXT_INPUT_EVENTS) listen(target, type, onTextInput, { capture: true, passive: true });
      listen(target, 'keydown', onKey, { capture: true, passive: true });
      listen(target, 'input', onKey, { capture: true, passive: true });
      listen(target, 'pointerdown', onPress, { capture: true, passive: true });
    }
    if (doc) listen(doc, 'pointermove', onPointer, { capture: true, passive: true });
    if (!manual) {
      listen(doc, 'visibilitychange', onShownAgain);
      cleanups.push(
        onMedia(reducedQuery, () => {
          reconsiderMotion();
          followReduced();
        }),
      );
      if (typeof view.IntersectionObserver === 'function') {
        const watcher = new view.IntersectionObserver((entries) => {
          if (entries.length === 0) return;
          face.visible = entries[entries.length - 1].isIntersecting;
          onShownAgain();
        });
        watcher.observe(host);
        cleanups.push(() => watcher.disconnect());
      }
      if (typeof view.ResizeObserver === 'function') {
        const sizer = new view.ResizeObserver(() => {
          // The observer's first report, and any that leaves the side as it was, need
          // no new frame.
          if (face.disposed || !resize()) return;
          if (face.reduced || face.frameId === null) paintStill();
        });
        sizer.observe(host);
        cleanups.push(() => sizer.disconnect());
      }
    }

    function dispose() {
      if (face.disposed) return;
      stopDriver();
      face.disposed = true;
      if (face.inputTimer !== null) view.clearTimeout(face.inputTimer);
      face.inputTimer = null;
      face.holds = [];
      for (const cleanup of cleanups.splice(0)) cleanup();
    }

    // A manual face's driver asks before it requests a frame: while the owner's input
    // goes first it asks none, and `onResume` tells it when to start again.
    function yielding() {
      if (face.inputPending) face.resumeAsked = true;
      return face.inputPending;
    }

    function stats() {
      return {
        frames: face.frames,
        drawn: face.drawn,
        paths: face.shownPaths,
        maxPathAge: face.maxPathAge,
        state: face.state,
        rim: face.rimShown ? 'on' : 'off',
        width: canvas.width,
        height: canvas.height,
        reduced: face.reduced,
        running: face.frameId !== null,
        visible: face.visible,
      };
    }

    resize();
    applyState('rest', true, !startsHidden);
    if (!face.reduced) startDriver();

    return Object.freeze({
      states: STATE_NAMES,
      frameInterval,
      minPeriod: a.minPeriod,
      periodFloor: PERIOD_FLOOR,
      atoms: ATOMS,
      setBase,
      hold,
      release,
      get: () => face.state,
      still,
      setMotion,
      paint,
      yielding,
      stats,
      population,
      profile: PROFILE,
      table: TABLE,
      dispose,
    });
  }

  function population() {
    const a = atoms();
    const records = [];
    for (let i = 0; i < ATOMS; i += 1) records.push({ id: i, x: a.x[i], y: a.y[i], z: a.z[i], family: FAMILY_NAMES[a.family[i]] });
    return records;
  }

  // ---- The global and the faces of the page ----------------------------------------

  const SelkaParticleFace = Object.freeze({ mount });
  if (!root) return;
  root.SelkaParticleFace = SelkaParticleFace;

  // The Home face of the main page, or the face of the core-setup frame page.
  const SELF_DRIVEN = [
    ['lf-home-face', 'SELKA_HOME_FACE'],
    ['face', 'SELKA_FACE'],
  ];
  const doc = root.document;
  if (!doc || typeof doc.getElementById !== 'function') return;
  for (const [id, name] of SELF_DRIVEN) {
    const host = doc.getElementById(id);
    if (!host) continue;
    const face = mount(host);
    if (face) root[name] = face;
    break;
  }
  for (const orb of Array.from(doc.querySelectorAll('.selka-consciousness'))) {
    const canvas = doc.createElement('canvas');
    canvas.setAttribute('aria-hidden', 'true');
    orb.appendChild(canvas);
    mount(canvas, { manual: true });
  }
})(typeof window !== 'undefined' ? window : undefined);
