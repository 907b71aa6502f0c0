'use strict';
// The account connections panel's pure core as tables: the state report check, the
// cancel reply, the shown-text rule, the connect form and the state changes.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { accountPanel: panel } = require('../../../ui/selka-postwell.js');
const fx = require('../lib/gmail-report-fixture.js');

const changed = (value, change) => {
  const copy = JSON.parse(JSON.stringify(value));
  change(copy);
  return copy;
};
const HOME = fx.account('owner@example.com');
const WITH_ONE = fx.report({ accounts: [HOME] });

describe('the state report check', () => {
  const many = (count) => Array.from({ length: count }, (_, n) => fx.account(`owner${n}@example.com`));
  const cases = [
    ['a ready report with one account', WITH_ONE, true],
    ['an empty ready report', fx.report(), true],
    ['a waiting flow', fx.report({ flow: fx.flow('new@example.com') }), true],
    ['not configured, as required', fx.report({ state: 'NOT_CONFIGURED', message: 'Gmail app registration is not configured yet.' }), true],
    ['configuration held', fx.report({ state: 'CONFIGURATION_HELD', message: 'held' }), true],
    ['256 accounts', fx.report({ accounts: many(256) }), true],
    ['257 accounts', fx.report({ accounts: many(257) }), false],
    ['an account with a status key in place of state', changed(WITH_ONE, (r) => {
      r.accounts[0].status = r.accounts[0].state;
      delete r.accounts[0].state;
    }), false],
    ['one more key', { ...WITH_ONE, extra: 1 }, false],
    ['a key missing', changed(WITH_ONE, (r) => delete r.secure_storage), false],
    ['one address twice in other case', fx.report({ accounts: [HOME, fx.account('OWNER@example.com', { id: fx.accountIdOf('x') })] }), false],
    ['one id twice', fx.report({ accounts: [HOME, fx.account('other@example.com', { id: HOME.id })] }), false],
    ['connected_at 2^53', fx.report({ accounts: [fx.account('a@example.com', { connected_at: 2 ** 53 })] }), false],
    ['connected_at 2^53 - 1', fx.report({ accounts: [fx.account('a@example.com', { connected_at: 2 ** 53 - 1 })] }), true],
    ['connected_at -1', fx.report({ accounts: [fx.account('a@example.com', { connected_at: -1 })] }), false],
    ['connected_at 1.5', fx.report({ accounts: [fx.account('a@example.com', { connected_at: 1.5 })] }), false],
    ['expires_in_seconds 86,400', fx.report({ flow: fx.flow('a@example.com', { expires_in_seconds: 86400 }) }), true],
    ['expires_in_seconds 86,401', fx.report({ flow: fx.flow('a@example.com', { expires_in_seconds: 86401 }) }), false],
    ['configuration_required true with READY', fx.report({ configuration_required: true }), false],
    ['configuration_required false with NOT_CONFIGURED', fx.report({ state: 'NOT_CONFIGURED', configuration_required: false }), false],
    ['an unknown state', fx.report({ state: 'CONNECTED' }), false],
    ['manor admitted', fx.report({ manor_admitted: true }), false],
    ['another schema', fx.report({ schema: 'SELKA_GMAIL_LOCAL_V2' }), false],
    ['an empty secure storage', fx.report({ secure_storage: '' }), false],
    ['a secure storage of 65 bytes', fx.report({ secure_storage: 'x'.repeat(65) }), false],
    ['a message of 1,001 bytes', fx.report({ state: 'CONFIGURATION_HELD', message: 'x'.repeat(1001) }), false],
    ['a message with a line break', fx.report({ state: 'CONFIGURATION_HELD', message: 'a\nb' }), false],
    ['an account id in capitals', fx.report({ accounts: [fx.account('a@example.com', { id: HOME.id.toUpperCase().replace('GMAIL', 'gmail') })] }), false],
    ['an address without a dot in its domain', fx.report({ accounts: [fx.account('a@localhost')] }), false],
    ['an address with two dots in its domain', fx.report({ accounts: [fx.account('a@example..com')] }), false],
    ['a blank name', fx.report({ accounts: [fx.account('a@example.com', { name: '   ' })] }), false],
    ['a name of 101 bytes', fx.report({ accounts: [fx.account('a@example.com', { name: 'n'.repeat(101) })] }), false],
    ['a name of 100 bytes in two-byte letters', fx.report({ accounts: [fx.account('a@example.com', { name: 'é'.repeat(50) })] }), true],
    ['an unknown category', fx.report({ accounts: [fx.account('a@example.com', { category: 'FAMILY' })] }), false],
    ['an account state of WAITING', fx.report({ accounts: [fx.account('a@example.com', { state: 'WAITING' })] }), false],
    ['a flow id with a dot', fx.report({ flow: fx.flow('a@example.com', { id: 'flow.1' }) }), false],
    ['a flow id of 129 bytes', fx.report({ flow: fx.flow('a@example.com', { id: 'f'.repeat(129) }) }), false],
    ['a flow with an unknown state', fx.report({ flow: fx.flow('a@example.com', { state: 'PENDING' }) }), false],
    ['a flow with one more key', fx.report({ flow: { ...fx.flow('a@example.com'), deadline: 1 } }), false],
    ['accounts not an array', fx.report({ accounts: {} }), false],
    ['an array', [], false],
    ['null', null, false],
  ];
  for (const [name, report, expected] of cases) {
    it(name, () => assert.equal(panel.checkReport(report), expected));
  }
});

describe('the cancel reply', () => {
  const cases = [
    ['CURRENT', fx.cancelReply('CURRENT'), 'CURRENT'],
    ['HIDDEN', fx.cancelReply('HIDDEN'), 'HIDDEN'],
    ['WITHDRAWN', fx.cancelReply('WITHDRAWN'), 'WITHDRAWN'],
    ['another owner state', fx.cancelReply('GONE'), null],
    ['ok false', { ...fx.cancelReply(), ok: false }, null],
    ['ok as text', { ...fx.cancelReply(), ok: 'true' }, null],
    ['one more key', { ...fx.cancelReply(), message: null }, null],
    ['another schema', { ...fx.cancelReply(), schema: 'SELKA_GMAIL_LOCAL_V1' }, null],
    ['the owner state missing', { ok: true, schema: 'SELKA_GMAIL_CANCEL_V1' }, null],
  ];
  for (const [name, reply, expected] of cases) it(name, () => assert.equal(panel.checkCancelReply(reply), expected));
});

describe('the shown-text rule', () => {
  const FALLBACK = 'fallback';
  const cases = [
    ['a plain sentence', 'That account setup is no longer waiting.', true],
    ['an https address', 'See https://example.com for more.', false],
    ['an http address in capitals', 'See HTTP://example.com', false],
    ['a file address', 'Open file:thing', false],
    ['a drive path', 'Saved to C:\\Users\\owner', false],
    ['a word beginning with a slash', 'The folder /home/owner is held.', false],
    ['a slash at the start', '/etc/passwd', false],
    ['a slash inside a word', 'Read and/or write failed.', true],
    ['refresh_token', 'The refresh_token was refused.', false],
    ['ACCESS_TOKEN', 'No ACCESS_TOKEN', false],
    ['client_secret', 'client_secret missing', false],
    ['Bearer and a space', 'Bearer abc', false],
    ['Bearer and a tab', 'bearer\tabc', false],
    ['Bearer at the end', 'Refused Bearer', true],
    ['1,000 bytes', 'x'.repeat(1000), true],
    ['1,001 bytes', 'x'.repeat(1001), false],
    ['1,001 bytes in three-byte letters', '…'.repeat(334), false],
    ['blank', '   ', false],
    ['empty', '', false],
    ['a control character', 'a\u0007b', false],
    ['not a string', 42, false],
  ];
  for (const [name, message, shown] of cases) {
    it(name, () => assert.equal(panel.shownText(message, FALLBACK), shown ? message : FALLBACK));
  }
});

describe('the connect form', () => {
  const PROBLEM = 'Enter a valid email address, an account name of up to 100 bytes, and an account category.';
  const cases = [
    ['spaces and capitals', { address: '  Owner.Name@Example.COM ', name: '  Home  ', category: 'WORK' }, { action: 'connect', address: 'owner.name@example.com', name: 'Home', category: 'WORK' }],
    ['every category', { address: 'a@example.com', name: 'A', category: 'OTHER' }, { action: 'connect', address: 'a@example.com', name: 'A', category: 'OTHER' }],
    ['a name of 100 bytes', { address: 'a@example.com', name: 'n'.repeat(100), category: 'PRIVATE' }, { action: 'connect', address: 'a@example.com', name: 'n'.repeat(100), category: 'PRIVATE' }],
    ['a name of 101 bytes', { address: 'a@example.com', name: 'n'.repeat(101), category: 'PERSONAL' }, null],
    ['a name of 51 two-byte letters', { address: 'a@example.com', name: 'é'.repeat(51), category: 'PERSONAL' }, null],
    ['a blank name', { address: 'a@example.com', name: '  ', category: 'PERSONAL' }, null],
    ['a name with a line break', { address: 'a@example.com', name: 'a\nb', category: 'PERSONAL' }, null],
    ['an unknown category', { address: 'a@example.com', name: 'A', category: 'FAMILY' }, null],
    ['a lower-case category', { address: 'a@example.com', name: 'A', category: 'work' }, null],
    ['no address', { address: '', name: 'A', category: 'WORK' }, null],
    ['an address without a domain dot', { address: 'a@example', name: 'A', category: 'WORK' }, null],
    ['two at signs', { address: 'a@b@example.com', name: 'A', category: 'WORK' }, null],
    ['a local part of 65 characters', { address: `${'a'.repeat(65)}@example.com`, name: 'A', category: 'WORK' }, null],
  ];
  for (const [name, values, request] of cases) {
    it(name, () => {
      const read = panel.readForm(values);
      assert.deepEqual(read, request ? { ok: true, request } : { ok: false, problem: PROBLEM });
    });
  }
});

describe('the state changes', () => {
  const start = panel.initialState();
  it('starts unverified with the personal category', () => {
    assert.equal(start.state, null);
    assert.equal(start.category, 'PERSONAL');
    assert.deepEqual(panel.statusLine(start), { text: 'Account status has not been verified.', alert: false });
  });
  it('holds for a change, not for a state read, and drops answers of older tickets', () => {
    const read = panel.apply(start, { type: 'send', request: { action: 'state' } });
    assert.deepEqual([read.serial, read.working, read.holding], [1, true, false]);
    assert.deepEqual(panel.statusLine(read), { text: 'Checking account connections…', alert: false });
    const connect = panel.apply(read, { type: 'send', request: { action: 'connect' } });
    assert.equal(connect.holding, true);
    assert.equal(panel.apply(connect, { type: 'report', serial: 1, report: WITH_ONE }), connect, 'an older ticket changes nothing');
    const waiting = panel.apply(connect, { type: 'report', serial: 2, report: fx.report({ flow: fx.flow('a@example.com') }) });
    const after = panel.apply(waiting, { type: 'finished', serial: 2, valid: true, cancelled: false });
    assert.deepEqual([after.working, after.holding], [false, true], 'a waiting flow keeps the hold');
    assert.deepEqual(panel.statusLine(after), { text: 'Waiting for approval in your browser.', alert: false });
    const done = panel.apply(panel.apply(after, { type: 'report', serial: 2, report: WITH_ONE }), { type: 'finished', serial: 2, valid: true, cancelled: false });
    assert.equal(done.holding, false);
    assert.deepEqual(panel.statusLine(done), { text: 'Account connections are managed on this computer.', alert: false });
  });
  it('keeps the hold after a failed change and a confirmed cancellation', () => {
    const connect = panel.apply(start, { type: 'send', request: { action: 'disconnect' } });
    const failed = panel.apply(connect, { type: 'failed', serial: 1, problem: 'no' });
    assert.equal(panel.apply(failed, { type: 'finished', serial: 1, valid: false, cancelled: false }).holding, true);
    const cancelled = panel.apply(connect, { type: 'cancelled', serial: 1 });
    assert.equal(panel.apply(cancelled, { type: 'finished', serial: 1, valid: true, cancelled: true }).holding, true);
  });
  it('shows a native message only when it passes the rule, flow message first', () => {
    const state = { ...start, state: fx.report({ state: 'CONFIGURATION_HELD', message: 'Registration file held.', flow: fx.flow('a@example.com', { state: 'FAILED', message: 'See https://x' }) }) };
    assert.deepEqual(panel.statusLine(state), { text: 'Registration file held.', alert: false });
    assert.deepEqual(panel.statusLine({ ...state, problem: 'Broken.' }), { text: 'Broken.', alert: true });
  });
  it('forgets everything on owner loss and on a change elsewhere', () => {
    const busy = { ...start, serial: 4, working: true, holding: true, confirm: HOME.id, state: WITH_ONE, address: 'a@example.com', name: 'A', category: 'WORK' };
    const lost = panel.apply(busy, { type: 'ownerLost' });
    assert.deepEqual(lost, { ...start, serial: 5, problem: 'Native profile access changed. Refresh account status to verify access.' });
    const moved = panel.apply(busy, { type: 'changed' });
    assert.deepEqual([moved.serial, moved.working, moved.state, moved.confirm, moved.holding, moved.address], [5, false, null, null, true, 'a@example.com']);
    assert.equal(moved.problem, 'Account connections changed. Refresh account status to check current connections.');
  });
});
