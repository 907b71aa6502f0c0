'use strict';
// The particle face (selka-home-face.js) without a browser: the seeded atoms every
// mount shares, the holds over the base state, the host's attributes, manual painting
// and what a disposed face ignores. Frame caps, the input pause and the canvas size are
// the browser suite's (tests/ui/browser/presence.test.js).

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

// SHA-256 of the JSON of the first 16 population records: the atoms are part of Selka's
// look, so a change to the generators must be a deliberate one.
const FIRST_ATOMS_DIGEST = 'ec2f760b30b1eacd954fab39fd1828c74006d23d5d0a79cce21349f32847ab47';

// A 2D context that records only what the tests read.
function fakeContext() {
  const noop = () => {};
  const gradient = () => ({ addColorStop: noop });
  const ctx = { arcs: 0 };
  for (const name of ['setTransform', 'clearRect', 'beginPath', 'fill', 'moveTo', 'lineTo', 'stroke', 'save', 'restore']) ctx[name] = noop;
  ctx.arc = () => {
    ctx.arcs += 1;
  };
  ctx.createRadialGradient = gradient;
  ctx.createLinearGradient = gradient;
  return ctx;
}

function fakeCanvas(width = 300) {
  const attributes = {};
  const ctx = fakeContext();
  return {
    ctx,
    attributes,
    width: 0,
    height: 0,
    clientWidth: width,
    getContext: () => ctx,
    setAttribute: (name, value) => {
      attributes[name] = value;
    },
  };
}

function mountFace(options = {}) {
  const window = loadScript('selka-home-face.js');
  const canvas = fakeCanvas();
  const face = window.SelkaParticleFace.mount(canvas, { manual: true, ...options });
  return { window, canvas, face };
}

describe('the SelkaParticleFace global', () => {
  it('is the frozen global the script adds on a page without faces', () => {
    const window = loadScript('selka-home-face.js');
    assert.deepEqual(publishedGlobals(window), ['SelkaParticleFace']);
    assert.ok(Object.isFrozen(window.SelkaParticleFace));
  });

  it('answers nothing without a host, a canvas or a 2D context', () => {
    const { window } = mountFace();
    const cases = [
      { name: 'no host', host: null },
      { name: 'host without canvas', host: { querySelector: () => null } },
      { name: 'canvas without 2D context', host: { getContext: () => null } },
    ];
    for (const c of cases) assert.equal(window.SelkaParticleFace.mount(c.host), null, c.name);
  });
});

describe('the atoms', () => {
  it('are the same records in every mount, from the one seed', () => {
    const first = mountFace().face.population();
    const second = mountFace().face.population();
    assert.equal(first.length, 6000);
    assert.deepEqual(plain(second), plain(first));
    const digest = crypto.createHash('sha256').update(JSON.stringify(first.slice(0, 16))).digest('hex');
    assert.equal(digest, FIRST_ATOMS_DIGEST);
  });

  it('hold the deck of five families and keep the core near the centre', () => {
    const atoms = mountFace().face.population();
    const counts = {};
    for (const atom of atoms) counts[atom.family] = (counts[atom.family] || 0) + 1;
    assert.deepEqual(counts, { blue: 2880, white: 1200, gold: 720, red: 660, green: 540 });
    const radius = (atom) => Math.hypot(atom.x, atom.y, atom.z);
    assert.ok(atoms.slice(0, 220).every((atom) => radius(atom) <= 0.3), 'core atoms near the centre');
    assert.ok(atoms.slice(220).every((atom) => radius(atom) <= 0.93 + 1e-12), 'body atoms inside the sphere');
  });

  it('never cycle faster than the floor', () => {
    const { face } = mountFace();
    assert.equal(face.periodFloor, 3.2);
    assert.ok(face.minPeriod >= 3.4 && face.minPeriod < 3.5, String(face.minPeriod));
  });
});

describe('states', () => {
  it('follow the topmost hold over the base state', () => {
    const cases = [
      { name: 'base alone', steps: [['setBase', 'working']], state: 'working', rim: 'on' },
      { name: 'a hold over rest', steps: [['hold', 'a', 'deep']], state: 'deep', rim: 'on' },
      { name: 'the hold outlives a new base', steps: [['hold', 'a', 'deep'], ['setBase', 'working']], state: 'deep', rim: 'on' },
      { name: 'release shows the base', steps: [['hold', 'a', 'deep'], ['setBase', 'working'], ['release', 'a']], state: 'working', rim: 'on' },
      { name: 'the newest hold is on top', steps: [['hold', 'a', 'deep'], ['hold', 'b', 'attending']], state: 'attending', rim: 'off' },
      { name: 'holding a key again moves it on top', steps: [['hold', 'a', 'deep'], ['hold', 'b', 'attending'], ['hold', 'a', 'working']], state: 'working', rim: 'on' },
      { name: 'releasing the top shows the one below', steps: [['hold', 'a', 'deep'], ['hold', 'b', 'attending'], ['release', 'b']], state: 'deep', rim: 'on' },
      { name: 'an unknown state is ignored', steps: [['setBase', 'working'], ['setBase', 'sleeping'], ['hold', 'a', 'dancing']], state: 'working', rim: 'on' },
      { name: 'releasing an unknown key changes nothing', steps: [['setBase', 'attending'], ['release', 'z']], state: 'attending', rim: 'off' },
    ];
    for (const c of cases) {
      const { face, canvas } = mountFace();
      for (const [method, ...args] of c.steps) face[method](...args);
      assert.equal(face.get(), c.state, c.name);
      assert.equal(canvas.attributes['data-state'], c.state, `${c.name}: data-state`);
      assert.equal(canvas.attributes['data-rim'], c.rim, `${c.name}: data-rim`);
    }
  });

  it('`still` applies a state at once with one still frame', () => {
    const { face, canvas } = mountFace();
    const drawn = face.stats().drawn;
    assert.equal(face.still('deep'), 'deep');
    assert.equal(face.stats().drawn, drawn + 1);
    assert.equal(face.stats().rim, 'on', 'a still frame shows the rim at once');
    assert.equal(canvas.ctx.arcs > 6000, true);
  });
});

describe('manual painting', () => {
  it('paints at the resolution it is given, bounded to half and whole', () => {
    // An 800 px canvas at the fake page's pixel ratio of 1.
    const cases = [
      { name: 'moving at full scale', moving: true, scale: 1, side: 800, reduced: false },
      { name: 'a scale below half is half', moving: true, scale: 0.2, side: 400, reduced: false },
      { name: 'a scale that is no number is whole', moving: true, scale: 'x', side: 800, reduced: false },
      { name: 'not moving is reduced', moving: false, scale: 0.75, side: 600, reduced: true },
    ];
    for (const c of cases) {
      const window = loadScript('selka-home-face.js');
      const canvas = fakeCanvas(800);
      const face = window.SelkaParticleFace.mount(canvas, { manual: true });
      assert.equal(face.paint(16, c.moving, c.scale), true, c.name);
      const stats = face.stats();
      assert.equal(stats.width, c.side, `${c.name}: width`);
      assert.equal(stats.height, c.side, `${c.name}: height`);
      assert.equal(stats.reduced, c.reduced, `${c.name}: reduced`);
    }
  });

  it('refuses paint on a self-driven face and after dispose', () => {
    const window = loadScript('selka-home-face.js');
    const selfDriven = window.SelkaParticleFace.mount(fakeCanvas());
    assert.equal(selfDriven.paint(0, true, 1), false);
    const { face } = mountFace();
    face.setBase('working');
    face.dispose();
    face.dispose();
    assert.equal(face.paint(0, true, 1), false);
    face.setBase('deep');
    assert.equal(face.get(), 'working', 'a disposed face ignores new states');
  });
});
