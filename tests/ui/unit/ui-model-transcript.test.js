'use strict';
// The transcript policies of ui-model.js: tail following, the collapse of large pasted
// messages and their size text, the running turn's clock, the composer's code-or-text
// guess, and the only links the transcript opens.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { loadScript, plain } = require('../lib/load-script.js');

const UI = loadScript('ui-model.js').OrminSelkaUI;

describe('tail following', () => {
  it('pins on mount and send, lets the reader scroll away, and follows growth only while pinned', () => {
    const model = UI.createScrollModel({ scrollHeight: 1000, clientHeight: 400 });
    const steps = [
      { act: () => model.mount(), scrollTop: 600, away: false, pinned: true },
      { act: () => model.userScrollTo(500), scrollTop: 500, away: true, pinned: false, distance: 100 },
      { act: () => model.userScrollTo(560), scrollTop: 560, away: false, pinned: false, distance: 40 },
      { act: () => model.userScrollTo(500), scrollTop: 500, away: true, pinned: false },
      { act: () => model.growTo(1200), scrollTop: 500, away: true, pinned: false, distance: 300 },
      { act: () => model.send(), scrollTop: 800, away: false, pinned: true, distance: 0 },
      { act: () => model.growTo(1500), scrollTop: 1100, away: false, pinned: true },
      { act: () => model.observe(1097), scrollTop: 1097, away: false, pinned: true, distance: 3 },
      { act: () => model.observe(1095), scrollTop: 1095, away: false, pinned: false, distance: 5 },
    ];
    for (const [index, step] of steps.entries()) {
      step.act();
      const label = `step ${index + 1}`;
      assert.equal(model.state.scrollTop, step.scrollTop, label);
      assert.equal(model.state.userScrolledAway, step.away, label);
      assert.equal(model.isPinned(), step.pinned, label);
      if (step.distance !== undefined) assert.equal(model.bottomDistance(), step.distance, label);
    }
  });

  it('takes the page’s thresholds and its measured heights from state', () => {
    const model = UI.createScrollModel({ tolerance: 64, disengageThreshold: 64 });
    assert.deepEqual(plain(model.state), {
      clientHeight: 0,
      scrollHeight: 0,
      scrollTop: 0,
      tolerance: 64,
      disengageThreshold: 64,
      userScrolledAway: false,
    });
    model.state.clientHeight = 500;
    model.state.scrollHeight = 2000;
    model.mount();
    model.userScrollTo(1450);
    assert.equal(model.state.userScrolledAway, false, 'a distance of 50 stays within 64');
    assert.equal(model.isPinned(), true);
  });

  it('keeps the top at 0 when the content is shorter than the view, and ignores unusable positions', () => {
    const model = UI.createScrollModel({ scrollHeight: 300, clientHeight: 400, scrollTop: 'x', tolerance: null });
    model.mount();
    assert.equal(model.state.scrollTop, 0);
    assert.equal(model.state.tolerance, 4);
    model.userScrollTo(NaN);
    model.growTo('tall');
    assert.deepEqual([model.state.scrollTop, model.state.scrollHeight], [0, 300]);
    assert.doesNotThrow(() => UI.createScrollModel(null).mount());
  });
});

describe('size text', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1023.9, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10239, '10.0 KB'],
    [10240, '10 KB'],
    [10751, '10 KB'],
    [10752, '11 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.00 MB'],
    [5 * 1048576 + 5243, '5.01 MB'],
    [-1, ''],
    [NaN, ''],
    [Infinity, ''],
    ['2048', ''],
    [null, ''],
  ];
  for (const [bytes, text] of cases) {
    it(`${String(bytes)} → "${text}"`, () => assert.equal(UI.formatByteCount(bytes), text));
  }
});

describe('pasted messages', () => {
  const cases = [
    { name: '4,096 one-byte characters', text: 'a'.repeat(4096), collapse: false },
    { name: '4,097 one-byte characters', text: 'a'.repeat(4097), collapse: true },
    { name: '2,048 two-byte characters', text: 'é'.repeat(2048), collapse: false },
    { name: '2,049 two-byte characters', text: 'é'.repeat(2049), collapse: true },
    { name: '1,365 three-byte characters and one byte', text: `${'€'.repeat(1365)}a`, collapse: false },
    { name: '1,024 four-byte characters', text: '🙂'.repeat(1024), collapse: false },
    { name: '1,025 four-byte characters', text: '🙂'.repeat(1025), collapse: true },
    { name: 'lone surrogates, written as replacement characters', text: '\ud83d\ude42\ud83d x \ude42', collapse: false },
    { name: 'an empty text', text: '', collapse: false },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.deepEqual(plain(UI.userMessageCollapse(c.text)), { collapse: c.collapse, byteCount: Buffer.byteLength(c.text, 'utf8') });
    });
  }
  it('counts a missing text as empty', () => {
    for (const text of [null, undefined, 42, {}]) {
      assert.deepEqual(plain(UI.userMessageCollapse(text)), { collapse: false, byteCount: 0 }, String(text));
    }
  });
});

describe('the running turn’s clock', () => {
  const running = (startedAt, elapsedSeconds) => ({ active: true, phase: 'Selka is thinking…', startedAt, elapsedSeconds, terminal: null });

  it('counts on the monotonic clock from the first value it saw for the turn', () => {
    let now = 100;
    const clock = UI.createElapsedClock(() => now);
    assert.ok(Object.isFrozen(clock));
    const steps = [
      { activity: running(1000, 5), advance: 0, expected: 5, why: 'the first value anchors' },
      { activity: running(1000, 60), advance: 3, expected: 8, why: 'later values of the turn are ignored' },
      { activity: running(1000, 2), advance: 0.9, expected: 8, why: 'whole seconds only' },
      { activity: running(2000, 1), advance: 0, expected: 1, why: 'another turn re-anchors' },
      { activity: running(2000, 1), advance: -50, expected: 1, why: 'a clock going back never counts down' },
      { activity: running(2000, 30), advance: 60, expected: 11, why: 'the anchor holds' },
      { activity: running(2000, 7), thread: 't-2', advance: 0, expected: 7, why: 'another thread re-anchors' },
      { activity: { ...running(2000, 12), active: false }, thread: 't-2', advance: 5, expected: 12, why: 'an ended turn shows its own value' },
      { activity: running(2000, 7), thread: 't-2', advance: 5, expected: 7, why: 'and forgot the anchor' },
      { activity: running(null, 4), advance: 1, expected: 4, why: 'no start' },
      { activity: running(2000, null), advance: 1, expected: null, why: 'nothing observed' },
      { activity: null, advance: 1, expected: null, why: 'no activity' },
    ];
    for (const step of steps) {
      now += step.advance;
      assert.equal(clock.sample(step.activity, step.thread), step.expected, step.why);
    }
  });

  it('shows the observed value while the clock cannot be read', () => {
    for (const monotonic of [() => NaN, () => 'soon', () => { throw new Error('no clock'); }]) {
      const clock = UI.createElapsedClock(monotonic);
      assert.equal(clock.sample(running(1000, 5)), 5);
      assert.equal(clock.sample(running(1000, 9)), 9);
    }
  });

  it('reads a clock of its own when none is given', () => {
    const clock = UI.createElapsedClock();
    assert.equal(clock.sample(running(1000, 5), 'current'), 5);
    assert.equal(clock.sample(running(1000, 6)), 5, 'the default thread is "current"');
  });
});

describe('the composer’s guess', () => {
  const cases = [
    { name: 'two characters', text: ' {} ', intent: 'TEXT' },
    { name: 'a plain sentence', text: 'Could you check whether the plumber replied, and let me know by noon?', intent: 'TEXT' },
    { name: 'a sentence with a parenthesis', text: 'Remind me (gently) about the dentist.', intent: 'TEXT' },
    { name: 'a fenced block', text: 'What does this do?\n```\nx\n```', intent: 'CODE' },
    { name: 'an inline code span', text: 'Why does `npm ci` fail here?', intent: 'CODE' },
    { name: 'a diff', text: 'diff --git a/x b/x\nindex 1..2', intent: 'CODE' },
    { name: 'a constant declaration and a return statement', text: 'const total = 1;\nreturn total', intent: 'CODE' },
    { name: 'two code lines and nothing else', text: 'import os\nreturn os', intent: 'CODE' },
    { name: 'one assignment alone', text: 'total = 1', intent: 'TEXT' },
    { name: 'a shell prompt line', text: '$ make test', intent: 'CODE' },
    { name: 'JSON with a quoted key', text: '{"city": "Lisbon"}', intent: 'CODE' },
    { name: 'braces without a quoted key', text: '{ lunch at noon }', intent: 'TEXT' },
    { name: 'an arrow and a call', text: 'items.map(x => x)', intent: 'CODE' },
    { name: 'an arrow alone', text: 'a -> b then go now', intent: 'TEXT' },
    { name: 'an arrow and a dotted call with an open list inside', text: 'a -> b then x2.go((now)', intent: 'CODE' },
    { name: 'an arrow and a space before the list', text: 'a -> b then go (now)', intent: 'TEXT' },
    { name: 'an arrow and digits for a name', text: 'a -> b then 12(now)', intent: 'TEXT' },
    { name: 'an arrow and a list never closed', text: 'a -> b then go(now', intent: 'TEXT' },
    { name: 'a condition, an else and a closing brace', text: 'if (a) {\n  run(a)\n} else {', intent: 'CODE' },
    { name: 'prose over several lines', text: 'Dear Ana,\nthanks for the visit.\nSee you soon', intent: 'TEXT' },
    { name: 'not a text', text: 42, intent: 'TEXT' },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.intent}`, () => assert.equal(UI.detectComposerIntent(c.text), c.intent));
  }
});

describe('safe links', () => {
  const cases = [
    { name: 'an https link', value: 'https://example.org/path?q=1#top', expected: 'https://example.org/path?q=1#top' },
    { name: 'a space in the path, escaped', value: 'https://example.org/a b', expected: 'https://example.org/a%20b' },
    { name: 'host case and default port normalised', value: 'HTTPS://Example.ORG:443/x', expected: 'https://example.org/x' },
    { name: 'javascript:', value: 'javascript:alert(1)', expected: null },
    { name: 'http:', value: 'http://example.org/', expected: null },
    { name: 'file:', value: 'file:///etc/passwd', expected: null },
    { name: 'a relative path', value: '/settings', expected: null },
    { name: 'a protocol-relative link', value: '//example.org/', expected: null },
    { name: 'not a URL', value: 'https://', expected: null },
    { name: 'not text', value: { href: 'https://example.org/' }, expected: null },
  ];
  for (const c of cases) {
    it(c.name, () => assert.equal(UI.safeLink(c.value), c.expected));
  }
});
