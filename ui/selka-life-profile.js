// The local profile view: what the client has read about the owner from the local sources
// the owner selected, always shown with those sources, plus the owner's world clocks and
// the ISO week beside the date. Nothing is shown that `admit` has not accepted, and the
// only thing kept by the view is the clock list, in the page's local storage.
(function (root) {
  'use strict';

  const SCHEMA = 'ormin.selka.local-profile.v1';
  const PERMISSION_VERSION = 'local-profile-consent-v1';
  const COMMAND = 'selka_local_profile';
  const CLOCKS_KEY = 'selka.profile.clocks.v1';
  const CLOCKS_MODULE = 'selka.clocks';
  const ACKNOWLEDGEMENT = 'READ_SELECTED_LOCAL_PROFILE_SOURCES';
  const LISTS = Object.freeze(['family', 'interests', 'payments', 'events', 'projects', 'timezones']);
  const PARSERS = Object.freeze(['json-v1', 'csv-v1', 'labeled-text-v1', 'ical-v1']);
  const PERMISSIONS = Object.freeze(['UNSET', 'ALLOW', 'DENY']);

  const TEXT_MAX = 2048;
  const ID_MAX = 160;
  const PATH_MAX = 4096;
  const ZONE_MAX = 120;
  const ERROR_MAX = 500;
  const LIST_TAKE = 2000;
  const PROVENANCE_MAX = 64;
  const MAX_CLOCKS = 12;
  const MAX_CLOCK_ROWS = 13;
  const MAX_SOURCES_SHOWN = 100;
  const TICK_MS = 15000;
  const MS_PER_DAY = 86400000;

  const SURFACES = Object.freeze({
    home: {
      name: 'Home',
      heading: 'Your shared world',
      cap: 3,
      order: ['name', 'place', 'payments', 'events', 'interests', 'family', 'projects'],
    },
    life: { name: 'Life', heading: 'Your local life', cap: 24, order: ['place', 'family', 'interests', 'payments', 'events'] },
    work: { name: 'Work', heading: 'Your local work', cap: 24, order: ['projects', 'events', 'payments'] },
  });

  const TEXT = Object.freeze({
    showClock: 'Show clock',
    intro: 'Readings from local sources you selected. These are recorded readings, with their source attached.',
    unavailablePrefix: 'Local profile unavailable · ',
    noState: 'Local reading is unavailable.',
    reload: 'Reload local profile',
    notice:
      'Selka can read selected local data to build your profile and help accelerate your tasks. Nothing is read until you allow it and select sources.',
    allow: 'Allow selected local reading',
    notNow: 'Not now',
    busy: 'Reading the requested native result…',
    lastPrefix: 'Last local collection: ',
    neverCollected: 'No selected data has been collected yet.',
    pathLabel: 'Selected local path',
    pathPlaceholder: '/absolute/path/to/shared/file',
    addSource: 'Add selected source',
    pathInvalid: 'Choose an absolute local path.',
    // What the reading understands, so a note written another way is not a mystery.
    formsRead:
      'Selka reads .txt and .md notes with lines such as “My name: Robin”, “Place: Lisbon”, “Family: Ben | brother” or “Interest: chess”, calendar files (.ics), tables with a header row (.csv) and JSON files (.json).',
    scrub: 'Scrub selected local data',
    stop: 'Stop local reading',
    forget: 'Forget local profile and sources',
    find: 'Find selected sources',
    noReadings: 'No source-backed readings are available yet. Select local sources, then collect their data.',
    readingPrefix: 'Local reading · ',
    unavailableSource: 'Unavailable source',
    sourceDetails: 'Source details',
    weather: 'Weather and forecast',
    weatherNote: 'Weather uses its existing settings. Local reading does not turn on its provider connection.',
    noInvoke: 'Desktop local profile is unavailable.',
    notAccepted: 'Native profile data was not accepted.',
    stale: 'Native profile generation is stale.',
    failed: 'Native request failed.',
    hostRequired: 'A local profile host is required.',
    countryTimes: 'Country times',
    local: 'Local',
    editClocks: 'Edit clocks',
    zoneLabel: 'IANA time zone',
    zonePlaceholder: 'Europe/London',
    codeLabel: 'Country code',
    codePlaceholder: 'GB',
    addClock: 'Add world clock',
    clockNote: 'Choose the exact time zone and country you work with. These choices stay on this computer.',
    clockInvalid: 'Use a valid IANA time zone and a two-letter country code.',
    clockShown: 'That time zone is already shown.',
    clockFull: 'Remove a clock before adding another.',
    suggested: 'Suggested local reading · ',
    moreClocks: 'More world clock settings',
    sharedPlace: 'Shared place',
  });

  // ---- Value tests ----------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const codePoints = (text) => Array.from(text).length;
  // Tab, line feed and carriage return are the only control characters a text may hold.
  // eslint-disable-next-line no-control-regex
  const FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;

  function isText(value, max = TEXT_MAX) {
    return typeof value === 'string' && codePoints(value) <= max && !FORBIDDEN.test(value);
  }
  const isFilled = (value, max = TEXT_MAX) => isText(value, max) && value.trim() !== '';
  const isOptionalText = (value, max) => value === undefined || value === null || isText(value, max);
  const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
  const isPositiveCount = (value) => isCount(value) && value > 0;
  const isDigest = (value) => typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
  const isCountry = (value) => isText(value, 2) && (value === '' || /^[A-Z]{2}$/.test(value));

  function isCalendarDate(value) {
    if (typeof value !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(value)) return false;
    const [year, month, day] = value.split('-').map(Number);
    const date = new Date(Date.UTC(2000, month - 1, day));
    date.setUTCFullYear(year);
    return date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
  }

  function isMoment(value) {
    if (isCalendarDate(value)) return true;
    if (typeof value !== 'string' || !/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(value)) return false;
    if (!isCalendarDate(value.slice(0, 10))) return false;
    const time = Date.parse(value);
    return Number.isFinite(time) && new Date(time).toISOString() === value.replace(/Z$/, '.000Z');
  }

  function isZone(value) {
    if (!isFilled(value, ZONE_MAX)) return false;
    try {
      new Intl.DateTimeFormat('en-US', { timeZone: value });
      return true;
    } catch (_) {
      return false;
    }
  }

  const finiteWithin = (value, limit) => value === null || (Number.isFinite(value) && Math.abs(value) <= limit);
  const oneOf = (list) => (value) => list.includes(value);

  const VALUE_TESTS = Object.freeze({
    name: (v) => isFilled(v, 160),
    place: (v) =>
      isObject(v) &&
      isCountry(v.country) &&
      isText(v.postal, 16) &&
      isText(v.label, 160) &&
      finiteWithin(v.latitude, 90) &&
      finiteWithin(v.longitude, 180),
    family: (v) => isObject(v) && isFilled(v.name, 160) && isOptionalText(v.relation, 160),
    interests: (v) => isObject(v) && isFilled(v.topic, 160) && isText(v.label, 200),
    payments: (v) =>
      isObject(v) &&
      isFilled(v.title, 200) &&
      isCalendarDate(v.due_date) &&
      isOptionalText(v.amount, 64) &&
      isOptionalText(v.currency, 16) &&
      oneOf(['RECORDED', 'PAID', 'CANCELLED'])(v.status),
    events: (v) =>
      isObject(v) &&
      isFilled(v.title, 200) &&
      isMoment(v.start) &&
      (v.end === undefined || v.end === null || isMoment(v.end)) &&
      (v.timezone === undefined || v.timezone === null || isZone(v.timezone)),
    projects: (v) =>
      isObject(v) && isFilled(v.title, 200) && isOptionalText(v.next_step, 2048) && oneOf(['IDEA', 'ACTIVE', 'DONE'])(v.status),
    timezones: (v) => isObject(v) && isZone(v.zone) && isCountry(v.country) && isText(v.label, 160),
  });

  const copy = (value) => JSON.parse(JSON.stringify(value));

  // ---- Admission ------------------------------------------------------------------------

  function admitObservation(item) {
    if (!isObject(item)) return null;
    if (!isDigest(item.sha256) || !isFilled(item.record_ref, TEXT_MAX)) return null;
    if (!PARSERS.includes(item.parser) || !isPositiveCount(item.observed_at)) return null;
    return { sha256: item.sha256, record_ref: item.record_ref, parser: item.parser, observed_at: item.observed_at };
  }

  function admitSource(item) {
    if (!isObject(item) || !isFilled(item.id, ID_MAX) || !isText(item.path, PATH_MAX)) return null;
    if (!isFilled(item.label, ID_MAX) || !['file', 'directory'].includes(item.kind)) return null;
    if (typeof item.enabled !== 'boolean' || !Array.isArray(item.observations)) return null;
    const observations = item.observations.map(admitObservation).filter(Boolean);
    return { id: item.id, path: item.path, label: item.label, kind: item.kind, enabled: item.enabled, observations };
  }

  function provenanceHolds(entry, sources) {
    if (!isObject(entry)) return false;
    const source = sources.find((item) => item.id === entry.source_id);
    if (!source || source.enabled !== true) return false;
    if (!isDigest(entry.source_sha256) || !isFilled(entry.record_ref, TEXT_MAX)) return false;
    if (!PARSERS.includes(entry.parser) || !isPositiveCount(entry.observed_at)) return false;
    return source.observations.some(
      (seen) =>
        seen.sha256 === entry.source_sha256 &&
        seen.parser === entry.parser &&
        seen.observed_at === entry.observed_at &&
        (entry.record_ref === seen.record_ref || entry.record_ref.startsWith(`${seen.record_ref}#`)),
    );
  }

  function admitFact(category, fact, sources) {
    if (!isObject(fact) || !isFilled(fact.id, ID_MAX) || fact.status !== 'DERIVED') return null;
    if (!VALUE_TESTS[category](fact.value)) return null;
    const trail = fact.provenance;
    if (!Array.isArray(trail) || trail.length < 1 || trail.length > PROVENANCE_MAX) return null;
    if (!trail.every((entry) => provenanceHolds(entry, sources))) return null;
    return { id: fact.id, value: copy(fact.value), status: 'DERIVED', provenance: copy(trail) };
  }

  function emptyProfile() {
    const profile = { name: null, place: null };
    for (const list of LISTS) profile[list] = [];
    return profile;
  }

  function admitRefresh(value) {
    if (!isObject(value) || !['READY', 'PARTIAL'].includes(value.status)) return null;
    if (!isPositiveCount(value.observed_at)) return null;
    if (!['files_read', 'bytes_read', 'records_read', 'skipped'].every((key) => isCount(value[key]))) return null;
    if (!Array.isArray(value.limits)) return null;
    return copy(value);
  }

  function admit(answer) {
    try {
      if (!isObject(answer) || answer.ok !== true || !isObject(answer.data)) return null;
      const data = answer.data;
      if (data.schema !== SCHEMA || data.permission_version !== PERMISSION_VERSION) return null;
      if (!isCount(data.generation) || !PERMISSIONS.includes(data.permission) || !Array.isArray(data.sources)) return null;
      const sources = data.sources.map(admitSource).filter(Boolean);
      const profile = emptyProfile();
      if (data.permission === 'ALLOW' && isObject(data.profile)) {
        for (const single of ['name', 'place']) profile[single] = admitFact(single, data.profile[single], sources);
        for (const list of LISTS) {
          const given = Array.isArray(data.profile[list]) ? data.profile[list].slice(0, LIST_TAKE) : [];
          profile[list] = given.map((fact) => admitFact(list, fact, sources)).filter(Boolean);
        }
      }
      return {
        schema: SCHEMA,
        permission_version: PERMISSION_VERSION,
        generation: data.generation,
        permission: data.permission,
        sources,
        profile,
        last_refresh: admitRefresh(data.last_refresh),
      };
    } catch (_) {
      return null;
    }
  }

  // ---- Week, flags and clocks -----------------------------------------------------------

  function isoWeek(date) {
    if (!(date instanceof Date) || !Number.isFinite(date.getTime())) return null;
    const day = new Date(Date.UTC(2000, date.getMonth(), date.getDate()));
    day.setUTCFullYear(date.getFullYear());
    const weekday = day.getUTCDay() || 7;
    day.setUTCDate(day.getUTCDate() + 4 - weekday); // the Thursday of this week names its year
    const year = day.getUTCFullYear();
    const first = new Date(Date.UTC(2000, 0, 1));
    first.setUTCFullYear(year);
    return { year, week: Math.floor((day - first) / MS_PER_DAY / 7) + 1 };
  }

  function flag(code) {
    if (typeof code !== 'string' || !/^[A-Z]{2}$/.test(code)) return '';
    const base = 0x1f1e6 - 'A'.charCodeAt(0);
    return String.fromCodePoint(base + code.charCodeAt(0), base + code.charCodeAt(1));
  }

  function clocksModule() {
    const lifecycle = root.SelkaModuleLifecycle;
    const clocks = root.LFClocks;
    try {
      const loaded = lifecycle && typeof lifecycle.isLoaded === 'function' && lifecycle.isLoaded(CLOCKS_MODULE) === true;
      if (loaded && clocks && typeof clocks.isoWeek === 'function' && typeof clocks.flag === 'function') return clocks;
    } catch (_) {
      return null;
    }
    return null;
  }

  function flagOf(code) {
    const module = clocksModule();
    if (module) {
      try {
        const text = module.flag(code);
        return typeof text === 'string' ? text : '';
      } catch (_) {
        return flag(code);
      }
    }
    return flag(code);
  }

  function weekOf(date) {
    const module = clocksModule();
    if (module) {
      try {
        const value = module.isoWeek(date);
        if (isObject(value) && Number.isInteger(value.week) && Number.isInteger(value.year)) return value;
      } catch (_) {
        // The module's week is a nicety; the view's own is always there.
      }
    }
    return isoWeek(date);
  }

  // Without a locale of its own the view follows the page's one rule for times (the
  // chosen language's locale), like every other clock on the page.
  function clockTime(now, zone, locale) {
    const shared = root.SelkaTimeFormat;
    if (!locale && shared && typeof shared.format === 'function') {
      const text = shared.format(now, 'time', { timeZone: zone });
      if (text !== '') return text;
    }
    try {
      return new Intl.DateTimeFormat(locale || undefined, {
        hour: '2-digit',
        minute: '2-digit',
        timeZone: zone,
      }).format(now);
    } catch (_) {
      return new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', timeZone: zone }).format(now);
    }
  }

  function clockRows(now, entries, localZone, locale) {
    const zone = isZone(localZone) ? localZone : new Intl.DateTimeFormat().resolvedOptions().timeZone;
    const list = Array.isArray(entries) ? entries.filter((entry) => isObject(entry) && isZone(entry.zone)) : [];
    const own = list.find((entry) => entry.zone === zone);
    const country = own && isCountry(own.country) ? own.country : '';
    const rows = [{ zone, country, flag: flagOf(country), label: TEXT.local, local: true, time: clockTime(now, zone, locale) }];
    for (const entry of list) {
      if (rows.length >= MAX_CLOCK_ROWS) break;
      if (rows.some((row) => row.zone === entry.zone)) continue;
      const code = isCountry(entry.country) ? entry.country : '';
      rows.push({
        zone: entry.zone,
        country: code,
        flag: flagOf(code),
        label: isFilled(entry.label, 160) ? entry.label : entry.zone,
        local: false,
        time: clockTime(now, entry.zone, locale),
      });
    }
    return rows;
  }

  function loadClocks(storage) {
    try {
      const raw = storage ? storage.getItem(CLOCKS_KEY) : null;
      const list = raw ? JSON.parse(raw) : [];
      if (!Array.isArray(list)) return [];
      return list
        .filter(
          (entry) =>
            isObject(entry) &&
            isZone(entry.zone) &&
            isCountry(entry.country) &&
            (entry.label === undefined || entry.label === null || isText(entry.label, 160)),
        )
        .slice(0, MAX_CLOCKS)
        .map((entry) => ({ zone: entry.zone, country: entry.country, label: isText(entry.label, 160) ? entry.label : entry.zone }));
    } catch (_) {
      return [];
    }
  }

  function saveClocks(storage, list) {
    try {
      if (storage) storage.setItem(CLOCKS_KEY, JSON.stringify(list));
    } catch (_) {
      // Storage is a convenience: a refusing store leaves the list in this page only.
    }
  }

  // The command takes only absolute paths; a relative one, a ".." step or a control
  // character would be refused there anyway, so the view does not send it.
  function isAbsolutePath(path) {
    if (typeof path !== 'string' || !path.startsWith('/') || codePoints(path) > PATH_MAX) return false;
    // eslint-disable-next-line no-control-regex
    if (/[\u0000-\u001F\u007F]/.test(path)) return false;
    return !path.split('/').includes('..');
  }

  // ---- Rendering helpers ----------------------------------------------------------------

  // The pieces of a name between which it may wrap besides its spaces: each ends after
  // one of the name's own separators, so a zone's name ("America/Argentina/Buenos_Aires")
  // wraps between its parts and never inside one. The pieces joined are the name.
  const NAME_SEPARATORS = new Set(['/', '_', '-', '.']);
  function nameParts(text) {
    const parts = [''];
    for (const char of String(text)) {
      parts[parts.length - 1] += char;
      if (NAME_SEPARATORS.has(char)) parts.push('');
    }
    if (parts.length > 1 && parts[parts.length - 1] === '') parts.pop();
    return parts;
  }

  // An element holding the owner's name, with a wrap opportunity after each separator.
  function nameElement(doc, tag, className, text) {
    const element = make(doc, tag, className, null, true);
    nameParts(text).forEach((part, index) => {
      if (index > 0) element.appendChild(doc.createElement('wbr'));
      element.appendChild(doc.createTextNode(part));
    });
    return element;
  }

  function make(doc, tag, className, text, skip) {
    const element = doc.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined && text !== null) element.textContent = String(text);
    if (skip) element.setAttribute('data-i18n-skip', '');
    return element;
  }

  // Our words stay a line of their own for the language layer; what follows them (an
  // error passed on, labels, counts) is the owner's or the command's and is never looked up.
  function lineWith(doc, tag, className, words, rest, restIsOurs = false) {
    const element = make(doc, tag, className, words);
    element.appendChild(make(doc, 'span', null, rest, !restIsOurs));
    return element;
  }

  // The view's own failure sentences are page text; any other error came from the command.
  const OWN_ERRORS = new Set([TEXT.pathInvalid, TEXT.noInvoke, TEXT.notAccepted, TEXT.stale, TEXT.failed]);

  function joinParts(parts) {
    return parts.filter((part) => typeof part === 'string' && part !== '').join(' · ');
  }

  function readingOf(category, value) {
    switch (category) {
      case 'name':
        return { title: value, detail: '' };
      case 'place':
        return { title: value.label || value.postal || TEXT.sharedPlace, detail: joinParts([value.country, value.postal]) };
      case 'family':
        return { title: value.name, detail: joinParts([value.relation]) };
      case 'interests':
        return { title: value.label || value.topic, detail: joinParts([value.topic]) };
      case 'payments':
        return { title: value.title, detail: joinParts([value.due_date, value.amount, value.currency, value.status]) };
      case 'events':
        return { title: value.title, detail: joinParts([value.start, value.timezone]) };
      case 'projects':
        return { title: value.title, detail: joinParts([value.status, value.next_step]) };
      default:
        return { title: '', detail: '' };
    }
  }

  function sourceLabels(fact, sources) {
    const labels = [];
    for (const entry of fact.provenance) {
      const source = sources.find((item) => item.id === entry.source_id);
      const label = source ? source.label : TEXT.unavailableSource;
      if (!labels.includes(label)) labels.push(label);
    }
    return labels.join(', ');
  }

  function observedText(seconds) {
    const date = new Date(seconds * 1000);
    const shared = root.SelkaTimeFormat;
    const when = shared ? shared.format(date, 'dateTime') : `${date.toLocaleDateString()} ${date.toLocaleTimeString()}`;
    return `Observed ${when}`;
  }

  function factsFor(surface, profile) {
    const out = [];
    for (const category of SURFACES[surface].order) {
      const facts = category === 'name' || category === 'place' ? (profile[category] ? [profile[category]] : []) : profile[category];
      for (const fact of facts.slice(0, SURFACES[surface].cap)) out.push({ category, fact });
    }
    return out;
  }

  // ---- Mount ----------------------------------------------------------------------------

  function mount(hosts, options = {}) {
    const given = isObject(hosts) ? hosts : {};
    const places = {};
    for (const key of ['home', 'life', 'work', 'menu', 'date']) {
      if (given[key] && typeof given[key].appendChild === 'function') places[key] = given[key];
    }
    if (Object.keys(places).length === 0) throw new Error(TEXT.hostRequired);
    const doc = Object.values(places)[0].ownerDocument;
    const invoke = typeof options.invoke === 'function' ? options.invoke : null;
    const onOpenWeather = typeof options.onOpenWeather === 'function' ? options.onOpenWeather : null;
    const onOpenClocks = typeof options.onOpenClocks === 'function' ? options.onOpenClocks : null;
    const locale = typeof options.locale === 'string' ? options.locale : undefined;
    const clock = isObject(options.clock) ? options.clock : {};
    const now = typeof clock.now === 'function' ? () => new Date(clock.now()) : () => new Date();
    const setTimer = typeof clock.setInterval === 'function' ? clock.setInterval : root.setInterval.bind(root);
    const clearTimer = typeof clock.clearInterval === 'function' ? clock.clearInterval : root.clearInterval.bind(root);
    let storage = null;
    try {
      storage = options.storage !== undefined ? options.storage : root.localStorage;
    } catch (_) {
      storage = null;
    }

    const view = {
      state: null,
      busy: false,
      error: '',
      epoch: 0,
      last: Promise.resolve(true),
      clocks: loadClocks(storage),
      clockNote: '',
      query: '',
      // The path being typed: kept across redraws (an answer may redraw while the owner
      // types the next one) and emptied once sent.
      pathDraft: '',
      disposed: false,
    };

    const sections = {};
    for (const surface of Object.keys(SURFACES)) {
      if (!places[surface]) continue;
      const section = make(doc, 'section', 'slp slp-surface');
      section.setAttribute('aria-label', `${SURFACES[surface].name} local profile`);
      section.dataset.slpSurface = surface;
      places[surface].appendChild(section);
      sections[surface] = section;
    }
    let clocksSection = null;
    if (places.menu) {
      clocksSection = make(doc, 'section', 'slp-clocks');
      clocksSection.setAttribute('aria-label', TEXT.countryTimes);
      places.menu.appendChild(clocksSection);
    }
    let weekLabel = null;
    if (places.date) {
      // "Week" is a line of the page's own; the numbers after it are not.
      weekLabel = make(doc, 'span', 'slp-week');
      weekLabel.append(make(doc, 'span', 'slp-week-word', 'Week'), make(doc, 'span', 'slp-week-number', '', true));
      places.date.appendChild(weekLabel);
    }

    function button(text, action, { disabled = false, className = 'slp-button', skip = false } = {}) {
      const element = make(doc, 'button', className, text, skip);
      element.type = 'button';
      element.disabled = disabled;
      element.addEventListener('click', action);
      return element;
    }

    function failureText(error) {
      const message = error && typeof error === 'object' ? error.message : undefined;
      return isText(message, ERROR_MAX) && message !== '' ? message : TEXT.failed;
    }

    async function request(op, extra = {}) {
      if (view.disposed) return false;
      if (op !== 'get' && (view.busy || !view.state)) return false;
      view.epoch += 1;
      const ticket = view.epoch;
      const body = Object.assign({ op }, extra);
      if (op !== 'get') body.expected_generation = view.state.generation;
      view.busy = true;
      view.error = '';
      render();
      const run = (async () => {
        let accepted = false;
        try {
          if (!invoke) throw new Error(TEXT.noInvoke);
          const answer = await invoke(COMMAND, { request: body });
          if (view.disposed || ticket !== view.epoch) return false;
          const admitted = admit(answer);
          if (!admitted) {
            const said = isObject(answer) ? answer.error : undefined;
            throw new Error(isFilled(said, ERROR_MAX) ? said : TEXT.notAccepted);
          }
          if (view.state && admitted.generation < view.state.generation) throw new Error(TEXT.stale);
          view.state = admitted;
          view.error = '';
          accepted = true;
        } catch (error) {
          if (view.disposed || ticket !== view.epoch) return false;
          view.state = null;
          view.error = failureText(error);
        }
        if (!view.disposed && ticket === view.epoch) {
          view.busy = false;
          render();
        }
        return accepted;
      })();
      view.last = run;
      return run;
    }

    function update(answer) {
      if (view.disposed) return false;
      const admitted = admit(answer);
      if (admitted && view.state && admitted.generation < view.state.generation) return false;
      view.epoch += 1;
      view.busy = false;
      view.state = admitted;
      view.error = admitted ? '' : TEXT.notAccepted;
      render();
      return admitted !== null;
    }

    // ---- Surfaces ----

    function renderSources(section, state) {
      const total = state.sources;
      const list = make(doc, 'div', 'slp-sources');
      let matching = total;
      const query = view.query.trim().toLowerCase();
      if (total.length > MAX_SOURCES_SHOWN) {
        const label = make(doc, 'label', 'slp-field');
        label.appendChild(make(doc, 'span', null, TEXT.find));
        const field = make(doc, 'input', 'slp-input');
        field.type = 'search';
        field.value = view.query;
        field.addEventListener('input', () => {
          view.query = field.value;
          render();
          const again = section.querySelector('.slp-sources input[type="search"]');
          if (again) {
            again.focus();
            again.setSelectionRange(again.value.length, again.value.length);
          }
        });
        label.appendChild(field);
        list.appendChild(label);
        if (query) matching = total.filter((s) => `${s.label} ${s.path} ${s.id}`.toLowerCase().includes(query));
        let count = '';
        if (matching.length > MAX_SOURCES_SHOWN) {
          count = `Showing the first 100 of ${matching.length} matching sources. Search the exact label or path to manage another choice.`;
        } else if (query) {
          count = `${matching.length} matching sources.`;
        }
        if (count) list.appendChild(make(doc, 'p', 'slp-count', count, true));
      }
      const items = make(doc, 'ul', 'slp-source-list');
      for (const source of matching.slice(0, MAX_SOURCES_SHOWN)) {
        const item = make(doc, 'li', 'slp-source');
        item.appendChild(make(doc, 'span', 'slp-source-label', `${source.label} · ${source.enabled ? 'selected' : 'disabled'}`, true));
        item.appendChild(make(doc, 'span', 'slp-source-path', source.path, true));
        item.appendChild(
          button(`Remove ${source.label}`, () => request('remove_source', { id: source.id }), { disabled: view.busy, skip: true }),
        );
        items.appendChild(item);
      }
      list.appendChild(items);
      section.appendChild(list);
    }

    function renderReading(category, fact, state) {
      const item = make(doc, 'li', 'slp-reading');
      item.dataset.slpCategory = category;
      const shown = readingOf(category, fact.value);
      item.appendChild(make(doc, 'strong', 'slp-reading-title', shown.title, true));
      if (shown.detail) item.appendChild(make(doc, 'span', 'slp-reading-detail', shown.detail, true));
      item.appendChild(lineWith(doc, 'span', 'slp-reading-source', TEXT.readingPrefix, sourceLabels(fact, state.sources)));
      const details = make(doc, 'details', 'slp-provenance');
      details.appendChild(make(doc, 'summary', null, TEXT.sourceDetails));
      const entries = make(doc, 'ul');
      for (const entry of fact.provenance) {
        const text = joinParts([entry.record_ref, entry.parser, `SHA-256 ${entry.source_sha256}`, observedText(entry.observed_at)]);
        entries.appendChild(make(doc, 'li', null, text, true));
      }
      details.appendChild(entries);
      item.appendChild(details);
      return item;
    }

    function renderSurface(surface) {
      const section = sections[surface];
      section.replaceChildren();
      section.appendChild(make(doc, 'h3', 'slp-heading', SURFACES[surface].heading));
      section.appendChild(make(doc, 'p', 'slp-intro', TEXT.intro));
      if (view.error) section.appendChild(lineWith(doc, 'p', 'slp-error', TEXT.unavailablePrefix, view.error, OWN_ERRORS.has(view.error)));
      const state = view.state;
      if (!state) {
        section.appendChild(make(doc, 'p', 'slp-status', TEXT.noState));
        section.appendChild(button(TEXT.reload, () => request('get'), { disabled: view.busy }));
        return;
      }
      const actions = make(doc, 'div', 'slp-actions');
      if (state.permission !== 'ALLOW') {
        section.appendChild(make(doc, 'p', 'slp-notice', TEXT.notice));
        actions.appendChild(button(TEXT.allow, () => request('allow', { acknowledgement: ACKNOWLEDGEMENT }), { disabled: view.busy }));
        actions.appendChild(button(TEXT.notNow, () => request('deny'), { disabled: view.busy }));
      } else {
        if (view.busy) section.appendChild(make(doc, 'p', 'slp-status', TEXT.busy));
        else if (state.last_refresh) {
          const last = state.last_refresh;
          const counts = `${last.status.toLowerCase()} · ${last.files_read} files · ${last.records_read} records`;
          section.appendChild(lineWith(doc, 'p', 'slp-status', TEXT.lastPrefix, counts));
        } else section.appendChild(make(doc, 'p', 'slp-status', TEXT.neverCollected));
        const form = make(doc, 'form', 'slp-form');
        const label = make(doc, 'label', 'slp-field');
        label.appendChild(make(doc, 'span', null, TEXT.pathLabel));
        const field = make(doc, 'input', 'slp-input');
        field.name = 'path';
        field.maxLength = PATH_MAX;
        field.placeholder = TEXT.pathPlaceholder;
        field.value = view.pathDraft;
        field.addEventListener('input', () => {
          view.pathDraft = field.value;
        });
        label.appendChild(field);
        form.appendChild(label);
        const submit = make(doc, 'button', 'slp-button', TEXT.addSource);
        submit.type = 'submit';
        submit.disabled = view.busy;
        form.appendChild(submit);
        form.addEventListener('submit', (event) => {
          event.preventDefault();
          const path = field.value.trim();
          view.pathDraft = field.value;
          if (!isAbsolutePath(path)) {
            view.error = TEXT.pathInvalid;
            render();
            return;
          }
          view.pathDraft = '';
          request('select_source', { path });
        });
        section.appendChild(form);
        section.appendChild(make(doc, 'p', 'slp-help', TEXT.formsRead));
        actions.appendChild(button(TEXT.scrub, () => request('refresh'), { disabled: view.busy }));
        actions.appendChild(button(TEXT.stop, () => request('deny'), { disabled: view.busy }));
      }
      actions.appendChild(button(TEXT.forget, () => request('forget'), { disabled: view.busy }));
      section.appendChild(actions);
      renderSources(section, state);
      if (state.permission === 'ALLOW') {
        const readings = factsFor(surface, state.profile);
        if (readings.length === 0) section.appendChild(make(doc, 'p', 'slp-empty', TEXT.noReadings));
        else {
          const list = make(doc, 'ul', 'slp-readings');
          for (const { category, fact } of readings) list.appendChild(renderReading(category, fact, state));
          section.appendChild(list);
        }
      }
      if (surface === 'home' || surface === 'life') {
        const place = state.profile.place ? copy(state.profile.place.value) : null;
        section.appendChild(
          button(TEXT.weather, () => onOpenWeather && onOpenWeather(place), { disabled: view.busy || !onOpenWeather }),
        );
        section.appendChild(make(doc, 'p', 'slp-note', TEXT.weatherNote));
      }
    }

    // ---- Clocks ----

    function addClock(entry) {
      if (view.clocks.some((item) => item.zone === entry.zone)) view.clockNote = TEXT.clockShown;
      else if (view.clocks.length >= MAX_CLOCKS) view.clockNote = TEXT.clockFull;
      else {
        view.clocks = view.clocks.concat([entry]);
        view.clockNote = '';
        saveClocks(storage, view.clocks);
      }
      render();
    }

    // The clock form shown open, with the caret in its zone field.
    function focusZoneField() {
      const edit = clocksSection ? clocksSection.querySelector('.slp-clock-edit') : null;
      if (!edit) return;
      edit.open = true;
      const field = edit.querySelector('input[name="zone"]');
      if (field) field.focus({ preventScroll: true });
    }

    function renderClocks() {
      const section = clocksSection;
      section.replaceChildren();
      const list = make(doc, 'ul', 'slp-clock-list');
      for (const row of clockRows(now(), view.clocks, options.localZone, locale)) {
        const item = make(doc, 'li', row.local ? 'slp-clock slp-clock-local' : 'slp-clock');
        item.dataset.slpZone = row.zone;
        item.appendChild(make(doc, 'span', 'slp-flag', row.flag, true));
        item.appendChild(
          row.local ? make(doc, 'span', 'slp-clock-label', row.label) : nameElement(doc, 'span', 'slp-clock-label', row.label),
        );
        // The time and its remove button stay together at the row's end.
        const end = make(doc, 'span', 'slp-clock-end');
        end.appendChild(make(doc, 'time', 'slp-clock-time', row.time, true));
        item.appendChild(end);
        if (!row.local) {
          const remove = button(
            '×',
            () => {
              const place = Array.from(section.querySelectorAll('.slp-clock-remove')).indexOf(remove);
              view.clocks = view.clocks.filter((entry) => entry.zone !== row.zone);
              saveClocks(storage, view.clocks);
              render();
              // The pressed "×" is gone with its clock: the keyboard goes on to the "×" of
              // the clock that now stands in its place, or to the zone field when none
              // follows, never back to the first clock's "×" nor out of the side bar.
              const next = clocksSection ? clocksSection.querySelectorAll('.slp-clock-remove')[place] : null;
              if (next) next.focus({ preventScroll: true });
              else focusZoneField();
            },
            { className: 'slp-clock-remove', skip: true },
          );
          remove.setAttribute('aria-label', `Remove ${row.zone}`);
          end.appendChild(remove);
        }
        list.appendChild(item);
      }
      section.appendChild(list);

      const edit = make(doc, 'details', 'slp-clock-edit');
      edit.appendChild(make(doc, 'summary', null, TEXT.editClocks));
      const form = make(doc, 'form', 'slp-form');
      const zoneLabel = make(doc, 'label', 'slp-field');
      zoneLabel.appendChild(make(doc, 'span', null, TEXT.zoneLabel));
      const zone = make(doc, 'input', 'slp-input');
      zone.name = 'zone';
      zone.required = true;
      zone.maxLength = ZONE_MAX;
      zone.placeholder = TEXT.zonePlaceholder;
      zoneLabel.appendChild(zone);
      const codeLabel = make(doc, 'label', 'slp-field');
      codeLabel.appendChild(make(doc, 'span', null, TEXT.codeLabel));
      const code = make(doc, 'input', 'slp-input');
      code.name = 'country';
      code.maxLength = 2;
      code.placeholder = TEXT.codePlaceholder;
      codeLabel.appendChild(code);
      const submit = make(doc, 'button', 'slp-button', TEXT.addClock);
      submit.type = 'submit';
      form.append(zoneLabel, codeLabel, submit);
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        const zoneText = zone.value.trim();
        const codeText = code.value.trim().toUpperCase();
        if (!isZone(zoneText) || !isCountry(codeText)) {
          view.clockNote = TEXT.clockInvalid;
          render();
        } else addClock({ zone: zoneText, country: codeText, label: zoneText });
        // The form is drawn anew, open, and the caret waits in its zone field for the next
        // clock: the keys never fall to the page, nor does the next Tab reach a "×".
        focusZoneField();
      });
      edit.appendChild(form);
      edit.appendChild(make(doc, 'p', 'slp-note', view.clockNote || TEXT.clockNote));
      section.appendChild(edit);

      const state = view.state;
      if (state) {
        for (const fact of state.profile.timezones) {
          if (view.clocks.some((entry) => entry.zone === fact.value.zone)) continue;
          const label = fact.value.label || fact.value.zone;
          const hint = make(doc, 'div', 'slp-suggestion');
          // The words are the page's, the place is the owner's: "Show clock" stays a line
          // of its own for the language layer.
          const show = lineWith(doc, 'button', 'slp-button', TEXT.showClock, ` ${label}`);
          show.type = 'button';
          show.addEventListener('click', () => {
            if (view.clocks.length < MAX_CLOCKS) addClock({ zone: fact.value.zone, country: fact.value.country, label });
          });
          hint.appendChild(show);
          hint.appendChild(lineWith(doc, 'span', 'slp-note', TEXT.suggested, sourceLabels(fact, state.sources)));
          section.appendChild(hint);
        }
      }
      if (onOpenClocks) section.appendChild(button(TEXT.moreClocks, () => onOpenClocks()));
    }

    function renderWeek() {
      const week = weekOf(now());
      weekLabel.hidden = !week;
      const number = weekLabel.querySelector('.slp-week-number');
      const text = week ? ` ${week.week} · ${week.year}` : '';
      if (number.textContent !== text) number.textContent = text;
    }

    // The tick touches only the times and the week, so focus and open folds survive.
    function tick() {
      if (view.disposed) return;
      if (clocksSection) {
        const rows = clockRows(now(), view.clocks, options.localZone, locale);
        for (const item of clocksSection.querySelectorAll('.slp-clock')) {
          const row = rows.find((candidate) => candidate.zone === item.dataset.slpZone);
          const time = item.querySelector('.slp-clock-time');
          if (row && time) time.textContent = row.time;
        }
      }
      if (weekLabel) renderWeek();
    }

    function render() {
      if (view.disposed) return;
      // The path field the owner is typing in keeps the focus and caret across the redraw.
      const active = doc.activeElement;
      const typing = Object.keys(sections).find(
        (surface) => active && active.name === 'path' && sections[surface].contains(active),
      );
      const caret = typing ? [active.selectionStart, active.selectionEnd] : null;
      for (const surface of Object.keys(sections)) renderSurface(surface);
      const again = typing ? sections[typing].querySelector('input[name="path"]') : null;
      if (again) {
        again.focus({ preventScroll: true });
        again.setSelectionRange(caret[0], caret[1]);
      }
      if (clocksSection) renderClocks();
      if (weekLabel) renderWeek();
    }

    const timer = setTimer(tick, TICK_MS);
    // The clocks follow a language switch at once, not at the next tick.
    const languageTarget = doc.defaultView;
    if (languageTarget) languageTarget.addEventListener('selka-language', tick);

    function dispose() {
      if (view.disposed) return;
      view.disposed = true;
      view.epoch += 1;
      clearTimer(timer);
      if (languageTarget) languageTarget.removeEventListener('selka-language', tick);
      for (const section of Object.values(sections)) section.remove();
      if (clocksSection) clocksSection.remove();
      if (weekLabel) weekLabel.remove();
      view.state = null;
      view.clocks = [];
    }

    render();
    const ready = request('get');
    return Object.freeze({
      ready,
      update,
      refresh: () => request('get'),
      whenIdle: () => view.last,
      dispose,
    });
  }

  const api = Object.freeze({ SCHEMA, admit, isoWeek, flag, clockRows, nameParts, mount });
  root.SelkaLifeProfile = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
