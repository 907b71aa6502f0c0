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
      pageHistory: [],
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

  // The sentence after an accepted mailbox answer.
  function noticeFor(answer) {
    if (answer.status === 'HOLD') return TEXT.hold;
    if (answer.provider_paging_available === true) return TEXT.paged;
    const incomplete = answer.inventory.some(
      (entry) => !['READY', 'EMPTY'].includes(entry.status) || entry.coverage.complete !== true,
    );
    if (answer.status === 'PARTIAL' || incomplete) return TEXT.partial;
    return TEXT.cached;
  }

  function replySubject(subject) {
    const base = typeof subject === 'string' ? subject : '';
    return cut(/^re:/i.test(base) ? base : `Re: ${base}`, MOST_SUBJECT_CHARS);
  }

  // The first read of the current scope: a search when a query is set, else the inbox.
  // `folder` goes with it once the last answer was provider paged or the folder is not
  // the inbox; `offset` otherwise.
  function readRequest(state, { offset = 0 } = {}) {
    const data = state.data;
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

  // The provider pages read in one scope, at most 32, the oldest dropped first.
  function recordPage(history, scope, index, request) {
    const kept = history.filter((entry) => entry.scope === scope && entry.index !== index);
    kept.push({ scope, index, request });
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

    function accept(answer, request) {
      const before = state.data;
      if (before !== null && before.generation !== answer.generation) {
        state.drafts = null;
        state.pageHistory = [];
        if (outgoing && typeof outgoing.recheck === 'function') outgoing.recheck(answer.generation);
      }
      const moved = JSON.stringify(request) !== JSON.stringify(state.currentRequest);
      if (answer.provider_paging_available === true && request.action !== 'drafts') {
        const scope = pageScope(request, answer.generation);
        state.pageHistory = recordPage(state.pageHistory, scope, answer.pagination.page_index, request);
      }
      state.data = answer;
      state.currentRequest = request;
      state.offset = has(request, 'offset') ? request.offset : 0;
      if (!answer.messages.some((message) => message.id === state.selected)) state.selected = null;
      if (state.editor !== null && !state.editor.dirty) state.editor = null;
      state.error = '';
      state.notice = noticeFor(answer);
      render();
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

    function page(request) {
      if (request === null || refusedChange()) return Promise.resolve(false);
      state.selected = null;
      state.editor = null;
      return read(request);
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

    function writeReply(id) {
      const message = messageById(id);
      if (message === null || message.reply_eligible !== true || state.busy) return Promise.resolve(false);
      const data = state.data;
      const editor = outgoingEditor();
      if (editor && data.outgoing_available === true && message.content_kind === FULL_TEXT) {
        const context = state.pendingConnections > 0 ? null : { message, generation: data.generation, inventory: data.inventory };
        outgoing = editor.open({ invoke, message, context, onClose: () => (outgoing = null) }) || null;
        return Promise.resolve(true);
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
      if (outgoing && typeof outgoing.ownerLost === 'function') outgoing.ownerLost(reason);
      outgoing = null;
      // Every panel drops its hold without announcing it, so no change stays pending: the
      // count starts again from nothing, or the mail view would wait for a settling that
      // never comes.
      Object.assign(state, initialState(), { epoch: state.epoch + 1 });
      busyToken = null;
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

    // Shown: the view moves into the host of the view on screen, and reads once.
    function ensureLive() {
      if (disposed) return;
      const host = activeHost();
      if (host && view.parentNode !== host) host.append(view);
      const first = !mounted;
      mounted = true;
      render();
      attachPanel();
      if (first || (state.data === null && !state.busy && state.error === '' && state.pendingConnections === 0)) {
        read(readRequest(state));
      }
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
      submit.disabled = state.busy || state.view === 'drafts';
      form.addEventListener('submit', (event) => {
        event.preventDefault();
        search(input.value);
      });
      form.append(input, submit, button('Refresh', refresh, { keep: 'refresh' }));
      const previous = previousPageRequest(state);
      const next = nextPageRequest(state);
      if (state.view === 'mail') {
        form.append(
          button('Previous page', () => page(previousPageRequest(state)), { disabled: previous === null, keep: 'previous' }),
          button('Next page', () => page(nextPageRequest(state)), { disabled: next === null, keep: 'next' }),
        );
      }
      return form;
    }

    function drawRow(message) {
      const row = el('li');
      const item = button('', () => openMessage(message.id), { className: 'postwell-row' });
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
      const item = button('', () => openDraft(draft.id), { className: 'postwell-row' });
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
            const save = button('Save attachment', () => saveAttachment(message.id, part.id), { disabled: part.read_available !== true });
            row.append(el('span', 'postwell-file', part.filename, { skip: true }), save);
            files.append(row);
          }
          reader.append(files);
        }
        if (message.reply_eligible === true && state.editor === null) {
          reader.append(button('Write a reply', () => writeReply(message.id), { keep: 'write' }));
        }
      }
      if (state.editor !== null) reader.append(drawEditor());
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
      const provenance = el('p', 'postwell-provenance', 'Gmail on this computer · read-only');
      const feedback = el('div', 'postwell-feedback');
      if (state.notice) feedback.append(el('p', 'postwell-notice', state.notice));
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
      const board = el('div', 'postwell-board');
      board.append(drawFolders(), drawMain());
      view.replaceChildren(drawTop(), board);
      const local = activeHost() === places.local && places.local;
      if (local) {
        if (!localConnections.querySelector('summary')) localConnections.append(el('summary', null, 'Account connections'));
        view.append(localConnections);
      }
      view.classList.toggle('is-reading', state.selected !== null || state.editor !== null);
      view.setAttribute('aria-busy', String(state.busy));
      view.dataset.view = state.view;
      for (const node of view.querySelectorAll('[data-keep]')) {
        const key = node.dataset.keep;
        if (kept.scroll.has(key)) node.scrollTop = kept.scroll.get(key);
        if (kept.open.has(key)) node.open = kept.open.get(key);
        if (key === kept.focus) {
          node.focus();
          if (kept.start !== null && typeof node.setSelectionRange === 'function') node.setSelectionRange(kept.start, kept.end);
        }
      }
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
      replacement:
        'Connect Gmail on this computer below. Mail availability is checked by the native app. Reply drafts stay on this computer. Nothing here sends email.',
    });
    const OWN_LINES = new Set(Object.values(TEXT));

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

      let state = initialPanelState();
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
          render();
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
        drawn.replaceChildren(...parts);
        fields.disabled = state.working || elsewhere || waiting || report === null || report.state !== 'READY';
        if (address.value !== state.address) address.value = state.address;
        if (name.value !== state.name) name.value = state.name;
        if (category.value !== state.category) category.value = state.category;
        panel.setAttribute('aria-busy', String(state.working));
        if (focused !== undefined && doc.activeElement !== active) {
          const again = drawn.querySelector(`[data-keep="${focused}"]`);
          if (again && !again.disabled) again.focus();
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
      if (section.open) send({ action: 'state' });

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
    replySubject,
    receivedInstant,
    readRequest,
    pageScope,
    recordPage,
    nextPageRequest,
    previousPageRequest,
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
