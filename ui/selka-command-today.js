// The Today command overview: read-only cards of what the window's admitted sources say
// about the owner's day, the machines and the programs. Nothing here is measured or
// estimated: a source that is not connected reads as not connected, a program's state
// is only what a record says of it, and no completion percentage is ever drawn.
(function (root) {
  'use strict';

  const PRODUCTS = Object.freeze([
    'Lumenfold',
    'OrminPostwell',
    'OrminTillmere',
    'Unit0907',
    'OrminCorvel',
    'Verdane P0',
    'Harborage',
    'OrminFennick/KB',
  ]);

  const MAX_FLEET = 12;
  const MIN_FLEET_SLOTS = 9;
  const MAX_PROJECTS = 4;
  const MAX_FRESHNESS_SECONDS = 86400;
  const EARLIEST_STAMP_MS = 946684800000;
  const TEXT_MAX = 140;
  const STATUS = 'SOURCE OBSERVATIONS · NOT INDEPENDENTLY VERIFIED';
  const RECORDED = 'RECORDED · NOT VERIFIED';
  const UNAVAILABLE = 'UNAVAILABLE';

  const REASON = Object.freeze({
    OBSERVED: 'Source observation only · independent verification not proven.',
    STALE: 'Historical source observation; obtain a fresh reading.',
    UNAVAILABLE: 'Source identity, observation time or freshness is unavailable.',
    desktop: 'Native observation only. This does not prove health of the fleet or encryption.',
    fixture: 'Illustrative local-only data, not telemetry.',
    slot: 'No authorized node identity or observation.',
  });

  // ---- Pure projection ---------------------------------------------------------------

  function bounded(value, max = TEXT_MAX) {
    if (typeof value !== 'string') return '';
    return value.replace(/[\u0000-\u001f\u007f]/g, '').slice(0, max);
  }

  function percent(value) {
    return typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= 100 ? value : null;
  }

  function stamp(ms) {
    if (!Number.isSafeInteger(ms) || ms < EARLIEST_STAMP_MS) return null;
    const date = new Date(ms);
    return Number.isNaN(date.getTime()) ? null : date.toISOString();
  }

  const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2}))$/;

  // The written date must exist: engines disagree on how leniently they parse one
  // that does not, so it is checked before parsing.
  function rfc3339Millis(text) {
    if (typeof text !== 'string') return null;
    const m = RFC3339.exec(text);
    if (!m) return null;
    const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
    const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth) return null;
    if (hour > 23 || minute > 59 || second > 59) return null;
    if (m[9] !== undefined && (Number(m[9]) > 23 || Number(m[10]) > 59)) return null;
    const ms = Date.parse(text);
    return Number.isFinite(ms) ? ms : null;
  }

  function freshnessLimit(value) {
    return typeof value === 'number' && Number.isFinite(value) && value > 0 && value <= MAX_FRESHNESS_SECONDS ? value : null;
  }

  function noReadings() {
    return { CPU: null, RAM: null, Disk: null };
  }

  function fleetSource(input, now) {
    if (!input || typeof input !== 'object' || !Array.isArray(input.fleet) || input.fleet.length > MAX_FLEET) return [];
    const limit = freshnessLimit(input.freshness_limit_seconds);
    const rows = input.fleet.map((row) => (row && typeof row === 'object' ? row : {}));
    const ids = rows.map((row) => bounded(row.id, 80).trim());
    return rows.map((row, index) => {
      const id = ids[index];
      const inspectable = id !== '' && ids.indexOf(id) === ids.lastIndexOf(id);
      const source = bounded(row.source, TEXT_MAX).trim();
      const parsed = rfc3339Millis(row.observed_at);
      const time = parsed !== null && parsed >= 0 && parsed <= now ? parsed : null;
      const bound = inspectable && source !== '' && time !== null && limit !== null;
      const fresh = bound && now - time <= limit * 1000;
      let state = UNAVAILABLE;
      if (bound && row.state === 'OBSERVED' && fresh) state = 'OBSERVED';
      else if (bound && (row.state === 'OBSERVED' || row.state === 'STALE')) state = 'STALE';
      const read = state !== UNAVAILABLE;
      return {
        id,
        inspectable,
        name: bounded(row.name, 100) || `Node ${index + 1}`,
        source: source || 'Source unbound',
        observedAt: time === null ? null : new Date(time).toISOString(),
        state,
        reason: REASON[state],
        readings: read
          ? { CPU: percent(row.cpu_busy_percent), RAM: percent(row.memory_used_percent), Disk: percent(row.root_disk_used_percent) }
          : noReadings(),
      };
    });
  }

  function desktopSource(projection) {
    if (!projection || typeof projection !== 'object' || projection.available !== true) return null;
    const memory = projection.memory && typeof projection.memory === 'object' ? projection.memory : null;
    const ram =
      memory && typeof memory.totalBytes === 'number' && memory.totalBytes > 0 && typeof memory.usedBytes === 'number'
        ? percent((memory.usedBytes / memory.totalBytes) * 100)
        : null;
    return {
      id: 'local-desktop',
      inspectable: true,
      name: 'This machine',
      source: 'Admitted native Desktop OS reader',
      observedAt: stamp(projection.observedAt),
      state: 'OBSERVED',
      reason: REASON.desktop,
      readings: { CPU: percent(projection.cpuPercent), RAM: ram, Disk: null },
    };
  }

  // Case, spacing and punctuation do not make a record name another program.
  function normaliseTitle(text) {
    return bounded(text, 120).toLowerCase().replace(/[^a-z0-9]/g, '');
  }

  function projectRecords(projection) {
    if (!projection || typeof projection !== 'object' || projection.available !== true) return null;
    const records = Array.isArray(projection.projects) ? projection.projects : [];
    return records
      .filter((record) => record && typeof record === 'object' && typeof record.title === 'string' && record.title !== '')
      .slice(0, MAX_PROJECTS);
  }

  function programRows(records) {
    return PRODUCTS.map((name) => {
      const key = normaliseTitle(name);
      let best = null;
      for (const record of records || []) {
        if (normaliseTitle(record.title) !== key || typeof record.updatedAt !== 'number' || !Number.isFinite(record.updatedAt)) continue;
        if (!best || record.updatedAt > best.updatedAt) best = record;
      }
      if (!best) return { name, source: null, state: UNAVAILABLE, updatedAt: null, status: null, percent: null };
      return {
        name,
        source: bounded(best.source, 130) || null,
        state: RECORDED,
        updatedAt: stamp(best.updatedAt),
        status: bounded(best.status, 75) || null,
        percent: null,
      };
    });
  }

  function callProjection(fn, ...args) {
    if (typeof fn !== 'function') return null;
    try {
      return fn(...args);
    } catch (_) {
      return null;
    }
  }

  function project(sources, now) {
    const given = sources && typeof sources === 'object' ? sources : {};
    const desktop = desktopSource(callProjection(given.projectDesktop, given.desktop, now));
    const fleet = fleetSource(given.fleet, now);
    let nodes = fleet.length > 0 ? fleet : desktop ? [desktop] : [];
    const fixture = given.fixture === true;
    if (fixture) {
      nodes = nodes.map((node) =>
        Object.assign({}, node, { state: 'FIXTURE', source: 'SYNTHETIC FIXTURE · NOT A MACHINE READING', reason: REASON.fixture })
      );
    }
    const records = projectRecords(callProjection(given.projectProjects, given.projects));
    const productRows = programRows(records);
    return {
      nodes,
      productRows,
      knownCount: fixture ? null : nodes.length,
      observedCount: fixture ? null : nodes.filter((node) => node.state === 'OBSERVED').length,
      verifiedHealthy: null,
      mailCount: null,
      accountBalance: null,
      familyCount: null,
      calendarCount: null,
      status: STATUS,
    };
  }

  // ---- The view ----------------------------------------------------------------------

  const TODAY_CARDS = [
    ['Your day', 'Use the existing native calendar; no private events are copied here.', 'LOCAL · NOT CONNECTED', 'calendar'],
    ['Ormin Postwell', 'Unread and urgent counts unavailable in this projection.', 'NOT CONNECTED', 'mail'],
    ['Money snapshot', 'Accounts and balances require separate explicit consent.', 'WITHHELD', 'money'],
    ['Family & life', 'Family commitments stay in the private local room.', 'PRIVATE', 'family'],
  ];
  const SECTIONS = [
    ['TODAY', 'PERSONAL / LOCAL ONLY', 'stc-today-grid'],
    ['BREAKDOWN', 'SOURCE COVERAGE', 'stc-breakdown-grid'],
    ['NORROWMERE', 'HARDWARE · NETWORK · SOFTWARE', 'stc-fleet-grid'],
    ['PROGRAMS', 'BUILD STATES · NO INVENTED PERCENTAGES', 'stc-build-grid'],
  ];
  const EVIDENCE_ROWS = ['State', 'Source', 'Observed', 'Reason', 'CPU', 'RAM', 'Disk'];
  const DESTINATIONS = ['mail', 'money', 'family'];
  const PREPARED = 'Question prepared; review before sending.';

  const mounts = new WeakMap();

  function el(doc, tag, className, text) {
    const element = doc.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  // Words that come from a source, not from the page.
  function sourceText(doc, tag, className, text) {
    const element = el(doc, tag, className, text);
    element.setAttribute('data-i18n-skip', '');
    return element;
  }

  const reading = (value, none) => (value === null ? none : `${value.toFixed(1)}%`);

  function breakdownCards(projection) {
    // A matched program row exists only when a board was supplied.
    const recorded = projection.productRows.some((row) => row.state === RECORDED);
    // No source of this overview knows the mail accounts: their state is unavailable
    // here, never "Not connected" while an account may be connected and hold mail.
    return [
      ['INBOX BY SENDER', [['Unread', 'Unavailable'], ['Urgent', 'Unavailable'], ['Mail account', 'Unavailable']]],
      ['HOLDINGS', [['Balance', 'Withheld'], ['Valuation', 'Unavailable'], ['Source', 'Owner consent required']]],
      ['PERSONAL PRIORITIES', [['Family', 'Local only'], ['Tasks', 'Not admitted'], ['Calendar', 'Open native view']]],
      ['WEEK AHEAD', [['Commitments', 'Not admitted'], ['Project records', recorded ? 'Some recorded, unverified' : 'Unavailable'], ['Completion', 'No denominators']]],
    ];
  }

  function todayCard(doc, title, value, detail, scope, action) {
    const card = el(doc, 'article', 'stc-card');
    card.append(el(doc, 'span', 'stc-label', title), el(doc, 'strong', 'stc-value', value), el(doc, 'p', 'stc-meta', detail), el(doc, 'span', 'stc-status', scope));
    const button = el(doc, 'button', 'stc-action', `Open ${title}`);
    button.type = 'button';
    button.setAttribute('data-action', action);
    card.append(button);
    return card;
  }

  function fleetCard(doc, node) {
    const card = el(doc, 'article', 'stc-fleet-card');
    card.setAttribute('data-state', node.state);
    const head = el(doc, 'div', 'stc-fleet-head');
    // A fleet node's name is the source's; the slots and this machine are the page's.
    const ownName = node.slot || node.id === 'local-desktop';
    const name = ownName ? el(doc, 'strong', '', node.name) : sourceText(doc, 'strong', '', node.name);
    head.append(name, el(doc, 'span', 'stc-mini-pill', node.state));
    card.append(head);
    for (const label of ['CPU', 'RAM', 'Disk']) {
      const value = node.readings[label];
      const meter = el(doc, 'div', 'stc-meter');
      const track = el(doc, 'span', 'stc-meter-track');
      const fill = el(doc, 'i');
      fill.style.width = `${value === null ? 0 : value}%`;
      track.append(fill);
      meter.append(el(doc, 'span', '', label), el(doc, 'b', '', reading(value, '—')), track);
      card.append(meter);
    }
    if (node.inspectable) {
      const inspect = el(doc, 'button', 'stc-inspect', 'Inspect evidence');
      inspect.type = 'button';
      inspect.setAttribute('data-inspect', node.id);
      card.append(inspect);
    } else {
      card.append(el(doc, 'p', 'stc-muted', node.reason));
    }
    return card;
  }

  function buildCard(doc, row) {
    const card = el(doc, 'article', 'stc-build-card');
    const ring = el(doc, 'span', 'stc-ring', '—');
    ring.setAttribute('role', 'img');
    ring.setAttribute('aria-label', 'Completion percentage unavailable');
    card.append(ring, sourceText(doc, 'strong', 'stc-build-name', row.name), el(doc, 'span', 'stc-muted', row.state));
    if (row.state === RECORDED && row.status) {
      const status = el(doc, 'p', 'stc-build-status', 'Recorded state: ');
      status.append(sourceText(doc, 'span', '', row.status));
      card.append(status);
    }
    return card;
  }

  function questionText(node, values) {
    return [
      'Explain this read-only source observation and suggest what to check next. Do not execute changes.',
      `Node: ${node.name}`,
      `State: ${node.state} (unverified)`,
      `Source: ${node.source}`,
      `Observed: ${node.observedAt || 'unavailable'}`,
      `CPU: ${values.CPU}`,
      `RAM: ${values.RAM}`,
      `Disk: ${values.Disk}`,
    ].join('\n');
  }

  // A question that changes under the owner's selection keeps it: a whole selection
  // stays whole, any other stays where it was as far as the new text reaches.
  function replaceKeepingSelection(box, text) {
    if (box.value === text) return;
    const focused = box.ownerDocument.activeElement === box;
    const whole = box.selectionStart === 0 && box.selectionEnd === box.value.length;
    const start = box.selectionStart;
    const end = box.selectionEnd;
    box.value = text;
    if (!focused) return;
    if (whole) box.setSelectionRange(0, text.length);
    else box.setSelectionRange(Math.min(start, text.length), Math.min(end, text.length));
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function mount(doc, options) {
    if (!doc || typeof doc.createElement !== 'function') return null;
    const given = options && typeof options === 'object' ? options : {};
    const host = given.host;
    if (!host || typeof host.append !== 'function') return null;
    if (mounts.has(doc)) return mounts.get(doc);
    const hooks = given.hooks && typeof given.hooks === 'object' ? given.hooks : {};
    const state = { desktop: null, projects: null, fleet: null, selected: null, lastJson: null, projection: null };

    const section = el(doc, 'section', 'stc-command');
    section.id = 'selka-command-today';
    section.setAttribute('aria-label', 'Selka Today command overview');
    const head = el(doc, 'header', 'stc-head');
    head.append(el(doc, 'h2', 'stc-title', 'SELKA / TODAY · COMMAND'), el(doc, 'span', 'stc-small-pill', 'READ ONLY · SOURCE STATES'));
    section.append(head, el(doc, 'p', 'stc-note', 'Native Selka · source-backed observations. Missing or private records are never fabricated.'));
    const grids = {};
    for (const [title, description, gridClass] of SECTIONS) {
      const part = el(doc, 'section', 'stc-section');
      const titleRow = el(doc, 'div', 'stc-section-title');
      titleRow.append(el(doc, 'h2', '', title), el(doc, 'span', 'stc-section-desc', description));
      grids[gridClass] = el(doc, 'div', gridClass);
      part.append(titleRow, grids[gridClass]);
      section.append(part);
    }
    section.append(el(doc, 'p', 'stc-truth', 'LOCAL SELKA · NO NEW CONNECTORS · NO VERIFIED HEALTH WITHOUT RECEIPTS'));
    const dock = el(doc, 'section', 'stc-evidence-dock');
    dock.setAttribute('role', 'region');
    dock.setAttribute('aria-label', 'Selected source evidence');
    dock.hidden = true;
    section.append(dock);
    let dockParts = null;

    const after = given.after;
    const anchor = given.anchor;
    if (after && after !== host && host.contains(after)) after.after(section);
    else if (anchor && anchor !== host && host.contains(anchor)) anchor.before(section);
    else host.prepend(section);

    function buildDock() {
      if (dockParts) return dockParts;
      const dockHead = el(doc, 'div', 'stc-dock-head');
      const heading = el(doc, 'h3', '');
      const close = el(doc, 'button', 'stc-close', '×');
      close.type = 'button';
      close.setAttribute('aria-label', 'Close source evidence');
      dockHead.append(heading, close);
      const rows = {};
      const list = el(doc, 'dl', 'stc-evidence');
      for (const label of EVIDENCE_ROWS) {
        const row = el(doc, 'div', 'stc-evidence-row');
        rows[label] = el(doc, 'dd', '');
        row.append(el(doc, 'dt', '', label), rows[label]);
        list.append(row);
      }
      const question = el(doc, 'textarea', 'stc-question');
      question.readOnly = true;
      question.rows = 8;
      question.setAttribute('aria-label', 'Read-only source explanation question');
      question.setAttribute('data-i18n-skip', '');
      const prepare = el(doc, 'button', 'stc-prepare', 'Prepare question for Selka');
      prepare.type = 'button';
      const status = el(doc, 'p', 'stc-dock-status', 'Review the draft before pressing Send. No actions are performed.');
      status.setAttribute('role', 'status');
      dock.append(dockHead, list, question, prepare, status);
      dockParts = { heading, close, rows, question, prepare, status };
      return dockParts;
    }

    function selectedNode() {
      if (state.selected === null || !state.projection) return null;
      return state.projection.nodes.find((node) => node.inspectable && node.id === state.selected) || null;
    }

    function closeDock() {
      state.selected = null;
      dock.hidden = true;
      if (dockParts) {
        setText(dockParts.heading, '');
        for (const label of EVIDENCE_ROWS) setText(dockParts.rows[label], '');
        dockParts.question.value = '';
      }
    }

    function refreshDock() {
      if (state.selected === null) return;
      const node = selectedNode();
      if (!node) {
        closeDock();
        return;
      }
      const parts = buildDock();
      const values = {
        CPU: reading(node.readings.CPU, 'unavailable'),
        RAM: reading(node.readings.RAM, 'unavailable'),
        Disk: reading(node.readings.Disk, 'unavailable'),
      };
      setText(parts.heading, `Evidence · ${node.name}`);
      parts.heading.setAttribute('data-i18n-skip', '');
      const shown = {
        State: `${node.state} · NOT INDEPENDENTLY VERIFIED`,
        Source: node.source,
        Observed: node.observedAt || 'unavailable',
        Reason: node.reason,
        CPU: values.CPU,
        RAM: values.RAM,
        Disk: values.Disk,
      };
      for (const label of EVIDENCE_ROWS) setText(parts.rows[label], shown[label]);
      // The source's own words stay as the source wrote them.
      parts.rows.Source.setAttribute('data-i18n-skip', '');
      replaceKeepingSelection(parts.question, questionText(node, values));
      if (dock.hidden) dock.hidden = false;
    }

    function rememberFocus() {
      const active = doc.activeElement;
      if (!active || !section.contains(active) || dock.contains(active)) return null;
      if (active.hasAttribute('data-inspect')) return `[data-inspect="${CSS.escape(active.getAttribute('data-inspect'))}"]`;
      if (active.hasAttribute('data-action')) return `[data-action="${CSS.escape(active.getAttribute('data-action'))}"]`;
      return null;
    }

    function rebuild(projection) {
      const nodes = projection.nodes;
      const hasNodes = nodes.length > 0;
      const fleetValue = hasNodes && projection.knownCount !== null ? `${projection.observedCount} / ${projection.knownCount}` : '—';
      const fleetDetail = hasNodes ? 'Source observations · not independently verified.' : 'Fleet registry is not connected.';
      const today = grids['stc-today-grid'];
      today.textContent = '';
      for (const [title, detail, scope, action] of TODAY_CARDS) today.append(todayCard(doc, title, '—', detail, scope, action));
      today.append(todayCard(doc, 'Fleet', fleetValue, fleetDetail, 'HEALTH NOT VERIFIED', 'systems'));

      const breakdown = grids['stc-breakdown-grid'];
      breakdown.textContent = '';
      for (const [title, rows] of breakdownCards(projection)) {
        const card = el(doc, 'article', 'stc-breakdown-card');
        card.append(el(doc, 'h3', 'stc-label', title));
        for (const [label, answer] of rows) {
          const row = el(doc, 'div', 'stc-detail-row');
          row.append(el(doc, 'span', '', label), el(doc, 'b', '', answer));
          card.append(row);
        }
        breakdown.append(card);
      }

      const fleet = grids['stc-fleet-grid'];
      fleet.textContent = '';
      const slots = Math.max(MIN_FLEET_SLOTS, nodes.length);
      for (let i = 0; i < slots; i += 1) {
        const node = nodes[i] || {
          slot: true,
          inspectable: false,
          name: `Registry slot ${String(i + 1).padStart(2, '0')}`,
          state: UNAVAILABLE,
          reason: REASON.slot,
          readings: noReadings(),
        };
        fleet.append(fleetCard(doc, node));
      }

      const build = grids['stc-build-grid'];
      build.textContent = '';
      for (const row of projection.productRows) build.append(buildCard(doc, row));
    }

    function render() {
      const projection = project(
        {
          desktop: state.desktop,
          projects: state.projects,
          fleet: state.fleet,
          projectDesktop: given.projectDesktop,
          projectProjects: given.projectProjects,
          fixture: hooks.fixture === true,
        },
        Date.now()
      );
      state.projection = projection;
      const json = JSON.stringify(projection);
      if (json !== state.lastJson) {
        state.lastJson = json;
        const focus = rememberFocus();
        rebuild(projection);
        if (focus) {
          const again = section.querySelector(focus);
          if (again) again.focus({ preventScroll: true });
        }
      }
      refreshDock();
    }

    function scrollToCentre(target) {
      if (target) target.scrollIntoView({ block: 'center' });
    }

    function runAction(action) {
      if (action === 'calendar') scrollToCentre(doc.getElementById('selka-calendar-card'));
      else if (action === 'systems') scrollToCentre(doc.querySelector('#selka-home-intelligence .shi-systems'));
      else if (DESTINATIONS.includes(action) && typeof hooks.openDestination === 'function') hooks.openDestination(action);
    }

    function inspectButton(id) {
      return Array.from(section.querySelectorAll('[data-inspect]')).find((button) => button.getAttribute('data-inspect') === id) || null;
    }

    function closeAndReturn() {
      const id = state.selected;
      closeDock();
      const button = id === null ? null : inspectButton(id);
      if (button) button.focus({ preventScroll: true });
    }

    function prepareQuestion() {
      const parts = buildDock();
      let answer = null;
      if (typeof hooks.prepareQuestion === 'function') answer = hooks.prepareQuestion(parts.question.value);
      const notice = answer && typeof answer === 'object' && typeof answer.notice === 'string' && answer.notice ? answer.notice : PREPARED;
      setText(parts.status, notice);
    }

    function onClick(event) {
      const button = event.target && event.target.closest ? event.target.closest('button') : null;
      if (!button || !section.contains(button)) return;
      if (button.hasAttribute('data-action')) runAction(button.getAttribute('data-action'));
      else if (button.hasAttribute('data-inspect')) {
        state.selected = button.getAttribute('data-inspect');
        render();
        if (dockParts && !dock.hidden) dockParts.close.focus({ preventScroll: true });
      } else if (dockParts && button === dockParts.close) closeAndReturn();
      else if (dockParts && button === dockParts.prepare) prepareQuestion();
    }

    function onKey(event) {
      if (event.key !== 'Escape' || state.selected === null) return;
      event.preventDefault();
      closeAndReturn();
    }

    section.addEventListener('click', onClick);
    doc.addEventListener('keydown', onKey);

    const handle = Object.freeze({
      root: section,
      updateDesktop(raw) {
        state.desktop = raw;
        render();
      },
      updateProjects(board) {
        state.projects = board;
        render();
      },
      updateFleet(input) {
        state.fleet = input;
        render();
      },
      refresh: render,
      destroy() {
        section.removeEventListener('click', onClick);
        doc.removeEventListener('keydown', onKey);
        section.remove();
        mounts.delete(doc);
      },
    });
    mounts.set(doc, handle);
    render();
    return handle;
  }

  const api = Object.freeze({ project, fleetSource, desktopSource, mount, PRODUCTS });
  root.SelkaCommandToday = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
