'use strict';
// A clock for node tests of views that take their timers and animation frames as
// options: time stands still until the test advances it, timers fire in due order, and
// animation frames run every `frameMs` of the advance.
//
//   const clock = fakeClock();
//   mount(canvas, { ...clock.options });
//   clock.advance(1250);

function fakeClock(start = 1000, frameMs = 16) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const frames = new Map();

  function runTimers() {
    for (;;) {
      let due = null;
      for (const [id, timer] of timers) if (timer.at <= now && (due === null || timer.at < due[1].at)) due = [id, timer];
      if (due === null) return;
      timers.delete(due[0]);
      due[1].fn();
    }
  }

  function runFrames() {
    const waiting = Array.from(frames.values());
    frames.clear();
    for (const fn of waiting) fn(now);
  }

  return {
    now: () => now,
    pendingFrames: () => frames.size,
    pendingTimers: () => timers.size,
    options: {
      now: () => now,
      setTimeout: (fn, ms) => {
        const id = nextId++;
        timers.set(id, { at: now + ms, fn });
        return id;
      },
      clearTimeout: (id) => timers.delete(id),
      requestAnimationFrame: (fn) => {
        const id = nextId++;
        frames.set(id, fn);
        return id;
      },
      cancelAnimationFrame: (id) => frames.delete(id),
    },
    advance(ms) {
      const end = now + ms;
      while (now < end) {
        now = Math.min(end, now + frameMs);
        runTimers();
        runFrames();
      }
    },
  };
}

module.exports = { fakeClock };
