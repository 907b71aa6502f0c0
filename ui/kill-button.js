// The owner stop button: held for one second it asks the shell to stop the local
// assistant. It is live only when the shell says a stop route exists; here it never
// does, so the button says plainly that no stop switch is installed and stays off.
(function (root) {
  'use strict';

  const HOLD_MS = 1000;
  const TEXT = Object.freeze({
    idle: 'HOLD TO STOP SELKA',
    running: 'STOPPING…',
    notInstalled: 'STOP SWITCH NOT INSTALLED',
    notInstalledTitle: 'The owner stop switch arrives with the kill kit install. Until then this button does nothing, so it is off.',
    stopping: 'Stopping local Selka…',
    done: 'Last stop completed. Hold again whenever needed. Restore requires the owner’s signed token.',
    failed: 'Stop not confirmed. Use desktop STOP SELKA or the physical switch. ',
    preview: 'Preview: no stop command was sent.',
    noRoute: 'Native stop route is unavailable.',
    unconfirmed: 'No confirmed result from the native stop route.',
  });

  function failureText(failure) {
    if (failure instanceof Error) return `Error: ${failure.message}`;
    return String(failure);
  }

  function showNotInstalled(button) {
    button.disabled = true;
    button.setAttribute('data-installed', 'false');
    button.textContent = TEXT.notInstalled;
    button.title = TEXT.notInstalledTitle;
  }

  function mountKillButton(button, status, callStop, options = {}) {
    const host = options.host || root;
    const setTimer = options.setTimer || ((fn, ms) => root.setTimeout(fn, ms));
    const clearTimer = options.clearTimer || ((id) => root.clearTimeout(id));
    let timer = null;
    let busy = false;

    const setStatus = (text) => {
      if (status) status.textContent = text;
    };
    button.textContent = TEXT.idle;

    function disarm() {
      if (timer !== null) clearTimer(timer);
      timer = null;
      button.setAttribute('data-arming', 'false');
    }

    function arm() {
      if (busy || timer !== null) return;
      button.setAttribute('data-arming', 'true');
      timer = setTimer(fire, HOLD_MS);
    }

    function settle(text) {
      busy = false;
      button.disabled = false;
      button.textContent = TEXT.idle;
      setStatus(text);
    }

    async function fire() {
      disarm();
      if (busy) return;
      busy = true;
      button.disabled = true;
      button.textContent = TEXT.running;
      setStatus(TEXT.stopping);
      try {
        const result = await callStop('ormin_kill');
        if (!result || result.confirmed !== true) throw new Error(TEXT.unconfirmed);
        settle(TEXT.done);
      } catch (failure) {
        settle(TEXT.failed + failureText(failure));
      }
    }

    button.addEventListener('pointerdown', (event) => {
      if (event.button === 0) arm();
    });
    ['pointerup', 'pointerleave', 'pointercancel', 'lostpointercapture', 'blur'].forEach((name) =>
      button.addEventListener(name, disarm)
    );
    button.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        disarm();
        return;
      }
      if (event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      if (!event.repeat) arm();
    });
    button.addEventListener('keyup', (event) => {
      if (event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      disarm();
    });
    host.addEventListener('blur', disarm);
    const doc = button.ownerDocument;
    if (doc) doc.addEventListener('visibilitychange', disarm);
  }

  async function mountOwnerStop(button, status, callStop, options = {}) {
    let ready = options.preview === true;
    if (!ready) {
      try {
        ready = (await callStop('ormin_kill_ready')) === true;
      } catch (_) {
        ready = false;
      }
    }
    if (!ready) {
      showNotInstalled(button);
      return false;
    }
    button.setAttribute('data-installed', 'true');
    mountKillButton(button, status, callStop, options);
    return true;
  }

  function pageStopCaller(preview) {
    return (name) => {
      if (preview) return Promise.reject(new Error(TEXT.preview));
      const shell = root.__SELKA_SHELL__;
      if (!shell || typeof shell.invoke !== 'function') return Promise.reject(new Error(TEXT.noRoute));
      return shell.invoke(name);
    };
  }

  function start() {
    const doc = root.document;
    const button = doc && doc.getElementById('selka-kill');
    if (!button) return;
    let preview = false;
    try {
      preview = new URLSearchParams(root.location.search).has('preview');
    } catch (_) {
      preview = false;
    }
    mountOwnerStop(button, doc.getElementById('selka-kill-status'), pageStopCaller(preview), { preview });
  }

  root.SelkaKillButton = Object.freeze({ mountKillButton, mountOwnerStop });
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = { mountKillButton, mountOwnerStop, showNotInstalled };
  }
  if (root.document) start();
})(typeof window !== 'undefined' ? window : globalThis);
