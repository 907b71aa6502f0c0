// The Office card of the Today board. It shows what the office adapter reports and
// offers only what that report allows: the LibreOffice choices need a verified local
// installation, the web suite a verified way to open it. Nothing here reads or sends a
// document; the card asks for the state once when it is built and again after the
// owner makes LibreOffice the default.
(function (root) {
  'use strict';

  const COMMAND = 'selka_office';
  const STATE_SCHEMA = 'SELKA_OFFICE_LOCAL_V1';

  const TEXT = Object.freeze({
    heading: 'OFFICE',
    title: 'Your documents, your choice.',
    localTitle: 'LibreOffice',
    localPrice: 'free',
    localBody: 'Word documents, Excel spreadsheets and PowerPoint presentations open in Writer, Calc and Impress. Files stay on this computer.',
    ready: 'Word, Excel and PowerPoint defaults are ready.',
    choose: 'Choose LibreOffice as your default for Office files.',
    needsInstall: 'LibreOffice needs a verified local installation.',
    webTitle: 'Microsoft 365 · your account',
    webBody: 'On Linux, open Microsoft’s web suite in your browser. Sign in or redeem your own license with Microsoft. Selka never asks for the key and uploads no document for you.',
    // The adapter cannot yet verify that the browser opens the suite from here.
    webOff: 'Selka cannot yet check that your browser opens it from here, so these stay off.',
    checking: 'Checking Office…',
    idle: 'Choose an application when you want to work.',
    needsDesktop: 'Office needs the desktop app.',
    notHere: 'Office is unavailable in this view.',
    unavailable: 'Office is unavailable.',
    notDone: 'Office could not complete that request.',
    saved: 'Office file defaults saved.',
    opening: 'Opening your chosen Office application…',
    notChecked: 'Office settings could not be checked.',
  });

  const LOCAL_BUTTONS = Object.freeze([
    ['Open Writer', { action: 'open', suite: 'writer' }],
    ['Open Calc', { action: 'open', suite: 'calc' }],
    ['Open Impress', { action: 'open', suite: 'impress' }],
    ['Use LibreOffice by default', { action: 'defaults' }],
  ]);
  const DOWNLOAD_BUTTON = Object.freeze(['Get LibreOffice', { action: 'open', suite: 'libreoffice_download' }]);
  const WEB_BUTTONS = Object.freeze([
    ['Open Microsoft 365', { action: 'open', suite: 'microsoft' }],
    ['Use your Microsoft license', { action: 'open', suite: 'microsoft_license' }],
  ]);

  // A failure that carries its own sentence; anything else falls back to the step's text.
  class OfficeFailure extends Error {}

  function passesStateTest(answer) {
    return answer !== null && typeof answer === 'object' && answer.schema === STATE_SCHEMA;
  }

  function member(object, key) {
    return object !== null && typeof object === 'object' ? object[key] : undefined;
  }

  // What the card may offer for one state answer (or none): a pure reading of the report.
  function choices(state) {
    const valid = passesStateTest(state);
    const local = valid && member(member(state, 'libreoffice'), 'launch_verified') === true;
    const web = valid && member(member(state, 'microsoft'), 'launch_verified') === true;
    const defaults = member(state, 'defaults');
    const allDefaults = ['word', 'excel', 'powerpoint'].every((key) => member(defaults, key) === true);
    return {
      local,
      web,
      download: valid && member(member(state, 'libreoffice'), 'installed') !== true,
      localStatus: !local ? TEXT.needsInstall : allDefaults ? TEXT.ready : TEXT.choose,
    };
  }

  function statusLine(card) {
    if (card.message) return card.message;
    return card.busy ? TEXT.checking : TEXT.idle;
  }

  function failureText(error, fallback) {
    return error instanceof Error && typeof error.message === 'string' && error.message !== '' ? error.message : fallback;
  }

  function defaultInvoke() {
    const shell = root && root.__SELKA_SHELL__;
    const native = shell && typeof shell.invoke === 'function' ? (name, args) => shell.invoke(name, args) : null;
    const preview = root && root.SelkaPreview;
    if (preview && typeof preview.createAdapter === 'function') {
      const adapter = preview.createAdapter(root.location ? root.location.search : '', native);
      return adapter && typeof adapter.invoke === 'function' ? adapter.invoke : null;
    }
    return native;
  }

  function element(doc, tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function mount(host, invoke) {
    if (!host || typeof host !== 'object') return undefined;
    const doc = host.ownerDocument;
    const card = { state: null, busy: false, message: '' };
    const call = typeof invoke === 'function' ? invoke : null;

    host.classList.add('selka-office');
    const buttons = [];
    function button(label, request, enabledWhen) {
      const node = element(doc, 'button', 'selka-office-choice', label);
      node.type = 'button';
      node.addEventListener('click', () => choose(request));
      buttons.push([node, enabledWhen]);
      return node;
    }

    const localStatus = element(doc, 'p', 'selka-office-note');
    const localActions = element(doc, 'div', 'selka-office-actions');
    for (const [label, request] of LOCAL_BUTTONS) localActions.append(button(label, request, (c) => c.local));
    const download = button(DOWNLOAD_BUTTON[0], DOWNLOAD_BUTTON[1], (c) => c.web);
    localActions.append(download);
    const localPanel = element(doc, 'section', 'selka-office-option selka-office-local');
    const localTitle = element(doc, 'h3');
    localTitle.append(element(doc, 'span', '', TEXT.localTitle), ' · ', element(doc, 'span', '', TEXT.localPrice));
    localPanel.append(localTitle, element(doc, 'p', '', TEXT.localBody), localStatus, localActions);

    const webActions = element(doc, 'div', 'selka-office-actions');
    for (const [label, request] of WEB_BUTTONS) webActions.append(button(label, request, (c) => c.web));
    const webPanel = element(doc, 'section', 'selka-office-option selka-office-web');
    const webStatus = element(doc, 'p', 'selka-office-note');
    webPanel.append(element(doc, 'h3', '', TEXT.webTitle), element(doc, 'p', '', TEXT.webBody), webStatus, webActions);

    const status = element(doc, 'p', 'selka-office-status');
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    const options = element(doc, 'div', 'selka-office-options');
    options.append(localPanel, webPanel);
    host.replaceChildren(
      element(doc, 'p', 'selka-office-eyebrow', TEXT.heading),
      element(doc, 'h2', 'selka-office-title', TEXT.title),
      options,
      status,
    );

    function render() {
      const allowed = choices(card.state);
      localStatus.textContent = allowed.localStatus;
      // Disabled web choices say why, as the local ones do.
      const webOff = !allowed.web && passesStateTest(card.state);
      webStatus.textContent = webOff ? TEXT.webOff : '';
      webStatus.hidden = !webOff;
      download.hidden = !allowed.download;
      for (const [node, enabledWhen] of buttons) node.disabled = card.busy || !enabledWhen(allowed);
      status.textContent = statusLine(card);
      host.setAttribute('data-office-busy', card.busy ? 'true' : 'false');
    }

    function send(request) {
      try {
        return Promise.resolve(call(COMMAND, { request }));
      } catch (error) {
        return Promise.reject(error);
      }
    }

    async function readState() {
      if (!call) throw new OfficeFailure(TEXT.needsDesktop);
      const answer = await send({ action: 'state' });
      if (!passesStateTest(answer)) throw new OfficeFailure(TEXT.notHere);
      return answer;
    }

    async function refresh() {
      card.busy = true;
      render();
      try {
        card.state = await readState();
        card.message = '';
      } catch (error) {
        card.state = null;
        card.message = failureText(error, TEXT.unavailable);
      }
      card.busy = false;
      render();
    }

    async function choose(request) {
      if (card.busy || !passesStateTest(card.state) || !call) return;
      card.busy = true;
      card.message = '';
      render();
      try {
        const answer = await send(request);
        const done = ['requested', 'applied', 'already_configured'].some((key) => member(answer, key) === true);
        if (!done) throw new OfficeFailure(TEXT.notDone);
        card.message = request.action === 'defaults' ? TEXT.saved : TEXT.opening;
        if (request.action === 'defaults') {
          // The re-check decides the choices even when it fails the test or is refused,
          // so a desktop whose settings cannot be read back offers nothing until the
          // next refresh.
          card.state = null;
          card.state = await send({ action: 'state' });
          if (!passesStateTest(card.state)) throw new OfficeFailure(TEXT.notChecked);
        }
      } catch (error) {
        card.message = failureText(error, TEXT.notDone);
      }
      card.busy = false;
      render();
    }

    render();
    refresh();
    return { refresh };
  }

  const SelkaOffice = Object.freeze({ mount, choices });

  if (root) {
    root.SelkaOffice = SelkaOffice;
    if (root.document) {
      const start = () => mount(root.document.getElementById('selka-office'), defaultInvoke());
      if (root.document.readyState === 'loading') root.document.addEventListener('DOMContentLoaded', start);
      else start();
    }
  }
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaOffice;
  }
})(typeof window !== 'undefined' ? window : undefined);
