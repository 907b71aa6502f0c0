'use strict';
// Well-formed answers of a native side serving recovered mail, for the reader's tests
// and the catalogue's scene: a list of 45 items, an item with two attachments, an export.

const SCHEMA = 'SELKA_RECOVERED_MAIL_VIEW_V1';
const VIEW = 'a'.repeat(64);
const hex = (n, width = 64) => n.toString(16).padStart(width, '0');
const recoveryId = (n) => hex(n + 1);

const COMMON = {
  schema: SCHEMA,
  ok: true,
  source: 'RECOVERED_LOCAL',
  passive: true,
  source_current_verified: false,
  delivery_available: false,
  retry_available: false,
  active_conversion_available: false,
  requires_fresh_review: true,
};

// The n-th item: outgoing drafts are unsent, replies cycle through the other states.
const REPLY_STATES = ['PREPARED', 'SENDING', 'SENT', 'UNKNOWN', 'ABANDONED'];
function listItem(n) {
  if (n % 3 === 0) return { recovery_id: recoveryId(n), variant: 'OUTGOING_AUTHORED', source_state: 'UNSENT', bytes: 1000 + n };
  return {
    recovery_id: recoveryId(n),
    variant: n % 3 === 1 ? 'MANOR_REPLY' : 'NATIVE_GMAIL_REPLY',
    source_state: REPLY_STATES[n % REPLY_STATES.length],
    bytes: 1000 + n,
  };
}

function listAnswer({ offset = 0, total = 45, status = total === 0 ? 'EMPTY' : 'READY', view = VIEW } = {}) {
  const count = Math.max(0, Math.min(20, total - offset));
  const items = Array.from({ length: count }, (_, i) => listItem(offset + i));
  return {
    ...COMMON,
    action: 'list',
    status,
    view_revision: status === 'ABSENT' ? null : view,
    total,
    offset,
    limit: 20,
    next_offset: offset + count < total ? offset + count : null,
    items,
  };
}

function readItem(n = 0, overrides = {}) {
  const outgoing = n % 3 === 0;
  return {
    recovery_id: recoveryId(n),
    variant: outgoing ? 'OUTGOING_AUTHORED' : listItem(n).variant,
    source_state: listItem(n).source_state,
    subject: 'Quarterly <b>plans</b>',
    authored_text: 'Dear Ada,\n\tthe plans are attached.\nSend',
    saved_preview_text: 'Dear Ada, the full preview.',
    historical_from: 'robin@example.org',
    historical_to: ['ada@example.org', 'bea@example.org'],
    historical_cc: [],
    historical_bcc: ['Back'],
    attachments: [
      { attachment_id: hex(0xa1), filename: 'plans.pdf', media_type: 'application/pdf', bytes: 2048, sha256: hex(0xb1) },
      { attachment_id: hex(0xa2), filename: 'Close', media_type: 'text/plain', bytes: 12, sha256: hex(0xb2) },
    ],
    eml_available: outgoing,
    ...overrides,
  };
}

function readAnswer(n = 0, overrides = {}, view = VIEW) {
  return { ...COMMON, action: 'read', view_revision: view, item: readItem(n, overrides) };
}

const EXTENSIONS = { TEXT: 'txt', AUTHORED_JSON: 'json', EML: 'eml' };
function exportAnswer(part = 'TEXT', view = VIEW) {
  const extension = typeof part === 'string' ? EXTENSIONS[part] : 'bin';
  return {
    ...COMMON,
    action: 'export',
    view_revision: view,
    artifact: { filename: `recovered-mail-${hex(7, 32)}.${extension}`, bytes: 512, sha256: hex(0xc1), location: 'SELKA_LOCAL_RECOVERY_EXPORTS' },
  };
}

function failure(code, message = 'Held.') {
  return { code, message, ok: false, schema: SCHEMA };
}

// A native side serving `total` items, answering each request as it should.
function serving(total = 45) {
  return ({ request }) => {
    if (request.action === 'list') return listAnswer({ offset: request.offset, total });
    if (request.action === 'read') return readAnswer(parseInt(request.recovery_id, 16) - 1, {}, request.expected_view);
    return exportAnswer(request.part, request.expected_view);
  };
}

module.exports = { SCHEMA, VIEW, COMMON, hex, recoveryId, listItem, listAnswer, readItem, readAnswer, exportAnswer, failure, serving };
