'use strict';
// The roads the benchmark times, one call each: a command through the command bridge,
// and a fetch of an asset of the same size as that command's reply from the app scheme.
window.selkaBench = Object.freeze({
  road(name) {
    const shell = window.__SELKA_SHELL__;
    switch (name) {
      case 'ipc_sync':
        return shell.invoke('ormin_kill_ready');
      case 'ipc_async':
        return shell.invoke('selka_owner_display_name').catch(() => null);
      case 'fetch':
        return fetch('/reply-size.txt', { cache: 'no-store' }).then((response) => response.text());
      default:
        return Promise.resolve(null);
    }
  },
});
