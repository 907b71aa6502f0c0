'use strict';
// Counts the poll loop's timers as the page sets and clears them: a timer set from
// `schedulePoll` is pending until it fires or is cleared.
const POLL_TIMERS = () => {
  const set = window.setTimeout;
  const clear = window.clearTimeout;
  const pending = new Set();
  let made = 0;
  window.__pollTimers = () => ({ pending: pending.size, made });
  window.setTimeout = function (callback, ms, ...rest) {
    if (!/\bschedulePoll\b/.test(new Error().stack || '')) return set.call(this, callback, ms, ...rest);
    const id = set.call(this, (...args) => {
      pending.delete(id);
      return callback(...args);
    }, ms, ...rest);
    pending.add(id);
    made += 1;
    return id;
  };
  window.clearTimeout = function (id) {
    pending.delete(id);
    return clear.call(this, id);
  };
};

module.exports = { POLL_TIMERS };
