// The acceptance check of the mail area's answers: every answer of `selka_postwell` is
// checked whole against the shape the mailbox view relies on before any of it shows.
// Pure: no element, timer or command. Any broken rule throws one error, "mail held",
// whichever rule it was, so a half-checked answer can never be shown.
//
// Characters are counted as code points (a character outside the basic plane is one
// character, as the native side counts them).
(function (root) {
  'use strict';

  const HELD = 'mail held';
  const MAIL_SCHEMA = 'SELKA_POSTWELL_MAIL_V1';
  const ATTACHMENT_SCHEMA = 'SELKA_POSTWELL_ATTACHMENT_V1';
  const LOCAL_GMAIL = 'LOCAL_GMAIL';
  const FULL_TEXT = 'GMAIL_FULL_TEXT';
  const PREVIEW_SNIPPET = 'GMAIL_PREVIEW_SNIPPET';
  const OWNER_REVIEW = 'OWNER_REVIEW_REQUIRED';

  const ANSWER_STATUSES = Object.freeze(['READY', 'PARTIAL', 'HOLD']);
  const ACCOUNT_STATUSES = Object.freeze(['READY', 'PARTIAL', 'HOLD', 'UNAVAILABLE', 'EMPTY']);
  const DRAFT_ACCOUNT_STATUSES = Object.freeze(['READY', 'PARTIAL']);
  const FLAGS = Object.freeze([
    'provider_paging_available',
    'provider_search_available',
    'provider_folders_available',
    'outgoing_available',
    'full_messages_available',
  ]);

  const MOST_INVENTORY = 256;
  const MOST_MESSAGES = 40;
  const MOST_ACCOUNT_ID_CHARS = 256;
  const MOST_PROVIDER_CHARS = 64;
  const MOST_ADDRESS_CHARS = 254;
  const MOST_RECEIVED_AT_CHARS = 128;
  const MOST_SUBJECT_CHARS = 512;
  const MOST_PREVIEW_TEXT_CHARS = 32768;
  const MOST_FULL_TEXT_CHARS = 262144;
  const MOST_ATTACHMENTS = 40;
  const MOST_MIME_CHARS = 127;
  const MOST_ATTACHMENT_BYTES = 1073741824;
  const MOST_READABLE_BYTES = 5242880;
  const MOST_BASE64_CHARS = 6990508;
  const MOST_DRAFTS = 50;
  const MOST_DRAFT_TEXT_CHARS = 16384;
  const MOST_FILE_NAME_CHARS = 180;
  const PAGE_LIMIT = 40;
  const MOST_OFFSET = 100000;
  const MOST_PAGE_INDEX = 100000;
  const MOST_TOTAL_CACHED = 10000000;
  const MOST_AGE_SECONDS = 300;
  const MOST_LEAD_SECONDS = 30;
  const MS_PER_SECOND = 1000;

  const DIGEST = /^[0-9a-f]{64}$/;
  const CURSOR = /^cursor-[0-9a-f]{64}$/;
  const ATTACHMENT_ID = /^attachment-[0-9a-f]{64}$/;
  const DRAFT_ID = /^mail-([0-9a-f]{64})$/;
  const MIME_TYPE = /^[^\s/]+\/[^\s/]+$/;
  const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
  // U+0000–U+001F and U+007F–U+009F; the second keeps line breaks and tabs.
  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
  const CONTROL_BUT_LINES = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/;
  // Invisible format characters a file name must not hide behind.
  const INVISIBLE = /[\u00ad\u061c\u180e\u200b\u200e\u200f\u202a-\u202e\u2060-\u206f\ufeff]/;
  const FORBIDDEN_IN_NAME = /[\\/:*?"<>|]/;
  const OUTER_SPACE = /^\s|\s$/u;
  const RESERVED_NAME = /^(CON|PRN|AUX|NUL|CLOCK\$|CONIN\$|CONOUT\$|COM[1-9\u00b9\u00b2\u00b3]|LPT[1-9\u00b9\u00b2\u00b3])$/;

  class MailHeld extends Error {
    constructor() {
      super(HELD);
      this.name = 'MailHeld';
    }
  }

  function hold(ok) {
    if (!ok) throw new MailHeld();
  }

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const chars = (text) => {
    let count = 0;
    for (const _ of text) count += 1;
    return count;
  };
  const textUpTo = (value, most) => typeof value === 'string' && chars(value) <= most;
  const textFromTo = (value, least, most) => typeof value === 'string' && chars(value) >= least && chars(value) <= most;
  const isDigest = (value) => typeof value === 'string' && DIGEST.test(value);
  const isInteger = (value, least, most) => Number.isInteger(value) && value >= least && value <= most;
  // An account id, a message id and a source reference: 1 to 256 characters, no controls.
  const isIdText = (value) => textFromTo(value, 1, MOST_ACCOUNT_ID_CHARS) && !CONTROL.test(value);

  function isSafeFileName(name) {
    if (!textFromTo(name, 1, MOST_FILE_NAME_CHARS)) return false;
    if (CONTROL.test(name) || INVISIBLE.test(name) || FORBIDDEN_IN_NAME.test(name)) return false;
    if (OUTER_SPACE.test(name) || name.endsWith('.')) return false;
    const stem = name.split('.')[0].replace(/ +$/, '').toUpperCase();
    return !RESERVED_NAME.test(stem);
  }

  function checkInventory(answer) {
    hold(Array.isArray(answer.inventory) && answer.inventory.length <= MOST_INVENTORY);
    const accounts = new Map();
    for (const entry of answer.inventory) {
      hold(isObject(entry) && isIdText(entry.account_id) && !accounts.has(entry.account_id));
      hold(textUpTo(entry.provider, MOST_PROVIDER_CHARS));
      hold(ACCOUNT_STATUSES.includes(entry.status));
      hold(isObject(entry.coverage) && typeof entry.coverage.complete === 'boolean');
      // The messages a page found but could not list, when it left any out.
      hold(!has(entry.coverage, 'passed_over') || isInteger(entry.coverage.passed_over, 1, Number.MAX_SAFE_INTEGER));
      hold(!has(entry, 'address') || entry.address === null || textUpTo(entry.address, MOST_ADDRESS_CHARS));
      accounts.set(entry.account_id, entry);
    }
    return accounts;
  }

  function checkAttachments(message) {
    hold(message.content_kind === FULL_TEXT);
    const list = message.attachments;
    hold(Array.isArray(list) && list.length <= MOST_ATTACHMENTS);
    hold(message.body_omitted_attachment_count === list.length);
    const ids = new Set();
    for (const item of list) {
      hold(isObject(item) && typeof item.id === 'string' && ATTACHMENT_ID.test(item.id) && !ids.has(item.id));
      ids.add(item.id);
      hold(isSafeFileName(item.filename));
      hold(textUpTo(item.mime_type, MOST_MIME_CHARS) && MIME_TYPE.test(item.mime_type));
      hold(isInteger(item.size, 0, MOST_ATTACHMENT_BYTES));
      hold(item.read_available === (item.size <= MOST_READABLE_BYTES));
      hold(isDigest(item.source_revision));
    }
  }

  function checkMessage(message, answer, accounts, ids) {
    hold(isObject(message) && isIdText(message.id) && !ids.has(message.id));
    ids.add(message.id);
    hold(accounts.has(message.account_id));
    hold(textUpTo(message.sender, MOST_ADDRESS_CHARS) && textUpTo(message.recipient, MOST_ADDRESS_CHARS));
    hold(!has(message, 'reply_eligible') || typeof message.reply_eligible === 'boolean');
    hold(message.recipient !== '' || message.reply_eligible === false);
    hold(!has(message, 'received_at') || textUpTo(message.received_at, MOST_RECEIVED_AT_CHARS));
    hold(textUpTo(message.subject, MOST_SUBJECT_CHARS));
    const full = message.content_kind === FULL_TEXT;
    hold(textUpTo(message.text, full ? MOST_FULL_TEXT_CHARS : MOST_PREVIEW_TEXT_CHARS));
    hold(!CONTROL_BUT_LINES.test(message.text));
    hold(isIdText(message.source_ref));
    hold(isDigest(message.body_sha256) && isDigest(message.source_revision));
    if (full) {
      hold(answer.source === LOCAL_GMAIL && answer.full_messages_available === true && message.body_available === true);
    } else if (answer.source === LOCAL_GMAIL) {
      hold(message.content_kind === PREVIEW_SNIPPET && message.body_available === false && message.reply_eligible === false);
    }
    if (full && answer.provider_paging_available === true) hold(message.attachments_available === true);
    if (message.attachments_available === true) checkAttachments(message);
  }

  // The answer alone, whatever was asked.
  function checkAnswerShape(answer) {
    hold(isObject(answer) && answer.schema === MAIL_SCHEMA && answer.ok === true);
    hold(ANSWER_STATUSES.includes(answer.status));
    hold(answer.authority === 'READ_ONLY' && answer.send_default === OWNER_REVIEW);
    hold(isDigest(answer.generation));
    const accounts = checkInventory(answer);
    hold(Array.isArray(answer.messages) && answer.messages.length <= MOST_MESSAGES);
    hold(answer.status !== 'HOLD' || answer.messages.length === 0);
    for (const flag of FLAGS) hold(!has(answer, flag) || typeof answer[flag] === 'boolean');
    const ids = new Set();
    for (const message of answer.messages) checkMessage(message, answer, accounts, ids);
    return accounts;
  }

  function checkProviderPage(answer, request) {
    const page = answer.pagination;
    hold(isObject(page) && page.provider_paged === true);
    hold(page.account_id === (has(request, 'account_id') ? request.account_id : null));
    // A request without a folder is read where the mailbox read reads it: a search in all
    // mail, anything else in the inbox. (Held as the inbox, the search a view sends before
    // it knows the source pages at the provider, after a failed first read, was refused
    // every time.)
    hold(page.folder === (has(request, 'folder') ? request.folder : request.action === 'search' ? 'ALL' : 'INBOX'));
    hold(page.cursor === (has(request, 'cursor') ? request.cursor : null));
    hold(page.next_cursor === null || (typeof page.next_cursor === 'string' && CURSOR.test(page.next_cursor)));
    hold(page.has_more === (page.next_cursor !== null));
    hold(isInteger(page.page_index, 0, MOST_PAGE_INDEX));
    hold(page.total_is_exact === false);
    hold(isInteger(page.total_cached, 0, Number.MAX_SAFE_INTEGER));
    hold(page.limit === PAGE_LIMIT);
    hold(answer.source === LOCAL_GMAIL);
    hold(!has(request, 'generation') || answer.generation === request.generation);
  }

  function checkCachedPage(answer, request) {
    const page = answer.pagination;
    const offset = has(request, 'offset') ? request.offset : 0;
    hold(isObject(page) && page.account_id === (has(request, 'account_id') ? request.account_id : null));
    hold(page.offset === offset && page.limit === PAGE_LIMIT);
    hold(isInteger(page.total_cached, 0, MOST_TOTAL_CACHED));
    const next = offset + PAGE_LIMIT;
    hold(page.next_offset === null || (page.next_offset === next && next <= MOST_OFFSET && next < page.total_cached));
  }

  // `checked(answer, request, nowMs)`: the answer as the view may show it for this
  // request at this moment, or the error "mail held".
  function checked(answer, request, nowMs) {
    const asked = isObject(request) ? request : {};
    checkAnswerShape(answer);
    const now = nowMs / MS_PER_SECOND;
    hold(typeof answer.observed_at === 'number' && Number.isFinite(answer.observed_at));
    hold(answer.observed_at - now <= MOST_LEAD_SECONDS && now - answer.observed_at <= MOST_AGE_SECONDS);
    if (has(asked, 'folder')) hold(answer.provider_folders_available === true);
    if (has(asked, 'account_id')) {
      hold(answer.inventory.some((entry) => entry.account_id === asked.account_id));
      hold(answer.messages.every((message) => message.account_id === asked.account_id));
    }
    const listing = asked.action === 'inbox' || asked.action === 'search';
    if (listing && answer.provider_paging_available === true) checkProviderPage(answer, asked);
    else if (asked.action === 'inbox') checkCachedPage(answer, asked);
    return answer;
  }

  // A reply draft as the view accepts it against the mail answer it belongs to.
  function checkDraft(draft, mail) {
    hold(isObject(draft) && typeof draft.id === 'string');
    const id = DRAFT_ID.exec(draft.id);
    hold(id !== null && draft.projection_sha256 === id[1]);
    hold(isObject(mail) && Array.isArray(mail.inventory));
    const account = mail.inventory.find((entry) => isObject(entry) && entry.account_id === draft.account_id);
    hold(account !== undefined && DRAFT_ACCOUNT_STATUSES.includes(account.status));
    hold(isDigest(draft.generation) && draft.generation === mail.generation);
    hold(textFromTo(draft.recipient, 1, MOST_ADDRESS_CHARS));
    hold(textUpTo(draft.subject, MOST_SUBJECT_CHARS));
    hold(textFromTo(draft.text, 1, MOST_DRAFT_TEXT_CHARS) && draft.text.trim() !== '');
    hold(textFromTo(draft.source_ref, 1, MOST_ACCOUNT_ID_CHARS));
    hold(isDigest(draft.body_sha256) && isDigest(draft.source_revision));
    hold(draft.state === 'UNSENT' && draft.delivery_available === false && draft.send_default === OWNER_REVIEW);
    return draft;
  }

  function draftChecked(answer, mail) {
    hold(isObject(answer) && answer.ok === true && answer.delivery_available === false);
    return checkDraft(answer.draft, mail);
  }

  function draftsChecked(answer, mail) {
    hold(isObject(answer) && answer.ok === true && answer.delivery_available === false);
    hold(Array.isArray(answer.drafts) && answer.drafts.length <= MOST_DRAFTS);
    const ids = new Set();
    for (const draft of answer.drafts) {
      checkDraft(draft, mail);
      hold(!ids.has(draft.id));
      ids.add(draft.id);
    }
    return answer.drafts;
  }

  // The bytes of standard base64 that decodes to exactly `size` bytes and encodes back
  // to the same text; anything else is held.
  function base64Bytes(text, size) {
    hold(typeof text === 'string' && text.length <= MOST_BASE64_CHARS && text.length % 4 === 0 && BASE64.test(text));
    let binary;
    try {
      binary = root.atob(text);
    } catch {
      throw new MailHeld();
    }
    hold(binary.length === size && root.btoa(binary) === text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // The attachment answer for a request about `message` (the full message as listed)
  // and its listed `attachment`; the digest of the bytes is the caller's to compare.
  function attachmentChecked(answer, request, message, attachment) {
    hold(isObject(answer) && answer.schema === ATTACHMENT_SCHEMA && answer.ok === true && answer.source === LOCAL_GMAIL);
    hold(isObject(request) && answer.generation === request.generation);
    hold(isObject(message) && answer.account_id === message.account_id && answer.id === message.id);
    hold(answer.source_revision === message.source_revision);
    const part = answer.attachment;
    hold(isObject(part) && isObject(attachment));
    for (const key of ['id', 'filename', 'mime_type', 'size', 'source_revision']) hold(part[key] === attachment[key]);
    hold(isDigest(part.sha256));
    const bytes = base64Bytes(part.data_base64, attachment.size);
    return { answer, bytes, sha256: part.sha256, filename: attachment.filename, mimeType: attachment.mime_type };
  }

  const api = Object.freeze({
    HELD,
    MailHeld,
    checked,
    checkDraft,
    draftChecked,
    draftsChecked,
    attachmentChecked,
    base64Bytes,
    isSafeFileName,
  });
  root.SelkaPostwellContract = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
