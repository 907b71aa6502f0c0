'use strict';
// The composer and the drafts outbox of the page controller in Chromium on the real
// page: scripted commands keep an outbox in the test, and a route session served in
// place of the routing panel answers every turn as each case says. Each delivery outcome
// to the draft's fate and notice, the chain's order and pause, each refusal before a
// turn travels, a draft bound to a turn asking its status, offline saving, the save
// itself, and "prepare a question".

const assert = require('node:assert/strict');
const { describe, it, before, after, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { reject: rejection, startHarness } = require('../harness');
const { holdPageClock } = require('../lib/page-clock.js');
const { pause, until: untilRead, untilWithin } = require('../lib/poll.js');
const { scenarioCommands } = require('../lib/scenario.js');
const { POLL_TIMERS } = require('../lib/poll-timers.js');

const CLIENT = { channel: 'sprig', app_id: 'org.ormin.selka.sprig' };
const SUBSCRIPTION = 'selka-desktop-local-v1';
const THREAD = `manor-journal-${'a'.repeat(64)}`;
const OTHER = `manor-journal-${'b'.repeat(64)}`;
const NOW_S = Math.floor(Date.now() / 1000);
const STAYS = 'Your draft stays here; later queued drafts are paused.';
const PAUSED = 'Paused — an earlier send needs attention.';
const CHOOSE = 'Choose where this turn may go. Nothing was sent.';

// The routing panel's stand-in: it publishes a route session whose turns go to the
// test's commands, failing as the page's routing client fails (its command error).
const ROUTE_SESSION = `
window.SelkaRoutingPanel = Object.freeze({
  mount(host) {
    // One choice, so the test sees where the routing choice is offered and what holds
    // the focus.
    const choice = document.createElement('button');
    choice.type = 'button';
    choice.className = 'rp-choice';
    choice.textContent = 'Forever';
    host.replaceChildren(choice);
    const routing = window.SelkaNativeRouting;
    const call = (name, args) =>
      window.__SELKA_SHELL__.invoke(name, args).then(
        (answer) => {
          if (answer && typeof answer.thrown === 'string') throw new Error(answer.thrown);
          return answer;
        },
        (raw) => {
          throw routing.commandError(raw);
        },
      );
    window.SelkaNativeRouteSession = Object.freeze({
      send: (turn) => call('test_turn_send', turn),
      status: (turnId) => call('test_turn_status', { turn_id: turnId }),
    });
    return {};
  },
  refresh() {},
  setOpen(open) {
    window.__routingOpen = open;
  },
  // The owner's answer to a choice request, as the test gives it.
  requestChoice() {
    window.__choiceRequests = (window.__choiceRequests || 0) + 1;
    return new Promise((resolve) => {
      window.__answerChoice = resolve;
    });
  },
});`;
// The exchange projection as the test sets it.
const EXCHANGE = 'window.SelkaExchange = Object.freeze({ project: () => window.__exchange || null });';
// The core setup view's stand-in: setup is complete, and the companion's message box
// is the test's.
const CORE_SETUP =
  'window.SelkaCoreSetup = Object.freeze({ mount(options) { window.__chat = options.onChat; return { updateWorkspace() {} }; } });';
// Keeps the page controller's "prepare a question" for the test (the cockpit mounts the
// panel too, without the controller's hooks).
const HOME_INTELLIGENCE =
  'window.SelkaHomeIntelligence = Object.freeze({ mount(host, options) { if (options) window.__prepare = options.prepareQuestion; return {}; } });';

function head(id, title) {
  return { id, context: 'selka', title, updated_at: NOW_S, last_sequence: 3, message_count: 2 };
}

function workspace(heads) {
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  return {
    schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-3', availability: 'READY',
    subscription_id: SUBSCRIPTION, stream_seq: 3, journal_seq: 3, policy_version: 'selka-manor/v1',
    authorization_set_digest: 'ab12-cd34-ef56-0789', counts: { needs_you: 0 },
    thread_heads: heads, life: { home: list(), work: list() },
  };
}

function batch(events) {
  const top = events.reduce((max, e) => Math.max(max, e.stream_seq || 0), 3);
  return { ok: true, conn: 'Connected', status: {}, subscription_id: SUBSCRIPTION, head: top, events };
}

// A routing reply of the given status for the turn "turn-1".
function turnReply(status, extra = {}) {
  return {
    status, failure_code: null, safe_detail: null, retry_allowed: false, manor_state: null, local_receipts: [],
    manor_receipts: [{ receipt_id: 'rcpt-1' }],
    value: { turn_id: 'turn-1', turn_result: { turn_id: 'turn-1', payload_sha256: 'a'.repeat(64) } },
    ...extra,
  };
}

// The native outbox as the test keeps it: each saved draft gets the next id.
function outbox() {
  const entries = [];
  let next = 0;
  const copy = () => entries.map((entry) => ({ ...entry }));
  return {
    entries,
    // What app_state lists; `rewrite` lets a case change what the native side reports.
    rewrite: (list) => list,
    status() {
      return { approval_code: null, client: CLIENT, conn: 'Connected', core_build: false, device_id: 'd-1', drafts: this.rewrite(copy()), manor_url: null };
    },
    save({ text }) {
      next += 1;
      entries.push({ client_msg_id: next.toString(16).padStart(16, '0'), saved_at: NOW_S, state: 'LOCAL_DRAFT_NOT_SENT', text });
      return { ok: true, drafts: copy() };
    },
    discard({ draftId }) {
      const at = entries.findIndex((entry) => entry.client_msg_id === draftId);
      if (at >= 0) entries.splice(at, 1);
      return { ok: true, removed: at >= 0, drafts: copy() };
    },
  };
}

// A promise the test settles later, as a fake command's answer.
function held() {
  const gate = {};
  gate.promise = new Promise((resolve, reject) => {
    gate.resolve = resolve;
    gate.reject = reject;
  });
  return gate;
}

// What the page shows of the composer and the drafts.
function screen(p) {
  return p.evaluate(() => {
    const status = document.getElementById('delivery-status');
    return {
      label: document.getElementById('conn').textContent,
      thread: window.SelkaCurrentThread(),
      input: document.getElementById('input').value,
      send: document.getElementById('btn-send').textContent,
      status: status.hidden ? null : status.textContent,
      statusSkipped: Array.from(status.querySelectorAll('span'), (span) => span.hasAttribute('data-i18n-skip')),
      listHidden: document.getElementById('drafts').hidden,
      drafts: Array.from(document.querySelectorAll('#drafts .draft'), (row) => {
        const feedback = row.querySelector('.draft-feedback');
        return {
          id: row.dataset.draftId,
          label: row.querySelector('.draft-label').textContent,
          text: row.querySelector('p').textContent,
          textSkipped: row.querySelector('p').hasAttribute('data-i18n-skip'),
          feedback: feedback ? feedback.textContent : null,
          feedbackSkipped: feedback ? Array.from(feedback.querySelectorAll('span'), (span) => span.hasAttribute('data-i18n-skip')) : [],
          buttons: Array.from(row.querySelectorAll('button'), (button) => [button.textContent, button.disabled]),
        };
      }),
    };
  });
}

describe('page controller: the composer and the drafts outbox', () => {
  let harness;
  let browser;
  let box;
  let page;
  const pageErrors = [];
  const scripted = scenarioCommands();

  before(async () => {
    // The routing panel and the core setup view are stand-ins the server answers for
    // every page; a case's own stand-ins come through a route of its page. Every case
    // loads the same page: its files may be cached, so the browser compiles their code once.
    harness = await startHarness({
      commands: scripted.commands,
      replace: { '/routing-panel.js': ROUTE_SESSION, '/selka-core-setup.js': CORE_SETUP },
      cache: true,
    });
    browser = await launchBrowser({ viewport: { width: 1366, height: 900 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  afterEach(async () => {
    await page?.close();
    page = null;
    assert.deepEqual(pageErrors.splice(0), [], 'the page raised no error');
  });

  const callsOf = (name) => harness.calls.filter((call) => call.command === name);
  const until = async (predicate, what) => {
    const last = await untilRead(() => screen(page), predicate, 1500);
    assert.ok(predicate(last), `${what}: ${JSON.stringify(last)}`);
    return last;
  };
  const untilCalls = async (name, count) => {
    await untilWithin(browser.actionWaitMs, () => callsOf(name).length, (n) => n >= count);
    assert.equal(callsOf(name).length, count, `${name} calls`);
  };
  const rowOf = (shown, text) => shown.drafts.find((row) => row.text === text);

  // The realm on the conversation, its first poll answered, the page's clock held from
  // there on so that only the test moves the poll loop.
  // `init` runs in the page before its scripts, after the clock is installed.
  async function open(setup = {}, { scripts = {}, heads = [head(THREAD, 'Selka')], ready = 'Manor ready', init = null } = {}) {
    harness.calls.length = 0;
    box = outbox();
    scripted.use({
      app_state: () => box.status(),
      workspace_snapshot: () => ({ ok: true, workspace: workspace(heads) }),
      thread_page: ({ threadId }) => ({ ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: threadId, events: [], has_more: false } }),
      poll: () => batch([]),
      save_draft: (args) => box.save(args),
      discard_draft: (args) => box.discard(args),
      test_turn_send: () => turnReply('OK'),
      test_turn_status: () => turnReply('OK'),
      ...setup,
    });
    page = await browser.newPage();
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // Nothing here is about motion: under reduced motion Selka's faces draw no frames,
    // which the clock would otherwise run by the hundred on each poll it skips to.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.clock.install();
    if (init) await page.addInitScript(init);
    for (const [file, body] of Object.entries(scripts)) {
      await page.route(`**/${file}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body }));
    }
    await harness.attach(page);
    await page.goto(harness.url('/index.html?context=selka'), { waitUntil: 'load' });
    await until((s) => s.label === ready && s.thread === heads[0].id, 'the realm');
    await holdPageClock(page);
  }

  // Types into the composer and presses Enter, as the owner does.
  async function write(text) {
    await page.fill('#input', text);
    await page.press('#input', 'Enter');
  }

  async function clickIn(text, button) {
    await page.evaluate(
      ([draftText, label]) => {
        const row = Array.from(document.querySelectorAll('#drafts .draft')).find((item) => item.querySelector('p').textContent === draftText);
        Array.from(row.querySelectorAll('button')).find((item) => item.textContent === label).click();
      },
      [text, button],
    );
  }

  it('answers each delivery outcome with the draft it leaves and its notice', async () => {
    await open();
    const cases = [
      // [name, the session's answer, the notice (null: the draft is cleared), our line, second button]
      ['OK clears the draft', () => turnReply('OK'), null],
      ['TERMINAL clears the draft', () => turnReply('TERMINAL'), null],
      ['a hold in the Manor\'s words', () => turnReply('HELD', { failure_code: 'MANOR_HOLD', safe_detail: 'The Manor holds new turns until noon.' }), 'The Manor holds new turns until noon.', false],
      ['a block with a code only', () => turnReply('BLOCKED', { failure_code: 'CONSENT_HOLD' }), 'Routing could not be verified. Your draft stays here.', true],
      ['a refusal with a sentence', () => { throw rejection({ code: 'CONSENT_HOLD', message: 'Choose where this turn may go. Nothing was sent.', retry_allowed: false, outcome_ambiguous: false }); }, 'Choose where this turn may go. Nothing was sent.', false],
      ['a refusal with a code', () => { throw rejection({ code: 'INTERNAL', message: 'ROUTING_REPLY_UNREADABLE', retry_allowed: false, outcome_ambiguous: false }); }, 'Routing could not be verified. Your draft stays here.', true],
      ['a delivery in doubt', () => { throw rejection({ code: 'SEND_OUTCOME_UNKNOWN', message: 'SEND_OUTCOME_UNKNOWN', retry_allowed: false, outcome_ambiguous: true }); }, 'Delivery is unconfirmed. Check this turn\u2019s status before sending again.', true],
      ['a thrown failure', () => ({ thrown: 'The routing client stopped.' }), 'The routing client stopped.', false],
      ['a closed attempt', () => { throw rejection({ code: 'TURN_ATTEMPT_CLOSED', message: 'TURN_ATTEMPT_CLOSED', retry_allowed: false, outcome_ambiguous: false }); }, 'This Once attempt is closed. Your draft stays here. To try again, create a new message and review its model permission.', true, ['Create a new message', true]],
    ];
    for (const [name, answer, notice, ours, second = ['Send / check status', false]] of cases) {
      scripted.current.test_turn_send = answer;
      const sends = callsOf('test_turn_send').length;
      const polls = callsOf('poll').length;
      await write(name);
      await untilCalls('test_turn_send', sends + 1);
      const turn = callsOf('test_turn_send').at(-1).args;
      assert.deepEqual([turn.thread_id, turn.payload], [THREAD, name], name);
      assert.match(turn.client_message_id, /^[0-9a-f]{16}$/, name);
      if (notice === null) {
        const shown = await until((s) => !rowOf(s, name), `${name}: cleared`);
        assert.equal(shown.input, '', name);
        assert.equal(shown.status, null, name);
        assert.equal(box.entries.length, 0, name);
        // The poll loop runs at once to bring the turn in.
        await untilCalls('poll', polls + 1);
        continue;
      }
      const shown = await until((s) => rowOf(s, name)?.feedback, `${name}: its notice`);
      const row = rowOf(shown, name);
      assert.equal(row.feedback, `${notice} ${STAYS}`, name);
      assert.deepEqual(row.feedbackSkipped, [!ours, false], `${name}: whose words`);
      assert.equal(shown.status, `${notice} ${STAYS}`, name);
      assert.deepEqual([row.label, row.textSkipped], ['LOCAL DRAFT — NOT SENT', true], name);
      assert.deepEqual(row.buttons, [['Discard', false], second], name);
      assert.equal(callsOf('poll').length, polls, `${name}: no poll for a failure`);
      // Discard removes the draft from the outbox and the list.
      await clickIn(name, 'Discard');
      await until((s) => !rowOf(s, name) && s.status === null, `${name}: discarded`);
      assert.equal(box.entries.length, 0, name);
    }
  });

  // What the thread shows: [role, whether it is a turn on its way, text] per message.
  const threadShown = () =>
    page.evaluate(() =>
      Array.from(document.querySelectorAll('#thread li.message'), (item) => [
        item.dataset.role,
        item.dataset.exchangeProvisional === 'true',
        item.querySelector('.message-body').textContent,
      ]),
    );
  // A bound on reads, not a time: the browser shares start together, and on a loaded
  // machine the page may take many reads to draw what a poll brought.
  const THREAD_READS = 6000;
  const untilThread = async (expected, what) => {
    const last = await untilRead(threadShown, (shown) => JSON.stringify(shown) === JSON.stringify(expected), THREAD_READS);
    assert.deepEqual(last, expected, what);
  };

  // As untilThread, but while the thread is not yet as expected the page's clock moves on
  // to its next poll every so many reads: the poll that ran may be one the page had sent
  // before the events were there, or one whose reply it set aside, and a page whose clock
  // stands still would never ask again. (A tick that meets a poll on its way is skipped.)
  const READS_PER_POLL = 50;
  const untilPolled = async (expected, what) => {
    let reads = 0;
    const last = await untilRead(
      async () => {
        const shown = await threadShown();
        reads += 1;
        if (JSON.stringify(shown) !== JSON.stringify(expected) && reads % READS_PER_POLL === 0) {
          await page.clock.runFor(2500);
        }
        return shown;
      },
      (shown) => JSON.stringify(shown) === JSON.stringify(expected),
      THREAD_READS,
    );
    assert.deepEqual(last, expected, what);
  };

  it('shows a turn as it leaves and its answer as it arrives, once, whichever of the reply and the poll brings it first', async () => {
    const TURN = 'turn-9';
    const ANSWER = 'The stand-in Manor heard you.';
    const owner = { seq: 4, stream_seq: 4, thread_id: THREAD, type: 'user.message.committed', turn_id: TURN, client_message_id: '0000000000000001', text: 'hello', at: NOW_S };
    const answer = { seq: 5, stream_seq: 5, thread_id: THREAD, type: 'selka.response.committed', turn_id: TURN, reply_to: 4, text: ANSWER, at: NOW_S };
    const result = (text) => ({ turn_id: TURN, payload_sha256: 'a'.repeat(64), ...(text ? { text } : {}) });
    const consent = { code: 'CONSENT_REQUIRED', message: 'Choose where this turn may go. Nothing was sent.', retry_allowed: false, outcome_ambiguous: false };
    const leaving = ['user', true, 'hello'];
    const heard = ['selka', true, ANSWER];
    const said = ['user', false, 'hello'];
    const answered = ['selka', false, ANSWER];
    const cases = [
      // [name, steps: [what happens next, what the thread shows after it]]
      ['the reply, then a poll with the whole turn', [['reply', [leaving, heard]], ['poll both', [said, answered]]]],
      ['the reply, then the owner message, then the answer', [['reply', [leaving, heard]], ['poll owner', [said, heard]], ['poll answer', [said, answered]]]],
      ['the whole turn polled before the reply', [['poll both', [said, answered]], ['reply', [said, answered]]]],
      ['a reply without the answer, then the poll', [['bare reply', [leaving]], ['poll both', [said, answered]]]],
      ['the owner message polled without a turn id, then the reply', [['poll owner without turn', [said]], ['reply', [said, heard]], ['poll answer', [said, answered]]]],
      ['a refusal takes the words back and keeps the draft', [['refuse', []]]],
    ];
    for (const [name, steps] of cases) {
      const queued = [];
      let gate = null;
      await open({
        test_turn_send: () => {
          gate = held();
          return gate.promise;
        },
        // As the Manor does, a poll answers every event after the position it asks from:
        // a reply the page set aside (a poll that was already on its way) loses nothing.
        poll: ({ since } = {}) => batch(queued.filter((e) => e.stream_seq > (Number.isFinite(since) ? since : 0))),
      });
      await write('hello');
      await untilCalls('test_turn_send', 1);
      await untilThread([leaving], `${name}: the words as they leave`);
      for (const [step, expected] of steps) {
        const polls = callsOf('poll').length;
        if (step === 'reply') gate.resolve(turnReply('TERMINAL', { value: { turn_id: TURN, turn_result: result(ANSWER) } }));
        else if (step === 'bare reply') gate.resolve(turnReply('TERMINAL', { value: { turn_id: TURN, turn_result: result(null) } }));
        else if (step === 'refuse') gate.reject(rejection(consent));
        else {
          const { turn_id: unused, ...withoutTurn } = owner;
          const events = { 'poll both': [owner, answer], 'poll owner': [owner], 'poll answer': [answer], 'poll owner without turn': [withoutTurn] }[step];
          queued.push(...events);
          await page.clock.runFor(2500);
          await untilRead(() => callsOf('poll').length, (n) => n > polls, THREAD_READS);
          await untilPolled(expected, `${name}: after ${step}`);
          continue;
        }
        await untilThread(expected, `${name}: after ${step}`);
      }
      const shown = await until((s) => steps.at(-1)[0] === 'refuse' ? Boolean(rowOf(s, 'hello')?.feedback) : !rowOf(s, 'hello'), `${name}: the draft`);
      if (steps.at(-1)[0] === 'refuse') assert.equal(rowOf(shown, 'hello').feedback, `${consent.message} ${STAYS}`, name);
      await page.close();
      page = null;
    }
  });

  it('offers the routing choice beside a draft held for it, and puts it back once none waits', async () => {
    const place = () =>
      page.evaluate(() => {
        const panel = document.getElementById('routing-panel');
        return {
          after: panel.previousElementSibling ? panel.previousElementSibling.id : null,
          before: panel.nextElementSibling ? panel.nextElementSibling.id : null,
          inRail: panel.parentElement.id === 'activity-rail',
          focused: document.activeElement === panel.querySelector('.rp-choice'),
          opened: window.__routingOpen === true,
          inView: (() => {
            const box = panel.querySelector('.rp-choice').getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
          })(),
          composerInView: (() => {
            const box = document.getElementById('btn-send').getBoundingClientRect();
            return box.top >= 0 && box.bottom <= window.innerHeight && box.height > 0;
          })(),
        };
      });
    const cases = [
      // [name, the session's refusal, offered beside the draft]
      ['a turn held for a routing choice, as the native side words it', { code: 'CONSENT_HOLD', message: 'Choose where this turn may go. Nothing was sent.' }, true],
      ['a turn held for a routing choice, by its code', { code: 'CONSENT_REQUIRED', message: 'CONSENT_REQUIRED' }, true],
      ['a turn held for another reason', { code: 'CONSENT_HOLD', message: 'CONSENT_HOLD: revoke reconciliation required' }, false],
    ];
    for (const [name, refusal, offered] of cases) {
      await open({
        test_turn_send: () => {
          throw rejection({ ...refusal, retry_allowed: false, outcome_ambiguous: false });
        },
      });
      // The window an owner met it in: the panel's choices and the composer both in view.
      await page.setViewportSize({ width: 1200, height: 680 });
      const home = await place();
      assert.deepEqual([home.inRail, home.before], [true, 'rail-needs-you'], `${name}: at home in the rail`);
      await write(name);
      await until((s) => Boolean(rowOf(s, name)?.feedback), `${name}: held`);
      const held = await place();
      if (offered) {
        assert.deepEqual(
          { after: held.after, before: held.before, inRail: held.inRail, focused: held.focused, opened: held.opened, inView: held.inView, composer: held.composerInView },
          { after: 'drafts', before: 'delivery-status', inRail: false, focused: true, opened: true, inView: true, composer: true },
          name,
        );
      } else {
        assert.deepEqual([held.inRail, held.before, held.opened], [true, 'rail-needs-you', false], name);
      }
      // Once no draft waits for a choice, the panel is back in its place in the rail.
      await clickIn(name, 'Discard');
      await until((s) => !rowOf(s, name), `${name}: discarded`);
      const back = await place();
      assert.deepEqual([back.inRail, back.before], [true, 'rail-needs-you'], `${name}: back in the rail`);
      await page.close();
      page = null;
    }
  });

  it('sends a draft held for a routing choice once the owner allows it to leave, and keeps it otherwise', async () => {
    const cases = [
      // [name, the panel's answer, sent again]
      ['a scope that lets the turn leave', true, true],
      ['"Local / private" or Escape', null, false],
    ];
    for (const [name, answer, sentAgain] of cases) {
      let allowed = false;
      await open({
        test_turn_send: () => {
          if (allowed) return turnReply('OK');
          throw rejection({ code: 'CONSENT_HOLD', message: CHOOSE, retry_allowed: false, outcome_ambiguous: false });
        },
      });
      await write(name);
      await until((s) => rowOf(s, name)?.feedback === `${CHOOSE} ${STAYS}`, `${name}: held for a choice`);
      assert.equal(await page.evaluate(() => window.__choiceRequests), 1, `${name}: the panel is asked once`);
      allowed = true;
      await page.evaluate((value) => window.__answerChoice(value), answer);
      if (sentAgain) {
        await untilCalls('test_turn_send', 2);
        const [first, second] = callsOf('test_turn_send').map(({ args }) => args);
        assert.deepEqual([second.payload, second.client_message_id], [first.payload, first.client_message_id], `${name}: the same turn`);
        await until((s) => !rowOf(s, name), `${name}: cleared once recorded`);
      } else {
        await pause(200);
        assert.equal(callsOf('test_turn_send').length, 1, `${name}: nothing sent again`);
        assert.equal(rowOf(await screen(page), name)?.feedback, `${CHOOSE} ${STAYS}`, `${name}: the draft stays with its line`);
      }
      await page.close();
      page = null;
    }
  });

  it('delivers one draft at a time in order, and a failure pauses the later ones until one is queued again', async () => {
    const sends = [];
    await open({
      test_turn_send: (args) => {
        const gate = held();
        sends.push({ args, gate });
        return gate.promise;
      },
    });
    for (const text of ['first', 'second', 'third']) {
      await write(text);
      await until((s) => s.input === '' && rowOf(s, text), `${text} saved`);
    }
    await untilCalls('test_turn_send', 1);
    await pause(50);
    assert.equal(sends.length, 1, 'one delivery at a time');
    const shown = await screen(page);
    assert.deepEqual(rowOf(shown, 'first').buttons[0], ['Discard', true], 'a travelling draft is not discarded');

    sends[0].gate.resolve(turnReply('OK'));
    await untilCalls('test_turn_send', 2);
    sends[1].gate.reject(rejection({ code: 'CONSENT_HOLD', message: 'Choose where this turn may go. Nothing was sent.', retry_allowed: false, outcome_ambiguous: false }));
    const paused = await until((s) => rowOf(s, 'third')?.feedback === PAUSED, 'the third paused');
    assert.equal(rowOf(paused, 'first'), undefined);
    assert.equal(rowOf(paused, 'second').feedback, `Choose where this turn may go. Nothing was sent. ${STAYS}`);
    assert.equal(sends.length, 2, 'nothing after the failure travelled');

    // Queued again while nothing is pending: the pause ends and the third travels.
    await clickIn('third', 'Send / check status');
    await untilCalls('test_turn_send', 3);
    sends[2].gate.resolve(turnReply('TERMINAL'));
    const done = await until((s) => !rowOf(s, 'third'), 'the third delivered');
    assert.deepEqual(done.drafts.map((row) => row.text), ['second']);
    assert.deepEqual(sends.map(({ args }) => args.payload), ['first', 'second', 'third']);
    assert.deepEqual(sends.map(({ args }) => args.client_message_id), ['0000000000000001', '0000000000000002', '0000000000000003']);
  });

  it('refuses a draft before it travels, and keeps it', async () => {
    let statusGate = null;
    // Every poll brings the next line, so each one paints the conversation again.
    let seq = 3;
    await open(
      {
        app_state: () => (statusGate ? statusGate.promise.then(() => box.status()) : box.status()),
        poll: () => {
          seq += 1;
          return batch([{ seq, stream_seq: seq, thread_id: THREAD, type: 'user.message.committed', text: `line ${seq}`, at: NOW_S }]);
        },
      },
      { scripts: { 'exchange-cycle.js': EXCHANGE }, heads: [head(THREAD, 'Selka'), head(OTHER, 'Older')] },
    );
    // Holds the delivery's read of the outbox while `meanwhile` runs.
    const holdingTheRead = (meanwhile) => async () => {
      statusGate = held();
      const reads = callsOf('app_state').length;
      await write(current);
      await untilCalls('app_state', reads + 1);
      await meanwhile();
      const gate = statusGate;
      statusGate = null;
      gate.resolve();
    };
    let current = '';
    const cases = [
      ['a draft the outbox no longer holds', async () => {
        box.rewrite = (list) => list.filter((entry) => entry.text !== current);
        await write(current);
      }, 'Saved draft unavailable. Nothing was sent.', null],
      ['a draft whose delivery became unconfirmed', async () => {
        box.rewrite = (list) => list.map((entry) => (entry.text === current ? { ...entry, state: 'PENDING_OUTCOME' } : entry));
        await write(current);
      }, 'This older draft has an unknown delivery outcome. Review the Manor record before sending it again.',
      ['DELIVERY UNCONFIRMED — REVIEW MANOR RECORD', ['Review before sending', true]]],
      ['an exchange completing', holdingTheRead(async () => {
        await page.evaluate(() => { window.__exchange = { active: true, busy: false, label: 'Putting it together…' }; });
        const polls = callsOf('poll').length;
        await page.clock.runFor(2600);
        await untilCalls('poll', polls + 1);
      }), 'One second… Selka is completing this exchange. The queued draft has not been sent.', ['LOCAL DRAFT — NOT SENT', ['Send / check status', false]]],
      ['another thread on screen', holdingTheRead(async () => {
        await page.evaluate(() => { window.__exchange = null; });
        await page.evaluate((other) => document.querySelector(`#thread-list [data-thread-id="${other}"]`).click(), OTHER);
      }), 'The conversation changed while this draft was waiting. Open its original conversation before sending it.', ['LOCAL DRAFT — NOT SENT', ['Send / check status', false]]],
    ];
    for (const [name, act, notice, row] of cases) {
      current = name;
      box.rewrite = (list) => list;
      await act();
      const shown = await until((s) => s.status === notice, `${name}: the refusal`);
      assert.deepEqual(shown.statusSkipped, [false], `${name}: our words`);
      if (row === null) {
        assert.equal(rowOf(shown, name), undefined, name);
      } else {
        const [label, second] = row;
        const drawn = rowOf(shown, name);
        assert.deepEqual([drawn.label, drawn.feedback, drawn.buttons], [label, notice, [['Discard', false], second]], name);
        await clickIn(name, 'Discard');
        await until((s) => !rowOf(s, name), `${name}: discarded`);
      }
    }
    assert.equal(callsOf('test_turn_send').length, 0, 'nothing travelled');
  });

  it('asks the status of a draft already bound to a turn instead of sending it again', async () => {
    await open({
      test_turn_send: () => turnReply('HELD', { failure_code: 'MANOR_HOLD', safe_detail: 'The Manor holds new turns until noon.', value: { turn_id: 'turn-7' } }),
      test_turn_status: () => turnReply('TERMINAL'),
    });
    await write('bound');
    await until((s) => rowOf(s, 'bound')?.feedback === `The Manor holds new turns until noon. ${STAYS}`, 'the hold');
    await clickIn('bound', 'Send / check status');
    await until((s) => !rowOf(s, 'bound'), 'cleared once the Manor recorded it');
    assert.deepEqual(callsOf('test_turn_status').map((call) => call.args), [{ turn_id: 'turn-7' }]);
    assert.equal(callsOf('test_turn_send').length, 1, 'sent once');
  });

  it('saves and lists a draft while offline, and sends it only when asked', async () => {
    let offline = true;
    await open({ poll: () => (offline ? { ok: false, conn: 'Offline' } : batch([])) }, { ready: 'Manor offline' });
    const away = await screen(page);
    assert.equal(away.send, 'Save Selka draft');
    await write('kept for later');
    const listed = await until((s) => rowOf(s, 'kept for later') && s.input === '', 'the offline draft');
    assert.deepEqual(rowOf(listed, 'kept for later').buttons, [['Discard', false]], 'no sending while offline');
    assert.equal(rowOf(listed, 'kept for later').label, 'LOCAL DRAFT — NOT SENT');

    offline = false;
    const polls = callsOf('poll').length;
    await page.clock.runFor(2600);
    await untilCalls('poll', polls + 1);
    await until((s) => s.label === 'Manor ready' && rowOf(s, 'kept for later')?.buttons.length === 2, 'back online');
    await pause(100);
    assert.equal(callsOf('test_turn_send').length, 0, 'nothing travels until asked');
    await clickIn('kept for later', 'Send / check status');
    await until((s) => !rowOf(s, 'kept for later'), 'sent when asked');
    assert.equal(callsOf('test_turn_send').at(-1).args.payload, 'kept for later');
  });

  it('saves once for a double Enter, keeps what was typed meanwhile, and keeps the text when the save fails', async () => {
    let gate = null;
    await open({ save_draft: (args) => (gate ? gate.promise.then(() => box.save(args)) : box.save(args)) });
    gate = held();
    await write('once');
    await page.press('#input', 'Enter');
    await untilCalls('save_draft', 1);
    await page.fill('#input', 'once, and more');
    gate.resolve();
    gate = null;
    await untilCalls('test_turn_send', 1);
    assert.equal((await screen(page)).input, 'once, and more', 'text typed during the save stays');
    assert.equal(callsOf('save_draft').length, 1, 'saved once');
    assert.deepEqual(callsOf('save_draft')[0].args, { text: 'once' });

    const failures = [
      ['a refusal the native side words', () => ({ ok: false, conn: 'Degraded', error: 'LOCAL: CUSTODY_BUSY' }), 'LOCAL: CUSTODY_BUSY', true],
      ['a failed call', () => { throw rejection('the bridge ended'); }, 'Could not save your draft. Your text is still in the composer.', false],
      ['a reply without a draft', () => ({ ok: true, drafts: [] }), 'Could not save your draft. Your text is still in the composer.', false],
    ];
    for (const [name, answer, notice, skipped] of failures) {
      scripted.current.save_draft = answer;
      // Two cases show the same notice: each waits for its own save to be asked, so none
      // passes on the one before it, and no save arrives after the case has ended.
      const saves = callsOf('save_draft').length;
      await write(name);
      await untilCalls('save_draft', saves + 1);
      const shown = await until((s) => s.status === notice, name);
      assert.equal(shown.input, name, `${name}: the text stays`);
      assert.deepEqual(shown.statusSkipped, [skipped], name);
    }
  });

  it('keeps one poll loop when a recorded turn brings the next poll forward', async () => {
    await open({}, { init: POLL_TIMERS });
    const waiting = await page.evaluate(() => window.__pollTimers());
    assert.equal(waiting.pending, 1, 'the loop waits for its next poll');
    const polls = callsOf('poll').length;
    await write('brought forward');
    await untilCalls('poll', polls + 1);
    const after = await untilRead(() => page.evaluate(() => window.__pollTimers()), (timers) => timers.made > waiting.made, 1500);
    assert.deepEqual(after, { pending: 1, made: waiting.made + 1 }, 'the poll brought forward took the place of the one that waited');
    await page.clock.runFor(2600);
    await untilCalls('poll', polls + 2);
  });

  it("answers the core setup companion's messages through the same road", async () => {
    let offline = false;
    await open({ poll: () => (offline ? { ok: false, conn: 'Offline' } : batch([])) });
    const cases = [
      // [name, save answer, send answer, offline, the answer]
      ['delivered', null, () => turnReply('TERMINAL'), false, { ok: true, notice: 'Sent through your conversation.' }],
      ['refused', null, () => { throw rejection({ code: 'CONSENT_HOLD', message: 'Choose where this turn may go. Nothing was sent.' }); }, false,
        { ok: true, notice: `Choose where this turn may go. Nothing was sent. ${STAYS}` }],
      ['not saved', () => ({ ok: false, conn: 'Degraded', error: 'LOCAL: CUSTODY_BUSY' }), null, false, { ok: false, notice: 'LOCAL: CUSTODY_BUSY' }],
      ['kept offline', null, null, true, { ok: true, notice: 'Nothing you write is sent until the Manor returns. It stays here as a local draft.' }],
    ];
    for (const [name, save, send, away, answer] of cases) {
      scripted.current.save_draft = save || ((args) => box.save(args));
      scripted.current.test_turn_send = send || (() => turnReply('OK'));
      if (away !== offline) {
        offline = away;
        const polls = callsOf('poll').length;
        await page.clock.runFor(2600);
        await untilCalls('poll', polls + 1);
        await until((s) => s.label === (away ? 'Manor offline' : 'Manor ready'), `${name}: the connection`);
      }
      const sends = callsOf('test_turn_send').length;
      assert.deepEqual(await page.evaluate((text) => window.__chat(text), name), answer, name);
      assert.equal(callsOf('test_turn_send').length, sends + (send ? 1 : 0), `${name}: turns sent`);
    }
    assert.deepEqual(box.entries.map((entry) => entry.text), ['refused', 'kept offline'], 'what the outbox keeps');
    assert.deepEqual(await page.evaluate(() => window.__chat('   ')), { ok: false, notice: '' }, 'a blank message');
  });

  it('shows every kept draft at the window size the application opens with, the composer still in view', async () => {
    const kept = ['First words kept here.', 'Second words, a little longer than the first ones were.', 'Third.'];
    await open({
      app_state: () => {
        if (box.entries.length === 0) for (const text of kept) box.save({ text });
        return box.status();
      },
    });
    await page.setViewportSize({ width: 1200, height: 680 });
    await until((s) => s.drafts.length === kept.length, 'the kept drafts');
    const seen = await page.evaluate(() => {
      const strip = document.getElementById('drafts').getBoundingClientRect();
      const composer = document.getElementById('input').getBoundingClientRect();
      return {
        // Each draft's whole line inside the strip as it shows, nothing scrolled away.
        shown: Array.from(document.querySelectorAll('#drafts .draft'), (row) => {
          const box = row.getBoundingClientRect();
          return box.top >= strip.top - 0.5 && box.bottom <= strip.bottom + 0.5;
        }),
        composer: composer.height >= 40 && composer.bottom <= innerHeight,
      };
    });
    assert.deepEqual(seen, { shown: [true, true, true], composer: true });
  });

  it('prepares a question in the composer without sending it', async () => {
    let gate = null;
    await open(
      { save_draft: (args) => (gate ? gate.promise.then(() => box.save(args)) : box.save(args)) },
      { scripts: { 'selka-home-intelligence.js': HOME_INTELLIGENCE } },
    );
    const prepare = (text) => page.evaluate((question) => window.__prepare(question), text);
    const added = await prepare('What is due today?');
    assert.deepEqual(added, { notice: 'Question added to your existing conversation. Review it and press Send when ready.' });
    assert.equal((await screen(page)).input, 'What is due today?');
    assert.deepEqual(await prepare('Another question?'), { notice: 'Your existing draft is preserved. Review it before preparing another question.' });
    assert.equal((await screen(page)).input, 'What is due today?');

    gate = held();
    await page.press('#input', 'Enter');
    await untilCalls('save_draft', 1);
    await page.fill('#input', '');
    assert.deepEqual(await prepare('During a save?'), { notice: 'Conversation unavailable right now. Your readings remain here.' }, 'while a save runs');
    gate.resolve();
    gate = null;
    await untilCalls('test_turn_send', 1);
    await page.evaluate(() => { document.getElementById('input').disabled = true; });
    assert.deepEqual(await prepare('Disabled?'), { notice: 'Conversation unavailable right now. Your readings remain here.' }, 'a disabled composer');
    assert.equal(callsOf('save_draft').length, 1, 'preparing never saves');
  });
});
