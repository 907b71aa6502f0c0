'use strict';
// Selka's response vocabulary: the conversation state from committed events and its
// sentence, the decision wording and payload, progress words from a work trace, the
// leak check and filter for displayed prose, and the order of the initiative scenario.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

const responseWindow = loadScript('selka-response.js');
const { SelkaResponse } = responseWindow;

const WAITING = "I'm waiting for your decision; nothing has run yet.";

describe('the response vocabulary', () => {
  it('publishes one frozen global', () => {
    assert.deepEqual(publishedGlobals(responseWindow), ['SelkaResponse']);
    assert.ok(Object.isFrozen(SelkaResponse));
  });

  it('derives the conversation state, the last matching event winning', () => {
    const cases = [
      ['no events', [], 'PLANNED'],
      ['not a list', null, 'PLANNED'],
      ['a proposal', [{ type: 'quarry.proposal.created' }], 'WAITING_APPROVAL'],
      ['approved', [{ type: 'quarry.proposal.created' }, { type: 'quarry.decision.committed', decision: 'approve' }], 'APPROVED_NOT_STARTED'],
      ['refused by decision', [{ type: 'quarry.decision.committed', decision: 'refuse' }], 'REFUSED'],
      ['refused', [{ type: 'quarry.proposal.refused' }], 'REFUSED'],
      ['superseded', [{ type: 'quarry.proposal.superseded' }], 'SUPERSEDED'],
      ['failed', [{ type: 'quarry.execution_failed' }], 'FAILED'],
      ['proposal failed', [{ type: 'quarry.proposal.execution_failed' }], 'FAILED'],
      ['started', [{ type: 'quarry.execution.started' }], 'RUNNING'],
      ['work started', [{ type: 'selka.work_event.committed', verb: 'EXEC', status: 'STARTED' }], 'RUNNING'],
      ['another verb started', [{ type: 'selka.work_event.committed', verb: 'READ', status: 'STARTED' }], 'PLANNED'],
      ['a terminal result', [{ type: 'quarry.execution.started' }, { type: 'quarry.execution.result', terminal: true }], 'COMPLETED'],
      ['a result not terminal', [{ type: 'quarry.execution.started' }, { type: 'quarry.execution.result', terminal: false }], 'RUNNING'],
      ['a committed receipt in lower case', [{ type: 'quarry.receipt.committed', status: 'committed' }], 'COMPLETED'],
      ['a held receipt', [{ type: 'quarry.proposal.created' }, { type: 'quarry.receipt.committed', status: 'HELD' }], 'WAITING_APPROVAL'],
      ['work succeeded', [{ type: 'selka.work_event.committed', verb: 'EXEC', status: 'SUCCEEDED' }], 'COMPLETED'],
      ['a later proposal', [{ type: 'quarry.receipt.committed', status: 'SUCCEEDED' }, { type: 'quarry.proposal.created' }], 'WAITING_APPROVAL'],
      ['unknown events pass', [{ type: 'quarry.proposal.created' }, { type: 'user.message.committed' }, null], 'WAITING_APPROVAL'],
    ];
    for (const [name, events, expected] of cases) assert.equal(SelkaResponse.deriveConversationState(events), expected, name);
  });

  it('says each state in its fixed words', () => {
    const cases = [
      ['WAITING_APPROVAL', 'I found the work and queued it for your decision; nothing has run yet.'],
      ['APPROVED_NOT_STARTED', 'Approved. The work has not started yet.'],
      ['RUNNING', 'I\u2019m working on it now.'],
      ['COMPLETED', 'Done. The result is committed.'],
      ['REFUSED', 'Declined — nothing ran.'],
      ['SUPERSEDED', 'Replaced by a newer proposal.'],
      ['FAILED', 'The run failed — the Manor receipt carries the detail.'],
      ['PLANNED', 'I\u2019m preparing the next step.'],
      ['toString', 'I\u2019m preparing the next step.'],
    ];
    for (const [state, expected] of cases) assert.equal(SelkaResponse.renderConversationState(state), expected, state);
  });

  it('offers "Not now" only for a real snooze, and sends "refuse" for a decline', () => {
    assert.equal(SelkaResponse.decisionLabel({ supportsSnooze: true }), 'Not now');
    assert.equal(SelkaResponse.decisionLabel({ supportsSnooze: 'yes' }), 'Decline');
    assert.equal(SelkaResponse.decisionLabel(undefined), 'Decline');
    const cases = [
      ['a decline with only an id and a nested digest', 'decline', { id: 'p', payload: { payload_sha256: 'h' } }, { proposal_id: 'p', payload_sha256: 'h', decision: 'refuse' }],
      ['an approval', 'approve', { proposal_id: 'q', id: 'x', payload_sha256: 'd', payload: { payload_sha256: 'n' } }, { proposal_id: 'q', payload_sha256: 'd', decision: 'approve' }],
      ['a refusal stays itself', 'refuse', {}, { proposal_id: null, payload_sha256: null, decision: 'refuse' }],
      ['no proposal', 'decline', null, { proposal_id: null, payload_sha256: null, decision: 'refuse' }],
    ];
    for (const [name, kind, proposal, expected] of cases) assert.deepEqual(plain(SelkaResponse.decisionPayload(kind, proposal)), expected, name);
  });

  it('words the progress of a work trace without its identifiers', () => {
    const trace = (lines, status = 'active') => ({ status, groups: [{ lines }] });
    const cases = [
      ['no trace', null, ''],
      ['an action on a repository, waiting', trace([{ tag: 'EXEC', text: 'git.log · repo:ormin-selka' }, { tag: 'APPROVAL', text: 'queued' }]), `I found the Selka source and queued the read-only commit review. ${WAITING}`],
      ['blanks around the dot', trace([{ tag: 'EXEC', text: 'git.diff·repo:ormin-selka', proposalId: 'prop-1' }]), `I found the Selka source and queued the read-only diff review. ${WAITING}`],
      ['an unknown action', trace([{ tag: 'EXEC', text: 'build_index.run · repo:a/b.c' }], 'done'), 'I found the C source and queued the build index run. It is done; the result is committed.'],
      ['a repository anywhere', trace([{ tag: 'READ', text: 'Read notes from repo:ormin-tillmere today' }]), 'I found the Tillmere source.'],
      ['muted lines say nothing', trace([{ tag: 'HASH', text: 'git.log · repo:ormin-selka' }, { tag: 'RECEIPT', text: 'x', proposalId: 'prop-2' }]), ''],
      ['done by tag', trace([{ tag: 'DONE', text: 'finished' }]), 'It is done; the result is committed.'],
      ['done by status', trace([], 'Complete'), 'It is done; the result is committed.'],
      ['waiting outranks done', trace([{ tag: 'WAIT', text: '' }], 'done'), WAITING],
      ['nothing to say', trace([{ tag: 'READ', text: 'looked around' }]), ''],
    ];
    for (const [name, given, expected] of cases) assert.equal(SelkaResponse.technicalSafeProgress(given), expected, name);
  });

  it('finds the leaked identifiers and only them', () => {
    const hex = 'ab'.repeat(32);
    const cases = [
      ['plain prose', 'Your commits were reviewed.', false],
      ['double brackets', 'see [[note]]', true],
      ['a proposal token', 'approved PROP-7f2', true],
      ['a receipt token', 'rcp-12 committed', true],
      ['a word ending prop', 'the airprop-7 kit', false],
      ['a 64-digit hex word', `digest ${hex.toUpperCase()}`, true],
      ['63 hex digits', `digest ${hex.slice(1)}`, false],
      ['the no-route code', 'no_route_assignment', true],
      ['a repository token', 'in repo:ormin-selka now', true],
      ['an action line', 'git.log · ran', true],
      ['an action line with blanks', 'git.log   · ran', true],
      ['a dotted word without the dot mark', 'see example.org today', false],
      ['the payload field', 'the PAYLOAD_SHA256 matched', true],
      ['a digest', 'sha256:00ff', true],
      ['not text', 42, false],
    ];
    for (const [name, text, expected] of cases) assert.equal(SelkaResponse.containsTechnicalLeak(text), expected, name);
  });

  it('turns leaked identifiers into plain words and leaves the rest', () => {
    const hex = 'ab'.repeat(32);
    const cases = [
      ['the three tokens', 'I queued prop-7f2, stored rcp-91a and read repo:ormin-selka.', 'I queued the proposal, stored the receipt and read the Selka source.'],
      ['the no-route code', 'Held: NO_ROUTE_ASSIGNMENT.', 'Held: no route binding.'],
      ['a lower-case digest', `bound to ${hex}`, 'bound to the bound payload'],
      ['an upper-case digest stays', `bound to ${hex.toUpperCase()}`, `bound to ${hex.toUpperCase()}`],
      ['case-sensitive tokens stay', 'PROP-1 and Repo:x', 'PROP-1 and Repo:x'],
      ['a repository without a name piece', 'in repo:--', 'in source'],
      ['null', null, ''],
      ['a number', 7, '7'],
    ];
    for (const [name, text, expected] of cases) assert.equal(SelkaResponse.sanitizeDisplayText(text), expected, name);
  });

  it('emits the initiative steps in their order', async () => {
    const run = async (fixture) => {
      const steps = [];
      const answer = await SelkaResponse.runResponseInitiativeScenario(fixture, { emit: (type, payload) => steps.push([type, plain(payload)]) });
      return { steps, answer: plain(answer) };
    };
    const cases = [
      [
        'a route hit',
        { target: 'selka', route_lookup: { result: 'repo:ormin-selka' }, permitted_discovery: [{ action: 'repo_search', result: { target_id: 'x' } }] },
        [['invoke', { action: 'route_lookup', target: 'selka' }]],
        { target: 'repo:ormin-selka', response: 'I found the Selka source.' },
      ],
      [
        'a discovery with an approval',
        {
          target: 'selka',
          route_lookup: { result: 'NO_ROUTE_ASSIGNMENT' },
          permitted_discovery: [{ action: 'workspace_scan', result: {} }, { action: 'repo_search', result: { target_id: 'repo:ormin-selka' } }],
          next_operation: { action: 'git.log', requires_approval: true, proposal_id: 'prop-1' },
        },
        [
          ['invoke', { action: 'route_lookup', target: 'selka' }],
          ['invoke', { action: 'workspace_scan' }],
          ['invoke', { action: 'repo_search' }],
          ['resolved', { target_id: 'repo:ormin-selka' }],
          ['proposal', { proposal_id: 'prop-1', queued: true }],
        ],
        { target: 'repo:ormin-selka', response: `I found the Selka source and queued the read-only commit review. ${WAITING}` },
      ],
      [
        'a discovery needing no approval',
        { target: 't', route_lookup: {}, permitted_discovery: [{ action: 'repo_search', result: { target_id: 'repo:ormin-tillmere' } }] },
        [['invoke', { action: 'route_lookup', target: 't' }], ['invoke', { action: 'repo_search' }], ['resolved', { target_id: 'repo:ormin-tillmere' }]],
        { target: 'repo:ormin-tillmere', response: 'I found the Tillmere source.' },
      ],
      [
        'exhaustion',
        { target: 'selka', route_lookup: { result: 'NO_ROUTE_ASSIGNMENT' }, permitted_discovery: [{ action: 'workspace_scan', result: { target_id: '' } }] },
        [
          ['invoke', { action: 'route_lookup', target: 'selka' }],
          ['invoke', { action: 'workspace_scan' }],
          ['boundary', { code: 'SOURCE_BINDING_UNAVAILABLE' }],
        ],
        {
          target: null,
          response: 'I exhausted the permitted discovery paths. The remaining boundary is the missing Selka source binding; nothing has run.',
        },
      ],
    ];
    for (const [name, fixture, steps, answer] of cases) {
      assert.deepEqual(await run(fixture), { steps, answer }, name);
    }
  });
});
