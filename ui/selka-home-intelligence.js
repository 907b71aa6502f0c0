// "Your connected world" on the Today view: this desktop's systems readings, the Build
// Wall of recorded projects, doors to the private life destinations and the
// data-protection statement. Each part shows only what an admitted source supplied; a
// missing, stale or malformed source is said to be unavailable, never guessed or shown
// in part. The Today command overview is mounted beside the panel and fed the same data.
//
// No native command of this system supplies host readings or an encryption root, so the
// systems readings and the protection lines show their unavailable texts until a source
// is pushed through `updateDesktop` or `updateProtection`.
(function (root) {
  'use strict';

  const READING_SCHEMA = 'ormin.selka.host-readings.v1';
  const FRESHNESS_LIMIT_MS = 15000;
  const REPAINT_MS = 1000;
  const MAX_INTERFACES = 32;
  const INTERFACE_NAME_MAX = 64;
  const OPERSTATES = new Set(['up', 'down', 'unknown', 'dormant', 'notpresent', 'lowerlayerdown', 'testing']);
  const MAX_RECENT_WORK = 4;
  const DEFAULT_TEXT_MAX = 240;
  const PROJECT_TEXT_MAX = Object.freeze({ id: 160, title: 500, status: 80, source: 160, freshness: 80 });
  const GIB = 2 ** 30;

  const TEXT = Object.freeze({
    title: 'Your connected world',
    intro: 'Verified readings and recorded work. Missing sources stay unavailable.',
    systems: 'Systems · this desktop',
    buildWall: 'Build Wall',
    life: 'Life Streams',
    protection: 'Data protection',
    sourcePrefix: 'Source · Desktop OS · ',
    desktopUnavailable: 'Desktop readings unavailable. Waiting for a fresh native source.',
    evidencePrefix: 'Desktop OS observation · ',
    evidenceSuffix: ' · freshness limit 15 seconds. Local measurements do not establish fleet health.',
    evidenceNone: 'No fresh native observation. Missing measurements are unavailable.',
    evidenceTitle: 'Source details & Selka context',
    explain: 'Explain these readings with Selka',
    sourceUnavailable: 'Source unavailable',
    networkNote: 'Local interface link state and byte counters. Internet reachability is not measured.',
    unavailable: 'Unavailable',
    networkUnavailable: 'Local network readings unavailable.',
    noInterfaces: 'No interfaces in the supplied local reading.',
    networkCaption: 'Local network interfaces',
    notMeasured: 'Not measured',
    freshUnavailable: 'Fresh desktop readings are unavailable.',
    conversationUnavailable: 'Conversation unavailable.',
    questionPrepared: 'Question prepared. Review it before sending.',
    noProjects: 'No verified projects in the supplied source.',
    projectsUnavailable: 'Project source unavailable.',
    statePrefix: 'State · ',
    sourceLinePrefix: 'Source · ',
    projectNote: 'Progress not supplied. Next move not supplied.',
    openProject: 'Open project · ',
    lifeNote: 'Feeds unavailable. Open a destination for its authorized source.',
    rootReported: 'Encryption root reported by Manor. Storage coverage is not independently verified.',
    rootNotVerified: 'Encryption status not verified.',
    vaultPrefix: 'Vault · ',
    vaultSuffix: ' (reported by Manor)',
    vaultUnavailable: 'Vault lock status unavailable.',
    protectionNote:
      'Password loss has no guaranteed recovery. Lost data files without a usable backup mean starting from scratch; recovering a password cannot restore missing files. An optional paid local attempt requires an owner-created support ticket, explicit consent, and scope and cost agreed first.',
  });
  const SCOPES = Object.freeze(['Gateway', 'DNS', 'Fleet']);
  const NETWORK_COLUMNS = Object.freeze(['Interface', 'Link', 'Received', 'Sent', 'Receive rate', 'Send rate']);
  const DOORS = Object.freeze([
    ['Open communications', 'mail'],
    ['Open Money', 'money'],
    ['Open Family', 'family'],
  ]);

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const own = (value, key) => (isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined);
  const isCount = (value) => Number.isSafeInteger(value) && value >= 0;
  const isRate = (value) => value === null || (typeof value === 'number' && Number.isFinite(value) && value >= 0);
  const codePoints = (text) => Array.from(text).length;

  // ---- Admission and projections -----------------------------------------------------

  // A desktop observation is shown only when it says what it is, where it came from and
  // when, and is neither from the future nor older than the freshness limit.
  function admitDesktop(raw, now) {
    if (!isObject(raw) || own(raw, 'schema') !== READING_SCHEMA || own(raw, 'source') !== 'desktop') return false;
    const observed = own(raw, 'observed_at');
    if (!isCount(observed) || typeof now !== 'number' || !Number.isFinite(now)) return false;
    return observed <= now && now - observed < FRESHNESS_LIMIT_MS;
  }

  function cpuOf(raw) {
    const value = own(raw, 'cpu_percent');
    return typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= 100 ? value : null;
  }

  function memoryOf(raw) {
    const memory = own(raw, 'memory');
    const used = own(memory, 'used_bytes');
    const total = own(memory, 'total_bytes');
    if (!isCount(used) || !isCount(total) || total === 0 || used > total) return null;
    return { usedBytes: used, totalBytes: total };
  }

  function interfaceOf(row) {
    const name = own(row, 'name');
    if (typeof name !== 'string' || name === '' || codePoints(name) > INTERFACE_NAME_MAX) return null;
    const link = own(row, 'operstate');
    if (!OPERSTATES.has(link)) return null;
    const rx = own(row, 'rx_bytes');
    const tx = own(row, 'tx_bytes');
    const rxRate = own(row, 'rx_bytes_per_second');
    const txRate = own(row, 'tx_bytes_per_second');
    if (!isCount(rx) || !isCount(tx) || !isRate(rxRate) || !isRate(txRate)) return null;
    return { name, link, rxBytes: rx, txBytes: tx, rxBytesPerSecond: rxRate, txBytesPerSecond: txRate };
  }

  const NO_NETWORK = () => ({ available: false, interfaces: [] });

  // One row the page cannot vouch for makes the whole network unavailable: a partial
  // table would read as the complete set of interfaces.
  function networkOf(raw) {
    const network = own(raw, 'network');
    if (own(network, 'state') !== 'available' || own(network, 'source') !== 'desktop') return NO_NETWORK();
    const rows = own(network, 'interfaces');
    if (!Array.isArray(rows) || rows.length > MAX_INTERFACES) return NO_NETWORK();
    const interfaces = [];
    const names = new Set();
    for (const row of rows) {
      const shown = interfaceOf(row);
      if (shown === null || names.has(shown.name)) return NO_NETWORK();
      names.add(shown.name);
      interfaces.push(shown);
    }
    return { available: true, interfaces };
  }

  function projectDesktop(raw, now) {
    if (!admitDesktop(raw, now)) {
      return { available: false, observedAt: null, cpuPercent: null, memory: null, network: NO_NETWORK() };
    }
    return {
      available: true,
      observedAt: raw.observed_at,
      cpuPercent: cpuOf(raw),
      memory: memoryOf(raw),
      network: networkOf(raw),
    };
  }

  function isBoundedText(value, max = DEFAULT_TEXT_MAX) {
    return (
      typeof value === 'string' &&
      value.trim() !== '' &&
      codePoints(value) <= max &&
      !/[\u0000-\u001f\u007f]/.test(value)
    );
  }

  function projectRecord(row) {
    if (!isObject(row) || own(row, 'kind') !== 'project') return null;
    for (const [field, max] of Object.entries(PROJECT_TEXT_MAX)) if (!isBoundedText(own(row, field), max)) return null;
    const updatedAt = own(row, 'updatedAt');
    if (typeof updatedAt !== 'number' || !Number.isFinite(updatedAt) || updatedAt < 0) return null;
    return {
      id: row.id,
      title: row.title,
      status: row.status,
      source: row.source,
      freshness: row.freshness,
      updatedAt,
    };
  }

  // The home board is usable only whole: one row that fails makes the Build Wall say the
  // source is unavailable rather than show the rest as if complete.
  function projectProjects(board) {
    const none = { available: false, projects: [] };
    if (!isObject(board)) return none;
    const lists = ['timeline', 'comingUp', 'unavailable', 'recentWork'].map((key) => own(board, key));
    if (!lists.every(Array.isArray)) return none;
    const rows = board.recentWork;
    if (rows.length > MAX_RECENT_WORK || board.unavailable.includes('projects')) return none;
    const projects = [];
    const ids = new Set();
    for (const row of rows) {
      const record = projectRecord(row);
      if (record === null || ids.has(record.id)) return none;
      ids.add(record.id);
      projects.push(record);
    }
    return { available: true, projects };
  }

  function projectProtection(status) {
    const rootReported = own(status, 'encryption_root') === 'present';
    const vault = own(status, 'vault');
    return {
      rootReported,
      verified: false,
      vault: vault === 'locked' || vault === 'ready' ? vault : null,
      message: rootReported ? TEXT.rootReported : TEXT.rootNotVerified,
    };
  }

  // ---- The panel ---------------------------------------------------------------------

  const mounts = new WeakMap();

  function documentOf(target) {
    if (!target || typeof target !== 'object') return null;
    if (target.nodeType === 9) return target;
    return target.ownerDocument && target.ownerDocument.nodeType === 9 ? target.ownerDocument : null;
  }

  function el(doc, tag, className, text) {
    const element = doc.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  }

  // Words and figures a source or the engine wrote, never a line of the page.
  function sourceText(doc, tag, className, text) {
    const element = el(doc, tag, className, text);
    element.setAttribute('data-i18n-skip', '');
    return element;
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function button(doc, className, text) {
    const element = el(doc, 'button', className, text);
    element.type = 'button';
    return element;
  }

  function panel(doc, title, className, wide) {
    const section = el(doc, 'section', `shi-panel${wide ? ' shi-wide' : ''} ${className}`);
    section.append(el(doc, 'h3', '', title));
    return section;
  }

  const isoOf = (ms) => new Date(ms).toISOString();
  const percentText = (value) => `${Math.round(value)}%`;
  const gib = (bytes) => (bytes / GIB).toFixed(1);

  function explainQuestion(projection) {
    const cpu = projection.cpuPercent === null ? 'unavailable' : percentText(projection.cpuPercent);
    const memory = projection.memory;
    const ram = memory === null ? 'unavailable' : percentText((memory.usedBytes / memory.totalBytes) * 100);
    return [
      'Explain these desktop observations and suggest a read-only next check. Do not execute changes.',
      `Source: Desktop OS; observed ${isoOf(projection.observedAt)}.`,
      `CPU: ${cpu}; RAM: ${ram}. Fleet, gateway and DNS are not measured here.`,
    ].join('\n');
  }

  function mount(target, hooks) {
    const doc = documentOf(target);
    if (!doc) return null;
    if (mounts.has(doc)) return mounts.get(doc);
    const host = doc.querySelector('#panel-today .selka-lf-main');
    if (!host) return null;
    const given = isObject(hooks) ? hooks : {};
    const view = root.document === doc ? root : doc.defaultView || root;
    const state = { raw: null, networkKey: null, projectsKey: null };

    const section = el(doc, 'section', 'selka-home-intelligence');
    section.id = 'selka-home-intelligence';
    section.setAttribute('aria-labelledby', 'selka-intelligence-title');
    const heading = el(doc, 'h2', '', TEXT.title);
    heading.id = 'selka-intelligence-title';
    section.append(heading, el(doc, 'p', 'shi-intro', TEXT.intro));
    const grid = el(doc, 'div', 'shi-grid');
    section.append(grid);

    // Systems · this desktop
    const systems = panel(doc, TEXT.systems, 'shi-systems', true);
    const sourceLine = el(doc, 'p', 'shi-source');
    const metrics = el(doc, 'ul', 'shi-metrics');
    const meters = {};
    for (const [name, hue] of [['CPU', 'cpu'], ['RAM', 'mem']]) {
      const row = el(doc, 'li', 'shi-meter');
      row.setAttribute('data-hue', hue);
      const value = el(doc, 'span', 'shi-value', TEXT.unavailable);
      const track = el(doc, 'span', 'shi-track');
      const fill = el(doc, 'i');
      fill.style.width = '0%';
      track.setAttribute('aria-hidden', 'true');
      track.append(fill);
      row.append(el(doc, 'span', 'shi-name', name), value, track);
      metrics.append(row);
      meters[name] = { value, fill };
    }
    const network = el(doc, 'div', 'shi-network');
    const scope = el(doc, 'ul', 'shi-scope');
    for (const name of SCOPES) {
      const row = el(doc, 'li');
      row.append(el(doc, 'span', 'shi-name', name), el(doc, 'span', 'shi-value', TEXT.sourceUnavailable));
      scope.append(row);
    }
    const evidence = el(doc, 'details', 'shi-evidence');
    const evidenceText = el(doc, 'p', 'shi-evidence-text');
    const explain = button(doc, 'shi-explain', TEXT.explain);
    const notice = el(doc, 'p', 'shi-notice');
    notice.setAttribute('role', 'status');
    evidence.append(el(doc, 'summary', '', TEXT.evidenceTitle), evidenceText, explain, notice);
    systems.append(sourceLine, metrics, network, scope, el(doc, 'p', 'shi-note', TEXT.networkNote), evidence);

    // Build Wall
    const buildWall = panel(doc, TEXT.buildWall, 'shi-build-wall', false);
    const projects = el(doc, 'div', 'shi-projects');
    buildWall.append(projects);

    // Life Streams
    const life = panel(doc, TEXT.life, 'shi-life', false);
    life.append(el(doc, 'p', 'shi-note', TEXT.lifeNote));
    const doors = el(doc, 'div', 'shi-doors');
    for (const [label, name] of DOORS) {
      const door = button(doc, 'shi-door', label);
      door.setAttribute('data-destination', name);
      doors.append(door);
    }
    life.append(doors);

    // Data protection
    const protection = panel(doc, TEXT.protection, 'shi-protection', true);
    const protectionState = el(doc, 'p', 'shi-protection-state');
    const vaultLine = el(doc, 'p', 'shi-vault');
    protection.append(protectionState, vaultLine, el(doc, 'p', 'shi-note', TEXT.protectionNote));

    grid.append(systems, buildWall, life, protection);

    const legacy = host.querySelector('.selka-lf-legacy');
    const foot = host.querySelector('.lf-foot');
    if (legacy) legacy.before(section);
    else if (foot) foot.before(section);
    else host.append(section);

    const overviewGrid = host.querySelector('.selka-lf-overview');
    const commandToday = root.SelkaCommandToday;
    let overview = null;
    if (commandToday && typeof commandToday.mount === 'function') {
      try {
        overview = commandToday.mount(doc, {
          host,
          anchor: overviewGrid || section,
          after: overviewGrid || undefined,
          hooks: given,
          projectDesktop,
          projectProjects,
        });
      } catch (error) {
        if (root.console) root.console.error('The Today command overview could not mount', error);
      }
    }

    function forward(method, value) {
      if (!overview || typeof overview[method] !== 'function') return;
      try {
        overview[method](value);
      } catch (error) {
        if (root.console) root.console.error('The Today command overview could not update', error);
      }
    }

    // Numbers in the chosen language's locale, digits and all, as dates are.
    function numberFormat() {
      const shared = root.SelkaTimeFormat;
      const lang =
        shared && typeof shared.locale === 'function'
          ? shared.locale()
          : doc.documentElement && doc.documentElement.lang
            ? doc.documentElement.lang
            : undefined;
      try {
        return new Intl.NumberFormat(lang);
      } catch (_) {
        return new Intl.NumberFormat();
      }
    }

    function paintNetwork(projection) {
      const net = projection.network;
      const key = JSON.stringify(projection.available && net.available ? net.interfaces : net.available);
      if (key === state.networkKey) return;
      state.networkKey = key;
      network.textContent = '';
      if (!projection.available || !net.available) {
        network.append(el(doc, 'p', 'shi-empty', TEXT.networkUnavailable));
        return;
      }
      if (net.interfaces.length === 0) {
        network.append(el(doc, 'p', 'shi-empty', TEXT.noInterfaces));
        return;
      }
      const format = numberFormat();
      const bytes = (n) => `${format.format(n)} B`;
      const rate = (n) => (n === null ? null : `${Math.round(n)} B/s`);
      const table = el(doc, 'table', 'shi-table');
      table.append(el(doc, 'caption', '', TEXT.networkCaption));
      const headRow = el(doc, 'tr');
      for (const column of NETWORK_COLUMNS) {
        const cell = el(doc, 'th', '', column);
        cell.scope = 'col';
        headRow.append(cell);
      }
      const head = el(doc, 'thead');
      head.append(headRow);
      const body = el(doc, 'tbody');
      for (const row of net.interfaces) {
        const line = el(doc, 'tr');
        const cells = [row.name, row.link, bytes(row.rxBytes), bytes(row.txBytes)];
        for (const text of cells) line.append(sourceText(doc, 'td', '', text));
        for (const text of [rate(row.rxBytesPerSecond), rate(row.txBytesPerSecond)]) {
          line.append(text === null ? el(doc, 'td', '', TEXT.notMeasured) : sourceText(doc, 'td', '', text));
        }
        body.append(line);
      }
      table.append(head, body);
      network.append(table);
    }

    function paintMeter(name, text, share, measured) {
      const meter = meters[name];
      setText(meter.value, text);
      // A figure is the engine's; "Unavailable" is a line of the page.
      if (measured) {
        if (!meter.value.hasAttribute('data-i18n-skip')) meter.value.setAttribute('data-i18n-skip', '');
      }
      else meter.value.removeAttribute('data-i18n-skip');
      const width = `${share}%`;
      if (meter.fill.style.width !== width) meter.fill.style.width = width;
    }

    function writeComposed(element, key, parts) {
      if (element.getAttribute('data-key') === key) return;
      element.setAttribute('data-key', key);
      element.textContent = '';
      for (const [text, skip] of parts) element.append(skip ? sourceText(doc, 'span', '', text) : doc.createTextNode(text));
    }

    function paintDesktop() {
      const now = Date.now();
      forward('updateDesktop', state.raw);
      const projection = projectDesktop(state.raw, now);
      const available = projection.available;
      // Repainted every second: only a change is written, so a reading at rest draws nothing.
      const sourceState = available ? 'observed' : 'unavailable';
      if (systems.getAttribute('data-source-state') !== sourceState) systems.setAttribute('data-source-state', sourceState);
      if (available) {
        const local = new Date(projection.observedAt).toLocaleTimeString();
        writeComposed(sourceLine, `observed:${local}`, [[TEXT.sourcePrefix, false], [local, true]]);
        const iso = isoOf(projection.observedAt);
        writeComposed(evidenceText, `observed:${iso}`, [[TEXT.evidencePrefix, false], [iso, true], [TEXT.evidenceSuffix, false]]);
      } else {
        writeComposed(sourceLine, 'unavailable', [[TEXT.desktopUnavailable, false]]);
        writeComposed(evidenceText, 'unavailable', [[TEXT.evidenceNone, false]]);
      }
      if (explain.disabled === available) explain.disabled = !available;
      const cpu = projection.cpuPercent;
      if (cpu === null) paintMeter('CPU', TEXT.unavailable, 0, false);
      else paintMeter('CPU', percentText(cpu), cpu, true);
      const memory = projection.memory;
      if (memory === null) paintMeter('RAM', TEXT.unavailable, 0, false);
      else paintMeter('RAM', `${gib(memory.usedBytes)} / ${gib(memory.totalBytes)} GiB`, (memory.usedBytes / memory.totalBytes) * 100, true);
      paintNetwork(projection);
    }

    function paintProjects(board) {
      forward('updateProjects', board);
      const projection = projectProjects(board);
      const key = JSON.stringify(projection);
      if (key === state.projectsKey) return;
      state.projectsKey = key;
      projects.textContent = '';
      if (projection.projects.length === 0) {
        projects.append(el(doc, 'p', 'shi-empty', projection.available ? TEXT.noProjects : TEXT.projectsUnavailable));
        return;
      }
      for (const record of projection.projects) {
        const card = el(doc, 'article', 'shi-project');
        const ring = el(doc, 'span', 'shi-state-ring', '—');
        ring.setAttribute('aria-hidden', 'true');
        const status = el(doc, 'p', 'shi-status', TEXT.statePrefix);
        status.append(sourceText(doc, 'span', '', record.status));
        const source = el(doc, 'p', 'shi-source', TEXT.sourceLinePrefix);
        source.append(sourceText(doc, 'span', '', `${record.source} · ${record.freshness}`));
        const open = button(doc, 'shi-open-project', TEXT.openProject);
        open.append(sourceText(doc, 'span', '', record.title));
        open.setAttribute('data-project', record.id);
        card.append(ring, sourceText(doc, 'h4', '', record.title), status, source, el(doc, 'p', 'shi-note', TEXT.projectNote), open);
        projects.append(card);
      }
    }

    function paintProtection(status) {
      const projection = projectProtection(status);
      setText(protectionState, projection.message);
      const vault = projection.vault === null ? TEXT.vaultUnavailable : `${TEXT.vaultPrefix}${projection.vault}${TEXT.vaultSuffix}`;
      setText(vaultLine, vault);
    }

    function runExplain() {
      const projection = projectDesktop(state.raw, Date.now());
      let text;
      if (!projection.available) text = TEXT.freshUnavailable;
      else if (typeof given.prepareQuestion !== 'function') text = TEXT.conversationUnavailable;
      else {
        let answer = null;
        try {
          answer = given.prepareQuestion(explainQuestion(projection));
        } catch (error) {
          if (root.console) root.console.error('The question could not be prepared', error);
        }
        text = isObject(answer) && typeof answer.notice === 'string' && answer.notice !== '' ? answer.notice : TEXT.questionPrepared;
      }
      setText(notice, text);
    }

    function onClick(event) {
      const target = event.target && event.target.closest ? event.target.closest('button') : null;
      if (!target || !section.contains(target)) return;
      if (target === explain) runExplain();
      else if (target.classList.contains('shi-door')) {
        if (typeof given.openDestination === 'function') given.openDestination(target.getAttribute('data-destination'));
      } else if (target.hasAttribute('data-project')) {
        if (typeof given.openProject === 'function') given.openProject(target.getAttribute('data-project'));
      }
    }
    section.addEventListener('click', onClick);

    paintDesktop();
    paintProjects(null);
    paintProtection(null);
    // A reading ages even when nothing new arrives: the block is repainted every
    // second so that it drops to unavailable once it is past the freshness limit.
    const timer = view.setInterval(paintDesktop, REPAINT_MS);

    const handle = Object.freeze({
      root: section,
      updateDesktop(raw) {
        state.raw = raw === undefined ? null : raw;
        paintDesktop();
      },
      updateProjects(board) {
        paintProjects(board);
      },
      updateProtection(status) {
        paintProtection(status);
      },
      destroy() {
        view.clearInterval(timer);
        if (overview && typeof overview.destroy === 'function') overview.destroy();
        section.removeEventListener('click', onClick);
        section.remove();
        mounts.delete(doc);
      },
    });
    mounts.set(doc, handle);
    return handle;
  }

  const SelkaHomeIntelligence = Object.freeze({
    FRESHNESS_LIMIT_MS,
    admitDesktop,
    projectDesktop,
    projectProjects,
    projectProtection,
    mount,
  });
  root.SelkaHomeIntelligence = SelkaHomeIntelligence;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = SelkaHomeIntelligence;
})(typeof window !== 'undefined' ? window : globalThis);
