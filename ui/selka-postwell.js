// The mail area: the owner's Gmail mail on this computer, read through `selka_postwell`.
// It lists, pages and searches the mailbox, opens full messages, hands attachments to
// the downloads, and keeps reply drafts on this computer. Nothing of an answer shows
// before `SelkaPostwellContract` has accepted it whole; any doubt ends in a plain
// sentence with the data dropped, never a partial display.
//
// One view, mounted once by the page controller, shown in one of two hosts: the local
// mail view's slot or the work context's Postwell board, chosen by the body's
// `data-selka-view` each time the page says the mail is shown
// ("selka:live-mail-selected"). One state, changed by the operations below, drawn by one
// `render`. Every call races a 25 s timer and carries the epoch of its start: an answer
// arriving after the epoch moved (an account change, owner loss, disposal) is dropped.
//
// Mail text, names, addresses, file names and what the native side says are the
// owner's content: set as text, marked `data-i18n-skip`.
(function (root) {
  'use strict';

  const COMMAND = 'selka_postwell';
  const CALL_TIMEOUT_MS = 25000;
  const RELEASE_AFTER_MS = 1000;
  const PAGE_SIZE = 40;
  const MOST_PAGE_HISTORY = 32;
  // The native side honours a page cursor for 300 s from its making; one older than this
  // (its answer's travel time left as a margin) is not sent again.
  const CURSOR_USABLE_MS = 270000;
  const CURSOR_HELD = 'POSTWELL_CURSOR_HELD';
  const MOST_QUERY_CHARS = 2048;
  const MOST_SUBJECT_CHARS = 512;
  const MOST_RECIPIENT_CHARS = 254;
  const MOST_REPLY_CHARS = 16384;
  const AVATAR_TONES = 3;
  const LOCAL_VIEW = 'view-local-mail';
  const LOCAL_GMAIL = 'LOCAL_GMAIL';
  const FULL_TEXT = 'GMAIL_FULL_TEXT';
  const LIVE_EVENT = 'selka:live-mail-selected';
  const ACCOUNT_EVENTS = Object.freeze(['selka:gmail-changed', 'selka:mail-changed']);

  const FOLDERS = Object.freeze([
    ['INBOX', 'Inbox'],
    ['ALL', 'All mail'],
    ['SENT', 'Sent'],
    ['STARRED', 'Starred'],
    ['IMPORTANT', 'Important'],
    ['ARCHIVE', 'Archive'],
    ['PROVIDER_DRAFTS', 'Gmail drafts'],
    ['SPAM', 'Spam'],
    ['TRASH', 'Trash'],
  ]);
  // Codes after which nothing shown may be trusted: the whole view is cleared.
  const OWNER_LOSS = Object.freeze([
    'POSTWELL_WINDOW_HIDDEN',
    'POSTWELL_NATIVE_PROFILE_CHANGED',
    'POSTWELL_NATIVE_PROFILE_UNAVAILABLE',
    'POSTWELL_OWNER_WINDOW_CHANGED',
    'POSTWELL_SETUP_REQUIRED',
    'POSTWELL_MAIN_WINDOW_REQUIRED',
  ]);
  // Codes that say the mail authority moved under the view: its data goes.
  const AUTHORITY_CHANGED = Object.freeze([
    'POSTWELL_SOURCE_CHANGED',
    'POSTWELL_LOCAL_GMAIL_SOURCE_CHANGED',
    'POSTWELL_STALE_READ',
  ]);
  const DRAFT_ACTIONS = Object.freeze(['drafts', 'draft_save', 'draft_discard']);
  // The fields a kept draft shares with the message it answers.
  const MESSAGE_FIELDS = Object.freeze(['id', 'account_id', 'recipient', 'source_ref', 'body_sha256', 'source_revision']);

  const TEXT = Object.freeze({
    reading: 'Reading your mail…',
    hold: 'Mail connections need attention.',
    paged: 'Gmail updated. This page is ready.',
    partial: 'Showing available mail. Some source coverage is incomplete.',
    cached: 'Available cached mail is ready.',
    readFailed: 'Mail could not complete this request. Refresh your connections and try again.',
    fullLoaded: 'Full message text loaded.',
    fullFailed: 'The full message could not be read. Refresh the account and try again.',
    attachmentSaved: 'Attachment handed to your downloads.',
    attachmentFailed: 'The attachment could not be saved. Refresh this message and try again.',
    restored: 'Kept reply restored for its original account.',
    started: 'Write a reply. Keeping a draft does not send it.',
    kept: 'Draft saved on this computer. It has not been sent.',
    discarded: 'Reply discarded.',
    unsaved: 'Keep or discard this reply before changing the mail view.',
    ownerLost: 'Native profile access changed. Refresh to verify access again.',
    accountsChanged: 'Mail connections changed. Refreshing the source view…',
    draftsFailed: 'Kept replies could not be read. Refresh your connections and try again.',
    keepFailed: 'The reply could not be kept on this computer. Your text is still here.',
    discardFailed: 'The reply could not be discarded. Refresh your connections and try again.',
    timedOut: 'mail timed out',
    unavailable: 'Mail view unavailable.',
    passedOverOne: 'One message could not be listed: its header is larger than 1 MB, more than mail here reads for one message.',
    passedOverMany: '{count} messages could not be listed: their headers are larger than 1 MB, more than mail here reads for one message.',
    tooLargeToSave: 'Attachments larger than 5 MB cannot be saved from here.',
  });

  // ---- Pure core --------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const cut = (text, most) => Array.from(text).slice(0, most).join('');

  function initialState() {
    return {
      view: 'mail',
      folder: 'INBOX',
      account: null,
      offset: 0,
      query: '',
      // What stands in the search field, kept across draws until it is searched.
      typedQuery: '',
      selected: null,
      data: null,
      drafts: null,
      editor: null,
      currentRequest: null,
      // What the source offered in the last answer accepted (its paging and search), kept
      // when a failed read drops the data: a failure says nothing about the source, and a
      // search asked without its folder would be answered from another folder than the
      // one shown, refused, and every later search and Refresh with it.
      offers: null,
      pageHistory: [],
      // When the shown answer arrived: the moment its next cursor was made, near enough.
      acceptedAt: 0,
      busy: false,
      error: '',
      notice: '',
      epoch: 0,
      pendingConnections: 0,
    };
  }

  // The code of a refusal or of an `ok` false answer, or "" when it carries none.
  function codeOf(value) {
    if (typeof value === 'string') return value;
    if (isObject(value)) {
      for (const key of ['code', 'error', 'refused']) if (typeof value[key] === 'string') return value[key];
    }
    if (value instanceof Error) return value.message;
    return '';
  }

  // "owner" (clear the whole view), "authority" (drop the data) or "plain".
  function classify(code, action, answer) {
    if (OWNER_LOSS.includes(code)) return 'owner';
    if (AUTHORITY_CHANGED.includes(code)) return 'authority';
    if (DRAFT_ACTIONS.includes(action) && isObject(answer) && answer.status === 'HOLD') return 'authority';
    return 'plain';
  }

  // The messages the answer's page or search found but could not list, over its accounts.
  function passedOver(answer) {
    const inventory = isObject(answer) && Array.isArray(answer.inventory) ? answer.inventory : [];
    return inventory.reduce((sum, entry) => sum + (Number.isInteger(entry.coverage.passed_over) ? entry.coverage.passed_over : 0), 0);
  }

  // The sentence after an accepted mailbox answer. A page that left a message out covers
  // its part of the mailbox incompletely, and says so whatever paged it.
  function noticeFor(answer) {
    if (answer.status === 'HOLD') return TEXT.hold;
    if (passedOver(answer) > 0) return TEXT.partial;
    if (answer.provider_paging_available === true) return TEXT.paged;
    const incomplete = answer.inventory.some(
      (entry) => !['READY', 'EMPTY'].includes(entry.status) || entry.coverage.complete !== true,
    );
    if (answer.status === 'PARTIAL' || incomplete) return TEXT.partial;
    return TEXT.cached;
  }

  // What the page says under its notice about messages it could not list: how many and
  // why; the pattern and its count, or null when none was left out.
  function passedOverLine(answer) {
    const count = passedOver(answer);
    if (count === 0) return null;
    return count === 1 ? { pattern: TEXT.passedOverOne, count } : { pattern: TEXT.passedOverMany, count };
  }

  // An attachment's size as a person reads it.
  const sizeLabel = (size) => (size < 1024 ? `${size} B` : size < 1048576 ? `${(size / 1024).toFixed(1)} KB` : `${(size / 1048576).toFixed(1)} MB`);

  function replySubject(subject) {
    const base = typeof subject === 'string' ? subject : '';
    return cut(/^re:/i.test(base) ? base : `Re: ${base}`, MOST_SUBJECT_CHARS);
  }

  // The first read of the current scope: a search when a query is set, else the inbox.
  // `folder` goes with it once the last answer was provider paged or the folder is not
  // the inbox; `offset` otherwise. Without data (before the first answer, after a failed
  // read) the last answer's offers decide.
  function readRequest(state, { offset = 0 } = {}) {
    const data = state.data !== null ? state.data : state.offers;
    const request = { action: state.query !== '' ? 'search' : 'inbox' };
    if (state.query !== '') request.q = state.query;
    if (state.account !== null) request.account_id = state.account;
    if (request.action === 'search') {
      const providerSearch = data !== null && data.provider_search_available === true;
      if (providerSearch || state.folder !== 'INBOX') request.folder = state.folder;
    } else if ((data !== null && data.provider_paging_available === true) || state.folder !== 'INBOX') {
      request.folder = state.folder;
    } else {
      request.offset = offset;
    }
    return request;
  }

  function pageScope(request, generation) {
    return JSON.stringify([request.action, request.account_id ?? null, request.q ?? null, request.folder ?? 'INBOX', generation]);
  }

  // The provider pages read in one scope, at most 32, the oldest dropped first; each with
  // the time its request's cursor was made (`issued`).
  function recordPage(history, scope, index, request, issued = 0) {
    const kept = history.filter((entry) => entry.scope === scope && entry.index !== index);
    kept.push({ scope, index, request, issued });
    return kept.slice(-MOST_PAGE_HISTORY);
  }

  function nextPageRequest(state) {
    const data = state.data;
    const request = state.currentRequest;
    if (data === null || request === null || !isObject(data.pagination)) return null;
    if (data.provider_paging_available === true) {
      if (typeof data.pagination.next_cursor !== 'string') return null;
      const next = { ...request, cursor: data.pagination.next_cursor, generation: data.generation };
      delete next.offset;
      return next;
    }
    if (request.action !== 'inbox' || data.pagination.next_offset === null) return null;
    return { ...request, offset: data.pagination.next_offset };
  }

  function previousPageRequest(state) {
    const data = state.data;
    const request = state.currentRequest;
    if (data === null || request === null || !isObject(data.pagination)) return null;
    if (data.provider_paging_available === true) {
      const scope = pageScope(request, data.generation);
      const before = state.pageHistory.find((entry) => entry.scope === scope && entry.index === data.pagination.page_index - 1);
      return before ? before.request : null;
    }
    if (request.action !== 'inbox' || !(request.offset > 0)) return null;
    return { ...request, offset: request.offset - PAGE_SIZE };
  }

  // The request of a provider page's scope that reads its first page: the one recorded,
  // else the current request without its cursor.
  function firstPageRequest(state) {
    const request = state.currentRequest;
    const scope = pageScope(request, state.data.generation);
    const first = state.pageHistory.find((entry) => entry.scope === scope && entry.index === 0);
    if (first) return first.request;
    const plain = { ...request };
    delete plain.cursor;
    delete plain.generation;
    return plain;
  }

  // How to reach the page next to the shown one (`step` -1 or +1), at `nowMs`: a request
  // to send as it is, or, with provider paging, where no usable cursor leads there (the
  // page before was forgotten, or its cursor is past its 300 s), a walk from the scope's
  // first page to the page's index; null where there is no such page. Every page of a
  // scope stays reachable however long ago or how many pages back it was read.
  function pagePlan(state, step, nowMs) {
    const data = state.data;
    const direct = step < 0 ? previousPageRequest(state) : nextPageRequest(state);
    if (data === null || state.currentRequest === null || data.provider_paging_available !== true || !isObject(data.pagination)) {
      return direct === null ? null : { request: direct };
    }
    const index = data.pagination.page_index + step;
    if (index < 0 || (step > 0 && direct === null)) return null;
    const first = firstPageRequest(state);
    if (index === 0) return { request: first };
    const scope = pageScope(state.currentRequest, data.generation);
    const entry = step < 0 ? state.pageHistory.find((item) => item.scope === scope && item.index === index) : { request: direct, issued: state.acceptedAt };
    const usable = entry !== undefined && nowMs - entry.issued <= CURSOR_USABLE_MS;
    return usable ? { request: entry.request, first, index } : { first, index };
  }

  const editorUnsaved = (state) => state.editor !== null && state.editor.dirty === true;

  // A kept draft restores a message's reply only when it was kept for that very message.
  function draftFitsMessage(draft, message, generation) {
    return MESSAGE_FIELDS.every((key) => draft[key] === message[key]) && draft.generation === generation;
  }

  // The draft the native side kept must be the one the editor asked to keep.
  function keptAsTyped(draft, editor, source) {
    const text = source === LOCAL_GMAIL ? editor.text : editor.text.trim();
    return (
      MESSAGE_FIELDS.every((key) => draft[key] === editor[key]) &&
      draft.generation === editor.generation &&
      draft.text === text &&
      draft.subject === editor.subject
    );
  }

  // A message's Date header ("Mon, 14 Dec 2026 10:00:00 +0000") as an instant, read by
  // its own grammar (never `Date.parse`, whose leniency differs between engines); null
  // when it does not read, and the header is then shown as written.
  const MONTHS = Object.freeze(['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']);
  const MAIL_DATE = /^(?:[A-Z][a-z]{2}, )?(\d{1,2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2})(?::(\d{2}))? ([+-])(\d{2})(\d{2})(?: \([^()]*\))?$/;
  const MS_PER_MINUTE = 60000;
  function receivedInstant(text) {
    const parts = typeof text === 'string' ? MAIL_DATE.exec(text.trim()) : null;
    if (!parts) return null;
    const [, day, monthName, year, hour, minute, second = '0', sign, offsetHours, offsetMinutes] = parts;
    const month = MONTHS.indexOf(monthName);
    const numbers = [Number(day), Number(year), Number(hour), Number(minute), Number(second)];
    if (month < 0 || numbers[0] < 1 || numbers[2] > 23 || numbers[3] > 59 || numbers[4] > 60) return null;
    const utc = Date.UTC(numbers[1], month, numbers[0], numbers[2], numbers[3], Math.min(numbers[4], 59));
    // A day past the month's end would roll over into the next month.
    if (new Date(utc).getUTCDate() !== numbers[0]) return null;
    const offset = (Number(offsetHours) * 60 + Number(offsetMinutes)) * (sign === '-' ? -1 : 1);
    return new Date(utc - offset * MS_PER_MINUTE);
  }

  function toneOf(text) {
    let sum = 0;
    for (const c of String(text)) sum = (sum + c.codePointAt(0)) % 997;
    return String(sum % AVATAR_TONES);
  }

  // ---- The mounted view ---------------------------------------------------------------

  class Failure extends Error {
    constructor(code, answer) {
      super(code || 'failed');
      this.code = code || '';
      this.answer = answer;
    }
  }
  // Thrown where an answer arrives after the epoch moved: nothing is done with it.
  const STALE = Object.freeze({ stale: true });

  function mount(hosts, options) {
    const given = isObject(options) ? options : {};
    const places = isObject(hosts) ? hosts : {};
    const doc = given.document || root.document;
    const contract = given.contract || root.SelkaPostwellContract;
    const invoke = typeof given.invoke === 'function' ? given.invoke : null;
    if (!doc || !contract || (!places.realm && !places.local)) throw new Error(TEXT.unavailable);
    const now = typeof given.now === 'function' ? given.now : () => Date.now();
    const setTimer = typeof given.setTimeout === 'function' ? given.setTimeout : (f, ms) => root.setTimeout(f, ms);
    const clearTimer = typeof given.clearTimeout === 'function' ? given.clearTimeout : (id) => root.clearTimeout(id);

    const state = initialState();
    let busyToken = null;
    let disposed = false;
    let mounted = false;
    // The first read: 'checking' while the account state report is awaited, 'held'
    // while the report says the mail cannot be read, then 'done'.
    let startup = 'done';
    // While held: the report's own reason, shown under the notice.
    let heldReason = '';
    let idle = Promise.resolve();
    const panels = new Map(); // connections section -> its account connections panel
    let outgoing = null; // the outgoing editor, while one is open
    const downloads = new Map(); // address -> timer
    const timers = new Set();

    const view = doc.createElement('div');
    view.className = 'selka-postwell';
    const localConnections = doc.createElement('details');
    localConnections.className = 'postwell-local-connections';

    // ---- Calls

    function call(request) {
      return new Promise((resolve, reject) => {
        if (!invoke) {
          reject(new Failure('POSTWELL_NATIVE_UNAVAILABLE'));
          return;
        }
        const timer = setTimer(() => {
          timers.delete(timer);
          reject(new Failure(TEXT.timedOut));
        }, CALL_TIMEOUT_MS);
        timers.add(timer);
        const settle = (done) => (value) => {
          clearTimer(timer);
          timers.delete(timer);
          done(value);
        };
        Promise.resolve()
          .then(() => invoke(COMMAND, { request }))
          .then(
            settle((answer) => {
              if (isObject(answer) && answer.ok === false) reject(new Failure(codeOf(answer), answer));
              else resolve(answer);
            }),
            settle((refusal) => reject(new Failure(codeOf(refusal)))),
          );
      });
    }

    // One mail request at a time. `run` gets a function that awaits a call and drops the
    // answer when the epoch moved meanwhile.
    function operation(run) {
      if (state.busy || disposed) return Promise.resolve(false);
      const token = {};
      busyToken = token;
      state.busy = true;
      const epoch = state.epoch;
      const ask = async (request) => {
        let answer;
        try {
          answer = await call(request);
        } catch (failure) {
          if (epoch !== state.epoch || disposed) throw STALE;
          throw failure;
        }
        if (epoch !== state.epoch || disposed) throw STALE;
        return answer;
      };
      render();
      const done = Promise.resolve()
        .then(() => run(ask))
        .catch((error) => {
          if (error !== STALE) throw error;
        })
        .finally(() => {
          if (busyToken === token) {
            busyToken = null;
            state.busy = false;
          }
          if (!disposed) render();
        });
      idle = done.then(
        () => undefined,
        () => undefined,
      );
      return done.then(
        () => true,
        () => false,
      );
    }

    // A failed operation: owner loss clears everything, a moved authority drops the
    // data, and the operation's own sentence shows. The typed reply stays.
    function failed(error, action, sentence, { dropData = false } = {}) {
      if (error === STALE) throw STALE;
      const code = error instanceof Failure ? error.code : '';
      const kind = classify(code, action, error instanceof Failure ? error.answer : null);
      if (kind === 'owner') {
        ownerLoss(code === 'POSTWELL_WINDOW_HIDDEN' ? 'hidden' : 'owner');
        return;
      }
      if (kind === 'authority' || dropData) dropMail();
      state.notice = '';
      state.error = sentence;
    }

    function dropMail() {
      state.data = null;
      state.drafts = null;
      state.pageHistory = [];
      state.selected = null;
    }

    // ---- Reading

    function refusedChange() {
      if (state.busy || state.pendingConnections > 0) return true;
      if (editorUnsaved(state)) {
        state.error = '';
        state.notice = TEXT.unsaved;
        render();
        return true;
      }
      return false;
    }

    function read(request) {
      return operation(async (ask) => {
        state.error = '';
        state.notice = TEXT.reading;
        render();
        let answer;
        try {
          answer = contract.checked(await ask(request), request, now());
        } catch (error) {
          failed(error, request.action, TEXT.readFailed, { dropData: true });
          return;
        }
        accept(answer, request);
      });
    }

    // `issued`: when the request's cursor was made, where the caller knows it; else the
    // time of the page it was recorded for, or of the shown answer that offered it.
    function accept(answer, request, issued) {
      const before = state.data;
      if (before !== null && before.generation !== answer.generation) {
        state.drafts = null;
        state.pageHistory = [];
      }
      const moved = JSON.stringify(request) !== JSON.stringify(state.currentRequest);
      if (answer.provider_paging_available === true && request.action !== 'drafts') {
        const scope = pageScope(request, answer.generation);
        const index = answer.pagination.page_index;
        const known = state.pageHistory.find(
          (entry) => entry.scope === scope && entry.index === index && JSON.stringify(entry.request) === JSON.stringify(request),
        );
        const made = issued !== undefined ? issued : known ? known.issued : state.acceptedAt;
        state.pageHistory = recordPage(state.pageHistory, scope, index, request, has(request, 'cursor') ? made : now());
      }
      state.acceptedAt = now();
      state.data = answer;
      state.offers = {
        provider_paging_available: answer.provider_paging_available === true,
        provider_search_available: answer.provider_search_available === true,
      };
      state.currentRequest = request;
      state.offset = has(request, 'offset') ? request.offset : 0;
      if (!answer.messages.some((message) => message.id === state.selected)) state.selected = null;
      if (state.editor !== null && !state.editor.dirty) state.editor = null;
      state.error = '';
      state.notice = noticeFor(answer);
      render();
      if (outgoing && typeof outgoing.recheck === 'function') outgoing.recheck(answer.generation);
      restoreKept();
      if (moved) {
        const list = view.querySelector('.postwell-list');
        if (list) list.scrollTop = 0;
      }
    }

    function readScope(change) {
      if (refusedChange()) return Promise.resolve(false);
      change();
      state.view = 'mail';
      state.selected = null;
      state.editor = null;
      return read(readRequest(state));
    }

    const refresh = () => readScope(() => {});
    const chooseAccount = (account) =>
      readScope(() => {
        state.account = account;
        state.query = '';
        state.typedQuery = '';
      });
    const chooseFolder = (folder) =>
      readScope(() => {
        state.folder = folder;
        state.query = '';
        state.typedQuery = '';
      });

    function search(typed) {
      const query = cut(String(typed).trim(), MOST_QUERY_CHARS);
      if (state.view === 'drafts' || query === '') return Promise.resolve(false);
      return readScope(() => {
        state.query = query;
        state.typedQuery = query;
      });
    }

    // "Previous page" (-1) and "Next page" (+1): the page's request sent as it is, or, where
    // no usable cursor leads there, the walk to it; a replayed cursor the native side no
    // longer honours is walked past the same way, never shown as a failure.
    function turnPage(step) {
      const plan = pagePlan(state, step, now());
      if (plan === null || refusedChange()) return Promise.resolve(false);
      state.selected = null;
      state.editor = null;
      if (plan.index === undefined) return read(plan.request);
      return operation(async (ask) => {
        state.error = '';
        state.notice = TEXT.reading;
        render();
        let request = plan.request;
        let answer = null;
        let issued;
        try {
          if (request !== undefined) {
            try {
              answer = contract.checked(await ask(request), request, now());
            } catch (error) {
              if (!(error instanceof Failure) || error.code !== CURSOR_HELD) throw error;
            }
          }
          if (answer === null) ({ answer, request, issued } = await walkTo(ask, plan.first, plan.index));
        } catch (error) {
          failed(error, plan.first.action, TEXT.readFailed, { dropData: true });
          return;
        }
        accept(answer, request, issued);
      });
    }

    // Reads the scope's first page, then each next one, up to the page of `index`: every
    // page passed is remembered with its fresh cursor, the last is the answer.
    async function walkTo(ask, first, index) {
      let request = first;
      let issued = now();
      let answer = contract.checked(await ask(request), request, now());
      while (answer.pagination.page_index < index) {
        const next = answer.pagination.next_cursor;
        if (answer.provider_paging_available !== true || typeof next !== 'string') throw new contract.MailHeld();
        state.pageHistory = recordPage(state.pageHistory, pageScope(request, answer.generation), answer.pagination.page_index, request, issued);
        request = { ...first, cursor: next, generation: answer.generation };
        delete request.offset;
        issued = now();
        answer = contract.checked(await ask(request), request, now());
      }
      if (answer.pagination.page_index !== index) throw new contract.MailHeld();
      return { answer, request, issued };
    }

    // ---- Messages and attachments

    const messageById = (id) => (state.data ? state.data.messages.find((message) => message.id === id) || null : null);

    function openMessage(id) {
      if (state.busy) return Promise.resolve(false);
      if (state.selected !== id && editorUnsaved(state)) {
        state.notice = TEXT.unsaved;
        render();
        return Promise.resolve(false);
      }
      const message = messageById(id);
      if (message === null) return Promise.resolve(false);
      if (state.selected !== id) state.editor = null;
      state.selected = id;
      state.error = '';
      const data = state.data;
      if (data.full_messages_available !== true || message.content_kind === FULL_TEXT) {
        render();
        return Promise.resolve(true);
      }
      const request = {
        action: 'message',
        account_id: message.account_id,
        id: message.id,
        generation: data.generation,
        source_revision: message.source_revision,
      };
      return operation(async (ask) => {
        try {
          const answer = contract.checked(await ask(request), request, now());
          const full = answer.messages.length === 1 ? answer.messages[0] : null;
          const listed = messageById(request.id);
          const fits =
            answer.source === LOCAL_GMAIL &&
            answer.full_messages_available === true &&
            full !== null &&
            full.id === request.id &&
            full.account_id === request.account_id &&
            full.content_kind === FULL_TEXT &&
            answer.generation === request.generation &&
            state.data !== null &&
            state.data.generation === request.generation &&
            listed !== null &&
            listed.source_revision === request.source_revision;
          if (!fits) throw new contract.MailHeld();
          state.data = { ...state.data, messages: state.data.messages.map((m) => (m.id === full.id ? full : m)) };
          state.error = '';
          state.notice = TEXT.fullLoaded;
        } catch (error) {
          failed(error, request.action, TEXT.fullFailed);
        }
      });
    }

    function saveAttachment(messageId, attachmentId) {
      const message = messageById(messageId);
      if (message === null || message.content_kind !== FULL_TEXT || !Array.isArray(message.attachments)) return Promise.resolve(false);
      const part = message.attachments.find((item) => item.id === attachmentId);
      if (!part || part.read_available !== true) return Promise.resolve(false);
      const request = {
        action: 'attachment',
        account_id: message.account_id,
        id: message.id,
        generation: state.data.generation,
        source_revision: message.source_revision,
        attachment_id: part.id,
        attachment_revision: part.source_revision,
      };
      return operation(async (ask) => {
        try {
          const file = contract.attachmentChecked(await ask(request), request, message, part);
          const digest = await sha256Hex(file.bytes);
          if (digest !== file.sha256) throw new contract.MailHeld();
          handToDownloads(file);
          state.error = '';
          state.notice = TEXT.attachmentSaved;
        } catch (error) {
          failed(error, request.action, TEXT.attachmentFailed);
        }
      });
    }

    async function sha256Hex(bytes) {
      const subtle = root.crypto && root.crypto.subtle;
      if (!subtle) throw new contract.MailHeld();
      const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
      return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
    }

    // The shell saves an anchor download of an app blob into the owner's downloads.
    function handToDownloads(file) {
      const address = root.URL.createObjectURL(new root.Blob([file.bytes], { type: 'application/octet-stream' }));
      const anchor = doc.createElement('a');
      anchor.href = address;
      anchor.download = file.filename;
      anchor.hidden = true;
      view.append(anchor);
      anchor.click();
      anchor.remove();
      const timer = setTimer(() => release(address), RELEASE_AFTER_MS);
      downloads.set(address, timer);
    }

    function release(address) {
      if (!downloads.has(address)) return;
      clearTimer(downloads.get(address));
      downloads.delete(address);
      root.URL.revokeObjectURL(address);
    }

    // ---- Replies

    function outgoingEditor() {
      const editor = root.SelkaPostwellOutgoing;
      return editor && typeof editor.open === 'function' ? editor : null;
    }

    // The outgoing editor's context: none while account changes are pending, when the
    // last answer is not from the local Gmail source or offers no outgoing mail.
    function outgoingContext() {
      const data = state.data;
      if (state.pendingConnections > 0 || data === null || data.source !== LOCAL_GMAIL || data.outgoing_available !== true) return null;
      const inventory = data.inventory.map((entry) => ({ account_id: entry.account_id, address: entry.address }));
      return { generation: data.generation, inventory, account: state.account };
    }

    function outgoingOptions(kind, message) {
      return {
        kind,
        invoke,
        message,
        context: outgoingContext,
        current: outgoing,
        document: doc,
        now,
        setTimeout: setTimer,
        clearTimeout: clearTimer,
        onClose: () => {
          outgoing = null;
          render();
        },
        onOwnerLoss: (reason) => ownerLoss(reason),
      };
    }

    function openOutgoing(kind, message) {
      const editor = outgoingEditor();
      if (!editor || state.busy) return false;
      const opened = editor.open(outgoingOptions(kind, message));
      outgoing = opened && !opened.disposed() ? opened : null;
      render();
      return outgoing !== null;
    }

    // The outgoing editor's words kept at the last run are asked for once, as soon as
    // outgoing mail is offered, and put back into the editor.
    let keptAsked = false;
    function restoreKept() {
      const editor = outgoingEditor();
      if (keptAsked || !editor || typeof editor.restore !== 'function' || !invoke || !outgoingOffered()) return;
      keptAsked = true;
      editor.restore(invoke, () => (disposed || !outgoingOffered() ? null : outgoingOptions('KEPT', null))).then((holder) => {
        if (holder === null || disposed) return;
        outgoing = holder;
        render();
      });
    }

    const outgoingOffered = () => outgoingEditor() !== null && outgoingContext() !== null;

    function writeReply(id) {
      const message = messageById(id);
      if (message === null || message.reply_eligible !== true || state.busy) return Promise.resolve(false);
      const data = state.data;
      if (outgoingEditor() && data.outgoing_available === true && message.content_kind === FULL_TEXT) {
        return Promise.resolve(openOutgoing('REPLY', message));
      }
      const request = { action: 'drafts' };
      return operation(async (ask) => {
        try {
          const drafts = contract.draftsChecked(await ask(request), state.data);
          state.drafts = drafts;
          const kept = drafts.find((draft) => draft.id === message.id && draftFitsMessage(draft, message, data.generation));
          state.editor = editorFor(message, data.generation, kept);
          state.error = '';
          state.notice = kept ? TEXT.restored : TEXT.started;
        } catch (error) {
          failed(error, request.action, TEXT.draftsFailed);
        }
      });
    }

    function editorFor(message, generation, kept) {
      const fields = {};
      for (const key of MESSAGE_FIELDS) fields[key] = message[key];
      return {
        ...fields,
        recipient: cut(String(message.recipient), MOST_RECIPIENT_CHARS),
        generation,
        subject: kept ? kept.subject : replySubject(message.subject),
        text: kept ? kept.text : '',
        saved: Boolean(kept),
        dirty: false,
      };
    }

    function keepDraft() {
      const editor = state.editor;
      if (editor === null || editor.text.trim() === '') return Promise.resolve(false);
      const request = {
        action: 'draft_save',
        id: editor.id,
        generation: editor.generation,
        source_revision: editor.source_revision,
        text: editor.text,
        subject: editor.subject,
      };
      const typed = { ...editor };
      return operation(async (ask) => {
        try {
          const answer = await ask(request);
          if (isObject(answer) && answer.status === 'HOLD') throw new Failure('', answer);
          const draft = contract.draftChecked(answer, state.data);
          if (!keptAsTyped(draft, typed, state.data.source)) throw new contract.MailHeld();
          if (state.editor !== null && state.editor.id === typed.id) {
            const changedSince = state.editor.text !== typed.text || state.editor.subject !== typed.subject;
            state.editor = { ...state.editor, saved: true, dirty: changedSince };
          }
          state.drafts = (state.drafts || []).filter((item) => item.id !== draft.id).concat([draft]);
          state.error = '';
          state.notice = TEXT.kept;
        } catch (error) {
          failed(error, request.action, TEXT.keepFailed);
        }
      });
    }

    function discardReply() {
      const editor = state.editor;
      if (editor === null || state.busy) return Promise.resolve(false);
      if (!editor.saved) {
        state.editor = null;
        state.error = '';
        state.notice = TEXT.discarded;
        render();
        return Promise.resolve(true);
      }
      const request = { action: 'draft_discard', id: editor.id };
      return operation(async (ask) => {
        try {
          const answer = await ask(request);
          if (isObject(answer) && answer.status === 'HOLD') throw new Failure('', answer);
          if (!isObject(answer) || answer.ok !== true || answer.delivery_available !== false) throw new contract.MailHeld();
          state.editor = null;
          if (state.drafts) state.drafts = state.drafts.filter((item) => item.id !== request.id);
          state.error = '';
          state.notice = TEXT.discarded;
        } catch (error) {
          failed(error, request.action, TEXT.discardFailed);
        }
      });
    }

    function showDrafts() {
      if (state.view === 'drafts' || refusedChange()) return Promise.resolve(false);
      state.view = 'drafts';
      state.selected = null;
      state.editor = null;
      const request = { action: 'drafts' };
      return operation(async (ask) => {
        try {
          state.drafts = contract.draftsChecked(await ask(request), state.data);
          state.error = '';
          state.notice = '';
        } catch (error) {
          failed(error, request.action, TEXT.draftsFailed);
        }
      });
    }

    function showMail() {
      if (state.view === 'mail' || refusedChange()) return Promise.resolve(false);
      state.view = 'mail';
      state.editor = null;
      state.selected = null;
      render();
      return Promise.resolve(true);
    }

    // A kept draft opened from the Drafts view. While the mail answer is on hold, the
    // draft's account is read first and must answer, not on hold, in the same generation.
    function openDraft(id) {
      if (state.busy || state.drafts === null) return Promise.resolve(false);
      if (state.editor !== null && state.editor.id !== id && editorUnsaved(state)) {
        state.notice = TEXT.unsaved;
        render();
        return Promise.resolve(false);
      }
      const draft = state.drafts.find((item) => item.id === id);
      if (!draft) return Promise.resolve(false);
      const open = () => {
        state.selected = id;
        state.editor = { ...editorFor(draft, draft.generation, draft) };
        state.error = '';
        state.notice = TEXT.restored;
      };
      if (state.data === null || state.data.status !== 'HOLD') {
        open();
        render();
        return Promise.resolve(true);
      }
      const request = { action: 'inbox', account_id: draft.account_id, offset: 0 };
      return operation(async (ask) => {
        try {
          const answer = contract.checked(await ask(request), request, now());
          if (answer.status === 'HOLD' || answer.generation !== draft.generation) throw new contract.MailHeld();
          state.data = answer;
          state.currentRequest = request;
          state.account = draft.account_id;
          open();
        } catch (error) {
          failed(error, request.action, TEXT.draftsFailed);
        }
      });
    }

    // ---- Owner loss, account changes

    function ownerLoss(reason) {
      // A hidden window keeps the outgoing editor's typed input for later.
      if (outgoing && typeof outgoing.ownerLost === 'function') outgoing.ownerLost(reason);
      if (reason !== 'hidden') outgoing = null;
      // Every panel drops its hold without announcing it, so no change stays pending: the
      // count starts again from nothing, or the mail view would wait for a settling that
      // never comes.
      Object.assign(state, initialState(), { epoch: state.epoch + 1 });
      busyToken = null;
      startup = 'done';
      for (const address of Array.from(downloads.keys())) release(address);
      for (const panel of panels.values()) panel.ownerLost();
      state.notice = '';
      state.error = TEXT.ownerLost;
      render();
    }

    function onAccountsChanged(event) {
      const phase = event && isObject(event.detail) ? event.detail.phase : undefined;
      if (phase === 'started') state.pendingConnections += 1;
      else if (phase === 'settled') state.pendingConnections = Math.max(0, state.pendingConnections - 1);
      for (const panel of panels.values()) panel.onChange(event);
      const editor = editorUnsaved(state) ? state.editor : null;
      Object.assign(state, initialState(), {
        epoch: state.epoch + 1,
        pendingConnections: state.pendingConnections,
        editor,
        notice: TEXT.accountsChanged,
      });
      busyToken = null;
      // Accounts changed: the report that held the first read is out of date.
      startup = 'done';
      render();
      if (state.pendingConnections === 0 && mounted) read(readRequest(state));
    }

    // ---- Hosts

    function activeHost() {
      const local = doc.body && doc.body.getAttribute('data-selka-view') === LOCAL_VIEW;
      return local ? places.local || places.realm : places.realm || places.local;
    }

    function connectionsHost() {
      return activeHost() === places.local ? localConnections : places.connections || localConnections;
    }

    // Shown: the view moves into the host of the view on screen, and reads once. The
    // first read waits for the account state report: a report that says mail cannot be
    // connected yet (no app registration) holds the read, which could only end in the
    // generic failure while the real reason sat folded below.
    function ensureLive() {
      if (disposed) return;
      const host = activeHost();
      if (host && view.parentNode !== host) host.append(view);
      const first = !mounted;
      mounted = true;
      if (first && invoke) startup = 'checking';
      render();
      attachPanel();
      if (startup !== 'done') return;
      if (first || (state.data === null && !state.busy && state.error === '' && state.pendingConnections === 0)) {
        read(readRequest(state));
      }
    }

    // Every state read of an account panel: null when it could not be verified.
    function onReport(report) {
      if (disposed) return;
      const cannotRead = isObject(report) && report.state !== 'READY';
      if (startup === 'done') return;
      if (cannotRead) {
        startup = 'held';
        state.notice = TEXT.hold;
        heldReason = accountPanel.shownText(report.message, '');
        render();
        return;
      }
      startup = 'done';
      heldReason = '';
      if (state.data === null && !state.busy && state.pendingConnections === 0) read(readRequest(state));
    }

    // What the account panel may ask: no change while a reply is unsaved or a read runs.
    const canChange = () => !state.busy && !editorUnsaved(state);

    // The account connections panel of the host on screen, mounted on its first show.
    function attachPanel() {
      const section = connectionsHost();
      if (!section || panels.has(section)) return;
      panels.set(
        section,
        accountPanel.mount(section, {
          invoke,
          canChange,
          pendingConnections: () => state.pendingConnections,
          onOwnerLoss: (reason) => ownerLoss(reason),
          onReport,
          readAtMount: true,
          setTimeout: setTimer,
          clearTimeout: clearTimer,
        }),
      );
    }

    // ---- Drawing

    function el(tag, className, text, { skip = false } = {}) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      if (skip) node.setAttribute('data-i18n-skip', '');
      return node;
    }

    function button(label, onClick, { className, keep, disabled = false, pressed, current } = {}) {
      const node = el('button', className, label);
      node.type = 'button';
      node.disabled = disabled || state.busy;
      if (keep) node.dataset.keep = keep;
      if (pressed !== undefined) node.setAttribute('aria-pressed', String(pressed));
      if (current) node.setAttribute('aria-current', 'page');
      node.addEventListener('click', () => onClick());
      return node;
    }

    function accountLabel(entry) {
      return typeof entry.address === 'string' && entry.address !== '' ? entry.address : entry.account_id;
    }

    function drawTop() {
      const top = el('div', 'postwell-top');
      const picker = el('details', 'postwell-accounts');
      picker.dataset.keep = 'accounts';
      const summary = el('summary');
      const chosen = state.data ? state.data.inventory.find((entry) => entry.account_id === state.account) : null;
      if (chosen) summary.append(el('span', 'postwell-account-name', accountLabel(chosen), { skip: true }));
      else summary.append(el('span', 'postwell-account-name', 'All accounts'));
      picker.append(summary);
      const list = el('div', 'postwell-account-list');
      list.append(button('All accounts', () => chooseAccount(null), { pressed: state.account === null, keep: 'account-all' }));
      for (const entry of state.data ? state.data.inventory : []) {
        const item = button('', () => chooseAccount(entry.account_id), { pressed: state.account === entry.account_id, className: 'postwell-account' });
        const dot = el('span', 'postwell-dot');
        dot.dataset.status = entry.status;
        item.append(dot, el('span', 'postwell-account-name', accountLabel(entry), { skip: true }));
        list.append(item);
      }
      picker.append(list);
      top.append(picker);
      return top;
    }

    function drawFolders() {
      const nav = el('nav', 'postwell-folders');
      nav.setAttribute('aria-label', 'Mail folders');
      for (const [folder, label] of FOLDERS) {
        nav.append(button(label, () => chooseFolder(folder), { current: state.view === 'mail' && state.folder === folder, keep: `folder-${folder}` }));
      }
      return nav;
    }

    function drawToolbar() {
      const form = el('form', 'postwell-toolbar');
      form.setAttribute('role', 'search');
      const input = el('input', 'postwell-search');
      input.type = 'search';
      input.maxLength = MOST_QUERY_CHARS;
      input.value = state.typedQuery;
      input.dataset.keep = 'search';
      input.addEventListener('input', () => {
        state.typedQuery = input.value;
      });
      input.setAttribute('aria-label', 'Search mail');
      input.placeholder = 'Search mail';
      const submit = el('button', null, 'Search');
      submit.type = 'submit';
      submit.dataset.keep = 'search-submit';
      submit.disabled = state.busy || state.view === 'drafts';
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        search(input.value);
      });
      form.append(input, submit, button('Refresh', refresh, { keep: 'refresh' }));
      if (state.view === 'mail') {
        form.append(
          button('Previous page', () => turnPage(-1), { disabled: pagePlan(state, -1, now()) === null, keep: 'previous' }),
          button('Next page', () => turnPage(1), { disabled: pagePlan(state, 1, now()) === null, keep: 'next' }),
        );
      }
      return form;
    }

    function drawRow(message) {
      const row = el('li');
      // Every focusable control of the view keeps a mark of its own, so a redraw under the
      // owner's Tab gives the focus back to it rather than to nowhere.
      const item = button('', () => openMessage(message.id), { className: 'postwell-row', keep: `message-${message.id}` });
      item.classList.toggle('is-selected', state.selected === message.id);
      const avatar = el('span', 'postwell-avatar', cut(String(message.sender).trim(), 1).toUpperCase(), { skip: true });
      avatar.dataset.tone = toneOf(message.sender);
      avatar.setAttribute('aria-hidden', 'true');
      item.append(
        avatar,
        el('span', 'postwell-sender', message.sender, { skip: true }),
        el('span', 'postwell-time', receivedText(message.received_at), { skip: true }),
        el('span', 'postwell-title', message.subject, { skip: true }),
        el('span', 'postwell-preview', message.text.split('\n')[0], { skip: true }),
        el('span', 'postwell-account-line', accountOf(message.account_id), { skip: true }),
      );
      row.append(item);
      return row;
    }

    // Received times follow the chosen language through the page's one date rule.
    function receivedText(text) {
      const instant = receivedInstant(text);
      const rule = root.SelkaTimeFormat;
      const shown = instant && rule && typeof rule.format === 'function' ? rule.format(instant, 'dateTime') : '';
      return shown || (typeof text === 'string' ? text : '');
    }

    function accountOf(id) {
      const entry = state.data ? state.data.inventory.find((item) => item.account_id === id) : null;
      return entry ? accountLabel(entry) : id;
    }

    function drawDraftRow(draft) {
      const row = el('li');
      const item = button('', () => openDraft(draft.id), { className: 'postwell-row', keep: `draft-${draft.id}` });
      item.classList.toggle('is-selected', state.selected === draft.id);
      item.append(
        el('span', 'postwell-sender', draft.recipient, { skip: true }),
        el('span', 'postwell-title', draft.subject, { skip: true }),
        el('span', 'postwell-preview', draft.text.split('\n')[0], { skip: true }),
        el('span', 'postwell-account-line', accountOf(draft.account_id), { skip: true }),
      );
      row.append(item);
      return row;
    }

    function drawList() {
      const list = el('ul', 'postwell-list');
      list.dataset.keep = 'list';
      list.setAttribute('aria-label', state.view === 'drafts' ? 'Kept replies' : 'Messages');
      if (state.view === 'drafts') for (const draft of state.drafts || []) list.append(drawDraftRow(draft));
      else for (const message of state.data ? state.data.messages : []) list.append(drawRow(message));
      if (list.childElementCount === 0) {
        const empty = el('li', 'postwell-empty', state.view === 'drafts' ? 'No kept replies.' : 'No messages to show.');
        list.append(empty);
      }
      return list;
    }

    function drawEditor() {
      const editor = state.editor;
      const form = el('form', 'postwell-editor');
      form.setAttribute('aria-label', 'Reply');
      form.addEventListener('submit', (event) => event.preventDefault());
      const field = (label, control) => {
        const wrap = el('label', 'postwell-field');
        wrap.append(el('span', null, label), control);
        return wrap;
      };
      const to = el('input', 'postwell-recipient');
      to.value = editor.recipient;
      to.readOnly = true;
      to.maxLength = MOST_RECIPIENT_CHARS;
      to.setAttribute('data-i18n-skip', '');
      const subject = el('input', 'postwell-subject');
      subject.value = editor.subject;
      subject.maxLength = MOST_SUBJECT_CHARS;
      subject.dataset.keep = 'subject';
      subject.setAttribute('data-i18n-skip', '');
      subject.addEventListener('input', () => typed({ subject: cut(subject.value, MOST_SUBJECT_CHARS) }));
      const text = el('textarea', 'postwell-reply');
      text.value = editor.text;
      text.maxLength = MOST_REPLY_CHARS;
      text.dataset.keep = 'reply';
      text.setAttribute('data-i18n-skip', '');
      text.addEventListener('input', () => typed({ text: cut(text.value, MOST_REPLY_CHARS) }));
      const actions = el('div', 'postwell-actions');
      actions.append(
        button('Keep draft', keepDraft, { disabled: editor.text.trim() === '', keep: 'keep' }),
        button('Discard reply', discardReply, { keep: 'discard' }),
      );
      form.append(field('To', to), field('Subject', subject), field('Reply', text), actions);
      return form;
    }

    function typed(change) {
      if (state.editor === null) return;
      state.editor = { ...state.editor, ...change, dirty: true };
      render();
    }

    function drawReader() {
      const reader = el('article', 'postwell-reader');
      reader.dataset.keep = 'reader';
      const message = state.view === 'mail' ? messageById(state.selected) : null;
      if (message === null && state.editor === null && outgoing !== null) {
        reader.append(outgoing.element);
        return reader;
      }
      if (message === null && state.editor === null) {
        reader.append(el('p', 'postwell-placeholder', state.view === 'drafts' ? 'Choose a kept reply to continue it.' : 'Choose a message to read it.'));
        return reader;
      }
      reader.append(button('Back to list', back, { className: 'postwell-back', keep: 'back' }));
      if (message !== null) {
        reader.append(
          el('h2', 'postwell-subject-line', message.subject, { skip: true }),
          el('p', 'postwell-from', message.sender, { skip: true }),
          el('p', 'postwell-received', receivedText(message.received_at), { skip: true }),
          el('div', 'postwell-body', message.text, { skip: true }),
        );
        if (message.content_kind === FULL_TEXT && message.attachments_available === true && message.attachments.length > 0) {
          const files = el('ul', 'postwell-attachments');
          files.setAttribute('aria-label', 'Attachments');
          for (const part of message.attachments) {
            const row = el('li');
            const savable = part.read_available === true;
            const save = button('Save attachment', () => saveAttachment(message.id, part.id), { disabled: !savable });
            const about = el('span', 'postwell-file-about');
            about.append(el('span', 'postwell-file', part.filename, { skip: true }));
            // A greyed button says why: the attachment's size beside the most that is saved.
            if (!savable) about.append(el('span', 'postwell-file-size', sizeLabel(part.size), { skip: true }), el('span', 'postwell-file-note', TEXT.tooLargeToSave));
            row.append(about, save);
            files.append(row);
          }
          reader.append(files);
        }
        if (message.reply_eligible === true && state.editor === null) {
          reader.append(button('Write a reply', () => writeReply(message.id), { keep: 'write' }));
        }
        if (outgoingOffered() && message.content_kind === FULL_TEXT && message.body_available === true) {
          reader.append(button('Forward', () => openOutgoing('FORWARD', message), { keep: 'forward' }));
        }
      }
      if (state.editor !== null) reader.append(drawEditor());
      if (outgoing !== null) reader.append(outgoing.element);
      return reader;
    }

    function back() {
      if (editorUnsaved(state)) {
        state.notice = TEXT.unsaved;
        render();
        return;
      }
      state.selected = null;
      state.editor = null;
      render();
    }

    function drawMain() {
      const main = el('div', 'postwell-main');
      const header = el('header', 'postwell-header');
      header.append(el('p', 'postwell-kicker', 'Postwell'), el('h1', null, 'Mail'), el('p', 'postwell-subtitle', 'Read-only mail on this computer. Replies stay here until you send them yourself.'));
      const views = el('div', 'postwell-views');
      views.append(
        button('Mail', showMail, { pressed: state.view === 'mail', keep: 'view-mail' }),
        button('Drafts', showDrafts, { pressed: state.view === 'drafts', keep: 'view-drafts' }),
      );
      if (outgoingOffered()) {
        views.append(
          button('New message', () => openOutgoing('COMPOSE', null), { keep: 'outgoing-compose' }),
          button('Outgoing history', () => openOutgoing('HISTORY', null), { keep: 'outgoing-history-open' }),
        );
      }
      const provenance = el('p', 'postwell-provenance', 'Gmail on this computer · read-only');
      const feedback = el('div', 'postwell-feedback');
      if (state.notice) feedback.append(el('p', 'postwell-notice', state.notice));
      // Messages the page or search found but could not list: how many, and why.
      const left = state.view === 'mail' && state.data !== null ? passedOverLine(state.data) : null;
      if (left) {
        const line = el('p', 'postwell-notice-detail', accountPanel.fill(left.pattern, { count: left.count }), { skip: true });
        line.setAttribute('data-i18n-composed', '');
        feedback.append(line);
      }
      // The native side's words for why the first read was held.
      if (startup === 'held' && heldReason) feedback.append(el('p', 'postwell-notice-reason', heldReason, { skip: true }));
      if (state.error) {
        const alert = el('p', 'postwell-alert', state.error);
        alert.setAttribute('role', 'alert');
        feedback.append(alert);
      }
      feedback.setAttribute('role', 'status');
      const workspace = el('div', 'postwell-workspace');
      workspace.append(drawList(), drawReader());
      main.append(header, views, provenance, drawToolbar(), feedback, workspace);
      return main;
    }

    // Rebuilt whole on every change; what the owner is doing (focus, caret, scroll, an
    // open picker) is carried across by the elements' keys.
    function render() {
      if (disposed) return;
      const kept = { focus: null, start: null, end: null, scroll: new Map(), open: new Map() };
      const active = doc.activeElement;
      if (active && view.contains(active) && active.dataset && active.dataset.keep) {
        kept.focus = active.dataset.keep;
        if (typeof active.selectionStart === 'number') {
          kept.start = active.selectionStart;
          kept.end = active.selectionEnd;
        }
      }
      for (const node of view.querySelectorAll('[data-keep]')) {
        kept.scroll.set(node.dataset.keep, node.scrollTop);
        if (node.tagName === 'DETAILS') kept.open.set(node.dataset.keep, node.open);
      }
      // The page around the view keeps its place too: an engine that lets the focused
      // row go with the old children, or lays the view out half-built, would move it.
      const page = scrollerOf(view);
      const pageTop = page ? page.scrollTop : 0;
      const board = el('div', 'postwell-board');
      board.append(drawFolders(), drawMain());
      view.replaceChildren(drawTop(), board);
      const local = activeHost() === places.local && places.local;
      if (local) {
        if (!localConnections.querySelector('summary')) localConnections.append(el('summary', null, 'Account connections'));
        view.append(localConnections);
      }
      view.classList.toggle('is-reading', state.selected !== null || state.editor !== null || outgoing !== null);
      view.setAttribute('aria-busy', String(state.busy));
      view.dataset.view = state.view;
      for (const node of view.querySelectorAll('[data-keep]')) {
        const key = node.dataset.keep;
        if (kept.scroll.has(key)) node.scrollTop = kept.scroll.get(key);
        if (kept.open.has(key)) node.open = kept.open.get(key);
        if (key === kept.focus) {
          // The rebuilt control takes the focus back where the owner left the page: a
          // focus that scrolled would move the list, the reader or the page.
          node.focus({ preventScroll: true });
          if (kept.start !== null && typeof node.setSelectionRange === 'function') node.setSelectionRange(kept.start, kept.end);
        }
      }
      if (page && page.scrollTop !== pageTop) page.scrollTop = pageTop;
    }

    // The element that scrolls the page around the view: its nearest ancestor that
    // scrolls, else the document.
    function scrollerOf(element) {
      const win = doc.defaultView;
      for (let node = element.parentElement; node && win; node = node.parentElement) {
        const overflow = win.getComputedStyle(node).overflowY;
        if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) return node;
      }
      return doc.scrollingElement || null;
    }

    // ---- Life

    const onLive = () => ensureLive();
    doc.addEventListener(LIVE_EVENT, onLive);
    const onLanguage = () => {
      if (mounted) render();
    };
    const languageTarget = doc.defaultView || root;
    if (languageTarget && typeof languageTarget.addEventListener === 'function') languageTarget.addEventListener('selka-language', onLanguage);
    for (const name of ACCOUNT_EVENTS) doc.addEventListener(name, onAccountsChanged);

    function destroy() {
      if (disposed) return;
      state.epoch += 1;
      for (const address of Array.from(downloads.keys())) release(address);
      for (const timer of timers) clearTimer(timer);
      timers.clear();
      doc.removeEventListener(LIVE_EVENT, onLive);
      if (languageTarget && typeof languageTarget.removeEventListener === 'function') languageTarget.removeEventListener('selka-language', onLanguage);
      for (const name of ACCOUNT_EVENTS) doc.removeEventListener(name, onAccountsChanged);
      for (const panel of panels.values()) panel.dispose();
      panels.clear();
      disposed = true;
      view.remove();
    }

    return Object.freeze({
      ensureLive,
      canChange,
      connectionsHost,
      pendingConnections: () => state.pendingConnections,
      whenIdle: () => idle,
      destroy,
    });
  }

  // ==== The account connections panel ================================================
  //
  // The part of the mail area through which the owner connects, follows, cancels and
  // disconnects Gmail accounts, driving `selka_gmail` only. It trusts no answer: a state
  // report that fails the exact shape below is never shown, and a native message shows
  // only when it passes the shown-text rule. One request at a time, each with a ticket:
  // answers of older tickets are dropped. While a change (connect, cancel, disconnect) is
  // in progress the panel "holds" and says so with "selka:gmail-changed" {phase
  // "started" | "settled"}; the host counts those, so while another panel holds, this one
  // sends nothing. Addresses, names and native messages are set as text under
  // `data-i18n-skip`; lines built around an address are composed from looked-up patterns.
  const accountPanel = (function () {
    const GMAIL_COMMAND = 'selka_gmail';
    const REQUEST_TIMEOUT_MS = 25000;
    const POLL_MS = 900;
    const CHANGE_EVENT = 'selka:gmail-changed';
    const LANGUAGE_EVENT = 'selka-language';
    const MOST_MESSAGE_BYTES = 1000;
    const MOST_STORAGE_BYTES = 64;
    const MOST_NAME_BYTES = 100;
    const MOST_ADDRESS_BYTES = 254;
    const MOST_FLOW_ID_BYTES = 128;
    const MOST_ACCOUNTS = 256;
    const MOST_EXPIRY_SECONDS = 86400;
    const REPORT_SCHEMA = 'SELKA_GMAIL_LOCAL_V1';
    const CANCEL_SCHEMA = 'SELKA_GMAIL_CANCEL_V1';
    const REPORT_KEYS = Object.freeze([
      'schema', 'state', 'message', 'accounts', 'flow', 'source', 'mail_access', 'preview_access',
      'send_default', 'manor_admitted', 'configuration_required', 'secure_storage',
    ]);
    const ACCOUNT_KEYS = Object.freeze(['id', 'address', 'name', 'category', 'connected_at', 'state']);
    const FLOW_KEYS = Object.freeze(['id', 'address', 'state', 'expires_in_seconds', 'message']);
    const CANCEL_KEYS = Object.freeze(['schema', 'ok', 'owner_state']);
    const REPORT_STATES = Object.freeze(['READY', 'NOT_CONFIGURED', 'CONFIGURATION_HELD']);
    const FLOW_STATES = Object.freeze(['WAITING', 'CONNECTING', 'CONNECTED', 'FAILED', 'CANCELLED', 'EXPIRED', 'DENIED']);
    const WAITING_STATES = Object.freeze(['WAITING', 'CONNECTING']);
    const OWNER_STATES = Object.freeze(['CURRENT', 'HIDDEN', 'WITHDRAWN']);
    const CATEGORIES = Object.freeze([
      ['WORK', 'Work'],
      ['PERSONAL', 'Personal'],
      ['PRIVATE', 'Private'],
      ['OTHER', 'Other'],
    ]);
    const DEFAULT_CATEGORY = 'PERSONAL';
    const LOCAL_PART = /^[a-z0-9.!#$%&'*+\-/=?^_`{|}~]{1,64}$/i;
    const DOMAIN = /^[a-z0-9-]+(\.[a-z0-9-]+)+$/i;
    const FLOW_ID = /^[A-Za-z0-9_-]+$/;
    const ACCOUNT_ID = /^gmail-[0-9a-f]{64}$/;
    // What a native message may not carry to the screen: addresses of the web or of files,
    // paths, and the words of credentials.
    const UNSHOWN = Object.freeze([
      /https?:\/\//i,
      /file:/i,
      /[a-z]:\\/i,
      /(^|\s)\//,
      /access_token/i,
      /refresh_token/i,
      /client_secret/i,
      /bearer\s/i,
    ]);

    const TEXT = Object.freeze({
      heading: 'Connect Gmail',
      intro:
        'Use your Gmail or Google Workspace account. The native app opens account approval in your browser; no password or app credentials are entered here.',
      timedOut: 'Account request timed out. Refresh account status before trying again.',
      cancelUnverified: 'Account cancellation could not be verified. Refresh account status to try again.',
      stateFailed: 'Account status could not be verified. Refresh account status to try again.',
      requestFailed: 'Account request could not be completed. Refresh account status to try again.',
      checking: 'Checking account connections…',
      waitingApproval: 'Waiting for approval in your browser.',
      managed: 'Account connections are managed on this computer.',
      unverified: 'Account status has not been verified.',
      unconfigured:
        'Account connection is unavailable until the Selka app registration is configured by the app publisher. Refresh status after the app setup is repaired.',
      refresh: 'Refresh account status',
      waitingFor: 'Waiting for {address}. You can cancel this account setup.',
      cancel: 'Cancel account setup',
      connected: 'Connected',
      saved: 'Saved; access checked when mail is read',
      disconnect: 'Disconnect {address}',
      confirmNote: 'Disconnecting removes this local connection. It does not delete mail at Google.',
      confirm: 'Confirm disconnect {address}',
      keep: 'Keep connected',
      none: 'No Gmail accounts are saved on this computer.',
      addressLabel: 'Gmail or Google Workspace email',
      nameLabel: 'Account name',
      categoryLabel: 'Account category',
      connect: 'Connect Gmail',
      formProblem: 'Enter a valid email address, an account name of up to 100 bytes, and an account category.',
      ownerLost: 'Native profile access changed. Refresh account status to verify access.',
      changed: 'Account connections changed. Refresh account status to check current connections.',
      replaced: 'Connection setup and email delivery are unavailable in this build.',
      keyring: 'Account connections are kept in your desktop keyring.',
      ownerFiles: 'No desktop keyring answered: account connections are kept in files only you can read.',
      replacement:
        'Connect Gmail on this computer below. Mail availability is checked by the native app. Reply drafts stay on this computer. Nothing here sends email.',
    });
    const OWN_LINES = new Set(Object.values(TEXT));
    // Where the refresh records of the connections are kept, as the native side reports it.
    const STORAGE_LINES = Object.freeze({ SYSTEM_KEYRING: TEXT.keyring, OWNER_ONLY_FILES: TEXT.ownerFiles });

    // ---- Pure core

    const utf8Bytes = (text) => {
      let bytes = 0;
      for (const c of text) {
        const code = c.codePointAt(0);
        bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
      }
      return bytes;
    };

    // A string of at most `most` UTF-8 bytes without a control character of C0 or DEL.
    function plainText(value, most) {
      if (typeof value !== 'string' || utf8Bytes(value) > most) return false;
      return !/[\u0000-\u001f\u007f]/.test(value);
    }

    function isEmail(value) {
      if (!plainText(value, MOST_ADDRESS_BYTES)) return false;
      const at = value.indexOf('@');
      if (at < 0 || value.indexOf('@', at + 1) >= 0) return false;
      const domain = value.slice(at + 1);
      return LOCAL_PART.test(value.slice(0, at)) && DOMAIN.test(domain) && !domain.includes('..');
    }

    const exactKeys = (value, keys) =>
      isObject(value) && Object.keys(value).length === keys.length && keys.every((key) => has(value, key));
    const messageFits = (value) => value === null || plainText(value, MOST_MESSAGE_BYTES);
    const safeCount = (value, most) => Number.isSafeInteger(value) && value >= 0 && value <= most;

    function accountFits(account) {
      return (
        exactKeys(account, ACCOUNT_KEYS) &&
        typeof account.id === 'string' &&
        ACCOUNT_ID.test(account.id) &&
        isEmail(account.address) &&
        plainText(account.name, MOST_NAME_BYTES) &&
        account.name.trim() !== '' &&
        CATEGORIES.some(([code]) => code === account.category) &&
        safeCount(account.connected_at, Number.MAX_SAFE_INTEGER) &&
        (account.state === 'SAVED' || account.state === 'CONNECTED')
      );
    }

    function flowFits(flow) {
      if (flow === null) return true;
      return (
        exactKeys(flow, FLOW_KEYS) &&
        plainText(flow.id, MOST_FLOW_ID_BYTES) &&
        FLOW_ID.test(flow.id) &&
        isEmail(flow.address) &&
        FLOW_STATES.includes(flow.state) &&
        safeCount(flow.expires_in_seconds, MOST_EXPIRY_SECONDS) &&
        messageFits(flow.message)
      );
    }

    // True when `report` is a state report of exactly the expected shape; a report that
    // fails any part of it is never shown.
    function checkReport(report) {
      if (!exactKeys(report, REPORT_KEYS)) return false;
      const fixed =
        report.schema === REPORT_SCHEMA &&
        REPORT_STATES.includes(report.state) &&
        messageFits(report.message) &&
        report.source === 'LOCAL_GMAIL' &&
        report.mail_access === 'FULL_SCOPE_OWNER_GATED' &&
        report.preview_access === 'READ_ONLY' &&
        report.send_default === 'OWNER_REVIEW_REQUIRED' &&
        report.manor_admitted === false &&
        report.configuration_required === (report.state === 'NOT_CONFIGURED') &&
        plainText(report.secure_storage, MOST_STORAGE_BYTES) &&
        report.secure_storage !== '' &&
        Array.isArray(report.accounts) &&
        report.accounts.length <= MOST_ACCOUNTS &&
        flowFits(report.flow);
      if (!fixed || !report.accounts.every(accountFits)) return false;
      const ids = new Set(report.accounts.map((account) => account.id));
      const addresses = new Set(report.accounts.map((account) => account.address.toLowerCase()));
      return ids.size === report.accounts.length && addresses.size === report.accounts.length;
    }

    // The owner state of a cancel reply of exactly the expected shape, or null.
    function checkCancelReply(reply) {
      if (!exactKeys(reply, CANCEL_KEYS) || reply.schema !== CANCEL_SCHEMA || reply.ok !== true) return null;
      return OWNER_STATES.includes(reply.owner_state) ? reply.owner_state : null;
    }

    // A native message as it may be shown, or `fallback`.
    function shownText(message, fallback) {
      if (!plainText(message, MOST_MESSAGE_BYTES) || message.trim() === '') return fallback;
      return UNSHOWN.some((pattern) => pattern.test(message)) ? fallback : message;
    }

    // The connect request the form's values make, or the problem that stops it.
    function readForm(values) {
      const given = isObject(values) ? values : {};
      const address = typeof given.address === 'string' ? given.address.trim().toLowerCase() : '';
      const name = typeof given.name === 'string' ? given.name.trim() : '';
      const category = given.category;
      const fits =
        isEmail(address) &&
        name !== '' &&
        plainText(name, MOST_NAME_BYTES) &&
        CATEGORIES.some(([code]) => code === category);
      if (!fits) return { ok: false, problem: TEXT.formProblem };
      return { ok: true, request: { action: 'connect', address, name, category } };
    }

    const isWaiting = (state) =>
      state.state !== null && state.state.flow !== null && WAITING_STATES.includes(state.state.flow.state);

    function initialPanelState() {
      return {
        state: null,
        working: false,
        problem: '',
        serial: 0,
        dead: false,
        holding: false,
        confirm: null,
        address: '',
        name: '',
        category: DEFAULT_CATEGORY,
      };
    }

    // The panel's one state change. Answers name their ticket; one of an older ticket
    // changes nothing.
    function apply(state, action) {
      const latest = action.serial === undefined || action.serial === state.serial;
      switch (action.type) {
        case 'send':
          return {
            ...state,
            serial: state.serial + 1,
            working: true,
            confirm: null,
            problem: action.keepProblem ? state.problem : '',
            holding: state.holding || action.request.action !== 'state',
          };
        case 'report':
          return latest ? { ...state, state: action.report } : state;
        case 'cancelled':
          return latest ? { ...state, state: null } : state;
        case 'failed':
          if (!latest) return state;
          return { ...state, problem: action.problem, state: action.forget ? null : state.state };
        case 'finished': {
          if (!latest) return state;
          const next = { ...state, working: false };
          if (action.valid && !action.cancelled && !isWaiting(next)) next.holding = false;
          return next;
        }
        case 'ownerLost':
          return {
            ...initialPanelState(),
            serial: state.serial + 1,
            dead: state.dead,
            problem: TEXT.ownerLost,
          };
        case 'changed':
          return {
            ...state,
            serial: state.serial + 1,
            working: false,
            state: null,
            confirm: null,
            problem: TEXT.changed,
          };
        case 'confirm':
          return { ...state, confirm: action.id };
        case 'keep':
          return { ...state, confirm: null };
        case 'form':
          return { ...state, [action.field]: action.value };
        case 'problem':
          return { ...state, problem: action.problem };
        case 'dispose':
          return { ...state, dead: true, serial: state.serial + 1, working: false };
        default:
          return state;
      }
    }

    // The status line: the problem, else a shown native message, else the panel's own.
    function statusLine(state) {
      if (state.problem !== '') return { text: state.problem, alert: true };
      const report = state.state;
      const natives = report === null ? [] : [report.flow !== null ? report.flow.message : null, report.message];
      const shown = natives.map((message) => shownText(message, null)).find((text) => text !== null);
      if (shown !== undefined) return { text: shown, alert: false };
      if (state.working) return { text: TEXT.checking, alert: false };
      if (isWaiting(state)) return { text: TEXT.waitingApproval, alert: false };
      if (report !== null && report.state === 'READY') return { text: TEXT.managed, alert: false };
      return { text: TEXT.unverified, alert: false };
    }

    // ---- The mounted panel

    function lineIn(line) {
      const layer = root.SelkaI18n;
      return layer && typeof layer.t === 'function' ? layer.t(line) : line;
    }

    function fill(pattern, values) {
      let line = lineIn(pattern);
      for (const [name, value] of Object.entries(values)) line = line.split(`{${name}}`).join(String(value));
      return line;
    }

    function mountPanel(section, options) {
      const given = isObject(options) ? options : {};
      const doc = section && section.ownerDocument;
      const win = doc && doc.defaultView;
      if (!doc || !win) throw new Error(TEXT.unverified);
      const invoke = typeof given.invoke === 'function' ? given.invoke : null;
      const canChange = typeof given.canChange === 'function' ? given.canChange : () => true;
      const pending = () => {
        const count = typeof given.pendingConnections === 'function' ? given.pendingConnections() : given.pendingConnections;
        return Number.isFinite(count) ? count : 0;
      };
      const setTimer = typeof given.setTimeout === 'function' ? given.setTimeout : (f, ms) => win.setTimeout(f, ms);
      const clearTimer = typeof given.clearTimeout === 'function' ? given.clearTimeout : (id) => win.clearTimeout(id);
      const onOwnerLoss = typeof given.onOwnerLoss === 'function' ? given.onOwnerLoss : null;
      // The host hears every state read's outcome (the verified report, or null), so it
      // need not start a mail read the report already says cannot succeed.
      const onReport = typeof given.onReport === 'function' ? given.onReport : null;
      const readAtMount = given.readAtMount === true;

      let state = initialPanelState();
      // Until the first verified report: a report with no saved account opens the
      // section, so the owner reads why mail is empty without unfolding anything.
      let firstReport = true;
      // The open this panel did itself; its toggle event must not read the state again.
      let selfOpened = false;
      let pollTimer = null;
      const timeouts = new Set();
      const ownEvents = new WeakSet();
      let idle = Promise.resolve();

      const change = (action) => {
        state = apply(state, action);
      };
      const busyElsewhere = () => pending() > (state.holding ? 1 : 0);

      function announce(phase) {
        const event = new win.CustomEvent(CHANGE_EVENT, { detail: { phase }, bubbles: true });
        ownEvents.add(event);
        doc.dispatchEvent(event);
      }

      function stopPoll() {
        if (pollTimer !== null) clearTimer(pollTimer);
        pollTimer = null;
      }

      function stopAllTimers() {
        stopPoll();
        for (const timer of timeouts) clearTimer(timer);
        timeouts.clear();
      }

      // The command raced against its time-out; rejects with the failure's text.
      function ask(request) {
        return new Promise((resolve, reject) => {
          const timer = setTimer(() => {
            timeouts.delete(timer);
            reject(TEXT.timedOut);
          }, REQUEST_TIMEOUT_MS);
          timeouts.add(timer);
          const settle = (done) => (value) => {
            clearTimer(timer);
            timeouts.delete(timer);
            done(value);
          };
          Promise.resolve()
            .then(() => {
              if (!invoke) throw TEXT.requestFailed;
              return invoke(GMAIL_COMMAND, { request });
            })
            .then(settle(resolve), settle((refusal) => reject(codeOf(refusal))));
        });
      }

      function handOver(reason) {
        if (onOwnerLoss) onOwnerLoss(reason);
        else ownerLost();
      }

      function send(request, { keepProblem = false } = {}) {
        if (state.dead || state.working || busyElsewhere()) return Promise.resolve(false);
        const isChange = request.action === 'connect' || request.action === 'disconnect';
        if (isChange && !canChange()) return Promise.resolve(false);
        stopPoll();
        const wasHolding = state.holding;
        change({ type: 'send', request, keepProblem });
        const serial = state.serial;
        if (state.holding && !wasHolding) announce('started');
        render();
        const run = (async () => {
          let valid = false;
          let cancelled = false;
          let changeFailed = false;
          try {
            const answer = await ask(request);
            if (state.dead || serial !== state.serial) return false;
            if (request.action === 'cancel' && isObject(answer) && answer.schema === CANCEL_SCHEMA) {
              const owner = checkCancelReply(answer);
              if (owner === null) throw TEXT.cancelUnverified;
              if (owner === 'HIDDEN' || owner === 'WITHDRAWN') {
                handOver(owner === 'HIDDEN' ? 'hidden' : 'owner');
                return false;
              }
              change({ type: 'cancelled', serial });
              cancelled = true;
              valid = true;
            } else {
              if (!checkReport(answer)) throw TEXT[request.action === 'state' ? 'stateFailed' : 'requestFailed'];
              change({ type: 'report', serial, report: answer });
              valid = true;
            }
          } catch (failure) {
            if (state.dead || serial !== state.serial) return false;
            const text = typeof failure === 'string' ? failure : '';
            if (OWNER_LOSS.includes(text)) {
              handOver(text === 'POSTWELL_WINDOW_HIDDEN' ? 'hidden' : 'owner');
              return false;
            }
            if (request.action === 'state') {
              change({ type: 'failed', serial, problem: text === TEXT.timedOut ? text : TEXT.stateFailed, forget: true });
            } else {
              change({ type: 'failed', serial, problem: shownText(text, TEXT.requestFailed) });
              changeFailed = true;
            }
          }
          if (state.dead || serial !== state.serial) return false;
          const wasHeld = state.holding;
          change({ type: 'finished', serial, valid, cancelled });
          if (wasHeld && !state.holding) announce('settled');
          if (valid && !cancelled && firstReport) {
            firstReport = false;
            if (state.state.accounts.length === 0 && !section.open) {
              selfOpened = true;
              section.open = true;
            }
          }
          render();
          if (onReport && (request.action === 'state' || valid)) onReport(valid && !cancelled ? state.state : null);
          if (cancelled || changeFailed) send({ action: 'state' }, { keepProblem: true });
          else poll();
          return valid;
        })();
        idle = run.then(
          () => undefined,
          () => undefined,
        );
        return run;
      }

      function poll() {
        stopPoll();
        if (state.dead || !isWaiting(state) || state.working || busyElsewhere()) return;
        pollTimer = setTimer(() => {
          pollTimer = null;
          send({ action: 'state' });
        }, POLL_MS);
      }

      // ---- Drawing

      const panel = doc.createElement('div');
      panel.className = 'postwell-connect';
      const el = (tag, className, text) => {
        const node = doc.createElement(tag);
        if (className) node.className = className;
        if (text !== undefined) node.textContent = text;
        return node;
      };
      const own = (tag, className, text) => {
        const node = el(tag, className, text);
        node.setAttribute('data-i18n-skip', '');
        return node;
      };
      const composed = (tag, className, pattern, values) => {
        const node = own(tag, className, fill(pattern, values));
        node.setAttribute('data-i18n-composed', '');
        return node;
      };
      const button = (node, key, onClick, disabled) => {
        const control = typeof node === 'string' ? el('button', '', node) : node;
        control.type = 'button';
        control.dataset.keep = key;
        control.disabled = disabled;
        control.addEventListener('click', onClick);
        return control;
      };

      // The form is built once, so typing is never interrupted by a render.
      const form = el('form', 'postwell-connect-form');
      form.noValidate = true;
      const fields = el('fieldset');
      const address = el('input');
      address.type = 'email';
      address.maxLength = 254;
      address.autocomplete = 'email';
      address.dataset.keep = 'gmail-address';
      address.setAttribute('data-i18n-skip', '');
      const name = el('input');
      name.type = 'text';
      name.maxLength = 100;
      name.dataset.keep = 'gmail-name';
      name.setAttribute('data-i18n-skip', '');
      const category = el('select');
      category.dataset.keep = 'gmail-category';
      for (const [code, label] of CATEGORIES) {
        const option = el('option', null, label);
        option.value = code;
        category.append(option);
      }
      const submit = el('button', null, TEXT.connect);
      submit.type = 'submit';
      submit.dataset.keep = 'gmail-connect';
      const labelled = (text, control) => {
        const label = el('label', 'postwell-connect-field');
        label.append(el('span', null, text), control);
        return label;
      };
      fields.append(labelled(TEXT.addressLabel, address), labelled(TEXT.nameLabel, name), labelled(TEXT.categoryLabel, category), submit);
      form.append(fields);
      address.addEventListener('input', () => change({ type: 'form', field: 'address', value: address.value }));
      name.addEventListener('input', () => change({ type: 'form', field: 'name', value: name.value }));
      category.addEventListener('change', () => change({ type: 'form', field: 'category', value: category.value }));
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (state.dead || state.working || busyElsewhere()) return;
        const read = readForm({ address: state.address, name: state.name, category: state.category });
        if (!read.ok) {
          change({ type: 'problem', problem: read.problem });
          render();
          return;
        }
        send(read.request);
      });

      const drawn = el('div', 'postwell-connect-state');
      panel.append(el('h3', null, TEXT.heading), el('p', 'postwell-connect-intro', TEXT.intro), drawn, form);

      function drawAccount(account, locked) {
        const item = el('li', 'postwell-connection');
        const meta = el('p', 'postwell-connection-meta');
        const label = CATEGORIES.find(([code]) => code === account.category)[1];
        meta.append(el('span', null, label.toLowerCase()), doc.createTextNode(' · '), el('span', null, account.state === 'CONNECTED' ? TEXT.connected : TEXT.saved));
        item.append(own('p', 'postwell-connection-name', account.name), own('p', 'postwell-connection-address', account.address), meta);
        if (state.confirm === account.id) {
          item.append(
            el('p', 'postwell-connection-confirm', TEXT.confirmNote),
            button(composed('button', 'postwell-connection-disconnect', TEXT.confirm, { address: account.address }), `confirm-${account.id}`, () =>
              send({ action: 'disconnect', account_id: account.id }), locked),
            button(TEXT.keep, `keep-${account.id}`, () => {
              change({ type: 'keep' });
              render();
            }, false),
          );
        } else {
          item.append(
            button(composed('button', null, TEXT.disconnect, { address: account.address }), `disconnect-${account.id}`, () => {
              change({ type: 'confirm', id: account.id });
              render();
            }, locked),
          );
        }
        return item;
      }

      function render() {
        if (state.dead) return;
        const active = doc.activeElement;
        const focused = active && panel.contains(active) && active.dataset ? active.dataset.keep : undefined;
        const elsewhere = busyElsewhere();
        const waiting = isWaiting(state);
        const report = state.state;
        const line = statusLine(state);
        const status = OWN_LINES.has(line.text) ? el('p', 'postwell-connect-status', line.text) : own('p', 'postwell-connect-status', line.text);
        status.setAttribute('role', line.alert ? 'alert' : 'status');
        status.setAttribute('aria-live', line.alert ? 'assertive' : 'polite');
        const parts = [status];
        if (report !== null && report.state !== 'READY') parts.push(el('p', 'postwell-connect-unconfigured', TEXT.unconfigured));
        parts.push(button(TEXT.refresh, 'gmail-refresh', () => send({ action: 'state' }), state.working || elsewhere));
        if (waiting) {
          const flow = report.flow;
          parts.push(
            composed('p', 'postwell-connect-waiting', TEXT.waitingFor, { address: flow.address }),
            button(TEXT.cancel, 'gmail-cancel', () => send({ action: 'cancel', flow_id: flow.id }), state.working || elsewhere),
          );
        }
        if (report !== null && report.accounts.length > 0) {
          const list = el('ul', 'postwell-connect-list');
          const locked = state.working || elsewhere || waiting;
          for (const account of report.accounts) list.append(drawAccount(account, locked));
          parts.push(list);
        } else if (report !== null && report.state === 'READY') {
          parts.push(el('p', 'postwell-connect-none', TEXT.none));
        }
        const kept = report === null ? undefined : STORAGE_LINES[report.secure_storage];
        if (kept !== undefined) parts.push(el('p', 'postwell-connect-storage', kept));
        drawn.replaceChildren(...parts);
        fields.disabled = state.working || elsewhere || waiting || report === null || report.state !== 'READY';
        if (address.value !== state.address) address.value = state.address;
        if (name.value !== state.name) name.value = state.name;
        if (category.value !== state.category) category.value = state.category;
        panel.setAttribute('aria-busy', String(state.working));
        if (focused !== undefined && doc.activeElement !== active) {
          const again = drawn.querySelector(`[data-keep="${focused}"]`);
          if (again && !again.disabled) again.focus({ preventScroll: true });
        }
      }

      // ---- Life

      function ownerLost() {
        if (state.dead) return;
        stopAllTimers();
        change({ type: 'ownerLost' });
        render();
      }

      function onChange(event) {
        if (state.dead || (event && ownEvents.has(event))) return;
        stopPoll();
        change({ type: 'changed' });
        render();
        if (section.open && !busyElsewhere()) send({ action: 'state' });
      }

      const onToggle = () => {
        if (selfOpened) {
          selfOpened = false;
          return;
        }
        if (section.open && !state.working) send({ action: 'state' });
      };
      const onLanguage = () => render();

      // The section's paragraph that says the build cannot connect makes way for the panel.
      const replaced = Array.from(section.children).find(
        (node) => node.tagName === 'P' && node.textContent.trim().startsWith(TEXT.replaced),
      );
      const replacement = replaced ? el('p', null, TEXT.replacement) : null;
      if (replaced) replaced.replaceWith(replacement);
      section.append(panel);
      section.addEventListener('toggle', onToggle);
      win.addEventListener(LANGUAGE_EVENT, onLanguage);
      render();
      if (section.open || readAtMount) send({ action: 'state' });

      function dispose() {
        if (state.dead) return;
        change({ type: 'dispose' });
        stopAllTimers();
        section.removeEventListener('toggle', onToggle);
        win.removeEventListener(LANGUAGE_EVENT, onLanguage);
        panel.remove();
        if (replaced && replacement.parentNode) replacement.replaceWith(replaced);
      }

      return Object.freeze({
        get whenIdle() {
          return idle;
        },
        ownerLost,
        onChange,
        dispose,
      });
    }

    return Object.freeze({
      mount: mountPanel,
      checkReport,
      checkCancelReply,
      shownText,
      readForm,
      apply,
      initialState: initialPanelState,
      statusLine,
      fill,
      CATEGORIES,
      TEXT,
    });
  })();

  const api = Object.freeze({
    mount,
    initialState,
    codeOf,
    classify,
    noticeFor,
    passedOver,
    passedOverLine,
    sizeLabel,
    replySubject,
    receivedInstant,
    readRequest,
    pageScope,
    recordPage,
    nextPageRequest,
    previousPageRequest,
    pagePlan,
    draftFitsMessage,
    keptAsTyped,
    FOLDERS,
    TEXT,
    accountPanel,
  });
  root.SelkaPostwell = api;
  // Named by the page's load table; nothing reads it.
  root.SelkaPostwellController = Object.freeze({});
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

// ---- The outgoing editor ---------------------------------------------------------------
// `SelkaPostwellOutgoing`: writing, replying and forwarding from the mail area, with its
// history, kept drafts and earlier drafts. It never sends by itself: every step is a
// request on the outgoing road of `selka_postwell`, and a message leaves only after the
// owner saw the exact prepared message and pressed "Send this message" before its
// confirmation expired. Each answer is accepted whole or treated as an error; an error
// after "Send this message" is an unknown outcome, never a failure inviting a second send.
//
// A pure core (exported for node) and a thin view opened by the mailbox view, which gives
// the context (generation, inventory, selected account) each time it is needed.
(function (root) {
  'use strict';

  const COMMAND = 'selka_postwell';
  const SCHEMA = 'SELKA_POSTWELL_OUTGOING_V1';
  const LOCAL_GMAIL = 'LOCAL_GMAIL';
  const FULL_TEXT = 'GMAIL_FULL_TEXT';
  const HELD = 'outgoing held';
  const CALL_TIMEOUT_MS = 25000;
  const RELEASE_AFTER_MS = 1000;
  const MS_PER_SECOND = 1000;
  const MOST_EXPIRY_AHEAD_SECONDS = 301;
  const MOST_ADDRESS_CHARS = 254;
  const MOST_LIST_ADDRESSES = 100;
  const MOST_ALL_ADDRESSES = 100;
  const MOST_SUBJECT_CHARS = 512;
  const MOST_BODY_CHARS = 16384;
  const MOST_PREVIEW_BODY_CHARS = 300000;
  const MOST_PREVIEW_BODY_BYTES = 400000;
  const MOST_FILES = 16;
  const MOST_FILE_BYTES = 5242880;
  const MOST_STORED_FILE_BYTES = 8388608;
  const MOST_ALL_FILE_BYTES = 16777216;
  const MOST_FILE_NAME_BYTES = 180;
  const MOST_MIME_CHARS = 100;
  const MOST_ACCOUNTS = 256;
  const MOST_OPERATIONS = 1024;
  const MOST_SAVED_DRAFTS = 1024;
  const MOST_LEGACY_DRAFTS = 50;
  const MOST_SOURCE_TEXT = 262144;
  const MOST_PROVIDER_ID_CHARS = 128;
  const FALLBACK_MIME = 'application/octet-stream';
  const FORWARD_MARK = '\r\n\r\n---------- Forwarded message ----------\r\n';

  const KINDS = Object.freeze(['COMPOSE', 'REPLY', 'FORWARD']);
  const STATES = Object.freeze(['PREPARED', 'SENDING', 'SENT', 'UNKNOWN', 'ABANDONED']);
  const REASONS = Object.freeze([
    'TRANSPORT_AMBIGUOUS',
    'TRANSPORT_PANIC',
    'INTERRUPTED',
    'AUTHORITY_WITHDRAWN',
    'INVALID_PROVIDER_RECEIPT',
    'PERSISTENCE_UNCERTAIN',
  ]);
  // Codes after which the owner's access is gone; the last three end the editor too.
  const OWNER_LOSS = Object.freeze([
    'POSTWELL_NATIVE_PROFILE_CHANGED',
    'POSTWELL_NATIVE_PROFILE_UNAVAILABLE',
    'POSTWELL_OWNER_WINDOW_CHANGED',
    'POSTWELL_SETUP_REQUIRED',
    'POSTWELL_MAIN_WINDOW_REQUIRED',
  ]);
  const HIDDEN = 'POSTWELL_WINDOW_HIDDEN';
  const LEGACY_IMPORT_REQUIRED = 'POSTWELL_LEGACY_IMPORT_REQUIRED';
  // An abandon of an operation that is no longer prepared: it has left the saved drafts.
  const NOT_PREPARED = 'POSTWELL_OUTGOING_OPERATION_NOT_PREPARED';
  // Nothing could be dropped from a full journal: only the owner's kept drafts are left.
  const JOURNAL_FULL = 'POSTWELL_OUTGOING_JOURNAL_OPERATION_LIMIT';

  const ENVELOPE = Object.freeze(['schema', 'ok', 'source', 'action', 'delivery_available']);
  const LOCAL_FLAGS = Object.freeze(['owner_local', 'historical_source', 'source_current_verified', 'owner_local_drafts_available']);
  // Each action's request members (beside `action`) and its answer's members beyond the
  // envelope; `local` answers carry the local flags.
  const ACTIONS = Object.freeze({
    outgoing_status: { request: [], optional: [], answer: ['operations'] },
    outgoing_prepare: {
      request: ['account_id', 'generation', 'draft'],
      optional: ['resume_operation_id', 'source'],
      answer: ['account_id', 'generation', 'operation_id', 'preview_sha256', 'expires_at', 'preview', 'confirm_token', 'requires_confirmation'],
    },
    outgoing_confirm: {
      request: ['account_id', 'generation', 'operation_id', 'preview_sha256', 'confirm_token'],
      optional: [],
      answer: ['account_id', 'receipt', 'retry_available'],
    },
    outgoing_abandon: { request: ['account_id', 'operation_id'], optional: [], answer: ['account_id', 'receipt', 'retry_available'] },
    outgoing_blob: { request: ['account_id', 'generation', 'filename', 'mime_type', 'data_base64'], optional: [], answer: ['account_id', 'generation', 'blob'] },
    outgoing_blob_import: {
      request: ['account_id', 'generation', 'id', 'source_revision', 'attachment_id', 'attachment_revision'],
      optional: [],
      answer: ['account_id', 'generation', 'blob'],
    },
    outgoing_drafts: { request: [], optional: [], answer: ['drafts'], local: true },
    outgoing_draft_read: { request: ['operation_id'], optional: [], answer: ['draft'], local: true },
    outgoing_draft_export: { request: ['operation_id', 'format'], optional: [], answer: ['export'], local: true },
    outgoing_legacy_drafts: { request: [], optional: [], answer: ['drafts'], local: true },
    outgoing_legacy_read: { request: ['draft_id'], optional: [], answer: ['draft'], local: true },
    outgoing_legacy_export: { request: ['draft_id', 'format'], optional: [], answer: ['export'], local: true },
    outgoing_legacy_recovery_prepare: { request: [], optional: [], answer: ['recovery'], local: true },
    outgoing_legacy_recovery_confirm: { request: ['handle', 'sha256', 'confirm_token'], optional: [], answer: ['imported'], local: true },
  });
  const EXPORTS = Object.freeze({
    TEXT: { extension: '.txt', mime: 'text/plain;charset=utf-8', most: 65536 },
    EML: { extension: '.eml', mime: 'message/rfc822', most: 33554432 },
    JSON: { extension: '.json', mime: 'application/json', most: 1048576 },
  });

  const HEX64 = /^[0-9a-f]{64}$/;
  const OPERATION_ID = /^[0-9a-f]{32}$/;
  const BLOB_ID = /^blob-[0-9a-f]{64}$/;
  const ACCOUNT_ID = /^[A-Za-z0-9_-]{1,128}$/;
  const PROVIDER_ID = /^[A-Za-z0-9_-]{1,128}$/;
  const MAIL_ID = /^mail-[0-9a-f]{64}$/;
  const LEGACY_ID = /^legacy-[0-9a-f]{64}$/;
  const RECOVERY_HANDLE = /^legacy-import-[0-9a-f]{64}$/;
  const LOCAL_PART = /^[A-Za-z0-9.!#$%&'*+\-/=?^_`{|}~]+$/;
  const DOMAIN = /^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/;
  const MIME_TYPE = /^[^\s/]+\/[^\s/]+$/;
  const CONTROL_BUT_LINES = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;
  const REPLY_PREFIX = /^\s*re:/i;
  const FORWARD_PREFIX = /^\s*(fwd|fw):/i;

  const TEXT = Object.freeze({
    title: 'Outgoing mail',
    subjectShortened: 'The default subject was shortened to 512 characters. The original source subject is preserved.',
    preserved: 'Your current editor is preserved. Keep it or explicitly discard it to open another message.',
    kept: 'Draft kept. Sending requires a fresh review.',
    review: 'Review this exact message',
    abandoned: 'Previous prepared draft archived as abandoned. The newer draft is retained.',
    confirming: 'Confirmation is in progress. Do not send again.',
    sent: 'Sent.',
    unknownOutcome: 'Unknown outcome',
    durabilityUncertain: ' · durability uncertain',
    doNotRetry: '. Do not retry. Check the Sent folder manually.',
    closed: 'This operation already has an effect outcome. Do not retry. Check the Sent folder manually.',
    ambiguous: 'Message outcome is unknown. Check outgoing history before taking any further action.',
    failed: 'This action could not be completed. Your authored input is preserved.',
    journalFull: 'Outgoing history is full. Abandon kept drafts you no longer need, then try again.',
    authority: 'Mail authority changed. Review again before sending; your input is preserved.',
    legacyAdded: 'Earlier drafts were added to this profile. Their saved accounts remain unverified.',
    legacyFailed: 'Earlier drafts could not be opened. Other saved drafts and message outcomes remain available.',
    reviewSaved: 'Review this saved draft again before sending.',
    downloadReady: 'Download ready.',
    stale: 'reattach after connection change',
    noContext: 'Outgoing mail is not available for the current mail view.',
    tooManyFiles: 'At most 16 attachments can be added.',
    fileTooLarge: 'Each attachment can be at most 5 MB.',
    filesTooLarge: 'Attachments together can be at most 16 MB.',
  });

  // The history's words for an operation's state and for the reason of an unknown outcome.
  const STATE_WORDS = Object.freeze({
    PREPARED: 'Prepared, not sent',
    SENDING: 'Sending',
    SENT: 'Sent',
    UNKNOWN: 'Unknown outcome',
    ABANDONED: 'Abandoned',
  });
  const REASON_WORDS = Object.freeze({
    TRANSPORT_AMBIGUOUS: 'The provider gave no clear answer. The message may have been sent.',
    TRANSPORT_PANIC: 'Sending stopped on an internal fault. The message may have been sent.',
    INTERRUPTED: 'The app stopped while sending. The message may have been sent.',
    AUTHORITY_WITHDRAWN: 'Mail access changed before sending. The message was not handed to the provider.',
    INVALID_PROVIDER_RECEIPT: "The provider's answer could not be checked. The message may have been sent.",
    PERSISTENCE_UNCERTAIN: 'The outcome could not be recorded for certain. The message may have been sent.',
  });
  const KIND_WORDS = Object.freeze({ COMPOSE: 'New message', REPLY: 'Reply', FORWARD: 'Forward' });

  // The history's rows newest first: the journal lists them in no order of time.
  const byTime = (rows) =>
    [...rows].sort((a, b) => b.created_at - a.created_at || (a.operation_id < b.operation_id ? -1 : a.operation_id > b.operation_id ? 1 : 0));

  class Held extends Error {
    constructor() {
      super(HELD);
      this.name = 'OutgoingHeld';
    }
  }
  const hold = (ok) => {
    if (!ok) throw new Held();
  };

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const chars = (text) => Array.from(text).length;
  const utf8Bytes = (text) => new TextEncoder().encode(text);
  const textUpTo = (value, most) => typeof value === 'string' && chars(value) <= most;
  const isHex64 = (value) => typeof value === 'string' && HEX64.test(value);
  const isCount = (value, most) => Number.isInteger(value) && value >= 0 && value <= most;
  const isTime = (value) => Number.isInteger(value) && value >= 0;
  const cut = (text, most) => Array.from(text).slice(0, most).join('');
  const sameList = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((item, i) => item === b[i]);
  const exactKeys = (object, keys) => {
    hold(isObject(object));
    const names = Object.keys(object);
    hold(names.length === keys.length && keys.every((key) => has(object, key)));
  };

  // ---- Addresses and the authored draft

  function isAddress(value) {
    if (typeof value !== 'string' || value.length === 0 || chars(value) > MOST_ADDRESS_CHARS) return false;
    const at = value.lastIndexOf('@');
    if (at <= 0 || value.indexOf('@') !== at) return false;
    const local = value.slice(0, at);
    const domain = value.slice(at + 1);
    if (!LOCAL_PART.test(local) || local.startsWith('.') || local.includes('..')) return false;
    return DOMAIN.test(domain);
  }

  const splitRecipients = (text) =>
    String(text)
      .split(/[,\r\n]/)
      .map((part) => part.trim())
      .filter((part) => part !== '');

  // The three lists as the editor holds them: every address valid, each list and all
  // together within their limits, none twice (case-insensitively), at least one.
  function recipientsOf(editor) {
    const lists = { to: splitRecipients(editor.to), cc: splitRecipients(editor.cc), bcc: splitRecipients(editor.bcc) };
    const all = [...lists.to, ...lists.cc, ...lists.bcc];
    hold(all.length > 0 && all.length <= MOST_ALL_ADDRESSES);
    for (const list of Object.values(lists)) hold(list.length <= MOST_LIST_ADDRESSES);
    hold(all.every(isAddress));
    hold(new Set(all.map((address) => address.toLowerCase())).size === all.length);
    return lists;
  }

  function defaultSubject(kind, subject) {
    const original = typeof subject === 'string' ? subject : '';
    let full = original;
    if (kind === 'REPLY' && !REPLY_PREFIX.test(original)) full = `Re: ${original}`;
    if (kind === 'FORWARD' && !FORWARD_PREFIX.test(original)) full = `Fwd: ${original}`;
    const shortened = chars(full) > MOST_SUBJECT_CHARS;
    return { subject: shortened ? cut(full, MOST_SUBJECT_CHARS) : full, shortened };
  }

  const forwardSuffix = (source) => `${FORWARD_MARK}From: ${source.sender}\r\nSubject: ${source.subject}\r\n\r\n${source.text}`;

  // The authored draft of an editor, or Held when it cannot be prepared.
  function authoredDraft(editor) {
    hold(isObject(editor) && KINDS.includes(editor.kind));
    const lists = recipientsOf(editor);
    hold(typeof editor.subject === 'string' && chars(editor.subject) <= MOST_SUBJECT_CHARS);
    hold(typeof editor.body === 'string' && editor.body.trim() !== '' && chars(editor.body) <= MOST_BODY_CHARS);
    hold(!CONTROL_BUT_LINES.test(editor.body));
    const files = Array.isArray(editor.attachments) ? editor.attachments : [];
    hold(files.length <= MOST_FILES && files.every((file) => !file.stale && BLOB_ID.test(file.blob_id)));
    const ids = files.map((file) => file.blob_id);
    hold(new Set(ids).size === ids.length);
    return { kind: editor.kind, ...lists, subject: editor.subject, body: editor.body, blob_ids: ids };
  }

  // ---- Requests

  // A request with exactly the action's members; anything else is a fault of the caller.
  function request(action, members = {}) {
    const shape = ACTIONS[action];
    hold(shape !== undefined && isObject(members));
    const names = Object.keys(members);
    hold(shape.request.every((key) => has(members, key)));
    hold(names.every((key) => shape.request.includes(key) || shape.optional.includes(key)));
    hold(shape.optional.filter((key) => has(members, key)).length <= 1);
    return { action, ...members };
  }

  // ---- Answers

  function envelopeChecked(answer, asked) {
    hold(isObject(answer) && isObject(asked));
    const shape = ACTIONS[asked.action];
    hold(shape !== undefined);
    const keys = [...ENVELOPE, ...(shape.local ? LOCAL_FLAGS : []), ...shape.answer];
    exactKeys(answer, keys);
    hold(answer.schema === SCHEMA && answer.ok === true && answer.source === LOCAL_GMAIL && answer.action === asked.action);
    hold(typeof answer.delivery_available === 'boolean');
    if (shape.local) {
      hold(answer.owner_local === true && answer.historical_source === true && answer.source_current_verified === false);
      hold(answer.owner_local_drafts_available === true && answer.delivery_available === false);
    }
    return answer;
  }

  function receiptChecked(receipt, operationId) {
    exactKeys(receipt, ['operation_id', 'state', 'provider_message_id', 'provider_thread_id', 'reason', 'durable']);
    hold(typeof receipt.operation_id === 'string' && OPERATION_ID.test(receipt.operation_id));
    if (operationId !== undefined) hold(receipt.operation_id === operationId);
    hold(STATES.includes(receipt.state) && typeof receipt.durable === 'boolean');
    const ids = [receipt.provider_message_id, receipt.provider_thread_id];
    const bothNull = ids.every((id) => id === null);
    hold(bothNull || ids.every((id) => typeof id === 'string' && PROVIDER_ID.test(id)));
    if (receipt.state === 'UNKNOWN') hold(REASONS.includes(receipt.reason));
    else hold(receipt.reason === null);
    if (receipt.state === 'SENT') hold(!bothNull && receipt.durable === true);
    if (['PREPARED', 'SENDING', 'ABANDONED'].includes(receipt.state)) hold(bothNull);
    return receipt;
  }

  function attachmentPreviewChecked(part, mostBytes) {
    exactKeys(part, ['id', 'filename', 'media_type', 'size', 'sha256']);
    hold(BLOB_ID.test(part.id) && fileNameOk(part.filename) && mimeOk(part.media_type));
    hold(isCount(part.size, mostBytes) && isHex64(part.sha256));
  }

  function previewChecked(preview, { stored = false } = {}) {
    exactKeys(preview, ['kind', 'from', 'to', 'cc', 'bcc', 'subject', 'body', 'attachments']);
    hold(KINDS.includes(preview.kind) && isAddress(preview.from));
    for (const list of [preview.to, preview.cc, preview.bcc]) hold(Array.isArray(list) && list.length <= MOST_LIST_ADDRESSES && list.every(isAddress));
    hold(textUpTo(preview.subject, MOST_SUBJECT_CHARS));
    hold(textUpTo(preview.body, MOST_PREVIEW_BODY_CHARS) && utf8Bytes(preview.body).length <= MOST_PREVIEW_BODY_BYTES);
    hold(Array.isArray(preview.attachments) && preview.attachments.length <= MOST_FILES);
    for (const part of preview.attachments) attachmentPreviewChecked(part, stored ? MOST_STORED_FILE_BYTES : MOST_FILE_BYTES);
    const ids = preview.attachments.map((part) => part.id);
    hold(new Set(ids).size === ids.length);
    hold(preview.attachments.reduce((sum, part) => sum + part.size, 0) <= MOST_ALL_FILE_BYTES);
    return preview;
  }

  // Whether a preview is exactly the authored draft: `from` the account's address, the
  // body the authored body plus the forward suffix, the attachments the editor's blobs in
  // order with their names, types, sizes and digests.
  function previewMatches(preview, draft, { from, suffix = '', blobs = [] }) {
    if (!isObject(preview) || !isObject(draft)) return false;
    if (preview.kind !== draft.kind || preview.from !== from || preview.subject !== draft.subject) return false;
    if (!sameList(preview.to, draft.to) || !sameList(preview.cc, draft.cc) || !sameList(preview.bcc, draft.bcc)) return false;
    if (preview.body !== draft.body + suffix) return false;
    if (!Array.isArray(preview.attachments) || preview.attachments.length !== blobs.length) return false;
    return blobs.every((blob, i) => {
      const part = preview.attachments[i];
      return (
        isObject(part) &&
        part.id === blob.blob_id &&
        part.filename === blob.filename &&
        part.media_type === blob.mime_type &&
        part.size === blob.size &&
        part.sha256 === blob.sha256
      );
    });
  }

  // The prepare answer for `asked` in the editor's `expected` terms ({from, suffix,
  // blobs, previous}); `nowMs` the page clock.
  function prepareChecked(answer, asked, expected, nowMs) {
    envelopeChecked(answer, asked);
    hold(answer.delivery_available === true && answer.requires_confirmation === true);
    hold(answer.account_id === asked.account_id && answer.generation === asked.generation);
    hold(typeof answer.operation_id === 'string' && OPERATION_ID.test(answer.operation_id));
    if (has(asked, 'resume_operation_id')) hold(answer.operation_id !== asked.resume_operation_id);
    for (const earlier of [].concat(expected.previous || [])) hold(answer.operation_id !== earlier);
    hold(isHex64(answer.preview_sha256) && isHex64(answer.confirm_token));
    const now = nowMs / MS_PER_SECOND;
    hold(isTime(answer.expires_at) && answer.expires_at > now && answer.expires_at <= now + MOST_EXPIRY_AHEAD_SECONDS);
    previewChecked(answer.preview);
    hold(previewMatches(answer.preview, asked.draft, expected));
    return answer;
  }

  function confirmChecked(answer, asked) {
    envelopeChecked(answer, asked);
    hold(answer.account_id === asked.account_id && answer.retry_available === false);
    receiptChecked(answer.receipt, asked.operation_id);
    hold(answer.receipt.state === 'SENT' || answer.receipt.state === 'UNKNOWN');
    return answer.receipt;
  }

  function abandonChecked(answer, asked) {
    envelopeChecked(answer, asked);
    hold(answer.account_id === asked.account_id && answer.retry_available === false);
    receiptChecked(answer.receipt, asked.operation_id);
    hold(answer.receipt.state === 'ABANDONED');
    return answer.receipt;
  }

  const fileNameOk = (name) =>
    typeof name === 'string' && utf8Bytes(name).length <= MOST_FILE_NAME_BYTES && contractOf().isSafeFileName(name);
  const mimeOk = (type) => typeof type === 'string' && chars(type) <= MOST_MIME_CHARS && MIME_TYPE.test(type);

  function contractOf() {
    const contract = root.SelkaPostwellContract;
    hold(contract && typeof contract.isSafeFileName === 'function');
    return contract;
  }

  // The staged blob must be the file as sent ({filename, mime_type, size, sha256}) under
  // an id the editor does not hold yet.
  function blobChecked(answer, asked, expected, held = []) {
    envelopeChecked(answer, asked);
    hold(answer.account_id === asked.account_id && answer.generation === asked.generation);
    const blob = answer.blob;
    exactKeys(blob, ['blob_id', 'filename', 'mime_type', 'size', 'sha256']);
    hold(BLOB_ID.test(blob.blob_id) && !held.includes(blob.blob_id));
    hold(fileNameOk(blob.filename) && mimeOk(blob.mime_type) && isCount(blob.size, MOST_FILE_BYTES) && isHex64(blob.sha256));
    for (const key of ['filename', 'mime_type', 'size', 'sha256']) if (expected[key] !== undefined) hold(blob[key] === expected[key]);
    return blob;
  }

  function statusChecked(answer, asked) {
    envelopeChecked(answer, asked);
    hold(Array.isArray(answer.operations) && answer.operations.length <= MOST_OPERATIONS);
    for (const row of answer.operations) {
      exactKeys(row, [
        'account_id',
        'account_address',
        'connected_at',
        'kind',
        'created_at',
        'operation_id',
        'state',
        'provider_message_id',
        'provider_thread_id',
        'reason',
        'durable',
        'retry_available',
      ]);
      hold(ACCOUNT_ID.test(row.account_id) && isAddress(row.account_address) && isTime(row.connected_at));
      hold(KINDS.includes(row.kind) && isTime(row.created_at) && row.retry_available === false);
      const { account_id, account_address, connected_at, kind, created_at, retry_available, ...receipt } = row;
      receiptChecked(receipt);
    }
    return answer.operations;
  }

  // A saved draft: its preview agrees with its authored draft, and the body is the
  // authored body, or for a forward the authored body followed by the forward mark.
  function savedDraftChecked(row) {
    exactKeys(row, ['operation_id', 'account', 'authored', 'preview', 'source', 'preview_sha256', 'expires_at', 'requires_fresh_review']);
    hold(OPERATION_ID.test(row.operation_id) && isHex64(row.preview_sha256) && isTime(row.expires_at) && row.requires_fresh_review === true);
    exactKeys(row.account, ['id', 'address', 'connected_at', 'generation']);
    hold(ACCOUNT_ID.test(row.account.id) && isAddress(row.account.address) && isTime(row.account.connected_at) && isHex64(row.account.generation));
    const authored = row.authored;
    exactKeys(authored, ['kind', 'to', 'cc', 'bcc', 'subject', 'body', 'blob_ids']);
    hold(textUpTo(authored.body, MOST_BODY_CHARS) && Array.isArray(authored.blob_ids) && authored.blob_ids.length <= MOST_FILES);
    const preview = previewChecked(row.preview, { stored: true });
    hold(preview.kind === authored.kind && preview.subject === authored.subject && preview.from === row.account.address);
    hold(sameList(preview.to, authored.to) && sameList(preview.cc, authored.cc) && sameList(preview.bcc, authored.bcc));
    hold(sameList(preview.attachments.map((part) => part.id), authored.blob_ids));
    if (authored.kind === 'FORWARD') hold(preview.body.startsWith(authored.body + FORWARD_MARK));
    else hold(preview.body === authored.body);
    if (authored.kind === 'COMPOSE') hold(row.source === null);
    else {
      exactKeys(row.source, ['id', 'source_revision', 'sender', 'reply_to', 'subject']);
      hold(MAIL_ID.test(row.source.id) && isHex64(row.source.source_revision));
      hold(['sender', 'reply_to', 'subject'].every((key) => typeof row.source[key] === 'string'));
    }
    return row;
  }

  function legacyDraftChecked(row) {
    exactKeys(row, [
      'draft_id',
      'account_id',
      'account_address',
      'subject',
      'text',
      'recipient',
      'state',
      'historical_source',
      'source_current_verified',
      'requires_fresh_review',
      'delivery_available',
    ]);
    hold(LEGACY_ID.test(row.draft_id) && typeof row.account_id === 'string' && typeof row.account_address === 'string');
    hold(typeof row.subject === 'string' && typeof row.text === 'string' && row.text.trim() !== '' && typeof row.recipient === 'string');
    hold(row.state === 'HISTORICAL_LOCAL' && row.historical_source === true && row.source_current_verified === false);
    hold(row.requires_fresh_review === true && row.delivery_available === false);
    return row;
  }

  function draftsChecked(answer, asked) {
    envelopeChecked(answer, asked);
    const legacy = asked.action === 'outgoing_legacy_drafts';
    hold(Array.isArray(answer.drafts) && answer.drafts.length <= (legacy ? MOST_LEGACY_DRAFTS : MOST_SAVED_DRAFTS));
    const ids = answer.drafts.map((row) => (legacy ? legacyDraftChecked(row).draft_id : savedDraftChecked(row).operation_id));
    hold(new Set(ids).size === ids.length);
    return answer.drafts;
  }

  function draftChecked(answer, asked) {
    envelopeChecked(answer, asked);
    if (asked.action === 'outgoing_legacy_read') {
      legacyDraftChecked(answer.draft);
      hold(answer.draft.draft_id === asked.draft_id);
    } else {
      savedDraftChecked(answer.draft);
      hold(answer.draft.operation_id === asked.operation_id);
    }
    return answer.draft;
  }

  // An export: the name and type of its format, the bytes exactly `size` with the digest
  // checked by the caller, and a TEXT export equal to `text` as UTF-8.
  function exportChecked(answer, asked, text) {
    envelopeChecked(answer, asked);
    const format = EXPORTS[asked.format];
    const legacy = asked.action === 'outgoing_legacy_export';
    hold(format !== undefined && (legacy ? asked.format !== 'EML' : asked.format !== 'JSON'));
    const file = answer.export;
    exactKeys(file, ['filename', 'mime_type', 'size', 'sha256', 'data_base64']);
    const stem = legacy ? asked.draft_id : `draft-${asked.operation_id}`;
    hold(file.filename === stem + format.extension && file.mime_type === format.mime);
    hold(isCount(file.size, format.most) && isHex64(file.sha256));
    let bytes;
    try {
      bytes = contractOf().base64Bytes(file.data_base64, file.size);
    } catch {
      throw new Held();
    }
    if (asked.format === 'TEXT') {
      const expected = utf8Bytes(typeof text === 'string' ? text : '');
      hold(expected.length === bytes.length && expected.every((byte, i) => byte === bytes[i]));
    }
    return { filename: file.filename, mimeType: file.mime_type, sha256: file.sha256, bytes };
  }

  function recoveryChecked(answer, asked, nowMs) {
    envelopeChecked(answer, asked);
    const recovery = answer.recovery;
    exactKeys(recovery, ['count', 'handle', 'sha256', 'expires_at', 'confirm_token']);
    hold(Number.isInteger(recovery.count) && recovery.count >= 1 && recovery.count <= MOST_LEGACY_DRAFTS);
    hold(RECOVERY_HANDLE.test(recovery.handle) && isHex64(recovery.sha256) && isHex64(recovery.confirm_token));
    const now = nowMs / MS_PER_SECOND;
    hold(isTime(recovery.expires_at) && recovery.expires_at > now && recovery.expires_at <= now + MOST_EXPIRY_AHEAD_SECONDS);
    return recovery;
  }

  function importedChecked(answer, asked) {
    envelopeChecked(answer, asked);
    hold(answer.imported === true);
    return true;
  }

  // ---- Context and editors

  // The context as the mailbox view gives it: {generation, inventory, account}.
  function contextChecked(context) {
    hold(isObject(context) && isHex64(context.generation));
    hold(Array.isArray(context.inventory) && context.inventory.length <= MOST_ACCOUNTS);
    const ids = new Set();
    for (const entry of context.inventory) {
      hold(isObject(entry) && ACCOUNT_ID.test(entry.account_id) && isAddress(entry.address) && !ids.has(entry.account_id));
      ids.add(entry.account_id);
    }
    hold(context.account === null || context.account === undefined || ids.has(context.account));
    return context;
  }

  const accountIn = (context, id) => context.inventory.find((entry) => entry.account_id === id) || null;

  // A full message of the current context a reply or forward can start from.
  function sourceUsable(message, context, kind) {
    if (!isObject(message) || !MAIL_ID.test(message.id) || message.body_available !== true || message.content_kind !== FULL_TEXT) return false;
    if (typeof message.text !== 'string' || message.text.length > MOST_SOURCE_TEXT || utf8Bytes(message.text).length > MOST_SOURCE_TEXT) return false;
    if (!isHex64(message.source_revision) || accountIn(context, message.account_id) === null) return false;
    if (kind === 'REPLY') return message.reply_eligible === true && isAddress(message.recipient);
    return true;
  }

  // A new editor: COMPOSE takes the selected (or only) account, REPLY and FORWARD the
  // message's; a reply's recipient is its To, locked with Cc and Bcc.
  function newEditor(kind, context, message) {
    hold(KINDS.includes(kind));
    contextChecked(context);
    if (kind === 'COMPOSE') {
      // With no account chosen the first one starts; the owner picks another in From.
      const account = context.account || (context.inventory.length > 0 ? context.inventory[0].account_id : null);
      hold(account !== null);
      return { kind, account, to: '', cc: '', bcc: '', subject: '', body: '', attachments: [], source: null, locked: false, shortened: false };
    }
    hold(sourceUsable(message, context, kind));
    const { subject, shortened } = defaultSubject(kind, message.subject);
    return {
      kind,
      account: message.account_id,
      to: kind === 'REPLY' ? message.recipient : '',
      cc: '',
      bcc: '',
      subject,
      body: '',
      attachments: [],
      source: { id: message.id, source_revision: message.source_revision, sender: message.sender, subject: message.subject, text: message.text },
      locked: kind === 'REPLY',
      shortened,
    };
  }

  // The editor of a saved draft, when its account is still in the context.
  function editorFromSaved(row, context) {
    contextChecked(context);
    hold(accountIn(context, row.account.id) !== null);
    const authored = row.authored;
    const editor = {
      kind: authored.kind,
      account: row.account.id,
      to: authored.to.join(', '),
      cc: authored.cc.join(', '),
      bcc: authored.bcc.join(', '),
      subject: authored.subject,
      body: authored.body,
      attachments: row.preview.attachments.map((part) => ({
        blob_id: part.id,
        filename: part.filename,
        mime_type: part.media_type,
        size: part.size,
        sha256: part.sha256,
        stale: false,
        journaled: true,
      })),
      source: row.source,
      suffix: authored.kind === 'FORWARD' ? row.preview.body.slice(authored.body.length) : '',
      locked: authored.kind === 'REPLY',
      shortened: false,
      resume: row.operation_id,
    };
    editor.held = draftText(editor);
    return editor;
  }

  // The authored draft of an editor as text, to tell whether the prepared draft it
  // resumes (`held`) still holds exactly its words; null when it cannot be prepared.
  function draftText(editor) {
    try {
      return JSON.stringify(authoredDraft(editor));
    } catch {
      return null;
    }
  }

  // An editor that holds nothing the owner did: a blank one may be replaced, and keeps
  // nothing.
  function blankEditor(editor) {
    if (editor.resume || editor.attachments.length > 0) return false;
    const blank = (value) => String(value).trim() === '';
    const untouched = editor.kind === 'COMPOSE' ? blank(editor.to) && blank(editor.subject) : true;
    return untouched && blank(editor.cc) && blank(editor.bcc) && blank(editor.body);
  }

  // ---- The editor's unsent words
  //
  // What the owner typed in the editor and has not sent is kept on this computer (the
  // native side seals it) as a JSON text of this form, and put back into the editor at
  // the next start. It holds the editor's words and what they answer, never a review:
  // sending always takes a fresh one. The source's own text is not kept; a forward keeps
  // the part it appends instead. Staged files live only as long as the process, so a
  // file comes back usable only when the prepared draft the editor resumes holds it.
  const KEPT_MEMBERS = Object.freeze(['kind', 'account', 'to', 'cc', 'bcc', 'subject', 'body', 'source', 'suffix', 'resume', 'previous', 'attachments']);
  const KEPT_SOURCE = Object.freeze(['id', 'source_revision', 'sender', 'subject']);
  const KEPT_FILE = Object.freeze(['blob_id', 'filename', 'mime_type', 'size', 'sha256', 'journaled']);

  // The kept form of an editor and the earlier prepared operations it has to abandon,
  // or null when it holds nothing to keep: blank, or its words exactly those of the
  // prepared draft it resumes, which the saved drafts hold already.
  function keptForm(editor, previous) {
    if (!isObject(editor) || blankEditor(editor)) return null;
    if (editor.resume && typeof editor.held === 'string' && editor.held === draftText(editor)) return null;
    const source = editor.source ? { id: editor.source.id, source_revision: editor.source.source_revision, sender: editor.source.sender, subject: editor.source.subject } : null;
    let suffix = '';
    if (editor.kind === 'FORWARD') suffix = editor.suffix !== undefined ? editor.suffix : forwardSuffix(editor.source);
    return {
      kind: editor.kind,
      account: editor.account,
      to: editor.to,
      cc: editor.cc,
      bcc: editor.bcc,
      subject: editor.subject,
      body: editor.body,
      source,
      suffix,
      resume: editor.resume || null,
      previous: [...previous],
      attachments: editor.attachments.map((part) => ({
        blob_id: part.blob_id,
        filename: part.filename,
        mime_type: part.mime_type,
        size: part.size,
        sha256: part.sha256,
        journaled: part.journaled === true,
      })),
    };
  }

  // The editor of a kept form, when its account is still in the context; Held for a
  // form this page did not write.
  function editorFromKept(form, context) {
    contextChecked(context);
    exactKeys(form, KEPT_MEMBERS);
    hold(KINDS.includes(form.kind) && accountIn(context, form.account) !== null);
    hold(['to', 'cc', 'bcc'].every((key) => typeof form[key] === 'string'));
    hold(textUpTo(form.subject, MOST_SUBJECT_CHARS) && textUpTo(form.body, MOST_BODY_CHARS));
    if (form.kind === 'COMPOSE') hold(form.source === null);
    else {
      exactKeys(form.source, KEPT_SOURCE);
      hold(MAIL_ID.test(form.source.id) && isHex64(form.source.source_revision));
      hold(typeof form.source.sender === 'string' && typeof form.source.subject === 'string');
    }
    hold(form.kind === 'FORWARD' ? textUpTo(form.suffix, MOST_PREVIEW_BODY_CHARS) : form.suffix === '');
    hold(form.resume === null || (typeof form.resume === 'string' && OPERATION_ID.test(form.resume)));
    hold(Array.isArray(form.previous) && form.previous.length <= MOST_OPERATIONS);
    hold(form.previous.every((id) => typeof id === 'string' && OPERATION_ID.test(id)) && new Set(form.previous).size === form.previous.length);
    hold(Array.isArray(form.attachments) && form.attachments.length <= MOST_FILES);
    const attachments = form.attachments.map((part) => {
      exactKeys(part, KEPT_FILE);
      hold(typeof part.blob_id === 'string' && BLOB_ID.test(part.blob_id) && fileNameOk(part.filename) && mimeOk(part.mime_type));
      hold(isCount(part.size, MOST_STORED_FILE_BYTES) && isHex64(part.sha256) && typeof part.journaled === 'boolean');
      return { ...part, stale: !(part.journaled && form.resume !== null) };
    });
    return {
      kind: form.kind,
      account: form.account,
      to: form.to,
      cc: form.cc,
      bcc: form.bcc,
      subject: form.subject,
      body: form.body,
      attachments,
      source: form.source === null ? null : { ...form.source },
      suffix: form.suffix,
      locked: form.kind === 'REPLY',
      shortened: false,
      resume: form.resume === null ? undefined : form.resume,
    };
  }

  // What the preview of an editor's draft must be.
  function expectedOf(editor, context) {
    const account = accountIn(context, editor.account);
    hold(account !== null);
    let suffix = '';
    if (editor.kind === 'FORWARD') suffix = editor.suffix !== undefined ? editor.suffix : forwardSuffix(editor.source);
    return { from: account.address, suffix, blobs: editor.attachments };
  }

  // The prepare request of an editor: resuming the operation it last prepared, else
  // naming its source message.
  function prepareRequest(editor, context, draft) {
    const members = { account_id: editor.account, generation: context.generation, draft };
    if (editor.resume) members.resume_operation_id = editor.resume;
    else if (editor.source) members.source = { id: editor.source.id, source_revision: editor.source.source_revision };
    return request('outgoing_prepare', members);
  }

  // Local files may join the editor only within the limits; `null` when they fit, else
  // the sentence that says why not.
  function filesRefusal(held, sizes) {
    if (held.length + sizes.length > MOST_FILES) return TEXT.tooManyFiles;
    if (sizes.some((size) => size > MOST_FILE_BYTES)) return TEXT.fileTooLarge;
    const total = [...held.map((file) => file.size), ...sizes].reduce((sum, size) => sum + size, 0);
    if (total > MOST_ALL_FILE_BYTES) return TEXT.filesTooLarge;
    return null;
  }

  // The sentence of a confirmation's receipt.
  function outcomeSentence(receipt) {
    if (receipt.state === 'SENT') return TEXT.sent;
    return TEXT.unknownOutcome + (receipt.durable === false ? TEXT.durabilityUncertain : '') + TEXT.doNotRetry;
  }

  const sizeLabel = (size) => root.SelkaPostwell.sizeLabel(size);

  // ---- The view --------------------------------------------------------------------

  class Failure extends Error {
    constructor(code) {
      super(code || 'outgoing failed');
      this.code = code || '';
    }
  }
  const STALE = Object.freeze({ stale: true });

  function codeOf(value) {
    if (typeof value === 'string') return value;
    if (isObject(value)) {
      for (const key of ['code', 'error', 'message']) if (typeof value[key] === 'string') return value[key];
    }
    return '';
  }

  function toBase64(bytes) {
    const CHUNK = 32768;
    let binary = '';
    for (let i = 0; i < bytes.length; i += CHUNK) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    return root.btoa(binary);
  }

  async function sha256Hex(bytes) {
    const subtle = root.crypto && root.crypto.subtle;
    hold(subtle);
    const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
    return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // The words are kept a short while after the owner's last change, at once when the
  // editor is discarded or its message starts to leave (then nothing is kept), and as the
  // window closes: the window asks `atClose`. Every keep carries a revision that only
  // grows, so the native side never keeps older words over newer ones. The close is
  // answered only for an editor the owner changed: what is kept stands for any other (the
  // words put back unchanged, an editor not yet typed in, one dropped with the owner's
  // access), so a close never wipes what the last start kept.
  const KEEP_DELAY_MS = 600;
  const unsent = { revision: 0, live: null };

  function nextUnsentRevision() {
    unsent.revision = Math.max(Date.now(), unsent.revision + 1);
    return unsent.revision;
  }

  function atClose() {
    if (unsent.live === null || !unsent.live.acted) return '';
    return JSON.stringify({ text: unsent.live.keptText(), revision: nextUnsentRevision() });
  }

  // What was kept at the last run: {form}, `form` null when nothing (readable) was kept
  // or the read failed.
  async function readKept(invoke) {
    try {
      const reply = await invoke('outgoing_text', {});
      const text = isObject(reply) && reply.ok === true && typeof reply.text === 'string' ? reply.text : '';
      return { form: text === '' ? null : JSON.parse(text) };
    } catch {
      return { form: null };
    }
  }

  // Puts the kept words back: into the open editor when it is blank, else into a new one.
  // `optionsNow` answers the options of `open` at the time. Answers the editor that
  // holds them, or null.
  async function restore(invoke, optionsNow) {
    if (typeof invoke !== 'function' || typeof optionsNow !== 'function') return null;
    const kept = await readKept(invoke);
    if (kept.form === null) return null;
    // The options as they stand once the read answered: null when the mail area no
    // longer offers outgoing mail.
    const given = optionsNow();
    if (!isObject(given)) return null;
    const current = given.current;
    if (current && typeof current.restore === 'function' && !current.disposed()) return current.restore(kept.form) ? current : null;
    const made = create({ ...given, kept: kept.form }, 'KEPT');
    return made.disposed() ? null : made;
  }

  // Opens the editor for `kind` ("COMPOSE", "REPLY", "FORWARD") or the history
  // ("HISTORY"). `context` is a function answering the current context or null. An open
  // editor (`current`) holding another message's input is kept, with a notice.
  function open(options) {
    const given = isObject(options) ? options : {};
    const kind = given.kind || 'REPLY';
    const current = given.current;
    if (current && typeof current.reopen === 'function' && !current.disposed()) {
      current.reopen(kind, given.message || null);
      return current;
    }
    return create(given, kind);
  }

  function create(given, kind) {
    const doc = given.document || root.document;
    const invoke = typeof given.invoke === 'function' ? given.invoke : null;
    const now = typeof given.now === 'function' ? given.now : () => Date.now();
    const setTimer = typeof given.setTimeout === 'function' ? given.setTimeout : (f, ms) => root.setTimeout(f, ms);
    const clearTimer = typeof given.clearTimeout === 'function' ? given.clearTimeout : (id) => root.clearTimeout(id);
    const snapshot = isObject(given.context) ? { ...given.context } : null;
    const contextNow = () => {
      const raw = typeof given.context === 'function' ? given.context() : snapshot;
      if (!raw) return null;
      try {
        return contextChecked({ account: null, ...raw });
      } catch {
        return null;
      }
    };
    const onClose = typeof given.onClose === 'function' ? given.onClose : () => {};

    const state = {
      epoch: 0,
      busy: false,
      editor: null,
      hidden: false,
      statusAccepted: false,
      review: null, // {asked, answer, epoch}
      previous: [], // the earlier prepared operations of this editor, to abandon
      confirmStarted: false,
      outcome: null,
      notice: '',
      error: '',
      history: null, // {operations, drafts, legacy, legacyState, recovery}
      saved: null, // a saved or earlier draft shown read-only: {row, legacy}
      showHistory: kind === 'HISTORY',
    };
    let disposed = false;
    let expiryTimer = null;
    const timers = new Set();
    const downloads = new Map();

    const element = doc.createElement('section');
    element.className = 'postwell-outgoing';
    element.setAttribute('aria-label', TEXT.title);

    function call(req) {
      return new Promise((resolve, reject) => {
        if (!invoke) {
          reject(new Failure('POSTWELL_NATIVE_UNAVAILABLE'));
          return;
        }
        const timer = setTimer(() => {
          timers.delete(timer);
          reject(new Failure('outgoing timed out'));
        }, CALL_TIMEOUT_MS);
        timers.add(timer);
        const settle = (done) => (value) => {
          clearTimer(timer);
          timers.delete(timer);
          done(value);
        };
        Promise.resolve()
          .then(() => invoke(COMMAND, { request: req }))
          .then(
            settle((answer) => (isObject(answer) && answer.ok === false ? reject(new Failure(codeOf(answer))) : resolve(answer))),
            settle((refusal) => reject(new Failure(codeOf(refusal)))),
          );
      });
    }

    // One request at a time; an answer arriving after the epoch moved is dropped.
    async function run(work) {
      if (state.busy || disposed) return false;
      state.busy = true;
      const epoch = state.epoch;
      const ask = async (req) => {
        try {
          const answer = await call(req);
          if (epoch !== state.epoch || disposed) throw STALE;
          return answer;
        } catch (error) {
          if (error === STALE || epoch !== state.epoch || disposed) throw STALE;
          throw error;
        }
      };
      render();
      try {
        await work(ask);
        return true;
      } catch (error) {
        if (error !== STALE) failed(error);
        return false;
      } finally {
        state.busy = false;
        render();
      }
    }

    function failed(error) {
      const code = error instanceof Failure ? error.code : '';
      if (code === HIDDEN || OWNER_LOSS.includes(code)) {
        const reason = code === HIDDEN ? 'hidden' : 'owner';
        ownerLost(reason);
        // The mail area learns it too: nothing it shows may be trusted either.
        if (typeof given.onOwnerLoss === 'function') given.onOwnerLoss(reason);
        return;
      }
      state.notice = '';
      state.error = code === JOURNAL_FULL ? TEXT.journalFull : TEXT.failed;
    }

    // ---- Invalidation

    function invalidate() {
      state.epoch += 1;
      state.busy = false;
      state.review = null;
      if (state.history) state.history.recovery = null;
      clearExpiry();
      for (const address of Array.from(downloads.keys())) release(address);
      // A confirmation under way still runs to its answer: the owner keeps being told so.
      state.notice = confirming() ? TEXT.confirming : '';
      state.error = TEXT.authority;
    }

    // The mailbox view or this view saw the owner's access go: everything shown goes;
    // a hidden window keeps the typed editor for later, a definitive loss drops it.
    function ownerLost(reason) {
      // What was typed last is kept before the editor may go.
      if (keepTimer !== null && state.editor !== null) keepNow();
      invalidate();
      state.history = null;
      state.saved = null;
      state.statusAccepted = false;
      state.hidden = true;
      if (reason !== 'hidden') {
        state.editor = null;
        state.outcome = null;
        dispose();
        return;
      }
      render();
    }

    function recheck() {
      if (disposed) return;
      const context = contextNow();
      if (state.review && !confirming() && (context === null || context.generation !== state.review.asked.generation)) {
        state.review = null;
        clearExpiry();
        state.notice = '';
        state.error = TEXT.authority;
      }
      if (state.hidden && context !== null) {
        state.hidden = false;
        ensureStatus();
      }
      render();
    }

    const onGmailChanged = () => {
      invalidate();
      render();
    };
    const onVisibility = () => {
      if (doc.visibilityState === 'hidden') ownerLost('hidden');
      else recheck();
    };
    doc.addEventListener('selka:gmail-changed', onGmailChanged);
    doc.addEventListener('visibilitychange', onVisibility);

    // ---- Opening

    function start(kindAsked, message) {
      if (kindAsked === 'HISTORY') {
        state.showHistory = true;
        loadHistory();
        return;
      }
      const context = contextNow();
      if (context === null) {
        state.error = TEXT.noContext;
        render();
        return;
      }
      try {
        state.editor = newEditor(kindAsked, context, message);
      } catch {
        state.error = TEXT.failed;
        render();
        return;
      }
      Object.assign(state, { review: null, previous: [], confirmStarted: false, outcome: null, saved: null, error: '' });
      state.notice = state.editor.shortened ? TEXT.subjectShortened : '';
      ensureStatus();
      render();
    }

    function reopen(kindAsked, message) {
      if (kindAsked === 'HISTORY') {
        start(kindAsked, message);
        return;
      }
      const editor = typedEditor();
      const sameSource = editor && editor.source && message && editor.source.id === message.id && editor.kind === kindAsked;
      if (editor && !sameSource) {
        state.error = '';
        state.notice = TEXT.preserved;
        render();
        return;
      }
      if (!editor) start(kindAsked, message);
      else render();
    }

    // The open editor when it holds anything the owner did; a blank one may be replaced.
    function typedEditor() {
      const editor = state.editor;
      if (editor === null) return null;
      return state.outcome === null && blankEditor(editor) ? null : editor;
    }

    // ---- The unsent words

    let keepTimer = null;
    const keeper = {
      // Whether the owner changed this editor: only then does the close keep its words.
      acted: false,
      // The words to keep as they stand: none once the message has started to leave.
      keptText: () => {
        if (keepTimer !== null) clearTimer(keepTimer);
        keepTimer = null;
        const form = state.outcome === null && !state.confirmStarted ? keptForm(state.editor, state.previous) : null;
        return form === null ? '' : JSON.stringify(form);
      },
    };
    unsent.live = keeper;

    function keepNow() {
      keeper.acted = true;
      const text = keeper.keptText();
      const revision = nextUnsentRevision();
      if (invoke) Promise.resolve().then(() => invoke('keep_outgoing_text', { text, revision })).catch(() => {});
    }

    function keepSoon() {
      keeper.acted = true;
      if (keepTimer !== null) clearTimer(keepTimer);
      keepTimer = setTimer(() => {
        keepTimer = null;
        keepNow();
      }, KEEP_DELAY_MS);
    }

    // The words kept at the last run, put back into this editor when it holds nothing of
    // the owner's.
    function startKept(form) {
      if (typedEditor() !== null) return false;
      const context = contextNow();
      try {
        hold(context !== null);
        state.editor = editorFromKept(form, context);
      } catch {
        return false;
      }
      Object.assign(state, { review: null, previous: [...form.previous], confirmStarted: false, outcome: null, saved: null, error: '' });
      state.notice = TEXT.reviewSaved;
      ensureStatus();
      render();
      return true;
    }

    // While owner access is held an editor shows only after an accepted status read.
    function ensureStatus() {
      if (state.statusAccepted) return Promise.resolve(true);
      const asked = request('outgoing_status');
      return run(async (ask) => {
        const operations = statusChecked(await ask(asked), asked);
        state.statusAccepted = true;
        if (state.history) state.history.operations = operations;
      });
    }

    // The editor goes with its review and outcome; a blank new message takes its place.
    function discard() {
      if (state.busy) return;
      for (const address of Array.from(downloads.keys())) release(address);
      state.editor = null;
      Object.assign(state, { review: null, previous: [], confirmStarted: false, outcome: null, notice: '', error: '' });
      clearExpiry();
      start('COMPOSE', null);
      keepNow();
    }

    // ---- Prepare, review, send

    function prepare(purpose) {
      const editor = state.editor;
      if (editor === null || closedToChanges() || !state.statusAccepted) return Promise.resolve(false);
      const context = contextNow();
      let asked;
      let expected;
      try {
        hold(context !== null);
        const draft = authoredDraft(editor);
        expected = { ...expectedOf(editor, context), previous: state.previous };
        asked = prepareRequest(editor, context, draft);
      } catch {
        state.notice = '';
        state.error = TEXT.failed;
        render();
        return Promise.resolve(false);
      }
      return run(async (ask) => {
        const answer = prepareChecked(await ask(asked), asked, expected, now());
        // Every operation this editor prepared before stays PREPARED until it is abandoned:
        // all of them are remembered, not only the last, so none is left behind unsent.
        const earlier = editor.resume ? [...state.previous, editor.resume] : state.previous;
        state.previous = earlier.filter((id, at) => id !== answer.operation_id && earlier.indexOf(id) === at);
        editor.resume = answer.operation_id;
        editor.held = JSON.stringify(asked.draft);
        // The prepared draft holds these files now: resumed, it brings them back.
        editor.attachments = editor.attachments.map((part) => (asked.draft.blob_ids.includes(part.blob_id) ? { ...part, journaled: true } : part));
        keepNow();
        state.error = '';
        const unchanged = JSON.stringify(authoredDraft(editor)) === JSON.stringify(asked.draft);
        if (purpose === 'keep' || !unchanged) {
          // Typed on while the prepare ran: what was prepared is kept, not shown for sending.
          state.review = null;
          state.notice = TEXT.kept;
        } else {
          state.review = { asked, answer, epoch: state.epoch };
          state.notice = '';
          armExpiry(answer.expires_at);
        }
      });
    }

    function abandonPrevious() {
      if (state.previous.length === 0 || !state.editor) return Promise.resolve(false);
      return run(async (ask) => {
        await abandonEarlier(ask);
        keepSoon();
        state.error = '';
        state.notice = TEXT.abandoned;
      });
    }

    // Abandons the earlier prepared operations of this editor, one at a time. One that is
    // no longer prepared (abandoned or sent elsewhere meanwhile) has left the saved drafts
    // already and is let go.
    async function abandonEarlier(ask) {
      const editor = state.editor;
      while (state.previous.length > 0) {
        const asked = request('outgoing_abandon', { account_id: editor.account, operation_id: state.previous[0] });
        try {
          abandonChecked(await ask(asked), asked);
        } catch (error) {
          if (!(error instanceof Failure) || error.code !== NOT_PREPARED) throw error;
        }
        state.previous = state.previous.slice(1);
      }
    }

    function reviewSendable() {
      const review = state.review;
      if (!review || state.outcome !== null || state.confirmStarted || review.epoch !== state.epoch) return false;
      const context = contextNow();
      if (context === null || context.generation !== review.asked.generation) return false;
      if (accountIn(context, review.asked.account_id) === null || state.editor.account !== review.asked.account_id) return false;
      return now() / MS_PER_SECOND < review.answer.expires_at;
    }

    // Sent once: the first press marks the confirmation started before anything else.
    async function send() {
      if (!reviewSendable() || state.busy) {
        render();
        return false;
      }
      const review = state.review;
      // An earlier operation of this editor (a kept or recovered draft it was opened from)
      // holds the text that is about to leave: it is abandoned before the confirmation, so
      // it never stays in the saved drafts offered for another send. A failure to abandon
      // sends nothing; the owner may press Send again.
      if (state.previous.length > 0) {
        const ended = await run(abandonEarlier);
        if (!ended || state.review !== review || !reviewSendable()) {
          render();
          return false;
        }
      }
      state.confirmStarted = true;
      // The message is leaving: its words are no longer unsent.
      keepNow();
      const asked = request('outgoing_confirm', {
        account_id: review.asked.account_id,
        generation: review.asked.generation,
        operation_id: review.answer.operation_id,
        preview_sha256: review.answer.preview_sha256,
        confirm_token: review.answer.confirm_token,
      });
      state.busy = true;
      state.error = '';
      state.notice = TEXT.confirming;
      clearExpiry();
      render();
      let receipt;
      let sentence;
      try {
        receipt = confirmChecked(await call(asked), asked);
        sentence = outcomeSentence(receipt);
      } catch {
        receipt = { operation_id: review.answer.operation_id, state: 'UNKNOWN', reason: 'TRANSPORT_AMBIGUOUS', durable: false };
        sentence = TEXT.ambiguous;
      }
      if (disposed) return true;
      state.busy = false;
      state.outcome = { receipt, sentence };
      state.review = { ...review, done: true };
      state.notice = sentence;
      render();
      return true;
    }

    function armExpiry(expiresAt) {
      clearExpiry();
      const wait = Math.max(0, expiresAt * MS_PER_SECOND - now());
      expiryTimer = setTimer(() => {
        expiryTimer = null;
        render();
      }, wait);
    }

    function clearExpiry() {
      if (expiryTimer !== null) clearTimer(expiryTimer);
      expiryTimer = null;
    }

    // Once a confirmation started the editor changes no more, whatever its answer.
    const closedToChanges = () => state.outcome !== null || state.confirmStarted;
    const confirming = () => state.confirmStarted && state.outcome === null;

    // ---- Attachments

    async function addFiles(list) {
      const editor = state.editor;
      const files = Array.from(list || []);
      if (!editor || files.length === 0 || closedToChanges()) return false;
      const refusal = filesRefusal(editor.attachments, files.map((file) => file.size));
      if (refusal !== null) {
        state.notice = '';
        state.error = refusal;
        render();
        return false;
      }
      return run(async (ask) => {
        for (const file of files) {
          const bytes = new Uint8Array(await file.arrayBuffer());
          hold(bytes.length === file.size);
          const expected = { filename: file.name, mime_type: file.type || FALLBACK_MIME, size: bytes.length, sha256: await sha256Hex(bytes) };
          const context = contextNow();
          hold(context !== null);
          const asked = request('outgoing_blob', {
            account_id: editor.account,
            generation: context.generation,
            filename: expected.filename,
            mime_type: expected.mime_type,
            data_base64: toBase64(bytes),
          });
          const blob = blobChecked(await ask(asked), asked, expected, editor.attachments.map((part) => part.blob_id));
          editor.attachments = [...editor.attachments, { ...blob, stale: false }];
          state.review = null;
        }
        state.error = '';
        keepSoon();
      });
    }

    function importSource(part, message) {
      const editor = state.editor;
      const context = contextNow();
      if (!editor || !context || closedToChanges()) return Promise.resolve(false);
      const refusal = filesRefusal(editor.attachments, [part.size]);
      if (refusal !== null) {
        state.error = refusal;
        render();
        return Promise.resolve(false);
      }
      const asked = request('outgoing_blob_import', {
        account_id: editor.account,
        generation: context.generation,
        id: message.id,
        source_revision: message.source_revision,
        attachment_id: part.id,
        attachment_revision: part.source_revision,
      });
      const expected = { filename: part.filename, mime_type: part.mime_type, size: part.size };
      return run(async (ask) => {
        const blob = blobChecked(await ask(asked), asked, expected, editor.attachments.map((file) => file.blob_id));
        editor.attachments = [...editor.attachments, { ...blob, stale: false }];
        state.review = null;
        state.error = '';
        keepSoon();
      });
    }

    function removeAttachment(index) {
      const editor = state.editor;
      if (!editor || closedToChanges()) return;
      editor.attachments = editor.attachments.filter((_, i) => i !== index);
      state.review = null;
      keepSoon();
      render();
    }

    function chooseAccount(account) {
      const editor = state.editor;
      if (!editor || editor.kind !== 'COMPOSE' || editor.account === account || closedToChanges()) return;
      editor.account = account;
      editor.attachments = editor.attachments.map((part) => ({ ...part, stale: true }));
      editor.resume = undefined;
      state.review = null;
      keepSoon();
      render();
    }

    // ---- History

    function loadHistory() {
      const steps = [request('outgoing_status'), request('outgoing_drafts'), request('outgoing_legacy_drafts')];
      return run(async (ask) => {
        const operations = statusChecked(await ask(steps[0]), steps[0]);
        state.statusAccepted = true;
        const drafts = draftsChecked(await ask(steps[1]), steps[1]);
        state.history = { operations, drafts, legacy: [], legacyState: 'ok', recovery: null };
        await readLegacy(ask);
        state.error = '';
      });
    }

    async function readLegacy(ask) {
      const asked = request('outgoing_legacy_drafts');
      try {
        state.history.legacy = draftsChecked(await ask(asked), asked);
        state.history.legacyState = 'ok';
      } catch (error) {
        if (error === STALE) throw error;
        const code = error instanceof Failure ? error.code : '';
        if (code === HIDDEN || OWNER_LOSS.includes(code)) throw error;
        state.history.legacy = [];
        state.history.legacyState = code === LEGACY_IMPORT_REQUIRED ? 'import' : 'failed';
      }
    }

    function reviewImport() {
      const asked = request('outgoing_legacy_recovery_prepare');
      return run(async (ask) => {
        state.history.recovery = recoveryChecked(await ask(asked), asked, now());
        state.error = '';
      });
    }

    function confirmImport() {
      const recovery = state.history && state.history.recovery;
      if (!recovery || now() / MS_PER_SECOND >= recovery.expires_at) return Promise.resolve(false);
      const asked = request('outgoing_legacy_recovery_confirm', {
        handle: recovery.handle,
        sha256: recovery.sha256,
        confirm_token: recovery.confirm_token,
      });
      return run(async (ask) => {
        importedChecked(await ask(asked), asked);
        state.history.recovery = null;
        await readLegacy(ask);
        state.error = '';
        state.notice = TEXT.legacyAdded;
      });
    }

    function openSaved(id, legacy) {
      const asked = legacy ? request('outgoing_legacy_read', { draft_id: id }) : request('outgoing_draft_read', { operation_id: id });
      return run(async (ask) => {
        state.saved = { row: draftChecked(await ask(asked), asked), legacy };
        state.error = '';
      });
    }

    function editSaved() {
      const saved = state.saved;
      const context = contextNow();
      if (!saved || saved.legacy) return;
      if (typedEditor() !== null) {
        state.notice = TEXT.preserved;
        render();
        return;
      }
      try {
        hold(context !== null);
        state.editor = editorFromSaved(saved.row, context);
      } catch {
        state.error = TEXT.failed;
        render();
        return;
      }
      Object.assign(state, { saved: null, review: null, previous: [], confirmStarted: false, outcome: null, error: '', showHistory: false });
      state.notice = TEXT.reviewSaved;
      keepSoon();
      render();
    }

    function exportSaved(format) {
      const saved = state.saved;
      if (!saved) return Promise.resolve(false);
      const asked = saved.legacy
        ? request('outgoing_legacy_export', { draft_id: saved.row.draft_id, format })
        : request('outgoing_draft_export', { operation_id: saved.row.operation_id, format });
      const text = saved.legacy ? saved.row.text : saved.row.preview.body;
      return run(async (ask) => {
        const file = exportChecked(await ask(asked), asked, text);
        hold((await sha256Hex(file.bytes)) === file.sha256);
        handToDownloads(file);
        state.error = '';
        state.notice = TEXT.downloadReady;
      });
    }

    function handToDownloads(file) {
      const address = root.URL.createObjectURL(new root.Blob([file.bytes], { type: 'application/octet-stream' }));
      const anchor = doc.createElement('a');
      anchor.href = address;
      anchor.download = file.filename;
      anchor.hidden = true;
      element.append(anchor);
      anchor.click();
      anchor.remove();
      downloads.set(address, setTimer(() => release(address), RELEASE_AFTER_MS));
    }

    function release(address) {
      if (!downloads.has(address)) return;
      clearTimer(downloads.get(address));
      downloads.delete(address);
      root.URL.revokeObjectURL(address);
    }

    // ---- Drawing

    function el(tag, className, text, { skip = false } = {}) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      if (skip) node.setAttribute('data-i18n-skip', '');
      return node;
    }

    function button(label, onClick, { disabled = false, keep, className } = {}) {
      const node = el('button', className, label);
      node.type = 'button';
      node.disabled = disabled || state.busy;
      if (keep) node.dataset.keep = keep;
      node.addEventListener('click', () => onClick());
      return node;
    }

    function field(label, control) {
      const wrap = el('label', 'postwell-field');
      wrap.append(el('span', null, label), control);
      return wrap;
    }

    // A text control bound to one member of the editor; typing changes the editor only,
    // so the caret never moves under the owner.
    function bound(tag, key, { readOnly = false, most } = {}) {
      const editor = state.editor;
      const node = el(tag, `postwell-outgoing-${key}`, undefined, { skip: true });
      node.value = editor[key];
      node.readOnly = readOnly || closedToChanges();
      node.dataset.keep = `outgoing-${key}`;
      if (most) node.maxLength = most;
      node.addEventListener('input', () => {
        editor[key] = most ? cut(node.value, most) : node.value;
        keepSoon();
        if (state.review) {
          state.review = null;
          clearExpiry();
          render();
        }
      });
      return node;
    }

    function drawAttachments(editor) {
      const list = el('ul', 'postwell-outgoing-files');
      list.setAttribute('aria-label', 'Attachments');
      editor.attachments.forEach((part, index) => {
        const row = el('li');
        row.append(el('span', 'postwell-file', part.filename, { skip: true }), el('span', 'postwell-outgoing-size', sizeLabel(part.size), { skip: true }));
        if (part.stale) row.append(el('span', 'postwell-outgoing-stale', TEXT.stale));
        row.append(button('Remove', () => removeAttachment(index), { disabled: state.outcome !== null }));
        list.append(row);
      });
      return list;
    }

    function drawEditor() {
      const editor = state.editor;
      const context = contextNow();
      const form = el('form', 'postwell-outgoing-editor');
      form.addEventListener('submit', (event) => event.preventDefault());
      form.dataset.kind = editor.kind;
      const heading = { COMPOSE: 'New message', REPLY: 'Reply', FORWARD: 'Forward' }[editor.kind];
      form.append(el('h3', null, heading));
      const accounts = context ? context.inventory : [];
      if (editor.kind === 'COMPOSE' && accounts.length > 1) {
        const select = el('select', 'postwell-outgoing-from');
        select.dataset.keep = 'outgoing-from';
        select.disabled = state.busy || state.outcome !== null;
        for (const entry of accounts) {
          const option = el('option', null, entry.address, { skip: true });
          option.value = entry.account_id;
          option.selected = entry.account_id === editor.account;
          select.append(option);
        }
        select.addEventListener('change', () => chooseAccount(select.value));
        form.append(field('From', select));
      } else {
        const account = context ? accountIn(context, editor.account) : null;
        form.append(field('From', el('span', 'postwell-outgoing-from', account ? account.address : editor.account, { skip: true })));
      }
      form.append(
        field('To', bound('input', 'to', { readOnly: editor.locked })),
        field('Cc', bound('input', 'cc', { readOnly: editor.locked })),
        field('Bcc', bound('input', 'bcc', { readOnly: editor.locked })),
        field('Subject', bound('input', 'subject', { most: MOST_SUBJECT_CHARS })),
        field('Message', bound('textarea', 'body', { most: MOST_BODY_CHARS })),
        drawAttachments(editor),
      );
      if (!closedToChanges()) {
        const picker = el('input', 'postwell-outgoing-add');
        picker.type = 'file';
        picker.multiple = true;
        picker.disabled = state.busy;
        picker.addEventListener('change', () => {
          const chosen = Array.from(picker.files || []);
          picker.value = '';
          addFiles(chosen);
        });
        form.append(field('Add files', picker));
        const sourceFiles = sourceMessage && editor.source && sourceMessage.id === editor.source.id ? sourceMessage.attachments || [] : [];
        for (const part of sourceFiles) {
          const usable = part.read_available === true && part.size <= MOST_FILE_BYTES && fileNameOk(part.filename) && mimeOk(part.mime_type);
          if (!usable) continue;
          const row = el('p', 'postwell-outgoing-source-file');
          row.append(el('span', 'postwell-file', part.filename, { skip: true }), button('Include attachment', () => importSource(part, sourceMessage)));
          form.append(row);
        }
      }
      const actions = el('div', 'postwell-actions');
      const closed = closedToChanges() || !state.statusAccepted;
      actions.append(button('Keep draft', () => prepare('keep'), { disabled: closed, keep: 'outgoing-keep' }), button('Review message', () => prepare('review'), { disabled: closed, keep: 'outgoing-review' }));
      if (state.previous.length > 0 && !closedToChanges()) actions.append(button('Abandon previous prepared draft', abandonPrevious, { keep: 'outgoing-abandon' }));
      actions.append(button('Discard editor and start new message', discard, { keep: 'outgoing-discard', disabled: state.confirmStarted && state.outcome === null }));
      form.append(actions);
      if (state.review) form.append(drawReview());
      if (confirming()) {
        // Said where the owner pressed Send, not only in the feedback line at the top.
        const running = el('p', 'postwell-outgoing-sending', TEXT.confirming);
        running.setAttribute('role', 'status');
        form.append(running);
      }
      if (state.outcome) {
        const outcome = el('div', 'postwell-outgoing-outcome');
        outcome.dataset.state = state.outcome.receipt.state;
        outcome.append(el('p', 'postwell-outgoing-result', state.outcome.sentence), el('p', 'postwell-outgoing-closed', TEXT.closed));
        form.append(outcome);
      }
      return form;
    }

    function drawReview() {
      const { answer } = state.review;
      const preview = answer.preview;
      const box = el('div', 'postwell-outgoing-review');
      box.append(el('h4', null, TEXT.review));
      const facts = el('dl');
      const fact = (label, value) => facts.append(el('dt', null, label), el('dd', null, value, { skip: true }));
      fact('From', preview.from);
      fact('To', preview.to.join(', '));
      fact('Cc', preview.cc.join(', '));
      fact('Bcc', preview.bcc.join(', '));
      fact('Subject', preview.subject);
      box.append(facts, el('pre', 'postwell-outgoing-preview-body', preview.body, { skip: true }));
      const files = el('ul', 'postwell-outgoing-review-files');
      for (const part of preview.attachments) {
        const row = el('li');
        row.append(
          el('span', 'postwell-file', part.filename, { skip: true }),
          el('span', 'postwell-outgoing-size', sizeLabel(part.size), { skip: true }),
          el('span', 'postwell-outgoing-type', part.media_type, { skip: true }),
          el('code', 'postwell-outgoing-digest', `SHA256 ${part.sha256}`, { skip: true }),
        );
        files.append(row);
      }
      box.append(files);
      const go = button('Send this message', send, { disabled: !reviewSendable(), keep: 'outgoing-send', className: 'postwell-outgoing-send' });
      box.append(go);
      return box;
    }

    function drawHistory() {
      const history = state.history;
      const box = el('div', 'postwell-outgoing-history');
      box.append(el('h3', null, 'Message outcomes'));
      const outcomes = el('ul', 'postwell-outgoing-operations');
      for (const row of byTime(history.operations)) {
        const item = el('li');
        item.dataset.state = row.state;
        item.dataset.operation = row.operation_id;
        item.append(
          el('span', 'postwell-outgoing-state', STATE_WORDS[row.state]),
          el('span', 'postwell-outgoing-kind', KIND_WORDS[row.kind]),
          el('span', 'postwell-account-line', row.account_address, { skip: true }),
        );
        if (row.reason) {
          item.dataset.reason = row.reason;
          item.append(el('span', 'postwell-outgoing-reason', REASON_WORDS[row.reason]));
        }
        const clock = root.SelkaTimeFormat;
        const when = clock && typeof clock.format === 'function' ? clock.format(row.created_at * MS_PER_SECOND, 'dateTime') : '';
        if (when) item.append(el('time', 'postwell-outgoing-when', when, { skip: true }));
        outcomes.append(item);
      }
      if (history.operations.length === 0) outcomes.append(el('li', 'postwell-empty', 'No message outcomes yet.'));
      box.append(outcomes, el('h3', null, 'Saved drafts'));
      const drafts = el('ul', 'postwell-outgoing-drafts');
      for (const row of history.drafts) {
        const item = el('li');
        const open = button('', () => openSaved(row.operation_id, false), { className: 'postwell-row' });
        open.append(el('span', 'postwell-sender', row.authored.to.join(', '), { skip: true }), el('span', 'postwell-title', row.authored.subject, { skip: true }));
        item.append(open);
        drafts.append(item);
      }
      if (history.drafts.length === 0) drafts.append(el('li', 'postwell-empty', 'No saved drafts.'));
      box.append(drafts, el('h3', null, 'Earlier drafts'));
      if (history.legacyState === 'import') {
        const offer = el('div', 'postwell-outgoing-import');
        if (history.recovery) {
          offer.append(el('p', 'postwell-outgoing-import-count', `${history.recovery.count}`, { skip: true }), button('Add these earlier drafts to this profile', confirmImport));
        } else offer.append(button('Review earlier drafts import', reviewImport));
        box.append(offer);
      } else if (history.legacyState === 'failed') box.append(el('p', 'postwell-alert', TEXT.legacyFailed));
      const legacy = el('ul', 'postwell-outgoing-legacy');
      for (const row of history.legacy) {
        const item = el('li');
        const open = button('', () => openSaved(row.draft_id, true), { className: 'postwell-row' });
        open.append(el('span', 'postwell-sender', row.recipient, { skip: true }), el('span', 'postwell-title', row.subject, { skip: true }));
        item.append(open);
        legacy.append(item);
      }
      box.append(legacy);
      if (state.saved) box.append(drawSaved());
      return box;
    }

    function drawSaved() {
      const { row, legacy } = state.saved;
      const box = el('article', 'postwell-outgoing-saved');
      if (legacy) {
        box.append(el('p', 'postwell-sender', row.recipient, { skip: true }), el('h4', null, row.subject, { skip: true }), el('pre', null, row.text, { skip: true }));
        box.append(button('Export text', () => exportSaved('TEXT')), button('Export JSON', () => exportSaved('JSON')));
        return box;
      }
      const preview = row.preview;
      box.append(
        el('p', 'postwell-sender', preview.to.join(', '), { skip: true }),
        el('h4', null, preview.subject, { skip: true }),
        el('pre', 'postwell-outgoing-preview-body', preview.body, { skip: true }),
      );
      box.append(button('Edit and review', editSaved), button('Export text', () => exportSaved('TEXT')), button('Export EML', () => exportSaved('EML')));
      return box;
    }

    function render() {
      if (disposed) return;
      const active = doc.activeElement;
      const focus = active && element.contains(active) && active.dataset ? active.dataset.keep : null;
      const caret = focus && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
      const parts = [];
      const top = el('header', 'postwell-outgoing-top');
      top.append(el('h2', null, TEXT.title), button('Outgoing history', () => start('HISTORY'), { keep: 'outgoing-history' }));
      if (state.editor === null) top.append(button('Close', dispose, { keep: 'outgoing-close' }));
      parts.push(top);
      const feedback = el('div', 'postwell-outgoing-feedback');
      feedback.setAttribute('role', 'status');
      if (state.notice) feedback.append(el('p', 'postwell-outgoing-notice', state.notice));
      if (state.error) {
        const alert = el('p', 'postwell-outgoing-alert', state.error);
        alert.setAttribute('role', 'alert');
        feedback.append(alert);
      }
      parts.push(feedback);
      if (!state.hidden) {
        if (state.editor !== null) parts.push(drawEditor());
        if (state.showHistory && state.history) parts.push(drawHistory());
      }
      element.replaceChildren(...parts);
      element.setAttribute('aria-busy', String(state.busy));
      element.hidden = false;
      if (focus) {
        const again = element.querySelector(`[data-keep="${focus}"]`);
        if (again) {
          again.focus({ preventScroll: true });
          if (caret && typeof again.setSelectionRange === 'function') again.setSelectionRange(caret[0], caret[1]);
        }
      }
      if (typeof given.onRender === 'function') given.onRender();
    }

    function dispose() {
      if (disposed) return;
      // A keep still waiting is made now: the words typed last are not lost with the
      // editor. Without an editor there is nothing to keep, and nothing kept is wiped.
      if (keepTimer !== null && state.editor !== null) keepNow();
      if (keepTimer !== null) clearTimer(keepTimer);
      keepTimer = null;
      if (unsent.live === keeper) unsent.live = null;
      disposed = true;
      state.epoch += 1;
      clearExpiry();
      for (const timer of timers) clearTimer(timer);
      timers.clear();
      for (const address of Array.from(downloads.keys())) release(address);
      doc.removeEventListener('selka:gmail-changed', onGmailChanged);
      doc.removeEventListener('visibilitychange', onVisibility);
      element.remove();
      onClose();
    }

    let sourceMessage = isObject(given.message) ? given.message : null;
    const handle = Object.freeze({
      element,
      reopen: (kindAsked, message) => {
        if (message && typedEditor() === null) sourceMessage = message;
        reopen(kindAsked, message);
      },
      recheck,
      invalidate: () => {
        invalidate();
        render();
      },
      ownerLost,
      restore: (form) => !disposed && startKept(form),
      disposed: () => disposed,
      destroy: dispose,
      whenIdle: () => new Promise((resolve) => setTimer(resolve, 0)),
    });
    if (kind !== 'KEPT') start(kind, sourceMessage);
    else if (!startKept(given.kept)) dispose();
    return handle;
  }

  const api = Object.freeze({
    open,
    restore,
    atClose,
    keptForm,
    editorFromKept,
    blankEditor,
    isAddress,
    splitRecipients,
    recipientsOf,
    defaultSubject,
    forwardSuffix,
    authoredDraft,
    request,
    envelopeChecked,
    receiptChecked,
    previewChecked,
    previewMatches,
    prepareChecked,
    confirmChecked,
    abandonChecked,
    blobChecked,
    statusChecked,
    savedDraftChecked,
    legacyDraftChecked,
    draftsChecked,
    draftChecked,
    exportChecked,
    recoveryChecked,
    importedChecked,
    contextChecked,
    newEditor,
    editorFromSaved,
    expectedOf,
    prepareRequest,
    filesRefusal,
    outcomeSentence,
    Held,
    ACTIONS,
    TEXT,
  });
  root.SelkaPostwellOutgoing = api;
})(typeof window !== 'undefined' ? window : globalThis);
