// Selka's response vocabulary: the fixed, human-safe words the desktop uses about
// approvals and progress, the decision wording and the payload it sends, and the filter
// that turns machine identifiers leaked into displayed prose into plain words.
//
// Pure and stateless: no element, timer, storage or command.
(function (root) {
  'use strict';

  const WAITING_COPY = "I'm waiting for your decision; nothing has run yet.";
  const DONE_COPY = 'It is done; the result is committed.';
  const EXHAUSTED =
    'I exhausted the permitted discovery paths. The remaining boundary is the missing Selka source binding; nothing has run.';
  const NO_ROUTE = 'NO_ROUTE_ASSIGNMENT';

  const ACTION_PHRASES = Object.freeze({
    'git.log': 'read-only commit review',
    'git.diff': 'read-only diff review',
    'git.show': 'read-only commit review',
    'git.status': 'read-only status check',
  });
  const WAIT_TAGS = new Set(['WAIT', 'HOLD', 'APPROVAL']);
  // Bookkeeping the owner never needs read aloud.
  const MUTED_TAGS = new Set(['HASH', 'RECEIPT', 'PROOF', 'BIND']);
  const DONE_TAGS = new Set(['DONE', 'COMPLETE']);

  const STATES = Object.freeze([
    'PLANNED',
    'WAITING_APPROVAL',
    'APPROVED_NOT_STARTED',
    'RUNNING',
    'COMPLETED',
    'REFUSED',
    'SUPERSEDED',
    'FAILED',
  ]);

  // The typographic apostrophe (U+2019) is part of these sentences.
  const STATE_TEXT = Object.freeze({
    WAITING_APPROVAL: 'I found the work and queued it for your decision; nothing has run yet.',
    APPROVED_NOT_STARTED: 'Approved. The work has not started yet.',
    RUNNING: 'I\u2019m working on it now.',
    COMPLETED: 'Done. The result is committed.',
    REFUSED: 'Declined — nothing ran.',
    SUPERSEDED: 'Replaced by a newer proposal.',
    FAILED: 'The run failed — the Manor receipt carries the detail.',
  });
  const PREPARING = 'I\u2019m preparing the next step.';

  const isObject = (value) => value !== null && typeof value === 'object';
  const own = (value, key) => (isObject(value) && Object.prototype.hasOwnProperty.call(value, key) ? value[key] : undefined);
  const isText = (value) => typeof value === 'string' && value !== '';
  const upper = (value) => (typeof value === 'string' ? value.toUpperCase() : '');

  // ---- Conversation state ------------------------------------------------------------

  function isExecWork(event, status) {
    return own(event, 'type') === 'selka.work_event.committed' && own(event, 'verb') === 'EXEC' && own(event, 'status') === status;
  }

  // The state one event moves the conversation to, or null when it says nothing of it.
  function stateOf(event) {
    const type = own(event, 'type');
    if (typeof type !== 'string') return null;
    if (type === 'quarry.proposal.created') return 'WAITING_APPROVAL';
    if (type === 'quarry.decision.committed') return own(event, 'decision') === 'approve' ? 'APPROVED_NOT_STARTED' : 'REFUSED';
    if (type === 'quarry.proposal.refused') return 'REFUSED';
    if (type === 'quarry.proposal.superseded') return 'SUPERSEDED';
    if (type === 'quarry.execution_failed' || type === 'quarry.proposal.execution_failed') return 'FAILED';
    if (type.endsWith('execution.started') || isExecWork(event, 'STARTED')) return 'RUNNING';
    if (type.endsWith('execution.result') && Boolean(own(event, 'terminal'))) return 'COMPLETED';
    if (type === 'quarry.receipt.committed' && ['SUCCEEDED', 'COMMITTED'].includes(upper(own(event, 'status')))) return 'COMPLETED';
    if (isExecWork(event, 'SUCCEEDED')) return 'COMPLETED';
    return null;
  }

  function deriveConversationState(events) {
    let state = 'PLANNED';
    if (!Array.isArray(events)) return state;
    for (const event of events) state = stateOf(event) || state;
    return state;
  }

  function renderConversationState(state) {
    return Object.prototype.hasOwnProperty.call(STATE_TEXT, state) ? STATE_TEXT[state] : PREPARING;
  }

  // ---- Decisions ---------------------------------------------------------------------

  // "Not now" promises a later; only a real snooze can keep that promise.
  function decisionLabel(options) {
    return own(options, 'supportsSnooze') === true ? 'Not now' : 'Decline';
  }

  function firstText(...values) {
    return values.find(isText) || null;
  }

  // The owner says "decline"; the Manor's decision word is "refuse". This is the one
  // place the two meet.
  function decisionPayload(kind, proposal) {
    return {
      proposal_id: firstText(own(proposal, 'proposal_id'), own(proposal, 'id')),
      payload_sha256: firstText(own(proposal, 'payload_sha256'), own(own(proposal, 'payload'), 'payload_sha256')),
      decision: kind === 'decline' ? 'refuse' : kind,
    };
  }

  // ---- Phrases -----------------------------------------------------------------------

  function actionPhrase(name) {
    const text = typeof name === 'string' ? name : '';
    const known = ACTION_PHRASES[text.toLowerCase()];
    if (known) return known;
    return text.replace(/[._]/g, ' ').trim() || 'requested work';
  }

  function targetPhrase(target) {
    const text = typeof target === 'string' ? target.replace(/^repo:/, '') : '';
    const pieces = text.split(/[-_/.]/).filter((piece) => piece !== '');
    if (pieces.length === 0) return 'source';
    const last = pieces[pieces.length - 1];
    return `the ${last.charAt(0).toUpperCase()}${last.slice(1)} source`;
  }

  // ---- Progress of a work trace ------------------------------------------------------

  // A repository token never ends in the sentence's own full stop or slash.
  const REPO_TOKEN = 'repo:[\\w./-]*[\\w-]';
  const ACTION_LINE = new RegExp(`^\\s*([A-Za-z][\\w.-]*)\\s*·\\s*(${REPO_TOKEN})`);
  const ANY_REPO = new RegExp(REPO_TOKEN);

  function technicalSafeProgress(trace) {
    if (!isObject(trace)) return '';
    let action = null;
    let target = null;
    let waiting = false;
    let done = /done|complete/i.test(typeof own(trace, 'status') === 'string' ? trace.status : '');
    const groups = Array.isArray(own(trace, 'groups')) ? trace.groups : [];
    for (const group of groups) {
      const lines = Array.isArray(own(group, 'lines')) ? group.lines : [];
      for (const line of lines) {
        const tag = upper(own(line, 'tag'));
        if (MUTED_TAGS.has(tag)) continue;
        const text = typeof own(line, 'text') === 'string' ? line.text : '';
        const named = ACTION_LINE.exec(text);
        if (named) {
          if (action === null) action = actionPhrase(named[1]);
          if (target === null) target = targetPhrase(named[2]);
        } else if (target === null) {
          const token = ANY_REPO.exec(text);
          if (token) target = targetPhrase(token[0]);
        }
        if (WAIT_TAGS.has(tag) || isText(own(line, 'proposalId'))) waiting = true;
        if (DONE_TAGS.has(tag)) done = true;
      }
    }
    const parts = [];
    if (target !== null && action !== null) parts.push(`I found ${target} and queued the ${action}.`);
    else if (target !== null) parts.push(`I found ${target}.`);
    else if (action !== null) parts.push(`I queued the ${action}.`);
    if (waiting) parts.push(WAITING_COPY);
    else if (done) parts.push(DONE_COPY);
    return parts.join(' ');
  }

  // ---- Leaks in displayed prose ------------------------------------------------------

  const LEAKS = [
    /\[\[/,
    /(?:^|[^\w-])(?:prop|rcp)-/i,
    /\b[0-9a-f]{64}\b/i,
    /NO_ROUTE_ASSIGNMENT/i,
    new RegExp(`(?:^|[^\\w-])${REPO_TOKEN}`, 'i'),
    /[a-z]+\.[a-z]+\s*·/i,
    /\bpayload_sha256\b/i,
    /sha256:[0-9a-f]+/i,
  ];

  function containsTechnicalLeak(text) {
    if (typeof text !== 'string') return false;
    return LEAKS.some((pattern) => pattern.test(text));
  }

  function sanitizeDisplayText(text) {
    if (text === null || text === undefined) return '';
    return String(text)
      .split(NO_ROUTE)
      .join('no route binding')
      .replace(/(^|[^\w-])prop-[\w-]*/g, (_, before) => `${before}the proposal`)
      .replace(/(^|[^\w-])rcp-[\w-]*/g, (_, before) => `${before}the receipt`)
      .replace(new RegExp(`(^|[^\\w-])(${REPO_TOKEN})`, 'g'), (_, before, token) => `${before}${targetPhrase(token)}`)
      .replace(/\b[0-9a-f]{64}\b/g, 'the bound payload');
  }

  // ---- The initiative scenario -------------------------------------------------------

  // The order of the steps is the contract: every permitted discovery is tried before
  // anything is asked of the owner, and work that needs approval is only ever proposed.
  async function runResponseInitiativeScenario(fixture, emitter) {
    const emit = async (type, payload) => {
      if (isObject(emitter) && typeof emitter.emit === 'function') await emitter.emit(type, payload);
    };
    const target = own(fixture, 'target');
    await emit('invoke', { action: 'route_lookup', target: target === undefined ? null : target });
    const lookup = own(own(fixture, 'route_lookup'), 'result');
    if (isText(lookup) && lookup !== NO_ROUTE) return { target: lookup, response: `I found ${targetPhrase(lookup)}.` };

    const candidates = Array.isArray(own(fixture, 'permitted_discovery')) ? fixture.permitted_discovery : [];
    const next = own(fixture, 'next_operation');
    for (const candidate of candidates) {
      await emit('invoke', { action: own(candidate, 'action') === undefined ? null : candidate.action });
      const found = own(own(candidate, 'result'), 'target_id');
      if (!isText(found)) continue;
      await emit('resolved', { target_id: found });
      let response = `I found ${targetPhrase(found)}`;
      if (isObject(next) && own(next, 'action') !== undefined) response += ` and queued the ${actionPhrase(next.action)}`;
      response += '.';
      if (isObject(next) && Boolean(own(next, 'requires_approval'))) {
        const proposalId = own(next, 'proposal_id');
        await emit('proposal', { proposal_id: proposalId === undefined ? null : proposalId, queued: true });
        response += ` ${WAITING_COPY}`;
      }
      return { target: found, response };
    }
    await emit('boundary', { code: 'SOURCE_BINDING_UNAVAILABLE' });
    return { target: null, response: EXHAUSTED };
  }

  const SelkaResponse = Object.freeze({
    STATES,
    WAITING_COPY,
    deriveConversationState,
    renderConversationState,
    decisionLabel,
    decisionPayload,
    technicalSafeProgress,
    containsTechnicalLeak,
    sanitizeDisplayText,
    runResponseInitiativeScenario,
  });
  root.SelkaResponse = SelkaResponse;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = SelkaResponse;
})(typeof window !== 'undefined' ? window : globalThis);
