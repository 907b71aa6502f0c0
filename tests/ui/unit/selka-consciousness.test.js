'use strict';
// The presence evidence engine (selka-consciousness.js) with a stand-in particle face
// and a fake clock: which events it admits and why it refuses the rest, what each
// admitted event says, link loss and return, the approval wait, helpers, expiry, the
// sequence floor, evidence sources and still mode.

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');

const { fakeClock } = require('../lib/fake-clock.js');
const { fakeDocument } = require('../lib/fake-dom.js');
const { loadScript, plain, publishedGlobals } = require('../lib/load-script.js');

// The face the engine drives, recording what it was asked.
function standInFace() {
  const face = { bases: [], paints: [], mounted: null };
  face.global = {
    mount(canvas, options) {
      face.mounted = options;
      return {
        setBase: (state) => face.bases.push(state),
        paint: (timestamp, moving, scale) => face.paints.push({ timestamp, moving, scale }),
        frameInterval: () => 1000 / 30,
        yielding: () => face.yieldingNow === true,
        stats: () => ({ stand: 'in' }),
        population: () => [],
      };
    },
  };
  return face;
}

function mountEngine(options = {}) {
  const face = standInFace();
  const window = loadScript('selka-consciousness.js', { globals: { SelkaParticleFace: face.global } });
  const document = fakeDocument();
  const rail = document.createElement('div');
  const canvas = rail.appendChild(document.createElement('canvas'));
  canvas.width = 600;
  canvas.height = 600;
  const clock = fakeClock();
  const engine = window.SelkaConsciousness.mount(canvas, { ...clock.options, ...options });
  const seen = [];
  engine.onChange((snapshot) => seen.push(plain(snapshot)));
  const helperList = rail.querySelector('.selka-presence-helpers');
  const shown = () => plain(seen[seen.length - 1]);
  const helpers = () => (helperList.hidden ? [] : helperList.children.map((item) => item.textContent));
  return { window, engine, clock, face, canvas, helperList, seen, shown, helpers };
}

const ev = (seq, type, extra = {}) => ({ seq, type, ...extra });

describe('the SelkaConsciousness global', () => {
  it('is the frozen global the script adds, with the presentation table', () => {
    const { window } = mountEngine();
    assert.deepEqual(publishedGlobals(window).filter((name) => name !== 'SelkaParticleFace'), ['SelkaConsciousness']);
    assert.ok(Object.isFrozen(window.SelkaConsciousness));
    assert.deepEqual(Object.keys(window.SelkaConsciousness.STATES), ['rest', 'read', 'think', 'running', 'stopped', 'nosignal']);
    assert.equal(window.SelkaConsciousness.STATES.think.spin, 16);
  });

  it('throws its two errors so that the caller can say the orb is unavailable', () => {
    const cases = [
      { name: 'no renderer', globals: {}, message: 'Selka particle renderer unavailable' },
      { name: 'no canvas', globals: { SelkaParticleFace: { mount: () => null } }, message: 'Selka particle canvas unavailable' },
    ];
    for (const c of cases) {
      const window = loadScript('selka-consciousness.js', { globals: c.globals });
      assert.throws(() => window.SelkaConsciousness.mount(fakeDocument().createElement('canvas')), { message: c.message }, c.name);
    }
  });

  it('mounts a manual face and an empty, hidden helper list beside the canvas', () => {
    const { face, helperList, shown } = mountEngine({ motion: 'alive' });
    assert.equal(face.mounted.manual, true);
    assert.equal(face.mounted.motion, 'alive');
    assert.equal(helperList.getAttribute('aria-label'), 'Active and recently finished helpers');
    assert.equal(helperList.hidden, true);
    assert.deepEqual(shown(), { state: 'rest', caption: 'Waiting for Manor signal', motion: 'alive', activeHelpers: false });
  });
});

describe('admission', () => {
  it('admits Manor evidence in sequence and refuses the rest with its reason', () => {
    const cases = [
      { name: 'not an object', event: 'think', why: 'not an event' },
      { name: 'null', event: null, why: 'not an event' },
      { name: 'a start row', event: ev(1, 'work.started'), why: 'a start row is not proof anything happened' },
      { name: 'no sequence', event: { type: 'think' }, why: 'no Manor sequence number, so not evidence' },
      { name: 'a fractional sequence', event: ev(1.5, 'think'), why: 'no Manor sequence number, so not evidence' },
      { name: 'a text sequence', event: ev('3', 'think'), why: 'no Manor sequence number, so not evidence' },
      { name: 'an unknown type', event: ev(1, 'dance'), why: 'not a Manor event type' },
      { name: 'a repeated sequence', before: [ev(4, 'think')], event: ev(4, 'read'), why: 'stale or repeated sequence number' },
      { name: 'an older sequence', before: [ev(4, 'think')], event: ev(3, 'read'), why: 'stale or repeated sequence number' },
      { name: 'a receipt without receipt', event: ev(1, 'receipt', { receipt: '  ' }), why: 'receipt event with no receipt' },
      { name: 'a helper without id', event: ev(1, 'subagent.spawned', { work: 'read' }), why: 'helper event with no id' },
      { name: 'an unknown helper finishing', event: ev(1, 'subagent.finished', { id: 'h', ok: true }), why: 'no such helper running' },
      {
        name: 'a helper finishing twice',
        before: [ev(1, 'subagent.spawned', { id: 'h' }), ev(2, 'subagent.finished', { id: 'h', ok: true })],
        event: ev(3, 'subagent.finished', { id: 'h', ok: false }),
        why: 'no such helper running',
      },
      { name: 'idle', before: [ev(1, 'think')], event: ev(2, 'idle'), state: 'rest', caption: 'At rest' },
      { name: 'read with what', event: ev(1, 'read', { what: 'brief.md' }), state: 'read', caption: 'Reading · brief.md' },
      { name: 'read', event: ev(1, 'read'), state: 'read', caption: 'Reading' },
      { name: 'think', event: ev(1, 'think'), state: 'think', caption: 'Thinking' },
      { name: 'a named tool', event: ev(1, 'tool.running', { tool: 'git' }), state: 'running', caption: 'Running · git' },
      { name: 'a tool', event: ev(1, 'tool.running'), state: 'running', caption: 'Running a tool' },
      { name: 'a receipt', before: [ev(1, 'think')], event: ev(2, 'receipt', { receipt: 'r-1' }), state: 'rest', caption: 'Receipt landed' },
      { name: 'an approval wait', event: ev(1, 'waiting_human'), state: 'approval', caption: 'Waiting for your yes' },
      { name: 'a refusal', event: ev(1, 'refused'), state: 'stopped', caption: 'Refused · stopped' },
      { name: 'an error', event: ev(1, 'error'), state: 'stopped', caption: 'Stopped on an error' },
      { name: 'a helper', event: ev(1, 'subagent.spawned', { id: 'h', work: 'search' }), state: 'rest', caption: 'Started a helper · search' },
      { name: 'a helper without work', event: ev(1, 'subagent.spawned', { id: 'h' }), state: 'rest', caption: 'Started a helper · helper' },
      {
        name: 'a helper finished',
        before: [ev(1, 'subagent.spawned', { id: 'h' })],
        event: ev(2, 'subagent.finished', { id: 'h', ok: true }),
        state: 'rest',
        caption: 'Helper finished · OK',
      },
      {
        name: 'a helper failed',
        before: [ev(1, 'subagent.spawned', { id: 'h' })],
        event: ev(2, 'subagent.finished', { id: 'h', ok: false }),
        state: 'rest',
        caption: 'Helper failed',
      },
      {
        name: 'a helper during a wait keeps the wait caption',
        before: [ev(1, 'waiting_human')],
        event: ev(2, 'subagent.spawned', { id: 'h' }),
        state: 'approval',
        caption: 'Waiting for your yes',
      },
    ];
    for (const c of cases) {
      const { engine, shown } = mountEngine();
      for (const event of c.before || []) assert.equal(engine.feed(event).moved, true, `${c.name}: before`);
      const before = shown();
      const result = plain(engine.feed(c.event));
      if (c.why) {
        assert.deepEqual(result, { moved: false, why: c.why }, c.name);
        assert.deepEqual(shown(), before, `${c.name}: a refusal changes nothing`);
      } else {
        assert.deepEqual(result, { moved: true }, c.name);
        assert.equal(shown().state, c.state, `${c.name}: state`);
        assert.equal(shown().caption, c.caption, `${c.name}: caption`);
      }
    }
  });

  it('takes the stream cursor as its floor and starts over for a new evidence source', () => {
    const { engine } = mountEngine();
    assert.equal(engine.resetSequence(10), true);
    assert.equal(engine.feed(ev(10, 'think')).why, 'stale or repeated sequence number');
    assert.equal(engine.feed(ev(11, 'think')).moved, true);
    assert.equal(engine.stats().lastSeq, 11);
    const cases = [
      { name: 'a text floor', call: () => engine.resetSequence('12'), expected: false },
      { name: 'a fractional floor', call: () => engine.resetSequence(1.5), expected: false },
      { name: 'a new source', call: () => engine.setSession('ws-1'), expected: true },
      { name: 'the same source', call: () => engine.setSession('ws-1'), expected: false },
      { name: 'a blank source', call: () => engine.setSession(' '), expected: false },
      { name: 'a number as source', call: () => engine.setSession(7), expected: false },
    ];
    for (const c of cases) assert.equal(c.call(), c.expected, c.name);
    assert.equal(engine.stats().lastSeq, null, 'a new source forgets the sequence');
    assert.equal(engine.stats().caption, 'Waiting for Manor update');
    assert.equal(engine.feed(ev(3, 'read')).moved, true);
  });
});

describe('the Manor link', () => {
  it('says plainly when it is lost and brings back what it held', () => {
    const cases = [
      { name: 'during an approval wait', before: [ev(1, 'waiting_human')], back: { state: 'approval', caption: 'Waiting for your yes' } },
      { name: 'while thinking', before: [ev(1, 'think')], back: { state: 'rest', caption: 'Manor back' } },
      { name: 'while stopped', before: [ev(1, 'refused')], back: { state: 'stopped', caption: 'Refused · stopped' } },
      { name: 'at rest', before: [], back: { state: 'rest', caption: 'Manor back' } },
    ];
    for (const c of cases) {
      const { engine, shown, canvas, clock } = mountEngine();
      for (const event of c.before) engine.feed(event);
      assert.deepEqual(plain(engine.link(true)), { moved: false }, `${c.name}: a link already up`);
      assert.deepEqual(plain(engine.link(false)), { moved: true }, c.name);
      clock.advance(50);
      assert.deepEqual([shown().state, shown().caption], ['nosignal', 'No Manor signal'], `${c.name}: lost`);
      assert.equal(canvas.style.opacity, '0.55', `${c.name}: dimmed`);
      assert.deepEqual(plain(engine.link(false)), { moved: false }, `${c.name}: lost twice`);
      assert.deepEqual(plain(engine.restoreApproval()), { moved: false }, `${c.name}: no approval while lost`);
      engine.link(true);
      assert.deepEqual({ state: shown().state, caption: shown().caption }, c.back, `${c.name}: back`);
    }
  });

  it('recovers when evidence arrives while the link is lost', () => {
    const { engine, shown } = mountEngine();
    engine.feed(ev(1, 'think'));
    engine.link(false);
    assert.equal(engine.feed(ev(2, 'read')).moved, true);
    assert.deepEqual([shown().state, shown().caption], ['read', 'Reading']);
  });

  it('tells a lost signal by what was shown', () => {
    const cases = [
      { name: 'while thinking', before: [ev(1, 'think')], after: { state: 'rest', caption: 'No Manor signal' } },
      { name: 'during a wait', before: [ev(1, 'waiting_human')], after: { state: 'approval', caption: 'Manor signal lost · approval pending' } },
      { name: 'at rest', before: [ev(1, 'idle')], after: { state: 'rest', caption: 'At rest' } },
    ];
    for (const c of cases) {
      const { engine, shown } = mountEngine();
      for (const event of c.before) engine.feed(event);
      engine.signalLost();
      assert.deepEqual({ state: shown().state, caption: shown().caption }, c.after, c.name);
    }
  });
});

describe('the approval wait', () => {
  it('ends with any state-changing event, a receipt included', () => {
    const { engine, shown, face } = mountEngine();
    engine.feed(ev(1, 'waiting_human'));
    engine.feed(ev(2, 'receipt', { receipt: 'r-9' }));
    assert.deepEqual([shown().state, shown().caption], ['rest', 'Receipt landed']);
    assert.equal(engine.stats().receiptFlash, 1);
  });

  it('is restored only on a source, at rest, and not twice', () => {
    const { engine, shown } = mountEngine();
    assert.deepEqual(plain(engine.restoreApproval()), { moved: false }, 'before any source');
    engine.setSession('ws-1');
    assert.deepEqual(plain(engine.restoreApproval()), { moved: true }, 'at rest');
    assert.deepEqual([shown().state, shown().caption], ['approval', 'Waiting for your yes']);
    assert.deepEqual(plain(engine.restoreApproval()), { moved: false }, 'already waiting');
    engine.feed(ev(1, 'think'));
    assert.deepEqual(plain(engine.restoreApproval()), { moved: false }, 'while thinking');
  });
});

describe('helpers', () => {
  it('shows the last five, and a failed one for 1,250 ms', () => {
    const { engine, clock, helpers, shown } = mountEngine();
    for (let i = 1; i <= 6; i += 1) engine.feed(ev(i, 'subagent.spawned', { id: `h${i}`, work: `work ${i}` }));
    clock.advance(100);
    assert.deepEqual(helpers(), ['work 2', 'work 3', 'work 4', 'work 5', 'work 6']);
    assert.equal(shown().activeHelpers, true);
    engine.feed(ev(7, 'subagent.finished', { id: 'h3', ok: false }));
    clock.advance(1200);
    assert.deepEqual(helpers(), ['work 2', 'work 3 · Failed', 'work 4', 'work 5', 'work 6']);
    clock.advance(100);
    assert.deepEqual(helpers(), ['work 1', 'work 2', 'work 4', 'work 5', 'work 6']);
  });

  it('makes the face work while a helper is live at rest', () => {
    const { engine, clock, face } = mountEngine();
    engine.feed(ev(1, 'subagent.spawned', { id: 'h' }));
    clock.advance(50);
    assert.equal(face.bases[face.bases.length - 1], 'working');
  });
});

describe('evidence expiry', () => {
  it('returns to rest 30 s after the last activity, except during a wait', () => {
    const cases = [
      { name: 'thinking', before: [ev(1, 'think')], early: 'think', late: { state: 'rest', caption: 'Waiting for Manor update' } },
      {
        name: 'a live helper',
        before: [ev(1, 'subagent.spawned', { id: 'h' })],
        early: 'rest',
        late: { state: 'rest', caption: 'Waiting for Manor update' },
      },
      {
        name: 'thinking into a wait',
        before: [ev(1, 'think'), ev(2, 'waiting_human')],
        early: 'approval',
        late: { state: 'approval', caption: 'Waiting for your yes' },
      },
    ];
    for (const c of cases) {
      const { engine, clock, shown, helpers } = mountEngine();
      for (const event of c.before) engine.feed(event);
      clock.advance(29990);
      engine.sweep();
      assert.equal(shown().state, c.early, `${c.name}: before 30 s`);
      clock.advance(50);
      engine.sweep();
      assert.deepEqual({ state: shown().state, caption: shown().caption }, c.late, `${c.name}: after 30 s`);
      assert.deepEqual(helpers(), [], `${c.name}: helpers cleared`);
      assert.equal(shown().activeHelpers, false, c.name);
    }
  });

  it('moves the face back to rest and stills it', () => {
    const { engine, clock, face } = mountEngine();
    engine.feed(ev(1, 'think'));
    clock.advance(100);
    assert.equal(face.bases[face.bases.length - 1], 'working');
    assert.equal(face.paints[face.paints.length - 1].moving, true);
    clock.advance(30000);
    assert.equal(face.bases[face.bases.length - 1], 'rest');
    assert.equal(face.paints[face.paints.length - 1].moving, false, 'stale evidence paints still');
    assert.deepEqual(plain(engine.sweep()), { moved: false }, 'nothing left to expire');
  });
});

describe('the owner\'s input first', () => {
  it('asks no frame while the face gives way to keys and presses, and runs again when it resumes', () => {
    const { engine, clock, face } = mountEngine();
    engine.feed(ev(1, 'think'));
    clock.advance(100);
    assert.ok(clock.pendingFrames() > 0, 'the loop runs while working');
    face.yieldingNow = true;
    clock.advance(100);
    assert.equal(clock.pendingFrames(), 0, 'no frame asked for while the input goes first');
    const painted = face.paints.length;
    clock.advance(500);
    assert.equal(face.paints.length, painted);
    face.yieldingNow = false;
    face.mounted.onResume();
    assert.equal(clock.pendingFrames(), 1);
    clock.advance(100);
    assert.ok(face.paints.length > painted, 'painting again');
  });
});

describe('motion', () => {
  it('runs no frame loop in still mode and repaints each admitted event at once', () => {
    const { engine, clock, face, shown } = mountEngine();
    engine.setMotion('still');
    assert.equal(shown().motion, 'still');
    assert.equal(clock.pendingFrames(), 0);
    const painted = face.paints.length;
    engine.feed(ev(1, 'receipt', { receipt: 'r-1' }));
    assert.equal(face.paints.length, painted + 1);
    assert.equal(face.paints[face.paints.length - 1].moving, false);
    assert.equal(clock.pendingFrames(), 0);
    assert.equal(engine.stats().receiptFlash, 0.45);
    clock.advance(900);
    assert.equal(engine.stats().receiptFlash, 0);
    engine.setMotion('calm');
    assert.equal(clock.pendingFrames(), 1, 'calm again asks for a frame');
  });

  it('paints about 15 times a second at rest in calm, 30 in alive', () => {
    const cases = [
      { name: 'calm', motion: 'calm', low: 13, high: 17 },
      { name: 'alive', motion: 'alive', low: 28, high: 33 },
    ];
    for (const c of cases) {
      const { engine, clock } = mountEngine({ motion: c.motion });
      clock.advance(3000);
      const { fps } = engine.stats();
      assert.ok(fps >= c.low && fps <= c.high, `${c.name}: ${fps} frames a second`);
    }
  });
});
