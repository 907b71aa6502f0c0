// The conversation navigator: what the history controls accept from the records
// archive's answers and from the live thread. Identifiers and UTC times, the checked and
// ordered catalogue of finalized conversations, stepping between them by count or by
// time, a small page cache that keeps only pages proving they come from one source, and
// a semantic index of the loaded thread (its turns and recorded milestones) under
// identifiers that come out the same on every build.
//
// Pure: no page element, command, storage or timer. The caller hands in the shared UI
// model, the digest service and the records adapter. Refusals are thrown as errors
// whose message is a short code ("navigator:time_format"); the controls choose the
// sentence the owner reads.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const MODES = Object.freeze(['LAST_CHAT', 'LAST_5_CHATS', 'LAST_6_HOURS', 'LAST_12_HOURS', 'LAST_1_DAY']);
  const MODE_COUNT_STEPS = Object.freeze({ LAST_CHAT: 1, LAST_5_CHATS: 5 });
  const MODE_HOURS = Object.freeze({ LAST_6_HOURS: 6, LAST_12_HOURS: 12, LAST_1_DAY: 24 });
  const NS_PER_HOUR = 3600n * 1000000000n;
  const NS_PER_MS = 1000000n;

  const ID_MAX_CODE_POINTS = 256;
  const VISIBLE_SCOPES = new Set(['OWNER_VISIBLE', 'MANOR_VISIBLE']);
  const PRIVATE_VISIBILITY = 'PRIVATE';
  const HEX64 = /^[0-9a-f]{64}$/;
  const STABLE_ID_BYTES = 12;

  // Exactly the archive's form: a four-digit year, seconds, an optional fraction of 1 to
  // 9 digits and "Z". No offset, no lower-case letters, no leap second.
  const UTC_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?Z$/;

  const DEFAULT_MAX_PAGES = 3;
  const MAX_PAGES_LIMIT = 8;
  const DEFAULT_PAGE_BYTES = 65536;
  const PAGE_BYTES_LIMIT = 262144;

  const INDEX_SCHEMA_VERSION = 1;
  const WORKSPACE_SURFACES = Object.freeze({ SELKA: 'SELKA_CHAT', CODER: 'CODER_CHAT' });
  const MILESTONE_SURFACE = 'CODER_WORKBENCH';
  const CURRENT_THREAD = 'current';
  const USER_MESSAGE = 'user.message.committed';
  const RESPONSE_COMMITTED = 'selka.response.committed';
  const CHAT_TURN = 'CHAT_TURN';
  const MILESTONE = 'MILESTONE';
  const CHAT_SOURCE = 'CHAT_EVENT';
  const WORK_SOURCE = 'WORK_EVENT';
  const ANCHOR_ATTRIBUTE = 'data-selka-anchor-id';
  const LOAD_STRATEGY = 'INDEX_LOOKUP_THEN_BACKFILL';
  const TURN_LABEL = 'Your turn';
  const MILESTONE_STATES = Object.freeze({
    SUCCEEDED: 'COMPLETE',
    FAILED: 'FAIL',
    HELD: 'HOLD',
    BLOCKED: 'HOLD',
    REFUSED: 'HOLD',
  });
  const ARTIFACT_REFERENCE_KINDS = new Set(['artifact', 'code']);
  const UI_MEMBERS = Object.freeze(['workEventOf', 'deriveWorkTrace', 'eventTimeSeconds', 'normalizeWorkEvent']);

  // ---- Helpers ---------------------------------------------------------------------

  function fail(code) {
    return new Error(code);
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function own(value, key) {
    return isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  }

  // The first of the alternative member names that the record really fills.
  function firstPresent(record, names) {
    for (const name of names) {
      const value = own(record, name);
      if (value !== undefined && value !== null) return value;
    }
    return undefined;
  }

  function isNonEmptyString(value) {
    return typeof value === 'string' && value !== '';
  }

  // Code points of a text, an astral character counting once; -1 when a surrogate
  // stands unpaired, since such a text has no UTF-8 form and hashes or compares
  // differently in different engines.
  function codePointCount(text) {
    let count = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit >= 0xd800 && unit <= 0xdbff) {
        const next = text.charCodeAt(i + 1);
        if (!(next >= 0xdc00 && next <= 0xdfff)) return -1;
        i += 1;
      } else if (unit >= 0xdc00 && unit <= 0xdfff) {
        return -1;
      }
      count += 1;
    }
    return count;
  }

  function isWellFormedString(value) {
    return typeof value === 'string' && codePointCount(value) >= 0;
  }

  // Bytes of the text in UTF-8, counted without encoding it (a page may be 256 KiB).
  // A lone surrogate counts as the three bytes of the replacement an encoder writes.
  function utf8Length(text) {
    let bytes = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
        const next = text.charCodeAt(i + 1);
        if (next >= 0xdc00 && next <= 0xdfff) {
          bytes += 4;
          i += 1;
        } else {
          bytes += 3;
        }
      } else {
        bytes += 3;
      }
    }
    return bytes;
  }

  function compareText(a, b) {
    if (a === b) return 0;
    return a < b ? -1 : 1;
  }

  function compareBig(a, b) {
    if (a === b) return 0;
    return a < b ? -1 : 1;
  }

  // The navigator's own time texts: ISO with milliseconds, a ".000" left out. Null when
  // the instant has no four-digit-year form, so everything written parses again.
  function writeUtc(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
    const date = new Date(ms);
    if (Number.isNaN(date.getTime())) return null;
    const text = date.toISOString().replace(/\.000Z$/, 'Z');
    return UTC_TIME.test(text) ? text : null;
  }

  function deepFreeze(value) {
    if (value !== null && typeof value === 'object' && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.keys(value)) deepFreeze(value[key]);
    }
    return value;
  }

  // ---- Identifiers, visibility and times -------------------------------------------

  function validId(value) {
    if (typeof value !== 'string') return false;
    const count = codePointCount(value);
    return count >= 1 && count <= ID_MAX_CODE_POINTS;
  }

  function visible(record) {
    if (!isObject(record)) return false;
    if (own(record, 'redacted') === true) return false;
    const scope = own(record, 'privacy_scope');
    if (scope !== undefined && scope !== null && !VISIBLE_SCOPES.has(scope)) return false;
    return own(record, 'visibility') !== PRIVATE_VISIBILITY;
  }

  function messageKey(event) {
    const named = own(event, 'messageKey');
    if (isNonEmptyString(named)) return named;
    for (const [field, prefix] of [['seq', 'seq'], ['journal_seq', 'seq'], ['stream_seq', 'stream']]) {
      const value = own(event, field);
      if (Number.isSafeInteger(value)) return `${prefix}:${value}`;
    }
    return null;
  }

  // Nanoseconds since the epoch as a BigInt. The calendar test writes the whole seconds
  // back and compares: a 30 February, an hour 24 or a second 60 rolls over and differs.
  function parseUtc(text) {
    if (typeof text !== 'string') throw fail('navigator:time_format');
    const match = UTC_TIME.exec(text);
    if (match === null) throw fail('navigator:time_format');
    const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
    const date = new Date(0);
    // setUTCFullYear keeps the years 0 to 99, which Date.UTC would move to the 1900s.
    date.setUTCFullYear(year, month - 1, day);
    date.setUTCHours(hour, minute, second, 0);
    if (Number.isNaN(date.getTime()) || date.toISOString().slice(0, 19) !== text.slice(0, 19)) {
      throw fail('navigator:time_calendar');
    }
    const fraction = (match[7] || '').padEnd(9, '0');
    return BigInt(date.getTime()) * NS_PER_MS + BigInt(fraction);
  }

  function pageSubtle() {
    const crypto = typeof globalThis === 'object' && globalThis !== null ? globalThis.crypto : undefined;
    return crypto && typeof crypto === 'object' ? crypto.subtle : undefined;
  }

  // A prefix and 24 hex digits: the first 12 bytes of the SHA-256 of the parts' JSON text.
  async function stableId(prefix, parts, subtle = pageSubtle()) {
    if (typeof prefix !== 'string' || !Array.isArray(parts) || !parts.every(isWellFormedString)) {
      throw fail('navigator:hash_unavailable');
    }
    if (subtle === null || typeof subtle !== 'object' || typeof subtle.digest !== 'function') {
      throw fail('navigator:hash_unavailable');
    }
    let digest;
    try {
      digest = await subtle.digest('SHA-256', new TextEncoder().encode(JSON.stringify(parts)));
    } catch (error) {
      throw fail('navigator:hash_unavailable');
    }
    const bytes = new Uint8Array(digest);
    if (bytes.length < STABLE_ID_BYTES) throw fail('navigator:hash_unavailable');
    let hex = '';
    for (let i = 0; i < STABLE_ID_BYTES; i += 1) hex += bytes[i].toString(16).padStart(2, '0');
    return prefix + hex;
  }

  // ---- The catalogue and stepping ----------------------------------------------------

  function catalogRows(snapshot) {
    if (
      !isObject(snapshot) ||
      !validId(own(snapshot, 'snapshot_id')) ||
      typeof own(snapshot, 'catalog_sha256') !== 'string' ||
      !HEX64.test(snapshot.catalog_sha256) ||
      !Array.isArray(own(snapshot, 'conversations'))
    ) {
      throw fail('navigator:catalog_unavailable');
    }
    parseUtc(own(snapshot, 'captured_at_utc'));
    const seen = new Set();
    const rows = [];
    // One bad row refuses the whole catalogue: stepping over a partial list would skip
    // conversations without the owner knowing.
    for (const row of snapshot.conversations) {
      const id = own(row, 'conversation_id');
      if (!validId(id) || seen.has(id) || !visible(row)) throw fail('navigator:catalog_identity');
      seen.add(id);
      rows.push({ row: { ...row }, start: parseUtc(own(row, 'start_utc')) });
    }
    rows.sort((a, b) => compareBig(a.start, b.start) || compareText(a.row.conversation_id, b.row.conversation_id));
    return rows.map((entry) => entry.row);
  }

  function step(rows, currentId, mode, direction) {
    if (!MODES.includes(mode) || (direction !== -1 && direction !== 1)) throw fail('navigator:invalid_step');
    if (!Array.isArray(rows) || rows.length === 0) return null;
    const at = rows.findIndex((row) => own(row, 'conversation_id') === currentId);
    if (at < 0) throw fail('navigator:stale_cursor');

    if (Object.prototype.hasOwnProperty.call(MODE_COUNT_STEPS, mode)) {
      const to = Math.min(rows.length - 1, Math.max(0, at + direction * MODE_COUNT_STEPS[mode]));
      return rows[to];
    }

    const target = parseUtc(own(rows[at], 'start_utc')) + BigInt(direction * MODE_HOURS[mode]) * NS_PER_HOUR;
    const side = direction < 0 ? rows.slice(0, at) : rows.slice(at + 1);
    let best = null;
    let bestDistance = 0n;
    for (const row of side) {
      const offset = parseUtc(own(row, 'start_utc')) - target;
      const distance = offset < 0n ? -offset : offset;
      // Strictly nearer only: on a tie the row met first in row order stays.
      if (best === null || distance < bestDistance) {
        best = row;
        bestDistance = distance;
      }
    }
    return best === null ? rows[at] : best;
  }

  // ---- The page cache ------------------------------------------------------------------

  function createNitro(options) {
    const settings = isObject(options) ? options : {};
    const maxPages = settings.maxPages === undefined ? DEFAULT_MAX_PAGES : settings.maxPages;
    const pageBytes = settings.pageBytes === undefined ? DEFAULT_PAGE_BYTES : settings.pageBytes;
    if (!Number.isSafeInteger(maxPages) || maxPages < 1 || maxPages > MAX_PAGES_LIMIT) throw fail('nitro:bounds');
    if (!Number.isSafeInteger(pageBytes) || pageBytes < 1 || pageBytes > PAGE_BYTES_LIMIT) throw fail('nitro:bounds');

    let epoch = 0;
    let source = null;
    let catalogued = null;
    // Insertion order is recency: the first entry is the least recently used.
    const pages = new Map();
    const digests = new Map();

    function forget() {
      pages.clear();
      digests.clear();
    }

    function pageKey(conversationId, offset) {
      return JSON.stringify([conversationId, offset]);
    }

    // The stored page, or null when the answer does not prove to be the exact bytes
    // asked for from the same source as the pages before it.
    function acceptPage(answer, conversationId, offset) {
      if (!visible(answer) || own(answer, 'conversation_id') !== conversationId) return null;
      const pointer = firstPresent(answer, ['source_pointer', 'pointer']);
      if (own(pointer, 'conversation_id') !== conversationId) return null;
      const digest = firstPresent(pointer, ['sha256', 'content_sha256', 'file_sha256']);
      if (typeof digest !== 'string' || !HEX64.test(digest)) return null;
      const start = firstPresent(answer, ['offset', 'start_offset', 'byte_start']);
      if (start !== offset) return null;
      const end = firstPresent(answer, ['end_offset', 'byte_end']);
      if (!Number.isSafeInteger(end) || end < start) return null;
      const text = own(answer, 'text');
      const length = typeof text === 'string' ? utf8Length(text) : Infinity;
      if (end - start !== length || length > pageBytes) return null;
      const next = own(answer, 'next_offset');
      if (next !== undefined && next !== null && next !== end) return null;
      if (digests.has(conversationId) && digests.get(conversationId) !== digest) return null;
      const nextOffset = own(answer, 'eof') === true || next === undefined ? null : next;
      return {
        digest,
        page: Object.freeze({
          ...answer,
          offset: start,
          end_offset: end,
          next_offset: nextOffset,
          source_pointer: Object.freeze({ ...pointer }),
        }),
      };
    }

    function replace(nextSource, catalogue) {
      epoch += 1;
      forget();
      source = nextSource === undefined ? null : nextSource;
      const rows = own(catalogue, 'conversations');
      catalogued = Array.isArray(rows) ? new Set(rows.map((row) => own(row, 'conversation_id'))) : null;
    }

    async function read(conversationId, offset) {
      if (
        source === null ||
        typeof source !== 'object' ||
        typeof source.read !== 'function' ||
        catalogued === null ||
        !catalogued.has(conversationId) ||
        !Number.isSafeInteger(offset) ||
        offset < 0
      ) {
        throw fail('nitro:source_unavailable');
      }
      const key = pageKey(conversationId, offset);
      if (pages.has(key)) {
        const cached = pages.get(key);
        pages.delete(key);
        pages.set(key, cached);
        return cached;
      }
      const asked = epoch;
      let answer;
      try {
        answer = await source.read({ conversation_id: conversationId, offset, limit: pageBytes });
      } catch (error) {
        if (asked !== epoch) return null;
        throw error;
      }
      // The source or catalogue changed while the page was on its way: it belongs to a
      // view the owner has left.
      if (asked !== epoch) return null;
      const accepted = acceptPage(answer, conversationId, offset);
      if (accepted === null) {
        forget();
        throw fail('nitro:exact_source_unavailable');
      }
      digests.set(conversationId, accepted.digest);
      pages.delete(key);
      pages.set(key, accepted.page);
      while (pages.size > maxPages) pages.delete(pages.keys().next().value);
      return accepted.page;
    }

    return Object.freeze({
      replace,
      // Least recently used first.
      pages: () => Array.from(pages.values()),
      read,
    });
  }

  // ---- The semantic index -------------------------------------------------------------

  function eventOrder(a, b) {
    const byTime = compareBig(parseUtc(own(a, 'occurred_at_utc')), parseUtc(own(b, 'occurred_at_utc')));
    if (byTime !== 0) return byTime;
    const seqA = own(a, 'source_seq');
    const seqB = own(b, 'source_seq');
    const hasA = Number.isSafeInteger(seqA);
    const hasB = Number.isSafeInteger(seqB);
    if (hasA !== hasB) return hasA ? -1 : 1;
    if (hasA && seqA !== seqB) return seqA < seqB ? -1 : 1;
    const anchorA = own(own(a, 'anchor'), 'anchor_id');
    const anchorB = own(own(b, 'anchor'), 'anchor_id');
    return compareText(typeof anchorA === 'string' ? anchorA : '', typeof anchorB === 'string' ? anchorB : '');
  }

  function threadOfEvent(ui, event) {
    const conversation = own(ui.workEventOf(event), 'conversation_id');
    if (isNonEmptyString(conversation)) return conversation;
    const thread = own(event, 'thread_id');
    return isNonEmptyString(thread) ? thread : CURRENT_THREAD;
  }

  // The item's time as written, or null when the event has no usable time.
  function itemTime(ui, event) {
    const seconds = ui.eventTimeSeconds(event);
    if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return null;
    return writeUtc(Math.round(seconds * 1000));
  }

  function lineKey(turnId, operationId, id, seq) {
    return JSON.stringify([turnId, operationId, id, seq]);
  }

  // The accepted work lines as a multiset: each line admits one milestone.
  function acceptedLines(trace) {
    const lines = new Map();
    const groups = own(trace, 'groups');
    for (const group of Array.isArray(groups) ? groups : []) {
      const groupLines = own(group, 'lines');
      for (const line of Array.isArray(groupLines) ? groupLines : []) {
        const key = lineKey(own(line, 'turnId'), own(line, 'operationId'), own(line, 'id'), own(line, 'seq'));
        lines.set(key, (lines.get(key) || 0) + 1);
      }
    }
    return lines;
  }

  // A reply answers a turn only when it names it, and every way it names one agrees.
  function namesTurn(reply, user) {
    const ties = [
      ['turn_id', own(user, 'turn_id')],
      ['reply_to', own(user, 'seq')],
      ['reply_to_seq', own(user, 'seq')],
    ];
    let named = false;
    for (const [member, expected] of ties) {
      const value = own(reply, member);
      if (value === undefined || value === null) continue;
      if (value !== expected) return false;
      named = true;
    }
    return named;
  }

  function turnCandidates(selected, ui, replyBindings) {
    const seen = new Set();
    const turns = [];
    for (const event of selected) {
      if (own(event, 'type') !== USER_MESSAGE) continue;
      const key = messageKey(event);
      // Marked before the visibility test: a hidden first copy keeps a later copy of the
      // same message from surfacing as a turn of its own.
      if (key === null || seen.has(key)) continue;
      seen.add(key);
      if (!visible(event)) continue;
      const at = itemTime(ui, event);
      if (at === null) continue;
      const givenTurnId = own(event, 'turn_id');
      const turnId = validId(givenTurnId) ? givenTurnId : `legacy-${key}`;
      let replyState = 'PENDING';
      for (const reply of selected) {
        if (own(reply, 'type') !== RESPONSE_COMMITTED || !visible(reply) || !namesTurn(reply, event)) continue;
        replyState = 'ANSWERED';
        const replyKey = messageKey(reply);
        if (replyKey !== null) replyBindings[replyKey] = turnId;
      }
      turns.push({ event, key, turnId, at, replyState });
    }
    return turns;
  }

  function milestoneCandidates(selected, ui, lines) {
    const seen = new Set();
    const milestones = [];
    for (const event of selected) {
      const work = ui.normalizeWorkEvent(event);
      if (!isObject(work)) continue;
      const key = lineKey(work.turnId, work.operationId, work.id, work.eventSeq);
      const left = lines.get(key) || 0;
      if (left === 0) continue;
      lines.set(key, left - 1);
      if (!visible(event) || work.restricted === true) continue;
      if (!Object.prototype.hasOwnProperty.call(MILESTONE_STATES, work.status)) continue;
      const state = MILESTONE_STATES[work.status];
      const refs = Array.isArray(work.refs) ? work.refs : [];
      const category =
        state === 'COMPLETE' && refs.some((ref) => ARTIFACT_REFERENCE_KINDS.has(own(ref, 'kind'))) ? 'ARTIFACT_CREATED' : 'INCIDENT';
      const at = itemTime(ui, event);
      if (at === null) continue;
      const sourceId = JSON.stringify([work.turnId, work.operationId, work.id]);
      if (seen.has(sourceId)) continue;
      seen.add(sourceId);
      milestones.push({ event, work, sourceId, state, category, at });
    }
    return milestones;
  }

  async function indexItem(context, item) {
    const { workspace, threadId, generation, observedAt, subtle } = context;
    const [eventId, anchorId, evidenceId] = await Promise.all([
      stableId('evt1-', [workspace, threadId, item.kind, item.sourceKind, item.sourceId, generation], subtle),
      stableId('a1-', [threadId, item.kind, item.sourceKind, item.sourceId, generation], subtle),
      stableId('evr1-', [item.sourceKind, item.sourceId, generation], subtle),
    ]);
    const seq = own(item.event, 'seq');
    const sourceSeq = Number.isSafeInteger(seq) ? seq : null;
    const evidence = {
      evidence_ref_id: evidenceId,
      source_kind: item.sourceKind,
      source_id: item.sourceId,
      source_generation: generation,
      verification: 'RECORDED',
      visibility: 'THREAD',
      observed_at_utc: observedAt,
      journal_seq: sourceSeq,
    };
    if (item.fact) evidence.fact = item.fact;
    const indexed = {
      schema_version: INDEX_SCHEMA_VERSION,
      event_id: eventId,
      event_kind: item.kind,
      workspace,
      thread_id: threadId,
      source_generation: generation,
      occurred_at_utc: item.at,
      observed_at_utc: observedAt,
      source_seq: sourceSeq,
      anchor: {
        anchor_id: anchorId,
        anchor_kind: item.kind,
        primary_source_ref_id: evidenceId,
        dom_attribute: ANCHOR_ATTRIBUTE,
      },
      jump_target: {
        surface: item.surface,
        thread_id: threadId,
        anchor_id: anchorId,
        source_generation: generation,
        turn_id: item.target.turn_id || null,
        message_id: item.target.message_id || null,
        work_event_id: item.target.work_event_id || null,
        receipt_id: null,
        artifact_id: null,
        fallback_occurred_at_utc: item.at,
        load_strategy: LOAD_STRATEGY,
      },
      evidence_refs: [evidence],
    };
    indexed[item.kind === CHAT_TURN ? 'chat' : 'milestone'] = item.body;
    return indexed;
  }

  async function buildIndex(options) {
    const input = isObject(options) ? options : {};
    const { events, workspace, threadId, generation, ui, subtle } = input;
    const observedAtMs = input.observedAtMs === undefined ? Date.now() : input.observedAtMs;
    const observedAt = writeUtc(observedAtMs);
    if (
      !Object.prototype.hasOwnProperty.call(WORKSPACE_SURFACES, workspace) ||
      !validId(threadId) ||
      !validId(generation) ||
      !isObject(ui) ||
      !UI_MEMBERS.every((member) => typeof ui[member] === 'function') ||
      !Array.isArray(events) ||
      observedAt === null
    ) {
      throw fail('navigator:source_unavailable');
    }

    const selected = events.filter((event) => threadOfEvent(ui, event) === threadId);
    const lines = acceptedLines(ui.deriveWorkTrace(selected, observedAtMs, threadId));
    const sourceKeyToAnchorId = Object.create(null);
    const replyBindings = Object.create(null);

    const items = [];
    for (const turn of turnCandidates(selected, ui, replyBindings)) {
      items.push({
        kind: CHAT_TURN,
        sourceKind: CHAT_SOURCE,
        sourceId: turn.key,
        event: turn.event,
        at: turn.at,
        surface: WORKSPACE_SURFACES[workspace],
        target: { turn_id: turn.turnId, message_id: turn.key },
        body: {
          turn_id: turn.turnId,
          user_message_id: turn.key,
          assistant_message_id: null,
          reply_state: turn.replyState,
          label: TURN_LABEL,
        },
      });
    }
    for (const found of milestoneCandidates(selected, ui, lines)) {
      items.push({
        kind: MILESTONE,
        sourceKind: WORK_SOURCE,
        sourceId: found.sourceId,
        event: found.event,
        at: found.at,
        surface: MILESTONE_SURFACE,
        target: { turn_id: found.work.turnId, work_event_id: found.work.id },
        fact: { category: found.category, state: found.state, thread_id: threadId, source_generation: generation },
        body: {
          category: found.category,
          state: found.state,
          summary: found.work.summary,
          detail: null,
          overlay_eligible: true,
          project_id: null,
          site_id: null,
        },
      });
    }

    const context = { workspace, threadId, generation, observedAt, subtle };
    const indexed = await Promise.all(items.map((item) => indexItem(context, item)));
    indexed.forEach((event, i) => {
      if (items[i].kind === CHAT_TURN) sourceKeyToAnchorId[items[i].sourceId] = event.anchor.anchor_id;
    });
    indexed.sort(eventOrder);
    return deepFreeze({
      schema_version: INDEX_SCHEMA_VERSION,
      workspace,
      thread_id: threadId,
      source_generation: generation,
      generated_at_utc: observedAt,
      events: indexed,
      sourceKeyToAnchorId,
      replyBindings,
    });
  }

  // ---- Jumping to an anchor -------------------------------------------------------------

  function nodeGeneration(node) {
    const dataset = node !== null && typeof node === 'object' ? node.dataset : undefined;
    return dataset !== null && typeof dataset === 'object' ? dataset.indexGeneration : undefined;
  }

  async function resolveJump(options) {
    const input = isObject(options) ? options : {};
    const { anchorId, expectedGeneration, index, find, backfill, fallback } = input;
    const isCurrent = typeof input.isCurrent === 'function' ? input.isCurrent : () => true;
    if (!isObject(index) || own(index, 'source_generation') !== expectedGeneration || !isCurrent()) {
      return { status: 'STALE' };
    }
    const indexed = Array.isArray(own(index, 'events')) ? index.events : [];
    const event = indexed.find((item) => own(own(item, 'anchor'), 'anchor_id') === anchorId);
    if (event === undefined) return { status: 'UNAVAILABLE' };

    // A node painted from an older index may carry the same anchor under other content.
    const look = () => {
      const node = typeof find === 'function' ? find(anchorId) : null;
      return node && nodeGeneration(node) === expectedGeneration ? node : null;
    };
    let node = look();
    if (node !== null) return { status: 'EXACT', node, event };
    if (typeof backfill === 'function') {
      await backfill(event);
      if (!isCurrent()) return { status: 'STALE' };
      node = look();
      if (node !== null) return { status: 'EXACT', node, event };
    }
    if (typeof fallback === 'function') {
      await fallback(event.jump_target);
      return { status: 'FALLBACK', event };
    }
    return { status: 'UNAVAILABLE' };
  }

  // ---- The global --------------------------------------------------------------------

  const SelkaConversationNavigator = Object.freeze({
    MODES,
    visible,
    validId,
    messageKey,
    parseUtc,
    stableId,
    eventOrder,
    buildIndex,
    catalogRows,
    step,
    createNitro,
    resolveJump,
  });

  if (root) root.SelkaConversationNavigator = SelkaConversationNavigator;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaConversationNavigator;
  }
})(typeof window !== 'undefined' ? window : undefined);
