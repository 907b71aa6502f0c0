// The Today board's activity calendar: the committed activity the window has loaded,
// for one hour, day, week (Monday to Sunday) or month of the local calendar, in time
// order and grouped by local day (by hour for an hour). Loaded history may be
// incomplete, and the coverage line says so; the latest 200 rows of a period show, with
// a note of how many were loaded when more were.
//
// The pure parts (dates, ranges, moves and the period's rows) are members of the
// global and tested in node. `attach` binds the module's controls on the page for the
// page controller, which hands it the loaded activity on every paint.
(function (root) {
  'use strict';

  const PERIODS = Object.freeze(['hour', 'day', 'week', 'month']);
  const ROWS_SHOWN = 200;
  const TITLE_MAX = 240;
  const YEAR_MIN = 1000;
  const YEAR_MAX = 9999;
  const HOUR_MS = 3600 * 1000;
  const DATE_KEY = /^(\d{4})-(\d{2})-(\d{2})$/;
  // The titles the hub event model gives a step in its own words, as opposed to the
  // work's or the Manor's: the views show these in the chosen language, and look up no
  // other title (a work title that happened to read like a line of the page would
  // otherwise be shown "translated").
  const STEP_TITLES = Object.freeze([
    'Work started', 'Approval wait', 'Approval refused', 'Quarry receipt', 'Response', 'Route held',
    'Route closed', 'Compute failed', 'Turn held', 'Status target unsupported', 'Status approval superseded',
    'Work completed', 'Manor work',
  ]);

  // A step title as shown: one of the model's own in the chosen language, any other as it is.
  function stepTitle(title, translate) {
    return STEP_TITLES.includes(title) && typeof translate === 'function' ? translate(title) : title;
  }

  const TEXT = Object.freeze({
    coverage: 'Loaded committed activity. Earlier history may be incomplete.',
    cut: 'Showing the latest {n} of {m} loaded items in this period.',
    invalid: 'Choose a valid date and period.',
    unavailable: 'Manor activity is not available.',
    empty: 'No activity in loaded history for this period.',
  });

  const pad2 = (n) => String(n).padStart(2, '0');

  function isDate(value) {
    return value instanceof Date && Number.isFinite(value.getTime());
  }

  // The local date key of a moment, or null outside the years 1000 to 9999.
  function dateKeyOf(ms) {
    const date = new Date(ms);
    if (!isDate(date)) return null;
    const year = date.getFullYear();
    if (year < YEAR_MIN || year > YEAR_MAX) return null;
    return `${year}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
  }

  // A local date from its key; null for a key that is not a real date in range.
  function parseDateKey(key) {
    const match = typeof key === 'string' ? DATE_KEY.exec(key) : null;
    if (!match) return null;
    const [year, month, day] = match.slice(1).map(Number);
    if (year < YEAR_MIN || year > YEAR_MAX || month < 1 || month > 12 || day < 1) return null;
    if (day > daysInMonth(year, month - 1)) return null;
    return localDate(year, month - 1, day);
  }

  function daysInMonth(year, monthIndex) {
    const date = new Date(0);
    date.setUTCFullYear(year, monthIndex + 1, 0);
    return date.getUTCDate();
  }

  // Local midnight (or the hour) of a calendar date; the full-year setter keeps years
  // below 100 from being read as the 1900s.
  function localDate(year, monthIndex, day, hour = 0, minute = 0, second = 0, ms = 0) {
    const date = new Date(2000, 0, 1, 0, 0, 0, 0);
    date.setFullYear(year, monthIndex, day);
    date.setHours(hour, minute, second, ms);
    return date;
  }

  // The period's local range [start, end) around a moment, or null when the period or
  // the moment's date is not one the calendar offers.
  function periodRange(period, anchorMs) {
    if (!PERIODS.includes(period) || dateKeyOf(anchorMs) === null) return null;
    const at = new Date(anchorMs);
    const year = at.getFullYear();
    const month = at.getMonth();
    const day = at.getDate();
    let start;
    let end;
    if (period === 'hour') {
      start = localDate(year, month, day, at.getHours());
      end = localDate(year, month, day, at.getHours() + 1);
    } else if (period === 'day') {
      start = localDate(year, month, day);
      end = localDate(year, month, day + 1);
    } else if (period === 'week') {
      const sinceMonday = (at.getDay() + 6) % 7;
      start = localDate(year, month, day - sinceMonday);
      end = localDate(year, month, day - sinceMonday + 7);
    } else {
      start = localDate(year, month, 1);
      end = localDate(year, month + 1, 1);
    }
    return { start: start.getTime(), end: end.getTime() };
  }

  // One step back (-1) or on (+1) by the period. A month keeps the day of the month,
  // capped at the new month's last day, and the time of day.
  function moveAnchor(period, anchorMs, step) {
    const at = new Date(anchorMs);
    if (!isDate(at) || !PERIODS.includes(period)) return anchorMs;
    const parts = [at.getFullYear(), at.getMonth(), at.getDate(), at.getHours(), at.getMinutes(), at.getSeconds(), at.getMilliseconds()];
    const [year, month, day, hour, minute, second, ms] = parts;
    if (period === 'hour') return anchorMs + step * HOUR_MS;
    if (period === 'day') return localDate(year, month, day + step, hour, minute, second, ms).getTime();
    if (period === 'week') return localDate(year, month, day + 7 * step, hour, minute, second, ms).getTime();
    const target = localDate(year, month + step, 1);
    const capped = Math.min(day, daysInMonth(target.getFullYear(), target.getMonth()));
    return localDate(target.getFullYear(), target.getMonth(), capped, hour, minute, second, ms).getTime();
  }

  // The anchor moved to another date, keeping its time of day; null for a bad key.
  function anchorOnDate(key, anchorMs) {
    const date = parseDateKey(key);
    if (!date) return null;
    const at = new Date(anchorMs);
    const time = isDate(at) ? [at.getHours(), at.getMinutes(), at.getSeconds()] : [0, 0, 0];
    return localDate(date.getFullYear(), date.getMonth(), date.getDate(), ...time).getTime();
  }

  function titleOf(value) {
    if (typeof value !== 'string' || value.trim() === '') return null;
    const points = Array.from(value.trim());
    return points.length > TITLE_MAX ? points.slice(0, TITLE_MAX).join('') : value.trim();
  }

  function hourKeyOf(ms) {
    const date = new Date(ms);
    return `${dateKeyOf(ms)} ${pad2(date.getHours())}:00`;
  }

  // The period's view: {ok, message, range, rows, groups, shown, total, cut}. `items`
  // are {at (seconds), title, kind, status}.
  function project(input) {
    const available = input && input.available === true;
    const period = input ? input.period : null;
    const anchorMs = input ? input.anchorMs : null;
    const range = typeof anchorMs === 'number' ? periodRange(period, anchorMs) : null;
    const base = { ok: false, range, rows: [], groups: [], shown: 0, total: 0, cut: false };
    if (range === null) return { ...base, message: TEXT.invalid };
    if (!available) return { ...base, message: TEXT.unavailable };
    const rows = [];
    const items = Array.isArray(input.items) ? input.items : [];
    items.forEach((item, index) => {
      if (!item || typeof item !== 'object') return;
      const at = item.at;
      if (typeof at !== 'number' || !Number.isFinite(at)) return;
      const ms = at * 1000;
      const title = titleOf(item.title);
      if (ms < range.start || ms >= range.end || title === null) return;
      rows.push({ at, ms, title, kind: typeof item.kind === 'string' ? item.kind : '', status: typeof item.status === 'string' ? item.status : '', index });
    });
    rows.sort((a, b) => a.ms - b.ms || a.index - b.index);
    const total = rows.length;
    const shownRows = rows.slice(Math.max(0, total - ROWS_SHOWN));
    const groups = [];
    for (const row of shownRows) {
      const key = period === 'hour' ? hourKeyOf(row.ms) : dateKeyOf(row.ms);
      if (groups.length === 0 || groups[groups.length - 1].key !== key) groups.push({ key, rows: [] });
      groups[groups.length - 1].rows.push(row);
    }
    return {
      ok: true,
      message: total === 0 ? TEXT.empty : null,
      range,
      rows: shownRows,
      groups,
      shown: shownRows.length,
      total,
      cut: total > ROWS_SHOWN,
    };
  }

  // The note after the coverage line when rows were cut, in the page's language.
  function cutNote(view, translate) {
    if (!view.cut) return '';
    const pattern = typeof translate === 'function' ? translate(TEXT.cut) : TEXT.cut;
    return ` ${pattern.replace('{n}', String(view.shown)).replace('{m}', String(view.total))}`;
  }

  // ---- On the page -------------------------------------------------------------------

  function clockOf(ms) {
    const date = new Date(ms);
    return `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  }

  function rangeText(period, range) {
    if (!range) return '';
    const first = dateKeyOf(range.start);
    if (period === 'hour') return `${first} ${clockOf(range.start)}–${clockOf(range.end)}`;
    if (period === 'day') return first;
    return `${first} – ${dateKeyOf(range.end - 1)}`;
  }

  // Binds the module's controls. `read()` gives {available, items}; `now()` the time;
  // `after(snapshot, nowMs)` runs after each paint (the week chart).
  function attach(doc, options) {
    const byId = (id) => doc.getElementById(id);
    const rowsHost = byId('today-activity-rows');
    if (!rowsHost) return null;
    const view = doc.defaultView || root;
    const read = options && typeof options.read === 'function' ? options.read : () => ({ available: false, items: [] });
    const now = options && typeof options.now === 'function' ? options.now : () => Date.now();
    const after = options && typeof options.after === 'function' ? options.after : null;
    const state = { period: 'day', anchorMs: null, invalid: false, key: null };
    const translate = (line) => (view.SelkaI18n && typeof view.SelkaI18n.t === 'function' ? view.SelkaI18n.t(line) : line);

    function setText(id, text, ours) {
      const element = byId(id);
      if (!element) return null;
      if (element.textContent !== text) element.textContent = text;
      if (ours) element.removeAttribute('data-i18n-skip');
      else element.setAttribute('data-i18n-skip', '');
      return element;
    }

    // A row's time by the page's one rule for times (the chosen language's locale).
    function shownClock(ms) {
      const shared = view.SelkaTimeFormat;
      const text = shared ? shared.format(ms, 'time') : '';
      return text || clockOf(ms);
    }

    function rowElement(row) {
      const item = doc.createElement('li');
      const kind = doc.createElement('b');
      kind.textContent = row.kind;
      const small = doc.createElement('small');
      // The work's own words and times; a title that is one of the page's own lines for
      // a step ("Approval refused") is shown in the chosen language.
      small.setAttribute('data-i18n-skip', '');
      small.textContent = [shownClock(row.ms), stepTitle(row.title, translate), row.status].filter((part) => part !== '').join(' · ');
      item.append(kind, small);
      return item;
    }

    function paint() {
      const snapshot = read() || {};
      const nowMs = now();
      const anchorMs = state.anchorMs === null ? nowMs : state.anchorMs;
      const projected = state.invalid
        ? { ok: false, message: TEXT.invalid, range: null, groups: [], cut: false }
        : project({ available: snapshot.available === true, items: snapshot.items, period: state.period, anchorMs });
      for (const period of PERIODS) {
        const button = byId(`today-period-${period}`);
        if (button) button.setAttribute('aria-pressed', String(period === state.period));
      }
      const date = byId('today-activity-date');
      const key = dateKeyOf(anchorMs);
      if (date && !state.invalid && key !== null && date.value !== key) date.value = key;
      setText('today-activity-range', rangeText(state.period, projected.range), false);
      const coverage = byId('today-activity-coverage');
      if (coverage) {
        coverage.hidden = !projected.ok;
        const tail = cutNote(projected, translate);
        // The line is the layer's to translate; the count note is composed here.
        let note = coverage.querySelector('[data-activity-cut]');
        if (tail === '' && note) note.remove();
        if (tail !== '') {
          if (!note) {
            note = doc.createElement('span');
            note.setAttribute('data-activity-cut', '');
            note.setAttribute('data-i18n-skip', '');
            coverage.append(note);
          }
          if (note.textContent !== tail) note.textContent = tail;
        }
      }
      const message = setText('today-activity-message', projected.message || '', true);
      if (message) message.hidden = projected.message === null;
      const groupsKey = JSON.stringify(projected.groups);
      if (groupsKey !== state.key) {
        state.key = groupsKey;
        rowsHost.replaceChildren(
          ...projected.groups.map((group) => {
            const block = doc.createElement('section');
            block.className = 'today-activity-group';
            const head = doc.createElement('h3');
            head.setAttribute('data-i18n-skip', '');
            head.textContent = group.key;
            const list = doc.createElement('ul');
            list.append(...group.rows.map(rowElement));
            block.append(head, list);
            return block;
          }),
        );
      }
      if (after) after({ available: snapshot.available === true, rows: Array.isArray(snapshot.items) ? snapshot.items : [] }, nowMs);
    }

    function change(update) {
      update();
      paint();
    }

    for (const period of PERIODS) {
      const button = byId(`today-period-${period}`);
      if (button) button.addEventListener('click', () => change(() => (state.period = period)));
    }
    const step = (direction) => () =>
      change(() => {
        if (state.invalid) return;
        state.anchorMs = moveAnchor(state.period, state.anchorMs === null ? now() : state.anchorMs, direction);
      });
    const previous = byId('today-activity-previous');
    const next = byId('today-activity-next');
    if (previous) previous.addEventListener('click', step(-1));
    if (next) next.addEventListener('click', step(1));
    const current = byId('today-activity-current');
    if (current) {
      current.addEventListener('click', () =>
        change(() => {
          state.anchorMs = null;
          state.invalid = false;
        }),
      );
    }
    const date = byId('today-activity-date');
    if (date) {
      date.addEventListener('change', () =>
        change(() => {
          const moved = anchorOnDate(date.value, state.anchorMs === null ? now() : state.anchorMs);
          state.invalid = moved === null;
          if (moved !== null) state.anchorMs = moved;
        }),
      );
    }
    view.addEventListener('selka-language', () => {
      state.key = null;
      paint();
    });
    paint();
    return Object.freeze({ paint });
  }

  const SelkaTodayActivity = Object.freeze({
    PERIODS,
    STEP_TITLES,
    stepTitle,
    TEXT,
    dateKeyOf,
    parseDateKey,
    periodRange,
    moveAnchor,
    anchorOnDate,
    project,
    cutNote,
    attach,
  });

  if (root) root.SelkaTodayActivity = SelkaTodayActivity;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaTodayActivity;
  }
})(typeof window !== 'undefined' ? window : undefined);
