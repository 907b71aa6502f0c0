'use strict';
// Answers of the outgoing road of `selka_postwell` as the native side forms them, for the
// outgoing editor's node and browser tests: the envelope per action, prepares whose
// preview is the asked draft, receipts, staged blobs, saved and earlier drafts, exports.

const crypto = require('node:crypto');
const fx = require('./postwell-fixture.js');

const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');
const SCHEMA = 'SELKA_POSTWELL_OUTGOING_V1';
const ADDRESS = 'owner@example.com';
const FORWARD_MARK = '\r\n\r\n---------- Forwarded message ----------\r\n';
const LOCAL = ['outgoing_drafts', 'outgoing_draft_read', 'outgoing_draft_export', 'outgoing_legacy_drafts', 'outgoing_legacy_read', 'outgoing_legacy_export', 'outgoing_legacy_recovery_prepare', 'outgoing_legacy_recovery_confirm'];

let counter = 0;
const operationId = () => sha(`operation-${(counter += 1)}`).slice(0, 32);

function envelope(action, members, delivery = true) {
  const base = { schema: SCHEMA, ok: true, source: 'LOCAL_GMAIL', action, delivery_available: delivery };
  if (LOCAL.includes(action)) {
    Object.assign(base, { delivery_available: false, owner_local: true, historical_source: true, source_current_verified: false, owner_local_drafts_available: true });
  }
  return { ...base, ...members };
}

// The preview the native side freezes for a prepare: the asked draft, from the account's
// address, a forward's suffix, the staged blobs in order.
function previewOf(draft, { from = ADDRESS, suffix = '', blobs = [] } = {}) {
  return {
    kind: draft.kind,
    from,
    to: draft.to,
    cc: draft.cc,
    bcc: draft.bcc,
    subject: draft.subject,
    body: draft.body + suffix,
    attachments: draft.blob_ids.map((id) => {
      const blob = blobs.find((b) => b.blob_id === id);
      return { id, filename: blob.filename, media_type: blob.mime_type, size: blob.size, sha256: blob.sha256 };
    }),
  };
}

function prepareAnswer(asked, { nowSeconds = Math.floor(Date.now() / 1000), lifetime = 300, operation = operationId(), ...preview } = {}) {
  return envelope('outgoing_prepare', {
    account_id: asked.account_id,
    generation: asked.generation,
    operation_id: operation,
    preview_sha256: sha(`preview-${operation}`),
    expires_at: nowSeconds + lifetime,
    preview: previewOf(asked.draft, preview),
    confirm_token: sha(`token-${operation}`),
    requires_confirmation: true,
  });
}

function receipt(operation, state = 'SENT', overrides = {}) {
  const sent = state === 'SENT';
  return {
    operation_id: operation,
    state,
    provider_message_id: sent ? 'msg-1' : null,
    provider_thread_id: sent ? 'thread-1' : null,
    reason: state === 'UNKNOWN' ? 'TRANSPORT_AMBIGUOUS' : null,
    durable: state !== 'UNKNOWN',
    ...overrides,
  };
}

const confirmAnswer = (asked, state = 'SENT', overrides = {}) =>
  envelope('outgoing_confirm', { account_id: asked.account_id, receipt: receipt(asked.operation_id, state, overrides), retry_available: false });

const abandonAnswer = (asked) => envelope('outgoing_abandon', { account_id: asked.account_id, receipt: receipt(asked.operation_id, 'ABANDONED'), retry_available: false });

function blobOf(filename, mimeType, bytes) {
  return { blob_id: 'blob-' + sha(`${filename}|${sha(bytes)}|${(counter += 1)}`), filename, mime_type: mimeType, size: bytes.length, sha256: sha(bytes) };
}

// The answer to an "outgoing_blob" request, the blob as sent.
function blobAnswer(asked) {
  const bytes = Buffer.from(asked.data_base64, 'base64');
  return envelope('outgoing_blob', { account_id: asked.account_id, generation: asked.generation, blob: blobOf(asked.filename, asked.mime_type, bytes) });
}

// The answer to an "outgoing_blob_import" of a listed source attachment `part`.
function blobImportAnswer(asked, part) {
  const blob = { ...blobOf(part.filename, part.mime_type, Buffer.alloc(part.size)), size: part.size };
  return envelope('outgoing_blob_import', { account_id: asked.account_id, generation: asked.generation, blob });
}

const statusAnswer = (operations = []) => envelope('outgoing_status', { operations }, false);

function statusRow(state = 'SENT', overrides = {}) {
  return {
    ...receipt(operationId(), state),
    account_id: fx.ACCOUNT,
    account_address: ADDRESS,
    connected_at: 1765700000,
    kind: 'COMPOSE',
    created_at: 1765800000,
    retry_available: false,
    ...overrides,
  };
}

function savedDraft({ kind = 'COMPOSE', body = 'Saved body', suffix = kind === 'FORWARD' ? `${FORWARD_MARK}From: a@b.co\r\nSubject: S\r\n\r\nText` : '', blobs = [] } = {}) {
  const authored = { kind, to: ['friend@example.com'], cc: [], bcc: [], subject: 'Saved subject', body, blob_ids: blobs.map((b) => b.blob_id) };
  const operation = operationId();
  return {
    operation_id: operation,
    account: { id: fx.ACCOUNT, address: ADDRESS, connected_at: 1765700000, generation: fx.GENERATION },
    authored,
    preview: previewOf(authored, { suffix, blobs }),
    source: kind === 'COMPOSE' ? null : { id: fx.fullMessage(1).id, source_revision: fx.fullMessage(1).source_revision, sender: 'a@b.co', reply_to: '', subject: 'S' },
    preview_sha256: sha(`saved-${operation}`),
    expires_at: 1765800300,
    requires_fresh_review: true,
  };
}

function legacyDraft(n = 1, overrides = {}) {
  return {
    draft_id: 'legacy-' + sha(`legacy-${n}`),
    account_id: fx.ACCOUNT,
    account_address: ADDRESS,
    subject: `Earlier ${n}`,
    text: `Earlier draft text ${n}`,
    recipient: 'friend@example.com',
    state: 'HISTORICAL_LOCAL',
    historical_source: true,
    source_current_verified: false,
    requires_fresh_review: true,
    delivery_available: false,
    ...overrides,
  };
}

function exportAnswer(action, filename, mimeType, data) {
  const bytes = Buffer.from(data);
  return envelope(action, { export: { filename, mime_type: mimeType, size: bytes.length, sha256: sha(bytes), data_base64: bytes.toString('base64') } });
}

function recoveryAnswer(nowSeconds = Math.floor(Date.now() / 1000), lifetime = 300) {
  return envelope('outgoing_legacy_recovery_prepare', {
    recovery: { count: 2, handle: 'legacy-import-' + sha('handle'), sha256: sha('recovery'), expires_at: nowSeconds + lifetime, confirm_token: sha('recovery-token') },
  });
}

module.exports = {
  SCHEMA,
  ADDRESS,
  FORWARD_MARK,
  sha,
  envelope,
  previewOf,
  prepareAnswer,
  receipt,
  confirmAnswer,
  abandonAnswer,
  blobOf,
  blobAnswer,
  blobImportAnswer,
  statusAnswer,
  statusRow,
  savedDraft,
  legacyDraft,
  exportAnswer,
  recoveryAnswer,
  operationId,
};
