// The shell's script API, injected into every page before any page script runs. It
// publishes the one global through which page scripts reach native code:
//
//   window.__SELKA_SHELL__.invoke(name, args) -> Promise
//     POSTs the JSON argument object to ipc://localhost/<name>. A 200 answer resolves
//     with the JSON value of its body; any other answer rejects with it.
//   window.__SELKA_SHELL__.listen(event, handler) -> Promise<unlisten>
//     calls handler({event, payload}) for every native event of that name until the
//     returned function is called.
//
// Native code delivers an event by dispatching a "selka-shell-event" CustomEvent on
// window whose detail is {event, payload}.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__SELKA_SHELL__')) return;

  var IPC_BASE = 'ipc://localhost/';
  var NATIVE_EVENT = 'selka-shell-event';
  var listeners = new Map();

  function parseBody(text) {
    return text === '' ? null : JSON.parse(text);
  }

  function invoke(name, args) {
    var body = JSON.stringify(args === undefined ? {} : args);
    return fetch(IPC_BASE + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: body,
    }).then(function (response) {
      return response.text().then(function (text) {
        var value = parseBody(text);
        if (response.status === 200) return value;
        throw value;
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject(new TypeError('listen needs a handler function'));
    }
    var name = String(event);
    var entry = { handler: handler };
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(name);
      if (!set) return;
      set.delete(entry);
      if (set.size === 0) listeners.delete(name);
    });
  }

  window.addEventListener(NATIVE_EVENT, function (nativeEvent) {
    var detail = nativeEvent.detail;
    if (!detail || typeof detail.event !== 'string') return;
    var set = listeners.get(detail.event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try {
        entry.handler({ event: detail.event, payload: detail.payload });
      } catch (error) {
        // One failing handler must not keep the event from the others.
        setTimeout(function () { throw error; }, 0);
      }
    });
  });

  Object.defineProperty(window, '__SELKA_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
