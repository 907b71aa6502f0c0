'use strict';
// The page controller's workspace, event stream and conversation in Chromium on the real
// page, with the real hub event model, scripted commands and Playwright's clock: the
// poll position, refused batches, the renewed stream, one poll at a time, the exchange
// pace, the boards, thread pages, each poll problem, and the hand-offs to other views.

const assert = require('node:assert/strict');
const { describe, it, before, after, beforeEach, afterEach } = require('node:test');

const { launchBrowser } = require('../lib/browser.js');
const { reject, startHarness } = require('../harness');
const { holdPageClockAt } = require('../lib/page-clock.js');
const { pause, until: untilRead } = require('../lib/poll.js');
const { POLL_TIMERS } = require('../lib/poll-timers.js');
const { scenarioCommands } = require('../lib/scenario.js');

const CLIENT = { channel: 'sprig', app_id: 'org.ormin.selka.sprig' };
const SUBSCRIPTION = 'selka-desktop-local-v1';
const THREAD = `manor-journal-${'a'.repeat(64)}`;
const OTHER = `manor-journal-${'b'.repeat(64)}`;
// A local noon, so that a whole thread of events falls on one local day.
const NOON = new Date(2026, 11, 10, 12, 0, 0).getTime();
const NOON_S = NOON / 1000;

const connected = () => ({ approval_code: null, client: CLIENT, conn: 'Connected', core_build: false, device_id: 'd-1', drafts: [], manor_url: null });

function head(id, title, updatedAt) {
  return { id, context: 'selka', title, updated_at: updatedAt, last_sequence: 3, message_count: 2 };
}

function workspace(extra = {}) {
  const list = () => ({ reminders: [], todos: [], alerts: [], projects: [] });
  return {
    schema: 'ormin.selka.desktop.workspace.v1', generation: 'journal-3', availability: 'READY',
    subscription_id: SUBSCRIPTION, stream_seq: 3, journal_seq: 3, policy_version: 'selka-manor/v1',
    authorization_set_digest: 'ab12-cd34-ef56-0789', counts: { needs_you: 0 },
    thread_heads: [head(THREAD, 'Selka', NOON_S)], life: { home: list(), work: list() }, ...extra,
  };
}

function event(seq, type, extra = {}) {
  return { seq, stream_seq: seq, thread_id: THREAD, type, at: NOON_S - 600 + seq, ...extra };
}

const say = (seq, text) => event(seq, 'user.message.committed', { text });
const answer = (seq, text, replyTo) => event(seq, 'selka.response.committed', { text, reply_to: replyTo });

function batch(events, extra = {}) {
  const top = events.reduce((max, e) => Math.max(max, e.stream_seq || 0), 0);
  return { ok: true, conn: 'Connected', status: {}, subscription_id: SUBSCRIPTION, head: top, events, ...extra };
}

function page(thread, events, hasMore) {
  return { ok: true, page: { schema: 'ormin.selka.desktop.thread-page.v1', thread_id: thread, events, has_more: hasMore } };
}

// What the page shows of the stream and the conversation.
function shown(p) {
  return p.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      view: document.body.dataset.selkaView || null,
      label: text('conn'),
      bad: document.getElementById('conn').classList.contains('bad'),
      messages: Array.from(document.querySelectorAll('#thread .message-body'), (body) => body.textContent),
      skipped: Array.from(document.querySelectorAll('#thread .message-body')).every((body) => body.hasAttribute('data-i18n-skip')),
      dividers: Array.from(document.querySelectorAll('#thread .day-divider'), (item) => item.textContent),
      offline: !document.getElementById('offline').hidden,
      offlineLast: text('offline-last'),
      send: text('btn-send'),
      alarm: [text('alarm-title'), text('alarm-body')],
      strip: document.getElementById('onesec').hidden ? null : text('onesec-label'),
      loadEarlier: document.getElementById('load-earlier').hidden ? null : text('load-earlier'),
      thread: window.SelkaCurrentThread(),
    };
  });
}

describe('page controller: the workspace and the conversation', () => {
  let harness;
  let browser;
  const pageErrors = [];

  // Every command answers from the current scenario; a missing one is not found.
  const scripted = scenarioCommands();

  before(async () => {
    // Every case loads the same page: its files may be cached, so the browser compiles
    // their code once.
    harness = await startHarness({ commands: scripted.commands, cache: true });
    browser = await launchBrowser({ viewport: { width: 1366, height: 768 }, locale: 'en-US' });
  });

  after(async () => {
    await browser?.close();
    await harness?.close();
  });

  beforeEach(() => {
    harness.calls.length = 0;
  });

  // The pages share one browser context, and so its clock: a page that a failed case left
  // open would go on polling as the next case runs the clock, and add its calls to that
  // case's.
  const openPages = new Set();
  afterEach(async () => {
    for (const p of openPages) if (!p.isClosed()) await p.close();
    openPages.clear();
  });

  const callsOf = (name) => harness.calls.filter((call) => call.command === name);

  // Polls on the test's own clock until `predicate` holds of what the page shows. The
  // bound is generous for a loaded machine: a passing case returns as soon as the page
  // shows what it waits for.
  const WAIT_ATTEMPTS = 6000;

  async function until(p, predicate, what = 'the page') {
    const last = await untilRead(() => shown(p), predicate, WAIT_ATTEMPTS);
    if (!predicate(last)) assert.fail(`${what} never showed it: ${JSON.stringify(last)}`);
    return last;
  }

  // Waits until the page asked `name` at least `count` times. Other reads of the page
  // (the decision pane's own first read, a poll whose reply overtook the thread page)
  // may add calls by the machine's timing, so cases whose point is an exact count say so
  // themselves, after the page had its time.
  async function untilCalls(name, count) {
    await untilRead(() => callsOf(name).length, (asked) => asked >= count, WAIT_ATTEMPTS);
    assert.ok(callsOf(name).length >= count, `${name} calls: ${callsOf(name).length} < ${count}`);
  }

  // Opens the page in the realm with the scripted commands; the page's clock stands at a
  // local noon and moves only when the test says so. `polls` answers poll after poll.
  // `scripts` stands in for page scripts by file name: the views the controller hands
  // its data to, as recording fakes. The page prefers reduced motion unless `motion`:
  // Selka's faces then draw no frames, which the clock would otherwise run by the
  // hundred on every stretch of page time a case skips, and which nothing here checks.
  async function open(setup, { polls = [], init = null, query = '?context=selka', scripts = {}, motion = false } = {}) {
    const replies = polls.slice();
    scripted.use({
      app_state: () => connected(),
      workspace_snapshot: () => ({ ok: true, workspace: workspace() }),
      thread_page: () => page(THREAD, [], false),
      poll: () => (replies.length > 0 ? replies.shift() : batch([])),
      ...setup,
    });
    const p = await browser.newPage();
    openPages.add(p);
    p.on('pageerror', (error) => pageErrors.push(error.message));
    await p.emulateMedia({ reducedMotion: motion ? 'no-preference' : 'reduce' });
    await holdPageClockAt(p, NOON + 1000);
    // Each page starts as a first run: no saved thread, device or seen cursor. Init
    // scripts run in every frame: the core setup face's frame, of the same origin and
    // loaded later, must not wipe what the page has stored by then.
    await p.addInitScript(() => {
      if (window.top === window) localStorage.clear();
    });
    await p.addInitScript(POLL_TIMERS);
    if (init) await p.addInitScript(init);
    for (const [file, body] of Object.entries(scripts)) {
      await p.route(`**/${file}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body }));
    }
    await harness.attach(p);
    await p.goto(harness.url(`/index.html${query}`), { waitUntil: 'load' });
    return p;
  }

  // Waits until the poll loop has set the timer of its next poll. The clock is moved only
  // then: on a loaded machine the answer to the last poll may still be on its way, and a
  // clock moved before it came would leave the next timer set after the move, never to
  // fire.
  async function untilPollTimer(p) {
    const timers = await untilRead(() => p.evaluate(() => window.__pollTimers()), (t) => t.pending > 0, WAIT_ATTEMPTS);
    assert.ok(timers.pending > 0, `the poll loop set no timer for its next poll: ${JSON.stringify(timers)}`);
  }

  // Moves the page's clock to the next poll and waits for it to be asked.
  async function nextPoll(p, ms = 2500) {
    const count = callsOf('poll').length;
    await untilPollTimer(p);
    await p.clock.runFor(ms);
    await untilCalls('poll', count + 1);
  }

  it('keeps the poll position and shows only whole accepted batches', async () => {
    const cases = [
      // [name, poll replies, since asked by the following poll, messages, label]
      ['a batch moves since to its head', [batch([say(4, 'hello')])], 4, ['hello'], 'Manor ready'],
      ['a head below since leaves it', [batch([say(4, 'hello')], { head: 1 })], 3, ['hello'], 'Manor ready'],
      ['a head that is no number counts as 0', [batch([say(4, 'hello')], { head: 'nine' })], 3, ['hello'], 'Manor ready'],
      ['a gap holds the stream and shows nothing', [batch([say(4, 'one'), say(5, 'two'), say(7, 'four')])], 3, [], 'Manor stream held · STREAM_GAP'],
      ['a batch without stream_seq is refused', [batch([{ type: 'user.message.committed', text: 'x', thread_id: THREAD }])], 3, [], 'Manor stream held · NO_STREAM_SEQ'],
    ];
    for (const [name, polls, since, messages, label] of cases) {
      const p = await open({}, { polls });
      await untilCalls('poll', 1);
      assert.deepEqual(callsOf('poll')[0].args, { since: 3 }, name);
      const state = await until(p, (s) => s.label === label, name);
      assert.deepEqual(state.messages, messages, name);
      await nextPoll(p);
      assert.deepEqual(callsOf('poll')[1].args, { since }, name);
      harness.calls.length = 0;
      await p.close();
    }
  });

  it('renews the stream when its subscription changed, or holds it when it cannot', async () => {
    const cases = [
      ['renewed', () => ({ ok: true, workspace: workspace({ generation: 'journal-9', journal_seq: 9, stream_seq: 9 }) }), 'Manor stream renewed', 9],
      ['reload fails', () => { throw reject('bridge down'); }, 'Manor stream held · STREAM_SUBSCRIPTION_MISMATCH', 3],
      ['reload unparsable', () => ({ ok: true, workspace: { schema: 'nope' } }), 'Manor stream held · STREAM_SUBSCRIPTION_MISMATCH', null],
    ];
    for (const [name, reload, label, since] of cases) {
      let snapshots = 0;
      const p = await open(
        { workspace_snapshot: () => (++snapshots === 1 ? { ok: true, workspace: workspace() } : reload()) },
        { polls: [batch([say(4, 'from another stream')], { subscription_id: 'other-stream' })] },
      );
      const state = await until(p, (s) => s.label === label, name);
      assert.deepEqual(state.messages, [], name);
      // The next poll follows 2.5 s later, from the renewed position or the old one.
      await untilPollTimer(p);
      await p.clock.runFor(2499);
      await pause(30);
      assert.equal(callsOf('poll').length, 1, name);
      await nextPoll(p, 1);
      assert.deepEqual(callsOf('poll')[1].args, { since: since === null ? 9007199254740991 : since }, name);
      harness.calls.length = 0;
      await p.close();
    }
  });

  it('asks one poll at a time, and every 300 ms while an exchange works', async () => {
    let release;
    const p = await open({ poll: () => new Promise((resolve) => { release = resolve; }) });
    await untilCalls('poll', 1);
    await p.clock.runFor(10000);
    await pause(50);
    assert.equal(callsOf('poll').length, 1, 'a slow poll is never joined by a second');
    const phase = event(5, 'selka.exchange.phase', { schema: 'ormin.selka.exchange.v1', turn_id: 't-1', reply_to: 4, phase: 'answering', at: NOON_S });
    release(batch([say(4, 'what now?'), phase]));
    const working = await until(p, (s) => s.strip !== null);
    assert.equal(working.strip, 'Putting the answer together…');
    assert.equal(await p.evaluate(() => document.getElementById('composer').dataset.exchangeBusy), 'true');
    scripted.current.poll = () => batch([]);
    await untilPollTimer(p);
    await p.clock.runFor(299);
    await pause(30);
    assert.equal(callsOf('poll').length, 1);
    await nextPoll(p, 1);
    // An empty batch repaints nothing: the thread keeps its very nodes.
    const marked = await p.evaluate(() => {
      document.querySelector('#thread .message').dataset.kept = 'yes';
    });
    assert.equal(marked, undefined);
    await nextPoll(p, 300);
    assert.equal(await p.evaluate(() => document.querySelector('#thread .message').dataset.kept), 'yes');
    await p.close();
  });

  it('paints the boards from one snapshot, a list with one invalid item as not connected', async () => {
    const item = (kind, id, extra = {}) => ({
      id, kind, status: 'open', source: 'manor', freshness: 'fresh', privacy_class: 'private', updated_at: NOON_S, title: `${kind} ${id}`, ...extra,
    });
    const life = {
      home: {
        reminders: [item('reminder', 'r-1')],
        todos: [item('todo', 't-1'), item('todo', 't-2', { title: '   ' })],
        alerts: [],
        projects: [],
      },
      work: { reminders: [], todos: [], alerts: [], projects: [] },
    };
    const p = await open({ workspace_snapshot: () => ({ ok: true, workspace: workspace({ life }) }) }, { query: '' });
    await untilCalls('poll', 1);
    const cards = await p.evaluate(() =>
      ['home-reminders-state', 'home-todos-state', 'home-alerts-state', 'work-todos-state', 'home-todos-meta'].map((id) => document.getElementById(id).textContent),
    );
    assert.deepEqual(cards, ['1 reminder', 'Not connected', 'None verified', 'None verified', 'Nothing checked from the Manor yet.']);
    const lists = await p.evaluate(() => ({
      coming: Array.from(document.querySelectorAll('#home-coming-up strong'), (s) => [s.textContent, s.hasAttribute('data-i18n-skip')]),
      threads: Array.from(document.querySelectorAll('#thread-list [data-thread-id]'), (b) => b.dataset.threadId),
    }));
    assert.deepEqual(lists, { coming: [['reminder r-1', true]], threads: [THREAD] });
    await p.close();
  });

  it('loads the rest of today, at most 12 pages, and earlier days on request', async () => {
    // seq ≤ `yesterdayUpTo` was committed yesterday.
    const thread = (yesterdayUpTo) => ({ threadId, before }) => {
      const top = before === null ? 1000 : before - 1;
      const events = [];
      for (let seq = Math.max(1, top - 49); seq <= top; seq += 1) {
        events.push(event(seq, seq % 2 ? 'user.message.committed' : 'selka.response.committed', {
          text: `line ${seq}`, at: seq <= yesterdayUpTo ? NOON_S - 86400 : NOON_S - 1000 + seq / 10, reply_to: seq % 2 ? undefined : seq - 1,
        }));
      }
      return page(threadId, events, top - 49 > 1);
    };
    const cases = [
      // [name, yesterday up to, thread_page calls, button text]
      ['all today: 1 + 12 pages', 0, 13, 'Earlier today · load more'],
      ['yesterday reached', 850, 4, 'Load earlier days'],
    ];
    for (const [name, yesterday, calls, button] of cases) {
      const p = await open({ thread_page: thread(yesterday) });
      await untilCalls('thread_page', calls);
      const state = await until(p, (s) => s.loadEarlier === button && s.messages.length === calls * 50, name);
      await p.clock.runFor(5000);
      await pause(50);
      assert.equal(callsOf('thread_page').length, calls, name);
      assert.deepEqual(callsOf('thread_page')[1].args, { threadId: THREAD, before: 951, limit: 50 }, name);
      if (yesterday) assert.deepEqual(state.dividers, ['Yesterday', 'Today'], name);
      await p.click('#load-earlier');
      await untilCalls('thread_page', calls + 1);
      assert.equal(callsOf('thread_page').at(-1).args.before, 1001 - calls * 50, name);
      harness.calls.length = 0;
      await p.close();
    }
    // A failed page offers a retry.
    const failing = await open({ thread_page: () => ({ ok: false, error: 'nope' }) });
    assert.equal((await until(failing, (s) => s.loadEarlier !== null)).loadEarlier, 'Could not load earlier days · Retry');
    await failing.close();
  });

  it('opens the conversation at its latest event when the page started on another context', async () => {
    const events = [];
    for (let seq = 1; seq <= 40; seq += 1) {
      events.push(event(seq, seq % 2 ? 'user.message.committed' : 'selka.response.committed', {
        text: `line ${seq}`, at: NOON_S - 1000 + seq, reply_to: seq % 2 ? undefined : seq - 1,
      }));
    }
    const cases = [
      // [name, the context the page opens on]
      ['opened on Today', '?context=today'],
      ['opened on the conversation', '?context=selka'],
    ];
    for (const [name, query] of cases) {
      const p = await open({ thread_page: ({ threadId }) => page(threadId, events, false) }, { query });
      await untilCalls('thread_page', 1);
      await until(p, (s) => s.messages.length === 40, `${name}: the thread`);
      if (query !== '?context=selka') await p.evaluate(() => document.getElementById('context-selka').click());
      const distance = await untilRead(
        () => p.evaluate(() => {
          const list = document.getElementById('thread');
          return list.clientHeight > 0 ? list.scrollHeight - list.scrollTop - list.clientHeight : null;
        }),
        (left) => left !== null && left <= 1,
        WAIT_ATTEMPTS,
      );
      assert.ok(distance !== null && distance <= 1, `${name}: the latest event is in view (${distance} px below)`);
      await p.close();
    }
  });

  it('writes the thread\'s times in the chosen language at once, and written-out days too', async () => {
    const threeDaysBack = NOON_S - 3 * 86_400;
    const events = [
      event(1, 'user.message.committed', { text: 'older', at: threeDaysBack }),
      event(2, 'user.message.committed', { text: 'today', at: NOON_S - 500 }),
    ];
    const p = await open({ thread_page: ({ threadId }) => page(threadId, events, false) });
    await until(p, (s) => s.messages.length === 2);
    const read = (code) =>
      p.evaluate(([chosen, seconds]) => {
        window.SelkaI18n.setLanguage(chosen);
        const tag = window.SelkaTimeFormat.locale();
        return {
          times: Array.from(document.querySelectorAll('#thread .message-meta time'), (t) => t.textContent),
          wanted: seconds.map((at) => new Intl.DateTimeFormat(tag, { hour: 'numeric', minute: '2-digit' }).format(new Date(at * 1000))),
          written: document.querySelector('#thread .day-divider').textContent,
          wantedDay: new Intl.DateTimeFormat(tag, { weekday: 'long', month: 'long', day: 'numeric' }).format(new Date(seconds[0] * 1000)),
        };
      }, [code, [threeDaysBack, NOON_S - 500]]);
    for (const code of ['zh', 'es', 'en']) {
      const shownNow = await read(code);
      assert.deepEqual(shownNow.times, shownNow.wanted, code);
      assert.equal(shownNow.written, shownNow.wantedDay, code);
    }
    await p.close();
  });

  it('says when a thread search matches nothing, and shows the threads again when cleared', async () => {
    const heads = [head(THREAD, 'Newest', NOON_S), head(OTHER, 'Older', NOON_S - 60)];
    const p = await open({ workspace_snapshot: () => ({ ok: true, workspace: workspace({ thread_heads: heads }) }) });
    await untilCalls('poll', 1);
    const search = (text) =>
      p.evaluate((query) => {
        const box = document.getElementById('thread-search');
        box.value = query;
        box.dispatchEvent(new Event('input', { bubbles: true }));
        const list = document.getElementById('thread-list');
        return {
          threads: Array.from(list.querySelectorAll('[data-thread-id]'), (b) => b.dataset.threadId),
          empty: list.querySelector('.thread-search-empty')?.textContent ?? null,
        };
      }, text);
    const cases = [
      ['a word no title holds', 'zebra', { threads: [], empty: 'No conversation matches this search.' }],
      ['a word one title holds', 'older', { threads: [OTHER], empty: null }],
      ['blanks only', '   ', { threads: [THREAD, OTHER], empty: null }],
      ['cleared', '', { threads: [THREAD, OTHER], empty: null }],
    ];
    for (const [name, query, want] of cases) assert.deepEqual(await search(query), want, name);
    await p.close();
  });

  it('drops a page reply that comes after the thread changed', async () => {
    let releaseFirst;
    const heads = [head(THREAD, 'Newest', NOON_S), head(OTHER, 'Older', NOON_S - 60)];
    const p = await open({
      workspace_snapshot: () => ({ ok: true, workspace: workspace({ thread_heads: heads }) }),
      thread_page: ({ threadId }) =>
        threadId === THREAD
          ? new Promise((resolve) => { releaseFirst = resolve; })
          : page(OTHER, [event(1, 'user.message.committed', { thread_id: OTHER, text: 'other thread' })], false),
    });
    await untilCalls('thread_page', 1);
    const changes = await p.evaluate((other) => {
      const seen = [];
      document.addEventListener('selka:thread', (e) => seen.push(e.detail.thread_id));
      document.querySelector(`#thread-list [data-thread-id="${other}"]`).click();
      window.__seen = seen;
      return seen;
    }, OTHER);
    assert.deepEqual(changes, [OTHER]);
    await until(p, (s) => s.messages.includes('other thread'));
    releaseFirst(page(THREAD, [say(1, 'first thread')], false));
    await pause(100);
    const state = await shown(p);
    assert.deepEqual([state.thread, state.messages], [OTHER, ['other thread']]);
    assert.equal(await p.evaluate(() => localStorage.getItem('selka.thread.selected.v1')), OTHER);
    await p.close();
    harness.calls.length = 0;
    // The saved thread is selected again with the first workspace.
    const again = await open({ workspace_snapshot: () => ({ ok: true, workspace: workspace({ thread_heads: heads }) }) }, {
      init: `localStorage.setItem('selka.thread.selected.v1', ${JSON.stringify(OTHER)});`,
    });
    await untilCalls('thread_page', 1);
    assert.deepEqual(callsOf('thread_page')[0].args, { threadId: OTHER, before: null, limit: 50 });
    await again.close();
  });

  it('answers each poll problem by its connection state', async () => {
    const cases = [
      // [name, reply, label, check of what shows, polling continues]
      ['offline', { ok: false, conn: 'Offline', error: 'connection refused' }, 'Manor offline', (s) => {
        assert.deepEqual([s.offline, s.offlineLast, s.send, s.strip], [true, 'No committed continuity on this device yet.', 'Save Selka draft', null]);
      }, true],
      ['degraded', { ok: false, conn: 'Degraded', error: '500' }, 'Manor degraded', (s) => assert.equal(s.offline, false), true],
      ['the call fails', null, 'Manor degraded', null, true],
      ['another Manor', { ok: false, conn: 'FakeManor', error: 'The Manor answered with another key.' }, 'This is not your Manor.', (s) => {
        assert.deepEqual([s.view, s.alarm[1]], ['view-alarm', "The Manor answered with another key. Nothing was sent. Your Manor's pin was not changed."]);
      }, false],
      ['revoked', { ok: false, conn: 'Revoked' }, "This device's access was revoked.", (s) => {
        assert.deepEqual(s.alarm, ["This device's access was revoked.", 'Your Manor revoked this desktop. Pair again to continue.']);
      }, false],
      ['repair', { ok: false, conn: 'RepairRequired' }, 'Pairing needs repair.', (s) => {
        assert.equal(s.alarm[1], "This device's credential expired or needs replacement. Pair again with the same pinned Manor.");
      }, false],
    ];
    for (const [name, reply, label, check, continues] of cases) {
      const p = await open({
        poll: () => {
          if (reply === null) throw reject('down');
          return reply;
        },
      });
      const state = await until(p, (s) => s.label === label, name);
      assert.equal(state.bad, true, name);
      if (check) check(state);
      const asked = callsOf('poll').length;
      await p.clock.runFor(10000);
      await pause(50);
      assert.equal(callsOf('poll').length > asked, continues, name);
      await p.close();
      harness.calls.length = 0;
    }
    // Back from offline: the banner goes, the composer sends again, the stream resumes.
    let away = true;
    const p = await open({
      thread_page: () => page(THREAD, [say(3, 'before')], false),
      poll: () => (away ? { ok: false, conn: 'Offline' } : batch([answer(4, 'back again', 3)])),
    });
    await until(p, (s) => s.messages.length === 1);
    await nextPoll(p);
    // Each poll that meets the Manor away names the last continuity the page holds; on a
    // loaded machine the first poll can answer before the thread page, so the banner is
    // already up and its line comes with the poll that follows the page.
    const offline = await until(p, (s) => s.offline && s.offlineLast !== 'No committed continuity on this device yet.');
    assert.match(offline.offlineLast, /^Last committed continuity: \d/);
    away = false;
    await nextPoll(p);
    const back = await until(p, (s) => !s.offline && s.messages.length === 2);
    assert.deepEqual([back.label, back.send], ['Manor ready', 'Message Selka']);
    await p.close();
  });

  // Every signed request opens with the Manor's hello, so the approval read that follows
  // an accepted poll may be the one that meets another key or a revoked device: the
  // page raises the same alarm and stops polling. A merely failed read is no alarm.
  it('raises the alarm when the approval read meets it, not the poll', async () => {
    const cases = [
      // [name, approval reply, alarm title or null]
      ['another Manor', { ok: false, conn: 'FakeManor', error: 'The Manor answered with another key.' }, 'This is not your Manor.'],
      ['revoked', { ok: false, conn: 'Revoked', error: 'revoked' }, "This device's access was revoked."],
      ['degraded', { ok: false, conn: 'Degraded', error: '500' }, null],
    ];
    for (const [name, reply, title] of cases) {
      const p = await open({ approval_state: () => reply }, { polls: [batch([say(4, 'hello')])] });
      // The decision pane reads once as it mounts; the second read follows the accepted poll.
      await untilCalls('approval_state', 2);
      if (title === null) {
        await pause(50);
        const s = await shown(p);
        assert.notEqual(s.view, 'view-alarm', name);
        const asked = callsOf('poll').length;
        await p.clock.runFor(10000);
        await pause(50);
        assert.ok(callsOf('poll').length > asked, `${name}: polling goes on`);
      } else {
        const s = await until(p, (shownNow) => shownNow.view === 'view-alarm', name);
        assert.equal(s.alarm[0], title, name);
        const asked = callsOf('poll').length;
        await p.clock.runFor(10000);
        await pause(50);
        assert.equal(callsOf('poll').length, asked, `${name}: polling stopped (the page asked ${harness.calls.map((c) => c.command).join(', ')})`);
      }
      await p.close();
      harness.calls.length = 0;
    }
  });

  it('hands events to the views that are on the page, and shows Manor text as text', async () => {
    const init = `
      window.__handed = [];
      window.__note = (...entry) => window.__handed.push(entry);
    `;
    const scripts = {
      'routing-panel.js': `window.SelkaRoutingPanel = { refresh: () => __note('routing.refresh') };`,
      'wide-context.js': `window.SelkaWideContext = {
        replace: (ready) => __note('context.replace', ready),
        accept: (events) => __note('context.accept', events.map((e) => e.seq)),
        page: (thread, events, earlier) => __note('context.page', events.length, earlier),
      };`,
      'selka-presence.js': `window.SelkaPresence = {
        project: (e, ui) => (typeof ui.normalizeWorkEvent === 'function' ? { seq: e.stream_seq, type: 'think' } : null),
      };`,
      'selka-consciousness.js': `window.SelkaConsciousness = { mount: (canvas, options) => ({
        feed: (e) => __note('engine.feed', e.seq), link: (ok) => __note('engine.link', ok),
        setSession: (key) => __note('engine.session', key), resetSequence: (floor) => __note('engine.reset', floor),
        sweep: () => __note('engine.sweep'), onChange: (listener) => listener({ caption: 'Thinking' }),
      }) };`,
      'presence-work.js': `window.SelkaPresenceWork = { mount: (options) => ({
        set: (next) => __note('work.set', next.state), destroy: () => __note('work.destroy'),
      }) };`,
      'selka-response.js': `window.SelkaResponse = { sanitizeDisplayText: (text) => String(text).replace(/prop-[a-z0-9]+/g, 'the proposal') };`,
    };
    // Answered by position, so a poll the machine's timing adds still meets the same Manor.
    const p = await open(
      {
        thread_page: () => page(THREAD, [say(2, 'paged <b>bold</b>')], false),
        poll: ({ since }) => (since === 3 ? batch([answer(4, 'see prop-abc', 2)]) : { ok: false, conn: 'Offline' }),
      },
      { init, scripts },
    );
    const state = await until(p, (s) => s.messages.length === 2);
    assert.deepEqual(state.messages, ['paged <b>bold</b>', 'see the proposal']);
    assert.equal(state.skipped, true);
    assert.equal(await p.evaluate(() => document.querySelectorAll('#thread b').length), 0);
    await nextPoll(p);
    await until(p, (s) => s.offline);
    const handed = await p.evaluate(() => window.__handed);
    const names = handed.map((entry) => entry[0]);
    for (const expected of [
      ['engine.session', 'journal-3'], ['engine.reset', 3], ['context.replace', true], ['context.page', 1, false],
      ['routing.refresh'], ['engine.link', true], ['engine.feed', 4], ['context.accept', [4]], ['work.set', 'done'],
      ['engine.link', false], ['work.destroy'],
    ]) {
      assert.ok(handed.some((entry) => JSON.stringify(entry) === JSON.stringify(expected)), `handed ${JSON.stringify(expected)}: ${JSON.stringify(handed)}`);
    }
    assert.equal(names.filter((n) => n === 'routing.refresh').length, 2, 'the routing panel re-reads on every poll, offline included');
    assert.equal(await p.evaluate(() => document.getElementById('presence-caption').textContent), 'Thinking');
    await p.close();
  });

  it('marks the tab of a section with unseen news and quiets it once painted', async () => {
    // The tab's signal is painted in motion: the page prefers no reduced motion here.
    const p = await open({}, { polls: [batch([answer(4, 'news', 3)])], query: '', motion: true });
    const tab = () => p.evaluate(() => {
      const selka = document.getElementById('context-selka');
      return { pending: selka.classList.contains('sig-pending'), label: selka.getAttribute('aria-label') };
    });
    await untilRead(tab, (shownTab) => shownTab.pending, WAIT_ATTEMPTS);
    assert.deepEqual(await tab(), { pending: true, label: 'Selka · 1 new' });
    assert.match(await p.evaluate(() => localStorage.getItem('selka.device')), /^desktop-[0-9a-f]{32}$/);
    await p.evaluate(() => document.getElementById('context-selka').click());
    for (let i = 0; i < WAIT_ATTEMPTS && (await tab()).pending; i += 1) {
      await p.clock.runFor(50);
      await pause(10);
    }
    assert.deepEqual(await tab(), { pending: false, label: null });
    const seen = JSON.parse(await p.evaluate(() => localStorage.getItem('selka.seen2')));
    assert.equal(seen.SELKA_CONVERSATION.event_seq, 4);
    await p.close();
    assert.deepEqual(pageErrors, []);
  });
});
