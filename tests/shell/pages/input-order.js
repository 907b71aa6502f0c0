'use strict';
// The input order page: what a form saves, and the state of its fields.
window.saved = [];
// The owner's presses and releases the page has seen (a double press is two of each).
window.downs = 0;
window.ups = 0;
window.addEventListener('pointerdown', function (event) {
  if (event.isTrusted) window.downs += 1;
}, true);
window.addEventListener('pointerup', function (event) {
  if (event.isTrusted) window.ups += 1;
}, true);
document.addEventListener('DOMContentLoaded', function () {
  document.getElementById('form').addEventListener('submit', function (event) {
    event.preventDefault();
    window.saved.push({
      first: document.getElementById('first').value,
      third: document.getElementById('third').value,
    });
  });
});
