// The page's routing client: the seven routing commands behind one small client that
// checks every reply before the page sees it, keeps the last routing panel state it
// read, orders reads and owner choices by revision so an old answer never overwrites a
// newer one, checks that a thread consent took effect for the thread and route the
// owner saw, and turns every refusal or doubtful outcome into one sentence.
//
// The client grants nothing itself: its state is only what the last read reported, and
// a read never repeats an owner choice.
(function (root) {
  'use strict';

  // ---- Values ----------------------------------------------------------------------

  const COMMANDS = Object.freeze([
    'selka_routing_state_get',
    'selka_routing_consent_set',
    'selka_routing_consent_revoke',
    'selka_turn_send',
    'selka_brain_rotate',
    'selka_session_end',
    'selka_turn_status_get',
  ]);
  const [STATE_GET, CONSENT_SET, CONSENT_REVOKE, TURN_SEND, BRAIN_ROTATE, , TURN_STATUS] = COMMANDS;

  const STATUSES = new Set(['OK', 'HELD', 'BLOCKED', 'FAILED_OPEN', 'TERMINAL']);
  const CHOICES = new Set(['ONCE', 'THIS_THREAD', 'FOREVER', 'LOCAL_PRIVATE']);
  const BRAINS = new Set(['QIM', 'SONNET_5_5']);
  const HISTORY_LIMIT = 3;
  const THREAD_LIMIT = 256;
  const MODEL_ID_LIMIT = 256;
  // "current" is the page's word for "no thread chosen": never a thread of its own.
  const NO_THREAD = 'current';
  // An upper-case word, perhaps with digits, "_", ":", blanks and "-": a code for
  // machines, never shown to the owner.
  const CODE_PATTERN = /^[A-Z][A-Z0-9_: -]*$/;

  const TEXT = Object.freeze({
    handoffUnknown: 'Handoff could not be confirmed. This turn will not be resent.',
    unconfirmed: 'Delivery is unconfirmed. Check this turn\u2019s status before sending again.',
    closed:
      'This Once attempt is closed. Your draft stays here. To try again, create a new message and review its model permission.',
    stale: 'The model route changed. Review the updated route and choose permission again. Your draft stays here.',
    unverified: 'Routing could not be verified. Your draft stays here.',
    threadChanged: 'The conversation changed while consent was pending. Your draft stays here.',
    ackMismatch: 'The chosen thread and model route could not be verified. Your draft stays here.',
  });
  const modelMismatchText = (expected, observed) =>
    `Model mismatch: requested ${expected}; provider reported ${observed}.`;

  // ---- Pure parts ------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const own = (value, key) =>
    isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined;
  const isText = (value) => typeof value === 'string' && value !== '';
  const isCode = (text) => CODE_PATTERN.test(text);
  const textOfLength = (value, limit) => typeof value === 'string' && value.length >= 1 && value.length <= limit;

  function isStableThread(value) {
    return textOfLength(value, THREAD_LIMIT) && value !== NO_THREAD;
  }

  function validRoute(route) {
    return (
      isObject(route) &&
      BRAINS.has(route.brain) &&
      isText(route.provider) &&
      isText(route.model_id) &&
      isText(route.route_generation)
    );
  }

  const ROUTE_MEMBERS = ['brain', 'provider', 'model_id', 'route_generation'];
  const sameRoute = (a, b) => validRoute(a) && validRoute(b) && ROUTE_MEMBERS.every((key) => a[key] === b[key]);

  // What a reply's value says about a turn the Manor handled: whether the provider
  // answered with another model than asked, and whether the handoff is in doubt.
  function turnEvidence(value) {
    const mismatch = own(value, 'model_route_mismatch');
    const expected = own(mismatch, 'expected_model_id');
    const observed = own(mismatch, 'observed_model_id');
    const modelMismatch =
      textOfLength(expected, MODEL_ID_LIMIT) && textOfLength(observed, MODEL_ID_LIMIT) && expected !== observed;
    const handoffUnknown = own(value, 'dispatch_outcome_unknown') === true;
    const sentences = [];
    if (handoffUnknown) sentences.push(TEXT.handoffUnknown);
    if (modelMismatch) sentences.push(modelMismatchText(expected, observed));
    return { modelMismatch, handoffUnknown, notice: sentences.join(' ') };
  }

  // A sentence the owner may read: a text that is not a code.
  const sentenceOrNull = (value, trim) => {
    if (typeof value !== 'string') return null;
    const tested = trim ? value.trim() : value;
    if (tested === '' || isCode(tested)) return null;
    return value;
  };

  function failureInfo(raw) {
    const code = isText(own(raw, 'code')) ? raw.code : isText(own(raw, 'failure_code')) ? raw.failure_code : '';
    const evidence = turnEvidence(own(raw, 'value'));
    const ambiguous = own(raw, 'outcome_ambiguous') === true || code === 'SEND_OUTCOME_UNKNOWN' || evidence.handoffUnknown;
    if (ambiguous) {
      const notice = evidence.notice || sentenceOrNull(own(raw, 'message'), false) || TEXT.unconfirmed;
      return { code, stale: false, closed: false, notice };
    }
    const closed =
      code === 'TURN_ATTEMPT_CLOSED' ||
      code.includes('ONCE_ATTEMPT_CLOSED') ||
      code.includes('ONCE_INVALIDATED_ROUTE_CHANGED');
    if (closed) return { code, stale: false, closed: true, notice: TEXT.closed };
    const stale = ['ROUTE_STALE', 'PRECONDITION_STALE', 'REVOKE_ROUTE_MISMATCH'].some((word) => code.includes(word));
    if (stale) return { code, stale: true, closed: false, notice: TEXT.stale };
    const detail = own(raw, 'safe_detail');
    const told = detail !== undefined && detail !== null && detail !== '' ? detail : own(raw, 'message');
    // Blank, or a code once trimmed: the owner is never shown a machine word.
    const notice = typeof told === 'string' && told.trim() !== '' && !isCode(told.trim()) ? told : TEXT.unverified;
    return { code, stale: false, closed: false, notice };
  }

  function commandError(raw) {
    const error = new Error(failureInfo(raw).notice);
    error.code = typeof own(raw, 'code') === 'string' ? raw.code : 'MANOR_RESPONSE_INVALID';
    error.retry_allowed = own(raw, 'retry_allowed') === true;
    error.outcome_ambiguous = own(raw, 'outcome_ambiguous') === true;
    return error;
  }

  const invalidReply = () => commandError({ code: 'MANOR_RESPONSE_INVALID' });

  function replyHasShape(reply) {
    return (
      isObject(reply) &&
      STATUSES.has(reply.status) &&
      Array.isArray(reply.manor_receipts) &&
      Array.isArray(reply.local_receipts)
    );
  }

  function panelStateHasShape(value) {
    if (!isObject(value)) return false;
    if (typeof value.manor_available !== 'boolean') return false;
    if (typeof value.current_consent !== 'string' || typeof value.next_send_override !== 'string') return false;
    return value.manor_available !== true || validRoute(own(own(value, 'manor_state'), 'active_route'));
  }

  function turnIdOf(value) {
    if (typeof own(value, 'turn_id') === 'string') return value.turn_id;
    const result = own(value, 'turn_result');
    return typeof own(result, 'turn_id') === 'string' ? result.turn_id : null;
  }

  // A turn the Manor says it finished must name itself and carry the Manor's receipts;
  // anything less leaves its delivery in doubt.
  function checkTurn(reply) {
    if (reply.status !== 'OK' && reply.status !== 'TERMINAL') return;
    const result = own(reply.value, 'turn_result');
    if (typeof own(result, 'turn_id') === 'string' && typeof own(result, 'payload_sha256') === 'string' && reply.manor_receipts.length > 0)
      return;
    throw commandError({ code: 'SEND_OUTCOME_UNKNOWN', outcome_ambiguous: true, value: reply.value });
  }

  // ---- The client --------------------------------------------------------------------

  // A read overtaken by a newer read or choice: its reply is not looked at.
  const OVERTAKEN = Symbol('overtaken');

  function create(invoke, options) {
    const settings = options || {};
    const onChange = typeof settings.onChange === 'function' ? settings.onChange : null;
    const threadOf = typeof settings.thread === 'function' ? settings.thread : null;

    let state = null;
    let history = [];
    let revision = 0;
    let mutationInFlight = null;
    const listeners = new Set();

    function threadOnScreen() {
      if (!threadOf) return null;
      try {
        const thread = threadOf();
        return isStableThread(thread) ? thread : null;
      } catch {
        return null;
      }
    }

    // A listener that throws must not stop the client or the other listeners; its
    // failure still surfaces as the page's own error.
    function tell(reply) {
      const targets = onChange ? [onChange, ...listeners] : [...listeners];
      for (const listener of targets) {
        try {
          if (reply === undefined) listener(state);
          else listener(state, reply);
        } catch (error) {
          queueMicrotask(() => {
            throw error;
          });
        }
      }
    }

    function reset() {
      state = null;
      tell();
    }

    async function call(command, input, ticket, verify) {
      let reply;
      try {
        reply = await invoke(command, { input });
      } catch (raw) {
        throw commandError(raw);
      }
      if (!replyHasShape(reply)) throw invalidReply();
      if (verify) verify(reply);
      if (reply.manor_receipts.length > 0) {
        const entry = {
          status: reply.status,
          receipts: reply.manor_receipts,
          turn_id: turnIdOf(reply.value),
          evidence: turnEvidence(reply.value),
        };
        history = [entry, ...history].slice(0, HISTORY_LIMIT);
      }
      if (ticket === revision && typeof own(reply.value, 'current_consent') === 'string')
        state = Object.assign({}, reply.value, { status: reply.status });
      tell(reply);
      return reply;
    }

    async function refresh(options) {
      const force = own(options, 'force') === true;
      while (!force && mutationInFlight) await mutationInFlight;
      revision += 1;
      const ticket = revision;
      const thread = threadOnScreen();
      const verify = (reply) => {
        if (ticket !== revision) throw OVERTAKEN;
        if (!panelStateHasShape(reply.value)) throw invalidReply();
      };
      try {
        await call(STATE_GET, thread ? { thread_id: thread } : {}, ticket, verify);
        return state;
      } catch (error) {
        if (error === OVERTAKEN || ticket !== revision) return state;
        reset();
        throw error;
      }
    }

    // An owner choice: the newest revision, and the one mutation reads wait for. Its
    // failure, while still the newest, leaves no state the page could trust.
    function mutate(command, input, verify) {
      revision += 1;
      const ticket = revision;
      const task = call(command, input, ticket, verify ? (reply) => verify(reply, ticket) : null).catch((error) => {
        if (ticket === revision) reset();
        throw error;
      });
      const settled = task.then(
        () => {},
        () => {},
      ).then(() => {
        if (mutationInFlight === settled) mutationInFlight = null;
      });
      mutationInFlight = settled;
      return task;
    }

    function choose(choice, route, options) {
      const thread = threadOnScreen();
      if (!CHOICES.has(choice) || (choice === 'THIS_THREAD' && !thread))
        return Promise.reject(commandError({ code: 'INVALID_INPUT' }));
      const seen = isObject(route) ? Object.assign({}, route) : null;
      const input = { choice, expected_route: seen };
      if (choice === 'THIS_THREAD') input.thread_id = thread;
      if (own(options, 'clear_override') === true) input.clear_override = true;
      const verify =
        choice !== 'THIS_THREAD'
          ? null
          : (reply, ticket) => {
              if (threadOnScreen() !== thread || ticket !== revision)
                throw commandError({ code: 'THREAD_CHANGED', message: TEXT.threadChanged });
              if (reply.status !== 'OK') return;
              const value = reply.value;
              const confirmed =
                own(value, 'manor_available') === true &&
                own(value, 'consent_hold') !== true &&
                own(value, 'thread_id') === thread &&
                own(value, 'thread_consent') === 'ACTIVE' &&
                own(value, 'current_consent') === 'THIS_THREAD' &&
                sameRoute(own(own(value, 'manor_state'), 'active_route'), seen);
              if (!confirmed) throw commandError({ code: 'CONSENT_ACK_MISMATCH', message: TEXT.ackMismatch });
            };
      return mutate(CONSENT_SET, input, verify);
    }

    function revoke(scope, route, threadId) {
      const thread = isText(threadId) ? threadId : threadOnScreen();
      if (scope === 'THIS_THREAD' && !thread) return Promise.reject(commandError({ code: 'INVALID_INPUT' }));
      const input = { scope, expected_route: route === undefined ? null : route };
      if (scope === 'THIS_THREAD') input.thread_id = thread;
      return mutate(CONSENT_REVOKE, input, null);
    }

    function rotate(targetBrain) {
      return mutate(BRAIN_ROTATE, { target_brain: targetBrain }, null);
    }

    function send(turn) {
      const input = {
        thread_id: own(turn, 'thread_id'),
        client_message_id: own(turn, 'client_message_id'),
        payload: own(turn, 'payload'),
      };
      return call(TURN_SEND, input, revision, checkTurn);
    }

    function status(turnId) {
      return call(TURN_STATUS, { turn_id: turnId }, revision, checkTurn);
    }

    function subscribe(listener) {
      if (typeof listener !== 'function') return () => {};
      listeners.add(listener);
      return () => listeners.delete(listener);
    }

    return Object.freeze({
      refresh,
      subscribe,
      get state() {
        return state;
      },
      get history() {
        return history.slice();
      },
      choose,
      revoke,
      rotate,
      send,
      status,
    });
  }

  const SelkaNativeRouting = Object.freeze({ create, COMMANDS, validRoute, commandError, turnEvidence, failureInfo });

  if (root) root.SelkaNativeRouting = SelkaNativeRouting;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaNativeRouting;
  }
})(typeof window !== 'undefined' ? window : undefined);
