// The runtime signal of the page: which sections hold committed news the owner has not
// yet seen, how urgent it is, and when one section's tab may play its attention sweep.
//
// A pure reducer over an immutable state value: it touches no page element, invokes no
// native command, keeps no storage and starts no timer. The page controller feeds it
// (`apply`), paints its answers (`getSignalView`) and persists its seen cursors.
// Only committed events advance heads; only a painted acknowledgement of exact event
// ids (or a seen cursor proven against a known event) advances what was seen.
(function (root) {
  'use strict';

  // ---- Constants -------------------------------------------------------------------

  const EVENT_SCHEMA = 'SELKA_RUNTIME_EVENT_V1';
  const ACK_SCHEMA = 'SELKA_RENDER_ACK_V1';
  const SECTION_SCHEMA = 'SELKA_SECTION_SIGNAL_STATE_V1';
  const STATE_SCHEMA = 'SELKA_RUNTIME_SIGNAL_STATE_V1';
  const POLICY_SCHEMA = 'SELKA_RUNTIME_SIGNAL_POLICY_V1';

  const ROOT_SECTIONS = Object.freeze(['TODAY', 'HOME', 'WORK', 'LIFE', 'SELKA']);
  const SECTION_CHILDREN = Object.freeze({
    TODAY: Object.freeze([]),
    HOME: Object.freeze([]),
    WORK: Object.freeze([]),
    LIFE: Object.freeze(['LIFE_FUN', 'LIFE_NEEDS_EYE', 'LIFE_KIDS']),
    SELKA: Object.freeze(['SELKA_TODAY', 'SELKA_CONVERSATION', 'SELKA_CONSCIOUSNESS']),
  });
  const SUBSECTIONS = Object.freeze(ROOT_SECTIONS.flatMap((section) => SECTION_CHILDREN[section]));
  const ALL_SECTIONS = Object.freeze(ROOT_SECTIONS.concat(SUBSECTIONS));
  const SECTION_PARENT = Object.freeze(
    Object.fromEntries(ROOT_SECTIONS.flatMap((section) => SECTION_CHILDREN[section].map((child) => [child, section])))
  );
  const PRIORITIES = Object.freeze([
    'CRITICAL',
    'NEEDS_USER',
    'AUTHORITY',
    'BLOCKED',
    'ACTIVE_WORK',
    'NEW_INFORMATION',
    'AMBIENT',
  ]);
  const ATTENTION_CLASSES = Object.freeze([
    'UNSEEN_UPDATE',
    'ACTION_AVAILABLE',
    'ACTION_REQUIRED',
    'BLOCKED',
    'RESOLVED',
    'INFORMATIONAL',
  ]);
  const IDENTITY_FIELDS = Object.freeze(['selka_person_id', 'selka_lineage_id', 'tessil_cell_id', 'install_id']);

  const SIGNAL_INTERVAL_MS = 8000;
  const SIGNAL_DURATION_MS = 720;
  const SIGNAL_MIN_GAP_MS = 900;
  const MAX_CONSECUTIVE_NONCRITICAL_SIGNALS = 3;

  const DEFAULT_POLICY = Object.freeze({
    schema: POLICY_SCHEMA,
    signal_interval_ms: SIGNAL_INTERVAL_MS,
    signal_duration_ms: SIGNAL_DURATION_MS,
    signal_min_gap_ms: SIGNAL_MIN_GAP_MS,
    max_consecutive_noncritical_signals: MAX_CONSECUTIVE_NONCRITICAL_SIGNALS,
    today_cross_section_ack: false,
  });

  const EMPTY_CURSOR = Object.freeze({ event_seq: 0, event_id: null, advanced_at_ns: null });
  const NO_PENDING = Object.freeze({ count: 0, highest_priority: null, oldest_unseen_seq: null, newest_unseen_seq: null });
  const ZERO_SHA256 = '0'.repeat(64);
  const NS_PER_MS = 1000000n;
  const NS_PER_US = 1000n;
  const US_PER_S = 1e6;

  // ---- Values ----------------------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function hasOwn(value, key) {
    return Object.prototype.hasOwnProperty.call(value, key);
  }

  function isNonEmptyString(value) {
    return typeof value === 'string' && value !== '';
  }

  function isBlank(value) {
    return typeof value !== 'string' || value.trim() === '';
  }

  function isSafeCount(value) {
    return Number.isSafeInteger(value) && value >= 0;
  }

  function isSha256(value) {
    return typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
  }

  function isSection(value) {
    return typeof value === 'string' && ALL_SECTIONS.includes(value);
  }

  function isSelkaNs(value) {
    return typeof value === 'string' && /^(0|[1-9][0-9]*)$/.test(value);
  }

  // Epoch nanoseconds pass the safe integer range, so they are computed in BigInt.
  function nowNs() {
    return (BigInt(Date.now()) * NS_PER_MS).toString();
  }

  function issue(code, path, message) {
    return Object.freeze({ code, path, message });
  }

  // Object keys sorted at every level, so that two encodings of one event compare equal.
  function canonicalJson(value) {
    if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
    if (isObject(value)) {
      const keys = Object.keys(value)
        .filter((key) => value[key] !== undefined)
        .sort();
      return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(',')}}`;
    }
    const text = JSON.stringify(value);
    return text === undefined ? 'null' : text;
  }

  // Freezes what an action newly built; the parts it shares with the old state are frozen
  // already and are not walked again.
  function freezeNew(value) {
    if (value === null || typeof value !== 'object' || Object.isFrozen(value)) return value;
    for (const member of Object.values(value)) freezeNew(member);
    return Object.freeze(value);
  }

  function cursor(seq, id, at) {
    return Object.freeze({ event_seq: seq, event_id: id, advanced_at_ns: at === undefined ? null : at });
  }

  // ---- Sections and priorities -----------------------------------------------------

  function rootForSection(section) {
    if (!isSection(section)) return null;
    return hasOwn(SECTION_PARENT, section) ? SECTION_PARENT[section] : section;
  }

  function priorityRank(priority) {
    const rank = PRIORITIES.indexOf(priority);
    return rank < 0 ? PRIORITIES.length : rank;
  }

  function comparePriority(a, b) {
    return priorityRank(a) - priorityRank(b);
  }

  function sectionTargets(event) {
    const signal = isObject(event) ? event.signal : null;
    return isObject(signal) && Array.isArray(signal.section_targets) ? signal.section_targets : [];
  }

  function eventDirectlyTargets(event, section) {
    return sectionTargets(event).includes(section);
  }

  // A child's update rolls up to its root.
  function eventTargetsSection(event, section) {
    const targets = sectionTargets(event);
    if (targets.includes(section)) return true;
    const children = hasOwn(SECTION_CHILDREN, section) ? SECTION_CHILDREN[section] : [];
    return children.some((child) => targets.includes(child));
  }

  function isSignalable(event) {
    return (
      isObject(event) &&
      isObject(event.commit) &&
      event.commit.state === 'COMMITTED' &&
      isObject(event.signal) &&
      event.signal.eligible === true &&
      Number.isSafeInteger(event.event_seq) &&
      event.event_seq > 0
    );
  }

  function effectiveMotionMode(state) {
    return state.prefers_reduced_motion ? 'STILL' : state.motion_mode;
  }

  // ---- The event index -------------------------------------------------------------
  // A state's event list is frozen, so its lookups are built once per list and kept
  // beside it; an ingest extends the previous list's index instead of rebuilding it.

  const indexes = new WeakMap();

  function emptyIndex() {
    return { byId: new Map(), bySeq: new Map(), supersedersOf: new Map(), canonical: new Map() };
  }

  function addToIndex(index, event) {
    index.byId.set(event.event_id, event);
    index.bySeq.set(event.event_seq, event);
    index.canonical.set(event.event_id, canonicalJson(event));
    if (isNonEmptyString(event.supersedes_event_id)) {
      const list = index.supersedersOf.get(event.supersedes_event_id) || [];
      index.supersedersOf.set(event.supersedes_event_id, list.concat([event]));
    }
  }

  function indexOf(events) {
    let index = indexes.get(events);
    if (!index) {
      index = emptyIndex();
      for (const event of events) addToIndex(index, event);
      indexes.set(events, index);
    }
    return index;
  }

  function withEvent(events, event) {
    const previous = indexOf(events);
    let at = events.length;
    while (at > 0 && events[at - 1].event_seq > event.event_seq) at -= 1;
    const next = Object.freeze(events.slice(0, at).concat([event], events.slice(at)));
    const index = {
      byId: new Map(previous.byId),
      bySeq: new Map(previous.bySeq),
      supersedersOf: new Map(previous.supersedersOf),
      canonical: new Map(previous.canonical),
    };
    addToIndex(index, event);
    indexes.set(next, index);
    return next;
  }

  const ackedSets = new WeakMap();

  function ackedSet(section) {
    const list = section.seen.acked_event_ids;
    let set = ackedSets.get(list);
    if (!set) {
      set = new Set(list);
      ackedSets.set(list, set);
    }
    return set;
  }

  // ---- Supersession and priority -----------------------------------------------------

  function isSuperseded(state, event) {
    if (!isObject(event) || !isObject(event.subject)) return false;
    const { kind, subject_id: subjectId } = event.subject;
    if (isBlank(kind) || isBlank(subjectId)) return false;
    const later = indexOf(state.events).supersedersOf.get(event.event_id) || [];
    return later.some(
      (other) =>
        isSignalable(other) &&
        other.event_seq > event.event_seq &&
        isObject(other.subject) &&
        other.subject.kind === kind &&
        other.subject.subject_id === subjectId
    );
  }

  // A superseded event keeps its news but loses any call to action, block or alarm.
  function effectiveEventPriority(state, event) {
    if (isSuperseded(state, event)) return 'NEW_INFORMATION';
    const signal = event.signal;
    let priority = signal.priority;
    if (signal.attention_class === 'ACTION_REQUIRED' && comparePriority('NEEDS_USER', priority) < 0) {
      priority = 'NEEDS_USER';
    }
    if (signal.attention_class === 'BLOCKED' && comparePriority('BLOCKED', priority) < 0) priority = 'BLOCKED';
    return priority;
  }

  // ---- Pending and availability ----------------------------------------------------

  function pendingFrom(state, sections, section) {
    const acked = ackedSet(sections[section]);
    const found = new Map();
    for (const event of state.events) {
      if (isSignalable(event) && eventDirectlyTargets(event, section) && !acked.has(event.event_id)) {
        found.set(event.event_id, event);
      }
    }
    // A root's share of a child's news is quieted only by the child's own acknowledgement.
    for (const child of SECTION_CHILDREN[section] || []) {
      for (const event of pendingFrom(state, sections, child)) found.set(event.event_id, event);
    }
    return Array.from(found.values()).sort((a, b) => a.event_seq - b.event_seq);
  }

  function effectivePendingEvents(state, section) {
    if (!isSection(section)) return [];
    return pendingFrom(state, state.sections, section);
  }

  function relevantEvents(events, section) {
    return events.filter((event) => isSignalable(event) && eventTargetsSection(event, section));
  }

  function missingBoundaries(events, section, candidates) {
    const present = new Set(
      relevantEvents(events, section).map((event) => `${event.event_seq}\u0000${event.event_id}`)
    );
    const seen = new Set();
    const missing = [];
    for (const boundary of candidates) {
      if (!boundary || !(boundary.event_seq > 0)) continue;
      if (present.has(`${boundary.event_seq}\u0000${boundary.event_id}`) || seen.has(boundary.event_id)) continue;
      seen.add(boundary.event_id);
      missing.push(cursor(boundary.event_seq, boundary.event_id, boundary.advanced_at_ns));
    }
    return missing;
  }

  function isAvailableIn(sections, section) {
    if (sections[section].cache_missing_boundaries.length > 0) return false;
    return (SECTION_CHILDREN[section] || []).every((child) => isAvailableIn(sections, child));
  }

  function summarize(state, pending) {
    if (pending.length === 0) return NO_PENDING;
    let highest = null;
    for (const event of pending) {
      const priority = effectiveEventPriority(state, event);
      if (highest === null || comparePriority(priority, highest) < 0) highest = priority;
    }
    return {
      count: pending.length,
      highest_priority: highest,
      oldest_unseen_seq: pending[0].event_seq,
      newest_unseen_seq: pending[pending.length - 1].event_seq,
    };
  }

  function signalStateOf(pending, available) {
    if (pending.count === 0) return available ? 'QUIET' : 'UNAVAILABLE';
    switch (pending.highest_priority) {
      case 'CRITICAL':
        return 'CRITICAL';
      case 'NEEDS_USER':
      case 'AUTHORITY':
        return 'NEEDS_USER';
      case 'BLOCKED':
        return 'BLOCKED';
      default:
        return 'UPDATE_PENDING';
    }
  }

  // Every section from the same previous state, so the order of the pass never leaks one
  // section's new value into another: heads and holes first (each from its own previous
  // value), then pending and signal state over those.
  function recomputeSections(state) {
    const previous = state.sections;
    const bounded = {};
    for (const section of ALL_SECTIONS) {
      const old = previous[section];
      const relevant = relevantEvents(state.events, section);
      const latest = relevant.length > 0 ? relevant[relevant.length - 1] : null;
      // A rebuilt or truncated cache never pulls an established head back.
      const head =
        latest && latest.event_seq > old.head.event_seq
          ? cursor(latest.event_seq, latest.event_id, latest.recorded_at_ns)
          : old.head;
      const missing = missingBoundaries(state.events, section, old.cache_missing_boundaries.concat([old.head, head]));
      bounded[section] = { ...old, head, cache_missing_boundaries: missing };
    }
    const sections = {};
    for (const section of ALL_SECTIONS) {
      const pending = summarize(state, pendingFrom(state, previous, section));
      const available = isAvailableIn(bounded, section);
      sections[section] = { ...bounded[section], pending, signal_state: signalStateOf(pending, available) };
    }
    return { ...state, sections };
  }

  // ---- Identity scope --------------------------------------------------------------

  // The bound identity, else what the stream showed, else the first known event. Matching
  // strings are consistency, never authentication: the native boundary authenticates.
  function identityScope(state, key) {
    if (state.bound_identity && isNonEmptyString(state.bound_identity[key])) return state.bound_identity[key];
    if (state.stream_identity && isNonEmptyString(state.stream_identity[key])) return state.stream_identity[key];
    if (state.events.length > 0 && isNonEmptyString(state.events[0][key])) return state.events[0][key];
    return null;
  }

  // ---- Construction ----------------------------------------------------------------

  function freshSection(section) {
    return {
      schema: SECTION_SCHEMA,
      section_id: section,
      head: EMPTY_CURSOR,
      cache_missing_boundaries: [],
      seen: { person: EMPTY_CURSOR, devices: {}, acked_event_ids: [] },
      pending: NO_PENDING,
      signal_state: 'QUIET',
    };
  }

  function createState(localDeviceId, policy, identity) {
    const given = isObject(identity) ? identity : {};
    const boundIdentity = {};
    for (const key of IDENTITY_FIELDS) boundIdentity[key] = isNonEmptyString(given[key]) ? given[key] : null;
    return freezeNew({
      schema: STATE_SCHEMA,
      local_device_id: localDeviceId,
      local_client_id: isNonEmptyString(given.client_id) ? given.client_id : null,
      stream_identity: null,
      events: Object.freeze([]),
      sections: Object.fromEntries(ALL_SECTIONS.map((section) => [section, freshSection(section)])),
      render_generations: Object.fromEntries(ALL_SECTIONS.map((section) => [section, 0])),
      bound_identity: boundIdentity,
      presentation: { document_visible: true, active_section_id: null, active_route_id: null },
      motion_mode: 'CALM',
      prefers_reduced_motion: false,
      scheduler: {
        active_signal: null,
        last_signal_ended_at_ms: {},
        last_global_signal_ended_at_ms: null,
        last_section_id: null,
        consecutive_count: 0,
      },
      policy: isObject(policy) ? { ...DEFAULT_POLICY, ...policy } : DEFAULT_POLICY,
    });
  }

  // ---- Wire validation -------------------------------------------------------------

  function validateRuntimeEvent(value) {
    if (!isObject(value)) {
      return { ok: false, issues: [issue('EVENT_NOT_OBJECT', '$', 'Runtime event must be an object.')] };
    }
    const issues = [];
    const fail = (code, path, message) => issues.push(issue(code, path, message));
    if (value.schema !== EVENT_SCHEMA) fail('SCHEMA_INVALID', '$.schema', `Expected ${EVENT_SCHEMA}.`);
    if (!isNonEmptyString(value.event_id)) fail('EVENT_ID_INVALID', '$.event_id', 'event_id is required.');
    if (!Number.isSafeInteger(value.event_seq) || value.event_seq <= 0) {
      fail('EVENT_SEQ_INVALID', '$.event_seq', 'event_seq must be a positive safe integer.');
    }
    if (!isSelkaNs(value.recorded_at_ns)) {
      fail('TIMESTAMP_INVALID', '$.recorded_at_ns', 'recorded_at_ns must be a decimal nanosecond string.');
    }
    for (const key of IDENTITY_FIELDS.concat(['event_type'])) {
      if (!isNonEmptyString(value[key])) fail('REQUIRED_STRING_INVALID', `$.${key}`, `${key} is required.`);
    }
    if (!isObject(value.subject)) fail('SUBJECT_INVALID', '$.subject', 'subject must be an object.');
    const commit = value.commit;
    if (!isObject(commit)) {
      fail('COMMIT_INVALID', '$.commit', 'commit must be an object.');
    } else {
      if (commit.state !== 'COMMITTED') {
        fail('EVENT_NOT_COMMITTED', '$.commit.state', 'Only committed events may enter runtime signalling.');
      }
      if (!isNonEmptyString(commit.receipt_id)) fail('RECEIPT_ID_INVALID', '$.commit.receipt_id', 'receipt_id is required.');
      if (!isSha256(commit.receipt_sha256)) {
        fail('RECEIPT_HASH_INVALID', '$.commit.receipt_sha256', 'receipt_sha256 must be lowercase SHA-256.');
      }
    }
    const supersedes = value.supersedes_event_id;
    if (supersedes !== undefined && supersedes !== null && !isNonEmptyString(supersedes)) {
      fail('SUPERSEDES_INVALID', '$.supersedes_event_id', 'supersedes_event_id must be null or a non-empty string.');
    }
    if (hasOwn(value, 'evidence_class') && typeof value.evidence_class !== 'string') {
      fail('EVIDENCE_CLASS_INVALID', '$.evidence_class', 'evidence_class must be a string when present.');
    }
    const signal = value.signal;
    if (!isObject(signal)) {
      fail('SIGNAL_INVALID', '$.signal', 'signal must be an object.');
    } else {
      if (typeof signal.eligible !== 'boolean') fail('SIGNAL_ELIGIBILITY_INVALID', '$.signal.eligible', 'eligible must be boolean.');
      if (!PRIORITIES.includes(signal.priority)) fail('PRIORITY_INVALID', '$.signal.priority', 'Unknown signal priority.');
      if (!ATTENTION_CLASSES.includes(signal.attention_class)) {
        fail('ATTENTION_CLASS_INVALID', '$.signal.attention_class', 'Unknown attention class.');
      }
      if (!Array.isArray(signal.section_targets) || !signal.section_targets.every(isSection)) {
        fail('SECTION_TARGET_INVALID', '$.signal.section_targets', 'Every section target must be canonical.');
      }
      if (!Array.isArray(signal.surface_targets) || !signal.surface_targets.every((t) => typeof t === 'string')) {
        fail('SURFACE_TARGET_INVALID', '$.signal.surface_targets', 'surface_targets must be strings.');
      }
      if (!isNonEmptyString(signal.dedup_key)) fail('DEDUP_KEY_INVALID', '$.signal.dedup_key', 'dedup_key is required.');
    }
    if (!isObject(value.payload_ref)) {
      fail('PAYLOAD_REF_INVALID', '$.payload_ref', 'payload_ref is required.');
    } else if (!isSha256(value.payload_ref.content_sha256)) {
      fail('PAYLOAD_HASH_INVALID', '$.payload_ref.content_sha256', 'Payload hash must be lowercase SHA-256.');
    }
    return issues.length > 0 ? { ok: false, issues } : { ok: true, value };
  }

  const ACK_IDENTITY_KEYS = Object.freeze(['ack_id', 'client_id', 'device_id', 'selka_person_id', 'route_id']);
  const ACK_INTEGER_KEYS = Object.freeze([
    'render_generation',
    'rendered_from_seq',
    'rendered_through_seq',
    'section_head_at_render',
  ]);

  function validateRenderAck(value) {
    if (!isObject(value)) {
      return { ok: false, issues: [issue('ACK_NOT_OBJECT', '$', 'Render acknowledgement must be an object.')] };
    }
    const issues = [];
    const fail = (code, path, message) => issues.push(issue(code, path, message));
    if (value.schema !== ACK_SCHEMA) fail('SCHEMA_INVALID', '$.schema', `Expected ${ACK_SCHEMA}.`);
    if (!isSection(value.section_id)) fail('SECTION_INVALID', '$.section_id', 'Unknown section.');
    for (const key of ACK_IDENTITY_KEYS) {
      if (!isNonEmptyString(value[key])) fail('ACK_IDENTITY_INVALID', `$.${key}`, `${key} is required.`);
    }
    if (value.render_state !== 'PAINTED') fail('ACK_NOT_PAINTED', '$.render_state', 'Only PAINTED renders can advance seen.');
    if (value.visible !== true) fail('SECTION_NOT_VISIBLE', '$.visible', 'Section must have been visible.');
    if (value.document_visible !== true) {
      fail('DOCUMENT_NOT_VISIBLE', '$.document_visible', 'Document must have been visible.');
    }
    for (const key of ACK_INTEGER_KEYS) {
      if (!isSafeCount(value[key])) fail('INTEGER_INVALID', `$.${key}`, `${key} must be a non-negative integer.`);
    }
    if (!isSelkaNs(value.acknowledged_at_ns)) {
      fail('TIMESTAMP_INVALID', '$.acknowledged_at_ns', 'acknowledged_at_ns must be a decimal nanosecond string.');
    }
    const ids = value.committed_event_ids;
    if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string')) {
      fail('ACK_EVENT_IDS_INVALID', '$.committed_event_ids', 'committed_event_ids must be strings.');
    } else if (new Set(ids).size !== ids.length) {
      fail('ACK_EVENT_IDS_DUPLICATE', '$.committed_event_ids', 'Render acknowledgement cannot repeat event IDs.');
    }
    return issues.length > 0 ? { ok: false, issues } : { ok: true, value };
  }

  // ---- Validation against the state ------------------------------------------------

  function validateEventAgainstState(state, event) {
    const issues = [];
    for (const key of IDENTITY_FIELDS) {
      const scope = identityScope(state, key);
      if (scope !== null && event[key] !== scope) {
        const code = key === 'selka_person_id' ? 'EVENT_PERSON_MISMATCH' : 'EVENT_SCOPE_MISMATCH';
        issues.push(issue(code, `$.${key}`, "Event does not belong to the session's identity scope."));
      }
    }
    const index = indexOf(state.events);
    if (index.byId.has(event.event_id) && index.canonical.get(event.event_id) !== canonicalJson(event)) {
      issues.push(issue('EVENT_IDENTITY_CONFLICT', '$.event_id', 'Existing event_id resolves to different event identity.'));
    }
    const owner = index.bySeq.get(event.event_seq);
    if (owner && owner.event_id !== event.event_id) {
      issues.push(issue('EVENT_SEQUENCE_CONFLICT', '$.event_seq', 'event_seq is already owned by another event.'));
    }
    // Heads and holes outlive the cache they were seen in, so they bind their ids too.
    // A boundary whose event is still cached was judged above; it is not reported twice.
    let sequenceOwned = false;
    let idOwned = false;
    for (const section of ALL_SECTIONS) {
      const { head, cache_missing_boundaries: holes } = state.sections[section];
      for (const boundary of [head].concat(holes)) {
        if (!(boundary.event_seq > 0)) continue;
        const cached = index.byId.get(boundary.event_id);
        if (cached && cached.event_seq === boundary.event_seq) continue;
        if (boundary.event_seq === event.event_seq && boundary.event_id !== event.event_id) sequenceOwned = true;
        if (boundary.event_id === event.event_id && boundary.event_seq !== event.event_seq) idOwned = true;
      }
    }
    if (sequenceOwned) {
      issues.push(
        issue('EVENT_SEQUENCE_CONFLICT', '$.event_seq', 'A persisted boundary owns this sequence with another event ID.')
      );
    }
    if (idOwned) {
      issues.push(
        issue('EVENT_IDENTITY_CONFLICT', '$.event_id', 'A persisted boundary owns this event ID at another sequence.')
      );
    }
    return issues;
  }

  function validateRenderAckAgainstState(state, ack) {
    const issues = [];
    const fail = (code, path, message) => issues.push(issue(code, path, message));
    const sectionId = ack.section_id;
    const section = state.sections[sectionId];
    const seen = section.seen.person.event_seq;
    const from = ack.rendered_from_seq;
    const through = ack.rendered_through_seq;

    if (!isAvailableIn(state.sections, sectionId)) {
      fail('ACK_CACHE_INCOMPLETE', '$.committed_event_ids', 'Known committed boundaries are missing from the section cache.');
    }
    if (ack.device_id !== state.local_device_id) {
      fail('ACK_DEVICE_MISMATCH', '$.device_id', 'Render ACK does not belong to this local device.');
    }
    for (const key of IDENTITY_FIELDS) {
      const scope = identityScope(state, key);
      if (scope === null) continue;
      const bound = state.bound_identity && isNonEmptyString(state.bound_identity[key]);
      const carried = hasOwn(ack, key) && ack[key] !== undefined;
      if ((key === 'selka_person_id' || bound || carried) && ack[key] !== scope) {
        const code = key === 'selka_person_id' ? 'ACK_PERSON_MISMATCH' : 'ACK_SCOPE_MISMATCH';
        fail(code, `$.${key}`, "Render ACK does not belong to the session's identity scope.");
      }
    }
    if (state.local_client_id !== null && state.local_client_id !== ack.client_id) {
      fail('ACK_CLIENT_MISMATCH', '$.client_id', 'Render ACK does not belong to the bound client.');
    }
    const route = state.presentation.active_route_id;
    if (route !== null && route !== undefined && route !== ack.route_id) {
      fail('ACK_ROUTE_MISMATCH', '$.route_id', 'Render ACK does not match the active route.');
    }
    if (!state.presentation.document_visible) fail('DOCUMENT_HIDDEN', '$', 'Hidden document cannot advance seen state.');
    const active = state.presentation.active_section_id;
    if (sectionId !== active && SECTION_PARENT[sectionId] !== active) {
      fail('SECTION_NOT_ACTIVE', '$.section_id', 'Only the active section (or a child it painted) may acknowledge rendering.');
    }
    if (ack.render_generation !== state.render_generations[sectionId]) {
      fail('STALE_RENDER_GENERATION', '$.render_generation', 'ACK does not match the current render generation.');
    }
    if (from > through) fail('ACK_RANGE_INVALID', '$', 'rendered_from_seq cannot exceed rendered_through_seq.');
    if (through > ack.section_head_at_render) {
      fail('ACK_EXCEEDS_RENDER_HEAD', '$.rendered_through_seq', 'ACK claims content newer than its rendered head.');
    }
    if (ack.section_head_at_render > section.head.event_seq) {
      fail('ACK_FUTURE_HEAD', '$.section_head_at_render', 'ACK references a section head not known locally.');
    }
    if (through < seen) fail('STALE_RENDER_ACK', '$.rendered_through_seq', 'ACK would move the seen cursor backwards.');

    const acked = ackedSet(section);
    const ids = new Set(ack.committed_event_ids);
    const required = relevantEvents(state.events, sectionId).filter(
      (event) => !acked.has(event.event_id) && event.event_seq <= through
    );
    for (const event of required) {
      if (!ids.has(event.event_id)) {
        fail('RENDER_ACK_GAP', '$.committed_event_ids', `Missing relevant event ${event.event_id} (seq ${event.event_seq}).`);
      }
    }
    const index = indexOf(state.events);
    for (const id of ack.committed_event_ids) {
      const event = index.byId.get(id);
      if (!event) {
        fail('ACK_EVENT_NOT_FOUND', '$.committed_event_ids', `Unknown acknowledged event ${id}.`);
      } else if (!eventTargetsSection(event, sectionId)) {
        fail('ACK_EVENT_WRONG_SECTION', '$.committed_event_ids', `Event ${id} is not relevant to ${sectionId}.`);
      } else if (event.event_seq < from || event.event_seq > through) {
        fail('ACK_EVENT_OUTSIDE_RANGE', '$.committed_event_ids', `Event ${id} lies outside the ACK range.`);
      }
    }
    if (through > seen && !required.some((event) => event.event_seq === through)) {
      fail('ACK_BOUNDARY_NOT_RELEVANT_EVENT', '$.rendered_through_seq', 'Seen cursor may terminate only at a relevant event.');
    }
    return issues;
  }

  function isCursor(value) {
    return (
      isObject(value) &&
      isSafeCount(value.event_seq) &&
      (value.event_id === null || typeof value.event_id === 'string') &&
      (value.advanced_at_ns === null || value.advanced_at_ns === undefined || isSelkaNs(value.advanced_at_ns))
    );
  }

  function validatePersonSeenSync(state, sectionId, given) {
    if (!isSection(sectionId)) return [issue('SECTION_UNKNOWN', '$.section_id', 'Unknown section id.')];
    if (!isCursor(given)) return [issue('CURSOR_INVALID', '$.cursor', 'Cursor is malformed.')];
    const section = state.sections[sectionId];
    if (given.event_seq > section.head.event_seq) {
      return [issue('SEEN_EXCEEDS_HEAD', '$.cursor.event_seq', 'Person seen cursor cannot exceed local section head.')];
    }
    if (given.event_seq <= section.seen.person.event_seq) return [];
    const bound = indexOf(state.events).bySeq.get(given.event_seq);
    if (!bound || bound.event_id !== given.event_id || !isSignalable(bound) || !eventTargetsSection(bound, sectionId)) {
      return [issue('SEEN_SYNC_BOUNDARY_INVALID', '$.cursor', 'Seen sync does not bind a known relevant committed event.')];
    }
    return [];
  }

  function isTime(value) {
    return typeof value === 'number' && Number.isFinite(value) && value >= 0;
  }

  function validateAction(state, action) {
    switch (action.type) {
      case 'INGEST_EVENT': {
        const wire = validateRuntimeEvent(action.event);
        return wire.ok ? validateEventAgainstState(state, action.event) : wire.issues;
      }
      case 'APPLY_RENDER_ACK': {
        const wire = validateRenderAck(action.ack);
        return wire.ok ? validateRenderAckAgainstState(state, action.ack) : wire.issues;
      }
      case 'REGISTER_RENDER_GENERATION': {
        const issues = [];
        const known = isSection(action.section_id);
        if (!known) issues.push(issue('SECTION_UNKNOWN', '$.section_id', 'Unknown section id.'));
        if (!isSafeCount(action.generation)) {
          issues.push(issue('RENDER_GENERATION_INVALID', '$.generation', 'Render generation must be a non-negative integer.'));
        } else if (known && action.generation < state.render_generations[action.section_id]) {
          issues.push(issue('STALE_RENDER_GENERATION', '$.generation', 'Render generation cannot move backwards.'));
        }
        return issues;
      }
      case 'SYNC_PERSON_SEEN':
        return validatePersonSeenSync(state, action.section_id, action.cursor);
      case 'SCHEDULER_TICK':
        return isTime(action.now_ms) ? [] : [issue('SCHEDULER_TIME_INVALID', '$.now_ms', 'Scheduler time must be non-negative.')];
      case 'SIGNAL_ENDED':
        return isTime(action.ended_at_ms)
          ? []
          : [issue('SIGNAL_END_TIME_INVALID', '$.ended_at_ms', 'Signal end time must be non-negative.')];
      default:
        return [];
    }
  }

  // ---- Reduction -------------------------------------------------------------------

  function withSection(state, sectionId, change) {
    return { ...state, sections: { ...state.sections, [sectionId]: change(state.sections[sectionId]) } };
  }

  function withAcked(section, ids) {
    const acked = ackedSet(section);
    const added = ids.filter((id) => !acked.has(id));
    if (added.length === 0) return section;
    return { ...section, seen: { ...section.seen, acked_event_ids: section.seen.acked_event_ids.concat(added) } };
  }

  function reduceIngest(state, event) {
    const index = indexOf(state.events);
    if (index.byId.has(event.event_id)) return state; // a replay: the canonical forms matched
    let streamIdentity = state.stream_identity;
    if (streamIdentity === null) {
      streamIdentity = {};
      for (const key of IDENTITY_FIELDS) {
        const scope = identityScope(state, key);
        streamIdentity[key] = scope !== null ? scope : event[key];
      }
    }
    const stored = freezeNew(JSON.parse(JSON.stringify(event)));
    return recomputeSections({ ...state, stream_identity: streamIdentity, events: withEvent(state.events, stored) });
  }

  function reduceRenderAck(state, ack) {
    const sectionId = ack.section_id;
    const section = state.sections[sectionId];
    const through = ack.rendered_through_seq;
    let nextSection = withAcked(section, ack.committed_event_ids);
    if (through > section.seen.person.event_seq) {
      const boundary = indexOf(state.events).bySeq.get(through);
      // Fails closed even for input that skipped validation: no boundary, no seen.
      if (!boundary || !eventTargetsSection(boundary, sectionId)) return state;
      const seenCursor = cursor(through, boundary.event_id, ack.acknowledged_at_ns);
      nextSection = {
        ...nextSection,
        seen: {
          ...nextSection.seen,
          person: seenCursor,
          devices: { ...nextSection.seen.devices, [ack.device_id]: seenCursor },
        },
      };
    }
    return recomputeSections(withSection(state, sectionId, () => nextSection));
  }

  function reduceSeenSync(state, sectionId, given) {
    const section = state.sections[sectionId];
    if (given.event_seq <= section.seen.person.event_seq) return state;
    // The claimed seen set is what lies under the cursor now; a later arrival beneath it
    // that was never covered still becomes pending.
    const covered = relevantEvents(state.events, sectionId)
      .filter((event) => event.event_seq <= given.event_seq)
      .map((event) => event.event_id);
    const person = cursor(given.event_seq, given.event_id, given.advanced_at_ns);
    return recomputeSections(
      withSection(state, sectionId, (old) => {
        const next = withAcked(old, covered);
        return { ...next, seen: { ...next.seen, person } };
      })
    );
  }

  function endSignal(scheduler, endedAt) {
    const sectionId = scheduler.active_signal.section_id;
    return {
      ...scheduler,
      active_signal: null,
      last_signal_ended_at_ms: { ...scheduler.last_signal_ended_at_ms, [sectionId]: endedAt },
      last_global_signal_ended_at_ms: endedAt,
    };
  }

  function isEligible(state) {
    return state.presentation.document_visible && effectiveMotionMode(state) !== 'STILL';
  }

  // A signal revoked for lost eligibility was never painted: pending truth stays.
  function applyEligibility(state) {
    const active = state.scheduler.active_signal;
    if (active === null || isEligible(state)) return state;
    return { ...state, scheduler: endSignal(state.scheduler, active.ends_at_ms) };
  }

  function candidatesAt(state, now) {
    const policy = state.policy;
    const ends = state.scheduler.last_signal_ended_at_ms;
    const candidates = [];
    ROOT_SECTIONS.forEach((section, order) => {
      const { pending } = state.sections[section];
      if (pending.count === 0 || pending.highest_priority === null || pending.oldest_unseen_seq === null) return;
      if (!isAvailableIn(state.sections, section)) return;
      if (hasOwn(ends, section) && now - ends[section] < policy.signal_interval_ms) return;
      candidates.push({
        section,
        order,
        priority: pending.highest_priority,
        oldest: pending.oldest_unseen_seq,
        lastEnd: hasOwn(ends, section) ? ends[section] : -Infinity,
      });
    });
    return candidates.sort(
      (a, b) => comparePriority(a.priority, b.priority) || a.oldest - b.oldest || a.order - b.order
    );
  }

  function reduceTick(state, now) {
    let scheduler = state.scheduler;
    if (scheduler.active_signal !== null && scheduler.active_signal.ends_at_ms <= now) {
      scheduler = endSignal(scheduler, scheduler.active_signal.ends_at_ms);
    }
    const done = scheduler === state.scheduler ? state : { ...state, scheduler };
    if (scheduler.active_signal !== null || !isEligible(state)) return done;
    const policy = state.policy;
    const lastEnd = scheduler.last_global_signal_ended_at_ms;
    if (lastEnd !== null && now - lastEnd < policy.signal_min_gap_ms) return done;
    const candidates = candidatesAt(done, now);
    if (candidates.length === 0) return done;
    let chosen = candidates[0];
    if (
      chosen.priority !== 'CRITICAL' &&
      chosen.section === scheduler.last_section_id &&
      scheduler.consecutive_count >= policy.max_consecutive_noncritical_signals
    ) {
      // Yield to the least recently served alternate, so that a third section of equal
      // priority is not starved by two taking turns.
      let alternate = null;
      for (const candidate of candidates.slice().sort((a, b) => a.order - b.order)) {
        if (candidate.section === chosen.section) continue;
        if (alternate === null || candidate.lastEnd < alternate.lastEnd) alternate = candidate;
      }
      if (alternate !== null) chosen = alternate;
    }
    const repeat = chosen.section === scheduler.last_section_id;
    return {
      ...done,
      scheduler: {
        ...scheduler,
        active_signal: {
          section_id: chosen.section,
          priority: chosen.priority,
          started_at_ms: now,
          ends_at_ms: now + policy.signal_duration_ms,
        },
        last_section_id: chosen.section,
        consecutive_count: repeat ? scheduler.consecutive_count + 1 : 1,
      },
    };
  }

  function reduce(state, action) {
    switch (action.type) {
      case 'INGEST_EVENT':
        return reduceIngest(state, action.event);
      case 'APPLY_RENDER_ACK':
        return reduceRenderAck(state, action.ack);
      case 'REGISTER_RENDER_GENERATION':
        return { ...state, render_generations: { ...state.render_generations, [action.section_id]: action.generation } };
      case 'SYNC_PERSON_SEEN':
        return reduceSeenSync(state, action.section_id, action.cursor);
      case 'SET_PRESENTATION': {
        const presentation = {
          ...state.presentation,
          document_visible: action.document_visible === true,
          active_section_id: action.active_section_id === undefined ? null : action.active_section_id,
        };
        if (hasOwn(action, 'route_id')) presentation.active_route_id = action.route_id;
        return applyEligibility({ ...state, presentation });
      }
      case 'SET_MOTION_MODE':
        return applyEligibility({ ...state, motion_mode: action.mode });
      case 'SET_REDUCED_MOTION':
        return applyEligibility({ ...state, prefers_reduced_motion: action.reduced === true });
      case 'SCHEDULER_TICK':
        return reduceTick(state, action.now_ms);
      case 'SIGNAL_ENDED': {
        const active = state.scheduler.active_signal;
        if (active === null || active.section_id !== action.section_id) return state;
        return { ...state, scheduler: endSignal(state.scheduler, action.ended_at_ms) };
      }
      default:
        return state;
    }
  }

  function apply(state, action) {
    if (!isObject(action)) return { ok: true, value: state };
    const issues = validateAction(state, action);
    if (issues.length > 0) return { ok: false, issues };
    return { ok: true, value: freezeNew(reduce(state, action)) };
  }

  // ---- Views -----------------------------------------------------------------------

  function getSignalView(state, sectionId) {
    const available = isSection(sectionId) && isAvailableIn(state.sections, sectionId);
    const pending = effectivePendingEvents(state, sectionId);
    if (pending.length === 0) {
      return {
        available,
        pending: false,
        priority: null,
        attention_class: null,
        unseen_count: 0,
        oldest_unseen_seq: null,
        newest_unseen_seq: null,
        static_marker_required: !available,
      };
    }
    let representative = null;
    let representativePriority = null;
    for (const event of pending) {
      const priority = effectiveEventPriority(state, event);
      if (representative === null || comparePriority(priority, representativePriority) < 0) {
        representative = event;
        representativePriority = priority;
      }
    }
    return {
      available,
      pending: true,
      priority: representativePriority,
      attention_class: representative.signal.attention_class,
      unseen_count: pending.length,
      oldest_unseen_seq: pending[0].event_seq,
      newest_unseen_seq: pending[pending.length - 1].event_seq,
      static_marker_required: !available || effectiveMotionMode(state) === 'STILL',
    };
  }

  // ---- Projection of Manor events --------------------------------------------------
  // The Manor's journal carries no signal metadata yet: the client derives sections,
  // priority and attention from the type. A rule of presentation, never of truth.

  const NOT_SIGNAL_ELIGIBLE = Object.freeze(['user.message.committed', 'selka.continuation.admitted', 'selka.waiting_human']);

  function rule(match, sections, priority, attentionClass) {
    return Object.freeze({ ...match, sections: Object.freeze(sections), priority, attention_class: attentionClass });
  }

  const MANOR_SIGNAL_RULES = Object.freeze([
    rule({ exact: 'quarry.proposal.created' }, ['TODAY', 'WORK'], 'NEEDS_USER', 'ACTION_REQUIRED'),
    rule({ prefixes: Object.freeze(['quarry.']) }, ['TODAY', 'WORK'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['work.', 'selka.work.']) }, ['TODAY', 'WORK'], 'ACTIVE_WORK', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['life.kids.']) }, ['TODAY', 'LIFE_KIDS'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['life.eye.']) }, ['TODAY', 'LIFE_NEEDS_EYE'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['life.fun.']) }, ['TODAY', 'LIFE_FUN'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['life.']) }, ['TODAY', 'LIFE'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['home.']) }, ['TODAY', 'HOME'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule(
      { prefixes: Object.freeze(['lumecrest.', 'selka.reflection.']) },
      ['TODAY', 'SELKA_TODAY'],
      'NEW_INFORMATION',
      'UNSEEN_UPDATE'
    ),
    rule({ exact: 'selka.response.committed' }, ['SELKA_CONVERSATION'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ exact: 'selka.brain.route_closed' }, ['SELKA_CONVERSATION'], 'NEW_INFORMATION', 'UNSEEN_UPDATE'),
    rule({ prefixes: Object.freeze(['receipt.']) }, ['TODAY'], 'AMBIENT', 'INFORMATIONAL'),
  ]);

  function ruleMatches(entry, type) {
    if (entry.exact !== undefined) return type === entry.exact;
    return entry.prefixes.some((prefix) => type.startsWith(prefix));
  }

  function manorSequence(event) {
    if (Number.isSafeInteger(event.seq)) return event.seq;
    if (Number.isSafeInteger(event.stream_seq)) return event.stream_seq;
    return null;
  }

  // Whole microseconds first (the float's own precision), then exact nanoseconds.
  function recordedAtNs(at) {
    if (typeof at !== 'number' || !Number.isFinite(at) || at <= 0) return '0';
    return (BigInt(Math.round(at * US_PER_S)) * NS_PER_US).toString();
  }

  function subjectIdOf(event, seq) {
    for (const key of ['proposal_id', 'turn_id']) {
      const value = event[key];
      if (isNonEmptyString(value)) return value;
      if (typeof value === 'number' && Number.isFinite(value)) return String(value);
    }
    return String(seq);
  }

  function projectManorEvent(event) {
    if (!isObject(event) || typeof event.type !== 'string') return null;
    const seq = manorSequence(event);
    if (seq === null || seq <= 0) return null;
    const type = event.type;
    if (NOT_SIGNAL_ELIGIBLE.includes(type)) return null;
    const match = MANOR_SIGNAL_RULES.find((entry) => ruleMatches(entry, type));
    if (!match) return null;
    return {
      schema: EVENT_SCHEMA,
      event_id: `manor:${seq}:${type}`,
      event_seq: seq,
      recorded_at_ns: recordedAtNs(event.at),
      selka_person_id: 'local',
      selka_lineage_id: 'local',
      tessil_cell_id: 'local',
      install_id: 'local',
      event_type: type,
      subject: { kind: 'MANOR_EVENT', subject_id: subjectIdOf(event, seq) },
      // The zero hashes only satisfy the wire shape: the journal commit is the evidence.
      commit: { state: 'COMMITTED', receipt_id: 'journal', receipt_sha256: ZERO_SHA256 },
      evidence_class: 'CLIENT_PROJECTION',
      supersedes_event_id: null,
      signal: {
        eligible: true,
        priority: match.priority,
        attention_class: match.attention_class,
        section_targets: match.sections.slice(),
        surface_targets: [],
        dedup_key: type,
      },
      payload_ref: { object_id: `journal:${seq}`, content_sha256: ZERO_SHA256 },
    };
  }

  // ---- The global ------------------------------------------------------------------

  const OrminSelkaSignals = Object.freeze({
    ROOT_SECTIONS,
    SUBSECTIONS,
    ALL_SECTIONS,
    SECTION_PARENT,
    SECTION_CHILDREN,
    PRIORITIES,
    ATTENTION_CLASSES,
    DEFAULT_POLICY,
    MANOR_SIGNAL_RULES,
    createState,
    apply,
    projectManorEvent,
    getSignalView,
    effectivePendingEvents,
    validateRuntimeEvent,
    validateRenderAck,
    validateEventAgainstState,
    validateRenderAckAgainstState,
    validatePersonSeenSync,
    rootForSection,
    comparePriority,
    effectiveEventPriority,
    eventTargetsSection,
    eventDirectlyTargets,
    isSuperseded,
    isSignalable,
    effectiveMotionMode,
    isSelkaNs,
    nowNs,
  });

  if (root) root.OrminSelkaSignals = OrminSelkaSignals;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = OrminSelkaSignals;
  }
})(typeof window !== 'undefined' ? window : undefined);
