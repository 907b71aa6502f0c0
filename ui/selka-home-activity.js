// The seven-day chart of "Your week at a glance": loaded work events and committed
// receipts per local day, drawn from the activity the window already holds. Loaded
// history may be incomplete, and the chart says so; with nothing counted it draws
// nothing rather than a flat line that would read as "a quiet week".
(function (root) {
  'use strict';

  const DAYS = 7;
  const HEIGHT = 220;
  const BASELINE = 178;
  const SPAN = 150;
  const GRID_LINES = [28, 78, 128, 178];
  const LABEL_Y = 207;
  const MIN_WIDTH = 320;
  const DEFAULT_WIDTH = 700;
  const WORK_COLOUR = '#3d8fe0';
  const RECEIPT_COLOUR = '#ff9a4d';
  const GRID_COLOUR = '#1b3a63';
  const LABEL_COLOUR = '#9db2ce';
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const NOTE = 'Blue · Work events   Orange · Committed receipts. Loaded history may be incomplete.';
  const EMPTY = 'No verified activity in the loaded history.';
  const UNAVAILABLE = 'Activity history is unavailable.';
  // The chart's spoken summary carries the counts between looked-up words.
  const SUMMARY = 'Loaded work events: {work}. Committed receipts: {receipts}. Past seven days.';

  const pad2 = (n) => String(n).padStart(2, '0');
  const localDate = (date) => `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;

  function sevenDays(now) {
    const today = new Date(now);
    const days = [];
    for (let back = DAYS - 1; back >= 0; back -= 1) {
      days.push(new Date(today.getFullYear(), today.getMonth(), today.getDate() - back));
    }
    return days;
  }

  function project(snapshot, now) {
    const available = !!snapshot && typeof snapshot === 'object' && snapshot.available === true;
    const dates = sevenDays(now);
    const days = dates.map(localDate);
    const work = days.map(() => 0);
    const receipts = days.map(() => 0);
    const rows = available && Array.isArray(snapshot.rows) ? snapshot.rows : [];
    for (const row of rows) {
      if (!row || typeof row !== 'object') continue;
      const at = row.at;
      if (typeof at !== 'number' || !Number.isFinite(at) || at <= 0 || at * 1000 > now) continue;
      if (typeof row.title !== 'string' || row.title.trim() === '') continue;
      const index = days.indexOf(localDate(new Date(at * 1000)));
      if (index < 0) continue;
      if (row.kind === 'Receipt') receipts[index] += 1;
      else work[index] += 1;
    }
    const observed = available && work.concat(receipts).some((count) => count > 0);
    return { available, days, work, receipts, observed };
  }

  function svgElement(doc, name, attributes) {
    const element = doc.createElementNS(SVG_NS, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
    return element;
  }

  function drawChart(doc, projection, width, now) {
    const max = Math.max(1, ...projection.work, ...projection.receipts);
    const margin = Math.max(24, Math.min(56, 0.04 * width));
    const x = (i) => margin + (i * (width - 2 * margin)) / (DAYS - 1);
    const y = (n) => BASELINE - (SPAN * n) / max;
    // Its weekday names are in the chosen language's locale, by the page's one rule.
    const svg = svgElement(doc, 'svg', { viewBox: `0 0 ${width} ${HEIGHT}`, width: '100%', height: HEIGHT, preserveAspectRatio: 'xMidYMid meet', 'aria-hidden': 'true', 'data-i18n-skip': '' });
    for (const lineY of GRID_LINES) {
      svg.append(svgElement(doc, 'line', { x1: margin, y1: lineY, x2: width - margin, y2: lineY, stroke: GRID_COLOUR, 'stroke-width': 1 }));
    }
    for (const [counts, colour] of [[projection.work, WORK_COLOUR], [projection.receipts, RECEIPT_COLOUR]]) {
      const points = counts.map((n, i) => `${x(i)},${y(n)}`).join(' ');
      svg.append(svgElement(doc, 'polyline', { points, fill: 'none', stroke: colour, 'stroke-width': 2.5 }));
      counts.forEach((n, i) => svg.append(svgElement(doc, 'circle', { cx: x(i), cy: y(n), r: 3, fill: colour })));
    }
    sevenDays(now).forEach((day, i) => {
      const label = svgElement(doc, 'text', { x: x(i), y: LABEL_Y, fill: LABEL_COLOUR, 'font-size': 12, 'text-anchor': 'middle' });
      const shared = root.SelkaTimeFormat;
      label.textContent = shared ? shared.format(day, 'weekdayShort') : day.toLocaleDateString(undefined, { weekday: 'short' });
      svg.append(label);
    });
    return svg;
  }

  function setHidden(element, hidden) {
    if (element && element.hidden !== hidden) element.hidden = hidden;
  }

  function setText(element, text) {
    if (element && element.textContent !== text) element.textContent = text;
  }

  function setAttr(element, name, value) {
    if (element && element.getAttribute(name) !== value) element.setAttribute(name, value);
  }

  // A line of the page in the language shown (as written while no pack answers).
  function lineIn(line) {
    const layer = root.SelkaI18n;
    return layer && typeof layer.t === 'function' ? layer.t(line) : line;
  }

  function paint(snapshot, now) {
    const doc = root.document;
    const chart = doc && doc.getElementById('selka-home-activity');
    if (!chart) return;
    const memory = chart.__selkaActivity || (chart.__selkaActivity = { snapshot: null, key: null, width: 0, observer: null });
    memory.snapshot = snapshot;
    // The label is composed here from looked-up words, so the language layer leaves it
    // alone; a change of language repaints it.
    chart.setAttribute('data-i18n-composed', '');
    const projection = project(snapshot, now);
    const data = projection.observed;

    const card = doc.getElementById('selka-week-card');
    if (card) {
      if (card.classList.contains('is-empty') === data) card.classList.toggle('is-empty', !data);
      setAttr(card, 'data-state', data ? 'populated' : 'empty');
    }
    setHidden(doc.getElementById('selka-week-facts'), !data);
    setHidden(doc.getElementById('lf-recent-list'), !data);
    setHidden(doc.getElementById('lf-activity-all'), !data);
    const empty = doc.getElementById('selka-week-empty');
    setHidden(empty, data);
    setHidden(chart, !data);
    const note = doc.getElementById('selka-home-activity-note');
    setHidden(note, !data);
    watchWidth(chart, memory);

    if (!data) {
      const key = JSON.stringify([projection.available, 'empty']);
      const line = projection.available ? EMPTY : UNAVAILABLE;
      if (memory.key !== key) {
        memory.key = key;
        chart.textContent = '';
      }
      setAttr(chart, 'aria-label', lineIn(line));
      setText(empty, line);
      setText(note, '');
      return;
    }

    const measured = Math.round(chart.offsetWidth);
    const width = Math.max(MIN_WIDTH, measured || DEFAULT_WIDTH);
    const key = JSON.stringify([projection.available, projection.days[DAYS - 1], projection.work, projection.receipts, width]);
    if (memory.key !== key) {
      memory.key = key;
      chart.textContent = '';
      chart.append(drawChart(doc, projection, width, now));
    }
    setAttr(chart, 'aria-label', lineIn(SUMMARY).replace('{work}', projection.work.join(', ')).replace('{receipts}', projection.receipts.join(', ')));
    setText(note, NOTE);
  }

  // One observer per chart: a new width repaints the last snapshot at the present time.
  function watchWidth(chart, memory) {
    if (memory.observer || typeof root.ResizeObserver !== 'function') return;
    memory.width = Math.round(chart.offsetWidth);
    memory.observer = new root.ResizeObserver(() => {
      const width = Math.round(chart.offsetWidth);
      if (width === 0 || width === memory.width) return;
      memory.width = width;
      paint(memory.snapshot, Date.now());
    });
    memory.observer.observe(chart);
  }

  if (typeof root.addEventListener === 'function') {
    root.addEventListener('selka-language', () => {
      const chart = root.document && root.document.getElementById('selka-home-activity');
      if (chart && chart.__selkaActivity) paint(chart.__selkaActivity.snapshot, Date.now());
    });
  }

  const api = Object.freeze({ project, paint });
  root.SelkaHomeActivity = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
