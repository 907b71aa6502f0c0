// The Today calendar card of the home board: a Monday-to-Sunday strip of day buttons and
// the agenda of the chosen day, built from the verified home reminders and to-dos of the
// Manor's workspace snapshot. It makes no call and keeps nothing: the page controller
// hands it a snapshot after each paint of its Today board, and the owner moves through
// the days. Titles, kinds and sources come from the Manor: set as text, marked
// `data-i18n-skip`; lines built around a date or a number are composed from looked-up
// words and marked `data-i18n-composed`.
(function (root) {
  'use strict';

  const UNSCHEDULED_SHOWN = 8;
  const DAYS_IN_WEEK = 7;
  const MS_PER_SECOND = 1000;
  const UNCONNECTED_LABELS = Object.freeze(['Not connected', 'Stale', 'Unavailable']);
  const DATE_TEXT = /^(\d{4})-(\d{2})-(\d{2})$/;
  const LANGUAGE_EVENT = 'selka-language';

  const TEXT = Object.freeze({
    unavailable: 'Calendar sources are unavailable.',
    partialEmpty: 'No scheduled commitments in the available sources for this date. Other calendar sources are unavailable.',
    empty: 'No scheduled commitments for this date.',
    unscheduled: 'Unscheduled',
    commitment: 'Commitment',
    manor: 'Manor',
    agendaFor: 'Agenda for {day}',
    scheduled: '{count} scheduled',
    partialSources: '· partial sources',
    notConnected: 'Not connected',
    noTime: '—',
  });

  const EMPTY_SNAPSHOT = Object.freeze({ available: false, partial: false, rows: Object.freeze([]) });

  // ---- The pure core ----------------------------------------------------------------

  function two(number) {
    return String(number).padStart(2, '0');
  }

  function key(date) {
    return `${String(date.getFullYear()).padStart(4, '0')}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
  }

  function date(text) {
    if (typeof text !== 'string') return null;
    const match = DATE_TEXT.exec(text);
    if (!match) return null;
    const day = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    // Year 0 to 99 would be read as 1900 to 1999 by the constructor.
    day.setFullYear(Number(match[1]));
    if (Number.isNaN(day.getTime()) || key(day) !== text) return null;
    return day;
  }

  function epochSeconds(value) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return null;
    return Number.isNaN(new Date(value * MS_PER_SECOND).getTime()) ? null : value;
  }

  function isText(value) {
    return typeof value === 'string';
  }

  function fromSources(workspace, sources) {
    const ready = workspace !== null && typeof workspace === 'object' && workspace.availability === 'READY';
    const list = Array.isArray(sources) ? sources : [];
    const rows = [];
    let connected = 0;
    for (const source of list) {
      const label = source !== null && typeof source === 'object' ? source.label : undefined;
      const items = source !== null && typeof source === 'object' ? source.items : undefined;
      if (!ready || !isText(label) || UNCONNECTED_LABELS.includes(label) || !Array.isArray(items)) continue;
      connected += 1;
      for (const item of items) {
        if (item === null || typeof item !== 'object') continue;
        rows.push({
          title: item.title,
          kind: isText(item.kind) && item.kind !== '' ? item.kind : TEXT.commitment,
          source: item.source,
          at: epochSeconds(item.due_at),
        });
      }
    }
    return { available: connected > 0, partial: ready && connected < list.length, rows };
  }

  function sameDay(seconds, day) {
    return key(new Date(seconds * MS_PER_SECOND)) === key(day);
  }

  function project(snapshot, day) {
    if (Object.prototype.toString.call(day) !== '[object Date]' || Number.isNaN(day.getTime())) return null;
    const given = snapshot !== null && typeof snapshot === 'object' ? snapshot : EMPTY_SNAPSHOT;
    const rows = (Array.isArray(given.rows) ? given.rows : []).filter(
      (row) => row !== null && typeof row === 'object' && isText(row.title) && row.title.trim() !== '',
    );
    const timed = (row) => typeof row.at === 'number' && Number.isFinite(row.at) && row.at > 0;
    return {
      available: given.available === true,
      partial: given.partial === true,
      rows: rows.filter((row) => timed(row) && sameDay(row.at, day)).sort((a, b) => a.at - b.at),
      unscheduled: rows.filter((row) => !timed(row)),
    };
  }

  // ---- The card ----------------------------------------------------------------------

  const state = { day: startOfDay(new Date()), snapshot: EMPTY_SNAPSHOT, mounted: false };

  function startOfDay(moment) {
    return new Date(moment.getFullYear(), moment.getMonth(), moment.getDate());
  }

  function shiftDays(day, days) {
    return new Date(day.getFullYear(), day.getMonth(), day.getDate() + days);
  }

  function lineIn(line) {
    const layer = root.SelkaI18n;
    return layer && typeof layer.t === 'function' ? layer.t(line) : line;
  }

  function fill(pattern, values) {
    let line = lineIn(pattern);
    for (const [name, value] of Object.entries(values)) line = line.split(`{${name}}`).join(String(value));
    return line;
  }

  function language(doc) {
    const lang = doc.documentElement && doc.documentElement.lang;
    return isText(lang) && lang !== '' ? lang : undefined;
  }

  // The page's one rule for dates picks the locale of the chosen language where it is
  // loaded; the document's own language otherwise.
  function dayName(day, doc, options) {
    try {
      const format = root.SelkaTimeFormat;
      const tag = format && typeof format.locale === 'function' ? format.locale() : language(doc);
      return day.toLocaleDateString(tag, options);
    } catch (error) {
      return day.toLocaleDateString(undefined, options);
    }
  }

  function node(doc, tag, className, text) {
    const element = doc.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  function own(doc, tag, className, text) {
    const element = node(doc, tag, className, text);
    element.setAttribute('data-i18n-skip', '');
    return element;
  }

  function composed(doc, tag, className, text) {
    const element = own(doc, tag, className, text);
    element.setAttribute('data-i18n-composed', '');
    return element;
  }

  function paintWeek(doc, host) {
    // Monday is day 1 of getDay(); Sunday (0) belongs to the week begun six days before.
    const monday = shiftDays(state.day, -((state.day.getDay() + 6) % DAYS_IN_WEEK));
    const chosen = key(state.day);
    const buttons = [];
    for (let offset = 0; offset < DAYS_IN_WEEK; offset += 1) {
      const day = shiftDays(monday, offset);
      const active = key(day) === chosen;
      const button = own(doc, 'button', active ? 'day-pill active' : 'day-pill');
      button.type = 'button';
      button.setAttribute('aria-pressed', String(active));
      button.setAttribute('aria-label', dayName(day, doc, { weekday: 'long', month: 'long', day: 'numeric' }));
      button.dataset.day = key(day);
      button.append(node(doc, 'span', '', dayName(day, doc, { weekday: 'short' })), node(doc, 'b', '', String(day.getDate())));
      button.addEventListener('click', () => {
        state.day = day;
        paint();
      });
      buttons.push(button);
    }
    host.replaceChildren(...buttons);
  }

  function agendaRow(doc, time, row) {
    const entry = node(doc, 'div', 'agenda-row');
    const details = node(doc, 'div', 'agenda-details');
    const meta = node(doc, 'small', 'agenda-meta');
    // The default kind is a page word; any other kind came from the Manor.
    const kind = isText(row.kind) && row.kind !== '' && row.kind !== TEXT.commitment ? own(doc, 'span', '', row.kind) : node(doc, 'span', '', TEXT.commitment);
    const source = isText(row.source) && row.source !== '' ? own(doc, 'span', '', row.source) : node(doc, 'span', '', TEXT.manor);
    meta.append(kind, own(doc, 'span', '', ' · '), source);
    details.append(own(doc, 'b', 'agenda-title', row.title), meta);
    const dot = node(doc, 'span', 'agenda-dot');
    dot.setAttribute('aria-hidden', 'true');
    entry.append(own(doc, 'span', 'agenda-time', time), dot, details);
    return entry;
  }

  // The date box draws its value in the engine's own locale, whatever language the owner
  // chose; over it, while it is not being edited, the day is written in the chosen
  // language by the page's one rule for dates. The input stays what it is (its value,
  // its name, its picker); only its own drawing of the text is covered.
  function showChosenDate(doc, input) {
    const format = root.SelkaTimeFormat;
    const text = format && typeof format.format === 'function' ? format.format(state.day, 'dateShort') : '';
    let box = input.parentElement;
    if (!box || !box.classList.contains('selka-calendar-date-box')) {
      if (text === '') return;
      box = node(doc, 'span', 'selka-calendar-date-box');
      input.replaceWith(box);
      const shown = own(doc, 'span', 'selka-calendar-date-shown', '');
      shown.setAttribute('aria-hidden', 'true');
      box.append(input, shown);
    }
    const shown = box.querySelector('.selka-calendar-date-shown');
    if (shown.textContent !== text) shown.textContent = text;
    box.classList.toggle('has-shown-date', text !== '');
  }

  function paint() {
    const doc = root.document;
    if (!doc) return;
    const host = doc.getElementById('selka-mini-week');
    const list = doc.getElementById('today-coming-up');
    if (!host || !list) return;
    const view = project(state.snapshot, state.day) || { available: false, partial: false, rows: [], unscheduled: [] };
    paintWeek(doc, host);
    const input = doc.getElementById('selka-calendar-date');
    if (input) {
      input.value = key(state.day);
      showChosenDate(doc, input);
    }

    const populated = view.available && (view.rows.length > 0 || view.unscheduled.length > 0);
    const card = doc.getElementById('selka-calendar-card');
    if (card) {
      card.setAttribute('data-state', !view.available ? 'unavailable' : populated ? 'populated' : 'empty');
      card.classList.toggle('is-empty', !populated);
    }

    const entries = [];
    if (!view.available) entries.push(node(doc, 'p', 'board-empty', TEXT.unavailable));
    else if (view.rows.length === 0) entries.push(node(doc, 'p', 'board-empty', view.partial ? TEXT.partialEmpty : TEXT.empty));
    else {
      for (const row of view.rows) {
        const at = new Date(row.at * MS_PER_SECOND);
        entries.push(agendaRow(doc, `${two(at.getHours())}:${two(at.getMinutes())}`, row));
      }
    }
    if (view.available && view.unscheduled.length > 0) {
      entries.push(node(doc, 'h3', 'agenda-unscheduled', TEXT.unscheduled));
      for (const row of view.unscheduled.slice(0, UNSCHEDULED_SHOWN)) entries.push(agendaRow(doc, TEXT.noTime, row));
    }
    list.replaceChildren(...entries);
    list.setAttribute('data-i18n-composed', '');
    list.setAttribute('aria-label', fill(TEXT.agendaFor, { day: key(state.day) }));

    const label = doc.getElementById('selka-next-label');
    if (label) {
      const text = !view.available
        ? lineIn(TEXT.notConnected)
        : fill(TEXT.scheduled, { count: view.rows.length }) + (view.partial ? ` ${lineIn(TEXT.partialSources)}` : '');
      label.textContent = text;
      label.setAttribute('data-i18n-skip', '');
      label.setAttribute('data-i18n-composed', '');
    }
  }

  function mount() {
    const doc = root.document;
    if (state.mounted || !doc || !doc.getElementById('selka-mini-week')) return;
    state.mounted = true;
    const on = (id, type, handler) => {
      const element = doc.getElementById(id);
      if (element) element.addEventListener(type, handler);
    };
    const onTyped = (event) => {
      const typed = date(event.target.value);
      if (typed === null) return;
      state.day = typed;
      paint();
    };
    on('selka-calendar-date', 'change', onTyped);
    on('selka-calendar-date', 'input', onTyped);
    on('selka-calendar-previous', 'click', () => {
      state.day = shiftDays(state.day, -1);
      paint();
    });
    on('selka-calendar-next', 'click', () => {
      state.day = shiftDays(state.day, 1);
      paint();
    });
    on('selka-calendar-today', 'click', () => {
      state.day = startOfDay(new Date());
      paint();
    });
    if (typeof root.addEventListener === 'function') root.addEventListener(LANGUAGE_EVENT, paint);
    paint();
  }

  function update(snapshot) {
    state.snapshot = snapshot !== null && typeof snapshot === 'object' ? snapshot : EMPTY_SNAPSHOT;
    mount();
    paint();
  }

  const api = Object.freeze({ key, date, epochSeconds, fromSources, project, mount, update, TEXT });
  root.SelkaCalendar = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  if (root.document) {
    if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', mount);
    else mount();
  }
})(typeof window !== 'undefined' ? window : globalThis);
