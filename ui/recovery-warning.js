// The recovery warning the first-contact view shows within its own flow: everything the
// owner sets up here stays on this computer, so the owner is told plainly that nothing
// else keeps a copy, and says so once before going on. It has no host of its own.
(function (root) {
  'use strict';

  const TEXT = Object.freeze({
    heading: 'Keep a way back in.',
    body: 'Your preferences and your local profile stay on this computer only. Nothing else keeps a copy, so keep your own backup of this computer.',
    acknowledge: 'I understand',
    acknowledged: 'Understood. Nothing was copied anywhere.',
  });

  // Draws the warning into `host`; `onAcknowledge` runs once, when the owner says so.
  function render(host, options = {}) {
    if (!host || typeof host.appendChild !== 'function') return null;
    const doc = host.ownerDocument;
    const onAcknowledge = typeof options.onAcknowledge === 'function' ? options.onAcknowledge : () => {};
    const section = doc.createElement('section');
    section.className = 'fc-recovery';
    section.setAttribute('role', 'alert');
    const heading = doc.createElement('h3');
    heading.textContent = TEXT.heading;
    const body = doc.createElement('p');
    body.textContent = TEXT.body;
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'fc-button';
    button.textContent = TEXT.acknowledge;
    button.addEventListener('click', () => {
      const done = doc.createElement('p');
      done.className = 'fc-note';
      done.textContent = TEXT.acknowledged;
      button.replaceWith(done);
      onAcknowledge();
    });
    section.append(heading, body, button);
    host.appendChild(section);
    return section;
  }

  const api = Object.freeze({ render });
  root.SelkaRecoveryWarning = api;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
