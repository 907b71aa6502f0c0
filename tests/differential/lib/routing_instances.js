'use strict';
// Random routing envelopes that are valid by construction, and mutations that break
// them (or, by chance, keep them valid). The generators know the wire format the way a
// Manor developer would; they do not look at the schema documents.

const SHA_DIGITS = '0123456789abcdef';
const BRAINS = ['QIM', 'SONNET_5_5'];
const SCOPES = ['ONCE', 'THIS_SESSION', 'FOREVER'];
const FAILURE_CODES = [
  'MANOR_UNAVAILABLE', 'MANOR_HOLD', 'STOPPED', 'CONSENT_INVALID', 'CONSENT_STALE', 'ROUTE_STALE', 'ROUTE_CLOSED',
  'MODEL_CHANGED', 'TURN_ID_REUSE_MISMATCH', 'GUARD_REFUSED', 'PRIVATE_CLASS_REFUSED', 'PROVIDER_REFUSED',
  'PROVIDER_TIMEOUT', 'PROVIDER_5XX', 'PROVIDER_RATE_LIMITED', 'PROVIDER_AUTH_FAILED', 'PROVIDER_UNAVAILABLE',
  'PROVIDER_SESSION_EXHAUSTED', 'PROVIDER_RESPONSE_INVALID', 'TARGET_UNAVAILABLE', 'CONTINUITY_HOLD',
  'UNKNOWN_ROUTING_FAILURE', 'DISPATCH_OUTCOME_UNKNOWN', 'REPLY_COMMIT_FAILED',
];
const BLOCK_REASONS = [
  'CONSENT_REQUIRED', 'CONSENT_WRITE_FAILED', 'CONSENT_REVOKED', 'CONSENT_STALE', 'ONCE_ALREADY_CONSUMED',
  'ROUTE_CLOSED', 'ROUTE_CHANGED', 'MODEL_CHANGED', 'MANOR_HOLD', 'GUARD_REFUSED', 'PRIVATE_CLASS_REFUSED', 'STOPPED',
  'NO_BRAIN_AVAILABLE', 'TARGET_UNAVAILABLE',
];
const TERMINAL_CLASSES = [
  'ANSWER', 'REFUSED', 'TIMEOUT', 'PROVIDER_5XX', 'RATE_LIMITED', 'AUTH_FAILED', 'PROVIDER_UNAVAILABLE',
  'SESSION_EXHAUSTED', 'MALFORMED_RESPONSE', 'REPLY_COMMIT_FAILED', 'CANCELLED_BY_STOP', 'DISPATCH_OUTCOME_UNKNOWN',
];
const REQUEST_NAMES = [
  'RC_GET_STATE_V1', 'RC_SET_CONSENT_V1', 'RC_REVOKE_CONSENT_V1', 'RC_SEND_TURN_V1', 'RC_ROTATE_BRAIN_V1',
  'RC_END_SESSION_V1', 'RC_TURN_STATUS_V1',
];
const RECEIPT_TYPES = [
  'ROUTE_CONSENT_GRANTED_V1', 'ROUTE_CONSENT_REVOKED_V1', 'ROUTE_SEND_AUTHORIZED_V1', 'ROUTE_SEND_BLOCKED_V1',
  'ROUTE_DISPATCH_INTENT_V1', 'ROUTE_DISPATCH_V1', 'ROUTE_TURN_TERMINAL_V1', 'BRAIN_LEASE_START_V1',
  'BRAIN_LEASE_END_V1', 'BRAIN_HANDOFF_V1', 'BRAIN_ROTATION_DEFERRED_V1', 'BRAIN_ROTATION_QUEUED_V1',
  'OWNER_ROTATE_REQUESTED_V1', 'SELKA_STOP_OBSERVED_V1', 'SELKA_RESTORED_V1',
];
const SEND_TYPES = new Set(RECEIPT_TYPES.slice(2, 7).filter((type) => type !== 'ROUTE_SEND_BLOCKED_V1'));

// Words a mutation may put where an enum or constant stood: near misses included.
const WORDS = [
  ...BRAINS, ...SCOPES, ...FAILURE_CODES, ...BLOCK_REASONS, ...TERMINAL_CLASSES, ...REQUEST_NAMES, ...RECEIPT_TYPES,
  'qim', 'Qim', 'RC_RESPONSE_V1', 'OK', 'HELD', 'BLOCKED', 'FAILED_OPEN', 'TERMINAL', 'DONE', 'NONE', 'ACTIVE', 'PASS',
  'FAIL', 'OFF', 'ON', 'LIVE', 'HOLD', 'CLOSED', 'OPEN', 'HANDED_OFF', 'TURN_OVERRIDE', 'SESSION_STATE', 'OWNER_STORE',
  'END_SESSION', 'APP_CLOSE', 'LEASE_7D_EXPIRED', 'UNAVAILABLE', 'selka-cairn', 'once',
];

function generators(random) {
  const chars = ['a', 'z', '0', '-', '_', '.', ':', 'é', '€', '😀', ' ', '\u0000'];
  const id = () => {
    const length = random.pick([1, 2, 8, 36, 255, 256]);
    let text = '';
    for (let i = 0; i < length; i += 1) text += random.chance(0.9) ? 'abcdefghij'[random.int(10)] : random.pick(chars);
    return text;
  };
  const sha = () => {
    let text = '';
    for (let i = 0; i < 64; i += 1) text += SHA_DIGITS[random.int(16)];
    return text;
  };
  const two = (n) => String(n).padStart(2, '0');
  const utcDateTime = () => {
    const fraction = random.chance(0.3) ? `.${'123456789'.slice(0, 1 + random.int(9))}` : '';
    return `20${two(random.int(100))}-${two(1 + random.int(12))}-${two(1 + random.int(28))}T${two(random.int(24))}:` +
      `${two(random.int(60))}:${two(random.int(60))}${fraction}Z`;
  };
  const dateTime = () => {
    const text = utcDateTime();
    switch (random.int(5)) {
      case 0: return text.replace(/Z$/, random.pick(['+02:00', '-05:30', '+00:00', 'z']));
      case 1: return text.replace('T', random.pick(['t', ' ']));
      case 2: return text.replace(/:\d\d(\.\d+)?Z$/, ':60Z');
      default: return text;
    }
  };
  const orNull = (make) => (random.chance(0.3) ? null : make());
  const route = () => ({ brain: random.pick(BRAINS), provider: id(), model_id: id(), route_generation: id() });
  const decisionContext = () => {
    const scope = random.pick(SCOPES);
    const context = { version: 1, scope, route: route(), consent_record_id: id(), consent_record_sha256: sha() };
    if (scope === 'ONCE') {
      context.source = 'TURN_OVERRIDE';
      if (random.chance(0.5)) context.session_generation = null;
      if (random.chance(0.5)) context.owner_store_generation = null;
    } else if (scope === 'THIS_SESSION') {
      context.source = 'SESSION_STATE';
      context.session_generation = id();
      if (random.chance(0.5)) context.owner_store_generation = null;
    } else {
      context.source = 'OWNER_STORE';
      context.owner_store_generation = random.int(1000);
      if (random.chance(0.5)) context.session_generation = null;
    }
    return context;
  };
  const head = (schema) => ({ schema, request_id: id(), selka_person_id: id(), sent_at_utc: dateTime() });
  const request = (name) => {
    const q = head(name);
    switch (name) {
      case 'RC_SET_CONSENT_V1': {
        const forever = random.chance(0.5);
        Object.assign(q, {
          route: route(),
          scope: forever ? 'FOREVER' : 'THIS_SESSION',
          session_generation: forever ? null : id(),
          owner_store_generation: forever ? random.int(50) : null,
          consent_record_id: id(),
          consent_record_sha256: sha(),
        });
        break;
      }
      case 'RC_REVOKE_CONSENT_V1':
        Object.assign(q, {
          route: route(), revoked_scope: random.pick(['THIS_SESSION', 'FOREVER']), consent_record_id: id(),
          consent_record_sha256: sha(),
        });
        break;
      case 'RC_SEND_TURN_V1':
        Object.assign(q, {
          turn_id: id(), thread_id: id(), client_message_id: id(), payload: random.pick(['', 'hello', 'é😀\n']),
          payload_sha256: sha(), expected_route: route(), expected_lease_id: orNull(id),
          decision_context: decisionContext(),
        });
        break;
      case 'RC_ROTATE_BRAIN_V1':
        Object.assign(q, {
          target_brain: random.pick(BRAINS), expected_active_brain: random.pick(BRAINS), expected_lease_id: orNull(id),
          rotate_request_id: id(),
        });
        break;
      case 'RC_END_SESSION_V1':
        Object.assign(q, {
          session_generation: id(), reason: random.pick(['END_SESSION', 'APP_CLOSE', 'COLD_STOP', 'RESTORE']),
        });
        break;
      case 'RC_TURN_STATUS_V1':
        Object.assign(q, { turn_id: id(), payload_sha256: sha() });
        break;
      default:
        break;
    }
    return q;
  };

  const receiptHead = (type, send) => {
    const r = {
      receipt_id: id(),
      receipt_type: type,
      journal_seq: random.pick([0, 1, 41, 2 ** 31, 2 ** 53 - 1]),
      occurred_at_utc: send ? utcDateTime() : dateTime(),
      authority_effect: 'NONE',
      receipt_sha256: sha(),
    };
    if (send) {
      r.turn_id = id();
      r.route = route();
    } else {
      if (random.chance(0.6)) r.turn_id = orNull(id);
      if (random.chance(0.6)) r.route = orNull(route);
    }
    return r;
  };
  const terminal = (r) => {
    const cls = random.pick(TERMINAL_CLASSES);
    const undispatched = ['TIMEOUT', 'PROVIDER_UNAVAILABLE', 'CANCELLED_BY_STOP'].includes(cls);
    const leaseChange = cls === 'SESSION_EXHAUSTED' || (cls === 'ANSWER' && random.chance(0.5));
    Object.assign(r, {
      scope_used: random.pick(SCOPES),
      authorization_receipt_id: id(),
      dispatch_intent_receipt_id: id(),
      dispatch_receipt_id: cls === 'DISPATCH_OUTCOME_UNKNOWN' ? null : undispatched ? orNull(id) : id(),
      dispatch_attempt_id: id(),
      payload_sha256: sha(),
      terminal_class: cls,
      reply_committed: cls === 'ANSWER',
      provider_code: orNull(() => 'E42'),
      provider_response_sha256: cls === 'ANSWER' ? sha() : undispatched || cls === 'DISPATCH_OUTCOME_UNKNOWN' ? null : orNull(sha),
      provider_observed_model_id: undispatched || cls === 'DISPATCH_OUTCOME_UNKNOWN' ? null : orNull(id),
      lease_changed: leaseChange,
      lease_change_receipt_id: leaseChange ? id() : null,
    });
    return r;
  };
  const receipt = (type) => {
    const r = receiptHead(type, SEND_TYPES.has(type));
    switch (type) {
      case 'ROUTE_CONSENT_GRANTED_V1':
        r.route = route();
        Object.assign(r, { scope: random.pick(SCOPES), consent_record_id: id(), consent_record_sha256: sha() });
        if (r.scope === 'ONCE') r.turn_id = id();
        return r;
      case 'ROUTE_CONSENT_REVOKED_V1':
        r.route = route();
        return Object.assign(r, { revoked_scope: random.pick(['THIS_SESSION', 'FOREVER']), consent_record_id: id() });
      case 'ROUTE_SEND_BLOCKED_V1':
        r.turn_id = id();
        r.route = route();
        return Object.assign(r, { reason: random.pick(BLOCK_REASONS), cloud_bytes_sent: false });
      case 'ROUTE_SEND_AUTHORIZED_V1':
        return Object.assign(r, {
          scope_used: random.pick(SCOPES), consent_receipt_id: id(), payload_sha256: sha(), route_check_1: 'PASS',
          route_check_2: 'PASS', guard_result: 'PASS', dispatch_allowed: true,
        });
      case 'ROUTE_DISPATCH_INTENT_V1':
        return Object.assign(r, {
          scope_used: random.pick(SCOPES), authorization_receipt_id: id(), dispatch_attempt_id: id(),
          payload_sha256: sha(), provider_request_sha256: sha(), provider_request_bytes: 1 + random.int(100000),
          cloud_bytes_sent: false,
        });
      case 'ROUTE_DISPATCH_V1':
        return Object.assign(r, {
          scope_used: random.pick(SCOPES), authorization_receipt_id: id(), dispatch_intent_receipt_id: id(),
          dispatch_attempt_id: id(), payload_sha256: sha(), provider_request_sha256: sha(),
          provider_request_bytes: 1 + random.int(100000), cloud_bytes_sent: true, transport_result: 'HANDED_OFF',
          provider_request_id: orNull(id),
        });
      case 'ROUTE_TURN_TERMINAL_V1':
        return terminal(r);
      case 'BRAIN_LEASE_START_V1':
        return Object.assign(r, { lease_id: id(), brain: random.pick(BRAINS), first_turn_id: id() });
      case 'BRAIN_LEASE_END_V1':
        return Object.assign(r, {
          lease_id: id(), brain: random.pick(BRAINS),
          reason: random.pick(['SESSION_EXHAUSTED', 'LEASE_7D_EXPIRED', 'OWNER_REQUESTED']),
        });
      case 'BRAIN_HANDOFF_V1':
        return Object.assign(r, {
          handoff_id: id(), generation: 1 + random.int(9), from_brain: random.pick(BRAINS), to_brain: random.pick(BRAINS),
        });
      case 'BRAIN_ROTATION_DEFERRED_V1':
        return Object.assign(r, {
          due_reason: 'LEASE_7D_EXPIRED', target_status: 'UNAVAILABLE', new_lease_started: false,
          deadline_changed: false,
        });
      case 'BRAIN_ROTATION_QUEUED_V1':
        return Object.assign(r, { due_reason: 'LEASE_7D_EXPIRED', in_flight_turn_id: id(), lease_id: id() });
      case 'OWNER_ROTATE_REQUESTED_V1':
        return Object.assign(r, { rotate_request_id: id(), target_brain: random.pick(BRAINS), queued: random.chance(0.5) });
      case 'SELKA_STOP_OBSERVED_V1':
        return Object.assign(r, { new_dispatch_allowed: false });
      default:
        return Object.assign(r, {
          resulting_state: random.pick(['ACTIVE', 'UNBOUND', 'ROTATION_QUEUED']), session_consent_restored: false,
        });
    }
  };
  const failure = () => {
    const code = random.pick(FAILURE_CODES);
    const f = {
      code,
      cloud_bytes_sent:
        code === 'DISPATCH_OUTCOME_UNKNOWN' ? null : code === 'REPLY_COMMIT_FAILED' ? true : random.chance(0.5),
    };
    if (random.chance(0.5)) f.provider_code = orNull(() => 'E42');
    if (random.chance(0.5)) f.safe_detail = orNull(() => 'detail');
    return f;
  };
  const leaseState = () => ({
    state: random.pick(['NONE', 'ACTIVE', 'ROTATION_DEFERRED', 'SESSION_EXHAUSTED_WAIT', 'STOPPED', 'HOLD']),
    lease_id: orNull(id),
    started_at_utc: orNull(dateTime),
    deadline_at_utc: orNull(dateTime),
  });
  const manorState = () => ({
    active_route: route(),
    lease: leaseState(),
    target_brain: random.pick(BRAINS),
    target_available: random.chance(0.5),
    guard_state: random.pick(['LIVE', 'HOLD', 'UNAVAILABLE']),
    flash_state: 'OFF',
    hands_state: random.pick(['CLOSED', 'OPEN']),
    model_id_verified: random.chance(0.5),
  });
  const response = () => {
    const reply = {
      schema: 'RC_RESPONSE_V1',
      request_id: id(),
      status: random.pick(['OK', 'HELD', 'BLOCKED', 'FAILED_OPEN', 'TERMINAL']),
      manor_state: manorState(),
      receipts: Array.from({ length: random.int(5) }, () => receipt(random.pick(RECEIPT_TYPES))),
    };
    if (random.chance(0.5)) reply.failure = random.chance(0.8) ? failure() : null;
    if (random.chance(0.5)) reply.turn_result = random.chance(0.7) ? { text: 'answer', n: 1 } : null;
    return reply;
  };

  // Definition name -> a valid value of it.
  const valid = {
    id, sha256: sha, brain: () => random.pick(BRAINS), route, decisionContext, leaseState, manorState, failure,
    receipt: () => receipt(random.pick(RECEIPT_TYPES)), RC_RESPONSE_V1: response,
    requestBase: () => Object.assign(head(random.pick([...REQUEST_NAMES, 'ANY'])), random.chance(0.3) ? { extra: 1 } : {}),
    receiptEnvelope: () => receiptHead(random.pick(RECEIPT_TYPES), false),
  };
  for (const name of REQUEST_NAMES) valid[name] = () => request(name);
  for (const type of RECEIPT_TYPES) valid[type] = () => receipt(type);
  return { valid, dateTime, utcDateTime, id, sha };
}

// Every [path, holder] position inside a value, the root included.
function positions(value, path = [], out = []) {
  out.push(path);
  if (value !== null && typeof value === 'object') {
    for (const key of Object.keys(value)) positions(value[key], [...path, key], out);
  }
  return out;
}

function replaceAt(root, path, replace) {
  if (path.length === 0) return replace(root);
  const copy = structuredClone(root);
  let holder = copy;
  for (const key of path.slice(0, -1)) holder = holder[key];
  const last = path[path.length - 1];
  const next = replace(holder[last], holder, last);
  if (next === DELETE) {
    if (Array.isArray(holder)) holder.splice(Number(last), 1);
    else delete holder[last];
  } else {
    holder[last] = next;
  }
  return copy;
}

const DELETE = Symbol('delete');

// One random change at one random place; the result may or may not still be valid.
function mutate(random, value, gen) {
  const spots = positions(value);
  const path = random.pick(spots);
  const operations = [
    () => DELETE,
    (old) => (old !== null && typeof old === 'object' && !Array.isArray(old) ? { ...old, extra_member: 1 } : null),
    () => random.pick([null, true, false, 0, -1, 1, 1.5, 2 ** 53, '', 'x', [], {}]),
    () => random.pick(WORDS),
    () => gen.id(),
    () => gen.sha(),
    (old) => (typeof old === 'string' ? old.toUpperCase() : old),
    (old) => (typeof old === 'string' ? `${old}a` : old),
    () => 'a'.repeat(257),
    () => '😀'.repeat(256),
    () => random.pick([
      gen.dateTime(), gen.utcDateTime(), '2026-02-30T10:00:00Z', '2026-03-01T24:00:00Z', '2026-03-01T10:00:00.Z',
      '2026-03-01T10:00:00.1234567890Z', '2026-03-01T10:00:00', '2026-03-01', '2026-03-01T10:00:00+24:00',
      '2024-02-29T10:00:00Z', '2023-02-29T10:00:00Z',
    ]),
    (old) => (typeof old === 'boolean' ? !old : old),
    (old) => (typeof old === 'number' ? old + 1 : old),
    (old) => (Array.isArray(old) ? [...old, structuredClone(old[0] ?? null)] : old),
  ];
  if (path.length === 0) return random.pick(operations.slice(2))(value);
  return replaceAt(value, path, random.pick(operations));
}

module.exports = { generators, mutate, REQUEST_NAMES, RECEIPT_TYPES };
