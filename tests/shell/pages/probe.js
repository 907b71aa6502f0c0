'use strict';
// The test page's only script. It marks that external scripts of the app origin run,
// keeps every native event it hears, and tells the native side when the page is ready.
window.probeLoaded = true;
window.heardEvents = [];

document.addEventListener('DOMContentLoaded', function () {
  window.__SELKA_SHELL__.invoke('page_ready', { page: location.pathname }).catch(function () {});
});
