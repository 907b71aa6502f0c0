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

  function formatEventTime(value, options) {
    const date = dateOfSeconds(value);
    if (date === null) return TIME_UNKNOWN;
    const locale = own(options, 'locale');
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
      return new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' }).format(date);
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

  // ---- The global --------------------------------------------------------------------

  const OrminSelkaUI = Object.freeze({
    formatEventTime,
    formatDayDivider,
    sameLocalDay,
    eventTimeSeconds,
    workEventOf,
    deriveConversation,
    safeLink,
    detectComposerIntent,
    createElapsedClock,
    createStreamCursor,
    createScrollModel,
    userMessageCollapse,
    formatByteCount,
    USER_PASTE_COLLAPSE_BYTES,
  });

  if (root) root.OrminSelkaUI = OrminSelkaUI;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = OrminSelkaUI;
  }
})(typeof window !== 'undefined' ? window : undefined);
