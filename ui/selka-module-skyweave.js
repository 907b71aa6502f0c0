// The module map: a read-only picture of the owner's modules around Selka's awareness,
// and of the helper lanes the Manor reports. It grants and changes nothing: its one
// command reads the native module list, its one event says that list changed. A module
// is connected by a circuit only when the native registry vouches for its package, its
// permission binding and its running health at once; anything less is drawn as held.
//
// Module ids, versions, reasons and every lane field come from the registry or the
// Manor, and this page can invoke native commands: they are written as text only,
// marked `data-i18n-skip`, never as markup.
(function (root) {
  'use strict';

  const LIST_COMMAND = 'selka_modules_list';
  const CHANGED_EVENT = 'selka-modules-changed';
  const WORK_EVENT_TYPE = 'selka.work_event.committed';
  const WORK_EVENT_SCHEMA = 'SELKA_WORK_EVENT_V1';
  const SELKA_ACTOR = 'selka';
  const MODULE_PREFIX = 'selka.';

  const TRANSITION_WINDOW_MS = 1200;
  const SWEEP_INTERVAL_MS = 1000;
  const TERMINAL_RETIRE_MS = 1800;
  const STALE_AFTER_MS = 30000;
  const MAX_LANES = 64;
  const MAX_CLOSED_LANES = 1024;
  const MAX_RECEIPT_LENGTH = 256;
  // At this width or less the map is one column: cards no longer face the awareness
  // box, so a circuit would cross them.
  const ONE_COLUMN_WIDTH_PX = 660;
  const SVG_NS = 'http://www.w3.org/2000/svg';

  const MODULE_ID = /^selka\.[a-z][a-z0-9.-]*$/;
  const DIGEST = /^[0-9a-f]{64}$/;

  const STATES = Object.freeze(['AVAILABLE', 'VERIFIED', 'PERMISSIONS', 'BOUND', 'READY', 'ACTIVE', 'QUIET', 'DISCONNECTED', 'HOLD']);
  const RUNNING_STATES = Object.freeze(['READY', 'ACTIVE']);
  const STAGES = Object.freeze([
    ['M00', 'AVAILABLE'],
    ['M01', 'SUMMONED'],
    ['M02', 'VERIFIED'],
    ['M03', 'PERMISSIONS'],
    ['M04', 'BOUND'],
    ['M05', 'SYNAPSE'],
    ['M06', 'INDEXING'],
    ['M07', 'READY'],
    ['M08', 'ACTIVE'],
    ['M09', 'QUIET'],
    ['M10', 'DISCONNECTED'],
  ]);
  // Stages the native registry has no record of: never claimed, whatever the state.
  const UNWITNESSED_STAGES = Object.freeze(['SUMMONED', 'SYNAPSE', 'INDEXING']);

  const WORK_STATUSES = Object.freeze(['STARTED', 'PROGRESS', 'SUCCEEDED', 'FAILED', 'CANCELLED']);
  const TERMINAL_STATUSES = Object.freeze(['SUCCEEDED', 'FAILED', 'CANCELLED']);
  const VISIBLE_SCOPES = Object.freeze(['OWNER_VISIBLE', 'MANOR_VISIBLE']);
  const PAUSING_EVENTS = Object.freeze(['selka.waiting_human', 'quarry.proposal.created']);
  const DECISION_EVENT = 'quarry.decision.committed';
  const DASHED_LANE_STATES = Object.freeze(['STALE', 'PAUSED_APPROVAL', 'AWAITING_UPDATE']);

  const TEXT = Object.freeze({
    unavailable: 'Module registry unavailable',
    identityInvalid: 'Module registry identity is invalid',
    noContainer: 'Skyweave container unavailable',
    eventsUnavailable: 'Native module events unavailable; refresh manually.',
    incomplete: 'Verification, permission binding or health is incomplete',
    noStageEvidence: 'Stage evidence unavailable in this native registry',
    reading: 'Reading native module registry…',
    kicker: 'Your capability skyweave',
    title: 'One awareness. Added abilities.',
    lede: 'Modules and local execution lanes follow native registry and admitted Manor evidence.',
    refresh: 'Refresh modules',
    showNotes: 'Show learning notes',
    hideNotes: 'Hide learning notes',
    observations: 'Native module observations · ',
    module: ' module',
    modules: ' modules',
    mapLayer: 'THE SKYWEAVE',
    mapNote: 'Capability persists while installed. Quiet and disconnected states follow the registry.',
    awarenessLabel: 'SELKA AWARENESS',
    awarenessName: 'Selka',
    awarenessLine: 'Continuous awareness',
    awarenessTagline: 'Every ability added here answers to one attention.',
    noModules: 'No native modules reported.',
    noConnections: 'Module connections unavailable.',
    connected: 'Verified package · bound permissions · running health',
    noConnection: 'Native lifecycle observation; no active connection claimed',
    version: 'Version ',
    noVersion: 'Version unavailable',
    authority: 'Declared authority ',
    evidence: 'Connection evidence',
    evidenceNote:
      'Current native observations, not an installation progress bar. Package permissions do not grant external provider authority.',
    stageUnwitnessed: 'Unavailable · no native stage evidence',
    stageSealed: 'Observed · package digest matches its declaration',
    stageBound: 'Observed · native package permission binding',
    stageCurrent: 'Observed · current native lifecycle',
    stageUnseen: 'Not observed in the current snapshot',
    lanesLayer: 'LOCALIZED EXECUTION LANES',
    lanesNote:
      'Temporary workers follow admitted task states. Role and model runtime are unavailable in this event contract. A terminal lane retires; losing its Manor source clears it immediately.',
    sourceSet: 'Admitted Manor source available',
    sourceUnset: 'Manor source unavailable · execution lanes cleared',
    taskState: 'Task state · ',
    role: 'Role unavailable',
    runtime: 'Runtime unavailable',
    parent: 'Parent ',
    receipt: 'Receipt reference · ',
    retiring: 'Temporary lane · terminal observation; retiring',
    retained: 'Temporary lane · retained only while this Manor source is available',
    noLanes: 'No admitted helper lanes.',
    notesTitle: 'Do you know what just happened?',
    notesBody:
      'A module circuit appears only after its native package verification, permission binding and running health agree. A helper lane appears only after an admitted Manor work event. A stale signal never means completed work.',
    notesFoot: 'Use the notes above to understand the displayed module and work-event states.',
  });
  // Reasons this view words itself, as opposed to the registry's own reason texts.
  const OWN_REASONS = new Set([TEXT.incomplete, TEXT.noStageEvidence]);

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isText = (value) => typeof value === 'string' && value.trim() !== '';
  const textOr = (value, fallback) => (isText(value) ? value : fallback);
  const terminal = (status) => TERMINAL_STATUSES.includes(status);

  // "PAUSED_APPROVAL" → "Paused approval".
  function sentenceCase(value) {
    const words = String(value).toLowerCase().replace(/_/g, ' ');
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  // One module row of the list as this view may claim it.
  function observeRow(row) {
    const listed = STATES.includes(row.state);
    let state = listed ? row.state : 'HOLD';
    let reason = textOr(row.hold_reason, listed ? '' : TEXT.noStageEvidence);
    const manifest = isObject(row.manifest) ? row.manifest : {};
    const sealed =
      row.hash_verified === true &&
      typeof row.module_sha256 === 'string' &&
      DIGEST.test(row.module_sha256) &&
      manifest.module_id === row.module_id &&
      manifest.module_sha256 === row.module_sha256;
    const connected = RUNNING_STATES.includes(state) && sealed && row.permissions_bound === true && row.health === 'RUNNING';
    if (RUNNING_STATES.includes(state) && !connected) {
      state = 'HOLD';
      reason = TEXT.incomplete;
    }
    return {
      module_id: row.module_id,
      state,
      sealed,
      bound: sealed && (row.permissions_bound === true || state === 'BOUND'),
      connected,
      reason,
      health: textOr(row.health, 'UNKNOWN'),
      version: textOr(manifest.module_version, textOr(row.module_version, '')),
      instance: typeof row.instance === 'number' && Number.isFinite(row.instance) ? row.instance : null,
      authority: textOr(manifest.authority_effect, 'UNKNOWN'),
    };
  }

  // The module list answer as rows of the view, or the one error that voids the list.
  function observe(listDocument) {
    if (!isObject(listDocument) || !Array.isArray(listDocument.modules)) return { modules: [], error: TEXT.unavailable };
    const seen = new Set();
    for (const row of listDocument.modules) {
      const id = isObject(row) ? row.module_id : undefined;
      if (typeof id !== 'string' || !MODULE_ID.test(id) || seen.has(id)) return { modules: [], error: TEXT.identityInvalid };
      seen.add(id);
    }
    return { modules: listDocument.modules.map(observeRow), error: '' };
  }

  // The eleven connection stages of one row, each with what the registry vouches for.
  function stages(row) {
    const unclaimed =
      row.state === 'HOLD' || (row.state === 'VERIFIED' && !row.sealed) || (row.state === 'BOUND' && !row.bound);
    const current = unclaimed ? null : row.state;
    return STAGES.map(([code, name]) => {
      if (UNWITNESSED_STAGES.includes(name)) return { code, name, status: 'UNAVAILABLE', detail: TEXT.stageUnwitnessed };
      if (name === current) return { code, name, status: 'OBSERVED', detail: TEXT.stageCurrent };
      if (name === 'VERIFIED' && row.sealed) return { code, name, status: 'OBSERVED', detail: TEXT.stageSealed };
      if (name === 'BOUND' && row.bound) return { code, name, status: 'OBSERVED', detail: TEXT.stageBound };
      return { code, name, status: 'NOT_OBSERVED', detail: TEXT.stageUnseen };
    });
  }

  function receiptOf(event, work) {
    if (!VISIBLE_SCOPES.includes(work.privacy_scope)) return null;
    if (work.redacted === true || event.redacted === true) return null;
    if (event.privacy_scope !== undefined && !VISIBLE_SCOPES.includes(event.privacy_scope)) return null;
    const ref = work.receipt_ref;
    return isText(ref) && ref.length <= MAX_RECEIPT_LENGTH ? ref : null;
  }

  // A lane from one accepted hub event, or null when the event names no agent's task.
  function laneProjection(event) {
    if (!isObject(event) || !Number.isSafeInteger(event.stream_seq) || event.stream_seq < 1) return null;
    if (event.type !== WORK_EVENT_TYPE || !isObject(event.work_event)) return null;
    const work = event.work_event;
    if (work.schema !== WORK_EVENT_SCHEMA || !isObject(work.actor) || work.actor.kind !== 'AGENT') return null;
    if (!isText(work.actor.id) || work.actor.id === SELKA_ACTOR) return null;
    const named = ['conversation_id', 'turn_id', 'operation_id', 'parent_operation_id', 'verb'];
    if (!named.every((key) => isText(work[key])) || !WORK_STATUSES.includes(work.status)) return null;
    return {
      id: JSON.stringify([work.conversation_id, work.turn_id, work.operation_id]),
      seq: event.stream_seq,
      status: work.status,
      verb: work.verb,
      actor: work.actor.id,
      parent: work.parent_operation_id,
      receipt: receiptOf(event, work),
    };
  }

  // --- Drawing helpers -------------------------------------------------------------

  function element(doc, tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Text that came from the registry or the Manor: shown as it is, never translated.
  function foreign(doc, tag, className, text) {
    const node = element(doc, tag, className, text);
    node.setAttribute('data-i18n-skip', '');
    return node;
  }

  function button(doc, className, text, key) {
    const node = element(doc, 'button', className, text);
    node.type = 'button';
    node.dataset.skwKey = key;
    return node;
  }

  function reducedMotionQuery() {
    if (typeof root.matchMedia !== 'function') return null;
    try {
      return root.matchMedia('(prefers-reduced-motion: reduce)');
    } catch (error) {
      return null;
    }
  }

  // --- The mounted view ------------------------------------------------------------

  const mounted = new WeakMap();

  function mount(container, options) {
    const given = options || {};
    if (!container || container.nodeType !== 1 || typeof container.replaceChildren !== 'function') {
      throw new Error(TEXT.noContainer);
    }
    const previous = mounted.get(container);
    if (previous) previous.dispose();

    const doc = container.ownerDocument;
    const invoke = typeof given.invoke === 'function' ? given.invoke : null;
    const listen = typeof given.listen === 'function' ? given.listen : null;
    const state = {
      rows: [],
      error: '',
      errorIsOwn: true,
      busy: true,
      source: null,
      lastSeq: 0,
      notes: false,
      motion: given.motion === 'still' ? 'still' : 'calm',
      lanes: new Map(),
      closed: new Set(),
      previousStates: new Map(),
      approvalPending: false,
      eventsUnavailable: false,
    };
    const openStages = new Set();
    let disposed = false;
    let unlisten = null;
    let queue = Promise.resolve();

    const view = element(doc, 'div', 'selka-module-skyweave');
    container.replaceChildren(view);

    const reduced = reducedMotionQuery();
    const motionChanged = () => applyMotion();
    if (reduced && typeof reduced.addEventListener === 'function') reduced.addEventListener('change', motionChanged);
    doc.addEventListener('visibilitychange', motionChanged);

    const resizer = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver(() => drawCircuits()) : null;
    if (resizer) resizer.observe(view);

    function effectiveMotion() {
      const still = state.motion === 'still' || (reduced !== null && reduced.matches) || doc.hidden === true || state.approvalPending;
      return still ? 'still' : 'calm';
    }

    function applyMotion() {
      if (!disposed) view.dataset.motion = effectiveMotion();
    }

    // --- Drawing: the whole view from the state, once per change ---

    function drawHeader() {
      const header = element(doc, 'header', 'skw-header');
      const titles = element(doc, 'div', 'skw-titles');
      titles.append(element(doc, 'p', 'skw-kicker', TEXT.kicker), element(doc, 'h2', 'skw-title', TEXT.title));
      titles.append(element(doc, 'p', 'skw-lede', TEXT.lede));
      const actions = element(doc, 'div', 'skw-actions');
      const refreshButton = button(doc, 'skw-button skw-refresh', TEXT.refresh, 'refresh');
      refreshButton.disabled = state.busy;
      refreshButton.addEventListener('click', () => {
        refresh();
      });
      const notesButton = button(doc, 'skw-button skw-notes-toggle', state.notes ? TEXT.hideNotes : TEXT.showNotes, 'notes');
      notesButton.setAttribute('aria-expanded', String(state.notes));
      notesButton.addEventListener('click', () => {
        state.notes = !state.notes;
        render();
      });
      actions.append(refreshButton, notesButton);
      header.append(titles, actions);
      return header;
    }

    function drawStatus() {
      const status = element(doc, 'div', 'skw-status');
      status.setAttribute('role', 'status');
      const line = element(doc, 'p', 'skw-status-line');
      if (state.busy) {
        line.textContent = TEXT.reading;
      } else if (state.error !== '') {
        line.classList.add('is-error');
        line.append(state.errorIsOwn ? doc.createTextNode(state.error) : foreign(doc, 'span', '', state.error));
      } else {
        const count = state.rows.length;
        line.append(doc.createTextNode(TEXT.observations), element(doc, 'span', 'skw-count', String(count)));
        line.append(element(doc, 'span', '', count === 1 ? TEXT.module : TEXT.modules));
      }
      status.append(line);
      if (state.eventsUnavailable) status.append(element(doc, 'p', 'skw-status-note', TEXT.eventsUnavailable));
      return status;
    }

    function drawStage(stage) {
      const item = element(doc, 'li', `skw-stage is-${stage.status.toLowerCase().replace(/_/g, '-')}`);
      item.dataset.stage = stage.code;
      item.dataset.status = stage.status;
      const label = element(doc, 'span', 'skw-stage-label');
      label.append(foreign(doc, 'span', 'skw-stage-code', stage.code), doc.createTextNode(' '));
      label.append(foreign(doc, 'span', 'skw-stage-name', stage.name), doc.createTextNode(' '));
      label.append(foreign(doc, 'span', 'skw-stage-status', stage.status));
      item.append(label, element(doc, 'span', 'skw-stage-detail', stage.detail));
      return item;
    }

    function drawCard(row, index) {
      const card = element(doc, 'article', 'skw-card');
      card.dataset.moduleId = row.module_id;
      card.dataset.state = row.state;
      card.dataset.connected = String(row.connected);
      card.dataset.side = index % 2 === 0 ? 'left' : 'right';
      if (row.state === 'HOLD') card.classList.add('is-hold');
      if (row.connected) card.classList.add('is-connected');
      card.style.setProperty('--skw-row', String(Math.floor(index / 2) + 1));

      const name = foreign(doc, 'h4', 'skw-card-name', row.module_id.slice(MODULE_PREFIX.length));
      const stateLine = element(doc, 'p', 'skw-card-state', sentenceCase(row.state));
      let claim;
      if (row.connected) claim = element(doc, 'p', 'skw-card-claim', TEXT.connected);
      else if (row.reason !== '' && !OWN_REASONS.has(row.reason)) claim = foreign(doc, 'p', 'skw-card-claim', row.reason);
      else claim = element(doc, 'p', 'skw-card-claim', row.reason !== '' ? row.reason : TEXT.noConnection);

      const facts = element(doc, 'p', 'skw-card-facts');
      const version = element(doc, 'span', 'skw-card-version');
      if (row.version !== '') version.append(doc.createTextNode(TEXT.version), foreign(doc, 'span', '', row.version));
      else version.textContent = TEXT.noVersion;
      const authority = element(doc, 'span', 'skw-card-authority');
      authority.append(doc.createTextNode(TEXT.authority), foreign(doc, 'span', '', row.authority));
      facts.append(version, doc.createTextNode(' · '), authority);

      const evidence = element(doc, 'details', 'skw-evidence');
      evidence.open = openStages.has(row.module_id);
      const summary = element(doc, 'summary', 'skw-evidence-summary', TEXT.evidence);
      summary.dataset.skwKey = `evidence:${row.module_id}`;
      const list = element(doc, 'ol', 'skw-stages');
      list.append(...stages(row).map(drawStage));
      evidence.append(summary, element(doc, 'p', 'skw-evidence-note', TEXT.evidenceNote), list);

      card.append(name, stateLine, claim, facts, evidence);
      return card;
    }

    function drawMap() {
      const layer = element(doc, 'section', 'skw-layer skw-map-layer');
      layer.append(element(doc, 'h3', 'skw-layer-title', TEXT.mapLayer), element(doc, 'p', 'skw-layer-note', TEXT.mapNote));
      const grid = element(doc, 'div', 'skw-map');
      const circuits = doc.createElementNS(SVG_NS, 'svg');
      circuits.setAttribute('class', 'skw-circuits');
      circuits.setAttribute('aria-hidden', 'true');
      const awareness = element(doc, 'div', 'skw-awareness');
      awareness.style.setProperty('--skw-rows', String(Math.max(1, Math.ceil(state.rows.length / 2))));
      awareness.append(
        element(doc, 'p', 'skw-awareness-label', TEXT.awarenessLabel),
        element(doc, 'p', 'skw-awareness-name', TEXT.awarenessName),
        element(doc, 'p', 'skw-awareness-line', TEXT.awarenessLine),
        element(doc, 'p', 'skw-awareness-tagline', TEXT.awarenessTagline),
      );
      grid.append(circuits, awareness, ...state.rows.map(drawCard));
      layer.append(grid);
      if (state.rows.length === 0) layer.append(element(doc, 'p', 'skw-empty', state.error !== '' ? TEXT.noConnections : TEXT.noModules));
      return layer;
    }

    function drawLane(lane) {
      const item = element(doc, 'li', 'skw-lane');
      item.dataset.laneId = lane.id;
      item.dataset.state = lane.state;
      if (DASHED_LANE_STATES.includes(lane.state)) item.classList.add('is-dashed');
      if (terminal(lane.state)) item.classList.add('is-terminal');
      item.append(foreign(doc, 'p', 'skw-lane-who', `${lane.actor} · ${sentenceCase(lane.verb)}`));
      item.append(element(doc, 'p', 'skw-lane-state', sentenceCase(lane.state)));
      const task = element(doc, 'p', 'skw-lane-task');
      task.append(doc.createTextNode(TEXT.taskState), foreign(doc, 'span', '', lane.status));
      item.append(task);
      const unknowns = element(doc, 'p', 'skw-lane-unknowns');
      unknowns.append(element(doc, 'span', '', TEXT.role), doc.createTextNode(' · '), element(doc, 'span', '', TEXT.runtime));
      item.append(unknowns);
      const parent = element(doc, 'p', 'skw-lane-parent');
      parent.append(doc.createTextNode(TEXT.parent), foreign(doc, 'span', '', lane.parent));
      item.append(parent);
      if (lane.receipt !== null) {
        const receipt = element(doc, 'p', 'skw-lane-receipt');
        receipt.append(doc.createTextNode(TEXT.receipt), foreign(doc, 'span', '', lane.receipt));
        item.append(receipt);
      }
      item.append(element(doc, 'p', 'skw-lane-note', terminal(lane.state) ? TEXT.retiring : TEXT.retained));
      return item;
    }

    function drawLanes() {
      const layer = element(doc, 'section', 'skw-layer skw-lanes-layer');
      layer.append(element(doc, 'h3', 'skw-layer-title', TEXT.lanesLayer), element(doc, 'p', 'skw-layer-note', TEXT.lanesNote));
      layer.append(element(doc, 'p', 'skw-source', state.source !== null ? TEXT.sourceSet : TEXT.sourceUnset));
      if (state.lanes.size === 0) {
        layer.append(element(doc, 'p', 'skw-empty', TEXT.noLanes));
      } else {
        const list = element(doc, 'ol', 'skw-lanes');
        list.append(...Array.from(state.lanes.values(), drawLane));
        layer.append(list);
      }
      return layer;
    }

    function drawNotes() {
      const notes = element(doc, 'aside', 'skw-notes');
      notes.append(element(doc, 'h3', 'skw-notes-title', TEXT.notesTitle), element(doc, 'p', '', TEXT.notesBody));
      notes.append(element(doc, 'p', '', TEXT.notesFoot));
      return notes;
    }

    // Three straight segments: out of the awareness box's facing side at its middle,
    // across to halfway, down or up to the card's middle, across into the card. Layout
    // offsets, not client rectangles, so a zoomed page draws the same path.
    function circuitPath(awareness, card) {
      const leftCard = card.dataset.side === 'left';
      const fromX = leftCard ? awareness.offsetLeft : awareness.offsetLeft + awareness.offsetWidth;
      const fromY = awareness.offsetTop + awareness.offsetHeight / 2;
      const toX = leftCard ? card.offsetLeft + card.offsetWidth : card.offsetLeft;
      const toY = card.offsetTop + card.offsetHeight / 2;
      const midX = (fromX + toX) / 2;
      const at = (x, y) => `${Math.round(x * 10) / 10} ${Math.round(y * 10) / 10}`;
      return `M ${at(fromX, fromY)} L ${at(midX, fromY)} L ${at(midX, toY)} L ${at(toX, toY)}`;
    }

    function drawCircuits() {
      if (disposed) return;
      const svg = view.querySelector('.skw-circuits');
      const awareness = view.querySelector('.skw-awareness');
      if (!svg || !awareness) return;
      const paths = [];
      if (view.clientWidth > ONE_COLUMN_WIDTH_PX) {
        const now = Date.now();
        for (const card of view.querySelectorAll('.skw-card.is-connected')) {
          const row = state.rows.find((candidate) => candidate.module_id === card.dataset.moduleId);
          const path = doc.createElementNS(SVG_NS, 'path');
          path.setAttribute('class', 'skw-circuit');
          path.setAttribute('d', circuitPath(awareness, card));
          path.setAttribute('data-module-id', card.dataset.moduleId);
          const remaining = row ? row.transitionUntil - now : 0;
          if (remaining > 0) {
            path.classList.add('is-transition');
            path.style.setProperty('animation-duration', `${remaining}ms`);
          }
          paths.push(path);
        }
      }
      svg.replaceChildren(...paths);
    }

    // The control that had focus gets it back after the view is drawn anew; one that
    // is disabled meanwhile (Refresh while reading) gets it back once it is usable,
    // unless the owner has moved on.
    let focusCarried = null;
    function focusedKey() {
      const active = doc.activeElement;
      if (active && view.contains(active) && active.dataset && active.dataset.skwKey) return active.dataset.skwKey;
      return active === null || active === doc.body ? focusCarried : null;
    }

    function restoreFocus(key) {
      focusCarried = null;
      if (key === null) return;
      const again = Array.from(view.querySelectorAll('[data-skw-key]')).find((node) => node.dataset.skwKey === key);
      if (again && again.disabled) focusCarried = key;
      else if (again) again.focus({ preventScroll: true });
    }

    // Which cards' evidence the owner has open is read from the drawn cards just before
    // they are replaced: a details element's toggle event comes a task after the click,
    // so a redraw in between (a refresh, a change event) would draw the old state.
    function keepOpenStages() {
      for (const card of view.querySelectorAll('.skw-card')) {
        const evidence = card.querySelector('.skw-evidence');
        if (!evidence) continue;
        if (evidence.open) openStages.add(card.dataset.moduleId);
        else openStages.delete(card.dataset.moduleId);
      }
    }

    function render() {
      if (disposed) return;
      const key = focusedKey();
      keepOpenStages();
      const body = element(doc, 'div', 'skw-body');
      body.append(drawHeader(), drawStatus(), drawMap(), drawLanes());
      if (state.notes) body.append(drawNotes());
      view.replaceChildren(body);
      applyMotion();
      drawCircuits();
      restoreFocus(key);
    }

    // --- Reading the registry ---

    // The native side rejects with its own sentence; anything else without one is
    // the view's own word for it.
    function failureText(error) {
      const text = isText(error) ? error : isObject(error) && isText(error.message) ? error.message : TEXT.unavailable;
      return { text, own: text === TEXT.unavailable };
    }

    function showReading(document) {
      const seen = observe(document);
      if (seen.error !== '') {
        state.rows = [];
        state.error = seen.error;
        state.errorIsOwn = true;
        return;
      }
      const now = Date.now();
      state.rows = seen.modules.map((row) => {
        const before = state.previousStates.get(row.module_id);
        return { ...row, transitionUntil: before !== undefined && before !== row.state ? now + TRANSITION_WINDOW_MS : 0 };
      });
      state.previousStates = new Map(state.rows.map((row) => [row.module_id, row.state]));
      state.error = '';
      state.errorIsOwn = true;
    }

    async function readOnce() {
      if (disposed) return;
      state.busy = true;
      render();
      try {
        if (invoke === null) throw new Error(TEXT.unavailable);
        showReading(await invoke(LIST_COMMAND, {}));
      } catch (error) {
        const failure = failureText(error);
        state.rows = [];
        state.error = failure.text;
        state.errorIsOwn = failure.own;
      }
      state.busy = false;
      render();
    }

    // Refreshes run one behind the other, never side by side.
    function refresh() {
      queue = queue.then(readOnce, readOnce);
      return queue;
    }

    async function subscribe() {
      try {
        if (listen === null) throw new Error(TEXT.eventsUnavailable);
        const stop = await listen(CHANGED_EVENT, () => {
          refresh();
        });
        if (disposed) {
          if (typeof stop === 'function') stop();
          return;
        }
        unlisten = typeof stop === 'function' ? stop : null;
      } catch (error) {
        state.eventsUnavailable = true;
        render();
      }
    }

    // --- Lanes ---

    function clearLanes() {
      state.lanes.clear();
      state.closed.clear();
      state.lastSeq = 0;
      state.approvalPending = false;
    }

    function setSource(sourceId) {
      const next = isText(sourceId) ? sourceId : null;
      if (next === state.source) return;
      state.source = next;
      clearLanes();
      render();
    }

    function close(id) {
      state.closed.delete(id);
      state.closed.add(id);
      while (state.closed.size > MAX_CLOSED_LANES) state.closed.delete(state.closed.values().next().value);
    }

    function feedApproval(event) {
      state.lastSeq = event.stream_seq;
      const pausing = PAUSING_EVENTS.includes(event.type);
      state.approvalPending = pausing;
      for (const lane of state.lanes.values()) {
        if (lane.state === 'RUNNING' || lane.state === 'PAUSED_APPROVAL') lane.state = pausing ? 'PAUSED_APPROVAL' : 'AWAITING_UPDATE';
      }
      return true;
    }

    function feedLane(lane) {
      if (lane === null || lane.seq <= state.lastSeq) return false;
      const current = state.lanes.get(lane.id);
      if (lane.status === 'STARTED') {
        if (current !== undefined || state.closed.has(lane.id) || state.lanes.size >= MAX_LANES) return false;
      } else if (current === undefined || terminal(current.state)) {
        return false;
      }
      state.lastSeq = lane.seq;
      const moving = lane.status === 'STARTED' || lane.status === 'PROGRESS';
      const laneState = moving ? (state.approvalPending ? 'PAUSED_APPROVAL' : 'RUNNING') : lane.status;
      state.lanes.set(lane.id, { ...lane, state: laneState, observed: Date.now() });
      if (terminal(lane.status)) close(lane.id);
      return true;
    }

    function feedAccepted(event) {
      if (disposed || state.source === null || !isObject(event)) return false;
      const approval = PAUSING_EVENTS.includes(event.type) || event.type === DECISION_EVENT;
      let taken;
      if (approval) taken = Number.isSafeInteger(event.stream_seq) && event.stream_seq > state.lastSeq && feedApproval(event);
      else taken = feedLane(laneProjection(event));
      if (taken) render();
      return taken;
    }

    // Once a second: terminal lanes retire, silent running lanes go stale, and a
    // finished transition window stops being drawn.
    function sweep() {
      const now = Date.now();
      let changed = false;
      for (const [id, lane] of state.lanes) {
        if (terminal(lane.state) && now - lane.observed >= TERMINAL_RETIRE_MS) {
          state.lanes.delete(id);
          changed = true;
        } else if (lane.state === 'RUNNING' && now - lane.observed >= STALE_AFTER_MS) {
          lane.state = 'STALE';
          changed = true;
        }
      }
      for (const row of state.rows) {
        if (row.transitionUntil !== 0 && row.transitionUntil <= now) {
          row.transitionUntil = 0;
          changed = true;
        }
      }
      if (changed) render();
    }
    const sweepTimer = root.setInterval(sweep, SWEEP_INTERVAL_MS);

    // --- The handle ---

    function setMotion(value) {
      if (value !== 'calm' && value !== 'still') return;
      state.motion = value;
      applyMotion();
    }

    function snapshot() {
      return {
        modules: state.rows.map((row) => ({ ...row })),
        lanes: Array.from(state.lanes.values(), (lane) => ({ ...lane })),
        source: state.source,
      };
    }

    function dispose() {
      if (disposed) return;
      disposed = true;
      root.clearInterval(sweepTimer);
      if (resizer) resizer.disconnect();
      if (reduced && typeof reduced.removeEventListener === 'function') reduced.removeEventListener('change', motionChanged);
      doc.removeEventListener('visibilitychange', motionChanged);
      if (unlisten !== null) {
        try {
          unlisten();
        } catch (error) {
          // The subscription is gone either way; nothing of this view remains to tell.
        }
        unlisten = null;
      }
      container.replaceChildren();
      if (mounted.get(container) === handle) mounted.delete(container);
    }

    render();
    const ready = refresh().then(subscribe);
    const handle = Object.freeze({
      ready,
      refresh,
      whenIdle: () => queue,
      setSource,
      feedAccepted,
      setMotion,
      snapshot,
      dispose,
    });
    mounted.set(container, handle);
    return handle;
  }

  const SelkaModuleSkyweave = Object.freeze({ mount, observe, laneProjection, stages });

  if (root) root.SelkaModuleSkyweave = SelkaModuleSkyweave;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaModuleSkyweave;
  }
})(typeof window !== 'undefined' ? window : undefined);
