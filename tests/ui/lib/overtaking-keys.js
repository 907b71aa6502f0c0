'use strict';
// Typing that a click overtakes, as the engine of the desktop window delivers it when the
// page lags behind the keyboard: key presses and mouse presses reach the page through
// queues of their own, so a click on a button can arrive before the last keys typed
// ahead of it. Chromium keeps one queue; its protocol lets the test stamp each event
// with the moment it was made and hand the events over in the order the lagging engine
// would. The page is held busy meanwhile, so it takes them one right after the other.
// Chromium itself still hands the release of the button after the keys, so here the
// press arrives among lagging keys and the page must hold it, act once on the whole text
// and act on the button the owner pressed; that the engine of the window really reorders
// them is the window tests' to show (tests/hub/routing_panel_window_test.cpp).
// The page's context must run without an installed clock: that clock stamps every input
// event with its own time, and holds the page's time still.
// `target` is what the click lands on: a button, or another field the owner moves to.
//
//   await typeAndClickAhead(page, { field: '#input', target: '#btn-send',
//                                   text: 'third turn under Forever', cut: 18 });

const LAG_S = 1.5;
const HOLD_MS = 800;

function keyEvents(ch, timestamp) {
  const stamp = timestamp === undefined ? {} : { timestamp };
  return [
    ['Input.dispatchKeyEvent', { type: 'keyDown', key: ch, text: ch, unmodifiedText: ch, ...stamp }],
    ['Input.dispatchKeyEvent', { type: 'keyUp', key: ch, ...stamp }],
  ];
}

// Types `text` into `field`: the first `cut` characters arrive in time, except that the
// last of them arrives late (the page lags); then the click on `target`, made after the
// whole text was typed, arrives before the rest of it.
async function typeAndClickAhead(page, { field, target, text, cut }) {
  const cdp = await page.context().newCDPSession(page);
  try {
    // The click lands where the target is drawn: it must be inside the window.
    await page.locator(target).scrollIntoViewIfNeeded();
    await page.focus(field);
    for (const ch of text.slice(0, cut - 1)) {
      for (const [method, params] of keyEvents(ch)) await cdp.send(method, params);
    }
    const box = await page.locator(target).boundingBox();
    if (!box) throw new Error(`${target} is not on screen`);
    const now = Date.now() / 1000;
    const rest = Array.from(text.slice(cut));
    // Typed over the half second before the click, each after the last one in time.
    const step = 0.5 / (rest.length + 1);
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    const clickAt = now - LAG_S + 0.5 + step;
    const events = [
      ...keyEvents(text[cut - 1], now - LAG_S),
      ...['mousePressed', 'mouseReleased'].map((type) => [
        'Input.dispatchMouseEvent',
        { type, x, y, button: 'left', clickCount: 1, timestamp: clickAt },
      ]),
      ...rest.flatMap((ch, i) => keyEvents(ch, now - LAG_S + step * (i + 1))),
    ];
    const busy = page.evaluate((ms) => {
      const end = performance.now() + ms;
      while (performance.now() < end) {
        // The page is busy: the events queue up behind this task.
      }
    }, HOLD_MS);
    await Promise.all([busy, ...events.map(([method, params]) => cdp.send(method, params))]);
  } finally {
    await cdp.detach();
  }
}

module.exports = { typeAndClickAhead };
