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
  const LIFE_CARDS = Object.freeze(['reminders', 'todos', 'alerts', 'projects']);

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
  });
  const ALARMS = Object.freeze({
    Revoked: ["This device's access was revoked.", 'Your Manor revoked this desktop. Pair again to continue.'],
    RepairRequired: ['Pairing needs repair.', 'Pair again with the same pinned Manor.'],
  });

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
    const pane = byId('decision-pane');
    if (pane) pane.inert = id !== 'view-realm';
    state.view = id;
  }

  function setLabel(text, bad) {
    const label = byId('conn');
    if (!label) return;
    label.textContent = inPreview ? TEXT.preview : text;
    label.classList.toggle('bad', !inPreview && bad === true);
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

  function showAlarm(title, body) {
    stopApprovalWait();
    setText(byId('alarm-title'), title, true);
    setText(byId('alarm-body'), body, true);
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

  function composerBusy() {
    return false; // sends and exchanges arrive with the conversation
  }

  // Puts a question into the composer for the owner to send; never sends it.
  function prepareQuestion(text) {
    const input = byId('input');
    if (!input || input.disabled || composerBusy()) return { notice: TEXT.unavailable };
    if (input.value.trim() !== '') return { notice: TEXT.preserved };
    input.value = String(text);
    input.style.height = 'auto';
    input.style.height = `${input.scrollHeight}px`;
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
    resetPairing();
    showPairing(TEXT.notPaired);
  }

  // ---- The realm ----------------------------------------------------------------------

  function enterRealm(context) {
    stopApprovalWait();
    resetPairing();
    showView('view-realm');
    switchContext(CONTEXTS.includes(context) ? context : 'today');
    setLabel(TEXT.checking, false);
  }

  // The first context: the one a preview asks for, or the conversation when the page's
  // address names it.
  function firstContext() {
    const query = root.location.search;
    if (inPreview && root.SelkaPreview && typeof root.SelkaPreview.initialContext === 'function') {
      const asked = root.SelkaPreview.initialContext(query);
      return asked === 'realm' ? 'selka' : asked;
    }
    try {
      const asked = new URLSearchParams(query).get('context');
      return asked === 'selka' || asked === 'realm' ? 'selka' : 'today';
    } catch (error) {
      return 'today';
    }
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
        enterRealm(firstContext());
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

  function mountViews() {
    const common = { invoke, preview: inPreview };
    mountView('SelkaApprovalPane', 'decision-pane', common);
    mountView('SelkaRoutingPanel', 'routing-panel', common);
    mountView('SelkaWideContext', 'selka-context', common);
    mountView('SelkaChatHistory', 'chat-history-controls', common);
    mountView('SelkaHomeIntelligence', 'panel-today', Object.assign({ prepareQuestion, openProject, openDestination }, common));
    if (!inPreview) mountView('SelkaCoreSetup', 'selka-core-root', common);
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
})(window);
