// The conversation history controls above the thread: step from the live conversation
// back into the finalized conversations of the local records archive (by one chat, five
// chats, or 6, 12 or 24 hours), read a finalized conversation part by part, return to
// the live conversation, and open the overlay of the loaded thread's recorded
// milestones, from which a milestone jumps to its turn in the thread.
//
// Every rule about identifiers, times, catalogue rows, stepping, pages and the semantic
// index is the conversation navigator's; this script only holds the state of one set of
// controls and draws it. It stores nothing, runs no timer and sends nothing anywhere but
// the records adapter. Every answer is checked against the identity (and, for reads and
// jumps, the request) it was asked for, so a late answer never paints over a newer view.
(function (root) {
  'use strict';

  const TEXT = Object.freeze({
    catalogUnavailable: 'Finalized RECORDS conversations unavailable.',
    targetUnavailable: 'Exact RECORDS navigation target unavailable.',
    loading: 'Loading exact finalized RECORDS conversation…',
    sourceUnavailable: 'Exact RECORDS source unavailable. No neighboring file was opened.',
    indexUnavailable: 'Semantic evidence index unavailable.',
    noMilestones: 'No recorded milestones in loaded thread history.',
    noEvidence: 'Manor evidence is unavailable.',
    anchorFallback: 'Chat anchor unavailable. Showing the exact recorded evidence.',
    anchorUnavailable: 'Exact chat anchor unavailable.',
    heading: 'Finalized RECORDS conversation',
    previousPart: 'Load previous part of this conversation',
    nextPart: 'Load next part of this conversation',
    archivePosition: 'RECORDS conversation',
    of: 'of',
    current: 'Current conversation',
    filesAvailable: 'finalized RECORDS files available',
    notLoaded: 'Finalized RECORDS not loaded',
    indexEntries: 'index entries loaded',
    userTurns: 'loaded user turns',
    unavailable: 'Finalized RECORDS unavailable',
  });

  const SEPARATOR = ' · ';
  const EVIDENCE_SEPARATOR = ' / ';
  const INDEX_PAGE_ROWS = 20;
  const KNOWN_STARTS_MAX = 512;
  const OVERLAY_MAX = 24;
  const BACKFILL_MAX_PAGES = 12;
  const JSON_INDENT = 2;
  const DEFAULT_WORKSPACE = 'SELKA';
  const CONVERSATION_VERSION = 'v1';
  const CHAT_TURN = 'CHAT_TURN';
  const MILESTONE = 'MILESTONE';
  const LIVE_ROW = '\uffff live conversation';
  const NS_PER_MS = 1000000n;
  const DEPTH_NAMES = Object.freeze({
    chat: 'LAST_CHAT',
    five: 'LAST_5_CHATS',
    '6h': 'LAST_6_HOURS',
    '12h': 'LAST_12_HOURS',
    day: 'LAST_1_DAY',
  });
  const REQUIRED_IDS = Object.freeze({
    up: 'chat-history-up',
    down: 'chat-history-down',
    depth: 'chat-history-depth',
    position: 'chat-history-position',
    notice: 'chat-history-notice',
    toggle: 'chat-achievements-toggle',
    overlay: 'chat-achievements',
    close: 'chat-achievements-close',
    list: 'chat-achievements-list',
    thread: 'thread',
  });
  const OPTIONAL_IDS = Object.freeze({ live: 'chat-history-live', load: 'chat-history-load' });
  const ANCHOR_DATA = Object.freeze([
    'selkaAnchorId',
    'eventId',
    'indexGeneration',
    'anchorKind',
    'chatRole',
    'turnId',
    'replyForTurnId',
  ]);
  const ANCHORED_NODES = '[data-selka-anchor-id], [data-chat-role], [data-reply-for-turn-id]';
  const COMMIT_PATH = /\/commit\/[0-9a-fA-F]{7,64}(?:\/|$)/;
  const USER_MESSAGE = 'user.message.committed';

  // ---- Pure helpers --------------------------------------------------------------------

  function navigator() {
    if (root && root.SelkaConversationNavigator) return root.SelkaConversationNavigator;
    if (typeof require === 'function') return require('./conversation-navigator.js');
    return null;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function own(value, key) {
    return isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  }

  function isText(value) {
    return typeof value === 'string' && value !== '';
  }

  function messageKey(message) {
    const named = own(message, 'messageKey');
    if (isText(named)) return named;
    return JSON.stringify([own(message, 'at'), own(message, 'text')]);
  }

  function step(view, currentId, depth, direction) {
    const mode = Object.prototype.hasOwnProperty.call(DEPTH_NAMES, depth) ? DEPTH_NAMES[depth] : depth;
    return navigator().step(own(view, 'conversations'), currentId, mode, direction);
  }

  // A user message stands once per sequence number, else per time and text.
  function userEventKey(ui, event) {
    for (const field of ['seq', 'journal_seq']) {
      const value = own(event, field);
      if (Number.isSafeInteger(value)) return `seq:${value}`;
    }
    return JSON.stringify([ui.eventTimeSeconds(event), own(event, 'text')]);
  }

  function anchorsOf(ui, events, thread) {
    const nav = navigator();
    const hidden = new Set();
    for (const event of events) {
      if (own(event, 'type') === USER_MESSAGE && !nav.visible(Object.assign({}, event, { visibility: undefined }))) {
        hidden.add(userEventKey(ui, event));
      }
    }
    const seen = new Set();
    const anchors = [];
    const derived = ui.deriveConversation(events, Date.now(), thread);
    for (const message of own(derived, 'messages') || []) {
      if (own(message, 'role') !== 'user') continue;
      const key = messageKey(message);
      if (seen.has(key) || hidden.has(key)) continue;
      seen.add(key);
      anchors.push({ key, at: own(message, 'at') });
    }
    return anchors;
  }

  function lineKey(work) {
    return JSON.stringify([own(work, 'turnId'), own(work, 'operationId'), own(work, 'id'), own(work, 'eventSeq')]);
  }

  function traceLineKeys(trace) {
    const keys = new Set();
    for (const group of own(trace, 'groups') || []) {
      for (const line of own(group, 'lines') || []) {
        keys.add(JSON.stringify([own(line, 'turnId'), own(line, 'operationId'), own(line, 'id'), own(line, 'seq')]));
      }
    }
    return keys;
  }

  // A link opened as evidence never carries a user name or password.
  function evidenceLink(ui, value) {
    const link = ui.safeLink(value);
    if (!isText(link)) return null;
    try {
      const url = new URL(link);
      return url.username === '' && url.password === '' ? link : null;
    } catch (error) {
      return null;
    }
  }

  function evidenceKind(href) {
    try {
      return COMMIT_PATH.test(new URL(href).pathname) ? 'Commit evidence' : 'Site / artifact evidence';
    } catch (error) {
      return 'Site / artifact evidence';
    }
  }

  function evidenceOf(ui, events, thread) {
    const accepted = traceLineKeys(ui.deriveWorkTrace(events, Date.now(), thread));
    const seen = new Set();
    const evidence = [];
    for (const event of events) {
      const work = ui.normalizeWorkEvent(event);
      if (!isObject(work) || work.status !== 'SUCCEEDED' || work.restricted === true) continue;
      if (!accepted.has(lineKey(work))) continue;
      const candidates = [work.targetResource];
      for (const ref of Array.isArray(work.refs) ? work.refs : []) {
        if (own(ref, 'kind') === 'artifact' || own(ref, 'kind') === 'code') candidates.push(own(ref, 'value'));
      }
      for (const candidate of candidates) {
        const href = evidenceLink(ui, candidate);
        if (href === null || seen.has(href)) continue;
        seen.add(href);
        evidence.push({ href, title: work.summary, source: work.source, at: work.emittedAt, kind: evidenceKind(href) });
      }
    }
    return evidence;
  }

  // A plain view of the live thread: its user turns and the evidence links of its
  // succeeded, unrestricted work.
  function project(input) {
    const ui = own(input, 'UI');
    const available = own(input, 'available') === true;
    const thread = own(input, 'thread');
    const hasMore = own(input, 'hasMore') === true;
    const events = Array.isArray(own(input, 'events')) ? input.events : [];
    if (!isObject(ui) || typeof ui.deriveConversation !== 'function') {
      return { available, thread, anchors: [], evidence: [], hasMore };
    }
    return { available, thread, anchors: anchorsOf(ui, events, thread), evidence: evidenceOf(ui, events, thread), hasMore };
  }

  function identityToken(snapshot) {
    const api = own(snapshot, 'archiveApi');
    const apiGeneration = api && typeof api === 'object' ? api.generation : undefined;
    const apiAvailable = api && typeof api === 'object' ? api.available : undefined;
    return JSON.stringify([
      own(snapshot, 'generation'),
      own(snapshot, 'thread'),
      own(snapshot, 'selection'),
      own(snapshot, 'workspace'),
      apiGeneration === undefined ? null : apiGeneration,
      apiAvailable === undefined ? null : apiAvailable,
    ]);
  }

  function metadataCount(answer) {
    const rows = own(answer, 'conversations');
    if (!Array.isArray(rows) || rows.length > INDEX_PAGE_ROWS) return null;
    const nav = navigator();
    for (const row of rows) {
      if (!nav.validId(own(row, 'conversation_id'))) return null;
      try {
        nav.parseUtc(own(row, 'start_utc'));
      } catch (error) {
        return null;
      }
    }
    return rows.length;
  }

  // Each page adds its start and its next start; past the cap the smallest non-zero
  // start goes, so the way back to the beginning is never lost.
  function addStarts(starts, page) {
    starts.add(page.offset);
    if (Number.isSafeInteger(page.next_offset)) starts.add(page.next_offset);
    while (starts.size > KNOWN_STARTS_MAX) {
      let smallest = null;
      for (const start of starts) if (start !== 0 && (smallest === null || start < smallest)) smallest = start;
      if (smallest === null) break;
      starts.delete(smallest);
    }
    return starts;
  }

  // ---- The controller ------------------------------------------------------------------

  function mount(options) {
    const given = isObject(options) ? options : {};
    const doc = given.document || (root && root.document);
    const host = given.host || (doc && typeof doc.getElementById === 'function' ? doc.getElementById('chat-history-controls') : null);
    const nav = navigator();
    if (!doc || typeof doc.getElementById !== 'function' || !host || typeof host.closest !== 'function') return null;
    if (typeof given.read !== 'function' || !nav) return null;
    const els = { host };
    for (const [name, id] of Object.entries(REQUIRED_IDS)) {
      els[name] = doc.getElementById(id);
      if (!els[name]) return null;
    }
    for (const [name, id] of Object.entries(OPTIONAL_IDS)) els[name] = doc.getElementById(id);
    els.root = host.closest('.conversation');
    if (!els.root) return null;

    const read = given.read;
    const loadEarlier = typeof given.loadEarlier === 'function' ? given.loadEarlier : async () => false;
    const onNavigate = typeof given.onNavigate === 'function' ? given.onNavigate : () => {};
    const onReturnLive = typeof given.onReturnLive === 'function' ? given.onReturnLive : () => {};
    const nitro = nav.createNitro();

    const s = {
      token: null,
      source: null,
      serial: 0,
      index: null,
      indexSignature: null,
      build: 0,
      catalog: null,
      rows: [],
      cursor: null,
      archive: false,
      reading: false,
      catalogBusy: false,
      overlayOpen: false,
      returnFocus: null,
      pages: [],
      metaCount: null,
      starts: new Set([0]),
      snapshot: {},
      notice: '',
      painted: { position: null },
    };

    // A hand-off to the page never takes the controls down with it.
    function handOff(fn, ...args) {
      try {
        return fn(...args);
      } catch (error) {
        if (root && root.console) root.console.error('chat history hand-off failed', error);
        return undefined;
      }
    }

    function snapshot() {
      const taken = handOff(read);
      return isObject(taken) ? taken : {};
    }

    function sourceHas(member) {
      const source = s.source;
      return source !== null && typeof source === 'object' && typeof source[member] === 'function' && source.available !== false;
    }

    function element(tag, className, text, skip) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      if (skip) node.setAttribute('data-i18n-skip', '');
      return node;
    }

    // The notice, and after it the native side's own sentence for why, when it gave one
    // ("RECORDS archive is unavailable. Configure an existing finalized local store."):
    // each its own line for the language layer.
    function setNotice(text, reason = '') {
      s.notice = text;
      const shown = reason ? `${text} ${reason}` : text;
      if (els.notice.textContent !== shown) {
        els.notice.replaceChildren(text);
        if (reason) els.notice.append(' ', element('span', 'chat-history-reason', reason));
      }
      els.notice.title = text;
      host.dataset.historyNotice = text === '' ? 'false' : 'true';
    }

    function setRootAttributes(snap) {
      const workspace = isText(snap.workspace) ? snap.workspace : DEFAULT_WORKSPACE;
      const data = els.root.dataset;
      data.selkaConversation = CONVERSATION_VERSION;
      data.workspace = workspace;
      data.threadId = String(snap.thread);
      data.navigatorIndexGeneration = `index-${snap.generation}-${snap.selection}-${workspace}`;
      delete data.currentAnchorId;
      delete data.currentConversationId;
    }

    function removeAnchors() {
      for (const node of els.thread.querySelectorAll(ANCHORED_NODES)) {
        for (const name of ANCHOR_DATA) delete node.dataset[name];
      }
    }

    function reset() {
      s.serial += 1;
      s.build += 1;
      s.reading = false;
      s.catalogBusy = false;
      s.index = null;
      s.indexSignature = null;
      s.rows = [];
      s.catalog = null;
      s.cursor = null;
      s.archive = false;
      s.pages = [];
      s.metaCount = null;
      s.starts = new Set([0]);
      nitro.replace(undefined, undefined);
      removeAnchors();
      els.list.replaceChildren();
      setNotice('');
      delete els.root.dataset.currentAnchorId;
      if (s.overlayOpen) closeOverlay();
    }

    function stillCurrent(token, source) {
      return token === s.token && source === s.source;
    }

    async function fetchMetadata() {
      const token = s.token;
      const source = s.source;
      let count = null;
      try {
        count = metadataCount(await source.list({ limit: INDEX_PAGE_ROWS, after: null }));
      } catch (error) {
        count = null;
      }
      if (!stillCurrent(token, source)) return;
      s.metaCount = count;
      paint();
    }

    function render() {
      const snap = snapshot();
      s.snapshot = snap;
      const token = identityToken(snap);
      const source = snap.archiveApi === undefined ? null : snap.archiveApi;
      let metadata = null;
      if (token !== s.token || source !== s.source) {
        const wasArchive = s.archive;
        reset();
        s.token = token;
        s.source = source;
        setRootAttributes(snap);
        if (wasArchive) {
          els.thread.replaceChildren();
          // After this render is done, so the page draws the live thread on a settled
          // controller, never from inside its own call.
          Promise.resolve().then(() => handOff(onReturnLive));
        }
        if (sourceHas('list')) metadata = fetchMetadata();
      }
      const built = buildSemanticIndex(snap, false);
      paintAnchors();
      paint();
      return Promise.all([built, metadata]).then(() => undefined);
    }

    // ---- Semantic index, anchors and the overlay ----

    async function buildSemanticIndex(snap, force) {
      const signature = JSON.stringify([snap.events, snap.available]);
      if (!force && signature === s.indexSignature) return;
      s.indexSignature = signature;
      s.build += 1;
      const build = s.build;
      const token = s.token;
      if (snap.available !== true) {
        s.index = null;
        removeAnchors();
        paintOverlay();
        return;
      }
      let index = null;
      let failed = false;
      try {
        index = await nav.buildIndex({
          events: Array.isArray(snap.events) ? snap.events : null,
          workspace: isText(snap.workspace) ? snap.workspace : DEFAULT_WORKSPACE,
          threadId: snap.thread,
          generation: els.root.dataset.navigatorIndexGeneration,
          observedAtMs: Date.now(),
          ui: snap.UI,
        });
      } catch (error) {
        failed = true;
      }
      if (build !== s.build || token !== s.token || signature !== s.indexSignature) return;
      if (identityToken(snapshot()) !== token) return;
      if (failed) {
        s.index = null;
        removeAnchors();
        els.list.replaceChildren(element('li', 'chat-achievements-empty', TEXT.indexUnavailable));
        paint();
        return;
      }
      s.index = index;
      paintAnchors();
      paintOverlay();
      paint();
    }

    function paintAnchors() {
      removeAnchors();
      const index = s.index;
      if (index === null || s.archive) return;
      const byAnchor = new Map();
      for (const event of index.events) byAnchor.set(event.anchor.anchor_id, event);
      for (const node of els.thread.querySelectorAll('[data-turn-key]')) {
        const anchorId = index.sourceKeyToAnchorId[node.dataset.turnKey];
        const event = anchorId === undefined ? undefined : byAnchor.get(anchorId);
        if (event === undefined) continue;
        const data = node.dataset;
        data.selkaAnchorId = anchorId;
        data.eventId = event.event_id;
        data.indexGeneration = index.source_generation;
        data.anchorKind = CHAT_TURN;
        data.chatRole = 'user';
        data.turnId = event.chat.turn_id;
      }
      for (const node of els.thread.querySelectorAll('[data-message-binding-key]')) {
        const turnId = index.replyBindings[node.dataset.messageBindingKey];
        if (turnId === undefined) continue;
        node.dataset.chatRole = 'assistant';
        node.dataset.replyForTurnId = turnId;
      }
    }

    function milestoneEntry(event) {
      const milestone = event.milestone;
      const item = element('li', 'chat-achievements-item');
      const button = element('button', 'chat-achievements-entry');
      button.type = 'button';
      button.dataset.milestoneEventId = event.event_id;
      button.dataset.jumpAnchorId = event.anchor.anchor_id;
      button.dataset.milestoneState = milestone.state;
      button.dataset.milestoneSummary = String(milestone.summary);
      button.append(
        element('span', 'chat-achievements-state', milestone.state, true),
        element('span', 'chat-achievements-when', `${milestone.category}${SEPARATOR}${event.occurred_at_utc}`, true),
        element('span', 'chat-achievements-summary', String(milestone.summary), true),
      );
      button.addEventListener('click', () => resolveJump(event.anchor.anchor_id));
      const refs = (Array.isArray(event.evidence_refs) ? event.evidence_refs : [])
        .map((ref) => `${ref.verification}${SEPARATOR}${ref.source_kind}`)
        .join(EVIDENCE_SEPARATOR);
      item.append(button, element('p', 'chat-achievements-refs', refs, true));
      return item;
    }

    function paintOverlay() {
      const index = s.index;
      const milestones =
        index === null
          ? []
          : index.events
              .filter((event) => event.event_kind === MILESTONE && own(event.milestone, 'overlay_eligible') === true)
              .slice(-OVERLAY_MAX)
              .reverse();
      if (milestones.length === 0) {
        const line = s.snapshot.available === true ? TEXT.noMilestones : TEXT.noEvidence;
        els.list.replaceChildren(element('li', 'chat-achievements-empty', line));
        return;
      }
      els.list.replaceChildren(...milestones.map(milestoneEntry));
    }

    function openOverlay() {
      s.overlayOpen = true;
      s.returnFocus = doc.activeElement;
      els.overlay.hidden = false;
      els.toggle.setAttribute('aria-expanded', 'true');
      els.close.focus();
    }

    function closeOverlay() {
      s.overlayOpen = false;
      els.overlay.hidden = true;
      els.toggle.setAttribute('aria-expanded', 'false');
      const back = s.returnFocus;
      s.returnFocus = null;
      if (back && typeof back.focus === 'function' && doc.contains(back)) back.focus();
    }

    // ---- Jumping to a milestone ----

    // A milestone is reached at its turn: the node anchored for the turn it belongs to.
    function findAnchored(anchorId) {
      const direct = els.thread.querySelector(`[data-selka-anchor-id="${cssEscape(anchorId)}"]`);
      if (direct) return direct;
      const index = s.index;
      if (index === null) return null;
      const milestone = index.events.find((event) => event.anchor.anchor_id === anchorId && event.event_kind === MILESTONE);
      const turnId = milestone ? milestone.jump_target.turn_id : null;
      if (!isText(turnId)) return null;
      const turn = index.events.find((event) => event.event_kind === CHAT_TURN && event.chat.turn_id === turnId);
      if (!turn) return null;
      return els.thread.querySelector(`[data-selka-anchor-id="${cssEscape(turn.anchor.anchor_id)}"]`);
    }

    function cssEscape(text) {
      if (root && root.CSS && typeof root.CSS.escape === 'function') return root.CSS.escape(text);
      return String(text).replace(/["\\]/g, '\\$&');
    }

    function showEvidence(target) {
      setNotice(TEXT.anchorFallback);
      for (const old of els.list.querySelectorAll('[data-semantic-fallback]')) {
        const item = old.closest('li');
        (item || old).remove();
      }
      const evidence = {
        surface: own(target, 'surface'),
        thread_id: own(target, 'thread_id'),
        source_generation: own(target, 'source_generation'),
        work_event_id: own(target, 'work_event_id'),
        receipt_id: own(target, 'receipt_id'),
        artifact_id: own(target, 'artifact_id'),
      };
      const block = element('pre', 'chat-achievements-evidence', JSON.stringify(evidence, null, JSON_INDENT), true);
      block.dataset.semanticFallback = 'true';
      const item = element('li', 'chat-achievements-fallback');
      item.append(block);
      els.list.append(item);
    }

    function zoomFactor() {
      const view = doc.defaultView;
      if (!view || typeof view.getComputedStyle !== 'function') return 1;
      const zoom = Number.parseFloat(view.getComputedStyle(doc.documentElement).zoom);
      return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
    }

    async function resolveJump(anchorId) {
      const token = s.token;
      const expectedGeneration = s.index === null ? null : s.index.source_generation;
      s.serial += 1;
      const serial = s.serial;
      const isCurrent = () => token === s.token && serial === s.serial && identityToken(snapshot()) === token;
      const backfill = async () => {
        for (let loaded = 0; loaded < BACKFILL_MAX_PAGES; loaded += 1) {
          const snap = snapshot();
          if (snap.hasMore !== true) return;
          let more = false;
          try {
            more = (await loadEarlier(snap)) === true;
          } catch (error) {
            more = false;
          }
          if (!more || !isCurrent()) return;
          await buildSemanticIndex(snapshot(), true);
          paintAnchors();
          if (findAnchored(anchorId)) return;
        }
      };
      const result = await nav.resolveJump({
        anchorId,
        expectedGeneration,
        index: s.index,
        find: findAnchored,
        backfill,
        fallback: showEvidence,
        isCurrent,
      });
      if (result.status === 'EXACT') {
        handOff(onNavigate);
        // The anchor reached: a milestone is shown at its turn's node.
        els.root.dataset.currentAnchorId = result.node.dataset.selkaAnchorId || anchorId;
        const distance = result.node.getBoundingClientRect().top - els.thread.getBoundingClientRect().top;
        els.thread.scrollTop += distance / zoomFactor();
      } else if (result.status === 'UNAVAILABLE') {
        setNotice(TEXT.anchorUnavailable);
      }
      paint();
      return result;
    }

    // ---- The catalogue and finalized conversations ----

    async function refreshCatalog() {
      if (s.catalogBusy || !sourceHas('catalog')) return;
      s.catalogBusy = true;
      paint();
      const token = s.token;
      const source = s.source;
      let answer = null;
      let failed = false;
      let reason = '';
      try {
        answer = await source.catalog();
      } catch (error) {
        failed = true;
        if (typeof error === 'string') reason = error;
        else if (error && typeof error.message === 'string') reason = error.message;
      }
      if (!stillCurrent(token, source)) return;
      let rows = null;
      if (!failed) {
        try {
          rows = nav.catalogRows(answer);
        } catch (error) {
          rows = null;
        }
      }
      // One snapshot of the archive has one digest: the same snapshot under another
      // digest is not the archive the rows came from.
      const changed =
        rows !== null && s.catalog !== null && s.catalog.snapshot_id === answer.snapshot_id && s.catalog.catalog_sha256 !== answer.catalog_sha256;
      if (rows !== null && !changed) {
        s.rows = rows;
        s.catalog = answer;
        nitro.replace(source, answer);
      } else {
        s.rows = [];
        s.catalog = null;
        nitro.replace(undefined, undefined);
        setNotice(TEXT.catalogUnavailable, reason);
      }
      s.catalogBusy = false;
      paint();
    }

    function selectedMode() {
      const value = els.depth.value;
      return nav.MODES.includes(value) ? value : nav.MODES[0];
    }

    // The time the live conversation stands at among the finalized ones: its first
    // indexed turn, or now.
    function liveStartText() {
      const first = s.index === null ? undefined : s.index.events.find((event) => event.event_kind === CHAT_TURN);
      if (first) return first.occurred_at_utc;
      return new Date(Date.now()).toISOString();
    }

    function chooseTarget(mode, direction) {
      if (s.archive) return nav.step(s.rows, s.cursor, mode, direction);
      if (direction > 0) return null;
      const rows = s.rows;
      if (mode === 'LAST_CHAT') return rows[rows.length - 1];
      if (mode === 'LAST_5_CHATS') return rows[Math.max(0, rows.length - 5)];
      const liveStart = liveStartText();
      const liveNs = nav.parseUtc(liveStart);
      let at = rows.length;
      while (at > 0 && nav.parseUtc(rows[at - 1].start_utc) > liveNs) at -= 1;
      const live = { conversation_id: LIVE_ROW, start_utc: liveStart };
      const placed = rows.slice(0, at).concat([live], rows.slice(at));
      const target = nav.step(placed, LIVE_ROW, mode, direction);
      return target === live ? null : target;
    }

    async function jump(direction) {
      render();
      if (s.reading || s.catalogBusy) return;
      if (s.catalog === null && sourceHas('catalog')) await refreshCatalog();
      if (s.reading || s.catalogBusy || s.rows.length === 0) return;
      let target = null;
      try {
        target = chooseTarget(selectedMode(), direction);
      } catch (error) {
        setNotice(TEXT.targetUnavailable);
        paint();
        return;
      }
      if (!target || (s.archive && target.conversation_id === s.cursor)) return;
      await openConversation(target.conversation_id);
    }

    async function readPage(conversationId, offset) {
      const token = s.token;
      s.serial += 1;
      const serial = s.serial;
      s.reading = true;
      paint();
      let page = null;
      let failed = false;
      try {
        page = await nitro.read(conversationId, offset);
      } catch (error) {
        failed = true;
      }
      // A reset has already cleared the busy flag of the old identity.
      if (token !== s.token) return { current: false };
      if (serial !== s.serial || (page === null && !failed)) {
        s.reading = false;
        paint();
        return { current: false };
      }
      return { current: true, page, failed };
    }

    async function openConversation(conversationId) {
      setNotice(TEXT.loading);
      const { current, page, failed } = await readPage(conversationId, 0);
      if (!current) return;
      if (!failed) {
        s.archive = true;
        s.cursor = conversationId;
        s.starts = addStarts(new Set([0]), page);
        s.pages = [page];
        els.root.dataset.currentConversationId = conversationId;
        delete els.root.dataset.currentAnchorId;
        handOff(onNavigate);
        drawArchive();
        els.thread.scrollTop = 0;
        setNotice('');
      } else {
        s.pages = [];
        if (s.archive) els.thread.replaceChildren();
        setNotice(TEXT.sourceUnavailable);
      }
      s.reading = false;
      paint();
    }

    async function readPart(offset) {
      if (!s.archive || s.reading) return;
      const { current, page, failed } = await readPage(s.cursor, offset);
      if (!current) return;
      if (!failed) {
        addStarts(s.starts, page);
        s.pages = nitro
          .pages()
          .filter((cached) => cached.conversation_id === s.cursor)
          .sort((a, b) => a.offset - b.offset);
        drawArchive();
      } else {
        s.pages = [];
        els.thread.replaceChildren();
        setNotice(TEXT.sourceUnavailable);
      }
      s.reading = false;
      paint();
    }

    function partButton(text, offset) {
      const item = element('li', 'records-file-part');
      const button = element('button', 'records-file-more', text);
      button.type = 'button';
      button.addEventListener('click', () => readPart(offset));
      item.append(button);
      return item;
    }

    function drawArchive() {
      const items = [];
      const heading = element('li', 'records-file-heading');
      heading.append(element('span', '', TEXT.heading), SEPARATOR, element('span', '', s.cursor, true));
      items.push(heading);
      const first = s.pages[0];
      if (first && first.offset > 0) {
        let previous = 0;
        for (const start of s.starts) if (start < first.offset && start > previous) previous = start;
        items.push(partButton(TEXT.previousPart, previous));
      }
      for (const page of s.pages) {
        const item = element('li', 'records-file-page');
        item.dataset.recordsConversationId = page.conversation_id;
        item.dataset.recordsOffset = String(page.offset);
        item.setAttribute('data-i18n-skip', '');
        item.append(element('pre', 'records-file-text', page.text, true));
        items.push(item);
      }
      const last = s.pages[s.pages.length - 1];
      if (last && Number.isSafeInteger(last.next_offset)) items.push(partButton(TEXT.nextPart, last.next_offset));
      els.thread.replaceChildren(...items);
    }

    function renderArchive() {
      if (!s.archive) return false;
      drawArchive();
      return true;
    }

    function returnLive() {
      s.serial += 1;
      s.archive = false;
      s.cursor = null;
      s.pages = [];
      nitro.replace(s.source === null ? undefined : s.source, s.catalog === null ? undefined : s.catalog);
      delete els.root.dataset.currentConversationId;
      delete els.root.dataset.currentAnchorId;
      handOff(onReturnLive);
      render();
    }

    // ---- Painting the controls ----

    function turnCount() {
      return s.index === null ? 0 : s.index.events.filter((event) => event.event_kind === CHAT_TURN).length;
    }

    // The position line as [fixed line | number or record text] parts: the fixed words
    // stay whole lines for the language layer, the rest is marked as not to translate.
    function positionParts() {
      if (s.archive) {
        const at = s.rows.findIndex((row) => row.conversation_id === s.cursor);
        const row = s.rows[at];
        return [
          [TEXT.archivePosition, false],
          [` ${at + 1} `, true],
          [TEXT.of, false],
          [` ${s.rows.length}${SEPARATOR}${row ? row.start_utc : ''}`, true],
        ];
      }
      if (s.catalog !== null) {
        return [
          [TEXT.current, false],
          [`${SEPARATOR}${s.rows.length} `, true],
          [TEXT.filesAvailable, false],
        ];
      }
      if (sourceHas('catalog')) {
        const parts = [[TEXT.notLoaded, false]];
        if (s.metaCount !== null) parts.push([`${SEPARATOR}${s.metaCount} `, true], [TEXT.indexEntries, false]);
        parts.push([`${SEPARATOR}${turnCount()} `, true], [TEXT.userTurns, false]);
        return parts;
      }
      return [
        [TEXT.unavailable, false],
        [`${SEPARATOR}${turnCount()} `, true],
        [TEXT.userTurns, false],
      ];
    }

    function paintPosition() {
      const parts = positionParts();
      const key = JSON.stringify(parts);
      if (s.painted.position === key) return;
      s.painted.position = key;
      els.position.replaceChildren(...parts.map(([text, skip]) => element('span', '', text, skip)));
      // The title is the line's fixed lead: the language layer looks an attribute up
      // whole, and a title holding counts and times would be no line it could know.
      els.position.title = parts[0][0];
    }

    function setDisabled(button, disabled) {
      if (!button) return;
      const value = disabled ? 'true' : 'false';
      if (button.getAttribute('aria-disabled') !== value) button.setAttribute('aria-disabled', value);
    }

    function setHidden(node, hidden) {
      if (node && node.hidden !== hidden) node.hidden = hidden;
    }

    function paint() {
      const busy = s.reading || s.catalogBusy;
      const catalogUsable = sourceHas('catalog');
      const first = s.rows[0];
      const last = s.rows[s.rows.length - 1];
      setDisabled(
        els.up,
        busy || (s.rows.length === 0 && !catalogUsable) || (s.archive && first !== undefined && first.conversation_id === s.cursor),
      );
      setDisabled(els.down, busy || !s.archive || (last !== undefined && last.conversation_id === s.cursor));
      host.setAttribute('aria-busy', busy ? 'true' : 'false');
      setDisabled(els.toggle, s.snapshot.available !== true);
      setHidden(els.load, s.catalog !== null || !catalogUsable);
      setDisabled(els.load, busy);
      setHidden(els.live, !s.archive);
      paintPosition();
      els.notice.title = s.notice;
      host.dataset.historyNotice = s.notice === '' ? 'false' : 'true';
    }

    // ---- Wiring ----

    function isDisabled(button) {
      return button.getAttribute('aria-disabled') === 'true';
    }

    // Stepping while typing leaves the caret in the message box.
    function keepInputFocus(event) {
      const input = doc.getElementById('input');
      if (input && doc.activeElement === input) event.preventDefault();
    }

    for (const [button, direction] of [
      [els.up, -1],
      [els.down, 1],
    ]) {
      button.addEventListener('mousedown', keepInputFocus);
      button.addEventListener('click', () => {
        if (!isDisabled(button)) jump(direction);
      });
    }
    if (els.load) {
      els.load.addEventListener('click', () => {
        if (!isDisabled(els.load)) refreshCatalog();
      });
    }
    if (els.live) els.live.addEventListener('click', returnLive);
    els.toggle.addEventListener('click', () => {
      if (s.overlayOpen) closeOverlay();
      else if (!isDisabled(els.toggle)) openOverlay();
    });
    els.close.addEventListener('click', () => {
      if (s.overlayOpen) closeOverlay();
    });
    doc.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && s.overlayOpen) closeOverlay();
    });

    render();

    return Object.freeze({
      render,
      jump,
      refreshCatalog,
      renderArchive,
      isArchiveActive: () => s.archive,
      getIndex: () => s.index,
      resolveJump,
    });
  }

  const SelkaChatHistory = Object.freeze({ mount, messageKey, step, project });

  if (root) root.SelkaChatHistory = SelkaChatHistory;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaChatHistory;
  }
})(typeof window !== 'undefined' ? window : undefined);
