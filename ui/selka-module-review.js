// The review card for modules shipped after setup was completed: it shows what the
// native preview reports as new, says in plain words what each module may do, and asks
// for one tap that records the review. It turns nothing on: a module's own consent
// sheet still follows.
//
// Module ids and permission texts come from the shipped manifests; where they are shown
// as they are, they are written as text and marked `data-i18n-skip`.
(function (root) {
  'use strict';

  const CORE_COMMAND = 'selka_core_request';
  const ONBOARDING_COMMAND = 'selka_onboarding';
  const CHANGED_EVENT = 'selka-modules-changed';
  const WEATHER_ID = 'selka.weather';
  const MAX_ADDITIONS = 32;
  const NAME_LENGTH = 40;
  const PERMISSION_LENGTH = 200;
  const PLACE_LENGTH = 60;
  // The native side announces a change after every core request, this card's own
  // previews included: an event this soon after a preview ended is that preview's echo.
  const ECHO_GUARD_MS = 2000;
  const POSTAL = /^\d{5}(-\d{4})?$/;
  const CONTROL_OR_DELETE = /[\u0000-\u001f\u007f]/g;

  const NAMES = Object.freeze({ 'selka.weather': 'Weather', 'selka.clocks': 'World clocks' });
  const NAMED_PERMISSIONS = Object.freeze({
    'clocks.local_store': 'Keeps your world clock choices on this computer.',
    'weather.local_profile': 'Keeps your weather place and the last forecast on this computer.',
    'weather.provider_after_owner_enable': 'Connects to the weather forecast service only after you turn it on.',
  });

  const TEXT = Object.freeze({
    heading: 'New on your computer',
    unchanged: 'Permissions already reviewed. This update keeps the same permissions.',
    note: 'Nothing turns on until you allow it. You can turn it off again.',
    place: 'Your ZIP or city (optional)',
    reviewWeather: 'Review and set up weather',
    review: 'Review and allow',
    module: 'Module',
    failed: 'CORE_REQUEST_FAILED',
    localStorage: 'Keeps its settings on this computer.',
    noAuthority: 'Gets no authority to act for you.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const cleaned = (value, most) => {
    const text = String(value).replace(CONTROL_OR_DELETE, ' ');
    return text.length > most ? text.slice(0, most) : text;
  };

  // The sentence of one permission, and whether it is one of our own lines.
  function sentence(permission) {
    const text = cleaned(permission === undefined || permission === null ? '' : permission, PERMISSION_LENGTH);
    if (Object.prototype.hasOwnProperty.call(NAMED_PERMISSIONS, text)) return { text: NAMED_PERMISSIONS[text], own: true };
    const colon = text.indexOf(':');
    const kind = colon < 0 ? text : text.slice(0, colon);
    const object = colon < 0 ? '' : text.slice(colon + 1);
    if (kind === 'network') return { text: `Connects to ${object} only after you turn it on.`, own: false };
    if (kind === 'filesystem-write') return { text: `Saves ${object} on this computer.`, own: false };
    if (kind === 'local_storage') return { text: TEXT.localStorage, own: true };
    if (kind === 'authority' && object === 'NONE') return { text: TEXT.noAuthority, own: true };
    return { text, own: false };
  }

  function say(permission) {
    return sentence(permission).text;
  }

  // The name a module is shown by, and whether it is one of our own lines.
  function displayName(record) {
    const id = isObject(record) ? record.module_id : undefined;
    if (typeof id !== 'string') return { text: TEXT.module, own: true };
    if (Object.prototype.hasOwnProperty.call(NAMES, id)) return { text: NAMES[id], own: true };
    const bare = id.startsWith('selka.') ? id.slice('selka.'.length) : id;
    const spaced = cleaned(bare.replace(/[._-]+/g, ' '), NAME_LENGTH);
    return { text: spaced.charAt(0).toUpperCase() + spaced.slice(1), own: false };
  }

  function mount(host, options) {
    const given = isObject(options) ? options : {};
    const invoke = typeof given.invoke === 'function' ? given.invoke : null;
    if (!host || host.nodeType !== 1 || !invoke) return undefined;
    const listen = typeof given.listen === 'function' ? given.listen : null;
    const onReviewed = typeof given.onReviewed === 'function' ? given.onReviewed : null;
    const doc = host.ownerDocument;
    const state = { added: [], permissionChanges: null, busy: false, disposed: false, inflight: false, lastPreviewEnd: null };
    let unlisten = null;

    function el(tag, className, text) {
      const node = doc.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    }

    function line(tag, className, shown) {
      const node = el(tag, className, shown.text);
      if (!shown.own) node.setAttribute('data-i18n-skip', '');
      return node;
    }

    async function coreRequest(request) {
      const result = await invoke(CORE_COMMAND, { request });
      if (!isObject(result) || result.ok !== true) {
        throw new Error(isObject(result) && typeof result.error === 'string' && result.error !== '' ? result.error : TEXT.failed);
      }
      return result;
    }

    async function savedPlace() {
      try {
        const answer = await invoke(ONBOARDING_COMMAND, { request: { op: 'get' } });
        const data = isObject(answer) ? answer.data : null;
        const preferences = isObject(data) ? data.preferences : null;
        const location = isObject(preferences) ? preferences.location : null;
        if (typeof location !== 'string') return '';
        const trimmed = location.trim();
        return POSTAL.test(trimmed) ? trimmed : '';
      } catch (error) {
        return '';
      }
    }

    function empty() {
      host.replaceChildren();
      host.hidden = true;
      host.removeAttribute('aria-label');
    }

    async function draw(message) {
      const list = JSON.parse(JSON.stringify(state.added));
      const changes = state.permissionChanges === null ? null : new Set(state.permissionChanges);
      const weather = list.some((record) => isObject(record) && record.module_id === WEATHER_ID);
      // The place is read before the host is touched, so the card stays while it waits.
      const place = weather ? await savedPlace() : '';
      if (state.disposed) return;
      if (list.length === 0 && !message) {
        empty();
        return;
      }
      host.replaceChildren();
      host.hidden = false;
      host.setAttribute('aria-label', TEXT.heading);
      const card = el('section', 'smr-card');
      card.append(el('h2', 'smr-heading', TEXT.heading));
      for (const record of list) {
        const item = el('div', 'smr-module');
        item.append(line('h3', 'smr-name', displayName(record)));
        const id = isObject(record) ? record.module_id : undefined;
        if (changes !== null && !changes.has(id)) {
          item.append(el('p', 'smr-unchanged', TEXT.unchanged));
        } else {
          const permissions = isObject(record) && Array.isArray(record.permissions) ? record.permissions : [];
          const said = el('ul', 'smr-permissions');
          for (const permission of permissions) said.append(line('li', '', sentence(permission)));
          item.append(said);
        }
        card.append(item);
      }
      card.append(el('p', 'smr-note', TEXT.note));
      let field = null;
      if (weather) {
        const label = el('label', 'smr-place');
        label.append(el('span', '', TEXT.place));
        field = el('input', 'smr-place-field');
        field.type = 'text';
        field.maxLength = PLACE_LENGTH;
        field.autocomplete = 'off';
        field.value = place;
        field.setAttribute('data-i18n-skip', '');
        label.append(field);
        card.append(label);
      }
      const button = el('button', 'smr-review', weather ? TEXT.reviewWeather : TEXT.review);
      button.type = 'button';
      button.addEventListener('click', () => review(list, weather, field, button));
      card.append(button);
      if (message) {
        const error = el('p', 'smr-error', message);
        error.setAttribute('role', 'alert');
        error.setAttribute('data-i18n-skip', '');
        card.append(error);
      }
      host.append(card);
    }

    async function refresh() {
      if (state.busy || state.disposed || state.inflight) return;
      state.inflight = true;
      try {
        const result = await coreRequest({ action: 'preview_additions' });
        if (state.disposed) return;
        const core = isObject(result.core) ? result.core : {};
        state.added = Array.isArray(core.additions) ? core.additions.slice(0, MAX_ADDITIONS) : [];
        state.permissionChanges = Array.isArray(core.permission_changes) ? core.permission_changes.slice() : null;
        await draw();
      } catch (error) {
        if (state.disposed) return;
        state.added = [];
        empty();
      } finally {
        state.inflight = false;
        state.lastPreviewEnd = Date.now();
      }
    }

    async function review(list, weather, field, button) {
      if (state.busy || state.disposed) return;
      state.busy = true;
      button.disabled = true;
      const postal = field ? field.value.trim() : '';
      try {
        await coreRequest({ action: 'review_additions', acknowledged: true, reviewed: list });
        if (state.disposed) return;
        state.added = [];
        state.busy = false;
        await draw();
        if (state.disposed) return;
        if (onReviewed) {
          try {
            onReviewed({ weather, postal });
          } catch (error) {
            // The review is recorded; a failure of what follows it is the caller's.
          }
        }
      } catch (failure) {
        if (state.disposed) return;
        state.busy = false;
        button.disabled = false;
        await draw(failure && typeof failure.message === 'string' ? failure.message : String(failure));
      } finally {
        state.busy = false;
      }
    }

    function changed() {
      if (state.disposed || state.inflight) return;
      if (state.lastPreviewEnd !== null && Date.now() - state.lastPreviewEnd < ECHO_GUARD_MS) return;
      refresh();
    }

    function dispose() {
      if (state.disposed) return;
      state.disposed = true;
      if (typeof unlisten === 'function') {
        try {
          unlisten();
        } catch (error) {
          // The subscription is gone either way.
        }
      }
      unlisten = null;
      host.replaceChildren();
    }

    empty();
    refresh();
    if (listen) {
      Promise.resolve()
        .then(() => listen(CHANGED_EVENT, changed))
        .then(
          (stop) => {
            if (typeof stop !== 'function') return;
            // A stop function that arrives after dispose is called at once.
            if (state.disposed) {
              try {
                stop();
              } catch (error) {
                // Nothing of the card remains to tell.
              }
            } else {
              unlisten = stop;
            }
          },
          () => {},
        );
    }
    return Object.freeze({ refresh, dispose });
  }

  const SelkaModuleReview = Object.freeze({ mount, say });

  if (root) root.SelkaModuleReview = SelkaModuleReview;
  if (typeof module === 'object' && module !== null && typeof module.exports === 'object') {
    module.exports = SelkaModuleReview;
  }
})(typeof window !== 'undefined' ? window : undefined);
