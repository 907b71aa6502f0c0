'use strict';
// State reports and cancel replies of `selka_gmail` as the native side forms them, for
// the account connections panel's node and browser tests.

const crypto = require('node:crypto');

const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');
const accountIdOf = (address) => 'gmail-' + sha(address);

function account(address, overrides = {}) {
  return {
    id: accountIdOf(address),
    address,
    name: 'Home',
    category: 'PERSONAL',
    connected_at: 1_800_000_000,
    state: 'CONNECTED',
    ...overrides,
  };
}

function flow(address, overrides = {}) {
  return { id: 'flow_1-a', address, state: 'WAITING', expires_in_seconds: 300, message: null, ...overrides };
}

function report({ state = 'READY', message = null, accounts = [], flow: pending = null, ...overrides } = {}) {
  return {
    schema: 'SELKA_GMAIL_LOCAL_V1',
    state,
    message,
    accounts,
    flow: pending,
    source: 'LOCAL_GMAIL',
    mail_access: 'FULL_SCOPE_OWNER_GATED',
    preview_access: 'READ_ONLY',
    send_default: 'OWNER_REVIEW_REQUIRED',
    manor_admitted: false,
    configuration_required: state === 'NOT_CONFIGURED',
    secure_storage: 'SYSTEM_KEYRING',
    ...overrides,
  };
}

const cancelReply = (ownerState = 'CURRENT') => ({ ok: true, owner_state: ownerState, schema: 'SELKA_GMAIL_CANCEL_V1' });

module.exports = { sha, accountIdOf, account, flow, report, cancelReply };
