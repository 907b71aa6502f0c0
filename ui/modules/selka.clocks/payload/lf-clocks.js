// The clocks module: the ISO week beside the page's dates and up to six world clocks the
// owner picks, in the module's Home slot. It works offline: the zone table ships with
// it (lf-clocks-data.js), the chosen clocks stay in this browser's storage, and nothing
// leaves the computer.
//
// The module is module data to the page: its labels, city and country names are set as
// text and marked `data-i18n-skip`, never as markup. It draws only between its `mount`
// and its `quiet`/`disconnect`, which remove everything it added.
(function (root) {
  'use strict';

  const MODULE_ID = 'selka.clocks';
  const STORAGE_KEY = 'lf.worldclocks.v1';
  const MAX_CLOCKS = 6;
  const REDRAW_MS = 15000;
  const MIN_QUERY_LENGTH = 2;
  const MAX_RESULTS = 8;
  const MS_PER_DAY = 86400000;
  const COUNTRY_CODE = /^[A-Z]{2}$/;
  const REGIONAL_INDICATOR_A = 0x1f1e6;
  const SKIP = 'data-i18n-skip';
  // The mark on the control the page reaches for (the profile's "more clock settings"):
  // words and names may be translated, a data attribute never is.
  const PART = 'data-lfk-part';

  const TEXT = Object.freeze({
    week: 'Week ',
    of: ' of ',
    local: 'Local',
    addFirst: '+ World clocks',
    clocks: 'Clocks',
    addLabel: 'Add or remove world clocks',
    boxLabel: 'World clocks',
    title: 'World clocks',
    help: 'Add the places you work with. Local time stays first, in saffron. Nothing leaves this computer.',
    placeholder: 'Type a city or a country',
    searchLabel: 'Search places',
    remove: 'Remove ',
    done: 'Done',
    tooMany: 'Six clocks at most. Remove one to add another.',
    dayLater: '+1d',
    dayEarlier: '-1d',
  });

  // ---- Pure ------------------------------------------------------------------------

  // Any realm's Date: a date made in another frame is a date all the same.
  function isValidDate(date) {
    return Object.prototype.toString.call(date) === '[object Date]' && Number.isFinite(date.getTime());
  }

  // The ISO 8601 week of the local calendar date: weeks start on Monday and week 1 is
  // the one holding the year's first Thursday, so the last days of December can belong
  // to week 1 of the next year and the first days of January to the year before.
  function isoWeek(date) {
    if (!isValidDate(date)) return null;
    const day = new Date(Date.UTC(2000, date.getMonth(), date.getDate()));
    day.setUTCFullYear(date.getFullYear());
    const weekday = day.getUTCDay() || 7;
    day.setUTCDate(day.getUTCDate() + 4 - weekday); // this week's Thursday names its year
    const year = day.getUTCFullYear();
    const first = new Date(Date.UTC(2000, 0, 1));
    first.setUTCFullYear(year);
    return { year, week: Math.floor((day - first) / MS_PER_DAY / 7) + 1 };
  }

  function flag(code) {
    if (typeof code !== 'string' || !COUNTRY_CODE.test(code)) return '';
    const offset = REGIONAL_INDICATOR_A - 'A'.charCodeAt(0);
    return String.fromCodePoint(offset + code.charCodeAt(0), offset + code.charCodeAt(1));
  }

  function knowsZone(zone) {
    try {
      new Intl.DateTimeFormat('en', { timeZone: zone });
      return true;
    } catch (_) {
      return false;
    }
  }

  // The shipped table as this browser can use it: a zone its Intl does not know is left
  // out rather than failing every drawing that would meet it.
  function usableTable(table) {
    if (!Array.isArray(table)) return [];
    return table.filter(
      (row) => Array.isArray(row) && row.length === 4 && row.every((text) => typeof text === 'string') && knowsZone(row[1]),
    );
  }

  // The stored list as far as it can be trusted: table zones only, each once, six at most.
  function parseChosen(stored, knownZones) {
    let value;
    try {
      value = JSON.parse(stored);
    } catch (_) {
      return [];
    }
    if (!Array.isArray(value)) return [];
    const chosen = [];
    for (const zone of value) {
      if (typeof zone !== 'string' || !knownZones.has(zone) || chosen.includes(zone)) continue;
      chosen.push(zone);
      if (chosen.length === MAX_CLOCKS) break;
    }
    return chosen;
  }

  // Rows of the table the query names by city, country or zone, in table order.
  function searchZones(table, query, chosen) {
    const needle = String(query).trim().toLowerCase();
    if (needle.length < MIN_QUERY_LENGTH) return [];
    const found = [];
    for (const row of table) {
      if (chosen.includes(row[1])) continue;
      if (`${row[2]} ${row[3]} ${row[1]}`.toLowerCase().includes(needle)) found.push(row);
      if (found.length === MAX_RESULTS) break;
    }
    return found;
  }

  // ---- Page side -------------------------------------------------------------------

  const table = usableTable(root.LFCLK_ZONES);
  const byZone = new Map(table.map((row) => [row[1], row]));
  let chosen = parseChosen(readStored(), new Set(byZone.keys()));
  let view = null; // {timer, box, weekLabels, dialog} while mounted

  function readStored() {
    try {
      return root.localStorage ? root.localStorage.getItem(STORAGE_KEY) : null;
    } catch (_) {
      return null;
    }
  }

  // A refused write changes nothing for this page life: the clocks go on as chosen.
  function save() {
    try {
      if (root.localStorage) root.localStorage.setItem(STORAGE_KEY, JSON.stringify(chosen));
    } catch (_) {
      // Kept in memory until the page is reloaded.
    }
  }

  function doc() {
    return root.document;
  }

  // The page's one rule for dates picks the locale of the chosen language (its digits
  // among it) where it is loaded; the document's own language otherwise.
  function pageLocale() {
    const shared = root.SelkaTimeFormat;
    if (shared && typeof shared.locale === 'function') return shared.locale();
    const lang = doc().documentElement ? doc().documentElement.lang : '';
    return lang || undefined;
  }

  // The page's word for one of the module's lines; without the page's language layer,
  // the line itself. The box and the picker are under `data-i18n-skip` (city and
  // country names are data), so every word of the module's own is looked up here.
  function word(line) {
    const layer = root.SelkaI18n;
    return layer && typeof layer.t === 'function' ? layer.t(line) : line;
  }

  function localZone() {
    try {
      return new Intl.DateTimeFormat().resolvedOptions().timeZone || '';
    } catch (_) {
      return '';
    }
  }

  function timeIn(zone, now) {
    // The page's one rule for times, when the page has it: the chosen language's locale.
    const shared = root.SelkaTimeFormat;
    if (shared && typeof shared.format === 'function') {
      const text = shared.format(now, 'time', zone ? { timeZone: zone } : undefined);
      if (text !== '') return text;
    }
    const options = { hour: 'numeric', minute: '2-digit' };
    if (zone) options.timeZone = zone;
    try {
      return new Intl.DateTimeFormat(pageLocale(), options).format(now);
    } catch (_) {
      return new Intl.DateTimeFormat('en', options).format(now);
    }
  }

  function dayNumberIn(zone, now) {
    const parts = {};
    for (const part of new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      year: 'numeric',
      month: 'numeric',
      day: 'numeric',
    }).formatToParts(now)) {
      parts[part.type] = part.value;
    }
    return Date.UTC(Number(parts.year), Number(parts.month) - 1, Number(parts.day)) / MS_PER_DAY;
  }

  function dayShift(zone, now) {
    const local = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate()) / MS_PER_DAY;
    const there = dayNumberIn(zone, now);
    if (there > local) return ` ${word(TEXT.dayLater)}`;
    if (there < local) return ` ${word(TEXT.dayEarlier)}`;
    return '';
  }

  function element(tag, className, text) {
    const made = doc().createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) {
      made.textContent = text;
      made.setAttribute(SKIP, '');
    }
    return made;
  }

  function setText(target, text) {
    if (target.textContent !== text) target.textContent = text;
  }

  function setLabel(target, text) {
    if (target.getAttribute('aria-label') !== text) target.setAttribute('aria-label', text);
  }

  function slot() {
    return (
      Array.from(doc().querySelectorAll('[data-selka-module-slot]')).find(
        (found) => found.getAttribute('data-selka-module-slot') === MODULE_ID,
      ) || null
    );
  }

  // ---- Week labels -----------------------------------------------------------------

  function placeWeekLabel(anchorId, labelId, tag, text) {
    const anchor = doc().getElementById(anchorId);
    if (!anchor) return null;
    let label = doc().getElementById(labelId);
    if (!label) {
      label = element(tag, 'lfk-week', text);
      label.id = labelId;
      anchor.after(label);
    }
    setText(label, text);
    return label;
  }

  function drawWeeks(now) {
    const week = isoWeek(now);
    if (week === null) return;
    const weekWord = word(TEXT.week.trim());
    placeWeekLabel('lf-date', 'lf-week', 'span', `${weekWord} ${week.week}`);
    placeWeekLabel('lf-now-date', 'lf-now-week', 'small', `${weekWord} ${week.week} ${word(TEXT.of.trim())} ${week.year}`);
  }

  // ---- Clock box -------------------------------------------------------------------

  function rowElement(kind, zone, flagText, name) {
    const row = element('div', `lfk-row ${kind}`);
    if (zone) row.dataset.tz = zone;
    row.append(element('span', 'lfk-flag', flagText), element('span', 'lfk-name', name), element('span', 'lfk-time', ''));
    return row;
  }

  function buildBox() {
    const box = element('div', 'lfk-world');
    box.id = 'lfk-world';
    box.setAttribute('role', 'group');
    box.setAttribute(SKIP, '');
    const list = element('div', 'lfk-list');
    const add = element('button', 'lfk-add', '');
    add.id = 'lfk-add';
    add.type = 'button';
    add.setAttribute(PART, 'picker');
    add.addEventListener('click', openPicker);
    box.append(list, add);
    return box;
  }

  // Rows are rebuilt only when the chosen list changes; otherwise only texts that
  // changed are written, so a redraw never moves the owner's focus.
  function drawBox(now) {
    const box = view.box;
    const list = box.querySelector('.lfk-list');
    const key = JSON.stringify([chosen, word(TEXT.local)]);
    if (list.dataset.key !== key) {
      list.dataset.key = key;
      list.textContent = '';
      if (chosen.length > 0) {
        const here = byZone.get(localZone());
        list.append(rowElement('lfk-local', '', here ? flag(here[0]) : '', word(TEXT.local)));
        for (const zone of chosen) {
          const row = byZone.get(zone);
          list.append(rowElement('lfk-other', zone, flag(row[0]), row[2]));
        }
      }
    }
    const add = box.querySelector('.lfk-add');
    setText(add, word(chosen.length > 0 ? TEXT.clocks : TEXT.addFirst));
    setLabel(box, word(TEXT.boxLabel));
    setLabel(add, word(TEXT.addLabel));
    for (const row of list.querySelectorAll('.lfk-row')) {
      const zone = row.dataset.tz || '';
      setText(row.querySelector('.lfk-time'), timeIn(zone, now));
      if (zone) {
        const name = row.querySelector('.lfk-name');
        setText(name, byZone.get(zone)[2] + dayShift(zone, now));
        if (name.title !== name.textContent) name.title = name.textContent;
      }
    }
  }

  // ---- Picker ----------------------------------------------------------------------

  function buildPicker() {
    const dialog = element('dialog', 'lfk-dialog');
    dialog.id = 'lfk-dialog';
    dialog.setAttribute(SKIP, '');
    dialog.setAttribute('aria-labelledby', 'lfk-title');
    const title = element('h2', 'lfk-title', '');
    title.id = 'lfk-title';
    const help = element('p', 'lfk-help', '');
    const query = element('input', 'lfk-q');
    query.id = 'lfk-q';
    query.type = 'search';
    query.autocomplete = 'off';
    query.setAttribute(SKIP, '');
    query.addEventListener('input', () => drawPicker());
    const current = element('div', 'lfk-current');
    current.id = 'lfk-current';
    const results = element('ul', 'lfk-results');
    results.id = 'lfk-results';
    const close = element('button', 'lfk-close', '');
    close.id = 'lfk-close';
    close.type = 'button';
    close.addEventListener('click', () => dialog.close());
    dialog.append(title, help, query, current, results, close);
    return dialog;
  }

  function showMessage(text) {
    let message = view.dialog.querySelector('#lfk-msg');
    if (!message) {
      message = element('p', 'lfk-msg', text);
      message.id = 'lfk-msg';
      message.setAttribute('role', 'status');
      view.dialog.querySelector('#lfk-results').after(message);
    }
    setText(message, text);
  }

  function changeChosen(next) {
    chosen = next;
    save();
    redraw();
    drawPicker();
  }

  function choose(zone) {
    if (chosen.length >= MAX_CLOCKS) {
      showMessage(word(TEXT.tooMany));
      return;
    }
    // The place is picked: the search starts over for the next one rather than keeping
    // the text that found this one.
    const query = view.dialog ? view.dialog.querySelector('#lfk-q') : null;
    if (query) query.value = '';
    changeChosen([...chosen, zone]);
  }

  // The picker's own words, in the chosen language.
  function paintPickerWords(dialog) {
    setText(dialog.querySelector('#lfk-title'), word(TEXT.title));
    setText(dialog.querySelector('.lfk-help'), word(TEXT.help));
    setText(dialog.querySelector('#lfk-close'), word(TEXT.done));
    const query = dialog.querySelector('#lfk-q');
    const placeholder = word(TEXT.placeholder);
    if (query.placeholder !== placeholder) query.placeholder = placeholder;
    setLabel(query, word(TEXT.searchLabel));
    const message = dialog.querySelector('#lfk-msg');
    if (message) setText(message, word(TEXT.tooMany));
  }

  function drawPicker() {
    if (!view || !view.dialog) return;
    const dialog = view.dialog;
    paintPickerWords(dialog);
    const current = dialog.querySelector('#lfk-current');
    current.textContent = '';
    for (const zone of chosen) {
      const row = byZone.get(zone);
      const chip = element('button', 'lfk-chip', `${flag(row[0])} ${row[2]} ✕`);
      chip.type = 'button';
      chip.setAttribute('aria-label', `${word(TEXT.remove.trim())} ${row[2]}`);
      chip.addEventListener('click', () => {
        changeChosen(chosen.filter((kept) => kept !== zone));
        // The pressed chip is gone with its clock: the keyboard goes back to the search
        // rather than to nowhere, so the next keys still land in the picker.
        dialog.querySelector('#lfk-q').focus({ preventScroll: true });
      });
      current.append(chip);
    }
    const results = dialog.querySelector('#lfk-results');
    results.textContent = '';
    const now = new Date();
    for (const row of searchZones(table, dialog.querySelector('#lfk-q').value, chosen)) {
      const item = element('li', 'lfk-result');
      const pick = element('button', 'lfk-pick', `${flag(row[0])} ${row[2]}, ${row[3]} · ${timeIn(row[1], now)}`);
      pick.type = 'button';
      pick.dataset.tz = row[1];
      pick.addEventListener('click', () => choose(row[1]));
      item.append(pick);
      results.append(item);
    }
  }

  function openPicker() {
    if (!view) return;
    if (!view.dialog) {
      view.dialog = buildPicker();
      doc().body.append(view.dialog);
    }
    drawPicker();
    if (!view.dialog.open) {
      if (typeof view.dialog.showModal === 'function') view.dialog.showModal();
      else view.dialog.setAttribute('open', '');
    }
    view.dialog.querySelector('#lfk-q').focus();
  }

  // ---- Life --------------------------------------------------------------------------

  function redraw() {
    if (!view) return;
    const now = new Date();
    drawWeeks(now);
    drawBox(now);
    if (view.dialog) paintPickerWords(view.dialog);
  }

  function start() {
    dispose();
    const host = slot();
    view = { timer: null, box: buildBox(), dialog: null };
    if (host) host.append(view.box);
    redraw();
    view.timer = root.setInterval(redraw, REDRAW_MS);
    root.addEventListener('selka-language', redraw);
  }

  function dispose() {
    if (view) {
      root.clearInterval(view.timer);
      root.removeEventListener('selka-language', redraw);
      view.box.remove();
      if (view.dialog) {
        if (view.dialog.open && typeof view.dialog.close === 'function') view.dialog.close();
        view.dialog.remove();
      }
      view = null;
    }
    for (const id of ['lf-week', 'lf-now-week', 'lfk-world', 'lfk-dialog']) {
      const left = doc().getElementById(id);
      if (left) left.remove();
    }
  }

  const LFClocks = Object.freeze({
    isoWeek,
    flag,
    zones: () => chosen.slice(),
    parseChosen,
    searchZones,
  });
  root.LFClocks = LFClocks;

  const lifecycle = root.SelkaModuleLifecycle;
  if (lifecycle && typeof lifecycle.register === 'function') {
    lifecycle.register(MODULE_ID, { mount: start, quiet: dispose, disconnect: dispose });
  }
})(window);
