// Opens the weather module's own settings sheet and prefills it with a place from the
// owner's profile. Each field is written as text and followed by a bubbling `input`
// event, so the sheet reacts as it would to typing; the sheet is never submitted, the
// owner saves it or not.
//
// The settings button and the sheet are found by the module's own `data-lfw-part`
// marks, never by their words or names: the language layer translates those.
(function (root) {
  'use strict';

  const SETTINGS = '[data-lfw-part="settings"]';
  const SHEET = 'dialog[open] [data-lfw-part="sheet"]';
  const PLACE_MAX = 60;
  const LABEL_MAX = 40;
  const LATITUDE_MAX = 90;
  const LONGITUDE_MAX = 180;

  function isNonBlank(value) {
    return typeof value === 'string' && value.trim() !== '';
  }

  function codePoints(text) {
    return Array.from(text).length;
  }

  function isDisabled(button) {
    return button.disabled === true || button.getAttribute('aria-disabled') === 'true';
  }

  function write(field, value) {
    if (!field) return;
    field.value = value;
    const view = field.ownerDocument.defaultView;
    field.dispatchEvent(new view.Event('input', { bubbles: true }));
  }

  function prefill(sheet, place) {
    const field = (name) => sheet.querySelector(`[name="${name}"]`);
    let text = null;
    if (isNonBlank(place.postal)) text = place.postal.trim();
    else if (isNonBlank(place.label)) text = place.label.trim();
    if (text !== null && codePoints(text) <= PLACE_MAX) write(field('place_find'), text);
    if (typeof place.label === 'string' && codePoints(place.label) <= LABEL_MAX) write(field('label'), place.label);
    const { latitude, longitude } = place;
    const lat = field('lat');
    if (Number.isFinite(latitude) && Number.isFinite(longitude) && Math.abs(latitude) <= LATITUDE_MAX && Math.abs(longitude) <= LONGITUDE_MAX) {
      write(lat, String(latitude));
      write(field('lon'), String(longitude));
      const section = lat ? lat.closest('details') : null;
      if (section) section.open = true;
    } else if (text !== null) {
      // A postal or city prefill never keeps the saved point of another place.
      write(lat, '');
      write(field('lon'), '');
    }
  }

  function open(slot, place) {
    if (!slot || slot.nodeType !== 1) return false;
    const button = slot.querySelector(SETTINGS);
    if (!button || isDisabled(button)) return false;
    const doc = slot.ownerDocument;
    let sheet = doc.querySelector(SHEET);
    if (!sheet) {
      button.click();
      sheet = doc.querySelector(SHEET);
    }
    if (!sheet) return false;
    if (place !== null && typeof place === 'object') prefill(sheet, place);
    if (typeof sheet.scrollIntoView === 'function') sheet.scrollIntoView({ block: 'nearest' });
    const find = sheet.querySelector('[name="place_find"]');
    if (find && typeof find.focus === 'function') find.focus();
    return true;
  }

  const SelkaProfileWeather = Object.freeze({ open });
  if (root) root.SelkaProfileWeather = SelkaProfileWeather;
})(typeof window !== 'undefined' ? window : undefined);
