// The exchange strip's projection: from the events of the thread on screen, the stage
// the Manor has reached in answering the owner's latest message ("Checking local
// sources and email for recent changes…", "Stopped."), with a provisional answer from
// existing context while the turn is still working.
//
// Pure: no page element, command, storage or timer; the caller passes the clock. The
// view holds only texts, numbers, booleans and null, so its painter sets it as text.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const EXCHANGE_SCHEMA = 'ormin.selka.exchange.v1';
  const PHASE_TYPE = 'selka.exchange.phase';
  const PROVISIONAL_TYPE = 'selka.exchange.provisional';
  const USER_MESSAGE = 'user.message.committed';
  const RESPONSE_COMMITTED = 'selka.response.committed';
  const TURN_CANCELLED = 'selka.turn.cancelled';
  const STOP_TYPES = new Set([TURN_CANCELLED, 'selka.turn.failed', 'selka.turn.superseded']);

  const CURRENT_THREAD = 'current';
  const VISIBLE_SCOPES = new Set(['OWNER_VISIBLE', 'MANOR_VISIBLE']);
  const PRIVATE_VISIBILITY = 'PRIVATE';

  const PHASE_LABELS = Object.freeze({
    checking_local: 'Checking local sources and email for recent changes…',
    refreshing: 'One second… I found newer context.',
    searching_web: 'Surfing for a better answer… hang tight!',
    answering: 'Putting the answer together…',
    updating_records: 'Updating the relevant records…',
    updates_done: 'Relevant records updated.',
    updates_error: 'The answer is ready; some record updates need attention.',
    cancelled: 'Stopped.',
    failed: 'This exchange stopped before it completed.',
  });
  const WEB_COUNTDOWN = 'web_countdown';
  const COUNTDOWN_PREFIX = 'Surfing for a better answer in ';
  const COUNTDOWN_SUFFIX = '… hang tight!';
  const COUNTDOWN_MIN_SECONDS = 1;
  const COUNTDOWN_MAX_SECONDS = 3;
  const TERMINAL_PHASES = new Set(['updates_done', 'updates_error', 'cancelled', 'failed']);

  const PROVISIONAL_LABEL = 'From existing context · checking recent sources';
  const PROVISIONAL_BASIS_KIND = 'prior_answer';
  const PROVISIONAL_MAX_CHARS = 32000;
  const DETAIL_MAX_CHARS = 400;
  const TURN_ID_MAX_CHARS = 256;
  const STAGES_KEPT = 12;
  const MS_PER_SECOND = 1000;

  // ---- Helpers ---------------------------------------------------------------------

  function isObject(value) {
    return value !== null && typeof value === 'object';
  }

  function own(value, key) {
    return isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  }

  function isPositiveSafeInteger(value) {
    return Number.isSafeInteger(value) && value > 0;
  }

  // Counted in code points, so a cut never splits a surrogate pair.
  function charCount(text) {
    return Array.from(text).length;
  }

  function cut(text, max) {
    const chars = Array.from(text);
    return chars.length > max ? chars.slice(0, max).join('') : text;
  }

  function isTurnId(value) {
    return typeof value === 'string' && value.length >= 1 && charCount(value) <= TURN_ID_MAX_CHARS;
  }

  function isVisible(event) {
    if (own(event, 'redacted')) return false;
    if (own(event, 'visibility') === PRIVATE_VISIBILITY) return false;
    const scope = own(event, 'privacy_scope');
    return scope === undefined || VISIBLE_SCOPES.has(scope);
  }

  // `reply_to` wins over its older name `reply_to_seq`.
  function replyOf(event) {
    const replyTo = own(event, 'reply_to');
    return replyTo !== undefined ? replyTo : own(event, 'reply_to_seq');
  }

  function isValidPhase(phase, countdown) {
    if (phase === WEB_COUNTDOWN) {
      return Number.isInteger(countdown) && countdown >= COUNTDOWN_MIN_SECONDS && countdown <= COUNTDOWN_MAX_SECONDS;
    }
    return typeof phase === 'string' && Object.prototype.hasOwnProperty.call(PHASE_LABELS, phase);
  }

  // Seconds left in a web countdown: the full count while the clock or `at` cannot be
  // read, never below one, never above the count a clock running behind would give.
  function secondsLeft(countdown, at, nowMs) {
    if (typeof at !== 'number' || !Number.isFinite(at) || typeof nowMs !== 'number' || !Number.isFinite(nowMs)) {
      return countdown;
    }
    const elapsed = Math.max(0, Math.floor(nowMs / MS_PER_SECOND - at));
    return Math.min(countdown, Math.max(COUNTDOWN_MIN_SECONDS, countdown - elapsed));
  }

  function label(phase, countdown, at, nowMs) {
    if (phase === WEB_COUNTDOWN) return COUNTDOWN_PREFIX + secondsLeft(countdown, at, nowMs) + COUNTDOWN_SUFFIX;
    return typeof phase === 'string' && Object.prototype.hasOwnProperty.call(PHASE_LABELS, phase) ? PHASE_LABELS[phase] : '';
  }

  function emptyView() {
    return Object.freeze({
      active: false,
      busy: false,
      phase: null,
      label: '',
      provisional: null,
      reply_to: null,
      detail: '',
      stages: Object.freeze([]),
    });
  }

  // ---- The projection --------------------------------------------------------------

  // The thread's events with a usable seq, in seq order; the first event of a seq wins.
  function threadEvents(events, threadId) {
    const wanted = typeof threadId === 'string' && threadId !== '' ? threadId : CURRENT_THREAD;
    const bySeq = new Map();
    for (const event of Array.isArray(events) ? events : []) {
      if (!isObject(event)) continue;
      const thread = own(event, 'thread_id');
      if ((thread === undefined || thread === null ? CURRENT_THREAD : thread) !== wanted) continue;
      const seq = own(event, 'seq');
      if (!isPositiveSafeInteger(seq) || bySeq.has(seq)) continue;
      bySeq.set(seq, event);
    }
    const ordered = Array.from(bySeq.values()).sort((a, b) => a.seq - b.seq);
    return { ordered, bySeq };
  }

  // The owner message an event answers, or null when the event does not count.
  function answeredMessage(event, bySeq) {
    const replyTo = replyOf(event);
    if (!isPositiveSafeInteger(replyTo) || replyTo >= event.seq || !isVisible(event)) return null;
    const message = bySeq.get(replyTo);
    if (!message || own(message, 'type') !== USER_MESSAGE || !isVisible(message)) return null;
    return replyTo;
  }

  // A provisional answer may only repeat an earlier answer the owner already saw, word
  // for word, for an earlier exchange that was not stopped.
  function validProvisional(event, messageSeq, bySeq, stoppedMessages) {
    const text = own(event, 'text');
    if (typeof text !== 'string' || text.trim() === '' || charCount(text) > PROVISIONAL_MAX_CHARS) return null;
    const basis = own(event, 'basis');
    if (own(basis, 'kind') !== PROVISIONAL_BASIS_KIND || own(basis, 'verified') !== false) return null;
    const citedMessage = own(basis, 'reply_to');
    const answerSeq = own(basis, 'answer_seq');
    if (!isPositiveSafeInteger(citedMessage) || !isPositiveSafeInteger(answerSeq)) return null;
    if (!(citedMessage < answerSeq && answerSeq < messageSeq)) return null;
    const message = bySeq.get(citedMessage);
    if (message && (own(message, 'type') !== USER_MESSAGE || !isVisible(message))) return null;
    const answer = bySeq.get(answerSeq);
    if (answer) {
      if (own(answer, 'type') !== RESPONSE_COMMITTED || !isVisible(answer)) return null;
      if (replyOf(answer) !== citedMessage || own(answer, 'text') !== text) return null;
    }
    if (stoppedMessages.has(citedMessage)) return null;
    return Object.freeze({ text, label: PROVISIONAL_LABEL });
  }

  function newTurn(messageSeq, turnId, final) {
    return { messageSeq, turnId, phase: null, countdown: null, at: null, detail: '', provisional: null, final, stages: [] };
  }

  function pushStage(turn, seq, phase, stageLabel) {
    turn.stages.push({ seq, phase, label: stageLabel });
    if (turn.stages.length > STAGES_KEPT) turn.stages.shift();
  }

  function project(events, threadId, nowMs) {
    const { ordered, bySeq } = threadEvents(events, threadId);

    // Which owner messages had their exchange stopped: a provisional answer must not
    // repeat an answer from one of them.
    const stoppedMessages = new Set();
    for (const event of ordered) {
      if (!STOP_TYPES.has(own(event, 'type'))) continue;
      const messageSeq = answeredMessage(event, bySeq);
      if (messageSeq !== null) stoppedMessages.add(messageSeq);
    }

    const turns = new Map(); // owner message seq → its turn
    const finals = new Set(); // owner messages already answered
    for (const event of ordered) {
      const type = own(event, 'type');
      const isStop = STOP_TYPES.has(type);
      const isExchange = (type === PHASE_TYPE || type === PROVISIONAL_TYPE) && own(event, 'schema') === EXCHANGE_SCHEMA;
      if (!isStop && !isExchange && type !== RESPONSE_COMMITTED) continue;
      const messageSeq = answeredMessage(event, bySeq);
      if (messageSeq === null) continue;
      let turn = turns.get(messageSeq) || null;

      if (type === RESPONSE_COMMITTED) {
        finals.add(messageSeq);
        if (turn) {
          turn.final = true;
          turn.provisional = null;
        }
        continue;
      }

      const turnId = own(event, 'turn_id');
      if (isStop) {
        // A stop naming no turn ends every turn of its message.
        const named = turnId !== undefined && turnId !== null;
        if (named && !isTurnId(turnId)) continue;
        if (turn && named && turn.turnId !== turnId) continue;
        if (turn && TERMINAL_PHASES.has(turn.phase)) continue;
        if (!turn) {
          turn = newTurn(messageSeq, named ? turnId : null, finals.has(messageSeq));
          turns.set(messageSeq, turn);
        }
        turn.phase = type === TURN_CANCELLED ? 'cancelled' : 'failed';
        turn.countdown = null;
        turn.detail = '';
        turn.provisional = null;
        pushStage(turn, event.seq, turn.phase, PHASE_LABELS[turn.phase]);
        continue;
      }

      if (!isTurnId(turnId)) continue;
      if (turn && (turn.turnId !== turnId || TERMINAL_PHASES.has(turn.phase))) continue;

      if (type === PHASE_TYPE) {
        const phase = own(event, 'phase');
        const countdown = own(event, 'countdown');
        if (!isValidPhase(phase, countdown)) continue;
        if (!turn) {
          turn = newTurn(messageSeq, turnId, finals.has(messageSeq));
          turns.set(messageSeq, turn);
        }
        const at = own(event, 'at');
        const detail = own(event, 'detail');
        turn.phase = phase;
        turn.countdown = phase === WEB_COUNTDOWN ? countdown : null;
        turn.at = at;
        turn.detail = typeof detail === 'string' ? cut(detail, DETAIL_MAX_CHARS) : '';
        if (phase === 'cancelled' || phase === 'failed') turn.provisional = null;
        pushStage(turn, event.seq, phase, label(phase, turn.countdown, at, nowMs));
        continue;
      }

      const provisional = validProvisional(event, messageSeq, bySeq, stoppedMessages);
      if (provisional === null) continue;
      if (!turn) {
        turn = newTurn(messageSeq, turnId, finals.has(messageSeq));
        turns.set(messageSeq, turn);
      }
      if (!turn.final) turn.provisional = provisional;
    }

    // The newest working exchange wins over a newer one that already ended, so an older
    // failure never hides an exchange still working.
    let shown = null;
    let newest = null;
    for (const turn of turns.values()) {
      if (newest === null || turn.messageSeq > newest.messageSeq) newest = turn;
      if (!TERMINAL_PHASES.has(turn.phase) && (shown === null || turn.messageSeq > shown.messageSeq)) shown = turn;
    }
    shown = shown || newest;
    if (shown === null) return emptyView();

    const active = !TERMINAL_PHASES.has(shown.phase);
    const provisional = active && !shown.final ? shown.provisional : null;
    const busy = active && !(shown.phase === 'checking_local' && provisional !== null);
    return Object.freeze({
      active,
      busy,
      phase: shown.phase,
      label: label(shown.phase, shown.countdown, shown.at, nowMs),
      provisional,
      reply_to: shown.messageSeq,
      detail: shown.detail,
      stages: Object.freeze(shown.stages.map((stage) => Object.freeze(stage))),
    });
  }

  // ---- The global --------------------------------------------------------------------

  const SelkaExchange = Object.freeze({
    SCHEMA: EXCHANGE_SCHEMA,
    PHASE_LABELS,
    PROVISIONAL_LABEL,
    isTerminal: (phase) => TERMINAL_PHASES.has(phase),
    project,
  });

  if (root) root.SelkaExchange = SelkaExchange;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaExchange;
  }
})(typeof window !== 'undefined' ? window : undefined);
