// The top line: six world clocks, the weather pill as the way into the forecast, and
// the "Needs you" ring drawn from the week card's three fact numbers. It reads those
// numbers and never writes them; the greeting view keeps them.
(function (root) {
  'use strict';

  const CLOCK_MS = 15000;
  const RING_MS = 30000;
  const ZONES = Object.freeze([
    ['CA', 'America/Los_Angeles'],
    ['NY', 'America/New_York'],
    ['LON', 'Europe/London'],
    ['DE', 'Europe/Berlin'],
    ['DXB', 'Asia/Dubai'],
    ['PNQ', 'Asia/Kolkata'],
  ]);
  const FACT_IDS = ['selka-fact-needs', 'selka-fact-done', 'selka-fact-waiting'];

  // "9:05am": the zone's hour and minute by the page's one time rule (the chosen
  // language's locale), without spaces. A zone the engine cannot format reads "--"
  // rather than some other zone's time.
  function zoneTime(zone, date) {
    const format = root.SelkaTimeFormat;
    let text = '';
    try {
      text = format ? format.format(date, 'time', { timeZone: zone }) : date.toLocaleTimeString(undefined, { timeZone: zone, hour: 'numeric', minute: '2-digit' });
    } catch (_) {
      text = '';
    }
    return text === '' ? '--' : text.replace(/\s+/g, '').toLowerCase();
  }

  function countOf(text) {
    const n = Number(String(text).trim());
    return Number.isFinite(n) ? n : 0;
  }

  function ring(needs, done, waiting) {
    const total = needs + done + waiting;
    const share = total > 0 ? done / total : 0;
    const owed = total > 0 ? (needs + waiting) / total : 0;
    let state = 'progress';
    if (total === 0) state = 'empty';
    else if (needs > 0) state = 'urgent';
    else if (done > 0 && owed === 0) state = 'clear';
    return { progress: `${(share * 100).toFixed(1)}%`, owed: `${((share + owed) * 100).toFixed(1)}%`, state };
  }

  function startClocks(doc) {
    const world = doc.getElementById('lf-world');
    if (!world) return;
    const times = ZONES.map(([label, zone]) => {
      const clock = doc.createElement('span');
      clock.className = 'lfw-clock';
      // Zone codes and locale-formatted times, not lines of the page.
      clock.setAttribute('data-i18n-skip', '');
      const name = doc.createElement('b');
      name.textContent = label;
      const time = doc.createElement('time');
      time.title = zone;
      clock.append(name, time);
      world.append(clock);
      return { zone, time };
    });
    const tick = () => {
      const now = new Date();
      for (const { zone, time } of times) {
        const text = zoneTime(zone, now);
        if (time.textContent !== text) time.textContent = text;
      }
    };
    tick();
    root.setInterval(tick, CLOCK_MS);
    root.addEventListener('selka-language', tick);
  }

  function startWeatherPill(doc) {
    const pill = doc.getElementById('lf-glance-wx');
    if (!pill) return;
    pill.addEventListener('click', () => {
      const slot = doc.querySelector('[data-lf-weather-slot]');
      const card = slot && slot.__lfw;
      if (card && typeof card.open === 'function') card.open('forecast');
    });
  }

  function startRing(doc) {
    const target = doc.querySelector('.selka-lf-focus');
    if (!target) return;
    const facts = FACT_IDS.map((id) => doc.getElementById(id));
    const paint = () => {
      const [needs, done, waiting] = facts.map((fact) => (fact ? countOf(fact.textContent) : 0));
      const drawn = ring(needs, done, waiting);
      if (target.style.getPropertyValue('--progress') !== drawn.progress) target.style.setProperty('--progress', drawn.progress);
      if (target.style.getPropertyValue('--owed') !== drawn.owed) target.style.setProperty('--owed', drawn.owed);
      if (target.getAttribute('data-state') !== drawn.state) target.setAttribute('data-state', drawn.state);
    };
    paint();
    if (typeof root.MutationObserver === 'function') {
      const observer = new root.MutationObserver(paint);
      facts.forEach((fact) => fact && observer.observe(fact, { childList: true, characterData: true, subtree: true }));
    }
    root.setInterval(paint, RING_MS);
  }

  function start() {
    const doc = root.document;
    for (const block of [startClocks, startWeatherPill, startRing]) {
      try {
        block(doc);
      } catch (_) {
        // A missing mount point only leaves that part of the top line alone.
      }
    }
  }

  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = { zoneTime, ring };
  const doc = root.document;
  if (doc && typeof doc.getElementById === 'function') {
    if (doc.readyState === 'complete') start();
    else root.addEventListener('load', start, { once: true });
  }
})(typeof window !== 'undefined' ? window : globalThis);
