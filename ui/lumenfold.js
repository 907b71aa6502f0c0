// The Home greeting and the chrome around it: the top bar, the left rail and the Home
// summary. Apart from the owner's display name, which only the shell knows, every value
// here is copied from a view that already shows it; a source that shows nothing leaves
// the chrome saying so ("Starting", "Checking", "—", "Weather off"), never a guess.
// The blocks are independent, start themselves when the document is ready and publish
// no global; every write happens only when the value differs, so an idle page does no
// layout work.
(function (root) {
  'use strict';

  const NAME_MAX_UNITS = 128;
  const GREETING_MS = 600000;
  const GATES_MS = 2500;
  const DOORS_MS = 5000;
  const CLOCK_MS = 15000;
  const MINUTE_MS = 60000;
  // The minute tick lands just after the boundary, so the new minute is already there.
  const MINUTE_SLACK_MS = 50;
  const WEATHER_MS = 15000;
  const INBOX_MS = 3000;
  const MIRROR_MS = 1500;
  const RECENT_ROWS = 4;
  const NEXT_HOURS = 3;
  const WEATHER_ON_STATES = ['loading', 'waiting', 'unavailable'];

  const TEXT = Object.freeze({
    starting: 'Starting',
    checking: 'Checking',
    notInstalled: 'Not installed',
    armed: 'Armed',
    notMeasured: 'Not measured',
    noDigits: '—',
    online: 'SELKA ONLINE',
    offline: 'SELKA',
    footPrefix: 'ORMIN.SELKA · ',
    noReading: 'No reading',
    weatherOff: 'Weather off',
    onTitle: 'Outside weather is on, but there is no reading to show yet. The weather card on Home says why.',
    offTitle: 'Outside weather is off. Turn it on from the weather card on Home.',
    nextHours: 'Next hours',
    // The pill's title holds the service's reading and place name, so it is composed
    // from looked-up patterns rather than looked up whole.
    outside: 'Outside: {reading}',
    outsideAt: 'Outside at {place}: {reading}',
    lastKnown: 'Last known outside: {reading}. There is no newer reading yet.',
    lastKnownAt: 'Last known outside at {place}: {reading}. There is no newer reading yet.',
    nextNone: 'Next · none',
    nextVerified: 'Next · verified',
    nothingScheduled: 'Nothing scheduled from verified sources.',
  });

  // ---- Pure parts ------------------------------------------------------------------

  // The page's own guard on the shell's answer: a name that could break the line or
  // pass for markup is not shown, whatever the shell let through.
  function acceptOwnerName(value) {
    if (typeof value !== 'string') return false;
    if (value.length < 1 || value.length > NAME_MAX_UNITS) return false;
    if (value.trim() !== value) return false;
    return !/[\u0000-\u001f\u007f-\u009f<>]/.test(value);
  }

  function timeWords(hour) {
    if (hour < 5) return 'Good night';
    if (hour < 12) return 'Good morning';
    if (hour < 18) return 'Good afternoon';
    return 'Good evening';
  }

  function firstDigits(text) {
    const match = /\d+/.exec(String(text || ''));
    return match ? match[0] : TEXT.noDigits;
  }

  // The connection line's mark when its writer set one: its words are in the page's
  // language by the time they are read here.
  function isReady(conn) {
    if (!conn) return false;
    const mark = conn.getAttribute('data-selka-ready');
    return mark === null ? /ready/i.test(conn.textContent) : mark === 'true';
  }

  function manorGate(conn) {
    const text = String(conn ? conn.textContent : '').trim();
    return { text: text || TEXT.starting, ok: isReady(conn) ? 'true' : null, copied: text !== '' };
  }

  function stopGate(button) {
    if (!button) return { text: TEXT.checking, ok: null };
    if (button.getAttribute('data-installed') === 'false') return { text: TEXT.notInstalled, ok: 'false' };
    return { text: TEXT.armed, ok: 'true' };
  }

  // The whole text of the decision count as a number ("3 waiting" is not one).
  function wholeNumber(text) {
    const trimmed = String(text).trim();
    if (trimmed === '') return NaN;
    return Number(trimmed);
  }

  // "time · title · state" of an activity row's small line.
  function splitActivity(text) {
    const parts = String(text || '').split(' · ');
    return {
      time: (parts[0] || '').trim(),
      title: (parts[1] || '').trim(),
      state: (parts[2] || '').trim(),
    };
  }

  function firstCodePoint(text) {
    const first = Array.from(String(text || ''))[0];
    return first || '';
  }

  function weatherTitle(reading, lookUp = (line) => line) {
    const stale = reading.state === 'stale';
    const pattern = reading.place ? (stale ? TEXT.lastKnownAt : TEXT.outsideAt) : stale ? TEXT.lastKnown : TEXT.outside;
    const value = reading.cond ? `${reading.temp}, ${reading.cond}` : reading.temp;
    // Replaced through functions: a place name holding "$&" stays as written.
    return lookUp(pattern)
      .replace('{place}', () => reading.place)
      .replace('{reading}', () => value);
  }

  const pad2 = (n) => String(n).padStart(2, '0');
  function localStamp(date) {
    return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}T${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  }
  const dayKey = (date) => localStamp(date).slice(0, 10);

  // ---- Writes that skip what is already there ----------------------------------------

  function setText(element, text) {
    if (element && element.textContent !== text) element.textContent = text;
  }

  function setAttr(element, name, value) {
    if (!element) return;
    if (value === null || value === undefined) {
      if (element.hasAttribute(name)) element.removeAttribute(name);
    } else if (element.getAttribute(name) !== value) {
      element.setAttribute(name, value);
    }
  }

  function setHidden(element, hidden) {
    if (element && element.hidden !== hidden) element.hidden = hidden;
  }

  function setClass(element, name, on) {
    if (element && element.classList.contains(name) !== on) element.classList.toggle(name, on);
  }

  // Shown as its own view shows it: the stage may hide the whole realm meanwhile.
  const isShown = (element) => !!element && !element.hidden;

  // The rows of a board that stand for something: its empty-state line is not one.
  function realRows(list) {
    if (!list) return 0;
    return Array.from(list.children).filter((child) => !child.classList.contains('board-empty')).length;
  }

  // A copied step title: the hub model's own words for a step in the chosen language,
  // the work's own words as they are.
  function translated(line) {
    const layer = root.SelkaI18n;
    const activity = root.SelkaTodayActivity;
    if (!layer || typeof layer.t !== 'function' || !activity || typeof activity.stepTitle !== 'function') return line;
    return activity.stepTitle(line, layer.t);
  }

  // Dates and times through the page's one rule (selka-time-format.js): the chosen
  // language's locale, whatever the browser's is.
  function when(date, style) {
    const format = root.SelkaTimeFormat;
    return format && typeof format.format === 'function' ? format.format(date, style) : '';
  }

  function every(ms, block) {
    block();
    root.setInterval(block, ms);
  }

  // ---- The blocks ------------------------------------------------------------------

  function startGreeting(doc) {
    const greet = doc.getElementById('lf-greet');
    let name = '';
    let painted = null;
    let preview = false;
    try {
      preview = new URLSearchParams(root.location.search).get('preview') === 'a68';
    } catch (_) {
      preview = false;
    }

    function paint() {
      if (!greet) return;
      const words = timeWords(new Date().getHours());
      const key = `${words}\n${name}`;
      if (key === painted && greet.childElementCount > 0) return;
      painted = key;
      greet.textContent = '';
      if (name) {
        const lead = doc.createElement('span');
        lead.className = 'lf-g-s';
        lead.textContent = `${words},`;
        const owner = doc.createElement('span');
        owner.className = 'lf-g-b';
        // A person's name, not a line of the page: never translated.
        owner.setAttribute('data-i18n-skip', '');
        owner.textContent = `${name}.`;
        greet.append(lead, ' ', owner);
      } else {
        const solo = doc.createElement('span');
        solo.className = 'lf-g-b solo';
        solo.textContent = `${words}.`;
        greet.append(solo);
      }
    }

    function announce() {
      try {
        doc.dispatchEvent(new root.CustomEvent('lf-owner', { detail: name }));
      } catch (_) {
        // The chip simply keeps its last state.
      }
    }

    function settle(value) {
      name = acceptOwnerName(value) ? value : '';
      paint();
      announce();
    }

    function ask() {
      const shell = root.__SELKA_SHELL__;
      if (preview || !shell || typeof shell.invoke !== 'function') {
        name = '';
        paint();
        return;
      }
      let pending;
      try {
        pending = shell.invoke('selka_owner_display_name');
      } catch (_) {
        name = '';
        paint();
        return;
      }
      Promise.resolve(pending).then(
        (reply) => settle(reply && typeof reply === 'object' ? reply.display_name : null),
        () => settle(null)
      );
    }

    paint();
    ask();
    root.setInterval(() => {
      paint();
      ask();
    }, GREETING_MS);
  }

  function startUserChip(doc) {
    doc.addEventListener('lf-owner', (event) => {
      const chip = doc.getElementById('lf-user');
      const nameBox = doc.getElementById('lf-user-name');
      const initial = doc.getElementById('lf-user-ic');
      const name = typeof event.detail === 'string' ? event.detail : '';
      [nameBox, initial].forEach((element) => setAttr(element, 'data-i18n-skip', ''));
      setHidden(chip, !name);
      setText(nameBox, name);
      setText(initial, firstCodePoint(name).toUpperCase());
    });
  }

  function startCommunityDoors(doc) {
    doc.addEventListener('click', (event) => {
      const door = event.target && event.target.closest ? event.target.closest('[data-lf-community]') : null;
      if (!door) return;
      const link = doc.getElementById('selka-community-link');
      if (!link || link === door) return;
      event.preventDefault();
      link.click();
    });
  }

  function startGates(doc) {
    // The gates copy lines already in the page's language: a change of language copies
    // them again at once rather than showing the old language until the next tick.
    const gates = () => {
      const conn = doc.getElementById('conn');
      const manor = manorGate(conn);
      const manorValue = doc.getElementById('lf-g-manor');
      // A copy of the status line is already in the page's language and may carry the
      // Manor's own reason: not a line to look up again.
      setAttr(manorValue, 'data-i18n-skip', manor.copied ? '' : null);
      setText(manorValue, manor.text);
      setAttr(manorValue, 'data-ok', manor.ok);

      const stop = stopGate(doc.getElementById('selka-kill'));
      const stopValue = doc.getElementById('lf-g-stop');
      setText(stopValue, stop.text);
      setAttr(stopValue, 'data-ok', stop.ok);

      const summary = doc.querySelector('#routing-panel .rp-summary');
      const route = summary ? summary.textContent.trim() : '';
      const routeValue = doc.getElementById('lf-g-route');
      // The routing panel's summary is already in the page's language, part by part, and
      // carries the Manor's model names: a copy of it is not a line to look up again.
      setAttr(routeValue, 'data-i18n-skip', route ? '' : null);
      setText(routeValue, route || TEXT.notMeasured);
    };
    every(GATES_MS, gates);
    root.addEventListener('selka-language', gates);
  }

  function startDoors(doc) {
    const read = (id) => {
      const element = doc.getElementById(id);
      return element ? element.textContent : '';
    };
    const doors = () => {
      setText(doc.getElementById('lf-s-rem'), firstDigits(read('home-reminders-state')));
      setText(doc.getElementById('lf-s-todo'), firstDigits(read('home-todos-state')));
      const now = new Date();
      const date = when(now, 'date');
      const time = when(now, 'time');
      const foot = doc.getElementById('lf-foot-right');
      // The connection line may carry the Manor's own words.
      setAttr(foot, 'data-i18n-skip', '');
      setText(foot, `${TEXT.footPrefix}${read('conn').trim()} · ${date} ${time}`);
    };
    every(DOORS_MS, doors);
    // The foot copies the connection line, which the language layer has just rewritten:
    // copy it again at once rather than show the previous language until the next tick.
    root.addEventListener('selka-language', doors);
  }

  function startSearch(doc) {
    const search = () =>
      doc.dispatchEvent(new root.KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
    ['lf-search', 'lf-rail-search'].forEach((id) => {
      const button = doc.getElementById(id);
      if (button) button.addEventListener('click', search);
    });
  }

  // Dates and times come out of the engine already in the page's locale; they are not
  // lines for the language layer to look up.
  const LOCALE_FORMATTED = ['lf-time', 'lf-bar-time', 'lf-now-date', 'lf-date', 'lf-bar-date', 'lf-glance-clock', 'lf-home-day', 'selka-mini-week'];

  function startClocks(doc) {
    LOCALE_FORMATTED.forEach((id) => setAttr(doc.getElementById(id), 'data-i18n-skip', ''));
    function tick() {
      const now = new Date();
      const time = when(now, 'time');
      setText(doc.getElementById('lf-time'), time);
      setText(doc.getElementById('lf-bar-time'), time);
      setText(doc.getElementById('lf-now-time'), String(now.getDate()));
      setText(doc.getElementById('lf-now-date'), when(now, 'monthYear'));
      setText(doc.getElementById('lf-date'), when(now, 'date'));
      setText(doc.getElementById('lf-bar-date'), when(now, 'dayMonth'));
      const glance = doc.getElementById('lf-glance-clock');
      setAttr(glance, 'title', when(now, 'dateLong'));
      setAttr(glance, 'datetime', localStamp(now));
      const conn = doc.getElementById('conn');
      const line = conn ? conn.textContent.trim() : '';
      setText(doc.getElementById('lf-orb-label'), isReady(conn) ? TEXT.online : TEXT.offline);
      // A copy of the status line is already in the page's language, and may carry a
      // reason the Manor gave: it is not a line to look up again.
      const orbLine = doc.getElementById('lf-orb-line');
      setAttr(orbLine, 'data-i18n-skip', line ? '' : null);
      setText(orbLine, line || TEXT.starting);
    }
    function minute() {
      const now = new Date();
      const past = now.getSeconds() * 1000 + now.getMilliseconds();
      root.setTimeout(() => {
        tick();
        minute();
      }, MINUTE_MS - past + MINUTE_SLACK_MS);
    }
    every(CLOCK_MS, tick);
    minute();
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') tick();
    });
    // A language switch rewrites every date and time at once, not at the next tick.
    root.addEventListener('selka-language', tick);
  }

  // The glyph copied into the pill and the bubble: same drawing, no second id.
  function glyphCopy(glyph, size) {
    const copy = glyph.cloneNode(true);
    copy.removeAttribute('id');
    copy.setAttribute('width', String(size));
    copy.setAttribute('height', String(size));
    return copy;
  }

  function readWeather(doc) {
    const slot = doc.querySelector('[data-lf-weather-slot]');
    const card = slot ? slot.querySelector('.lfw-card') : null;
    const reading = { slot, on: false, state: 'off', glyph: null, temp: '', cond: '', place: '', hours: [] };
    if (!card) return reading;
    reading.on = WEATHER_ON_STATES.includes(card.getAttribute('data-lfw-state'));
    const now = card.querySelector('.lfw-now');
    const scope = now || card;
    const text = (selector) => {
      const element = scope.querySelector(selector) || card.querySelector(selector);
      return element ? element.textContent.trim() : '';
    };
    reading.glyph = scope.querySelector('svg.lfw-glyph');
    reading.temp = text('.lfw-temp');
    reading.cond = text('.lfw-cond');
    reading.place = text('.lfw-place');
    const dimmed = !!now && now.hasAttribute('data-dim');
    if (reading.glyph && reading.temp) reading.state = dimmed ? 'stale' : 'live';
    reading.hours = Array.from(card.querySelectorAll('.lfw-mini-hr'))
      .slice(0, NEXT_HOURS)
      .map((hour) => {
        const time = hour.querySelector('.lfw-mini-t');
        const value = hour.querySelector('.lfw-mini-v');
        return {
          time: time ? time.textContent.trim() : '',
          value: value ? value.textContent.trim() : '',
          glyph: hour.querySelector('svg.lfw-glyph') || hour.querySelector('svg'),
        };
      });
    return reading;
  }

  function weatherKey(reading) {
    if (reading.state === 'off') return JSON.stringify(['off', reading.on]);
    const glyph = reading.glyph;
    return JSON.stringify([
      reading.state,
      glyph.getAttribute('data-kind'),
      glyph.getAttribute('data-night'),
      reading.temp,
      reading.cond,
      reading.place,
      reading.hours.map((hour) => [hour.time, hour.value, hour.glyph ? hour.glyph.getAttribute('data-kind') : null]),
    ]);
  }

  function startWeatherPill(doc) {
    let watched = null;
    let watcher = null;
    let shownKey = null;

    function nextHoursBubble(pill) {
      let bubble = doc.getElementById('lf-glance-next');
      if (bubble) return bubble;
      bubble = doc.createElement('ol');
      bubble.id = 'lf-glance-next';
      bubble.className = 'lf-glance-next';
      bubble.setAttribute('aria-label', TEXT.nextHours);
      pill.after(bubble);
      return bubble;
    }

    function paint() {
      const pill = doc.getElementById('lf-glance-wx');
      if (!pill) return;
      const reading = readWeather(doc);
      if (reading.slot !== watched) {
        if (watcher) watcher.disconnect();
        watcher = null;
        watched = reading.slot;
        if (watched && root.MutationObserver) {
          watcher = new root.MutationObserver(paint);
          watcher.observe(watched, {
            childList: true,
            subtree: true,
            characterData: true,
            attributes: true,
            attributeFilter: ['data-lfw-state', 'data-dim', 'data-kind', 'data-night'],
          });
        }
      }
      const key = weatherKey(reading);
      if (key === shownKey && pill.getAttribute('data-wx') === reading.state) return;
      shownKey = key;
      setAttr(pill, 'data-wx', reading.state);
      const icon = doc.getElementById('lf-glance-ic');
      if (icon) icon.textContent = '';
      const temp = doc.getElementById('lf-glance-temp');
      const cond = doc.getElementById('lf-glance-cond');

      if (reading.state === 'off') {
        [temp, cond].forEach((element) => setAttr(element, 'data-i18n-skip', null));
        setText(temp, reading.on ? TEXT.noReading : TEXT.weatherOff);
        setText(cond, '');
        setHidden(doc.getElementById('lf-glance-next'), true);
        setAttr(pill, 'data-i18n-composed', null);
        setAttr(pill, 'title', reading.on ? TEXT.onTitle : TEXT.offTitle);
        return;
      }

      if (icon) icon.append(glyphCopy(reading.glyph, 24));
      const bubble = nextHoursBubble(pill);
      bubble.textContent = '';
      for (const hour of reading.hours) {
        const item = doc.createElement('li');
        // The hours and readings are the weather service's, not lines of the page.
        item.setAttribute('data-i18n-skip', '');
        const time = doc.createElement('span');
        time.textContent = hour.time;
        item.append(time);
        if (hour.glyph) {
          const glyph = glyphCopy(hour.glyph, 16);
          glyph.setAttribute('aria-hidden', 'true');
          item.append(glyph);
        }
        const value = doc.createElement('b');
        value.textContent = hour.value;
        item.append(value);
        bubble.append(item);
      }
      setHidden(bubble, reading.hours.length === 0);
      setAttr(bubble, 'data-wx', reading.state);
      // Readings and place names come from the weather service, not the page's lines.
      [temp, cond].forEach((element) => setAttr(element, 'data-i18n-skip', ''));
      setText(temp, reading.temp);
      setText(cond, reading.cond);
      setAttr(pill, 'data-i18n-composed', '');
      const i18n = root.SelkaI18n;
      setAttr(pill, 'title', weatherTitle(reading, i18n && typeof i18n.t === 'function' ? i18n.t : undefined));
    }

    every(WEATHER_MS, paint);
    // A composed title is written again in the new language.
    root.addEventListener('selka-language', () => {
      shownKey = null;
      paint();
    });
  }

  function startInbox(doc) {
    const badgeShown = () => {
      const badge = doc.getElementById('lf-inbox-n');
      return !!badge && !badge.hidden;
    };
    const inbox = doc.getElementById('lf-inbox');
    if (inbox) {
      inbox.addEventListener('click', () => {
        // Without a decision column on show (nothing waits), the rail's own "Needs you"
        // list is where decisions arrive: the click goes there and says so by focus.
        const drawn = (element) => !!element && element.getClientRects().length > 0;
        const shown = Array.from(doc.querySelectorAll('.nr-needs-head, #decision-pane h2, .nr-needs')).filter(drawn);
        const list = doc.getElementById('rail-needs-you');
        const target = shown[0] || (drawn(list) ? list : null);
        if (!target) return;
        target.scrollIntoView({ block: 'center' });
        if (target === list) {
          if (!list.hasAttribute('tabindex')) list.setAttribute('tabindex', '-1');
          list.focus({ preventScroll: true });
        }
        const column = doc.querySelector('.nr-needs');
        if (column && !column.classList.contains('is-open')) {
          const head = column.querySelector('.nr-needs-head') || doc.querySelector('.nr-needs-head');
          if (head) head.click();
        }
      });
    }
    every(INBOX_MS, () => {
      const badge = doc.getElementById('lf-inbox-n');
      const count = doc.getElementById('today-needs-count');
      const digits = isShown(count) ? (/\d+/.exec(count.textContent) || [''])[0] : '';
      const show = digits !== '' && !/^0+$/.test(digits);
      setText(badge, show ? digits : '');
      setHidden(badge, !show);
    });
    const bell = doc.getElementById('lf-bell');
    if (bell) bell.addEventListener('click', () => inbox && inbox.click());
    every(MIRROR_MS, () => setHidden(doc.getElementById('lf-bell-dot'), !badgeShown()));
  }

  function startRecent(doc) {
    let storedKey = null;
    const recent = () => {
      const list = doc.getElementById('lf-recent-list');
      if (!list) return;
      const rows = Array.from(doc.querySelectorAll('#today-activity-rows li')).slice(0, RECENT_ROWS);
      // The language is part of the key: a switch copies the rows again in the new one.
      const language = root.SelkaI18n ? root.SelkaI18n.language : '';
      const key = [language, ...rows.map((row) => row.textContent)].join('|');
      if (key === storedKey) return;
      storedKey = key;
      list.textContent = '';
      setHidden(list, rows.length === 0);
      for (const row of rows) {
        const small = row.querySelector('small');
        const bold = row.querySelector('b, strong');
        const parts = splitActivity(small ? small.textContent : '');
        const item = doc.createElement('li');
        const icon = doc.createElement('span');
        icon.className = 'ic';
        icon.setAttribute('data-i18n-skip', '');
        icon.textContent = firstCodePoint(parts.title) || '•';
        const text = doc.createElement('span');
        text.className = 'tx';
        const lead = doc.createElement('b');
        lead.textContent = bold ? bold.textContent : '';
        const title = doc.createElement('small');
        // Copied activity titles are the work's own words, or one of the page's own
        // lines for a step ("Approval refused"), which is shown in the chosen language.
        title.setAttribute('data-i18n-skip', '');
        title.textContent = translated(parts.title);
        text.append(lead, title);
        const time = doc.createElement('span');
        time.className = 'tm';
        // A time as the chosen language writes it (Hindi keeps "am" and "pm").
        time.setAttribute('data-i18n-skip', '');
        time.textContent = parts.time;
        const chip = doc.createElement('span');
        chip.className = 'chip';
        chip.textContent = parts.state.toLowerCase();
        chip.setAttribute('data-state', parts.state.toLowerCase());
        item.append(icon, text, time, chip);
        list.append(item);
      }
    };
    every(MIRROR_MS, recent);
    // The copied step titles follow a language switch at once.
    root.addEventListener('selka-language', recent);
    const all = doc.getElementById('lf-activity-all');
    if (all) {
      all.addEventListener('click', () => {
        const activity = doc.querySelector('.today-activity');
        if (activity) activity.scrollIntoView({ block: 'start' });
      });
    }
  }

  function startTabSwitch(doc) {
    doc.addEventListener('keydown', (event) => {
      if (!event.ctrlKey || !event.altKey || event.shiftKey || (event.key !== 't' && event.key !== 'T')) return;
      event.preventDefault();
      const rootElement = doc.documentElement;
      if (rootElement.hasAttribute('data-lf-tabs')) rootElement.removeAttribute('data-lf-tabs');
      else rootElement.setAttribute('data-lf-tabs', 'show');
    });
  }

  function startHomeFacts(doc) {
    const facts = () => {
      const now = new Date();
      const calendarView = typeof root.SelkaCalendar !== 'undefined';
      if (!calendarView) paintWeekStrip(doc, now);
      setText(doc.getElementById('lf-home-day'), when(now, 'weekday'));

      const count = doc.getElementById('today-needs-count');
      let needs;
      if (isShown(count)) needs = wholeNumber(count.textContent);
      else if (isShown(doc.getElementById('today-needs-clear'))) needs = 0;
      else needs = realRows(doc.getElementById('today-needs'));
      const needsText = Number.isFinite(needs) ? String(needs) : '0';
      setText(doc.getElementById('selka-home-needs-number'), needsText);
      setText(doc.getElementById('selka-fact-needs'), needsText);
      setText(doc.getElementById('selka-fact-done'), String(realRows(doc.getElementById('today-completed'))));
      const waiting = ['today-home', 'today-work', 'today-life'].reduce((sum, id) => sum + realRows(doc.getElementById(id)), 0);
      setText(doc.getElementById('selka-fact-waiting'), String(waiting));

      if (!calendarView) paintNextLabel(doc);
    };
    every(MIRROR_MS, facts);
    root.addEventListener('selka-language', facts);
  }

  function paintWeekStrip(doc, now) {
    const strip = doc.getElementById('selka-mini-week');
    if (!strip) return;
    // The day names are in the chosen language: a switch draws the strip again.
    const today = `${dayKey(now)} ${root.SelkaTimeFormat ? root.SelkaTimeFormat.locale() : ''}`;
    if (strip.getAttribute('data-lf-day') === today) return;
    strip.setAttribute('data-lf-day', today);
    strip.textContent = '';
    for (let offset = -3; offset <= 3; offset += 1) {
      const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset);
      const pill = doc.createElement('span');
      pill.className = offset === 0 ? 'day-pill active' : 'day-pill';
      const name = doc.createElement('span');
      name.textContent = when(day, 'weekdayShort');
      const number = doc.createElement('b');
      number.textContent = String(day.getDate());
      pill.append(name, number);
      strip.append(pill);
    }
  }

  function paintNextLabel(doc) {
    const list = doc.getElementById('today-coming-up');
    const empty = realRows(list) === 0;
    setText(doc.getElementById('selka-next-label'), empty ? TEXT.nextNone : TEXT.nextVerified);
    const card = doc.getElementById('selka-calendar-card');
    setClass(card, 'is-empty', empty);
    setAttr(card, 'data-state', empty ? 'empty' : 'populated');
    if (!empty || !list) return;
    let line = list.querySelector('.board-empty');
    if (!line) {
      line = doc.createElement('p');
      line.className = 'board-empty';
      list.append(line);
    }
    setText(line, TEXT.nothingScheduled);
  }

  function start() {
    const doc = root.document;
    const blocks = [
      startUserChip,
      startGreeting,
      startCommunityDoors,
      startGates,
      startDoors,
      startSearch,
      startClocks,
      startWeatherPill,
      startInbox,
      startRecent,
      startTabSwitch,
      startHomeFacts,
    ];
    // One block failing leaves the others running.
    for (const block of blocks) {
      try {
        block(doc);
      } catch (_) {
        // Nothing is reported: the chrome keeps its placeholders.
      }
    }
  }

  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = { acceptOwnerName, timeWords, firstDigits, manorGate, splitActivity, weatherTitle, localStamp };
  }
  const doc = root.document;
  if (doc && typeof doc.addEventListener === 'function' && doc.getElementById) {
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }
})(typeof window !== 'undefined' ? window : globalThis);
