'use strict';
// One frame of the particle face beside a plain page's frame of the same size. The face
// is a manual face in its working state (drift, twinkle, paths and the rim), painted in
// motion with its clock moving 33 ms a frame; the baseline clears a canvas of the same
// side and draws 6,000 dots, each in a colour of its own, with `arc` and `fill` at fixed
// places. The native side times the calls; this script only runs the frames.
(function () {
  const DOTS = 6000;
  const FRAME_STEP_MS = 33;
  let face = null;
  let baseline = null;
  let dots = null;
  let faceTime = 0;

  // Fixed places and colours from a small generator of the script's own.
  function makeDots(side) {
    let state = 0x2545f491;
    const next = () => {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state / 4294967296;
    };
    const made = [];
    for (let i = 0; i < DOTS; i += 1) {
      const angle = next() * Math.PI * 2;
      const radius = Math.sqrt(next()) * side * 0.42;
      made.push({
        x: side / 2 + Math.cos(angle) * radius,
        y: side / 2 + Math.sin(angle) * radius,
        r: 0.8 + next() * 1.2,
        colour: `rgba(${Math.floor(next() * 256)},${Math.floor(next() * 256)},${Math.floor(next() * 256)},${(0.2 + next() * 0.6).toFixed(3)})`,
      });
    }
    return made;
  }

  function setup() {
    face = window.SelkaParticleFace.mount(document.getElementById('face'), { manual: true });
    face.setBase('working');
    face.paint(0, true, 1);
    const canvas = document.getElementById('baseline');
    canvas.width = face.stats().width;
    canvas.height = face.stats().height;
    baseline = canvas.getContext('2d');
    dots = makeDots(canvas.width);
    return { side: face.stats().width, baseline: canvas.width, dots: DOTS, state: face.get() };
  }

  function baselineFrame() {
    baseline.clearRect(0, 0, baseline.canvas.width, baseline.canvas.height);
    for (const dot of dots) {
      baseline.fillStyle = dot.colour;
      baseline.beginPath();
      baseline.arc(dot.x, dot.y, dot.r, 0, Math.PI * 2);
      baseline.fill();
    }
  }

  function run(variant, frames) {
    for (let i = 0; i < frames; i += 1) {
      if (variant === 'face') {
        faceTime += FRAME_STEP_MS;
        face.paint(faceTime, true, 1);
      } else if (variant === 'baseline') {
        baselineFrame();
      }
    }
    return frames;
  }

  window.selkaFaceBench = Object.freeze({
    ready: () => document.readyState === 'complete' && typeof window.SelkaParticleFace === 'object',
    setup,
    run,
    faceStats: () => face.stats(),
  });
})();
