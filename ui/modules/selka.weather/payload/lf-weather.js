// The weather card of the Home view, its consent sheet and its forecast dialog.
//
// The card is the page's only weather caller: it sends the five weather requests
// (`state`, `refresh`, `set`, `off`, `forget`) through the command bridge and draws
// whatever the last answer was. Nothing is sent while weather is off; the owner turns it
// on through one sheet that says what leaves the computer and for which host. Place
// search runs in the page over the place data shipped beside this script, loaded lazily
// and only after the module registry has confirmed that the module declares each file.
//
// Place names, the owner's label, search results, numbers and times are data: they are
// set as text and marked `data-i18n-skip`, never written as markup.
(function (root) {
  'use strict';

  const MODULE_ID = 'selka.weather';
  const POLL_MS = 600000;
  const LIST_BLUR_MS = 120;
  const SEARCH_LIMIT = 8;
  const MIN_QUERY = 2;
  const CITY_LIMIT = 300;
  const FIND_MAX = 60;
  const LABEL_MAX = 40;
  const LATITUDE_MAX = 90;
  const LONGITUDE_MAX = 180;
  const NOW_GLYPH_PX = 46;
  const DAY_GLYPH_PX = 22;
  const HOUR_GLYPH_PX = 18;
  const STRIP_DAYS = 4;
  const BUBBLE_HOURS = 3;
  // The one host the weather manifest declares for the service's forecast requests.
  const FORECAST_HOST = 'api.open-meteo.com';

  // The mark on the parts the page reaches for (the profile's prefill): the language
  // layer translates their words and names, never a data attribute.
  const PART = 'data-lfw-part';

  const SEARCH_FILE = 'lf-place-search.js';
  const CORE_FILE = 'lf-gaz-core.js';
  const postalFile = (cc) => `lf-gaz-postal-${cc}.js`;

  const T = Object.freeze({
    weather: 'Weather',
    settings: 'Settings',
    settingsName: 'Weather settings',
    forecast: 'Forecast',
    forecastName: 'Weather forecast',
    yourPlace: 'Your place',
    bubbleName: 'Next hours — open the full forecast',
    nextThreeHours: 'Next 3 hours',
    needsDesktop: 'Weather needs desktop',
    offSetUp: 'Weather off · Set up',
    lastKnown: 'Last known',
    reading: 'Reading weather…',
    unavailableShort: 'Weather unavailable',
    isOff: 'Weather is off',
    nothingSent: 'Nothing is sent until you turn it on.',
    turnOnEllipsis: 'Turn on…',
    needsDesktopApp: 'Weather needs the desktop app.',
    readingConditions: 'Reading conditions…',
    waiting: 'Waiting for the next hourly update',
    nextUpdateAt: 'Next update at',
    conditionsUnavailable: 'Conditions unavailable',
    noObservation: 'No last observation yet',
    lastSeenLine: 'Conditions unavailable, last seen',
    today: 'Today',
    high: 'H',
    low: 'L',
    nextHours: 'Next hours',
    updated: 'Updated',
    lastSeen: 'Last seen',
    credit: 'Forecast data by Open-Meteo.com',
    close: 'Close',
    cancel: 'Cancel',
    turnOnHeading: 'Turn on weather',
    findLabel: 'Where are you?',
    findPlaceholder: 'City, ZIP or postal code, state or country',
    startTyping: 'Start typing, then pick your place from the list.',
    labelLabel: 'Name on the card (optional)',
    browse: 'Choose by country, state and city',
    country: 'Country',
    chooseCountry: 'Choose a country',
    region: 'State or region',
    anyRegion: 'Any state or region',
    city: 'City',
    chooseCity: 'Choose a city',
    coords: 'I know my coordinates',
    latitude: 'Latitude',
    longitude: 'Longitude',
    units: 'Units',
    geonames: 'Place search uses GeoNames data (geonames.org), licensed CC BY 4.0.',
    noMatch: 'No match yet. Try a city, a ZIP or postal code, or a country.',
    pickError: 'Pick your place from the list, or open "I know my coordinates".',
    notAccepted: 'That place was not accepted.',
    on: 'On',
    forget: 'Forget this place',
    savePlace: 'Save place',
    savedPlace: 'Saved place:',
    yourSavedPlace: 'your saved place',
    weatherFor: 'Weather for',
    weatherForPoint: 'Weather for the point',
    thePoint: '(the point',
    aboutKm: 'about 1 km',
    stays:
      'No name, conversation, or account is sent. The provider sees your connection IP. Your place label stays on ' +
      'this computer, and so does everything you type to find your place.',
  });

  const LEAVES =
    'Your approximate location (latitude and longitude rounded to two decimals), the temperature units and the ' +
    `automatic time-zone choice are sent to ${FORECAST_HOST}, at most once an hour.`;

  const REASONS = Object.freeze({
    request: 'The weather service could not be reached. It tries again soon.',
    response: "The weather service's answer could not be used. It tries again soon.",
  });

  // Used when the place data cannot be loaded.
  const CITIES = Object.freeze(
    [
      ['New York', 40.71, -74.01], ['Los Angeles', 34.05, -118.24], ['Chicago', 41.88, -87.63],
      ['Houston', 29.76, -95.37], ['Phoenix', 33.45, -112.07], ['Washington, D.C.', 38.91, -77.04],
      ['Miami', 25.76, -80.19], ['Seattle', 47.61, -122.33], ['Denver', 39.74, -104.99],
      ['Toronto', 43.65, -79.38], ['Mexico City', 19.43, -99.13], ['Sao Paulo', -23.55, -46.63],
      ['London', 51.51, -0.13], ['Paris', 48.86, 2.35], ['Berlin', 52.52, 13.41], ['Madrid', 40.42, -3.7],
      ['Rome', 41.9, 12.5], ['Cairo', 30.04, 31.24], ['Lagos', 6.52, 3.38], ['Nairobi', -1.29, 36.82],
      ['Johannesburg', -26.2, 28.05], ['Dubai', 25.2, 55.27], ['Mumbai', 19.08, 72.88], ['Delhi', 28.61, 77.21],
      ['Singapore', 1.35, 103.82], ['Hong Kong', 22.32, 114.17], ['Tokyo', 35.68, 139.69], ['Seoul', 37.57, 126.98],
      ['Sydney', -33.87, 151.21], ['Auckland', -36.85, 174.76],
    ].map(([name, lat, lon]) =>
      Object.freeze({ kind: 'city', label: name, short: name, lat, lon, cc: '', units: 'fahrenheit' }),
    ),
  );

  const GLYPH_KINDS = Object.freeze(['clear', 'partly', 'overcast', 'fog', 'rain', 'snow', 'storm']);
  // Statuses the card draws with their own note or reading; any other is drawn as
  // unavailable.
  const KNOWN_STATUSES = Object.freeze(['off', 'loading', 'waiting', 'unavailable', 'ok', 'last_known']);

  // ---- Pure helpers ------------------------------------------------------------------

  // The service's rounding: halves away from zero, two decimals.
  function pointText(value) {
    return ((Math.sign(value) * Math.round(Math.abs(value) * 100)) / 100).toFixed(2);
  }

  function tempText(value) {
    return Number.isFinite(value) ? `${Math.round(value)}°` : '—°';
  }

  function reasonOf(lastError) {
    if (typeof lastError !== 'string') return '';
    if (REASONS[lastError]) return REASONS[lastError];
    const status = /^status:(.+)$/.exec(lastError);
    return status ? `The weather service answered with an error (${status[1]}). It tries again soon.` : '';
  }

  function inRange(lat, lon) {
    return Number.isFinite(lat) && Number.isFinite(lon) && Math.abs(lat) <= LATITUDE_MAX && Math.abs(lon) <= LONGITUDE_MAX;
  }

  const NUMBER_SHAPE = /^-?\d+(?:\.\d+)?$/;

  // Typed coordinates as a candidate, or null.
  function typedPoint(latText, lonText) {
    const a = String(latText).trim();
    const b = String(lonText).trim();
    if (!NUMBER_SHAPE.test(a) || !NUMBER_SHAPE.test(b)) return null;
    const lat = Number(a);
    const lon = Number(b);
    if (!inRange(lat, lon)) return null;
    return { kind: 'coords', label: '', short: '', lat, lon, cc: '', units: '' };
  }

  // How the card draws a state: its `data-lfw-state`, and which body it shows.
  function viewOf(st, bridge) {
    if (!bridge) return { state: 'off', body: 'off', on: false, snapshot: null };
    if (!st || typeof st !== 'object') return { state: 'loading', body: 'loading', on: false, snapshot: null };
    const status = KNOWN_STATUSES.includes(st.status) ? st.status : 'unavailable';
    const on = st.enabled === true;
    const snapshot = st.snapshot && typeof st.snapshot === 'object' ? st.snapshot : null;
    const drawsReading = status === 'ok' || status === 'last_known';
    const body = drawsReading && !snapshot ? 'unavailable' : status;
    return { state: status === 'last_known' ? 'unavailable' : status, body, on, snapshot };
  }

  const hasForecast = (view) => view.on && view.snapshot !== null && (view.body === 'ok' || view.body === 'last_known');

  // Place-local times: the snapshot's texts are the place's own clock, so they are read
  // as UTC and formatted as UTC, never through the device's zone.
  const LOCAL_TIME = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/;

  // The page's one rule for dates and times (the owner's chosen language), when the page
  // has it; otherwise the engine's own locale.
  function shownTime(date, style, zone, fallback) {
    const shared = root ? root.SelkaTimeFormat : undefined;
    const text = shared && typeof shared.format === 'function' ? shared.format(date, style, zone ? { timeZone: zone } : undefined) : '';
    return text || fallback();
  }

  function placeHour(text) {
    const m = LOCAL_TIME.exec(String(text));
    if (!m || m[4] === undefined) return String(text).slice(11, 16);
    try {
      const at = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]));
      return shownTime(at, 'time', 'UTC', () => at.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit', timeZone: 'UTC' }));
    } catch (_) {
      return `${m[4]}:${m[5]}`;
    }
  }

  function placeWeekday(text) {
    const m = LOCAL_TIME.exec(String(text));
    if (!m) return String(text).slice(5, 10);
    try {
      const day = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
      return shownTime(day, 'weekdayShort', 'UTC', () => day.toLocaleDateString([], { weekday: 'short', timeZone: 'UTC' }));
    } catch (_) {
      return `${m[2]}-${m[3]}`;
    }
  }

  // The device's own clock time of a Unix time, with the short weekday before it when
  // it is not today.
  function deviceTime(seconds, nowMs) {
    const at = new Date(seconds * 1000);
    const now = new Date(nowMs);
    const clock = shownTime(at, 'time', '', () => at.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' }));
    if (at.toDateString() === now.toDateString()) return clock;
    return `${shownTime(at, 'weekdayShort', '', () => at.toLocaleDateString([], { weekday: 'short' }))} ${clock}`;
  }

  // ---- Drawing helpers ---------------------------------------------------------------

  const SVG = 'http://www.w3.org/2000/svg';
  const LIGHT_CLOUD = '#9db2ce';
  const DARK_CLOUD = '#6c86a8';
  const SUN = '#ff9a4d';
  const MOON = '#f7f9fc';
  const DROP = '#7cc0ff';
  const CLOUD_PATH = 'M7 19h10.5a4 4 0 0 0 .4-7.98A5.6 5.6 0 0 0 7.3 9.6 4.7 4.7 0 0 0 7 19z';

  function svgNode(doc, name, attributes) {
    const node = doc.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
    return node;
  }

  function sun(doc, cx, cy, r) {
    const group = svgNode(doc, 'g', { fill: SUN, stroke: SUN, 'stroke-width': 1.6, 'stroke-linecap': 'round' });
    group.append(svgNode(doc, 'circle', { cx, cy, r, stroke: 'none' }));
    for (let i = 0; i < 8; i += 1) {
      const angle = (i * Math.PI) / 4;
      const [inner, outer] = [r + 1.6, r + 3.6];
      group.append(
        svgNode(doc, 'line', {
          x1: (cx + inner * Math.cos(angle)).toFixed(2),
          y1: (cy + inner * Math.sin(angle)).toFixed(2),
          x2: (cx + outer * Math.cos(angle)).toFixed(2),
          y2: (cy + outer * Math.sin(angle)).toFixed(2),
        }),
      );
    }
    return group;
  }

  function moon(doc, cx, cy, r) {
    const d = `M${cx + r * 0.35} ${cy - r}A${r} ${r} 0 1 0 ${cx + r} ${cy + r * 0.45}A${r * 0.8} ${r * 0.8} 0 0 1 ${cx + r * 0.35} ${cy - r}z`;
    return svgNode(doc, 'path', { d, fill: MOON });
  }

  function cloud(doc, fill, transform) {
    return svgNode(doc, 'path', { d: CLOUD_PATH, fill, ...(transform ? { transform } : {}) });
  }

  function drawGlyph(doc, svg, kind, night) {
    const lifted = 'translate(0 -3)';
    switch (kind) {
      case 'clear':
        svg.append(night ? moon(doc, 12, 12, 6.5) : sun(doc, 12, 12, 4.2));
        return;
      case 'partly':
        svg.append(night ? moon(doc, 8, 8, 4.2) : sun(doc, 8.5, 8.5, 3), cloud(doc, LIGHT_CLOUD, 'translate(1.5 1)'));
        return;
      case 'overcast':
        svg.append(cloud(doc, DARK_CLOUD, 'translate(-3 -4)'), cloud(doc, LIGHT_CLOUD, 'translate(1.5 0)'));
        return;
      case 'fog': {
        svg.append(cloud(doc, LIGHT_CLOUD, lifted));
        for (const y of [18.5, 20.5, 22.5]) {
          svg.append(svgNode(doc, 'line', { x1: 5, y1: y, x2: 19, y2: y, stroke: DARK_CLOUD, 'stroke-width': 1.3, 'stroke-linecap': 'round' }));
        }
        return;
      }
      case 'rain': {
        svg.append(cloud(doc, LIGHT_CLOUD, lifted));
        for (const x of [8, 12, 16]) {
          svg.append(svgNode(doc, 'line', { x1: x, y1: 18, x2: x - 1.5, y2: 22, stroke: DROP, 'stroke-width': 1.5, 'stroke-linecap': 'round' }));
        }
        return;
      }
      case 'snow': {
        svg.append(cloud(doc, LIGHT_CLOUD, lifted));
        for (const x of [8, 12, 16]) svg.append(svgNode(doc, 'circle', { cx: x, cy: 20, r: 1.3, fill: MOON }));
        return;
      }
      case 'storm':
        svg.append(cloud(doc, DARK_CLOUD, lifted), svgNode(doc, 'path', { d: 'M12.5 14.5 9.5 19.5h2.6l-1.3 4 4-5.6h-2.7l1.4-3.4z', fill: SUN }));
        return;
      default:
        svg.append(cloud(doc, LIGHT_CLOUD));
    }
  }

  function glyph(kind, night, size, doc) {
    const d = doc || root.document;
    const known = GLYPH_KINDS.includes(kind) ? kind : 'unknown';
    const px = Number.isFinite(size) && size > 0 ? size : 24;
    const svg = svgNode(d, 'svg', {
      viewBox: '0 0 24 24', width: px, height: px, class: 'lfw-glyph', 'aria-hidden': 'true', focusable: 'false', 'data-kind': known,
    });
    if (night === true) svg.setAttribute('data-night', 'true');
    drawGlyph(d, svg, known, night === true);
    return svg;
  }

  // A page element; `text` is page wording, which the language layer may translate.
  function el(doc, tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Data set as text and left alone by the language layer.
  function data(doc, tag, className, text) {
    const node = el(doc, tag, className, text);
    node.setAttribute('data-i18n-skip', '');
    return node;
  }

  function button(doc, className, text, onPress) {
    const node = el(doc, 'button', className, text);
    node.type = 'button';
    if (onPress) node.addEventListener('click', onPress);
    return node;
  }

  const condOf = (item) => (item && item.cond && typeof item.cond === 'object' ? item.cond : {});
  const condLabel = (item) => (typeof condOf(item).label === 'string' ? condOf(item).label : '');

  // ---- Loading the place data --------------------------------------------------------

  // The folder this script was loaded from: the module's payload folder.
  const PAYLOAD_BASE = (() => {
    const script = root && root.document && root.document.currentScript;
    const src = script && script.src ? script.src : '';
    return src ? src.slice(0, src.lastIndexOf('/') + 1) : `modules/${MODULE_ID}/payload/`;
  })();

  const loading = new Map();

  // Each file once; a failed load is forgotten, so it may be tried again later.
  function loadScript(file) {
    if (loading.has(file)) return loading.get(file);
    const attempt = new Promise((resolve, reject) => {
      const lifecycle = root.SelkaModuleLifecycle;
      if (!lifecycle || typeof lifecycle.assetIntegrity !== 'function') throw new Error('Module registry is unavailable');
      lifecycle.assetIntegrity(MODULE_ID, `payload/${file}`);
      const doc = root.document;
      const script = doc.createElement('script');
      script.async = true;
      script.src = PAYLOAD_BASE + file;
      script.addEventListener('load', () => resolve(true));
      script.addEventListener('error', () => {
        script.remove();
        reject(new Error(`${file} did not load`));
      });
      doc.head.append(script);
    });
    loading.set(file, attempt);
    attempt.catch(() => loading.delete(file));
    return attempt;
  }

  let enginePromise = null;

  function loadEngine() {
    if (!enginePromise) {
      enginePromise = loadScript(SEARCH_FILE)
        .then(() => loadScript(CORE_FILE))
        .then(() => root.LfPlaceSearch.create(root.LFGAZ));
      enginePromise.catch(() => {
        enginePromise = null;
      });
    }
    return enginePromise;
  }

  // The postal files a query needs; one that fails to load is skipped.
  function loadPostal(engine, query) {
    const needs = engine.postalNeeds(query);
    return Promise.all(
      needs.map((cc) =>
        loadScript(postalFile(cc)).then(
          () => {
            const files = root.LFGAZ_POSTAL;
            if (files && files[cc]) engine.setPostal(cc, files[cc]);
          },
          () => undefined,
        ),
      ),
    ).then(() => engine);
  }

  function fallbackSearch(query) {
    const needle = query.toLowerCase();
    return CITIES.filter((item) => item.label.toLowerCase().includes(needle)).slice(0, SEARCH_LIMIT);
  }

  // ---- The card ----------------------------------------------------------------------

  function defaultInvoke() {
    const shell = root.__SELKA_SHELL__;
    return shell && typeof shell.invoke === 'function' ? (name, args) => shell.invoke(name, args) : null;
  }

  // Dropped answers: a call that returned after the card was destroyed.
  const DROPPED = Symbol('dropped');

  function createCard(slot, options) {
    const doc = slot.ownerDocument;
    const invoke = options.invoke !== undefined ? options.invoke : defaultInvoke();
    const bridge = typeof invoke === 'function';
    const now = typeof options.now === 'function' ? options.now : () => Date.now();

    let st = null;
    let destroyed = false;
    let refreshing = false;
    let dialog = null;
    let shownKey = null;
    let timer = null;

    slot.textContent = '';
    const card = el(doc, 'section', 'lfw-card');
    card.setAttribute('aria-label', T.weather);
    card.setAttribute('data-lfw-state', 'loading');
    const main = el(doc, 'div', 'lfw-main');
    const bubble = button(doc, 'lfw-mini', undefined, () => open('forecast'));
    bubble.setAttribute('aria-label', T.bubbleName);
    bubble.hidden = true;
    card.append(main, bubble);
    slot.append(card);

    function ask(request) {
      return new Promise((resolve) => resolve(invoke('selka_weather', { request }))).then((answer) => {
        if (destroyed) throw DROPPED;
        st = answer;
        return answer;
      });
    }

    // ---- Render ----

    function render() {
      if (destroyed) return;
      const view = viewOf(st, bridge);
      const key = JSON.stringify([st, bridge, new Date(now()).toDateString()]);
      if (key === shownKey) return;
      shownKey = key;
      card.setAttribute('data-lfw-state', view.state);
      main.textContent = '';
      main.append(header(view), compact(view), ...body(view));
      drawBubble(view);
    }

    function header(view) {
      const head = el(doc, 'header', 'lfw-head');
      const titles = el(doc, 'div', 'lfw-titles');
      titles.append(el(doc, 'p', 'lfw-eyebrow', T.weather));
      if (view.on) titles.append(placeLine(st.place, 'p'));
      const actions = el(doc, 'div', 'lfw-actions');
      const settings = button(doc, 'lfw-settings', T.settings, () => open('settings'));
      settings.setAttribute('aria-label', T.settingsName);
      settings.setAttribute(PART, 'settings');
      settings.disabled = !bridge;
      actions.append(settings);
      if (hasForecast(view)) actions.append(button(doc, 'lfw-open', T.forecast, () => open('forecast')));
      head.append(titles, actions);
      return head;
    }

    function placeLine(place, tag) {
      const label = place && typeof place.label === 'string' && place.label !== '' ? place.label : '';
      return label ? data(doc, tag, 'lfw-place', label) : el(doc, tag, 'lfw-place', T.yourPlace);
    }

    function compact(view) {
      const summary = button(doc, 'lfw-compact', undefined, () => open(hasForecast(view) ? 'forecast' : 'settings'));
      if (!bridge) {
        summary.textContent = T.needsDesktop;
        summary.disabled = true;
        return summary;
      }
      const temp = () => data(doc, 'span', '', tempText(view.snapshot.temp));
      if (view.body === 'off') summary.textContent = T.offSetUp;
      else if (view.body === 'last_known') summary.append(el(doc, 'span', '', T.lastKnown), ' · ', temp());
      else if (view.body === 'ok') summary.append(temp(), ' · ', data(doc, 'span', '', condLabel(view.snapshot)));
      else if (view.body === 'loading') summary.textContent = T.reading;
      else summary.append(el(doc, 'span', '', T.unavailableShort));
      // On a narrow window the summary is all the card shows, so it carries the reason
      // the wide card gives under its note; without one, that nothing was seen yet.
      if (view.body === 'last_known' || view.body === 'unavailable') {
        const reason = reasonOf(st.last_error);
        if (reason) summary.append(el(doc, 'span', 'lfw-compact-why', reason));
        else if (view.body === 'unavailable') summary.append(el(doc, 'span', 'lfw-compact-why', T.noObservation));
      }
      if (view.body === 'waiting') summary.append(el(doc, 'span', 'lfw-compact-why', T.waiting));
      return summary;
    }

    function note(title, ...lines) {
      const box = el(doc, 'div', 'lfw-note');
      box.append(el(doc, 'p', 'lfw-note-title', title));
      for (const line of lines) if (line) box.append(line);
      return box;
    }

    function body(view) {
      switch (view.body) {
        case 'off':
          if (!bridge) return [note(T.isOff, el(doc, 'p', 'lfw-note-text', T.needsDesktopApp))];
          return [note(T.isOff, el(doc, 'p', 'lfw-note-text', T.nothingSent), button(doc, 'lfw-turn-on', T.turnOnEllipsis, () => open('settings')))];
        case 'loading':
          return [note(T.readingConditions)];
        case 'waiting': {
          const next = Number.isFinite(st.next_attempt_at) ? el(doc, 'p', 'lfw-note-text') : null;
          if (next) next.append(el(doc, 'span', '', T.nextUpdateAt), ' ', data(doc, 'span', '', deviceTime(st.next_attempt_at, now())), '.');
          return [note(T.waiting, next)];
        }
        case 'ok':
        case 'last_known':
          return current(view);
        default: {
          const reason = reasonOf(st.last_error);
          return [note(T.conditionsUnavailable, reason ? el(doc, 'p', 'lfw-reason', reason) : null), el(doc, 'p', 'lfw-foot', T.noObservation)];
        }
      }
    }

    function nowBlock(snapshot, dim) {
      const block = el(doc, 'div', 'lfw-now');
      if (dim) block.setAttribute('data-dim', '');
      const cond = condOf(snapshot);
      const highLow = el(doc, 'span', 'lfw-hl');
      highLow.append(el(doc, 'span', '', T.high), ' ', data(doc, 'span', '', tempText(snapshot.high)), ' ');
      highLow.append(el(doc, 'span', '', T.low), ' ', data(doc, 'span', '', tempText(snapshot.low)));
      const words = el(doc, 'div', 'lfw-now-words');
      words.append(data(doc, 'span', 'lfw-temp', tempText(snapshot.temp)), data(doc, 'span', 'lfw-cond', condLabel(snapshot)), highLow);
      block.append(glyph(cond.kind, cond.night === true, NOW_GLYPH_PX, doc), words);
      return block;
    }

    function dayItem(name, nameIsData, cond, high, low, title) {
      const item = el(doc, 'li', 'lfw-day');
      if (title) item.title = title;
      const word = nameIsData ? data(doc, 'span', 'lfw-day-name', name) : el(doc, 'span', 'lfw-day-name', name);
      const temps = data(doc, 'span', 'lfw-day-temps');
      temps.append(el(doc, 'span', 'lfw-day-hi', tempText(high)), el(doc, 'span', 'lfw-day-lo', tempText(low)));
      item.append(word, glyph(cond.kind, false, DAY_GLYPH_PX, doc), temps);
      return item;
    }

    function current(view) {
      const snapshot = view.snapshot;
      const dim = view.body === 'last_known';
      const parts = [nowBlock(snapshot, dim)];
      if (dim) {
        const line = el(doc, 'p', 'lfw-stale');
        line.append(el(doc, 'span', '', T.lastSeenLine), ' ', data(doc, 'span', '', deviceTime(snapshot.fetched_at, now())));
        const reason = reasonOf(st.last_error);
        if (reason) line.append(' ', el(doc, 'span', 'lfw-reason', reason));
        parts.push(line);
      }
      const strip = el(doc, 'ol', 'lfw-days');
      strip.setAttribute('aria-label', T.forecast);
      // Today is drawn by day whatever the hour, like the days after it. Its condition
      // is the one the current block names, so it carries no title of its own.
      const today = dayItem(T.today, false, condOf(snapshot), snapshot.high, snapshot.low, '');
      today.classList.add('lfw-today');
      strip.append(today);
      const days = Array.isArray(snapshot.days) ? snapshot.days.slice(0, STRIP_DAYS) : [];
      for (const day of days) {
        const item = dayItem(placeWeekday(day.date), true, condOf(day), day.high, day.low, condLabel(day));
        item.setAttribute('data-i18n-skip', '');
        strip.append(item);
      }
      parts.push(strip);
      return parts;
    }

    // An hour of the forecast: its place-local time, its glyph and its temperature.
    function hourParts(hour, prefix, size) {
      const cond = condOf(hour);
      return [
        el(doc, 'span', `${prefix}-t`, placeHour(hour.time)),
        glyph(cond.kind, cond.night === true, size, doc),
        el(doc, 'span', `${prefix}-v`, tempText(hour.temp)),
      ];
    }

    function drawBubble(view) {
      const hours = view.on && view.snapshot && Array.isArray(view.snapshot.hours) ? view.snapshot.hours : [];
      bubble.textContent = '';
      bubble.hidden = hours.length === 0;
      if (bubble.hidden) {
        bubble.removeAttribute('data-dim');
        return;
      }
      if (view.body === 'last_known') bubble.setAttribute('data-dim', '');
      else bubble.removeAttribute('data-dim');
      bubble.append(el(doc, 'span', 'lfw-mini-title', T.nextThreeHours));
      const list = el(doc, 'span', 'lfw-mini-list');
      for (const hour of hours.slice(0, BUBBLE_HOURS)) {
        const item = el(doc, 'span', 'lfw-mini-hr');
        item.setAttribute('data-i18n-skip', '');
        item.append(...hourParts(hour, 'lfw-mini', HOUR_GLYPH_PX));
        list.append(item);
      }
      bubble.append(list);
    }

    // ---- Calls ----

    function refresh() {
      if (destroyed || refreshing || !st || st.enabled !== true) return Promise.resolve();
      refreshing = true;
      return ask({ action: 'refresh' }).then(
        () => {
          refreshing = false;
          if (!dialog) render();
        },
        () => {
          refreshing = false;
        },
      );
    }

    function setState(state) {
      if (destroyed) return;
      st = state;
      render();
    }

    // ---- Dialogs ----

    function isShown(node) {
      return !!node && node.isConnected && node.getClientRects().length > 0;
    }

    // Closes the open dialog, draws the card again and gives the focus back.
    function closeDialog(after) {
      if (!dialog) return;
      const closing = dialog;
      dialog = null;
      if (closing.open) closing.close();
      closing.remove();
      if (destroyed) return;
      render();
      const summary = main.querySelector('.lfw-compact');
      const button = main.querySelector(after === 'settings' ? '.lfw-settings' : '.lfw-open') || main.querySelector('.lfw-settings');
      const target = isShown(summary) ? summary : button;
      if (target) target.focus();
    }

    function makeDialog(name) {
      const box = el(doc, 'dialog', 'lfw-dialog');
      box.setAttribute('aria-label', name);
      box.addEventListener('cancel', (event) => {
        event.preventDefault();
        closeDialog(box.dataset.lfwKind);
      });
      return box;
    }

    function open(what) {
      if (destroyed || dialog || !bridge) return;
      const view = viewOf(st, bridge);
      if (what === 'forecast' && hasForecast(view)) openForecast(view);
      else openSheet();
    }

    function openForecast(view) {
      const snapshot = view.snapshot;
      const box = makeDialog(T.forecastName);
      box.dataset.lfwKind = 'forecast';
      box.append(el(doc, 'h2', 'lfw-dialog-title', T.forecastName), placeLine(st.place, 'p'), nowBlock(snapshot, view.body === 'last_known'));
      const hours = Array.isArray(snapshot.hours) ? snapshot.hours : [];
      box.append(el(doc, 'h3', 'lfw-list-title', T.nextHours));
      const hourList = el(doc, 'ol', 'lfw-hours');
      hourList.setAttribute('aria-label', T.nextHours);
      for (const hour of hours) {
        const item = data(doc, 'li', 'lfw-hour');
        item.append(...hourParts(hour, 'lfw-hour', DAY_GLYPH_PX));
        hourList.append(item);
      }
      const days = Array.isArray(snapshot.days) ? snapshot.days : [];
      const daysName = `Next ${days.length} days`;
      const dayList = el(doc, 'ol', 'lfw-week');
      dayList.setAttribute('aria-label', daysName);
      for (const day of days) {
        const item = data(doc, 'li', 'lfw-week-day');
        item.append(
          el(doc, 'span', 'lfw-week-name', placeWeekday(day.date)),
          glyph(condOf(day).kind, false, DAY_GLYPH_PX, doc),
          el(doc, 'span', 'lfw-week-cond', condLabel(day)),
          el(doc, 'span', 'lfw-day-hi', tempText(day.high)),
          el(doc, 'span', 'lfw-day-lo', tempText(day.low)),
        );
        dayList.append(item);
      }
      const foot = el(doc, 'p', 'lfw-dialog-foot');
      const when = data(doc, 'span', '', deviceTime(snapshot.fetched_at, now()));
      const word = el(doc, 'span', '', view.body === 'last_known' ? T.lastSeen : T.updated);
      foot.append(word, ' ', when, ' · ', el(doc, 'span', 'lfw-credit', T.credit));
      const actions = el(doc, 'div', 'lfw-dialog-actions');
      actions.append(
        button(doc, 'lfw-to-settings', T.settings, () => {
          closeDialog('forecast');
          open('settings');
        }),
        button(doc, 'lfw-close', T.close, () => closeDialog('forecast')),
      );
      box.append(hourList, el(doc, 'h3', 'lfw-list-title', daysName), dayList, foot, actions);
      show(box);
    }

    function show(box) {
      dialog = box;
      doc.body.append(box);
      box.showModal();
    }

    function openSheet() {
      const on = !!(st && st.enabled === true);
      const saved = st && st.place && typeof st.place === 'object' && inRange(st.place.latitude, st.place.longitude) ? st.place : null;
      const box = makeDialog(T.settingsName);
      box.dataset.lfwKind = 'settings';
      const form = el(doc, 'form', 'lfw-sheet');
      form.setAttribute(PART, 'sheet');
      form.noValidate = true;
      box.append(form);

      const consent = el(doc, 'p', 'lfw-consent', LEAVES);
      form.append(el(doc, 'h2', 'lfw-dialog-title', on ? T.settingsName : T.turnOnHeading), consent, el(doc, 'p', 'lfw-consent', T.stays));

      // The search box and its list.
      const findLabel = el(doc, 'label', 'lfw-field', T.findLabel);
      const find = el(doc, 'input', 'lfw-find');
      Object.assign(find, {
        name: 'place_find', type: 'text', maxLength: FIND_MAX, placeholder: T.findPlaceholder, autocomplete: 'off', spellcheck: false,
      });
      find.setAttribute('role', 'combobox');
      find.setAttribute('aria-autocomplete', 'list');
      find.setAttribute('aria-expanded', 'false');
      find.setAttribute('aria-controls', 'lfw-sugg');
      findLabel.append(find);
      const list = el(doc, 'ul', 'lfw-sugg');
      list.id = 'lfw-sugg';
      list.setAttribute('role', 'listbox');
      list.setAttribute('aria-label', T.findLabel);
      list.hidden = true;
      const picked = el(doc, 'p', 'lfw-picked');
      picked.setAttribute('aria-live', 'polite');

      const labelLabel = el(doc, 'label', 'lfw-field', T.labelLabel);
      const label = el(doc, 'input', 'lfw-label');
      Object.assign(label, { name: 'label', type: 'text', maxLength: LABEL_MAX, autocomplete: 'off' });
      labelLabel.append(label);

      const browse = el(doc, 'details', 'lfw-fold lfw-browse');
      browse.append(el(doc, 'summary', '', T.browse));
      const selectField = (text, className) => {
        const wrap = el(doc, 'label', 'lfw-field', text);
        const select = el(doc, 'select', className);
        wrap.append(select);
        browse.append(wrap);
        return select;
      };
      const countrySelect = selectField(T.country, 'lfw-country');
      const regionSelect = selectField(T.region, 'lfw-region');
      const citySelect = selectField(T.city, 'lfw-city');

      const coordsFold = el(doc, 'details', 'lfw-fold lfw-coords');
      coordsFold.append(el(doc, 'summary', '', T.coords));
      const coordField = (text, name) => {
        const wrap = el(doc, 'label', 'lfw-field', text);
        const input = el(doc, 'input', `lfw-${name}`);
        Object.assign(input, { name, type: 'text', inputMode: 'decimal', autocomplete: 'off' });
        wrap.append(input);
        coordsFold.append(wrap);
        return input;
      };
      const lat = coordField(T.latitude, 'lat');
      const lon = coordField(T.longitude, 'lon');

      const units = el(doc, 'fieldset', 'lfw-units');
      units.append(el(doc, 'legend', '', T.units));
      const radios = {};
      for (const [value, text] of [['fahrenheit', '°F'], ['celsius', '°C']]) {
        const wrap = el(doc, 'label', 'lfw-unit');
        const radio = el(doc, 'input');
        Object.assign(radio, { type: 'radio', name: 'units', value });
        wrap.append(radio, data(doc, 'span', '', text));
        units.append(wrap);
        radios[value] = radio;
      }

      const error = el(doc, 'p', 'lfw-error');
      error.setAttribute('role', 'alert');

      form.append(findLabel, list, picked, labelLabel, browse, coordsFold, units, el(doc, 'p', 'lfw-credit', T.geonames), error);

      const actions = el(doc, 'div', 'lfw-dialog-actions');
      const controls = [];
      if (on) {
        const toggle = button(doc, 'lfw-switch', undefined, () => act('off'));
        toggle.setAttribute('role', 'switch');
        toggle.setAttribute('aria-checked', 'true');
        toggle.append(el(doc, 'span', 'lfw-switch-name', T.weather), ' ', el(doc, 'span', 'lfw-switch-state', T.on));
        const forget = button(doc, 'lfw-forget', T.forget, () => act('forget'));
        const row = el(doc, 'div', 'lfw-on-row');
        row.append(toggle, forget);
        form.append(row);
        controls.push(toggle, forget);
      }
      const closeButton = button(doc, 'lfw-close', on ? T.close : T.cancel, () => closeDialog('settings'));
      const save = el(doc, 'button', 'lfw-save', on ? T.savePlace : T.turnOnHeading);
      save.type = 'submit';
      actions.append(closeButton, save);
      form.append(actions);
      controls.push(save);

      // ---- Sheet state ----
      let candidate = null;
      let labelAuto = false;
      let unitsChosen = false;
      let items = [];
      let active = -1;
      let searchCalls = 0;
      let blurTimer = null;
      let cityItems = [];

      function setLine(parts) {
        picked.textContent = '';
        parts.forEach((part, index) => {
          if (index > 0) picked.append(' ');
          picked.append(typeof part === 'string' ? el(doc, 'span', '', part) : data(doc, 'span', '', part.data));
        });
      }

      const pointOf = (item) => `${pointText(item.lat)}, ${pointText(item.lon)}`;

      function pick(item) {
        candidate = item;
        find.value = item.label;
        setLine([T.weatherFor, { data: item.label }, T.thePoint, { data: `${pointOf(item)},` }, `${T.aboutKm}).`]);
        if (label.value === '' || labelAuto) {
          label.value = item.short;
          labelAuto = true;
        }
        lat.value = String(item.lat);
        lon.value = String(item.lon);
        if (!unitsChosen && item.units && radios[item.units]) radios[item.units].checked = true;
        closeList();
      }

      function closeList() {
        items = [];
        active = -1;
        list.textContent = '';
        list.hidden = true;
        find.setAttribute('aria-expanded', 'false');
        find.removeAttribute('aria-activedescendant');
      }

      function showList(found) {
        items = found;
        active = -1;
        list.textContent = '';
        if (found.length === 0) {
          const empty = el(doc, 'li', 'lfw-sugg-empty', T.noMatch);
          list.append(empty);
        }
        found.forEach((item, index) => {
          const option = data(doc, 'li', 'lfw-sugg-item', item.label);
          option.id = `lfw-sugg-${index}`;
          option.setAttribute('role', 'option');
          option.setAttribute('aria-selected', 'false');
          // Picked on mouse down, before the box loses the focus and closes the list.
          option.addEventListener('mousedown', (event) => {
            event.preventDefault();
            pick(item);
          });
          list.append(option);
        });
        list.hidden = false;
        find.setAttribute('aria-expanded', 'true');
      }

      function highlight(index) {
        active = index;
        Array.from(list.querySelectorAll('[role="option"]')).forEach((option, i) => {
          option.setAttribute('aria-selected', i === index ? 'true' : 'false');
        });
        if (index >= 0) find.setAttribute('aria-activedescendant', `lfw-sugg-${index}`);
      }

      function onType() {
        const text = find.value.trim();
        if (text.length < MIN_QUERY) {
          searchCalls += 1;
          closeList();
          return;
        }
        const call = ++searchCalls;
        const current = () => call === searchCalls && dialog === box && !destroyed;
        loadEngine()
          .then((engine) => {
            fillCountries(engine);
            return loadPostal(engine, text);
          })
          .then(
            (engine) => {
              if (current()) showList(engine.search(text, { limit: SEARCH_LIMIT }));
            },
            () => {
              if (current()) showList(fallbackSearch(text));
            },
          );
      }

      function onKey(event) {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          if (items.length === 0) return;
          event.preventDefault();
          const step = event.key === 'ArrowDown' ? 1 : -1;
          highlight(active < 0 ? (step > 0 ? 0 : items.length - 1) : (active + step + items.length) % items.length);
        } else if (event.key === 'Enter') {
          if (list.hidden) return;
          event.preventDefault();
          if (items.length > 0) pick(items[active >= 0 ? active : 0]);
        } else if (event.key === 'Escape') {
          if (list.hidden) return;
          event.preventDefault();
          event.stopPropagation();
          closeList();
        }
      }

      // ---- Browsing ----
      let countriesFilled = false;

      function option(select, value, text, isData) {
        const node = isData ? data(doc, 'option', '', text) : el(doc, 'option', '', text);
        node.value = value;
        select.append(node);
      }

      function fillCountries(engine) {
        if (countriesFilled || dialog !== box) return;
        countriesFilled = true;
        countrySelect.textContent = '';
        option(countrySelect, '', T.chooseCountry);
        for (const [cc, name] of engine.countries()) option(countrySelect, cc, name, true);
      }

      function fillCities(engine) {
        cityItems = engine.cities(countrySelect.value, regionSelect.value, CITY_LIMIT);
        citySelect.textContent = '';
        option(citySelect, '', T.chooseCity);
        cityItems.forEach((item, index) => option(citySelect, String(index), item.short, true));
      }

      browse.addEventListener('toggle', () => {
        if (browse.open) loadEngine().then(fillCountries, () => undefined);
      });
      countrySelect.addEventListener('change', () => {
        loadEngine().then((engine) => {
          regionSelect.textContent = '';
          option(regionSelect, '', T.anyRegion);
          for (const [code, name] of engine.regions(countrySelect.value)) option(regionSelect, code, name, true);
          fillCities(engine);
        }, () => undefined);
      });
      regionSelect.addEventListener('change', () => loadEngine().then(fillCities, () => undefined));
      citySelect.addEventListener('change', () => {
        const item = cityItems[Number(citySelect.value)];
        if (citySelect.value !== '' && item) pick(item);
      });

      // ---- Typed coordinates ----
      function readTyped() {
        const point = typedPoint(lat.value, lon.value);
        if (!point) return;
        candidate = point;
        setLine([T.weatherForPoint, { data: pointOf(point) }, `(${T.aboutKm}).`]);
      }

      // ---- Actions ----
      function setBusy(busy) {
        for (const control of controls) control.disabled = busy;
      }

      function act(action) {
        error.textContent = '';
        setBusy(true);
        ask({ action }).then(
          () => closeDialog('settings'),
          (why) => {
            if (why !== DROPPED) setBusy(false);
          },
        );
      }

      form.addEventListener('submit', (event) => {
        event.preventDefault();
        readTyped();
        if (!candidate || !inRange(candidate.lat, candidate.lon)) {
          error.textContent = T.pickError;
          return;
        }
        error.textContent = '';
        setBusy(true);
        const chosen = Object.values(radios).find((radio) => radio.checked);
        const request = {
          action: 'set',
          label: label.value.trim(),
          latitude: candidate.lat,
          longitude: candidate.lon,
          units: chosen ? chosen.value : 'fahrenheit',
          consent: true,
        };
        ask(request)
          .then(() => ask({ action: 'refresh' }))
          .then(
            () => closeDialog('settings'),
            (why) => {
              if (why === DROPPED) return;
              error.textContent = T.notAccepted;
              setBusy(false);
            },
          );
      });

      find.addEventListener('input', onType);
      find.addEventListener('keydown', onKey);
      find.addEventListener('blur', () => {
        if (blurTimer !== null) root.clearTimeout(blurTimer);
        blurTimer = root.setTimeout(() => {
          blurTimer = null;
          closeList();
        }, LIST_BLUR_MS);
      });
      find.addEventListener('focus', () => {
        if (blurTimer !== null) root.clearTimeout(blurTimer);
        blurTimer = null;
      });
      label.addEventListener('input', () => {
        labelAuto = false;
      });
      lat.addEventListener('input', readTyped);
      lon.addEventListener('input', readTyped);
      for (const radio of Object.values(radios)) radio.addEventListener('change', () => {
        unitsChosen = true;
      });
      box.addEventListener('close', () => {
        if (blurTimer !== null) root.clearTimeout(blurTimer);
      });

      // ---- Initial values ----
      if (saved) {
        const name = typeof saved.label === 'string' ? saved.label : '';
        candidate = { kind: 'saved', label: name, short: name, lat: saved.latitude, lon: saved.longitude, cc: '', units: saved.units };
        label.value = name;
        lat.value = String(saved.latitude);
        lon.value = String(saved.longitude);
        setLine([T.savedPlace, name ? { data: name } : T.yourSavedPlace, T.thePoint, { data: `${pointOf(candidate)}).` }]);
        unitsChosen = true;
      } else {
        picked.textContent = T.startTyping;
      }
      const savedUnits = saved && radios[saved.units] ? saved.units : 'fahrenheit';
      radios[savedUnits].checked = true;

      show(box);
    }

    function destroy() {
      if (destroyed) return;
      destroyed = true;
      if (timer !== null) root.clearInterval(timer);
      timer = null;
      if (dialog) {
        const closing = dialog;
        dialog = null;
        if (closing.open) closing.close();
        closing.remove();
      }
      card.remove();
      if (slot.__lfw === api) delete slot.__lfw;
    }

    const api = Object.freeze({ render, refresh, open, setState, destroy });
    slot.__lfw = api;

    // ---- Start ----
    render();
    if (bridge) {
      ask({ action: 'state' }).then(
        () => {
          render();
          if (st && st.enabled === true) refresh();
        },
        (why) => {
          if (why === DROPPED) return;
          st = null;
          render();
        },
      );
      timer = root.setInterval(() => {
        if (st && st.enabled === true) refresh();
      }, POLL_MS);
    }
    return api;
  }

  // One card per slot; a second call gives the slot's card.
  function mount(slot, options) {
    if (!slot || slot.nodeType !== 1) return null;
    if (slot.__lfw) return slot.__lfw;
    return createCard(slot, options && typeof options === 'object' ? options : {});
  }

  function slots() {
    return root.document ? Array.from(root.document.querySelectorAll('[data-lf-weather-slot]')) : [];
  }

  function mountAll() {
    for (const slot of slots()) mount(slot);
  }

  function destroyAll() {
    for (const slot of slots()) {
      if (slot.__lfw) slot.__lfw.destroy();
      slot.textContent = '';
    }
  }

  const LfWeather = Object.freeze({ mount, glyph, cities: CITIES, leaves: LEAVES });
  if (!root) return;
  root.LfWeather = LfWeather;
  const lifecycle = root.SelkaModuleLifecycle;
  if (lifecycle && typeof lifecycle.register === 'function') {
    lifecycle.register(MODULE_ID, { mount: mountAll, quiet: destroyAll, disconnect: destroyAll });
  }
})(typeof window !== 'undefined' ? window : undefined);
