// The core setup view: until this computer's setup is complete, a modal dialog that walks
// the owner through the machine check, the device plan, the bundled modules and their
// disclosures, and holds the rest of the page; afterwards the companion panel beside the
// realm: a message box handed to the conversation, the owner's current sources, and the
// start of the reviewed local modules.
//
// The view never moves the phase itself: every step is a `selka_core_request`, and an
// answer is shown only when it passes this view's own check of the setup state. Machine
// facts, device labels and module ids, versions and permissions are the computer's or
// the owner's text: written as text, marked `data-i18n-skip`, never as markup.
(function (root) {
  'use strict';

  const CORE_COMMAND = 'selka_core_request';
  const LIST_COMMAND = 'selka_modules_list';
  const TRANSITION_COMMAND = 'selka_module_transition';
  const COMPLETE_EVENT = 'selka:core-complete';
  const LANGUAGE_EVENT = 'selka-language';
  const SCHEMA = 'SELKA_CORE_ONBOARDING_V1';

  const PHASES = Object.freeze(['WELCOME', 'DEVICE_CHECKED', 'ARRAY_REVIEWED', 'DISCLOSURES_ACCEPTED', 'COMPLETE']);
  const STEP_COUNT = 4;
  const DISPLAY_BACKENDS = Object.freeze({ linux: ['none', 'x11', 'wayland'], macos: ['macos'], windows: ['win32'] });
  const PLAN_MODES = Object.freeze(['LOCAL_ONLY', 'PLAN_REMOTE']);
  const DEVICE_KINDS = Object.freeze([
    ['machine', 'Machine'],
    ['router', 'Router'],
    ['switch', 'Switch'],
    ['other', 'Other'],
  ]);
  const VRAM_SOURCES = Object.freeze(['sysfs', 'drm-xe-memory-regions']);
  // The page regions the dialog holds while setup is not complete.
  const HELD_REGIONS = Object.freeze(['body > header', '#stage', '#decision-pane', '#communicate-orbit']);
  // The reviewed local modules the companion can start, in the order shown.
  const KNOWN_MODULES = Object.freeze([
    ['selka.clocks', 'Clocks'],
    ['selka.weather', 'Weather'],
  ]);
  const MODULE_ID = /^selka\.[a-z][a-z0-9.-]*$/;
  const DIGEST = /^[0-9a-f]{64}$/;
  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
  const CONTROL_OR_DELETE = /[\u0000-\u001f\u007f]/g;

  const MAX_GPUS = 8;
  const MAX_DEVICES = 32;
  const MAX_BUNDLED = 32;
  const MAX_ASSETS = 1024;
  const MAX_CPUS = 1000000;
  const MAX_COMPUTE_ENGINES = 256;
  const LABEL_BYTES = 80;
  const ADDRESS_BYTES = 255;
  const MESSAGE_LENGTH = 16000;
  const NOTICE_LENGTH = 500;
  const PERMISSION_LENGTH = 1000;
  const ROW_TITLE_LENGTH = 500;
  const ROW_SOURCE_LENGTH = 160;
  const ROW_STATUS_LENGTH = 80;
  const ROWS_SHOWN = 4;
  const REFUSAL_LENGTH = 200;
  const BYTES_PER_GIB = 1073741824;
  const WORKSPACE_FRESH_MS = 15000;
  // One past the freshness limit, so the redraw finds the workspace already stale.
  const WORKSPACE_EXPIRY_MS = WORKSPACE_FRESH_MS + 1;
  const GLOW_MS = 1800;

  const ERROR_SENTENCES = Object.freeze({
    CORE_ARRAY_INVALID: 'Review the device names and addresses. Use shorter entries and remove control characters.',
    CORE_PHASE_REQUIRED: 'Setup needs an earlier step. Retry to return to the current step.',
    CORE_PHASE_LOCKED: 'This plan has already been accepted. Retry to load its saved version.',
    CORE_DISCLOSURES_REQUIRED: 'Review and acknowledge the permissions before continuing.',
    CORE_STATE_CUSTODY: 'Saved setup could not be safely checked. Setup stays closed until its storage is available.',
    CORE_STATE_CORRUPT: 'Saved setup could not be verified. Retry after its storage is available.',
    CORE_STATE_STORAGE: 'Saved setup is unavailable. Retry when its storage is available.',
    CORE_STORAGE_UNAVAILABLE: 'Saved setup is unavailable. Retry when its storage is available.',
    CORE_API_UNAVAILABLE: 'Native setup is unavailable in this build. Retry when it is available.',
    CORE_RESPONSE_INVALID: 'Setup returned incomplete information. Retry to check it again.',
  });
  const GENERAL_SENTENCE = 'Setup could not be checked. Your progress stays held; try again.';

  const TEXT = Object.freeze({
    noContainer: 'Core setup container required',
    noInvoke: 'Native Core setup unavailable',
    noAnswer: 'CORE_RESPONSE_UNAVAILABLE',
    invalid: 'CORE_RESPONSE_INVALID',
    faceTitle: 'Selka canonical 6000 atoms',
    wordmark: 'ORMIN.SELKA',
    setupSuffix: ' setup',
    companionLabel: 'Selka companion',
    beforePairing: ' · before Manor pairing',
    heading: 'Make this place yours',
    held: 'Setup is held · ',
    retry: 'Retry setup status',
    checking: 'Checking native setup status…',
    silent: 'Native setup has not answered.',
    welcome:
      'This check reads local OS, architecture, CPU, memory, GPU and display information. It does not execute a shell, scan remote devices, request credentials or probe writes.',
    checkMachine: 'Check this machine',
    machineHeading: 'This machine · read-only check',
    unavailable: 'Unavailable',
    refreshMachine: 'Refresh machine check',
    gpuRegion: 'GPU strength and capacity',
    gpuUnavailable: 'GPU details unavailable',
    vramUnavailable: 'Unavailable · not exposed by this read-only check',
    computeUnavailable: 'Unavailable · no kernel compute report',
    gpuNote: 'Capacity and kernel capability facts · not benchmarked. No performance score or AI throughput is inferred.',
    planNote: ' · plan devices for this app.',
    planLabel: 'Array plan',
    localOnly: 'This machine only',
    planRemote: 'Plan other devices',
    planRecords: 'Planning records your entries locally. It does not scan, connect to or change another device.',
    addDevice: 'Add a device',
    remove: 'Remove',
    reviewPlan: 'Review this plan',
    bundledHeading: 'Bundled modules',
    notVerified: 'Bundled assets have not been verified yet.',
    verify: 'Verify bundled modules',
    bundledNote: 'The modules shown here are bundled with this app. Reviewing permissions does not activate them or grant account access.',
    noPermissions: 'No permissions declared.',
    acknowledge: 'I understand this plan and the declared permissions. Module activation stays a separate choice.',
    accept: 'Accept disclosures',
    finish: 'Finish Core setup',
    companionHeading: 'Selka beside you',
    chatPlaceholder: 'Talk to Selka',
    send: 'Send through conversation',
    chatStatus: 'Messages use the existing Manor connection and permission gates.',
    chatUnavailable: 'Conversation unavailable. Pair your Manor to continue.',
    chatHeld: 'Conversation held. Your message stays here.',
    sources: 'Sources',
    sourcesTitle: 'Your current sources',
    financial: 'Financial position',
    financialNone: 'Financial source unavailable.',
    todos: 'To-dos',
    todosNone: 'Current to-do source unavailable.',
    family: 'Family locations',
    familyNone: 'Consent-bound family location source unavailable.',
    projects: 'Projects',
    projectsNone: 'Current project source unavailable.',
    progress: 'Progress not supplied.',
    manage: 'Manage local modules',
    manageNote:
      'Opening this list only reads module status. A module starts or resumes solely from your explicit choice here; nothing starts on its own.',
    reading: 'Reading local module status…',
    unreadable: 'Local module registry returned an unreadable list.',
    malformed: 'Local module registry returned a duplicate or malformed list.',
    refused: 'Local module request was refused: ',
    registryUnavailable: 'Local module registry is unavailable.',
    noRegistry: 'Local module registry is unavailable in this build.',
    readAgain: 'Read module status again',
    noModules: 'No reviewed local modules are declared in this build.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isText = (value) => typeof value === 'string' && value.trim() !== '';
  const cut = (text, most) => (text.length > most ? text.slice(0, most) : text);

  // Where this script was served from: the frame page and the wordmark sit beside it.
  const ASSET_BASE = (() => {
    try {
      const script = root && root.document ? root.document.currentScript : null;
      return script && script.src ? new URL('.', script.src).href : '';
    } catch (error) {
      return '';
    }
  })();

  function utf8Length(text) {
    let bytes = 0;
    for (const character of text) {
      const point = character.codePointAt(0);
      bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    }
    return bytes;
  }

  // A text of at most `most` UTF-8 bytes with no control character; blank only when
  // `blank` allows it.
  function bounded(value, most, blank) {
    if (typeof value !== 'string' || utf8Length(value) > most || CONTROL.test(value)) return false;
    return blank === true || value.trim() !== '';
  }

  const nullOr = (value, test) => value === null || test(value);
  const absentOr = (value, test) => value === undefined || value === null || test(value);
  const safeAtLeast = (value, least, most) =>
    Number.isSafeInteger(value) && value >= least && (most === undefined || value <= most);

  function validGpu(gpu) {
    return (
      isObject(gpu) &&
      absentOr(gpu.model, (v) => bounded(v, 200, true)) &&
      absentOr(gpu.vendor, (v) => bounded(v, 64, true)) &&
      absentOr(gpu.driver, (v) => bounded(v, 64, true)) &&
      absentOr(gpu.vram_bytes, (v) => safeAtLeast(v, 0)) &&
      absentOr(gpu.compute_engines, (v) => safeAtLeast(v, 0, MAX_COMPUTE_ENGINES)) &&
      absentOr(gpu.vram_source, (v) => VRAM_SOURCES.includes(v))
    );
  }

  function validMachine(machine) {
    if (!isObject(machine)) return false;
    if (!bounded(machine.os, 80) || !bounded(machine.architecture, 80)) return false;
    if (!nullOr(machine.os_version, (v) => bounded(v, 200, true))) return false;
    if (!nullOr(machine.cpu_model, (v) => bounded(v, 200, true))) return false;
    if (!nullOr(machine.logical_cpus, (v) => safeAtLeast(v, 1, MAX_CPUS))) return false;
    if (!nullOr(machine.memory_bytes, (v) => safeAtLeast(v, 0))) return false;
    const backends = Object.prototype.hasOwnProperty.call(DISPLAY_BACKENDS, machine.os) ? DISPLAY_BACKENDS[machine.os] : [];
    if (!backends.includes(machine.display_backend)) return false;
    if (machine.display_available !== (machine.display_backend !== 'none')) return false;
    return absentOr(machine.gpus, (gpus) => Array.isArray(gpus) && gpus.length <= MAX_GPUS && gpus.every(validGpu));
  }

  function validArray(array) {
    if (!isObject(array) || !PLAN_MODES.includes(array.mode) || !Array.isArray(array.devices)) return false;
    if (array.devices.length > MAX_DEVICES || (array.mode === 'LOCAL_ONLY' && array.devices.length !== 0)) return false;
    return array.devices.every(
      (device) =>
        isObject(device) &&
        DEVICE_KINDS.some(([kind]) => kind === device.kind) &&
        bounded(device.label, LABEL_BYTES) &&
        bounded(device.address, ADDRESS_BYTES, true),
    );
  }

  function validRecord(record) {
    return (
      isObject(record) &&
      record.verified === true &&
      bounded(record.module_id, 128) &&
      bounded(record.display_name, 256) &&
      bounded(record.module_version, 128) &&
      typeof record.module_sha256 === 'string' &&
      DIGEST.test(record.module_sha256) &&
      safeAtLeast(record.asset_count, 1, MAX_ASSETS) &&
      Array.isArray(record.permissions) &&
      record.permissions.every((permission) => bounded(permission, 256))
    );
  }

  // The view's own check of a core answer: nothing that fails it is ever shown.
  function valid(core) {
    if (!isObject(core) || core.schema !== SCHEMA || !PHASES.includes(core.phase)) return false;
    if (core.complete !== (core.phase === 'COMPLETE')) return false;
    if (core.phase === 'WELCOME' ? core.machine !== null : !validMachine(core.machine)) return false;
    if (!validArray(core.array)) return false;
    return Array.isArray(core.bundled) && core.bundled.length <= MAX_BUNDLED && core.bundled.every(validRecord);
  }

  function explainError(error) {
    const message = typeof error === 'string' ? error : error && typeof error.message === 'string' ? error.message : '';
    return Object.prototype.hasOwnProperty.call(ERROR_SENTENCES, message) ? ERROR_SENTENCES[message] : GENERAL_SENTENCE;
  }

  // A refusal worded for the module list: one line of at most 200 characters.
  function refusalSentence(failure) {
    let text;
    if (typeof failure === 'string') text = failure;
    else if (failure && typeof failure.message === 'string') text = failure.message;
    else {
      try {
        text = JSON.stringify(failure);
      } catch (error) {
        text = '';
      }
      if (typeof text !== 'string') text = String(failure);
    }
    text = cut(text.replace(CONTROL_OR_DELETE, ' ').replace(/\s+/g, ' ').trim(), REFUSAL_LENGTH);
    return text === '' ? TEXT.registryUnavailable : TEXT.refused + text;
  }

  // Why one typed device row cannot be sent: the field and the reason, or null.
  function deviceFault(device) {
    const check = (value, most, blank) => {
      if (!blank && value.trim() === '') return 'is required. Enter a short name.';
      if (CONTROL.test(value)) return 'contains control characters. Use ordinary text.';
      if (utf8Length(value) > most) return 'is too long. Use a shorter entry.';
      return null;
    };
    const name = check(device.label, LABEL_BYTES, false);
    if (name) return { field: 'name', reason: name };
    const address = check(device.address, ADDRESS_BYTES, true);
    return address ? { field: 'address', reason: address } : null;
  }

  // The home summary's fresh rows of one kind, while the workspace itself is fresh.
  function projectWorkspace(workspace, receivedAt, now) {
    const empty = { todos: [], projects: [] };
    const ui = root ? root.OrminSelkaUI : undefined;
    if (!ui || typeof ui.parseWorkspace !== 'function' || typeof ui.summarizeLife !== 'function') return empty;
    if (!Number.isFinite(receivedAt) || !Number.isFinite(now)) return empty;
    const age = now - receivedAt;
    if (age < 0 || age > WORKSPACE_FRESH_MS) return empty;
    let parsed;
    let summary;
    try {
      parsed = ui.parseWorkspace(workspace);
      if (!parsed || parsed.availability !== 'READY') return empty;
      summary = ui.summarizeLife(parsed, 'home');
    } catch (error) {
      return empty;
    }
    const rows = (kind) => {
      const group = isObject(summary) && isObject(summary[kind]) ? summary[kind] : null;
      const items = group && Array.isArray(group.items) ? group.items : [];
      return items
        .filter(
          (item) =>
            isObject(item) &&
            item.freshness === 'fresh' &&
            isText(item.source) &&
            item.source.length <= ROW_SOURCE_LENGTH &&
            isText(item.title) &&
            item.title.length <= ROW_TITLE_LENGTH,
        )
        .slice(0, ROWS_SHOWN)
        .map((item) => ({ title: item.title, source: item.source, status: typeof item.status === 'string' ? item.status : '' }));
    };
    return { todos: rows('todos'), projects: rows('projects') };
  }

  // The edition this window belongs to, from the channel word the shell fixes.
  function editionName() {
    const descriptor = root ? Object.getOwnPropertyDescriptor(root, '__selkaNativeChannel') : undefined;
    const fixed = descriptor && descriptor.writable === false && descriptor.configurable === false;
    return fixed && descriptor.value === 'tamber' ? 'Selka Tamber' : 'Selka Sprig';
  }

  function translate(text) {
    const layer = root ? root.SelkaI18n : undefined;
    if (!layer || typeof layer.t !== 'function') return text;
    try {
      return layer.t(text);
    } catch (error) {
      return text;
    }
  }

  function gib(bytes) {
    return bytes / BYTES_PER_GIB;
  }

  // --- The mounted view ------------------------------------------------------------

  function mount(options) {
    const given = isObject(options) ? options : {};
    const container = given.container;
    if (!container || container.nodeType !== 1) throw new Error(TEXT.noContainer);
    const doc = container.ownerDocument;
    const invoke = typeof given.invoke === 'function' ? given.invoke : null;
    const onDone = typeof given.onDone === 'function' ? given.onDone : null;
    const onChat = typeof given.onChat === 'function' ? given.onChat : null;
    const now = typeof given.now === 'function' ? given.now : () => Date.now();
    const edition = editionName();

    const state = {
      core: null,
      busy: false,
      error: '',
      dead: false,
      revision: 0,
      done: false,
      shownComplete: false,
      workspace: null,
      receivedAt: null,
      sourcesOpen: false,
      modulesOpen: false,
    };
    const modules = { pending: false, error: '', rows: [], reading: false, invalid: false, read: 0, notices: new Map() };
    const borrowed = new Map();
    const held = new Map();
    const timers = new Set();
    let expiryTimer = null;
    let headerToggle = null;
    let sourcesPanel = null;
    let modulesHost = null;
    let modulesDetails = null;
    const languageListeners = [];

    // --- Elements ---

    function el(tag, className, text) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    }

    // Text of the computer, the registry or the owner: shown as it is.
    function foreign(tag, className, text) {
      const node = el(tag, className, text);
      node.setAttribute('data-i18n-skip', '');
      return node;
    }

    function button(text, className, onClick) {
      const node = el('button', className, text);
      node.type = 'button';
      node.addEventListener('click', onClick);
      return node;
    }

    function actionButton(text, action, fields) {
      const node = button(text, 'scs-button', () => perform(action, fields, false));
      node.disabled = state.busy;
      return node;
    }

    // "Label · value", the value the machine's own text or our unavailable word.
    function fact(label, value) {
      const line = el('p', 'scs-fact');
      line.append(el('span', 'scs-fact-label', `${label} · `));
      if (value === null) line.append(el('span', 'scs-fact-value', TEXT.unavailable));
      else line.append(foreign('span', 'scs-fact-value', value));
      return line;
    }

    function later(callback, ms) {
      const id = root.setTimeout(() => {
        timers.delete(id);
        if (!state.dead) callback();
      }, ms);
      timers.add(id);
      return id;
    }

    function glow() {
      view.classList.add('scs-afterglow');
      later(() => view.classList.remove('scs-afterglow'), GLOW_MS);
    }

    const view = el('section', 'scs-root');
    const face = el('div', 'scs-face');
    const frame = el('iframe', 'scs-face-frame');
    // The face is a picture: no Tab stop, which would show nowhere.
    frame.tabIndex = -1;
    frame.title = TEXT.faceTitle;
    frame.src = `${ASSET_BASE}selka-core-face.html`;
    face.append(frame);
    const content = el('div', 'scs-content');
    view.append(face, content);
    container.append(view);

    // Once setup is complete the companion's face is an 18 px mark beside its title:
    // it shows its still rest frame and runs no frame loop (6000 atoms redrawn 30 times
    // a second for a mark that small cost as much as the Home face itself). While setup
    // runs it moves. The frame's face may not exist yet: its load applies the choice.
    let faceStill = false;
    function settleFace(still) {
      faceStill = still;
      let inner = null;
      try {
        inner = frame.contentWindow ? frame.contentWindow.SELKA_FACE : null;
      } catch (error) {
        inner = null;
      }
      if (inner && typeof inner.setMotion === 'function') inner.setMotion(still ? 'still' : 'calm');
    }
    frame.addEventListener('load', () => settleFace(faceStill));

    // --- The page hold ---

    function hold() {
      for (const selector of HELD_REGIONS) {
        const region = doc.querySelector(selector);
        if (!region || held.has(region)) continue;
        held.set(region, region.inert);
        region.inert = true;
      }
    }

    function release() {
      for (const [region, before] of held) region.inert = before;
      held.clear();
    }

    // --- Widget slots ---

    function slotsOf(id) {
      return Array.from(doc.querySelectorAll('[data-selka-module-slot]')).filter((slot) => slot.dataset.selkaModuleSlot === id);
    }

    // 'ok' once the module's one slot stands in `place`; else 'missing' or 'duplicate'.
    function borrowSlot(id, place) {
      const slots = slotsOf(id);
      if (slots.length !== 1) return slots.length === 0 ? 'missing' : 'duplicate';
      const slot = slots[0];
      if (!borrowed.has(id)) {
        const marker = doc.createComment(`selka module slot ${id}`);
        slot.parentNode.insertBefore(marker, slot);
        borrowed.set(id, { slot, marker });
      }
      place.append(slot);
      return 'ok';
    }

    function returnSlots() {
      for (const { slot, marker } of borrowed.values()) {
        if (marker.parentNode) {
          marker.parentNode.insertBefore(slot, marker);
          marker.remove();
        }
      }
      borrowed.clear();
    }

    // --- Requests ---

    async function request(action, fields) {
      if (!invoke) throw new Error(TEXT.noInvoke);
      const result = await invoke(CORE_COMMAND, { request: Object.assign({ action }, fields || {}) });
      if (!isObject(result) || result.ok !== true) {
        throw new Error(isObject(result) && isText(result.error) ? result.error : TEXT.noAnswer);
      }
      if (!valid(result.core)) throw new Error(TEXT.invalid);
      return result.core;
    }

    async function perform(action, fields, thenPrepare) {
      if (state.dead || state.busy) return;
      state.busy = true;
      state.error = '';
      state.revision += 1;
      const mine = state.revision;
      const stale = () => state.dead || state.revision !== mine;
      render();
      try {
        let core = await request(action, fields);
        if (stale()) return;
        if (thenPrepare) {
          core = await request('prepare_bundled');
          if (stale()) return;
        }
        state.core = core;
      } catch (failure) {
        if (stale()) return;
        state.error = explainError(failure);
      } finally {
        if (!stale()) {
          state.busy = false;
          render();
        }
      }
    }

    // --- Rendering ---

    function isComplete() {
      return state.core !== null && state.core.complete === true && state.error === '' && !state.busy;
    }

    function announceResize() {
      try {
        root.dispatchEvent(new Event('resize'));
      } catch (error) {
        // A listener's failure is the listener's; the view is drawn.
      }
    }

    function render() {
      if (state.dead) return;
      returnSlots();
      dropLanguageListeners();
      content.replaceChildren();
      removeToggle();
      sourcesPanel = null;
      modulesHost = null;
      modulesDetails = null;
      const complete = isComplete();
      settleFace(complete);
      if (complete) {
        release();
        view.classList.add('scs-companion');
        view.setAttribute('role', 'complementary');
        view.removeAttribute('aria-modal');
        view.setAttribute('aria-label', TEXT.companionLabel);
        renderCompanion();
        if (!state.done) {
          state.done = true;
          if (onDone) {
            try {
              onDone(state.core);
            } catch (error) {
              // The owner's page goes on; its listener's failure is its own.
            }
          }
          glow();
        }
        if (!state.shownComplete) {
          state.shownComplete = true;
          doc.dispatchEvent(new CustomEvent(COMPLETE_EVENT, { detail: { core: state.core } }));
        }
        announceResize();
        return;
      }
      state.shownComplete = false;
      hold();
      view.classList.remove('scs-companion');
      view.setAttribute('role', 'dialog');
      view.setAttribute('aria-modal', 'true');
      view.setAttribute('aria-label', edition + TEXT.setupSuffix);
      renderSetup();
      announceResize();
    }

    function renderSetup() {
      const wordmark = el('img', 'scs-wordmark');
      wordmark.src = `${ASSET_BASE}assets/wordmark.svg`;
      wordmark.alt = TEXT.wordmark;
      wordmark.setAttribute('data-i18n-skip', '');
      content.append(
        wordmark,
        el('p', 'scs-kicker', edition + TEXT.beforePairing),
        el('h1', 'scs-heading', TEXT.heading),
        el('p', 'scs-lede', `Set up ${edition} on this computer. Review the machine check, local device plan and bundled permissions before continuing.`),
      );
      if (state.error !== '') {
        const alert = el('div', 'scs-error');
        alert.setAttribute('role', 'alert');
        alert.append(el('span', 'scs-error-lead', TEXT.held), el('span', 'scs-error-text', state.error));
        content.append(alert, actionButton(TEXT.retry, 'status'));
        return;
      }
      const core = state.core;
      if (core === null || (state.busy && core.complete === true)) {
        const line = el('p', 'scs-status-line', state.busy ? TEXT.checking : TEXT.silent);
        line.setAttribute('role', 'status');
        content.append(line);
        return;
      }
      const step = PHASES.indexOf(core.phase) + 1;
      content.append(el('p', 'scs-step', `Step ${step} of ${STEP_COUNT}`));
      if (core.phase === 'WELCOME') {
        content.append(el('p', 'scs-note', TEXT.welcome), actionButton(TEXT.checkMachine, 'check_machine'));
        return;
      }
      content.append(machineFacts(core.machine));
      if (core.phase === 'DEVICE_CHECKED') content.append(planForm(core.array));
      else if (core.phase === 'ARRAY_REVIEWED' || core.phase === 'DISCLOSURES_ACCEPTED') renderInventory(core);
    }

    function machineFacts(machine) {
      const section = el('section', 'scs-machine');
      section.append(el('h2', 'scs-machine-heading', TEXT.machineHeading));
      const facts = el('div', 'scs-checks');
      const textOf = (value) => (typeof value === 'string' ? value : null);
      const numberOf = (value) => (Number.isSafeInteger(value) ? String(value) : null);
      facts.append(
        fact('OS', textOf(machine.os)),
        fact('Version', textOf(machine.os_version)),
        fact('Architecture', textOf(machine.architecture)),
        fact('CPU', textOf(machine.cpu_model)),
        fact('Logical CPUs', numberOf(machine.logical_cpus)),
        fact('Memory', Number.isSafeInteger(machine.memory_bytes) ? `${Math.round(gib(machine.memory_bytes))} GiB` : null),
        fact('Display', textOf(machine.display_backend)),
      );
      section.append(facts, actionButton(TEXT.refreshMachine, 'refresh_machine'));
      const region = el('section', 'scs-gpus');
      region.setAttribute('role', 'region');
      region.setAttribute('aria-label', TEXT.gpuRegion);
      region.append(el('h3', 'scs-gpus-heading', TEXT.gpuRegion));
      const gpus = Array.isArray(machine.gpus) && machine.gpus.length > 0 ? machine.gpus : [{}];
      for (const gpu of gpus) region.append(gpuCard(gpu));
      region.append(el('p', 'scs-note', TEXT.gpuNote));
      section.append(region);
      return section;
    }

    function gpuCard(gpu) {
      const card = el('div', 'scs-gpu');
      card.append(isText(gpu.model) ? foreign('h4', 'scs-gpu-model', gpu.model) : el('h4', 'scs-gpu-model', TEXT.gpuUnavailable));
      card.append(fact('Vendor', isText(gpu.vendor) ? gpu.vendor : null), fact('Driver', isText(gpu.driver) ? gpu.driver : null));
      const vram = el('p', 'scs-fact scs-vram');
      vram.append(el('span', 'scs-fact-label', 'VRAM capacity · '));
      if (Number.isSafeInteger(gpu.vram_bytes) && gpu.vram_bytes > 0) {
        const size = gib(gpu.vram_bytes);
        const written = Number.isInteger(size) ? String(size) : size.toFixed(1);
        const kind = gpu.vram_source === 'drm-xe-memory-regions' ? ' GiB usable dedicated VRAM' : ' GiB reported VRAM';
        vram.append(foreign('span', 'scs-capacity', written), el('span', 'scs-fact-value', kind));
      } else {
        vram.append(el('span', 'scs-fact-value', TEXT.vramUnavailable));
      }
      const compute = el('p', 'scs-fact scs-compute');
      compute.append(el('span', 'scs-fact-label', 'Compute capability · '));
      if (Number.isSafeInteger(gpu.compute_engines)) {
        const words = gpu.compute_engines === 1 ? ' compute engine reported by the kernel' : ' compute engines reported by the kernel';
        compute.append(foreign('span', 'scs-capacity', String(gpu.compute_engines)), el('span', 'scs-fact-value', words));
      } else {
        compute.append(el('span', 'scs-fact-value', TEXT.computeUnavailable));
      }
      card.append(vram, compute);
      return card;
    }

    // --- The plan form ---

    function labelled(control, words, number) {
      control.setAttribute('data-i18n-composed', '');
      control.dataset.scsWords = words;
      control.setAttribute('aria-label', `${translate(words)} ${number}`);
    }

    function planForm(array) {
      const form = el('form', 'scs-plan');
      form.noValidate = true;
      form.append(el('p', 'scs-note', edition + TEXT.planNote));
      const modeLabel = el('label', 'scs-field');
      modeLabel.append(el('span', 'scs-field-label', TEXT.planLabel));
      const mode = el('select', 'scs-mode');
      for (const [value, words] of [
        ['LOCAL_ONLY', TEXT.localOnly],
        ['PLAN_REMOTE', TEXT.planRemote],
      ]) {
        const option = el('option', '', words);
        option.value = value;
        mode.append(option);
      }
      mode.value = array.mode;
      modeLabel.append(mode);
      const rows = el('div', 'scs-devices');
      const add = button(TEXT.addDevice, 'scs-button scs-add', () => {
        if (rows.children.length >= MAX_DEVICES) return;
        const row = deviceRow({ kind: 'machine', label: '', address: '' });
        rows.append(row);
        renumber();
        row.querySelector('select').focus();
      });
      const announcer = el('p', 'scs-announce');
      announcer.setAttribute('role', 'status');
      // Composed of looked-up words around the row numbers: the layer leaves it alone.
      announcer.setAttribute('data-i18n-skip', '');
      const message = el('p', 'scs-form-error');
      message.setAttribute('role', 'alert');
      message.setAttribute('data-i18n-skip', '');
      message.hidden = true;
      const submit = el('button', 'scs-button scs-primary', TEXT.reviewPlan);
      submit.type = 'submit';
      submit.disabled = state.busy;
      form.append(modeLabel, el('p', 'scs-note', TEXT.planRecords), rows, add, announcer, message, submit);

      function clearInvalid(row) {
        for (const field of row.querySelectorAll('[aria-invalid]')) field.removeAttribute('aria-invalid');
        if (message.dataset.row === String(Array.from(rows.children).indexOf(row) + 1)) {
          message.textContent = '';
          message.hidden = true;
          delete message.dataset.row;
        }
      }

      function deviceRow(device) {
        const row = el('div', 'scs-device');
        const kind = el('select', 'scs-device-kind');
        for (const [value, words] of DEVICE_KINDS) {
          const option = el('option', '', words);
          option.value = value;
          kind.append(option);
        }
        kind.value = DEVICE_KINDS.some(([value]) => value === device.kind) ? device.kind : 'machine';
        const label = el('input', 'scs-device-label');
        label.type = 'text';
        label.maxLength = LABEL_BYTES;
        label.value = device.label;
        label.setAttribute('data-i18n-skip', '');
        const address = el('input', 'scs-device-address');
        address.type = 'text';
        address.maxLength = ADDRESS_BYTES;
        address.value = device.address;
        address.setAttribute('data-i18n-skip', '');
        const remove = button(TEXT.remove, 'scs-button scs-remove', () => removeRow(row));
        row.append(kind, label, address, remove);
        row.addEventListener('input', () => clearInvalid(row));
        row.addEventListener('change', () => clearInvalid(row));
        return row;
      }

      function renumber() {
        Array.from(rows.children).forEach((row, index) => {
          const n = index + 1;
          labelled(row.children[0], 'Device kind', n);
          labelled(row.children[1], 'Device label', n);
          labelled(row.children[2], 'Device address', n);
          labelled(row.children[3], 'Remove device', n);
        });
        add.disabled = rows.children.length >= MAX_DEVICES;
      }

      function removeRow(row) {
        const list = Array.from(rows.children);
        const index = list.indexOf(row);
        if (index < 0) return;
        if (message.dataset.row !== undefined) {
          message.textContent = '';
          message.hidden = true;
          delete message.dataset.row;
        }
        row.remove();
        renumber();
        const left = rows.children.length;
        const noun = left === 1 ? translate('device remains.') : translate('devices remain.');
        announcer.textContent = `${translate('Device')} ${index + 1} ${translate('removed.')} ${left} ${noun}`;
        const next = rows.children[index] || rows.children[left - 1];
        (next ? next.querySelector('select') : add).focus();
      }

      function showMode() {
        const remote = mode.value === 'PLAN_REMOTE';
        rows.hidden = !remote;
        add.hidden = !remote;
      }

      for (const device of array.devices) rows.append(deviceRow(device));
      renumber();
      showMode();
      mode.addEventListener('change', showMode);
      // The device numbers sit between looked-up words; a new language renumbers them.
      root.addEventListener(LANGUAGE_EVENT, renumber);
      languageListeners.push(renumber);

      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (state.busy || state.dead) return;
        const remote = mode.value === 'PLAN_REMOTE';
        const devices = [];
        const list = remote ? Array.from(rows.children) : [];
        for (let index = 0; index < list.length; index += 1) {
          const [kind, label, address] = list[index].children;
          const entry = { kind: kind.value, label: label.value.trim(), address: address.value.trim() };
          const fault = deviceFault(entry);
          if (fault) {
            const field = fault.field === 'name' ? label : address;
            field.setAttribute('aria-invalid', 'true');
            message.dataset.row = String(index + 1);
            message.textContent = `${translate('Device')} ${index + 1} ${translate(fault.field)} ${translate(fault.reason)}`;
            message.hidden = false;
            field.focus();
            return;
          }
          devices.push(entry);
        }
        perform('configure_array', { mode: mode.value, devices }, true);
      });
      return form;
    }

    // --- The inventory and the acceptance ---

    function renderInventory(core) {
      content.append(el('p', 'scs-kicker', edition));
      const inventory = el('section', 'scs-inventory');
      inventory.append(el('h2', 'scs-inventory-heading', TEXT.bundledHeading));
      const entries = core.bundled.filter(
        (entry) =>
          entry.verified === true &&
          isText(entry.module_id) &&
          isText(entry.display_name) &&
          Array.isArray(entry.permissions) &&
          entry.permissions.every((permission) => typeof permission === 'string'),
      );
      if (entries.length === 0) {
        inventory.append(el('p', 'scs-note', TEXT.notVerified), actionButton(TEXT.verify, 'prepare_bundled'));
      }
      for (const entry of entries) {
        const card = el('div', 'scs-module-entry');
        card.append(foreign('h3', 'scs-entry-name', `${entry.display_name} · ${entry.module_version}`));
        const assets = el('p', 'scs-entry-assets');
        assets.append(
          el('span', '', 'Bundled bytes verified · '),
          foreign('span', '', String(entry.asset_count)),
          el('span', '', ' assets. Activation is a separate choice.'),
        );
        card.append(assets);
        if (entry.permissions.length === 0) card.append(el('p', 'scs-note', TEXT.noPermissions));
        else {
          const list = el('ul', 'scs-permissions');
          for (const permission of entry.permissions) list.append(foreign('li', '', cut(permission, PERMISSION_LENGTH)));
          card.append(list);
        }
        inventory.append(card);
      }
      content.append(inventory, el('p', 'scs-note', TEXT.bundledNote));
      if (core.phase === 'ARRAY_REVIEWED') {
        const form = el('form', 'scs-accept');
        const label = el('label', 'scs-check');
        const box = el('input', 'scs-check-box');
        box.type = 'checkbox';
        box.disabled = state.busy || entries.length === 0;
        label.append(box, el('span', '', TEXT.acknowledge));
        const accept = el('button', 'scs-button scs-primary', TEXT.accept);
        accept.type = 'submit';
        accept.disabled = true;
        box.addEventListener('change', () => {
          accept.disabled = !box.checked || state.busy;
        });
        form.addEventListener('submit', (event) => {
          event.preventDefault();
          if (box.checked) perform('accept_disclosures', { acknowledged: true }, false);
        });
        form.append(label, accept);
        content.append(form);
      } else {
        content.append(actionButton(TEXT.finish, 'complete'));
      }
    }

    // --- The companion ---

    function renderCompanion() {
      content.append(el('h2', 'scs-companion-heading', TEXT.companionHeading));
      content.append(chatForm());
      sourcesPanel = el('div', 'scs-sources');
      sourcesPanel.id = 'scs-sources';
      sourcesPanel.hidden = !state.sourcesOpen;
      drawSources();
      const toggle = sourcesToggle();
      if (toggle.placed === 'panel') content.append(toggle.node);
      content.append(sourcesPanel);
      const details = el('details', 'scs-modules');
      details.append(el('summary', '', TEXT.manage));
      details.append(el('p', 'scs-note', TEXT.manageNote));
      modulesHost = el('div', 'scs-module-list');
      details.append(modulesHost);
      details.open = state.modulesOpen;
      modulesDetails = details;
      details.addEventListener('toggle', () => {
        if (details.open === state.modulesOpen) return;
        state.modulesOpen = details.open;
        if (details.open && state.sourcesOpen) closeSources();
        if (details.open) readModules();
        else {
          returnSlots();
          drawModules();
        }
      });
      content.append(details);
      if (state.modulesOpen) drawModules();
    }

    function chatForm() {
      const form = el('form', 'scs-chat');
      const field = el('textarea', 'scs-chat-field');
      field.rows = 1;
      field.maxLength = MESSAGE_LENGTH;
      field.placeholder = TEXT.chatPlaceholder;
      field.setAttribute('aria-label', TEXT.chatPlaceholder);
      const send = el('button', 'scs-button scs-primary', TEXT.send);
      send.type = 'submit';
      const status = el('p', 'scs-status', TEXT.chatStatus);
      status.setAttribute('role', 'status');
      form.append(field, send, status);
      form.addEventListener('submit', async (event) => {
        event.preventDefault();
        const sent = field.value;
        const text = sent.trim();
        if (text === '' || send.disabled) return;
        send.disabled = true;
        try {
          const answer = onChat ? await onChat(text) : { ok: false, notice: TEXT.chatUnavailable };
          if (state.dead) return;
          const notice = isObject(answer) && isText(answer.notice) ? cut(answer.notice, NOTICE_LENGTH) : TEXT.chatHeld;
          status.textContent = notice;
          status.dataset.feedback = 'true';
          if (isObject(answer) && answer.ok === true) {
            if (field.value === sent) field.value = '';
            glow();
          }
        } catch (failure) {
          status.textContent = failure && typeof failure.message === 'string' ? failure.message : String(failure);
          status.dataset.feedback = 'true';
        } finally {
          send.disabled = false;
        }
      });
      return form;
    }

    function sourcesToggle() {
      const bar = doc.querySelector('body > header .manor-health');
      const inBar = bar !== null;
      const node = el('button', 'scs-button scs-sources-toggle', inBar ? TEXT.sources : TEXT.sourcesTitle);
      node.type = 'button';
      if (inBar) node.title = TEXT.sourcesTitle;
      node.setAttribute('aria-controls', 'scs-sources');
      node.setAttribute('aria-expanded', String(state.sourcesOpen));
      node.addEventListener('click', () => {
        state.sourcesOpen = !state.sourcesOpen;
        node.setAttribute('aria-expanded', String(state.sourcesOpen));
        if (sourcesPanel) sourcesPanel.hidden = !state.sourcesOpen;
        // Beside the realm both panels float in one place: one open at a time.
        if (state.sourcesOpen && modulesDetails) modulesDetails.open = false;
      });
      if (inBar) {
        const conn = bar.querySelector('#conn');
        if (conn && conn.parentNode) conn.parentNode.insertBefore(node, conn);
        else bar.append(node);
        headerToggle = node;
        return { placed: 'bar', node };
      }
      return { placed: 'panel', node };
    }

    function closeSources() {
      state.sourcesOpen = false;
      if (sourcesPanel) sourcesPanel.hidden = true;
      for (const toggle of doc.querySelectorAll('.scs-sources-toggle')) toggle.setAttribute('aria-expanded', 'false');
    }

    function removeToggle() {
      if (headerToggle) headerToggle.remove();
      headerToggle = null;
    }

    function drawSources() {
      if (!sourcesPanel) return;
      const projected = projectWorkspace(state.workspace, state.receivedAt === null ? NaN : state.receivedAt, now());
      const section = (heading, rows, none, progress) => {
        const part = el('section', 'scs-source');
        part.append(el('h3', '', heading));
        if (rows.length === 0) part.append(el('p', 'scs-note', none));
        for (const row of rows) {
          const item = el('div', 'scs-source-row');
          item.append(foreign('p', 'scs-source-title', cut(row.title, ROW_TITLE_LENGTH)));
          const meta = [cut(row.source, ROW_SOURCE_LENGTH), cut(row.status, ROW_STATUS_LENGTH)].filter((part) => part !== '');
          item.append(foreign('p', 'scs-source-meta', meta.join(' · ')));
          if (progress) item.append(el('p', 'scs-note', TEXT.progress));
          part.append(item);
        }
        return part;
      };
      sourcesPanel.replaceChildren(
        section(TEXT.financial, [], TEXT.financialNone, false),
        section(TEXT.todos, projected.todos, TEXT.todosNone, false),
        section(TEXT.family, [], TEXT.familyNone, false),
        section(TEXT.projects, projected.projects, TEXT.projectsNone, true),
      );
    }

    // --- Local modules ---

    function reviewedRecord(id) {
      const core = state.core;
      if (!core || !Array.isArray(core.bundled)) return null;
      const matches = core.bundled.filter((entry) => isObject(entry) && entry.verified === true && entry.module_id === id);
      return matches.length === 1 ? matches[0] : null;
    }

    async function readModules() {
      modules.read += 1;
      const mine = modules.read;
      if (!invoke) {
        modules.error = TEXT.noRegistry;
        modules.rows = [];
        modules.invalid = false;
        drawModules();
        return;
      }
      modules.reading = true;
      drawModules();
      let error = '';
      let rows = [];
      let invalid = false;
      try {
        const result = await invoke(LIST_COMMAND, {});
        if (!isObject(result) || !Array.isArray(result.modules)) error = TEXT.unreadable;
        else {
          const seen = new Set();
          for (const row of result.modules) {
            const id = isObject(row) ? row.module_id : undefined;
            if (typeof id !== 'string' || !MODULE_ID.test(id) || seen.has(id)) invalid = true;
            else seen.add(id);
          }
          rows = result.modules;
          if (invalid) error = TEXT.malformed;
        }
      } catch (failure) {
        error = refusalSentence(failure);
      }
      if (state.dead || mine !== modules.read) return;
      modules.reading = false;
      modules.error = error;
      modules.rows = rows;
      modules.invalid = invalid;
      drawModules();
    }

    // The card of one known module: its line, and the action it offers.
    function moduleCard(id, name) {
      const record = reviewedRecord(id);
      const row = modules.invalid ? null : modules.rows.find((item) => isObject(item) && item.module_id === id) || null;
      const card = el('div', 'scs-module');
      card.dataset.moduleId = id;
      card.append(el('h3', 'scs-module-name', name));
      let line;
      let offer = null;
      let running = false;
      if (modules.invalid) {
        line = 'Held · the module list reports a duplicate or malformed module identity. No module can be started until the registry reports cleanly.';
      } else if (row === null) {
        line = `Held · the registry reports no row for ${name}. Reopen this list to read again.`;
      } else if (row.hash_verified !== true || row.module_sha256 !== record.module_sha256) {
        line = `Held · ${name} does not match its reviewed bundled declaration, so it cannot be started here.`;
      } else if (row.state === 'READY' || row.state === 'ACTIVE') {
        line = `${name} is ${row.state === 'READY' ? 'ready' : 'active'} — observed from the native registry.`;
        running = true;
      } else if (row.state === 'AVAILABLE') {
        line = `${name} is installed, verified and off. Starting it is a separate choice.`;
        offer = `Start ${name}`;
      } else if (row.state === 'QUIET') {
        line = `${name} is quiet. Resuming it is a separate choice.`;
        offer = `Resume ${name}`;
      } else if (row.state === 'DISCONNECTED') {
        line = `Held · ${name} is disconnected. Reinstall is not offered from this list.`;
      } else if (row.state === 'HOLD') {
        line = `Held · ${name} is held by the system; resolve the hold before starting.`;
      } else {
        line = `Held · unrecognized reported state — ${name} stays held.`;
      }
      card.append(el('p', 'scs-module-status', line));
      const notice = modules.notices.get(id);
      if (notice) card.append(foreign('p', 'scs-module-notice', notice));
      if (offer !== null) {
        const start = button(offer, 'scs-button', () => startModule(id));
        start.disabled = !isComplete() || modules.pending;
        card.append(start);
      }
      if (running && state.modulesOpen) {
        const slotHost = el('div', 'scs-module-slot');
        card.append(slotHost);
        const placed = borrowSlot(id, slotHost);
        if (placed !== 'ok') {
          card.append(el('p', 'scs-module-status', `Held · the ${name} widget slot is ${placed}; its actual controls cannot be shown safely.`));
        }
      }
      return card;
    }

    function drawModules() {
      if (!modulesHost) return;
      returnSlots();
      modulesHost.replaceChildren();
      if (!state.modulesOpen) return;
      if (modules.reading) {
        const line = el('p', 'scs-note', TEXT.reading);
        line.setAttribute('role', 'status');
        modulesHost.append(line);
      }
      if (modules.reading) return;
      if (modules.error !== '') {
        const line = el('p', 'scs-module-error');
        line.setAttribute('role', 'alert');
        if (modules.error.startsWith(TEXT.refused)) {
          line.append(el('span', '', TEXT.refused), foreign('span', '', modules.error.slice(TEXT.refused.length)));
        } else {
          line.textContent = modules.error;
        }
        modulesHost.append(line);
        if (modules.error === TEXT.noRegistry) return;
        if (!modules.invalid) {
          modulesHost.append(button(TEXT.readAgain, 'scs-button', () => readModules()));
          return;
        }
      }
      const cards = KNOWN_MODULES.filter(([id]) => reviewedRecord(id) !== null).map(([id, name]) => moduleCard(id, name));
      if (cards.length === 0) modulesHost.append(el('p', 'scs-note', TEXT.noModules));
      modulesHost.append(...cards);
      if (modules.invalid) modulesHost.append(button(TEXT.readAgain, 'scs-button', () => readModules()));
    }

    function latestRow(id) {
      return modules.invalid ? null : modules.rows.find((item) => isObject(item) && item.module_id === id) || null;
    }

    async function startModule(id) {
      const record = reviewedRecord(id);
      const row = latestRow(id);
      if (!invoke || modules.pending || !isComplete() || record === null || row === null) return;
      if (!(row.state === 'AVAILABLE' || row.state === 'QUIET') || row.hash_verified !== true || row.module_sha256 !== record.module_sha256) return;
      if (slotsOf(id).length !== 1) {
        modules.notices.set(id, `Cannot start ${id}: its widget slot is missing or duplicated, so the actual controls cannot be shown safely.`);
        drawModules();
        return;
      }
      modules.pending = true;
      drawModules();
      try {
        await invoke(TRANSITION_COMMAND, { moduleId: id, state: 'READY' });
      } catch (failure) {
        if (state.dead) return;
        modules.notices.set(id, refusalSentence(failure));
        modules.pending = false;
        drawModules();
        return;
      }
      if (state.dead) return;
      let notice = '';
      const slots = slotsOf(id).length;
      if (state.modulesOpen && slots !== 1) {
        notice = `Start was sent but the widget slot is ${slots === 0 ? 'missing' : 'duplicate'}; the actual controls cannot be shown safely.`;
      }
      const lifecycle = root.SelkaModuleLifecycle;
      if (lifecycle && typeof lifecycle.refresh === 'function') {
        try {
          await lifecycle.refresh();
        } catch (failure) {
          notice = `Start was sent but the native view refresh failed: ${refusalSentence(failure)}`;
        }
      }
      if (state.dead) return;
      if (notice !== '') modules.notices.set(id, notice);
      else modules.notices.delete(id);
      await readModules();
      modules.pending = false;
      drawModules();
    }

    // --- Workspace ---

    function updateWorkspace(value) {
      if (state.dead) return;
      state.workspace = value;
      state.receivedAt = now();
      if (expiryTimer !== null) {
        root.clearTimeout(expiryTimer);
        timers.delete(expiryTimer);
      }
      expiryTimer = later(() => {
        expiryTimer = null;
        state.receivedAt = null;
        if (isComplete()) drawSources();
      }, WORKSPACE_EXPIRY_MS);
      if (isComplete()) drawSources();
    }

    function dropLanguageListeners() {
      for (const listener of languageListeners.splice(0)) root.removeEventListener(LANGUAGE_EVENT, listener);
    }

    function destroy() {
      if (state.dead) return;
      state.dead = true;
      state.revision += 1;
      modules.read += 1;
      returnSlots();
      for (const id of timers) root.clearTimeout(id);
      timers.clear();
      dropLanguageListeners();
      release();
      removeToggle();
      view.remove();
    }

    render();
    perform('status', undefined, false);
    return Object.freeze({ refresh: () => perform('status', undefined, false), updateWorkspace, destroy });
  }

  // The held regions are published so that whoever must set the dialog aside (the tests of
  // what lies beneath it) gives back the same regions the view itself releases.
  const SelkaCoreSetup = Object.freeze({ mount, projectWorkspace, valid, explainError, heldRegions: HELD_REGIONS });

  if (root) root.SelkaCoreSetup = SelkaCoreSetup;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaCoreSetup;
  }
})(typeof window !== 'undefined' ? window : undefined);
