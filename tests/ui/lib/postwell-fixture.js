'use strict';
// Answers of `selka_postwell` as the native side forms them, for the mail area's node
// and browser tests: a mailbox answer with provider or cached paging, previews and full
// messages with attachments, reply drafts and attachment answers.

const crypto = require('node:crypto');

const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');
const ACCOUNT = 'gmail-' + sha('owner@example.com');
const OTHER_ACCOUNT = 'gmail-' + sha('other@example.com');
const GENERATION = sha('generation-1');
const NEXT_GENERATION = sha('generation-2');
const cursorOf = (n) => 'cursor-' + sha(`cursor-${n}`);
const keyOf = (account, n) => sha(`${account}|message-${n}`);
const idOf = (account, n) => 'mail-' + keyOf(account, n);
const attachmentIdOf = (n) => 'attachment-' + sha(`attachment-${n}`);

function inventoryEntry(account, overrides = {}) {
  return {
    account_id: account,
    address: account === ACCOUNT ? 'owner@example.com' : 'other@example.com',
    provider: 'LOCAL_GMAIL',
    status: 'PARTIAL',
    coverage: { complete: false, message_count: 3, reason: 'GMAIL_PREVIEWS_FETCHED' },
    ...overrides,
  };
}

function preview(n, account = ACCOUNT, overrides = {}) {
  return {
    id: idOf(account, n),
    account_id: account,
    sender: `Sender ${n} <sender${n}@example.com>`,
    recipient: '',
    reply_eligible: false,
    subject: `Subject ${n}`,
    text: `Preview of message ${n}`,
    received_at: 'Mon, 14 Dec 2026 10:00:00 +0000',
    source_ref: `local-gmail-preview:${account}:p${n}`,
    body_sha256: sha(`body-${n}`),
    source_revision: sha(`revision-${n}`),
    message_revision: sha(`revision-${n}`),
    content_kind: 'GMAIL_PREVIEW_SNIPPET',
    body_available: false,
    ...overrides,
  };
}

function attachment(n, bytes, overrides = {}) {
  return {
    id: attachmentIdOf(n),
    filename: `plan-${n}.pdf`,
    mime_type: 'application/pdf',
    size: bytes.length,
    read_available: bytes.length <= 5242880,
    source_revision: sha(`attachment-revision-${n}`),
    ...overrides,
  };
}

function fullMessage(n, account = ACCOUNT, { attachments = [], ...overrides } = {}) {
  const key = keyOf(account, n);
  return {
    id: 'mail-' + key,
    projection_sha256: key,
    account_id: account,
    account_address: 'owner@example.com',
    connected_at: 1765700000,
    provider_message_id: `p${n}`,
    thread_id: `t${n}`,
    sender: `Sender ${n} <sender${n}@example.com>`,
    recipient: `sender${n}@example.com`,
    reply_eligible: true,
    subject: `Subject ${n}`,
    text: `Full text of message ${n}.\nSecond line.`,
    received_at: 'Mon, 14 Dec 2026 10:00:00 +0000',
    message_id_header: `<m${n}@example.com>`,
    references: '',
    source_ref: `local-gmail-message:${account}:p${n}`,
    body_sha256: sha(`full-body-${n}`),
    source_revision: sha(`full-revision-${n}`),
    message_revision: sha(`full-revision-${n}`),
    content_kind: 'GMAIL_FULL_TEXT',
    body_available: true,
    attachments_available: true,
    attachments,
    body_omitted_attachment_count: attachments.length,
    ...overrides,
  };
}

// A mailbox answer; `pagination` is the provider's page unless `cached` is given.
function mailAnswer({
  messages = [preview(0), preview(1), preview(2)],
  inventory = [inventoryEntry(ACCOUNT)],
  generation = GENERATION,
  observedAt = Date.now() / 1000,
  status = 'PARTIAL',
  providerPaging = true,
  page = {},
  request = { action: 'inbox' },
  ...overrides
} = {}) {
  const pagination = providerPaging
    ? {
        account_id: request.account_id ?? null,
        offset: 0,
        limit: 40,
        next_offset: null,
        total_cached: messages.length,
        cursor: request.cursor ?? null,
        has_more: false,
        next_cursor: null,
        page_index: 0,
        provider_paged: true,
        total_is_exact: false,
        folder: request.folder ?? 'INBOX',
        ...page,
      }
    : {
        account_id: request.account_id ?? null,
        offset: request.offset ?? 0,
        limit: 40,
        next_offset: null,
        total_cached: messages.length,
        ...page,
      };
  return {
    schema: 'SELKA_POSTWELL_MAIL_V1',
    ok: true,
    status,
    authority: 'READ_ONLY',
    send_default: 'OWNER_REVIEW_REQUIRED',
    source: 'LOCAL_GMAIL',
    manor_admitted: false,
    delivery_available: false,
    drafts_available: true,
    full_messages_available: true,
    provider_paging_available: providerPaging,
    provider_search_available: true,
    provider_folders_available: true,
    outgoing_available: false,
    folders: [],
    generation,
    observed_at: observedAt,
    inventory,
    messages,
    pagination,
    coverage: { complete: false, reason: 'BOUNDED_GMAIL_PREVIEWS_ONLY' },
    ...overrides,
  };
}

// The draft the native side keeps for `message` (a full message).
function draftOf(message, { text = 'Thanks, see you then.', subject = `Re: ${message.subject}`, generation = GENERATION } = {}) {
  const draft = { ...message, generation, subject, text, state: 'UNSENT', delivery_available: false, send_default: 'OWNER_REVIEW_REQUIRED' };
  for (const key of ['reply_eligible', 'message_revision', 'attachments', 'attachments_available', 'body_omitted_attachment_count']) delete draft[key];
  return draft;
}

const draftsAnswer = (drafts, generation = GENERATION) => ({
  ok: true,
  drafts,
  delivery_available: false,
  source: 'LOCAL_GMAIL',
  drafts_available: true,
  generation,
});
const draftAnswer = (draft) => ({ ok: true, draft, delivery_available: false, drafts_available: true });

function attachmentAnswer(message, part, bytes, overrides = {}) {
  return {
    schema: 'SELKA_POSTWELL_ATTACHMENT_V1',
    ok: true,
    source: 'LOCAL_GMAIL',
    account_id: message.account_id,
    id: message.id,
    generation: GENERATION,
    source_revision: message.source_revision,
    delivery_available: false,
    attachment: {
      id: part.id,
      filename: part.filename,
      mime_type: part.mime_type,
      size: part.size,
      source_revision: part.source_revision,
      sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
      data_base64: Buffer.from(bytes).toString('base64'),
    },
    ...overrides,
  };
}

module.exports = {
  sha,
  ACCOUNT,
  OTHER_ACCOUNT,
  GENERATION,
  NEXT_GENERATION,
  cursorOf,
  idOf,
  attachmentIdOf,
  inventoryEntry,
  preview,
  attachment,
  fullMessage,
  mailAnswer,
  draftOf,
  draftsAnswer,
  draftAnswer,
  attachmentAnswer,
};
