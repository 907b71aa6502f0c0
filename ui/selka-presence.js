// The presence projection: one hub event the page has already accepted becomes at most
// one presence event for the presence evidence engine. The stream sequence that the
// native poll stamped is the only ordering proof, so an event without one moves
// nothing; page sequences and texts never become animation events.
//
// Pure: no element, timer, storage or command.
(function (root) {
  'use strict';

  const WORK_SCHEMA = 'SELKA_WORK_EVENT_V1';
  const WORK_TYPE = 'selka.work_event.committed';
  const RECEIPT_TYPE = 'quarry.receipt.committed';
  const AWAITING_APPROVAL = 'AWAITING_HUMAN_APPROVAL';
  const SELKA_ACTOR = 'selka';

  // Hub event type → presence event type.
  const RULES = Object.freeze({
    'user.message.committed': 'think',
    'selka.continuation.admitted': 'think',
    'selka.brain.degraded': 'think',
    'selka.waiting_human': 'waiting_human',
    'quarry.proposal.created': 'waiting_human',
    'quarry.decision.committed': 'think',
    'quarry.proposal.superseded': 'idle',
    'quarry.proposal.refused': 'refused',
    'selka.response.held': 'refused',
    'selka.response.failed': 'error',
    'selka.route.closed': 'error',
    'selka.brain.route_closed': 'error',
    'selka.response.committed': 'idle',
  });

  const READ_VERBS = new Set(['READ', 'SEARCH', 'COMPARE', 'VERIFY', 'HASH']);
  const TOOL_VERBS = new Set(['WRITE', 'EXEC', 'TEST', 'TRANSFER']);
  const THINK_VERB = 'THINK';
  const ACTIVE_STATUSES = new Set(['STARTED', 'PROGRESS']);
  const ENDED_STATUSES = new Set(['SUCCEEDED', 'FAILED', 'CANCELLED']);

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function isNonEmptyText(value) {
    return typeof value === 'string' && value !== '';
  }

  function isNonBlank(value) {
    return typeof value === 'string' && value.trim() !== '';
  }

  function receipt(seq, id) {
    return isNonBlank(id) ? { seq, type: 'receipt', receipt: id } : null;
  }

  // Operation names are local to their conversation and turn, so a helper's id names
  // all three.
  function isHelper(work) {
    const actor = work.actor;
    return (
      isObject(actor) &&
      actor.kind === 'AGENT' &&
      isNonEmptyText(work.parent_operation_id) &&
      typeof actor.id === 'string' &&
      actor.id !== SELKA_ACTOR
    );
  }

  function projectWork(seq, event, ui) {
    if (!ui || typeof ui.normalizeWorkEvent !== 'function' || ui.normalizeWorkEvent(event) === null) return null;
    const work = event.work_event;
    if (!isObject(work) || work.schema !== WORK_SCHEMA || !isNonEmptyText(work.operation_id)) return null;
    if (typeof work.verb !== 'string' || typeof work.status !== 'string') return null;
    const { verb, status } = work;
    if (isHelper(work)) {
      const id = JSON.stringify([work.conversation_id, work.turn_id, work.operation_id]);
      if (status === 'STARTED') return { seq, type: 'subagent.spawned', id, work: verb.toLowerCase() };
      if (ENDED_STATUSES.has(status)) return { seq, type: 'subagent.finished', id, ok: status === 'SUCCEEDED' };
      return null;
    }
    if (status === 'HELD') return { seq, type: work.reason_code === AWAITING_APPROVAL ? 'waiting_human' : 'refused' };
    if (status === 'FAILED' || status === 'CANCELLED') return { seq, type: 'error' };
    if (status === 'SUCCEEDED') return receipt(seq, work.receipt_ref) || { seq, type: 'idle' };
    if (!ACTIVE_STATUSES.has(status)) return null;
    if (READ_VERBS.has(verb)) return { seq, type: 'read' };
    if (verb === THINK_VERB) return { seq, type: 'think' };
    if (TOOL_VERBS.has(verb)) return { seq, type: 'tool.running' };
    return null;
  }

  function project(event, ui) {
    if (!isObject(event)) return null;
    const seq = event.stream_seq;
    if (!Number.isSafeInteger(seq) || seq < 1 || typeof event.type !== 'string') return null;
    if (Object.prototype.hasOwnProperty.call(RULES, event.type)) return { seq, type: RULES[event.type] };
    if (event.type === RECEIPT_TYPE) return receipt(seq, event.receipt_id);
    if (event.type === WORK_TYPE) return projectWork(seq, event, ui);
    return null;
  }

  const SelkaPresence = Object.freeze({ project });
  if (root) root.SelkaPresence = SelkaPresence;
})(typeof window !== 'undefined' ? window : undefined);
