'use strict';
// Holding a page's Playwright clock a little ahead of the moment the page reads, or at an
// exact time from its install. The installed clock keeps running with the machine's time
// until it is paused, so on a loaded machine the target read before `pauseAt` may already
// be behind the clock by the time the call lands ("Cannot fast-forward to the past"); the
// target is then read again.

const PAST = /fast-forward to the past/i;

async function holdPageClock(page, aheadMs = 300, attempts = 20) {
  for (let attempt = 1; ; attempt += 1) {
    const target = (await page.evaluate(() => Date.now())) + aheadMs;
    try {
      await page.clock.pauseAt(target);
      return target;
    } catch (error) {
      if (attempt >= attempts || !PAST.test(String(error && error.message))) throw error;
    }
  }
}

// Installs the page's clock and holds it at exactly `time`, however long the machine takes
// between the calls: it is paused where it stands first, then set to `time` (setting the
// time of a paused clock runs no timer).
async function holdPageClockAt(page, time) {
  await page.clock.install({ time });
  await holdPageClock(page);
  await page.clock.setSystemTime(time);
}

module.exports = { holdPageClock, holdPageClockAt };
