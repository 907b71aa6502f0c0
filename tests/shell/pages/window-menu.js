'use strict';
// The window menu page: which document this is (a reload makes a new one), the native
// events it hears about links, and the presses the page itself saw.
window.documentId = String(Math.random());
window.linksNotOpened = [];
window.presses = [];
window.__SELKA_SHELL__.listen('link-not-opened', function (event) {
  window.linksNotOpened.push(event.payload);
});
window.addEventListener('mousedown', function (event) {
  if (event.isTrusted) window.presses.push(event.button);
}, true);
