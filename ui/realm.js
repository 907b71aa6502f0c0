// The page controller of the main window. It decides at start which view fits this
// device (pairing, the approval wait, an alarm or the realm), runs the pairing screen,
// switches contexts and sections, and hands its command function to the views it mounts.
//
// It talks to the native side only through commands and shows what they answer; it
// grants nothing itself. Every failure ends in a shown sentence: nothing is retried
// silently except the approval wait. Text that comes from the Manor is set as text and
// marked `data-i18n-skip`, so a Manor's words are never taken for a UI line.
(function (root) {
  'use strict';

  const document = root.document;

  // ---- Values ----------------------------------------------------------------------

  const LOCAL_MANOR = 'http://127.0.0.1:7433';
  const EDITION_WORDS = Object.freeze(['sprig', 'tamber']);
  const CHANNEL_GLOBAL = '__selkaNativeChannel';
  const APPROVAL_WAIT_MS = 2000;
  const SIX_DIGITS = /^[0-9]{6}$/;

  const VIEWS = Object.freeze(['view-local-mail', 'view-recovered-mail', 'view-first-contact', 'view-pair', 'view-alarm', 'view-realm']);
  const CONTEXTS = Object.freeze(['today', 'home', 'work', 'life', 'selka']);
  const DEFAULT_SECTIONS = Object.freeze({
    today: 'today-overview',
    home: 'home-today',
    work: 'work-today',
    life: 'life-today',
    selka: 'selka-thread',
  });
  // What the left pane's heading says of each context.
  const CONTEXT_HEADINGS = Object.freeze({
    today: ['Home', 'Your day'],
    home: ['Home', 'Your household'],
    work: ['Work', 'Work today'],
    life: ['Life', 'Yours, privately.'],
    selka: ['Selka', 'Conversation'],
  });
  // The left pane's destinations: the context each opens, and its section.
  const DESTINATIONS = Object.freeze({
    conversation: ['selka', 'selka-thread'],
    home: ['today', 'today-overview'],
    projects: ['work', 'work-projects'],
    postwell: ['work', 'work-postwell'],
    life: ['life', null],
  });
  const DESTINATION_OF_CONTEXT = Object.freeze({ home: 'home' });
  const LIFE_CARDS = Object.freeze(['reminders', 'todos', 'alerts', 'projects']);

  // The event stream and the thread history.
  const POLL_MS = 2500;
  const POLL_EXCHANGE_MS = 300;
  // Asks the Manor for its status without asking for any event.
  const PROBE_SINCE = 9007199254740991;
  const PAGE_LIMIT = 50;
  const REST_OF_TODAY_PAGES = 12;
  const THREAD_HEAD_LIMIT = 100;
  const THREAD_KEY = 'selka.thread.selected.v1';
  const CURRENT_THREAD = 'current';
  const READY = 'READY';
  const SUBSCRIPTION_MISMATCH = 'STREAM_SUBSCRIPTION_MISMATCH';
  const AVAILABILITY_LABELS = Object.freeze({
    STALE: 'Manor data stale',
    ERROR: 'Manor data unavailable',
    NOT_CONNECTED: 'Workspace not connected',
  });

  // The runtime signal: the 3 s sweep of a tab, its 250 ms scheduler, and where this
  // device's id and the owner's seen cursors are kept.
  const SIGNAL_TICK_MS = 250;
  const SIGNAL_DURATION_MS = 3000;
  const SWEEP_MS = 3180;
  const DEVICE_KEY = 'selka.device';
  const SEEN_KEY = 'selka.seen2';
  const SEEN_STAGED_KEY = 'selka.seen2.staged';
  const SIGNAL_ROOTS = Object.freeze({ today: 'TODAY', home: 'HOME', work: 'WORK', life: 'LIFE', selka: 'SELKA' });
  const SIGNAL_SUBSECTIONS = Object.freeze({ 'selka-thread': 'SELKA_CONVERSATION', 'selka-today': 'SELKA_TODAY' });
  const MOTIONS = Object.freeze(['still', 'calm', 'alive']);

  const USE_LOCAL = 'Use the Manor on this computer';
  const TEXT = Object.freeze({
    starting: 'Starting',
    connecting: 'Connecting',
    checking: 'Checking Manor',
    notPaired: 'Not paired',
    waiting: 'Waiting for approval',
    freshCode: 'Pairing needs a fresh code',
    preview: 'Synthetic preview',
    previewBanner: 'Synthetic preview · no Manor connection',
    previewSource: 'Synthetic · not Manor data',
    startFailed: 'Selka startup could not complete. Close and reopen the app to try again.',
    freshCodeMessage: 'This request began before Selka could restore the code. Ask the Manor again to start a fresh pairing.',
    ask: 'Ask the Manor who it is',
    asking: 'Asking the Manor…',
    emptyAddress: `Enter your Manor address, or choose "${USE_LOCAL}" below.`,
    noManor: 'No Manor answered at that address.',
    localRequired: `This edition connects to the Manor on this computer. Choose "${USE_LOCAL}", then ask again.`,
    setupIncomplete: "Finish this computer's setup before checking the Manor.",
    askFailed: "Selka couldn't check the Manor. Try again.",
    sixDigits: 'Ask the Manor for a fresh six-digit code.',
    expired: 'This code expired. Ask the Manor who it is to start a fresh pairing.',
    yourManor: 'your Manor',
    notConnected: 'Not connected',
    noContract: 'No verified Manor contract.',
    unavailable: 'Conversation unavailable right now. Your readings remain here.',
    preserved: 'Your existing draft is preserved. Review it before preparing another question.',
    added: 'Question added to your existing conversation. Review it and press Send when ready.',
    workspaceHeld: 'Workspace held · ',
    workspaceMissing: 'Workspace not connected',
    ready: 'Manor ready',
    renewed: 'Manor stream renewed',
    streamHeld: 'Manor stream held · ',
    offline: 'Manor offline',
    degraded: 'Manor degraded',
    lastContinuity: 'Last committed continuity: ',
    noContinuity: 'No committed continuity on this device yet.',
    saveDraft: 'Save Selka draft',
    send: 'Message Selka',
    loadEarlier: 'Load earlier days',
    loadingEarlier: 'Loading earlier messages…',
    earlierToday: 'Earlier today · load more',
    earlierFailed: 'Could not load earlier days · Retry',
    verifiedOnly: 'Manor verified only',
    currentConversation: 'Current conversation',
    noThreadMatch: 'No conversation matches this search.',
    you: 'You',
    selka: 'Selka',
    approved: 'Approved',
    refused: 'Refused',
    notYourManor: 'Nothing was sent. Your Manor\'s pin was not changed.',
  });
  const ALARMS = Object.freeze({
    Revoked: ["This device's access was revoked.", 'Your Manor revoked this desktop. Pair again to continue.'],
    RepairRequired: ['Pairing needs repair.', 'Pair again with the same pinned Manor.'],
  });
  // What a poll that finds the device revoked or its credential spent says.
  const POLL_ALARMS = Object.freeze({
    Revoked: ALARMS.Revoked,
    RepairRequired: [
      'Pairing needs repair.',
      "This device's credential expired or needs replacement. Pair again with the same pinned Manor.",
    ],
  });
  const FAKE_MANOR = 'This is not your Manor.';

  const byId = (id) => document.getElementById(id);

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isText(value) {
    return typeof value === 'string' && value !== '';
  }

  // ---- The command function --------------------------------------------------------

  function nativeInvoke() {
    const shell = root.__SELKA_SHELL__;
    if (!shell || typeof shell.invoke !== 'function') return null;
    return (name, args) => shell.invoke(name, args);
  }

  function buildAdapter() {
    const native = nativeInvoke();
    if (root.SelkaPreview && typeof root.SelkaPreview.createAdapter === 'function') {
      return root.SelkaPreview.createAdapter(root.location.search, native);
    }
    const unavailable = () => Promise.reject(new Error('Native bridge unavailable.'));
    return { preview: false, invoke: native || unavailable };
  }

  const adapter = buildAdapter();
  const inPreview = adapter.preview === true;

  // Always a promise, whatever the adapter does.
  function invoke(name, args) {
    try {
      return Promise.resolve(adapter.invoke(name, args || {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // ---- Page state ------------------------------------------------------------------

  const state = {
    view: null,
    context: 'today',
    sections: Object.assign({}, DEFAULT_SECTIONS),
    selectedThread: 'current',
    // The address and fingerprint that the owner confirmed through Ask.
    pendingAddress: null,
    pendingFingerprint: null,
    manorName: null,
    // The address the code belongs to (asked, or stored by an earlier run).
    pairingAddress: null,
    asking: false,
    pairing: false,
    copying: false,
    approvalTimer: null,
    // The home board's recent-work rows; a project outside them is not opened.
    recentWork: new Set(),
    sliders: new Map(),
    selecting: false,
    // The workspace and its stream: the poll position, the cursor that judges each
    // batch, and the events taken in (live from the poll; pages per thread).
    workspace: null,
    cursor: null,
    since: PROBE_SINCE,
    events: [],
    pages: new Map(),
    // The saved thread is restored from storage once, with the first workspace.
    threadRestored: false,
    // Raised at every selection, so a page reply for an earlier one is dropped.
    selection: 0,
    pollTimer: null,
    polling: false,
    pollStopped: true,
    offline: false,
    exchangeDropped: false,
    // The exchange view of the thread on screen, as last projected.
    exchange: null,
    loadingEarlier: false,
    scroll: null,
    // Mounted views that take the controller's data.
    homeIntelligence: null,
    coreSetup: null,
  };

  // ---- Views, label and messages -----------------------------------------------------

  function showView(id) {
    for (const viewId of VIEWS) {
      const view = byId(viewId);
      if (!view) continue;
      const shown = viewId === id;
      view.hidden = !shown;
      view.inert = !shown;
    }
    document.body.setAttribute('data-selka-view', id);
    // The tab row belongs to the realm: shown with it (the wide layouts draw it as a
    // clipped box that the shortcuts still use), hidden with every other view.
    const tabs = byId('contexts');
    if (tabs) tabs.hidden = id !== 'view-realm';
    const pane = byId('decision-pane');
    if (pane) pane.inert = id !== 'view-realm';
    state.view = id;
    // The mail script comes after this one: the pairing view offers it once it is there.
    offerLocalMail();
    followMail();
  }

  // `detail` (a reason the native side or the Manor gave) follows our own words as its
  // own text, so the line before it stays a line the language layer knows.
  function setLabel(text, bad, detail) {
    const label = byId('conn');
    if (!label) return;
    const shown = inPreview ? TEXT.preview : text;
    if (inPreview || !isText(detail)) {
      if (label.textContent !== shown || label.children.length > 0) label.textContent = shown;
    } else {
      label.replaceChildren(text, wordsOf(detail));
    }
    label.classList.toggle('bad', !inPreview && bad === true);
    // The chrome's gates tell a ready Manor by this mark, not by the line's words, which
    // the language layer replaces.
    const ready = String(!inPreview && text === TEXT.ready);
    if (label.getAttribute('data-selka-ready') !== ready) label.setAttribute('data-selka-ready', ready);
  }

  function wordsOf(text) {
    const words = document.createElement('span');
    words.textContent = text;
    words.setAttribute('data-i18n-skip', '');
    return words;
  }

  // A count label of the model ("3 to-dos") is a number and a word: the word is a line
  // of its own, so the language layer can say it in every language.
  function setCountText(element, label) {
    if (!element) return;
    const counted = /^(\d+) (\S.*)$/.exec(label);
    element.removeAttribute('data-i18n-skip');
    if (!counted) element.textContent = label;
    else element.replaceChildren(wordsOf(counted[1]), ' ', counted[2]);
  }

  // A sentence of our own is page text; anything else came from the native side or
  // the Manor and is shown as it is.
  function setText(element, text, ours) {
    if (!element) return;
    element.textContent = text;
    if (ours) element.removeAttribute('data-i18n-skip');
    else element.setAttribute('data-i18n-skip', '');
  }

  function showMessage(text, { ours = true, problem = true } = {}) {
    const message = byId('pair-problem');
    if (!message) return;
    setText(message, text, ours);
    message.classList.toggle('problem', problem);
    message.hidden = false;
  }

  function clearMessage() {
    const message = byId('pair-problem');
    if (!message) return;
    message.hidden = true;
    message.textContent = '';
  }

  // An alarm stops the poll loop. `said` is what the native side said of it, shown
  // before our own sentence as its words, not ours.
  function showAlarm(title, body, said) {
    stopApprovalWait();
    stopPolling();
    setText(byId('alarm-title'), title, true);
    const alarmBody = byId('alarm-body');
    if (alarmBody && isText(said)) {
      const words = document.createElement('span');
      setText(words, said, false);
      const ours = document.createElement('span');
      setText(ours, body, true);
      alarmBody.removeAttribute('data-i18n-skip');
      alarmBody.replaceChildren(words, ' ', ours);
    } else {
      setText(alarmBody, body, true);
    }
    setLabel(title, true);
    showView('view-alarm');
  }

  // ---- Contexts, sections and destinations -------------------------------------------

  function selectSlider(key, index) {
    const slider = state.sliders.get(key);
    if (!slider || typeof slider.select !== 'function' || index < 0 || slider.index === index) return;
    state.selecting = true;
    try {
      slider.select(index, { animate: false });
    } finally {
      state.selecting = false;
    }
  }

  function switchContext(context, section) {
    if (!CONTEXTS.includes(context)) return;
    state.context = context;
    for (const name of CONTEXTS) {
      const shown = name === context;
      const panel = byId(`panel-${name}`);
      if (panel) panel.hidden = !shown;
      const menu = byId(`nav-${name}`);
      if (menu) menu.hidden = !shown;
      const tab = byId(`context-${name}`);
      if (tab) tab.setAttribute('aria-selected', String(shown));
    }
    const [kicker, title] = CONTEXT_HEADINGS[context];
    setText(byId('nav-kicker'), kicker, true);
    setText(byId('nav-title'), title, true);
    document.body.setAttribute('data-context', context);
    selectSlider('contexts', CONTEXTS.indexOf(context));
    showSection(context, section || state.sections[context]);
    markDestination(destinationShown(context, state.sections[context]));
    presentSignals();
    followMail();
    if (context === 'life') mountFamilyLedger();
  }

  function showSection(context, section) {
    const panel = byId(`panel-${context}`);
    if (!panel || !section) return;
    const boards = Array.from(panel.querySelectorAll('.dashboard-board[data-section]'));
    if (boards.length > 0 && !boards.some((board) => board.dataset.section === section)) return;
    for (const board of boards) board.hidden = board.dataset.section !== section;
    const menu = byId(`nav-${context}`);
    if (menu) {
      const items = Array.from(menu.querySelectorAll('[data-menu]'));
      for (const item of items) item.classList.toggle('active', item.dataset.menu === section);
      selectSlider(`nav-${context}`, items.findIndex((item) => item.dataset.menu === section));
    }
    state.sections[context] = section;
    if (context === state.context) {
      markDestination(destinationShown(context, section));
      presentSignals();
      followMail();
      if (boards.length === 0) showPillar(panel, context, section);
      keepPlace();
    }
  }

  // Where the owner is in the realm, kept for the page's session (the start reads it
  // back): a page the window loads again after its process ended opens there. A new
  // window's session holds none.
  const PLACE_KEY = 'selka-place';
  function keepPlace() {
    // Only once the realm shows: the place is read back at start, before that.
    if (inPreview || state.view !== 'view-realm') return;
    try {
      root.sessionStorage.setItem(PLACE_KEY, JSON.stringify([state.context, state.sections[state.context]]));
    } catch (error) {
      // The place is only not kept; the page goes on where it is.
    }
  }

  function keptPlace() {
    try {
      const kept = JSON.parse(root.sessionStorage.getItem(PLACE_KEY) || 'null');
      return Array.isArray(kept) && kept.length === 2 && kept.every(isText) ? kept : null;
    } catch (error) {
      return null;
    }
  }

  // A panel of one board has its sections as pillars ("life-fun" is `life-sec-fun`):
  // choosing one brings it into view, the first section the top of the board.
  function showPillar(panel, context, section) {
    const pillar = byId(`${context}-sec-${section.slice(context.length + 1)}`);
    const target = pillar && panel.contains(pillar) ? pillar : panel;
    if (typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'start', behavior: 'auto' });
  }

  // The rail's destination for what the page shows: the one naming this very section,
  // else the first one of its context, else the item the context belongs under (the
  // household board has no item of its own: it is Home's, as its heading says), else none.
  function destinationShown(context, section) {
    const names = Object.keys(DESTINATIONS);
    const exact = names.find((name) => DESTINATIONS[name][0] === context && DESTINATIONS[name][1] === section);
    return exact || names.find((name) => DESTINATIONS[name][0] === context) || DESTINATION_OF_CONTEXT[context] || null;
  }

  function markDestination(name) {
    for (const button of document.querySelectorAll('[data-selka-destination]')) {
      if (button.dataset.selkaDestination === name) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    }
  }

  function openDestinationByName(name) {
    const target = DESTINATIONS[name];
    if (!target) return;
    markDestination(name);
    switchContext(target[0], target[1] || undefined);
  }

  // The page's hook for other views: only these three names lead anywhere.
  function openDestination(name) {
    if (name === 'mail') openDestinationByName('life');
    else if (name === 'money') switchContext('home', 'home-money');
    else if (name === 'family') switchContext('home', 'home-family');
  }

  function openProject(id) {
    if (typeof id !== 'string' || !state.recentWork.has(id)) return;
    openDestinationByName('projects');
    root.location.hash = `#/projects/${encodeURIComponent(id)}`;
  }

  // A save or an exchange under way: the composer takes nothing new meanwhile.
  function composerBusy() {
    return drafts.saving || (exchangeActive() && state.exchange.busy === true);
  }

  // The composer as tall as the text put into it.
  function fitComposer(input) {
    input.style.height = 'auto';
    input.style.height = `${input.scrollHeight}px`;
  }

  // Puts a question into the composer for the owner to send; never sends it.
  function prepareQuestion(text) {
    const input = byId('input');
    if (!input || input.disabled || composerBusy()) return { notice: TEXT.unavailable };
    if (input.value.trim() !== '') return { notice: TEXT.preserved };
    input.value = String(text);
    fitComposer(input);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.focus();
    return { notice: TEXT.added };
  }

  // ---- Pairing -------------------------------------------------------------------------

  function manorName() {
    return state.manorName || TEXT.yourManor;
  }

  function isLocalAddress(address) {
    return typeof address === 'string' && address.replace(/\/+$/, '') === LOCAL_MANOR;
  }

  function setAskBusy(busy) {
    const button = byId('btn-ask');
    if (!button) return;
    button.textContent = busy ? TEXT.asking : TEXT.ask;
    button.disabled = busy;
  }

  function showPairing(label) {
    stopApprovalWait();
    setLabel(label || TEXT.notPaired, false);
    showView('view-pair');
  }

  function resetPairing() {
    state.pendingAddress = null;
    state.pendingFingerprint = null;
    state.manorName = null;
    const who = byId('pair-who');
    if (who) who.hidden = true;
    const wait = byId('pair-wait');
    if (wait) wait.hidden = true;
    clearMessage();
  }

  function useLocalManor() {
    const field = byId('manor-url');
    if (field) field.value = LOCAL_MANOR;
    const ask = byId('btn-ask');
    if (ask) ask.focus();
  }

  function askFailure(reply) {
    if (reply.conn === 'Offline') return { text: TEXT.noManor, ours: true };
    if (reply.error === 'TWIN_LOCAL_MANOR_REQUIRED') return { text: TEXT.localRequired, ours: true };
    if (reply.error === 'CORE_SETUP_INCOMPLETE') return { text: TEXT.setupIncomplete, ours: true };
    if (isText(reply.error)) return { text: reply.error, ours: false };
    return { text: TEXT.askFailed, ours: true };
  }

  async function ask() {
    if (state.asking) return;
    const field = byId('manor-url');
    const address = field ? field.value.trim() : '';
    if (address === '') {
      showMessage(TEXT.emptyAddress);
      return;
    }
    state.asking = true;
    setAskBusy(true);
    clearMessage();
    let reply;
    try {
      reply = await invoke('ask_manor', { url: address });
    } catch (error) {
      reply = null;
    } finally {
      state.asking = false;
      setAskBusy(false);
    }
    if (!isObject(reply)) {
      showMessage(TEXT.askFailed);
      return;
    }
    if (reply.ok !== true) {
      const failure = askFailure(reply);
      showMessage(failure.text, { ours: failure.ours });
      return;
    }
    state.pendingAddress = address;
    state.pendingFingerprint = isText(reply.fingerprint) ? reply.fingerprint : '';
    state.manorName = isText(reply.manor_id) ? reply.manor_id : null;
    setText(byId('who-id'), state.manorName || '', false);
    setText(byId('who-fp'), state.pendingFingerprint, false);
    const who = byId('pair-who');
    if (who) who.hidden = false;
    const wait = byId('pair-wait');
    if (wait) wait.hidden = true;
  }

  async function pair() {
    if (state.pairing || state.pendingAddress === null) return;
    state.pairing = true;
    const button = byId('btn-pair');
    if (button) button.disabled = true;
    clearMessage();
    let reply;
    try {
      reply = await invoke('pair', { url: state.pendingAddress, fingerprint: state.pendingFingerprint });
    } catch (error) {
      reply = { ok: false, error: String(error && error.message ? error.message : error) };
    } finally {
      state.pairing = false;
      if (button) button.disabled = false;
    }
    if (!isObject(reply) || reply.ok !== true) {
      const error = isObject(reply) && isText(reply.error) ? reply.error : TEXT.askFailed;
      showMessage(error, { ours: error === TEXT.askFailed });
      return;
    }
    showApprovalWait(isText(reply.approval_code) ? reply.approval_code : '', state.pendingAddress);
  }

  function showApprovalWait(code, address) {
    state.pairingAddress = address;
    const who = byId('pair-who');
    if (who) who.hidden = true;
    setText(byId('pair-code'), code, false);
    const copy = byId('btn-copy-code');
    if (copy) copy.hidden = false;
    const name = byId('pair-manor-name');
    setText(name, manorName(), state.manorName === null);
    const local = address === null || isLocalAddress(address);
    const hint = local
      ? `Copy opens ${manorName()}'s approval box with this code and the matching device. Approve there only if both match.`
      : `Copy the code, then open ORMIN Manor Approval on ${manorName()} and enter it there.`;
    setText(byId('pair-approval-hint'), hint, true);
    const remote = byId('pair-remote-hint');
    if (remote) remote.hidden = local;
    const wait = byId('pair-wait');
    if (wait) wait.hidden = false;
    showPairing(TEXT.waiting);
    startApprovalWait();
  }

  async function copyCode() {
    if (state.copying) return;
    const code = (byId('pair-code') || {}).textContent || '';
    if (!SIX_DIGITS.test(code)) {
      showMessage(TEXT.sixDigits);
      return;
    }
    const name = manorName();
    if (state.pairingAddress !== null && !isLocalAddress(state.pairingAddress)) {
      try {
        await root.navigator.clipboard.writeText(code);
        showMessage(`Code copied. On ${name}, open ORMIN Manor Approval and enter it there.`, { problem: false });
      } catch (error) {
        showMessage(`${name}'s approval window could not open. ${error && error.message ? error.message : error}`);
      }
      return;
    }
    state.copying = true;
    let reply;
    try {
      reply = await invoke('open_cairn_approval', {});
    } catch (error) {
      showMessage(`${name}'s approval window could not open. ${error && error.message ? error.message : error}`, { ours: false });
      return;
    } finally {
      state.copying = false;
    }
    if (!isObject(reply) || reply.ok !== true) {
      const error = isObject(reply) && isText(reply.error) ? reply.error : null;
      showMessage(error || `${name}'s approval window could not open.`, { ours: error === null });
      return;
    }
    showMessage(`Code copied. Check that ${name} shows the same code and your Ormin.Selka device, then click Approve this device.`, {
      problem: false,
    });
  }

  function stopApprovalWait() {
    if (state.approvalTimer !== null) root.clearTimeout(state.approvalTimer);
    state.approvalTimer = null;
  }

  function startApprovalWait() {
    stopApprovalWait();
    approvalTick();
  }

  function scheduleApprovalTick() {
    stopApprovalWait();
    state.approvalTimer = root.setTimeout(approvalTick, APPROVAL_WAIT_MS);
  }

  async function approvalTick() {
    state.approvalTimer = null;
    let reply;
    try {
      reply = await invoke('poll_pairing', {});
    } catch (error) {
      reply = null;
    }
    // The owner may have left the wait meanwhile (repair, another pairing).
    const wait = byId('pair-wait');
    if (state.view !== 'view-pair' || !wait || wait.hidden) return;
    if (isObject(reply) && reply.ok === true && reply.conn === 'Connected') {
      enterRealm(state.context);
      return;
    }
    if (isObject(reply) && reply.ok === false) {
      wait.hidden = true;
      const error = isText(reply.error) ? reply.error : '';
      if (error.includes('PAIRING_EXPIRED')) showMessage(TEXT.expired);
      else showMessage(error || TEXT.askFailed, { ours: error === '' });
      setLabel(TEXT.notPaired, false);
      return;
    }
    scheduleApprovalTick();
  }

  function repair() {
    stopPolling();
    resetPairing();
    showPairing(TEXT.notPaired);
  }

  // ---- The realm ----------------------------------------------------------------------

  function model() {
    const ui = root.OrminSelkaUI;
    return ui && typeof ui === 'object' ? ui : null;
  }

  function readStored(key) {
    try {
      return root.localStorage.getItem(key);
    } catch (error) {
      return null;
    }
  }

  function writeStored(key, value) {
    try {
      root.localStorage.setItem(key, value);
      return true;
    } catch (error) {
      return false;
    }
  }

  function removeStored(key) {
    try {
      root.localStorage.removeItem(key);
    } catch (error) {
      // Storage that refuses keeps what it had; nothing depends on the removal.
    }
  }

  // A global's member, only when the global is on the page and offers it.
  function member(globalName, name) {
    const owner = root[globalName];
    return owner && typeof owner[name] === 'function' ? owner[name].bind(owner) : null;
  }

  // A hand-off to another view never takes the controller down with it.
  function handOff(call) {
    try {
      return call();
    } catch (error) {
      if (root.console) root.console.error('hand-off failed', error);
      return undefined;
    }
  }

  function isPositiveSeq(value) {
    return Number.isSafeInteger(value) && value > 0;
  }

  function workspaceReady() {
    return state.workspace !== null && state.workspace.availability === READY;
  }

  async function enterRealm(context, section) {
    stopApprovalWait();
    resetPairing();
    showView('view-realm');
    switchContext(CONTEXTS.includes(context) ? context : 'today', section);
    setLabel(TEXT.checking, false);
    startSignals();
    mountPresence();
    let reply;
    try {
      reply = await invoke('workspace_snapshot', {});
    } catch (error) {
      reply = null;
    }
    // The owner may have left the realm meanwhile (an alarm, a repair).
    if (state.view !== 'view-realm') return;
    state.pollStopped = false;
    if (!applyWorkspace(reply)) {
      setLabel(TEXT.workspaceMissing, false);
      await probe();
    } else if (workspaceReady()) {
      handOff(() => startMorningView());
      loadFirstPage();
    }
    if (!state.pollStopped) tick();
  }

  // The morning view: its checks over the workspace just read, on the Today board.
  let morningView = null;
  function startMorningView() {
    const mount = member('SelkaMorningWake', 'mount');
    const host = byId('morning-wake');
    if (inPreview || !mount || !host) return;
    if (morningView === null) morningView = mount(host, { model: model() }) || null;
    if (morningView) morningView.update(state.workspace);
  }

  // ---- The composer and the drafts outbox ----------------------------------------------
  //
  // Every message becomes a local draft before it travels. Drafts travel one at a time,
  // in the order queued, through the routing session the routing panel publishes; a
  // draft is cleared only once the Manor recorded its turn, and a failure pauses the
  // drafts queued after it, so the conversation never receives them out of order.

  const DRAFT_TEXT = Object.freeze({
    saveFailed: 'Could not save your draft. Your text is still in the composer.',
    paused: 'Paused — an earlier send needs attention.',
    stays: 'Your draft stays here; later queued drafts are paused.',
    gone: 'Saved draft unavailable. Nothing was sent.',
    unknownOutcome: 'This older draft has an unknown delivery outcome. Review the Manor record before sending it again.',
    threadChanged: 'The conversation changed while this draft was waiting. Open its original conversation before sending it.',
    completing: 'One second… Selka is completing this exchange. The queued draft has not been sent.',
    notCleared: 'The Manor recorded this turn, but the local draft could not be cleared. Checking again will use the same ID.',
    noRouting: 'Conversation routing is not available in this build yet. Nothing was sent.',
    discardFailed: 'This draft could not be discarded. It stays here.',
    chatSent: 'Sent through your conversation.',
    offlineKept: 'Nothing you write is sent until the Manor returns. It stays here as a local draft.',
    discard: 'Discard',
    sendAgain: 'Send / check status',
    review: 'Review before sending',
    createNew: 'Create a new message',
  });
  const LEGACY_STATE = 'LEGACY_DELIVERY_UNKNOWN';
  const PENDING_STATE = 'PENDING_OUTCOME';
  // Drafts whose earlier delivery cannot be known: sending them again could repeat a turn.
  const UNSENDABLE_STATES = new Set([LEGACY_STATE, PENDING_STATE]);
  const DRAFT_LABELS = Object.freeze({
    [LEGACY_STATE]: 'LEGACY DRAFT — PRIOR DELIVERY UNKNOWN',
    [PENDING_STATE]: 'DELIVERY UNCONFIRMED — REVIEW MANOR RECORD',
  });
  const LOCAL_DRAFT_LABEL = 'LOCAL DRAFT — NOT SENT';
  const RECORDED = new Set(['OK', 'TERMINAL']);

  const drafts = {
    // The outbox as last listed, and how many lists were applied, so that an older read
    // never replaces a newer list.
    list: [],
    applied: 0,
    saving: false,
    // Per draft id: the feedback shown with it, the turn an earlier reply of this page
    // bound it to, and whether the Manor closed its attempt.
    feedback: new Map(),
    attempts: new Map(),
    closed: new Set(),
    paused: false,
    // Whether the routing panel was asked for a choice that a held draft waits for.
    choosing: false,
    queue: [],
    travelling: null,
    running: false,
    // Per draft id: who waits for its delivery's outcome (the companion's message box).
    waiters: new Map(),
    // Per draft id: a turn on its way, shown in the thread until the poll brings it in
    // ({text, thread, turn, answer}: the owner's words as they left, the thread they
    // left in, the turn a reply named, the answer the reply carried, and whether the
    // reply came).
    outgoing: new Map(),
  };
  const OWNER_MESSAGE = 'user.message.committed';
  const SELKA_MESSAGE = 'selka.response.committed';
  // A turn held for want of the owner's routing choice: the native side words it so
  // (under its code CONSENT_HOLD), a routing reply may name the code itself.
  const CONSENT_REQUIRED = 'CONSENT_REQUIRED';
  const CHOOSE_ROUTE = 'Choose where this turn may go. Nothing was sent.';

  // The routing client's own sentences are page text; the native side's and the Manor's
  // are shown as they came.
  function isRoutingLine(text) {
    const routing = root.SelkaNativeRouting;
    if (!routing || typeof routing.failureInfo !== 'function') return false;
    const lines = ['', 'ROUTE_STALE', 'TURN_ATTEMPT_CLOSED', 'SEND_OUTCOME_UNKNOWN'].map((code) => routing.failureInfo({ code }).notice);
    return lines.includes(text);
  }

  function isDraftLine(text) {
    return Object.values(DRAFT_TEXT).includes(text) || isRoutingLine(text);
  }

  // A notice, and the sentence that follows a failed delivery, each a line of its own.
  function writeNotice(element, notice) {
    const parts = [];
    const said = document.createElement('span');
    setText(said, notice.text, notice.ours);
    parts.push(said);
    if (notice.stays) {
      const stays = document.createElement('span');
      setText(stays, DRAFT_TEXT.stays, true);
      parts.push(' ', stays);
    }
    element.replaceChildren(...parts);
  }

  function noticeLine(notice) {
    return notice.stays ? `${notice.text} ${DRAFT_TEXT.stays}` : notice.text;
  }

  function showDeliveryStatus(notice) {
    const line = byId('delivery-status');
    if (!line) return;
    if (notice === null) {
      line.hidden = true;
      line.replaceChildren();
      line.classList.remove('bad');
      return;
    }
    writeNotice(line, notice);
    line.classList.add('bad');
    line.hidden = false;
  }

  function draftId(entry) {
    return isObject(entry) && isText(entry.client_msg_id) ? entry.client_msg_id : null;
  }

  function applyDraftList(list) {
    drafts.applied += 1;
    drafts.list = list.filter((entry) => draftId(entry) !== null);
    const listed = new Set(drafts.list.map(draftId));
    for (const id of drafts.feedback.keys()) if (!listed.has(id)) drafts.feedback.delete(id);
    renderDrafts();
  }

  // Entering the realm, coming back from offline, and every delivery list the outbox
  // again from the native side's status.
  async function listDrafts() {
    const applied = drafts.applied;
    let status;
    try {
      status = await invoke('app_state', {});
    } catch (error) {
      return null;
    }
    if (!isObject(status) || !Array.isArray(status.drafts)) return null;
    if (drafts.applied === applied) applyDraftList(status.drafts);
    return status.drafts;
  }

  function draftButton(text, className, onClick, disabled) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    setText(button, text, true);
    button.disabled = disabled;
    if (!disabled) button.addEventListener('click', onClick);
    return button;
  }

  // The second button: sending again while online, in the form the draft's state allows.
  function resendButton(id, entry) {
    if (drafts.closed.has(id)) return draftButton(DRAFT_TEXT.createNew, 'draft-send', null, true);
    if (UNSENDABLE_STATES.has(entry.state)) return draftButton(DRAFT_TEXT.review, 'draft-send', null, true);
    return draftButton(DRAFT_TEXT.sendAgain, 'draft-send', () => queueDraft(id, state.selectedThread), false);
  }

  function draftRow(entry) {
    const id = draftId(entry);
    const row = document.createElement('article');
    row.className = 'draft';
    row.dataset.draftId = id;
    if (isText(entry.state)) row.dataset.state = entry.state;
    const label = document.createElement('strong');
    label.className = 'draft-label';
    setText(label, DRAFT_LABELS[entry.state] || LOCAL_DRAFT_LABEL, true);
    // The owner's own words: never taken for a line of the page.
    const text = document.createElement('p');
    setText(text, typeof entry.text === 'string' ? entry.text : '', false);
    row.append(label, text);
    const feedback = drafts.feedback.get(id);
    if (feedback) {
      const line = document.createElement('div');
      line.className = 'draft-feedback';
      line.setAttribute('role', 'status');
      writeNotice(line, feedback);
      row.append(line);
    }
    const actions = document.createElement('div');
    actions.className = 'draft-actions';
    actions.append(draftButton(DRAFT_TEXT.discard, 'draft-discard', () => discardDraft(id), drafts.travelling === id));
    if (!state.offline) actions.append(resendButton(id, entry));
    row.append(actions);
    return row;
  }

  function renderDrafts() {
    const host = byId('drafts');
    if (!host) return;
    host.replaceChildren(...drafts.list.map(draftRow));
    host.hidden = drafts.list.length === 0;
    placeRoutingChoice(false);
  }

  // While a listed draft waits for the owner's routing choice, the routing panel stands
  // beside the drafts, open; it goes back to its place in the rail once none waits.
  const routingHome = { parent: null, next: null };

  // The listed drafts held for want of a routing choice, by id.
  function heldForChoice() {
    return drafts.list.map(draftId).filter((id) => {
      const feedback = drafts.feedback.get(id);
      return Boolean(feedback && feedback.consent);
    });
  }

  function waitsForChoice() {
    return heldForChoice().length > 0;
  }

  function placeRoutingChoice(offer) {
    const panel = byId('routing-panel');
    const list = byId('drafts');
    if (!panel || !list || !list.parentNode) return;
    if (!waitsForChoice()) {
      if (routingHome.parent === null) return;
      routingHome.parent.insertBefore(panel, routingHome.next && routingHome.next.parentNode === routingHome.parent ? routingHome.next : null);
      routingHome.parent = null;
      routingHome.next = null;
      panel.classList.remove('beside-drafts');
      return;
    }
    if (routingHome.parent === null) {
      routingHome.parent = panel.parentNode;
      routingHome.next = panel.nextSibling;
      list.after(panel);
      panel.classList.add('beside-drafts');
    }
    if (!offer) return;
    const open = member('SelkaRoutingPanel', 'setOpen');
    if (open) handOff(() => open(true));
    askRoutingChoice();
    const choice = panel.querySelector('.rp-choice:not([disabled])') || panel.querySelector('.rp-head');
    const shown = choice || panel;
    if (typeof shown.scrollIntoView === 'function') shown.scrollIntoView({ block: 'nearest' });
    if (choice) choice.focus({ preventScroll: true });
  }

  // A draft held for want of a routing choice leaves once the owner gives one: the
  // panel's choice request answers true for a scope that lets the turn leave, null for
  // "Local / private" or Escape (the draft then stays, as its line says).
  async function askRoutingChoice() {
    const request = member('SelkaRoutingPanel', 'requestChoice');
    if (!request || drafts.choosing) return;
    drafts.choosing = true;
    let allowed = null;
    try {
      allowed = await request();
    } catch (error) {
      allowed = null;
    } finally {
      drafts.choosing = false;
    }
    if (allowed !== true || state.offline) return;
    for (const id of heldForChoice()) {
      drafts.feedback.delete(id);
      queueDraft(id, state.selectedThread);
    }
    renderDrafts();
  }

  async function discardDraft(id) {
    let reply;
    try {
      reply = await invoke('discard_draft', { draftId: id });
    } catch (error) {
      reply = null;
    }
    if (isObject(reply) && reply.ok === true) {
      drafts.feedback.delete(id);
      showDeliveryStatus(null);
    } else {
      const said = isObject(reply) && isText(reply.error) ? reply.error : null;
      showDeliveryStatus({ text: said || DRAFT_TEXT.discardFailed, ours: said === null, stays: false });
    }
    await listDrafts();
  }

  // Saves the text as a draft: its id, or the sentence of the failure.
  async function saveDraft(text) {
    drafts.saving = true;
    let reply;
    try {
      reply = await invoke('save_draft', { text });
    } catch (error) {
      reply = null;
    } finally {
      drafts.saving = false;
    }
    const list = isObject(reply) && reply.ok === true && Array.isArray(reply.drafts) ? reply.drafts : null;
    const id = list && list.length > 0 ? draftId(list[list.length - 1]) : null;
    if (id === null) {
      const said = isObject(reply) && isText(reply.error) ? reply.error : null;
      return { id: null, notice: { text: said || DRAFT_TEXT.saveFailed, ours: said === null, stays: false } };
    }
    applyDraftList(list);
    return { id, notice: null };
  }

  // A draft joins the chain unless it is travelling, waiting already, or closed. A pause
  // ends when a draft is queued while no delivery is pending.
  function queueDraft(id, thread) {
    if (drafts.closed.has(id) || drafts.travelling === id || drafts.queue.some((item) => item.id === id)) return false;
    if (drafts.travelling === null && drafts.queue.length === 0) drafts.paused = false;
    drafts.queue.push({ id, thread });
    runDeliveries();
    return true;
  }

  async function runDeliveries() {
    if (drafts.running) return;
    drafts.running = true;
    try {
      while (drafts.queue.length > 0) {
        const item = drafts.queue.shift();
        drafts.travelling = item.id;
        renderDrafts();
        const outcome = drafts.paused ? { delivered: false, notice: { text: DRAFT_TEXT.paused, ours: true, stays: false } } : await deliver(item);
        drafts.travelling = null;
        settleDelivery(item.id, outcome);
        await listDrafts();
      }
    } finally {
      drafts.running = false;
    }
  }

  function settleDelivery(id, outcome) {
    if (outcome.notice) drafts.feedback.set(id, outcome.notice);
    else drafts.feedback.delete(id);
    showDeliveryStatus(outcome.notice);
    renderDrafts();
    if (outcome.notice && outcome.notice.consent) placeRoutingChoice(true);
    const waiter = drafts.waiters.get(id);
    drafts.waiters.delete(id);
    if (waiter) waiter(outcome);
  }

  // A refusal before anything travels: the draft waits, and so do the drafts after it.
  function refused(text) {
    drafts.paused = true;
    return { delivered: false, notice: { text, ours: true, stays: false } };
  }

  function failed(raw) {
    drafts.paused = true;
    const info = root.SelkaNativeRouting.failureInfo(raw);
    // A draft held for want of a routing choice marks its notice, so the choice is
    // offered beside it.
    const consent = info.code === CONSENT_REQUIRED || info.notice === CHOOSE_ROUTE;
    return { delivered: false, closed: info.closed, notice: { text: info.notice, ours: isDraftLine(info.notice), stays: true, consent } };
  }

  // The answer a recorded turn's reply carries, when it carries one.
  function answerOf(reply) {
    const value = isObject(reply) ? reply.value : null;
    const result = isObject(value) ? value.turn_result : null;
    return isObject(result) && isText(result.text) && result.text.trim() !== '' ? result.text : null;
  }

  function turnIdOf(reply) {
    const value = isObject(reply) ? reply.value : null;
    if (isObject(value) && isText(value.turn_id)) return value.turn_id;
    const result = isObject(value) ? value.turn_result : null;
    return isObject(result) && isText(result.turn_id) ? result.turn_id : null;
  }

  // The routing session of the page, only when it and its client can send and ask.
  function routeSession() {
    const routing = root.SelkaNativeRouting;
    const session = root.SelkaNativeRouteSession;
    if (!routing || typeof routing.failureInfo !== 'function' || !session) return null;
    return typeof session.send === 'function' && typeof session.status === 'function' ? session : null;
  }

  async function deliver(item) {
    const listed = await listDrafts();
    const entry = Array.isArray(listed) ? listed.find((candidate) => draftId(candidate) === item.id) : undefined;
    if (!entry) return refused(DRAFT_TEXT.gone);
    if (UNSENDABLE_STATES.has(entry.state)) return refused(DRAFT_TEXT.unknownOutcome);
    if (state.selectedThread !== item.thread) return refused(DRAFT_TEXT.threadChanged);
    if (exchangeActive()) return refused(DRAFT_TEXT.completing);
    const session = routeSession();
    if (session === null) {
      drafts.paused = true;
      return { delivered: false, notice: { text: DRAFT_TEXT.noRouting, ours: true, stays: true } };
    }
    // The owner's words show in the thread as they leave.
    const bound = drafts.attempts.get(item.id);
    const leaving = { text: entry.text, thread: item.thread, turn: bound || null, answer: null, replied: false };
    drafts.outgoing.set(item.id, leaving);
    // The owner's own send brings the thread back to its end.
    if (state.scroll) state.scroll.send();
    renderConversation();
    let reply;
    try {
      reply = bound
        ? await session.status(bound)
        : await session.send({ thread_id: item.thread, client_message_id: item.id, payload: entry.text });
    } catch (error) {
      return notLeft(item.id, failed(error));
    }
    const turn = turnIdOf(reply);
    if (turn !== null) drafts.attempts.set(item.id, turn);
    if (!isObject(reply) || !RECORDED.has(reply.status)) return notLeft(item.id, failed(reply));
    leaving.turn = turn;
    leaving.answer = answerOf(reply);
    leaving.replied = true;
    renderConversation();
    return clearRecorded(item.id);
  }

  // A delivery that failed: its words leave the thread again; the draft stays listed.
  function notLeft(id, outcome) {
    if (outcome.closed) drafts.closed.add(id);
    drafts.outgoing.delete(id);
    renderConversation();
    return outcome;
  }

  // The Manor recorded the turn: the draft goes, and the poll loop brings the turn in.
  async function clearRecorded(id) {
    let reply;
    try {
      reply = await invoke('discard_draft', { draftId: id });
    } catch (error) {
      reply = null;
    }
    tick();
    if (isObject(reply) && reply.ok === true) {
      drafts.attempts.delete(id);
      return { delivered: true, notice: null };
    }
    return { delivered: true, notice: { text: DRAFT_TEXT.notCleared, ours: true, stays: false } };
  }

  function clearComposer(input, text) {
    if (input.value !== text) return;
    input.value = '';
    input.style.height = '';
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  // ---- The composer's unsent words --------------------------------------------------------
  //
  // What the owner typed and has not sent is kept on this computer as they type (a short
  // while after the last key) and, by the window, as it closes; the next start puts it
  // back. Every keep carries a revision that only grows, so the native side never keeps
  // older words over newer ones. Nothing is kept for the page of a preview.
  const UNSENT_KEEP_DELAY_MS = 600;
  // `noted`: the revision of the last keep whose answer was heard, so that a late answer
  // of an older keep never speaks over a newer one. `notice`: the notice standing.
  const unsent = { revision: 0, timer: null, settled: false, typed: false, noted: 0, notice: null };
  // What the composer says when its words cannot be kept or read back, once for each
  // failure, until a keep works again.
  const UNSENT_NOTICES = Object.freeze({
    notKept: 'Your unsent words could not be kept on this computer, so they would be lost if Selka closed. Copy them somewhere safe. To fix this, remove composer.json from Selka\'s data folder.',
    tooLong: 'Your unsent words are too long to be kept on this computer, so they would be lost if Selka closed. Shorten them, send them, or copy them somewhere safe.',
    notRead: 'The words you left unsent last time could not be read back. To fix this, remove composer.json from Selka\'s data folder.',
  });

  function nextUnsentRevision() {
    unsent.revision = Math.max(Date.now(), unsent.revision + 1);
    return unsent.revision;
  }

  // The words as the keeper can hold them (a lone surrogate becomes U+FFFD).
  function keepableUnsent(text) {
    const ui = model();
    return ui ? ui.keepableComposerText(text) : text;
  }

  // A keep or a read answered: the notice under the composer follows, written only when
  // it changes.
  function noteUnsent(outcome) {
    const ui = model();
    const next = ui ? ui.composerKeepNotice(unsent.notice, outcome) : null;
    if (next === unsent.notice) return;
    unsent.notice = next;
    const line = byId('composer-keep-status');
    if (!line) return;
    line.textContent = next === null ? '' : UNSENT_NOTICES[next];
    line.hidden = next === null;
  }

  // Only an answer from the keeper counts: a call the page's host does not take (a page
  // shown without the application) says nothing of the words.
  function keepUnsentNow() {
    if (unsent.timer !== null) root.clearTimeout(unsent.timer);
    unsent.timer = null;
    const input = byId('input');
    if (!input || inPreview) return;
    const text = keepableUnsent(input.value);
    const revision = nextUnsentRevision();
    invoke('keep_composer_text', { text, revision }).then((reply) => {
      if (!isObject(reply) || typeof reply.ok !== 'boolean' || revision < unsent.noted) return;
      unsent.noted = revision;
      noteUnsent({ step: 'keep', ok: reply.ok, text });
    }, () => {});
  }

  function keepUnsentSoon() {
    unsent.typed = true;
    if (inPreview) return;
    if (unsent.timer !== null) root.clearTimeout(unsent.timer);
    unsent.timer = root.setTimeout(keepUnsentNow, UNSENT_KEEP_DELAY_MS);
  }

  // The window's question as it closes: the words as they stand, unless the page has
  // neither read back what was kept nor been typed into (an empty field then is no
  // answer, and must not wipe what the last start kept).
  function unsentAtClose() {
    const input = byId('input');
    if (!input || inPreview || (!unsent.settled && !unsent.typed)) return '';
    if (unsent.timer !== null) root.clearTimeout(unsent.timer);
    unsent.timer = null;
    return JSON.stringify({ text: keepableUnsent(input.value), revision: nextUnsentRevision() });
  }

  // Puts back what was kept, only into a field the owner has not typed in: the field's
  // own undo history is then still empty, so nothing of it is lost.
  async function restoreUnsent() {
    if (inPreview) return;
    let reply;
    try {
      reply = await invoke('composer_text', {});
    } catch (error) {
      reply = null;
    }
    const input = byId('input');
    const text = isObject(reply) && reply.ok === true && typeof reply.text === 'string' ? reply.text : '';
    if (input && text !== '' && !unsent.typed && input.value === '') {
      input.value = text;
      fitComposer(input);
    }
    unsent.settled = isObject(reply) && reply.ok === true;
    if (isObject(reply) && typeof reply.ok === 'boolean') noteUnsent({ step: 'read', ok: reply.ok });
  }

  // Enter or the send button. Offline the draft is only kept and listed.
  async function sendFromComposer() {
    const input = byId('input');
    if (!input || inPreview || input.disabled || composerBusy()) return;
    const text = input.value;
    if (text.trim() === '') return;
    const saved = await saveDraft(text);
    if (saved.id === null) {
      showDeliveryStatus(saved.notice);
      return;
    }
    showDeliveryStatus(null);
    clearComposer(input, text);
    // The words are a draft now: the composer keeps only what was typed since.
    keepUnsentNow();
    if (!state.offline) queueDraft(saved.id, state.selectedThread);
  }

  // The core setup companion's message box: the same road as the composer, answering
  // once the message was kept and, online, once its delivery ended. A kept draft is an
  // answer with `ok`, whatever the delivery did: the drafts list holds it from here on.
  async function onChat(text) {
    const message = typeof text === 'string' ? text : '';
    if (inPreview || message.trim() === '' || composerBusy()) return { ok: false, notice: '' };
    const saved = await saveDraft(message);
    if (saved.id === null) return { ok: false, notice: saved.notice.text };
    if (state.offline) return { ok: true, notice: DRAFT_TEXT.offlineKept };
    const delivered = new Promise((resolve) => drafts.waiters.set(saved.id, resolve));
    if (!queueDraft(saved.id, state.selectedThread)) return { ok: true, notice: '' };
    const outcome = await delivered;
    if (outcome.notice) return { ok: true, notice: noticeLine(outcome.notice) };
    return { ok: true, notice: DRAFT_TEXT.chatSent };
  }

  function bindComposer() {
    const form = byId('composer');
    if (form) {
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        sendFromComposer();
      });
    }
    const input = byId('input');
    if (input) {
      input.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
        event.preventDefault();
        sendFromComposer();
      });
      input.addEventListener('input', keepUnsentSoon);
      restoreUnsent();
    }
    root.SelkaComposerKeep = Object.freeze({ atClose: unsentAtClose });
  }

  // ---- The approval queue and its surfaces ----------------------------------------------

  const OPEN_PROPOSALS_SCHEMA = 'ormin.selka.desktop.open-proposals.v1';
  // What each surface says when the approval window does not open; the rail has its own.
  const QUARRY_FAILURES = Object.freeze({
    card: 'Approval window unavailable',
    trace: 'Unavailable',
    morning: 'Could not open Quarry. Your decisions are unchanged.',
  });
  // How the Manor's closing events read in the rail's closing rows.
  const PROPOSAL_OUTCOMES = Object.freeze({
    'quarry.decision.committed': 'approved',
    'quarry.receipt.committed': 'done',
    'quarry.proposal.refused': 'declined',
    'quarry.proposal.superseded': 'replaced',
    'quarry.proposal.execution_failed': 'failed',
  });
  // The last good queue and its status, the approval events of the last read, the
  // proposals decided in this page, one read at a time, and the two mounted views.
  const IDENTITY_ALARMS = Object.freeze(['FakeManor', 'Revoked', 'RepairRequired']);
  const approvals = { status: 'loading', queue: [], events: [], decided: new Set(), reading: false, pane: null, rail: null };

  // The one list every approval surface reads: the queue, the loaded proposals and this
  // page's decisions.
  function approvalView() {
    const ui = model();
    if (!ui) return null;
    return ui.deriveApprovalQueueView({
      status: approvals.status,
      queue: approvals.queue,
      events: knownEvents(),
      decided: approvals.decided,
      workspaceSnapshot: state.workspace,
    });
  }

  // After every accepted poll. A later poll skips while a read runs, so no read queues up
  // behind the Manor's mutex; a read the pane refuses as stale leaves the queue as it was.
  async function refreshApprovalQueue() {
    if (approvals.reading) return;
    approvals.reading = true;
    const pane = approvals.pane;
    const token = pane ? handOff(() => pane.beginRead()) : undefined;
    let reply;
    try {
      reply = await invoke('approval_state', {});
    } catch (error) {
      reply = null;
    } finally {
      approvals.reading = false;
    }
    // Every signed request starts with the Manor's hello, so the read may be the one that
    // meets another key or a revoked device: that is the poll's alarm, not a queue state.
    if (isObject(reply) && reply.ok !== true && IDENTITY_ALARMS.includes(reply.conn)) {
      pollProblem(reply);
      return;
    }
    if (pane && handOff(() => pane.update(reply, token)) !== true) return;
    const queue = isObject(reply) && reply.ok === true && isObject(reply.queue) ? reply.queue : null;
    if (queue && queue.schema === OPEN_PROPOSALS_SCHEMA && Array.isArray(queue.proposals)) {
      approvals.queue = queue.proposals;
      approvals.status = 'ready';
    } else {
      approvals.status = 'unavailable';
    }
    paintApprovals();
  }

  // The latest closing event of a proposal, read from the approval events and the
  // loaded ones.
  function proposalOutcome(id) {
    let outcome = null;
    for (const event of approvals.events.concat(knownEvents())) {
      if (isObject(event) && event.proposal_id === id && Object.prototype.hasOwnProperty.call(PROPOSAL_OUTCOMES, event.type)) {
        outcome = PROPOSAL_OUTCOMES[event.type];
      }
    }
    return outcome;
  }

  // Opens the Quarry approval window on a proposal (or on none): {ok, text}, with the
  // surface's failure sentence when it does not open.
  async function openQuarry(source, proposalId) {
    const args = isText(proposalId) ? { proposalId } : {};
    let reply;
    try {
      reply = await invoke('open_quarry_approval', args);
    } catch (error) {
      reply = null;
    }
    const ok = isObject(reply) && reply.ok === true;
    return { ok, text: ok ? null : QUARRY_FAILURES[source] || QUARRY_FAILURES.card };
  }

  function paintApprovals() {
    const view = approvalView();
    if (!view) return;
    const needs = view.items.map((item) => {
      const payload = isObject(item.payload) ? item.payload : {};
      return { title: isText(payload.description) ? payload.description : item.proposal_id || item.id || '' };
    });
    paintList('today-needs', needs);
    paintList('selka-today-needs', needs);
    const rail = approvals.rail;
    if (!rail) return;
    const ui = model();
    const board = ui && state.workspace !== null ? ui.projectHomeBoard(state.workspace) : null;
    handOff(() =>
      rail.render({
        proposals: view.items,
        status: view.availability,
        count: view.count,
        badgeVisible: view.badgeVisible,
        comingUp: board ? board.comingUp.map(homeRow) : null,
        recentWork: board ? board.recentWork.map(homeRow) : null,
        working: exchangeActive(),
      }),
    );
  }

  function mountApprovalSurfaces() {
    const paneView = root.SelkaApprovalPane;
    const host = byId('decision-pane');
    if (paneView && typeof paneView.mount === 'function' && host) {
      approvals.pane = handOff(() =>
        paneView.mount({
          document,
          invoke,
          host,
          onEvents: (events) => {
            approvals.events = events.slice();
          },
        }),
      );
    }
    document.addEventListener('selka:decision', (event) => {
      const detail = event.detail;
      if (isObject(detail) && detail.ok === true && isText(detail.proposal_id)) {
        approvals.decided.add(detail.proposal_id);
        paintApprovals();
      }
    });
    const railView = root.SelkaNeedsRail;
    const rail = byId('rail-needs-you');
    if (!railView || typeof railView.mount !== 'function' || !rail) return;
    const receipts = byId('receipts');
    const activity = receipts ? receipts.closest('details') : null;
    approvals.rail = handOff(() =>
      railView.mount({
        rail,
        replaces: [byId('rail-atlantis'), activity].filter(Boolean),
        activity,
        formatTime: timeOf,
        readOutcome: proposalOutcome,
        open: (id) => openQuarry('rail', id),
      }),
    );
    paintApprovals();
  }

  // Without a workspace the Manor is still asked how it is, for nothing after the last
  // possible position.
  async function probe() {
    state.since = PROBE_SINCE;
    let reply;
    try {
      reply = await invoke('poll', { since: PROBE_SINCE });
    } catch (error) {
      reply = null;
    }
    if (state.view !== 'view-realm' || state.pollStopped) return;
    if (isObject(reply) && reply.ok === true) {
      leaveOffline();
      setLabel(TEXT.workspaceMissing, false);
    } else {
      pollProblem(reply);
    }
  }

  // A snapshot the model accepts is a new stream: a new cursor, `since` at its journal
  // position, and no event of the old stream kept. Anything else clears the workspace.
  function applyWorkspace(reply) {
    const ui = model();
    const parsed = ui && isObject(reply) && reply.ok === true ? ui.parseWorkspace(reply.workspace) : null;
    let cursor = null;
    if (parsed) {
      try {
        cursor = ui.createStreamCursor(parsed.subscription_id, parsed.stream_seq);
      } catch (error) {
        cursor = null;
      }
    }
    if (!parsed || !cursor) {
      state.workspace = null;
      state.cursor = null;
      state.since = PROBE_SINCE;
      return false;
    }
    state.workspace = parsed;
    if (state.coreSetup) handOff(() => state.coreSetup.updateWorkspace(parsed));
    state.cursor = cursor;
    state.since = parsed.journal_seq;
    state.events = [];
    state.pages = new Map();
    renewPresence(parsed);
    const replace = member('SelkaWideContext', 'replace');
    if (replace) handOff(() => replace(parsed.availability === READY));
    selectFromHeads();
    paintBoards();
    renderConversation();
    return true;
  }

  // ---- Threads -------------------------------------------------------------------------

  function threadHeads() {
    const ui = model();
    if (!ui || state.workspace === null) return [];
    return ui.projectThreadHeads(state.workspace, '', 'selka', THREAD_HEAD_LIMIT);
  }

  // The saved thread comes back once, with the first workspace; a selection that no
  // head names gives way to the first head, or to the current thread.
  function selectFromHeads() {
    const heads = threadHeads();
    const named = (id) => heads.some((head) => head.id === id);
    let wanted = state.selectedThread;
    if (!state.threadRestored) {
      state.threadRestored = true;
      const saved = readStored(THREAD_KEY);
      if (isText(saved) && named(saved)) wanted = saved;
    }
    if (!named(wanted)) wanted = heads.length > 0 ? heads[0].id : CURRENT_THREAD;
    selectThread(wanted);
  }

  function selectThread(id) {
    const next = isText(id) ? id : CURRENT_THREAD;
    state.selection += 1;
    if (next === state.selectedThread) return false;
    state.selectedThread = next;
    if (next !== CURRENT_THREAD) writeStored(THREAD_KEY, next);
    document.dispatchEvent(new CustomEvent('selka:thread', { detail: { thread_id: next } }));
    return true;
  }

  // The owner picks a thread in the list.
  function pickThread(id) {
    selectThread(id);
    paintThreadList();
    if (state.scroll) state.scroll.mount();
    renderConversation();
    if (!state.pages.has(state.selectedThread)) loadFirstPage();
  }

  // Without a snapshot the list is built from the events the page holds.
  function threadsFromEvents(query) {
    const ui = model();
    if (!ui) return [];
    const threads = new Map();
    for (const event of knownEvents()) {
      const id = isText(event.thread_id) ? event.thread_id : CURRENT_THREAD;
      const at = ui.eventTimeSeconds(event) || 0;
      const known = threads.get(id);
      if (!known || at > known.updatedAt) {
        threads.set(id, { id, context: 'selka', title: id === CURRENT_THREAD ? TEXT.currentConversation : id, updatedAt: at });
      }
    }
    return ui.filterThreads(Array.from(threads.values()), query, 'selka');
  }

  function paintThreadList() {
    const list = byId('thread-list');
    const ui = model();
    if (!list || !ui) return;
    const search = byId('thread-search');
    const query = search ? search.value : '';
    const threads =
      state.workspace !== null
        ? ui.projectThreadHeads(state.workspace, query, 'selka', THREAD_HEAD_LIMIT)
        : threadsFromEvents(query);
    const items = threads.map((thread) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'menu-item thread-item';
      button.dataset.threadId = thread.id;
      if (thread.id === state.selectedThread) button.setAttribute('aria-current', 'true');
      const title = document.createElement('span');
      setText(title, thread.title, thread.title === TEXT.currentConversation);
      button.append(title);
      button.addEventListener('click', () => pickThread(thread.id));
      return button;
    });
    // A search that matches nothing says so rather than leave an empty list.
    if (items.length === 0 && query.trim() !== '') {
      const none = document.createElement('p');
      none.className = 'rail-empty thread-search-empty';
      none.setAttribute('role', 'status');
      none.textContent = TEXT.noThreadMatch;
      items.push(none);
    }
    list.replaceChildren(...items);
  }

  // ---- Boards ------------------------------------------------------------------------------

  // Keeps each list's placeholder as the page wrote it, for when the list is empty again.
  const placeholders = new Map();

  function placeholderOf(list) {
    if (!placeholders.has(list.id)) {
      const empty = list.querySelector('.board-empty, .rail-empty');
      placeholders.set(list.id, empty ? empty.cloneNode(true) : null);
    }
    const kept = placeholders.get(list.id);
    return kept ? kept.cloneNode(true) : null;
  }

  // One row: a title and a meta line. Manor words are set as text and kept from the
  // language layer; our own words are page text.
  function row({ title, meta, ours = false }) {
    const item = document.createElement('div');
    item.className = 'compact-item';
    const strong = document.createElement('strong');
    if (ours) setCountText(strong, String(title));
    else setText(strong, String(title), false);
    item.append(strong);
    if (isText(meta)) {
      const small = document.createElement('small');
      setText(small, meta, false);
      item.append(small);
    }
    return item;
  }

  // The rows each list shows, as written: the lists are painted again after every poll,
  // and rows written again as they were would only make the engine restyle the board.
  const paintedRows = new WeakMap();

  function paintList(id, rows) {
    const list = byId(id);
    if (!list) return;
    const key = JSON.stringify(rows);
    if (paintedRows.get(list) === key) return;
    paintedRows.set(list, key);
    const empty = placeholderOf(list);
    list.replaceChildren(...(rows.length > 0 ? rows.map(row) : empty ? [empty] : []));
    // A module the page hides until it has something to say shows with its rows.
    const module = list.closest('.board-module');
    if (module && module.dataset.selkaQuiet === undefined) module.dataset.selkaQuiet = String(module.hidden);
    if (module && module.dataset.selkaQuiet === 'true') module.hidden = rows.length === 0;
  }

  function timeOf(seconds) {
    const ui = model();
    return ui && typeof seconds === 'number' ? ui.formatEventTime(seconds) : '';
  }

  function joined(...parts) {
    return parts.filter((part) => isText(part)).join(' · ');
  }

  function homeRow(item) {
    return { title: item.title, meta: joined(item.source, item.status, item.dueAt === null ? '' : timeOf(item.dueAt)) };
  }

  function labelRow(label) {
    return { title: label, ours: true };
  }

  function writeLifeCards(board, summary) {
    for (const card of LIFE_CARDS) {
      const label = summary[card].label;
      setCountText(byId(`${board}-${card}-state`), label);
      setText(byId(`${board}-${card}-meta`), label === TEXT.notConnected ? TEXT.noContract : TEXT.verifiedOnly, true);
    }
  }

  // Every region is painted from the one snapshot, or none is: two regions never show
  // different snapshots.
  function paintBoards() {
    const ui = model();
    const workspace = state.workspace;
    if (!ui || workspace === null) return false;
    const now = Date.now();
    const regions = {
      threads: ui.projectThreadHeads(workspace, '', 'selka', THREAD_HEAD_LIMIT),
      home: ui.summarizeLife(workspace, 'home'),
      work: ui.summarizeLife(workspace, 'work'),
      life: ui.projectLifeBoard(workspace),
      homeBoard: ui.projectHomeBoard(workspace),
      today: ui.projectTodayBoard(workspace, knownEvents(), now),
    };
    const surfaces = Object.entries(regions).map(([name, data]) => ui.createWorkspaceSurface(workspace, name, data));
    const paint = ui.composeWorkspacePaint(surfaces);
    if (!paint.ok) {
      setLabel(TEXT.workspaceHeld, true, paint.reason);
      return false;
    }
    const { home, work, life, homeBoard, today } = regions;
    paintThreadList();
    writeLifeCards('home', home);
    writeLifeCards('work', work);
    paintList('home-todos-list', home.todos.items.filter((item) => isText(item.title)).map((item) => ({ title: item.title.trim(), meta: joined(item.source, item.status) })));
    paintList('today-timeline', homeBoard.timeline.map(homeRow));
    paintList('home-coming-up', homeBoard.comingUp.map(homeRow));
    paintList('home-recent-work', homeBoard.recentWork.map(homeRow));
    state.recentWork = new Set(homeBoard.recentWork.map((item) => item.id));
    for (const section of ['fun', 'eye', 'kids']) {
      paintList(`life-cards-${section}`, life[section].items.map((item) => ({ title: item.title, meta: joined(item.source, item.why) })));
    }
    paintList('today-home', homeBoard.timeline.slice(0, 4).map(homeRow));
    paintList('today-work', today.workNow.map((entry) => labelRow(entry.label)));
    paintList('today-life', today.lifeNow.map((entry) => labelRow(entry.label)));
    paintList('today-slipping', today.slipping.map(homeRow));
    paintList('today-noticed', today.noticed.map(homeRow));
    const receipts = today.completedToday.map((entry) => ({ title: entry.id, meta: joined(entry.status, timeOf(entry.at)) }));
    paintList('today-completed', receipts);
    paintList('selka-today-receipts', receipts);
    updateCalendar(workspace, home);
    paintApprovals();
    if (!root.SelkaNeedsRail) {
      paintList('rail-coming-up', homeBoard.comingUp.map(homeRow));
      paintList('rail-recent-work', homeBoard.recentWork.map(homeRow));
    }
    const updateProjects = state.homeIntelligence && typeof state.homeIntelligence.updateProjects === 'function'
      ? state.homeIntelligence.updateProjects.bind(state.homeIntelligence)
      : null;
    if (updateProjects) handOff(() => updateProjects(homeBoard));
    return true;
  }

  // ---- Thread pages ----------------------------------------------------------------------

  function pageOf(thread) {
    return state.pages.get(thread) || { events: [], more: false };
  }

  // A reply is kept only for the selection, thread and context it was asked for.
  function selectionMark() {
    return { selection: state.selection, thread: state.selectedThread, context: state.context };
  }

  function selectionHolds(mark) {
    return mark.selection === state.selection && mark.thread === state.selectedThread && mark.context === state.context;
  }

  async function fetchPage(thread, before) {
    let reply;
    try {
      reply = await invoke('thread_page', { threadId: thread, before, limit: PAGE_LIMIT });
    } catch (error) {
      return null;
    }
    const ui = model();
    if (!ui || !isObject(reply) || reply.ok !== true) return null;
    const page = ui.parseThreadPage(reply.page, thread);
    if (!page) return null;
    return { events: page.events.slice(), more: page.has_more === true || page.has_older === true };
  }

  function firstLoadedSeq(thread) {
    const first = pageOf(thread).events.find((event) => isPositiveSeq(event.seq));
    return first ? first.seq : null;
  }

  function oldestIsToday(thread) {
    const ui = model();
    const events = pageOf(thread).events;
    if (!ui || events.length === 0) return false;
    const at = ui.eventTimeSeconds(events[0]);
    return at !== null && ui.sameLocalDay(at, Date.now());
  }

  // The first page of the selected thread, then the rest of today.
  async function loadFirstPage() {
    if (!workspaceReady()) return;
    const thread = state.selectedThread;
    const mark = selectionMark();
    const page = await fetchPage(thread, null);
    if (!selectionHolds(mark)) return;
    if (!page) {
      paintLoadEarlier(TEXT.earlierFailed, true);
      return;
    }
    state.pages.set(thread, page);
    const hand = member('SelkaWideContext', 'page');
    if (hand) handOff(() => hand(thread, page.events, false));
    renderConversation();
    await loadRestOfToday(thread, mark);
  }

  async function loadRestOfToday(thread, mark) {
    for (let count = 0; count < REST_OF_TODAY_PAGES; count += 1) {
      const before = firstLoadedSeq(thread);
      if (!pageOf(thread).more || before === null || !oldestIsToday(thread)) break;
      if (!(await loadEarlierPage(thread, before, mark))) return;
    }
    paintLoadEarlier(null, false);
    paintWorkViews();
  }

  // One page before `before`, put in front of the thread's loaded events.
  async function loadEarlierPage(thread, before, mark) {
    const page = await fetchPage(thread, before);
    if (!selectionHolds(mark)) return false;
    if (!page) {
      paintLoadEarlier(TEXT.earlierFailed, true);
      return false;
    }
    const loaded = pageOf(thread);
    state.pages.set(thread, { events: page.events.concat(loaded.events), more: page.more });
    const hand = member('SelkaWideContext', 'page');
    if (hand) handOff(() => hand(thread, page.events, true));
    renderConversation({ earlier: true });
    return true;
  }

  async function loadEarlier() {
    if (state.loadingEarlier) return;
    const thread = state.selectedThread;
    if (!state.pages.has(thread)) {
      // The first page failed: asking again is asking for it.
      if (!workspaceReady()) return;
      paintLoadEarlier(TEXT.loadingEarlier, true, true);
      await loadFirstPage();
      return;
    }
    const before = firstLoadedSeq(thread);
    if (before === null) return;
    state.loadingEarlier = true;
    paintLoadEarlier(TEXT.loadingEarlier, true, true);
    try {
      if (await loadEarlierPage(thread, before, selectionMark())) paintLoadEarlier(null, false);
    } finally {
      state.loadingEarlier = false;
    }
  }

  // The button shows while earlier events exist, or with a failure to retry.
  function paintLoadEarlier(text, forced, busy = false) {
    const button = byId('load-earlier');
    if (!button) return;
    const thread = state.selectedThread;
    const shown = forced || (state.pages.has(thread) && pageOf(thread).more);
    button.hidden = !shown;
    button.disabled = busy;
    const wanted = text || (oldestIsToday(thread) ? TEXT.earlierToday : TEXT.loadEarlier);
    if (button.textContent !== wanted) button.textContent = wanted;
  }

  // ---- The poll loop -------------------------------------------------------------------------

  function schedulePoll(ms) {
    cancelPollTimer();
    if (!state.pollStopped) state.pollTimer = root.setTimeout(tick, ms);
  }

  function cancelPollTimer() {
    if (state.pollTimer !== null) root.clearTimeout(state.pollTimer);
    state.pollTimer = null;
  }

  function stopPolling() {
    state.pollStopped = true;
    cancelPollTimer();
  }

  function exchangeActive() {
    return state.exchange !== null && state.exchange.active === true && !state.exchangeDropped;
  }

  async function tick() {
    if (state.polling || state.pollStopped) return;
    // A tick asked for directly (a turn just recorded) takes the place of the one that
    // was waiting: left pending, that timer would start a second poll loop beside this one.
    cancelPollTimer();
    state.polling = true;
    const context = state.context;
    let reply;
    try {
      reply = await invoke('poll', { since: state.since });
    } catch (error) {
      reply = null;
    } finally {
      state.polling = false;
    }
    if (state.pollStopped) return;
    if (state.context !== context) {
      schedulePoll(POLL_MS);
      return;
    }
    const refresh = member('SelkaRoutingPanel', 'refresh');
    if (refresh) handOff(() => refresh());
    let next = null;
    if (isObject(reply) && reply.ok === true) next = await acceptPoll(reply);
    else pollProblem(reply);
    if (state.pollStopped) return;
    schedulePoll(next || (exchangeActive() ? POLL_EXCHANGE_MS : POLL_MS));
  }

  function statusLine() {
    const availability = state.workspace === null ? null : state.workspace.availability;
    return AVAILABILITY_LABELS[availability] || TEXT.ready;
  }

  // An accepted batch is taken in whole; a refused one is never shown, in part or whole.
  // Answers the delay before the next tick when the batch was refused.
  async function acceptPoll(reply) {
    linkPresence(true);
    if (state.cursor === null) {
      leaveOffline();
      setLabel(TEXT.workspaceMissing, false);
      return null;
    }
    const verdict = state.cursor.acceptBatch(reply.subscription_id, reply.events);
    if (!verdict.ok) {
      leaveOffline();
      if (verdict.reason === SUBSCRIPTION_MISMATCH && (await reloadWorkspace())) setLabel(TEXT.renewed, false);
      else setLabel(TEXT.streamHeld, true, verdict.reason);
      return POLL_MS;
    }
    const accepted = verdict.events;
    state.events.push(...accepted);
    // The position moves before anything below can yield, so no later poll asks again
    // for what this one brought.
    const head = typeof reply.head === 'number' && Number.isFinite(reply.head) ? reply.head : 0;
    state.since = Math.max(state.since, head);
    setLabel(statusLine(), false);
    leaveOffline();
    ingestSignals(accepted);
    feedPresence(accepted);
    const accept = member('SelkaWideContext', 'accept');
    if (accept) handOff(() => accept(accepted));
    if (accepted.length > 0) {
      paintBoards();
      renderConversation();
    }
    refreshApprovalQueue();
    return null;
  }

  async function reloadWorkspace() {
    let reply;
    try {
      reply = await invoke('workspace_snapshot', {});
    } catch (error) {
      return false;
    }
    if (!isObject(reply) || reply.ok !== true) return false;
    if (!applyWorkspace(reply)) return false;
    if (workspaceReady()) loadFirstPage();
    return true;
  }

  function lastEventTime() {
    const ui = model();
    if (!ui) return null;
    let latest = null;
    for (const event of knownEvents()) {
      const at = ui.eventTimeSeconds(event);
      if (at !== null && (latest === null || at > latest)) latest = at;
    }
    return latest;
  }

  function pollProblem(reply) {
    const conn = isObject(reply) ? reply.conn : undefined;
    if (conn === 'Offline') {
      enterOffline();
      return;
    }
    if (conn === 'FakeManor') {
      const error = isText(reply.error) ? reply.error : '';
      showAlarm(FAKE_MANOR, TEXT.notYourManor, error);
      return;
    }
    if (conn === 'Revoked' || conn === 'RepairRequired') {
      showAlarm(...POLL_ALARMS[conn]);
      return;
    }
    linkPresence(false);
    setLabel(TEXT.degraded, true);
  }

  function enterOffline() {
    const last = lastEventTime();
    const lastLine = byId('offline-last');
    if (lastLine && last === null) setText(lastLine, TEXT.noContinuity, true);
    else if (lastLine) lastLine.replaceChildren(TEXT.lastContinuity, wordsOf(timeOf(last)));
    const banner = byId('offline');
    if (banner) banner.hidden = false;
    setLabel(TEXT.offline, true);
    state.offline = true;
    // The exchange under way is not followed while the Manor is away.
    state.exchangeDropped = true;
    paintExchange(null);
    paintComposer();
    renderDrafts();
    linkPresence(false);
  }

  function leaveOffline() {
    if (!state.offline) return;
    state.offline = false;
    const banner = byId('offline');
    if (banner) banner.hidden = true;
    paintComposer();
    listDrafts();
  }

  function paintComposer() {
    const send = byId('btn-send');
    if (!send || inPreview) return;
    const wanted = state.offline ? TEXT.saveDraft : TEXT.send;
    if (send.textContent !== wanted) send.textContent = wanted;
    const busy = exchangeActive() && state.exchange.busy === true && !state.offline;
    send.disabled = busy;
    const composer = byId('composer');
    if (composer) composer.setAttribute('data-exchange-busy', String(busy));
  }

  // ---- The conversation -------------------------------------------------------------------

  // Pages then live events, each event once: a poll and a page may both bring it.
  function knownEvents() {
    const all = [];
    const pagedSeqs = new Map();
    for (const [thread, page] of state.pages) {
      const seqs = new Set();
      for (const event of page.events) {
        all.push(event);
        if (isObject(event) && isPositiveSeq(event.seq)) seqs.add(event.seq);
      }
      pagedSeqs.set(thread, seqs);
    }
    for (const event of state.events) {
      const thread = isObject(event) && isText(event.thread_id) ? event.thread_id : CURRENT_THREAD;
      const seqs = pagedSeqs.get(thread);
      if (seqs && isObject(event) && seqs.has(event.seq)) continue;
      all.push(event);
    }
    return all;
  }

  function displayText(text) {
    const sanitize = member('SelkaResponse', 'sanitizeDisplayText');
    const shown = sanitize ? handOff(() => sanitize(text)) : text;
    return typeof shown === 'string' ? shown : String(text === null || text === undefined ? '' : text);
  }

  function messageMeta(message) {
    if (message.role === 'user') return TEXT.you;
    if (message.role === 'selka') return TEXT.selka;
    return message.approved ? TEXT.approved : TEXT.refused;
  }

  function messageItem(message) {
    const item = document.createElement('li');
    item.className = `message message-${message.role}`;
    item.dataset.role = message.role;
    if (isText(message.messageKey)) item.dataset.messageKey = message.messageKey;
    writeHistoryKey(item, message);
    const meta = document.createElement('div');
    meta.className = 'message-meta';
    const who = document.createElement('span');
    setText(who, messageMeta(message), true);
    meta.append(who);
    if (isText(message.timeLabel)) {
      const time = document.createElement('time');
      setText(time, message.timeLabel, false);
      // Kept so a language switch can write the time again in the new language.
      if (typeof message.at === 'number') time.dataset.selkaAt = String(message.at);
      meta.append(' ', time);
    }
    const body = document.createElement('div');
    body.className = 'message-body';
    setText(body, displayText(message.text), false);
    item.append(meta, body);
    if (message.role === 'decision' && isText(message.note)) {
      const note = document.createElement('p');
      note.className = 'message-note';
      setText(note, displayText(message.note), false);
      item.append(note);
    }
    return item;
  }

  function dividerItem(text, at) {
    const item = document.createElement('li');
    item.className = 'day-divider';
    item.setAttribute('role', 'separator');
    // Today, Yesterday and Earlier are page lines; a written-out date is the locale's.
    setText(item, text, ['Today', 'Yesterday', 'Earlier'].includes(text));
    if (typeof at === 'number') item.dataset.selkaAt = String(at);
    return item;
  }

  // The thread's times and written-out days in the language just chosen, at once: the
  // messages themselves are not drawn again for it.
  function relabelThreadTimes() {
    const ui = model();
    const list = byId('thread');
    if (!ui || !list) return;
    const now = Date.now();
    for (const time of list.querySelectorAll('.message-meta time[data-selka-at]')) {
      setText(time, ui.formatEventTime(Number(time.dataset.selkaAt)), false);
    }
    for (const divider of list.querySelectorAll('.day-divider[data-selka-at]')) {
      const text = ui.formatDayDivider(Number(divider.dataset.selkaAt), now);
      if (!['Today', 'Yesterday', 'Earlier'].includes(text)) setText(divider, text, false);
    }
  }

  function provisionalItem(provisional) {
    const item = document.createElement('li');
    item.className = 'message message-selka';
    item.dataset.exchangeProvisional = 'true';
    const meta = document.createElement('div');
    meta.className = 'message-meta';
    meta.dataset.exchangeMeta = '';
    setText(meta, provisional.label, true);
    const body = document.createElement('div');
    body.className = 'message-body';
    setText(body, displayText(provisional.text), false);
    item.append(meta, body);
    return item;
  }

  // A turn of this page that the thread does not hold yet: the owner's words, and the
  // answer once the reply carried it, marked as not yet committed.
  function outgoingItem(role, text) {
    const item = document.createElement('li');
    item.className = `message message-${role}`;
    item.dataset.role = role;
    item.dataset.exchangeProvisional = 'true';
    item.dataset.outgoing = role;
    const meta = document.createElement('div');
    meta.className = 'message-meta';
    meta.dataset.exchangeMeta = '';
    setText(meta, role === 'user' ? TEXT.you : TEXT.selka, true);
    const body = document.createElement('div');
    body.className = 'message-body';
    setText(body, displayText(text), false);
    item.append(meta, body);
    return item;
  }

  // The turns on their way in the thread on screen. Once the thread holds a turn's
  // committed message (and its answer, when the reply carried one), the turn is the
  // thread's alone, so a reply and a poll bringing the same turn show it once. A
  // committed event names its turn by `turn_id`; the owner's message may also carry the
  // draft's `client_message_id`, which a poll can bring before the send's reply names
  // the turn.
  function outgoingItems(events, thread) {
    if (drafts.outgoing.size === 0) return [];
    const committed = new Map();
    const mark = (key, type) => {
      const seen = committed.get(key) || { owner: false, answer: false };
      if (type === OWNER_MESSAGE) seen.owner = true;
      else seen.answer = true;
      committed.set(key, seen);
    };
    const turnOfMessage = new Map();
    for (const event of events) {
      if (!isObject(event) || (event.type !== OWNER_MESSAGE && event.type !== SELKA_MESSAGE)) continue;
      if (isText(event.turn_id)) mark(`turn:${event.turn_id}`, event.type);
      if (event.type === OWNER_MESSAGE && isText(event.client_message_id)) {
        mark(`draft:${event.client_message_id}`, event.type);
        if (isText(event.turn_id)) turnOfMessage.set(event.client_message_id, event.turn_id);
      }
    }
    const items = [];
    for (const [id, leaving] of drafts.outgoing) {
      const turn = leaving.turn !== null ? leaving.turn : turnOfMessage.get(id) || null;
      const byTurn = turn !== null ? committed.get(`turn:${turn}`) : undefined;
      const byDraft = committed.get(`draft:${id}`);
      const seen = {
        owner: Boolean((byTurn && byTurn.owner) || (byDraft && byDraft.owner)),
        answer: Boolean(byTurn && byTurn.answer),
      };
      if (leaving.replied && seen.owner && (seen.answer || leaving.answer === null)) {
        drafts.outgoing.delete(id);
        continue;
      }
      if (leaving.thread !== thread) continue;
      if (!seen.owner) items.push(outgoingItem('user', leaving.text));
      if (leaving.answer !== null && !seen.answer) items.push(outgoingItem('selka', leaving.answer));
    }
    return items;
  }

  function ensureScroll(list) {
    const ui = model();
    if (state.scroll || !ui) return state.scroll;
    state.scroll = ui.createScrollModel({ tolerance: 64, disengageThreshold: 64 });
    // Judged against the list as it is now: the drafts or the routing panel beside them
    // coming or going resizes the list, and the browser's own clamp of scrollTop that
    // follows is no scroll away by the owner.
    list.addEventListener('scroll', () => {
      state.scroll.state.clientHeight = list.clientHeight;
      state.scroll.state.scrollHeight = list.scrollHeight;
      state.scroll.observe(list.scrollTop);
    });
    state.scroll.state.clientHeight = list.clientHeight;
    state.scroll.state.scrollHeight = list.scrollHeight;
    state.scroll.mount();
    // The thread is drawn while its panel may still be hidden (the page opens on Today),
    // where it has no height to scroll in; once it takes its size, or its size changes,
    // it shows its latest event unless the owner had scrolled away.
    if (typeof root.ResizeObserver === 'function') {
      new root.ResizeObserver(() => {
        const scroll = state.scroll;
        if (scroll.state.userScrolledAway) return;
        scroll.state.clientHeight = list.clientHeight;
        scroll.growTo(list.scrollHeight);
        if (list.scrollTop !== scroll.state.scrollTop) list.scrollTop = scroll.state.scrollTop;
      }).observe(list);
    }
    return state.scroll;
  }

  // The thread on screen: its messages with day dividers, following the tail unless the
  // owner scrolled away (or earlier events were put in front), and the exchange strip.
  function renderConversation({ earlier = false } = {}) {
    const ui = model();
    const list = byId('thread');
    if (!ui || !list) return;
    paintWorkViews({ earlier });
    if (chatHistoryDrawsArchive()) return;
    const now = Date.now();
    const events = knownEvents();
    const thread = state.selectedThread;
    const { messages, activity } = ui.deriveConversation(events, now, thread);
    const exchangeProject = member('SelkaExchange', 'project');
    const exchange = exchangeProject ? handOff(() => exchangeProject(events, thread, now)) : null;
    state.exchange = isObject(exchange) ? exchange : null;
    state.exchangeDropped = state.exchangeDropped && state.offline;

    const scroll = ensureScroll(list);
    const fromBottom = list.scrollHeight - list.scrollTop;
    const items = [];
    let day = null;
    for (const message of messages) {
      const divider = ui.formatDayDivider(message.at, now);
      if (divider !== day) {
        items.push(dividerItem(divider, message.at));
        day = divider;
      }
      items.push(messageItem(message));
    }
    items.push(...outgoingItems(events, thread));
    if (state.exchange && state.exchange.provisional) items.push(provisionalItem(state.exchange.provisional));
    list.replaceChildren(...items);
    if (scroll) {
      scroll.state.clientHeight = list.clientHeight;
      if (earlier && scroll.state.userScrolledAway) {
        // Earlier events went in above: the owner keeps the line they were reading.
        list.scrollTop = list.scrollHeight - fromBottom;
        scroll.observe(list.scrollTop);
      } else {
        scroll.growTo(list.scrollHeight);
        list.scrollTop = scroll.state.scrollTop;
      }
    }
    const terminal = byId('turn-terminal');
    if (terminal) {
      terminal.hidden = !isText(activity.terminal);
      setText(terminal, activity.terminal || '', true);
    }
    paintExchange(state.exchangeDropped ? null : state.exchange, activity);
    paintComposer();
    paintLoadEarlier(null, false);
    acknowledgeSoon();
    if (chatHistory) handOff(() => chatHistory.render());
  }

  function clockText(seconds) {
    const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
    const minutes = String(Math.floor(whole / 60)).padStart(2, '0');
    return `${minutes}:${String(whole % 60).padStart(2, '0')}`;
  }

  // The "One second…" strip: the stage of the exchange under way, or the turn's phase.
  function paintExchange(exchange, activity) {
    const strip = byId('onesec');
    if (!strip) return;
    const working = exchange !== null && exchange !== undefined && exchange.active === true;
    const phase = working ? exchange.label : activity && activity.active ? activity.phase : null;
    strip.hidden = !isText(phase);
    if (working && isText(exchange.phase)) strip.setAttribute('data-exchange-phase', exchange.phase);
    else strip.removeAttribute('data-exchange-phase');
    if (isText(phase)) setText(byId('onesec-label'), phase, true);
    const time = byId('onesec-time');
    const wanted = clockText(activity ? activity.elapsedSeconds : 0);
    if (time && time.textContent !== wanted) time.textContent = wanted;
  }

  // ---- The runtime signal ------------------------------------------------------------------

  const signals = { state: null, timer: null, deviceId: null, signalStart: null, sweeps: new Map(), ackPending: false };

  function randomHex(bytes) {
    const values = new Uint8Array(bytes);
    root.crypto.getRandomValues(values);
    return Array.from(values, (value) => value.toString(16).padStart(2, '0')).join('');
  }

  function deviceId() {
    const stored = readStored(DEVICE_KEY);
    if (isText(stored)) return stored;
    const made = `desktop-${randomHex(16)}`;
    writeStored(DEVICE_KEY, made);
    return made;
  }

  function applySignal(action) {
    const S = root.OrminSelkaSignals;
    if (!S || signals.state === null) return false;
    const result = handOff(() => S.apply(signals.state, action));
    if (!isObject(result) || result.ok !== true) return false;
    signals.state = result.value;
    return true;
  }

  // The section the owner is looking at, as the signal knows it.
  function activeSection() {
    return SIGNAL_SUBSECTIONS[state.sections[state.context]] || SIGNAL_ROOTS[state.context];
  }

  function routeId() {
    return `${state.context}:${state.sections[state.context]}`;
  }

  function presentSignals() {
    applySignal({
      type: 'SET_PRESENTATION',
      document_visible: document.visibilityState !== 'hidden',
      active_section_id: state.view === 'view-realm' ? activeSection() : null,
      route_id: routeId(),
    });
    paintSignalTabs();
    acknowledgeSoon();
  }

  function currentMotion() {
    for (const mode of MOTIONS) {
      const button = byId(`motion-${mode}`);
      if (button && button.getAttribute('aria-pressed') === 'true') return mode;
    }
    return 'calm';
  }

  function startSignals() {
    const S = root.OrminSelkaSignals;
    if (signals.state !== null || !S || typeof S.createState !== 'function') return;
    signals.deviceId = deviceId();
    signals.state = handOff(() =>
      S.createState(signals.deviceId, { ...S.DEFAULT_POLICY, signal_duration_ms: SIGNAL_DURATION_MS }, { selka_person_id: 'local' }),
    ) || null;
    if (signals.state === null) return;
    const reduced = root.matchMedia ? root.matchMedia('(prefers-reduced-motion: reduce)') : null;
    if (reduced) {
      applySignal({ type: 'SET_REDUCED_MOTION', reduced: reduced.matches });
      reduced.addEventListener('change', (event) => applySignal({ type: 'SET_REDUCED_MOTION', reduced: event.matches }));
    }
    applySignal({ type: 'SET_MOTION_MODE', mode: currentMotion().toUpperCase() });
    document.addEventListener('visibilitychange', presentSignals);
    root.addEventListener('selka-language', paintSignalTabs);
    presentSignals();
    signals.timer = root.setInterval(signalTick, SIGNAL_TICK_MS);
  }

  function ingestSignals(events) {
    const S = root.OrminSelkaSignals;
    if (!S || signals.state === null) return;
    for (const event of events) {
      const projected = handOff(() => S.projectManorEvent(event));
      if (projected) applySignal({ type: 'INGEST_EVENT', event: projected });
    }
    syncSeen();
    paintSignalTabs();
  }

  function monotonicMs() {
    return root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now();
  }

  function signalTick() {
    if (signals.state === null) return;
    const now = monotonicMs();
    applySignal({ type: 'SCHEDULER_TICK', now_ms: now });
    const active = signals.state.scheduler.active_signal;
    if (active && active.started_at_ms !== signals.signalStart) {
      signals.signalStart = active.started_at_ms;
      sweepTab(active.section_id);
    }
    if (active && now >= active.ends_at_ms) applySignal({ type: 'SIGNAL_ENDED', section_id: active.section_id, ended_at_ms: now });
    paintSignalTabs();
  }

  function tabOf(section) {
    const context = Object.keys(SIGNAL_ROOTS).find((name) => SIGNAL_ROOTS[name] === section);
    return context ? byId(`context-${context}`) : null;
  }

  function sweepTab(section) {
    const tab = tabOf(section);
    if (!tab) return;
    tab.classList.add('sig-sweep');
    root.clearTimeout(signals.sweeps.get(section));
    signals.sweeps.set(section, root.setTimeout(() => tab.classList.remove('sig-sweep'), SWEEP_MS));
  }

  // A line of the page in the language shown (as written while no pack answers).
  function lineIn(line) {
    const layer = root.SelkaI18n;
    return layer && typeof layer.t === 'function' ? layer.t(line) : line;
  }

  function paintSignalTabs() {
    const S = root.OrminSelkaSignals;
    if (!S || signals.state === null) return;
    for (const section of Object.values(SIGNAL_ROOTS)) {
      const tab = tabOf(section);
      const view = tab ? handOff(() => S.getSignalView(signals.state, section)) : null;
      if (!isObject(view)) continue;
      const urgent = (...names) => view.pending && names.includes(view.priority);
      tab.classList.toggle('sig-pending', view.pending);
      tab.classList.toggle('sig-still', view.pending && view.static_marker_required);
      tab.classList.toggle('sig-unavail', !view.available);
      tab.classList.toggle('sig-urg-user', urgent('NEEDS_USER', 'AUTHORITY'));
      tab.classList.toggle('sig-urg-crit', urgent('CRITICAL', 'BLOCKED'));
      if (tab.dataset.signalLabel === undefined) tab.dataset.signalLabel = tab.textContent.trim();
      // The count sits between looked-up words, so the label is composed from them here
      // and the language layer leaves it alone (repainted when the language changes).
      // The tick repaints four times a second: only a change is written, so a page at
      // rest changes nothing and nothing is laid out or drawn again.
      if (!tab.hasAttribute('data-i18n-composed')) tab.setAttribute('data-i18n-composed', '');
      let label = lineIn(tab.dataset.signalLabel);
      if (view.pending) label += ` · ${lineIn('{n} new').replace('{n}', String(view.unseen_count))}`;
      if (!view.available) label += ` · ${lineIn('coverage incomplete')}`;
      if (!view.pending && view.available) tab.removeAttribute('aria-label');
      else if (tab.getAttribute('aria-label') !== label) tab.setAttribute('aria-label', label);
    }
  }

  // Once the section on screen has been painted (two frames on, with the document
  // visible), what it showed counts as seen.
  function acknowledgeSoon() {
    if (signals.state === null || signals.ackPending || typeof root.requestAnimationFrame !== 'function') return;
    signals.ackPending = true;
    root.requestAnimationFrame(() =>
      root.requestAnimationFrame(() => {
        signals.ackPending = false;
        acknowledge();
      }),
    );
  }

  function acknowledge() {
    const S = root.OrminSelkaSignals;
    if (!S || signals.state === null || document.visibilityState === 'hidden' || state.view !== 'view-realm') return;
    const section = activeSection();
    const pending = handOff(() => S.effectivePendingEvents(signals.state, section));
    if (!Array.isArray(pending) || pending.length === 0) return;
    const generation = signals.state.render_generations[section] + 1;
    if (!applySignal({ type: 'REGISTER_RENDER_GENERATION', section_id: section, generation })) return;
    const acked = applySignal({
      type: 'APPLY_RENDER_ACK',
      ack: {
        schema: 'SELKA_RENDER_ACK_V1',
        section_id: section,
        ack_id: `ack-${section}-${generation}`,
        client_id: 'page',
        device_id: signals.deviceId,
        selka_person_id: 'local',
        route_id: routeId(),
        render_state: 'PAINTED',
        visible: true,
        document_visible: true,
        render_generation: generation,
        rendered_from_seq: pending[0].event_seq,
        rendered_through_seq: pending[pending.length - 1].event_seq,
        section_head_at_render: signals.state.sections[section].head.event_seq,
        acknowledged_at_ns: S.nowNs(),
        committed_event_ids: pending.map((event) => event.event_id),
      },
    });
    if (acked) saveSeen();
    paintSignalTabs();
  }

  // The seen cursors go to storage only where a staged write proved it takes them.
  function saveSeen() {
    const cursors = {};
    for (const [section, entry] of Object.entries(signals.state.sections)) cursors[section] = entry.seen.person;
    const text = JSON.stringify(cursors);
    if (!writeStored(SEEN_STAGED_KEY, text) || readStored(SEEN_STAGED_KEY) !== text) return;
    writeStored(SEEN_KEY, text);
    removeStored(SEEN_STAGED_KEY);
  }

  function syncSeen() {
    let cursors;
    try {
      cursors = JSON.parse(readStored(SEEN_KEY) || 'null');
    } catch (error) {
      return;
    }
    if (!isObject(cursors)) return;
    for (const [section, cursor] of Object.entries(cursors)) {
      applySignal({ type: 'SYNC_PERSON_SEEN', section_id: section, cursor });
    }
  }

  // ---- Presence ----------------------------------------------------------------------------

  const presence = { engine: null, work: null, session: null };

  function mountPresence() {
    const mount = member('SelkaConsciousness', 'mount');
    const canvas = byId('selka-orb');
    if (presence.engine !== null || !mount || !canvas) return;
    presence.engine = handOff(() => mount(canvas, { motion: currentMotion() })) || null;
    if (presence.engine && typeof presence.engine.onChange === 'function') {
      presence.engine.onChange((snapshot) => {
        if (isObject(snapshot) && isText(snapshot.caption)) setText(byId('presence-caption'), snapshot.caption, true);
      });
    }
    mountPresenceWork();
  }

  function mountPresenceWork() {
    const mount = member('SelkaPresenceWork', 'mount');
    const canvas = byId('selka-orb');
    if (presence.work !== null || !mount || !canvas) return;
    presence.work =
      handOff(() => mount({ canvas, caption: byId('presence-caption'), states: ['waiting', 'done'], motion: currentMotion })) || null;
  }

  function engineCall(name, ...args) {
    const engine = presence.engine;
    if (engine && typeof engine[name] === 'function') handOff(() => engine[name](...args));
  }

  // A new workspace is a new evidence source, its stream starting at the snapshot.
  function renewPresence(workspace) {
    engineCall('setSession', workspace.generation);
    engineCall('resetSequence', workspace.stream_seq);
  }

  function linkPresence(ok) {
    engineCall('link', ok);
    if (!ok && presence.work !== null) {
      const work = presence.work;
      presence.work = null;
      if (typeof work.destroy === 'function') handOff(() => work.destroy());
    } else if (ok) {
      mountPresenceWork();
    }
    if (ok) engineCall('sweep');
  }

  function feedPresence(events) {
    const project = member('SelkaPresence', 'project');
    if (project && presence.engine) {
      for (const event of events) {
        const projected = handOff(() => project(event, model()));
        if (projected) engineCall('feed', projected);
      }
    }
    paintWork();
  }

  function paintWork() {
    const ui = model();
    const work = presence.work;
    if (!ui || !work || typeof work.set !== 'function') return;
    const trace = ui.deriveWorkTrace(knownEvents(), Date.now(), state.selectedThread);
    const next = ui.derivePresenceState(trace, {});
    handOff(() => work.set({ state: next, label: ui.presenceCaption(next), settle: true }));
  }

  function chooseMotion(mode) {
    for (const name of MOTIONS) {
      const button = byId(`motion-${name}`);
      if (button) button.setAttribute('aria-pressed', String(name === mode));
    }
    applySignal({ type: 'SET_MOTION_MODE', mode: mode.toUpperCase() });
    engineCall('setMotion', mode);
  }

  // The first context: the one a preview asks for, or the conversation when the page's
  // address names it.
  function firstContext() {
    const query = root.location.search;
    if (inPreview && root.SelkaPreview && typeof root.SelkaPreview.initialContext === 'function') {
      const asked = root.SelkaPreview.initialContext(query);
      return asked === 'realm' ? 'selka' : asked;
    }
    const kept = keptPlace();
    if (kept && CONTEXTS.includes(kept[0])) return kept[0];
    try {
      const asked = new URLSearchParams(query).get('context');
      return asked === 'selka' || asked === 'realm' ? 'selka' : 'today';
    } catch (error) {
      return 'today';
    }
  }

  // The section kept with the place; showSection takes only one of the context's own.
  function firstSection() {
    const kept = inPreview ? null : keptPlace();
    return kept && CONTEXTS.includes(kept[0]) ? kept[1] : undefined;
  }

  // ---- Start ----------------------------------------------------------------------------

  // The window's channel word must be the shell's own (a read-only global) and name the
  // edition the native side describes; a page that finds otherwise does not start.
  function channelMatches(status) {
    const descriptor = Object.getOwnPropertyDescriptor(root, CHANNEL_GLOBAL);
    if (!descriptor || !('value' in descriptor) || descriptor.writable || descriptor.configurable) return false;
    if (!EDITION_WORDS.includes(descriptor.value)) return false;
    return isObject(status.client) && status.client.channel === descriptor.value;
  }

  function startFailed() {
    showView('view-pair');
    setLabel(TEXT.starting, true);
    showMessage(TEXT.startFailed);
  }

  async function start() {
    let status;
    try {
      status = await invoke('app_state', {});
    } catch (error) {
      startFailed();
      return;
    }
    if (!isObject(status) || (!inPreview && !channelMatches(status))) {
      startFailed();
      return;
    }
    const field = byId('manor-url');
    if (isText(status.manor_url) && field) field.value = status.manor_url;
    const storedAddress = isText(status.manor_url) ? status.manor_url : null;
    switch (status.conn) {
      case 'Connected':
        setLabel(TEXT.connecting, false);
        enterRealm(firstContext(), firstSection());
        listDrafts();
        return;
      case 'Pairing':
        if (isText(status.approval_code)) {
          showApprovalWait(status.approval_code, storedAddress);
          return;
        }
        showPairing(TEXT.freshCode);
        showMessage(TEXT.freshCodeMessage);
        return;
      case 'Revoked':
      case 'RepairRequired':
        showAlarm(...ALARMS[status.conn]);
        return;
      default:
        showPairing(TEXT.notPaired);
    }
  }

  // ---- Mounting and binding -------------------------------------------------------------

  // Mounts a view only when its script and its host are both on the page.
  function mountView(globalName, hostId, options) {
    const view = root[globalName];
    const host = byId(hostId);
    if (!view || typeof view.mount !== 'function' || !host) return null;
    try {
      return view.mount(host, options);
    } catch (error) {
      if (root.console) root.console.error(`${globalName} could not mount`, error);
      return null;
    }
  }

  // ---- Conversation history controls ----------------------------------------------------

  let chatHistory = null;

  // The keys the history controls anchor the thread's turns and replies by.
  function writeHistoryKey(item, message) {
    const keyOf = member('SelkaChatHistory', 'messageKey');
    const key = keyOf ? keyOf(message) : message.messageKey;
    if (!isText(key)) return;
    if (message.role === 'user') item.dataset.turnKey = key;
    else if (message.role === 'selka') item.dataset.messageBindingKey = key;
  }

  function chatHistorySnapshot() {
    const thread = state.selectedThread;
    return {
      available: workspaceReady(),
      generation: state.workspace && state.workspace.generation !== undefined ? state.workspace.generation : null,
      events: knownEvents(),
      cursor: firstLoadedSeq(thread),
      thread,
      selection: state.selection,
      workspace: 'SELKA',
      archiveApi: root.SelkaRecordsArchive || null,
      hasMore: pageOf(thread).more,
      UI: model(),
    };
  }

  // One older page of the snapshot's thread, and only while that snapshot is current.
  async function chatHistoryLoadEarlier(snapshot) {
    const mark = selectionMark();
    if (!isObject(snapshot) || snapshot.selection !== mark.selection || snapshot.thread !== mark.thread) return false;
    const before = firstLoadedSeq(mark.thread);
    if (before === null || !pageOf(mark.thread).more || state.loadingEarlier) return false;
    state.loadingEarlier = true;
    try {
      return await loadEarlierPage(mark.thread, before, mark);
    } finally {
      state.loadingEarlier = false;
    }
  }

  // True when the controls show a finalized conversation in the thread's place.
  function chatHistoryDrawsArchive() {
    if (!chatHistory) return false;
    handOff(() => chatHistory.render());
    return handOff(() => chatHistory.renderArchive()) === true;
  }

  function mountChatHistory() {
    const view = root.SelkaChatHistory;
    const host = byId('chat-history-controls');
    if (!view || typeof view.mount !== 'function' || !host) return null;
    return handOff(() =>
      view.mount({
        document,
        host,
        read: chatHistorySnapshot,
        loadEarlier: chatHistoryLoadEarlier,
        // The owner moved through the thread on purpose: it stops following the tail.
        onNavigate: () => {
          if (state.scroll) state.scroll.state.userScrolledAway = true;
        },
        onReturnLive: () => renderConversation(),
      }),
    ) || null;
  }

  // ---- Local profile --------------------------------------------------------------------

  const PROFILE_TEXT = Object.freeze({
    weather: 'Open Weather in Modules, then choose its settings to approve the forecast connection.',
    clocks: 'World clock settings are available when the Clocks module is enabled.',
  });
  // The clocks module's own mark on its picker button: its words may be translated.
  const CLOCKS_CONTROL = '[data-lfk-part="picker"]';

  function moduleSlot(name) {
    return Array.from(document.querySelectorAll('[data-selka-module-slot]')).find(
      (slot) => slot.dataset.selkaModuleSlot === name,
    ) || null;
  }

  // The sentence stands beside the module's slot on Today, never inside it: the slot's
  // content belongs to the module.
  function showProfileHint(slotName, text) {
    const panel = byId('panel-today');
    const slot = moduleSlot(slotName);
    const anchor = slot && slot.parentNode ? slot : null;
    if (!panel && !anchor) return;
    let hint = document.querySelector('.slp-page-hint');
    if (!hint) {
      hint = document.createElement('p');
      hint.className = 'slp-page-hint';
      hint.setAttribute('role', 'status');
    }
    if (anchor) anchor.parentNode.insertBefore(hint, anchor);
    else panel.prepend(hint);
    hint.textContent = text;
  }

  function openProfileWeather(place) {
    switchContext('today');
    const slot = moduleSlot('selka.weather');
    const opener = member('SelkaProfileWeather', 'open');
    if (slot && opener && handOff(() => opener(slot, place)) === true) return;
    showProfileHint('selka.weather', PROFILE_TEXT.weather);
  }

  function openProfileClocks() {
    switchContext('today');
    const slot = moduleSlot('selka.clocks');
    const control = slot ? slot.querySelector(CLOCKS_CONTROL) : null;
    if (control && !control.disabled) {
      control.click();
      return;
    }
    showProfileHint('selka.clocks', PROFILE_TEXT.clocks);
  }

  // ---- The mail area ------------------------------------------------------------------------

  // Mounted once, the first time mail shows (the local mail view, or Postwell in the
  // work context); the view itself picks its host from the body's view name each time
  // it is told the mail is shown.
  const MAIL_SECTION = 'work-postwell';
  const MAIL_SHOWN_EVENT = 'selka:live-mail-selected';
  let postwell = null;

  function mailBoardShown() {
    return document.body.getAttribute('data-selka-view') === 'view-realm' && state.context === 'work' && state.sections.work === MAIL_SECTION;
  }

  // The realm takes the mail surface's shape while the mail board shows; each show of
  // either host tells the mail view.
  function followMail() {
    const realm = byId('view-realm');
    const board = mailBoardShown();
    if (realm) {
      if (board) realm.setAttribute('data-product-surface', 'mail');
      else realm.removeAttribute('data-product-surface');
    }
    if (!board && document.body.getAttribute('data-selka-view') !== 'view-local-mail') return;
    const view = root.SelkaPostwell;
    if (postwell === null && view && typeof view.mount === 'function') {
      const hosts = { realm: byId('selka-postwell'), local: byId('local-mail-slot'), connections: byId('postwell-connections') };
      if (hosts.realm || hosts.local) postwell = handOff(() => view.mount(hosts, { invoke })) || null;
    }
    if (postwell !== null) document.dispatchEvent(new CustomEvent(MAIL_SHOWN_EVENT, { detail: { view: state.view } }));
  }

  function openLocalMail() {
    if (!inPreview && root.SelkaPostwell && byId('view-local-mail')) showView('view-local-mail');
  }

  // The pairing view offers the local mail area where the mail script is on the page.
  function offerLocalMail() {
    const entry = byId('local-mail-entry');
    const open = byId('btn-open-local-mail');
    if (!entry || !open || inPreview || !root.SelkaPostwell) return;
    entry.hidden = false;
    open.disabled = false;
  }

  // ---- The family ledger and the Today calendar card -----------------------------------

  // Mounted once, the first time the life context shows.
  let familyLedger = null;
  function mountFamilyLedger() {
    const view = root.SelkaFamily;
    const host = byId('selka-family-ledger');
    if (familyLedger !== null || !host || !view || typeof view.mountFamily !== 'function') return;
    familyLedger = handOff(() =>
      view.mountFamily(host, {
        invoke,
        openPostwell: () => openDestinationByName('postwell'),
        catalog: root.SelkaCapabilityCatalog,
      }),
    ) || null;
  }

  // What the boards last handed the Today card, handed again to a card whose script ran
  // after they were painted.
  let calendarSources = null;
  function updateCalendar(workspace, home) {
    calendarSources = { workspace, home };
    const calendar = root.SelkaCalendar;
    if (!calendar || typeof calendar.update !== 'function') return;
    handOff(() => calendar.update(calendar.fromSources(workspace, [home.reminders, home.todos])));
  }

  function paintLateCalendar() {
    if (calendarSources !== null) updateCalendar(calendarSources.workspace, calendarSources.home);
  }

  function mountLocalProfile() {
    const view = root.SelkaLifeProfile;
    if (inPreview || !view || typeof view.mount !== 'function') return null;
    const hosts = {
      home: byId('selka-profile-home'),
      life: byId('selka-profile-life'),
      work: byId('selka-profile-work'),
      menu: byId('selka-profile-clocks') || byId('selka-profile-menu'),
      date: byId('selka-profile-week'),
    };
    if (!Object.values(hosts).some(Boolean)) return null;
    return handOff(() =>
      view.mount(hosts, { invoke, onOpenWeather: openProfileWeather, onOpenClocks: openProfileClocks }),
    ) || null;
  }

  // ---- The onboarding walk-through --------------------------------------------------------

  // A record completed this long ago is not opened again by itself.
  const ONBOARDING_SETTLE_MS = 8000;
  // While the walk-through holds the owner, these regions take no input; each gets back
  // the state it had.
  const ONBOARDING_HELD = Object.freeze(['stage', 'selka-core-root', 'decision-pane']);
  // The core setup view reports completion on every entry into it; the walk-through
  // opens by itself for the first report of a page only.
  const onboarding = { handle: null, held: null, asking: false, offered: false };

  function releaseOnboardingHold() {
    if (onboarding.held === null) return;
    for (const [id, inert] of onboarding.held) {
      const region = byId(id);
      if (region) region.inert = inert;
    }
    onboarding.held = null;
    // The pane follows the view on show, which may have changed while the dialog held it.
    const pane = byId('decision-pane');
    if (pane && state.view !== null) pane.inert = state.view !== 'view-realm';
  }

  // After the walk-through: the local mail area when the page has it, else Home; the
  // profile panel reads what the walk-through may have changed. From the mail area a
  // paired owner's "Manor connection" leads back to the realm.
  function afterOnboarding() {
    releaseOnboardingHold();
    if (state.localProfile && typeof state.localProfile.refresh === 'function') handOff(() => state.localProfile.refresh());
    if (root.SelkaPostwell && byId('view-local-mail')) showView('view-local-mail');
    else openDestinationByName('home');
  }

  function openOnboarding() {
    const view = root.SelkaOnboarding;
    const host = byId('selka-onboarding-root');
    if (inPreview || !view || typeof view.mount !== 'function' || !host) return;
    if (onboarding.handle !== null && !host.hidden) return;
    if (onboarding.handle !== null) handOff(() => onboarding.handle.destroy());
    onboarding.handle = null;
    if (onboarding.held === null) {
      onboarding.held = ONBOARDING_HELD.map((id) => [id, byId(id) ? byId(id).inert : false]);
      for (const id of ONBOARDING_HELD) if (byId(id)) byId(id).inert = true;
    }
    const kill = byId('selka-kill');
    onboarding.handle = handOff(() =>
      view.mount(host, {
        invoke,
        ownerStop: kill ? kill.closest('.owner-stop') || kill : null,
        onProfile: (answer) => {
          if (state.localProfile && typeof state.localProfile.update === 'function') handOff(() => state.localProfile.update(answer));
        },
        onDone: afterOnboarding,
        onLater: releaseOnboardingHold,
      }),
    ) || null;
    if (onboarding.handle === null) releaseOnboardingHold();
  }

  // Core setup has just completed: the walk-through opens unless its record was finished
  // a while ago. A record that cannot be read does not push a dialog over the page; "Your
  // Selka" still opens it, and shows the failure there.
  async function openOnboardingAfterSetup() {
    if (inPreview || onboarding.asking || onboarding.offered) return;
    onboarding.asking = true;
    let answer = null;
    try {
      answer = await invoke('selka_onboarding', { request: { op: 'get' } });
    } catch (error) {
      answer = null;
    } finally {
      onboarding.asking = false;
    }
    feedFirstContact(answer);
    const record = isObject(answer) && answer.ok === true && isObject(answer.data) ? answer.data : null;
    if (record === null) return;
    onboarding.offered = true;
    const finished =
      record.completed === true &&
      Number.isSafeInteger(record.completed_at_ms) &&
      Date.now() - record.completed_at_ms >= ONBOARDING_SETTLE_MS;
    if (!finished) openOnboarding();
  }

  // The first-contact view greets by the names of a completed record; the page shows it
  // in its own stage view.
  let firstContact = null;
  function feedFirstContact(answer) {
    if (firstContact === null && !inPreview) {
      firstContact = mountView('SelkaFirstContact', 'view-first-contact', { recovery: root.SelkaRecoveryWarning || null });
    }
    if (firstContact && typeof firstContact.update === 'function') handOff(() => firstContact.update(answer));
  }

  function bindOnboarding() {
    const opener = byId('selka-onboarding-open');
    if (opener && inPreview) opener.hidden = true;
    else if (opener) opener.addEventListener('click', () => openOnboarding());
    document.addEventListener('selka:core-complete', () => openOnboardingAfterSetup());
  }

  bindOnboarding();

  // ---- The work beside the conversation -------------------------------------------------

  const workViews = { dock: null, activity: null, workspace: null };

  function mountWorkViews() {
    const conversation = document.querySelector('.conversation');
    const dock = member('SelkaTraceDock', 'mount');
    if (dock && conversation) {
      workViews.dock = handOff(() =>
        dock(conversation, {
          input: byId('input'),
          composer: byId('composer'),
          thread: byId('thread'),
          open: (id) => openQuarry('trace', id),
        }),
      ) || null;
    }
    const attach = member('SelkaTodayActivity', 'attach');
    if (attach) {
      workViews.activity = handOff(() =>
        attach(document, {
          read: () => {
            const items = member('SelkaWideContext', 'activityItems');
            return { available: workspaceReady() && items !== null, items: items ? items(Date.now()) : [] };
          },
          after: (snapshot, now) => {
            const paint = member('SelkaHomeActivity', 'paint');
            if (paint) handOff(() => paint(snapshot, now));
          },
        }),
      ) || null;
    }
    const measure = member('SelkaWideWorkspace', 'mount');
    if (measure) workViews.workspace = handOff(() => measure(document)) || null;
  }

  // The dock follows the thread on screen; the Today activity follows everything loaded.
  // Earlier pages leave the dock for once the paging stops: the trace of a long thread is
  // dear to derive, and a page of old history does not change where the work stands.
  function paintWorkViews({ earlier = false } = {}) {
    const ui = model();
    const dock = workViews.dock;
    if (ui && dock && !earlier) handOff(() => dock.update(ui.deriveWorkTrace(knownEvents(), Date.now(), state.selectedThread)));
    const activity = workViews.activity;
    if (activity) handOff(() => activity.paint());
  }

  // ---- Core setup and the review of new modules ------------------------------------------

  // The setup view gives the decision pane back the inert value it found there, which
  // this controller may have changed meanwhile: the rule of the view on screen is applied
  // again once setup is complete.
  function reapplyPaneRule() {
    const pane = byId('decision-pane');
    if (pane && state.view !== null) pane.inert = state.view !== 'view-realm';
  }

  function mountCoreSetup() {
    const view = root.SelkaCoreSetup;
    const container = byId('selka-core-root');
    if (inPreview || !view || typeof view.mount !== 'function' || !container) return null;
    document.addEventListener('selka:core-complete', reapplyPaneRule);
    return handOff(() => view.mount({ container, invoke, onDone: reapplyPaneRule, onChat })) || null;
  }

  // After a review that took in the weather module, its own settings sheet opens with
  // the postal code typed in the card. The module's view may still be on its way, so the
  // sheet is asked for again every half second, a bounded number of times.
  const WEATHER_SHEET_RETRY_MS = 500;
  const WEATHER_SHEET_TRIES = 20;

  function openWeatherAfterReview(postal) {
    switchContext('today');
    let tries = 0;
    const attempt = () => {
      tries += 1;
      const opener = member('SelkaProfileWeather', 'open');
      const slot = moduleSlot('selka.weather');
      if (opener && slot && handOff(() => opener(slot, { postal })) === true) return;
      if (tries < WEATHER_SHEET_TRIES) root.setTimeout(attempt, WEATHER_SHEET_RETRY_MS);
    };
    attempt();
  }

  function mountModuleReview() {
    const shell = root.__SELKA_SHELL__;
    const listen = shell && typeof shell.listen === 'function' ? (event, handler) => shell.listen(event, handler) : undefined;
    const onReviewed = (reviewed) => {
      if (reviewed && reviewed.weather === true) openWeatherAfterReview(reviewed.postal);
    };
    return mountView('SelkaModuleReview', 'selka-module-review', { invoke, listen, onReviewed });
  }

  function mountViews() {
    const common = { invoke, preview: inPreview };
    mountApprovalSurfaces();
    mountView('SelkaRoutingPanel', 'routing-panel', common);
    mountView('SelkaWideContext', 'selka-context', common);
    mountWorkViews();
    chatHistory = mountChatHistory();
    state.homeIntelligence = mountView(
      'SelkaHomeIntelligence',
      'panel-today',
      Object.assign({ prepareQuestion, openProject, openDestination }, common),
    );
    state.coreSetup = mountCoreSetup();
    mountModuleReview();
    state.localProfile = mountLocalProfile();
  }

  function writeEmptyLifeCards() {
    for (const board of ['home', 'work']) {
      for (const card of LIFE_CARDS) {
        setText(byId(`${board}-${card}-state`), TEXT.notConnected, true);
        setText(byId(`${board}-${card}-meta`), TEXT.noContract, true);
      }
    }
  }

  function applyPreview() {
    if (!inPreview) return;
    const banner = byId('preview-banner');
    if (banner) {
      banner.textContent = TEXT.previewBanner;
      banner.hidden = false;
    }
    setText(byId('conversation-source'), TEXT.previewSource, true);
    for (const id of ['input', 'btn-send']) {
      const control = byId(id);
      if (control) control.disabled = true;
    }
    setLabel(TEXT.preview, false);
  }

  function mountSliders() {
    const mount =
      typeof root.mountGlassSlider === 'function'
        ? root.mountGlassSlider
        : root.OrminGlassSlider && typeof root.OrminGlassSlider.mountGlassSlider === 'function'
          ? root.OrminGlassSlider.mountGlassSlider
          : null;
    if (!mount) return;
    const tabs = byId('contexts');
    if (tabs) {
      state.sliders.set(
        'contexts',
        mount(tabs, {
          onSelect: (index) => {
            if (!state.selecting && CONTEXTS[index]) switchContext(CONTEXTS[index]);
          },
        }),
      );
    }
    for (const context of CONTEXTS) {
      const menu = byId(`nav-${context}`);
      if (!menu) continue;
      state.sliders.set(
        `nav-${context}`,
        mount(menu, {
          onSelect: (index, item) => {
            if (!state.selecting && item && item.dataset && item.dataset.menu) showSection(context, item.dataset.menu);
          },
        }),
      );
    }
  }

  // ---- Recovered mail ------------------------------------------------------------------

  // The reader is mounted on first use with the shell's own invoke, and suspended when the
  // owner goes back to the view that was shown before it. The design preview has none.
  const recoveredMail = { handle: null, before: null };

  function openRecoveredMail() {
    const view = root.SelkaRecoveredMail;
    const host = byId('view-recovered-mail');
    if (inPreview || !view || typeof view.mount !== 'function' || !host) return;
    if (recoveredMail.handle === null) {
      recoveredMail.handle = handOff(() => view.mount(host, nativeInvoke(), { onBack: closeRecoveredMail })) || null;
    }
    if (recoveredMail.handle === null) return;
    if (state.view !== 'view-recovered-mail') recoveredMail.before = state.view;
    showView('view-recovered-mail');
    handOff(() => recoveredMail.handle.open());
  }

  function closeRecoveredMail() {
    if (state.view === 'view-recovered-mail') showView(recoveredMail.before || 'view-realm');
    if (recoveredMail.handle !== null) handOff(() => recoveredMail.handle.suspend());
  }

  function bindControls() {
    const on = (id, type, handler) => {
      const element = byId(id);
      if (element) element.addEventListener(type, handler);
    };
    on('btn-local-manor', 'click', useLocalManor);
    on('btn-ask', 'click', () => ask());
    on('manor-url', 'keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        ask();
      }
    });
    on('btn-pair', 'click', () => pair());
    on('btn-copy-code', 'click', () => copyCode());
    on('btn-repair', 'click', repair);
    on('selka-open-recovered-mail', 'click', openRecoveredMail);
    on('btn-open-local-mail', 'click', openLocalMail);
    // A paired owner's Manor connection is the realm; only an owner without one pairs.
    on('btn-local-mail-pair', 'click', () => showView(state.pollStopped ? 'view-pair' : 'view-realm'));
    for (const context of CONTEXTS) {
      on(`context-${context}`, 'click', () => switchContext(context));
      const menu = byId(`nav-${context}`);
      if (!menu) continue;
      for (const item of menu.querySelectorAll('[data-menu]')) {
        item.addEventListener('click', () => showSection(context, item.dataset.menu));
      }
    }
    for (const button of document.querySelectorAll('[data-selka-destination]')) {
      button.addEventListener('click', () => openDestinationByName(button.dataset.selkaDestination));
    }
    on('load-earlier', 'click', () => loadEarlier());
    bindComposer();
    on('thread-search', 'input', paintThreadList);
    root.addEventListener('selka-language', relabelThreadTimes);
    for (const mode of MOTIONS) on(`motion-${mode}`, 'click', () => chooseMotion(mode));
    if (root.SelkaShortcuts && typeof root.SelkaShortcuts.mount === 'function') root.SelkaShortcuts.mount(document);
    mountSliders();
  }

  // ---- Globals and boot -------------------------------------------------------------------

  root.SelkaCurrentThread = function SelkaCurrentThread() {
    return state.selectedThread;
  };
  // Named by the page's load order; nothing reads them yet.
  root.SelkaDecisions = Object.freeze({});
  root.SelkaOrminWaveController = Object.freeze({});

  mountViews();
  writeEmptyLifeCards();
  applyPreview();
  bindControls();
  start();
  // The mail and calendar scripts load after this one, and the start's first answers may
  // come before they do: once every script has run, the pairing view offers the mail
  // again and the Today card is handed the workspace already read (it is painted only
  // when a snapshot or new events come, which may be long after).
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => {
      offerLocalMail();
      paintLateCalendar();
    }, { once: true });
  }
})(window);
