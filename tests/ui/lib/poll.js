'use strict';
// Polling from the test's side: the page's own timers may be paused under Playwright's
// clock, so waiting uses node's timers, and a wait is a bound on attempts, never a
// timed assertion.

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads until `predicate` holds, at most `attempts` times 10 ms apart; the last value
// read either way, for the caller's assertion to report.
async function until(read, predicate, attempts = 300) {
  let value;
  for (let i = 0; i < attempts; i += 1) {
    value = await read();
    if (predicate(value)) return value;
    await pause(10);
  }
  return value;
}

// As `until`, bounded by time instead: `boundMs` is the browser's own bound of an action
// (`actionWaitMs` of lib/browser.js), which grows with the machine's measured pace.
async function untilWithin(boundMs, read, predicate) {
  const end = Date.now() + boundMs;
  let value = await read();
  while (!predicate(value) && Date.now() < end) {
    await pause(10);
    value = await read();
  }
  return value;
}

module.exports = { pause, until, untilWithin };
