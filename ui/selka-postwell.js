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
    let panel = null; // the account connections panel, once it is built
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
      });
    const chooseFolder = (folder) =>
      readScope(() => {
        state.folder = folder;
        state.query = '';
      });

    function search(typed) {
      const query = cut(String(typed).trim(), MOST_QUERY_CHARS);
      if (state.view === 'drafts' || query === '') return Promise.resolve(false);
      return readScope(() => {
        state.query = query;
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
      const pending = state.pendingConnections;
      Object.assign(state, initialState(), { epoch: state.epoch + 1, pendingConnections: pending });
      busyToken = null;
      for (const address of Array.from(downloads.keys())) release(address);
      if (panel && typeof panel.ownerLost === 'function') panel.ownerLost();
      state.notice = '';
      state.error = TEXT.ownerLost;
      render();
    }

    function onAccountsChanged(event) {
      const phase = event && isObject(event.detail) ? event.detail.phase : undefined;
      if (phase === 'started') state.pendingConnections += 1;
      else if (phase === 'settled') state.pendingConnections = Math.max(0, state.pendingConnections - 1);
      if (panel && typeof panel.onChange === 'function') panel.onChange(event);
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
      if (first || (state.data === null && !state.busy && state.error === '' && state.pendingConnections === 0)) {
        read(readRequest(state));
      }
    }

    // What the account panel may ask: no change while a reply is unsaved or a read runs.
    const canChange = () => !state.busy && !editorUnsaved(state);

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
      input.value = state.query;
      input.dataset.keep = 'search';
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
        el('span', 'postwell-time', message.received_at || '', { skip: true }),
        el('span', 'postwell-title', message.subject, { skip: true }),
        el('span', 'postwell-preview', message.text.split('\n')[0], { skip: true }),
        el('span', 'postwell-account-line', accountOf(message.account_id), { skip: true }),
      );
      row.append(item);
      return row;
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
          el('p', 'postwell-received', message.received_at || '', { skip: true }),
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
    for (const name of ACCOUNT_EVENTS) doc.addEventListener(name, onAccountsChanged);

    function destroy() {
      if (disposed) return;
      state.epoch += 1;
      for (const address of Array.from(downloads.keys())) release(address);
      for (const timer of timers) clearTimer(timer);
      timers.clear();
      doc.removeEventListener(LIVE_EVENT, onLive);
      for (const name of ACCOUNT_EVENTS) doc.removeEventListener(name, onAccountsChanged);
      if (panel && typeof panel.destroy === 'function') panel.destroy();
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

  const api = Object.freeze({
    mount,
    initialState,
    codeOf,
    classify,
    noticeFor,
    replySubject,
    readRequest,
    pageScope,
    recordPage,
    nextPageRequest,
    previousPageRequest,
    draftFitsMessage,
    keptAsTyped,
    FOLDERS,
    TEXT,
  });
  root.SelkaPostwell = api;
  // Named by the page's load table; nothing reads it.
  root.SelkaPostwellController = Object.freeze({});
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
