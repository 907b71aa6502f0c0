// The page's shared model of the Manor's committed journal events: event times, the
// thread an event belongs to, the stream cursor that takes each poll batch whole or
// not at all, the conversation of a thread with the live activity of its turn, and the
// small policies of the transcript and its composer.
//
// Everything here is pure: it touches no page element, invokes no native command,
// keeps no storage and starts no timer. Callers hand in plain JSON values and get
// plain values back; malformed input gives null, "current", an empty list or a
// fallback text, never an exception (only the cursor factory throws).
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const WORK_EVENT_SCHEMA = 'SELKA_WORK_EVENT_V1';
  const CURRENT_THREAD = 'current';

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function hasOwn(value, key) {
    return Object.prototype.hasOwnProperty.call(value, key);
  }

  // A member the value holds itself; inherited names (constructor, toString) never
  // count as event fields.
  function own(value, key) {
    return isObject(value) && hasOwn(value, key) ? value[key] : undefined;
  }

  function isNonEmptyString(value) {
    return typeof value === 'string' && value !== '';
  }

  function isSafeInteger(value) {
    return Number.isSafeInteger(value);
  }

  // Seconds since 1970 count only when finite and after the epoch itself.
  function isEpochTime(value) {
    return typeof value === 'number' && Number.isFinite(value) && value > 0;
  }

  // Whole seconds from `from` to `to`; null unless both are epoch times in that order.
  function secondsBetween(from, to) {
    if (!isEpochTime(from) || !isEpochTime(to) || to < from) return null;
    // Whole milliseconds first: fractional seconds are not exact in binary, and a reply
    // 7.000 s after its message must not show as 6 s.
    return Math.floor((Math.round(to * 1000) - Math.round(from * 1000)) / 1000);
  }

  // ---- RFC 3339 times ----------------------------------------------------------------
  // Read with our own grammar and calendar check: the engines' Date.parse accept
  // different malformed texts (and roll 30 February over into March), so the window
  // and the tests would disagree on the same event.

  const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

  function isLeapYear(year) {
    return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  }

  function daysInMonth(year, month) {
    if (month === 2) return isLeapYear(year) ? 29 : 28;
    return month === 4 || month === 6 || month === 9 || month === 11 ? 30 : 31;
  }

  // Days from 1970-01-01 to the given proleptic Gregorian date, by integer arithmetic
  // alone (Date.UTC would read the years 0 to 99 as 1900 to 1999).
  function daysFromCivil(year, month, day) {
    const y = month <= 2 ? year - 1 : year;
    const era = Math.floor(y / 400);
    const yearOfEra = y - era * 400;
    const dayOfYear = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
    const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
  }

  // Whole epoch seconds of an RFC 3339 time, or null. The fraction never reaches a
  // whole second, so rounding the instant down leaves the written second.
  function rfc3339Seconds(text) {
    if (typeof text !== 'string') return null;
    const match = RFC3339.exec(text);
    if (match === null) return null;
    const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
    if (hour > 23 || minute > 59 || second > 59) return null;
    let offsetSeconds = 0;
    if (match[7] === undefined) {
      const offsetHour = Number(match[9]);
      const offsetMinute = Number(match[10]);
      if (offsetHour > 23 || offsetMinute > 59) return null;
      offsetSeconds = (match[8] === '-' ? -1 : 1) * (offsetHour * 3600 + offsetMinute * 60);
    }
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  }

  // ---- Events ----------------------------------------------------------------------

  function workEventOf(event) {
    if (!isObject(event)) return null;
    if (own(event, 'schema') === WORK_EVENT_SCHEMA) return event;
    const nested = own(event, 'work_event') || own(event, 'workEvent');
    return isObject(nested) && own(nested, 'schema') === WORK_EVENT_SCHEMA ? nested : null;
  }

  function eventTimeSeconds(event) {
    if (!isObject(event)) return null;
    const at = own(event, 'at');
    if (isEpochTime(at)) return at;
    const work = workEventOf(event);
    const candidates = [own(event, 'emitted_at'), own(work, 'emitted_at'), own(work, 'started_at')];
    for (const text of candidates) {
      const seconds = rfc3339Seconds(text);
      if (isEpochTime(seconds)) return seconds;
    }
    return null;
  }

  // A work record names its conversation; otherwise the native side's stamp does.
  function threadOf(event) {
    const conversation = own(workEventOf(event), 'conversation_id');
    if (isNonEmptyString(conversation)) return conversation;
    const thread = own(event, 'thread_id');
    return isNonEmptyString(thread) ? thread : CURRENT_THREAD;
  }

  function messageKey(event) {
    for (const [field, prefix] of [['seq', 'seq'], ['journal_seq', 'seq'], ['stream_seq', 'stream']]) {
      const value = own(event, field);
      if (isSafeInteger(value)) return `${prefix}:${value}`;
    }
    return null;
  }

  function journalSequence(event) {
    const seq = own(event, 'seq');
    if (isSafeInteger(seq)) return seq;
    const journalSeq = own(event, 'journal_seq');
    return isSafeInteger(journalSeq) ? journalSeq : null;
  }

  function hasReference(event) {
    return hasOwn(event, 'reply_to') || hasOwn(event, 'reply_to_seq');
  }

  // The owner message a turn or reply event answers; `reply_to` wins over its older name.
  function referenceOf(event) {
    return hasOwn(event, 'reply_to') ? event.reply_to : event.reply_to_seq;
  }

  // ---- Times as the owner reads them -------------------------------------------------

  const TIME_UNKNOWN = 'Time unknown';
  const DAY_EARLIER = 'Earlier';
  const DAY_TODAY = 'Today';
  const DAY_YESTERDAY = 'Yesterday';

  // A Date for milliseconds since the epoch, or null when the engine cannot represent it.
  function dateOfMs(ms) {
    if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
    const date = new Date(ms);
    return Number.isFinite(date.getTime()) ? date : null;
  }

  function dateOfSeconds(seconds) {
    return isEpochTime(seconds) ? dateOfMs(seconds * 1000) : null;
  }

  function localDay(date) {
    return { year: date.getFullYear(), month: date.getMonth(), day: date.getDate() };
  }

  function sameDay(a, b) {
    return a.year === b.year && a.month === b.month && a.day === b.day;
  }

  // The calendar day before `day`. Counted on the calendar rather than 24 hours back,
  // so that after a 23-hour day "Yesterday" still names the day before today.
  function dayBefore(day) {
    const date = new Date(0);
    date.setUTCFullYear(day.year, day.month, day.day - 1);
    return { year: date.getUTCFullYear(), month: date.getUTCMonth(), day: date.getUTCDate() };
  }

  // The locale the page's one rule for dates and times gives (the owner's chosen
  // language), when that rule is on the page; else the engine's own.
  function pageLocale() {
    const shared = typeof globalThis === 'object' && globalThis ? globalThis.SelkaTimeFormat : undefined;
    return shared && typeof shared.locale === 'function' ? shared.locale() : undefined;
  }

  function formatEventTime(value, options) {
    const date = dateOfSeconds(value);
    if (date === null) return TIME_UNKNOWN;
    const given = own(options, 'locale');
    const locale = given === undefined ? pageLocale() : given;
    const timeZone = own(options, 'timeZone');
    const format = { hour: 'numeric', minute: '2-digit' };
    if (timeZone !== undefined && timeZone !== null) format.timeZone = timeZone;
    try {
      return new Intl.DateTimeFormat(locale === null ? undefined : locale, format).format(date);
    } catch (_) {
      return TIME_UNKNOWN;
    }
  }

  function formatDayDivider(atSeconds, nowMs) {
    const date = dateOfSeconds(atSeconds);
    if (date === null) return DAY_EARLIER;
    const day = localDay(date);
    const now = dateOfMs(nowMs);
    if (now !== null) {
      const today = localDay(now);
      if (sameDay(day, today)) return DAY_TODAY;
      if (sameDay(day, dayBefore(today))) return DAY_YESTERDAY;
    }
    try {
      return new Intl.DateTimeFormat(pageLocale(), { weekday: 'long', month: 'long', day: 'numeric' }).format(date);
    } catch (_) {
      return DAY_EARLIER;
    }
  }

  function sameLocalDay(aSeconds, bMs) {
    const a = dateOfSeconds(aSeconds);
    const b = dateOfMs(bMs);
    return a !== null && b !== null && sameDay(localDay(a), localDay(b));
  }

  // ---- Turn texts --------------------------------------------------------------------

  const PHASE_THINKING = 'Selka is thinking…';
  const PHASE_PUTTING_TOGETHER = 'Putting it together…';
  const PHASE_WAITING_APPROVAL = 'Waiting on your approval…';
  const PHASE_BRAIN_FALLBACK = "Selka's brain is unreachable — trying fallback…";
  const PHASE_FINISHING = 'Finishing the current task…';
  const PHASE_QUEUED = 'Queued — waiting for current task';
  const DECISION_FALLBACK_TEXT = 'Model route';

  const USER_MESSAGE = 'user.message.committed';
  const TURN_QUEUED = 'selka.turn.queued';
  const TURN_DISPATCHED = 'selka.turn.dispatched';
  const TURN_WORK_COMPLETED = 'selka.turn.work_completed';
  const CONTINUATION_ADMITTED = 'selka.continuation.admitted';
  const WAITING_HUMAN = 'selka.waiting_human';
  const BRAIN_DEGRADED = 'selka.brain.degraded';
  const RESPONSE_COMMITTED = 'selka.response.committed';
  const PROPOSAL_OPENINGS = new Set(['quarry.proposal.created']);
  const DECISION_TYPES = new Set(['quarry.decision.committed', 'quarry.proposal.refused', 'desktop.route.consent']);
  const PROPOSAL_CLOSINGS = new Set(['quarry.receipt.committed', 'quarry.proposal.execution_failed']);
  const QUEUE_TYPES = new Set([TURN_QUEUED, TURN_DISPATCHED, TURN_WORK_COMPLETED]);

  const TERMINAL_TEXTS = new Map([
    ['selka.response.failed', 'Selka could not finish that reply.'],
    ['selka.response.held', 'Selka held that reply safely.'],
    ['selka.route.closed', 'That route closed without a reply.'],
    ['selka.brain.route_closed', 'Selka could not reach her brain — no reply was produced.'],
    ['selka.turn.canceled', 'That queued turn was canceled.'],
    ['selka.turn.cancelled', 'That queued turn was canceled.'],
    ['selka.turn.failed', 'Selka could not finish that turn. The Manor did not report a reason.'],
    ['selka.turn.superseded', 'That queued turn was replaced.'],
  ]);

  // Terminals whose own reason, when public, says more than the fixed text.
  const TERMINALS_WITH_OWN_REASON = new Set([
    'selka.turn.failed',
    'selka.response.failed',
    'selka.brain.route_closed',
    'selka.route.closed',
  ]);

  // The only failure codes ever put into words. Any other code, detail or provider
  // message stays unsaid: it can carry private request or credential detail.
  const PUBLIC_FAILURES = new Map(
    [
      [['QIM_QUOTA_EXHAUSTED'], "Qim's allowance is used up."],
      [['SONNET_LIMIT_REACHED'], "Sonnet's allowance is used up."],
      [['QIM_POLICY_REFUSAL', 'QIM_POLICY_REFUSED', 'ROUTE_CLOSED_QIM_POLICY_REFUSED'], 'Qim refused this request.'],
      [['SONNET_POLICY_REFUSAL', 'ROUTE_CLOSED_SONNET_POLICY_REFUSED'], 'Sonnet refused this request.'],
      [['ROUTE_CLOSED_SONNET_KEY_MISSING', 'SONNET_KEY_MISSING'], 'Sonnet has no key yet.'],
      [['ROUTE_CLOSED_SONNET_KEY_BAD_SHAPE'], "Sonnet's key is invalid."],
      [['ROUTE_CLOSED_SONNET_KEY_UNSAFE'], "Sonnet's key could not be opened safely."],
      [['ROUTE_CLOSED_SONNET_AUTH_REJECTED'], 'Sonnet rejected the key.'],
      [['SONNET_AUTH_UNAVAILABLE'], 'Sonnet could not authenticate.'],
      [
        ['QIM_AUTH_UNAVAILABLE', 'ROUTE_CLOSED_SELKA_CHATGPT_SIGN_IN_REQUIRED', 'ROUTE_CLOSED_NOT_CHATGPT_AUTH'],
        'Selka needs to sign in to Qim again.',
      ],
      [['QIM_PROVIDER_TIMEOUT', 'ROUTE_CLOSED_QIM_TIMEOUT'], 'Qim did not answer before the timeout.'],
      [['SONNET_PROVIDER_TIMEOUT', 'ROUTE_CLOSED_SONNET_TIMEOUT'], 'Sonnet did not answer before the timeout.'],
      [['QIM_RATE_LIMITED'], 'Qim is temporarily rate limited.'],
      [['SONNET_RATE_LIMITED', 'ROUTE_CLOSED_SONNET_RATE_LIMITED'], 'Sonnet is temporarily rate limited.'],
      [['QIM_PROVIDER_UNAVAILABLE'], 'Qim is temporarily unavailable.'],
      [
        ['SONNET_PROVIDER_UNAVAILABLE', 'ROUTE_CLOSED_SONNET_OVERLOADED', 'ROUTE_CLOSED_SONNET_SERVER_ERROR'],
        'Sonnet is temporarily unavailable.',
      ],
      [['QIM_PROVIDER_UNREACHABLE'], 'The Manor could not reach Qim.'],
      [['ROUTE_CLOSED_QIM_APP_SERVER_DISCONNECTED'], 'The connection to Qim was interrupted.'],
      [['SONNET_PROVIDER_UNREACHABLE', 'ROUTE_CLOSED_SONNET_UNREACHABLE'], 'The Manor could not reach Sonnet.'],
      [['ROUTE_CLOSED_SONNET_BILLING'], "Sonnet's provider reported a billing problem."],
      [['ROUTE_CLOSED_SONNET_PERMISSION_DENIED'], "Sonnet's provider denied access."],
      [['REFUSED_RESTART_INTERRUPTED'], 'The Manor restarted before Selka could finish this turn.'],
      [['REFUSED_INVALID_RESPONSE'], 'The brain returned an empty or invalid reply.'],
    ].flatMap(([codes, text]) => codes.map((code) => [code, text])),
  );

  // Codes whose Manor-written plain reason is meant for the owner.
  const NAMED_FAILURES = new Set(['REFUSAL', 'SESSION_EXHAUSTED', 'AUTH_FAILED', 'PROVIDER_UNAVAILABLE', 'TURN_TIMED_OUT']);
  const PLAIN_REASON_MAX_CODE_POINTS = 400;
  const LEADING_CODE_WORD = /^[A-Z][A-Z0-9_]*(?=:|\s|$)/;

  // Counts code points up to the bound without copying a long text.
  function codePointsAtMost(text, limit) {
    let count = 0;
    for (const _ of text) {
      count += 1;
      if (count > limit) return false;
    }
    return true;
  }

  function failureReasonText(event) {
    const reasonCode = own(event, 'reason_code');
    const plain = own(event, 'reason_plain');
    if (
      NAMED_FAILURES.has(reasonCode) &&
      typeof plain === 'string' &&
      plain.trim() !== '' &&
      codePointsAtMost(plain, PLAIN_REASON_MAX_CODE_POINTS)
    ) {
      return plain.trim();
    }
    for (const field of ['reason_code', 'code', 'reason']) {
      const value = own(event, field);
      if (typeof value !== 'string') continue;
      const word = LEADING_CODE_WORD.exec(value);
      if (word !== null && PUBLIC_FAILURES.has(word[0])) return PUBLIC_FAILURES.get(word[0]);
    }
    return null;
  }

  function isTerminalType(type) {
    return TERMINAL_TEXTS.has(type);
  }

  // The text a terminal event ends its turn with; `remembered` is the turn's failure
  // reason from an earlier degraded brain.
  function terminalText(event, type, remembered) {
    if (TERMINALS_WITH_OWN_REASON.has(type)) {
      return failureReasonText(event) || remembered || TERMINAL_TEXTS.get(type);
    }
    return TERMINAL_TEXTS.get(type) || null;
  }

  // ---- The reply's brain and model -------------------------------------------------

  const REPLY_BRAINS = new Map([
    ['QIM', 'qim'],
    ['qim', 'qim'],
    ['SONNET_5_5', 'sonnet-5.5'],
    ['sonnet', 'sonnet-5.5'],
    ['sonnet-5.5', 'sonnet-5.5'],
    ['ollama', 'manor-local'],
    ['manor-local', 'manor-local'],
  ]);

  const MODEL_ID = /^[A-Za-z0-9][A-Za-z0-9._:/-]*$/;

  // A present `brain_selected` is the Manor's word even when it names no brain we
  // know: an older `brain` beside it must not speak for it.
  function replyBrain(event) {
    const value = hasOwn(event, 'brain_selected') ? event.brain_selected : own(event, 'brain');
    return typeof value === 'string' && REPLY_BRAINS.has(value) ? REPLY_BRAINS.get(value) : null;
  }

  function modelIdOrNull(value, maxLength) {
    return typeof value === 'string' && value.length <= maxLength && MODEL_ID.test(value) ? value : null;
  }

  // Only the reply's own provider-observed field is evidence of the model that
  // answered; nothing is borrowed from another reply.
  function modelIdentity(event) {
    const model = modelIdOrNull(own(event, 'model'), 128);
    const providerObservedModelId = modelIdOrNull(own(event, 'provider_observed_model_id'), 256);
    const requestedModelId = modelIdOrNull(own(event, 'requested_model_id'), 256);
    const configuredModelId = hasOwn(event, 'configured_model_id')
      ? modelIdOrNull(event.configured_model_id, 256)
      : model;
    return {
      model,
      providerObservedModelId,
      requestedModelId,
      configuredModelId,
      modelProvenance: modelProvenance(providerObservedModelId),
    };
  }

  function modelProvenance(providerObservedModelId) {
    return providerObservedModelId !== null ? 'provider-observed' : 'unverified';
  }

  // ---- The conversation --------------------------------------------------------------

  const SOURCE_CONTEXT_FIELDS = ['privacy_scope', 'redacted', 'visibility', 'turn_id', 'reply_to', 'reply_to_seq'];

  function textOf(event) {
    const text = own(event, 'text');
    return typeof text === 'string' ? text : '';
  }

  function idleActivity() {
    return { active: false, phase: null, startedAt: null, elapsedSeconds: null, terminal: null };
  }

  function userMessage(event, at) {
    return { role: 'user', messageKey: messageKey(event), text: textOf(event), at, timeLabel: formatEventTime(at) };
  }

  function replyMessage(event, at, responseSeconds, modelSeconds) {
    const sourceContext = {};
    for (const field of SOURCE_CONTEXT_FIELDS) {
      if (hasOwn(event, field)) sourceContext[field] = event[field];
    }
    return Object.assign(
      {
        role: 'selka',
        messageKey: messageKey(event),
        sourceContext,
        text: textOf(event),
        at,
        timeLabel: formatEventTime(at),
        responseSeconds,
        modelSeconds,
        brain: replyBrain(event),
      },
      modelIdentity(event),
    );
  }

  function firstWith(events, types, proposalId) {
    return events.find((candidate) => types.has(own(candidate, 'type')) && own(candidate, 'proposal_id') === proposalId) || null;
  }

  // An owner decision on a proposal or model route, with what it decided and, once the
  // Manor closed the proposal, the closing event.
  function decisionMessage(event, at, selected) {
    const proposalId = own(event, 'proposal_id');
    const known = isNonEmptyString(proposalId);
    const proposal = known ? firstWith(selected, PROPOSAL_OPENINGS, proposalId) : null;
    const result = known ? firstWith(selected, PROPOSAL_CLOSINGS, proposalId) : null;
    let payload = own(event, 'payload');
    if (!isObject(payload)) payload = own(proposal, 'payload');
    if (!isObject(payload)) payload = {};
    const description = own(payload, 'description');
    const action = own(payload, 'action');
    let text = DECISION_FALLBACK_TEXT;
    if (isNonEmptyString(description)) text = description;
    else if (isNonEmptyString(action)) text = action;
    const note = own(event, 'papa_note');
    return {
      role: 'decision',
      approved: own(event, 'decision') === 'approve',
      text,
      note: typeof note === 'string' ? note : '',
      at,
      timeLabel: formatEventTime(at),
      // Spread defines members, so a member named __proto__ stays a member.
      context: { ...event, payload, result },
    };
  }

  // The transcript of the selected events and the activity of the latest turn, read
  // straight from the journal.
  function deriveJournal(selected, nowMs) {
    const messages = [];
    const ownerTimes = new Map();
    let latest = null; // { time, seq, turnId } of the owner message a reply is owed for
    let admissionAt = null;
    let failureReason = null;
    let activity = idleActivity();

    function belongsToCurrentTurn(event) {
      if (hasReference(event)) {
        const reference = referenceOf(event);
        if (!isSafeInteger(reference) || latest === null || reference !== latest.seq) return false;
      }
      if (hasOwn(event, 'turn_id')) {
        const turnId = event.turn_id;
        if (!isNonEmptyString(turnId)) return false;
        if (latest !== null && latest.turnId !== null && turnId !== latest.turnId) return false;
      }
      return true;
    }

    for (const event of selected) {
      const type = own(event, 'type');
      const time = eventTimeSeconds(event);

      if (DECISION_TYPES.has(type)) {
        messages.push(decisionMessage(event, time, selected));
        continue;
      }
      if (type === USER_MESSAGE) {
        failureReason = null;
        const seq = journalSequence(event);
        const turnId = own(event, 'turn_id');
        latest = { time, seq, turnId: isNonEmptyString(turnId) ? turnId : null };
        admissionAt = null;
        if (seq !== null) ownerTimes.set(seq, time);
        messages.push(userMessage(event, time));
        // A committed owner message owes a reply, so the turn is in flight from here
        // until a reply or a terminal, even when no work events follow.
        activity = { active: true, phase: PHASE_THINKING, startedAt: time, elapsedSeconds: null, terminal: null };
        continue;
      }
      const belongs = belongsToCurrentTurn(event);
      if (type === CONTINUATION_ADMITTED) {
        if (!belongs) continue;
        admissionAt = time;
        const startedAt = activity.startedAt !== null ? activity.startedAt : time;
        activity = { active: true, phase: PHASE_PUTTING_TOGETHER, startedAt, elapsedSeconds: null, terminal: null };
        continue;
      }
      if (type === WAITING_HUMAN) {
        if (activity.active && belongs) activity.phase = PHASE_WAITING_APPROVAL;
        continue;
      }
      if (type === BRAIN_DEGRADED) {
        if (activity.active && belongs) {
          activity.phase = PHASE_BRAIN_FALLBACK;
          failureReason = failureReasonText(event);
        }
        continue;
      }
      if (type === RESPONSE_COMMITTED) {
        let start = null;
        if (hasReference(event)) {
          const reference = referenceOf(event);
          start = isSafeInteger(reference) && ownerTimes.has(reference) ? ownerTimes.get(reference) : null;
        } else if (belongs && latest !== null) {
          start = latest.time;
        }
        const modelSeconds = belongs ? secondsBetween(admissionAt, time) : null;
        messages.push(replyMessage(event, time, secondsBetween(start, time), modelSeconds));
        if (!belongs) continue;
        const turnStart = latest !== null ? latest.time : activity.startedAt;
        activity = { active: false, phase: null, startedAt: null, elapsedSeconds: secondsBetween(turnStart, time), terminal: null };
        failureReason = null;
        latest = null;
        admissionAt = null;
        continue;
      }
      if (isTerminalType(type) && activity.active && belongs) {
        activity = {
          active: false,
          phase: null,
          startedAt: null,
          elapsedSeconds: secondsBetween(activity.startedAt, time),
          terminal: terminalText(event, type, failureReason),
        };
        latest = null;
        admissionAt = null;
        failureReason = null;
      }
    }

    if (activity.active) activity.elapsedSeconds = elapsedUntil(activity.startedAt, nowMs);
    return { messages, activity };
  }

  function elapsedUntil(startedAt, nowMs) {
    return typeof nowMs === 'number' && Number.isFinite(nowMs) ? secondsBetween(startedAt, nowMs / 1000) : null;
  }

  // The Manor admits turns first in, first out and retires each only on its
  // work-completed or terminal event: a reply can come before the turn's follow-up
  // actions, so a reply alone does not free the queue. Replaces the activity and
  // corrects the reply times of `messages` in place.
  function deriveQueue(selected, messages, nowMs) {
    const ownerTimes = new Map();
    const turns = new Map(); // by owner-message sequence, in creation order
    const replies = messages.filter((message) => message.role === 'selka');
    let nextReply = 0;
    let started = false;
    let finished = { elapsedSeconds: null, terminal: null };

    function runningTurn() {
      for (const turn of turns.values()) if (turn.status === 'running') return turn;
      return null;
    }

    function ensureTurn(reference, time) {
      if (!isSafeInteger(reference)) return null;
      if (!turns.has(reference)) {
        const ownerTime = ownerTimes.get(reference);
        turns.set(reference, {
          status: 'queued',
          startedAt: ownerTime !== undefined && ownerTime !== null ? ownerTime : time,
          admissionAt: null,
          phase: PHASE_THINKING,
          failureReason: null,
        });
      }
      return turns.get(reference);
    }

    for (const event of selected) {
      const type = own(event, 'type');
      const time = eventTimeSeconds(event);
      const referenced = hasReference(event);
      const reference = referenced ? referenceOf(event) : undefined;

      if (type === USER_MESSAGE) {
        const seq = journalSequence(event);
        if (seq !== null) {
          ownerTimes.set(seq, time);
          if (started) ensureTurn(seq, time);
        }
        continue;
      }
      if (type === TURN_QUEUED || type === TURN_DISPATCHED) {
        started = true;
        const turn = ensureTurn(reference, time);
        if (type === TURN_DISPATCHED && turn !== null && turn.status !== 'done') turn.status = 'running';
        continue;
      }
      let turn;
      if (referenced) turn = isSafeInteger(reference) ? turns.get(reference) || null : null;
      else turn = runningTurn();

      if (type === RESPONSE_COMMITTED) {
        const reply = replies[nextReply];
        nextReply += 1;
        if (reply !== undefined && (started || referenced)) {
          const ownerTime = referenced && isSafeInteger(reference) ? ownerTimes.get(reference) : undefined;
          reply.responseSeconds = secondsBetween(ownerTime, time);
          reply.modelSeconds = turn !== null ? secondsBetween(turn.admissionAt, time) : null;
        }
        if (turn !== null && turn.status === 'running') {
          turn.phase = PHASE_FINISHING;
          turn.failureReason = null;
        }
        continue;
      }
      if (turn === null || turn.status === 'done') continue;

      if (type === CONTINUATION_ADMITTED) {
        turn.admissionAt = time;
        turn.phase = PHASE_PUTTING_TOGETHER;
      } else if (type === WAITING_HUMAN) {
        turn.phase = PHASE_WAITING_APPROVAL;
      } else if (type === BRAIN_DEGRADED) {
        turn.phase = PHASE_BRAIN_FALLBACK;
        turn.failureReason = failureReasonText(event);
      } else if (type === TURN_WORK_COMPLETED || isTerminalType(type)) {
        turn.status = 'done';
        finished = {
          elapsedSeconds: secondsBetween(turn.startedAt, time),
          terminal: type === TURN_WORK_COMPLETED ? null : terminalText(event, type, turn.failureReason),
        };
      }
    }

    const queued = Array.from(turns.values()).filter((turn) => turn.status === 'queued');
    const running = runningTurn();
    const pending = running !== null ? running : queued[0] || null;
    if (pending === null) {
      return { active: false, phase: null, startedAt: null, ...finished, queuedCount: 0 };
    }
    let phase = PHASE_QUEUED;
    if (running !== null) phase = queued.length > 0 ? `${running.phase} · ${queued.length} queued` : running.phase;
    return {
      active: true,
      phase,
      startedAt: pending.startedAt,
      elapsedSeconds: elapsedUntil(pending.startedAt, nowMs),
      terminal: null,
      queuedCount: queued.length,
    };
  }

  function deriveConversation(events, nowMs, selectedThread) {
    const thread = isNonEmptyString(selectedThread) ? selectedThread : CURRENT_THREAD;
    const list = Array.isArray(events) ? events : [];
    const selected = list.filter((event) => isObject(event) && threadOf(event) === thread);
    const { messages, activity } = deriveJournal(selected, nowMs);
    if (!selected.some((event) => QUEUE_TYPES.has(own(event, 'type')))) return { messages, activity };
    return { messages, activity: deriveQueue(selected, messages, nowMs) };
  }

  // ---- The stream cursor -------------------------------------------------------------

  const GAP_LIST_MAX = 100;

  function refusedBatch(reason, extra) {
    return Object.assign({ ok: false, reason }, extra, { events: [] });
  }

  // The missing sequences between the expected and the delivered one: listed when few,
  // else as a range, so a long outage cannot make a huge answer.
  function missingBetween(next, streamSeq) {
    const count = streamSeq - next - 1;
    if (count > GAP_LIST_MAX) return { from: next + 1, to: streamSeq - 1, count };
    const missing = [];
    for (let seq = next + 1; seq < streamSeq; seq += 1) missing.push(seq);
    return missing;
  }

  function createStreamCursor(subscriptionId, initial) {
    if (!isNonEmptyString(subscriptionId)) throw new TypeError('subscription id required');
    const start = initial === undefined ? 0 : initial;
    if (!isSafeInteger(start) || start < 0) {
      throw new TypeError('initial stream sequence must be a non-negative integer');
    }
    let last = start + 0; // no negative zero

    // All or nothing: a batch with any refused event moves nothing, even past the
    // events before it that had passed.
    function acceptBatch(batchSubscriptionId, events) {
      if (batchSubscriptionId !== subscriptionId) return refusedBatch('STREAM_SUBSCRIPTION_MISMATCH');
      const batch = Array.isArray(events) ? events : [];
      const accepted = [];
      let next = last;
      for (const event of batch) {
        if (!isObject(event) || !hasOwn(event, 'stream_seq')) return refusedBatch('NO_STREAM_SEQ');
        const streamSeq = event.stream_seq;
        if (!isSafeInteger(streamSeq) || streamSeq < 1) return refusedBatch('INVALID_STREAM_SEQ');
        if (streamSeq === next) continue;
        if (streamSeq < next) return refusedBatch('STREAM_REGRESSION');
        if (streamSeq > next + 1) return refusedBatch('STREAM_GAP', { missing: missingBetween(next, streamSeq) });
        accepted.push(event);
        next = streamSeq;
      }
      last = next;
      let reason = 'NO_NEW_EVENTS';
      if (accepted.length > 0) reason = 'APPLIED';
      else if (batch.length > 0) reason = 'ALREADY_APPLIED';
      return { ok: true, reason, events: accepted };
    }

    return Object.freeze({
      subscriptionId,
      get last() {
        return last;
      },
      acceptBatch,
    });
  }

  // ---- Transcript policies -----------------------------------------------------------

  const USER_PASTE_COLLAPSE_BYTES = 4096;

  function finiteOr(value, fallback) {
    return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
  }

  // Tail following: mount and send pin to the bottom, a scroll away by the reader
  // disengages, and growth follows only while the reader has not disengaged.
  function createScrollModel(options) {
    const state = {
      clientHeight: finiteOr(own(options, 'clientHeight'), 0),
      scrollHeight: finiteOr(own(options, 'scrollHeight'), 0),
      scrollTop: finiteOr(own(options, 'scrollTop'), 0),
      tolerance: finiteOr(own(options, 'tolerance'), 4),
      disengageThreshold: finiteOr(own(options, 'disengageThreshold'), 48),
      userScrolledAway: false,
    };
    const bottomDistance = () => state.scrollHeight - state.scrollTop - state.clientHeight;
    function pin() {
      state.scrollTop = Math.max(0, state.scrollHeight - state.clientHeight);
      state.userScrolledAway = false;
    }
    // The reader's own scrolls and programmatic snaps land the same way.
    function landAt(top) {
      if (typeof top !== 'number' || !Number.isFinite(top)) return;
      state.scrollTop = top;
      state.userScrolledAway = bottomDistance() > state.disengageThreshold;
    }
    return Object.freeze({
      state,
      mount: pin,
      send: pin,
      userScrollTo: landAt,
      observe: landAt,
      growTo(height) {
        if (typeof height !== 'number' || !Number.isFinite(height)) return;
        state.scrollHeight = height;
        if (!state.userScrolledAway) pin();
      },
      isPinned: () => bottomDistance() <= state.tolerance,
      bottomDistance,
    });
  }

  // UTF-8 length without an encoder; a lone surrogate is written as U+FFFD (3 bytes).
  function utf8ByteCount(text) {
    let bytes = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    }
    return bytes;
  }

  function userMessageCollapse(text) {
    const byteCount = utf8ByteCount(typeof text === 'string' ? text : '');
    return { collapse: byteCount > USER_PASTE_COLLAPSE_BYTES, byteCount };
  }

  function formatByteCount(bytes) {
    if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
    const n = Math.floor(bytes);
    if (n < 1024) return `${n} B`;
    if (n < 1048576) {
      const kilobytes = n / 1024;
      return `${kilobytes < 10 ? kilobytes.toFixed(1) : Math.round(kilobytes)} KB`;
    }
    return `${(n / 1048576).toFixed(2)} MB`;
  }

  // ---- The composer's kept words ---------------------------------------------------

  // The longest text the native keeper keeps, in bytes of UTF-8.
  const COMPOSER_KEEP_BYTES = 1048576;
  const COMPOSER_KEEP_NOTICES = Object.freeze(['notKept', 'tooLong', 'notRead']);

  // The words as the keeper can hold them: UTF-8 has no form for half of a surrogate pair
  // (a broken emoji pasted from elsewhere), so each lone half becomes U+FFFD and every
  // other character stays as typed.
  function keepableComposerText(text) {
    if (typeof text !== 'string') return '';
    let kept = '';
    let from = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit < 0xd800 || unit > 0xdfff) continue;
      if (unit <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        i += 1;
        continue;
      }
      kept += `${text.slice(from, i)}\ufffd`;
      from = i + 1;
    }
    return from === 0 ? text : kept + text.slice(from);
  }

  // The notice the composer shows of its kept words once a keep or a read answered:
  // 'notKept', 'tooLong', 'notRead' or null for none. `shown` is the one standing,
  // `outcome` {step: 'keep' | 'read', ok, text} (the words the keep carried). A keep that
  // worked takes any notice away, a read that worked leaves it, and a failure names its
  // kind. The view writes only a change, so a failure met at every pause in typing is
  // said once.
  function composerKeepNotice(shown, outcome) {
    const standing = COMPOSER_KEEP_NOTICES.includes(shown) ? shown : null;
    if (!isObject(outcome) || (outcome.step !== 'keep' && outcome.step !== 'read')) return standing;
    if (outcome.ok === true) return outcome.step === 'keep' ? null : standing;
    if (outcome.step === 'read') return 'notRead';
    const text = typeof outcome.text === 'string' ? outcome.text : '';
    return utf8ByteCount(text) > COMPOSER_KEEP_BYTES ? 'tooLong' : 'notKept';
  }

  function pageMonotonicSeconds() {
    const performance = root && root.performance;
    if (performance && typeof performance.now === 'function') return performance.now() / 1000;
    return Date.now() / 1000;
  }

  // The visible timer of a running turn counts on a monotonic clock from the first
  // value observed for that turn, so later re-derivations and wall-clock changes do
  // not make it jump.
  function createElapsedClock(monotonicNow) {
    const readClock = typeof monotonicNow === 'function' ? monotonicNow : pageMonotonicSeconds;
    let anchor = null;

    function now() {
      try {
        return readClock();
      } catch (_) {
        return NaN;
      }
    }

    function sample(activity, threadId) {
      const elapsed = own(activity, 'elapsedSeconds');
      const observed = typeof elapsed === 'number' && Number.isFinite(elapsed) ? elapsed : null;
      const startedAt = own(activity, 'startedAt');
      if (own(activity, 'active') !== true || typeof startedAt !== 'number' || observed === null) {
        anchor = null;
        return observed;
      }
      const current = now();
      if (typeof current !== 'number' || !Number.isFinite(current)) return observed;
      const key = `${threadId === undefined ? CURRENT_THREAD : String(threadId)}:${startedAt}`;
      if (anchor === null || anchor.key !== key) {
        anchor = { key, base: observed, markedAt: current };
        return observed;
      }
      return anchor.base + Math.max(0, Math.floor(current - anchor.markedAt));
    }

    return Object.freeze({ sample });
  }

  // The composer's guess whether the owner is writing code or prose.
  const CODE_MARKERS = ['=>', '===', '!==', '::', '->', '&&', '||'];
  const CODE_LINE_PATTERNS = [
    /^\s*(?:def|class|function|const|let|var|import|from|export|interface|type|fn|struct|impl|public|private|static)\b/,
    /^\s*(?:if|elif|for|while|switch|catch)\s*\(/,
    /^\s*(?:else|try)\s*[:{]?\s*$/,
    /^\s*(?:return|raise|await|yield)\s+\S/,
    /^\s*[A-Za-z_$.][A-Za-z0-9_$.]*\s*=(?!=)/,
    /^\s*[}\])]/,
  ];

  function isNameStart(code) {
    return (code >= 0x41 && code <= 0x5a) || (code >= 0x61 && code <= 0x7a) || code === 0x5f || code === 0x24;
  }

  function isNamePart(code) {
    return isNameStart(code) || (code >= 0x30 && code <= 0x39) || code === 0x2e;
  }

  // A name followed by a parenthesised list without ")" inside. Such a list closes at
  // the first ")" after its "(", so a name before any "(" with a ")" somewhere after it
  // is one. Found in one pass: a pattern would rescan long pastes once per position.
  function hasCallShape(text) {
    const lastClose = text.lastIndexOf(')');
    let inName = false;
    for (let i = 0; i < lastClose; i += 1) {
      const code = text.charCodeAt(i);
      if (code === 0x28 && inName) return true;
      if (isNameStart(code)) inName = true;
      else if (!isNamePart(code)) inName = false;
    }
    return false;
  }

  function detectComposerIntent(value) {
    const text = typeof value === 'string' ? value.trim() : '';
    if (codePointsAtMost(text, 2)) return 'TEXT';
    const lines = text.split(/\r\n|\r|\n/);
    let score = 0;
    if (
      text.includes('```') ||
      /`[^`\r\n]+`/.test(text) ||
      lines.some((line) => /^(?:diff --git|@@ |\+\+\+ |--- )/.test(line))
    ) {
      score += 6;
    }
    if (lines.some((line) => /^\s*[$>#]\s+\S/.test(line))) score += 3;
    if (/^[[{]/.test(text) && /[\]}]$/.test(text) && /(['"])[A-Za-z0-9_.-]+\1\s*:/.test(text)) score += 3;
    const codeLines = lines.filter((line) => CODE_LINE_PATTERNS.some((pattern) => pattern.test(line))).length;
    if (codeLines >= 2) score += 3;
    else if (codeLines === 1) score += 1;
    if (CODE_MARKERS.some((marker) => text.includes(marker))) score += 2;
    if (lines.some((line) => /[{};]\s*$/.test(line))) score += 1;
    if (hasCallShape(text)) score += 1;
    if (lines.length > 1 && lines.some((line) => /^\s{2,}\S/.test(line))) score += 1;
    return score >= 3 ? 'CODE' : 'TEXT';
  }

  // The only links the transcript opens: absolute https URLs, in the parser's own
  // normalised form (so a space in the path comes back escaped).
  function safeLink(value) {
    if (typeof value !== 'string') return null;
    let url;
    try {
      url = new URL(value);
    } catch (_) {
      return null;
    }
    return url.protocol === 'https:' ? url.href : null;
  }

  // ---- Bounded text ------------------------------------------------------------------

  const BOUNDED_TEXT_MAX = 240;

  // One line of at most 240 characters, counted as code points, so the cut never
  // leaves half a surrogate pair behind.
  function boundedText(value, fallback) {
    if (typeof value !== 'string' || value.trim() === '') {
      return fallback === undefined || fallback === null ? '' : String(fallback);
    }
    // A control character at either end becomes a space, so trim once more at the end.
    const text = value.trim().replace(/[\u0000-\u001f\u007f]+/g, ' ').replace(/\s+/g, ' ').trim();
    if (codePointsAtMost(text, BOUNDED_TEXT_MAX)) return text;
    return `${Array.from(text).slice(0, BOUNDED_TEXT_MAX - 1).join('')}…`;
  }

  function proposalTitle(event) {
    return boundedText(own(own(event, 'payload'), 'description'), 'Approval requested');
  }

  // ---- The workspace snapshot ----------------------------------------------------------

  const WORKSPACE_SCHEMA = 'ormin.selka.desktop.workspace.v1';
  const THREAD_PAGE_SCHEMA = 'ormin.selka.desktop.thread-page.v1';
  const THREAD_PAGE_MAX_EVENTS = 50;
  const AVAILABILITIES = new Set(['NOT_CONNECTED', 'READY', 'STALE', 'ERROR']);
  const LIFE_KINDS = ['reminders', 'todos', 'alerts', 'projects'];
  const LIFE_KIND_SINGULAR = { reminders: 'reminder', todos: 'todo', alerts: 'alert', projects: 'project' };
  const LIFE_KIND_LABEL = { reminders: 'reminder', todos: 'to-do', alerts: 'alert', projects: 'project' };
  const LIFE_SECTIONS = ['fun', 'eye', 'kids'];
  const NOT_CONNECTED = 'Not connected';
  const NONE_VERIFIED = 'None verified';
  const THREAD_HEADS_MAX = 100;

  function hasWorkspaceSchema(workspace) {
    return own(workspace, 'schema') === WORKSPACE_SCHEMA;
  }

  function isReady(workspace) {
    return hasWorkspaceSchema(workspace) && own(workspace, 'availability') === 'READY';
  }

  function isNonNegativeSafeInteger(value) {
    return isSafeInteger(value) && value >= 0;
  }

  function isFiniteNumber(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  function isNotBlank(value) {
    return typeof value === 'string' && value.trim() !== '';
  }

  // A JSON value as a number, the way the snapshot's counts are read; NaN for what has
  // no number (a symbol would make Number() throw).
  function numberOf(value) {
    if (typeof value === 'symbol' || (typeof value === 'object' && value !== null)) return NaN;
    return Number(value);
  }

  // A query or title as text, lower-cased by the locale's rules.
  function needleOf(query) {
    return typeof query === 'string' ? query.trim().toLocaleLowerCase() : '';
  }

  function parseWorkspace(value) {
    if (!hasWorkspaceSchema(value) || !Array.isArray(own(value, 'thread_heads'))) return null;
    const life = own(value, 'life');
    const home = own(life, 'home');
    const work = own(life, 'work');
    if (!isObject(home) || !isObject(work) || !isObject(own(value, 'counts'))) return null;
    if (!isNonEmptyString(own(value, 'generation'))) return null;
    if (!AVAILABILITIES.has(own(value, 'availability'))) return null;
    if (!isNonEmptyString(own(value, 'subscription_id'))) return null;
    if (!isNonNegativeSafeInteger(own(value, 'stream_seq')) || !isNonNegativeSafeInteger(own(value, 'journal_seq'))) {
      return null;
    }
    if (!LIFE_KINDS.every((kind) => Array.isArray(own(home, kind)) && Array.isArray(own(work, kind)))) return null;
    if (typeof own(value, 'policy_version') !== 'string') return null;
    if (typeof own(value, 'authorization_set_digest') !== 'string') return null;
    return value;
  }

  function createWorkspaceSurface(workspace, name, data) {
    if (!hasWorkspaceSchema(workspace) || !isNonEmptyString(name)) return null;
    return Object.freeze({ name, generation: workspace.generation, availability: workspace.availability, data });
  }

  function distinct(values) {
    return Array.from(new Set(values));
  }

  // Several regions paint from one snapshot or not at all, so no two regions ever show
  // different snapshots.
  function composeWorkspacePaint(surfaces) {
    if (!Array.isArray(surfaces) || surfaces.length === 0 || !surfaces.every(isObject)) {
      return { ok: false, reason: 'INVALID_SURFACE' };
    }
    const generations = distinct(surfaces.map((surface) => own(surface, 'generation')));
    if (generations.length > 1) return { ok: false, reason: 'MIXED_GENERATIONS', generations };
    const availability = distinct(surfaces.map((surface) => own(surface, 'availability')));
    if (availability.length > 1) return { ok: false, reason: 'MIXED_AVAILABILITY', availability };
    return { ok: true, generation: generations[0], availability: availability[0], surfaces: surfaces.slice() };
  }

  // ---- Threads -----------------------------------------------------------------------

  function isThreadHead(head) {
    return (
      isNonEmptyString(own(head, 'id')) &&
      typeof own(head, 'context') === 'string' &&
      isNotBlank(own(head, 'title')) &&
      ['updated_at', 'last_sequence', 'message_count'].every((field) => Number.isFinite(numberOf(own(head, field))))
    );
  }

  function projectThreadHead(head) {
    return {
      id: head.id,
      context: head.context,
      title: head.title.trim(),
      updatedAt: numberOf(head.updated_at),
      lastSequence: numberOf(head.last_sequence),
      messageCount: numberOf(head.message_count),
    };
  }

  function newestFirst(a, b) {
    return b.updatedAt - a.updatedAt;
  }

  function threadHeadCap(limit) {
    const cap = limit === undefined ? THREAD_HEADS_MAX : Math.floor(numberOf(limit));
    if (cap === 0 || Number.isNaN(cap)) return THREAD_HEADS_MAX;
    return Math.min(THREAD_HEADS_MAX, Math.max(1, cap));
  }

  function projectThreadHeads(workspace, query, context, limit) {
    if (!isReady(workspace) || !Array.isArray(own(workspace, 'thread_heads'))) return [];
    const wanted = context === undefined ? 'selka' : context;
    const needle = needleOf(query);
    return workspace.thread_heads
      .filter((head) => isThreadHead(head) && head.context === wanted)
      .filter((head) => needle === '' || head.title.toLocaleLowerCase().includes(needle))
      .map(projectThreadHead)
      .sort(newestFirst)
      .slice(0, threadHeadCap(limit));
  }

  function filterThreads(threads, query, context) {
    if (!Array.isArray(threads)) return [];
    const needle = needleOf(query);
    const updatedAt = (thread) => (isFiniteNumber(own(thread, 'updatedAt')) ? thread.updatedAt : 0);
    return threads
      .filter((thread) => isObject(thread) && own(thread, 'context') === context)
      .filter((thread) => {
        const title = own(thread, 'title');
        return needle === '' || (typeof title === 'string' && title.toLocaleLowerCase().includes(needle));
      })
      .sort((a, b) => updatedAt(b) - updatedAt(a));
  }

  function parseThreadPage(value, expectedThreadId) {
    if (own(value, 'schema') !== THREAD_PAGE_SCHEMA) return null;
    if (!isNonEmptyString(expectedThreadId) || own(value, 'thread_id') !== expectedThreadId) return null;
    const events = own(value, 'events');
    if (!Array.isArray(events) || events.length > THREAD_PAGE_MAX_EVENTS) return null;
    const valid = events.every(
      (event) =>
        isObject(event) &&
        (typeof own(event, 'type') === 'string' || workEventOf(event) !== null) &&
        threadOf(event) === expectedThreadId,
    );
    return valid ? value : null;
  }

  // ---- Life --------------------------------------------------------------------------

  const LIFE_ITEM_STRINGS = ['status', 'source', 'freshness', 'privacy_class'];

  // A due time is optional; when given it must be a time.
  function hasValidDue(item) {
    const due = own(item, 'due_at');
    return due === undefined || due === null || isEpochTime(due);
  }

  function dueOf(item) {
    const due = own(item, 'due_at');
    return isEpochTime(due) ? due : null;
  }

  function isLifeItemBase(item, kind) {
    return (
      isNonEmptyString(own(item, 'id')) &&
      own(item, 'kind') === kind &&
      LIFE_ITEM_STRINGS.every((field) => typeof own(item, field) === 'string') &&
      isFiniteNumber(own(item, 'updated_at')) &&
      hasValidDue(item)
    );
  }

  // Work items are counts only: a title on one would carry work detail home.
  function isLifeItem(item, context, kind) {
    if (!isLifeItemBase(item, LIFE_KIND_SINGULAR[kind])) return false;
    if (context === 'home') return isNotBlank(own(item, 'title'));
    return !hasOwn(item, 'title') && own(item, 'counts_only') === true && isNonNegativeSafeInteger(own(item, 'count'));
  }

  function countLabel(count, singular) {
    if (count === 0) return NONE_VERIFIED;
    return `${count} ${singular}${count === 1 ? '' : 's'}`;
  }

  function everyKind(label) {
    const summary = {};
    for (const kind of LIFE_KINDS) summary[kind] = { label, items: [] };
    return summary;
  }

  function unreadyLabel(availability) {
    if (availability === 'STALE') return 'Stale';
    if (availability === 'ERROR') return 'Unavailable';
    return NOT_CONNECTED;
  }

  // A list is taken whole or not at all: one invalid item and the kind shows as not
  // connected rather than a partial count.
  function summarizeLife(workspace, context) {
    if (!hasWorkspaceSchema(workspace) || (context !== 'home' && context !== 'work')) return everyKind(NOT_CONNECTED);
    if (workspace.availability !== 'READY') return everyKind(unreadyLabel(workspace.availability));
    const lists = own(own(workspace, 'life'), context);
    const summary = {};
    for (const kind of LIFE_KINDS) {
      const items = own(lists, kind);
      if (!Array.isArray(items) || !items.every((item) => isLifeItem(item, context, kind))) {
        summary[kind] = { label: NOT_CONNECTED, items: [] };
        continue;
      }
      const count = context === 'work' ? items.reduce((sum, item) => sum + item.count, 0) : items.length;
      summary[kind] = { label: countLabel(count, LIFE_KIND_LABEL[kind]), items: items.slice() };
    }
    return summary;
  }

  // The kids section holds only what the owner added himself; inferred or observed
  // child data is never shown.
  function isBoardItem(item, section) {
    return (
      isNonEmptyString(own(item, 'id')) &&
      own(item, 'kind') === section &&
      isNotBlank(own(item, 'title')) &&
      LIFE_ITEM_STRINGS.every((field) => typeof own(item, field) === 'string') &&
      isFiniteNumber(own(item, 'updated_at')) &&
      (own(item, 'basis') === 'verified' || own(item, 'basis') === 'inference') &&
      isNotBlank(own(item, 'why')) &&
      hasValidDue(item) &&
      (section !== 'kids' || own(item, 'origin') === 'parent')
    );
  }

  function projectBoardItem(item) {
    return {
      id: item.id,
      title: item.title,
      status: item.status,
      source: item.source,
      freshness: item.freshness,
      updatedAt: item.updated_at,
      dueAt: dueOf(item),
      basis: item.basis,
      why: item.why,
      readOnly: own(item, 'read_only') === true,
    };
  }

  function projectLifeBoard(workspace) {
    const board = {};
    for (const section of LIFE_SECTIONS) board[section] = { label: NOT_CONNECTED, items: [] };
    const life = own(own(workspace, 'life'), 'life');
    if (!isReady(workspace) || !isObject(life)) return board;
    for (const section of LIFE_SECTIONS) {
      const listed = own(life, section);
      const items = Array.isArray(listed) ? listed : [];
      if (!items.every((item) => isBoardItem(item, section))) continue;
      const label = items.length === 0 ? NONE_VERIFIED : `${items.length} item${items.length === 1 ? '' : 's'}`;
      board[section] = { label, items: items.map(projectBoardItem) };
    }
    return board;
  }

  function homeItem(item) {
    return {
      id: item.id,
      kind: item.kind,
      title: item.title.trim(),
      status: item.status,
      source: item.source,
      freshness: item.freshness,
      updatedAt: item.updated_at,
      dueAt: dueOf(item),
    };
  }

  // Dated items first, earliest due first; undated ones after them, newest first.
  function bySchedule(a, b) {
    if (a.dueAt !== null && b.dueAt !== null) return a.dueAt - b.dueAt;
    if (a.dueAt !== null) return -1;
    if (b.dueAt !== null) return 1;
    return b.updatedAt - a.updatedAt;
  }

  function projectHomeBoard(workspace) {
    const summary = summarizeLife(workspace, 'home');
    const unavailable =
      isObject(workspace) && own(workspace, 'availability') !== 'READY'
        ? LIFE_KINDS.slice()
        : LIFE_KINDS.filter((kind) => summary[kind].label === NOT_CONNECTED);
    const alerts = summary.alerts.items.map(homeItem).sort(newestFirst);
    const scheduled = summary.todos.items.concat(summary.reminders.items).map(homeItem).sort(bySchedule);
    return {
      timeline: alerts.concat(scheduled).slice(0, 8),
      comingUp: scheduled.slice(0, 4),
      recentWork: summary.projects.items.map(homeItem).sort(newestFirst).slice(0, 4),
      unavailable,
    };
  }

  function projectTodayBoard(workspace, events, nowMs) {
    const list = Array.isArray(events) ? events.filter(isObject) : [];
    const home = projectHomeBoard(workspace);
    const work = summarizeLife(workspace, 'work');
    const life = projectLifeBoard(workspace);
    const known = isFiniteNumber(nowMs);
    const slips = (item) => item.dueAt !== null && known && item.dueAt * 1000 < nowMs;
    return {
      needsYou: openProposalEvents(list).map((event) => ({
        id: isNonEmptyString(own(event, 'proposal_id')) ? event.proposal_id : '',
        title: proposalTitle(event),
      })),
      homeNow: home.timeline,
      workNow: LIFE_KINDS.map((kind) => ({ kind, label: work[kind].label })),
      lifeNow: LIFE_SECTIONS.map((section) => ({ section, label: life[section].label })),
      comingUp: home.comingUp.filter((item) => !slips(item)),
      slipping: home.comingUp.filter(slips),
      noticed: home.timeline.filter((item) => item.kind === 'alert'),
      completedToday: list
        .filter((event) => own(event, 'type') === RECEIPT_COMMITTED && sameLocalDay(eventTimeSeconds(event), nowMs))
        .map((event) => ({
          id: isNonEmptyString(own(event, 'receipt_id')) ? event.receipt_id : 'Receipt',
          status: isNonEmptyString(own(event, 'status')) ? event.status : 'Committed',
          at: eventTimeSeconds(event),
        })),
      unavailable: home.unavailable,
    };
  }

  // ---- Approvals -----------------------------------------------------------------------

  const RECEIPT_COMMITTED = 'quarry.receipt.committed';
  const PROPOSAL_CREATED = 'quarry.proposal.created';
  // Every approval surface shares this one lifecycle; the model reads its own copy so
  // the published set cannot change it.
  const CLOSE_TYPES = new Set([
    'quarry.decision.committed',
    RECEIPT_COMMITTED,
    'quarry.proposal.refused',
    'quarry.proposal.superseded',
    'quarry.proposal.execution_failed',
  ]);

  // A frozen Set still adds and deletes; the published one refuses both.
  function readOnlySet(values) {
    const set = new Set(values);
    const refuse = () => {
      throw new TypeError('PROPOSAL_CLOSE_TYPES is read-only');
    };
    for (const name of ['add', 'delete', 'clear']) {
      Object.defineProperty(set, name, { value: refuse, writable: false, configurable: false, enumerable: false });
    }
    return Object.freeze(set);
  }

  const PROPOSAL_CLOSE_TYPES = readOnlySet(CLOSE_TYPES);

  function closedProposalIds(events) {
    const closed = new Set();
    for (const event of events) {
      const id = own(event, 'proposal_id');
      if (CLOSE_TYPES.has(own(event, 'type')) && typeof id === 'string') closed.add(id);
    }
    return closed;
  }

  function openProposalEvents(events) {
    const list = Array.isArray(events) ? events.filter(isObject) : [];
    const closed = closedProposalIds(list);
    return list.filter((event) => event.type === PROPOSAL_CREATED && !closed.has(own(event, 'proposal_id')));
  }

  // The owner's decisions in this page, from any iterable; a text is one id, not its
  // characters.
  function idsOf(decided) {
    if (typeof decided === 'string') return [decided];
    if (decided === null || typeof decided !== 'object') return [];
    try {
      return Array.from(decided).filter((id) => typeof id === 'string');
    } catch (_) {
      return [];
    }
  }

  function proposalIdOf(entry) {
    if (typeof entry === 'string') return entry;
    const proposalId = own(entry, 'proposal_id');
    if (isNonEmptyString(proposalId)) return proposalId;
    const id = own(entry, 'id');
    return isNonEmptyString(id) ? id : null;
  }

  function deriveActionableApprovals(input) {
    const queue = own(input, 'queue');
    const events = Array.isArray(own(input, 'events')) ? input.events.filter(isObject) : [];
    const closed = closedProposalIds(events);
    for (const id of idsOf(own(input, 'decided'))) closed.add(id);
    const admitted = new Set();
    const items = [];
    const entries = (Array.isArray(queue) ? queue : []).concat(openProposalEvents(events));
    for (const entry of entries) {
      const id = proposalIdOf(entry);
      if (!isNonEmptyString(id) || closed.has(id) || admitted.has(id)) continue;
      admitted.add(id);
      items.push(typeof entry === 'string' ? { proposal_id: entry } : entry);
    }
    return items;
  }

  const QUEUE_AVAILABILITIES = new Set(['loading', 'unavailable', 'ready']);

  // The snapshot's own count is kept as evidence only: the badge counts the verified
  // queue and the delivered proposals, never a number the snapshot asserts.
  function ignoredWorkspaceCount(snapshot) {
    const needsYou = own(snapshot, 'needsYou');
    if (needsYou !== undefined && needsYou !== null) return needsYou;
    const counted = own(own(snapshot, 'counts'), 'needs_you');
    return counted !== undefined && counted !== null ? numberOf(counted) : null;
  }

  function deriveApprovalQueueView(input) {
    const status = own(input, 'status');
    let availability = 'loading';
    if (status !== undefined) availability = QUEUE_AVAILABILITIES.has(status) ? status : 'unavailable';
    const items = deriveActionableApprovals({
      queue: availability === 'ready' ? own(input, 'queue') : null,
      events: own(input, 'events'),
      decided: own(input, 'decided'),
    });
    const view = {
      availability,
      verified: false,
      count: null,
      badgeVisible: false,
      allClear: false,
      items,
      message: null,
      workspaceCountIgnored: ignoredWorkspaceCount(own(input, 'workspaceSnapshot')),
    };
    if (availability === 'loading') return { ...view, message: 'Checking approvals…' };
    if (availability === 'unavailable') {
      // Without a verified queue nothing may say that nothing needs approval.
      return { ...view, message: items.length > 0 ? "Couldn't verify the full approval list." : "Couldn't verify approvals." };
    }
    const count = items.length;
    return {
      ...view,
      verified: true,
      count,
      badgeVisible: count > 0,
      allClear: count === 0,
      message: count === 0 ? 'Nothing needs your approval.' : null,
    };
  }

  // ---- Work events ---------------------------------------------------------------------

  const WORK_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,95}$/;
  const WORK_RECORD_MEMBERS = [
    'schema', 'event_id', 'conversation_id', 'turn_id', 'event_seq', 'operation_id', 'parent_operation_id',
    'actor', 'source', 'verb', 'status', 'target_host', 'target_resource', 'started_at', 'emitted_at',
    'finished_at', 'duration_ms', 'summary', 'privacy_scope',
  ];
  const WORK_SOURCES = new Set(['SELKA', 'QUARRY', 'ORMINRC', 'TESSIL', 'KORVE', 'SYSTEM']);
  const WORK_VERBS = [
    'READ', 'SEARCH', 'THINK', 'WRITE', 'EXEC', 'TEST', 'VERIFY', 'COMPARE', 'HASH', 'TRANSFER', 'WAIT',
    'APPROVAL', 'RECEIPT',
  ];
  const WORK_VERB_SET = new Set(WORK_VERBS);
  const WORK_STATUSES = new Set(['STARTED', 'PROGRESS', 'SUCCEEDED', 'HELD', 'FAILED', 'CANCELLED']);
  const TERMINAL_WORK_STATUSES = new Set(['SUCCEEDED', 'FAILED', 'CANCELLED']);
  const REASONED_WORK_STATUSES = new Set(['HELD', 'FAILED', 'CANCELLED']);
  const WORK_PRIVACY_SCOPES = new Set(['OWNER_VISIBLE', 'MANOR_VISIBLE', 'RESTRICTED', 'SECRET']);
  const HIDDEN_SCOPES = new Set(['RESTRICTED', 'SECRET']);
  const ACTOR_KINDS = new Set(['AGENT', 'HUMAN', 'SERVICE']);
  const REASON_CODE = /^[A-Z0-9_]{1,128}$/;
  const WORK_REFERENCE_KINDS = [
    ['detail_ref', 'detail'], ['diff_ref', 'diff'], ['output_ref', 'output'], ['receipt_ref', 'receipt'],
    ['artifact_ref', 'artifact'],
  ];
  const WORK_METRICS = [
    ['items_processed', 'item', 'items'],
    ['files_read', 'file', 'files'],
    ['files_changed', 'file changed', 'files changed'],
    ['bytes_read', 'byte', 'bytes'],
    ['bytes_written', 'byte written', 'bytes written'],
  ];
  const RESTRICTED_SUMMARY = 'Restricted work detail withheld.';

  function isWorkId(value) {
    return typeof value === 'string' && WORK_ID.test(value);
  }

  function workIdOrNull(value) {
    return isWorkId(value) ? value : null;
  }

  function isRfc3339(value) {
    return rfc3339Seconds(value) !== null;
  }

  function isValidActor(actor) {
    return ACTOR_KINDS.has(own(actor, 'kind')) && isWorkId(own(actor, 'id')) && isNotBlank(own(actor, 'display_name'));
  }

  function isValidWorkRecord(record) {
    if (!WORK_RECORD_MEMBERS.every((member) => hasOwn(record, member))) return false;
    const { status } = record;
    if (!['event_id', 'conversation_id', 'turn_id', 'operation_id'].every((member) => isWorkId(record[member]))) return false;
    if (!isSafeInteger(record.event_seq) || record.event_seq < 1) return false;
    if (record.parent_operation_id !== null && !isWorkId(record.parent_operation_id)) return false;
    for (const member of ['target_host', 'target_resource']) {
      if (record[member] !== null && typeof record[member] !== 'string') return false;
    }
    if (typeof record.summary !== 'string') return false;
    if (!WORK_SOURCES.has(record.source) || !WORK_VERB_SET.has(record.verb) || !WORK_STATUSES.has(status)) return false;
    if (!WORK_PRIVACY_SCOPES.has(record.privacy_scope) || !isValidActor(record.actor)) return false;
    if (!isRfc3339(record.started_at) || !isRfc3339(record.emitted_at)) return false;
    if (record.finished_at !== null && !isRfc3339(record.finished_at)) return false;
    if (!isNonNegativeSafeInteger(record.duration_ms)) return false;
    if (TERMINAL_WORK_STATUSES.has(status) !== (record.finished_at !== null)) return false;
    return !REASONED_WORK_STATUSES.has(status) || (typeof own(record, 'reason_code') === 'string' && REASON_CODE.test(record.reason_code));
  }

  // Restricted work hides its detail wherever the record or its envelope says so.
  function isRestrictedWork(record, envelope) {
    if (HIDDEN_SCOPES.has(record.privacy_scope)) return true;
    if (own(record, 'redacted') === true || own(envelope, 'redacted') === true) return true;
    const scope = own(envelope, 'privacy_scope');
    return scope !== undefined && scope !== null && scope !== 'OWNER_VISIBLE' && scope !== 'MANOR_VISIBLE';
  }

  function lastSegmentId(value) {
    const segments = value.split('/').filter((segment) => segment !== '');
    const last = segments[segments.length - 1];
    return isWorkId(last) ? last : null;
  }

  function workReferences(record) {
    const refs = [];
    for (const [member, kind] of WORK_REFERENCE_KINDS) {
      const value = own(record, member);
      if (!isNotBlank(value)) continue;
      const bounded = boundedText(value);
      refs.push({ kind, value: bounded, id: lastSegmentId(bounded) });
    }
    const code = own(record, 'code_ref');
    const start = own(code, 'start_line');
    const end = own(code, 'end_line');
    if (
      isNonEmptyString(own(code, 'host')) &&
      isNonEmptyString(own(code, 'path')) &&
      isSafeInteger(start) &&
      start >= 1 &&
      isSafeInteger(end) &&
      end >= start
    ) {
      refs.push({ kind: 'code', value: `${boundedText(code.host)}:${boundedText(code.path)}:L${start}-L${end}`, id: null });
    }
    return refs;
  }

  // Null and the empty text count as 0; a missing member is absent.
  function metricCount(metrics, member) {
    if (!hasOwn(metrics, member)) return null;
    const value = numberOf(metrics[member]);
    return Number.isInteger(value) && value >= 0 ? value : null;
  }

  function metricsText(metrics) {
    if (!isObject(metrics)) return '';
    const parts = [];
    for (const [member, one, many] of WORK_METRICS) {
      const n = metricCount(metrics, member);
      if (n !== null) parts.push(`${n} ${n === 1 ? one : many}`);
    }
    const tests = ['tests_passed', 'tests_failed', 'tests_skipped'].map((member) => metricCount(metrics, member));
    if (tests.some((n) => n !== null)) {
      const [passed, failed, skipped] = tests.map((n) => (n === null ? 0 : n));
      parts.push(`${passed} passed · ${failed} failed · ${skipped} skipped`);
    }
    return parts.join(' · ');
  }

  function normalizeWorkEvent(event) {
    const record = workEventOf(event);
    if (record === null || !isValidWorkRecord(record)) return null;
    const restricted = isRestrictedWork(record, event);
    const summary = restricted ? RESTRICTED_SUMMARY : boundedText(record.summary);
    if (summary === '') return null;
    const target = (value) => (restricted ? null : value === null ? '' : boundedText(value));
    return {
      id: record.event_id,
      conversationId: record.conversation_id,
      turnId: record.turn_id,
      eventSeq: record.event_seq,
      operationId: record.operation_id,
      parentOperationId: record.parent_operation_id,
      actorName: record.actor.display_name.trim(),
      source: record.source,
      verb: record.verb,
      status: record.status,
      targetHost: target(record.target_host),
      targetResource: target(record.target_resource),
      startedAt: rfc3339Seconds(record.started_at),
      emittedAt: rfc3339Seconds(record.emitted_at),
      finishedAt: record.finished_at === null ? null : rfc3339Seconds(record.finished_at),
      durationMs: record.duration_ms,
      summary,
      reasonCode: REASONED_WORK_STATUSES.has(record.status) ? record.reason_code : null,
      metricsText: restricted ? '' : metricsText(own(record, 'metrics')),
      refs: restricted ? [] : workReferences(record),
      restricted,
    };
  }

  // ---- Trace entries -------------------------------------------------------------------

  const WORK_TAGS = new Set(WORK_VERBS.concat(['RUN', 'HOLD', 'DONE']));
  const TAG_ALIASES = new Map([
    ['read', 'READ'], ['write', 'WRITE'], ['edit', 'WRITE'], ['search', 'SEARCH'], ['find', 'SEARCH'],
    ['run', 'RUN'], ['execute', 'EXEC'], ['exec', 'EXEC'], ['test', 'TEST'], ['verify', 'VERIFY'],
    ['compare', 'COMPARE'], ['hash', 'HASH'], ['transfer', 'TRANSFER'], ['copy', 'TRANSFER'], ['wait', 'WAIT'],
    ['hold', 'HOLD'], ['approval', 'APPROVAL'], ['receipt', 'RECEIPT'], ['think', 'THINK'], ['decision', 'THINK'],
    ['done', 'DONE'], ['complete', 'DONE'], ['completed', 'DONE'],
  ]);
  const EXPLICIT_WORK_TYPES = new Set([
    'selka.work.step.committed', 'selka.work.item.committed', 'selka.work.completed', 'quarry.action.committed',
  ]);
  const UNTITLED_VERBS = new Set(['APPROVAL', 'RECEIPT', 'WAIT']);
  const QUIET_WORK_STATUSES = new Set(['SUCCEEDED', 'STARTED', 'PROGRESS']);
  const TARGET_UNSUPPORTED = 'ROUTE_CLOSED_SERVICE_TARGET_UNSUPPORTED';

  function tagOf(value, fallback) {
    if (typeof value !== 'string') return fallback;
    const word = value.toLowerCase().replace(/[\s_-]+/g, '');
    if (TAG_ALIASES.has(word)) return TAG_ALIASES.get(word);
    const last = word.split('.').pop();
    if (TAG_ALIASES.has(last)) return TAG_ALIASES.get(last);
    const upper = value.trim().toUpperCase();
    return WORK_TAGS.has(upper) ? upper : fallback;
  }

  function entryBase(event) {
    const at = eventTimeSeconds(event);
    const workId = workIdOrNull(own(event, 'work_id')) || workIdOrNull(own(event, 'operation_id'));
    const proposalId = workIdOrNull(own(event, 'proposal_id'));
    let groupKey = null;
    if (workId !== null) groupKey = `work:${workId}`;
    else if (proposalId !== null) groupKey = `proposal:${proposalId}`;
    return {
      base: { at, timeLabel: formatEventTime(at), proposalId, receiptId: workIdOrNull(own(event, 'receipt_id')), workId },
      usualKey: groupKey,
    };
  }

  function firstRefId(refs, kind) {
    const found = refs.find((ref) => ref.kind === kind && ref.id !== null);
    return found === undefined ? null : found.id;
  }

  function workEntry(base, work) {
    let text = work.summary;
    if (work.metricsText !== '') text += ` · ${work.metricsText}`;
    if (!QUIET_WORK_STATUSES.has(work.status)) text += ` · ${work.status.toLowerCase()}`;
    return {
      ...base,
      proposalId: base.proposalId || (work.verb === 'APPROVAL' ? firstRefId(work.refs, 'detail') : null),
      receiptId: base.receiptId || firstRefId(work.refs, 'receipt'),
      tag: work.verb,
      text,
      groupKey: null,
      groupTitle: work.summary,
      durableTitle: !UNTITLED_VERBS.has(work.verb),
      workEventId: work.id,
      eventSeq: work.eventSeq,
      turnId: work.turnId,
      operationId: work.operationId,
      parentOperationId: work.parentOperationId,
      workStatus: work.status,
      startedAt: work.startedAt,
      emittedAt: work.emittedAt,
      finishedAt: work.finishedAt,
      durationMs: work.durationMs,
      refs: work.refs,
      source: work.source,
      restricted: work.restricted,
    };
  }

  function explicitWorkEntry(base, event, type) {
    const fallback = type === 'selka.work.completed' ? 'DONE' : 'RUN';
    const named = ['action', 'verb', 'kind'].map((member) => own(event, member)).find((value) => value !== undefined && value !== null);
    const tag = tagOf(named, fallback);
    const restricted = HIDDEN_SCOPES.has(own(event, 'privacy_scope'));
    const title = restricted ? '' : boundedText(own(event, 'title'));
    const detail = restricted ? '' : boundedText(own(event, 'detail')) || boundedText(own(event, 'summary'));
    const committed = `${tag.toLowerCase()} committed`;
    let text;
    if (restricted) text = RESTRICTED_SUMMARY;
    else if (own(event, 'redacted') === true) text = `${title || committed} · detail withheld`;
    else if (title !== '' && detail !== '' && title !== detail) text = `${title} — ${detail}`;
    else text = detail || title || committed;
    let groupTitle = null;
    if (!restricted) groupTitle = title || (tag === 'DONE' ? 'Work completed' : 'Manor work');
    return {
      ...base,
      tag,
      text,
      groupKey: base.workId !== null ? `work:${base.workId}` : null,
      groupTitle,
      durableTitle: !restricted && title !== '',
    };
  }

  // The line an event adds to the trace, or null for an event the trace does not show.
  function traceEntry(event) {
    const type = own(event, 'type');
    const { base, usualKey } = entryBase(event);
    const line = (tag, text, groupTitle, groupKey) => ({ ...base, tag, text, groupKey, groupTitle, durableTitle: false });
    const work = normalizeWorkEvent(event);
    if (work !== null) return workEntry(base, work);
    if (EXPLICIT_WORK_TYPES.has(type)) return explicitWorkEntry(base, event, type);
    switch (type) {
      case CONTINUATION_ADMITTED:
        return line('THINK', 'Work started.', 'Work started', usualKey);
      case WAITING_HUMAN:
        return line('WAIT', 'Waiting on your approval.', 'Approval wait', usualKey);
      case PROPOSAL_CREATED: {
        const title = proposalTitle(event);
        return line('HOLD', title, title, usualKey);
      }
      case 'quarry.proposal.refused':
        return line('HOLD', 'Approval refused. Nothing ran.', 'Approval refused', usualKey);
      case 'quarry.proposal.superseded': {
        const key = base.proposalId !== null ? `proposal:${base.proposalId}` : null;
        if (own(event, 'reason') === TARGET_UNSUPPORTED) {
          return line('HOLD', 'Status request closed; no check ran for that target.', 'Status target unsupported', key);
        }
        return line('DONE', 'Status approval superseded by the policy-authorized read.', 'Status approval superseded', key);
      }
      case RECEIPT_COMMITTED: {
        const status = own(event, 'status');
        const tag = typeof status === 'string' && status !== 'SUCCEEDED' ? 'HOLD' : 'RECEIPT';
        return line(tag, `Receipt committed · ${boundedText(status, 'Committed')}`, 'Quarry receipt', usualKey);
      }
      case RESPONSE_COMMITTED: {
        const text = base.receiptId !== null ? 'Response committed with receipt.' : 'Response committed.';
        return line('DONE', text, 'Response', usualKey);
      }
      case BRAIN_DEGRADED:
        return line('HOLD', 'Local model path degraded.', 'Route held', null);
      case 'selka.brain.route_closed':
        return line('HOLD', `Route closed: ${boundedText(own(event, 'route'), 'route closed')}`, 'Route closed', null);
      case 'selka.compute.failed':
        return line('HOLD', 'Compute could not finish; full detail stays in Quarry.', 'Compute failed', null);
      default:
        return isTerminalType(type) ? line('HOLD', TERMINAL_TEXTS.get(type), 'Turn held', null) : null;
    }
  }

  // ---- The work trace ------------------------------------------------------------------

  const TRACE_PHASE_WORKING = 'Working…';
  const TRACE_TERMINAL_UNCLEAN = 'Work did not finish cleanly.';

  function workStatusOf(latestEntries) {
    if (latestEntries.length === 0) return null;
    const statuses = new Set(latestEntries.map((entry) => entry.workStatus));
    if (statuses.has('FAILED') || statuses.has('CANCELLED')) return 'held';
    if (statuses.has('HELD')) return 'waiting';
    if (statuses.has('STARTED') || statuses.has('PROGRESS')) return 'active';
    return 'done';
  }

  function conversationStatusOf(activity) {
    if (activity.active) return activity.phase === PHASE_WAITING_APPROVAL ? 'waiting' : 'active';
    return activity.terminal !== null && activity.terminal !== undefined ? 'held' : 'done';
  }

  function pushOnce(list, value) {
    if (!list.includes(value)) list.push(value);
  }

  function deriveWorkTrace(events, nowMs, selectedThread) {
    const thread = isNonEmptyString(selectedThread) ? selectedThread : CURRENT_THREAD;
    const list = Array.isArray(events) ? events : [];
    const { activity } = deriveConversation(list, nowMs, thread);
    const selected = list.filter((event) => isObject(event) && threadOf(event) === thread);

    const groups = new Map();
    const proposalGroups = new Map();
    const receiptGroups = new Map();
    const receiptIds = [];
    const latestByOperation = new Map();
    const turnsSeen = new Map();
    const pending = new Set();
    let observedStart = null;
    let observedEnd = null;
    let turnCount = 0;
    let currentKey = 'manor:current';
    let currentTitle = 'Committed Manor work';
    let lineCount = 0;
    let receiptFailed = false;

    for (const event of selected) {
      const type = own(event, 'type');
      const proposalField = own(event, 'proposal_id');
      if (isNonEmptyString(proposalField)) {
        if (type === PROPOSAL_CREATED) pending.add(proposalField);
        else if (type === RECEIPT_COMMITTED || type === 'quarry.proposal.refused' || type === 'quarry.proposal.superseded') {
          pending.delete(proposalField);
        }
      }
      if (type === USER_MESSAGE) {
        turnCount += 1;
        currentKey = `turn:${turnCount}`;
        currentTitle = 'Current turn';
        receiptFailed = false;
        continue;
      }
      const status = own(event, 'status');
      if (
        (type === RECEIPT_COMMITTED && typeof status === 'string' && status !== 'SUCCEEDED') ||
        (type === 'quarry.proposal.superseded' && own(event, 'reason') === TARGET_UNSUPPORTED)
      ) {
        receiptFailed = true;
      }
      if (type === CONTINUATION_ADMITTED) {
        const proposalId = workIdOrNull(proposalField);
        if (proposalId !== null && proposalGroups.has(proposalId)) currentKey = proposalGroups.get(proposalId);
        else if (!groups.has(currentKey)) currentKey = `turn:${Math.max(1, turnCount)}`;
      }

      const entry = traceEntry(event);
      if (entry === null) continue;

      if (entry.operationId !== undefined) {
        // One operation's events arrive once, in order, and end at its terminal status.
        const turnKey = entry.turnId || 'unknown';
        const operationKey = `${turnKey}\u0000${entry.operationId}`;
        if (!turnsSeen.has(turnKey)) turnsSeen.set(turnKey, { lastSeq: 0, ids: new Set() });
        const seen = turnsSeen.get(turnKey);
        const previous = latestByOperation.get(operationKey);
        if (
          entry.eventSeq <= seen.lastSeq ||
          seen.ids.has(entry.workEventId) ||
          (previous !== undefined && TERMINAL_WORK_STATUSES.has(previous.workStatus))
        ) {
          continue;
        }
        seen.lastSeq = entry.eventSeq;
        seen.ids.add(entry.workEventId);
        latestByOperation.set(operationKey, entry);
        if (entry.startedAt !== null && (observedStart === null || entry.startedAt < observedStart)) observedStart = entry.startedAt;
        let end = entry.finishedAt;
        if (end === null) end = entry.emittedAt;
        if (end === null) end = entry.at;
        if (end !== null && (observedEnd === null || end > observedEnd)) observedEnd = end;
      }

      let key = entry.groupKey || currentKey;
      if (entry.receiptId !== null && receiptGroups.has(entry.receiptId)) key = receiptGroups.get(entry.receiptId);
      if (entry.proposalId !== null && proposalGroups.has(entry.proposalId)) key = proposalGroups.get(entry.proposalId);
      let group = groups.get(key);
      if (group === undefined) {
        group = {
          id: key,
          title: boundedText(entry.groupTitle, currentTitle),
          titleFixed: entry.durableTitle,
          at: entry.at,
          latestAt: entry.at,
          lines: [],
          proposalIds: [],
          receiptIds: [],
        };
        groups.set(key, group);
      } else if (!group.titleFixed && isNonEmptyString(entry.groupTitle)) {
        group.title = boundedText(entry.groupTitle, group.title);
        group.titleFixed = entry.durableTitle;
      }
      if (entry.at !== null) {
        if (group.latestAt === null || entry.at > group.latestAt) group.latestAt = entry.at;
        if (group.at === null) group.at = entry.at;
      }
      if (entry.proposalId !== null) {
        proposalGroups.set(entry.proposalId, key);
        pushOnce(group.proposalIds, entry.proposalId);
      }
      if (entry.receiptId !== null) {
        receiptGroups.set(entry.receiptId, key);
        pushOnce(group.receiptIds, entry.receiptId);
        pushOnce(receiptIds, entry.receiptId);
      }
      const refs = entry.refs || [];
      for (const ref of refs) {
        if (ref.kind !== 'receipt') continue;
        pushOnce(group.receiptIds, ref.value);
        pushOnce(receiptIds, ref.value);
      }

      lineCount += 1;
      group.lines.push({
        id: entry.workEventId || `${entry.tag}:${entry.at === null ? 'unknown' : entry.at}:${lineCount}`,
        seq: entry.eventSeq !== undefined ? entry.eventSeq : lineCount,
        tag: entry.tag,
        text: entry.text,
        at: entry.at,
        timeLabel: entry.timeLabel,
        proposalId: entry.proposalId,
        receiptId: entry.receiptId,
        operationId: entry.operationId !== undefined ? entry.operationId : null,
        turnId: entry.turnId !== undefined ? entry.turnId : null,
        status: entry.workStatus !== undefined ? entry.workStatus : null,
        durationMs: entry.durationMs !== undefined ? entry.durationMs : 0,
        refs,
        restricted: entry.restricted === true,
      });
    }

    const groupList = Array.from(groups.values());
    for (const group of groupList) group.lines.sort((a, b) => a.seq - b.seq);

    const workStatus = workStatusOf(Array.from(latestByOperation.values()));
    const conversationStatus = conversationStatusOf(activity);
    let status;
    if (pending.size > 0) status = 'waiting';
    else if (receiptFailed) status = 'held';
    else if (workStatus === 'active' || workStatus === 'waiting') status = workStatus;
    else if (activity.active) status = conversationStatus;
    else status = workStatus !== null ? workStatus : conversationStatus;

    const active = status === 'active' || status === 'waiting';
    let phase = activity.phase;
    if (status === 'waiting') phase = PHASE_WAITING_APPROVAL;
    else if (status === 'active') phase = TRACE_PHASE_WORKING;
    let elapsedSeconds = null;
    if (observedStart !== null) {
      elapsedSeconds = active ? elapsedUntil(observedStart, nowMs) : secondsBetween(observedStart, observedEnd);
    }
    if (elapsedSeconds === null) elapsedSeconds = activity.elapsedSeconds;
    return {
      active,
      phase,
      terminal: status === 'held' && workStatus === 'held' ? TRACE_TERMINAL_UNCLEAN : activity.terminal,
      status,
      elapsedSeconds,
      groups: groupList,
      lineCount,
      receiptIds,
      latestTitle: groupList.length > 0 ? groupList[groupList.length - 1].title : null,
    };
  }

  function copyLine(line) {
    let text = `[${own(line, 'tag')}] ${own(line, 'timeLabel')} · ${own(line, 'text')}`;
    const status = own(line, 'status');
    if (status !== null && status !== undefined) text += ` · ${status}`;
    const durationMs = own(line, 'durationMs');
    if (durationMs !== 0 && durationMs !== undefined && durationMs !== null) text += ` · ${durationMs} ms`;
    const references = [];
    if (isNonEmptyString(own(line, 'proposalId'))) references.push(`proposal ${line.proposalId}`);
    if (isNonEmptyString(own(line, 'receiptId'))) references.push(`receipt ${line.receiptId}`);
    const refs = own(line, 'refs');
    if (Array.isArray(refs)) for (const ref of refs) references.push(`${own(ref, 'kind')} ${own(ref, 'value')}`);
    if (references.length > 0) text += ` · ${references.join(' · ')}`;
    return text;
  }

  function workTraceCopyText(trace, options) {
    const groupId = own(options, 'groupId');
    const lineId = own(options, 'lineId');
    const oneLine = typeof lineId === 'string';
    const groups = Array.isArray(own(trace, 'groups')) ? trace.groups : [];
    const chunks = [];
    try {
      for (const group of groups) {
        if (typeof groupId === 'string' && own(group, 'id') !== groupId) continue;
        let lines = Array.isArray(own(group, 'lines')) ? group.lines : [];
        if (oneLine) lines = lines.filter((line) => own(line, 'id') === lineId);
        if (lines.length === 0) continue;
        if (!oneLine) chunks.push(String(own(group, 'title')));
        for (const line of lines) chunks.push(copyLine(line));
        if (oneLine) break;
      }
    } catch (_) {
      // A trace that is not one of ours (a symbol where text belongs) copies nothing.
      return '';
    }
    return chunks.join('\n');
  }

  // ---- Presence ------------------------------------------------------------------------

  const WAIT_TAGS = new Set(['WAIT', 'HOLD', 'APPROVAL']);

  function lastLineTag(trace) {
    const groups = own(trace, 'groups');
    if (!Array.isArray(groups) || groups.length === 0) return '';
    const lines = own(groups[groups.length - 1], 'lines');
    if (!Array.isArray(lines) || lines.length === 0) return '';
    const tag = own(lines[lines.length - 1], 'tag');
    return typeof tag === 'string' ? tag.toUpperCase() : '';
  }

  function derivePresenceState(trace, extra) {
    const rawStatus = own(trace, 'status');
    const status = typeof rawStatus === 'string' ? rawStatus.toLowerCase() : '';
    const tag = lastLineTag(trace);
    const waitingTag = WAIT_TAGS.has(tag) || status === 'waiting';
    const active = Boolean(own(trace, 'active'));
    const waitingPhase = Boolean(own(extra, 'waitingPhase'));
    const needs = numberOf(own(extra, 'needs'));
    // A live working turn wins over an unrelated open approval.
    if (active && !waitingTag && !waitingPhase) return 'working';
    // An explicit wait wins over the working motion.
    if (waitingPhase || (active && waitingTag) || (!active && needs > 0)) return 'waiting';
    // A trace without a single line has done nothing, whatever its idle status says.
    const hasLines = tag !== '' || (isFiniteNumber(own(trace, 'lineCount')) && trace.lineCount > 0);
    if (own(extra, 'settle') || (hasLines && (status.includes('done') || status.includes('complete')))) return 'done';
    return 'rest';
  }

  function presenceCaption(state, title) {
    if (state === 'working') {
      const named = typeof title === 'string' && title !== '' ? title : 'Manor work';
      const [first, ...rest] = Array.from(named);
      return `Working · ${first.toUpperCase()}${rest.join('')}`;
    }
    if (state === 'waiting') return 'Waiting for your decision';
    if (state === 'done') return 'Work complete';
    return 'At rest';
  }

  // ---- The work store ------------------------------------------------------------------

  // The private state of every store the factory made: only those can be finalized.
  const WORK_STORES = new WeakMap();
  const WORK_VISIBILITIES = new Set(['action', 'final', 'batch']);

  function workFailure(code) {
    return new Error(code);
  }

  function latestPerOperation(records) {
    const latest = new Map();
    for (const record of records) latest.set(record.operation_id, record);
    return Array.from(latest.values());
  }

  function createSelkaWorkStore() {
    const turns = new Map();

    function turnOf(turnId) {
      return turns.get(turnId) || null;
    }

    function ingest(event) {
      if (normalizeWorkEvent(event) === null) throw workFailure('work:invalid_event');
      const record = workEventOf(event);
      if (!turns.has(record.turn_id)) {
        turns.set(record.turn_id, { records: [], ids: new Set(), lastSeq: 0, ended: new Set(), finalized: false });
      }
      const turn = turns.get(record.turn_id);
      if (turn.finalized) throw workFailure('work:turn_finalized');
      if (record.event_seq <= turn.lastSeq) throw workFailure('work:non_monotonic_event_seq');
      if (turn.ids.has(record.event_id)) throw workFailure('work:duplicate_event_id');
      if (turn.ended.has(record.operation_id)) throw workFailure('work:event_after_terminal_operation');
      turn.records.push(record);
      turn.ids.add(record.event_id);
      turn.lastSeq = record.event_seq;
      if (TERMINAL_WORK_STATUSES.has(record.status)) turn.ended.add(record.operation_id);
      return record;
    }

    function events(turnId) {
      const turn = turnOf(turnId);
      return turn === null ? [] : turn.records.slice();
    }

    function projection(turnId, visibility) {
      if (!WORK_VISIBILITIES.has(visibility)) throw workFailure('work:unknown_visibility');
      const records = events(turnId);
      if (visibility === 'action') return records;
      if (visibility === 'final') return records.filter((record) => TERMINAL_WORK_STATUSES.has(record.status));
      return latestPerOperation(records).sort((a, b) => a.event_seq - b.event_seq);
    }

    function turnTerminal(turnId) {
      const records = events(turnId);
      return records.length > 0 && latestPerOperation(records).every((record) => TERMINAL_WORK_STATUSES.has(record.status));
    }

    const store = Object.freeze({ ingest, events, projection, turnTerminal });
    WORK_STORES.set(store, {
      turnTerminal,
      projection,
      eventIds: (turnId) => events(turnId).map((record) => record.event_id).join('\u0000'),
      finalize(turnId) {
        const turn = turnOf(turnId);
        turn.records = [];
        turn.finalized = true;
      },
    });
    return store;
  }

  function attributeOf(footer, name) {
    return typeof footer.getAttribute === 'function' ? footer.getAttribute(name) : null;
  }

  // The footer the renderer committed must name the turn and be in the page (or say it
  // is committed); a detached footer proves nothing was painted.
  function footerCommitsTurn(footer, turnId) {
    if (footer === null || (typeof footer !== 'object' && typeof footer !== 'function')) return false;
    try {
      const dataset = footer.dataset;
      const names = [
        footer.turn_id,
        footer.turnId,
        dataset !== null && typeof dataset === 'object' ? dataset.selkaWorkTurn : undefined,
        attributeOf(footer, 'data-selka-work-turn'),
        attributeOf(footer, 'data-turn-id'),
      ];
      const named = names.find((name) => typeof name === 'string' && name !== '');
      const committed = footer.committed === true || footer.isConnected === true || attributeOf(footer, 'data-committed') === 'true';
      return named === turnId && committed;
    } catch (_) {
      return false;
    }
  }

  function finalizeTurnAfterRender(store, turnId, renderFinal, renderFooter) {
    const state = isObject(store) ? WORK_STORES.get(store) : undefined;
    if (state === undefined || typeof renderFinal !== 'function' || typeof renderFooter !== 'function') {
      throw workFailure('conversation:invalid_finalization');
    }
    if (!state.turnTerminal(turnId)) throw workFailure('conversation:turn_not_terminal');
    const noted = state.eventIds(turnId);
    const finalProjection = state.projection(turnId, 'final');
    renderFinal(finalProjection);
    // A render callback may feed the store; only the records painted may be retired.
    if (!state.turnTerminal(turnId)) throw workFailure('conversation:turn_not_terminal');
    const footer = renderFooter(finalProjection);
    if (!footerCommitsTurn(footer, turnId)) throw workFailure('conversation:final_footer_not_committed');
    if (state.eventIds(turnId) !== noted) throw workFailure('conversation:work_state_changed_during_render');
    state.finalize(turnId);
    return true;
  }

  // ---- The global --------------------------------------------------------------------

  const OrminSelkaUI = Object.freeze({
    formatEventTime,
    formatDayDivider,
    sameLocalDay,
    eventTimeSeconds,
    workEventOf,
    normalizeWorkEvent,
    deriveConversation,
    filterThreads,
    safeLink,
    detectComposerIntent,
    deriveWorkTrace,
    workTraceCopyText,
    createSelkaWorkStore,
    finalizeTurnAfterRender,
    createElapsedClock,
    parseWorkspace,
    projectThreadHeads,
    summarizeLife,
    projectLifeBoard,
    projectTodayBoard,
    projectHomeBoard,
    parseThreadPage,
    createWorkspaceSurface,
    composeWorkspacePaint,
    createStreamCursor,
    openProposalEvents,
    PROPOSAL_CLOSE_TYPES,
    deriveActionableApprovals,
    deriveApprovalQueueView,
    derivePresenceState,
    presenceCaption,
    createScrollModel,
    userMessageCollapse,
    formatByteCount,
    USER_PASTE_COLLAPSE_BYTES,
    keepableComposerText,
    composerKeepNotice,
  });

  if (root) root.OrminSelkaUI = OrminSelkaUI;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = OrminSelkaUI;
  }
})(typeof window !== 'undefined' ? window : undefined);
