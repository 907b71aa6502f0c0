// The recovered-mail reader: a passive view of mail recovered on this computer (saved
// reply drafts and outgoing messages kept from earlier runs). It lists the items, shows
// one and exports one of its parts to the local recovery exports, and it speaks to the
// native side only through `selka_recovered_mail`.
//
// Every answer is checked against the exact shape expected of it before anything of it
// is shown; an answer that breaks any rule is held as a whole. Subjects, addresses,
// authored text and file names are the owner's own: set as text, marked
// `data-i18n-skip`. Lines that carry a number or a file name are composed here from
// looked-up words, marked `data-i18n-composed` and written again when the language
// changes.
(function (root) {
  'use strict';

  const COMMAND = 'selka_recovered_mail';
  const SCHEMA = 'SELKA_RECOVERED_MAIL_VIEW_V1';
  const PAGE_SIZE = 20;
  const MAX_TOTAL = 1124;
  const MAX_ITEM_BYTES = 67108864;
  const MAX_TEXT_BYTES = 67108864;
  const MAX_SUBJECT_CHARS = 512;
  const MAX_AUTHORED_CHARS = 16384;
  const MAX_ADDRESSES = 100;
  const MAX_ADDRESS_CHARS = 512;
  const MAX_ATTACHMENTS = 40;
  const MAX_FILENAME_CHARS = 180;
  const MAX_MEDIA_TYPE_CHARS = 127;
  const MAX_ATTACHMENT_BYTES = 8388608;
  const MAX_ATTACHMENTS_BYTES = 16777216;
  const MAX_MESSAGE_CHARS = 1000;
  const RESPONSE_HELD = 'RECOVERED_RESPONSE_HELD';
  const UNAVAILABLE = 'Recovered mail native reader unavailable.';
  const LANGUAGE_EVENT = 'selka-language';

  const ID = /^[0-9a-f]{64}$/;
  // U+0000–U+001F and U+007F–U+009F.
  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
  // The same, line breaks and tabs apart.
  const CONTROL_BUT_LINES = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;
  const EXPORT_NAME = /^recovered-mail-[0-9a-f]{32}\.(txt|json|eml|bin)$/;

  // What every success answer carries besides its action's own members.
  const COMMON = Object.freeze({
    schema: SCHEMA,
    ok: true,
    source: 'RECOVERED_LOCAL',
    passive: true,
    source_current_verified: false,
    delivery_available: false,
    retry_available: false,
    active_conversion_available: false,
    requires_fresh_review: true,
  });
  const OWN_MEMBERS = Object.freeze({
    list: Object.freeze(['status', 'view_revision', 'total', 'offset', 'limit', 'next_offset', 'items']),
    read: Object.freeze(['view_revision', 'item']),
    export: Object.freeze(['view_revision', 'artifact']),
  });
  const ITEM_MEMBERS = Object.freeze(['recovery_id', 'variant', 'source_state', 'bytes']);
  const READ_ITEM_MEMBERS = Object.freeze([
    'recovery_id',
    'variant',
    'source_state',
    'subject',
    'authored_text',
    'saved_preview_text',
    'historical_from',
    'historical_to',
    'historical_cc',
    'historical_bcc',
    'attachments',
    'eml_available',
  ]);
  const ATTACHMENT_MEMBERS = Object.freeze(['attachment_id', 'filename', 'media_type', 'bytes', 'sha256']);
  const ARTIFACT_MEMBERS = Object.freeze(['filename', 'bytes', 'sha256', 'location']);
  const FAILURE_MEMBERS = Object.freeze(['schema', 'ok', 'code', 'message']);
  const VARIANTS = Object.freeze(['MANOR_REPLY', 'NATIVE_GMAIL_REPLY', 'OUTGOING_AUTHORED']);
  const OUTGOING = 'OUTGOING_AUTHORED';
  const UNSENT = 'UNSENT';
  const LIST_STATUSES = Object.freeze(['READY', 'EMPTY', 'ABSENT']);
  const EXTENSIONS = Object.freeze({ TEXT: 'txt', AUTHORED_JSON: 'json', EML: 'eml' });

  const STATE_LABELS = Object.freeze({
    PREPARED: 'Saved draft · historical',
    SENDING: 'Sending was in progress · outcome uncertain',
    SENT: 'Recorded as sent · historical receipt',
    UNKNOWN: 'Delivery outcome unknown',
    ABANDONED: 'Abandoned · historical',
    UNSENT: 'Recovered reply draft',
  });
  const CODE_SENTENCES = Object.freeze({
    RECOVERED_CUSTODY_HELD: 'Recovered mail custody is held.',
    CORE_SETUP_INCOMPLETE: 'Finish Core setup before opening recovered mail.',
    RECOVERED_PLATFORM_HELD: 'Recovered mail is not available on this platform yet.',
    RECOVERED_VIEW_CHANGED: 'Recovered mail changed. Refresh the list before continuing.',
  });
  const TEXT = Object.freeze({
    heading: 'Recovered mail',
    intro: 'Recovered mail is a local copy. You can read or export it. It cannot send or retry messages.',
    back: 'Back',
    refresh: 'Refresh recovered list',
    exporting: 'Saving a local export…',
    reading: 'Reading local recovered mail…',
    absent: 'No recovered mail is available on this computer.',
    empty: 'The recovered mail list is empty.',
    outgoing: 'Outgoing message',
    reply: 'Saved reply',
    savedBytes: '{bytes} saved bytes',
    previous: 'Previous page',
    next: 'Next page',
    range: 'Items {first}–{last} of {total}',
    none: '0 items of 0',
    historical: 'Account and delivery information below is historical.',
    from: 'From: ',
    to: 'To: ',
    cc: 'Cc: ',
    bcc: 'Bcc: ',
    authored: 'Saved authored text',
    preview: 'Saved full message preview',
    exportText: 'Export text',
    exportDraft: 'Export draft data',
    exportEml: 'Export saved email (.eml)',
    attachmentBytes: '{bytes} bytes',
    exportAttachment: 'Export attachment {filename}',
    saved: 'Saved {filename} to Selka local recovery exports on this computer.',
    exportUnconfirmed: 'The export could not be confirmed. Check Selka local recovery exports before exporting again.',
    unverified: 'Recovered mail could not be verified. Your saved files have not been changed.',
  });

  // ---- The answer checks (pure) -------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isId(value) {
    return typeof value === 'string' && ID.test(value);
  }

  function isCount(value, max) {
    return Number.isSafeInteger(value) && value >= 0 && value <= max;
  }

  // Characters are counted as code points.
  function charCount(text) {
    let count = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
        const low = text.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) i += 1;
      }
      count += 1;
    }
    return count;
  }

  // The UTF-8 length, counted without building the bytes; a lone surrogate counts as
  // the three bytes of its replacement character.
  function utf8Length(text) {
    let bytes = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    }
    return bytes;
  }

  function isLine(value, maxChars) {
    return typeof value === 'string' && !CONTROL.test(value) && charCount(value) <= maxChars;
  }

  function isBoundedText(value) {
    return typeof value === 'string' && utf8Length(value) <= MAX_TEXT_BYTES;
  }

  function hasExactly(object, names) {
    const keys = Object.keys(object);
    return keys.length === names.length && names.every((name) => Object.prototype.hasOwnProperty.call(object, name));
  }

  function variantHolds(variant, sourceState) {
    if (!VARIANTS.includes(variant) || !Object.prototype.hasOwnProperty.call(STATE_LABELS, sourceState)) return false;
    // Only an outgoing message can be unsent; only a reply can have any other state.
    return (sourceState === UNSENT) === (variant === OUTGOING);
  }

  function checkCommon(answer, action) {
    if (!hasExactly(answer, [...Object.keys(COMMON), 'action', ...OWN_MEMBERS[action]])) return false;
    for (const [name, value] of Object.entries(COMMON)) if (answer[name] !== value) return false;
    return answer.action === action;
  }

  function checkListItem(item) {
    return isObject(item) && hasExactly(item, ITEM_MEMBERS) && isId(item.recovery_id) && variantHolds(item.variant, item.source_state) && isCount(item.bytes, MAX_ITEM_BYTES);
  }

  function checkList(answer, request) {
    if (!checkCommon(answer, 'list')) return false;
    const { status, total, offset, items } = answer;
    if (!LIST_STATUSES.includes(status)) return false;
    if (status === 'ABSENT' ? answer.view_revision !== null : !isId(answer.view_revision)) return false;
    if (!isCount(total, MAX_TOTAL) || (total === 0) !== (status !== 'READY')) return false;
    if (offset !== request.offset || answer.limit !== PAGE_SIZE) return false;
    if (!Array.isArray(items) || items.length !== Math.min(PAGE_SIZE, total - offset)) return false;
    const next = offset + items.length < total ? offset + items.length : null;
    if (answer.next_offset !== next) return false;
    const ids = new Set();
    for (const item of items) {
      if (!checkListItem(item) || ids.has(item.recovery_id)) return false;
      ids.add(item.recovery_id);
    }
    return request.expected_view === null || answer.view_revision === request.expected_view;
  }

  function checkAddresses(list) {
    return Array.isArray(list) && list.length <= MAX_ADDRESSES && list.every((entry) => typeof entry === 'string' && charCount(entry) <= MAX_ADDRESS_CHARS);
  }

  function checkAttachments(list) {
    if (!Array.isArray(list) || list.length > MAX_ATTACHMENTS) return false;
    const ids = new Set();
    let sum = 0;
    for (const attachment of list) {
      if (!isObject(attachment) || !hasExactly(attachment, ATTACHMENT_MEMBERS)) return false;
      if (!isId(attachment.attachment_id) || ids.has(attachment.attachment_id) || !isId(attachment.sha256)) return false;
      if (typeof attachment.filename !== 'string' || charCount(attachment.filename) > MAX_FILENAME_CHARS) return false;
      if (typeof attachment.media_type !== 'string' || charCount(attachment.media_type) > MAX_MEDIA_TYPE_CHARS) return false;
      if (!isCount(attachment.bytes, MAX_ATTACHMENT_BYTES)) return false;
      ids.add(attachment.attachment_id);
      sum += attachment.bytes;
    }
    return sum <= MAX_ATTACHMENTS_BYTES;
  }

  function checkReadItem(item, recoveryId) {
    if (!isObject(item) || !hasExactly(item, READ_ITEM_MEMBERS)) return false;
    if (item.recovery_id !== recoveryId || !variantHolds(item.variant, item.source_state)) return false;
    if (!isLine(item.subject, MAX_SUBJECT_CHARS)) return false;
    const authored = item.authored_text;
    if (typeof authored !== 'string' || CONTROL_BUT_LINES.test(authored) || charCount(authored) > MAX_AUTHORED_CHARS) return false;
    if (item.saved_preview_text !== null && !isBoundedText(item.saved_preview_text)) return false;
    if (!isBoundedText(item.historical_from)) return false;
    for (const list of [item.historical_to, item.historical_cc, item.historical_bcc]) if (!checkAddresses(list)) return false;
    if (!checkAttachments(item.attachments)) return false;
    return typeof item.eml_available === 'boolean' && (!item.eml_available || item.variant === OUTGOING);
  }

  function checkRead(answer, request) {
    return checkCommon(answer, 'read') && answer.view_revision === request.expected_view && checkReadItem(answer.item, request.recovery_id);
  }

  function extensionOf(part) {
    return typeof part === 'string' ? EXTENSIONS[part] : 'bin';
  }

  function checkExport(answer, request) {
    if (!checkCommon(answer, 'export') || answer.view_revision !== request.expected_view) return false;
    const artifact = answer.artifact;
    if (!isObject(artifact) || !hasExactly(artifact, ARTIFACT_MEMBERS)) return false;
    const name = typeof artifact.filename === 'string' ? EXPORT_NAME.exec(artifact.filename) : null;
    if (name === null || name[1] !== extensionOf(request.part)) return false;
    return isCount(artifact.bytes, MAX_ITEM_BYTES) && isId(artifact.sha256) && artifact.location === 'SELKA_LOCAL_RECOVERY_EXPORTS';
  }

  const SUCCESS_CHECKS = Object.freeze({ list: checkList, read: checkRead, export: checkExport });

  // The failure an `ok` false answer stands for: its code when the view knows it, else
  // the held response.
  function failureCode(answer) {
    if (!hasExactly(answer, FAILURE_MEMBERS) || answer.schema !== SCHEMA || typeof answer.code !== 'string') return RESPONSE_HELD;
    if (!isLine(answer.message, MAX_MESSAGE_CHARS)) return RESPONSE_HELD;
    return Object.prototype.hasOwnProperty.call(CODE_SENTENCES, answer.code) ? answer.code : RESPONSE_HELD;
  }

  // {ok: true, answer} for an answer that passes its request's checks, else
  // {ok: false, code}.
  function checkAnswer(request, answer) {
    if (!isObject(answer) || !isObject(request)) return { ok: false, code: RESPONSE_HELD };
    if (answer.ok === false) return { ok: false, code: failureCode(answer) };
    const check = SUCCESS_CHECKS[request.action];
    if (answer.ok !== true || !check || !check(answer, request)) return { ok: false, code: RESPONSE_HELD };
    return { ok: true, answer };
  }

  // The sentence shown for a failed operation.
  function problemFor(code, exporting) {
    if (exporting) return TEXT.exportUnconfirmed;
    return Object.prototype.hasOwnProperty.call(CODE_SENTENCES, code) ? CODE_SENTENCES[code] : TEXT.unverified;
  }

  function listRequest(offset, expectedView) {
    return { action: 'list', offset, expected_view: expectedView, selector: null };
  }

  // ---- The view -----------------------------------------------------------------------

  function lineIn(line) {
    const layer = root.SelkaI18n;
    return layer && typeof layer.t === 'function' ? layer.t(line) : line;
  }

  function fill(pattern, values) {
    let line = lineIn(pattern);
    for (const [name, value] of Object.entries(values)) line = line.split(`{${name}}`).join(String(value));
    return line;
  }

  function mount(host, invoke, options) {
    if (!host || typeof host.appendChild !== 'function' || typeof invoke !== 'function') throw new Error(UNAVAILABLE);
    const onBack = options && typeof options.onBack === 'function' ? options.onBack : null;
    const document = host.ownerDocument;

    const state = {
      live: false,
      epoch: 0,
      busy: false,
      exporting: false,
      problem: null,
      notice: null,
      page: null,
      item: null,
      pending: Promise.resolve(),
    };

    function clear() {
      Object.assign(state, { busy: false, exporting: false, problem: null, notice: null, page: null, item: null });
    }

    function ask(request) {
      try {
        return Promise.resolve(invoke(COMMAND, { request }));
      } catch (error) {
        return Promise.reject(error);
      }
    }

    function run(request, accept) {
      if (!state.live || state.busy) return;
      const epoch = state.epoch;
      const exporting = request.action === 'export';
      Object.assign(state, { busy: true, exporting, problem: null, notice: null });
      render();
      const current = (state.pending = ask(request).then(
        (answer) => checkAnswer(request, answer),
        () => ({ ok: false, code: null }),
      ).then((result) => {
        if (!state.live || state.epoch !== epoch) return;
        if (result.ok) {
          accept(result.answer);
        } else {
          Object.assign(state, { problem: problemFor(result.code, exporting), page: null, item: null });
        }
        Object.assign(state, { busy: false, exporting: false });
        render();
      }));
      return current;
    }

    function load(offset, refresh) {
      const expected = refresh || state.page === null ? null : state.page.view_revision;
      run(listRequest(offset, expected), (answer) => {
        state.page = answer;
        state.item = null;
      });
    }

    function select(id) {
      const page = state.page;
      if (page === null || !page.items.some((item) => item.recovery_id === id)) return;
      run({ action: 'read', recovery_id: id, expected_view: page.view_revision }, (answer) => {
        state.item = answer.item;
      });
    }

    function exportPart(part) {
      const { page, item } = state;
      if (page === null || item === null) return;
      run({ action: 'export', recovery_id: item.recovery_id, expected_view: page.view_revision, part }, (answer) => {
        state.notice = { filename: answer.artifact.filename };
      });
    }

    function back() {
      if (state.exporting || onBack === null) return;
      onBack();
    }

    // ---- Render ----

    function el(tag, className, text) {
      const element = document.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    }

    // The owner's own words: never looked up.
    function own(tag, className, text) {
      const element = el(tag, className, text);
      element.setAttribute('data-i18n-skip', '');
      return element;
    }

    // A line built from looked-up words around a number or a name.
    function composed(tag, className, pattern, values) {
      const element = own(tag, className, fill(pattern, values));
      element.setAttribute('data-i18n-composed', '');
      return element;
    }

    function button(text, onClick, disabled) {
      const control = typeof text === 'string' ? el('button', '', text) : text;
      control.type = 'button';
      control.disabled = disabled === true;
      control.addEventListener('click', onClick);
      return control;
    }

    function renderPage(page) {
      const section = el('section', 'recovered-mail-list');
      if (page.total === 0) section.append(el('p', 'recovered-mail-empty', page.status === 'ABSENT' ? TEXT.absent : TEXT.empty));
      const items = el('div', 'recovered-mail-items');
      for (const item of page.items) {
        const entry = el('button', 'recovered-mail-item');
        entry.append(
          el('span', 'recovered-mail-state', STATE_LABELS[item.source_state]),
          el('span', 'recovered-mail-variant', item.variant === OUTGOING ? TEXT.outgoing : TEXT.reply),
          composed('span', 'recovered-mail-bytes', TEXT.savedBytes, { bytes: item.bytes }),
        );
        const selected = state.item !== null && state.item.recovery_id === item.recovery_id;
        entry.setAttribute('aria-pressed', selected ? 'true' : 'false');
        items.append(button(entry, () => select(item.recovery_id)));
      }
      section.append(items);
      const pager = el('div', 'recovered-mail-pager');
      const count = page.items.length;
      const range =
        page.total === 0
          ? el('span', 'recovered-mail-range', TEXT.none)
          : composed('span', 'recovered-mail-range', TEXT.range, { first: page.offset + 1, last: page.offset + count, total: page.total });
      pager.append(
        button(TEXT.previous, () => load(Math.max(0, page.offset - PAGE_SIZE), false), page.offset === 0),
        range,
        button(TEXT.next, () => load(page.next_offset, false), page.next_offset === null),
      );
      section.append(pager);
      return section;
    }

    function renderItem(item) {
      const article = el('article', 'recovered-mail-reader');
      article.append(own('h3', 'recovered-mail-subject', item.subject), el('p', 'recovered-mail-state', STATE_LABELS[item.source_state]));
      article.append(el('p', 'recovered-mail-historical', TEXT.historical));
      const lines = [
        [TEXT.from, item.historical_from],
        [TEXT.to, item.historical_to.join(', ')],
        [TEXT.cc, item.historical_cc.join(', ')],
        [TEXT.bcc, item.historical_bcc.join(', ')],
      ];
      for (const [label, value] of lines) {
        if (value === '') continue;
        const line = el('p', 'recovered-mail-address');
        line.append(el('span', '', label), own('span', '', value));
        article.append(line);
      }
      article.append(el('h4', '', TEXT.authored), own('div', 'recovered-mail-text', item.authored_text));
      if (item.saved_preview_text !== null && item.saved_preview_text !== item.authored_text) {
        const details = el('details', 'recovered-mail-preview');
        details.append(el('summary', '', TEXT.preview), own('div', 'recovered-mail-text', item.saved_preview_text));
        article.append(details);
      }
      const actions = el('div', 'recovered-mail-actions');
      actions.append(button(TEXT.exportText, () => exportPart('TEXT')), button(TEXT.exportDraft, () => exportPart('AUTHORED_JSON')));
      if (item.eml_available) actions.append(button(TEXT.exportEml, () => exportPart('EML')));
      article.append(actions);
      if (item.attachments.length > 0) {
        const list = el('ul', 'recovered-mail-attachments');
        for (const attachment of item.attachments) {
          const row = el('li');
          row.append(
            own('span', 'recovered-mail-filename', attachment.filename),
            own('span', '', ' · '),
            composed('span', '', TEXT.attachmentBytes, { bytes: attachment.bytes }),
            el('span', '', ' '),
            button(composed('button', '', TEXT.exportAttachment, { filename: attachment.filename }), () =>
              exportPart({ kind: 'ATTACHMENT', attachment_id: attachment.attachment_id }),
            ),
          );
          list.append(row);
        }
        article.append(list);
      }
      return article;
    }

    function render() {
      if (!state.live) return;
      const focusedHeading = document.activeElement && document.activeElement.classList.contains('recovered-mail-heading') && host.contains(document.activeElement);
      const nodes = [];
      const heading = el('h2', 'recovered-mail-heading', TEXT.heading);
      heading.tabIndex = -1;
      nodes.push(heading, el('p', 'recovered-mail-intro', TEXT.intro));
      const controls = el('div', 'recovered-mail-controls');
      controls.append(button(TEXT.back, back, state.exporting), button(TEXT.refresh, () => load(0, true), state.busy));
      nodes.push(controls);
      if (state.problem !== null) {
        const problem = el('p', 'recovered-mail-problem', state.problem);
        problem.setAttribute('role', 'alert');
        nodes.push(problem);
      }
      if (state.notice !== null) {
        const notice = composed('p', 'recovered-mail-notice', TEXT.saved, state.notice);
        notice.setAttribute('role', 'status');
        nodes.push(notice);
      }
      if (state.busy) nodes.push(el('p', 'recovered-mail-busy', state.exporting ? TEXT.exporting : TEXT.reading));
      if (state.page !== null) nodes.push(renderPage(state.page));
      if (state.item !== null) nodes.push(renderItem(state.item));
      host.replaceChildren(...nodes);
      if (focusedHeading) heading.focus();
    }

    function onKey(event) {
      if (!state.live || event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      back();
    }

    function onLanguage() {
      render();
    }

    function open() {
      if (!state.live) {
        document.addEventListener('keydown', onKey);
        if (typeof root.addEventListener === 'function') root.addEventListener(LANGUAGE_EVENT, onLanguage);
      }
      state.live = true;
      state.epoch += 1;
      clear();
      render();
      const heading = host.querySelector('.recovered-mail-heading');
      if (heading) heading.focus();
      load(0, true);
    }

    function suspend() {
      if (state.live) {
        document.removeEventListener('keydown', onKey);
        if (typeof root.removeEventListener === 'function') root.removeEventListener(LANGUAGE_EVENT, onLanguage);
      }
      state.live = false;
      state.epoch += 1;
      clear();
      host.replaceChildren();
    }

    // Settles once the operation under way (if any) has been shown or dropped.
    function whenIdle() {
      return state.pending.then(
        () => undefined,
        () => undefined,
      );
    }

    return Object.freeze({ open, suspend, whenIdle });
  }

  const api = Object.freeze({
    mount,
    checkAnswer,
    problemFor,
    listRequest,
    STATE_LABELS,
    CODE_SENTENCES,
    RESPONSE_HELD,
  });
  root.SelkaRecoveredMail = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
